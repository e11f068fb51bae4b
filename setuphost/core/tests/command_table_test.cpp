// The command table as a whole: every entry is reachable by its name, and
// what an entry declares holds together.
#include <gtest/gtest.h>

#include <set>

#include "Setuphost/Commands.h"

using namespace setuphost;

TEST(CommandTable, EntriesAreFoundByNameAndDeclareTheirResult) {
  const TCommandTable &table = TCommandTable::Instance();
  std::set<std::string> names;
  for (const TCommandSpec *spec : table.All()) {
    SCOPED_TRACE(spec->Name);
    EXPECT_TRUE(names.insert(spec->Name).second) << "listed twice";
    EXPECT_EQ(table.Find(spec->Name), spec);
    EXPECT_NE(spec->Run, nullptr);
    if (spec->Result != 0) {
      const EWay way = spec->Way(spec->Result);
      EXPECT_TRUE(way == EWay::Var || way == EWay::VarDollars) << "the result parameter names no variable";
    }
  }
  // Names are exact: the compiler writes them in this spelling.
  EXPECT_EQ(table.Find("set variable"), nullptr);
  EXPECT_EQ(table.Find("No Such Command"), nullptr);
  // Flow control and plug-ins are no entries of the table.
  EXPECT_EQ(table.Find("If"), nullptr);
  EXPECT_EQ(table.Find("Wizard Loop"), nullptr);
}

// A handler may read only what its entry declares: a parameter read another
// way is a fault of the engine, reported as such.
TEST(CommandTable, ReadingAnUndeclaredWayIsRefused) {
  const TCommandSpec *set = TCommandTable::Instance().Find("Set Variable");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Way(1), EWay::VarDollars);
  EXPECT_EQ(set->Way(2), EWay::Text1);
  EXPECT_EQ(set->Way(3), EWay::None);
  EXPECT_EQ(set->Way(0), EWay::None);
  EXPECT_EQ(set->Way(11), EWay::None);
}
