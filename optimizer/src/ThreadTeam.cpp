/*
 * Runs a numbered batch of tasks on a reusable pool of helper threads plus the calling thread. run
 * grows the pool toward the task count, publishes the body and counts under the mutex, and bumps a
 * phase number. Each member then takes every members-th slot. The caller waits until the helpers
 * report done, then rethrows the first exception any slot threw.
 */
#include "optimizer/ThreadTeam.h"

#include <algorithm>
#include <system_error>

namespace optimizer {

ThreadTeam::~ThreadTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : helpers_) {
    t.join();
  }
}

void ThreadTeam::runSlots(int member, int members) {
  // With count 5 and 3 members, member 1 runs slots 1 and 4. After the first error, later errors
  // are dropped and the remaining slots still run.
  for (int slot = member; slot < count_; slot += members) {
    try {
      (*body_)(slot);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) {
        error_ = std::current_exception();
      }
    }
  }
}

void ThreadTeam::helperLoop(int member) {
  std::uint64_t seen = 0;
  for (;;) {
    int members = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // seen stops a helper from repeating a phase. Helpers numbered at or above members_ sleep
      // through runs that need fewer threads.
      wake_.wait(lock, [&] { return quit_ || (phase_ != seen && member < members_); });
      if (quit_) {
        return;
      }
      seen = phase_;
      members = members_;
    }
    runSlots(member, members);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) {
        done_.notify_all();
      }
    }
  }
}

void ThreadTeam::run(int count, const std::function<void(int)> &body) {
  if (count <= 0) {
    return;
  }
  while (size() < count) {
    try {
      const int member = size();
      helpers_.emplace_back([this, member] { helperLoop(member); });
    } catch (const std::system_error &) {
      break; // go on with the members there are
    }
  }
  const int members = std::min(count, size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    count_ = count;
    members_ = members;
    // The caller is member 0, so only helpers are counted as pending.
    pending_ = members - 1;
    error_ = nullptr;
    ++phase_;
  }
  wake_.notify_all();
  runSlots(0, members);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    // body_ points at run's argument, so it is cleared before run returns.
    body_ = nullptr;
    members_ = 0;
    error = error_;
    error_ = nullptr;
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

} // namespace optimizer
