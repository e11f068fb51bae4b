#pragma once

#include "optimizer/Interfaces.h"
#include "optimizer/Progress.h"

#include "Hestia/Thread.h"

#include <atomic>

namespace optimizer {

// Common part of the optimizers: the run's own thread, the agents count
// and the progress counter. One run per object.
//
// Whatever a run throws is turned into errorOccurred(text) followed by
// optimizationFinished (null when the run had not reported its end yet);
// nothing escapes the worker thread.
class BaseOptimizer : public IOptimizer, public Hestia::AThread {
public:
  static const int MinThreadsNumber;
  static const int MaxThreadsNumber;

  bool start(IOptimizerController *controller, IOptimizerCallback *callback) override;
  bool isRunning() const override { return Hestia::AThread::isRunning(); }
  void stop() override;
  int getMaxAgentsCount() const override { return static_cast<int>(processors_); }
  int getAgentsCount() const override { return agents_.load(std::memory_order_relaxed); }
  bool setAgentsCount(int count) override;

  BaseOptimizer(const BaseOptimizer &other);
  BaseOptimizer &operator=(const BaseOptimizer &other);

protected:
  // processors: the machine's processor count (0: ask the system).
  explicit BaseOptimizer(unsigned processors = 0);
  ~BaseOptimizer() override;

  int run() override;
  OptimizationProgressController *getProgressCtrl() { return progress_; }
  // Sends optimizationFinished once per run.
  void reportFinished(IOptimizerCallback *callback, IResult *best);
  int defaultAgentsCount() const { return processors_ >= 2 ? static_cast<int>(processors_) - 1 : 1; }

private:
  virtual void internalStart(IOptimizerController *controller, IOptimizerCallback *callback) = 0;

  std::atomic<IOptimizerController *> controller_{nullptr};
  IOptimizerCallback *callback_ = nullptr;
  OptimizationProgressController *progress_;
  std::atomic<bool> started_{false};
  std::atomic<int> agents_{1};
  unsigned processors_;
  bool finishReported_ = false;
};

} // namespace optimizer
