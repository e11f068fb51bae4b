// The genetic operators, the initial populations, the breeding of a
// generation and the genetic run: settings, budget, convergence, errors,
// stops and repeatability.
#include "fake_controller.h"
#include "optimizer/GeneticOptimizer.h"
#include "optimizer/GeneticPopulation.h"
#include "optimizer/Progress.h"
#include "optimizer/ResultCache.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/random/uniform_real_distribution.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace optimizer;
using namespace testing_support;

namespace {

using GeneticPtr = Owned<GeneticOptimizer>;

// A parameter set of the given value counts, without a controller.
class Space {
public:
  explicit Space(const std::vector<int> &counts) : controller(counts) {}
  IOptimizableParameters *get() { return controller.getParameters(); }
  FakeController controller;
};

// A cached controller over a fake one, with the phase a run would give it.
struct PhaseFixture {
  explicit PhaseFixture(const std::vector<int> &counts, int passesLimit = -1)
      : fake(counts), cache(ResultCacheFactory::createCache(fake.getParameters())),
        cached(&fake, cache.get()) {
    cached.setPassesLimit(passesLimit);
    phase.controller = &cached;
    phase.callback = &callback;
    phase.team = &team;
    phase.seeds = SeedSource(77);
  }
  FakeController fake;
  std::unique_ptr<IResultCache> cache;
  CachedController cached;
  RecordingCallback callback;
  ThreadTeam team;
  GeneticPhase phase;
};

std::vector<IndexVector> genesOf(const Population &p) {
  std::vector<IndexVector> out;
  for (IResult *r : p.individuals()) {
    out.push_back(r->getParameterValues());
  }
  return out;
}

// ---- operators --------------------------------------------------------------

TEST(Mutation, OneGeneMoves) {
  struct Case {
    std::uint32_t gene;
    int range;
    double level;
    int sign;
    double u;
    std::uint32_t expected;
  } cases[] = {
      {9, 9, 0.1, 0, 0.5, 1},    // floor(0.45) -> 1; 10 is past the end: 10 - 9
      {0, 9, 0.1, 1, 0.5, 1},    // -1 is reflected at 0
      {4, 9, 0.1, 0, 0.5, 5},    // the smallest move up
      {4, 9, 0.1, 1, 0.99, 3},   // and down
      {2, 99, 0.5, 0, 0.9, 46},  // floor(0.9 x 99 x 0.5) = 44
      {2, 99, 0.5, 1, 0.9, 42},  // 2 - 44 = -42, reflected
      {90, 99, 0.5, 0, 0.9, 35}, // 134 - 99
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SimpleMutation::mutateGene(c.gene, c.range, c.level, c.sign, c.u), c.expected)
        << c.gene << " " << c.sign << " " << c.u;
  }
}

// The sign and the magnitude generators are MT19937 seeded from the same
// seed, with Boost's uniform distributions: a fixed seed gives these numbers
// on every machine.
TEST(Mutation, DrawsFromTheSeededGenerators) {
  Space space({10, 50, 3});
  SimpleMutation m(space.get(), 0.3, SeedSource(1234));
  boost::random::mt19937 signEngine(1234), magnitudeEngine(1234);
  boost::random::uniform_int_distribution<int> sign(0, 1);
  boost::random::uniform_real_distribution<double> magnitude(0.0, 1.0);
  IndexVector genes{5, 25, 1};
  IndexVector expected = genes;
  const int ranges[] = {9, 49, 2};
  for (int round = 0; round < 20; ++round) {
    m.apply(genes);
    for (std::size_t i = 0; i < 3; ++i) {
      const int s = sign(signEngine);
      const double u = magnitude(magnitudeEngine);
      expected[i] = SimpleMutation::mutateGene(expected[i], ranges[i], 0.3, s, u);
    }
    ASSERT_EQ(genes, expected) << round;
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_LE(genes[i], static_cast<std::uint32_t>(ranges[i]));
    }
  }
  // A clone starts the same sequence again, as a clone made from the clock
  // within the same second does.
  std::unique_ptr<IMutationFunc> a(m.clone()), b(m.clone());
  IndexVector x{5, 25, 1}, y{5, 25, 1};
  for (int round = 0; round < 5; ++round) {
    a->apply(x);
    b->apply(y);
  }
  EXPECT_EQ(x, y);
}

TEST(Crossover, AverageAndNormalMerge) {
  Space space({10, 10, 10});
  CrossoverAverage average(space.get());
  IndexVector a{2, 7}, b{6, 8};
  Space two({10, 10});
  CrossoverAverage average2(two.get());
  average2.apply(a, b);
  EXPECT_EQ(a, (IndexVector{4, 7})); // the first genes meet at 4, neighbours stay
  EXPECT_EQ(b, (IndexVector{4, 8}));
  IndexVector c{9, 3, 3}, d{0, 3, 5};
  average.apply(c, d);
  EXPECT_EQ(c, (IndexVector{4, 3, 4}));
  EXPECT_EQ(d, (IndexVector{4, 3, 4}));

  CrossoverNormalMerge merge;
  IndexVector e{1, 2, 3}, f{4, 5, 6};
  merge.apply(e, f);
  EXPECT_EQ(e, (IndexVector{4, 2, 6}));
  EXPECT_EQ(f, (IndexVector{1, 5, 3}));
  std::unique_ptr<ICrossoverFunc> clone(merge.clone());
  clone->apply(e, f);
  EXPECT_EQ(e, (IndexVector{1, 2, 3}));

  EXPECT_EQ(GeneticOptimizer::createCrossoverFuncByType(7, space.get()), nullptr);
  std::unique_ptr<ICrossoverFunc> byType(GeneticOptimizer::createCrossoverFuncByType(Average, space.get()));
  EXPECT_NE(dynamic_cast<CrossoverAverage *>(byType.get()), nullptr);
}

// ---- initial populations ----------------------------------------------------

TEST(Grid, CountsAndLines) {
  struct Case {
    std::vector<int> counts;
    double size;
    std::vector<unsigned> expected;
  } cases[] = {
      {{10, 10}, 20, {4, 4}},                                             // ratio sqrt(0.2): 16 points
      {{3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 50, std::vector<unsigned>(10, 2)}, // 1024 points
      {{3, 100}, 10, {2, 17}},                                            // (2, 18), one trimming pass
      {{10, 10}, 100, {10, 10}},                                          // the whole space
  };
  for (const Case &c : cases) {
    Space space(c.counts);
    EXPECT_EQ(gridCounts(space.get(), c.size), c.expected) << c.size;
  }
  Space space({10, 10});
  const auto lines = gridLists(space.get(), {4, 4});
  EXPECT_EQ(lines[0], (std::vector<std::uint32_t>{0, 3, 6, 9}));
  EXPECT_EQ(gridLists(space.get(), {2, 3})[1], (std::vector<std::uint32_t>{0, 4, 9}));

  try {
    gridCounts(space.get(), 101);
    FAIL() << "no assertion";
  } catch (const AssertException &e) {
    EXPECT_STREQ(e.what(), "Selected population size greater than number of combinations");
  }
  EXPECT_THROW(
      {
        try {
          gridLists(space.get(), {4});
        } catch (const std::runtime_error &e) {
          EXPECT_STREQ(e.what(), "Containers have difference size.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(gridLists(space.get(), {11, 4}), std::runtime_error);
  EXPECT_THROW(gridLists(space.get(), {1, 4}), std::runtime_error);
  Space empty({});
  EXPECT_TRUE(gridCounts(empty.get(), 5).empty());
}

TEST(Grid, PopulationIsTheSameForEveryAgentsCount) {
  std::vector<IndexVector> first;
  for (int agents : {1, 2, 4}) {
    SCOPED_TRACE(agents);
    PhaseFixture f({10, 10});
    f.fake.rating = [](long k) { return static_cast<double>((k * 13) % 7); }; // many ties
    std::unique_ptr<Population> p = buildGridPopulation(f.phase, 20, nullptr, agents, 0.1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 16);
    EXPECT_EQ(f.fake.calls.load(), 16);
    EXPECT_EQ(f.callback.results.size(), 16u);
    for (int i = 1; i < p->size(); ++i) {
      EXPECT_GE(p->individuals()[i - 1]->getResult(), p->individuals()[i]->getResult());
    }
    if (first.empty()) {
      first = genesOf(*p);
      std::set<IndexVector> points(first.begin(), first.end());
      for (std::uint32_t a : {0u, 3u, 6u, 9u}) {
        for (std::uint32_t b : {0u, 3u, 6u, 9u}) {
          EXPECT_EQ(points.count({a, b}), 1u);
        }
      }
    } else {
      EXPECT_EQ(genesOf(*p), first);
    }
  }
}

TEST(Grid, ErrorsReachTheHostWithoutACrash) {
  PhaseFixture f({5, 5});
  EXPECT_FALSE(buildGridPopulation(f.phase, 26, nullptr, 2, 0.1));
  EXPECT_EQ(f.callback.errors,
            std::vector<std::string>{"Selected population size greater than number of combinations"});

  PhaseFixture bad({5, 5});
  EXPECT_FALSE(buildGridPopulation(bad.phase, 10, nullptr, 2, 1.0));
  EXPECT_FALSE(buildRandomPopulation(bad.phase, 10, nullptr, 2, 0.0));
  EXPECT_EQ(bad.callback.errors, (std::vector<std::string>(2, "Mutation level value out of range.")));
  EXPECT_EQ(bad.fake.calls.load(), 0);
}

TEST(RandomPopulation, DrawsFromPerThreadAndPerParameterSeeds) {
  PhaseFixture f({1000, 1000});
  std::unique_ptr<Population> p = buildRandomPopulation(f.phase, 5, nullptr, 2, 0.1);
  ASSERT_TRUE(p);
  // Thread 0 draws 2 individuals, thread 1 the other 3; the generator of
  // thread i and parameter p is seeded with seed + 100 i + 100 p.
  std::multiset<IndexVector> expected;
  const int quota[] = {2, 3};
  for (unsigned i = 0; i < 2; ++i) {
    boost::random::mt19937 g0(77 + 100 * i), g1(77 + 100 * i + 100);
    boost::random::uniform_int_distribution<int> d(0, 999);
    for (int n = 0; n < quota[i]; ++n) {
      const auto a = static_cast<std::uint32_t>(d(g0));
      expected.insert({a, static_cast<std::uint32_t>(d(g1))});
    }
  }
  const auto genes = genesOf(*p);
  EXPECT_EQ(std::multiset<IndexVector>(genes.begin(), genes.end()), expected);
}

TEST(RandomPopulation, HundredFailuresGiveNoPopulation) {
  PhaseFixture f({1000, 1000});
  f.fake.onCalculate = [](long) { throw OptimizerException("no data"); };
  EXPECT_FALSE(buildRandomPopulation(f.phase, 500, nullptr, 2, 0.1));
  EXPECT_GE(f.callback.errors.size(), 100u);
  EXPECT_LE(f.callback.errors.size(), 200u);

  PhaseFixture g({1000, 1000});
  g.fake.onCalculate = [](long) { throw OptimizerCriticalException("no account"); };
  EXPECT_FALSE(buildGridPopulation(g.phase, 50, nullptr, 2, 0.1));
  EXPECT_LE(g.fake.calls.load(), 2);
}

// ---- a generation -----------------------------------------------------------

TEST(Generation, ElitesAndChildren) {
  // The initial grid holds the one excellent combination; no child can
  // match it, so it survives in front, then the children follow.
  PhaseFixture f({40, 40});
  const IndexVector star{0, 0};
  f.fake.rating = [](long k) { return k == 0 ? 1000.0 : static_cast<double>(k % 97); };
  std::unique_ptr<Population> p = buildGridPopulation(f.phase, 16, nullptr, 4, 0.1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->best()->getParameterValues(), star);
  std::unique_ptr<ICrossoverFunc> average(new CrossoverAverage(f.fake.getParameters()));
  Population parents(std::vector<IResult *>(p->individuals()), &f.cached, p->mutation()->clone(),
                     average->clone(), 0.4, 4);
  for (IResult *r : parents.individuals()) {
    r->addRef();
  }
  std::unique_ptr<Population> next = nextGeneration(f.phase, parents);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), parents.size());
  EXPECT_EQ(next->best()->getParameterValues(), star);
  EXPECT_EQ(next->agents(), 4);
  EXPECT_DOUBLE_EQ(next->selectionRate(), 0.4);
  EXPECT_NE(next->crossover(), nullptr);
  for (int i = 1; i < next->size(); ++i) {
    EXPECT_GE(next->individuals()[i - 1]->getResult(), next->individuals()[i]->getResult());
  }
}

TEST(Generation, FewerThanTwoIndividualsBreedNothing) {
  PhaseFixture f({40, 40});
  IResult *one = f.cached.calculate({1, 1});
  Population p({one}, &f.cached, new SimpleMutation(f.fake.getParameters(), 0.1, SeedSource(1)), nullptr, 0.4,
               2);
  EXPECT_FALSE(nextGeneration(f.phase, p));
}

// Without a crossover operator every child is a mutated copy of a parent:
// one mutation step away from it.
TEST(Generation, WithoutCrossoverChildrenAreMutatedCopies) {
  PhaseFixture f({1000});
  std::vector<IResult *> parents;
  for (std::uint32_t v : {500u, 100u, 900u, 300u, 700u}) {
    parents.push_back(f.cached.calculate({v}));
  }
  sortBestFirst(parents);
  Population p(parents, &f.cached, new SimpleMutation(f.fake.getParameters(), 0.01, SeedSource(3)), nullptr,
               0.4, 2);
  const std::size_t before = f.callback.results.size();
  std::unique_ptr<Population> next = nextGeneration(f.phase, p);
  ASSERT_TRUE(next);
  // Parents: 900 and 700 (the best two); a level of 0.01 moves at most 9.
  ASSERT_GT(f.callback.results.size(), before);
  for (std::size_t i = before; i < f.callback.results.size(); ++i) {
    const std::uint32_t v = f.callback.results[i][0];
    EXPECT_TRUE((v >= 891 && v <= 909) || (v >= 691 && v <= 709)) << v;
  }
}

// ---- the run ----------------------------------------------------------------

TEST(GeneticSettings, PopulationSizeAutoTuningAndSetters) {
  GeneticPtr o(GeneticOptimizer::create(0.4, 25, 4));
  struct Case {
    double total;
    unsigned limit;
    int expected;
  } cases[] = {
      {100, 1000000, 4}, {1000, 1000000, 20}, {1000000, 1000000, 50}, {1000000, 100, 10}, {30, 8, 4}};
  for (const Case &c : cases) {
    EXPECT_EQ(o->calcPopulationSize(c.total, c.limit), c.expected) << c.total << " " << c.limit;
  }
  o->setPopulationSize(30);
  EXPECT_EQ(o->calcPopulationSize(1000, 100000), 30);
  EXPECT_EQ(o->calcPopulationSize(26.5, 100000), 27);
  o->setPopulationSize(0);
  EXPECT_EQ(o->calcPopulationSize(1000, 100000), 20);
  EXPECT_EQ(GeneticOptimizer::calcIterationLimitCriterian(5e7), 1000000);
  EXPECT_EQ(GeneticOptimizer::calcIterationLimitCriterian(999), 99);

  o->makeSettingsAutoTuning(201);
  EXPECT_EQ(o->getCrossoverType(), Average);
  o->makeSettingsAutoTuning(200);
  EXPECT_EQ(o->getCrossoverType(), NormalMerge);
  EXPECT_DOUBLE_EQ(o->getSelectionRate(), 0.8);
  EXPECT_DOUBLE_EQ(o->getMutationLevel(), 0.8);

  GeneticPtr s(GeneticOptimizer::create());
  EXPECT_TRUE(s->isAutoTuning());
  EXPECT_FALSE(s->setSelectionRate(1.0)); // refused, but auto-tuning is off
  EXPECT_FALSE(s->isAutoTuning());
  EXPECT_DOUBLE_EQ(s->getSelectionRate(), 0.4);
  EXPECT_TRUE(s->setMutationLevel(0.25));
  EXPECT_FALSE(s->setMutationLevel(0));
  EXPECT_DOUBLE_EQ(s->getMutationLevel(), 0.25);
  EXPECT_FALSE(s->setPassesLimit(0));
  EXPECT_TRUE(s->setPassesLimit(500));
  EXPECT_FALSE(s->setConvergenceRate(0.21));
  EXPECT_FALSE(s->setConvergenceRate(-0.01));
  EXPECT_TRUE(s->setConvergenceRate(0.2));
  s->setCrossoverType(static_cast<CrossoverType>(7));
  EXPECT_EQ(s->getCrossoverType(), 7);
  GeneticPtr copy(new GeneticOptimizer(*s));
  EXPECT_DOUBLE_EQ(copy->getMutationLevel(), 0.25);
  EXPECT_EQ(copy->getPassesLimit(), 500);
}

TEST(GeneticSettings, ConvergenceTest) {
  GeneticPtr o(GeneticOptimizer::create());
  using H = std::vector<double>;
  EXPECT_TRUE(o->isStopCriteriaReached(H{5, 5, 5, 5}, H{10, 10, 10, 10}));
  EXPECT_TRUE(o->isStopCriteriaReached(H{0, 1, -1, 0}, H{10, 10, 10, 10})); // mean 0, trend 0
  EXPECT_FALSE(o->isStopCriteriaReached(H{0, 0, 0, 3}, H{10, 10, 10, 10})); // trend 1 on mean 0.75
  EXPECT_TRUE(o->isStopCriteriaReached(H{100, 101, 102, 103}, H{1, 1, 1, 1}));
  EXPECT_FALSE(o->isStopCriteriaReached(H{5, 5, 5}, H{10, 10, 10})); // fewer than four
  EXPECT_FALSE(o->isStopCriteriaReached(H{1, 1, 1, 1}, H{0, 0, 0, 1}));
  // Only the last four entries count.
  EXPECT_TRUE(o->isStopCriteriaReached(H{-50, 7, 5, 5, 5, 5}, H{0, 10, 10, 10, 10, 10}));
  EXPECT_THROW(o->isStopCriteriaReached(H{1, 1, 1, 1}, H{1, 1, 1}), AssertException);
  ASSERT_TRUE(o->setConvergenceRate(0));
  EXPECT_FALSE(o->isStopCriteriaReached(H{100, 101, 102, 103}, H{1, 1, 1, 1}));
}

// Runs a genetic optimizer to its end.
struct GeneticRun {
  explicit GeneticRun(std::vector<int> counts, unsigned processors = 4)
      : fake(std::move(counts)), optimizer(GeneticOptimizer::create(0.4, 25, processors)) {
    fake.onCalculate = [this](long k) {
      std::lock_guard<std::mutex> g(m);
      ++perCombination[k];
    };
  }
  void run() {
    ASSERT_TRUE(optimizer->start(&fake, &callback));
    while (optimizer->isRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    optimizer->wait();
  }
  int maxPerCombination() {
    int n = 0;
    for (auto &[k, c] : perCombination) {
      n = std::max(n, c);
    }
    return n;
  }
  FakeController fake;
  GeneticPtr optimizer;
  RecordingCallback callback;
  std::mutex m;
  std::map<long, int> perCombination;
};

TEST(GeneticRun, FewerThan25CombinationsRunExhaustively) {
  for (int count : {24, 25}) {
    SCOPED_TRACE(count);
    GeneticRun r({count});
    r.fake.rating = [](long k) { return k == 11 ? 50.0 : 1.0; };
    r.optimizer->setPassesLimit(1000);
    r.run();
    EXPECT_EQ(r.callback.finished, 1);
    ASSERT_TRUE(r.callback.hasBest);
    if (count == 24) {
      EXPECT_EQ(r.callback.best, IndexVector{11});
      EXPECT_EQ(r.callback.expected, 24); // the number of combinations
      EXPECT_EQ(r.fake.calls.load(), 24);
      EXPECT_EQ(r.optimizer->getPassesNumber(), 0); // a delegated run keeps the old value
    } else {
      EXPECT_EQ(r.callback.expected, 1000); // the passes limit
      EXPECT_GT(r.optimizer->getPassesNumber(), 0);
    }
  }
}

// The budget: a pass is one backtest run. However many threads breed, the
// run never starts more backtests than the passes limit, never backtests a
// combination twice, and reports exactly the backtests it ran.
TEST(GeneticRun, PassesLimitIsAHardBoundOnBacktests) {
  struct Case {
    std::vector<int> counts;
    unsigned limit;
    int agents;
    Distribution init;
    int population;
  } cases[] = {
      {{100, 100, 100}, 300, 1, UniformDistribution, 0},
      {{100, 100, 100}, 300, 4, RandomDistribution, 0},
      {{100, 100, 100}, 300, 4, UniformDistribution, 40},
      {{3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 100, 4, UniformDistribution, 50}, // a grid of 1024 points
      {{6, 6}, 30, 4, RandomDistribution, 8},                            // duplicates everywhere
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.agents);
    GeneticRun r(c.counts);
    r.fake.rating = [](long k) { return static_cast<double>((k * 7919) % 1009); };
    r.fake.onCalculate = [&r](long k) {
      std::this_thread::sleep_for(std::chrono::microseconds(50)); // lets threads meet
      std::lock_guard<std::mutex> g(r.m);
      ++r.perCombination[k];
    };
    ASSERT_TRUE(r.optimizer->setAgentsCount(c.agents));
    ASSERT_TRUE(r.optimizer->setPassesLimit(c.limit));
    ASSERT_TRUE(r.optimizer->setSeed(9));
    r.optimizer->setInitialDistribution(c.init);
    r.optimizer->setPopulationSize(c.population);
    ASSERT_TRUE(r.optimizer->setConvergenceRate(0)); // no early end
    r.run();
    const int calls = r.fake.calls.load();
    EXPECT_LE(calls, static_cast<int>(c.limit));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(r.maxPerCombination(), 1);
    EXPECT_EQ(r.optimizer->getPassesNumber(), calls);
    EXPECT_EQ(r.callback.expected, c.limit);
    ASSERT_FALSE(r.callback.progress.empty());
    EXPECT_EQ(*std::max_element(r.callback.progress.begin(), r.callback.progress.end()), calls);
    EXPECT_EQ(r.callback.results.size(), static_cast<std::size_t>(calls)); // every new result once
    EXPECT_EQ(r.callback.finished, 1);
    EXPECT_TRUE(r.callback.hasBest);
  }
}

// With no convergence tolerance and a budget far beyond the space, only
// the space itself can end the run: once every combination is known, or
// when generations breed nothing new, it ends instead of going round.
TEST(GeneticRun, EndsWhenNothingIsLeftToFind) {
  for (int agents : {1, 3}) {
    for (Distribution init : {UniformDistribution, RandomDistribution}) {
      SCOPED_TRACE(agents);
      GeneticRun r({30, 30});
      r.fake.rating = [](long k) {
        return 100.0 - std::abs(static_cast<double>(k % 30) - 17) - std::abs(k / 30 - 8.0);
      };
      ASSERT_TRUE(r.optimizer->setAgentsCount(agents));
      ASSERT_TRUE(r.optimizer->setConvergenceRate(0));
      ASSERT_TRUE(r.optimizer->setSeed(5));
      r.optimizer->setInitialDistribution(init);
      r.run(); // returns: the test would time out otherwise
      EXPECT_LE(r.fake.calls.load(), 900);
      EXPECT_EQ(r.maxPerCombination(), 1);
      EXPECT_EQ(r.callback.finished, 1);
    }
  }
}

TEST(GeneticRun, SameSeedSameRun) {
  for (int agents : {1, 2}) {
    SCOPED_TRACE(agents);
    std::vector<IndexVector> bests;
    std::vector<std::vector<IndexVector>> evaluated;
    for (int round = 0; round < 2; ++round) {
      GeneticRun r({60, 60, 60});
      r.fake.rating = [](long k) { return std::sin(k * 0.001) * 100 + static_cast<double>(k % 13); };
      ASSERT_TRUE(r.optimizer->setAgentsCount(agents));
      ASSERT_TRUE(r.optimizer->setSeed(4711));
      r.optimizer->setGenerationNumber(30);
      r.optimizer->setInitialDistribution(RandomDistribution);
      r.run();
      ASSERT_TRUE(r.callback.hasBest);
      bests.push_back(r.callback.best);
      auto results = r.callback.results;
      std::sort(results.begin(), results.end());
      evaluated.push_back(results);
    }
    EXPECT_EQ(bests[0], bests[1]);
    EXPECT_EQ(evaluated[0], evaluated[1]);
  }
}

TEST(GeneticRun, GenerationLimitListenerAndMigrants) {
  struct Listener : IGenerationListener {
    void generationDone(int generation, const std::vector<IResult *> &population, double passes,
                        std::vector<IndexVector> &arrivals) override {
      generations.push_back(generation);
      bests.push_back(population.front()->getResult());
      passesSeen.push_back(passes);
      if (generation == 2) {
        arrivals.push_back({17, 33, 5}); // the optimum, found elsewhere
        arrivals.push_back({1, 2});      // not a combination of this space: ignored
      }
    }
    std::vector<int> generations;
    std::vector<double> bests, passesSeen;
  } listener;
  GeneticRun r({50, 50, 50});
  const long star = 17 + 33 * 50 + 5 * 2500;
  r.fake.rating = [star](long k) { return k == star ? 1e6 : static_cast<double>(k % 101); };
  r.optimizer->setGenerationNumber(5);
  r.optimizer->setGenerationListener(&listener);
  ASSERT_TRUE(r.optimizer->setSeed(1));
  r.run();
  EXPECT_EQ(listener.generations, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.optimizer->getGenerationsDone(), 5);
  EXPECT_EQ(listener.bests.back(), 1e6);
  EXPECT_TRUE(std::is_sorted(listener.passesSeen.begin(), listener.passesSeen.end()));
  ASSERT_TRUE(r.callback.hasBest);
  EXPECT_EQ(r.callback.best, (IndexVector{17, 33, 5}));
  // With a generation limit the progress counts individuals, not backtests.
  EXPECT_EQ(r.callback.expected, 5 * r.optimizer->getRunPopulationSize());
}

TEST(GeneticRun, SelectionRateOutOfRangeFinishesWithTheInitialBest) {
  GeneticRun r({50, 50});
  GeneticPtr bad(GeneticOptimizer::create(1.5, 25, 4));
  r.optimizer.swap(bad);
  r.run();
  EXPECT_EQ(r.callback.errors, std::vector<std::string>{"Selection rate value out of range."});
  EXPECT_EQ(r.callback.finished, 1);
  EXPECT_TRUE(r.callback.hasBest);
  EXPECT_EQ(r.fake.calls.load(), 7 * 7); // the grid of the initial population only
}

TEST(GeneticRun, ErrorsInTheRun) {
  // Mutation level from auto-tuning is fine; a critical error in the initial
  // phase ends the run with nothing.
  GeneticRun r({50, 50});
  r.fake.onCalculate = [](long) { throw OptimizerCriticalException("no account"); };
  r.run();
  EXPECT_EQ(r.callback.finished, 1);
  EXPECT_FALSE(r.callback.hasBest);
  ASSERT_FALSE(r.callback.errors.empty());
  EXPECT_EQ(r.callback.errors[0], "no account");

  // A critical error in a later generation keeps the best found so far.
  // The initial grid holds 27 points: the 40th backtest is bred.
  GeneticRun later({50, 50, 50});
  std::atomic<int> n{0};
  later.fake.rating = [](long k) { return static_cast<double>((k * 7919) % 1009); };
  later.fake.onCalculate = [&n](long) {
    if (++n == 40) {
      throw OptimizerCriticalException("disk gone");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200)); // a backtest takes its time
  };
  ASSERT_TRUE(later.optimizer->setConvergenceRate(0));
  ASSERT_TRUE(later.optimizer->setSeed(12));
  later.run();
  EXPECT_EQ(later.callback.finished, 1);
  EXPECT_TRUE(later.callback.hasBest);
  EXPECT_EQ(later.callback.errors, std::vector<std::string>{"disk gone"});
  // The other threads stop after the backtests they were running (the
  // whole generation would have run 54).
  EXPECT_LE(later.fake.calls.load(), 40 + 2 * later.optimizer->getAgentsCount());

  // Single failures are reported and the search goes on.
  GeneticRun some({50, 50, 50});
  some.fake.onCalculate = [](long k) {
    if (k % 10 == 3) {
      throw OptimizerException("bad bar");
    }
  };
  some.optimizer->setPassesLimit(400);
  some.run();
  EXPECT_EQ(some.callback.finished, 1);
  EXPECT_TRUE(some.callback.hasBest);
  EXPECT_FALSE(some.callback.errors.empty());
  EXPECT_NE(some.callback.best[0] % 10, 3u);
}

TEST(GeneticRun, StopEndsTheRunWithTheBestSoFar) {
  GeneticRun r({200, 200, 200});
  std::atomic<int> n{0};
  // Ratings without a slope to climb: the search keeps finding new
  // combinations until it is stopped.
  r.fake.rating = [](long k) { return static_cast<double>((k * 7919) % 1009); };
  r.fake.onCalculate = [&n](long) {
    ++n;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  ASSERT_TRUE(r.optimizer->setConvergenceRate(0));
  ASSERT_TRUE(r.optimizer->setSeed(8));
  ASSERT_TRUE(r.optimizer->start(&r.fake, &r.callback));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (n < 300 && r.optimizer->isRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(r.optimizer->isRunning()) << "the run ended by itself after " << n.load() << " backtests";
  r.optimizer->stop();
  r.optimizer->wait();
  EXPECT_FALSE(r.optimizer->isRunning());
  EXPECT_EQ(r.callback.finished, 1);
  EXPECT_TRUE(r.callback.hasBest);
  EXPECT_TRUE(r.callback.errors.empty());
  EXPECT_LT(r.fake.calls.load(), 5000);
  EXPECT_FALSE(r.optimizer->start(&r.fake, &r.callback)); // one run per object
}

} // namespace
