/*
 * Tests a plugin command end to end: each test copies the built test library into the harness's
 * setup data folder, runs a script that declares "Do Work" as a plugin command, and checks the
 * variable store, the outcome and the UI record. The first field of each "Do Work" line is the
 * input the test library acts on ("fail", "throw", "empty", "until-stopped", "hang" or name=value
 * pairs). The second argument of Run is the harness's scripted answers, such as "cancel" or folder
 * choices.
 */
#include <gtest/gtest.h>

#include "Harness.h"

using namespace setuphost;

namespace {
// Each Harness has its own folder, so the default copy_file, which fails when the target already
// exists, succeeds once per harness.
void InstallPlugin(Harness &h) {
  std::filesystem::copy_file(TEST_PLUGIN_PATH, h.Dir / "host" / "setup" / "data" / "plugin.so");
}
// This header line is prepended to every script so that "Do Work" lines are sent to the plugin.
const std::string Plugin = "@plugin Do Work\n";
} // namespace

TEST(Plugins, ReturnedVariablesReplaceTheStore) {
  Harness h;
  InstallPlugin(h);
  ASSERT_EQ(h.Run(Plugin + "Set Variable: BEFORE | kept\nDo Work: RESULT=from plugin | plugin.so\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("RESULT"), "from plugin");
  EXPECT_EQ(h.Get("BEFORE"), "kept");
  EXPECT_EQ(h.Get("PLUGIN_WINDOW"), "0");
}

// Both "fail" and "throw" must leave the run Completed, with BEFORE kept and AFTER set, so a
// failing call does not stop the script; only "empty" ends the run with an error.
TEST(Plugins, FailuresKeepTheExportedVariables) {
  for (const char *mode : {"fail", "throw"}) {
    Harness h;
    InstallPlugin(h);
    ASSERT_EQ(h.Run(Plugin + "Set Variable: BEFORE | kept\nDo Work: " + mode +
                    " | plugin.so\nSet Variable: AFTER | 1\n"),
              RunOutcome::Completed)
        << mode << h.LastError;
    EXPECT_EQ(h.Get("BEFORE"), "kept");
    EXPECT_EQ(h.Get("AFTER"), "1");
  }
  Harness h;
  InstallPlugin(h);
  EXPECT_EQ(h.Run(Plugin + "Do Work: empty | plugin.so\n"), RunOutcome::RuntimeError);
  EXPECT_NE(h.LastError.find("General setup failure"), std::string::npos);
}

// The "cancel" answer arrives while the plugin is still running; the run still counts as
// Completed, but no later line is executed.
TEST(Plugins, CancelStopsAReportingPlugin) {
  Harness h;
  InstallPlugin(h);
  ASSERT_EQ(h.Run(Plugin + "Do Work: until-stopped | plugin.so\nSet Variable: AFTER | 1\n", "cancel"),
            RunOutcome::Completed);
  EXPECT_EQ(h.Get("AFTER"), ""); // ABORTONERROR ends the script
  auto record = h.Ui.Record();
  EXPECT_NE(std::find_if(record.begin(), record.end(),
                         [](const std::string &l) { return l.find("Setup cancelled") != std::string::npos; }),
            record.end());
}

TEST(Plugins, WatchdogGivesUpASilentPlugin) {
  Harness h;
  InstallPlugin(h);
  // The 2500 ms bound shows that the watchdog, not the hanging call, ended the command; with
  // ABORTONERROR set to FALSE the script goes on and AFTER reads ABORTEDONERROR as TRUE.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(h.Run(Plugin + "Set Variable: ABORTONERROR | FALSE\nDo Work: hang | plugin.so\nSet Variable: "
                           "AFTER | $ABORTEDONERROR$\n",
                  "cancel"),
            RunOutcome::Completed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(h.Get("AFTER"), "TRUE");
}

TEST(Plugins, MissingLibrary) {
  Harness h;
  // No plugin is installed, so the first answer points at a folder that does not exist and the
  // second cancels, which ends the run with the sources message.
  EXPECT_EQ(h.Run(Plugin + "Do Work: x | plugin.so\n", "folder " + h.Drive + "nonexistent\nfolder CANCEL"),
            RunOutcome::RuntimeError);
  EXPECT_NE(h.LastError.find("Original setup sources required"), std::string::npos);
  // a source folder holding a file named like the product code is accepted
  Harness found;
  std::filesystem::create_directories(found.Dir / "host" / "media" / "data");
  found.Script = ScriptFromSource(Plugin + "Do Work: R=1 | plugin.so\n");
  // A one-byte file named after the script's product code is enough to accept this folder as the
  // source.
  std::ofstream(found.Dir / "host" / "media" / "data" / found.Script.ProductCode).put('x');
  std::filesystem::copy_file(TEST_PLUGIN_PATH, found.Dir / "host" / "media" / "data" / "plugin.so");
  EXPECT_EQ(found.RunScript("folder " + found.Drive + "media"), RunOutcome::Completed) << found.LastError;
  EXPECT_EQ(found.Get("R"), "1");
  // without ABORTONERROR the plug-in message ends the script
  Harness skip;
  skip.Engine.Silent = true;
  EXPECT_EQ(skip.Run(Plugin +
                     "Set Variable: ABORTONERROR | FALSE\nDo Work: x | plugin.so\nSet Variable: AFTER | 1\n"),
            RunOutcome::Completed);
  EXPECT_EQ(skip.Get("AFTER"), "");
}

TEST(Plugins, AbortSetByTheScriptCancelsTheNextPlugin) {
  Harness h;
  InstallPlugin(h);
  ASSERT_EQ(h.Run(Plugin + "Set Variable: ABORT | TRUE\nDo Work: R=1 | plugin.so\nSet Variable: AFTER | 1\n"),
            RunOutcome::Completed);
  EXPECT_EQ(h.Get("AFTER"), "");
  auto record = h.Ui.Record();
  EXPECT_NE(std::find_if(record.begin(), record.end(),
                         [](const std::string &l) { return l.find("Setup cancelled") != std::string::npos; }),
            record.end());
}

// The main thread's guard and the view flag are left after the call however
// it ends; the worker holds its own guard on its own thread.
TEST(Plugins, SwitchesAreLeftHoweverTheCallEnds) {
  struct Ending {
    const char *Call, *Answers;
  };
  const Ending endings[] = {
      {"R=1", ""},                 // succeeded
      {"fail", ""},                // failed
      {"throw", ""},               // raised
      {"empty", ""},               // no variables: the run stops with an error
      {"until-stopped", "cancel"}, // cancelled, ABORTONERROR ends the script
      {"hang", "cancel"},          // given up by the watchdog
  };
  for (const Ending &e : endings) {
    for (const char *mode : {"x64", "Win32"}) {
      SCOPED_TRACE(std::string(e.Call) + " " + mode);
      Harness h("win7"); // 64-bit Windows
      InstallPlugin(h);
      // Run's result is not checked, because some endings stop the run with an error; only the
      // switch state left behind is checked.
      h.Run(Plugin + "Display Dialog: Mode " + mode + " | | TRUE | | | \nDo Work: " + e.Call +
                " | plugin.so\n",
            e.Answers);
      const bool x64 = std::string(mode) == "x64";
      EXPECT_EQ(win32::Get64BitMode(), mode);
      // On 64-bit Windows, only x64 mode enters the main thread's guard and makes one worker
      // guard; Win32 mode makes neither.
      EXPECT_EQ(h.Redirection.GuardEntries, x64 ? 1 : 0);
      EXPECT_EQ(h.Redirection.WorkerGuardsMade->load(), x64 ? 1 : 0);
      EXPECT_FALSE(h.Redirection.GuardEntered);
      EXPECT_FALSE(win32::IsFsRedirectionDisabled());
      EXPECT_EQ(h.Redirection.ViewFlag(), 0x200u);
    }
  }
}
