// Setups under hostile or careless use: started together on one machine
// root, signalled half-way, fed pipes, devices and links where files belong,
// run from folders and with support files whose names no Windows path holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "SetupFixture.h"
#include "Win32/MachineRoot.h"

using namespace setuphost_test;
namespace fs = std::filesystem;

namespace {

constexpr const char *kRevision = "{11111111-2222-3333-4444-555555555555}";

class Hardening : public Setups {
protected:
  std::shared_ptr<win32::MachineRoot> Root;

  void SetUp() override {
    Setups::SetUp();
    Root = win32::MachineRoot::Create(Machine());
  }

  // The host folder behind the machine's temporary folder.
  fs::path HostTemp() const { return Root->paths().ToHost(Root->TempDirectory()); }

  // Support folders (vlm1, vlm2, ...) left in the temporary folder.
  std::vector<std::string> SupportFoldersLeft() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(HostTemp(), ec))
      if (e.path().filename().string().rfind("vlm", 0) == 0 && e.is_directory(ec))
        left.push_back(e.path().filename().string());
    return left;
  }

  // A setup folder with the test plug-in in its data folder.
  fs::path BuildWithPlugin(const std::string &source, const fs::path &out,
                           const fs::path &support = fs::path()) {
    setupauthor::TAssembleOptions o;
    o.Out = out;
    o.Support = support;
    const fs::path program = Build(source, o);
    fs::create_directories(out / "data");
    fs::copy_file(TEST_PLUGIN_PATH, out / "data" / "plugin.so", fs::copy_options::overwrite_existing);
    return program;
  }

  // A single-instance setup (of kRevision) whose plug-in call takes a few
  // seconds without reporting; it then ends with exit code 7.
  fs::path BuildHangingSingleInstance() {
    return BuildWithPlugin(std::string("@revision-code ") + kRevision +
                               "\n@compiler-variable SINGLEINSTANCE | TRUE\n"
                               "@plugin Do Work\nDo Work: hang | plugin.so\n"
                               "Terminate with Exit Code: 7\n",
                           Dir / "setup");
  }

  // The instance marker that the setups of kRevision take.
  fs::path InstanceMarker() const { return HostTemp() / (std::string(kRevision) + ".vlm"); }

  // A copy of a built setup folder made of hard links (cheap; replacing a
  // file in the copy leaves the original alone).
  static fs::path Clone(const fs::path &built, const fs::path &out) {
    fs::create_directories(out);
    for (const auto &e : fs::directory_iterator(built))
      if (e.is_regular_file())
        fs::create_hard_link(e.path(), out / e.path().filename());
    return out / "setup";
  }

  static void WaitFor(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

std::string Slurp(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Every setup copies its script to the same vlm.tmp and picks its support
// folder by the first free name: setups started together must still each
// run their own script with their own support files.
TEST_F(Hardening, SetupsStartedTogetherRunTheirOwnScriptsWithTheirOwnSupportFiles) {
  std::string filler;
  for (int i = 0; i < 3000; ++i)
    filler += "Comment: filler " + std::to_string(i) + "\n";
  auto source = [&](const std::string &letter, int code) {
    return "@plugin Do Work\nSet Variable: CONTENT | none\n" + filler +
           "Do Work: readsupport payload.txt | plugin.so\n" + "If: CONTENT | 0 | " +
           letter + " | FALSE\nTerminate with Exit Code: " + std::to_string(code) +
           "\nEnd\nTerminate with Exit Code: 99\n";
  };
  for (const char *letter : {"A", "B"}) {
    fs::create_directories(Dir / ("support-" + std::string(letter)));
    std::ofstream(Dir / ("support-" + std::string(letter)) / "payload.txt") << letter;
  }
  const fs::path a = BuildWithPlugin(source("A", 21), Dir / "a", Dir / "support-A");
  const fs::path b = BuildWithPlugin(source("B", 22), Dir / "b", Dir / "support-B");
  for (int round = 0; round < 10; ++round) {
    SetupProcess pa = Start(a, {"/s"});
    SetupProcess pb = Start(b, {"/s"});
    const SetupRun ra = Wait(pa), rb = Wait(pb);
    ASSERT_EQ(ra.ExitCode, 21) << "round " << round << ": " << ra.Errors;
    ASSERT_EQ(rb.ExitCode, 22) << "round " << round << ": " << rb.Errors;
  }
  EXPECT_TRUE(SupportFoldersLeft().empty());
}

// A support folder name that is taken by anything (a file, a link that
// leads nowhere) is not the run's: it takes the next free one.
TEST_F(Hardening, SupportFolderNamesTakenByAnythingAreSkipped) {
  std::ofstream(HostTemp() / "vlm1") << "a file";
  fs::create_directory_symlink(Machine() / "drives" / "C" / "nowhere", HostTemp() / "vlm2");
  const fs::path setup = Build("Set Variable: S | $SUPPORTDIR$\n" +
                               Check("S", Root->TempDirectory() + "\\vlm3\\"));
  const SetupRun r = Run(setup, {"/s"});
  EXPECT_EQ(r.ExitCode, 50) << r.Errors;
  EXPECT_FALSE(fs::exists(Machine() / "drives" / "C" / "nowhere"));
  EXPECT_EQ(Slurp(HostTemp() / "vlm1"), "a file");
}

// Files of the temporary folder that start-up writes under fixed names
// (vlm.tmp, lang.loc, the instance marker) never write through a link
// planted there.
TEST_F(Hardening, FixedNamesInTheTemporaryFolderAreNotFollowed) {
  fs::create_directories(Dir / "outside");
  for (const std::string &name : std::vector<std::string>{"vlm.tmp", "lang.loc", std::string(kRevision) + ".vlm"}) {
    const fs::path target = Dir / "outside" / (name + ".target");
    std::ofstream(target) << "precious";
    fs::create_symlink(target, HostTemp() / name);
  }
  const fs::path setup = Build(std::string("@revision-code ") + kRevision +
                               "\n@compiler-variable SINGLEINSTANCE | TRUE\nTerminate with Exit Code: 7\n");
  const SetupRun r = Run(setup, {"/s"});
  EXPECT_EQ(r.ExitCode, 7) << r.Errors;
  for (const auto &e : fs::directory_iterator(Dir / "outside"))
    EXPECT_EQ(Slurp(e.path()), "precious") << e.path();
}

// The registry's files in the machine root are refused when a link (or a
// pipe) stands in their place: the run ends with a word, and whatever the
// link points to is left as it was.
TEST_F(Hardening, LinksPlantedForTheRegistryAreRefused) {
  const fs::path setup = Build("Terminate with Exit Code: 7\n");
  Root.reset();
  for (const std::string suffix : {"", "-seq", "-wal"}) {
    SCOPED_TRACE("registry.db" + suffix);
    const fs::path file = Machine() / ("registry.db" + suffix);
    const fs::path saved = Dir / "saved";
    const bool existed = fs::exists(file);
    if (existed)
      fs::rename(file, saved);
    const fs::path outside = Dir / ("outside" + suffix);
    std::ofstream(outside, std::ios::binary) << std::string(16, 'x');
    fs::create_symlink(outside, file);
    const SetupRun r = Run(setup, {"/s"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Errors.find("link"), std::string::npos) << r.Errors;
    EXPECT_EQ(Slurp(outside), std::string(16, 'x'));
    fs::remove(file);
    if (existed)
      fs::rename(saved, file);
  }
}

// SIGINT, SIGTERM and SIGHUP end the process by that signal after the run
// has removed its support folder and let go of its instance marker; the next
// run of the setup runs.
TEST_F(Hardening, SignalsEndTheRunCleanly) {
  const fs::path setup = BuildHangingSingleInstance();
  const fs::path marker = InstanceMarker();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    SetupProcess p = Start(setup, {"/s"});
    WaitFor([&] { return fs::exists(marker); });
    ASSERT_TRUE(fs::exists(marker));
    kill(p.Pid, sig);
    const SetupRun r = Wait(p);
    EXPECT_EQ(r.ExitCode, 1000 + sig) << r.Errors;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(SupportFoldersLeft().empty());
  }
  Patience = std::chrono::seconds(20);
  EXPECT_EQ(Run(setup, {"/s"}).ExitCode, 7);
}

// A marker left by a setup that was killed outright blocks nobody.
TEST_F(Hardening, MarkerOfAKilledSetupBlocksNobody) {
  const fs::path setup = BuildHangingSingleInstance();
  const fs::path marker = InstanceMarker();
  SetupProcess p = Start(setup, {"/s"});
  WaitFor([&] { return fs::exists(marker); });
  kill(p.Pid, SIGKILL);
  EXPECT_EQ(Wait(p).ExitCode, 1000 + SIGKILL);
  ASSERT_TRUE(fs::exists(marker)); // left behind
  EXPECT_EQ(Run(setup, {"/s"}).ExitCode, 7);
  EXPECT_FALSE(fs::exists(marker));
}

// A second single-instance setup started while the first runs runs nothing.
TEST_F(Hardening, SingleInstanceHoldsWhileTheFirstRuns) {
  const fs::path setup = BuildHangingSingleInstance();
  const fs::path marker = InstanceMarker();
  SetupProcess first = Start(setup, {"/s"});
  WaitFor([&] { return fs::exists(marker); });
  EXPECT_EQ(Run(setup, {"/s"}).ExitCode, 0); // ran nothing
  EXPECT_EQ(Wait(first).ExitCode, 7);
}

// SIGINT while the support archive is unpacked stops the unpacking and
// leaves no partial files.
TEST_F(Hardening, SignalDuringExtractionLeavesNothing) {
  {
    std::mt19937_64 rng(1);
    std::string data(48 << 20, '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t x = rng();
      std::memcpy(&data[i], &x, 8);
    }
    std::ofstream(Dir / "support" / "big.bin", std::ios::binary) << data;
  }
  const fs::path setup = Build("Terminate with Exit Code: 7\n");
  SetupProcess p = Start(setup, {"/s"});
  // Signalled once the unpacking has written some of the big file.
  WaitFor([&] {
    std::error_code ec;
    for (const std::string &folder : SupportFoldersLeft())
      for (const auto &e : fs::directory_iterator(HostTemp() / folder, ec))
        if (e.is_regular_file(ec) && e.file_size(ec) > 0 && !ec)
          return true;
    return false;
  });
  kill(p.Pid, SIGINT);
  const SetupRun r = Wait(p);
  EXPECT_EQ(r.ExitCode, 1000 + SIGINT) << r.Errors;
  EXPECT_TRUE(SupportFoldersLeft().empty());
}

// Pipes, devices and huge files where the engine reads or writes a file of
// its own never hang it nor make it take memory without bound.
TEST_F(Hardening, PipesDevicesAndHugeFilesWhereFilesBelong) {
  Patience = std::chrono::seconds(30);
  struct Case {
    std::string name;
    std::function<void(const fs::path &setupDir)> plant;
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"instance.dat is a pipe", [](const fs::path &d) { mkfifo((d / "instance.dat").c_str(), 0644); }, {"/s"}, 7},
      {"instance.dat leads to /dev/zero",
       [](const fs::path &d) { fs::create_symlink("/dev/zero", d / "instance.dat"); },
       {"/s"},
       7},
      {"instance.dat is a sparse 1 GiB file",
       [](const fs::path &d) {
         std::ofstream(d / "instance.dat");
         fs::resize_file(d / "instance.dat", uint64_t(1) << 30);
       },
       {"/s"},
       7},
      {"the log is a pipe", [](const fs::path &d) { mkfifo((d / "log").c_str(), 0644); },
       {"/s"}, 7},
      {"setup.msi is a pipe",
       [](const fs::path &d) {
         fs::remove(d / "setup.msi");
         mkfifo((d / "setup.msi").c_str(), 0644);
       },
       {"/s"},
       16},
      {"setup.msi leads to /dev/zero",
       [](const fs::path &d) {
         fs::remove(d / "setup.msi");
         fs::create_symlink("/dev/zero", d / "setup.msi");
       },
       {"/s"},
       16},
      {"setup.res is a pipe",
       [](const fs::path &d) {
         fs::remove(d / "setup.res");
         mkfifo((d / "setup.res").c_str(), 0644);
       },
       {"/s"},
       14},
  };
  setupauthor::TAssembleOptions o;
  o.Out = Dir / "built";
  Build("Terminate with Exit Code: 7\n", o);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = Dir / ("case" + std::to_string(++n));
    const fs::path setup = Clone(Dir / "built", out);
    c.plant(out);
    std::vector<std::string> args = c.args;
    args.push_back("/l=" + HostWindowsPath(out / "log"));
    const SetupRun r = Run(setup, args);
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Errors;
  }
}

// A plug-in library that is a pipe fails the call instead of hanging it.
TEST_F(Hardening, PluginLibraryThatIsAPipe) {
  Patience = std::chrono::seconds(30);
  const fs::path setup = BuildWithPlugin("@plugin Do Work\nSet Variable: RESULT | none\n"
                                         "Do Work: RESULT=42 | plugin.so\n" +
                                             Check("RESULT", "none"),
                                         Dir / "setup");
  fs::remove(Dir / "setup" / "data" / "plugin.so");
  mkfifo((Dir / "setup" / "data" / "plugin.so").c_str(), 0644);
  const SetupRun r = Run(setup, {"/s", "/l=c:\\setup.log"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Log.find("<RuntimeError>"), std::string::npos) << r.Log;
}

// A machine the engine cannot work on is said so, with exit code 1, not
// taken for a damaged script (314, 58 after Linux keeps 8 bits).
TEST_F(Hardening, AnUnusableTemporaryFolderIsSaidSo) {
  const fs::path setup = Build("Terminate with Exit Code: 7\n");
  {
    // a plain file where the temporary folder should be
    const fs::path temp = HostTemp();
    fs::remove_all(temp);
    std::ofstream(temp) << "not a folder";
    const SetupRun r = Run(setup, {"/s"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Errors.find("temporary folder"), std::string::npos) << r.Errors;
    fs::remove(temp);
    fs::create_directories(temp);
  }
  {
    // the script's copy cannot be made: a folder holds its name
    fs::create_directories(HostTemp() / "vlm.tmp" / "inner");
    const SetupRun r = Run(setup, {"/s"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Errors.find("temporary folder"), std::string::npos) << r.Errors;
  }
  {
    // shown in a box when the run is not silent
    const SetupRun r = Run(setup, {});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(Has(r.Record, "messagebox [error]")) << (r.Record.empty() ? "" : r.Record.front());
  }
}

// A setup in a folder whose name no Windows path can hold cannot find its
// companions: it says so instead of reporting them missing (exit 14).
TEST_F(Hardening, FoldersWhoseNamesAWindowsPathCannotHold) {
  setupauthor::TAssembleOptions o;
  o.Out = Dir / "built";
  Build("Terminate with Exit Code: 7\n", o);
  for (const std::string folder : {"v1.0.", "what?", "a:b", "x|y", "trailing "}) {
    SCOPED_TRACE(folder);
    const fs::path setup = Clone(Dir / "built", Dir / folder);
    const SetupRun r = Run(setup, {"/s"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Errors.find("cannot run from"), std::string::npos) << r.Errors;
  }
}

// Support files whose names no Windows path can express still go with the
// support folder at the end of the run.
TEST_F(Hardening, SupportFilesWithNamesWindowsCannotExpressAreCleanedUp) {
  for (const std::string &name : std::vector<std::string>{"trailing.", "trailing ", "x*y", "q?", "lt<", "pipe|",
                                                          "quo\"te", "ctl\x01", "back\\slash"})
    std::ofstream(Dir / "support" / name) << name;
  fs::create_directories(Dir / "support" / "dir.");
  std::ofstream(Dir / "support" / "dir." / "f") << "f";
  const fs::path setup = Build("Terminate with Exit Code: 7\n");
  EXPECT_EQ(Run(setup, {"/s"}).ExitCode, 7);
  EXPECT_TRUE(SupportFoldersLeft().empty());
}

// A user name no profile folder can carry is refused with a word when the
// machine root is opened, not with a crash.
TEST_F(Hardening, AnOverlongUserNameIsRefusedWithAWord) {
  const fs::path setup = Build("Terminate with Exit Code: 7\n");
  const fs::path ini = Machine() / "machine.ini";
  std::string facts = Slurp(ini);
  const size_t at = facts.find("username=");
  ASSERT_NE(at, std::string::npos);
  facts.insert(at + 9, std::string(300, 'u'));
  std::ofstream(ini, std::ios::trunc) << facts;
  const SetupRun r = Run(setup, {"/s"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Errors.find("username"), std::string::npos) << r.Errors;
}

// Start-up keeps to one processor: the first one the process may use.
TEST_F(Hardening, StartupRunsOnTheFirstAllowedProcessor) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mine))
      cpus.push_back(cpu);
  const fs::path setup = BuildWithPlugin("@plugin Do Work\nSet Variable: AFFINITY | none\nDo Work: affinity | plugin.so\n" +
                                             Check("AFFINITY", std::to_string(cpus.front())),
                                         Dir / "setup");
  EXPECT_EQ(Run(setup, {"/s"}).ExitCode, 50);
  if (cpus.size() > 1) {
    // confined to the last processor, the setup still starts, and runs there
    const fs::path confined = BuildWithPlugin("@plugin Do Work\nSet Variable: AFFINITY | none\nDo Work: affinity | plugin.so\n" +
                                                  Check("AFFINITY", std::to_string(cpus.back())),
                                              Dir / "confined");
    cpu_set_t last;
    CPU_ZERO(&last);
    CPU_SET(cpus.back(), &last);
    ASSERT_EQ(sched_setaffinity(0, sizeof last, &last), 0);
    const SetupRun r = Run(confined, {"/s"});
    sched_setaffinity(0, sizeof mine, &mine);
    EXPECT_EQ(r.ExitCode, 50);
  }
}
