/*
 * These tests run CompileSource on source text built in memory, through a helper that always
 * passes the same file path. One test checks how lines become parallel statement lists: command
 * names, flags, parameters, media folders, sources and ids. It also checks how settings lines fill
 * script properties. The other test checks that each kind of bad input raises SourceError with a
 * message containing the expected text.
 */
#include <gtest/gtest.h>

#include "SetupAuthor/SourceCompiler.h"

using namespace setupauthor;

namespace {
// The fixed path makes error messages start with "demo.vsrc:" and makes Sources hold the full
// path.
setuphost::TScriptLists Compile(const std::string &text) {
  TSource s;
  s.Text = text;
  s.FileName = "C:\\src\\demo.vsrc";
  return CompileSource(s);
}
} // namespace

TEST(SourceCompiler, StatementsBlocksAndSettings) {
  auto s = Compile("# comment\n"
                   "@title My Product\n"
                   "@plugin Custom Step\n"
                   "@media OFFLINE\n"
                   "\n"
                   "Set Variable: A | path C:\\dir\\| with bar$NEWLINE$and C:\\new\\notes.txt\n"
                   "  If: A | 5 | | FALSE\n"
                   "  End\n"
                   "-- Label: Old\n"
                   "Custom Step: text | lib.so\n");
  // The comment line, the three settings and the blank line produce no statements. The five are
  // Set Variable, If, End, the commented label and Custom Step.
  ASSERT_EQ(s.StatementCount(), 5u);
  EXPECT_EQ(s.Commands, (std::vector<std::string>{"Set Variable", "If", "End", "Comment", "Custom Step"}));
  // A leading "-- " turns the label into a Comment statement with flag "C".
  EXPECT_EQ(s.Flags, (std::vector<std::string>{"", "", "", "C", ""}));
  // only "\\|" is an escape; "\\n" of a path stays as written
  EXPECT_EQ(s.Parameter(0, 2), "path C:\\dir| with bar$NEWLINE$and C:\\new\\notes.txt");
  EXPECT_EQ(s.Parameter(1, 4), "FALSE");
  EXPECT_EQ(s.Parameter(3, 1), "Old"); // the commented label keeps its block
  EXPECT_EQ(s.Parameter(4, 2), "lib.so");
  // The @media value gets a trailing backslash.
  EXPECT_EQ(s.MediaFolders[4], "OFFLINE\\");
  EXPECT_EQ(s.Sources[0], "C:\\src\\demo.vsrc*5");
  EXPECT_EQ(s.ProductTitle, "My Product");
  // ids are GUIDs in braces with upper-case digits, unique per statement
  for (const std::string &id : s.Ids) {
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  }
  EXPECT_NE(s.Ids[0], s.Ids[1]);
  // missing parameters are stored empty: the block has the command's size
  auto padded = Compile("Display Dialog: Welcome\n");
  // A single given parameter still yields seven parameter lines.
  EXPECT_EQ(padded.Parameters.Lines().size(), 7u);
}

TEST(SourceCompiler, ErrorsNameTheLine) {
  struct Case {
    const char *text, *message;
  } cases[] = {
      {"Set Variable: A | 1 | 2\n", "demo.vsrc:1: Set Variable takes 2 parameters, 3 given"},
      {"\n@unknown x\n", "demo.vsrc:2: unknown setting @unknown"},
      {"@media-mode 7\n", "media mode must be 1, 2 or 3"},
      {"@component OnlyName\n", "component needs"},
      {": no command\n", "statement without a command name"},
  };
  // Matching is by substring, so cases without a "file:line:" prefix only check the message text.
  for (const Case &c : cases) {
    try {
      Compile(c.text);
      // Reaching this line means the text compiled without throwing.
      ADD_FAILURE() << c.text;
    } catch (const SourceError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}
