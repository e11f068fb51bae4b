// Starting programs on the machine root: host programs for real, Windows
// programs as stand-ins from their sidecar, the process table and the record
// of starts, accounts, and the windows that "close" asks to end.
#include "TestRoot.h"
#include "Win32/Programs.h"
#include "Win32/Services.h"
#include "Win32/System.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

extern char **environ;

namespace fs = std::filesystem;
using namespace win32;

namespace {

void WriteFile(const fs::path &p, const std::string &data, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  if (executable)
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
}

bool InTable(const MachineRoot &root, uint32_t pid) {
  for (const MachineProcess &p : MachineProcesses(root))
    if (p.pid == pid)
      return true;
  return false;
}

// A name no other process on the host carries.
std::string UniqueName(const char *stem) {
  std::random_device rd;
  return std::string(stem) + std::to_string(rd() % 100000000);
}

} // namespace

TEST(Programs, SplitCommandLine) {
  struct Case {
    const char *Line;
    std::vector<std::string> Args;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\b \"c\\\\\" d", {"a\\b", "c\\", "d"}},
      {"\"x \\\"y\\\" z\"", {"x \"y\" z"}},
      {"\\\\\\\"q", {"\\\"q"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"C:\\Program Files\\x", {"C:\\Program", "Files\\x"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(SplitCommandLine(c.Line), c.Args) << c.Line;
}

// A host program runs for real: its exit code, its working folder, its
// arguments and the environment given; the start is recorded and the
// process registered while it runs.
TEST(Programs, HostProgramRunsForReal) {
  TestRoot t;
  WriteFile(t.C("Tools/report.sh"),
            "#!/bin/sh\npwd > out.txt\nfor a in \"$@\"; do echo \"[$a]\" >> out.txt; done\n"
            "echo \"$GREETING\" >> out.txt\nexit 3\n",
            true);
  fs::create_directories(t.C("Work"));
  ProgramStart s;
  s.program = "C:\\Tools\\report.sh";
  s.arguments = "one \"two words\"";
  s.folder = "C:\\Work";
  s.environment = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  StartResult r = StartProgram(*t.root, s);
  ASSERT_TRUE(r.program);
  ASSERT_TRUE(r.program->Wait(10000));
  EXPECT_EQ(r.program->ExitCode(), 3);
  std::ifstream in(t.C("Work/out.txt"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, fs::canonical(t.C("Work")).string() + "\n[one]\n[two words]\nhello\n");
  auto runs = ProgramRuns(*t.root);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, r.program->pid());
  EXPECT_EQ(runs[0].program, "C:\\Tools\\report.sh");
  EXPECT_EQ(runs[0].folder, "C:\\Work");
  EXPECT_EQ(runs[0].arguments, "one \"two words\"");
  EXPECT_EQ(runs[0].account, AccountName(*t.root, "", t.root->UserName()));
}

// A Windows program runs as a stand-in for the time and with the exit code
// of its sidecar (the full 32-bit code, not the 8 bits of a host process),
// listed in the machine's process table and seen by the process snapshot
// under its own name while it runs.
TEST(Programs, WindowsProgramStandIn) {
  TestRoot t;
  const std::string name = UniqueName("tool") + ".exe";
  WriteFile(t.C("Tools/" + name), "MZ\x90\x00 not really an image");
  WriteFile(t.C("Tools/" + name + ".run"), "exit=314\nseconds=0.4\n");
  ProgramStart s;
  s.program = "C:\\Tools\\" + name;
  s.folder = "C:\\Tools";
  StartResult r = StartProgram(*t.root, s);
  ASSERT_TRUE(r.program);
  EXPECT_EQ(r.program->ExitCode(), STILL_ACTIVE);
  EXPECT_TRUE(InTable(*t.root, r.program->pid()));
  EXPECT_TRUE(IsProcessRunning(name));
  ASSERT_TRUE(r.program->Wait(10000));
  EXPECT_EQ(r.program->ExitCode(), 314);
  EXPECT_FALSE(InTable(*t.root, r.program->pid()));
  EXPECT_FALSE(IsProcessRunning(name));

  // Without a sidecar: at once, exit code 0; a negative code stays negative.
  WriteFile(t.C("Tools/plain.exe"), "MZ");
  s.program = "C:\\Tools\\plain.exe";
  r = StartProgram(*t.root, s);
  ASSERT_TRUE(r.program);
  ASSERT_TRUE(r.program->Wait(10000));
  EXPECT_EQ(r.program->ExitCode(), 0);
  WriteFile(t.C("Tools/plain.exe.run"), "exit=-5\n");
  r = StartProgram(*t.root, s);
  ASSERT_TRUE(r.program && r.program->Wait(10000));
  EXPECT_EQ(r.program->ExitCode(), -5);
}

TEST(Programs, StartFailures) {
  TestRoot t;
  WriteFile(t.C("Tools/readme.txt"), "just text");
  WriteFile(t.C("Tools/noexec.sh"), "#!/bin/sh\nexit 0\n");
  WriteFile(t.C("Tools/ok.exe"), "MZ");
  struct Case {
    const char *Program, *Folder;
    StartFailure Failure;
  } cases[] = {
      {"C:\\Tools\\missing.exe", "C:\\Tools", StartFailure::NotFound},
      {"Q:\\nodrive.exe", "C:\\Tools", StartFailure::NotFound},
      {"C:\\Tools", "C:\\Tools", StartFailure::NotFound},
      {"C:\\Tools\\readme.txt", "C:\\Tools", StartFailure::NotAProgram},
      {"C:\\Tools\\noexec.sh", "C:\\Tools", StartFailure::NotAProgram},
      {"C:\\Tools\\ok.exe", "C:\\NoSuchFolder", StartFailure::NoFolder},
  };
  for (const Case &c : cases) {
    ProgramStart s;
    s.program = c.Program;
    s.folder = c.Folder;
    StartResult r = StartProgram(*t.root, s);
    EXPECT_FALSE(r.program) << c.Program;
    EXPECT_EQ(r.failure, c.Failure) << c.Program;
  }
  EXPECT_TRUE(ProgramRuns(*t.root).empty());
}

// Terminate ends a program with the code given; a stand-in asked to close
// (SIGTERM) ends with its own code; a host program ended by a signal gives
// 128 + the signal.
TEST(Programs, EndingPrograms) {
  TestRoot t;
  WriteFile(t.C("Tools/forever.exe"), "MZ");
  WriteFile(t.C("Tools/forever.exe.run"), "exit=7\nseconds=forever\n");
  WriteFile(t.C("Tools/wait.sh"), "#!/bin/sh\nexec sleep 30\n", true);
  ProgramStart s;
  s.program = "C:\\Tools\\forever.exe";
  s.folder = "C:\\Tools";
  StartResult a = StartProgram(*t.root, s);
  ASSERT_TRUE(a.program);
  EXPECT_FALSE(a.program->Wait(200));
  a.program->Terminate(-314);
  EXPECT_EQ(a.program->ExitCode(), -314);

  StartResult b = StartProgram(*t.root, s);
  ASSERT_TRUE(b.program);
  ::kill(static_cast<pid_t>(b.program->pid()), SIGTERM);
  ASSERT_TRUE(b.program->Wait(10000));
  EXPECT_EQ(b.program->ExitCode(), 7);

  s.program = "C:\\Tools\\wait.sh";
  StartResult c = StartProgram(*t.root, s);
  ASSERT_TRUE(c.program);
  ::kill(static_cast<pid_t>(c.program->pid()), SIGKILL);
  ASSERT_TRUE(c.program->Wait(10000));
  EXPECT_EQ(c.program->ExitCode(), 128 + SIGKILL);
}

TEST(Programs, Accounts) {
  TestRoot t;
  ASSERT_TRUE(AddAccount(*t.root, "", "installer", "S3cret!"));
  ASSERT_TRUE(AddAccount(*t.root, "CORP", "svc", "other"));
  EXPECT_FALSE(AddAccount(*t.root, "", "bad/name", "x"));
  struct Case {
    const char *Domain, *Name, *Password;
    LogonResult Result;
  } cases[] = {
      {"", "installer", "S3cret!", LogonResult::Ok},
      {".", "INSTALLER", "S3cret!", LogonResult::Ok},
      {"", "installer", "s3cret!", LogonResult::WrongPassword},
      {"", "installer", "", LogonResult::WrongPassword},
      {"corp", "svc", "other", LogonResult::Ok},
      {"", "svc", "other", LogonResult::NoSuchAccount},
      {"", "nobody", "x", LogonResult::NoSuchAccount},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CheckLogon(*t.root, c.Domain, c.Name, c.Password), c.Result) << c.Domain << "\\" << c.Name;
  // A new password replaces the old one; the file keeps no password text.
  ASSERT_TRUE(AddAccount(*t.root, "", "installer", "changed"));
  EXPECT_EQ(CheckLogon(*t.root, "", "installer", "S3cret!"), LogonResult::WrongPassword);
  EXPECT_EQ(CheckLogon(*t.root, "", "installer", "changed"), LogonResult::Ok);
  std::ifstream in(t.root->location() / "accounts");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("changed"), std::string::npos);
  EXPECT_EQ(all.find("other"), std::string::npos);
}

// A program of the machine shows a window with the sidecar's title and
// class; a host process of this user shows its command line and name.
// Closing a stand-in's window ends it; a process of the machine alone leaves
// the table.
TEST(Programs, WindowsOfRunningPrograms) {
  TestRoot t;
  const std::string title = UniqueName("Untitled - Pad");
  WriteFile(t.C("Tools/pad.exe"), "MZ");
  WriteFile(t.C("Tools/pad.exe.run"), "seconds=forever\nexit=2\ntitle=" + title + "\nclass=PadFrame\n");
  ProgramStart s;
  s.program = "C:\\Tools\\pad.exe";
  s.folder = "C:\\Tools";
  StartResult r = StartProgram(*t.root, s);
  ASSERT_TRUE(r.program);
  ASSERT_TRUE(RegisterProcess(*t.root, "C:\\Windows\\ghost.exe", 0));

  // A host process of this user, started here and not through the machine.
  const std::string sleeperName = UniqueName("vlmslp");
  const fs::path sleeper = t.dir / sleeperName;
  fs::copy_file("/bin/sleep", sleeper);
  pid_t hostPid = -1;
  {
    std::string a0 = sleeper.string(), a1 = "30";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    ASSERT_EQ(posix_spawn(&hostPid, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  std::vector<TopWindow> windows;
  int pad = 0, ghost = 0, hosts = 0;
  for (int i = 0; i < 200 && hosts == 0; ++i) {
    if (i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    windows = TopWindows(*t.root);
    pad = ghost = hosts = 0;
    for (const TopWindow &w : windows) {
      if (w.pid == r.program->pid()) {
        ++pad;
        EXPECT_EQ(w.title, title);
        EXPECT_EQ(w.className, "PadFrame");
      }
      if (w.pid == 0 && w.imagePath == "C:\\Windows\\ghost.exe") {
        ++ghost;
        EXPECT_EQ(w.title, "ghost");
        EXPECT_EQ(w.className, "ghost");
      }
      if (w.pid == static_cast<uint32_t>(hostPid) && w.className == sleeperName) {
        ++hosts;
        EXPECT_EQ(w.title, sleeper.string() + " 30");
      }
      EXPECT_NE(w.pid, static_cast<uint32_t>(::getpid()));
      EXPECT_NE(w.pid, static_cast<uint32_t>(::getppid()));
    }
  }
  EXPECT_EQ(pad, 1);
  EXPECT_EQ(ghost, 1);
  EXPECT_EQ(hosts, 1);

  for (const TopWindow &w : windows)
    if (w.pid == r.program->pid() || (w.pid == 0 && w.imagePath == "C:\\Windows\\ghost.exe") ||
        w.pid == static_cast<uint32_t>(hostPid))
      CloseWindow(*t.root, w);
  ASSERT_TRUE(r.program->Wait(10000));
  EXPECT_EQ(r.program->ExitCode(), 2);
  for (const MachineProcess &p : MachineProcesses(*t.root))
    EXPECT_NE(p.imagePath, "C:\\Windows\\ghost.exe");
  int status = 0;
  ASSERT_EQ(waitpid(hostPid, &status, 0), hostPid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}
