#pragma once

#include "Marlin/Bars.h"
#include "Marlin/Statistics.h"
#include "Ondrel/OndrelManager.h"

#include <string>
#include <vector>

namespace Vasket {

// Whatever supplies history to a backtest. The runner keeps the pointer it
// was built with and hands it back through getHistoryLoader; bars come from
// the instruments.
class IHistoryLoader {
public:
  virtual ~IHistoryLoader() = default;
};

class BacktestRunner;

// The runner's view for history services: its settings and position.
class VasketHost {
public:
  int setting1() const { return setting1_; }
  int setting2() const { return setting2_; }
  int setting3() const { return setting3_; }
  bool flag() const { return flag_; }

private:
  friend class BacktestRunner;
  int setting1_ = 0;
  int setting2_ = 0;
  int setting3_ = 0;
  bool flag_ = false;
};

// Error texts of BacktestRunner::initialize, given back with
// BacktestRunner::free.
class InitErrors {
public:
  int size() const { return static_cast<int>(errors.size()); }
  const char *getError(int i) const {
    return i < 0 || i >= size() ? nullptr : errors[static_cast<std::size_t>(i)].c_str();
  }
  std::vector<std::string> errors;
};

// One backtest: accounts, instruments, a strategy, and a bar-by-bar
// simulation.
//
// - Accounts are netting accounts in the instruments' quote currency; the
//   strategy trades the first account. The hedging flag is recorded only.
// - The strategy trades the first instrument. Its bid bars drive the
//   simulation; buys fill at the ask, which is the ask bar's close when an
//   ask source is given, else the bid close plus the bar's spread plus the
//   instrument's extra spread. Sells fill at the bid close.
// - A closed trade's result is the price difference times lots times
//   contract size, less the commission per lot for both sides.
// - Equity is marked to market at every bar's close.
//
// Runners share nothing mutable, so runners on different threads are
// independent; one runner belongs to one thread at a time. The settings
// (two trading-day figures, a third figure and a flag) are kept for the
// history loader and reported by getHost.
class BacktestRunner final : public Ondrel::IOrderSink {
public:
  BacktestRunner(int setting1, int setting2, int setting3, bool flag, IHistoryLoader *loader,
                 const char *text);
  ~BacktestRunner();
  BacktestRunner(const BacktestRunner &) = delete;
  BacktestRunner &operator=(const BacktestRunner &) = delete;

  VasketHost *getHost() { return &host_; }
  IHistoryLoader *getHistoryLoader() const { return loader_; }

  // name: unique, not empty; deposit: positive.
  bool createAccount(const char *name, const char *currency, double deposit, bool hedging,
                     std::string &error);

  // symbol: unique, not empty; quoteCurrency: not empty; baseCurrency and
  // description may be null. pointSize > 0, digits 0..10, contractSize > 0,
  // maxLots >= 1, commissionPerLot >= 0 (per side), extraSpread >= 0 (price
  // units). bid: required, at least one bar. ask: optional, the same bar
  // times as bid. The runner holds a reference to each source.
  bool addInstrument(const char *symbol, const char *quoteCurrency, const char *baseCurrency,
                     const char *description, double pointSize, int digits, double contractSize, int maxLots,
                     double commissionPerLot, double extraSpread, Marlin::IndicatorBarSource *bid,
                     Marlin::IndicatorBarSource *ask, std::string &error);

  // Loads the strategy catalogue: the default indicators and strategies,
  // then the given manifests (null-terminated arrays, either may be null).
  InitErrors *initialize(const char *const *indicatorPaths, const char *const *strategyPaths);
  void free(InitErrors *errors);
  // The catalogue loaded by initialize, or null before it.
  Ondrel::IStrategies *getStrategies();

  // Starts the strategy with the given values. The runner takes ownership of
  // `values` (it releases them when destroyed, whatever the outcome); null
  // means the strategy's defaults (refused when it offers none). start:
  // "YYYY-MM-DD HH:MM" (UTC) of the first bar to simulate, or null/empty for
  // the whole series.
  bool startBacktester(Ondrel::IStrategy *strategy, const char *start, Ondrel::IIndicatorParameters *values,
                       bool visual, std::string &error);

  // Simulates one bar. True while bars remain; at the end the open position
  // is closed and false is returned with `error` empty. When the strategy
  // throws, false is returned with `error` set (and every later call
  // repeats that).
  bool simulateTick(std::string &error);

  // A new snapshot of the figures so far; the caller releases it.
  Marlin::Statistics *getStatistics() const { return stats_.snapshot(); }
  const Marlin::StatisticsValues &statistics() const { return stats_.values(); }

  // IOrderSink
  int position() const override { return position_; }
  double entryPrice() const override { return entry_; }
  bool buy(int lots) override;
  bool sell(int lots) override;
  void closePosition() override;

  double balance() const { return balance_; }

private:
  struct Account {
    std::string name;
    std::string currency;
    double deposit;
    bool hedging;
  };
  struct Instrument {
    std::string symbol, quote, base, description;
    double pointSize;
    int digits;
    double contractSize;
    int maxLots;
    double commission;
    double extraSpread;
    Marlin::IndicatorBarSource *bid;
    Marlin::IndicatorBarSource *ask;
  };
  enum class State { Idle, Running, Finished, Failed };

  double askAt(std::size_t i) const {
    return askBars_ != nullptr ? askBars_[i].close : bars_[i].close + bars_[i].spread + extraSpread_;
  }
  void markToMarket();

  VasketHost host_;
  IHistoryLoader *loader_;
  std::vector<Account> accounts_;
  std::vector<Instrument> instruments_;
  Ondrel::OndrelManager *manager_ = nullptr;
  Ondrel::IIndicatorParameters *values_ = nullptr;
  Ondrel::IStrategyLogic *logic_ = nullptr;
  std::string strategyId_;
  State state_ = State::Idle;
  std::string failure_;

  // Simulation state of the traded instrument.
  const Marlin::Bar *bars_ = nullptr;
  const Marlin::Bar *askBars_ = nullptr;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  std::size_t current_ = 0;
  double contractSize_ = 1;
  double commission_ = 0;
  double extraSpread_ = 0;
  int maxLots_ = 1;
  double balance_ = 0;
  int position_ = 0;
  double entry_ = 0;
  Marlin::TradeStatistics stats_;
};

} // namespace Vasket
