#include "Ledra/Thread.h"

#include <chrono>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

CThread::CThread(bool waitOnStop) : waitOnStop_(waitOnStop), state_(std::make_shared<State>()) {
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
  // run() is still running on this thread, and the thread that joins it may
  // hold joinMutex_ right now.
  if (onOwnThread())
    return false;
  std::lock_guard<std::mutex> join(joinMutex_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->running)
      return false;
  }
  if (thread_.joinable())
    thread_.join(); // an earlier run that has ended
  resetStop();      // a new run starts with the stop event cleared
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->running = true;
    state_->threadId = std::thread::id();
  }
  try {
    thread_ = std::thread([this, state = state_] {
      {
        // Before run(), which may ask for its own id before start() has
        // stored it below.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->threadId = std::this_thread::get_id();
      }
      try {
        run();
      } catch (...) {
        // A thread body must not let an exception escape; nothing to report to.
      }
      // `this` may be gone by now (run() may have destroyed it).
      std::lock_guard<std::mutex> lock(state->mutex);
      state->running = false;
      state->cv.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->running = false;
    state_->threadId = std::thread::id();
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->threadId = thread_.get_id();
  return true;
}

void CThread::joinThread() {
  if (onOwnThread())
    return;
  std::lock_guard<std::mutex> join(joinMutex_);
  if (thread_.joinable()) {
    thread_.join();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->threadId = std::thread::id();
  }
}

bool CThread::onOwnThread() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threadId == std::this_thread::get_id();
}

bool CThread::join(unsigned milliseconds) {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return !state_->running; }))
      return false;
  }
  joinThread();
  return true;
}

void CThread::signalStop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->stopping)
    signalFd(stopFd_);
  state_->stopping = true;
  state_->cv.notify_all();
}

void CThread::stop() {
  signalStop();
  if (waitOnStop_)
    joinThread();
}

bool CThread::isStopping() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopping;
}

bool CThread::waitForStop(unsigned milliseconds) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return state_->stopping; });
}

bool CThread::isRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

std::thread::id CThread::getThreadId() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threadId;
}

void CThread::resetStop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopping)
    drainFd(stopFd_);
  state_->stopping = false;
}
