/*
 * Drives one optimization run for a host. initialize loads the indicator and strategy libraries
 * into a manager and keeps their paths. The host then stores accounts, instruments and settings.
 * startOptimizer validates the optimizable parameters, builds a BackTestController and starts the
 * optimizer. The optimizer reports back through update, errorOccurred, optimizationStarted and
 * optimizationFinished, which are forwarded to the host callback. For each pass, createBacktest
 * builds a fresh BacktestRunner with the same libraries, accounts and instruments and the pass's
 * parameter values. mutex_ guards optimizer_ and finished_, and finishedCv_ wakes anyone waiting
 * for the run's end.
 */
#include "optimizer/OptimizerRunner.h"
#include "optimizer/Exceptions.h"
#include "optimizer/Messages.h"
#include "optimizer/OptimizableParameters.h"

#include "Ondrel/OndrelManager.h"
#include "Vasket/BacktestRunner.h"
#include "Vasket/HistoryLoaderCore.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

namespace optimizer {

namespace {

// A null C string becomes an empty string, so stored names never hold null.
std::string text(const char *s) {
  return s != nullptr ? s : "";
}

// The reverse mapping: an empty string becomes null. The pointer stays valid only while s lives
// and is unchanged.
const char *orNull(const std::string &s) {
  return s.empty() ? nullptr : s.c_str();
}

// Lets a unique_ptr free a parameter set through the set's own release.
struct ParametersDeleter {
  void operator()(Ondrel::IIndicatorParameters *p) const { p->release(); }
};

} // namespace

OptimizerRunner::OptimizerRunner() = default;

// A running optimizer is asked to stop, then the destructor blocks with no time limit until
// signalFinished sets finished_. The instrument sources released afterwards are the references
// taken in addInstrument.
OptimizerRunner::~OptimizerRunner() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_ && optimizer_ != nullptr) {
      optimizer_->stop();
    }
    finishedCv_.wait(lock, [this] { return finished_; });
  }
  if (manager_ != nullptr) {
    manager_->release();
  }
  delete controller_;
  for (Instrument &i : instruments_) {
    if (i.bid != nullptr) {
      i.bid->release();
    }
    if (i.ask != nullptr) {
      i.ask->release();
    }
  }
}

bool OptimizerRunner::isOptimizing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !finished_;
}

// Refused while a run is in progress, returning just that message. Otherwise the manager is
// replaced and the default indicators and every given path are loaded. Load errors are collected
// into a list that the caller frees with free(ErrorList*).
OptimizerRunner::ErrorList *OptimizerRunner::initialize(const char *const *indicatorPaths,
                                                        const char *const *strategyPaths) {
  auto errors = std::make_unique<ErrorList>();
  if (isOptimizing()) {
    errors->push_back(getMessage(msgAlreadyStarted));
    return errors.release();
  }
  if (manager_ != nullptr) {
    manager_->release();
  }
  manager_ = Ondrel::OndrelManager::getInstance("enu", 0);
  manager_->loadDefaultIndicators();
  indicatorPaths_.clear();
  strategyPaths_.clear();
  auto load = [&](const char *const *paths, std::vector<std::string> &stored, bool strategies) {
    // Each path array is null-terminated, and a null array means no paths.
    for (; paths != nullptr && *paths != nullptr; ++paths) {
      stored.emplace_back(*paths);
      Ondrel::OndrelManagerErrors *e =
          strategies ? manager_->loadStrategies(*paths, "S") : manager_->loadIndicators(*paths, "S");
      for (int i = 0; i < e->size(); ++i) {
        errors->emplace_back(text(e->getError(i)));
      }
      // The error texts are copied before the errors object is handed back to the manager.
      manager_->releaseErrors(e);
    }
  };
  load(indicatorPaths, indicatorPaths_, false);
  load(strategyPaths, strategyPaths_, true);
  // The paths are stored so that each backtest runner can load the same libraries later.
  rebuildPathArrays();
  initialized_ = true;
  return errors.release();
}

// The arrays hold pointers into indicatorPaths_ and strategyPaths_, so they must be rebuilt
// whenever those vectors change. The trailing nullptr gives the null-terminated form that
// initialize expects.
void OptimizerRunner::rebuildPathArrays() {
  indicatorArray_.clear();
  for (const std::string &p : indicatorPaths_) {
    indicatorArray_.push_back(p.c_str());
  }
  indicatorArray_.push_back(nullptr);
  strategyArray_.clear();
  for (const std::string &p : strategyPaths_) {
    strategyArray_.push_back(p.c_str());
  }
  strategyArray_.push_back(nullptr);
}

void OptimizerRunner::free(ErrorList *errors) {
  delete errors;
}

Ondrel::IStrategies *OptimizerRunner::getStrategies() {
  if (manager_ == nullptr) {
    throw OptimizerException(getMessage(msgRunnerNotInitialized));
  }
  return manager_->getStrategies();
}

// Returns false while a run is in progress. Each stored account is created in every backtest
// runner built afterwards.
bool OptimizerRunner::createAccount(const char *name, const char *currency, double deposit, bool hedging) {
  if (isOptimizing()) {
    return false;
  }
  accounts_.push_back({text(name), text(currency), deposit, hedging});
  return true;
}

void OptimizerRunner::addInstrument(const char *symbol, const char *quoteCurrency, const char *baseCurrency,
                                    const char *description, double pointSize, int digits,
                                    double contractSize, int maxLots, double commissionPerLot,
                                    double extraSpread, Marlin::IndicatorBarSource *bid,
                                    Marlin::IndicatorBarSource *ask) {
  // References are taken so the sources stay alive for every later backtest. The destructor
  // releases them.
  if (bid != nullptr) {
    bid->addRef();
  }
  if (ask != nullptr) {
    ask->addRef();
  }
  instruments_.push_back({text(symbol), text(quoteCurrency), text(baseCurrency), text(description), pointSize,
                          digits, contractSize, maxLots, commissionPerLot, extraSpread, bid, ask});
}

// These values go to each BacktestRunner. The first two also set the trading day of the history
// core.
void OptimizerRunner::setBacktestSettings(int setting1, int setting2, int setting3, bool flag) {
  setting1_ = setting1;
  setting2_ = setting2;
  setting3_ = setting3;
  settingFlag_ = flag;
}

// Checks by indicator type. An integer with exactly one alternative is rejected. Two or more
// alternatives mean a list kind, which needs no bounds check. Zero alternatives mean a range,
// whose min and max must lie within the indicator's bounds; for example, a lower bound of 1 with
// min 0 throws. Text parameters need at least two alternatives.
void OptimizerRunner::checkParameters(StrategyOptimizableParameter *parameter) {
  Ondrel::IIndicatorParameter *target = parameter->getIndicatorParameter();
  switch (target->getType()) {
  case Ondrel::ptBoolean:
    return;
  case Ondrel::ptInteger: {
    const int alternatives = target->getAlternativesCount();
    if (alternatives == 1) {
      throw OptimizerException(kIntegerAlternativesTooFew);
    }
    if (alternatives >= 2) {
      return;
    }
    // A range-typed integer parameter must be the integer range kind. The assertion fails for any
    // other kind.
    auto *range = dynamic_cast<IntegerOptimizableParameter *>(parameter);
    assertCondition(range != nullptr);
    if (target->hasLowerBound() && range->getMin() < target->getLowerBoundInteger()) {
      throw OptimizerException(getMessage(msgMinOutOfIndicatorRange));
    }
    if (target->hasUpperBound() && target->getUpperBoundInteger() < range->getMax()) {
      throw OptimizerException(getMessage(msgMaxOutOfIndicatorRange));
    }
    return;
  }
  case Ondrel::ptReal: {
    auto *range = dynamic_cast<DoubleOptimizableParameter *>(parameter);
    assertCondition(range != nullptr);
    if (target->hasLowerBound() && range->getMin() < target->getLowerBoundReal()) {
      throw OptimizerException(getMessage(msgMinOutOfIndicatorRange));
    }
    if (target->hasUpperBound() && target->getUpperBoundReal() < range->getMax()) {
      throw OptimizerException(getMessage(msgMaxOutOfIndicatorRange));
    }
    return;
  }
  case Ondrel::ptText:
    if (target->getAlternativesCount() >= 2) {
      return;
    }
    throw OptimizerException(getMessage(msgStringNotSupported));
  default:
    throw OptimizerException(getMessage(msgUnsupportedParameterType));
  }
}

// Throws before initialize and returns false while a run is in progress. Each parameter must be
// bound and distinct and must pass checkParameters before any runner state changes. The host's
// objects are kept by pointer and must outlive the run.
bool OptimizerRunner::startOptimizer(IOptimizer *optimizer, Ondrel::IStrategy *strategy,
                                     IOptimizerCriteria *criteria, IStopCondition *stopCondition,
                                     Ondrel::IIndicatorParameters *strategyParameters,
                                     StrategyOptimizableParameters *parameters, const std::string &startText,
                                     IOptimizerCallback *callback, IHistoryLoaderFactory *factory) {
  if (!initialized_) {
    throw OptimizerException(getMessage(msgOptimizerNotInitialized));
  }
  if (isOptimizing()) {
    return false;
  }
  assertCondition(optimizer != nullptr, "No optimizer was given");
  assertCondition(strategy != nullptr, "No strategy was given");
  assertCondition(criteria != nullptr, "No criterion was given");
  assertCondition(strategyParameters != nullptr && parameters != nullptr, "No parameter set was given");
  strategyId_ = text(strategy->getId());
  startText_ = startText;
  factory_ = factory;
  callback_ = callback;

  // Duplicates are found by the identity of the bound indicator parameter pointer, not by name.
  std::set<Ondrel::IIndicatorParameter *> seen;
  for (int i = 0; i < parameters->size(); ++i) {
    StrategyOptimizableParameter *p = parameters->getStrategyParameter(i);
    if (p->getIndicatorParameter() == nullptr) {
      throw OptimizerException(getMessage(msgNullIndicatorParameter));
    }
    if (!seen.insert(p->getIndicatorParameter()).second) {
      throw OptimizerException(getMessage(msgParameterTwice));
    }
    checkParameters(p);
  }

  criteria_ = criteria;
  // The new controller is built before the old one is deleted, so controller_ never points to
  // freed memory.
  auto *controller = new BackTestController(this, stopCondition, criteria, parameters);
  delete controller_;
  controller_ = controller;
  {
    // The optimizer is known from here on only: one refused by the checks
    // above may be released by the host at once.
    std::lock_guard<std::mutex> lock(mutex_);
    optimizer_ = optimizer;
    finished_ = false;
  }
  strategyParameters_ = strategyParameters;
  parameters_ = parameters;
  if (!optimizer->start(controller_, this)) {
    // An optimizer object runs once: one that ran before sends nothing, so
    // the run is over before it began.
    std::lock_guard<std::mutex> lock(mutex_);
    optimizer_ = nullptr;
    finished_ = true;
    finishedCv_.notify_all();
    return false;
  }
  return true;
}

// Returns true if finished_ became set within the limit, and false on timeout.
bool OptimizerRunner::waitFinished(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return finishedCv_.wait_for(lock, limit, [this] { return finished_; });
}

bool OptimizerRunner::stop(bool wait) {
  return stop(wait, stopWaitLimit_);
}

// Asks any active optimizer to stop. Without wait, the result only tells whether the run is
// already over. With wait, the call blocks for up to limit.
bool OptimizerRunner::stop(bool wait, std::chrono::milliseconds limit) {
  {
    // The optimizer is called under the lock so that the host cannot have
    // released it meanwhile: after the run's end it is forgotten.
    std::lock_guard<std::mutex> lock(mutex_);
    if (optimizer_ != nullptr) {
      optimizer_->stop();
    }
  }
  if (!wait) {
    return !isOptimizing();
  }
  return waitFinished(limit);
}

// hardware_concurrency may report 0 when unknown, so at least one agent is returned.
int OptimizerRunner::getMaxAgentsCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

double OptimizerRunner::getPassesTotalNumber(IOptimizableParameters *parameters) {
  // The floor plus 1e-9 turns a product that landed just below a whole number into that number. An
  // empty set gives 0.
  return std::floor(totalCombinations(parameters) + 1e-9);
}

// The callback methods forward to the host callback and do nothing when none was given.
void OptimizerRunner::update(double passesDone) {
  if (callback_ != nullptr) {
    callback_->update(passesDone);
  }
}

void OptimizerRunner::update(IResult *result) {
  if (callback_ != nullptr) {
    callback_->update(result);
  }
}

void OptimizerRunner::errorOccurred(const char *text) {
  if (callback_ != nullptr) {
    callback_->errorOccurred(text);
  }
}

void OptimizerRunner::optimizationStarted(double passesExpected) {
  if (callback_ != nullptr) {
    callback_->optimizationStarted(passesExpected);
  }
}

// optimizer_ is cleared first so stop no longer calls into it. finished_ is set on both the normal
// and the throwing path, so waiters and the destructor are never left blocked.
void OptimizerRunner::optimizationFinished(IResult *best) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    optimizer_ = nullptr;
  }
  try {
    if (callback_ != nullptr) {
      callback_->optimizationFinished(best);
    }
  } catch (...) {
    signalFinished();
    throw;
  }
  signalFinished();
}

void OptimizerRunner::signalFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  finishedCv_.notify_all();
}

// Loaders come from the factory, so they go back to it. Without a factory nothing is done.
void OptimizerRunner::free(Vasket::IHistoryLoader *loader) {
  if (factory_ != nullptr) {
    factory_->freeLoader(loader);
  }
}

// The caller owns the returned runner and *loader. Minute sources are keyed by each instrument's
// position k. On any failure, everything built so far is freed, *loader is set to null and the
// exception is rethrown.
Vasket::BacktestRunner *OptimizerRunner::createBacktest(const IndexVector &values,
                                                        Vasket::IHistoryLoader **loader) const {
  assertCondition(parameters_ != nullptr && static_cast<int>(values.size()) == parameters_->size());
  Vasket::IHistoryLoader *history = factory_ != nullptr ? factory_->createLoader() : nullptr;
  *loader = history;
  std::unique_ptr<Vasket::BacktestRunner> runner;
  try {
    Vasket::HistoryLoaderCore *core = factory_ != nullptr ? factory_->getHistoryLoaderCore(history) : nullptr;
    runner = std::make_unique<Vasket::BacktestRunner>(setting1_, setting2_, setting3_, settingFlag_, history,
                                                      nullptr);
    if (core != nullptr) {
      core->setTradingDay(setting1_, setting2_);
      core->setHost(runner->getHost());
    }
    std::string error;
    for (const Account &a : accounts_) {
      if (!runner->createAccount(a.name.c_str(), a.currency.c_str(), a.deposit, a.hedging, error)) {
        throw OptimizerCriticalException(formatMessage(msgCannotCreateAccount, error));
      }
    }
    for (std::size_t k = 0; k < instruments_.size(); ++k) {
      const Instrument &i = instruments_[k];
      if (!runner->addInstrument(i.symbol.c_str(), i.quote.c_str(), orNull(i.base), orNull(i.description),
                                 i.pointSize, i.digits, i.contractSize, i.maxLots, i.commission,
                                 i.extraSpread, i.bid, i.ask, error)) {
        throw OptimizerCriticalException(formatMessage(msgCannotAddInstrument, error));
      }
      if (core != nullptr && !core->addMinuteSource(static_cast<int>(k), i.bid, i.ask)) {
        throw OptimizerCriticalException(getMessage(msgCannotAddMinuteSource));
      }
    }
    // Each pass gets its own copy of the strategy parameters, so the host's set stays untouched.
    // The unique_ptr releases the copy if a step throws before startBacktester receives it.
    std::unique_ptr<Ondrel::IIndicatorParameters, ParametersDeleter> copy(strategyParameters_->clone());
    for (int i = 0; i < parameters_->size(); ++i) {
      StrategyOptimizableParameter *p = parameters_->getStrategyParameter(i);
      Ondrel::IIndicatorParameter *target = copy->getParameter(p->getIndicatorParameter()->getName());
      assertCondition(target != nullptr, std::string("The strategy has no parameter named ") +
                                             p->getIndicatorParameter()->getName());
      // Types outside ptBoolean..ptText are rejected before any value is assigned.
      if (target->getType() < Ondrel::ptBoolean || target->getType() > Ondrel::ptText) {
        throw AssertException(getMessage(msgUnsupportedParameterType));
      }
      p->assignIndicatorParameter(values[static_cast<std::size_t>(i)], target);
    }
    // The runner loads the same libraries as initialize. Its load errors are freed at once and not
    // reported.
    runner->free(runner->initialize(indicatorArray_.data(), strategyArray_.data()));
    Ondrel::IStrategies *strategies = runner->getStrategies();
    Ondrel::IStrategy *strategy =
        strategies != nullptr ? strategies->getStrategy(strategyId_.c_str()) : nullptr;
    if (strategy == nullptr && manager_ != nullptr) {
      // A strategy the host added to this runner's catalogue.
      strategy = manager_->getStrategy(strategyId_.c_str());
    }
    if (strategy == nullptr) {
      throw OptimizerCriticalException(getMessage(msgStrategyNotFound));
    }
    if (!runner->startBacktester(strategy, orNull(startText_), copy.release(), false, error)) {
      throw OptimizerCriticalException(formatMessage(msgCannotStartStrategy, error));
    }
  } catch (...) {
    // The runner is destroyed before the loader it was built on is returned to the factory.
    runner.reset();
    *loader = nullptr;
    if (history != nullptr && factory_ != nullptr) {
      factory_->freeLoader(history);
    }
    throw;
  }
  return runner.release();
}

} // namespace optimizer
