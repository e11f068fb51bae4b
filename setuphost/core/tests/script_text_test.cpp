#include <gtest/gtest.h>

#include "Setuphost/ScriptText.h"
#include "TestScript.h"

using namespace setuphost;

namespace {

TScriptLists Sample() {
  return ScriptFromSource("@title Sample Product\n"
                          "@company Tarn Ltd\n"
                          "@compiler-variable SINGLEINSTANCE | TRUE\n"
                          "@component Main | 1024 | DEFAULT | 1\n"
                          "@plugin Do Magic\n"
                          "Set Variable: X | $\n"
                          "Set Variable: Y | $DOLLAR$ and more\n"
                          "If: X | 0 | abc | FALSE\n"
                          "End\n"
                          "Do Magic: param text | magic.so\n");
}

} // namespace

TEST(ScriptText, RoundTripKeepsEveryElement) {
  TScriptLists a = Sample();
  std::string text = WriteScriptText(a);
  TScriptLists b = LoadScriptText(text);
  EXPECT_EQ(a.Commands, b.Commands);
  EXPECT_EQ(a.Ids, b.Ids);
  EXPECT_EQ(a.Flags, b.Flags);
  EXPECT_EQ(a.MediaFolders, b.MediaFolders);
  EXPECT_EQ(a.Sources, b.Sources);
  EXPECT_EQ(b.ProductTitle, "Sample Product");
  EXPECT_EQ(b.Company, "Tarn Ltd");
  EXPECT_EQ(b.CompilerVariables, (std::vector<std::string>{"SINGLEINSTANCE", "TRUE"}));
  EXPECT_EQ(b.Components.size(), 8u);
  EXPECT_EQ(b.Components[0], "QRIX-PREDEF-COMPONENT");
  EXPECT_EQ(b.Plugins, std::vector<std::string>{"Do Magic"});
  EXPECT_EQ(b.ProductCode.size(), 38u);
  EXPECT_EQ(b.CodePage, 1252);
  // every line ends in CR LF
  EXPECT_EQ(text.substr(text.size() - 3), "$\r\n");
  EXPECT_EQ(b.Sources[2], "test.vsrc*7");
}

TEST(ScriptText, DollarEscapesAreWholeLineOnly) {
  TScriptLists s = LoadScriptText(WriteScriptText(Sample()));
  EXPECT_EQ(s.Parameter(0, 2), "$");
  EXPECT_EQ(s.Parameter(1, 2), "$DOLLAR$ and more");
  // the loader folds both escapes, ignoring case
  std::string text = WriteScriptText(Sample());
  size_t at = text.find("$DOLLAR$\r\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "$wild_dollar$");
  EXPECT_EQ(LoadScriptText(text).Parameter(0, 2), "$");
}

TEST(ScriptText, ParameterLookUp) {
  TScriptLists s = Sample();
  EXPECT_EQ(s.Parameter(2, 0), s.Ids[2]); // parameter 0 is the id line
  EXPECT_EQ(s.Parameter(2, 1), "X");
  EXPECT_EQ(s.Parameter(2, 4), "FALSE");
  EXPECT_EQ(s.Parameter(3, 1), ""); // End has no block
  EXPECT_EQ(s.Parameter(2, -1), "");
  EXPECT_EQ(s.Parameter(4, 1000000), ""); // beyond the table
  EXPECT_EQ(s.Parameter(99, 1), "");
  // ids are found ignoring case, and the first table that has the id answers
  TParameterTable other({LowerCase(s.Ids[0]), "from other"});
  TParameterTables tables{&other, &s.Parameters};
  EXPECT_EQ(GetParameter(tables, s.Ids[0], 1), "from other");
  EXPECT_EQ(GetParameter(tables, s.Ids[1], 1), "Y");
}

TEST(ScriptText, DamagedTextsAreRejectedWithAClearMessage) {
  const std::string good = WriteScriptText(Sample());
  struct Case {
    std::string text;
    std::string expect;
  } cases[] = {
      {"", "truncated"},
      {good.substr(0, good.size() / 2), "truncated"},
      {good.substr(0, good.size() - 3), "no terminating"},
  };
  for (const Case &c : cases) {
    try {
      LoadScriptText(c.text);
      ADD_FAILURE() << "accepted: " << c.expect;
    } catch (const ScriptLoadError &e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
  // one statement id too many: lists are no longer parallel
  std::string extraId = good;
  size_t firstId = extraId.find("\r\n$\r\n") + 5; // after the command list
  extraId.insert(firstId, "{00000000-0000-0000-0000-000000000000}\r\n");
  EXPECT_THROW(LoadScriptText(extraId), ScriptLoadError);
  // a missing terminator of the command list shifts every list
  std::string noTerm = good;
  noTerm.erase(noTerm.find("\r\n$\r\n"), 3);
  EXPECT_THROW(LoadScriptText(noTerm), ScriptLoadError);
  // media mode must be a number
  TScriptLists s = Sample();
  std::string text = WriteScriptText(s);
  std::string bad = text;
  size_t mm = bad.find("\r\n1\r\nQRIX-PREDEF");
  ASSERT_NE(mm, std::string::npos);
  bad.replace(mm + 2, 1, "one");
  EXPECT_THROW(LoadScriptText(bad), ScriptLoadError);
}

TEST(ScriptText, WriterRefusesWhatTheFormatCannotCarry) {
  TScriptLists s = Sample();
  s.ProductTitle = "two\nlines";
  EXPECT_THROW(WriteScriptText(s), ScriptLoadError);
  s = Sample();
  s.Plugins.push_back("$");
  EXPECT_THROW(WriteScriptText(s), ScriptLoadError);
}

// Lines are found without regard to the case of ASCII letters, the first of
// equal lines counts, and lines that differ in anything else stay apart
// (their hash may well be the same: "@" and "`" differ only in the bit that
// folds case).
TEST(ScriptText, ParameterTableFindsTheFirstLineIgnoringCaseOnly) {
  const TParameterTable t({"{AbC-1}", "x", "{abc-1}", "@one", "`one", "", "Zebra Long Line Of Text 123",
                           "zebra long line of text 123", "ÄB"});
  struct Case {
    std::string id;
    long at;
  };
  for (const Case &c : std::vector<Case>{{"{ABC-1}", 0},
                                         {"{abc-1}", 0},
                                         {"X", 1},
                                         {"@ONE", 3},
                                         {"`one", 4},
                                         {"", 5},
                                         {"ZEBRA LONG LINE OF TEXT 123", 6},
                                         {"äb", -1}, // only ASCII letters fold
                                         {"ÄB", 8},
                                         {"missing", -1},
                                         {"{abc-1}x", -1}})
    EXPECT_EQ(t.IndexOf(c.id), c.at) << c.id;
  // a copy shares the lines
  const TParameterTable copy = t;
  EXPECT_EQ(copy.IndexOf("zebra LONG line of text 123"), 6);
  EXPECT_EQ(copy.Lines()[7], "zebra long line of text 123");
}
