#pragma once

#include <algorithm>

namespace Marlin {

// The figures of one backtest. Losses are magnitudes (positive numbers);
// the max falls are the largest peak-to-trough drops, in account currency.
struct StatisticsValues {
  int tickSimulated = 0;
  int tradeCount = 0;
  int profitableTrades = 0;
  int lossTrades = 0;
  double maxProfit = 0;
  double minProfit = 0;
  double totalProfit = 0;
  double maxLoss = 0;
  double minLoss = 0;
  double totalLoss = 0;
  double maxEquity = 0;
  double minEquity = 0;
  double maxFallEquity = 0;
  double finalEquity = 0;
  double maxBalance = 0;
  double minBalance = 0;
  double maxFallBalance = 0;
  double finalBalance = 0;
};

// A snapshot handed out by a backtest; stays valid until release().
class Statistics {
public:
  static Statistics *create(const StatisticsValues &values);
  void release();

  int getTickSimulated() const { return v_.tickSimulated; }
  int getTradeCount() const { return v_.tradeCount; }
  int getProfitableTrades() const { return v_.profitableTrades; }
  int getLossTrades() const { return v_.lossTrades; }
  double getMaxProfit() const { return v_.maxProfit; }
  double getMinProfit() const { return v_.minProfit; }
  double getTotalProfit() const { return v_.totalProfit; }
  double getMaxLoss() const { return v_.maxLoss; }
  double getMinLoss() const { return v_.minLoss; }
  double getTotalLoss() const { return v_.totalLoss; }
  double getMaxEquity() const { return v_.maxEquity; }
  double getMinEquity() const { return v_.minEquity; }
  double getMaxFallEquity() const { return v_.maxFallEquity; }
  double getFinalEquity() const { return v_.finalEquity; }
  double getMaxBalance() const { return v_.maxBalance; }
  double getMinBalance() const { return v_.minBalance; }
  double getMaxFallBalance() const { return v_.maxFallBalance; }
  double getFinalBalance() const { return v_.finalBalance; }
  const StatisticsValues &values() const { return v_; }

  Statistics(const Statistics &) = delete;
  Statistics &operator=(const Statistics &) = delete;

private:
  explicit Statistics(const StatisticsValues &v) : v_(v) {}
  ~Statistics() = default;
  StatisticsValues v_;
};

// The equity figures after one more marked equity: the last, the extremes
// and the largest fall from a peak. One function for every caller, so that
// a bar loop holding the figures in locals computes exactly what
// TradeStatistics does.
inline void addEquity(double &maxEquity, double &minEquity, double &maxFallEquity, double &finalEquity,
                      double equity) {
  finalEquity = equity;
  maxEquity = std::max(maxEquity, equity);
  minEquity = std::min(minEquity, equity);
  maxFallEquity = std::max(maxFallEquity, maxEquity - equity);
}

// Running figures of a backtest, updated once per simulated bar and once per
// closed trade. Cheap enough for the per-bar path.
class TradeStatistics {
public:
  void start(double deposit) {
    v_ = StatisticsValues{};
    v_.maxEquity = v_.minEquity = v_.finalEquity = deposit;
    v_.maxBalance = v_.minBalance = v_.finalBalance = deposit;
  }

  void onEquity(double equity) { addEquity(v_.maxEquity, v_.minEquity, v_.maxFallEquity, v_.finalEquity, equity); }

  void onTick() { ++v_.tickSimulated; }

  // pnl: the trade's result after commission.
  void onTradeClosed(double pnl) {
    ++v_.tradeCount;
    if (pnl > 0) {
      v_.maxProfit = v_.profitableTrades == 0 ? pnl : std::max(v_.maxProfit, pnl);
      v_.minProfit = v_.profitableTrades == 0 ? pnl : std::min(v_.minProfit, pnl);
      v_.totalProfit += pnl;
      ++v_.profitableTrades;
    } else if (pnl < 0) {
      const double loss = -pnl;
      v_.maxLoss = v_.lossTrades == 0 ? loss : std::max(v_.maxLoss, loss);
      v_.minLoss = v_.lossTrades == 0 ? loss : std::min(v_.minLoss, loss);
      v_.totalLoss += loss;
      ++v_.lossTrades;
    }
    onBalance(v_.finalBalance + pnl);
  }

  const StatisticsValues &values() const { return v_; }
  // For a bar loop that keeps the per-bar figures in locals and hands them
  // back when it leaves.
  StatisticsValues &values() { return v_; }
  Statistics *snapshot() const { return Statistics::create(v_); }

private:
  void onBalance(double balance) {
    v_.finalBalance = balance;
    v_.maxBalance = std::max(v_.maxBalance, balance);
    v_.minBalance = std::min(v_.minBalance, balance);
    v_.maxFallBalance = std::max(v_.maxFallBalance, v_.maxBalance - balance);
  }

  StatisticsValues v_;
};

} // namespace Marlin
