/*
 * Runs a derived class's run() on its own std::thread. start() marks the thread running before
 * launching a lambda that stores run()'s result and then clears the flag. control_ serialises
 * start() and wait(), so a join never races with assigning a new thread. The destructor requests a
 * stop and joins.
 */
#include "Hestia/Thread.h"

#include <system_error>

namespace Hestia {

AThread::~AThread() {
  requestStop();
  wait();
}

bool AThread::start() {
  std::lock_guard<std::mutex> guard(control_);
  if (running_.load(std::memory_order_acquire)) {
    return false;
  }
  // Joins the thread of an earlier, finished run. Assigning a new std::thread over a joinable one
  // would call std::terminate.
  joinLocked();
  // Cleared before running_ is set, so the new run never sees the previous stop request.
  stopRequested_.store(false, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this] {
      int code = -1;
      try {
        code = run();
      } catch (...) {
        // run() must not throw; a thread that does ends with -1 instead of
        // taking the process down.
        code = -1;
      }
      // The exit code is stored before running_ turns false, so anyone who sees the thread not
      // running also sees its code.
      exitCode_.store(code, std::memory_order_release);
      running_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error &) {
    // Undo the running mark if the system refuses a thread, so a later start() can try again.
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void AThread::wait() {
  std::lock_guard<std::mutex> guard(control_);
  // Joining itself would throw, so a call from inside run() returns instead of waiting.
  if (thread_.get_id() == std::this_thread::get_id()) {
    return;
  }
  joinLocked();
}

void AThread::joinLocked() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

} // namespace Hestia
