// The exhaustive optimizer: slices, ties, failures, stops, combination
// ranges, and the whole chain on a real strategy. Its worker threads are
// plain threads, so these tests run under ThreadSanitizer too.
#include "fake_controller.h"
#include "optimizer/ExhaustiveOptimizer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace optimizer;
using namespace testing_support;

namespace {

using OptimizerPtr = Owned<ExhaustiveOptimizer>;

// Fixture whose run() drives one optimizer from start to the end of its run, and keeps the number
// of passes that run reported.
class Exhaustive : public ::testing::Test {
protected:
  // Runs to the end with `agents` agents (as on a 4-processor machine).
  void run(IOptimizerController &c, RecordingCallback &cb, int agents) {
    OptimizerPtr o(ExhaustiveOptimizer::create(4));
    ASSERT_TRUE(o->setAgentsCount(agents));
    ASSERT_TRUE(o->start(&c, &cb));
    o->wait();
    // Read after wait(), so the value is the final count, not one taken while workers are still
    // evaluating.
    passes = o->getPassesNumber();
  }
  double passes = 0;
};

TEST(ExhaustiveSlices, SplitTheLinearNumbers) {
  using S = std::vector<std::pair<double, double>>;
  // Turns the slices into (start, end) pairs so that whole lists can be compared with one
  // EXPECT_EQ.
  auto slices = [](double total, int agents) {
    S out;
    for (auto s : ExhaustiveOptimizer::slices(total, agents)) {
      out.emplace_back(s.start, s.end);
    }
    return out;
  };
  // 10 over 4 agents gives 10 / 4 = 2 numbers a slice, and the last slice takes the remainder: [6,
  // 10) holds 4.
  EXPECT_EQ(slices(10, 4), (S{{0, 2}, {2, 4}, {4, 6}, {6, 10}}));
  // With fewer numbers than agents, each number gets its own slice and the fourth agent gets none.
  EXPECT_EQ(slices(3, 4), (S{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(slices(7, 1), (S{{0, 7}}));
  EXPECT_TRUE(slices(0, 4).empty());
  S ranged;
  // The ranged form splits only [10, 17): 7 numbers over 3 agents are 2, 2 and the remaining 3.
  for (auto s : ExhaustiveOptimizer::slices(10, 17, 3)) {
    ranged.emplace_back(s.start, s.end);
  }
  EXPECT_EQ(ranged, (S{{10, 12}, {12, 14}, {14, 17}}));
}

// Processes that share a space each take a range of linear numbers: the
// ranges together evaluate every combination once, and the best of the
// range winners is the best of a whole run.
TEST_F(Exhaustive, CombinationRangesShareTheSpace) {
  auto rating = [](long k) { return static_cast<double>((k * 37) % 101); }; // best 100 at k = 30
  const double total = 3 * 5 * 9;
  std::multiset<IndexVector> evaluated;
  double best = -1;
  IndexVector bestIdx;
  // Four uneven cuts of the 135 combinations, one of them a single number, [40, 41), so a
  // one-element range is covered.
  const double cuts[] = {0, 40, 41, 100, total};
  for (int part = 0; part < 4; ++part) {
    SCOPED_TRACE(part);
    FakeController c({3, 5, 9});
    c.rating = rating;
    RecordingCallback cb;
    OptimizerPtr o(ExhaustiveOptimizer::create(4));
    ASSERT_TRUE(o->setAgentsCount(2));
    ASSERT_TRUE(o->setCombinationRange(cuts[part], cuts[part + 1]));
    ASSERT_TRUE(o->start(&c, &cb));
    o->wait();
    // Both the expected count given to the host and the passes number are the size of the range,
    // not of the whole space.
    EXPECT_EQ(cb.expected, cuts[part + 1] - cuts[part]);
    EXPECT_EQ(o->getPassesNumber(), cuts[part + 1] - cuts[part]);
    evaluated.insert(cb.results.begin(), cb.results.end());
    if (cb.hasBest && cb.bestRating > best) {
      best = cb.bestRating;
      bestIdx = cb.best;
    }
  }
  // 135 entries with no duplicates: together the four ranges evaluated each combination exactly
  // once.
  EXPECT_EQ(evaluated.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(std::set<IndexVector>(evaluated.begin(), evaluated.end()).size(), evaluated.size());
  FakeController whole({3, 5, 9});
  // Linear number 30 is where the rating peaks, so the best of the four range winners must be that
  // combination.
  EXPECT_EQ(bestIdx, linearToIndex(whole.getParameters(), 30));

  // Refused ranges, and a range beyond the space evaluates what is left of it.
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  // An empty range and a negative start are refused.
  EXPECT_FALSE(o->setCombinationRange(5, 5));
  EXPECT_FALSE(o->setCombinationRange(-1, 5));
  // The space ends at 135, so [130, 1000) evaluates only 130 to 134, and the host is told to
  // expect 5.
  ASSERT_TRUE(o->setCombinationRange(130, 1000));
  RecordingCallback cb;
  whole.rating = rating;
  ASSERT_TRUE(o->start(&whole, &cb));
  o->wait();
  EXPECT_EQ(cb.results.size(), 5u);
  EXPECT_EQ(cb.expected, 5);
}

// 3 x 5 x 2 = 30 combinations, run once for each agent count from 1 to 4.
TEST_F(Exhaustive, EveryCombinationOnceAndTheBestForEachAgentCount) {
  for (int agents = 1; agents <= 4; ++agents) {
    SCOPED_TRACE(agents);
    FakeController c({3, 5, 2});
    c.rating = [](long k) { return static_cast<double>((k * 7) % 30); }; // best 29 at k = 17
    RecordingCallback cb;
    run(c, cb, agents);
    // 30 calls for 30 combinations: no agent evaluated a combination twice, whatever the slicing.
    EXPECT_EQ(c.calls.load(), 30);
    std::set<IndexVector> distinct(cb.results.begin(), cb.results.end());
    EXPECT_EQ(distinct.size(), 30u);
    EXPECT_EQ(cb.started, 1);
    EXPECT_EQ(cb.expected, 30);
    EXPECT_EQ(cb.finished, 1);
    // One progress report for each evaluation, and the largest value reported is the total.
    EXPECT_EQ(cb.progress.size(), 30u);
    EXPECT_EQ(*std::max_element(cb.progress.begin(), cb.progress.end()), 30);
    EXPECT_EQ(cb.best, linearToIndex(c.getParameters(), 17));
    EXPECT_EQ(cb.bestRating, 29);
    EXPECT_EQ(passes, 30);
    EXPECT_TRUE(cb.errors.empty());
  }
}

// Each single parameter holds `count` values, and the default rating is the linear number, so the
// best is the last value, count - 1.
TEST_F(Exhaustive, FewerCombinationsThanAgents) {
  // 4 agents over 3 and over 2 combinations: one thread per combination.
  for (int count : {3, 2}) {
    SCOPED_TRACE(count);
    FakeController c({count});
    RecordingCallback cb;
    run(c, cb, 4);
    EXPECT_EQ(c.calls.load(), count);
    EXPECT_EQ(std::set<IndexVector>(cb.results.begin(), cb.results.end()).size(),
              static_cast<std::size_t>(count));
    EXPECT_EQ(cb.expected, count);
    EXPECT_EQ(cb.best, IndexVector{static_cast<std::uint32_t>(count - 1)});
    EXPECT_EQ(cb.finished, 1);
  }
}

TEST_F(Exhaustive, TiesKeepTheEarlierCombination) {
  // Total 10 on 2 agents: slices [0,5) and [5,10).
  struct Case {
    std::function<double(long)> rating;
    long best;
  } cases[] = {
      {[](long) { return 1.0; }, 0},                             // all equal
      {[](long k) { return k == 3 || k == 7 ? 5.0 : 1.0; }, 3},  // across slices: the lower slice
      {[](long k) { return k == 6 || k == 8 ? 5.0 : 1.0; }, 6},  // within a slice: the first
      {[](long k) { return k == 1 || k == 4 ? -5.0 : -9.0; }, 1} // negative ratings
  };
  for (const Case &c : cases) {
    // With 3 agents the slices are [0,3), [3,6) and [6,10): 3 and 7 still fall in different
    // slices, and 6 and 8 in the same one. Every slicing has to pick the same winner.
    for (int agents : {1, 2, 3}) {
      FakeController fc({10});
      fc.rating = c.rating;
      RecordingCallback cb;
      run(fc, cb, agents);
      EXPECT_EQ(cb.best, IndexVector{static_cast<std::uint32_t>(c.best)}) << agents;
    }
  }
}

TEST_F(Exhaustive, FailedEvaluationIsReportedAndTheSliceGoesOn) {
  FakeController c({10});
  // Combination 4 would rate 100 but throws, so it never becomes a result or the best. Among the
  // others k % 7 peaks at 6, for k = 6.
  c.failAt(4, OptimizerException("backtest 4 failed"));
  c.rating = [](long k) { return k == 4 ? 100.0 : static_cast<double>(k % 7); };
  RecordingCallback cb;
  run(c, cb, 1);
  EXPECT_EQ(cb.errors, std::vector<std::string>{"backtest 4 failed"});
  // Ten combinations less the failed one.
  EXPECT_EQ(cb.results.size(), 9u);
  EXPECT_EQ(cb.best, IndexVector{6});
  EXPECT_EQ(cb.finished, 1);
}

TEST_F(Exhaustive, CriticalErrorEndsTheRunWithTheBestSoFar) {
  FakeController c({20});
  c.failAt(3, OptimizerCriticalException("no account"));
  RecordingCallback cb;
  run(c, cb, 1);
  EXPECT_EQ(cb.errors, std::vector<std::string>{"no account"});
  // One agent evaluates in order, and the critical error at 3 stops it at once. The best is 2, the
  // highest rating seen before the failure.
  EXPECT_EQ(c.calls.load(), 4); // 0, 1, 2 and the failing 3
  EXPECT_EQ(cb.best, IndexVector{2});
  EXPECT_EQ(cb.finished, 1);

  // With two agents both slices stop after their current evaluation.
  FakeController c2({2000});
  // Two slices, [0, 1000) and [1000, 2000). 1001 is the second evaluation of the upper slice, and
  // the lower slice also stops, so fewer than 2000 calls are made.
  c2.failAt(1001, OptimizerCriticalException("broken"));
  RecordingCallback cb2;
  run(c2, cb2, 2);
  EXPECT_EQ(cb2.errors.size(), 1u);
  EXPECT_LT(c2.calls.load(), 2000);
  EXPECT_EQ(cb2.finished, 1);
  EXPECT_TRUE(cb2.hasBest);
}

TEST_F(Exhaustive, NoExceptionEscapesAWorker) {
  // A broken precondition, a foreign exception and a throwing host
  // callback: each ends the run with errorOccurred and optimizationFinished.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    FakeController c({50});
    // Kinds 0 and 1 throw from the evaluation of combination 20. Kind 2 throws from the host's
    // update callback instead.
    c.onCalculate = [kind](long k) {
      if (k == 20 && kind == 0) {
        assertCondition(false, "index out of range");
      }
      if (k == 20 && kind == 1) {
        throw std::runtime_error("foreign failure");
      }
    };
    struct Throwing : RecordingCallback {
      void update(IResult *r) override {
        RecordingCallback::update(r);
        // The space has a single parameter, so its index equals the linear number.
        if (r->getParameterValues()[0] == 20) {
          throw std::runtime_error("host callback failed");
        }
      }
    };
    Throwing throwing;
    RecordingCallback plain;
    // Only kind 2 uses the throwing callback. The others record plainly, so each kind has exactly
    // one source of error.
    RecordingCallback &cb = kind == 2 ? throwing : plain;
    run(c, cb, 2);
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0], kind == 0   ? "index out of range"
                            : kind == 1 ? "foreign failure"
                                        : "host callback failed");
    EXPECT_EQ(cb.finished, 1);
    // Combinations evaluated before the failure still give a best.
    EXPECT_TRUE(cb.hasBest);
  }
}

TEST_F(Exhaustive, StopEndsTheRunQuietly) {
  FakeController c({100000});
  std::atomic<bool> begun{false};
  // The hook runs on a worker thread, hence the atomic flag.
  c.onCalculate = [&](long k) {
    if (k == 50) {
      begun = true;
    }
  };
  RecordingCallback cb;
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  o->setAgentsCount(2);
  ASSERT_TRUE(o->start(&c, &cb));
  // Waits until the run has reached combination 50, so that stop() lands in the middle of the run
  // and not before it has begun.
  while (!begun) {
    std::this_thread::yield();
  }
  o->stop();
  o->wait();
  EXPECT_FALSE(o->isRunning());
  EXPECT_LT(c.calls.load(), 100000);
  // A stop is not an error: none is reported, and optimizationFinished still arrives once.
  EXPECT_TRUE(cb.errors.empty());
  EXPECT_EQ(cb.finished, 1);
  // An optimizer that has run once refuses a second start.
  EXPECT_FALSE(o->start(&c, &cb));
}

TEST_F(Exhaustive, EmptySetStartsAndFinishesWithNothing) {
  // No parameters at all. The run still reports its start and its end, with zero expected and no
  // evaluations.
  FakeController c({});
  RecordingCallback cb;
  run(c, cb, 2);
  EXPECT_EQ(cb.started, 1);
  EXPECT_EQ(cb.expected, 0);
  EXPECT_EQ(cb.finished, 1);
  EXPECT_FALSE(cb.hasBest);
  EXPECT_EQ(c.calls.load(), 0);
}

// A strategy that throws on a tick when its fast period is 6: those
// backtests fail, the others count.
class ThrowsOnSix : public TestStrategy {
public:
  ThrowsOnSix() : TestStrategy("ThrowsOnSix") {}
  // Each combination gets a new logic object that reads its FastPeriod. Only the logic for a fast
  // period of 6 throws, and only on its 50th bar.
  Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &v, std::string &) const override {
    struct L : Ondrel::IStrategyLogic {
      int fast = 0;
      int n = 0;
      void onBar(const Marlin::Bar &, Ondrel::IOrderSink &o) override {
        ++n;
        if (fast == 6 && n == 50) {
          throw std::out_of_range("bad bar index");
        }
        if (n % 10 == 0) {
          // Every tenth bar it buys one lot when flat and closes the position otherwise, so the
          // backtests trade.
          o.position() == 0 ? o.buy(1) : (o.closePosition(), true);
        }
      }
    };
    auto *l = new L();
    l->fast = v.getParameter("FastPeriod")->getInteger();
    return l;
  }
};

TEST_F(Exhaustive, StrategyThatThrowsOnATickIsReportedPerCombination) {
  SourcePtr bars(Marlin::IndicatorBarSource::synthetic({.seed = 5, .bars = 500}));
  StrategyBuilder b(bars.get(), "MACross");
  ThrowsOnSix strategy;
  b.custom = &strategy;
  // 3 fast values times 3 slow values make 9 combinations, and the 3 with a fast period of 6 fail.
  b.parameters->add(new IntegerOptimizableParameter(2, 10, 4, b.param("FastPeriod")));   // 2 6 10
  b.parameters->add(new IntegerOptimizableParameter(20, 40, 10, b.param("SlowPeriod"))); // 3 values
  HighestBalanceCriteria criteria(10000);
  BackTestController controller(&b, nullptr, &criteria, b.parameters);
  RecordingCallback cb;
  run(controller, cb, 2);
  ASSERT_EQ(cb.errors.size(), 3u);
  for (const std::string &e : cb.errors) {
    // Each failure reaches the host wrapped in the controller's message, with the strategy's name
    // and the original exception text.
    EXPECT_NE(e.find("Error occurred while backtest run. Description: strategy 'ThrowsOnSix' failed at"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("bad bar index"), std::string::npos);
  }
  EXPECT_EQ(cb.results.size(), 6u);
  EXPECT_EQ(cb.finished, 1);
  ASSERT_TRUE(cb.hasBest);
  // Index 1 of FastPeriod is the value 6, so a failed combination never becomes the best.
  EXPECT_NE(cb.best[0], 1u);
}

// The whole chain on a real strategy: the library's best equals that of a
// plain loop over every combination that runs the backtests itself.
TEST_F(Exhaustive, MatchesAPlainLoopOverARealStrategy) {
  SourcePtr bars(Marlin::IndicatorBarSource::synthetic({.seed = 4242, .bars = 2000}));
  StrategyBuilder b(bars.get(), "MACross");
  b.parameters->add(new IntegerOptimizableParameter(2, 14, 4, b.param("FastPeriod")));     // 2 6 10 14
  b.parameters->add(new IntegerOptimizableParameter(20, 60, 20, b.param("SlowPeriod")));   // 20 40 60
  b.parameters->add(new BoolOptimizableParameter(b.param("AllowShort")));                  // false true
  b.parameters->add(new ListOptimizableParameter({0, 1, 2}, b.param("Price")));            // 3 texts
  b.parameters->add(new DoubleOptimizableParameter(0, 0.002, 0.001, b.param("StopLoss"))); // 0 .001 .002
  b.parameters->add(new ListIntegerOptimizableParameter({0, 2}, b.param("Lots")));         // 1 5
  // 4 x 3 x 2 x 3 x 3 x 2 = 432.
  ASSERT_EQ(totalCombinations(b.parameters), 432);

  // The plain loop: parameter 0 varies fastest, a later equal rating never wins.
  const char *prices[] = {"Close", "Median", "Typical"};
  const int lots[] = {1, 5};
  IndexVector bestIdx;
  double bestRating = 0;
  for (unsigned l = 0; l < 2; ++l)
    for (unsigned sl = 0; sl < 3; ++sl)
      for (unsigned p = 0; p < 3; ++p)
        for (unsigned a = 0; a < 2; ++a)
          for (unsigned s = 0; s < 3; ++s)
            for (unsigned f = 0; f < 4; ++f) {
              // A new runner for each combination, so no state carries over from one backtest to
              // the next.
              std::unique_ptr<Vasket::BacktestRunner> r(makeRunner(bars.get(), b.settings));
              r->free(r->initialize(nullptr, nullptr));
              Ondrel::IStrategy *ma = r->getStrategies()->getStrategy("MACross");
              Ondrel::IIndicatorParameters *v = ma->createParameters();
              v->getParameter("FastPeriod")->setInteger(2 + 4 * static_cast<int>(f));
              v->getParameter("SlowPeriod")->setInteger(20 + 20 * static_cast<int>(s));
              v->getParameter("AllowShort")->setBool(a == 1);
              v->getParameter("Price")->setText(prices[p]);
              v->getParameter("StopLoss")->setReal(0.001 * sl);
              v->getParameter("Lots")->setInteger(lots[l]);
              std::string e;
              ASSERT_TRUE(r->startBacktester(ma, nullptr, v, false, e)) << e;
              while (r->simulateTick(e)) {
              }
              ASSERT_EQ(e, "");
              const double rating = r->statistics().finalBalance;
              // The empty check lets the first combination win whatever its balance. After that
              // only a strictly higher balance replaces the best.
              if (bestIdx.empty() || rating > bestRating) {
                bestRating = rating;
                // Indices are stored in parameter order, the order in which the optimizer reports
                // its best.
                bestIdx = {f, s, a, p, sl, l};
              }
            }

  HighestBalanceCriteria criteria(10000);
  for (int agents = 1; agents <= 4; ++agents) {
    SCOPED_TRACE(agents);
    // Cleared for each agent count, so that each run's builds are counted on their own.
    b.seen.clear();
    BackTestController controller(&b, nullptr, &criteria, b.parameters);
    RecordingCallback cb;
    run(controller, cb, agents);
    EXPECT_TRUE(cb.errors.empty());
    ASSERT_TRUE(cb.hasBest);
    EXPECT_EQ(cb.best, bestIdx);
    // Exact equality: the library runs the same backtests on the same bars as the plain loop.
    EXPECT_EQ(cb.bestRating, bestRating);
    // Real backtests: the ratings spread widely.
    EXPECT_GT(std::set<double>(cb.ratings.begin(), cb.ratings.end()).size(), 200u);
    // Every one of the 432 combinations was built exactly once in this run.
    EXPECT_EQ(b.seen.size(), 432u);
    for (const auto &[idx, n] : b.seen) {
      ASSERT_EQ(n, 1);
    }
  }
}

} // namespace
