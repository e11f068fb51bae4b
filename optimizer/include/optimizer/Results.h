/*
 * Holds the outcome of one evaluated combination. StatisticsData is a value copy of a backtest's
 * figures, and its getters return 0 for any figure that the trade counts rule out. BacktestResult
 * pairs such a copy with the parameter index vector, the rating and an interrupted flag.
 * BacktestResult is reference counted through addRef and release. Its destructor is private, so
 * code outside the class cannot delete one.
 */
#pragma once

#include "optimizer/Interfaces.h"

#include <atomic>
#include <cstdint>

namespace Marlin {
class Statistics;
}

namespace optimizer {

class IOptimizerCriteria;

// A plain copy of a backtest's figures. The getters hide figures that the
// counts say cannot exist (no trades: no balances; no losing trades: no
// losses).
class StatisticsData {
public:
  StatisticsData() = default;
  explicit StatisticsData(const Marlin::Statistics *statistics);
  StatisticsData(const StatisticsData &) = default;
  StatisticsData &operator=(const StatisticsData &) = default;

  int getTickSimulated() const { return tickSimulated_; }
  int getTradeCount() const { return tradeCount_; }
  // The count of profitable trades is hidden when there are no trades at all; for example
  // setTradeCount(0) followed by setProfitableTrades(5) still gives 0 here.
  int getProfitableTrades() const { return tradeCount_ != 0 ? profitableTrades_ : 0; }
  int getLossTrades() const { return tradeCount_ != 0 ? lossTrades_ : 0; }
  // Profit figures need both counts to be non-zero: with 3 trades and 0 profitable ones, this
  // returns 0 whatever maxProfit_ holds.
  double getMaxProfit() const { return profits() ? maxProfit_ : 0; }
  double getMinProfit() const { return profits() ? minProfit_ : 0; }
  double getTotalProfit() const { return profits() ? totalProfit_ : 0; }
  double getMaxLoss() const { return losses() ? maxLoss_ : 0; }
  double getMinLoss() const { return losses() ? minLoss_ : 0; }
  double getTotalLoss() const { return losses() ? totalLoss_ : 0; }
  // Equity and balance figures depend only on the trade count, not on whether any trade won or
  // lost.
  double getMaxEquity() const { return traded(maxEquity_); }
  double getMinEquity() const { return traded(minEquity_); }
  double getMaxFallEquity() const { return traded(maxFallEquity_); }
  double getFinalEquity() const { return traded(finalEquity_); }
  double getMaxBalance() const { return traded(maxBalance_); }
  double getMinBalance() const { return traded(minBalance_); }
  double getMaxFallBalance() const { return traded(maxFallBalance_); }
  double getFinalBalance() const { return traded(finalBalance_); }

  void setTickSimulated(int v) { tickSimulated_ = v; }
  void setTradeCount(int v) { tradeCount_ = v; }
  void setProfitableTrades(int v) { profitableTrades_ = v; }
  void setLossTrades(int v) { lossTrades_ = v; }
  void setMaxProfit(double v) { maxProfit_ = v; }
  void setMinProfit(double v) { minProfit_ = v; }
  void setTotalProfit(double v) { totalProfit_ = v; }
  void setMaxLoss(double v) { maxLoss_ = v; }
  void setMinLoss(double v) { minLoss_ = v; }
  void setTotalLoss(double v) { totalLoss_ = v; }
  void setMaxEquity(double v) { maxEquity_ = v; }
  void setMinEquity(double v) { minEquity_ = v; }
  void setMaxFallEquity(double v) { maxFallEquity_ = v; }
  void setFinalEquity(double v) { finalEquity_ = v; }
  void setMaxBalance(double v) { maxBalance_ = v; }
  void setMinBalance(double v) { minBalance_ = v; }
  void setMaxFallBalance(double v) { maxFallBalance_ = v; }
  void setFinalBalance(double v) { finalBalance_ = v; }

private:
  // The tests are != 0, so a negative count is treated as present.
  bool profits() const { return tradeCount_ != 0 && profitableTrades_ != 0; }
  bool losses() const { return tradeCount_ != 0 && lossTrades_ != 0; }
  double traded(double v) const { return tradeCount_ != 0 ? v : 0; }

  // Every figure starts at 0, so a default-constructed object reports zeros throughout.
  int tickSimulated_ = 0, tradeCount_ = 0, profitableTrades_ = 0, lossTrades_ = 0;
  double maxProfit_ = 0, minProfit_ = 0, totalProfit_ = 0, maxLoss_ = 0, minLoss_ = 0, totalLoss_ = 0;
  double maxEquity_ = 0, minEquity_ = 0, maxFallEquity_ = 0, finalEquity_ = 0;
  double maxBalance_ = 0, minBalance_ = 0, maxFallBalance_ = 0, finalBalance_ = 0;
};

// A rated combination with the backtest's figures. Created with a count of
// 0 (the creator adds the first reference); dies through release().
class BacktestResult : public IResult {
public:
  // Copies the snapshot and releases it.
  BacktestResult(const IndexVector &values, Marlin::Statistics *statistics,
                 const IOptimizerCriteria *criteria, double rating, bool interrupted);
  BacktestResult(const IndexVector &values, const StatisticsData &data, const IOptimizerCriteria *criteria,
                 double rating, bool interrupted);
  // A copy starts with a count of 0.
  BacktestResult(const BacktestResult &other);
  // Assignment is removed, so one result's reference count is never overwritten by another's.
  BacktestResult &operator=(const BacktestResult &) = delete;

  const IndexVector &getParameterValues() const override { return values_; }
  double getResult() const override { return rating_; }
  unsigned long addRef() override;
  unsigned long release() override;
  bool operator<(const IResult &other) const override;
  bool isInterruptedResult() const { return interrupted_; }
  const StatisticsData *getStatisticsData() const { return &data_; }

private:
  // Ending a result's life is left to the class's own members, such as release(), rather than to
  // its holders.
  ~BacktestResult() override = default;

  // Atomic so that several threads can add and drop references to one shared result.
  std::atomic<std::uint32_t> references_{0};
  IndexVector values_;
  double rating_;
  StatisticsData data_;
  const IOptimizerCriteria *criteria_;
  bool interrupted_;
};

} // namespace optimizer
