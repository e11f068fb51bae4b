// Figures of the backtesting layer and the exhaustive optimizer:
//  1. bars per second of one moving-average crossover backtest;
//  2. exhaustive throughput on 1 and 2 agents;
//  3. the optimizer's own cost per evaluation against running the same
//     backtests directly in a loop.
#include "optimizer/Controllers.h"
#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/Messages.h"
#include "optimizer/OptimizableParameters.h"

#include "Vasket/BacktestRunner.h"

#include "machine_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace optimizer;
using Clock = std::chrono::steady_clock;

namespace {

// Backtests of MACross on one bar source.
class Builder : public IBacktestBuilder {
public:
  // Takes the OndrelManager instance and loads the default indicators. It creates MACross's
  // default parameter values and an empty set of optimizable parameters; main fills that set for
  // the search space.
  explicit Builder(Marlin::IndicatorBarSource *bars)
      : bars_(bars), manager_(Ondrel::OndrelManager::getInstance("enu", 0)) {
    manager_->loadDefaultIndicators();
    values = manager_->getStrategy("MACross")->createParameters();
    parameters = StrategyOptimizableParameters::create();
  }
  // Releases in the reverse order of creation, so the manager goes last, after the objects it
  // created.
  ~Builder() override {
    parameters->release();
    values->release();
    manager_->release();
  }
  // Each call builds a new runner: one USD account of 10,000 and one EURUSD instrument over the
  // shared bars. MACross starts with the values chosen by idx. Any failure throws
  // OptimizerCriticalException carrying the runner's message, and the unique_ptr deletes the
  // half-built runner. loader is always set to null, which is why free does nothing.
  Vasket::BacktestRunner *createBacktest(const IndexVector &idx,
                                         Vasket::IHistoryLoader **loader) const override {
    *loader = nullptr;
    std::unique_ptr<Vasket::BacktestRunner> r(new Vasket::BacktestRunner(-7, 1, 1, false, nullptr, nullptr));
    std::string e;
    if (!r->createAccount("main", "USD", 10000, false, e)) {
      throw OptimizerCriticalException(formatMessage(msgCannotCreateAccount, e));
    }
    if (!r->addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, 1000, 10, 0.5, 0, bars_, nullptr, e)) {
      throw OptimizerCriticalException(formatMessage(msgCannotAddInstrument, e));
    }
    // Fills a clone, so values keeps its defaults from one combination to the next.
    Ondrel::IIndicatorParameters *copy = values->clone();
    parameters->fillIndicatorParameters(copy, idx);
    r->free(r->initialize(nullptr, nullptr));
    if (!r->startBacktester(r->getStrategies()->getStrategy("MACross"), nullptr, copy, false, e)) {
      throw OptimizerCriticalException(formatMessage(msgCannotStartStrategy, e));
    }
    // Ownership passes to the caller; runDirect and main delete the runner after simulating it.
    return r.release();
  }
  void free(Vasket::IHistoryLoader *) override {}

  Ondrel::IIndicatorParameters *values;
  StrategyOptimizableParameters *parameters;

private:
  Marlin::IndicatorBarSource *bars_;
  Ondrel::OndrelManager *manager_;
};

class QuietCallback : public IOptimizerCallback {
public:
  void update(double) override {}
  void update(IResult *) override {}
  // best stays 0 when the run finishes without a result.
  void optimizationFinished(IResult *b) override { best = b != nullptr ? b->getResult() : 0; }
  void errorOccurred(const char *text) override { std::fprintf(stderr, "error: %s\n", text); }
  void optimizationStarted(double) override {}
  double best = 0;
};

// One full run; returns its wall time.
double runExhaustive(Builder &b, IOptimizerCriteria &criteria, int agents, double &best) {
  // The controller builds each backtest through b and rates it with criteria. The optimizer gets
  // at least 2 threads even when hardware_concurrency reports 0 or 1. Only start and wait are
  // timed, not creation and release.
  BackTestController controller(&b, nullptr, &criteria, b.parameters);
  QuietCallback cb;
  ExhaustiveOptimizer *o = ExhaustiveOptimizer::create(std::max(2u, std::thread::hardware_concurrency()));
  o->setAgentsCount(agents);
  const auto t0 = Clock::now();
  o->start(&controller, &cb);
  o->wait();
  const auto t1 = Clock::now();
  o->release();
  best = cb.best;
  return seconds(t0, t1);
}

// The same backtests in a plain loop, without the optimizer.
double runDirect(Builder &b, IOptimizerCriteria &criteria, double &best) {
  const auto t0 = Clock::now();
  // The all-zero index is the first combination. The do-while runs it before nextCombination
  // advances, and the loop stops when nextCombination returns false.
  IndexVector idx(static_cast<std::size_t>(b.parameters->size()), 0);
  // Starts below any rating, so the first backtest always sets best.
  best = -1e300;
  do {
    Vasket::IHistoryLoader *loader = nullptr;
    Vasket::BacktestRunner *r = b.createBacktest(idx, &loader);
    std::string e;
    // Each call simulates one tick; the loop ends when the backtest is finished.
    while (r->simulateTick(e)) {
    }
    best = std::max(best, criteria.calculateRating(r));
    // The statistics are released before the runner is deleted.
    Marlin::Statistics *s = r->getStatistics();
    s->release();
    delete r;
  } while (nextCombination(b.parameters, idx));
  return seconds(t0, Clock::now());
}

} // namespace

int main(int argc, char **argv) {
  // The optional first argument sets the rounds, at least 1; a non-numeric argument gives atoi's 0
  // and so 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Marlin::SyntheticSettings settings;
  settings.seed = 2024;
  settings.bars = 1000000;
  Marlin::IndicatorBarSource *bars = Marlin::IndicatorBarSource::synthetic(settings);
  Builder builder(bars);

  // 1. One backtest.
  builder.values->getParameter("FastPeriod")->setInteger(10);
  builder.values->getParameter("SlowPeriod")->setInteger(40);
  double bestRate = 0;
  int trades = 0;
  // Two rounds more than asked for. The fastest rate, bars divided by seconds, is kept.
  for (int round = 0; round < rounds + 2; ++round) {
    Vasket::IHistoryLoader *loader = nullptr;
    const auto t0 = Clock::now();
    // With an empty index and no optimizable parameters, the backtest uses FastPeriod 10 and
    // SlowPeriod 40 as set just above.
    Vasket::BacktestRunner *r = builder.createBacktest({}, &loader);
    std::string e;
    while (r->simulateTick(e)) {
    }
    const double t = seconds(t0, Clock::now());
    trades = r->statistics().tradeCount;
    delete r;
    bestRate = std::max(bestRate, static_cast<double>(settings.bars) / t);
  }
  std::printf(
      "backtest: MACross(10, 40) over %zu bars, %d trades: %.1f million bars/s on one core (goal 20)\n",
      settings.bars, trades, bestRate / 1e6);

  // 2 and 3. A space of 24 combinations over 1,000,000 bars each.
  Marlin::SyntheticSettings small = settings;
  small.bars = 1000000;
  Marlin::IndicatorBarSource *smallBars = Marlin::IndicatorBarSource::synthetic(small);
  Builder space(smallBars);
  // 5, 10, 15, 20 gives 4 values; with 30, 55, 80 (3) and AllowShort (2) that makes 4 x 3 x 2 = 24
  // combinations.
  space.parameters->add(new IntegerOptimizableParameter(5, 20, 5, space.values->getParameter("FastPeriod")));
  space.parameters->add(
      new IntegerOptimizableParameter(30, 80, 25, space.values->getParameter("SlowPeriod")));
  space.parameters->add(new BoolOptimizableParameter(space.values->getParameter("AllowShort")));
  const double total = totalCombinations(space.parameters);
  HighestBalanceCriteria criteria(10000);

  double one = 1e300, two = 1e300, direct = 1e300;
  double bestOne = 0, bestTwo = 0, bestDirect = 0;
  // Interleaved, alternating the order, best of each: the figures suffer
  // least from other work on the machine.
  for (int round = 0; round < rounds; ++round) {
    // Alternating which of direct and 1 agent runs first spreads any slow spell between the two.
    if (round % 2 == 0) {
      direct = std::min(direct, runDirect(space, criteria, bestDirect));
      one = std::min(one, runExhaustive(space, criteria, 1, bestOne));
    } else {
      one = std::min(one, runExhaustive(space, criteria, 1, bestOne));
      direct = std::min(direct, runDirect(space, criteria, bestDirect));
    }
    two = std::min(two, runExhaustive(space, criteria, 2, bestTwo));
  }
  // Bars simulated per full run: 24 x 1,000,000 = 24 million.
  const double bars2 = total * static_cast<double>(small.bars);
  std::printf("exhaustive: %.0f combinations x %zu bars\n", total, small.bars);
  std::printf("  1 agent : %.3f s, %.1f combinations/s, %.1f million bars/s\n", one, total / one,
              bars2 / one / 1e6);
  std::printf("  2 agents: %.3f s, %.1f combinations/s, %.1f million bars/s\n", two, total / two,
              bars2 / two / 1e6);
  // Ratio of best times, e.g. 1.2 s / 0.65 s gives 1.85. It is printed beside the machine check,
  // which bounds it.
  std::printf("  speed-up with 2 agents: %.2f (goal at least 1.8)\n", one / two);
  std::printf("  machine check: two plain arithmetic threads run %.2f times as fast as one\n",
              machineParallelism(100000000));
  std::printf("overhead: direct loop %.3f s, optimizer on 1 agent %.3f s: %+.2f %% per evaluation (goal "
              "under 2 %%)\n",
              direct, one, (one - direct) / direct * 100);
  // All three runs cover the same 24 combinations with the same criteria, so their best ratings
  // must match exactly; any difference ends the program with status 1.
  if (bestOne != bestTwo || bestOne != bestDirect) {
    std::printf("MISMATCH: best ratings differ (%.6f, %.6f, %.6f)\n", bestOne, bestTwo, bestDirect);
    return 1;
  }
  std::printf("best rating %.2f (same for the direct loop and both agent counts)\n", bestOne);
  smallBars->release();
  bars->release();
  return 0;
}
