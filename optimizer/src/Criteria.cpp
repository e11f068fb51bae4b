#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/StopConditions.h"

#include "Vasket/BacktestRunner.h"

#include <cmath>
#include <memory>

namespace optimizer {

namespace {

// Every operation takes one snapshot and gives it back before returning.
struct Snapshot {
  explicit Snapshot(Vasket::BacktestRunner *runner) : s(runner->getStatistics()) {}
  ~Snapshot() { s->release(); }
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;
  const Marlin::Statistics *operator->() const { return s; }
  Marlin::Statistics *s;
};

double snapshotProfitFactor(Vasket::BacktestRunner *runner) {
  Snapshot s(runner);
  return profitFactor(s->getTotalProfit(), s->getTotalLoss());
}

} // namespace

double profitFactor(double totalProfit, double totalLoss) {
  return std::fabs(totalLoss) >= 1 ? totalProfit / totalLoss : totalProfit;
}

double HighestBalanceCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  return Snapshot(runner)->getFinalBalance();
}

double ProfitFactorCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  return snapshotProfitFactor(runner);
}

double BalanceAndProfitFactorCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  const double balance = Snapshot(runner)->getFinalBalance();
  return balance * snapshotProfitFactor(runner);
}

double BalanceAndAvgProfitCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  Snapshot s(runner);
  if (s->getTradeCount() == 0) {
    return 0;
  }
  return (s->getFinalBalance() / reference_) *
         ((s->getTotalProfit() - s->getTotalLoss()) / s->getTradeCount());
}

double BalanceAndMinDrawdownCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  Snapshot s(runner);
  return s->getFinalBalance() * (1 - s->getMaxFallBalance() / reference_);
}

IOptimizerCriteria *OptimizerCriteriaFactory::create(OptimizerCriteriaType code, double reference) {
  switch (static_cast<int>(code)) {
  case HighestBalance:
    return new HighestBalanceCriteria(reference);
  case ProfitFactor:
    return new ProfitFactorCriteria(reference);
  case BalanceAndProfitFactor:
    return new BalanceAndProfitFactorCriteria(reference);
  case BalanceAndAvgProfit:
    return new BalanceAndAvgProfitCriteria(reference);
  case BalanceAndMinDrawdown:
    return new BalanceAndMinDrawdownCriteria(reference);
  default:
    return nullptr;
  }
}

// ---- stop conditions ---------------------------------------------------------

bool MinBalanceStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  Snapshot s(runner);
  return s->getTradeCount() >= 1 && s->getFinalBalance() < limit_;
}

bool MaxProfitStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  Snapshot s(runner);
  return s->getTradeCount() >= 1 && s->getTotalProfit() > limit_;
}

bool MaxLossStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  return Snapshot(runner)->getTotalLoss() > limit_;
}

MaxDropDownStopCondition *MaxDropDownStopCondition::create(double reference, double threshold) {
  assertCondition(reference != 0);
  return new MaxDropDownStopCondition(reference, threshold);
}

bool MaxDropDownStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  Snapshot s(runner);
  return s->getTradeCount() >= 1 && (s->getFinalEquity() - reference_) * 100 / reference_ < threshold_;
}

StopConditionChain::~StopConditionChain() {
  clear();
}

void StopConditionChain::release() {
  delete this;
}

void StopConditionChain::addCondition(IStopCondition *condition) {
  conditions_.push_back(condition);
}

void StopConditionChain::clear() {
  for (IStopCondition *c : conditions_) {
    if (c != nullptr) {
      c->release();
    }
  }
  conditions_.clear();
}

bool StopConditionChain::isStopCondition(Vasket::BacktestRunner *runner) const {
  for (IStopCondition *c : conditions_) {
    if (c != nullptr && c->isStopCondition(runner)) {
      return true;
    }
  }
  return false;
}

} // namespace optimizer
