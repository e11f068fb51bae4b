/*
 * Exercises TVariableManager, the store of named values that expands $NAME$ references, and
 * TVariableContext, which is built over one store and writes through to it. The context adds path
 * expansion, #NAME# compiler variables, comma text, silent overrides, translation and progress
 * reporting. Expansion expands references found inside values again, keeps unknown references as
 * written, and throws ScriptError on self reference or runaway growth. The free helpers are
 * checked on their own, and the last test has a worker thread report progress while the main
 * thread writes and expands on the same store.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Setuphost/VariableManager.h"

using namespace setuphost;

// A lone $ with no closing sign stays as text, and a reference inside a value is expanded in turn,
// so with B = $A$2 and A = 1, $B$ gives 12.
TEST(Variables, ExpandFollowsTheReferenceRules) {
  TVariableManager v;
  v.Put("A", "x");
  EXPECT_EQ(v.Expand("$A$$B$"), "x$B$");
  EXPECT_EQ(v.Expand("cost: 5$"), "cost: 5$");
  v.Put("A", "1");
  v.Put("B", "$A$2");
  EXPECT_EQ(v.Expand("$B$"), "12");
  EXPECT_EQ(v.Expand("x$A$y$B$z$A$"), "x1y12z1"); // plain values, then one with a reference
  // the closing sign of an unknown name opens the next reference
  EXPECT_EQ(v.Expand("$nope$A$"), "$nope1");
  // ExpandQuoted wraps each value in quotes. B's value $A$2 first becomes "1"2 and then gets its
  // own pair, without doubling those inner quotes.
  EXPECT_EQ(v.ExpandQuoted("$A$ = $B$"),
            "\"1\" = \"\"1\"2\""); // nested references are quoted where they stand
  v.Put("Q", "say \"hi\"");
  // A quote written in the value itself is doubled inside the wrapping pair.
  EXPECT_EQ(v.ExpandQuoted("$Q$"), "\"say \"\"hi\"\"\"");
  // names are case-insensitive and keep the spelling of the first definition
  v.Put("Path", "p");
  v.Put("PATH", "q");
  EXPECT_EQ(v.Get("path"), "q");
  std::vector<std::string> list;
  // Export lists each name in the spelling of its first definition, so Path and not PATH.
  v.Export(list);
  EXPECT_NE(std::find(list.begin(), list.end(), "Path"), list.end());
  // An empty name is not stored.
  v.Put("", "ignored");
  EXPECT_FALSE(v.Exists(""));
}

// A value that refers to itself, directly or through another variable, throws a ScriptError whose
// message says it refers to itself.
TEST(Variables, SelfReferenceEndsWithAClearError) {
  TVariableManager v;
  v.Put("A", "$A$");
  EXPECT_THROW(v.Expand("x $A$"), ScriptError);
  v.Put("A", "a$B$");
  v.Put("B", "b$A$");
  try {
    v.Expand("$B$");
    ADD_FAILURE() << "no error";
  } catch (const ScriptError &e) {
    EXPECT_NE(std::string(e.what()).find("refers to itself"), std::string::npos);
  }
  // the same variable used twice side by side is no loop
  v.Put("C", "c");
  v.Put("D", "$C$$C$");
  // D expands to cc each time it is used; only a name met again inside its own expansion counts as
  // a loop.
  EXPECT_EQ(v.Expand("$D$-$D$"), "cc-cc");
  // A value ending in "$" joins the text after it into a new reference; a
  // reference that only partly comes from a value is no loop of that value.
  v.Put("PRICE", "5$");
  v.Put("X", "($PRICE$)");
  // PRICE gives 5$, whose $ joins X$ into $X$. X expands to ($PRICE$), where PRICE gives 5$, so
  // the result is 5(5$). Likewise $E$F$ gives 1$, then $F$, which is $E$, adds another 1$, making
  // 11$.
  EXPECT_EQ(v.Expand("$PRICE$X$"), "5(5$)");
  v.Put("E", "1$");
  v.Put("F", "$E$");
  EXPECT_EQ(v.Expand("$E$F$"), "11$");
  // exponential growth without a loop is stopped too
  v.Put("L0", std::string(1024, 'x'));
  // L0 has 1024 characters and each level doubles the one below, so L39 would need 1024 × 2^39
  // characters.
  for (int i = 1; i < 40; ++i)
    v.Put("L" + std::to_string(i), "$L" + std::to_string(i - 1) + "$$L" + std::to_string(i - 1) + "$");
  EXPECT_THROW(v.Expand("$L39$"), ScriptError);
  // and so is a chain that stays short but never ends in reasonable time
  v.Put("N0", "");
  // N0 is empty, so every level expands to nothing, yet level n holds 2^n references: N4 has 16
  // and N21 has over two million, and of the two only N21 throws.
  for (int i = 1; i < 22; ++i)
    v.Put("N" + std::to_string(i), "$N" + std::to_string(i - 1) + "$$N" + std::to_string(i - 1) + "$");
  EXPECT_EQ(v.Expand("$N4$"), "");
  EXPECT_THROW(v.Expand("$N21$"), ScriptError);
}

TEST(Variables, Helpers) {
  // IsTrue accepts true in lower case and -1, but not 1 and not the empty text.
  EXPECT_TRUE(IsTrue("true"));
  EXPECT_TRUE(IsTrue("-1"));
  EXPECT_FALSE(IsTrue("1"));
  EXPECT_FALSE(IsTrue(""));
  // StripDollars returns the name only for a single pair of dollars around text without another $,
  // and the empty text otherwise.
  EXPECT_EQ(StripDollars("$X$"), "X");
  EXPECT_EQ(StripDollars("X"), "");
  EXPECT_EQ(StripDollars("$X$Y$"), "");
  EXPECT_EQ(StripDollars("$"), "");
  EXPECT_EQ(NewlineToText("a\r\nb"), "a$NEWLINE$b");
  // TextToNewline matches $NEWLINE$ without regard to case.
  EXPECT_EQ(TextToNewline("a$newline$b"), "a\r\nb");

  TVariableManager store;
  TVariableContext vars(store);
  store.Put("DIR", "\\\\server\\share\\\\sub\\");
  EXPECT_EQ(vars.ExpandPath("$DIR$\\file"), "\\\\server\\share\\sub\\file");
  EXPECT_EQ(vars.ExpandPath("c:\\a\\\\b"), "c:\\a\\b");

  // CompilerVariables is a flat list of name and value pairs. #a# finds A without regard to case,
  // and its value #B#x is expanded again, with b giving y, so the result is yx. An undefined name
  // stays as written, and LOOP, whose value is itself, comes back unchanged instead of throwing.
  vars.CompilerVariables = {"A", "#B#x", "b", "y", "LOOP", "#LOOP#"};
  EXPECT_EQ(vars.CompilerVariable("#a#"), "yx");
  EXPECT_EQ(vars.CompilerVariable("#UNDEFINED#"), "#UNDEFINED#");
  EXPECT_EQ(vars.CompilerVariable("#LOOP#"), "#LOOP#");
}

TEST(Variables, CommaTextRoundTrip) {
  TVariableManager store;
  TVariableContext vars(store);
  store.Put("A", "plain");
  store.Put("B", "with space, comma and \"quote\"");
  store.Put("EMPTY", "");
  std::string text = vars.ExportCommaText();
  TVariableManager other;
  TVariableContext copy(other);
  other.Put("GONE", "x");
  // Importing replaces the whole store, so GONE disappears. Empty values, and values with quotes,
  // commas and blanks, come through unchanged.
  copy.ImportCommaText(text);
  EXPECT_FALSE(other.Exists("GONE"));
  EXPECT_EQ(other.Get("B"), "with space, comma and \"quote\"");
  EXPECT_TRUE(other.Exists("EMPTY"));
  EXPECT_EQ(other.Count(), 3u);
  // FromCommaText takes the quotes off a field, turns a doubled quote into one and keeps an empty
  // field.
  EXPECT_EQ(FromCommaText("a,\"b\"\"c\",,d"), (std::vector<std::string>{"a", "b\"c", "", "d"}));
}

TEST(Variables, SilentOverridesWinOverLaterAssignments) {
  for (bool silent : {true, false}) {
    TVariableManager store;
    TVariableContext vars(store);
    vars.Silent = silent;
    // TARGETDIR appears at a VALUE position first: it must not count there
    vars.Overrides = {"X", "TARGETDIR", "TARGETDIR", "D:\\App"};
    // Overrides is read as name and value pairs, so only TARGETDIR in the second pair is
    // protected. In silent mode a later Set Variable Action cannot change it; otherwise the later
    // value wins, and other names are never held back.
    vars.SetVariable("TARGETDIR", "D:\\App", "Inject Override Command Line");
    vars.SetVariable("targetdir", "C:\\Other", "Set Variable Action");
    EXPECT_EQ(store.Get("TARGETDIR"), silent ? "D:\\App" : "C:\\Other");
    vars.SetVariable("OTHER", "y", "Set Variable Action");
    EXPECT_EQ(store.Get("OTHER"), "y");
  }
  TVariableManager store;
  TVariableContext vars(store);
  vars.Silent = true;
  // Here TARGETDIR stands only at a value position, so even a silent run lets the assignment
  // through.
  vars.Overrides = {"X", "TARGETDIR"};
  vars.SetVariable("TARGETDIR", "C:\\Other", "Set Variable Action");
  EXPECT_EQ(store.Get("TARGETDIR"), "C:\\Other");
}

TEST(Variables, TranslationModes) {
  TVariableManager store;
  TVariableContext vars(store);
  // The three translation lists run in parallel. Entry 0 maps {ID1} from Hello to Hallo, and {ID1}
  // asked with number 2 reaches entry 1, whose map slot is blank; its #WHO# is filled from the
  // compiler variables.
  vars.TranslationMap = {"{ID1}", "", "CODEGEAR$GREETING$CODEGEAR"};
  vars.TranslationOriginal = {"Hello", "World", "Hi"};
  vars.TranslationText = {"Hallo", "Welt #WHO#", "Servus"};
  vars.CompilerVariables = {"WHO", "Anna"};
  EXPECT_EQ(vars.Translate("{id1}", 1, "Hello"), "Hallo");
  EXPECT_EQ(vars.Translate("{ID1}", 2, "World"), "Welt Anna");
  EXPECT_EQ(vars.Translate("{ID1}", 1, "Changed"), "Changed"); // NEWONLY: author changed the text
  // An unknown id returns the text it was given.
  EXPECT_EQ(vars.Translate("{NOPE}", 1, "Hello"), "Hello");
  vars.CompilerVariables = {"LOCMODE", "VARSONLY"};
  // With LOCMODE set to VARSONLY the brace id is left alone and only the third entry's id is
  // translated. With ALL the stored translation is used even when the text differs from the
  // original.
  EXPECT_EQ(vars.Translate("{ID1}", 1, "Hello"), "Hello");
  EXPECT_EQ(vars.Translate("CODEGEAR$GREETING$CODEGEAR", 1, "Hi"), "Servus");
  vars.CompilerVariables = {"LOCMODE", "ALL"};
  EXPECT_EQ(vars.Translate("{ID1}", 1, "Changed"), "Hallo");
  // PrepareText translates only when a language is selected
  EXPECT_EQ(vars.PrepareText("{ID1}", 1, "Hello"), "Hello");
  store.Put("LANGUAGE", "German");
  EXPECT_EQ(vars.PrepareText("{ID1}", 1, "Hello"), "Hallo");
}

TEST(Variables, ReportProgressWritesTheProgressVariables) {
  TVariableManager store;
  TVariableContext vars(store);
  // Text, maximum and position each go to their own variable, and a tick variable is set as well.
  vars.ReportProgress("copying", 0, 200, 50);
  EXPECT_EQ(store.Get("QRIX_thProgressText"), "copying");
  EXPECT_EQ(store.Get("QRIX_thMax"), "200");
  EXPECT_EQ(store.Get("QRIX_thProgress"), "50");
  EXPECT_FALSE(store.Get("QRIX_LastDelegateTick").empty());
  // $IGNORE$ with a position of -1 changes neither the text nor the position.
  vars.ReportProgress("$IGNORE$", 0, 0, -1);
  EXPECT_EQ(store.Get("QRIX_thProgressText"), "copying");
  EXPECT_EQ(store.Get("QRIX_thProgress"), "50");
  vars.ReportProgress("$QRIX$", 0, 0, 0); // heartbeat keeps everything
  EXPECT_EQ(store.Get("QRIX_thMax"), "200");
  EXPECT_EQ(store.Get("QRIX_thProgress"), "50");
  EXPECT_EQ(store.Get("QRIX_thProgressText"), "copying");
}

TEST(Variables, ConcurrentWritersAndReaders) {
  TVariableManager store;
  TVariableContext vars(store);
  // The worker reports 2,000 steps while the main thread writes and expands on the same store.
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i)
      vars.ReportProgress("step", 0, 100, i % 100);
  });
  for (int i = 0; i < 2000; ++i) {
    store.Put("MAIN" + std::to_string(i % 10), "v");
    (void)store.Expand("$QRIX_thProgress$ $MAIN1$");
  }
  worker.join();
  // After join the worker's last report stands: step 1999 gives 1999 % 100 = 99.
  EXPECT_EQ(store.Get("QRIX_thProgress"), "99");
}
