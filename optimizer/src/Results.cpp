/*
 * Builds backtest results. StatisticsData copies a run's statistics into plain values.
 * BacktestResult holds a parameter combination, its rating, that copy and an atomic reference
 * count that deletes the result when it reaches zero. Results are ordered by their criteria's
 * compare, or by plain rating when no criteria are set.
 */
#include "optimizer/Results.h"
#include "optimizer/Criteria.h"

#include "Marlin/Statistics.h"

namespace optimizer {

StatisticsData::StatisticsData(const Marlin::Statistics *s) {
  // A null source leaves every field at its default.
  if (s == nullptr) {
    return;
  }
  tickSimulated_ = s->getTickSimulated();
  tradeCount_ = s->getTradeCount();
  profitableTrades_ = s->getProfitableTrades();
  lossTrades_ = s->getLossTrades();
  maxProfit_ = s->getMaxProfit();
  minProfit_ = s->getMinProfit();
  totalProfit_ = s->getTotalProfit();
  maxLoss_ = s->getMaxLoss();
  minLoss_ = s->getMinLoss();
  totalLoss_ = s->getTotalLoss();
  maxEquity_ = s->getMaxEquity();
  minEquity_ = s->getMinEquity();
  maxFallEquity_ = s->getMaxFallEquity();
  finalEquity_ = s->getFinalEquity();
  maxBalance_ = s->getMaxBalance();
  minBalance_ = s->getMinBalance();
  maxFallBalance_ = s->getMaxFallBalance();
  finalBalance_ = s->getFinalBalance();
}

BacktestResult::BacktestResult(const IndexVector &values, Marlin::Statistics *statistics,
                               const IOptimizerCriteria *criteria, double rating, bool interrupted)
    : values_(values), rating_(rating), data_(statistics), criteria_(criteria), interrupted_(interrupted) {
  // Only values were copied into data_, so the constructor consumes the caller's reference to the
  // statistics.
  if (statistics != nullptr) {
    statistics->release();
  }
}

BacktestResult::BacktestResult(const IndexVector &values, const StatisticsData &data,
                               const IOptimizerCriteria *criteria, double rating, bool interrupted)
    : values_(values), rating_(rating), data_(data), criteria_(criteria), interrupted_(interrupted) {}

// The reference count is not copied, so the copy starts its own.
BacktestResult::BacktestResult(const BacktestResult &other)
    : IResult(), values_(other.values_), rating_(other.rating_), data_(other.data_),
      criteria_(other.criteria_), interrupted_(other.interrupted_) {}

unsigned long BacktestResult::addRef() {
  // Relaxed ordering suffices because a new reference is only taken from one already held.
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

unsigned long BacktestResult::release() {
  // The acq_rel ordering makes the deleting thread see every write made through the other
  // references.
  const std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    delete this;
  }
  return left;
}

bool BacktestResult::operator<(const IResult &other) const {
  if (criteria_ != nullptr) {
    // True when other rates better, for example a rating of 5 against 7 under
    // HighestBalanceCriteria.
    return criteria_->compare(rating_, other.getResult());
  }
  return other.getResult() > rating_;
}

} // namespace optimizer
