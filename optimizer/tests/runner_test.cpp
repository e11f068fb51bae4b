// OptimizerRunner: initialisation, accounts and instruments, the start
// checks and their messages, the relayed callbacks, the finish event, and
// a stop that must not wait for ever.
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/GeneticOptimizer.h"
#include "optimizer/OptimizerRunner.h"
#include "optimizer/StopConditions.h"
#include "test_support.h"

#include "Ondrel/OndrelManager.h"
#include "Vasket/HistoryLoaderCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

using namespace optimizer;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A host's loader factory: every loader has its core, and the factory
// counts what it hands out and gets back.
class LoaderFactory : public IHistoryLoaderFactory {
public:
  // Drives OptimizerRunner end to end. SetUp gives every test a runner with one account and one
  // EURUSD instrument on synthetic bars, plus empty optimizable parameters bound to the MACross
  // strategy's values. Each test adds parameters and starts an optimizer through the runner.
  // LoaderFactory counts the loaders it hands out and gets back, and whether each returned core
  // had a host and bid source, so tests can check that every backtest was fed and cleaned up.
  // StallingStrategy holds a backtest inside createLogic until the test opens it, so tests can
  // watch a stop time out, calls refused while a run is in flight, and a later stop that succeeds.
  struct Loader : Vasket::IHistoryLoader {
    // Each loader owns one core, created with it and released in its destructor, so the delete in
    // freeLoader is what gives the core back.
    Vasket::HistoryLoaderCore *core = Vasket::HistoryLoaderCore::create();
    ~Loader() override { core->release(); }
  };
  // The count of created loaders is compared by the tests with the count freed, so every loader
  // handed out here must come back through freeLoader.
  Vasket::IHistoryLoader *createLoader() override {
    ++created;
    return new Loader();
  }
  void freeLoader(Vasket::IHistoryLoader *loader) override {
    ++freed;
    // The cast holds only because every loader this factory hands out is a Loader made by
    // createLoader.
    auto *l = static_cast<Loader *>(loader);
    // A host and a bid source on the returned core show that the runner filled the core for its
    // backtest; the tests expect these counts to equal the number created.
    if (l->core->getHost() != nullptr) {
      ++withHost;
    }
    if (l->core->getBidSource(0) != nullptr) {
      ++withSource;
    }
    delete l;
  }
  Vasket::HistoryLoaderCore *getHistoryLoaderCore(Vasket::IHistoryLoader *loader) override {
    return static_cast<Loader *>(loader)->core;
  }
  // Atomic so the counts stay exact if loaders are created and freed on several agent threads at
  // once.
  std::atomic<int> created{0}, freed{0}, withHost{0}, withSource{0};
};

class Runner : public ::testing::Test {
protected:
  void SetUp() override {
    // A fixed seed gives the same 800 bars on every run, so results are comparable between runs.
    bars.reset(Marlin::IndicatorBarSource::synthetic({.seed = 11, .bars = 800}));
    runner = std::make_unique<OptimizerRunner>();
    // initialize hands back an error list that must be returned with free; here it is returned
    // without being checked.
    runner->free(runner->initialize(nullptr, nullptr));
    ASSERT_TRUE(runner->createAccount("main", "USD", 10000, false));
    runner->addInstrument("EURUSD", "USD", "EUR", "", 0.0001, 5, 1000, 10, 0.5, 0, bars.get(), nullptr);
    strategy = runner->getStrategies()->getStrategy("MACross");
    values.reset(strategy->createParameters());
    parameters.reset(StrategyOptimizableParameters::create());
    criteria.reset(OptimizerCriteriaFactory::create(HighestBalance, 10000));
  }
  void TearDown() override {
    if (runner) {
      runner->stop(true, 10s);
    }
  }
  // Looks the name up in the current `values`, which StartChecksAndTheirMessages replaces for each
  // case, so call this only after any reset.
  Ondrel::IIndicatorParameter *param(const char *name) { return values->getParameter(name); }
  // Starts an exhaustive run of the parameters on `agents` agents.
  bool start(IOptimizer *o, IOptimizerCallback *cb = nullptr) {
    // The shared recording callback is used unless a test passes its own, and the counting factory
    // supplies every backtest's loader.
    return runner->startOptimizer(o, strategy, criteria.get(), nullptr, values.get(), parameters.get(), "",
                                  cb != nullptr ? cb : &callback, &factory);
  }

  // Declared before `runner`, so it is destroyed after the runner and the bar source outlives
  // anything the runner reads from it.
  SourcePtr bars;
  std::unique_ptr<OptimizerRunner> runner;
  Ondrel::IStrategy *strategy = nullptr;
  Owned<Ondrel::IIndicatorParameters> values;
  Owned<StrategyOptimizableParameters> parameters;
  Owned<IOptimizerCriteria> criteria;
  LoaderFactory factory;
  RecordingCallback callback;
};

using OptimizerPtr = Owned<IOptimizer>;

TEST_F(Runner, RunsAnOptimizationThroughTheBuilderAndRelaysEverything) {
  // 3, 6, 9, 12 gives 4 values, 20, 40, 60 gives 3, and the bool gives 2, so the exhaustive run
  // has 4 * 3 * 2 = 24 passes.
  parameters->add(new IntegerOptimizableParameter(3, 12, 3, param("FastPeriod")));   // 4 values
  parameters->add(new IntegerOptimizableParameter(20, 60, 20, param("SlowPeriod"))); // 3 values
  parameters->add(new BoolOptimizableParameter(param("AllowShort")));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(o->setAgentsCount(2));
  EXPECT_FALSE(runner->isOptimizing());
  ASSERT_TRUE(start(o.get()));
  ASSERT_TRUE(runner->waitFinished(60s));
  EXPECT_FALSE(runner->isOptimizing());
  EXPECT_EQ(callback.started, 1);
  // The total announced by optimizationStarted is the same 24 passes that getPassesTotalNumber
  // computes.
  EXPECT_EQ(callback.expected, 24);
  EXPECT_EQ(callback.finished, 1);
  EXPECT_TRUE(callback.errors.empty());
  EXPECT_EQ(callback.results.size(), 24u);
  EXPECT_TRUE(callback.hasBest);
  // Every backtest had its loader, its core filled and given back.
  EXPECT_EQ(factory.created.load(), 24);
  // Freed equals created: no loader was leaked or freed twice.
  EXPECT_EQ(factory.freed.load(), 24);
  EXPECT_EQ(factory.withHost.load(), 24);
  EXPECT_EQ(factory.withSource.load(), 24);
  EXPECT_EQ(OptimizerRunner::getPassesTotalNumber(parameters.get()), 24);
  EXPECT_EQ(OptimizerRunner::getMaxPassesCount(), 10000000);
}

TEST_F(Runner, GeneticRunThroughTheRunnerIsRepeatable) {
  // 18 * 50 * 2 = 1800 combinations, well above the 300-pass limit, so the genetic search cannot
  // simply visit them all.
  parameters->add(new IntegerOptimizableParameter(2, 19, 1, param("FastPeriod")));   // 18
  parameters->add(new IntegerOptimizableParameter(20, 118, 2, param("SlowPeriod"))); // 50
  parameters->add(new BoolOptimizableParameter(param("AllowShort")));
  IndexVector first;
  // Two rounds with the same seed and a single agent must arrive at the same best combination.
  for (int round = 0; round < 2; ++round) {
    GeneticOptimizer *g = GeneticOptimizer::create(0.4, 25, 4);
    OptimizerPtr o(g);
    ASSERT_TRUE(g->setAgentsCount(1));
    ASSERT_TRUE(g->setSeed(31));
    ASSERT_TRUE(g->setPassesLimit(300));
    RecordingCallback cb;
    ASSERT_TRUE(start(o.get(), &cb));
    ASSERT_TRUE(runner->waitFinished(60s));
    ASSERT_TRUE(cb.hasBest);
    // The optimizer's own pass count may not go above the limit that was set.
    EXPECT_LE(g->getPassesNumber(), 300);
    if (round == 0) {
      first = cb.best;
    } else {
      EXPECT_EQ(cb.best, first);
    }
  }
}

TEST_F(Runner, StartChecksAndTheirMessages) {
  // Each case starts from fresh parameters and values so no earlier binding affects it. It returns
  // the exception text, prefixed with "assert: " for an AssertException, or "started" after the
  // run has finished, so the next case finds an idle runner.
  auto message = [&](auto fill) -> std::string {
    parameters.reset(StrategyOptimizableParameters::create());
    values.reset(strategy->createParameters());
    fill();
    OptimizerPtr o(ExhaustiveOptimizer::create(4));
    try {
      start(o.get());
    } catch (const OptimizerException &e) {
      return e.what();
    } catch (const AssertException &e) {
      return std::string("assert: ") + e.what();
    }
    runner->waitFinished(60s);
    return "started";
  };
  // FastPeriod has bounds [1, 500]; Lots is an integer choice of three.
  Owned<Ondrel::IndicatorParameters> extra(Ondrel::IndicatorParameters::create());
  // One alternative each: too few to optimize, used by the two cases below.
  extra->addText("OneText", {{"only", "only"}}, 0);
  extra->addIntegerChoice("OneChoice", {{"one", 1}}, 0);
  struct Case {
    const char *name;
    std::function<void()> fill;
    std::string expected;
  } cases[] = {
      {"below the lower bound",
       [&] { parameters->add(new IntegerOptimizableParameter(0, 10, 1, param("FastPeriod"))); },
       "Optimizable Min value is out of range of indicator parameter range [min; max]"},
      {"above the upper bound",
       [&] { parameters->add(new IntegerOptimizableParameter(10, 600, 10, param("FastPeriod"))); },
       "Optimizable Max value is out of range of indicator parameter range [min; max]"},
      {"real above its bound",
       [&] { parameters->add(new DoubleOptimizableParameter(0, 0.1, 0.01, param("StopLoss"))); },
       "Optimizable Max value is out of range of indicator parameter range [min; max]"},
      {"bound twice",
       [&] {
         // The same IIndicatorParameter is bound a second time on the next line, which the start
         // check refuses.
         parameters->add(new IntegerOptimizableParameter(2, 10, 1, param("FastPeriod")));
         parameters->add(new IntegerOptimizableParameter(3, 10, 1, param("FastPeriod")));
       },
       "Attempt to optimize IIndicatoParameter twice"},
      {"bound to nothing", [&] { parameters->add(new BoolOptimizableParameter(nullptr)); },
       "Passed optimizable parameter with NULL IIndicatorParameter pointer"},
      {"text with one alternative",
       [&] {
         parameters->add(new ListOptimizableParameter({0, 0}, extra->getParameter("OneText")));
       },
       "Optimizer could not optimize string - type. Strings with alternative are supported only"},
      {"integer with one alternative",
       [&] {
         parameters->add(new ListIntegerOptimizableParameter({0, 0}, extra->getParameter("OneChoice")));
       },
       "Could not optimize integer with alternatives. Alternatives count is too little"},
      {"a range kind that does not fit",
       [&] { parameters->add(new DoubleOptimizableParameter(2, 10, 1, param("FastPeriod"))); },
       "assert: Internal check failed"},
      {"within the bounds",
       [&] { parameters->add(new IntegerOptimizableParameter(1, 500, 100, param("FastPeriod"))); },
       "started"},
  };
  // The case name is streamed into the failure message so a mismatch shows which case it came
  // from.
  for (const Case &c : cases) {
    EXPECT_EQ(message(c.fill), c.expected) << c.name;
  }
}

TEST_F(Runner, BeforeInitializeAndWhileRunning) {
  // Never initialized, so every call below must refuse with the not-initialized message.
  OptimizerRunner fresh;
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  try {
    fresh.startOptimizer(o.get(), strategy, criteria.get(), nullptr, values.get(), parameters.get(), "",
                         &callback, nullptr);
    FAIL() << "started before initialize";
  } catch (const OptimizerException &e) {
    EXPECT_STREQ(e.what(), "Optimizer is not initialized. Exit");
  }
  try {
    fresh.getStrategies();
    FAIL();
  } catch (const OptimizerException &e) {
    EXPECT_STREQ(e.what(), "Couldn't return strategies. OptimizerRunner is not initialized");
  }
  // stop with a wait returns true at once when nothing is running.
  EXPECT_TRUE(fresh.stop(true)); // no run: nothing to wait for
}

// A strategy that takes its time to start and looks at no stop request: it
// stands for any strategy that does not return.
class StallingStrategy : public Ondrel::IStrategy {
public:
  // Wraps a catalogue strategy and delegates to it for everything but its id, its description and
  // the stall in createLogic.
  explicit StallingStrategy(Ondrel::IStrategy *inner) : inner_(inner) {}
  const char *getId() const override { return "Stalling"; }
  const char *getDescription() const override { return "waits for the test before it starts"; }
  Ondrel::IIndicatorParameters *createParameters() const override { return inner_->createParameters(); }
  const char *const *getIndicators() const override { return inner_->getIndicators(); }
  Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &v,
                                      std::string &error) const override {
    {
      // entered is counted and notified before waiting, so waitEntered wakes as soon as the first
      // backtest is held here.
      std::unique_lock<std::mutex> lock(m);
      ++entered;
      cv.notify_all();
      // Bounded only so that a broken test cannot hang the suite.
      cv.wait_for(lock, 30s, [this] { return released; });
    }
    // Once released, the backtest continues with the wrapped strategy's logic.
    return inner_->createLogic(v, error);
  }
  // Returns once a backtest is held in createLogic, or after 30 s at most.
  void waitEntered() const {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 30s, [this] { return entered > 0; });
  }
  // Releases every held backtest and every later one, since released is never reset.
  void open() const {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }

private:
  Ondrel::IStrategy *inner_;
  // Mutable because createLogic, waitEntered and open are const members.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable int entered = 0;
  mutable bool released = false;
};

TEST_F(Runner, StopWithWaitIsBoundedWhenAStrategyIgnoresTheStop) {
  auto *stalling = new StallingStrategy(strategy);
  // The strategy is heap-allocated and never deleted here, because the catalogue owns it.
  ASSERT_TRUE(runner->getManager()->addStrategy(stalling)); // the runner's catalogue owns it now
  // 4 values of FastPeriod on one agent, so passes run one after another.
  parameters->add(new IntegerOptimizableParameter(3, 12, 3, param("FastPeriod")));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(o->setAgentsCount(1));
  ASSERT_TRUE(runner->startOptimizer(o.get(), stalling, criteria.get(), nullptr, values.get(),
                                     parameters.get(), "", &callback, &factory));
  // From here on a backtest is surely held, so the stop below finds a run in progress.
  stalling->waitEntered();
  const auto t0 = std::chrono::steady_clock::now();
  // The 200 ms bound expires while the strategy is still held, so stop reports that the run did
  // not end.
  EXPECT_FALSE(runner->stop(true, 200ms)); // the run could not end in time
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The stop waited about the whole bound, with 10 ms allowed for clock granularity, but not
  // indefinitely.
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(runner->isOptimizing());
  // A host that gives up on it can still ask again later.
  stalling->open();
  // The held backtest now returns from createLogic, so the run can end within the 30 s bound.
  EXPECT_TRUE(runner->stop(true, 30s));
  EXPECT_EQ(callback.finished, 1);
  EXPECT_TRUE(callback.errors.empty());
  EXPECT_FALSE(runner->isOptimizing());
  // The stop was asked for before any pass completed, so at most the held pass reports a result.
  EXPECT_LE(callback.results.size(), 1u); // the stalled backtest at most
}

TEST_F(Runner, AnOptimizerThatRanBeforeDoesNotHoldTheRunner) {
  parameters->add(new IntegerOptimizableParameter(3, 12, 3, param("FastPeriod")));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(start(o.get()));
  ASSERT_TRUE(runner->waitFinished(60s));
  // An optimizer that has already run refuses a second start: start returns false and no run
  // begins.
  EXPECT_FALSE(start(o.get())); // refused by the optimizer: nothing runs
  EXPECT_FALSE(runner->isOptimizing());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runner->stop(true));
  // With nothing running, stop returns promptly instead of waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(callback.finished, 1);
  // The first optimizer may go; a new one starts on the same runner.
  o.reset();
  runner->stop(false);
  OptimizerPtr again(ExhaustiveOptimizer::create(4));
  // The shared callback sees this run's finish too, so finished reaches 2.
  EXPECT_TRUE(start(again.get()));
  EXPECT_TRUE(runner->waitFinished(60s));
  EXPECT_EQ(callback.finished, 2);
}

TEST_F(Runner, InitializeCreateAccountWhileRunningAndLoadErrors) {
  auto *stalling = new StallingStrategy(strategy);
  ASSERT_TRUE(runner->getManager()->addStrategy(stalling));
  parameters->add(new IntegerOptimizableParameter(3, 12, 3, param("FastPeriod")));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(o->setAgentsCount(1));
  ASSERT_TRUE(runner->startOptimizer(o.get(), stalling, criteria.get(), nullptr, values.get(),
                                     parameters.get(), "", &callback, &factory));
  stalling->waitEntered();
  // A call to initialize while a run is in flight returns one error text and leaves the run as it
  // is.
  OptimizerRunner::ErrorList *errors = runner->initialize(nullptr, nullptr);
  EXPECT_EQ(*errors, OptimizerRunner::ErrorList{"Could not initialize Optimizer. It has already started"});
  runner->free(errors);
  // New accounts are refused while running.
  EXPECT_FALSE(runner->createAccount("second", "USD", 5000, false));
  OptimizerPtr other(ExhaustiveOptimizer::create(4));
  // The runner allows one run at a time, so a start with another optimizer is refused while the
  // first is held.
  EXPECT_FALSE(start(other.get())); // one run at a time
  stalling->open();
  ASSERT_TRUE(runner->stop(true, 30s));

  // Manifest problems come back as texts; the run's backtests load the same
  // manifests.
  const std::string path = ::testing::TempDir() + "/runner_strategies.txt";
  // One known id and one unknown id: only the unknown one produces an error text, and that text
  // names it.
  std::ofstream(path) << "MACross\nNoSuchStrategy\n";
  const char *paths[] = {path.c_str(), nullptr};
  errors = runner->initialize(nullptr, paths);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_NE((*errors)[0].find("NoSuchStrategy"), std::string::npos);
  runner->free(errors);
}

TEST_F(Runner, BacktestEnvironmentFailuresEndTheRun) {
  parameters->add(new IntegerOptimizableParameter(3, 12, 3, param("FastPeriod")));
  // An account the backtester refuses: every backtest would fail alike.
  ASSERT_TRUE(runner->createAccount("broken", "USD", -5, false));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(o->setAgentsCount(1));
  ASSERT_TRUE(start(o.get()));
  ASSERT_TRUE(runner->waitFinished(60s));
  // With four passes that would all fail alike, exactly one error is reported, so the run ends at
  // the first failure.
  ASSERT_EQ(callback.errors.size(), 1u);
  EXPECT_EQ(callback.errors[0],
            "Could not create backtest account. Cause: deposit of account 'broken' must be positive");
  EXPECT_EQ(callback.finished, 1);
  EXPECT_FALSE(callback.hasBest);
  // Loaders are given back even when backtests fail.
  EXPECT_EQ(factory.created.load(), factory.freed.load()); // every loader went back
}

TEST_F(Runner, UnknownStrategyIdEndsTheRun) {
  // Its id is in no catalogue, so the backtests cannot find the strategy by id and the run ends
  // with an error.
  struct Unknown : Ondrel::IStrategy {
    explicit Unknown(Ondrel::IStrategy *inner) : inner(inner) {}
    const char *getId() const override { return "NotInTheCatalogue"; }
    const char *getDescription() const override { return ""; }
    Ondrel::IIndicatorParameters *createParameters() const override { return inner->createParameters(); }
    Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &v,
                                        std::string &e) const override {
      return inner->createLogic(v, e);
    }
    const char *const *getIndicators() const override { return inner->getIndicators(); }
    Ondrel::IStrategy *inner;
  } unknown(strategy);
  parameters->add(new IntegerOptimizableParameter(3, 12, 3, param("FastPeriod")));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(runner->startOptimizer(o.get(), &unknown, criteria.get(), nullptr, values.get(),
                                     parameters.get(), "", &callback, &factory));
  ASSERT_TRUE(runner->waitFinished(60s));
  ASSERT_FALSE(callback.errors.empty());
  EXPECT_EQ(callback.errors[0], "Optimizer could not find/load specified strategy");
  // Loaders are given back on this failure path too.
  EXPECT_EQ(factory.created.load(), factory.freed.load());
}

TEST_F(Runner, DestroyingTheRunnerDuringARunStopsItFirst) {
  // 399 * 100 = 39900 combinations on two agents: far more than can finish in the 20 ms before the
  // reset.
  parameters->add(new IntegerOptimizableParameter(2, 400, 1, param("FastPeriod")));
  parameters->add(new IntegerOptimizableParameter(401, 500, 1, param("SlowPeriod")));
  OptimizerPtr o(ExhaustiveOptimizer::create(4));
  ASSERT_TRUE(o->setAgentsCount(2));
  ASSERT_TRUE(start(o.get()));
  std::this_thread::sleep_for(20ms);
  // Destroying the runner stops the run and waits for it, so the callback has already received the
  // finish when reset returns.
  runner.reset(); // stops the run and waits for it
  EXPECT_EQ(callback.finished, 1);
  // Fewer results than combinations show that the run was cut short rather than run to the end.
  EXPECT_LT(callback.results.size(), 39900u);
}

} // namespace
