// The program family on real machine roots: "Run Program" and "Run Program
// As" with host programs that run for real and Windows programs that run as
// stand-ins, their exit codes, waiting, hidden starts, accounts, the
// environment and the cancel; "Terminate Program" on the machine's
// processes; "Extract 7Zip Archive" on the archive library; "Run Light Mode
// Setup" with the real engine.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "CommandCases.h"
#include "Media/Archive.h"
#include "SetupFixture.h"
#include "Win32/Programs.h"
#include "Win32/Services.h"
#include "Win32/System.h"

using namespace setuphost;
namespace fs = std::filesystem;

namespace {

void Put(const fs::path &p, const std::string &data, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  if (executable)
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The programs of the tests, in the host folder behind drive Z:.
struct Programs {
  explicit Programs(Harness &h) : Bin(h.Dir / "host" / "bin"), Win(h.Drive + "bin\\") {
    Put(Bin / "exit3.sh", "#!/bin/sh\nexit 3\n", true);
    Put(Bin / "where.sh",
        "#!/bin/sh\npwd > where.txt\nfor a in \"$@\"; do echo \"[$a]\" >> where.txt; done\n", true);
    Put(Bin / "env.sh", "#!/bin/sh\necho \"$GREETING|$OTHER\" > env.txt\n", true);
    Put(Bin / "slow.sh", "#!/bin/sh\nsleep 1\n", true);
    for (const auto &[name, sidecar] : std::vector<std::pair<std::string, std::string>>{
             {"zero.exe", "exit=0\n"},
             {"one.exe", "exit=1\n"},
             {"setup314.exe", "exit=314\n"},
             {"forever.exe", "seconds=forever\n"},
             {"pad.exe", "seconds=forever\nexit=0\ntitle=Untitled - Pad\nclass=PadFrame\n"}}) {
      Put(Bin / name, "MZ");
      Put(Bin / (name + ".run"), sidecar);
    }
  }
  fs::path Bin;
  std::string Win;
};

// Ends every program the test started that still runs (the stand-ins of
// programs left running by a cancel or by not waiting).
void EndStarted(const win32::MachineRoot &root) {
  for (const win32::ProgramRun &run : win32::ProgramRuns(root))
    if (run.pid && win32::HostProcessStartTime(run.pid))
      ::kill(static_cast<pid_t>(run.pid), SIGKILL);
}

} // namespace

TEST(ProgramCommands, RunProgram) {
  Harness h;
  Programs p(h);
  const std::string b = p.Win;
  const TCommandCase cases[] = {
      {"exit codes of Windows programs",
       "Run Program: " + b + "zero.exe | FALSE | | TRUE | A\nRun Program: " + b +
           "one.exe | FALSE | | TRUE | B\nRun Program: " + b + "setup314.exe | FALSE | | TRUE | C\n",
       {{"A", "0"}, {"B", "1"}, {"C", "314"}}},
      {"a host program's exit code", "Run Program: " + b + "exit3.sh | TRUE | | TRUE | R\n", {{"R", "3"}}},
      {"a program that does not exist",
       "Run Program: " + b + "none.exe | FALSE | | TRUE | R\n",
       {{"R", "-1"}}},
      {"a file that is no program",
       "Run Program: " + b + "zero.exe.run | FALSE | | TRUE | R\n",
       {{"R", "-1"}}},
      {"not waiting for a program that runs",
       "Run Program: " + b + "slow.sh | TRUE | | FALSE | R\n",
       {{"R", "259"}}},
      {"the path is expanded",
       "Set Variable: BIN | " + b + "\nRun Program: $BIN$\\\\exit3.sh | TRUE | | TRUE | R\n",
       {{"R", "3"}}},
  };
  RunCases(h, cases);
  EndStarted(*h.Root);
}

// The program's folder is its working folder (and the machine's current
// folder while it starts, put back after); arguments and the hidden flag
// reach the program.
TEST(ProgramCommands, RunProgramFolderArgumentsAndShowState) {
  Harness h;
  Programs p(h);
  ASSERT_EQ(h.Run("Run Program: " + p.Win + "where.sh | TRUE | one \"two words\" | TRUE | R\nRun Program: " +
                  p.Win + "zero.exe | FALSE | /q | TRUE | S\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("R"), "0");
  EXPECT_EQ(ReadAll(p.Bin / "where.txt"), fs::canonical(p.Bin).string() + "\n[one]\n[two words]\n");
  const auto runs = win32::ProgramRuns(*h.Root);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].show, win32::SW_HIDE);
  EXPECT_EQ(runs[0].folder, p.Win.substr(0, p.Win.size() - 1));
  EXPECT_EQ(runs[0].arguments, "one \"two words\"");
  EXPECT_EQ(runs[1].show, win32::SW_SHOWNORMAL);
  EXPECT_EQ(runs[1].program, p.Win + "zero.exe");
  EXPECT_EQ(h.Root->paths().CurrentDirectory(), "C:\\");
}

// Run As: a logon with the account's password; a wrong one starts nothing
// and gives -11. The window code sets the show state, the environment text
// replaces the environment, the working folder is current while it starts.
TEST(ProgramCommands, RunProgramAs) {
  Harness h;
  Programs p(h);
  ASSERT_TRUE(win32::AddAccount(*h.Root, "", "installer", "S3cret!"));
  const std::string b = p.Win;
  const TCommandCase cases[] = {
      {"a wrong password",
       "Run Program As: " + b + "zero.exe | | | 0 | installer | wrong | | R | TRUE |\n",
       {{"R", "-11"}}},
      {"an unknown account",
       "Run Program As: " + b + "zero.exe | | | 0 | nobody | x | | R | TRUE |\n",
       {{"R", "-11"}}},
      {"the right password",
       "Run Program As: " + b + "setup314.exe | | | 2 | installer | S3cret! | . | R | TRUE |\n",
       {{"R", "314"}}},
      {"the current user, a missing program",
       "Run Program As: " + b + "none.exe | | | 0 | | | | R | TRUE |\n",
       {{"R", "-11"}}},
      {"the environment given",
       "Run Program As: " + b + "env.sh | " + b +
           " | | 1 | | | | R | TRUE | GREETING=hi$NEWLINE$OTHER=there\n",
       {{"R", "0"}}},
      {"a window code that is not a number",
       "Run Program As: " + b + "zero.exe | | | x | | | | R | TRUE |\n",
       {},
       "'x' is not a valid integer value"},
  };
  RunCases(h, cases);
  EXPECT_EQ(ReadAll(p.Bin / "env.txt"), "hi|there\n");
  const auto runs = win32::ProgramRuns(*h.Root);
  ASSERT_EQ(runs.size(), 2u); // refused and missing programs start nothing
  EXPECT_EQ(runs[0].account, win32::AccountName(*h.Root, "", "installer"));
  EXPECT_EQ(runs[0].show, win32::SW_SHOWMAXIMIZED);
  EXPECT_EQ(runs[1].show, win32::SW_HIDE);
  EXPECT_EQ(runs[1].folder, p.Win.substr(0, p.Win.size() - 1));
  EXPECT_EQ(runs[1].account, win32::AccountName(*h.Root, "", h.Root->UserName()));
  EXPECT_EQ(h.Root->paths().CurrentDirectory(), "C:\\");
}

// "$QRIX_UAC$" runs un-elevated (medium integrity) from an elevated setup on
// Vista and later, and as an ordinary process elsewhere.
TEST(ProgramCommands, RunProgramAsUnelevated) {
  struct Case {
    const char *Profile, *Facts, *Integrity;
  } cases[] = {
      {"win7-x86", "", "medium"},
      {"vista", "", "medium"},
      {"xp", "", "high"},
      {"win7-x86", "elevated=false", "medium"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Profile) + " " + c.Facts);
    Harness h(c.Profile, c.Facts);
    Programs p(h);
    ASSERT_EQ(h.Run("Run Program As: " + p.Win + "one.exe | | | 0 | $QRIX_UAC$ | | | R | TRUE |\n"),
              RunOutcome::Completed)
        << h.LastError;
    EXPECT_EQ(h.Get("R"), "1");
    const auto runs = win32::ProgramRuns(*h.Root);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].integrity, c.Integrity);
    EXPECT_EQ(runs[0].account, win32::AccountName(*h.Root, "", h.Root->UserName()));
  }
}

// A cancel while a program runs: the command ends within the forcible
// watchdog's period with -314 and the "Setup cancelled" box; with
// ABORTONERROR the script ends without writing the result.
TEST(ProgramCommands, CancelWhileWaiting) {
  struct Case {
    const char *Command;
    const char *Context;
  } cases[] = {
      {"Run Program: $BIN$forever.exe | FALSE | | TRUE | R", "Cancel at Run-Program Time"},
      {"Run Program As: $BIN$forever.exe | | | 0 | | | | R | TRUE |", "Cancel at Run-As Time"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Command);
    Harness h;
    Programs p(h);
    const std::string head = "Set Variable: BIN | " + p.Win + "\nSet Variable: ABORTONERROR | FALSE\n";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(h.Run(head + c.Command + "\nSet Variable: AFTER | yes\n", "cancel"), RunOutcome::Completed)
        << h.LastError;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(h.Engine.WatchdogMs + 3000));
    EXPECT_EQ(h.Get("R"), "-314");
    EXPECT_EQ(h.Get("AFTER"), "yes");
    EXPECT_EQ(h.Get("ABORTEDONERROR"), "TRUE");
    bool box = false;
    for (const std::string &line : h.Ui.Record())
      box = box || line.find("Setup cancelled") != std::string::npos;
    EXPECT_TRUE(box);
    EndStarted(*h.Root);

    Harness end;
    Programs q(end);
    ASSERT_EQ(end.Run("Set Variable: BIN | " + q.Win + "\nSet Variable: R | before\n" + c.Command +
                          "\nSet Variable: AFTER | yes\n",
                      "cancel"),
              RunOutcome::Completed)
        << end.LastError;
    EXPECT_EQ(end.Get("R"), "before");
    EXPECT_EQ(end.Get("AFTER"), "");
    EndStarted(*end.Root);
  }
}

// Each round closes the first window whose class and title hold the parts:
// a program of the machine ends, a process of the machine alone leaves the
// table, empty parts leave everything running.
TEST(ProgramCommands, TerminateProgram) {
  Harness h;
  Programs p(h);
  win32::ProgramStart s;
  s.program = p.Win + "pad.exe";
  s.folder = p.Win;
  win32::StartResult pad = win32::StartProgram(*h.Root, s);
  ASSERT_TRUE(pad.program);
  ASSERT_TRUE(win32::RegisterProcess(*h.Root, "C:\\Windows\\ghostly.exe", 0));

  ASSERT_EQ(h.Run("Terminate Program: | \nTerminate Program: Untitled | Other\n"), RunOutcome::Completed)
      << h.LastError;
  EXPECT_FALSE(pad.program->Wait(300));
  EXPECT_TRUE(win32::IsProcessRunning("ghostly.exe"));

  ASSERT_EQ(h.Run("Terminate Program: | PadFrame\nTerminate Program: ghostly |\n"), RunOutcome::Completed)
      << h.LastError;
  ASSERT_TRUE(pad.program->Wait(10000));
  EXPECT_EQ(pad.program->ExitCode(), 0);
  EXPECT_FALSE(win32::IsProcessRunning("pad.exe"));
  EXPECT_FALSE(win32::IsProcessRunning("ghostly.exe"));
}

// Extraction into a folder that does not exist creates it; the progress
// text names the file and the percentage; a missing archive writes the
// library's error text.
TEST(ProgramCommands, Extract7ZipArchive) {
  Harness h;
  const fs::path src = h.Dir / "src";
  Put(src / "docs" / "readme.txt", "read me");
  Put(src / "app.bin", std::string(50000, 'x'));
  const fs::path archive = h.Dir / "host" / "payload.7z";
  const std::string pack =
      "cd '" + src.string() + "' && bsdtar --format 7zip -cf '" + archive.string() + "' docs app.bin";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  Put(h.Dir / "host" / "junk.7z", "not an archive at all");
  const std::string a = h.Drive + "payload.7z";
  const TCommandCase cases[] = {
      {"into a new nested folder",
       "Extract 7Zip Archive: " + a + " | " + h.Drive + "out\\deep\\er | R | | TRUE | TRUE\n",
       {{"R", "SUCCESS"}}},
      {"a missing archive",
       "Extract 7Zip Archive: " + h.Drive + "none.7z | " + h.Drive + "out2 | R | | TRUE | TRUE\n",
       {{"R", media::kArchiveNotFound}}},
      {"a file that is no archive",
       "Extract 7Zip Archive: " + h.Drive + "junk.7z | " + h.Drive + "out3 | R | | TRUE | TRUE\n",
       {{"R", media::kCannotOpenArchive}}},
  };
  RunCases(h, cases);
  const fs::path out = h.Dir / "host" / "out" / "deep" / "er";
  EXPECT_EQ(ReadAll(out / "docs" / "readme.txt"), "read me");
  EXPECT_EQ(ReadAll(out / "app.bin").size(), 50000u);
  EXPECT_TRUE(fs::is_directory(h.Dir / "host" / "out2")); // the target is made first

  ASSERT_EQ(h.Run("Extract 7Zip Archive: " + a + " | " + h.Drive + "out4 | R | | TRUE | TRUE\n"),
            RunOutcome::Completed)
      << h.LastError;
  const std::string text = h.Get("QRIX_thProgressText");
  EXPECT_TRUE(text.find(", ") != std::string::npos && text.size() > 10 &&
              text.compare(text.size() - 10, 10, "% complete") == 0)
      << text;
  EXPECT_EQ(h.Get("QRIX_thProgress"), "100");

  // The option flag 0 drops the archive's folders; the overwrite flag 0
  // keeps a file that is there.
  Put(h.Dir / "host" / "flat" / "app.bin", "mine");
  ASSERT_EQ(h.Run("Extract 7Zip Archive: " + a + " | " + h.Drive + "flat | R | | FALSE | FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("R"), "SUCCESS");
  EXPECT_EQ(ReadAll(h.Dir / "host" / "flat" / "readme.txt"), "read me");
  EXPECT_EQ(ReadAll(h.Dir / "host" / "flat" / "app.bin"), "mine");
}

// A light-mode build that cannot be made writes "-1", starts nothing and
// leaves the data file as it was.
TEST(ProgramCommands, LightModeBuildFails) {
  Harness h;
  Put(h.Dir / "host" / "light" / "data", "Compiled data");
  const TCommandCase cases[] = {
      {"the engine program cannot be read (no engine here)",
       "Run Light Mode Setup: " + h.Drive + "light\\data | R | | TRUE\n",
       {{"R", "-1"}}},
      {"a data file that does not exist",
       "Run Light Mode Setup: " + h.Drive + "light\\none | R | | TRUE\n",
       {{"R", "-1"}}},
  };
  RunCases(h, cases);
  EXPECT_EQ(ReadAll(h.Dir / "host" / "light" / "data"), "Compiled data");
  EXPECT_FALSE(fs::exists(h.Dir / "host" / "light" / "data.to"));
  EXPECT_FALSE(fs::exists(h.Dir / "host" / "light" / "data.nox"));
  EXPECT_TRUE(win32::ProgramRuns(*h.Root).empty());
}

// The real engine builds a light-mode setup from a data file beside its
// companions, runs it (it is a setup of its own: its exit code comes back),
// and leaves the folder as it found it.
class LightMode : public setuphost_test::Setups {};

TEST_F(LightMode, RunsTheBuiltSetup) {
  const fs::path lightDir = Dir / "light";
  fs::create_directories(lightDir);
  const std::string data = WriteScriptText(ScriptFromSource("Terminate with Exit Code: 7\n"));
  { std::ofstream(lightDir / "child", std::ios::binary) << data; }
  const fs::path setup =
      Build("Run Light Mode Setup: " + setuphost_test::HostWindowsPath(lightDir / "child") +
            " | EXIT | /s | TRUE\n" + setuphost_test::Check("EXIT", "7"));
  fs::copy_file(setup.parent_path() / "setup.res", lightDir / "child.res");
  fs::copy_file(setup.parent_path() / "setup.msi", lightDir / "child.msi");
  const setuphost_test::SetupRun r = Run(setup, {"/s"});
  EXPECT_EQ(r.ExitCode, 50) << r.Errors;
  EXPECT_EQ(ReadAll(lightDir / "child"), data);
  EXPECT_FALSE(fs::exists(lightDir / "child.nox"));
  EXPECT_FALSE(fs::exists(lightDir / "child.to"));
  EXPECT_FALSE(fs::exists(lightDir / "vlm.lib"));
  EXPECT_TRUE(fs::exists(setup.parent_path() / "vlm.lib"));
}
