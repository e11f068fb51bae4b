// The command line's meaning (ranges, fixed values, criteria) and the
// results the tool writes (CSV rows, best, heat map, rows sent between
// processes).
#include "Arguments.h"
#include "Results.h"

#include "optimizer/OptimizableParameters.h"

#include "Ondrel/Parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

using namespace optimize;
using namespace optimizer;

namespace {

class Arguments : public ::testing::Test {
protected:
  void SetUp() override {
    values = Ondrel::IndicatorParameters::create();
    values->addInteger("Period", 14, 2, 100);
    values->addInteger("Free", 5);
    values->addReal("Level", 30, 1, 50);
    values->addBoolean("Short", true);
    values->addText("Exit", {{"At the middle", "Middle"}, {"On the opposite signal", "Opposite"}}, 0);
    values->addIntegerChoice("Lots", {{"1 lot", 1}, {"2 lots", 2}, {"5 lots", 5}}, 0);
  }
  void TearDown() override { values->release(); }
  std::unique_ptr<StrategyOptimizableParameter, void (*)(StrategyOptimizableParameter *)>
  make(const char *name, const std::string &range) {
    return {makeParameter(values->getParameter(name), range), OptimizableParameterFactory::release};
  }
  std::string error(const char *name, const std::string &range) {
    try {
      make(name, range);
    } catch (const InputError &e) {
      return e.what();
    }
    return "accepted";
  }
  Ondrel::IndicatorParameters *values = nullptr;
};

// Each case lists the values a range expands to, in index order: spaces around fields are trimmed
// (5, 9, 13 for step 4), boolean words match in any case and still come out false then true, text
// choices match either label or value in any case and keep the order written, and an integer
// choice accepts its label or its number but is shown by label.
TEST_F(Arguments, RangesOfEveryKind) {
  struct Case {
    const char *name;
    std::string range;
    std::vector<std::string> values;
  } cases[] = {
      {"Period", "5:20:5", {"5", "10", "15", "20"}},
      {"Period", "5:7", {"5", "6", "7"}},
      {"Period", " 5 : 13 : 4 ", {"5", "9", "13"}},
      {"Level", "10:12:0.5", {"10", "10.5", "11", "11.5", "12"}},
      {"Short", "bool", {"false", "true"}},
      {"Short", "TRUE,false", {"false", "true"}},
      {"Exit", "all", {"Middle", "Opposite"}},
      {"Exit", "opposite,At the middle", {"Opposite", "Middle"}},
      {"Lots", "1 lot,5", {"1 lot", "5 lots"}},
  };
  // Every index from 0 to combinationsCount() minus one is rendered through valueText, so the
  // comparison covers both the count and each value.
  for (const Case &c : cases) {
    auto p = make(c.name, c.range);
    std::vector<std::string> got;
    for (unsigned i = 0; i < p->combinationsCount(); ++i) {
      got.push_back(valueText(p.get(), i));
    }
    EXPECT_EQ(got, c.values) << c.name << " " << c.range;
  }
  EXPECT_TRUE(isNumeric(make("Level", "1:2:0.5").get()));
  EXPECT_FALSE(isNumeric(make("Exit", "all").get()));
  // Index 2 of 1:2:0.5 is the third value of 1, 1.5, 2, so the numeric value is 2.0.
  EXPECT_EQ(numericValue(make("Level", "1:2:0.5").get(), 2), 2.0);
  // With 5:21:5 the next step, 25, passes 21, so the description gives 20, the last value reached,
  // not the written maximum.
  EXPECT_EQ(describeRange(make("Period", "5:21:5").get()), "5..20 step 5");
  EXPECT_EQ(describeRange(make("Exit", "all").get()), "Middle, Opposite");
}

// Each refusal is an InputError whose text starts with the parameter name and the range as
// written, then gives the reason: reversed bounds, a zero step, a step wider than the span, a
// field that is not a whole or finite number, a wrong field count, a range on a boolean, an
// unknown choice, or a list of a single choice.
TEST_F(Arguments, RefusedRangesNameTheParameterAndTheReason) {
  struct Case {
    const char *name;
    std::string range;
    std::string message;
  } cases[] = {
      {"Period", "20:5",
       "parameter Period '20:5': Optimizable parameter Max value is less or equal Min value"},
      {"Period", "5:20:0", "parameter Period '5:20:0': Parameter step value is negative or equal zero"},
      {"Period", "5:20:30", "parameter Period '5:20:30': Step is greater than Max,Min difference"},
      {"Period", "5:x", "parameter Period '5:x': 'x' is not a whole number"},
      {"Period", "5", "parameter Period '5': write min:max or min:max:step"},
      {"Period", "1:2:3:4", "parameter Period '1:2:3:4': write min:max or min:max:step"},
      {"Level", "1:nan:1", "parameter Level '1:nan:1': 'nan' is not a number"},
      {"Short", "1:2", "parameter Short is a boolean: write Short=bool"},
      {"Exit", "Middle,Sideways",
       "parameter Exit has no choice 'Sideways' (choices: At the middle, On the opposite signal)"},
      {"Exit", "Middle",
       "parameter Exit 'Middle': Could not optimize list. List size must be greater than two"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(error(c.name, c.range), c.message);
  }
}

// setValue fixes one value on the plain parameter: words match in any case, a text choice is found
// by its label and stores its value, and an integer choice is found by its label and stores its
// number.
TEST_F(Arguments, FixedValues) {
  setValue(values->getParameter("Period"), "30");
  EXPECT_EQ(values->getParameter("Period")->getInteger(), 30);
  setValue(values->getParameter("Short"), "False");
  EXPECT_FALSE(values->getParameter("Short")->getBool());
  setValue(values->getParameter("Exit"), "on the opposite signal");
  EXPECT_STREQ(values->getParameter("Exit")->getText(), "Opposite");
  setValue(values->getParameter("Lots"), "5 lots");
  EXPECT_EQ(values->getParameter("Lots")->getInteger(), 5);
  setValue(values->getParameter("Level"), "12.5");
  EXPECT_EQ(values->getParameter("Level")->getReal(), 12.5);
  // Each assignment here is refused: 101 lies above Period's upper bound of 100, 60 lies above
  // Level's 50, "3x" has trailing text, "yes" is not a boolean word, "Never" is not a choice, and
  // 3 is not among the lot numbers.
  for (auto [name, value] : std::vector<std::pair<const char *, const char *>>{{"Period", "101"},
                                                                               {"Period", "3x"},
                                                                               {"Short", "yes"},
                                                                               {"Exit", "Never"},
                                                                               {"Level", "60"},
                                                                               {"Lots", "3"}}) {
    EXPECT_THROW(setValue(values->getParameter(name), value), InputError) << name << "=" << value;
  }
  // The name and the value are trimmed around '='; a missing '=', an empty name or an empty value
  // each throw InputError.
  EXPECT_EQ(splitAssignment("A = 1:2", "-p"), (std::pair<std::string, std::string>{"A", "1:2"}));
  EXPECT_THROW(splitAssignment("A", "-p"), InputError);
  EXPECT_THROW(splitAssignment("=1", "-p"), InputError);
  EXPECT_THROW(splitAssignment("A=", "-p"), InputError);
}

// Criterion names are matched here in any case and with hyphens; a name that matches no criterion
// throws.
TEST(Texts, CriteriaNumbersAndTimes) {
  EXPECT_EQ(criterionByName("balance"), HighestBalance);
  EXPECT_EQ(criterionByName("Profit-Factor"), ProfitFactor);
  EXPECT_EQ(criterionByName("drawdown"), BalanceAndMinDrawdown);
  EXPECT_THROW(criterionByName("sharpe"), InputError);
  // grouped puts a comma every three digits from the right and keeps the sign, so -4500 gives
  // -4,500.
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(1234567), "1,234,567");
  EXPECT_EQ(grouped(-4500), "-4,500");
  // clockText writes minutes and two-digit seconds, adding hours only when needed: 249 s is 4 min
  // 9 s, giving 4:09, and 3907 s is 1 h 5 min 7 s, giving 1:05:07; a negative time gives "?".
  EXPECT_EQ(clockText(3), "0:03");
  EXPECT_EQ(clockText(249), "4:09");
  EXPECT_EQ(clockText(3907), "1:05:07");
  EXPECT_EQ(clockText(-1), "?");
  int i = 0;
  double d = 0;
  EXPECT_TRUE(parseInt("+12", i));
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(parseInt("12.5", i));
  // 99999999999 is larger than the largest 32-bit int, so parseInt refuses it, as it refuses any
  // fraction.
  EXPECT_FALSE(parseInt("99999999999", i));
  EXPECT_TRUE(parseReal("1e-3", d));
  // parseReal refuses an infinite value and an empty string.
  EXPECT_FALSE(parseReal("inf", d));
  EXPECT_FALSE(parseReal("", d));
}

// This fixture makes three optimized parameters: Period 2:5 with four values, Exit with two and
// Lots with three. row() fills a Row with fixed statistics whose final balance equals the rating,
// which lets the CSV output be checked.
class Sink : public Arguments {
protected:
  void SetUp() override {
    Arguments::SetUp();
    set = StrategyOptimizableParameters::create();
    set->add(makeParameter(values->getParameter("Period"), "2:5"));
    set->add(makeParameter(values->getParameter("Exit"), "all"));
    set->add(makeParameter(values->getParameter("Lots"), "all"));
  }
  void TearDown() override {
    set->release();
    Arguments::TearDown();
  }
  Row row(IndexVector v, double rating, int trades = 3) {
    Row r;
    r.values = std::move(v);
    r.rating = rating;
    r.stats.setTradeCount(trades);
    r.stats.setProfitableTrades(2);
    r.stats.setLossTrades(1);
    r.stats.setTotalProfit(120.5);
    r.stats.setTotalLoss(20.25);
    r.stats.setFinalBalance(rating);
    r.stats.setMaxFallBalance(1.0 / 3);
    return r;
  }
  StrategyOptimizableParameters *set = nullptr;
};

TEST_F(Sink, RowsBestAndHeatMap) {
  std::ostringstream csv;
  // The heat map crosses parameter 0, Period with 4 values, with parameter 2, Lots with 3 values;
  // at() then takes a Period index and a Lots index.
  ResultSink sink(set, &csv, HeatMap(0, 2, 4, 3));
  EXPECT_EQ(ResultSink::header(set),
            "Period,Exit,Lots,rating,trades,won,lost,gross_profit,gross_loss,final_balance,"
            "max_balance_fall,final_equity,max_equity_fall,stopped_early");
  sink.add(row({1, 0, 2}, 105));
  sink.add(row({3, 1, 0}, 110));
  sink.add(row({2, 1, 0}, 110)); // a later equal rating does not replace the best
  sink.add(row({3, 0, 0}, 90));
  Row nan = row({0, 0, 0}, std::nan(""));
  sink.add(nan);
  // The count includes the row whose rating is NaN.
  EXPECT_EQ(sink.count(), 5);
  ASSERT_TRUE(sink.best());
  EXPECT_EQ(sink.best()->values, (IndexVector{3, 1, 0}));
  std::istringstream lines(csv.str());
  std::string first;
  std::getline(lines, first);
  // Row {1, 0, 2} shows as Period 3, which is index 1 of 2..5, Exit Middle and "5 lots". One third
  // is written with ten decimals, and the equity fields and the early-stop flag keep their
  // defaults.
  EXPECT_EQ(first, "3,Middle,5 lots,105,3,2,1,120.5,20.25,105,0.3333333333,0,0,false");
  const HeatMap heat = sink.heatMap();
  // Cell (3, 0) received 110 and 90 and keeps the larger. A cell that no row reached reads as
  // infinite, and the filled cells are (1,2), (3,0) and (2,0).
  EXPECT_EQ(heat.at(3, 0), 110); // Period 5, 1 lot: the best of two
  EXPECT_EQ(heat.at(1, 2), 105);
  EXPECT_TRUE(std::isinf(heat.at(0, 1)));
  EXPECT_EQ(heat.filled(), 3u); // the NaN rating fills nothing
}

// Four threads add 250 rows each to one sink; every line must still have 14 columns, which means
// 13 commas as in the header. The best rating is from thread 3, row 249: 3 * 1000 + 249 = 3249.
TEST_F(Sink, ConcurrentRowsAreWholeLines) {
  std::ostringstream csv;
  ResultSink sink(set, &csv, HeatMap());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        sink.add(
            row({static_cast<std::uint32_t>(i % 4), static_cast<std::uint32_t>(t % 2), 1}, t * 1000 + i));
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  std::istringstream in(csv.str());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 13) << line;
  }
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(sink.best()->rating, 3249);
}

// A row is encoded to text and decoded again, and the indices, the rating to the last bit, the
// extreme doubles and the interrupted flag must all come back equal.
TEST_F(Sink, RowsTravelExactly) {
  Row r = row({3, 1, 2}, 10234.123456789012345, 7);
  r.stats.setMaxEquity(1e300);
  r.stats.setMinProfit(-0.1);
  r.interrupted = true;
  Row back;
  ASSERT_TRUE(decodeRow(encodeRow(r), back));
  EXPECT_EQ(back.values, r.values);
  EXPECT_EQ(back.rating, r.rating); // every bit
  EXPECT_EQ(back.stats.getTradeCount(), 7);
  EXPECT_EQ(back.stats.getMaxFallBalance(), 1.0 / 3);
  EXPECT_EQ(back.stats.getMaxEquity(), 1e300);
  EXPECT_TRUE(back.interrupted);
  // An empty string, a string of only index fields, or a string with a non-numeric field makes
  // decodeRow return false.
  EXPECT_FALSE(decodeRow("", back));
  EXPECT_FALSE(decodeRow("3 1 2", back));
  EXPECT_FALSE(decodeRow("2 1 2 0x1p+0 1 2 3 4 x", back));
}

} // namespace
