#pragma once

#include "optimizer/Interfaces.h"

#include <atomic>
#include <utility>

namespace optimizer {

class IOptimizerCriteria;
class IStopCondition;
class OptimizationProgressController;

// Turns a combination into a rated result: builds the backtest, ticks it to
// the end or until the stop condition fires, rates it. Keeps no per-call
// state, so worker threads call it at once. Owns nothing.
class BackTestController : public IOptimizerController {
public:
  BackTestController(IBacktestBuilder *builder, IStopCondition *stopCondition, IOptimizerCriteria *criteria,
                     IOptimizableParameters *parameters);
  BackTestController(const BackTestController &other);
  BackTestController &operator=(const BackTestController &other);
  ~BackTestController() override = default;

  IOptimizableParameters *getParameters() const override { return parameters_; }
  // Null once stopped (also when the stop comes during the backtest);
  // OptimizerException (1030) when a tick fails; the builder's exceptions
  // pass unchanged.
  IResult *calculate(const IndexVector &values) const override;
  void stop() override { running_.store(false, std::memory_order_relaxed); }

private:
  IBacktestBuilder *builder_;
  IOptimizableParameters *parameters_;
  IOptimizerCriteria *criteria_;
  IStopCondition *stopCondition_;
  std::atomic<bool> running_{true};
};

// A controller that evaluates each combination at most once, remembering
// results in a cache (not owned).
class CachedController : public IOptimizerController {
public:
  CachedController(IOptimizerController *inner, IResultCache *cache);
  IOptimizableParameters *getParameters() const override { return parameters_; }
  // (result with a reference for the caller, whether this call computed it
  // first); (null, false) once stopped.
  std::pair<IResult *, bool> calculateEx(const IndexVector &values) const;
  IResult *calculate(const IndexVector &values) const override { return calculateEx(values).first; }
  void stop() override;
  // Counts each newly stored result as one pass.
  void setProgress(OptimizationProgressController *progress) { progress_ = progress; }

private:
  IOptimizerController *inner_;
  IOptimizableParameters *parameters_;
  IResultCache *cache_;
  std::atomic<bool> active_{true};
  OptimizationProgressController *progress_ = nullptr;
};

} // namespace optimizer
