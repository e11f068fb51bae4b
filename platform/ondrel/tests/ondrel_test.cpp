/*
 * Exercises the Ondrel parameter sets, the built-in strategies and the manifest loader through the
 * manager's public interface. Parameter tests check that a cloned set is independent of its source
 * and that typed accessors throw on a wrong type, a bad alternative index or a duplicate name.
 * Strategy tests build each built-in's default parameters, then spoil one value at a time to check
 * that createLogic refuses it with a message naming the parameter. Manifest tests write small text
 * files into a temporary directory and check which lines load and which are reported as errors.
 */
#include "Ondrel/OndrelManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace Ondrel;

namespace {

// Manager and parameter objects are handed back through their own release() rather than deleted,
// so these deleters let unique_ptr do that.
struct ManagerDeleter {
  void operator()(OndrelManager *m) const { m->release(); }
};
using ManagerPtr = std::unique_ptr<OndrelManager, ManagerDeleter>;
struct ParamsDeleter {
  void operator()(IIndicatorParameters *p) const { p->release(); }
};
using ParamsPtr = std::unique_ptr<IIndicatorParameters, ParamsDeleter>;

TEST(IndicatorParameters, CopiesAreIndependent) {
  IndicatorParameters *p = IndicatorParameters::create();
  p->addInteger("Period", 14, 2, 100);
  p->addText("Mode", {{"A caption", "A"}, {"B caption", "B"}}, 1);
  ParamsPtr copy(p->clone());
  copy->getParameter("Period")->setInteger(50);
  copy->getParameter("Mode")->setText("A");
  EXPECT_EQ(p->getParameter("Period")->getInteger(), 14);
  EXPECT_STREQ(p->getParameter("Mode")->getText(), "B");
  EXPECT_EQ(copy->getParameter("Period")->getInteger(), 50);
  EXPECT_EQ(copy->getParameter("Period")->getUpperBoundInteger(), 100);
  EXPECT_STREQ(copy->getParameter(1)->getAlternativeCaption(0), "A caption");
  p->release();
  // The copy outlives the original.
  EXPECT_STREQ(copy->getParameter("Mode")->getAlternativeText(1), "B");
}

TEST(IndicatorParameters, TypedHolderAndLookups) {
  ParamsPtr owner(IndicatorParameters::create());
  // The concrete type is needed for the add methods, while owner still releases the set.
  auto *p = static_cast<IndicatorParameters *>(owner.get());
  p->addBoolean("Flag", true);
  p->addReal("Level", 0.5, 0, 1);
  // Index 1 selects the pair {"five", 5}, so the value reads back as 5.
  p->addIntegerChoice("Lots", {{"one", 1}, {"five", 5}}, 1);
  EXPECT_THROW(p->getParameter("Flag")->setInteger(1), std::logic_error);
  EXPECT_THROW(p->getParameter("Level")->setText("x"), std::logic_error);
  // Only alternatives 0 and 1 exist, so index 2 is out of range.
  EXPECT_THROW(p->getParameter("Lots")->getAlternativeInteger(2), std::out_of_range);
  EXPECT_THROW(p->addBoolean("Flag", false), std::invalid_argument);
  EXPECT_EQ(p->getParameter("Lots")->getInteger(), 5);
  EXPECT_EQ(p->getParameter("Lots")->getType(), ptInteger);
  EXPECT_FALSE(p->getParameter("Flag")->hasLowerBound());
  EXPECT_EQ(p->getParameter("Nope"), nullptr);
  // Three parameters were added, so valid indices are 0 to 2; 3 and -1 give null rather than
  // throwing.
  EXPECT_EQ(p->getParameter(3), nullptr);
  EXPECT_EQ(p->getParameter(-1), nullptr);
}

TEST(Strategies, BuiltinsCoverEveryParameterKindAndCheckValues) {
  ManagerPtr m(OndrelManager::getInstance("enu", 0));
  EXPECT_EQ(m->getStrategies()->size(), 0);
  // The manager starts with no strategies; this call brings the count to three.
  m->loadDefaultIndicators();
  ASSERT_EQ(m->getStrategies()->size(), 3);
  bool boundedInt = false, freeInt = false, real = false, boolean = false, text = false, intChoice = false;
  for (int i = 0; i < m->size(); ++i) {
    IStrategy *s = m->getStrategy(i);
    SCOPED_TRACE(s->getId());
    ParamsPtr values(s->createParameters());
    for (int k = 0; k < values->size(); ++k) {
      const IIndicatorParameter *p = values->getParameter(k);
      const bool alts = p->getAlternativesCount() > 0;
      boundedInt |= p->getType() == ptInteger && p->hasLowerBound() && !alts;
      freeInt |= p->getType() == ptInteger && !p->hasLowerBound() && !alts;
      intChoice |= p->getType() == ptInteger && alts;
      real |= p->getType() == ptReal && p->hasUpperBound();
      boolean |= p->getType() == ptBoolean;
      text |= p->getType() == ptText && p->getAlternativesCount() >= 2;
    }
    std::string error;
    std::unique_ptr<IStrategyLogic> logic(s->createLogic(*values, error));
    EXPECT_NE(logic, nullptr) << error;
    // An integer outside its bounds or a text outside its alternatives is refused.
    for (int k = 0; k < values->size(); ++k) {
      IIndicatorParameter *p = values->getParameter(k);
      // Each spoiled set is a fresh clone of the valid values, so exactly one parameter differs
      // and the refusal can only be due to it.
      ParamsPtr bad(values->clone());
      IIndicatorParameter *q = bad->getParameter(p->getName());
      if (p->getType() == ptInteger && p->hasUpperBound()) {
        q->setInteger(p->getUpperBoundInteger() + 1);
      } else if (p->getType() == ptInteger) {
        // The test relies on 3 not being one of the integer choices and on 0 being refused as a
        // free period.
        q->setInteger(p->getAlternativesCount() > 0 ? 3 : 0);
      } else if (p->getType() == ptText) {
        q->setText("no such choice");
      } else if (p->getType() == ptReal) {
        q->setReal(p->getUpperBoundReal() + 1);
      } else {
        // A boolean has no value outside its range, so it is not spoiled.
        continue;
      }
      std::string why;
      EXPECT_EQ(s->createLogic(*bad, why), nullptr) << p->getName();
      // The refusal message must name the offending parameter.
      EXPECT_NE(why.find(p->getName()), std::string::npos) << why;
    }
  }
  EXPECT_TRUE(boundedInt && freeInt && real && boolean && text && intChoice);
}

// Periods without bounds of their own still have a limit, so that a
// strategy never asks for an absurd history buffer.
TEST(Strategies, UnboundedPeriodsHaveAnUpperLimit) {
  struct Case {
    const char *strategy, *parameter;
  } cases[] = {{"MACross", "SlowPeriod"}, {"ChannelBreakout", "ExitPeriod"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.strategy);
    std::unique_ptr<IStrategy> s(createBuiltinStrategy(c.strategy));
    ParamsPtr values(s->createParameters());
    // The limit is inclusive: 100000 is accepted and 100001 is refused with the exact message
    // checked below.
    values->getParameter(c.parameter)->setInteger(100000);
    std::string why;
    std::unique_ptr<IStrategyLogic> logic(s->createLogic(*values, why));
    EXPECT_NE(logic, nullptr) << why;
    values->getParameter(c.parameter)->setInteger(100001);
    EXPECT_EQ(s->createLogic(*values, why), nullptr);
    EXPECT_EQ(why, std::string("parameter ") + c.parameter + " value 100001 is out of range");
  }
}

// A crossover needs the fast average shorter than the slow one: equal
// periods never trade and a longer "fast" one trades the crossover upside
// down. Such values are each acceptable, so the logic is made, but it
// refuses to run, and the strategy says so in its description.
TEST(Strategies, MACrossRefusesAFastPeriodNotBelowTheSlowOne) {
  std::unique_ptr<IStrategy> s(createBuiltinStrategy("MACross"));
  EXPECT_NE(std::string(s->getDescription()).find("FastPeriod must be below SlowPeriod"), std::string::npos);
  struct Case {
    int fast, slow;
    const char *refusal;
  } cases[] = {
      {10, 40, ""},
      {39, 40, ""},
      {1, 2, ""},
      {40, 40, "FastPeriod (40) must be below SlowPeriod (40)"},
      {41, 40, "FastPeriod (41) must be below SlowPeriod (40)"},
      {500, 2, "FastPeriod (500) must be below SlowPeriod (2)"},
  };
  // Every case passes createLogic; the ordering rule shows only in refusal(), which is empty when
  // the fast period is below the slow one.
  for (const Case &c : cases) {
    ParamsPtr values(s->createParameters());
    values->getParameter("FastPeriod")->setInteger(c.fast);
    values->getParameter("SlowPeriod")->setInteger(c.slow);
    std::string why;
    std::unique_ptr<IStrategyLogic> logic(s->createLogic(*values, why));
    ASSERT_NE(logic, nullptr) << why;
    EXPECT_EQ(logic->refusal(), c.refusal) << c.fast << "/" << c.slow;
  }
  // The other strategies have no such rule.
  for (const char *id : {"RSIReversion", "ChannelBreakout"}) {
    std::unique_ptr<IStrategy> other(createBuiltinStrategy(id));
    ParamsPtr values(other->createParameters());
    std::string why;
    std::unique_ptr<IStrategyLogic> logic(other->createLogic(*values, why));
    ASSERT_NE(logic, nullptr);
    EXPECT_EQ(logic->refusal(), "");
  }
}

class Manifests : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("ondrel_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Every file written during a test is removed with the directory.
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string &name, const std::string &content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, before the loader
    // reads the path.
    std::ofstream(path) << content;
    return path;
  }
  fs::path dir_;
};

TEST_F(Manifests, LoadsWhatItCanAndReportsTheRest) {
  ManagerPtr m(OndrelManager::getInstance("enu", 0));
  // The "#" line is not reported and " Bogus " still yields an error naming Bogus, so only one
  // entry appears.
  OndrelManagerErrors *e = m->loadIndicators(write("ind.txt", "# indicators\nSMA\n Bogus \n").c_str(), "S");
  ASSERT_EQ(e->size(), 1);
  EXPECT_NE(std::string(e->getError(0)).find("Bogus"), std::string::npos);
  m->releaseErrors(e);
  // Errors come back in file order, so the RSIReversion error precedes the NoSuch one.
  e = m->loadStrategies(write("str.txt", "MACross\nRSIReversion\nNoSuch\n").c_str(), "S");
  ASSERT_EQ(e->size(), 2);
  EXPECT_NE(std::string(e->getError(0)).find("RSI"), std::string::npos); // its indicator is not loaded
  EXPECT_NE(std::string(e->getError(1)).find("NoSuch"), std::string::npos);
  m->releaseErrors(e);
  EXPECT_NE(m->getStrategy("MACross"), nullptr);
  EXPECT_EQ(m->getStrategy("RSIReversion"), nullptr);
  // A missing manifest yields one error entry rather than an exception.
  e = m->loadStrategies((dir_ / "missing.txt").c_str(), "S");
  EXPECT_EQ(e->size(), 1);
  m->releaseErrors(e);
}

} // namespace
