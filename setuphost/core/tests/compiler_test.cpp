/*
 * Tests for Compile, which checks a script built from setup source against a variable store and
 * reports its outcome through Ok, Index, Message and Actions. Every test compiles through
 * CompileText, which wraps a store in a TVariableContext. Passing your own store lets a test
 * inspect the variables that compilation removed or declared. A failure gives the zero-based index
 * of the offending statement, or UnbalancedBlocksIndex when the End statements do not match the
 * open blocks.
 */
#include <gtest/gtest.h>

#include "Setuphost/Compiler.h"
#include "TestScript.h"

using namespace setuphost;

namespace {

// The store outlives the context, so the caller can read what compilation left in it.
TCompileResult CompileText(const std::string &source, TVariableManager &store) {
  TVariableContext vars(store);
  return Compile(ScriptFromSource(source), vars);
}

// A fresh, empty store for tests that only look at the result.
TCompileResult CompileText(const std::string &source) {
  TVariableManager store;
  return CompileText(source, store);
}

} // namespace

TEST(Compile, SuccessDeclaresPredefinedVariables) {
  TVariableManager store;
  store.Put("LEFTOVER", "x");
  // LEFTOVER exists before compiling so the test can show that a successful compile drops earlier
  // contents before it declares the predefined variables.
  TCompileResult r = CompileText("Set Variable: X | 1\n", store);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Message, "Script compiled successfully");
  EXPECT_FALSE(store.Exists("LEFTOVER"));
  EXPECT_EQ(store.Get("QRIX_TIMEOUT"), "FALSE");
  EXPECT_EQ(store.Get("GPOPATH"), "FALSE");
  EXPECT_TRUE(store.Exists("SAVEDATA"));
  EXPECT_TRUE(store.Exists("X"));
  // There is one action entry per statement, and a plain Set Variable is marked SKIP.
  EXPECT_EQ(r.Actions, std::vector<std::string>{"SKIP"});
}

// Each case pairs a source with the index and exact message Compile must report. Index counts
// statements from 0, so the nested Label is 1 and the MessageBox inside the wizard loop is 2.
TEST(Compile, FailuresCarryIndexAndMessage) {
  struct Case {
    const char *source;
    long index;
    const char *message;
  } cases[] = {
      {"If: X | 5 | | FALSE\nIf: X | 5 | | FALSE\nEnd\n", UnbalancedBlocksIndex,
       "Insufficient END statements"},
      {"If: X | 5 | | FALSE\nEnd\nEnd\nEnd\n", UnbalancedBlocksIndex, "Too many END statements"},
      {"If: X | 5 | | FALSE\nLabel: Start\nEnd\n", 1,
       "LABEL statements cannot be nested inside loops/conditionals"},
      {"Label: Start\nLabel: START\n", 1, "LABEL re-defined: START"},
      {"GoTo Label: Nowhere\n", 0, "LABEL undefined: Nowhere"},
      {"Web Media Block: a/b | http://x | \n", 0, "Web Media Block name must be a legal file name"},
      {"Web Media Block: Block1 | | \n", 0, "Web Media Block must have at least one download URL"},
      {"Is MSI Setup Installed: {X} | \n", 0, "Variable required"},
      {"Delete Files: a | b | FALSE | FALSE\n", 0, "At least one delete mode must be selected"},
      {"Install Files: a | b | \n", 0,
       "A target folder must be specified for files that are being installed.\rThe value $TARGETDIR$ "
       "represents the destination folder chosen by the user."},
      {"Convert Case: NOPE | TRUE\n", 0, "Variable not defined: NOPE"},
      {"Evaluate Expression: $A$ == $B$ | R\n", 0,
       "Syntax error in expression. Please review the help topic \"Evaluate Expression\" for the correct "
       "syntax."},
      {"If: NOPE | 0 | x | FALSE\nEnd\n", 0, "Variable not defined: NOPE"},
      {"If: NOPE | 0 | $ALSO$ | FALSE\nEnd\n", 0, "Variable not defined: $ALSO$"},
      {"Find All Files: *.txt | FALSE | FALSE | \n", 0, "Variable required"},
      {"Check Disk Space: | c: | TRUE\n", 0, "Variable required"},
      {"If: | 5 | | FALSE\nEnd\n", 0, "Variable required"},
      {"Display Dialog: | R | TRUE | | | \n", 0, "Dialog name not specified"},
      {"Display Dialog: Welcome | R | TRUE | NOPE | | TRUE\n", 0, "Variable not defined: NOPE"},
      {"Wizard Loop\nDisplay Dialog: A | WIZARD | TRUE | | | \nMessageBox: a | b | 0 | 0 | \nEnd\n", 2,
       "Statements other than DISPLAY DIALOG not allowed inside WIZARD LOOP"},
  };
  // Streaming the source into each expectation shows which case failed.
  for (const Case &c : cases) {
    TCompileResult r = CompileText(c.source);
    EXPECT_EQ(r.Index, c.index) << c.source;
    EXPECT_EQ(r.Message, c.message) << c.source;
  }
}

// Each source must compile without error; the comment above it names the rule it exercises.
TEST(Compile, AcceptedScripts) {
  const char *sources[] = {
      // a label after the matching End
      "If: TITLE | 5 | | FALSE\nEnd\nLabel: Start\n",
      // GoTo finds a label regardless of case
      "Label: Start\nGoTo Label: start\n",
      // declared earlier by a statement, used by an If; $..$ on both sides
      "Set Variable: A | 1\nSet Variable: B | 2\nIf: $A$ | 0 | $B$ | FALSE\nEnd\n",
      // operator 5 needs no existing variable
      "If: UNDEFINED | 5 | $UNDEF2$ | FALSE\nEnd\n",
      // a commented-out MessageBox inside a wizard loop
      "Wizard Loop\nDisplay Dialog: A | WIZARD | TRUE | | | \n-- MessageBox: a | b | 0 | 0 | \nEnd\n",
      // a commented-out label does not clash
      "Label: Start\n-- Label: START\n",
      // Mathematics declares its result variable for a later If
      "Mathematics: 1 | 2 | 0 | SUM\nIf: SUM | 0 | 3 | FALSE\nEnd\n",
      "Evaluate Expression: ($A$ = \"1\") or $B$ >= \"2\" | R\n",
  };
  for (const char *source : sources) {
    TCompileResult r = CompileText(source);
    // On failure the index and message are printed next to the source.
    EXPECT_TRUE(r.Ok()) << source << " -> " << r.Index << " " << r.Message;
  }
}

// Only the flag after the variable name differs between the two scripts. With TRUE the If at
// statement 0 already finds COUNTER, even though it is written in lower case.
TEST(Compile, PersistedSetVariableIsDeclaredBeforeTheChecks) {
  // The If before the Set Variable sees COUNTER only when it is persisted.
  TCompileResult persisted =
      CompileText("If: COUNTER | 0 | 1 | FALSE\nEnd\nSet Variable: counter$QRIX$QRIX$TRUE | 1\n");
  EXPECT_TRUE(persisted.Ok()) << persisted.Message;
  TCompileResult plain =
      CompileText("If: COUNTER | 0 | 1 | FALSE\nEnd\nSet Variable: COUNTER$QRIX$QRIX$FALSE | 1\n");
  // Without persistence COUNTER is declared only at statement 2, so the If at statement 0 fails.
  EXPECT_EQ(plain.Index, 0);
  EXPECT_EQ(plain.Message, "Variable not defined: COUNTER");
}

TEST(Compile, ActionListMarksRecordedActions) {
  TCompileResult r =
      CompileText("Set Variable: X | 1\nCreate Folder: a\nWrite Registry: a | b | c | d | e | f | g\n");
  ASSERT_TRUE(r.Ok());
  // Create Folder and Write Registry are marked FALSE, unlike the SKIP of Set Variable.
  EXPECT_EQ(r.Actions, (std::vector<std::string>{"SKIP", "FALSE", "FALSE"}));
}
