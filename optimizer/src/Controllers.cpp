/*
 * Evaluates parameter combinations. BackTestController builds one backtest per combination and
 * simulates it until it ends, the running flag drops, or a stop condition fires. It then rates the
 * backtest and wraps the figures in a BacktestResult that holds one reference for the caller.
 * CachedController sits in front of another controller and a result cache. It looks in the cache
 * first, then reserves the combination under mutex_ so that only one thread computes a given index
 * vector while the others wait on finished_. It counts started and finished passes against an
 * optional limit.
 */
#include "optimizer/Controllers.h"
#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/Messages.h"
#include "optimizer/Progress.h"
#include "optimizer/Results.h"
#include "optimizer/StopConditions.h"

#include "Vasket/BacktestRunner.h"

#include <string>

namespace optimizer {

BackTestController::BackTestController(IBacktestBuilder *builder, IStopCondition *stopCondition,
                                       IOptimizerCriteria *criteria, IOptimizableParameters *parameters)
    : builder_(builder), parameters_(parameters), criteria_(criteria), stopCondition_(stopCondition) {}

// The copy shares the same builder, parameters, criteria and stop condition pointers as the
// original.
BackTestController::BackTestController(const BackTestController &other)
    : IOptimizerController(), builder_(other.builder_), parameters_(other.parameters_),
      criteria_(other.criteria_), stopCondition_(other.stopCondition_), running_(other.running_.load()) {}

BackTestController &BackTestController::operator=(const BackTestController &other) {
  builder_ = other.builder_;
  parameters_ = other.parameters_;
  criteria_ = other.criteria_;
  stopCondition_ = other.stopCondition_;
  running_.store(other.running_.load());
  return *this;
}

namespace {

// Destroys the runner and gives the loader back however calculate ends.
class BacktestLease {
public:
  BacktestLease(IBacktestBuilder *builder, Vasket::BacktestRunner *runner, Vasket::IHistoryLoader *loader)
      : builder_(builder), runner_(runner), loader_(loader) {}
  ~BacktestLease() {
    delete runner_;
    if (loader_ != nullptr) {
      builder_->free(loader_);
    }
  }
  BacktestLease(const BacktestLease &) = delete;
  BacktestLease &operator=(const BacktestLease &) = delete;

private:
  IBacktestBuilder *builder_;
  Vasket::BacktestRunner *runner_;
  Vasket::IHistoryLoader *loader_;
};

} // namespace

IResult *BackTestController::calculate(const IndexVector &values) const {
  if (!running_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  assertCondition(builder_ != nullptr && criteria_ != nullptr);
  Vasket::IHistoryLoader *loader = nullptr;
  Vasket::BacktestRunner *runner = builder_->createBacktest(values, &loader);
  // The lease is made before the runner is checked, so the loader is handed back even when the
  // assertion below throws on a null runner.
  BacktestLease lease(builder_, runner, loader);
  assertCondition(runner != nullptr, "The backtest builder returned no backtest");

  std::string error;
  bool interrupted = false;
  if (stopCondition_ == nullptr) {
    // Nothing is read between ticks: runs of ticks, a look at the stop
    // flag between them.
    constexpr std::size_t run = 4096;
    // A batch that returns fewer than 4096 ticks means the backtest ended or failed. The running
    // flag is therefore looked at no more than once per 4096 ticks.
    while (running_.load(std::memory_order_relaxed) && runner->simulateTicks(run, error) == run) {
    }
  } else {
    // The stop condition is asked after every single tick. If it fires, the result is marked as
    // interrupted.
    while (running_.load(std::memory_order_relaxed) && runner->simulateTick(error)) {
      if (stopCondition_->isStopCondition(runner)) {
        interrupted = true;
        break;
      }
    }
  }
  // Errors are checked before the stop flag, so a failed backtest throws even when a stop came at
  // the same time.
  if (!error.empty()) {
    throw OptimizerException(formatMessage(msgBacktestError, error));
  }
  // A backtest cut short by stop() yields no result, not a partial one.
  if (!running_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const double rating = criteria_->calculateRating(runner);
  auto *result = new BacktestResult(values, runner->getStatistics(), criteria_, rating, interrupted);
  // The result is created with a count of 0, and this reference is the one handed to the caller.
  result->addRef();
  return result;
}

CachedController::CachedController(IOptimizerController *inner, IResultCache *cache)
    : inner_(inner), parameters_(inner != nullptr ? inner->getParameters() : nullptr), cache_(cache) {}

void CachedController::setPassesLimit(double limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

double CachedController::getPasses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

bool CachedController::isBudgetSpent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative limit means there is no budget. With a limit of 100, the budget is spent once 100
  // passes have started, counting the ones still running.
  return limit_ >= 0 && started_ >= limit_;
}

// Returns the cached result with false, nullptr with false when inactive or over budget, or
// nullptr with true when the caller must compute the combination and then call release().
std::pair<IResult *, bool> CachedController::reserve(const IndexVector &values) const {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Checked again after each wake, because stop() notifies waiters as well as finished
    // computations do.
    if (!active_.load(std::memory_order_relaxed)) {
      return {nullptr, false};
    }
    if (computing_.count(values) == 0) {
      break;
    }
    // Another thread computes it: its result will be in the cache.
    finished_.wait(lock);
  }
  // A computation that ended between the caller's look-up and this lock has
  // stored its result before it let go of `values`.
  if (IResult *found = cache_->find(values)) {
    return {found, false};
  }
  // started_ includes passes still in flight: with a limit of 10, seven finished and three
  // running, a new reservation is refused.
  if (limit_ >= 0 && started_ >= limit_) {
    return {nullptr, false};
  }
  started_ += 1;
  computing_.insert(values);
  return {nullptr, true};
}

void CachedController::release(const IndexVector &values, bool ran) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    computing_.erase(values);
    if (ran) {
      passes_ += 1;
    } else {
      // A pass that never ran is given back to the budget, so with limit 10 and started_ 10 a new
      // reservation becomes possible again.
      started_ -= 1; // stopped before it ran: the pass goes back
    }
  }
  // Notified after the lock is dropped, so woken waiters can take mutex_ at once.
  finished_.notify_all();
  if (ran && progress_ != nullptr) {
    progress_->addPasses(1);
  }
}

// The second value is true only when this call computed the result and its copy is the one stored
// in the cache.
std::pair<IResult *, bool> CachedController::calculateEx(const IndexVector &values) const {
  if (!active_.load(std::memory_order_relaxed)) {
    return {nullptr, false};
  }
  if (IResult *found = cache_->find(values)) {
    return {found, false};
  }
  const std::pair<IResult *, bool> reserved = reserve(values);
  if (!reserved.second) {
    return {reserved.first, false};
  }
  IResult *computed = nullptr;
  try {
    computed = inner_->calculate(values);
  } catch (...) {
    // A backtest that threw still counts as a pass that ran, and its slot in computing_ is freed
    // so waiters wake up.
    release(values, true); // the backtest ran and failed
    throw;
  }
  if (computed == nullptr) {
    release(values, false);
    return {nullptr, false};
  }
  IResult *stored = nullptr;
  try {
    stored = cache_->insert(values, computed);
  } catch (...) {
    // The computed result never reached the cache, so its only reference is dropped here.
    computed->release();
    release(values, true);
    throw;
  }
  release(values, true);
  if (stored == computed) {
    return {computed, true};
  }
  // Stored meanwhile by a caller that went round this controller (the cache
  // may be shared); the stored result counts.
  computed->release();
  return {stored, false};
}

void CachedController::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.store(false, std::memory_order_relaxed);
  }
  finished_.notify_all();
  if (inner_ != nullptr) {
    inner_->stop();
  }
}

} // namespace optimizer
