// The family that ends the run: "Terminate Install", "Terminate with Exit
// Code", "Reboot Computer", "Reboot and Resume".
#include "CommandCases.h"

using namespace setuphost;

// Each case checks the outcome, the exit code and the number of reboot requests. It also checks
// that the command after the ending one never set AFTER.
TEST(RunEndCommands, Cases) {
  struct Case {
    const char *Name;
    std::string Source;
    RunOutcome Outcome;
    // 1 whenever the exit code cannot be parsed, which includes a value past 32 bits such as
    // 4294967296.
    int ExitCode;
    int Reboots;
  } cases[] = {
      {"Terminate Install", "Terminate Install\nSet Variable: AFTER | x\n", RunOutcome::Completed, 0, 0},
      {"an expanded exit code",
       "Set Variable: C | 42\nTerminate with Exit Code: $C$\nSet Variable: AFTER | x\n",
       RunOutcome::Completed, 42, 0},
      {"a negative exit code", "Terminate with Exit Code: -3\n", RunOutcome::Completed, -3, 0},
      {"an exit code that is no number", "Terminate with Exit Code: abc\n", RunOutcome::RuntimeError, 1, 0},
      {"an exit code beyond 32 bits", "Terminate with Exit Code: 4294967296\n", RunOutcome::RuntimeError, 1,
       0},
      {"Reboot Computer", "Reboot Computer\nSet Variable: AFTER | x\n", RunOutcome::Completed, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh harness for each case keeps reboot counts and variables from carrying over between
    // cases.
    Harness h;
    EXPECT_EQ(h.Run(c.Source), c.Outcome) << h.LastError;
    EXPECT_EQ(h.Engine.ExitCode, c.ExitCode);
    EXPECT_EQ(h.Platform.Facts.RebootRequests, c.Reboots);
    EXPECT_EQ(h.Get("AFTER"), "");
  }
}

// The resume entry goes to HKEY_LOCAL_MACHINE for all users and to
// HKEY_CURRENT_USER otherwise, with the launcher's path when there is one.
TEST(RunEndCommands, ResumeEntry) {
  // The resume entry is looked for under this key in both roots.
  const std::string runOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
  struct Case {
    const char *AllUsers, *Launcher, *CmdLine;
    registry::Root Root;
    const char *Data; // "<program>" stands for the program's path
  } cases[] = {
      {"TRUE", "", "", registry::Root::LocalMachine, "<program>"},
      {"FALSE", "", "/s X=1", registry::Root::CurrentUser, "<program> /s X=1"},
      {"TRUE", "D:\\launch.exe", "/s", registry::Root::LocalMachine, "D:\\launch.exe /s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Data);
    Harness h;
    h.Engine.LauncherPath = c.Launcher;
    h.Engine.CmdLine = c.CmdLine;
    // The product code gives the entry's name: the expectations look it up by its first group,
    // ABCDEF01.
    ASSERT_EQ(h.Run(std::string("@product-code {ABCDEF01-1111-2222-3333-444455556666}\n"
                                "Set Variable: ALLUSERS | ") +
                    c.AllUsers + "\nReboot and Resume\n"),
              RunOutcome::Completed);
    std::string expected = c.Data;
    // Tests for the "<program>" prefix; substr(9) drops those 9 characters, so "<program> /s X=1"
    // becomes ProgramPath + " /s X=1".
    if (expected.rfind("<program>", 0) == 0)
      expected = h.Engine.ProgramPath + expected.substr(9);
    EXPECT_EQ(h.ReadRegistry(c.Root, runOnce, "ABCDEF01").value_or("<none>"), expected);
    // The root that was not chosen must hold no entry.
    const registry::Root other =
        c.Root == registry::Root::LocalMachine ? registry::Root::CurrentUser : registry::Root::LocalMachine;
    EXPECT_FALSE(h.ReadRegistry(other, runOnce, "ABCDEF01").has_value());
    EXPECT_EQ(h.Platform.Facts.RebootRequests, 1);
  }
}
