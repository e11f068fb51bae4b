#pragma once

#include "optimizer/Interfaces.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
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
//
// A pass is one backtest run: one call of the inner controller that gave a
// result or failed. Cache hits cost nothing, and a combination asked for by
// two threads at once is computed by one of them while the other waits for
// its result, so that no combination is backtested twice while it is being
// computed. A failed combination is not remembered: asking for it again runs
// (and counts) another backtest. With a passes limit, no more backtests than
// the limit are ever started; once it is spent, calculateEx answers like a
// stopped controller.
class CachedController : public IOptimizerController {
public:
  CachedController(IOptimizerController *inner, IResultCache *cache);
  IOptimizableParameters *getParameters() const override { return parameters_; }
  // (result with a reference for the caller, whether this call computed it
  // first); (null, false) once stopped or when the passes limit is spent.
  std::pair<IResult *, bool> calculateEx(const IndexVector &values) const;
  IResult *calculate(const IndexVector &values) const override { return calculateEx(values).first; }
  void stop() override;
  // Counts each pass once, when its backtest has ended.
  void setProgress(OptimizationProgressController *progress) { progress_ = progress; }
  // At most `limit` passes from now on (negative: no limit).
  void setPassesLimit(double limit);
  // Passes run so far.
  double getPasses() const;
  // Whether no further pass may start.
  bool isBudgetSpent() const;

private:
  // Reserves a pass for `values` unless it is being computed (then waits for
  // it and returns its result), is cached, or nothing may start. Returns
  // (result, false) for a result found, (null, true) for a reservation.
  std::pair<IResult *, bool> reserve(const IndexVector &values) const;
  // Ends the computation of `values`; counts a pass when `ran`.
  void release(const IndexVector &values, bool ran) const;

  IOptimizerController *inner_;
  IOptimizableParameters *parameters_;
  IResultCache *cache_;
  std::atomic<bool> active_{true};
  OptimizationProgressController *progress_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  mutable std::set<IndexVector> computing_;
  mutable double started_ = 0; // passes reserved, running ones included
  mutable double passes_ = 0;
  double limit_ = -1;
};

} // namespace optimizer
