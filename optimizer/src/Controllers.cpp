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
  BacktestLease lease(builder_, runner, loader);
  assertCondition(runner != nullptr, "The backtest builder returned no backtest");

  std::string error;
  bool interrupted = false;
  while (running_.load(std::memory_order_relaxed) && runner->simulateTick(error)) {
    if (stopCondition_ != nullptr && stopCondition_->isStopCondition(runner)) {
      interrupted = true;
      break;
    }
  }
  if (!error.empty()) {
    throw OptimizerException(formatMessage(msgBacktestError, error));
  }
  if (!running_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const double rating = criteria_->calculateRating(runner);
  auto *result = new BacktestResult(values, runner->getStatistics(), criteria_, rating, interrupted);
  result->addRef();
  return result;
}

CachedController::CachedController(IOptimizerController *inner, IResultCache *cache)
    : inner_(inner), parameters_(inner != nullptr ? inner->getParameters() : nullptr), cache_(cache) {}

std::pair<IResult *, bool> CachedController::calculateEx(const IndexVector &values) const {
  if (!active_.load(std::memory_order_relaxed)) {
    return {nullptr, false};
  }
  if (IResult *found = cache_->find(values)) {
    return {found, false};
  }
  IResult *computed = inner_->calculate(values);
  if (computed == nullptr) {
    return {nullptr, false};
  }
  IResult *stored = nullptr;
  try {
    stored = cache_->insert(values, computed);
  } catch (...) {
    computed->release();
    throw;
  }
  if (progress_ != nullptr && stored == computed) {
    progress_->addPasses(1);
  }
  if (stored == computed) {
    return {computed, true};
  }
  // Another thread stored the same combination first; theirs counts.
  computed->release();
  return {stored, false};
}

void CachedController::stop() {
  active_.store(false, std::memory_order_relaxed);
  if (inner_ != nullptr) {
    inner_->stop();
  }
}

} // namespace optimizer
