// The worker of a long operation: the plug-in call, "Find All Files" and the
// program and archive commands do their work on a thread of their own while
// the main thread waits in WaitForWorker, which keeps the user interface
// alive, passes a cancel on to the worker and gives up a worker that does
// not end after the cancel.
//
// The worker pattern: the inputs go into the work before it starts; the
// work runs on the worker thread inside the worker's own redirection guard
// (redirection is a per-thread setting) and reports progress only through
// ReportProgress; the finished flag is set when the work returns. A worker
// that is given up is detached: its thread may go on, but nothing it does
// reaches the engine any more (its reports are dropped, its result is not
// read). Work therefore keeps whatever it writes in data it owns (a
// shared_ptr it captured), never in the caller's objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Setuphost/Machine.h"

namespace setuphost {

class TRunContext;

class TWorker {
public:
  // What the work sees of its worker.
  class TControl {
  public:
    // Asked to stop (cancel) or given up.
    bool StopRequested() const;
    // Given up by the engine (the caller no longer waits for this work).
    bool GivenUp() const;
    // Runs report under the worker's lock unless the worker has been asked
    // to stop or given up; true when it ran. A report made so cannot race
    // with the worker being given up.
    bool Report(const std::function<void()> &report) const;

  private:
    friend class TWorker;
    struct TState;
    explicit TControl(TState &s) : S_(s) {}
    TState &S_;
  };
  using TWork = std::function<void(const TControl &)>;

  // guard, when set, is called on the worker thread before the work; what it
  // returns is released there after the work.
  explicit TWorker(TWork work, TThreadGuardFactory guard = {});
  // Joins a finished worker and gives up one that still runs.
  ~TWorker();
  TWorker(const TWorker &) = delete;
  TWorker &operator=(const TWorker &) = delete;

  void Start();
  // Waits up to ms for the finished flag; true when finished.
  bool WaitFinished(unsigned ms);
  bool Finished() const;
  // Asks the work to stop.
  void Terminate();
  // Gives the worker up: it is detached and counts as finished.
  void Abandon();
  bool Abandoned() const;

private:
  std::shared_ptr<TControl::TState> S_;
  std::thread Thread_;
};

// How the main thread waits for a worker command.
enum class EWatchdog {
  // After a cancel, the worker is given up once a watchdog period passes
  // without a progress report (QRIX_LastDelegateTick unchanged).
  Liveness,
  // After a cancel, the worker is given up when the first period is over.
  Forcible,
};

struct TWorkerWait {
  EWatchdog Watchdog = EWatchdog::Liveness;
  // On a cancel, QRIX_LastActiveTick takes QRIX_LastDelegateTick first.
  bool CopyDelegateTick = true;
  // Called once per round of the wait (program commands report the script's
  // progress here).
  std::function<void()> EachRound;
};

struct TWorkerOutcome {
  bool Cancelled = false;  // the user (or the script through ABORT) cancelled
  bool GivenUp = false;    // the watchdog gave the worker up
  bool Terminated = false; // a signal asked the process to end
};

// Starts a worker and runs it to its end: sets the long-operation mark and
// QRIX_thFinished while it runs, handles messages (interactive) or just
// waits (silent), passes a cancel on and runs the watchdog. The caller then
// handles a cancel (TRunContext::CancelledAfterLongOperation) and reads the
// worker's result.
TWorkerOutcome WaitForWorker(TRunContext &run, TWorker &worker, const TWorkerWait &how);

} // namespace setuphost
