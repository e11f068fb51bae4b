// The optimize program as a trader runs it: bad input ends with one line
// and a non-zero exit, never a hang; a search writes its results and
// pictures; Ctrl-C still reports the best so far; and the same search run
// by mpirun over 2 and 3 processes (on this machine, over loopback) finds
// the same best, evaluating every combination exactly once.
#include "Marlin/Bars.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
// True only in builds where the compiler defines __SANITIZE_THREAD__ (ThreadSanitizer builds). The
// skip macro tests it with an ordinary if, so the test body after it is still compiled in every
// build.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Open MPI is not built for ThreadSanitizer: its own locking reads as
// errors there. The tests over several processes run in the other builds.
#define SKIP_UNDER_THREAD_SANITIZER()                                                                        \
  if (kThreadSanitizer) {                                                                                    \
    GTEST_SKIP() << "Open MPI is not instrumented for ThreadSanitizer";                                      \
  }

// What spawn collects about one finished child: exit code, whether the time limit killed it, the
// full stdout and stderr text, and the wall time from fork to reap.
struct Outcome {
  int code = -1; // exit code, or 128 + signal
  // Set only when spawn hit its limit and killed the child's process group; code is then 128 +
  // SIGKILL, which is 137.
  bool timedOut = false;
  std::string out, err;
  // Measured from just before fork until the child is reaped. The failing-rank test uses it to
  // check that the run ended within a minute.
  double seconds = 0;
};

// Reads a whole file as bytes. If the file does not exist yet, the unopened buffer yields nothing
// and the result is an empty string. The Ctrl-C hook relies on this while the results file has not
// been created.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end (or kills it after `limit`); `whileRunning` is
// called with the child's pid every 50 ms.
Outcome spawn(const std::vector<std::string> &args, const fs::path &dir, std::chrono::seconds limit = 120s,
              const std::function<bool(pid_t)> &whileRunning = nullptr) {
  // Both capture files live in the run's own directory, so every test keeps its output apart from
  // the others.
  const fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child gets its own process group, so the timeout's kill(-pid) reaches mpirun and every
    // rank it started, not just the direct child.
    setpgid(0, 0);
    // Relative outputs such as optimize-results.csv and optimize-charts land in the run directory.
    // 127 is the usual "could not run" code.
    if (chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    const int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // stdin is /dev/null and stdout/stderr are files, so the program never waits for input and
    // never sees a terminal. The exhaustive test depends on that: no progress line is written to
    // stderr.
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    std::vector<char *> argv;
    for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // execv does no PATH search, so args[0] must be a full path such as OPTIMIZE_PROGRAM or
    // OPTIMIZE_MPIRUN. If exec fails, the child exits with 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome r;
  int status = 0;
  // With no callback the hook counts as already done. Otherwise the callback is polled until it
  // first returns true, and is never called again after that.
  bool hooked = whileRunning == nullptr;
  for (;;) {
    // WNOHANG keeps the loop from blocking, so the time limit and the hook are checked about every
    // 50 ms while the child runs.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() - t0 > limit) {
      r.timedOut = true;
      // Kills the whole group, then waits blocking so the child is reaped before status is read.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (!hooked) {
      hooked = whileRunning(pid);
    }
    std::this_thread::sleep_for(50ms);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Mirrors shell convention. A normal exit gives its status; death by signal N gives 128 + N, for
  // example SIGINT (2) gives 130.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The capture files are read only after the child has ended, so they hold its complete output.
  r.out = slurp(outFile);
  r.err = slurp(errFile);
  return r;
}

// Concatenation taking the left side by value, so calls like args(...) + kSmallSpace build a new
// argument list.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Splits at newlines. A trailing newline adds no empty last element and empty text gives zero
// lines, so "exactly one error line" can be checked with size() == 1.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    out.push_back(l);
  }
  return out;
}

// The "best combination:" block of the output.
std::string bestBlock(const std::string &out) {
  // Returns the text from "best combination:" up to the next "results:". If no "results:" follows,
  // e is npos and substr runs to the end. Returns "" when the block is absent, which the tests
  // treat as a missing report.
  const std::size_t b = out.find("best combination:");
  if (b == std::string::npos) {
    return "";
  }
  const std::size_t e = out.find("results:", b);
  return out.substr(b, e - b);
}

std::vector<std::string> csvRows(const fs::path &p) {
  std::vector<std::string> rows = lines(slurp(p));
  if (!rows.empty()) {
    // Drops the first line, which is the header. An empty or missing file gives no rows.
    rows.erase(rows.begin()); // the header
  }
  return rows;
}

// The combination part of a row: the first `n` fields.
std::string combination(const std::string &row, int n) {
  // Skips past n commas. For example, with row "3,20,true,1.25" and n = 3, at ends at 10 and the
  // result is "3,20,true,". The trailing comma is included, so the rest of the row starts with the
  // rating.
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = row.find(',', at) + 1;
  }
  return row.substr(0, at);
}

bool isPng(const fs::path &p) {
  // Requires both the 8-byte PNG signature and more than 2000 bytes, so a bare or truncated file
  // fails.
  const std::string s = slurp(p);
  return s.size() > 2000 && s.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

class Optimize : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Run once for all tests; every child inherits these variables. Qt renders charts without a
    // display. ThreadSanitizer halts on its first report, using the build's suppressions file.
    // mpirun may run as root. MPI traffic stays on the loopback interface, and more ranks than
    // cores are allowed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TSAN_OPTIONS", "halt_on_error=1:suppressions=" OPTIMIZE_TSAN_SUPPRESSIONS, 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    setenv("OMPI_MCA_btl_tcp_if_include", "lo", 1);
    setenv("OMPI_MCA_oob_tcp_if_include", "lo", 1);
    setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 1);
    // The directory name carries the test process id, so two runs of the suite at once do not
    // share files.
    root = fs::path(::testing::TempDir()) / ("optimize-cli-" + std::to_string(getpid()));
    fs::create_directories(root);
    // One synthetic series (seed 99, 1500 bars) is written to bars.csv for every test. The source
    // is released once its bars are written.
    Marlin::SyntheticSettings s;
    s.seed = 99;
    s.bars = 1500;
    Marlin::IndicatorBarSource *bars = Marlin::IndicatorBarSource::synthetic(s);
    Marlin::writeCsv((root / "bars.csv").string(), bars->bars());
    bars->release();
    std::ofstream(root / "broken.csv")
        << "time,open,high,low,close,spread\n2024-01-01 00:00,1.1,1.2,1.0,1.1,0\n"
        << "2024-01-01 00:01,1.1,1.0,1.2,1.1,0\n";
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // Creates and returns a per-run subdirectory under the suite root; spawn uses it as the working
  // directory.
  fs::path dir(const std::string &name) {
    const fs::path d = root / name;
    fs::create_directories(d);
    return d;
  }
  // Every single-process run starts with the program path and --data pointing at the shared bars.
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{OPTIMIZE_PROGRAM, "--data", (root / "bars.csv").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The MPI runtime loads its components as plug-ins and unloads them
  // before the end, so the leak checker cannot name (nor be told to pass
  // over) what they keep: under mpirun it is off. The same code runs with it
  // in the single-process tests.
  static inline const std::vector<std::string> kMpiEnv = {"-x", "ASAN_OPTIONS=detect_leaks=0", "-x",
                                                          "QT_QPA_PLATFORM"};
  // Builds "mpirun -np N", adds the -x exports from kMpiEnv, then appends the program's own
  // command line.
  static std::vector<std::string> mpirun(int ranks, std::vector<std::string> program) {
    std::vector<std::string> a{OPTIMIZE_MPIRUN, "-np", std::to_string(ranks)};
    a = a + kMpiEnv;
    a.insert(a.end(), program.begin(), program.end());
    return a;
  }
  static inline fs::path root;
};

// FastPeriod 3, 6, 9, 12 (4 values) × SlowPeriod 20, 40, 60 (3) × AllowShort false/true (2) gives
// 24.
const std::vector<std::string> kSmallSpace = {"-p", "FastPeriod=3:12:3", "-p", "SlowPeriod=20:60:20",
                                              "-p", "AllowShort=bool"}; // 24 combinations

// --help must mention each option and show an example and mpirun; --list must name the strategies
// and a parameter.
TEST_F(Optimize, HelpCanBeFollowed) {
  const Outcome r = spawn({OPTIMIZE_PROGRAM, "--help"}, dir("help"));
  EXPECT_EQ(r.code, 0);
  for (const char *word : {"--data", "--strategy", "--param", "--criterion", "--method", "--agents",
                           "--passes", "--seed", "--results", "--charts", "Example", "mpirun"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  const Outcome list = spawn({OPTIMIZE_PROGRAM, "--list"}, dir("list"));
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("MACross"), std::string::npos);
  EXPECT_NE(list.out.find("SlowPeriod"), std::string::npos);
  EXPECT_NE(list.out.find("ChannelBreakout"), std::string::npos);
}

TEST_F(Optimize, BadInputEndsWithOneLine) {
  const std::string bars = (root / "bars.csv").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-s", "Martingale"}, "unknown strategy 'Martingale' (known: MACross, RSIReversion, ChannelBreakout)"},
      {{"-p", "Fast=1:5"}, "strategy MACross has no parameter 'Fast'"},
      {{"-p", "FastPeriod=10:5"}, "Optimizable parameter Max value is less or equal Min value"},
      {{"-p", "FastPeriod=0:10", "-p", "SlowPeriod=20:30"},
       "Optimizable Min value is out of range of indicator parameter range [min; max]"},
      {{"-p", "FastPeriod=5:9", "-p", "FastPeriod=2:3"}, "parameter FastPeriod is named twice"},
      {{"--data", (root / "broken.csv").string()}, "broken.csv:3:"},
      {{"--data", (root / "missing.csv").string()}, "missing.csv"},
      {{"--agents", "99"}, "agents must lie in 1.."},
      {{"--agents", "-1"}, "agents must lie in 1.."},
      {{"--frobnicate"}, "frobnicate"},
      {{"-c", "sharpe"}, "unknown criterion 'sharpe'"},
      {{"--set", "AllowShort=maybe"}, "parameter AllowShort takes true or false"},
      {{"-m", "annealing"}, "annealing"},
      {{"-m", "genetic", "--mutation", "1.5"}, "the mutation level must lie between 0 and 1"},
      {{"--results", "/proc/no/such/dir/r.csv"}, "cannot write the results"},
  };
  // Numbers each case's directory, so bad0, bad1 and so on keep separate captures.
  int i = 0;
  for (const Case &c : cases) {
    std::vector<std::string> a{OPTIMIZE_PROGRAM, "--data", bars};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const Outcome r = spawn(a, dir("bad" + std::to_string(i++)), 60s);
    SCOPED_TRACE(c.says);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.code, 0);
    // Codes of 128 and above come from spawn's signal encoding, so this rules out a crash or a
    // timeout kill.
    EXPECT_LT(r.code, 128); // an exit, not a crash
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    // rfind at position 0 is a starts-with test: the single line must begin with "optimize: ".
    EXPECT_EQ(err[0].rfind("optimize: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
  }
}

TEST_F(Optimize, ExhaustiveSearchWritesEveryResultAndThePictures) {
  const fs::path d = dir("exhaustive");
  // Exhaustive search with 2 agents over the 24-combination space; every combination must appear
  // once in the CSV.
  const Outcome r = spawn(args({"-m", "exhaustive", "-a", "2"}) + kSmallSpace, d);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err; // no progress line when not on a terminal
  const std::vector<std::string> rows = csvRows(d / "optimize-results.csv");
  ASSERT_EQ(rows.size(), 24u);
  std::set<std::string> combos;
  double best = -1e300;
  for (const std::string &row : rows) {
    combos.insert(combination(row, 3));
    // The rating is the first field after the three combination fields. stod stops at the next
    // comma, so any later columns are ignored.
    best = std::max(best, std::stod(row.substr(combination(row, 3).size())));
  }
  EXPECT_EQ(combos.size(), 24u);
  char line[64];
  // Formats the largest CSV rating to two decimals, for example 1.2549 becomes "rating 1.25", and
  // looks for it inside the best block.
  std::snprintf(line, sizeof line, "rating %.2f", best);
  EXPECT_NE(bestBlock(r.out).find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("results: optimize-results.csv (24 rows)"), std::string::npos);
  EXPECT_TRUE(isPng(d / "optimize-charts" / "heatmap-FastPeriod-SlowPeriod.png"));
  EXPECT_NE(r.out.find("picture: optimize-charts/heatmap-FastPeriod-SlowPeriod.png"), std::string::npos);
}

TEST_F(Optimize, GeneticSearchWithASeedRepeats) {
  std::string first, firstCsv;
  for (int round = 0; round < 2; ++round) {
    const fs::path d = dir("genetic" + std::to_string(round));
    // 20 FastPeriod values × 20 SlowPeriod values (30..68 step 2) × 2 gives 800 combinations, far
    // more than the 150-pass budget.
    const Outcome r = spawn(args({"-m", "genetic", "--seed", "7", "--passes", "150", "-a", "1", "-p",
                                  "FastPeriod=2:21", "-p", "SlowPeriod=30:68:2", "-p", "AllowShort=bool"}),
                            d);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("seed 7"), std::string::npos);
    const std::vector<std::string> rows = csvRows(d / "optimize-results.csv");
    EXPECT_GT(rows.size(), 20u);
    EXPECT_LE(rows.size(), 150u); // the passes limit
    EXPECT_TRUE(isPng(d / "optimize-charts" / "generations.png"));
    EXPECT_TRUE(isPng(d / "optimize-charts" / "heatmap-FastPeriod-SlowPeriod.png"));
    // Rows are compared after sorting, so only the set of results must repeat, not the order they
    // were written in.
    std::multiset<std::string> sorted(rows.begin(), rows.end());
    std::string all;
    for (const std::string &s : sorted) {
      all += s + "\n";
    }
    if (round == 0) {
      first = bestBlock(r.out);
      firstCsv = all;
      EXPECT_FALSE(first.empty());
    } else {
      EXPECT_EQ(bestBlock(r.out), first);
      EXPECT_EQ(all, firstCsv);
    }
  }
}

TEST_F(Optimize, CtrlCStopsAndStillReportsTheBestSoFar) {
  const fs::path d = dir("interrupt");
  bool sent = false;
  // 149 FastPeriod values × 250 SlowPeriod values gives 37,250 combinations, so the search is
  // still running when the hook fires.
  const Outcome r =
      spawn(args({"-m", "exhaustive", "-a", "1", "-p", "FastPeriod=2:150", "-p", "SlowPeriod=151:400"}), d,
            120s, [&](pid_t pid) {
              // Waits until at least 20 result rows exist, then sends SIGINT to the program only
              // (not its group), once.
              if (csvRows(d / "optimize-results.csv").size() < 20) {
                return false;
              }
              kill(pid, SIGINT);
              sent = true;
              return true;
            });
  ASSERT_TRUE(sent);
  EXPECT_FALSE(r.timedOut);
  // 130 is 128 + SIGINT, whether the program exits with it or dies by the signal.
  EXPECT_EQ(r.code, 130) << r.out << r.err;
  EXPECT_NE(r.out.find("stopping (interrupted)"), std::string::npos);
  EXPECT_FALSE(bestBlock(r.out).empty()) << r.out;
  const std::size_t rows = csvRows(d / "optimize-results.csv").size();
  EXPECT_GE(rows, 20u);
  // Fewer rows than the full 149 × 250 space shows that the search really stopped early.
  EXPECT_LT(rows, 149u * 250u);
  std::string count = std::to_string(rows);
  // Adds thousands separators to match the report. For 12345, at starts at 2, giving "12,345"; at
  // then becomes -1 and the loop ends. A count of three or fewer digits is left unchanged.
  for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) {
    count.insert(static_cast<std::size_t>(at), ",");
  }
  EXPECT_NE(r.out.find("(" + count + " rows)"), std::string::npos) << r.out;
}

// ---- several processes -----------------------------------------------------

TEST_F(Optimize, ExhaustiveOverSeveralProcessesFindsTheSameBestOnce) {
  SKIP_UNDER_THREAD_SANITIZER();
  // 12 FastPeriod values × 11 SlowPeriod values (20..60 step 4) × 2 gives 264. --no-charts keeps
  // the runs short.
  const std::vector<std::string> space = {
      "-m", "exhaustive",     "-a", "1", "--no-charts", "-p", "FastPeriod=2:13", "-p", "SlowPeriod=20:60:4",
      "-p", "AllowShort=bool"}; // 264
  const fs::path single = dir("mpi-single");
  // The single-process run supplies the reference best block that every multi-process run must
  // reproduce exactly.
  const Outcome one = spawn(args(space), single);
  ASSERT_EQ(one.code, 0) << one.err;
  const std::string expected = bestBlock(one.out);
  ASSERT_FALSE(expected.empty());
  for (int ranks : {2, 3}) {
    SCOPED_TRACE(ranks);
    const fs::path d = dir("mpi-" + std::to_string(ranks));
    const Outcome r = spawn(mpirun(ranks, args(space)), d, 180s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(bestBlock(r.out), expected);
    // The report must state the process count, which shows mpirun really started that many ranks.
    EXPECT_NE(r.out.find("in each of " + std::to_string(ranks) + " processes"), std::string::npos) << r.out;
    const std::vector<std::string> rows = csvRows(d / "optimize-results.csv");
    EXPECT_EQ(rows.size(), 264u);
    std::set<std::string> combos;
    for (const std::string &row : rows) {
      combos.insert(combination(row, 3));
    }
    EXPECT_EQ(combos.size(), 264u);                        // every combination exactly once
    EXPECT_EQ(lines(r.out).size(), lines(one.out).size()); // one report, from rank 0
  }
}

TEST_F(Optimize, GeneticIslandsExchangeTheirBest) {
  SKIP_UNDER_THREAD_SANITIZER();
  const fs::path d = dir("mpi-islands");
  // Two islands over 30 × 60 × 2 = 3600 combinations, with a 600-pass budget for the whole run and
  // migration every generation.
  const Outcome r = spawn(
      mpirun(2, args({"-m", "genetic", "--seed", "3", "--passes", "600", "-a", "1", "--migrate-every", "1",
                      "-p", "FastPeriod=2:31", "-p", "SlowPeriod=35:94", "-p", "AllowShort=bool"})),
      d, 180s);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("islands: 2"), std::string::npos) << r.out;
  // Passes unless the report says exactly zero migrants were taken in.
  EXPECT_EQ(r.out.find("migrants taken in: 0\n"), std::string::npos) << r.out;
  EXPECT_FALSE(bestBlock(r.out).empty());
  EXPECT_LE(csvRows(d / "optimize-results.csv").size(), 600u); // the budget is for the whole run
  EXPECT_TRUE(isPng(d / "optimize-charts" / "generations.png"));
}

TEST_F(Optimize, AFailingProcessEndsTheRunWithAClearError) {
  SKIP_UNDER_THREAD_SANITIZER();
  const std::string bars = (root / "bars.csv").string();
  // Rank 1 cannot read its bars: nothing starts.
  {
    const fs::path d = dir("mpi-fail-setup");
    // mpirun's ":" form starts two programs with different arguments: rank 0 reads the good bars,
    // rank 1 a file that does not exist.
    const std::vector<std::string> a = std::vector<std::string>{OPTIMIZE_MPIRUN} + kMpiEnv +
                                       std::vector<std::string>{"-np",
                                                                "1",
                                                                OPTIMIZE_PROGRAM,
                                                                "--data",
                                                                bars,
                                                                ":",
                                                                "-np",
                                                                "1",
                                                                OPTIMIZE_PROGRAM,
                                                                "--data",
                                                                (root / "gone.csv").string()};
    const Outcome r = spawn(a, d, 120s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.code, 0);
    // The error must name the failing rank and the missing file, even though only rank 1 failed.
    EXPECT_NE(r.err.find("optimize: rank 1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gone.csv"), std::string::npos) << r.err;
  }
  // Rank 1's backtests cannot start (no bars after its start time): the
  // whole run ends at once.
  {
    // Both ranks get the long 37,250-combination search. Only rank 1 also gets --from, set after
    // the last bar.
    const fs::path d = dir("mpi-fail-run");
    const std::vector<std::string> common{
        "--data", bars, "-m", "exhaustive", "-a", "1", "-p", "FastPeriod=2:150", "-p", "SlowPeriod=151:400"};
    std::vector<std::string> a = std::vector<std::string>{OPTIMIZE_MPIRUN} + kMpiEnv +
                                 std::vector<std::string>{"-np", "1", OPTIMIZE_PROGRAM};
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), {":", "-np", "1", OPTIMIZE_PROGRAM});
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), {"--from", "2030-01-01 00:00"});
    const Outcome r = spawn(a, d, 120s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("optimize: rank 1: the search failed: Optimizer could not start strategy"),
              std::string::npos)
        << r.err;
    // A full search this size would take much longer, so finishing within a minute shows the
    // failure stopped rank 0 as well.
    EXPECT_LT(r.seconds, 60);
  }
}

} // namespace
