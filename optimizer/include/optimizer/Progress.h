#pragma once

#include "Hestia/Thread.h"

namespace optimizer {

class IOptimizerCallback;

// The run's pass counter. The lock covers the count only; callbacks are
// made after it is released.
class OptimizationProgressController {
public:
  // done = 0, then the callback's optimizationStarted(total).
  void startProgress(double total, IOptimizerCallback *callback);
  // Nothing for count < 1; else done += count and update(new done).
  void addPasses(int count);
  double getDone();

private:
  double done_ = 0;
  Hestia::Mutex lock_;
  IOptimizerCallback *callback_ = nullptr;
};

} // namespace optimizer
