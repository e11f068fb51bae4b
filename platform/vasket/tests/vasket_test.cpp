/*
 * Tests BacktestRunner and HistoryLoaderCore end to end, on small hand-made bar sources or on
 * synthetic ones. A typical setup creates one 10000 USD account and one EURUSD instrument, hands
 * initialize()'s result back to free(), starts a strategy, then calls simulateTick or
 * simulateTicks until they return false or fewer ticks; figures are read through statistics(),
 * getStatistics(), position(), balance() and entryPrice(). ScriptStrategy places exact orders per
 * bar, and referenceCross recomputes MACross plainly. The bar-loop tests run each setup once with
 * useBarLoops(true) and once without, flattening what note() reads into bit patterns that must
 * match exactly.
 */
#include "Vasket/BacktestRunner.h"
#include "Vasket/HistoryLoaderCore.h"

#include "golden_cases.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using Marlin::Bar;
using Marlin::IndicatorBarSource;
using Vasket::BacktestRunner;

namespace {

// Sources are handed back with release() rather than deleted, as the reference counts in the
// HistoryLoaderCore test show, so SourcePtr holds the test's own reference.
struct SourceDeleter {
  void operator()(IndicatorBarSource *s) const { s->release(); }
};
using SourcePtr = std::unique_ptr<IndicatorBarSource, SourceDeleter>;

// Ask bars that close `offset` above the bid's closes, the rest as the bid's.
SourcePtr askAbove(const IndicatorBarSource &bid, double offset) {
  // Copy of the bid bars: only close moves, so every other field stays the bid's and the two
  // sources line up bar for bar.
  std::vector<Bar> askBars = bid.bars();
  for (Bar &b : askBars) {
    b.close += offset;
  }
  return SourcePtr(IndicatorBarSource::fromBars(askBars));
}

// A strategy that runs a fixed action per bar index, for exact checks of
// fills and figures.
class ScriptStrategy : public Ondrel::IStrategy {
public:
  using Action = std::function<void(Ondrel::IOrderSink &)>;
  // script_ maps the index of an onBar call, counted from 0, to the orders to place on that call.
  explicit ScriptStrategy(std::map<std::size_t, Action> script) : script_(std::move(script)) {}
  const char *getId() const override { return "Script"; }
  const char *getDescription() const override { return "test script"; }
  Ondrel::IIndicatorParameters *createParameters() const override {
    return Ondrel::IndicatorParameters::create();
  }
  // Each logic points at script_ rather than copying it, so the ScriptStrategy must outlive every
  // backtest started from it. The parameters and the error text are not used.
  Ondrel::IStrategyLogic *createLogic(const Ondrel::IIndicatorParameters &, std::string &) const override {
    struct Logic : Ondrel::IStrategyLogic {
      const std::map<std::size_t, Action> *script;
      // Counts onBar calls and is advanced even on bars without an action, so key 0 is the first
      // bar simulated and key k the bar k later.
      std::size_t i = 0;
      void onBar(const Bar &, Ondrel::IOrderSink &orders) override {
        auto it = script->find(i++);
        if (it != script->end()) {
          // Whatever the action throws leaves onBar unhandled; the runner turns it into the
          // backtest's error text, as StrategyThatThrowsEndsTheBacktestWithItsText checks.
          it->second(orders);
        }
      }
    };
    auto *l = new Logic();
    l->script = &script_;
    return l;
  }
  const char *const *getIndicators() const override {
    // Static, so the returned array stays valid after the call; the leading nullptr ends an empty
    // list of indicators.
    static const char *const none[] = {nullptr};
    return none;
  }

private:
  std::map<std::size_t, Action> script_;
};

// Runner with one account "main" of 10000 USD and one EURUSD instrument: point 0.0001, 5 digits,
// no extra spread and no ask source, so buys fill at the close plus the bar's spread. Setup
// failures are EXPECTs, so a broken setup is reported and the runner is still returned.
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

// A normal end leaves error empty, so a non-empty text means a tick failed. ASSERT here ends only
// this helper, not the calling test.
void runToEnd(BacktestRunner &r) {
  std::string error;
  while (r.simulateTick(error)) {
  }
  ASSERT_EQ(error, "");
}

TEST(BacktestRunner, FillsAtBidAndAskWithCommissionAndMarksEquity) {
  // Flat bars with spread 0.01, so each ask is the close plus 0.01.
  SourcePtr bars(IndicatorBarSource::fromBars({{0, 1.0, 1.0, 1.0, 1.0, 0.01},
                                               {60, 1.1, 1.1, 1.1, 1.1, 0.01},
                                               {120, 1.2, 1.2, 1.2, 1.2, 0.01},
                                               {180, 1.05, 1.05, 1.05, 1.05, 0.01}}));
  // Keys are onBar call numbers: buy 1 lot at bar 0, close it at bar 2, then sell 2 lots at bar 3,
  // left open for the end to close.
  ScriptStrategy script({{0, [](Ondrel::IOrderSink &o) { o.buy(1); }},
                         {2, [](Ondrel::IOrderSink &o) { o.closePosition(); }},
                         {3, [](Ondrel::IOrderSink &o) { o.sell(2); }}});
  // Commission 2.0, with the default contract of 1000 and 10 lots at most.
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
  // Closing the long at bar 2 leaves equity at 10186. Both falls of 28 run from there down to the
  // final 10158, after the short's loss.
  EXPECT_NEAR(s->getMaxEquity(), 10186, 1e-9);
  EXPECT_NEAR(s->getMaxFallEquity(), 28, 1e-9);
  EXPECT_NEAR(s->getMaxFallBalance(), 28, 1e-9);
  // getStatistics hands out a counted snapshot, which the test gives back.
  s->release();
}

TEST(BacktestRunner, StrategyThatThrowsEndsTheBacktestWithItsText) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 100}));
  // Bars 0 to 4 tick normally; the sixth call runs the throwing action.
  ScriptStrategy script({{5, [](Ondrel::IOrderSink &) { throw std::runtime_error("boom"); }}});
  auto r = makeRunner(bars.get());
  std::string error;
  ASSERT_TRUE(r->startBacktester(&script, nullptr, nullptr, false, error));
  int ticks = 0;
  while (r->simulateTick(error)) {
    ++ticks;
  }
  // Five successful ticks; the failing call is not counted.
  EXPECT_EQ(ticks, 5);
  EXPECT_NE(error.find("Script"), std::string::npos);
  EXPECT_NE(error.find("boom"), std::string::npos);
  // After the failure the runner stays stopped and writes the same text again on each call, even
  // into an emptied string.
  error.clear();
  EXPECT_FALSE(r->simulateTick(error));
  EXPECT_NE(error.find("boom"), std::string::npos);
}

TEST(BacktestRunner, RefusesBadSetup) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 10}));
  SourcePtr shortAsk(IndicatorBarSource::synthetic({.seed = 3, .bars = 9}));
  // No account and no instrument yet; every setup call below is checked against these empty lists.
  BacktestRunner r(0, 0, 0, false, nullptr, nullptr);
  std::string e;
  EXPECT_FALSE(r.createAccount("", "USD", 100, false, e));
  EXPECT_EQ(e, "account name is empty");
  // (e.clear(), e) empties e and passes it on, so each refusal has to write its own text. Deposits
  // of 0 and NaN are refused like an empty name.
  EXPECT_FALSE(r.createAccount("a", "USD", 0, false, (e.clear(), e)));
  EXPECT_FALSE(r.createAccount("a", "USD", NAN, false, (e.clear(), e)));
  EXPECT_TRUE(r.createAccount("a", "USD", 100, false, (e.clear(), e)));
  // A second account under a taken name is refused once the first one exists.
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
  // Each entry breaks one rule: empty symbol, point 0, 11 digits, contract -1, 0 lots, commission
  // -1, no bid bars, or 9 ask bars against 10 bid bars. Only the empty symbol's text is pinned;
  // the others need only be non-empty.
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
  // Without startBacktester a tick fails and says why.
  EXPECT_FALSE(r.simulateTick(e));
  EXPECT_FALSE(e.empty());
  // No instrument yet.
  Vasket::InitErrors *errors = r.initialize(nullptr, nullptr);
  // initialize reports no errors even with no instrument; the refusal comes only at
  // startBacktester.
  EXPECT_EQ(errors->size(), 0);
  r.free(errors);
  e.clear();
  EXPECT_FALSE(r.startBacktester(r.getStrategies()->getStrategy("MACross"), nullptr, nullptr, false, e));
  EXPECT_EQ(e, "no instrument");
  EXPECT_TRUE(
      r.addInstrument("X", "USD", nullptr, nullptr, 0.0001, 5, 1000, 1, 0, 0, bars.get(), nullptr, e));
  // Once X exists, the same symbol is refused with its own text.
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
  // Succeeds although e still holds the duplicate's text.
  EXPECT_TRUE(
      r.addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, 1000, 1, 0, 0, bars.get(), nullptr, e))
      << e;
  // initialize's result goes straight back to free, as before every start in these tests.
  r.free(r.initialize(nullptr, nullptr));
  ASSERT_TRUE(r.startBacktester(r.getStrategies()->getStrategy("MACross"), nullptr, nullptr, false, e)) << e;
  e = "left over";
  // Each tick gets the left-over text, and a normal end must empty it.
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
    // Empty script: only the missing default parameters set this strategy apart.
    NoDefaults() : ScriptStrategy({}) {}
    Ondrel::IIndicatorParameters *createParameters() const override { return nullptr; }
  } strategy;
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 20}));
  auto r = makeRunner(bars.get());
  std::string e;
  EXPECT_FALSE(r->startBacktester(&strategy, nullptr, nullptr, false, e));
  // The refusal names the strategy by its id.
  EXPECT_NE(e.find("Script"), std::string::npos) << e;
}

TEST(BacktestRunner, StartTimeAndParameterChecks) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 100}));
  auto r = makeRunner(bars.get());
  r->free(r->initialize(nullptr, nullptr));
  Ondrel::IStrategy *ma = r->getStrategies()->getStrategy("MACross");
  Ondrel::IIndicatorParameters *values = ma->createParameters();
  // SlowPeriod 0 is out of range, so the start is refused and the text names the parameter.
  values->getParameter("SlowPeriod")->setInteger(0);
  std::string e;
  EXPECT_FALSE(r->startBacktester(ma, nullptr, values, false, e)); // the runner owns values now
  EXPECT_NE(e.find("SlowPeriod"), std::string::npos) << e;

  auto r2 = makeRunner(bars.get());
  e.clear();
  // Month 13 is no date, so the start time is refused.
  EXPECT_FALSE(r2->startBacktester(ma, "2024-13-01 00:00", nullptr, false, e));
  auto r3 = makeRunner(bars.get());
  e.clear();
  ASSERT_TRUE(r3->startBacktester(ma, "2024-01-01 01:00", nullptr, false, e)) << e;
  runToEnd(*r3);
  EXPECT_EQ(r3->statistics().tickSimulated, 40); // bars 60..99
}

// The crossover rules written plainly: averages recomputed from scratch.
struct Reference {
  // Balance after every closed trade, from a start of 10000.
  double balance = 10000;
  int trades = 0;
};
// Crossover rules written out. The sign of fast mean minus slow mean is tracked; nothing trades on
// the first sign seen, and each later change closes the open position and opens the new side (a
// short only with allowShort). Longs buy at close plus spread and sell at the close, shorts the
// other way round; each trade pays the commission per lot on both sides. Whatever is still open is
// closed at the last bar.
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
    // A short is bought back at close plus spread, as the runner fills with no ask bars and no
    // extra spread.
    const double exit = pos > 0 ? bars[i].close : bars[i].close + bars[i].spread;
    const double move = pos > 0 ? exit - entry : entry - exit;
    // Example: 2 lots long from 1.1010 out at 1.1050 with commission 1.5 add 0.004 x 2 x 1000 - 2
    // x 1.5 x 2 = 8 - 6 = 2.
    out.balance += move * std::abs(pos) * contract - 2 * commission * std::abs(pos);
    ++out.trades;
    pos = 0;
  };
  // Plain mean of the n closes ending at bar i; the skip below keeps i - k from going below 0.
  auto mean = [&](std::size_t i, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) {
      s += bars[i - static_cast<std::size_t>(k)].close;
    }
    return s / n;
  };
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Skips until both averages have a full window: with 3/12 the first bar used is index 11.
    if (i + 1 < static_cast<std::size_t>(std::max(fast, slow))) {
      continue;
    }
    const double d = mean(i, fast) - mean(i, slow);
    const int sig = d > 0 ? 1 : (d < 0 ? -1 : 0);
    // A zero difference or an unchanged sign is no signal; last keeps the previous nonzero sign
    // across zero bars.
    if (sig == 0 || sig == last) {
      continue;
    }
    const bool first = last == 0;
    last = sig;
    // The first sign only sets the starting side; trading begins at the first change after it.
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
        // With allowShort false, a downward cross only closes the long, leaving no position until
        // the next upward cross.
        entry = bars[i].close;
      }
    }
  }
  // The open position is closed at the last bar, as the runner closes positions at the end (see
  // RunsOfTicksEndLikeSingleTicks).
  close(bars.size() - 1);
  return out;
}

// Runs MACross with the given periods, side rule, lots and commission on a fresh runner. The
// figures are returned by value, so they outlive the runner.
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
    // Guards against a combination that hardly trades, which would match trivially.
    EXPECT_GT(want.trades, 5);
    EXPECT_EQ(got.tradeCount, want.trades);
    EXPECT_NEAR(got.finalBalance, want.balance, 1e-6);
    EXPECT_EQ(got.tickSimulated, 3000);
    // Profitable plus losing trades can never exceed all trades.
    EXPECT_EQ(got.profitableTrades + got.lossTrades <= got.tradeCount, true);
    // Profit less loss must equal the change of balance, checked here against the reference's.
    EXPECT_NEAR(got.totalProfit - got.totalLoss, want.balance - 10000, 1e-6);
  }
}

// Each built-in strategy with its default parameters must trade more than ten times over 20000
// bars and end away from the 10000 deposit.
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
  // create() gives a core that the test gives back with release() at the end.
  Vasket::HistoryLoaderCore *core = Vasket::HistoryLoaderCore::create();
  core->setTradingDay(-7, 1);
  core->setHost(runner.getHost());
  EXPECT_EQ(core->getHost(), runner.getHost());
  EXPECT_EQ(core->tradingDayFirst(), -7);
  EXPECT_EQ(core->tradingDaySecond(), 1);

  // Instrument 0 takes bid and ask, and instrument 2 takes ask as its bid, so ask is kept twice.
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
  // Refused sources are not kept; shortAsk's count below shows that no reference was taken.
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
  // 4 for ask: its own reference, the core's two (ask of 0, bid of 2) and the probe.
  EXPECT_EQ(ask->addRef(), 4u);
  ask->release();
  // 2: its own reference and the probe, since every attempt with it was refused.
  EXPECT_EQ(shortAsk->addRef(), 2u);
  shortAsk->release();

  // clear drops every kept source and the host.
  core->clear();
  EXPECT_EQ(core->getBidSource(0), nullptr);
  EXPECT_EQ(core->getHost(), nullptr);
  // Back to 2, so clear gave the core's reference on bid back.
  EXPECT_EQ(bid->addRef(), 2u);
  bid->release();
  EXPECT_TRUE(core->addMinuteSource(0, bid.get(), nullptr));
  core->release(); // gives the source back: ASan reports a leak otherwise
  // Again 2 after the re-add, so releasing the core gave its reference back.
  EXPECT_EQ(bid->addRef(), 2u);
  bid->release();
}

TEST(BacktestRunner, RunnersOnThreadsAreIndependent) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 9, .bars = 5000}));
  const int pairs[][2] = {{3, 20}, {5, 30}, {8, 50}, {13, 60}};
  double expected[4];
  for (int i = 0; i < 4; ++i) {
    // Reference balances computed on this thread before any other thread starts.
    expected[i] = runCross(bars.get(), pairs[i][0], pairs[i][1], true, 1, 1).finalBalance;
  }
  double got[2][4];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // Each thread writes only its own row of got and shares the one bar source with the other
    // thread.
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
      // Exact comparison: running beside another runner must not change a single bit of a balance.
      EXPECT_EQ(got[t][i], expected[i]);
    }
  }
}

// ---- bar loops -------------------------------------------------------------

// A backtest as the tests below set it up: parameter values as texts.
struct Backtest {
  // Id of a built-in strategy, looked up in the runner's strategy list.
  const char *strategy;
  // Name and text pairs, each set through golden::setValue; parameters not listed keep their
  // defaults.
  std::vector<std::pair<std::string, std::string>> values;
  double commission = 0.5;
  double extraSpread = 0;
  int maxLots = 10;
  // Ask bars, or nullptr for none; the Backtest does not own them.
  IndicatorBarSource *ask = nullptr;
  // Start time as text; empty means no start time and is passed on as nullptr.
  std::string start = {};
};

// Builds the same account and instrument as makeRunner, but with the Backtest's commission, extra
// spread, lot limit and ask source. It picks the bar loop or the bar-by-bar path before anything
// else, then starts the strategy. Returns nullptr with error filled when the start is refused; the
// parameter set v goes to startBacktester either way, as in StartTimeAndParameterChecks.
std::unique_ptr<BacktestRunner> startSetup(const Backtest &s, IndicatorBarSource *bid, bool barLoops,
                                           std::string &error) {
  auto r = std::make_unique<BacktestRunner>(-7, 1, 1, false, nullptr, nullptr);
  r->useBarLoops(barLoops);
  EXPECT_TRUE(r->createAccount("main", "USD", 10000, false, error)) << error;
  EXPECT_TRUE(r->addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, 1000, s.maxLots, s.commission,
                               s.extraSpread, bid, s.ask, error))
      << error;
  r->free(r->initialize(nullptr, nullptr));
  Ondrel::IStrategy *strategy = r->getStrategies()->getStrategy(s.strategy);
  Ondrel::IIndicatorParameters *v = strategy->createParameters();
  for (const auto &[name, text] : s.values) {
    golden::setValue(v->getParameter(name.c_str()), text.c_str());
  }
  if (!r->startBacktester(strategy, s.start.empty() ? nullptr : s.start.c_str(), v, false, error)) {
    return nullptr;
  }
  return r;
}

// What a backtest showed: everything read at the chosen ticks, then the end.
struct Seen {
  // Flattened figures in note()'s order, 22 words per read.
  std::vector<std::uint64_t> reads;
  Marlin::StatisticsValues end;
  // Successful simulateTick calls; a failing call is not counted.
  int ticks = 0;
  // Start refusal or tick error; empty after a normal end.
  std::string error;
};

// Flattens one read into 64-bit words, so that whole vectors compare exactly. It writes 5 integers
// (the four counts, then the signed position, sign-extended so -1 stays distinct), 16 doubles as
// bit patterns (the 14 figures, then balance and entry price), and a getStatistics snapshot's
// final equity: 22 words in all, read through both ways the runner offers.
void note(std::vector<std::uint64_t> &out, const BacktestRunner &r) {
  const Marlin::StatisticsValues &v = r.statistics();
  for (int x : {v.tickSimulated, v.tradeCount, v.profitableTrades, v.lossTrades, r.position()}) {
    out.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
  }
  for (double x : {v.maxProfit, v.minProfit, v.totalProfit, v.maxLoss, v.minLoss, v.totalLoss, v.maxEquity,
                   v.minEquity, v.maxFallEquity, v.finalEquity, v.maxBalance, v.minBalance, v.maxFallBalance,
                   v.finalBalance, r.balance(), r.entryPrice()}) {
    out.push_back(std::bit_cast<std::uint64_t>(x));
  }
  Marlin::Statistics *snap = r.getStatistics();
  out.push_back(std::bit_cast<std::uint64_t>(snap->getFinalEquity()));
  snap->release();
}

// Ticks to the end, reading after the ticks that `readAt` picks.
Seen runSetup(const Backtest &s, IndicatorBarSource *bid, bool barLoops,
              const std::function<bool(int)> &readAt) {
  Seen seen;
  // A refused start returns with no reads and the error text set.
  auto r = startSetup(s, bid, barLoops, seen.error);
  if (r == nullptr) {
    return seen;
  }
  while (r->simulateTick(seen.error)) {
    ++seen.ticks;
    if (readAt(seen.ticks)) {
      note(seen.reads, *r);
    }
  }
  // One final read after the end, so every run gives at least one block of 22 words.
  note(seen.reads, *r);
  seen.end = r->statistics();
  return seen;
}

// Random combinations of every built-in strategy and instrument, each run
// through its bar loop and bar by bar (onBar), reading the figures after
// random ticks: both must show the same, to the bit, at every read.
TEST(BarLoops, DecideLikeBarByBarOverRandomCombinations) {
  // 3000 bid bars, with ask bars 0.00017 above their closes.
  SourcePtr bid(IndicatorBarSource::synthetic({.seed = 31, .bars = 3000}));
  SourcePtr ask = askAbove(*bid, 0.00017);
  // Fixed seed: the 90 combinations and their read ticks are the same on every run.
  std::mt19937 rng(2024);
  // Text of a whole number from lo to hi inclusive, taken as rng() modulo the size of the range.
  auto pick = [&](int lo, int hi) {
    return std::to_string(lo + static_cast<int>(rng() % unsigned(hi - lo + 1)));
  };
  auto flag = [&] { return rng() % 2 == 0 ? std::string("true") : std::string("false"); };
  int trades = 0;
  for (int k = 0; k < 90; ++k) {
    Backtest s;
    // k % 3 gives 30 combinations to each strategy.
    switch (k % 3) {
    case 0: {
      s.strategy = "MACross";
      const int fast = 1 + static_cast<int>(rng() % 30);
      // A braced list evaluates its elements left to right, so the rng() draws happen in a fixed
      // order under every compiler. SlowPeriod is drawn from fast + 1 to fast + 80, so no
      // combination falls under the refusal of FastPeriod >= SlowPeriod.
      s.values = {{"FastPeriod", std::to_string(fast)},
                  {"SlowPeriod", pick(fast + 1, fast + 80)},
                  {"AllowShort", flag()},
                  {"Price", std::vector<std::string>{"Close", "Median", "Typical"}[rng() % 3]},
                  {"StopLoss", std::vector<std::string>{"0", "0.0005", "0.002"}[rng() % 3]},
                  {"Lots", std::vector<std::string>{"1", "2", "5"}[rng() % 3]}};
      break;
    }
    case 1:
      s.strategy = "RSIReversion";
      s.values = {{"Period", pick(2, 40)},
                  {"Oversold", pick(10, 45)},
                  {"Overbought", pick(55, 90)},
                  {"AllowShort", flag()},
                  {"Exit", rng() % 2 == 0 ? "Middle" : "Opposite"}};
      break;
    default:
      s.strategy = "ChannelBreakout";
      s.values = {{"EntryPeriod", pick(2, 60)},
                  {"ExitPeriod", pick(1, 60)},
                  {"AllowShort", flag()},
                  {"Mode", rng() % 2 == 0 ? "Breakout" : "Fade"},
                  {"Lots", std::vector<std::string>{"1", "2", "5"}[rng() % 3]}};
    }
    // Each setting is an even draw, except the ask source (one in three) and the later start (one
    // in four).
    s.commission = rng() % 2 == 0 ? 0 : 0.5;
    s.extraSpread = rng() % 2 == 0 ? 0 : 0.0002;
    s.maxLots = rng() % 2 == 0 ? 3 : 10;
    s.ask = rng() % 3 == 0 ? ask.get() : nullptr;
    s.start = rng() % 4 == 0 ? "2024-01-01 07:13" : "";
    // Drawn once per combination, so the loop run and the plain run read after the same ticks.
    const unsigned readSeed = static_cast<unsigned>(rng());
    auto readAt = [readSeed](int tick) {
      // The unsigned multiply wraps modulo 2^32 instead of overflowing, so the pick is defined and
      // the same in both runs.
      return (static_cast<unsigned>(tick) * 2654435761u ^ readSeed) % 16 == 0;
    };
    SCOPED_TRACE(::testing::Message() << "combination " << k << " " << s.strategy);
    const Seen loop = runSetup(s, bid.get(), true, readAt);
    const Seen plain = runSetup(s, bid.get(), false, readAt);
    ASSERT_EQ(loop.error, "");
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(loop.ticks, plain.ticks);
    // More than 50 reads of 22 words, so the comparison does not rest on the final read alone.
    EXPECT_GT(loop.reads.size(), 22u * 50);
    // Equality of the whole vectors: every read must match to the bit.
    EXPECT_TRUE(loop.reads == plain.reads);
    trades += loop.end.tradeCount;
  }
  // More than 20 trades per combination on average, so the matches cover real trading.
  EXPECT_GT(trades, 90 * 20);
}

// Long averages hold positions for hundreds of bars, which the bar loop
// marks block by block and scans for the next cross block by block: the
// figures equal those of calling the strategy bar by bar.
TEST(BarLoops, LongAveragesDecideLikeBarByBar) {
  // 20000 bars, so averages up to 1000 bars long still leave room for trades.
  SourcePtr bid(IndicatorBarSource::synthetic({.seed = 77, .bars = 20000}));
  SourcePtr ask = askAbove(*bid, 0.00021);
  struct Row {
    const char *fast, *slow, *allowShort, *price, *lots;
    bool withAsk;
    double extraSpread;
  } rows[] = {
      {"1", "150", "true", "Close", "1", false, 0},    {"20", "300", "true", "Close", "1", false, 0.0003},
      {"60", "500", "false", "Median", "2", false, 0}, {"45", "240", "true", "Typical", "5", true, 0},
      {"7", "1000", "true", "Close", "2", true, 0},    {"200", "210", "true", "Median", "1", false, 0},
  };
  for (const Row &row : rows) {
    // Fields after values keep their defaults (commission 0.5, 10 lots, no start); the ask and the
    // extra spread are set per row.
    Backtest s{"MACross",
               {{"FastPeriod", row.fast},
                {"SlowPeriod", row.slow},
                {"AllowShort", row.allowShort},
                {"Price", row.price},
                {"Lots", row.lots}}};
    s.ask = row.withAsk ? ask.get() : nullptr;
    s.extraSpread = row.extraSpread;
    SCOPED_TRACE(::testing::Message()
                 << row.fast << "/" << row.slow << " " << row.price << " ask " << row.withAsk);
    // No reads between ticks: only the final read of each run is compared.
    auto never = [](int) { return false; };
    const Seen loop = runSetup(s, bid.get(), true, never);
    const Seen plain = runSetup(s, bid.get(), false, never);
    ASSERT_EQ(loop.error, "");
    EXPECT_EQ(loop.ticks, 20000);
    EXPECT_GT(loop.end.tradeCount, 5);
    EXPECT_TRUE(loop.reads == plain.reads);
  }
}

// Reading at every tick, at none, or after a long stretch without reading:
// the figures after a tick never depend on when they were read before.
TEST(BarLoops, ReadsBetweenTicksSeeExactlyTheTicksSoFar) {
  SourcePtr bid(IndicatorBarSource::synthetic({.seed = 8, .bars = 20000}));
  // A 3/9 crossover with the default commission.
  const Backtest s{"MACross", {{"FastPeriod", "3"}, {"SlowPeriod", "9"}}};
  // Reference run on the bar-by-bar path, read after every tick.
  const Seen every = runSetup(s, bid.get(), false, [](int) { return true; });
  ASSERT_EQ(every.ticks, 20000);
  // every holds 20000 tick reads plus the final one, so this divides out the words per read, 22
  // with note() as written.
  const std::size_t perRead = every.reads.size() / 20001;
  struct Pattern {
    const char *name;
    std::function<bool(int)> readAt;
  } patterns[] = {
      {"every tick", [](int) { return true; }},
      {"first ticks only", [](int t) { return t < 70; }},
      {"every 4099th", [](int t) { return t % 4099 == 0; }},
      {"late bursts", [](int t) { return (t > 9000 && t < 9100) || t > 19990; }},
  };
  for (const Pattern &p : patterns) {
    SCOPED_TRACE(p.name);
    const Seen seen = runSetup(s, bid.get(), true, p.readAt);
    std::vector<std::uint64_t> want;
    // Rebuilds what the bar-loop run should have read: for each picked tick t, its block at (t -
    // 1) x perRead in every, then the final block. Example: "every 4099th" picks 4099, 8198, 12297
    // and 16396.
    for (int t = 1; t <= 20000; ++t) {
      if (p.readAt(t)) {
        const auto from =
            every.reads.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(t) - 1) * perRead);
        want.insert(want.end(), from, from + static_cast<std::ptrdiff_t>(perRead));
      }
    }
    // The closing read must equal the final block of every.
    want.insert(want.end(), every.reads.end() - static_cast<std::ptrdiff_t>(perRead), every.reads.end());
    EXPECT_TRUE(seen.reads == want);
  }
}

TEST(BacktestRunner, RunsOfTicksEndLikeSingleTicks) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 1000}));
  // Channel breakout on 1000 bars, with entry period 12 and exit period 5.
  const Backtest s{"ChannelBreakout", {{"EntryPeriod", "12"}, {"ExitPeriod", "5"}}};
  std::string e;
  auto single = startSetup(s, bars.get(), true, e);
  runToEnd(*single);
  // Run lengths below, equal to and above the 1000 ticks. With 1000, the first call returns 1000
  // and a second returns 0; with 999, the calls give 999, then 1; with 5000, one call gives 1000.
  for (std::size_t run : {1u, 10u, 999u, 1000u, 5000u}) {
    SCOPED_TRACE(run);
    auto r = startSetup(s, bars.get(), true, e);
    std::size_t total = 0;
    // A left-over text must not survive a normal end.
    e = "left over";
    for (;;) {
      const std::size_t got = r->simulateTicks(run, e);
      total += got;
      if (got < run) {
        break;
      }
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(e, "");
    // Once finished, a run gives 0 ticks and a single tick gives false, both leaving e empty.
    EXPECT_EQ(r->simulateTicks(run, e), 0u);
    EXPECT_FALSE(r->simulateTick(e));
    EXPECT_EQ(e, "");
    EXPECT_EQ(r->position(), 0); // closed at the end
    // The figures must equal the single-tick run's byte for byte.
    EXPECT_EQ(std::memcmp(&r->statistics(), &single->statistics(), sizeof(Marlin::StatisticsValues)), 0);
  }
  // A strategy that fails: the run stops at its bar with the error.
  ScriptStrategy script({{5, [](Ondrel::IOrderSink &) { throw std::runtime_error("boom"); }}});
  auto r = makeRunner(bars.get());
  ASSERT_TRUE(r->startBacktester(&script, nullptr, nullptr, false, e));
  // Five ticks before the throwing bar, with e carrying the text.
  EXPECT_EQ(r->simulateTicks(100, e), 5u);
  EXPECT_NE(e.find("boom"), std::string::npos);
  // After a failure nothing more runs.
  EXPECT_EQ(r->simulateTicks(100, e), 0u);
  // Not started: nothing to run.
  BacktestRunner idle(0, 0, 0, false, nullptr, nullptr);
  e.clear();
  // A runner that was never started gives 0 ticks and names the reason.
  EXPECT_EQ(idle.simulateTicks(10, e), 0u);
  EXPECT_EQ(e, "the backtest has not been started");
}

// FastPeriod >= SlowPeriod: started, then the first tick fails with the
// reason, so that the combination gives no result; nothing was simulated.
TEST(BacktestRunner, ARefusedCombinationFailsAtTheFirstTick) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 3, .bars = 500}));
  for (bool barLoops : {true, false}) {
    SCOPED_TRACE(barLoops);
    std::string e;
    // FastPeriod 30 equals SlowPeriod 30, yet the start itself succeeds.
    auto r = startSetup({"MACross", {{"FastPeriod", "30"}, {"SlowPeriod", "30"}}}, bars.get(), barLoops, e);
    ASSERT_NE(r, nullptr) << e;
    const std::string want = "strategy 'MACross' refused the combination: FastPeriod (30) must be below "
                             "SlowPeriod (30)";
    EXPECT_FALSE(r->simulateTick(e));
    EXPECT_EQ(e, want);
    e.clear();
    // The text comes back on every later call, even into a cleared string.
    EXPECT_FALSE(r->simulateTick(e));
    EXPECT_EQ(e, want);
    EXPECT_EQ(r->simulateTicks(10, e), 0u);
    // No tick was counted and nothing traded.
    EXPECT_EQ(r->statistics().tickSimulated, 0);
    EXPECT_EQ(r->statistics().tradeCount, 0);
  }
}

// A short position is bought back at the ask, so its stop loss measures the
// ask: with an extra spread or ask bars the stop fires as soon as the ask is
// that far above the entry. MACross(1, 2) goes short at bar 2 (bid 1.0) and
// keeps still while the close does not move; at bar 3 the bar's spread
// widens to 0.0003, a stop of 0.0005 is reached only when the ask also has
// an extra 0.0003 above the bid plus spread.
TEST(MACross, ShortStopLossMeasuresTheAskItIsBoughtBackAt) {
  // Spread is 0.0001 except bar 3's 0.0003, and the closes no longer change after bar 2.
  const std::vector<Bar> bidBars = {{0, 1.0, 1.0, 1.0, 1.0, 0.0001},
                                    {60, 1.1, 1.1, 1.1, 1.1, 0.0001},
                                    {120, 1.0, 1.0, 1.0, 1.0, 0.0001},
                                    {180, 1.0, 1.0, 1.0, 1.0, 0.0003},
                                    {240, 1.0, 1.0, 1.0, 1.0, 0.0001}};
  // Ask bars at close plus spread, with bar 3 raised to 1.0006 afterwards.
  std::vector<Bar> askBars = bidBars;
  for (Bar &b : askBars) {
    b.close += b.spread;
  }
  askBars[3].close = 1.0006;
  SourcePtr bid(IndicatorBarSource::fromBars(bidBars));
  SourcePtr ask(IndicatorBarSource::fromBars(askBars));
  struct Case {
    const char *name;
    double extra;
    IndicatorBarSource *ask;
    bool stoppedAtBar3;
    double exit; // where the short is bought back
  } cases[] = {
      {"extra spread", 0.0003, nullptr, true, 1.0 + 0.0003 + 0.0003},
      {"ask bars", 0, ask.get(), true, 1.0006},
      {"neither: the stop is not reached", 0, nullptr, false, 1.0 + 0.0001},
  };
  // Trace of bar 3, with entry 1.0 and stop 0.0005. With extra spread the ask is 1.0 + 0.0003 +
  // 0.0003 = 1.0006, and with ask bars it is 1.0006: both are 0.0006 above the entry, so the short
  // is bought back. With neither the ask is 1.0003, short of the stop, and the short lasts until
  // bar 4's close at 1.0001.
  for (const Case &c : cases) {
    for (bool barLoops : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (barLoops ? ", bar loop" : ", bar by bar"));
      // Aggregate order: strategy, values, commission 0, extra spread c.extra, 10 lots, ask source
      // c.ask.
      Backtest s{"MACross", {{"FastPeriod", "1"}, {"SlowPeriod", "2"}, {"StopLoss", "0.0005"}},
                 0,         c.extra,
                 10,        c.ask};
      std::string e;
      auto r = startSetup(s, bid.get(), barLoops, e);
      ASSERT_NE(r, nullptr) << e;
      // Bars 0 to 2: bar 1's close of 1.1 lies above the slow average of 1.05, and bar 2's 1.0
      // below it, which opens the short.
      for (int bar = 0; bar < 3; ++bar) {
        ASSERT_TRUE(r->simulateTick(e));
      }
      EXPECT_EQ(r->position(), -1);
      EXPECT_DOUBLE_EQ(r->entryPrice(), 1.0);
      ASSERT_TRUE(r->simulateTick(e)); // bar 3
      EXPECT_EQ(r->position(), c.stoppedAtBar3 ? 0 : -1);
      runToEnd(*r);
      EXPECT_EQ(r->statistics().tradeCount, 1);
      // One trade with no commission: the extra-spread case ends at 10000 + (1.0 - 1.0006) x 1000
      // = 9999.4.
      EXPECT_NEAR(r->statistics().finalBalance, 10000 + (1.0 - c.exit) * 1000, 1e-9);
    }
  }
}

// Many runners on two threads over one source, with room for only a few of
// their indicator lines: lines are computed, shared and dropped while other
// threads read them, and every result is what one thread alone gets.
TEST(BacktestRunner, RunnersOnThreadsShareAndDropLinesSafely) {
  SourcePtr bars(IndicatorBarSource::synthetic({.seed = 17, .bars = 4000}));
  // The process-wide limit is saved here and restored once the threads finish.
  const std::size_t limit = IndicatorBarSource::seriesCacheLimit();
  // Room for five lines of one double per bar: 5 x 4000 x sizeof(double) bytes.
  IndicatorBarSource::setSeriesCacheLimit(5 * bars->size() * sizeof(double));
  std::vector<Backtest> setups;
  // 36 setups of three strategies with overlapping periods, needing more lines than the cache
  // holds.
  for (int k = 0; k < 12; ++k) {
    setups.push_back(
        {"MACross", {{"FastPeriod", std::to_string(2 + k % 4)}, {"SlowPeriod", std::to_string(20 + k)}}});
    setups.push_back({"RSIReversion", {{"Period", std::to_string(5 + k % 6)}}});
    setups.push_back({"ChannelBreakout", {{"EntryPeriod", std::to_string(10 + k)}, {"ExitPeriod", "7"}}});
  }
  auto balanceOf = [&](const Backtest &s) {
    std::string e;
    auto r = startSetup(s, bars.get(), true, e);
    // Runs in blocks of 512 until a short block marks the end.
    while (r->simulateTicks(512, e) == 512) {
    }
    return r->statistics().finalBalance;
  };
  // Balances of each setup run alone, before any thread starts.
  std::vector<double> alone;
  for (const Backtest &s : setups) {
    alone.push_back(balanceOf(s));
  }
  std::vector<double> got[2];
  std::thread team[2];
  for (int t = 0; t < 2; ++t) {
    team[t] = std::thread([&, t] {
      for (std::size_t i = 0; i < setups.size(); ++i) {
        // Thread 1 starts seven setups further along, so the two threads work on different setups
        // at the same time.
        got[t].push_back(balanceOf(setups[(i + static_cast<std::size_t>(t) * 7) % setups.size()]));
      }
    });
  }
  for (auto &th : team) {
    th.join();
  }
  // Restored before the checks, so that later tests see the previous limit.
  IndicatorBarSource::setSeriesCacheLimit(limit);
  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = 0; i < setups.size(); ++i) {
      EXPECT_EQ(got[t][i], alone[(i + static_cast<std::size_t>(t) * 7) % setups.size()]);
    }
  }
  // Once every runner is gone, the source keeps no more than the five lines the limit allows.
  EXPECT_LE(bars->keptSeries(), 5u);
}

} // namespace
