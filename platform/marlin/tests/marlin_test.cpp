#include "Marlin/Bars.h"
#include "Marlin/Statistics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Marlin::Bar;
using Marlin::IndicatorBarSource;

namespace {

class TempDir : public ::testing::Test {
protected:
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
  IndicatorBarSource *src = IndicatorBarSource::fromBars({Bar{0, 1, 1, 1, 1, 0}});
  EXPECT_EQ(src->addRef(), 2u);
  EXPECT_EQ(src->release(), 1u);
  EXPECT_EQ(src->release(), 0u); // destroyed; ASan reports a leak otherwise
}

TEST(TradeStatistics, MaxFallIsLargestPeakToTroughDrop) {
  Marlin::TradeStatistics st;
  st.start(100);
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

} // namespace
