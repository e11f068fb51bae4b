// Figures of the searches, in one run:
//  0. genetic against exhaustive on the 10,000 combinations of the quality
//     test (MACross on the bundled bars) over 50 seeds: the share of runs
//     that reach the optimum or come within 1 % of it, and the passes used;
//  1. genetic against exhaustive on a space of 1,020,000 combinations of the
//     moving-average crossover over the bundled EURUSD bars: the rating the
//     genetic search reaches and the passes it spends, over 10 seeds
//     (goal: 99 % of the optimum with at most 2 % of the passes, median);
//  2. breeding and evaluation on 2 agents against 1 (goal: 1.8 times);
//  3. exhaustive throughput of the command-line optimizer in 2 MPI
//     processes against 2 threads in one process (goal: within 10 %).
// Parts 2 and 3 also print the processor time per pass: on a machine shared
// with other work the speed-ups cannot show, the cost of a second agent or
// process still does.
//
//   bench_optimizer_search [seeds] [--only=small|large|agents|mpi]
#include "optimizer/Criteria.h"
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/GeneticOptimizer.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/OptimizerRunner.h"

#include "Marlin/Bars.h"
#include "Ondrel/OndrelManager.h"

#include "machine_check.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace optimizer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kDeposit = 10000;
// The length of the machine check (machineParallelism).
constexpr long kCheckAdditions = 200000000;

class Counting : public IOptimizerCallback {
public:
  void optimizationStarted(double) override {}
  void update(double) override {}
  void update(IResult *) override { ++results; }
  void errorOccurred(const char *text) override {
    if (errors++ == 0) {
      std::fprintf(stderr, "error: %s\n", text);
    }
  }
  void optimizationFinished(IResult *b) override {
    if (b != nullptr) {
      best = b->getResult();
      values = b->getParameterValues();
    }
  }
  std::atomic<long> results{0};
  std::atomic<int> errors{0};
  double best = 0;
  IndexVector values;
};

// A MACross space on the bundled bars, driven through OptimizerRunner: the
// 1,020,000 combinations of the benchmark, or (small) the 10,000 of the
// quality test.
struct Space {
  explicit Space(bool small = false) {
    bars = Marlin::IndicatorBarSource::loadCsv(BENCH_SAMPLE_DATA);
    runner.free(runner.initialize(nullptr, nullptr));
    runner.createAccount("main", "USD", kDeposit, false);
    runner.addInstrument("EURUSD", "USD", "EUR", "", 0.00001, 5, 100000, 10, 3.5, 0, bars, nullptr);
    strategy = runner.getStrategies()->getStrategy("MACross");
    values = strategy->createParameters();
    parameters = StrategyOptimizableParameters::create();
    parameters->add(new IntegerOptimizableParameter(2, 41, 1, values->getParameter("FastPeriod"))); // 40
    parameters->add(new IntegerOptimizableParameter(45, small ? 169 : 294, 1,
                                                    values->getParameter("SlowPeriod"))); // 125, 250
    parameters->add(new BoolOptimizableParameter(values->getParameter("AllowShort")));    // 2
    if (!small) {
      parameters->add(new ListOptimizableParameter({0, 1, 2}, values->getParameter("Price"))); // 3
      parameters->add(
          new DoubleOptimizableParameter(0, 0.0032, 0.0002, values->getParameter("StopLoss"))); // 17
    }
    criteria = OptimizerCriteriaFactory::create(HighestBalance, kDeposit);
  }
  ~Space() {
    criteria->release();
    parameters->release();
    values->release();
    bars->release();
  }
  // Runs to the end, printing progress every 15 s for long runs.
  double run(IOptimizer *o, Counting &cb, double expected) {
    const auto t0 = Clock::now();
    runner.startOptimizer(o, strategy, criteria, nullptr, values, parameters, "", &cb, nullptr);
    auto last = t0;
    while (!runner.waitFinished(1s)) {
      if (Clock::now() - last > 15s) {
        last = Clock::now();
        std::fprintf(stderr, "  ... %ld of %.0f (%.0f s)\n", cb.results.load(), expected, seconds(t0, last));
      }
    }
    return seconds(t0, Clock::now());
  }
  Marlin::IndicatorBarSource *bars;
  OptimizerRunner runner;
  Ondrel::IStrategy *strategy;
  Ondrel::IIndicatorParameters *values;
  StrategyOptimizableParameters *parameters;
  IOptimizerCriteria *criteria;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a command; its output, and the wall time.
std::string command(const std::string &line, double &wall) {
  const auto t0 = Clock::now();
  std::string out;
  if (FILE *p = popen(line.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
    }
    pclose(p);
  }
  wall = seconds(t0, Clock::now());
  return out;
}

// Processor seconds (user and system) of this process or of its waited-for
// children.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double rateOf(const std::string &out) {
  std::smatch m;
  static const std::regex pattern("([0-9]+) per second");
  return std::regex_search(out, m, pattern) ? std::atof(m[1].str().c_str()) : 0;
}

// 0. The quality test's space over many seeds.
void smallSpace(int agents) {
  Space space(true);
  Counting all;
  ExhaustiveOptimizer *exhaustive = ExhaustiveOptimizer::create();
  exhaustive->setAgentsCount(agents);
  space.run(exhaustive, all, 10000);
  exhaustive->release();
  const double optimum = all.best;
  const int seeds = 50;
  int atOptimum = 0, within = 0;
  std::vector<double> passes;
  for (int seed = 1; seed <= seeds; ++seed) {
    GeneticOptimizer *g = GeneticOptimizer::create();
    g->setAgentsCount(1);
    g->setSeed(static_cast<std::uint32_t>(seed));
    g->setConvergenceRate(0);
    Counting cb;
    space.run(g, cb, 10000);
    atOptimum += cb.best == optimum ? 1 : 0;
    within += cb.best >= optimum - 0.01 * (optimum - kDeposit) ? 1 : 0;
    passes.push_back(g->getPassesNumber());
    g->release();
  }
  std::printf(
      "10,000 combinations (the quality test's space), %d seeds, convergence 0, automatic population: "
      "%d at the optimum %.2f, %d within 1 %% of its profit; passes median %.0f (%.1f %% of the space), "
      "most %.0f\n",
      seeds, atOptimum, optimum, within, median(passes), median(passes) / 100,
      *std::max_element(passes.begin(), passes.end()));
}

} // namespace

int main(int argc, char **argv) {
  int seeds = 10;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else {
      seeds = std::max(1, std::atoi(a.c_str()));
    }
  }
  auto part = [&only](const char *name) { return only.empty() || only == name; };
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int agents = std::min(2, cores);
  if (part("small")) {
    smallSpace(agents);
  }
  if (only == "small") {
    return 0;
  }
  Space space;
  const double total = totalCombinations(space.parameters);
  std::printf(
      "space: MACross on the bundled bars (%zu bars): FastPeriod 2..41 x SlowPeriod 45..294 x AllowShort x "
      "Price (3) x StopLoss 0..0.0032 (17) = %.0f combinations\n",
      space.bars->size(), total);

  // 1. The exhaustive optimum, then the genetic search with several seeds.
  if (part("large")) {
    Counting all;
    ExhaustiveOptimizer *exhaustive = ExhaustiveOptimizer::create();
    exhaustive->setAgentsCount(agents);
    std::fprintf(stderr, "exhaustive search of %.0f combinations on %d agents ...\n", total, agents);
    const double exhaustiveTime = space.run(exhaustive, all, total);
    exhaustive->release();
    const double optimum = all.best;
    std::printf("exhaustive: %.0f backtests in %.1f s on %d agents (%.0f per second), optimum %.2f\n",
                static_cast<double>(all.results.load()), exhaustiveTime, agents,
                all.results.load() / exhaustiveTime, optimum);

    const unsigned budget = static_cast<unsigned>(total * 0.02);
    std::printf("genetic: grid start, population 100, convergence 0, passes limit %u (2 %% of the space), %d "
                "agents, seeds 1..%d\n",
                budget, agents, seeds);
    std::vector<double> ratios, profits, passes;
    int reached = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
      GeneticOptimizer *g = GeneticOptimizer::create();
      g->setAgentsCount(agents);
      g->setSeed(static_cast<std::uint32_t>(seed));
      g->setConvergenceRate(0);
      g->setPopulationSize(100);
      g->setPassesLimit(budget);
      Counting cb;
      const double t = space.run(g, cb, budget);
      const double ratio = cb.best / optimum;
      const double profit = (cb.best - kDeposit) / (optimum - kDeposit);
      ratios.push_back(ratio);
      profits.push_back(profit);
      passes.push_back(g->getPassesNumber());
      reached += ratio >= 0.99 ? 1 : 0;
      std::printf(
          "  seed %2d: best %.2f = %.2f %% of the optimum (%.2f %% of its profit), %.0f passes = %.2f %% of "
          "the space, %.1f s\n",
          seed, cb.best, ratio * 100, profit * 100, g->getPassesNumber(), g->getPassesNumber() / total * 100,
          t);
      g->release();
    }
    std::printf(
        "genetic, median of %d seeds: %.2f %% of the optimum (%.2f %% of its profit) with %.2f %% of the "
        "passes; %d of %d seeds at 99 %% or more (goal: 99 %% with at most 2 %%)\n",
        seeds, median(ratios) * 100, median(profits) * 100, median(passes) / total * 100, reached, seeds);
  }

  // 2. Breeding and evaluation, 2 agents against 1: passes per second of
  // the same genetic run (40 generations of 200), best of three rounds; and
  // the processor time per pass, which shows what a second agent costs
  // whatever else the machine is doing.
  if (cores >= 2 && part("agents")) {
    double rate[2] = {0, 0}, cpu[2] = {1e300, 1e300};
    const double before = machineParallelism(kCheckAdditions);
    for (int round = 0; round < 3; ++round) {
      for (int a = 1; a <= 2; ++a) {
        GeneticOptimizer *g = GeneticOptimizer::create();
        g->setAgentsCount(a);
        g->setSeed(77);
        g->setConvergenceRate(0);
        g->setPopulationSize(200);
        g->setGenerationNumber(40);
        Counting cb;
        const double c0 = cpuSeconds(RUSAGE_SELF);
        const double t = space.run(g, cb, 8000);
        const double used = cpuSeconds(RUSAGE_SELF) - c0;
        rate[a - 1] = std::max(rate[a - 1], g->getPassesNumber() / t);
        cpu[a - 1] = std::min(cpu[a - 1], used / g->getPassesNumber());
        g->release();
      }
    }
    const double after = machineParallelism(kCheckAdditions);
    std::printf(
        "genetic breeding and evaluation: %.0f passes/s on 1 agent, %.0f on 2: speed-up %.2f (goal 1.8); "
        "processor time per pass %.1f us on 1 agent, %.1f us on 2; two plain threads ran %.2f and %.2f "
        "times as fast as one before and after\n",
        rate[0], rate[1], rate[1] / rate[0], cpu[0] * 1e6, cpu[1] * 1e6, before, after);
  }

  // 3. Exhaustive throughput: 2 MPI processes against 2 threads, best of
  // three rounds, with the processor time per backtest of each.
  if (part("mpi")) {
    const std::string program = OPTIMIZE_PROGRAM;
    const std::string common =
        " --data " BENCH_SAMPLE_DATA " -m exhaustive --no-charts -q -p FastPeriod=2:41 "
        "-p SlowPeriod=45:294 -p AllowShort=bool -p Price=all --results /dev/null";
    double rThreads = 0, rMpi = 0, wThreads = 1e300, wMpi = 1e300, cThreads = 1e300, cMpi = 1e300;
    std::string threads, mpi;
    const double before = machineParallelism(kCheckAdditions);
    for (int round = 0; round < 3; ++round) {
      double wall = 0;
      double c0 = cpuSeconds(RUSAGE_CHILDREN);
      threads = command(program + " -a 2" + common, wall);
      double c1 = cpuSeconds(RUSAGE_CHILDREN);
      rThreads = std::max(rThreads, rateOf(threads));
      wThreads = std::min(wThreads, wall);
      cThreads = std::min(cThreads, (c1 - c0) / 60000);
      mpi = command(std::string(OPTIMIZE_MPIRUN) +
                        " --allow-run-as-root --oversubscribe -np 2 "
                        "--mca btl_tcp_if_include lo --mca oob_tcp_if_include lo " +
                        program + " -a 1" + common + " 2>&1",
                    wall);
      c0 = c1;
      c1 = cpuSeconds(RUSAGE_CHILDREN);
      rMpi = std::max(rMpi, rateOf(mpi));
      wMpi = std::min(wMpi, wall);
      cMpi = std::min(cMpi, (c1 - c0) / 60000);
    }
    const double after = machineParallelism(kCheckAdditions);
    std::printf(
        "exhaustive, 60,000 combinations: 2 threads in one process %.0f backtests/s (%.1f s wall, %.1f us "
        "of processor per backtest), 2 MPI processes %.0f backtests/s (%.1f s wall with MPI start-up, %.1f "
        "us per backtest with it): %+.1f %% (goal: within 10 %%); two plain threads ran %.2f and %.2f times "
        "as fast as one before and after\n",
        rThreads, wThreads, cThreads * 1e6, rMpi, wMpi, cMpi * 1e6,
        rThreads > 0 ? (rMpi - rThreads) / rThreads * 100 : 0.0, before, after);
    if (rThreads == 0 || rMpi == 0) {
      std::printf("could not read the figures of optimize:\n%s\n%s\n", threads.c_str(), mpi.c_str());
    }
  }
  std::printf("machine check: two plain arithmetic threads run %.2f times as fast as one right now\n",
              machineParallelism(kCheckAdditions));
  return 0;
}
