/*
 * Tests for Hestia's AThread and Mutex: start, stop, restart, exit codes, an exception thrown from
 * run(), and lock exclusion across threads. Each worker class calls wait() in its destructor
 * because its run() uses members.
 */
#include "Hestia/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Counts until asked to stop; the count is shared with the test thread.
class Counter : public Hestia::AThread {
public:
  // run() uses ticks and entered, so the thread must be joined before those members are destroyed.
  ~Counter() override { wait(); }
  std::atomic<long> ticks{0};
  std::atomic<bool> entered{false};

protected:
  int run() override {
    entered = true;
    while (!isStopRequested()) {
      ++ticks;
      std::this_thread::yield();
    }
    return 7;
  }
};

class Throwing : public Hestia::AThread {
public:
  ~Throwing() override { wait(); }

protected:
  int run() override { throw std::runtime_error("worker failed"); }
};

class Summer : public Hestia::AThread {
public:
  Summer(Hestia::Mutex &m, long &total, int n) : mutex_(m), total_(total), n_(n) {}
  ~Summer() override { wait(); }

protected:
  int run() override {
    for (int i = 0; i < n_; ++i) {
      std::lock_guard<Hestia::Mutex> guard(mutex_);
      ++total_;
    }
    return 0;
  }

private:
  Hestia::Mutex &mutex_;
  long &total_;
  int n_;
};

TEST(AThread, RunsUntilStopRequestedAndReportsExitCode) {
  Counter c;
  EXPECT_FALSE(c.isRunning());
  ASSERT_TRUE(c.start());
  // Spins until run() has really begun, so isRunning() and the refused second start are checked on
  // a live thread.
  while (!c.entered) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(c.isRunning());
  EXPECT_FALSE(c.start()) << "a running thread must refuse a second start";
  c.requestStop();
  c.wait();
  EXPECT_FALSE(c.isRunning());
  EXPECT_TRUE(c.isStopRequested());
  EXPECT_EQ(c.exitCode(), 7);
  EXPECT_GT(c.ticks.load(), 0);
}

TEST(AThread, CanBeRestartedAfterItEndedAndStopRequestIsCleared) {
  Counter c;
  ASSERT_TRUE(c.start());
  c.requestStop();
  c.wait();
  long first = c.ticks;
  // Reset so the loop below waits for the second run instead of passing at once on the first run's
  // flag.
  c.entered = false;
  ASSERT_TRUE(c.start());
  while (!c.entered) {
    std::this_thread::yield();
  }
  // start() cleared the earlier stop request for the new run.
  EXPECT_FALSE(c.isStopRequested());
  c.requestStop();
  c.wait();
  EXPECT_GE(c.ticks.load(), first);
}

TEST(AThread, ExceptionInRunEndsThreadWithMinusOne) {
  Throwing t;
  ASSERT_TRUE(t.start());
  t.wait();
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(t.exitCode(), -1);
}

TEST(AThread, WaitOnNeverStartedThreadReturns) {
  Counter c;
  c.wait();
  EXPECT_FALSE(c.isRunning());
}

TEST(Mutex, SerialisesIncrementsFromSeveralThreads) {
  Hestia::Mutex m;
  long total = 0;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::unique_ptr<Summer>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<Summer>(m, total, kEach));
    ASSERT_TRUE(workers.back()->start());
  }
  for (auto &w : workers) {
    w->wait();
  }
  // 4 threads × 20000 = 80000 only if the mutex serialises every increment of the shared plain
  // long.
  EXPECT_EQ(total, long{kThreads} * kEach);
}

TEST(Mutex, TryLockFailsWhileHeld) {
  Hestia::Mutex m;
  m.lock();
  std::atomic<bool> got{true};
  // tryLock is tried from another thread, since a std::mutex owner calling try_lock on it is
  // undefined behaviour.
  std::thread other([&] { got = m.tryLock(); });
  other.join();
  EXPECT_FALSE(got.load());
  m.unlock();
  EXPECT_TRUE(m.tryLock());
  m.unlock();
}

} // namespace
