#include "Vasket/BacktestRunner.h"
#include "Vasket/HistoryLoaderCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

using Marlin::Bar;
using Marlin::IndicatorBarSource;
using Vasket::BacktestRunner;

namespace {

struct SourceDeleter {
  void operator()(IndicatorBarSource *s) const { s->release(); }
};
using SourcePtr = std::unique_ptr<IndicatorBarSource, SourceDeleter>;

// A strategy that runs a fixed action per bar index, for exact checks of
// fills and figures.
class ScriptStrategy : public Ondrel::IStrategy {
public:
  using Action = std::function<void(Ondrel::IOrderSink &)>;
  explicit ScriptStrategy(std::map<std::size_t, Action> script) : script_(std::move(script)) {}
  const char *getId() const override { return "Script"; }
  const char *getDescription() const override { return "test script"; }
  Ondrel::IIndicatorParameters *createParameters() const override {
    return Ondrel::IndicatorParameters::create();
  }
  Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &, std::string &) const override {
    struct Logic : Ondrel::IStrategyLogic {
      const std::map<std::size_t, Action> *script;
      std::size_t i = 0;
      void onBar(const Bar &, Ondrel::IOrderSink &orders) override {
        auto it = script->find(i++);
        if (it != script->end()) {
          it->second(orders);
        }
      }
    };
    auto *l = new Logic();
    l->script = &script_;
    return l;
  }
  const char *const *getIndicators() const override {
    static const char *const none[] = {nullptr};
    return none;
  }

private:
  std::map<std::size_t, Action> script_;
};

std::unique_ptr<BacktestRunner> makeRunner(IndicatorBarSource *bars, double commission = 0,
                                           double contract = 1000, int maxLots = 10) {
  auto r = std::make_unique<BacktestRunner>(-7, 1, 1, false, nullptr, nullptr);
  std::string error;
  EXPECT_TRUE(r->createAccount("main", "USD", 10000, false, error)) << error;
  EXPECT_TRUE(r->addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, contract, maxLots, commission, 0,
                               bars, nullptr, error))
      << error;
  return r;
}

void runToEnd(BacktestRunner &r) {
  std::string error;
  while (r.simulateTick(error)) {
  }
  ASSERT_EQ(error, "");
}

TEST(BacktestRunner, FillsAtBidAndAskWithCommissionAndMarksEquity) {
  SourcePtr bars(IndicatorBarSource::fromBars({{0, 1.0, 1.0, 1.0, 1.0, 0.01},
                                               {60, 1.1, 1.1, 1.1, 1.1, 0.01},
                                               {120, 1.2, 1.2, 1.2, 1.2, 0.01},
                                               {180, 1.05, 1.05, 1.05, 1.05, 0.01}}));
  ScriptStrategy script({{0, [](Ondrel::IOrderSink &o) { o.buy(1); }},
                         {2, [](Ondrel::IOrderSink &o) { o.closePosition(); }},
                         {3, [](Ondrel::IOrderSink &o) { o.sell(2); }}});
  auto r = makeRunner(bars.get(), 2.0);
  std::string error;
  ASSERT_TRUE(r->startBacktester(&script, nullptr, nullptr, false, error)) << error;
  runToEnd(*r);
  Marlin::Statistics *s = r->getStatistics();
  // Long 1 lot at ask 1.01, out at bid 1.2: 190 - 2 x 2 commission = 186.
  // Short 2 lots at bid 1.05, closed at the end at ask 1.06: -20 - 8 = -28.
  EXPECT_EQ(s->getTickSimulated(), 4);
  EXPECT_EQ(s->getTradeCount(), 2);
  EXPECT_NEAR(s->getTotalProfit(), 186, 1e-9);
  EXPECT_NEAR(s->getTotalLoss(), 28, 1e-9);
  EXPECT_NEAR(s->getFinalBalance(), 10158, 1e-9);
  EXPECT_NEAR(s->getMinEquity(), 9990, 1e-9); // bar 0: 1.0 bid against 1.01 entry
  EXPECT_NEAR(s->getMaxEquity(), 10186, 1e-9);
  EXPECT_NEAR(s->getMaxFallEquity(), 28, 1e-9);
  EXPECT_NEAR(s->getMaxFallBalance(), 28, 1e-9);
  s->release();
}

TEST(BacktestRunner, StrategyThatThrowsEndsTheBacktestWithItsText) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 100}));
  ScriptStrategy script({{5, [](Ondrel::IOrderSink &) { throw std::runtime_error("boom"); }}});
  auto r = makeRunner(bars.get());
  std::string error;
  ASSERT_TRUE(r->startBacktester(&script, nullptr, nullptr, false, error));
  int ticks = 0;
  while (r->simulateTick(error)) {
    ++ticks;
  }
  EXPECT_EQ(ticks, 5);
  EXPECT_NE(error.find("Script"), std::string::npos);
  EXPECT_NE(error.find("boom"), std::string::npos);
  error.clear();
  EXPECT_FALSE(r->simulateTick(error));
  EXPECT_NE(error.find("boom"), std::string::npos);
}

TEST(BacktestRunner, RefusesBadSetup) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 10}));
  SourcePtr shortAsk(IndicatorBarSource::synthetic({.seed = 3, .bars = 9}));
  BacktestRunner r(0, 0, 0, false, nullptr, nullptr);
  std::string e;
  EXPECT_FALSE(r.createAccount("", "USD", 100, false, e));
  EXPECT_EQ(e, "account name is empty");
  EXPECT_FALSE(r.createAccount("a", "USD", 0, false, (e.clear(), e)));
  EXPECT_FALSE(r.createAccount("a", "USD", NAN, false, (e.clear(), e)));
  EXPECT_TRUE(r.createAccount("a", "USD", 100, false, (e.clear(), e)));
  EXPECT_FALSE(r.createAccount("a", "USD", 100, false, e));
  EXPECT_EQ(e, "account 'a' exists already");
  struct Case {
    const char *symbol;
    double point;
    int digits;
    double contract;
    int lots;
    double commission;
    IndicatorBarSource *bid;
    IndicatorBarSource *ask;
  } cases[] = {
      {"", 0.0001, 5, 1000, 1, 0, bars.get(), nullptr},
      {"X", 0, 5, 1000, 1, 0, bars.get(), nullptr},
      {"X", 0.0001, 11, 1000, 1, 0, bars.get(), nullptr},
      {"X", 0.0001, 5, -1, 1, 0, bars.get(), nullptr},
      {"X", 0.0001, 5, 1000, 0, 0, bars.get(), nullptr},
      {"X", 0.0001, 5, 1000, 1, -1, bars.get(), nullptr},
      {"X", 0.0001, 5, 1000, 1, 0, nullptr, nullptr},
      {"X", 0.0001, 5, 1000, 1, 0, bars.get(), shortAsk.get()},
  };
  for (const Case &c : cases) {
    e.clear();
    EXPECT_FALSE(r.addInstrument(c.symbol, "USD", nullptr, nullptr, c.point, c.digits, c.contract, c.lots,
                                 c.commission, 0, c.bid, c.ask, e));
    EXPECT_FALSE(e.empty());
    if (*c.symbol == '\0') {
      EXPECT_EQ(e, "instrument symbol is empty");
    }
  }
  // Not started: no ticks.
  e.clear();
  EXPECT_FALSE(r.simulateTick(e));
  EXPECT_FALSE(e.empty());
  // No instrument yet.
  Vasket::InitErrors *errors = r.initialize(nullptr, nullptr);
  EXPECT_EQ(errors->size(), 0);
  r.free(errors);
  e.clear();
  EXPECT_FALSE(r.startBacktester(r.getStrategies()->getStrategy("MACross"), nullptr, nullptr, false, e));
  EXPECT_EQ(e, "no instrument");
  EXPECT_TRUE(
      r.addInstrument("X", "USD", nullptr, nullptr, 0.0001, 5, 1000, 1, 0, 0, bars.get(), nullptr, e));
  EXPECT_FALSE(
      r.addInstrument("X", "USD", nullptr, nullptr, 0.0001, 5, 1000, 1, 0, 0, bars.get(), nullptr, e));
  EXPECT_EQ(e, "instrument 'X' exists already");
}

// A caller may hand in an error text that still holds an earlier failure:
// success is decided by the call itself, and a backtest that ends normally
// leaves the text empty.
TEST(BacktestRunner, AnEarlierErrorTextDoesNotFailLaterCalls) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 20}));
  BacktestRunner r(0, 0, 0, false, nullptr, nullptr);
  std::string e;
  ASSERT_TRUE(r.createAccount("a", "USD", 100, false, e));
  ASSERT_FALSE(r.createAccount("a", "USD", 100, false, e)); // a duplicate: e now holds its text
  ASSERT_FALSE(e.empty());
  EXPECT_TRUE(
      r.addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, 1000, 1, 0, 0, bars.get(), nullptr, e))
      << e;
  r.free(r.initialize(nullptr, nullptr));
  ASSERT_TRUE(r.startBacktester(r.getStrategies()->getStrategy("MACross"), nullptr, nullptr, false, e)) << e;
  e = "left over";
  while (r.simulateTick(e)) {
  }
  EXPECT_EQ(e, "");
  e = "left over";
  EXPECT_FALSE(r.simulateTick(e)); // finished: still no error
  EXPECT_EQ(e, "");
}

// A strategy that offers no default parameter set is refused, not run on a
// null set.
TEST(BacktestRunner, StrategyWithoutDefaultParametersIsRefused) {
  struct NoDefaults : ScriptStrategy {
    NoDefaults() : ScriptStrategy({}) {}
    Ondrel::IIndicatorParameters *createParameters() const override { return nullptr; }
  } strategy;
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 20}));
  auto r = makeRunner(bars.get());
  std::string e;
  EXPECT_FALSE(r->startBacktester(&strategy, nullptr, nullptr, false, e));
  EXPECT_NE(e.find("Script"), std::string::npos) << e;
}

TEST(BacktestRunner, StartTimeAndParameterChecks) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 100}));
  auto r = makeRunner(bars.get());
  r->free(r->initialize(nullptr, nullptr));
  Ondrel::IStrategy *ma = r->getStrategies()->getStrategy("MACross");
  Ondrel::IIndicatorParameters *values = ma->createParameters();
  values->getParameter("SlowPeriod")->setInteger(0);
  std::string e;
  EXPECT_FALSE(r->startBacktester(ma, nullptr, values, false, e)); // the runner owns values now
  EXPECT_NE(e.find("SlowPeriod"), std::string::npos) << e;

  auto r2 = makeRunner(bars.get());
  e.clear();
  EXPECT_FALSE(r2->startBacktester(ma, "2024-13-01 00:00", nullptr, false, e));
  auto r3 = makeRunner(bars.get());
  e.clear();
  ASSERT_TRUE(r3->startBacktester(ma, "2024-01-01 01:00", nullptr, false, e)) << e;
  runToEnd(*r3);
  EXPECT_EQ(r3->statistics().tickSimulated, 40); // bars 60..99
}

// The crossover rules written plainly: averages recomputed from scratch.
struct Reference {
  double balance = 10000;
  int trades = 0;
};
Reference referenceCross(const std::vector<Bar> &bars, int fast, int slow, bool allowShort, int lots,
                         double contract, double commission) {
  Reference out;
  int pos = 0;
  double entry = 0;
  int last = 0;
  auto close = [&](std::size_t i) {
    if (pos == 0) {
      return;
    }
    const double exit = pos > 0 ? bars[i].close : bars[i].close + bars[i].spread;
    const double move = pos > 0 ? exit - entry : entry - exit;
    out.balance += move * std::abs(pos) * contract - 2 * commission * std::abs(pos);
    ++out.trades;
    pos = 0;
  };
  auto mean = [&](std::size_t i, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) {
      s += bars[i - static_cast<std::size_t>(k)].close;
    }
    return s / n;
  };
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (i + 1 < static_cast<std::size_t>(std::max(fast, slow))) {
      continue;
    }
    const double d = mean(i, fast) - mean(i, slow);
    const int sig = d > 0 ? 1 : (d < 0 ? -1 : 0);
    if (sig == 0 || sig == last) {
      continue;
    }
    const bool first = last == 0;
    last = sig;
    if (first) {
      continue;
    }
    if (sig > 0) {
      close(i);
      pos = lots;
      entry = bars[i].close + bars[i].spread;
    } else {
      close(i);
      if (allowShort) {
        pos = -lots;
        entry = bars[i].close;
      }
    }
  }
  close(bars.size() - 1);
  return out;
}

Marlin::StatisticsValues runCross(IndicatorBarSource *bars, int fast, int slow, bool allowShort, int lots,
                                  double commission) {
  auto r = makeRunner(bars, commission);
  r->free(r->initialize(nullptr, nullptr));
  Ondrel::IStrategy *ma = r->getStrategies()->getStrategy("MACross");
  Ondrel::IIndicatorParameters *v = ma->createParameters();
  v->getParameter("FastPeriod")->setInteger(fast);
  v->getParameter("SlowPeriod")->setInteger(slow);
  v->getParameter("AllowShort")->setBool(allowShort);
  v->getParameter("Lots")->setInteger(lots);
  std::string e;
  EXPECT_TRUE(r->startBacktester(ma, nullptr, v, false, e)) << e;
  runToEnd(*r);
  return r->statistics();
}

TEST(MACross, MatchesPlainRecomputation) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 11, .bars = 3000}));
  struct Case {
    int fast, slow;
    bool allowShort;
    int lots;
    double commission;
  } cases[] = {{3, 12, true, 1, 0}, {10, 40, false, 2, 1.5}, {7, 25, true, 5, 0.5}, {1, 2, true, 1, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fast << "/" << c.slow);
    const auto got = runCross(bars.get(), c.fast, c.slow, c.allowShort, c.lots, c.commission);
    const Reference want =
        referenceCross(bars->bars(), c.fast, c.slow, c.allowShort, c.lots, 1000, c.commission);
    EXPECT_GT(want.trades, 5);
    EXPECT_EQ(got.tradeCount, want.trades);
    EXPECT_NEAR(got.finalBalance, want.balance, 1e-6);
    EXPECT_EQ(got.tickSimulated, 3000);
    EXPECT_EQ(got.profitableTrades + got.lossTrades <= got.tradeCount, true);
    EXPECT_NEAR(got.totalProfit - got.totalLoss, want.balance - 10000, 1e-6);
  }
}

TEST(BuiltinStrategies, AllTradeOnSyntheticData) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 5, .bars = 20000}));
  for (const char *id : {"MACross", "RSIReversion", "ChannelBreakout"}) {
    SCOPED_TRACE(id);
    auto r = makeRunner(bars.get());
    r->free(r->initialize(nullptr, nullptr));
    std::string e;
    ASSERT_TRUE(r->startBacktester(r->getStrategies()->getStrategy(id), nullptr, nullptr, false, e)) << e;
    runToEnd(*r);
    EXPECT_GT(r->statistics().tradeCount, 10);
    EXPECT_NE(r->statistics().finalBalance, 10000);
  }
}

TEST(HistoryLoaderCore, KeepsMinuteSourcesPerInstrumentWithTheirReferences) {
  SourcePtr bid(IndicatorBarSource::synthetic({.seed = 3, .bars = 10}));
  SourcePtr ask(IndicatorBarSource::synthetic({.seed = 4, .bars = 10}));
  SourcePtr shortAsk(IndicatorBarSource::synthetic({.seed = 4, .bars = 9}));
  SourcePtr empty(IndicatorBarSource::fromBars({}));
  BacktestRunner runner(-7, 1, 1, false, nullptr, nullptr);
  Vasket::HistoryLoaderCore *core = Vasket::HistoryLoaderCore::create();
  core->setTradingDay(-7, 1);
  core->setHost(runner.getHost());
  EXPECT_EQ(core->getHost(), runner.getHost());
  EXPECT_EQ(core->tradingDayFirst(), -7);
  EXPECT_EQ(core->tradingDaySecond(), 1);

  EXPECT_TRUE(core->addMinuteSource(0, bid.get(), ask.get()));
  EXPECT_TRUE(core->addMinuteSource(2, ask.get(), nullptr));
  struct Case {
    int instrument;
    IndicatorBarSource *bid, *ask;
  } refused[] = {
      {0, bid.get(), nullptr},        // taken already
      {-1, bid.get(), nullptr},       // no such number
      {1, nullptr, nullptr},          // no bid bars
      {1, empty.get(), nullptr},      // no bars at all
      {1, bid.get(), shortAsk.get()}, // ask bars that do not match
  };
  for (const Case &c : refused) {
    EXPECT_FALSE(core->addMinuteSource(c.instrument, c.bid, c.ask)) << c.instrument;
  }
  EXPECT_EQ(core->getBidSource(0), bid.get());
  EXPECT_EQ(core->getAskSource(0), ask.get());
  EXPECT_EQ(core->getBidSource(2), ask.get());
  EXPECT_EQ(core->getAskSource(2), nullptr);
  EXPECT_EQ(core->getBidSource(1), nullptr);
  // The core holds a reference of each source it kept, none of the others.
  EXPECT_EQ(bid->addRef(), 3u);
  bid->release();
  EXPECT_EQ(ask->addRef(), 4u);
  ask->release();
  EXPECT_EQ(shortAsk->addRef(), 2u);
  shortAsk->release();

  core->clear();
  EXPECT_EQ(core->getBidSource(0), nullptr);
  EXPECT_EQ(core->getHost(), nullptr);
  EXPECT_EQ(bid->addRef(), 2u);
  bid->release();
  EXPECT_TRUE(core->addMinuteSource(0, bid.get(), nullptr));
  core->release(); // gives the source back: ASan reports a leak otherwise
  EXPECT_EQ(bid->addRef(), 2u);
  bid->release();
}

TEST(BacktestRunner, RunnersOnThreadsAreIndependent) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 9, .bars = 5000}));
  const int pairs[][2] = {{3, 20}, {5, 30}, {8, 50}, {13, 60}};
  double expected[4];
  for (int i = 0; i < 4; ++i) {
    expected[i] = runCross(bars.get(), pairs[i][0], pairs[i][1], true, 1, 1).finalBalance;
  }
  double got[2][4];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 4; ++i) {
        got[t][i] = runCross(bars.get(), pairs[i][0], pairs[i][1], true, 1, 1).finalBalance;
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[t][i], expected[i]);
    }
  }
}

} // namespace
