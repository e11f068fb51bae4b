#include "Ledra/Thread.h"

#include <chrono>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

CThread::CThread(bool waitOnStop) : waitOnStop_(waitOnStop) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

namespace {
void signalFd(int fd) {
  if (fd < 0)
    return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}
void drainFd(int fd) {
  if (fd < 0)
    return;
  uint64_t value;
  ssize_t n = ::read(fd, &value, sizeof value);
  (void)n;
}
} // namespace

CThread::~CThread() {
  signalStop();
  std::lock_guard<std::mutex> join(joinMutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  if (stopFd_ >= 0)
    ::close(stopFd_);
}

bool CThread::start() {
  std::lock_guard<std::mutex> join(joinMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
      return false;
  }
  if (thread_.joinable())
    thread_.join(); // an earlier run that has ended
  resetStop();      // a new run starts with the stop event cleared
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  try {
    thread_ = std::thread([this] {
      try {
        run();
      } catch (...) {
        // A thread body must not let an exception escape; nothing to report to.
      }
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      cv_.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    return false;
  }
  return true;
}

void CThread::joinThread() {
  std::lock_guard<std::mutex> join(joinMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

bool CThread::join(unsigned milliseconds) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running_; }))
      return false;
  }
  joinThread();
  return true;
}

void CThread::signalStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopping_)
    signalFd(stopFd_);
  stopping_ = true;
  cv_.notify_all();
}

void CThread::stop() {
  signalStop();
  if (waitOnStop_)
    joinThread();
}

bool CThread::isStopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool CThread::waitForStop(unsigned milliseconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

bool CThread::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::thread::id CThread::getThreadId() const {
  return thread_.get_id();
}

void CThread::resetStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_)
    drainFd(stopFd_);
  stopping_ = false;
}
