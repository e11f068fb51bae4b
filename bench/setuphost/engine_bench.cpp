// Figures of the setup engine core:
//   statements per second of a 100,000-statement script (Set Variable, If,
//   Mathematics), goal 1,000,000/s;
//   Expand of a 1 KB text with 20 references, goal 1,000,000/s;
//   time from process start to the first statement of a 10,000-statement
//   setup (goal under 15 ms) and of a one-statement setup (goal under 10 ms),
//   both with a 1 MiB support archive, beside two floors: starting a trivial
//   C program, and a trivial program that loads the same shared libraries as
//   setuphost.
// Usage: bench_setuphost [<folder with setuphost, setup-author and the timing plug-in>]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <vector>

#include "SetupAuthor/Assemble.h"
#include "SetupAuthor/SourceCompiler.h"
#include "Setuphost/Interpreter.h"
#include "Setuphost/PlatformMachine.h"
#include "Win32/MachineRoot.h"

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path TempDir(const char *name) {
  std::random_device rd;
  fs::path d = fs::temp_directory_path() / (std::string(name) + std::to_string(rd()));
  fs::create_directories(d);
  return d;
}

setuphost::TScriptLists Compile(const std::string &text) {
  setupauthor::TSource s;
  s.Text = text;
  return setupauthor::CompileSource(s);
}

void StatementsPerSecond() {
  // 100,002 statements: a counter, then 33,333 groups of Set Variable, If
  // (with its End) and Mathematics.
  std::string src = "Set Variable: N | 0\nSet Variable: X | abc\n";
  for (int i = 0; i < 25000; ++i)
    src += "Set Variable: V | item $N$\nIf: X | 0 | abc | FALSE\nMathematics: $N$ | 1 | 0 | N\nEnd\n";
  setuphost::TScriptLists script = Compile(src);
  fs::path dir = TempDir("bench-run");
  fs::create_directories(dir / "support");
  std::ofstream(dir / "support" / "setup.msi").put('\0');
  // A machine root of the default profile, with the run's folder as a drive.
  auto root = win32::MachineRoot::Create(dir / "machine");
  win32::MachineRoot::SetCurrent(root);
  const std::string drive = root->paths().MountHostFolder(dir);
  setuphost::TPlatformMachine platform(root);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    setuphost::TEngine engine;
    engine.ExeDir = drive;
    engine.SupportDir = drive + "support\\";
    engine.TempDir = platform.Facts.TempPath();
    engine.Silent = true;
    setuphost::TVariableManager store;
    setuphost::TVariableContext vars(store);
    setuphost::ui::TScriptedUI ui;
    setuphost::TRegistryInstallerQuery installer(platform.Registry);
    setuphost::TSetupLog log;
    setuphost::TInterpreter interpreter(script, engine, vars, ui, platform.Machine(), installer, log);
    auto t0 = Clock::now();
    auto outcome = interpreter.Run(engine.SupportDir + "setup.msi");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (outcome != setuphost::RunOutcome::Completed || store.Get("N") != "25000") {
      std::printf("statement run failed\n");
      return;
    }
    best = std::min(best, s);
  }
  double compileBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    setuphost::TVariableManager store;
    setuphost::TVariableContext vars(store);
    auto t0 = Clock::now();
    setuphost::Compile(script, vars);
    compileBest = std::min(compileBest, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double n = double(script.StatementCount());
  std::printf(
      "compile pass            : %.1f ms for %zu statements; statements per second without it: %.0f\n",
      compileBest * 1e3, script.StatementCount(), n / (best - compileBest));
  std::printf("statements per second   : %.0f (%zu statements incl. compile pass, best of 5: %.1f ms; goal "
              "1000000)\n",
              n / best, script.StatementCount(), best * 1e3);
  fs::remove_all(dir);
}

void ExpandPerSecond() {
  setuphost::TVariableManager store;
  for (int i = 0; i < 20; ++i)
    store.Put("VARIABLE" + std::to_string(i), "value number " + std::to_string(i));
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "$VARIABLE" + std::to_string(i) + "$";
    text += std::string(36, 'x') + " cost: 5$ ";
  }
  text.resize(1024, '.');
  size_t sink = 0;
  const int n = 200000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    sink += store.Expand(text).size();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("Expand per second       : %.0f (1 KB text, 20 references; goal 1000000) [%zu]\n", n / s,
              sink % 7);
}

// Spawns argv and waits; answers the wall time from just before the spawn to
// the time stamp the timing plug-in wrote (stamp given), or to the end of the
// process (no stamp); negative when the run failed.
double TimedRun(const std::vector<std::string> &command, const std::vector<char *> &envp,
                const fs::path &stamp) {
  std::vector<std::string> args = command;
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  timespec start{};
  clock_gettime(CLOCK_REALTIME, &start);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  timespec end{};
  clock_gettime(CLOCK_REALTIME, &end);
  const long long startNs = (long long)start.tv_sec * 1000000000LL + start.tv_nsec;
  long long endNs = (long long)end.tv_sec * 1000000000LL + end.tv_nsec;
  if (!stamp.empty()) {
    std::ifstream in(stamp);
    long long ns = 0;
    in >> ns;
    fs::remove(stamp);
    if (!ns)
      return -1;
    endNs = ns;
  }
  return double(endNs - startNs) / 1e6;
}

struct Figures {
  std::vector<double> times;
  void Add(double t) {
    if (t >= 0)
      times.push_back(t);
  }
  double Median() {
    std::sort(times.begin(), times.end());
    return times.empty() ? -1 : times[times.size() / 2];
  }
  double Best() {
    std::sort(times.begin(), times.end());
    return times.empty() ? -1 : times.front();
  }
};

// A setup whose first statement is the timing plug-in, followed by filler
// statements, with a 1 MiB support archive.
fs::path BuildTimedSetup(const fs::path &bin, const fs::path &dir, const std::string &name, int statements,
                         const fs::path &stamp) {
  std::string src = "@plugin Clock\nClock: " + stamp.string() + " | clock.so\n";
  for (int i = 1; i < statements; ++i)
    src += "Set Variable: V | " + std::to_string(i) + "\n";
  setupauthor::TAssembleOptions o;
  o.Engine = bin / "setuphost";
  o.Out = dir / name;
  o.Support = dir / "support";
  setupauthor::AssembleSetup(Compile(src), o);
  fs::create_directories(dir / name / "data");
  fs::copy_file(bin / "libsetuphost_bench_clock.so", dir / name / "data" / "clock.so");
  return dir / name / "setup";
}

void StartToFirstStatement(const fs::path &bin) {
  for (const char *needed : {"setuphost", "libsetuphost_bench_clock.so", "setuphost_bench_trivial",
                             "setuphost_bench_trivial_linked"})
    if (!fs::exists(bin / needed)) {
      std::printf("start to first statement: skipped (%s not found in %s)\n", needed, bin.c_str());
      return;
    }
  fs::path dir = TempDir("bench-start");
  fs::create_directories(dir / "support");
  {
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (char &c : data)
      c = char(rng());
    std::ofstream(dir / "support" / "payload.bin", std::ios::binary) << data;
  }
  const fs::path stamp = dir / "first-statement.ns";
  const fs::path big = BuildTimedSetup(bin, dir, "big", 10000, stamp);
  const fs::path one = BuildTimedSetup(bin, dir, "one", 1, stamp);

  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("SETUPHOST_", 0) != 0)
      env.push_back(*e);
  env.push_back("SETUPHOST_MACHINE=" + (dir / "machine").string());
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  Figures trivial, linked, bigSetup, oneSetup;
  TimedRun({big.string(), "/s"}, envp, stamp); // makes the machine root
  const int rounds = 31;
  // The four are taken in turn, so that each round sees the same machine.
  for (int round = 0; round < rounds; ++round) {
    trivial.Add(TimedRun({(bin / "setuphost_bench_trivial").string()}, envp, {}));
    linked.Add(TimedRun({(bin / "setuphost_bench_trivial_linked").string()}, envp, {}));
    bigSetup.Add(TimedRun({big.string(), "/s"}, envp, stamp));
    oneSetup.Add(TimedRun({one.string(), "/s"}, envp, stamp));
  }
  if (bigSetup.times.empty() || oneSetup.times.empty()) {
    std::printf("start to first statement: run failed\n");
  } else {
    std::printf("start to first statement, median and best of %d runs (wall clock):\n", rounds);
    std::printf("  trivial C program, start to end             : %6.2f ms  %6.2f ms  (floor)\n",
                trivial.Median(), trivial.Best());
    std::printf("  trivial program with setuphost's libraries  : %6.2f ms  %6.2f ms  (floor)\n",
                linked.Median(), linked.Best());
    std::printf("  setup of 1 statement, 1 MiB support archive : %6.2f ms  %6.2f ms  (goal < 10 ms)\n",
                oneSetup.Median(), oneSetup.Best());
    std::printf("  setup of 10,000 statements, 1 MiB archive   : %6.2f ms  %6.2f ms  (goal < 15 ms)\n",
                bigSetup.Median(), bigSetup.Best());
  }
  fs::remove_all(dir);
}

} // namespace

int main(int argc, char **argv) {
  fs::path bin =
      argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
  StatementsPerSecond();
  ExpandPerSecond();
  StartToFirstStatement(bin);
  return 0;
}
