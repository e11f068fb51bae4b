#pragma once

#include "optimizer/Controllers.h"
#include "optimizer/Interfaces.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace Marlin {
class IndicatorBarSource;
}
namespace Ondrel {
class IIndicatorParameters;
class IStrategies;
class IStrategy;
class OndrelManager;
} // namespace Ondrel

namespace optimizer {

class IOptimizerCriteria;
class IStopCondition;
class StrategyOptimizableParameter;
class StrategyOptimizableParameters;

// The host's way into the library: loads the strategy catalogue, keeps the
// backtest accounts and instruments, checks the parameters to optimize,
// starts an optimizer on a BackTestController whose builder it is, and
// passes the optimizer's notifications on to the host.
//
// Accounts, instruments, settings and paths are read by worker threads
// without a lock during a run: the host must not change them then
// (createAccount refuses; addInstrument and setBacktestSettings do not
// check).
class OptimizerRunner : public IBacktestBuilder, public IOptimizerCallback {
public:
  using ErrorList = std::vector<std::string>;

  OptimizerRunner();
  // A run still going is stopped and waited for: its threads use this object.
  ~OptimizerRunner() override;
  OptimizerRunner(const OptimizerRunner &) = delete;
  OptimizerRunner &operator=(const OptimizerRunner &) = delete;

  // Loads the default indicators and strategies, then the given manifests
  // (null-terminated arrays; either may be null). Returns the load problems
  // (the caller gives the list back with free); while a run goes on, only
  // message 1021 and nothing changes.
  ErrorList *initialize(const char *const *indicatorPaths, const char *const *strategyPaths);
  void free(ErrorList *errors);
  // OptimizerException 1007 before initialize.
  Ondrel::IStrategies *getStrategies();
  // The catalogue of this runner: strategies the host adds to it with
  // addStrategy are found by the backtests too. Null before initialize.
  Ondrel::OndrelManager *getManager() { return manager_; }

  // False while a run goes on.
  bool createAccount(const char *name, const char *currency, double deposit, bool hedging);
  // Holds a reference to each non-null bar source until destroyed.
  void addInstrument(const char *symbol, const char *quoteCurrency, const char *baseCurrency,
                     const char *description, double pointSize, int digits, double contractSize, int maxLots,
                     double commissionPerLot, double extraSpread, Marlin::IndicatorBarSource *bid,
                     Marlin::IndicatorBarSource *ask);
  void setBacktestSettings(int setting1, int setting2, int setting3, bool flag);

  // Checks the parameters and starts the optimizer; returns at once.
  // OptimizerException 1018 before initialize, 1019/1020 and the parameter
  // checks' messages for a bad parameter set, AssertException for a missing
  // argument or a parameter kind that does not fit; false when a run goes
  // on or when the optimizer refuses to start (an object that ran before).
  // The factory may be null (backtests without a history loader); so may
  // the stop condition and the callback.
  bool startOptimizer(IOptimizer *optimizer, Ondrel::IStrategy *strategy, IOptimizerCriteria *criteria,
                      IStopCondition *stopCondition, Ondrel::IIndicatorParameters *strategyParameters,
                      StrategyOptimizableParameters *parameters, const std::string &startText,
                      IOptimizerCallback *callback, IHistoryLoaderFactory *factory);

  // Asks the run to end. With wait, blocks until it has ended, but never
  // longer than the stop wait limit: a backtest that does not look at the
  // stop request (a strategy that never returns from a bar) cannot hold the
  // caller for ever. True when no run is going on any more.
  bool stop(bool wait);
  bool stop(bool wait, std::chrono::milliseconds limit);
  void setStopWaitLimit(std::chrono::milliseconds limit) { stopWaitLimit_ = limit; }
  std::chrono::milliseconds getStopWaitLimit() const { return stopWaitLimit_; }
  // Waits up to `limit` for the run to end; true when it has.
  bool waitFinished(std::chrono::milliseconds limit);
  // Between startOptimizer and the end of the run (optimizationFinished).
  bool isOptimizing();

  static int getMaxAgentsCount();
  static double getPassesTotalNumber(IOptimizableParameters *parameters);
  static double getMaxPassesCount() { return 10000000; }

  // IOptimizerCallback: passed on to the host's callback.
  void update(double passesDone) override;
  void update(IResult *result) override;
  void optimizationFinished(IResult *best) override;
  void errorOccurred(const char *text) override;
  void optimizationStarted(double passesExpected) override;

  // IBacktestBuilder
  Vasket::BacktestRunner *createBacktest(const IndexVector &values,
                                         Vasket::IHistoryLoader **loader) const override;
  void free(Vasket::IHistoryLoader *loader) override;

private:
  struct Account {
    std::string name, currency;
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

  void checkParameters(StrategyOptimizableParameter *parameter);
  void rebuildPathArrays();
  void signalFinished();

  Ondrel::OndrelManager *manager_ = nullptr;
  std::vector<std::string> indicatorPaths_, strategyPaths_;
  std::vector<const char *> indicatorArray_{nullptr}, strategyArray_{nullptr};
  std::vector<Account> accounts_;
  int setting1_ = -7, setting2_ = 1, setting3_ = 1;
  bool settingFlag_ = false;
  std::vector<Instrument> instruments_;
  std::string startText_, strategyId_;
  BackTestController *controller_ = nullptr;
  IOptimizerCriteria *criteria_ = nullptr;
  IHistoryLoaderFactory *factory_ = nullptr;
  IOptimizer *optimizer_ = nullptr; // under mutex_; cleared when the run has ended
  IOptimizerCallback *callback_ = nullptr;
  StrategyOptimizableParameters *parameters_ = nullptr;
  Ondrel::IIndicatorParameters *strategyParameters_ = nullptr;
  bool initialized_ = false;

  std::mutex mutex_;
  std::condition_variable finishedCv_;
  bool finished_ = true; // the finish event: signalled except during a run
  std::chrono::milliseconds stopWaitLimit_{5000};
};

} // namespace optimizer
