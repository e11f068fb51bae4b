#pragma once

#include "Marlin/Bars.h"
#include "Marlin/Ledger.h"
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
//   simulation; buys (and the exit of a short position) fill at the ask,
//   which is the ask bar's close when an ask source is given, else the bid
//   close plus the bar's spread plus the instrument's extra spread. Sells
//   (and the exit of a long position) fill at the bid close.
// - A closed trade's result is the price difference times lots times
//   contract size, less the commission per lot for both sides.
// - Equity is marked to market at every bar's close.
//
// One tick is one bar. A strategy with a bar loop (IStrategyLogic::bind)
// is simulated in runs of bars ahead of the ticks asked for, so that a tick
// costs next to nothing; whatever is read between two ticks (statistics,
// position, balance) is still the state after exactly the bars ticked so
// far: when the run went further, that state is rebuilt from the orders of
// the run. Other strategies are called bar by bar (onBar). Both give the
// same figures to the bit.
//
// Runners share nothing mutable, so runners on different threads are
// independent; one runner belongs to one thread at a time (also for its
// const members). The settings (two trading-day figures, a third figure and
// a flag) are kept for the history loader and reported by getHost.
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
  // the whole series. A strategy that refuses the combination of values
  // (IStrategyLogic::refusal) is started, and its first tick fails with
  // "strategy '<id>' refused the combination: <reason>".
  bool startBacktester(Ondrel::IStrategy *strategy, const char *start, Ondrel::IIndicatorParameters *values,
                       bool visual, std::string &error);

  // Simulates one bar. True while bars remain; at the end the open position
  // is closed and false is returned with `error` empty. When the strategy
  // throws, false is returned with `error` set (and every later call
  // repeats that).
  bool simulateTick(std::string &error) {
    if (cursor_ < ready_) [[likely]] {
      ++cursor_;
      return true;
    }
    return advance(error);
  }

  // Simulates up to `count` bars, as that many calls of simulateTick would,
  // for a caller that reads nothing between them. Returns the number of
  // bars simulated: fewer than `count` when the backtest ended (`error`
  // empty) or failed (`error` set), in which case the call did what the
  // simulateTick returning false does.
  std::size_t simulateTicks(std::size_t count, std::string &error);

  // A new snapshot of the figures so far; the caller releases it.
  Marlin::Statistics *getStatistics() const { return current().statistics().snapshot(); }
  const Marlin::StatisticsValues &statistics() const { return current().statistics().values(); }

  // IOrderSink. Orders are taken from the strategy only, while it decides
  // on a bar; at any other time they are refused (false) or ignored.
  int position() const override { return current().position(); }
  double entryPrice() const override { return current().entry(); }
  double bidPrice() const override;
  double askPrice() const override;
  bool buy(int lots) override;
  bool sell(int lots) override;
  void closePosition() override;

  double balance() const { return current().balance(); }

  // For checks: false makes the runner call every strategy bar by bar
  // through onBar, also one that has a bar loop. Before startBacktester.
  void useBarLoops(bool use) { useBarLoops_ = use; }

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

  // The slow part of simulateTick: the next run of bars, the end, or a
  // failure.
  bool advance(std::string &error);
  // Runs the bar loop over [ready_, to); `keepOrders` keeps what is needed
  // to rebuild the state at any bar of the run.
  void runAhead(std::size_t to, bool keepOrders);
  bool stepOnBar(std::string &error);
  void finish();
  // The ledger after the bars ticked so far.
  const Marlin::Ledger &current() const { return cursor_ == ready_ ? ledger_ : rebuilt(); }
  const Marlin::Ledger &rebuilt() const;
  std::size_t priceBar() const;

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
  bool useBarLoops_ = true;
  bool barLoop_ = false;

  // Simulation of the traded instrument: bars [first_, end_); the ticks have
  // reached cursor_ (the bars before it are simulated as far as anyone can
  // tell), the simulation itself ready_ (>= cursor_).
  const Marlin::IndicatorBarSource *source_ = nullptr;
  const Marlin::Bar *bars_ = nullptr;
  Marlin::SeriesPtr askLine_;
  Marlin::SeriesPtr bidBlocks_, askBlocks_; // block extremes, for a bar loop
  std::size_t first_ = 0;
  std::size_t cursor_ = 0;
  std::size_t ready_ = 0;
  std::size_t end_ = 0;
  std::size_t runLength_ = 0;
  bool inOnBar_ = false;
  Marlin::Ledger ledger_;

  // The run of bars that went ahead of the ticks: where it started, the
  // ledger then, its orders; and the state rebuilt from them up to a tick.
  std::size_t runFrom_ = 0;
  Marlin::Ledger runStart_;
  std::vector<Marlin::OrderEvent> runOrders_;
  mutable Marlin::Ledger view_;
  mutable std::size_t viewAt_ = 0;
  mutable std::size_t viewNext_ = 0;
  mutable bool viewValid_ = false;
};

} // namespace Vasket
