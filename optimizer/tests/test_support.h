// Helpers shared by the optimizer tests: a recording callback, a builder
// that backtests a catalogue strategy on given bars, and runners whose
// figures are known exactly.
#pragma once

#include "optimizer/Controllers.h"
#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/Interfaces.h"
#include "optimizer/Messages.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/Results.h"

#include "Vasket/BacktestRunner.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

using namespace optimizer;

// Owns an object of the library's kind that is given back with release().
template <typename T> struct Released {
  void operator()(T *p) const { p->release(); }
};
template <typename T> using Owned = std::unique_ptr<T, Released<T>>;

struct SourceDeleter {
  void operator()(Marlin::IndicatorBarSource *s) const { s->release(); }
};
using SourcePtr = std::unique_ptr<Marlin::IndicatorBarSource, SourceDeleter>;

// Records every notification; safe for concurrent calls.
class RecordingCallback : public IOptimizerCallback {
public:
  void update(double done) override {
    std::lock_guard<std::mutex> g(m);
    progress.push_back(done);
  }
  void update(IResult *r) override {
    std::lock_guard<std::mutex> g(m);
    results.push_back(r->getParameterValues());
    ratings.push_back(r->getResult());
  }
  void optimizationFinished(IResult *b) override {
    std::lock_guard<std::mutex> g(m);
    ++finished;
    if (b != nullptr) {
      best = b->getParameterValues();
      bestRating = b->getResult();
      hasBest = true;
    }
  }
  void errorOccurred(const char *text) override {
    std::lock_guard<std::mutex> g(m);
    errors.emplace_back(text);
  }
  void optimizationStarted(double total) override {
    std::lock_guard<std::mutex> g(m);
    ++started;
    expected = total;
  }

  std::mutex m;
  std::vector<double> progress;
  std::vector<IndexVector> results;
  std::vector<double> ratings;
  std::vector<std::string> errors;
  int started = 0;
  int finished = 0;
  double expected = -1;
  IndexVector best;
  double bestRating = 0;
  bool hasBest = false;
};

struct RunnerSettings {
  double deposit = 10000;
  double contractSize = 1000;
  double commission = 0.5;
};

// A runner with one account and one instrument on `bars`.
inline Vasket::BacktestRunner *makeRunner(Marlin::IndicatorBarSource *bars, const RunnerSettings &s = {}) {
  auto *r = new Vasket::BacktestRunner(-7, 1, 1, false, nullptr, nullptr);
  std::string error;
  if (!r->createAccount("main", "USD", s.deposit, false, error) ||
      !r->addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, s.contractSize, 10, s.commission, 0, bars,
                        nullptr, error)) {
    delete r;
    throw std::runtime_error(error);
  }
  return r;
}

// Builds backtests of a catalogue strategy over the given bars, with the
// combination's values written into a copy of `values`.
class StrategyBuilder : public IBacktestBuilder {
public:
  StrategyBuilder(Marlin::IndicatorBarSource *bars, const std::string &strategy)
      : bars_(bars), strategy_(strategy), manager_(Ondrel::OndrelManager::getInstance("enu", 0)) {
    manager_->loadDefaultIndicators();
    values = manager_->getStrategy(strategy.c_str())->createParameters();
    parameters = StrategyOptimizableParameters::create();
  }
  ~StrategyBuilder() override {
    parameters->release();
    values->release();
    manager_->release();
  }
  Ondrel::IIndicatorParameter *param(const char *name) { return values->getParameter(name); }

  Vasket::BacktestRunner *createBacktest(const IndexVector &idx,
                                         Vasket::IHistoryLoader **loader) const override {
    *loader = nullptr;
    calls.fetch_add(1);
    {
      std::lock_guard<std::mutex> g(m_);
      ++seen[idx];
    }
    if (hook) {
      hook(idx);
    }
    std::unique_ptr<Vasket::BacktestRunner> runner(makeRunner(bars_, settings));
    Ondrel::IIndicatorParameters *copy = values->clone();
    try {
      parameters->fillIndicatorParameters(copy, idx);
    } catch (...) {
      copy->release();
      throw;
    }
    runner->free(runner->initialize(nullptr, nullptr));
    std::string error;
    Ondrel::IStrategy *strategy =
        custom != nullptr ? custom : runner->getStrategies()->getStrategy(strategy_.c_str());
    if (!runner->startBacktester(strategy, nullptr, copy, false, error)) {
      throw OptimizerCriticalException(formatMessage(msgCannotStartStrategy, error));
    }
    return runner.release();
  }
  void free(Vasket::IHistoryLoader *) override {}

  Ondrel::IIndicatorParameters *values;
  StrategyOptimizableParameters *parameters;
  RunnerSettings settings;
  std::function<void(const IndexVector &)> hook;
  // Run this strategy (with the catalogue strategy's parameters) instead.
  Ondrel::IStrategy *custom = nullptr;
  mutable std::atomic<int> calls{0};
  mutable std::map<IndexVector, int> seen;

private:
  Marlin::IndicatorBarSource *bars_;
  std::string strategy_;
  Ondrel::OndrelManager *manager_;
  mutable std::mutex m_;
};

// A strategy of the tests: no indicators, no parameters of its own.
class TestStrategy : public Ondrel::IStrategy {
public:
  explicit TestStrategy(const char *id) : id_(id) {}
  const char *getId() const override { return id_; }
  const char *getDescription() const override { return "a strategy of the tests"; }
  Ondrel::IIndicatorParameters *createParameters() const override {
    return Ondrel::IndicatorParameters::create();
  }
  const char *const *getIndicators() const override {
    static const char *const none[] = {nullptr};
    return none;
  }

private:
  const char *id_;
};

// A strategy that closes one trade per given result (bar pairs: buy, close),
// contract size 1 and no spread or commission, so that the runner's figures
// are exactly the given trades.
class TradesStrategy : public TestStrategy {
public:
  explicit TradesStrategy(bool idle = false) : TestStrategy("Trades"), idle_(idle) {}
  Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &, std::string &) const override {
    struct Logic : Ondrel::IStrategyLogic {
      std::size_t i = 0;
      bool idle = false;
      void onBar(const Marlin::Bar &, Ondrel::IOrderSink &o) override {
        if (idle) {
          return;
        }
        if (i++ % 2 == 0) {
          o.buy(1);
        } else {
          o.closePosition();
        }
      }
    };
    auto *l = new Logic();
    l->idle = idle_;
    return l;
  }

private:
  bool idle_;
};

// Bars for TradesStrategy: 1000, 1000 + pnl[0], 1000, 1000 + pnl[1], ...
inline Marlin::IndicatorBarSource *tradeBars(const std::vector<double> &pnls) {
  std::vector<Marlin::Bar> bars;
  std::int64_t t = 0;
  for (double p : pnls) {
    bars.push_back({t, 1000, 1000, 1000, 1000, 0});
    t += 60;
    bars.push_back({t, 1000 + p, 1000 + p, 1000 + p, 1000 + p, 0});
    t += 60;
  }
  if (bars.empty()) {
    bars.push_back({0, 1000, 1000, 1000, 1000, 0});
  }
  return Marlin::IndicatorBarSource::fromBars(bars);
}

// A finished runner whose statistics are exactly these closed trades.
inline std::unique_ptr<Vasket::BacktestRunner> runnerWithTrades(const std::vector<double> &pnls,
                                                                double deposit = 10000) {
  SourcePtr bars(tradeBars(pnls));
  std::unique_ptr<Vasket::BacktestRunner> r(makeRunner(bars.get(), {deposit, 1, 0}));
  static TradesStrategy trades;
  static TradesStrategy idle(true);
  std::string error;
  if (!r->startBacktester(pnls.empty() ? &idle : &trades, nullptr, nullptr, false, error)) {
    throw std::runtime_error(error);
  }
  while (r->simulateTick(error)) {
  }
  return r;
}

} // namespace testing_support
