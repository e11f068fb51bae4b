// How good the genetic search is on a real strategy: the moving-average
// crossover over the bundled EURUSD minute bars, a space of 10,000
// combinations searched exhaustively once, then genetically with several
// seeds. Each genetic run must come within 1 % of the optimum's profit,
// with a fraction of the backtests, and count its passes honestly (every
// backtest it ran, as the history loader factory saw them). The many-seed
// figures and the 1,000,000-combination space are in the benchmark.
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/GeneticOptimizer.h"
#include "optimizer/OptimizerRunner.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace optimizer;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Counts the backtests: each one asks for a history loader.
class CountingFactory : public IHistoryLoaderFactory {
public:
  Vasket::IHistoryLoader *createLoader() override {
    ++created;
    return nullptr;
  }
  void freeLoader(Vasket::IHistoryLoader *) override {}
  std::atomic<int> created{0};
};

class Quality : public ::testing::Test {
protected:
  static constexpr double kDeposit = 10000;

  static void SetUpTestSuite() {
    bars = Marlin::IndicatorBarSource::loadCsv(OPTIMIZER_SAMPLE_DATA);
    runner = new OptimizerRunner();
    runner->free(runner->initialize(nullptr, nullptr));
    runner->createAccount("main", "USD", kDeposit, false);
    runner->addInstrument("EURUSD", "USD", "EUR", "", 0.00001, 5, 100000, 10, 3.5, 0, bars, nullptr);
    strategy = runner->getStrategies()->getStrategy("MACross");
    values = strategy->createParameters();
    parameters = StrategyOptimizableParameters::create();
    parameters->add(new IntegerOptimizableParameter(2, 41, 1, values->getParameter("FastPeriod")));   // 40
    parameters->add(new IntegerOptimizableParameter(45, 169, 1, values->getParameter("SlowPeriod"))); // 125
    parameters->add(new BoolOptimizableParameter(values->getParameter("AllowShort")));                // 2
    criteria = OptimizerCriteriaFactory::create(HighestBalance, kDeposit);

    ExhaustiveOptimizer *exhaustive = ExhaustiveOptimizer::create();
    exhaustive->setAgentsCount(std::min(2, exhaustive->getMaxAgentsCount()));
    RecordingCallback cb;
    runner->startOptimizer(exhaustive, strategy, criteria, nullptr, values, parameters, "", &cb, nullptr);
    runner->waitFinished(600s);
    exhaustive->release();
    optimum = cb.bestRating;
    ratings = cb.ratings;
    evaluated = cb.results.size();
  }
  static void TearDownTestSuite() {
    delete runner;
    criteria->release();
    parameters->release();
    values->release();
    bars->release();
  }

  static inline Marlin::IndicatorBarSource *bars = nullptr;
  static inline OptimizerRunner *runner = nullptr;
  static inline Ondrel::IStrategy *strategy = nullptr;
  static inline Ondrel::IIndicatorParameters *values = nullptr;
  static inline StrategyOptimizableParameters *parameters = nullptr;
  static inline IOptimizerCriteria *criteria = nullptr;
  static inline double optimum = 0;
  static inline std::vector<double> ratings;
  static inline std::size_t evaluated = 0;
};

TEST_F(Quality, GeneticSearchComesWithinOnePercentOfTheOptimum) {
  ASSERT_EQ(evaluated, 10000u);
  ASSERT_GT(optimum, kDeposit); // a space with a real optimum to find
  int atOptimum = 0;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    GeneticOptimizer *genetic = GeneticOptimizer::create();
    Owned<GeneticOptimizer> owner(genetic);
    ASSERT_TRUE(genetic->setAgentsCount(1));
    ASSERT_TRUE(genetic->setSeed(seed));
    ASSERT_TRUE(genetic->setConvergenceRate(0));
    CountingFactory factory;
    RecordingCallback cb;
    ASSERT_TRUE(
        runner->startOptimizer(genetic, strategy, criteria, nullptr, values, parameters, "", &cb, &factory));
    ASSERT_TRUE(runner->waitFinished(600s));
    ASSERT_TRUE(cb.hasBest);
    // Within 1 % of the optimum's profit over the deposit (the rating is a
    // balance: 1 % of it would be a far weaker demand).
    EXPECT_GE(cb.bestRating, optimum - 0.01 * (optimum - kDeposit));
    atOptimum += cb.bestRating == optimum ? 1 : 0;
    // The passes are the backtests run, and few of them.
    EXPECT_EQ(genetic->getPassesNumber(), factory.created.load());
    EXPECT_EQ(cb.results.size(), static_cast<std::size_t>(factory.created.load()));
    EXPECT_LT(genetic->getPassesNumber(), 0.15 * 10000);
    const auto better =
        std::count_if(ratings.begin(), ratings.end(), [&](double r) { return r > cb.bestRating; });
    std::printf("seed %u: best %.2f (optimum %.2f, %ld combinations better), %.0f passes\n", seed,
                cb.bestRating, optimum, static_cast<long>(better), genetic->getPassesNumber());
  }
  EXPECT_GE(atOptimum, 4);
}

} // namespace
