/*
 * Tests the optimizable parameter kinds, the parameter set, the mapping between index vectors and
 * linear combination numbers, the message catalogue and the exception types. Before every test the
 * fixture builds a fresh indicator parameter collection with one parameter of each kind. Each
 * optimizable parameter is bound to one of those parameters, looked up by name. Failures are
 * compared as text: assertText turns an AssertException into its message so it can be matched
 * against catalogue entries by number.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace optimizer;
using namespace testing_support;

namespace {

// The collection is freed through its own release() call, so unique_ptr needs this deleter instead
// of plain delete.
struct ParamsDeleter {
  void operator()(Ondrel::IIndicatorParameters *p) const { p->release(); }
};

// A strategy parameter set with one parameter of every kind.
class Strategy : public ::testing::Test {
protected:
  // SetUp runs before each test, so values written by one test's assignments never reach another
  // test. Bounds used below: Period 1..50 and Level 0..10.
  void SetUp() override {
    auto *p = Ondrel::IndicatorParameters::create();
    p->addBoolean("Flag", false);
    p->addInteger("Period", 10, 1, 50);
    p->addReal("Level", 0.5, 0, 10);
    // Alternatives are addressed by index: Mode 0 is fast, 1 is slow and 2 is off. Single has only
    // one alternative, which the assignment test relies on to get message 1005.
    p->addText("Mode", {{"Fast mode", "fast"}, {"Slow mode", "slow"}, {"Off", "off"}}, 0);
    p->addIntegerChoice("Lots", {{"one lot", 1}, {"two lots", 2}, {"five lots", 5}}, 0);
    p->addText("Single", {{"Only", "only"}}, 0);
    // values takes ownership only after every parameter has been added.
    values.reset(p);
  }
  // The returned pointer is owned by values and stays valid only until the next SetUp resets it.
  Ondrel::IIndicatorParameter *param(const char *name) { return values->getParameter(name); }
  std::unique_ptr<Ondrel::IIndicatorParameters, ParamsDeleter> values;
};

// Returns the what() text of an AssertException, or a sentinel when f returns normally; other
// exception types pass through and fail the test.
std::string assertText(const std::function<void()> &f) {
  try {
    f();
  } catch (const AssertException &e) {
    return e.what();
  }
  return "(no AssertException)";
}

TEST_F(Strategy, RangeChecksInOrderWithTheirMessages) {
  struct Case {
    double min, max, step;
    int message;
  } cases[] = {{5, 5, 1, 1014}, {1, 10, 0, 1013}, {1, 10, -2, 1013}, {1, 10, 20, 1015}, {10, 1, -1, 1014}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max << " " << c.step);
    EXPECT_EQ(assertText([&] {
                // The case fields are whole numbers, so after the casts the integer and real
                // constructors see the same range.
                IntegerOptimizableParameter(static_cast<int>(c.min), static_cast<int>(c.max),
                                            static_cast<int>(c.step), param("Period"));
              }),
              getMessage(c.message));
    EXPECT_EQ(assertText([&] { DoubleOptimizableParameter(c.min, c.max, c.step, param("Level")); }),
              getMessage(c.message));
  }
  // A NaN max is rejected with the same message as a max that is not above min.
  EXPECT_EQ(assertText([&] { DoubleOptimizableParameter(0, NAN, 1, param("Level")); }), getMessage(1014));
  // A range too large to count fails instead of wrapping around.
  EXPECT_NE(assertText([&] { DoubleOptimizableParameter(0, 1e300, 1e-300, param("Level")); }),
            "(no AssertException)");
}

TEST_F(Strategy, RangeValuesAndText) {
  // The count is floor((10 - 1) / 4) + 1 = 3, giving 1, 5 and 9; the next step, 13, would pass
  // max.
  IntegerOptimizableParameter i(1, 10, 4, param("Period"));
  EXPECT_EQ(i.combinationsCount(), 3u);
  EXPECT_EQ(i.getValue(0), 1);
  EXPECT_EQ(i.getValue(1), 5);
  EXPECT_EQ(i.getValue(2), 9);
  EXPECT_EQ(i.toString(), "Min = 1, Max = 10, Step = 4");
  // The span of 4e9 does not fit in an int, yet the count comes out as 4e9 / 1e9 + 1 = 5 with 2e9
  // as the last value, so it must be computed without int overflow.
  IntegerOptimizableParameter wide(-2000000000, 2000000000, 1000000000, param("Period"));
  EXPECT_EQ(wide.combinationsCount(), 5u);
  EXPECT_EQ(wide.getValue(4), 2000000000);

  // 1 / 0.1 rounds to 10 steps, which gives 11 values ending near 1.0.
  DoubleOptimizableParameter d(0, 1, 0.1, param("Level"));
  EXPECT_EQ(d.combinationsCount(), 11u);
  EXPECT_NEAR(d.getValue(10), 1.0, 1e-12);
  EXPECT_EQ(DoubleOptimizableParameter(0.5, 2, 0.25, param("Level")).toString(),
            "Min = 0.5, Max = 2, Step = 0.25");
  EXPECT_EQ(BoolOptimizableParameter(param("Flag")).toString(), "true, false");
  // The text list shows the stored values in list order ("off, fast"), while the integer list
  // shows the labels.
  EXPECT_EQ(ListOptimizableParameter({2, 0}, param("Mode")).toString(), "off, fast");
  EXPECT_EQ(ListIntegerOptimizableParameter({1, 2}, param("Lots")).toString(), "two lots, five lots");
  EXPECT_EQ(ListIntegerOptimizableParameter({1, 2}, param("Lots")).getValue(1), "five lots");
  EXPECT_EQ(ListOptimizableParameter({1, 2}, param("Mode")).getValue(0), "slow");
}

// A real range that ends on its max within the count's tolerance has max
// itself as its last value, not a sum that rounds past it: a strategy
// refuses a value above its parameter's upper bound.
TEST_F(Strategy, RealRangeEndsExactlyOnItsMax) {
  // count is the expected number of values and last the expected exact final value.
  struct Case {
    double min, max, step;
    unsigned count;
    double last;
  } cases[] = {
      {1.2, 50, 0.4, 123, 50},        // 1.2 + 0.4 x 122 rounds above 50
      {0.1, 0.3, 0.1, 3, 0.3},        // 0.1 + 0.1 x 2 rounds above 0.3
      {0.005, 0.05, 0.005, 10, 0.05}, // 0.005 + 0.005 x 9 rounds below 0.05
      {0, 1, 0.3, 4, 0.3 * 3},        // the range does not end on max
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max << " " << c.step);
    DoubleOptimizableParameter d(c.min, c.max, c.step, param("Level"));
    ASSERT_EQ(d.combinationsCount(), c.count);
    // An exact comparison: the last value must be max itself, not min + step × (count − 1).
    EXPECT_EQ(d.getValue(c.count - 1), c.last);
    // Values between the ends are still plain min + step × index.
    EXPECT_EQ(d.getValue(1), c.min + c.step);
  }

  // A built-in strategy checks the real value against the parameter's declared bounds.
  std::unique_ptr<Ondrel::IStrategy> rsi(Ondrel::createBuiltinStrategy("RSIReversion"));
  std::unique_ptr<Ondrel::IIndicatorParameters, ParamsDeleter> values(rsi->createParameters());
  Ondrel::IIndicatorParameter *oversold = values->getParameter("Oversold"); // bounds 1 .. 50
  DoubleOptimizableParameter d(1.2, 50, 0.4, oversold);
  d.assignIndicatorParameter(d.combinationsCount() - 1, oversold);
  std::string error;
  // createLogic fills error when it rejects the values, and the test prints that text on failure.
  std::unique_ptr<Ondrel::IStrategyLogic> logic(rsi->createLogic(*values, error));
  EXPECT_NE(logic, nullptr) << error;
}

TEST_F(Strategy, ListChecks) {
  // One alternative and none both get 1023; a list needs at least two.
  EXPECT_EQ(assertText([&] { ListOptimizableParameter({0}, param("Mode")); }), getMessage(1023));
  EXPECT_EQ(assertText([&] { ListIntegerOptimizableParameter({}, param("Lots")); }), getMessage(1023));
  EXPECT_NO_THROW(ListOptimizableParameter({0, 1}, param("Mode")));
  // Index 3 lies past Mode's three alternatives, so it fails with the generic assertion text.
  EXPECT_EQ(assertText([&] { ListOptimizableParameter({0, 3}, param("Mode")); }), kAssertionFailedText);
  // A negative number is no alternative either.
  EXPECT_EQ(assertText([&] { ListOptimizableParameter({-1, 0}, param("Mode")); }), kAssertionFailedText);
  EXPECT_EQ(assertText([&] {
              ListIntegerOptimizableParameter({0, -2}, param("Lots"));
            }),
            kAssertionFailedText);
  // Unbound, a list has no values to name.
  EXPECT_EQ(assertText([] { ListOptimizableParameter({0, 1}, nullptr).getValue(0); }), kAssertionFailedText);
  EXPECT_EQ(assertText([] {
              ListIntegerOptimizableParameter({0, 1}, nullptr).getValue(1);
            }),
            kAssertionFailedText);
}

TEST_F(Strategy, AssignmentWritesValuesAndChecksTargets) {
  IntegerOptimizableParameter i(1, 10, 4, param("Period"));
  // Index 2 gives 1 + 2 × 4 = 9. Further down, Level index 3 gives 0.75, list position 1 of {2, 1}
  // is alternative 1 ("slow"), and position 1 of {0, 2} picks Lots alternative 2, which is 5.
  i.assignIndicatorParameter(2, param("Period"));
  EXPECT_EQ(param("Period")->getInteger(), 9);
  DoubleOptimizableParameter d(0, 1, 0.25, param("Level"));
  d.assignIndicatorParameter(3, param("Level"));
  EXPECT_DOUBLE_EQ(param("Level")->getReal(), 0.75);
  BoolOptimizableParameter b(param("Flag"));
  b.assignIndicatorParameter(1, param("Flag"));
  EXPECT_TRUE(param("Flag")->getBool());
  ListOptimizableParameter l({2, 1}, param("Mode"));
  l.assignIndicatorParameter(1, param("Mode"));
  EXPECT_STREQ(param("Mode")->getText(), "slow");
  ListIntegerOptimizableParameter li({0, 2}, param("Lots"));
  li.assignIndicatorParameter(1, param("Lots"));
  EXPECT_EQ(param("Lots")->getInteger(), 5);

  // The index is checked against the parameter's own count: 2 for the bool, 3 for the range.
  EXPECT_EQ(assertText([&] { b.assignIndicatorParameter(2, param("Flag")); }),
            "Could not assign indicator parameter name=Flag, Value is out of range.");
  EXPECT_EQ(assertText([&] { i.assignIndicatorParameter(3, param("Period")); }),
            "Could not assign indicator parameter name=Period, Value is out of range.");
  // A type mismatch is reported with the type the optimizable parameter expects, not the type the
  // target actually has.
  EXPECT_EQ(assertText([&] { d.assignIndicatorParameter(0, param("Period")); }),
            "Mismatch indicator parameter type for 'Period' parameter. Expected type is Double.");
  EXPECT_EQ(assertText([&] { i.assignIndicatorParameter(0, param("Level")); }),
            "Mismatch indicator parameter type for 'Level' parameter. Expected type is Integer.");
  EXPECT_EQ(assertText([&] { l.assignIndicatorParameter(0, param("Lots")); }),
            "Mismatch indicator parameter type for 'Lots' parameter. Expected type is String.");
  // A text target with only one alternative is refused with 1005, even though its type matches.
  EXPECT_EQ(assertText([&] { l.assignIndicatorParameter(0, param("Single")); }), getMessage(1005));
  EXPECT_EQ(assertText([&] { l.assignIndicatorParameter(2, param("Mode")); }), kAssertionFailedText);
  // Period still holds the 9 written at the start, so none of the failed calls changed it.
  EXPECT_EQ(param("Period")->getInteger(), 9); // failed assignments wrote nothing
}

TEST_F(Strategy, SetCloneFillAndCompare) {
  StrategyOptimizableParameters *set = StrategyOptimizableParameters::create();
  set->add(OptimizableParameterFactory::createIntOptParameter(1, 10, 4, param("Period")));
  set->add(OptimizableParameterFactory::createListOptParameter({0, 2}, param("Mode")));
  set->add(OptimizableParameterFactory::createBoolOptParameter(param("Flag")));
  // Positions outside 0..size−1 give null; a lookup by name returns the same object as the lookup
  // by position.
  EXPECT_EQ(set->getParameter(3), nullptr);
  EXPECT_EQ(set->getParameter(-1), nullptr);
  EXPECT_EQ(set->getParameter("Mode"), set->getParameter(1));

  std::unique_ptr<Ondrel::IIndicatorParameters, ParamsDeleter> copy(values->clone());
  // The clone rebinds each parameter to the parameter of the same name in copy.
  StrategyOptimizableParameters *twin = set->clone(copy.get());
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->getStrategyParameter(0)->getIndicatorParameter(), copy->getParameter("Period"));
  EXPECT_TRUE(set->isEqual(twin));

  // The wrong number of values writes nothing; the right one writes all.
  set->fillIndicatorParameters(copy.get(), {2, 1});
  EXPECT_EQ(copy->getParameter("Period")->getInteger(), 10);
  // Period index 2 gives 9, Mode position 1 of {0, 2} gives "off", and Flag index 1 gives true.
  set->fillIndicatorParameters(copy.get(), {2, 1, 1});
  EXPECT_EQ(copy->getParameter("Period")->getInteger(), 9);
  EXPECT_STREQ(copy->getParameter("Mode")->getText(), "off");
  EXPECT_TRUE(copy->getParameter("Flag")->getBool());
  // fill writes into the collection it is given, not into the one the set is bound to.
  EXPECT_EQ(param("Period")->getInteger(), 10); // the original set is untouched

  StrategyOptimizableParameters *other = StrategyOptimizableParameters::create();
  other->add(OptimizableParameterFactory::createBoolOptParameter(param("Flag")));
  other->add(OptimizableParameterFactory::createListOptParameter({0, 2}, param("Mode")));
  other->add(OptimizableParameterFactory::createIntOptParameter(1, 10, 3, param("Period")));
  EXPECT_FALSE(set->isEqual(other)); // step differs

  auto *missing = Ondrel::IndicatorParameters::create();
  missing->addInteger("Period", 1);
  // The target collection lacks Mode and Flag, so the clone fails as a whole and returns null.
  EXPECT_EQ(set->clone(missing), nullptr);
  missing->release();
  // A null target yields an empty set rather than null.
  StrategyOptimizableParameters *empty = set->clone(nullptr);
  EXPECT_EQ(empty->size(), 0);
  empty->release();
  other->release();
  twin->release();
  set->release();
}

TEST_F(Strategy, OdometerAndLinearNumbers) {
  StrategyOptimizableParameters *set = StrategyOptimizableParameters::create();
  set->add(new BoolOptimizableParameter(param("Flag")));            // 2 values
  set->add(new ListOptimizableParameter({0, 1, 2}, param("Mode"))); // 3 values
  // An odometer over these parameters: the first one turns fastest. linearToIndex decodes in mixed
  // radix, so k = 3 gives 3 % 2 = 1 for Flag and 3 / 2 = 1 for Mode, which is {1, 1}.
  EXPECT_EQ(totalCombinations(set), 6);
  const IndexVector order[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
  IndexVector idx{0, 0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(idx, order[k]);
    EXPECT_EQ(linearToIndex(set, k), order[k]);
    // nextCombination returns false only when it wraps from the last combination back to all
    // zeros.
    EXPECT_EQ(nextCombination(set, idx), k < 5);
  }
  EXPECT_EQ(idx, (IndexVector{0, 0}));
  // Only numbers 0..5 are valid here; 6 throws.
  EXPECT_THROW(linearToIndex(set, 6), AssertException);
  IndexVector wrong{0};
  // An index vector whose size differs from the set's parameter count throws.
  EXPECT_THROW(nextCombination(set, wrong), AssertException);

  StrategyOptimizableParameters *empty = StrategyOptimizableParameters::create();
  // An empty set counts 0 combinations, yet it advances with true and decodes 0 to an empty
  // vector.
  EXPECT_EQ(totalCombinations(empty), 0);
  IndexVector none;
  EXPECT_TRUE(nextCombination(empty, none));
  EXPECT_TRUE(linearToIndex(empty, 0).empty());
  empty->release();
  set->release();
}

TEST(LinearNumbers, RoundTripOverALargerSpace) {
  auto *p = Ondrel::IndicatorParameters::create();
  p->addInteger("A", 0);
  p->addReal("B", 0, 0, 1);
  p->addInteger("C", 0);
  StrategyOptimizableParameters *set = StrategyOptimizableParameters::create();
  set->add(new IntegerOptimizableParameter(0, 6, 1, p->getParameter("A")));  // 7
  set->add(new DoubleOptimizableParameter(0, 1, 0.1, p->getParameter("B"))); // 11
  set->add(new IntegerOptimizableParameter(0, 12, 1, p->getParameter("C"))); // 13
  IndexVector idx{0, 0, 0};
  // k is a double because linear numbers are doubles, which lets them exceed the int range.
  double k = 0;
  do {
    ASSERT_EQ(linearToIndex(set, k), idx) << k;
    k += 1;
  } while (nextCombination(set, idx));
  // The walk visits every one of the 7 × 11 × 13 = 1001 combinations exactly once, in linear
  // order.
  EXPECT_EQ(k, 7 * 11 * 13);
  set->release();
  p->release();
}

// Place values above 1e9: a number just below a multiple of a place value
// must not round up into the next value of the later parameter.
TEST(LinearNumbers, ExactNextToLargePlaceValues) {
  auto *p = Ondrel::IndicatorParameters::create();
  p->addInteger("A", 0);
  p->addBoolean("B", false);
  p->addInteger("C", 0);
  StrategyOptimizableParameters *set = StrategyOptimizableParameters::create();
  // Total is 2000000001 × 2 × 3 = 12000000006. For example, 6000000002 = 2 × 2000000001 +
  // 2000000000 decodes to {2000000000, 0, 1}.
  set->add(new IntegerOptimizableParameter(0, 2000000000, 1, p->getParameter("A"))); // 2,000,000,001
  set->add(new BoolOptimizableParameter(p->getParameter("B")));                      // 2
  set->add(new IntegerOptimizableParameter(0, 2, 1, p->getParameter("C")));          // 3
  struct Case {
    double number;
    IndexVector idx;
  } cases[] = {
      {2000000000, {2000000000, 0, 0}}, {2000000001, {0, 1, 0}},           {4000000001, {2000000000, 1, 0}},
      {4000000002, {0, 0, 1}},          {12000000005, {2000000000, 1, 2}}, {7, {7, 0, 0}},
      {6000000002, {2000000000, 0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(linearToIndex(set, c.number), c.idx);
    // The odometer agrees: the next number is the next combination.
    if (c.number + 1 < totalCombinations(set)) {
      IndexVector next = c.idx;
      ASSERT_TRUE(nextCombination(set, next));
      EXPECT_EQ(linearToIndex(set, c.number + 1), next);
    }
  }
  set->release();
  p->release();
}

TEST(Messages, CatalogueAndFormatting) {
  EXPECT_STREQ(getMessage(1030), "Error occurred while backtest run. Description: %s");
  // An unknown number yields an empty string, not an error.
  EXPECT_STREQ(getMessage(9999), "");
  EXPECT_EQ(formatMessage(1030, "tick 5 failed"),
            "Error occurred while backtest run. Description: tick 5 failed");
  // A '%' in an argument stays as it is.
  EXPECT_EQ(formatMessage(1024, "bad %s %d"), "Could not create backtest account. Cause: bad %s %d");
  EXPECT_EQ(formatMessage(1032, "Period", "Integer"),
            "Mismatch indicator parameter type for 'Period' parameter. Expected type is Integer.");
  // The full 10000-character argument is kept: the result length is the template length minus the
  // two characters of "%s", plus 10000.
  EXPECT_EQ(formatMessage(1030, std::string(10000, 'x')).size(), 10000 + std::strlen(getMessage(1030)) - 2);
}

TEST(Exceptions, KindsAndTexts) {
  try {
    // Caught as OptimizerException, which shows that the critical kind derives from it and keeps
    // its text.
    throw OptimizerCriticalException("broken");
  } catch (const OptimizerException &e) {
    EXPECT_STREQ(e.what(), "broken");
  }
  OptimizerException a("one");
  // The copy keeps "one" even after its source is reassigned to "two".
  OptimizerException b(a);
  a = OptimizerException("two");
  EXPECT_STREQ(b.what(), "one");
  EXPECT_STREQ(a.what(), "two");
  AssertException x("bad");
  EXPECT_STREQ(x.className(), "AssertException");
  EXPECT_STREQ(x.classNameW(), L"AssertException");
  EXPECT_THROW(assertCondition(false, "msg"), AssertException);
  EXPECT_NO_THROW(assertCondition(true, "msg"));
  // With no message given, the generic assertion text is used.
  EXPECT_EQ(assertText([] { assertCondition(false); }), kAssertionFailedText);
}

} // namespace
