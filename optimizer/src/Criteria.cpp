/*
 * Rating formulas that read a runner's statistics, a factory that maps a criteria code to one of
 * them, and the stop conditions that are asked between ticks. Each rating and condition reads
 * runner->statistics() at the moment it is called. StopConditionChain owns the conditions added to
 * it and releases them on clear or destruction.
 */
#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/StopConditions.h"

#include "Vasket/BacktestRunner.h"

#include <cmath>

namespace optimizer {

double profitFactor(double totalProfit, double totalLoss) {
  // Divides only when the loss is at least 1 in size. For example, profit 500 and loss 250 give 2,
  // while profit 500 and loss 0.5 give 500.
  return std::fabs(totalLoss) >= 1 ? totalProfit / totalLoss : totalProfit;
}

double HighestBalanceCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  return runner->statistics().finalBalance;
}

double ProfitFactorCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  const Marlin::StatisticsValues &s = runner->statistics();
  return profitFactor(s.totalProfit, s.totalLoss);
}

double BalanceAndProfitFactorCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  const Marlin::StatisticsValues &s = runner->statistics();
  return s.finalBalance * profitFactor(s.totalProfit, s.totalLoss);
}

double BalanceAndAvgProfitCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  const Marlin::StatisticsValues &s = runner->statistics();
  if (s.tradeCount == 0) {
    return 0;
  }
  // Scales the balance by the reference and multiplies by the net profit per trade. Balance 12000,
  // reference 10000, profit 3000, loss 1000 and 4 trades give 1.2 × 500 = 600.
  return (s.finalBalance / reference_) * ((s.totalProfit - s.totalLoss) / s.tradeCount);
}

double BalanceAndMinDrawdownCriteria::calculateRating(Vasket::BacktestRunner *runner) const {
  const Marlin::StatisticsValues &s = runner->statistics();
  // Balance 12000, largest balance fall 2000 and reference 10000 give 12000 × 0.8 = 9600.
  return s.finalBalance * (1 - s.maxFallBalance / reference_);
}

IOptimizerCriteria *OptimizerCriteriaFactory::create(OptimizerCriteriaType code, double reference) {
  // The switch works on the int value, so a code outside the listed cases reaches default and
  // gives nullptr.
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
  const Marlin::StatisticsValues &s = runner->statistics();
  return s.tradeCount >= 1 && s.finalBalance < limit_;
}

bool MaxProfitStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  const Marlin::StatisticsValues &s = runner->statistics();
  return s.tradeCount >= 1 && s.totalProfit > limit_;
}

bool MaxLossStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  // Unlike the other limits, this one fires even before any trade has been made.
  return runner->statistics().totalLoss > limit_;
}

MaxDropDownStopCondition *MaxDropDownStopCondition::create(double reference, double threshold) {
  assertCondition(reference != 0);
  return new MaxDropDownStopCondition(reference, threshold);
}

bool MaxDropDownStopCondition::isStopCondition(Vasket::BacktestRunner *runner) const {
  const Marlin::StatisticsValues &s = runner->statistics();
  // With reference 10000, equity 7500 is a change of -25 %. That is below a threshold of -20, so
  // the backtest stops.
  return s.tradeCount >= 1 && (s.finalEquity - reference_) * 100 / reference_ < threshold_;
}

StopConditionChain::~StopConditionChain() {
  clear();
}

void StopConditionChain::release() {
  delete this;
}

void StopConditionChain::addCondition(IStopCondition *condition) {
  // Null entries are accepted; clear and isStopCondition skip them.
  conditions_.push_back(condition);
}

void StopConditionChain::clear() {
  for (IStopCondition *c : conditions_) {
    if (c != nullptr) {
      c->release();
    }
  }
  // Emptying the vector after the releases leaves the chain usable, and the destructor's own
  // clear() then has nothing to release twice.
  conditions_.clear();
}

bool StopConditionChain::isStopCondition(Vasket::BacktestRunner *runner) const {
  for (IStopCondition *c : conditions_) {
    // The first condition that fires ends the search, so the conditions after it are not asked for
    // that tick.
    if (c != nullptr && c->isStopCondition(runner)) {
      return true;
    }
  }
  return false;
}

} // namespace optimizer
