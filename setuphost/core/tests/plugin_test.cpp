#include <gtest/gtest.h>

#include "Harness.h"

using namespace setuphost;

namespace {
void InstallPlugin(Harness &h) {
  std::filesystem::copy_file(TEST_PLUGIN_PATH, h.Dir / "setup" / "data" / "plugin.so");
}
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
  EXPECT_EQ(h.Run(Plugin + "Do Work: x | plugin.so\n", "folder /nonexistent\nfolder CANCEL"),
            RunOutcome::RuntimeError);
  EXPECT_NE(h.LastError.find("Original setup sources required"), std::string::npos);
  // a source folder holding a file named like the product code is accepted
  Harness found;
  std::filesystem::create_directories(found.Dir / "media" / "data");
  found.Script = ScriptFromSource(Plugin + "Do Work: R=1 | plugin.so\n");
  std::ofstream(found.Dir / "media" / "data" / found.Script.ProductCode).put('x');
  std::filesystem::copy_file(TEST_PLUGIN_PATH, found.Dir / "media" / "data" / "plugin.so");
  EXPECT_EQ(found.RunScript("folder " + (found.Dir / "media").string()), RunOutcome::Completed)
      << found.LastError;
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
