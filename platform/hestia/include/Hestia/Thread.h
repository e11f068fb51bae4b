#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace Hestia {

// A plain non-recursive mutex with explicit lock/unlock, usable with
// std::lock_guard as well.
class Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

private:
  std::mutex mutex_;
};

// Base of a worker thread: start() runs the virtual run() on a new thread.
// Stopping is cooperative: requestStop() sets a flag that run() polls with
// isStopRequested().
//
// A derived class whose run() touches its own members must call wait() in
// its destructor: by the time ~AThread runs, the derived part is gone. The
// base destructor still requests a stop and joins, so a thread is never
// left detached.
class AThread {
public:
  AThread() = default;
  AThread(const AThread &) = delete;
  AThread &operator=(const AThread &) = delete;
  virtual ~AThread();

  // Starts the thread. Returns false when it is still running or the
  // system refuses a new thread. A thread whose run() has returned may be
  // started again; the stop request is cleared for the new run.
  bool start();
  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  void requestStop() { stopRequested_.store(true, std::memory_order_release); }
  bool isStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // Blocks until run() has returned. Safe to call when the thread never
  // started, and from several threads; not from the thread itself.
  void wait();
  // The value run() returned last time; 0 before the first run ends.
  int exitCode() const { return exitCode_.load(std::memory_order_acquire); }

protected:
  virtual int run() = 0;

private:
  void joinLocked();

  std::mutex control_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<int> exitCode_{0};
};

} // namespace Hestia
