// Figures of the file and text-file commands, printed in one run:
//   "Find All Files" over 100,000 files (a statement run by the engine, on
//   its worker) beside find(1) listing the same tree (goal: within 1.5
//   times);
//   INI value reads from a 10,000-line file that does not change between
//   reads (goal: 1,000,000 reads/s);
//   a script of 100,000 variable and text statements (goal: 1,000,000
//   statements/s).
// Usage: bench_setuphost_commands [find|ini|statements]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SetupAuthor/SourceCompiler.h"
#include "Setuphost/FileList.h"
#include "Setuphost/Interpreter.h"
#include "Setuphost/PlatformMachine.h"
#include "Win32/Files.h"
#include "Win32/Ini.h"
#include "Win32/MachineRoot.h"

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

setuphost::TScriptLists Compile(const std::string &text) {
  setupauthor::TSource s;
  s.Text = text;
  return setupauthor::CompileSource(s);
}

// One machine root with a host folder as drive Z:, and silent runs of
// scripts on it.
struct Bench {
  fs::path Dir;
  std::shared_ptr<win32::MachineRoot> Root;
  std::string Drive;
  setuphost::TPlatformMachine Platform;

  static fs::path MakeDir() {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("bench-commands-" + std::to_string(rd()));
    fs::create_directories(d / "host" / "support");
    std::ofstream(d / "host" / "support" / "setup.msi").put('\0');
    return d;
  }
  Bench() : Dir(MakeDir()), Root(win32::MachineRoot::Create(Dir / "machine")), Platform(Root) {
    win32::MachineRoot::SetCurrent(Root);
    Drive = Root->paths().MountHostFolder(Dir / "host");
  }
  ~Bench() {
    win32::MachineRoot::SetCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // Runs a compiled script; the seconds it took, or a negative number when
  // it failed. check is asked about the variables afterwards.
  template <typename Check> double Run(const setuphost::TScriptLists &script, Check check) {
    setuphost::TEngine engine;
    engine.ExeDir = Drive;
    engine.SupportDir = Drive + "support\\";
    engine.TempDir = Platform.Facts.TempPath();
    engine.Silent = true;
    setuphost::TVariableManager store;
    setuphost::TVariableContext vars(store);
    vars.Silent = true;
    setuphost::ui::TScriptedUI ui;
    setuphost::TRegistryInstallerQuery installer(Platform.Registry);
    setuphost::TSetupLog log;
    setuphost::TInterpreter interpreter(script, engine, vars, ui, Platform.Machine(), installer, log);
    auto t0 = Clock::now();
    auto outcome = interpreter.Run(engine.SupportDir + "setup.msi");
    const double s = Since(t0);
    if (outcome != setuphost::RunOutcome::Completed || !check(store)) {
      std::printf("run failed: %s\n", interpreter.LastError().c_str());
      return -1;
    }
    return s;
  }
};

double FindSeconds(const fs::path &tree) {
  const int devnull = ::open("/dev/null", O_WRONLY);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  const std::string dir = tree.string();
  char *argv[] = {const_cast<char *>("find"), const_cast<char *>(dir.c_str()), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = Since(t0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  return status == 0 ? s : -1;
}

void FindAllFiles(Bench &b) {
  const fs::path tree = b.Dir / "host" / "tree";
  constexpr int kFolders = 200, kFiles = 500;
  std::printf("making a tree of %d files in %d folders ...\n", kFolders * kFiles, kFolders);
  std::fflush(stdout);
  for (int i = 0; i < kFolders; ++i) {
    const fs::path folder = tree / ("folder " + std::to_string(i));
    fs::create_directories(folder);
    for (int j = 0; j < kFiles; ++j) {
      const int fd =
          ::open((folder / ("file" + std::to_string(j) + ".dat")).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
  }
  // The floor: a run of one statement that does nothing with files.
  const auto empty = Compile("Set Variable: X | 1\n");
  double floor = 1e9;
  for (int round = 0; round < 5; ++round)
    floor = std::min(floor, b.Run(empty, [](setuphost::TVariableManager &) { return true; }));
  const auto script = Compile("Find All Files: " + b.Drive + "tree\\*.* | TRUE | TRUE | LIST\n");
  size_t entries = 0;
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double s = b.Run(script, [&](setuphost::TVariableManager &store) {
      const std::string list = store.Get("LIST");
      entries = size_t(std::count(list.begin(), list.end(), '|')) + 1;
      return entries == size_t(kFolders) * (kFiles + 1);
    });
    if (s < 0)
      return;
    ours = std::min(ours, s);
    const double f = FindSeconds(tree);
    if (f < 0) {
      std::printf("find failed\n");
      return;
    }
    theirs = std::min(theirs, f);
  }
  // The listing alone, through the machine layer, without progress, the
  // worker or the result text.
  double listing = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> out;
    auto t0 = Clock::now();
    setuphost::EnumerateFiles(b.Platform.Files.FolderLister(), b.Drive + "tree\\*.*", true, true, out);
    listing = std::min(listing, Since(t0));
  }
  std::printf(
      "Find All Files          : %.1f ms for %zu entries (best of 5, a whole run of the one statement, of\n"
      "                          which %.1f ms is the run's own start and end); find: %.1f ms; ratio %.2f "
      "(goal <= 1.5)\n",
      ours * 1e3, entries, floor * 1e3, theirs * 1e3, ours / theirs);
  std::printf("                          the listing alone (no progress, worker or result text): %.1f ms\n",
              listing * 1e3);
}

void IniReads(Bench &b) {
  // 100 sections of 99 keys: 10,000 lines.
  std::string text;
  std::vector<std::pair<std::string, std::string>> keys;
  for (int s = 0; s < 100; ++s) {
    text += "[Section" + std::to_string(s) + "]\r\n";
    for (int k = 0; k < 99; ++k) {
      text += "Key" + std::to_string(k) + " = value " + std::to_string(s * 100 + k) + "\r\n";
      if (k % 7 == 0)
        keys.emplace_back("section" + std::to_string(s), "KEY" + std::to_string(k));
    }
  }
  std::ofstream(b.Dir / "host" / "big.ini", std::ios::binary) << text;
  ::usleep(100000); // an unchanged file: older than the moment its times could still hide a change
  win32::FileSystem files(b.Root);
  const std::string file = b.Drive + "big.ini";
  size_t total = 0;
  double best = 1e9;
  constexpr int kReads = 1000000;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      const auto &[section, key] = keys[size_t(i) % keys.size()];
      total += win32::GetPrivateProfileString(files, section, key, "", 26000, file).size();
    }
    best = std::min(best, Since(t0));
  }
  // The floor of a read that checks the file for changes: one stat of it.
  const std::string host = (b.Dir / "host" / "big.ini").string();
  double statBest = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    struct stat st;
    for (int i = 0; i < kReads; ++i)
      total += ::stat(host.c_str(), &st) == 0 ? 0 : 1;
    statBest = std::min(statBest, Since(t0));
  }
  std::printf(
      "INI reads               : %.0f reads/s from a %zu-line file (%d reads, best of 3; goal 1000000);\n"
      "                          each read checks the file with one stat, alone %.0f/s on this machine\n",
      kReads / best, size_t(std::count(text.begin(), text.end(), '\n')), kReads, kReads / statBest);
  if (total == 0)
    std::printf("INI reads found nothing\n");
}

void Statements(Bench &b) {
  // 100,000 statements: Set Variable with references, Localization
  // Variable, Get INI File Settings of an empty key (no file read), in turn.
  std::string src = "Set Variable: N | 0\n";
  for (int i = 0; i < 33333; ++i)
    src += "Set Variable: V | item $N$\nLocalization Variable: L | text $N$\n"
           "Get INI File Settings: R | " +
           b.Drive + "big.ini | S |\n";
  const auto script = Compile(src);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double s =
        b.Run(script, [](setuphost::TVariableManager &store) { return store.Get("L") == "text 0"; });
    if (s < 0)
      return;
    best = std::min(best, s);
  }
  // The engine's reference mix (Set Variable, If, Mathematics, End) in the
  // same run, for the speed of this machine at this moment.
  std::string ref = "Set Variable: N | 0\nSet Variable: X | abc\n";
  for (int i = 0; i < 25000; ++i)
    ref += "Set Variable: V | item $N$\nIf: X | 0 | abc | FALSE\nMathematics: $N$ | 1 | 0 | N\nEnd\n";
  const auto reference = Compile(ref);
  double refBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double s =
        b.Run(reference, [](setuphost::TVariableManager &store) { return store.Get("N") == "25000"; });
    if (s < 0)
      return;
    refBest = std::min(refBest, s);
  }
  std::printf(
      "variable/text statements: %.0f statements/s (%zu statements, best of 5: %.1f ms; goal 1000000);\n"
      "                          the engine's reference mix (Set Variable, If, Mathematics): %.0f/s\n",
      double(script.StatementCount()) / best, script.StatementCount(), best * 1e3,
      double(reference.StatementCount()) / refBest);
}

} // namespace

int main(int argc, char **argv) {
  // One part only when named: find, ini, statements.
  const std::string only = argc > 1 ? argv[1] : "";
  Bench b;
  if (only.empty() || only == "find")
    FindAllFiles(b);
  if (only.empty() || only == "ini" || only == "statements")
    IniReads(b);
  if (only.empty() || only == "statements")
    Statements(b);
  return 0;
}
