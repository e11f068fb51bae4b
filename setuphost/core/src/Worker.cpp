/*
 * Runs a work function on its own thread. TWorker and that thread share a TState held by
 * shared_ptr, so a detached thread keeps the state alive after the TWorker is gone. Start must be
 * called once before waiting. WaitForWorker drives the usual cycle: start, poll every 20 ms, pump
 * the UI, turn a cancel into Terminate, then give the worker up with Abandon if the watchdog
 * expires. The work sees the run only through TControl::Report. Report runs under the same lock
 * Abandon takes, so no report begins once Abandon has marked the worker.
 */
#include "Setuphost/Worker.h"

#include "Setuphost/Names.h"
#include "Setuphost/Run.h"
#include "Setuphost/Termination.h"

namespace setuphost {

// Finished and Abandoned are read and written under Lock. Stop is atomic so StopRequested can poll
// it without the lock.
struct TWorker::TControl::TState {
  TWork Work;
  TThreadGuardFactory Guard;
  mutable std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool Abandoned = false;
  std::atomic<bool> Stop{false};
};

bool TWorker::TControl::StopRequested() const {
  return S_.Stop.load();
}

bool TWorker::TControl::GivenUp() const {
  std::lock_guard<std::mutex> g(S_.Lock);
  return S_.Abandoned;
}

// The report runs while Lock is held. Abandon therefore waits for a report in progress, and once
// Stop or Abandoned is set the report is skipped and false is returned.
bool TWorker::TControl::Report(const std::function<void()> &report) const {
  std::lock_guard<std::mutex> g(S_.Lock);
  if (S_.Abandoned || S_.Stop)
    return false;
  report();
  return true;
}

TWorker::TWorker(TWork work, TThreadGuardFactory guard) : S_(std::make_shared<TControl::TState>()) {
  S_->Work = std::move(work);
  S_->Guard = std::move(guard);
}

// Finished() is also true after Abandon, hence the second check. Only a thread that ended by
// itself is joined; any other thread is abandoned, so the destructor never blocks.
TWorker::~TWorker() {
  if (!Thread_.joinable())
    return;
  if (Finished() && !Abandoned())
    Thread_.join();
  else
    Abandon();
}

void TWorker::Start() {
  auto s = S_;
  // The lambda holds its own copy of the shared state, which outlives a detach.
  Thread_ = std::thread([s] {
    {
      // Redirection is a setting of this thread: the worker keeps its own.
      TThreadGuard guard = s->Guard ? s->Guard() : nullptr;
      // The guard and the control are destroyed before Finished is set, so a waiter never sees
      // Finished while the guard is still active.
      TControl control(*s);
      s->Work(control);
    }
    std::lock_guard<std::mutex> g(s->Lock);
    s->Finished = true;
    s->Done.notify_all();
  });
}

bool TWorker::WaitFinished(unsigned ms) {
  std::unique_lock<std::mutex> g(S_->Lock);
  // The result is true both when the work ended and when it was abandoned.
  S_->Done.wait_for(g, std::chrono::milliseconds(ms), [&] { return S_->Finished || S_->Abandoned; });
  return S_->Finished || S_->Abandoned;
}

bool TWorker::Finished() const {
  std::lock_guard<std::mutex> g(S_->Lock);
  return S_->Finished || S_->Abandoned;
}

void TWorker::Terminate() {
  S_->Stop = true;
}

void TWorker::Abandon() {
  bool finished;
  {
    std::lock_guard<std::mutex> g(S_->Lock);
    finished = S_->Finished;
    if (!finished) {
      S_->Abandoned = true;
      S_->Stop = true;
    }
  }
  // A second Abandon finds the thread already detached and returns here.
  if (!Thread_.joinable())
    return;
  if (finished)
    Thread_.join();
  else
    Thread_.detach();
}

bool TWorker::Abandoned() const {
  std::lock_guard<std::mutex> g(S_->Lock);
  return S_->Abandoned;
}

// A cancel first calls Terminate and starts the watchdog. In Liveness mode, each change of
// LastDelegateTick restarts the watchdog. Otherwise, after WatchdogMs the worker is abandoned, and
// the next WaitFinished returns true, ending the loop.
TWorkerOutcome WaitForWorker(TRunContext &run, TWorker &worker, const TWorkerWait &how) {
  TVariableManager &store = run.Store;
  TWorkerOutcome outcome;
  run.Engine.LongOperation = true;
  store.Put(var::ThFinished, "FALSE");
  worker.Start();
  bool cancelling = false;
  uint64_t watchdogStart = 0;
  while (!worker.WaitFinished(20)) {
    if (termination::Requested()) {
      // The process is ending: the worker is given up at once.
      worker.Abandon();
      outcome.Terminated = true;
      break;
    }
    if (how.EachRound)
      how.EachRound();
    if (!run.Engine.Silent) {
      run.Ui.ProcessMessages();
      if (run.Ui.PollCancel())
        store.Put(var::IsCancelled, "TRUE");
    }
    if (!cancelling && IsTrue(store.Get(var::IsCancelled))) {
      cancelling = true;
      if (how.CopyDelegateTick)
        store.Put(var::LastActiveTick, store.Get(var::LastDelegateTick));
      worker.Terminate();
      watchdogStart = TickCount();
    }
    // Tick values are unsigned, so the difference stays valid as long as the clock only moves
    // forward.
    if (cancelling && TickCount() - watchdogStart >= run.Engine.WatchdogMs) {
      const std::string delegateTick = store.Get(var::LastDelegateTick);
      if (how.Watchdog == EWatchdog::Liveness && delegateTick != store.Get(var::LastActiveTick)) {
        store.Put(var::LastActiveTick, delegateTick);
        watchdogStart = TickCount();
      } else {
        worker.Abandon();
        outcome.GivenUp = true;
      }
    }
  }
  store.Put(var::ThFinished, "TRUE");
  run.Engine.LongOperation = false;
  // A cancel set before the call (Set Variable of ABORT) counts as well.
  outcome.Cancelled = cancelling || IsTrue(store.Get(var::IsCancelled));
  return outcome;
}

} // namespace setuphost
