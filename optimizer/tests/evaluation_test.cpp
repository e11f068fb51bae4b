// Criteria, stop conditions, results, caches and the backtest controllers.
#include "optimizer/ResultCache.h"
#include "optimizer/StopConditions.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace optimizer;
using namespace testing_support;

namespace {

TEST(Criteria, ProfitFactorGuardsSmallLosses) {
  // A profit of 500 against a loss of 0.5 rates 500 rather than 1000, so the tiny loss does not
  // inflate the factor. The normal case gives 500 / 250 = 2.
  auto small = runnerWithTrades({500, -0.5});
  auto normal = runnerWithTrades({300, -250, 200});
  Owned<IOptimizerCriteria> pf(OptimizerCriteriaFactory::create(ProfitFactor, 10000));
  EXPECT_NEAR(pf->calculateRating(small.get()), 500, 1e-9);
  EXPECT_NEAR(pf->calculateRating(normal.get()), 2, 1e-9);
  EXPECT_DOUBLE_EQ(pf->getBoundaryValue(), 1.0);
  // A rating equal to the boundary counts as bad, while one just above it does not.
  EXPECT_TRUE(pf->isBadResult(1.0));
  EXPECT_FALSE(pf->isBadResult(1.01));
  EXPECT_DOUBLE_EQ(pf->worstRatingValue(), 9999);
}

TEST(Criteria, RatingsOfEveryKind) {
  // Trades +300, -250, +200 on 10000: balance 10250, profit 500, loss 250,
  // largest balance fall 250 (10300 -> 10050).
  auto r = runnerWithTrades({300, -250, 200});
  struct Case {
    OptimizerCriteriaType type;
    double rating, worst, boundary;
  } cases[] = {
      {HighestBalance, 10250, 9999, 10000},
      {ProfitFactor, 2, 9999, 1},
      {BalanceAndProfitFactor, 20500, 0, 10000},
      {BalanceAndAvgProfit, 10250.0 / 10000 * (250.0 / 3), 0, 0},
      {BalanceAndMinDrawdown, 10250 * (1 - 250.0 / 10000), 0, 10000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Owned<IOptimizerCriteria> k(OptimizerCriteriaFactory::create(c.type, 10000));
    ASSERT_NE(k, nullptr);
    EXPECT_NEAR(k->calculateRating(r.get()), c.rating, 1e-9);
    EXPECT_DOUBLE_EQ(k->worstRatingValue(), c.worst);
    EXPECT_DOUBLE_EQ(k->getBoundaryValue(), c.boundary);
    // For every kind, compare(a, b) means a rates strictly worse than b.
    EXPECT_TRUE(k->compare(1, 2));
    EXPECT_FALSE(k->compare(2, 2));
    // NaN is a bad result for every kind except BalanceAndMinDrawdown.
    EXPECT_TRUE(c.type == BalanceAndMinDrawdown || k->isBadResult(NAN));
  }
  // Codes 0 to 4 are valid, so 5 gets no criteria.
  EXPECT_EQ(OptimizerCriteriaFactory::create(static_cast<OptimizerCriteriaType>(5), 1), nullptr);
  EXPECT_FALSE(OptimizerCriteriaFactory::isCorrectCriteriaCode(5));
  EXPECT_FALSE(OptimizerCriteriaFactory::isCorrectCriteriaCode(-1));
  EXPECT_TRUE(OptimizerCriteriaFactory::isCorrectCriteriaCode(0));
  EXPECT_TRUE(OptimizerCriteriaFactory::isCorrectCriteriaCode(4));
}

TEST(Criteria, LimitsAndNoTrades) {
  auto none = runnerWithTrades({});
  BalanceAndAvgProfitCriteria avg(10000);
  // With no trades the average profit rating is 0, and that rating counts as bad.
  EXPECT_EQ(avg.calculateRating(none.get()), 0);
  EXPECT_TRUE(avg.isBadResult(0));
  HighestBalanceCriteria hb(10000);
  EXPECT_TRUE(hb.isBadResult(10000));
  EXPECT_FALSE(hb.isBadResult(10000.01));
  EXPECT_DOUBLE_EQ(hb.worstRatingValue(), 9999);
  // The drawdown criterion rejects no rating, not even a very negative one.
  EXPECT_FALSE(BalanceAndMinDrawdownCriteria(1).isBadResult(-1e9));
}

TEST(StopConditions, Kinds) {
  auto none = runnerWithTrades({}, 5000); // balance 5000, no trades
  // Trades of -300 and +50 on 10000 leave a balance of 9750, a total loss of 300 and a total
  // profit of 50.
  auto lost = runnerWithTrades({-300, 50}, 10000);
  // With no trades this condition does not fire, even though a balance of 5000 lies below 9000.
  EXPECT_FALSE(Owned<IStopCondition>(MinBalanceStopCondition::create(9000))->isStopCondition(none.get()));
  EXPECT_TRUE(Owned<IStopCondition>(MinBalanceStopCondition::create(9800))->isStopCondition(lost.get()));
  EXPECT_FALSE(Owned<IStopCondition>(MinBalanceStopCondition::create(9700))->isStopCondition(lost.get()));
  // The loss limit fires only when the loss exceeds it: 300 fires against 299 but not against 300.
  // A limit of -1 fires even with no trades.
  EXPECT_TRUE(Owned<IStopCondition>(MaxLossStopCondition::create(299))->isStopCondition(lost.get()));
  EXPECT_FALSE(Owned<IStopCondition>(MaxLossStopCondition::create(300))->isStopCondition(lost.get()));
  EXPECT_TRUE(Owned<IStopCondition>(MaxLossStopCondition::create(-1))->isStopCondition(none.get()));
  EXPECT_TRUE(Owned<IStopCondition>(MaxProfitStopCondition::create(49))->isStopCondition(lost.get()));
  EXPECT_FALSE(Owned<IStopCondition>(MaxProfitStopCondition::create(-1))->isStopCondition(none.get()));
  // Equity 9750 against 10000 is -2.5 %.
  EXPECT_TRUE(
      Owned<IStopCondition>(MaxDropDownStopCondition::create(10000, -2))->isStopCondition(lost.get()));
  EXPECT_FALSE(
      Owned<IStopCondition>(MaxDropDownStopCondition::create(10000, -3))->isStopCondition(lost.get()));
  // A zero initial balance is refused with an AssertException.
  EXPECT_THROW(MaxDropDownStopCondition::create(0, -20), AssertException);
  EXPECT_TRUE(Owned<IStopCondition>(ConstantStopCondition::create(true))->isStopCondition(nullptr));
}

// Counts how often it is asked.
class CountingCondition : public IStopCondition {
public:
  // The count goes through a pointer, because isStopCondition is const.
  CountingCondition(bool answer, int *asked) : answer_(answer), asked_(asked) {}
  void release() override { delete this; }
  bool isStopCondition(Vasket::BacktestRunner *) const override {
    ++*asked_;
    return answer_;
  }

private:
  bool answer_;
  int *asked_;
};

TEST(StopConditions, ChainAsksInOrderUntilOneStops) {
  int first = 0, second = 0;
  Owned<StopConditionChain> chain(StopConditionChain::create());
  // An empty chain never stops.
  EXPECT_FALSE(chain->isStopCondition(nullptr));
  chain->addCondition(new CountingCondition(false, &first));
  // The null entry is skipped when the chain is asked.
  chain->addCondition(nullptr);
  chain->addCondition(new CountingCondition(true, &second));
  EXPECT_TRUE(chain->isStopCondition(nullptr));
  // The first condition answers false, so both conditions were asked.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  chain->clear();
  int third = 0, fourth = 0;
  chain->addCondition(new CountingCondition(true, &third));
  chain->addCondition(new CountingCondition(false, &fourth));
  EXPECT_TRUE(chain->isStopCondition(nullptr));
  EXPECT_EQ(third, 1);
  // The first condition stops the chain, so the second is never asked.
  EXPECT_EQ(fourth, 0);
}

TEST(StatisticsData, GettersGuardByCounts) {
  StatisticsData d;
  d.setFinalBalance(12000);
  d.setTotalLoss(50);
  d.setTickSimulated(7);
  // The final balance reads 0 until a trade count is set, while ticks are returned unguarded.
  EXPECT_EQ(d.getFinalBalance(), 0);
  EXPECT_EQ(d.getTickSimulated(), 7);
  d.setTradeCount(2);
  d.setProfitableTrades(2);
  EXPECT_EQ(d.getFinalBalance(), 12000);
  // The total loss needs a losing-trade count as well, and reads 0 until one is set.
  EXPECT_EQ(d.getTotalLoss(), 0); // no losing trade
  d.setLossTrades(1);
  EXPECT_EQ(d.getTotalLoss(), 50);

  auto r = runnerWithTrades({300, -250, 200});
  Marlin::Statistics *s = r->getStatistics();
  StatisticsData copy(s);
  // The copy keeps plain values, so the statistics reference can be dropped at once.
  s->release();
  EXPECT_EQ(copy.getTradeCount(), 3);
  EXPECT_DOUBLE_EQ(copy.getMaxProfit(), 300);
  EXPECT_DOUBLE_EQ(copy.getMinProfit(), 200);
  EXPECT_DOUBLE_EQ(copy.getMaxFallBalance(), 250);
  EXPECT_DOUBLE_EQ(copy.getFinalEquity(), 10250);
}

TEST(BacktestResult, ReferenceCountAndOrder) {
  HighestBalanceCriteria k(0);
  auto *a = new BacktestResult({1, 2}, StatisticsData(), &k, 5, false);
  auto *b = new BacktestResult({3, 4}, StatisticsData(), &k, 7, true);
  // A new result's count starts at zero, so the first addRef returns 1.
  EXPECT_EQ(a->addRef(), 1u);
  EXPECT_EQ(b->addRef(), 1u);
  // Under HighestBalanceCriteria, a with rating 5 is less than b with rating 7.
  EXPECT_TRUE(*a < *b);
  EXPECT_FALSE(*b < *a);
  EXPECT_FALSE(*a < *a); // equal ratings: neither is better
  EXPECT_EQ(a->addRef(), 2u);
  EXPECT_EQ(a->release(), 1u);
  EXPECT_EQ(a->getParameterValues(), (IndexVector{1, 2}));
  EXPECT_TRUE(b->isInterruptedResult());
  EXPECT_EQ(a->release(), 0u);
  EXPECT_EQ(b->release(), 0u); // both gone: ASan reports a leak otherwise
}

// A space of two MACross periods over synthetic bars.
class Controller : public ::testing::Test {
protected:
  void SetUp() override {
    bars.reset(Marlin::IndicatorBarSource::synthetic({.seed = 21, .bars = 2000}));
    builder = std::make_unique<StrategyBuilder>(bars.get(), "MACross");
    // FastPeriod runs 2 to 10 in steps of 4, giving 2, 6 and 10. SlowPeriod runs 20 to 60 in steps
    // of 10, giving five values.
    builder->parameters->add(new IntegerOptimizableParameter(2, 10, 4, builder->param("FastPeriod")));   // 3
    builder->parameters->add(new IntegerOptimizableParameter(20, 60, 10, builder->param("SlowPeriod"))); // 5
  }
  SourcePtr bars;
  std::unique_ptr<StrategyBuilder> builder;
  HighestBalanceCriteria criteria{10000};
};

TEST_F(Controller, RatesACombinationFromItsBacktest) {
  BackTestController c(builder.get(), nullptr, &criteria, builder->parameters);
  EXPECT_EQ(c.getParameters(), builder->parameters);
  // Index {1, 2} selects fast period 6 and slow period 40.
  Owned<IResult> r(c.calculate({1, 2}));
  ASSERT_NE(r, nullptr);
  auto *br = static_cast<BacktestResult *>(r.get());
  EXPECT_FALSE(br->isInterruptedResult());
  EXPECT_EQ(br->getStatisticsData()->getTickSimulated(), 2000);
  EXPECT_GT(br->getStatisticsData()->getTradeCount(), 0);
  EXPECT_DOUBLE_EQ(r->getResult(), br->getStatisticsData()->getFinalBalance());
  // The same backtest run by hand: fast 6, slow 40.
  std::unique_ptr<Vasket::BacktestRunner> runner(makeRunner(bars.get(), builder->settings));
  runner->free(runner->initialize(nullptr, nullptr));
  Ondrel::IIndicatorParameters *v = builder->values->clone();
  v->getParameter("FastPeriod")->setInteger(6);
  v->getParameter("SlowPeriod")->setInteger(40);
  std::string e;
  ASSERT_TRUE(runner->startBacktester(runner->getStrategies()->getStrategy("MACross"), nullptr, v, false, e));
  while (runner->simulateTick(e)) {
  }
  EXPECT_DOUBLE_EQ(r->getResult(), runner->statistics().finalBalance);
}

TEST_F(Controller, StopConditionOnFirstTickInterrupts) {
  Owned<IStopCondition> always(ConstantStopCondition::create(true));
  BackTestController c(builder.get(), always.get(), &criteria, builder->parameters);
  Owned<IResult> r(c.calculate({0, 0}));
  ASSERT_NE(r, nullptr);
  auto *br = static_cast<BacktestResult *>(r.get());
  EXPECT_TRUE(br->isInterruptedResult());
  // The stop fires on the first tick, so the rating is the balance at that point.
  EXPECT_EQ(br->getStatisticsData()->getTickSimulated(), 1);
  EXPECT_DOUBLE_EQ(r->getResult(), 10000); // the partial backtest's balance
}

// Stops its controller from inside the backtest.
class StopOnTick : public IStopCondition {
public:
  explicit StopOnTick(IOptimizerController **c) : c_(c) {}
  void release() override { delete this; }
  bool isStopCondition(Vasket::BacktestRunner *) const override {
    // On its hundredth tick the condition stops the controller itself, yet still answers false.
    if (++ticks_ == 100) {
      (*c_)->stop();
    }
    return false;
  }
  mutable int ticks_ = 0;

private:
  IOptimizerController **c_;
};

TEST_F(Controller, StopDuringABacktestGivesNull) {
  IOptimizerController *self = nullptr;
  StopOnTick cond(&self);
  BackTestController c(builder.get(), &cond, &criteria, builder->parameters);
  self = &c;
  // The stopped backtest yields null instead of a partial result.
  EXPECT_EQ(c.calculate({0, 0}), nullptr);
  EXPECT_EQ(cond.ticks_, 100);
  EXPECT_EQ(c.calculate({0, 1}), nullptr);
  // After the stop, calculate returns null without building a backtest.
  EXPECT_EQ(builder->calls.load(), 1); // nothing built after the stop
}

TEST_F(Controller, FailingTickBecomesOptimizerException) {
  // A strategy that throws after 10 bars, started through a builder of its own.
  struct Faulty : TestStrategy {
    Faulty() : TestStrategy("Faulty") {}
    Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &, std::string &) const override {
      struct L : Ondrel::IStrategyLogic {
        int n = 0;
        void onBar(const Marlin::Bar &, Ondrel::IOrderSink &) override {
          if (++n == 10) {
            throw std::runtime_error("indicator overflow");
          }
        }
      };
      return new L();
    }
  };
  struct Builder : IBacktestBuilder {
    Marlin::IndicatorBarSource *bars;
    Faulty strategy;
    mutable int freed = 0;
    Vasket::BacktestRunner *createBacktest(const IndexVector &, Vasket::IHistoryLoader **l) const override {
      *l = reinterpret_cast<Vasket::IHistoryLoader *>(const_cast<int *>(&freed));
      Vasket::BacktestRunner *r = makeRunner(bars);
      std::string e;
      r->startBacktester(const_cast<Faulty *>(&strategy), nullptr, nullptr, false, e);
      return r;
    }
    // Counts how often the controller hands the loader back.
    void free(Vasket::IHistoryLoader *) override { ++freed; }
  } b;
  b.bars = bars.get();
  BackTestController c(&b, nullptr, &criteria, builder->parameters);
  try {
    c.calculate({0, 0});
    FAIL() << "no exception";
  } catch (const OptimizerCriticalException &) {
    FAIL() << "not critical";
  } catch (const OptimizerException &e) {
    // The message must name the failing strategy and carry the strategy's own error text.
    EXPECT_NE(std::string(e.what()).find("Error occurred while backtest run. Description: strategy 'Faulty'"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("indicator overflow"), std::string::npos);
  }
  EXPECT_EQ(b.freed, 1); // the loader went back
}

TEST_F(Controller, BuilderCriticalErrorPassesThrough) {
  // Every build throws a critical error, which must pass through both the plain and the cached
  // controller.
  builder->hook = [](const IndexVector &) { throw OptimizerCriticalException("no account"); };
  BackTestController c(builder.get(), nullptr, &criteria, builder->parameters);
  EXPECT_THROW(c.calculate({0, 0}), OptimizerCriticalException);
  ResultCache cache(builder->parameters);
  CachedController cached(&c, &cache);
  EXPECT_THROW(cached.calculate({0, 0}), OptimizerCriticalException);
}

TEST_F(Controller, CachedControllerEvaluatesOnce) {
  BackTestController inner(builder.get(), nullptr, &criteria, builder->parameters);
  std::unique_ptr<IResultCache> cache(ResultCacheFactory::createCache(builder->parameters));
  CachedController c(&inner, cache.get());
  // {2, 4} is the last combination, index 2 of 3 and index 4 of 5.
  auto [first, fresh] = c.calculateEx({2, 4});
  auto [again, fresh2] = c.calculateEx({2, 4});
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(fresh2);
  // Both calls return the same object, each with its own reference, so each is released.
  EXPECT_EQ(first, again);
  EXPECT_EQ(builder->calls.load(), 1);
  EXPECT_EQ(cache->size(), 1);
  first->release();
  again->release();
  c.stop();
  // After the stop the cached controller returns null, and the inner controller refuses as well.
  EXPECT_EQ(c.calculateEx({0, 0}).first, nullptr);
  EXPECT_EQ(inner.calculate({0, 0}), nullptr); // the stop reached the inner controller
}

TEST_F(Controller, CacheKeysAndInsertRules) {
  auto *p = Ondrel::IndicatorParameters::create();
  p->addInteger("A", 0);
  p->addInteger("B", 0);
  Owned<StrategyOptimizableParameters> set(StrategyOptimizableParameters::create());
  set->add(new IntegerOptimizableParameter(0, 2, 1, p->getParameter("A"))); // 3
  set->add(new IntegerOptimizableParameter(0, 4, 1, p->getParameter("B"))); // 5
  ResultCache cache(set.get());
  // Places are {1, 3}, so 2 + 4 * 3 = 14 and 1 + 1 * 3 = 4.
  EXPECT_EQ(cache.key({2, 4}), 14u);
  EXPECT_EQ(cache.key({1, 1}), 4u);
  SimpleResultCache simple(set.get());
  for (IResultCache *c : {static_cast<IResultCache *>(&cache), static_cast<IResultCache *>(&simple)}) {
    auto *a = new BacktestResult({2, 4}, StatisticsData(), &criteria, 1, false);
    auto *b = new BacktestResult({2, 4}, StatisticsData(), &criteria, 2, false);
    // Each result starts with one reference held by the test.
    a->addRef();
    b->addRef();
    EXPECT_EQ(c->insert({2, 4}, a), a);
    EXPECT_EQ(c->insert({2, 4}, b), a); // the first stays, with a new reference
    EXPECT_EQ(c->size(), 1);
    EXPECT_TRUE(c->contains({2, 4}));
    EXPECT_FALSE(c->contains({1, 4}));
    EXPECT_EQ(c->find({1, 4}), nullptr);
    IResult *f = c->find({2, 4});
    EXPECT_EQ(f, a);
    // a's count went 1, 2 after the first insert, 3 after the second insert, 4 after find, and
    // this release brings it to 3.
    EXPECT_EQ(a->release(), 3u); // ours; the cache's, insert's and find's remain
    a->release();
    a->release();
    b->release();
    // clear drops the cache's references, and the releases above dropped the rest.
    c->clear();
    EXPECT_EQ(c->size(), 0);
  }
  p->release();
}

TEST(ResultCacheFactory, ChoosesByTheSizeOfTheSpace) {
  auto *p = Ondrel::IndicatorParameters::create();
  Owned<StrategyOptimizableParameters> small(StrategyOptimizableParameters::create());
  Owned<StrategyOptimizableParameters> huge(StrategyOptimizableParameters::create());
  for (int i = 0; i < 5; ++i) {
    p->addInteger("P" + std::to_string(i), 0);
    small->add(new IntegerOptimizableParameter(0, 100, 1, p->getParameter(i)));
    // With 2000001 values per parameter the space exceeds 2^64, so the factory must choose
    // SimpleResultCache.
    huge->add(new IntegerOptimizableParameter(0, 2000000, 1, p->getParameter(i))); // ~3.2e31 combinations
  }
  std::unique_ptr<IResultCache> a(ResultCacheFactory::createCache(small.get()));
  std::unique_ptr<IResultCache> b(ResultCacheFactory::createCache(huge.get()));
  EXPECT_NE(dynamic_cast<ResultCache *>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleResultCache *>(b.get()), nullptr);
  // Distinct far-apart combinations stay distinct.
  HighestBalanceCriteria k(0);
  auto *r = new BacktestResult({2000000, 0, 0, 0, 0}, StatisticsData(), &k, 1, false);
  r->addRef();
  b->insert({2000000, 0, 0, 0, 0}, r);
  // In the wide space these two combinations must keep separate entries.
  EXPECT_FALSE(b->contains({0, 0, 0, 0, 2000000}));
  r->release();
  p->release();
}

// The choice counts exactly: a total just above 2^64 rounds to 2^64 as a
// double, yet its linear numbers no longer fit a 64-bit key.
TEST(ResultCacheFactory, CountsTheSpaceExactlyAtTheBoundary) {
  struct Case {
    std::vector<int> counts;
    bool wide;
  } cases[] = {
      {{4, 5, 5581, 8681, 49477, 384773}, true}, // 2^64 + 4
      {{65536, 65536, 65536, 65536}, false},     // 2^64: every key fits
  };
  HighestBalanceCriteria k(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.counts.size());
    auto *p = Ondrel::IndicatorParameters::create();
    Owned<StrategyOptimizableParameters> set(StrategyOptimizableParameters::create());
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      p->addInteger("P" + std::to_string(i), 0);
      set->add(new IntegerOptimizableParameter(0, c.counts[i] - 1, 1, p->getParameter(static_cast<int>(i))));
    }
    std::unique_ptr<IResultCache> cache(ResultCacheFactory::createCache(set.get()));
    EXPECT_EQ(dynamic_cast<SimpleResultCache *>(cache.get()) != nullptr, c.wide);
    // The first combination and the last one (whose linear number is 2^64
    // in the first case) stay apart.
    IndexVector first(c.counts.size(), 0);
    IndexVector last;
    for (int n : c.counts) {
      last.push_back(static_cast<std::uint32_t>(n - 1));
    }
    if (c.wide) {
      last[0] = 0; // three before the last: linear number 2^64
    }
    auto *r = new BacktestResult(first, StatisticsData(), &k, 1, false);
    r->addRef();
    cache->insert(first, r);
    // In the wide case, ResultCache's 64-bit sum would wrap the linear number 2^64 to 0, the same
    // key as first.
    EXPECT_FALSE(cache->contains(last));
    EXPECT_EQ(cache->size(), 1);
    r->release();
    // Destroying the cache drops its reference, which deletes r before the next case.
    cache.reset();
    p->release();
  }
}

} // namespace
