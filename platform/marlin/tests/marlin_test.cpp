/*
 * Tests bar files, synthetic bars, reference counting, running statistics, the shared series cache
 * and the ledger. The ledger tests compare bar-by-bar runs with block loops, replays and equity
 * folding, matching every figure to the bit.
 */
#include "Marlin/Bars.h"
#include "Marlin/Ledger.h"
#include "Marlin/Statistics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Marlin::Bar;
using Marlin::IndicatorBarSource;

namespace {

class TempDir : public ::testing::Test {
protected:
  // The directory name carries the process id and test name, so tests that run at once do not
  // share files; TearDown removes the directory with everything in it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("marlin_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string &name, const std::string &content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  fs::path dir_;
};

using BarFile = TempDir;

// Only the time is compared exactly here; the prices get a tolerance of 1e-6.
TEST_F(BarFile, RoundTripOfSyntheticBars) {
  Marlin::SyntheticSettings s;
  s.bars = 500;
  IndicatorBarSource *src = IndicatorBarSource::synthetic(s);
  const std::string path = (dir_ / "bars.csv").string();
  Marlin::writeCsv(path, src->bars());
  IndicatorBarSource *back = IndicatorBarSource::loadCsv(path);
  ASSERT_EQ(back->size(), src->size());
  for (std::size_t i = 0; i < src->size(); ++i) {
    EXPECT_EQ(back->at(i).time, src->at(i).time);
    EXPECT_NEAR(back->at(i).close, src->at(i).close, 1e-6);
    EXPECT_NEAR(back->at(i).high, src->at(i).high, 1e-6);
    EXPECT_NEAR(back->at(i).spread, src->at(i).spread, 1e-6);
  }
  back->release();
  src->release();
}

// Written bars read back exactly, also prices far below a millionth (a
// fixed number of decimals would round them to 0, which the reader refuses).
TEST_F(BarFile, WrittenBarsReadBackExactly) {
  // Times are 2024-01-01 00:00 and the two following minutes; exact equality holds only if
  // writeCsv writes the shortest round-trip text.
  const std::vector<Bar> bars = {
      {1704067200, 1.1234567891234567, 1.2, 1.0000000000000002, 1.15, 0.00012345678},
      {1704067260, 3e-7, 4.5e-7, 2.5e-7, 4e-7, 0},
      {1704067320, 151.123456789, 151.2, 150.9, 151.0, 0.015}};
  const std::string path = (dir_ / "exact.csv").string();
  Marlin::writeCsv(path, bars);
  IndicatorBarSource *back = IndicatorBarSource::loadCsv(path);
  ASSERT_EQ(back->size(), bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(back->at(i).time, bars[i].time);
    EXPECT_EQ(back->at(i).open, bars[i].open);
    EXPECT_EQ(back->at(i).high, bars[i].high);
    EXPECT_EQ(back->at(i).low, bars[i].low);
    EXPECT_EQ(back->at(i).close, bars[i].close);
    EXPECT_EQ(back->at(i).spread, bars[i].spread);
  }
  back->release();
}

TEST_F(BarFile, HeaderCommentsAndBlankLinesAreSkipped) {
  // The first data line is a valid leap day ending in CRLF; the second adds spaces around a field
  // and at the line end, which trim removes.
  const std::string path = write("ok.csv", "# EURUSD minute bars\n"
                                           "time,open,high,low,close,spread\n"
                                           "\n"
                                           "2024-02-29 23:59,1.1,1.2,1.0,1.15,0.0001\r\n"
                                           "2024-03-01 00:00, 1.15 ,1.16,1.14,1.14,0  \n");
  IndicatorBarSource *src = IndicatorBarSource::loadCsv(path);
  ASSERT_EQ(src->size(), 2u);
  EXPECT_EQ(Marlin::formatTime(src->at(0).time), "2024-02-29 23:59");
  EXPECT_EQ(src->at(1).time - src->at(0).time, 60);
  EXPECT_DOUBLE_EQ(src->at(1).open, 1.15);
  src->release();
}

// Spreadsheets save UTF-8 text with a byte-order mark in front.
TEST_F(BarFile, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  // The mark precedes a header, a comment, and then a data line directly, so every kind of first
  // line is covered.
  for (const char *first : {"time,open,high,low,close,spread\n", "# bars\n", ""}) {
    SCOPED_TRACE(first);
    const std::string path =
        write("bom.csv", std::string("\xEF\xBB\xBF") + first + "2024-01-01 00:00,1.1,1.2,1.0,1.15,0.0001\n");
    IndicatorBarSource *src = IndicatorBarSource::loadCsv(path);
    ASSERT_EQ(src->size(), 1u);
    EXPECT_EQ(Marlin::formatTime(src->at(0).time), "2024-01-01 00:00");
    src->release();
  }
}

TEST_F(BarFile, BadLineNamesFileAndLine) {
  const std::string good = "2024-01-01 00:00,1.1,1.2,1.0,1.15,0.0001\n";
  struct Case {
    const char *line;
    const char *reason;
  } cases[] = {
      {"2024-01-01 00:01,1.1,1.2,1.0,1.15", "expected 6 fields"},
      {"2024-01-01 00:01,1.1,1.2,1.0,1.15,0.1,7", "expected 6 fields"},
      {"2024-01-01 00:01,1.1,1.2,1.0,1.15,", "bad spread"},
      {"2024-13-01 00:01,1.1,1.2,1.0,1.15,0", "bad time"},
      {"2023-02-29 00:01,1.1,1.2,1.0,1.15,0", "bad time"},
      {"01.01.2024 00:01,1.1,1.2,1.0,1.15,0", "bad time"},
      {"2024-01-01 00:01,abc,1.2,1.0,1.15,0", "bad open"},
      {"2024-01-01 00:01,1.1,1.2x,1.0,1.15,0", "bad high"},
      {"2024-01-01 00:01,1.1,nan,1.0,1.15,0", "bad high"},
      {"2024-01-01 00:01,1.1,1.2,1.0,1.15,-0.1", "spread must not be negative"},
      {"2024-01-01 00:01,1.1,1.12,1.0,1.15,0", "do not enclose"},
      {"2024-01-01 00:01,1.1,1.2,1.11,1.15,0", "do not enclose"},
      {"2024-01-01 00:01,0,1.2,0,1.15,0", "positive"},
      {"2024-01-01 00:00,1.1,1.2,1.0,1.15,0", "does not increase"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path =
        write("bad.csv", "time,open,high,low,close,spread\n" + good + c.line + "\n" + good);
    try {
      IndicatorBarSource *src = IndicatorBarSource::loadCsv(path);
      src->release();
      ADD_FAILURE() << "loaded a bad file";
    } catch (const Marlin::BarFormatError &e) {
      EXPECT_EQ(e.line(), 3u);
      EXPECT_EQ(e.file(), path);
      EXPECT_NE(std::string(e.what()).find(path + ":3: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST_F(BarFile, MissingFileIsAnError) {
  EXPECT_THROW(IndicatorBarSource::loadCsv((dir_ / "none.csv").string()), std::runtime_error);
}

// Seeds 7 and 8 must differ in at least one close, while two runs of seed 7 must match exactly.
TEST(Synthetic, SameSeedSameBarsAndConsistentPrices) {
  Marlin::SyntheticSettings s;
  s.bars = 20000;
  s.seed = 7;
  IndicatorBarSource *a = IndicatorBarSource::synthetic(s);
  IndicatorBarSource *b = IndicatorBarSource::synthetic(s);
  s.seed = 8;
  IndicatorBarSource *c = IndicatorBarSource::synthetic(s);
  ASSERT_EQ(a->size(), 20000u);
  bool differs = false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const Bar &x = a->at(i);
    ASSERT_EQ(x.close, b->at(i).close);
    differs = differs || x.close != c->at(i).close;
    ASSERT_LE(x.low, std::min(x.open, x.close));
    ASSERT_GE(x.high, std::max(x.open, x.close));
    ASSERT_GT(x.low, 0);
    if (i > 0) {
      ASSERT_EQ(x.time - a->at(i - 1).time, 60);
    }
  }
  EXPECT_TRUE(differs);
  // Trending regimes move the price well beyond the noise of a random walk.
  double lo = a->at(0).close, hi = lo;
  for (const Bar &x : a->bars()) {
    lo = std::min(lo, x.close);
    hi = std::max(hi, x.close);
  }
  EXPECT_GT(hi - lo, 0.01);
  a->release();
  b->release();
  c->release();
}

TEST(BarSource, ReferenceCounting) {
  // The count starts at 1, so addRef gives 2, and the second release deletes the source.
  IndicatorBarSource *src = IndicatorBarSource::fromBars({Bar{0, 1, 1, 1, 1, 0}});
  EXPECT_EQ(src->addRef(), 2u);
  EXPECT_EQ(src->release(), 1u);
  EXPECT_EQ(src->release(), 0u); // destroyed; ASan reports a leak otherwise
}

TEST(TradeStatistics, MaxFallIsLargestPeakToTroughDrop) {
  Marlin::TradeStatistics st;
  st.start(100);
  // Trace: peak 110 then 80 gives a fall of 30; the later peak 150 then 130 gives only 20, so the
  // largest fall stays 30.
  for (double e : {110.0, 80.0, 150.0, 130.0, 140.0}) {
    st.onEquity(e);
  }
  const auto &v = st.values();
  EXPECT_DOUBLE_EQ(v.maxEquity, 150);
  EXPECT_DOUBLE_EQ(v.minEquity, 80);
  // 110 -> 80; the low comes before the high, so max - min (70) is no fall.
  EXPECT_DOUBLE_EQ(v.maxFallEquity, 30);
  EXPECT_DOUBLE_EQ(v.finalEquity, 140);
}

TEST(TradeStatistics, ProfitsAndLossesPerClosedTrade) {
  Marlin::TradeStatistics st;
  st.start(1000);
  // Trace of the balance: 1000, 1050, 1030, 1040, 1035, 1035, 935, 965; the 0 trade counts in
  // tradeCount but as neither profit nor loss.
  for (double pnl : {50.0, -20.0, 10.0, -5.0, 0.0, -100.0, 30.0}) {
    st.onTradeClosed(pnl);
  }
  Marlin::Statistics *s = st.snapshot();
  EXPECT_EQ(s->getTradeCount(), 7);
  EXPECT_EQ(s->getProfitableTrades(), 3);
  EXPECT_EQ(s->getLossTrades(), 3);
  EXPECT_DOUBLE_EQ(s->getMaxProfit(), 50);
  EXPECT_DOUBLE_EQ(s->getMinProfit(), 10);
  EXPECT_DOUBLE_EQ(s->getTotalProfit(), 90);
  EXPECT_DOUBLE_EQ(s->getMaxLoss(), 100);
  EXPECT_DOUBLE_EQ(s->getMinLoss(), 5);
  EXPECT_DOUBLE_EQ(s->getTotalLoss(), 125);
  EXPECT_DOUBLE_EQ(s->getFinalBalance(), 965);
  EXPECT_DOUBLE_EQ(s->getMaxBalance(), 1050);
  EXPECT_DOUBLE_EQ(s->getMinBalance(), 935);
  EXPECT_DOUBLE_EQ(s->getMaxFallBalance(), 115); // 1050 -> 935
  // The snapshot does not follow later changes.
  st.onTradeClosed(1);
  EXPECT_EQ(s->getTradeCount(), 7);
  s->release();
}

TEST(BarSource, ColumnsHoldTheBars) {
  IndicatorBarSource *src = IndicatorBarSource::synthetic({.seed = 4, .bars = 300});
  const Marlin::BarColumns &c = src->columns();
  ASSERT_EQ(c.size, 300u);
  for (std::size_t i = 0; i < c.size; ++i) {
    const Bar &b = src->at(i);
    ASSERT_EQ(c.time[i], b.time);
    ASSERT_EQ(c.open[i], b.open);
    ASSERT_EQ(c.high[i], b.high);
    ASSERT_EQ(c.low[i], b.low);
    ASSERT_EQ(c.close[i], b.close);
    ASSERT_EQ(c.spread[i], b.spread);
  }
  src->release();
}

// Series of a source: the limit is process-wide, so every test here puts
// it back.
class SeriesCache : public ::testing::Test {
protected:
  // The limit is saved before the test and put back in TearDown because setSeriesCacheLimit
  // affects every source in the process.
  void SetUp() override {
    limit_ = IndicatorBarSource::seriesCacheLimit();
    src_ = IndicatorBarSource::synthetic({.seed = 4, .bars = 1000});
  }
  void TearDown() override {
    src_->release();
    IndicatorBarSource::setSeriesCacheLimit(limit_);
  }
  // A series whose values say which key made them; counts its computations.
  Marlin::SeriesPtr ask(const std::string &key) {
    // Values are key.size() * 1000 + i, so "a" yields 1000 + i and "bb" yields 2000 + i, which
    // shows whose computation a series came from.
    return src_->series(key, [&](Marlin::Series &out) {
      ++computed[key];
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<double>(key.size() * 1000 + i);
      }
    });
  }
  std::size_t bytes() const { return src_->size() * sizeof(double); }

  std::size_t limit_ = 0;
  IndicatorBarSource *src_ = nullptr;
  std::map<std::string, int> computed;
};

TEST_F(SeriesCache, EachKeyIsComputedOnceAndShared) {
  Marlin::SeriesPtr a = ask("a");
  Marlin::SeriesPtr a2 = ask("a");
  Marlin::SeriesPtr bb = ask("bb");
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, bb);
  EXPECT_EQ(computed["a"], 1);
  EXPECT_EQ(computed["bb"], 1);
  ASSERT_EQ(a->size(), src_->size());
  EXPECT_EQ((*a)[7], 1007);
  EXPECT_EQ((*bb)[7], 2007);
  EXPECT_EQ(src_->keptSeries(), 2u);
  EXPECT_EQ(src_->keptSeriesBytes(), 2 * bytes());
}

TEST_F(SeriesCache, TheLeastRecentlyAskedGoesWhenTheLimitIsReached) {
  // Trace with stamps: a=1, b=2, a=3; c finds no room and drops b, the oldest. Then a=5, b=6 drops
  // c; a=7; asking c drops b and computes c a second time.
  IndicatorBarSource::setSeriesCacheLimit(2 * bytes());
  Marlin::SeriesPtr held = ask("a");
  ask("b");
  ask("a"); // "b" is now the least recently asked
  ask("c");
  EXPECT_EQ(src_->keptSeries(), 2u);
  EXPECT_LE(src_->keptSeriesBytes(), 2 * bytes());
  ask("a");
  EXPECT_EQ(computed["a"], 1);
  ask("b");
  EXPECT_EQ(computed["b"], 2); // dropped, so computed again; "c" made room
  ask("a");
  ask("c");
  EXPECT_EQ(computed["c"], 2);
  // A dropped series stays whole for whoever still holds it.
  IndicatorBarSource::setSeriesCacheLimit(bytes());
  ask("d");
  EXPECT_EQ(src_->keptSeries(), 1u);
  EXPECT_EQ((*held)[999], 1999);
}

TEST_F(SeriesCache, ASeriesBeyondTheLimitIsNotKept) {
  // One byte short of a series, so each ask computes a private copy and nothing is kept; a limit
  // of 0 behaves the same way.
  IndicatorBarSource::setSeriesCacheLimit(bytes() - 1);
  Marlin::SeriesPtr a = ask("a");
  Marlin::SeriesPtr a2 = ask("a");
  EXPECT_EQ(computed["a"], 2);
  EXPECT_EQ((*a2)[3], 1003);
  EXPECT_EQ(src_->keptSeries(), 0u);
  IndicatorBarSource::setSeriesCacheLimit(0);
  ask("a");
  EXPECT_EQ(computed["a"], 3);
}

TEST_F(SeriesCache, AFailedComputationKeepsNothing) {
  int calls = 0;
  auto failing = [&](Marlin::Series &) {
    ++calls;
    throw std::runtime_error("no memory for it");
  };
  // Each failing ask computes again, since a failure leaves the entry empty; the later successful
  // ask then keeps its result.
  EXPECT_THROW(src_->series("x", failing), std::runtime_error);
  EXPECT_THROW(src_->series("x", failing), std::runtime_error);
  EXPECT_EQ(calls, 2);
  Marlin::SeriesPtr x = ask("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ((*x)[0], 1000);
  EXPECT_EQ(ask("x"), x);
}

TEST_F(SeriesCache, ThreadsAskingAtOnceShareOneComputation) {
  // Room for 64 series while only 40 keys are asked, so nothing is evicted and each key must be
  // computed exactly once.
  IndicatorBarSource::setSeriesCacheLimit(64 * bytes());
  std::atomic<int> computations{0};
  std::vector<Marlin::SeriesPtr> got[4];
  std::vector<std::thread> team;
  for (int t = 0; t < 4; ++t) {
    team.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        const std::string key = "k" + std::to_string(k);
        // The yield widens the window in which other threads find the entry filling and wait.
        got[t].push_back(src_->series(key, [&](Marlin::Series &out) {
          computations.fetch_add(1);
          std::this_thread::yield();
          out.assign(out.size(), k);
        }));
      }
    });
  }
  for (std::thread &th : team) {
    th.join();
  }
  EXPECT_EQ(computations.load(), 40);
  for (int t = 1; t < 4; ++t) {
    EXPECT_EQ(got[t], got[0]);
  }
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ((*got[0][static_cast<std::size_t>(k)])[500], k);
  }
}

// ---- the ledger ----------------------------------------------------------

std::uint64_t bits(double v) {
  // Comparing bit patterns makes -0.0 and 0.0 different, which EXPECT_EQ on doubles would call
  // equal.
  return std::bit_cast<std::uint64_t>(v);
}

void expectSameFigures(const Marlin::StatisticsValues &a, const Marlin::StatisticsValues &b) {
  EXPECT_EQ(a.tickSimulated, b.tickSimulated);
  EXPECT_EQ(a.tradeCount, b.tradeCount);
  EXPECT_EQ(a.profitableTrades, b.profitableTrades);
  EXPECT_EQ(a.lossTrades, b.lossTrades);
  for (auto f : {&Marlin::StatisticsValues::maxProfit, &Marlin::StatisticsValues::minProfit,
                 &Marlin::StatisticsValues::totalProfit, &Marlin::StatisticsValues::maxLoss,
                 &Marlin::StatisticsValues::minLoss, &Marlin::StatisticsValues::totalLoss,
                 &Marlin::StatisticsValues::maxEquity, &Marlin::StatisticsValues::minEquity,
                 &Marlin::StatisticsValues::maxFallEquity, &Marlin::StatisticsValues::finalEquity,
                 &Marlin::StatisticsValues::maxBalance, &Marlin::StatisticsValues::minBalance,
                 &Marlin::StatisticsValues::maxFallBalance, &Marlin::StatisticsValues::finalBalance}) {
    EXPECT_EQ(bits(a.*f), bits(b.*f));
  }
}

// Random orders on 2000 bars, lot limit 3 (so that some are refused): on
// about 3 bars in 10, or (sparse) on about 6 in 1000, which leaves stretches
// of many bars held in one position.
struct Script {
  // Each order uses 0, 1 or 2 lots; the test
  // Ledger.FillsOrdersAtTheBarPricesAndRefusesBeyondTheLotLimit shows buy(bar, 0) being refused.
  explicit Script(unsigned seed, bool sparse = false) {
    std::mt19937 rng(seed);
    for (std::size_t bar = 0; bar < 2000; ++bar) {
      const unsigned roll = rng() % (sparse ? 500 : 10);
      if (roll < 3) {
        orders.push_back({bar, roll == 0 ? Marlin::OrderEvent::Buy
                               : roll == 1 ? Marlin::OrderEvent::Sell
                                           : Marlin::OrderEvent::Close,
                          static_cast<std::int32_t>(rng() % 3)});
      }
    }
  }
  std::vector<Marlin::OrderEvent> orders;
};

TEST(Ledger, FillsOrdersAtTheBarPricesAndRefusesBeyondTheLotLimit) {
  const double bid[] = {1.0, 1.2, 1.1, 1.3};
  const double ask[] = {1.01, 1.21, 1.11, 1.31};
  Marlin::Ledger l;
  // Deposit 1000, contract size 100, commission 0.5 per lot, at most 2 lots, prices indexed by
  // bar.
  l.start(1000, 100, 0.5, 2, bid, ask);
  EXPECT_FALSE(l.buy(0, 0));
  EXPECT_TRUE(l.buy(0, 1));
  EXPECT_TRUE(l.buy(1, 1)); // 2 lots at (1.01 + 1.21) / 2
  EXPECT_DOUBLE_EQ(l.entry(), 1.11);
  EXPECT_FALSE(l.buy(1, 1));
  EXPECT_EQ(l.position(), 2);
  l.mark(1);
  EXPECT_DOUBLE_EQ(l.statistics().values().finalEquity, 1000 + (1.2 - 1.11) * 2 * 100);
  // A sell against the long position closes it first, then goes short.
  EXPECT_TRUE(l.sell(2, 1));
  EXPECT_EQ(l.position(), -1);
  // The close of 2 lots at bid 1.1 loses (1.1 - 1.11) * 200; the 2 is 0.5 per lot for 2 lots on
  // both their fills.
  EXPECT_DOUBLE_EQ(l.balance(), 1000 + (1.1 - 1.11) * 2 * 100 - 2 * 0.5 * 2);
  l.close(3); // bought back at the ask
  // The short lot opened at bid 1.1 and bought back at ask 1.31 loses 21, plus 0.5 on each of its
  // 2 fills.
  EXPECT_DOUBLE_EQ(l.balance(), 1000 + (1.1 - 1.11) * 2 * 100 - 2 - (1.31 - 1.1) * 100 - 1);
  EXPECT_EQ(l.statistics().values().tradeCount, 2);
}

// A bar loop's view of the ledger, orders and bars in runs, gives the
// ledger's own figures; a replay of the logged orders from any earlier state
// rebuilds every later one.
TEST(Ledger, LoopAndReplayGiveTheFiguresOfPlainBars) {
  IndicatorBarSource *src = IndicatorBarSource::synthetic({.seed = 12, .bars = 2000});
  // The close column serves as the bid, and the ask is 0.0002 above it on every bar.
  const double *bid = src->columns().close;
  std::vector<double> ask(src->size());
  for (std::size_t i = 0; i < ask.size(); ++i) {
    ask[i] = bid[i] + 0.0002;
  }
  // Block extremes of both prices, so that the loop can mark whole blocks.
  std::vector<double> bidBlocks(ask.size()), askBlocks(ask.size());
  Marlin::blockExtremes(bid, ask.size(), bidBlocks.data());
  Marlin::blockExtremes(ask.data(), ask.size(), askBlocks.data());
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    const bool sparse = seed > 3;
    const Script script(seed, sparse);
    auto apply = [](auto &target, const Marlin::OrderEvent &e) {
      switch (e.kind) {
      case Marlin::OrderEvent::Buy:
        target.buy(e.bar, e.lots);
        break;
      case Marlin::OrderEvent::Sell:
        target.sell(e.bar, e.lots);
        break;
      case Marlin::OrderEvent::Close:
        target.close(e.bar);
        break;
      }
    };
    // Bar by bar, with the figures after each bar.
    Marlin::Ledger plain;
    plain.start(10000, 1000, 0.5, 3, bid, ask.data());
    std::vector<Marlin::StatisticsValues> after;
    std::size_t next = 0;
    for (std::size_t bar = 0; bar < 2000; ++bar) {
      for (; next < script.orders.size() && script.orders[next].bar == bar; ++next) {
        apply(plain, script.orders[next]);
      }
      plain.tick();
      plain.mark(bar);
      after.push_back(plain.statistics().values());
    }
    // The same through LedgerLoop: bars without orders in runs, with the
    // orders logged.
    Marlin::Ledger looped;
    looped.start(10000, 1000, 0.5, 3, bid, ask.data());
    // Only the sparse scripts get block extremes, so the dense ones run LedgerLoop without them.
    if (sparse) {
      looped.setExtremes(bidBlocks.data(), askBlocks.data());
    }
    std::vector<Marlin::OrderEvent> log;
    looped.setLog(&log);
    {
      Marlin::LedgerLoop l(looped);
      std::size_t bar = 0;
      for (const Marlin::OrderEvent &e : script.orders) {
        // Bars before this order's bar pass as a run; endBar closes a bar only after its last
        // order, so several orders on one bar share one tick and mark.
        l.endBars(bar, e.bar);
        bar = e.bar;
        apply(l, e);
        if (&e == &script.orders.back() || (&e)[1].bar != e.bar) {
          l.endBar(bar++);
        }
      }
      l.endBars(bar, 2000);
      l.finish();
    }
    expectSameFigures(looped.statistics().values(), after.back());
    // Every order that reached the ledger (a close with nothing open does
    // not), in order.
    EXPECT_LE(log.size(), script.orders.size());
    EXPECT_GT(log.size(), script.orders.size() / (sparse ? 4 : 2));
    // Replays from the start to a few points, and onwards from there.
    Marlin::Ledger replayed;
    replayed.start(10000, 1000, 0.5, 3, bid, ask.data());
    std::size_t at = 0, pos = 0;
    // Each replay continues from the previous stop, and the figures after bar to - 1 must match
    // the plain run at that bar.
    for (std::size_t to : {1u, 2u, 333u, 334u, 1500u, 2000u}) {
      pos = replayed.replay(log, pos, at, to);
      at = to;
      expectSameFigures(replayed.statistics().values(), after[to - 1]);
    }
    // At the end the replay has applied every logged event, and none are left over.
    EXPECT_EQ(pos, log.size());
  }
  src->release();
}

// Folding equities two at a time gives what adding them one by one gives,
// to the bit, whatever the length, the figures before, and the path.
TEST(Ledger, FoldedEquitiesAreTheFiguresOfOneByOne) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> step(-3, 3);
  for (int trial = 0; trial < 500; ++trial) {
    const std::size_t n = static_cast<std::size_t>(trial % 41);
    std::vector<double> equity(n);
    double e = 10000 + step(rng) * 100;
    for (double &x : equity) {
      e += step(rng) * (trial % 3 == 0 ? 0.001 : 10); // tiny and large moves
      x = e;
    }
    // a holds, in order, max equity, min equity, max fall and final equity, with a start that may
    // sit below or above the path.
    double a[4] = {10000 + step(rng) * 50, 9900 + step(rng), std::abs(step(rng)) * 20, 10000};
    double b[4] = {a[0], a[1], a[2], a[3]};
    Marlin::foldEquities(equity.data(), n, a[0], a[1], a[2], a[3]);
    for (double x : equity) {
      Marlin::addEquity(b[0], b[1], b[2], b[3], x);
    }
    for (int f = 0; f < 4; ++f) {
      ASSERT_EQ(bits(a[f]), bits(b[f])) << "trial " << trial << " figure " << f;
    }
  }
}

TEST(Ledger, BlockExtremesAreTheLowestAndHighestOfEachBlock) {
  constexpr std::size_t B = Marlin::kExtremeBlock;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> price(0.5, 2);
  for (std::size_t n : {std::size_t(1), B - 1, B, B + 1, 5 * B + 3}) {
    SCOPED_TRACE(n);
    // Two values per block, lowest then highest; the count rounds up, so a partial last block
    // counts too.
    const std::size_t blocks = (n + B - 1) / B;
    // For n of at least 2 the extremes fit in a buffer as long as the line, which is how the other
    // ledger tests size theirs.
    EXPECT_TRUE(n < 2 || 2 * blocks <= n); // a series of the line's length holds them
    std::vector<double> line(n), out(2 * blocks, -1);
    for (double &x : line) {
      x = price(rng);
    }
    Marlin::blockExtremes(line.data(), n, out.data());
    for (std::size_t b = 0; b * B < n; ++b) {
      const auto from = line.begin() + static_cast<std::ptrdiff_t>(b * B);
      const auto to = line.begin() + static_cast<std::ptrdiff_t>(std::min(n, b * B + B));
      EXPECT_EQ(out[2 * b], *std::min_element(from, to)) << "block " << b;
      EXPECT_EQ(out[2 * b + 1], *std::max_element(from, to)) << "block " << b;
    }
  }
}

// A position held over a long stretch, marked by LedgerLoop::endBars with
// block extremes, gives the figures of marking bar by bar: on prices that
// climb (a new peak in every block), fall, swing, or stand still, long and
// short, with one lot and several, from stretches that start and end
// anywhere within a block.
TEST(Ledger, MarkingWholeBlocksGivesTheFiguresOfBarByBar) {
  constexpr std::size_t n = 1500;
  struct Path {
    const char *name;
    std::function<double(std::size_t)> price;
  } paths[] = {
      {"climbing", [](std::size_t i) { return 1.0 + 0.0001 * double(i); }},
      {"falling", [](std::size_t i) { return 1.5 - 0.0001 * double(i); }},
      {"swinging", [](std::size_t i) { return 1.2 + 0.01 * std::sin(double(i) / 37.0) + 0.001 * std::sin(double(i)); }},
      {"flat", [](std::size_t) { return 1.25; }},
  };
  for (const Path &path : paths) {
    std::vector<double> bid(n), ask(n), bidBlocks(n), askBlocks(n);
    for (std::size_t i = 0; i < n; ++i) {
      bid[i] = path.price(i);
      ask[i] = bid[i] + 0.00013;
    }
    Marlin::blockExtremes(bid.data(), n, bidBlocks.data());
    Marlin::blockExtremes(ask.data(), n, askBlocks.data());
    for (bool buy : {true, false}) {
      for (int lots : {1, 3}) {
        for (std::size_t open : {std::size_t(0), std::size_t(5), std::size_t(16), std::size_t(333)}) {
          for (std::size_t close : {n - 1, n - 7, std::size_t(700)}) {
            SCOPED_TRACE(::testing::Message() << path.name << (buy ? " long " : " short ") << lots << " lots, "
                                              << open << ".." << close);
            auto order = [&](auto &target, std::size_t bar) {
              if (bar == open) {
                buy ? target.buy(bar, lots) : target.sell(bar, lots);
              } else if (bar == close) {
                target.close(bar);
              }
            };
            Marlin::Ledger plain;
            plain.start(10000, 1000, 0.5, 5, bid.data(), ask.data());
            for (std::size_t bar = 0; bar < n; ++bar) {
              order(plain, bar);
              plain.tick();
              plain.mark(bar);
            }
            Marlin::Ledger looped;
            looped.start(10000, 1000, 0.5, 5, bid.data(), ask.data());
            looped.setExtremes(bidBlocks.data(), askBlocks.data());
            {
              Marlin::LedgerLoop l(looped);
              // Runs before the open, the open bar on its own, the held stretch, the close bar,
              // and the rest, so only the runs use the block extremes.
              l.endBars(0, open);
              order(l, open);
              l.endBar(open);
              l.endBars(open + 1, close);
              order(l, close);
              l.endBar(close);
              l.endBars(close + 1, n);
              l.finish();
            }
            expectSameFigures(looped.statistics().values(), plain.statistics().values());
          }
        }
      }
    }
  }
}

} // namespace
