#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace threading {

// Base of a thread object: start() runs run() on a new thread; stop() sets
// the stop event and waits until run() has returned.
class AThread {
public:
  virtual ~AThread() = default;
  virtual bool start() = 0;
  virtual bool join(unsigned milliseconds) = 0;
  virtual int run() = 0;
  virtual void stop() = 0;
};

} // namespace threading

// Thread with a pollable stop event. run() should poll isStopping() or wait
// on the event with waitForStop(); stop() signals the event and, when the
// object was built with waitOnStop, waits for run() to end (unless called
// from the thread itself).
//
// A derived class must call stop() in its own destructor, before its members
// go away; ~CThread stops and joins too as a safety net. The object may also
// be destroyed by its own thread (from run()); the thread then ends on its
// own without touching it again.
class CThread : public threading::AThread {
public:
  explicit CThread(bool waitOnStop = true);
  CThread(const CThread &) = delete;
  CThread &operator=(const CThread &) = delete;
  ~CThread() override;

  // Starts run() on a new thread with the stop event cleared; false when it
  // is already running (so always from run() itself).
  bool start() override;
  // Waits up to `milliseconds` for run() to end; true when it has ended (or
  // never started).
  bool join(unsigned milliseconds) override;
  void stop() override;

  bool isStopping() const;
  // Blocks up to `milliseconds` or until stop() is called; true when stop
  // was asked for.
  bool waitForStop(unsigned milliseconds) const;
  bool isRunning() const;
  // A descriptor that becomes readable once stop() was called, so that
  // run() can wait for its socket and the stop event together with poll().
  int stopEventHandle() const { return stopFd_; }
  // The thread that runs (or ran) run(), until it is joined; the default id
  // before the first start and after a join. Safe from any thread, run()
  // included.
  std::thread::id getThreadId() const;

protected:
  // Clears the stop event, for a thread object that is started again.
  void resetStop();

private:
  // Sets the stop event (the flag and the descriptor) and wakes waiters.
  void signalStop();
  void joinThread();
  // Whether the caller is the thread that runs run(). The object's own
  // thread must not wait for joinMutex_: another thread may hold it while it
  // joins this very thread.
  bool onOwnThread() const;

  // What the thread still touches after run() has returned: it outlives an
  // object destroyed by its own thread.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool running = false;
    std::thread::id threadId; // of thread_, kept here to be read under the mutex
  };

  const bool waitOnStop_;
  std::mutex joinMutex_; // serialises start and joins of thread_ (never taken on thread_)
  const std::shared_ptr<State> state_;
  std::thread thread_;
  int stopFd_ = -1;
};
