/*
 * Runs whole setup scripts through the interpreter and checks what they leave behind: branches
 * taken, wizard navigation, errors, single-instance and media checks, bootstrap variables, the
 * engine cache, translations, the setup log and the loading of a previous build's data. Each test
 * builds script text, runs it on a Harness through Run or RunScript, with optional scripted dialog
 * answers, then reads variables through Get and inspects the UI record, the registry and the
 * files. Most cases take a fresh Harness, so no state carries between them. Tests that reuse one
 * Harness on purpose run in the order written. Mark records which statements ran by appending to
 * TRACE.
 */
#include <gtest/gtest.h>

#include "Harness.h"

using namespace setuphost;

namespace {
// Reads a host path as raw bytes; a missing file gives an empty string.
std::string ReadHostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Marks which branches ran in TRACE.
std::string Mark(const std::string &m) {
  // Appends m to TRACE's current value, so TRACE lists the marks in the order their statements
  // ran.
  return "Set Variable: TRACE | $TRACE$" + m + "\n";
}
} // namespace

// Only the first true condition of an If / Else If chain runs. With A, B and C all 1, only A runs,
// and Else runs only when all three are false.
TEST(Interpreter, IfElseIfChains) {
  struct Case {
    const char *a, *b, *c;
    const char *trace;
  } cases[] = {
      {"0", "0", "1", "C"},
      {"0", "0", "0", "E"},
      {"1", "1", "1", "A"},
      {"0", "1", "1", "B"},
  };
  for (const Case &k : cases) {
    Harness h;
    std::string src = std::string("Set Variable: TRACE | \n") + "Set Variable: A | " + k.a + "\n" +
                      "Set Variable: B | " + k.b + "\n" + "Set Variable: C | " + k.c + "\n" +
                      "If: A | 0 | 1 | FALSE\n" + Mark("A") + "Else If: B | 0 | 1 | FALSE\n" + Mark("B") +
                      "Else If: C | 0 | 1 | FALSE\n" + Mark("C") + "Else\n" + Mark("E") + "End\n" + Mark(".");
    // Every case ends with the "." mark after End, which shows that control always leaves the
    // chain and goes on.
    ASSERT_EQ(h.Run(src), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("TRACE"), std::string(k.trace) + ".") << k.a << k.b << k.c;
  }
}

// With X = 1, "X | 0 | 1" holds and "X | 0 | 2" does not. A true If skips its Else If even when
// that is also true, giving b and not c. The third If is false, so its nested If / Else / End is
// skipped as a whole; the nested End must not close the outer block, or f would not run from the
// outer Else. The expected result is therefore "bf".
TEST(Interpreter, FalseIfKeepsTheCountAndNestedBlocksAreSkipped) {
  Harness h;
  ASSERT_EQ(h.Run("Set Variable: TRACE | \n"
                  "Set Variable: X | 1\n"
                  "If: X | 0 | 2 | FALSE\n" +
                  Mark("a") +
                  "End\n"
                  "If: X | 0 | 1 | FALSE\n" +
                  Mark("b") + "Else If: X | 0 | 1 | FALSE\n" + Mark("c") +
                  "End\n"
                  // a false If whose block holds a nested If ... Else ... End
                  "If: X | 0 | 2 | FALSE\n"
                  "  If: X | 0 | 1 | FALSE\n" +
                  Mark("d") + "  Else\n" + Mark("e") +
                  "  End\n"
                  "Else\n" +
                  Mark("f") + "End\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("TRACE"), "bf");
}

// Labels match regardless of case: "again" and "AGAIN" both reach "Label: Again". Each GoTo leaves
// open If blocks behind, which the jump must discard. Trace: N = 1 takes the outer GoTo, N = 2
// takes the inner one, and N = 3 reaches done, giving "looploopdone.".
TEST(Interpreter, GoToLabelResetsFlowControl) {
  Harness h;
  ASSERT_EQ(h.Run("Set Variable: TRACE | \n"
                  "Set Variable: N | 0\n"
                  "Label: Again\n"
                  "Mathematics: $N$ | 1 | 0 | N\n"
                  "If: N | 2 | 2 | FALSE\n" +
                  Mark("done") + "Else\n" + Mark("loop") +
                  "  If: N | 0 | 2 | FALSE\n"
                  "    GoTo Label: again\n"
                  "  End\n"
                  "  GoTo Label: AGAIN\n"
                  "End\n" +
                  Mark(".")),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("TRACE"), "looploopdone.");
}

TEST(Interpreter, WizardLoopNavigation) {
  // The second dialog names SKIPB as its skip variable, and its last field is TRUE. SKIPB starts
  // FALSE so that the dialog is shown in the cases below.
  const std::string wizard = "Set Variable: SKIPB | FALSE\n"
                             "Wizard Loop\n"
                             "Display Dialog: First | WIZARD | TRUE | | | \n"
                             "Display Dialog: Second | WIZARD | TRUE | SKIPB | | TRUE\n"
                             "Display Dialog: Third | WIZARD | TRUE | | | \n"
                             "End\n"
                             "Set Variable: AFTER | yes\n";
  // answers holds the scripted replies, one line per dialog shown. A dialog without a reply
  // answers NEXT, as the empty case shows.
  struct Case {
    const char *answers;
    const char *wizard;
    std::vector<std::string> shown;
  } cases[] = {
      {"dialog First BACK", "BACK", {"First"}},
      {"", "NEXT", {"First", "Second", "Third"}},
      {"dialog Second BACK\ndialog First NEXT\ndialog Second CANCEL",
       "CANCEL",
       {"First", "Second", "First", "Second"}},
      {"dialog First NEXT\ndialog Second NEXT\ndialog Third BACK\ndialog Second BACK\ndialog First BACK",
       "BACK",
       {"First", "Second", "Third", "Second", "First"}},
  };
  for (const Case &c : cases) {
    Harness h;
    // AFTER must be set in every case: BACK on the first dialog, CANCEL, or NEXT past the last all
    // leave the loop at its End and go on from there, with WIZARD holding the last button.
    ASSERT_EQ(h.Run(wizard, c.answers), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("WIZARD"), c.wizard) << c.answers;
    EXPECT_EQ(h.Get("AFTER"), "yes");
    std::vector<std::string> shown;
    // A dialog's record line starts with "dialog " followed by its name, so the name is the text
    // up to the next space.
    for (const std::string &line : h.Ui.Record())
      if (line.rfind("dialog ", 0) == 0)
        shown.push_back(line.substr(7, line.find(' ', 7) - 7));
    EXPECT_EQ(shown, c.shown) << c.answers;
  }
  // a dialog whose skip variable matches is passed over in both directions
  Harness h;
  // The first line of the script is replaced so that SKIPB is TRUE. Second is then passed over on
  // the way forward from First and on the way back from Third.
  ASSERT_EQ(h.Run("Set Variable: SKIPB | TRUE\n" + wizard.substr(wizard.find('\n') + 1),
                  "dialog Third BACK\ndialog First NEXT\ndialog Third NEXT"),
            RunOutcome::Completed);
  std::vector<std::string> shown;
  for (const std::string &line : h.Ui.Record())
    if (line.rfind("dialog ", 0) == 0)
      shown.push_back(line.substr(7, line.find(' ', 7) - 7));
  EXPECT_EQ(shown, (std::vector<std::string>{"First", "Third", "First", "Third"}));
}

// A dialog shown not modal returns NOTMODAL at once. The modal Ask is answered "custom" and
// returns CUSTOM. WINDOWHANDLE is 0 after the modal dialog, holds a handle after the modeless one,
// and is 0 again after Hide Dialog.
TEST(Interpreter, DialogsOutsideAWizardLoop) {
  Harness h;
  ASSERT_EQ(h.Run("Display Dialog: Progress | R1 | FALSE | | | \n"
                  "Display Dialog: Ask | R2 | TRUE | | | \n"
                  "Set Variable: W1 | $WINDOWHANDLE$\n"
                  "Display Dialog: Again | R3 | FALSE | | | \n"
                  "Set Variable: W2 | $WINDOWHANDLE$\n"
                  "Hide Dialog\n",
                  "dialog Ask custom"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("R1"), "NOTMODAL");
  EXPECT_EQ(h.Get("R2"), "CUSTOM");
  EXPECT_EQ(h.Get("W1"), "0");
  EXPECT_NE(h.Get("W2"), "0");
  EXPECT_EQ(h.Get("WINDOWHANDLE"), "0");
  auto record = h.Ui.Record();
  EXPECT_NE(std::find(record.begin(), record.end(), "close dialog #0"), record.end());
  EXPECT_NE(std::find(record.begin(), record.end(), "hide dialog #3"), record.end());
}

TEST(Interpreter, RuntimeErrorsNameSourceFileAndLine) {
  Harness h;
  std::string src;
  // Forty comment lines push the failing statement to the 41st source line, which the report gives
  // as Line Number 41.
  for (int i = 0; i < 40; ++i)
    src += "# line " + std::to_string(i) + "\n";
  src += "Mathematics: 1 | 0 | 3 | R\n"; // source line 40
  src += "Set Variable: AFTER | reached\n";
  EXPECT_EQ(h.Run(src), RunOutcome::RuntimeError);
  // The report names the source and line, separated by CRLF pairs, and ends with the error text.
  EXPECT_EQ(h.LastError, "Runtime error in setup script:\r\n\r\nSource File: test\r\nLine Number: 41\r\n\r\n"
                         "Division by zero");
  // The run stops at the error: the next statement never runs, and the exit code becomes 1.
  EXPECT_EQ(h.Get("AFTER"), "");
  EXPECT_EQ(h.Engine.ExitCode, 1);
  auto record = h.Ui.Record();
  ASSERT_FALSE(record.empty());
  // The last thing shown is an error box whose caption starts with "Setup - ", followed by the
  // wizard name and the runtime error heading.
  EXPECT_NE(record.back().find("messagebox [error] Setup - Velmora Wizard: Runtime error"),
            std::string::npos);
}

TEST(Interpreter, SelfReferencingVariableStopsTheRun) {
  Harness h;
  EXPECT_EQ(
      h.Run("Set Variable: A | x\nSet Variable: A | $$A$$\nSet Variable: B | $A$\nSet Variable: C | ok\n"),
      RunOutcome::Completed);
  // "$$A$$": the first "$" pair names nothing; no loop
  EXPECT_EQ(h.Get("C"), "ok");
  // The run is silent, with an override whose value names its own variable. Expanding it inside
  // "[$X$]" must stop the run with a "refers to itself" error before the next statement sets C.
  Harness h2;
  h2.Engine.Silent = true;
  // a value that refers to itself is written by an override
  h2.Vars.Overrides = {"X", "$X$"};
  h2.Script =
      ScriptFromSource("Set Variable: B | before\nSet Variable: A | [$X$]\nSet Variable: C | after\n");
  EXPECT_EQ(h2.RunScript(), RunOutcome::RuntimeError);
  EXPECT_NE(h2.LastError.find("refers to itself"), std::string::npos) << h2.LastError;
  EXPECT_EQ(h2.Get("C"), "");
}

TEST(Interpreter, CompileFailureStopsBeforeAnyStatement) {
  Harness h;
  // The If has no End, so compiling fails and no statement, not even the first Set Variable, runs
  // or shows anything.
  EXPECT_EQ(h.Run("Set Variable: A | 1\nIf: A | 0 | 1 | FALSE\n"), RunOutcome::CompileFailed);
  EXPECT_TRUE(h.Ui.Record().empty());
}

TEST(Interpreter, MissingDatabaseOrSecondInstanceRunsNothing) {
  Harness h;
  // Without setup.msi the run does nothing at all.
  std::filesystem::remove(h.Dir / "host" / "support" / "setup.msi");
  EXPECT_EQ(h.Run("Set Variable: A | 1\n"), RunOutcome::NotRun);
  // a patch database alone is enough
  std::ofstream(h.Dir / "host" / "support" / "setup.msp").put('\0');
  EXPECT_EQ(h.Run("Set Variable: A | 1\n"), RunOutcome::Completed);

  Harness single;
  const std::string src = "@compiler-variable SINGLEINSTANCE | TRUE\nSet Variable: A | 1\n";
  EXPECT_EQ(single.Run(src), RunOutcome::Completed);
  // The single-instance marker is the revision code with ".vlm" in the temporary folder.
  const std::string marker = single.Engine.TempDir + single.Script.RevisionCode + ".vlm";
  EXPECT_FALSE(single.Platform.Files.FileExists(marker)); // removed at the end of the run
  {
    // held by a running setup: this one runs nothing
    auto other = single.Platform.Files.AcquireMarker(marker);
    ASSERT_TRUE(other);
    EXPECT_EQ(single.Run(src), RunOutcome::NotRun);
    EXPECT_TRUE(single.Platform.Files.FileExists(marker)); // still the other's
  }
  // a marker left behind by a setup that ended without removing it (killed)
  // blocks nobody
  single.WriteFile(marker, "4711\n");
  EXPECT_EQ(single.Run(src), RunOutcome::Completed);
  EXPECT_FALSE(single.Platform.Files.FileExists(marker));
}

TEST(Interpreter, SilentOverridesAndSetVariableSideEffects) {
  // The same script runs silent and then not silent; only TARGETDIR and SILENT differ between the
  // two.
  for (bool silent : {true, false}) {
    Harness h;
    h.Engine.Silent = silent;
    h.Vars.Overrides = {"TARGETDIR", "D:\\App"};
    ASSERT_EQ(h.Run("Set Variable: TARGETDIR | C:\\Other\n"
                    "Set Variable: X$QRIX$QRIX$TRUE | 1\n"
                    "Set Variable: X$QRIX$QRIX$TRUE | 2\n"
                    "Set Variable: Y$QRIX$QRIX$true | 3\n"
                    "Set Variable: ABORT | TRUE\n"
                    "Set Variable: SEEN | $QRIX_IsCancelled$\n"),
              RunOutcome::Completed);
    // The command-line override beats the script's Set Variable only in a silent run.
    EXPECT_EQ(h.Get("TARGETDIR"), silent ? "D:\\App" : "C:\\Other");
    // Only the suffix written exactly "$QRIX$QRIX$TRUE" persists a variable, so Y with "true" is
    // not kept. X is set twice but is listed once.
    EXPECT_EQ(h.Persisted, std::vector<std::string>{"X"});
    EXPECT_EQ(h.Get("X"), "2");
    EXPECT_EQ(h.Get("Y"), "3");
    // Setting ABORT to TRUE reaches QRIX_IsCancelled, which the next statement reads back.
    EXPECT_EQ(h.Get("SEEN"), "TRUE");
    EXPECT_EQ(h.Get("ABORT"), "TRUE"); // refreshed from QRIX_IsCancelled
    EXPECT_EQ(h.Get("SILENT"), silent ? "TRUE" : "FALSE");
  }
}

TEST(Interpreter, ExpressionsMathematicsAndLocalization) {
  Harness h;
  // Inside quotes a doubled quote stands for one, so Q equals "say ""hi""". With A = 5, A > "10"
  // is false, giving R2 FALSE, and R1 is TRUE through the or. Mathematics on A with operand 2 and
  // code 2 gives PRODUCT 10. Localization Variable takes the name in $...$ form and expands its
  // value, giving "Hello 5".
  ASSERT_EQ(h.Run("Set Variable: A | 5\n"
                  "Set Variable: Q | say \"hi\"\n"
                  "Evaluate Expression: $A$ > \"10\" or $Q$ = \"say \"\"hi\"\"\" | R1\n"
                  "Evaluate Expression: $A$ > \"10\" | R2\n"
                  "Mathematics: $A$ | 2 | 2 | PRODUCT\n"
                  "Mathematics: 3 | 1 | 13 | R\n"
                  "Mathematics: 5 | | 14 | R\n"
                  "Mathematics: 10 | | 15 | RND\n"
                  "Localization Variable: $GREETING$ | Hello $A$\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("R1"), "TRUE");
  EXPECT_EQ(h.Get("R2"), "FALSE");
  EXPECT_EQ(h.Get("PRODUCT"), "10");
  EXPECT_EQ(h.Get("RND"), "6");
  EXPECT_EQ(h.Get("GREETING"), "Hello 5");
}

TEST(Interpreter, EndingTheRun) {
  Harness h;
  // The exit code is expanded from CODE, and nothing after Terminate runs.
  EXPECT_EQ(h.Run("Set Variable: CODE | 42\nTerminate with Exit Code: $CODE$\nSet Variable: AFTER | x\n"),
            RunOutcome::Completed);
  EXPECT_EQ(h.Engine.ExitCode, 42);
  EXPECT_EQ(h.Get("AFTER"), "");

  Harness bad;
  // A code that is no number is a runtime error.
  EXPECT_EQ(bad.Run("Terminate with Exit Code: abc\n"), RunOutcome::RuntimeError);

  Harness reboot;
  // The original command line is recorded so that it can be written into the resume entry.
  reboot.Engine.CmdLine = "/s X=1";
  ASSERT_EQ(
      reboot.Run(
          "@product-code {12345678-1111-2222-3333-444455556666}\nReboot and Resume\nSet Variable: A | 1\n"),
      RunOutcome::Completed);
  EXPECT_EQ(reboot.Platform.Facts.RebootRequests, 1);
  EXPECT_EQ(reboot.Get("A"), "");
  // The RunOnce value is named by the product code's first group and holds the program path, a
  // space and the original command line.
  auto entry = reboot.ReadRegistry(registry::Root::LocalMachine,
                                   "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\", "12345678");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, reboot.Engine.ProgramPath + " /s X=1");
  // the next run deletes the resume entry
  EXPECT_EQ(reboot.Run("@product-code {12345678-1111-2222-3333-444455556666}\nSet Variable: A | 1\n"),
            RunOutcome::Completed);
  EXPECT_FALSE(reboot
                   .ReadRegistry(registry::Root::LocalMachine,
                                 "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\", "12345678")
                   .has_value());
}

TEST(Interpreter, BootstrapReadsTheInstalledProduct) {
  const std::string src = "@title Demo\n@product-code {AAAAAAAA-1111-2222-3333-444455556666}\n"
                          "@revision-code {BBBBBBBB-1111-2222-3333-444455556666}\nSet Variable: A | 1\n";
  // The installed build's PackageCode is read from this key for the script's product code.
  const std::string key = TRegistryInstallerQuery::RegistrationKey("{AAAAAAAA-1111-2222-3333-444455556666}");
  struct Case {
    const char *installedRevision; // null: not installed
    const char *maintenance, *upgrade, *newInstance;
  } cases[] = {
      {nullptr, "FALSE", "FALSE", "FALSE"},
      {"{BBBBBBBB-1111-2222-3333-444455556666}", "TRUE", "FALSE", "TRUE"},
      {"{CCCCCCCC-1111-2222-3333-444455556666}", "FALSE", "TRUE", "TRUE"},
  };
  for (const Case &c : cases) {
    Harness h;
    if (c.installedRevision)
      h.WriteRegistry(registry::Root::LocalMachine, key, "PackageCode", c.installedRevision);
    ASSERT_EQ(h.Run(src), RunOutcome::Completed);
    EXPECT_EQ(h.Get("MAINTENANCE"), c.maintenance);
    EXPECT_EQ(h.Get("NEEDSUPGRADE"), c.upgrade);
    EXPECT_EQ(h.Get("NEWINSTANCE"), c.newInstance);
    // The engine cache is the revision code's folder under the common application data folder, and
    // the uninstall link is setup.exe inside it.
    EXPECT_EQ(h.Get("ENGINECACHE"), h.CommonAppDataFolder() + "{BBBBBBBB-1111-2222-3333-444455556666}\\");
    EXPECT_EQ(h.Get("UNINSTALLLINK"), h.Get("ENGINECACHE") + "setup.exe");
    EXPECT_EQ(h.Get("TARGETDIR"), h.ProgramFilesFolder() + "Demo\\");
    EXPECT_EQ(h.Get("DATADIR"), h.Engine.ExeDir + "data\\");
  }
  // instance.dat replaces product code, revision and title
  Harness h;
  // instance.dat has three CRLF lines: product code, revision and title. These replace the
  // script's own, so the cache takes the revision's name.
  h.WriteFile(h.Engine.ExeDir + "instance.dat",
              "{DDDDDDDD-1111-2222-3333-444455556666}\r\n{REV}\r\nOther\r\n");
  ASSERT_EQ(h.Run(src), RunOutcome::Completed);
  EXPECT_EQ(h.Get("PRODUCTCODE"), "{DDDDDDDD-1111-2222-3333-444455556666}");
  EXPECT_EQ(h.Get("TITLE"), "Other");
  EXPECT_EQ(h.Get("ENGINECACHE"), h.CommonAppDataFolder() + "{REV}\\");
}

TEST(Interpreter, OverrideCacheMovesTheEngineCache) {
  Harness h;
  h.Script = ScriptFromSource("@title Demo\nSet Variable: TARGETDIR | D:\\Chosen\n"
                              "Set Variable: OVERRIDECACHE | " +
                              h.Drive + "cache" +
                              "\n"
                              "Set Variable: SEEN | $ENGINECACHE$\n");
  const std::string oldCache = h.CommonAppDataFolder() + h.Script.RevisionCode + "\\";
  // A cache of the script's revision already exists with a file in it, so the move has something
  // to carry.
  h.Platform.Files.ForceDirectories(oldCache);
  h.WriteFile(oldCache + "setup.dat", "state");
  ASSERT_EQ(h.RunScript(), RunOutcome::Completed) << h.LastError;
  // The cache moves to the override folder plus the revision code. The old folder goes, while the
  // common application data folder above it stays.
  const std::string moved = h.Drive + "cache\\" + h.Script.RevisionCode + "\\";
  EXPECT_EQ(h.Get("SEEN"), moved);
  // OVERRIDECACHE is read back with a trailing backslash added.
  EXPECT_EQ(h.Get("OVERRIDECACHE"), h.Drive + "cache\\");
  EXPECT_EQ(h.ReadFile(moved + "setup.dat"), "state");
  EXPECT_FALSE(h.Platform.Files.DirectoryExists(oldCache));
  EXPECT_TRUE(h.Platform.Files.DirectoryExists(h.CommonAppDataFolder())); // system folders stay
  EXPECT_EQ(h.Get("TARGETDIR"), "D:\\Chosen");
  // a target that cannot take the cache clears OVERRIDECACHE
  Harness bad;
  bad.Script = ScriptFromSource(
      "Set Variable: OVERRIDECACHE | C:\\blocker\\cache\nSet Variable: SEEN | $ENGINECACHE$\n");
  // a file where the new root's folder would have to be
  bad.WriteFile("C:\\blocker", "a file");
  bad.Platform.Files.ForceDirectories(bad.CommonAppDataFolder() + bad.Script.RevisionCode + "\\");
  ASSERT_EQ(bad.RunScript(), RunOutcome::Completed);
  EXPECT_EQ(bad.Get("OVERRIDECACHE"), "");
  EXPECT_EQ(bad.Get("SEEN"), bad.CommonAppDataFolder() + bad.Script.RevisionCode + "\\");
}

TEST(Interpreter, LanguageChoiceAndTranslation) {
  // Writes the support files that language choice uses: the .mtx file, the map of entry ids, the
  // original texts, two translations, and an empty shared catalogue.
  auto prepare = [](Harness &h) {
    h.WriteFile(h.Engine.SupportDir + "Demo.mtx", "");
    h.WriteFile(h.Engine.SupportDir + "translations.Map", "{11111111-0000-0000-0000-000000000000}\r\n");
    h.WriteFile(h.Engine.SupportDir + "translations.Original", "Hello\r\n");
    h.WriteFile(h.Engine.SupportDir + "translations.German", "Hallo\r\n");
    h.WriteFile(h.Engine.SupportDir + "translations.English", "Hello\r\n");
    h.WriteFile(h.Engine.SupportDir + "shared.translations.German", "");
  };
  const std::string src = "@title Demo\n@language-dialog TRUE\n@default-language English\n"
                          "Set Variable: GREETING | Hello\n";
  {
    Harness h;
    prepare(h);
    h.Script = ScriptFromSource(src);
    // the id of the only statement is the translation key
    h.WriteFile(h.Engine.SupportDir + "translations.Map", h.Script.Ids[0] + "\r\n");
    ASSERT_EQ(h.RunScript("language German"), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("LANGUAGE"), "German");
    EXPECT_EQ(h.Get("GREETING"), "Hallo");
    auto record = h.Ui.Record();
    ASSERT_FALSE(record.empty());
    // The language dialog is the first thing shown. It lists English and German with the default
    // language preselected, and the scripted answer picks German.
    EXPECT_EQ(record[0],
              "language dialog Select Setup Language [English,German] preselected English -> German");
  }
  {
    Harness h;
    prepare(h);
    // Cancelling the language dialog cancels the run before any statement.
    EXPECT_EQ(h.Run(src, "language CANCEL"), RunOutcome::Cancelled);
    EXPECT_EQ(h.Get("GREETING"), "");
  }
  {
    Harness h; // silent: no dialog, the default language
    prepare(h);
    h.Engine.Silent = true;
    EXPECT_EQ(h.Run(src), RunOutcome::Completed);
    EXPECT_EQ(h.Get("LANGUAGE"), "English");
    EXPECT_TRUE(h.Ui.Record().empty());
  }
}

TEST(Interpreter, SetupLogPhaseTags) {
  Harness h;
  const std::string logFile = (h.Dir / "setup.log").string();
  std::ofstream(logFile) << "old content that must go";
  // LogFile and the overrides are cleared before the log is pointed at the file.
  h.Engine.LogFile = "";
  h.Vars.Overrides = {};
  h.Log.SetFile(logFile);
  ASSERT_EQ(h.Run("Set Variable: A | 1\n"), RunOutcome::Completed);
  // The log is UTF-16LE. Each phase writes an opening and a closing tag, in this order, and the
  // old content is gone.
  std::string text = DecodeUtf16Le(ReadHostFile(logFile));
  EXPECT_EQ(text, "    <Variables>\r\n    </Variables>\r\n    <CompileScript>\r\n    </CompileScript>\r\n"
                  "    <BootStrap>\r\n    </BootStrap>\r\n    <qrix>\r\n    </qrix>\r\n    <ExitScript>\r\n"
                  "    </ExitScript>\r\n");
}

// Texts are code page 1252: its letters between 0x80 and 0x9F are no Latin-1
// code points and reach the log as the characters they stand for.
TEST(Interpreter, SetupLogWritesCodePageTextAsUtf16) {
  Harness h;
  const std::string logFile = (h.Dir / "setup.log").string();
  h.Log.SetFile(logFile);
  // a run-time error carries the statement's text into the log
  ASSERT_EQ(h.Run("Terminate with Exit Code: 5\x80 \x8a\x9f\x81 \xe9\n"), RunOutcome::RuntimeError);
  const std::string bytes = ReadHostFile(logFile);
  // The length is given because the expected bytes contain zero bytes, which would end a plain C
  // string early.
  const std::string utf16 = std::string("5\0\xac\x20 \0\x60\x01\x78\x01\x81\0 \0\xe9\0", 16);
  EXPECT_NE(bytes.find(utf16), std::string::npos);
  // Decoding the UTF-16 back gives the original code page bytes.
  EXPECT_NE(DecodeUtf16Le(bytes).find("5\x80 \x8a\x9f\x81 \xe9"), std::string::npos);
}

TEST(Interpreter, MessagesAreHandledEvery314Statements) {
  for (int count : {313, 314, 315, 629}) {
    Harness h;
    std::string src;
    for (int i = 0; i < count; ++i)
      src += "Set Variable: V | " + std::to_string(i) + "\n";
    ASSERT_EQ(h.Run(src), RunOutcome::Completed);
    // before statements 0, 314, 628, ... and once more when the run starts
    const long expected = 1 + (count - 1) / 314 + 1;
    EXPECT_EQ(h.Ui.MessageRounds(), expected) << count;
  }
}

TEST(Interpreter, DownloadTimeoutFromQrixTimeout) {
  struct Case {
    const char *value;
    int timeout;
  } cases[] = {{"30", 30}, {"abc", 10}, {"", 10}};
  for (const Case &c : cases) {
    Harness h;
    ASSERT_EQ(h.Run(std::string("Set Variable: QRIX_TIMEOUT | ") + c.value + "\n"), RunOutcome::Completed);
    EXPECT_EQ(h.DownloadTimeout, c.timeout) << c.value;
  }
}

TEST(Interpreter, LanguageMessageCatalogue) {
  Harness h;
  // In the shared German catalogue, the first line replaces the caption word and the seventh
  // replaces the runtime error heading.
  h.WriteFile(h.Engine.SupportDir + "shared.translations.German",
              "Assistent\r\n\r\n\r\n\r\n\r\n\r\nLaufzeitfehler im Setup-Skript:\r\n");
  EXPECT_EQ(h.Run("@title Demo\nSet Variable: LANGUAGE | German\nMathematics: 1 | 0 | 3 | R\n"),
            RunOutcome::RuntimeError);
  // The translated heading begins the error report, while "Source File" stays untranslated.
  EXPECT_EQ(h.LastError.rfind("Laufzeitfehler im Setup-Skript:\r\n\r\nSource File: test", 0), 0u)
      << h.LastError;
  auto record = h.Ui.Record();
  ASSERT_FALSE(record.empty());
  EXPECT_NE(record.back().find("Demo - Assistent: Laufzeitfehler"), std::string::npos) << record.back();
}

TEST(Interpreter, RemovedMediaIsNoticedAtTheEnd) {
  // The setup folder is removed in both rounds. Only on a CD-ROM does that turn a completed run
  // into MediaRemoved, and the exit code set by Terminate is kept either way.
  for (bool fixed : {true, false}) {
    Harness h;
    if (!fixed)
      h.SetupDriveType(win32::DRIVE_CDROM);
    std::filesystem::remove_all(h.Dir / "host" / "setup"); // the disc was taken out
    EXPECT_EQ(h.Run("Terminate with Exit Code: 9\n"),
              fixed ? RunOutcome::Completed : RunOutcome::MediaRemoved);
    EXPECT_EQ(h.Engine.ExitCode, 9);
  }
  Harness present;
  present.SetupDriveType(win32::DRIVE_CDROM);
  EXPECT_EQ(present.Run("Set Variable: A | 1\n"), RunOutcome::Completed);
}

// The setup's ".mtx" file names the dialog of each translation entry: it is
// read with the other tables whenever the language changes.
TEST(Interpreter, DialogTranslationsFromTheMtxFile) {
  Harness h;
  h.Script = ScriptFromSource("@title Demo\nSet Variable: GREETING | Hello\n"
                              "Set Variable: LANGUAGE | German\nSet Variable: AFTER | Hello\n");
  const std::string support = h.Engine.SupportDir;
  // entry 0 belongs to the statement, entries 1 and 2 to two dialogs whose
  // controls share a name
  h.WriteFile(support + "translations.Map", h.Script.Ids[2] + "\r\nTitle\r\ntitle\r\nNoText\r\n");
  h.WriteFile(support + "translations.Original", "Hello\r\nWelcome\r\nDone\r\n");
  h.WriteFile(support + "translations.German", "Hallo\r\nWillkommen\r\nFertig\r\n");
  // One .mtx line per map entry names that entry's dialog. The empty first line gives entry 0 no
  // dialog.
  h.WriteFile(support + "Demo.mtx", "\r\nWelcome\r\nFINISH\r\nFinish\r\n");
  ASSERT_EQ(h.RunScript(), RunOutcome::Completed) << h.LastError;
  // GREETING was set before the language changed, so only AFTER is translated.
  EXPECT_EQ(h.Get("GREETING"), "Hello");
  EXPECT_EQ(h.Get("AFTER"), "Hallo"); // statement translation is unchanged
  // Dialog and control names match regardless of case: entry 2 belongs to FINISH, and "Finish" /
  // "Title" finds its text.
  EXPECT_EQ(h.Vars.DialogTranslation("WELCOME", "TITLE"), "Willkommen");
  EXPECT_EQ(h.Vars.DialogTranslation("Finish", "Title"), "Fertig");
  EXPECT_EQ(h.Vars.DialogTranslation("Welcome", "Other"), std::nullopt);
  EXPECT_EQ(h.Vars.DialogTranslation("Other", "Title"), std::nullopt);
  // an entry beyond the translated texts has no text
  EXPECT_EQ(h.Vars.DialogTranslation("Finish", "NoText"), std::nullopt);
  // the statement's entry belongs to no dialog
  EXPECT_EQ(h.Vars.DialogTranslation("", h.Script.Ids[2]), std::nullopt);

  // a language change re-reads the file under the current title (the tables
  // are loaded before the statement that follows); without a file no entry
  // belongs to a dialog
  Harness other;
  other.Script =
      ScriptFromSource("@title Demo\nSet Variable: LANGUAGE | German\nSet Variable: TITLE | Renamed\n"
                       "Set Variable: LANGUAGE | French\nSet Variable: LAST | 1\n");
  // The map has one entry, with a German and a French text.
  other.WriteFile(other.Engine.SupportDir + "translations.Map", "Title\r\n");
  other.WriteFile(other.Engine.SupportDir + "translations.German", "Willkommen\r\n");
  other.WriteFile(other.Engine.SupportDir + "translations.French", "Bienvenue\r\n");
  other.WriteFile(other.Engine.SupportDir + "Demo.mtx", "Welcome\r\n");
  ASSERT_EQ(other.RunScript(), RunOutcome::Completed) << other.LastError;
  // At the last language change the title is Renamed and there is no Renamed.mtx, so Demo.mtx is
  // not used and no entry belongs to a dialog.
  EXPECT_EQ(other.Vars.DialogTranslation("Welcome", "Title"), std::nullopt);
  other.WriteFile(other.Engine.SupportDir + "Renamed.mtx", "Welcome\r\n");
  // With Renamed.mtx present, the French change reads it and finds the French text.
  ASSERT_EQ(other.RunScript(), RunOutcome::Completed) << other.LastError;
  EXPECT_EQ(other.Vars.DialogTranslation("Welcome", "Title"), "Bienvenue");
}

namespace {

// OldProduct is registered as installed with OldRevision. The new script has the same product code
// and a different revision, which makes an upgrade.
const char *const OldProduct = "{AAAAAAAA-1111-2222-3333-444455556666}";
const char *const OldRevision = "{CCCCCCCC-1111-2222-3333-444455556666}";

// A selection file as the installer cache keeps it.
const char *const OldSelection = "Main\r\nExtras\r\n$\r\nTRUE\r\nFALSE\r\n$\r\n$\r\nExtras\r\n$\r\n$\r\n"
                                 "Main\r\n1000\r\n$\r\n"
                                 "C:\\Old Place\\\r\nFALSE\r\nOld Menu\r\nC:\\OLDDAT~1\\\r\n"
                                 "COLOR\r\nblue\r\nNOTE\r\nfirst$NEWLINE$second\r\n"
                                 "QRIX64WOW\r\nx64\r\nOVERRIDECACHE\r\n\r\n";

// A machine where an older build of the product is installed and its
// installer cache is registered; the new build's script.
struct Upgrade {
  // Upgrade writes into H's machine root; each test builds its own and may change it before
  // RunScript.
  Harness H;
  std::string Cache;
  // loadOld adds LOADOLDDATA, which the previous build's choices need. selection replaces the
  // setup.dat text, so damaged files can be tried.
  explicit Upgrade(bool loadOld, const std::string &selection = OldSelection) {
    H.Script = ScriptFromSource(std::string("@title Demo\n@product-code ") + OldProduct +
                                "\n@revision-code {BBBBBBBB-1111-2222-3333-444455556666}\n" +
                                (loadOld ? "@compiler-variable LOADOLDDATA | TRUE\n" : "") +
                                "Set Variable: A | 1\n");
    H.WriteRegistry(registry::Root::LocalMachine, TRegistryInstallerQuery::RegistrationKey(OldProduct),
                    "PackageCode", OldRevision);
    Cache = H.CommonAppDataFolder() + OldRevision + "\\";
    H.Platform.Files.ForceDirectories(Cache);
    // The old build's cache folder is registered under the product code as the key's default
    // value.
    H.WriteRegistry(registry::Root::LocalMachine,
                    std::string("SOFTWARE\\Tarnhold\\Velmora\\Ident.Cache\\") + OldProduct, "", Cache);
    // instance.dat in the cache names the old product, its revision and its title.
    H.WriteFile(Cache + "instance.dat", std::string(OldProduct) + "\r\n" + OldRevision + "\r\nDemo\r\n");
    H.WriteFile(Cache + "setup.dat", selection);
    // Each line of setup.lnk is one shortcut, which is read back whole.
    H.WriteFile(Cache + "setup.lnk", "C:\\Menu\\Demo.lnk|3|C:\\Demo\\demo.exe\r\n");
  }
};

} // namespace

TEST(Interpreter, UpgradeLoadsThePreviousBuildsData) {
  Upgrade u(true);
  ASSERT_EQ(u.H.RunScript(), RunOutcome::Completed) << u.H.LastError;
  EXPECT_EQ(u.H.Get("NEEDSUPGRADE"), "TRUE");
  EXPECT_EQ(u.H.Get("MAINTENANCE"), "FALSE");
  // setup.dat in the registered cache is the file the data is read from.
  EXPECT_EQ(u.H.PreviousDataFile, u.Cache + "setup.dat");
  // the old build's choices replace the defaults
  EXPECT_EQ(u.H.Get("TARGETDIR"), "C:\\Old Place\\");
  EXPECT_EQ(u.H.Get("ALLUSERS"), "FALSE");
  EXPECT_EQ(u.H.Get("STARTMENU"), "Old Menu");
  EXPECT_EQ(u.H.PreviousDataFolder, "C:\\OLDDAT~1\\");
  EXPECT_EQ(u.H.Get("COLOR"), "blue");
  EXPECT_EQ(u.H.Get("NOTE"), "first$NEWLINE$second");
  // The stored pairs become persisted variables, except OVERRIDECACHE.
  EXPECT_EQ(u.H.Persisted, (std::vector<std::string>{"COLOR", "NOTE"})); // not OVERRIDECACHE
  // QRIX64WOW sets the interpreter's 64-bit mode and the platform's mode alike.
  EXPECT_EQ(u.H.Mode64, "x64");
  EXPECT_EQ(win32::Get64BitMode(), "x64");
  EXPECT_EQ(u.H.Shortcuts, (std::vector<std::string>{"C:\\Menu\\Demo.lnk|3|C:\\Demo\\demo.exe"}));
  // the component sections are kept for the component table
  EXPECT_EQ(u.H.PreviousSelection.Names, (std::vector<std::string>{"Main", "Extras"}));
  EXPECT_EQ(u.H.PreviousSelection.States, (std::vector<std::string>{"TRUE", "FALSE"}));
  EXPECT_EQ(u.H.PreviousSelection.Hidden, (std::vector<std::string>{"Extras"}));
}

TEST(Interpreter, PreviousBuildsDataOnlyWhenAskedForAnUpgrade) {
  // without LOADOLDDATA the shortcut list is found, the choices are not taken
  Upgrade plain(false);
  ASSERT_EQ(plain.H.RunScript(), RunOutcome::Completed) << plain.H.LastError;
  // Without LOADOLDDATA, the data file and the shortcuts are still found, but TARGETDIR, COLOR,
  // persistence and the 64-bit mode keep their defaults.
  EXPECT_EQ(plain.H.PreviousDataFile, plain.Cache + "setup.dat");
  EXPECT_EQ(plain.H.Shortcuts.size(), 1u);
  EXPECT_EQ(plain.H.Get("TARGETDIR"), plain.H.ProgramFilesFolder() + "Demo\\");
  EXPECT_EQ(plain.H.Get("COLOR"), "");
  EXPECT_TRUE(plain.H.Persisted.empty());
  EXPECT_EQ(plain.H.Mode64, "Win32");
  // the same build installed (maintenance) is no upgrade
  Upgrade same(true);
  // The installed PackageCode now equals the new revision, so the run is maintenance and takes no
  // old data.
  same.H.WriteRegistry(registry::Root::LocalMachine, TRegistryInstallerQuery::RegistrationKey(OldProduct),
                       "PackageCode", "{BBBBBBBB-1111-2222-3333-444455556666}");
  ASSERT_EQ(same.H.RunScript(), RunOutcome::Completed);
  EXPECT_EQ(same.H.Get("MAINTENANCE"), "TRUE");
  EXPECT_EQ(same.H.Get("COLOR"), "");
  // a command-line value wins over the stored one
  Upgrade overridden(true);
  overridden.H.Engine.Silent = true;
  // A silent run with an override for COLOR, which beats the stored blue.
  overridden.H.Vars.Overrides = {"COLOR", "red"};
  ASSERT_EQ(overridden.H.RunScript(), RunOutcome::Completed);
  EXPECT_EQ(overridden.H.Get("COLOR"), "red");
  // a registered folder that is gone gives nothing
  Upgrade gone(true);
  // The cache folder is still registered but no longer exists, so there is no data file and no
  // data.
  gone.H.Platform.Files.RemoveTree(gone.Cache);
  ASSERT_EQ(gone.H.RunScript(), RunOutcome::Completed);
  EXPECT_EQ(gone.H.PreviousDataFile, "");
  EXPECT_EQ(gone.H.Get("COLOR"), "");
}

TEST(Interpreter, PreviousBuildsDataFileChoice) {
  struct Case {
    std::vector<std::string> Files; // beside instance.dat
    const char *Chosen;             // empty: none
  } cases[] = {
      {{"only.dat"}, "only.dat"},
      // several: the first with the rest of a cached build beside it
      {{"a.dat", "b.dat", "b.exe", "b.res", "b.msi", "b.par", "c.dat", "c.exe", "c.res", "c.msi", "c.par"},
       "b.dat"},
      {{"a.dat", "b.dat", "b.exe", "b.res", "b.msi"}, ""}, // b lacks its ".par"
      {{}, ""},                                            // instance.dat alone
  };
  for (const Case &c : cases) {
    Upgrade u(true);
    SCOPED_TRACE(c.Chosen);
    // setup.dat is removed, so only the case's files can be picked.
    u.H.Platform.Files.DeleteFile(u.Cache + "setup.dat");
    for (const std::string &f : c.Files)
      u.H.WriteFile(u.Cache + f, OldSelection);
    ASSERT_EQ(u.H.RunScript(), RunOutcome::Completed);
    // One .dat alone is taken. Among several, the first whose .exe, .res, .msi and .par siblings
    // all exist is taken: a lacks them, so b wins over c. When no candidate is complete, nothing
    // is taken.
    EXPECT_EQ(u.H.PreviousDataFile, *c.Chosen ? u.Cache + c.Chosen : std::string());
    EXPECT_EQ(u.H.Get("COLOR"), *c.Chosen ? "blue" : "");
  }
}

TEST(Interpreter, DamagedPreviousSelectionFile) {
  struct Case {
    const char *Text, *TargetDir, *Mode, *Color;
  } cases[] = {
      // cut inside the component sections: no trailer, nothing taken
      {"Main\r\n$\r\nTRUE\r\n$\r\n", "", "Win32", ""},
      // cut inside the trailer: what is there is taken
      {"$\r\n$\r\n$\r\n$\r\n$\r\n$\r\nC:\\Cut\\\r\n", "C:\\Cut\\", "Win32", ""},
      // a name without its value is dropped; an unknown mode word is ignored
      {"$\r\n$\r\n$\r\n$\r\n$\r\n$\r\nC:"
       "\\X\\\r\nTRUE\r\nM\r\n\r\nQRIX64WOW\r\namd128\r\nCOLOR\r\ngreen\r\nLONELY",
       "C:\\X\\", "Win32", "green"},
      {"$\r\n$\r\n$\r\n$\r\n$\r\n$\r\nC:\\X\\\r\nTRUE\r\nM\r\n\r\nqrix64wow\r\nIA64\r\n", "C:\\X\\", "ia64",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Text);
    Upgrade u(true, c.Text);
    ASSERT_EQ(u.H.RunScript(), RunOutcome::Completed);
    // An empty expected target means the default Program Files folder plus the title stays in
    // place.
    if (*c.TargetDir)
      EXPECT_EQ(u.H.Get("TARGETDIR"), c.TargetDir);
    else
      EXPECT_EQ(u.H.Get("TARGETDIR"), u.H.ProgramFilesFolder() + "Demo\\");
    EXPECT_EQ(u.H.Mode64, c.Mode);
    EXPECT_EQ(u.H.Get("COLOR"), c.Color);
    EXPECT_EQ(u.H.Get("LONELY"), "");
  }
}
