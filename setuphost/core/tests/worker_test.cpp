// The worker of long operations and the main thread's wait for it: finished
// work, a cancel passed on, and the two watchdogs that give up a worker that
// does not end after a cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Harness.h"
#include "Setuphost/Names.h"
#include "Setuphost/Worker.h"

using namespace setuphost;
using namespace std::chrono_literals;

namespace {

struct WorkerRun {
  Harness H;
  TMessages Messages;
  TRunContext Run{H.Script, H.Engine, H.Vars, H.Ui, H.Machine, H.Installer, H.Log, Messages};
  WorkerRun() {
    H.Engine.WatchdogMs = 100;
    H.Store.Put(var::IsCancelled, "FALSE");
    H.Store.Put(var::LastDelegateTick, "0");
    H.Store.Put(var::LastActiveTick, "0");
  }
};

// Data a work keeps for itself (a worker given up may outlive the test's
// objects): whether it saw the stop request, and when to give up waiting.
struct WorkData {
  std::atomic<bool> SawStop{false};
  std::atomic<bool> Release{false};
  std::atomic<bool> Exited{false};
};

} // namespace

TEST(Worker, FinishedWorkHandsBackItsResult) {
  WorkerRun w;
  auto data = std::make_shared<std::string>();
  TWorker worker([data](const TWorker::TControl &) { *data = "done"; });
  const TWorkerOutcome outcome = WaitForWorker(w.Run, worker, TWorkerWait{});
  EXPECT_FALSE(outcome.Cancelled);
  EXPECT_FALSE(outcome.GivenUp);
  EXPECT_TRUE(worker.Finished());
  EXPECT_EQ(*data, "done");
  EXPECT_EQ(w.H.Get(var::ThFinished), "TRUE");
  EXPECT_FALSE(w.H.Engine.LongOperation);
}

// A cancel reaches the work as a stop request; its reports are refused from
// then on, and a work that ends by itself is not given up.
TEST(Worker, CancelIsPassedOn) {
  WorkerRun w;
  w.H.Ui.AddAnswers("cancel");
  auto data = std::make_shared<WorkData>();
  auto reportsAfterStop = std::make_shared<std::atomic<int>>(0);
  TWorker worker([data, reportsAfterStop](const TWorker::TControl &control) {
    while (!control.StopRequested())
      std::this_thread::sleep_for(5ms);
    data->SawStop = true;
    if (control.Report([] {}))
      ++*reportsAfterStop;
  });
  const TWorkerOutcome outcome = WaitForWorker(w.Run, worker, TWorkerWait{});
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_FALSE(outcome.GivenUp);
  EXPECT_TRUE(data->SawStop);
  EXPECT_EQ(*reportsAfterStop, 0);
  EXPECT_EQ(w.H.Get(var::IsCancelled), "TRUE");
}

// After a cancel, the liveness watchdog waits as long as the delegate tick
// moves; the forcible one gives up after its first period.
TEST(Worker, WatchdogsGiveUpAWorkerThatDoesNotEnd) {
  for (EWatchdog kind : {EWatchdog::Liveness, EWatchdog::Forcible}) {
    SCOPED_TRACE(kind == EWatchdog::Liveness ? "liveness" : "forcible");
    WorkerRun w;
    w.H.Ui.AddAnswers("cancel");
    auto data = std::make_shared<WorkData>();
    TVariableManager *store = &w.H.Store;
    // stamps the delegate tick for 600 ms, then hangs until released
    TWorker worker([data, store](const TWorker::TControl &control) {
      const auto until = std::chrono::steady_clock::now() + 600ms;
      while (std::chrono::steady_clock::now() < until) {
        if (!control.GivenUp())
          store->Put(var::LastDelegateTick, std::to_string(TickCount()));
        std::this_thread::sleep_for(10ms);
      }
      while (!data->Release)
        std::this_thread::sleep_for(5ms);
      data->Exited = true;
    });
    const auto start = std::chrono::steady_clock::now();
    TWorkerWait how;
    how.Watchdog = kind;
    const TWorkerOutcome outcome = WaitForWorker(w.Run, worker, how);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.Cancelled);
    EXPECT_TRUE(outcome.GivenUp);
    EXPECT_TRUE(worker.Abandoned());
    if (kind == EWatchdog::Liveness)
      EXPECT_GE(took, 600ms);
    else
      EXPECT_LT(took, 550ms);
    // the detached thread ends on its own; the store it stamped outlives it
    data->Release = true;
    while (!data->Exited)
      std::this_thread::sleep_for(5ms);
  }
}
