// optimize: finds the best parameters of a trading strategy by backtesting
// it over minute bars, exhaustively or with a genetic search, on one
// machine or on several with mpirun. It drives the optimizer library the
// way a host application does: through OptimizerRunner and the library's
// factories.
#include "Arguments.h"
#include "Charts.h"
#include "Cluster.h"
#include "Results.h"

#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/GeneticOptimizer.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/OptimizerRunner.h"
#include "optimizer/StopConditions.h"

#include "Marlin/Bars.h"
#include "Ondrel/OndrelManager.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#ifndef OPTIMIZE_SAMPLE_DATA
// Bars used when --data is not given; the build can set another path.
#define OPTIMIZE_SAMPLE_DATA "examples/optimizer/data/eurusd_m1.csv"
#endif

using namespace optimizer;
using namespace optimize;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// 130 is the shell's convention for an end by Ctrl-C: 128 plus SIGINT's number.
constexpr int kExitInterrupted = 130;
// Spaces up to this size are searched exhaustively when no method is named.
constexpr double kAutoExhaustiveLimit = 5000;

// Written only by the signal handler and polled by run's wait loop; volatile sig_atomic_t is the
// type a handler may set portably.
volatile std::sig_atomic_t g_interrupted = 0;

// Only sets the flag; run's loop sees it and asks the runner to stop.
extern "C" void onInterrupt(int) {
  g_interrupted = 1;
  // A second Ctrl-C ends the program at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// Filled by the command line. A zero (passes, population, generations, agents) or an empty
// optional means the option was not given, so prepare leaves the library's default in place.
struct Settings {
  std::string data;
  std::string from;
  std::string strategy = "MACross";
  bool list = false;
  std::vector<std::string> params;
  std::vector<std::string> fixed;
  double deposit = 10000;
  double contractSize = 100000;
  double commission = 3.5;
  double extraSpread = 0;
  int maxLots = 10;
  std::string symbol = "EURUSD";
  std::string criterion = "balance";
  std::optional<double> reference;
  std::optional<double> stopMinBalance, stopMaxLoss, stopMaxProfit, stopDrawdown;
  std::string method = "auto";
  unsigned passes = 0;
  int population = 0;
  int generations = 0;
  std::optional<double> selection, mutation;
  std::optional<std::string> crossover;
  std::string init = "grid";
  double convergence = 0;
  std::optional<std::uint32_t> seed;
  int agents = 0;
  std::string results = "optimize-results.csv";
  std::string charts = "optimize-charts";
  bool noCharts = false;
  std::string heatmap;
  bool quiet = false;
  int migrateEvery = 5;
  int migrants = 2;
};

// The parameters searched when none are named: a space a newcomer can run
// at once on the bundled bars.
std::vector<std::string> defaultSpace(const std::string &strategy) {
  if (strategy == "MACross") {
    return {"FastPeriod=2:41", "SlowPeriod=45:169", "AllowShort=bool"};
  }
  if (strategy == "RSIReversion") {
    return {"Period=4:40", "Oversold=10:40:2", "Overbought=60:90:2", "AllowShort=bool"};
  }
  if (strategy == "ChannelBreakout") {
    return {"EntryPeriod=5:150", "ExitPeriod=2:60", "Mode=all"};
  }
  // An unknown strategy gets no default space. prepare then reports the strategy itself as unknown
  // before it ever looks at the space.
  return {};
}

void buildCommandLine(CLI::App &app, Settings &s) {
  app.description("optimize: finds the parameters of a trading strategy that rate best in backtests over "
                  "minute bars, by trying all of them or by a genetic search.\n"
                  "Example:\n"
                  "  optimize -s MACross -p FastPeriod=2:41 -p SlowPeriod=45:169 -p AllowShort=bool\n"
                  "  optimize --list                      (strategies and their parameters)\n"
                  "  mpirun -np 4 --hostfile hosts optimize ...   (several processes or machines)\n");
  app.footer("Results: every evaluated combination goes to the results file (CSV); the best one is printed. "
             "Pictures (PNG): the rating over two parameters, and for a genetic search the best and mean "
             "rating per generation. Ctrl-C stops the search and still reports the best so far.");
  app.get_formatter()->column_width(34);

  const char *data = "Data";
  // If --data is given more than once, the last value wins.
  app.add_option("--data", s.data,
                 "Minute bars, CSV: time,open,high,low,close,spread (default: the bundled "
                 "EURUSD sample)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->group(data);
  app.add_option("--from", s.from, "First bar to trade, \"YYYY-MM-DD HH:MM\" (UTC; default: the first)")
      ->group(data);

  const char *strategy = "Strategy";
  app.add_option("-s,--strategy", s.strategy, "Strategy: MACross, RSIReversion or ChannelBreakout")
      ->capture_default_str()
      ->group(strategy);
  app.add_flag("--list", s.list, "Show the strategies and their parameters, then exit")->group(strategy);
  app.add_option("-p,--param", s.params,
                 "A parameter to search, repeatable: NAME=min:max[:step] for numbers, NAME=bool, "
                 "NAME=all or NAME=choice,choice for choices (default: a space per strategy)")
      ->group(strategy);
  app.add_option("--set", s.fixed,
                 "A fixed value for a parameter that is not searched, repeatable: NAME=VALUE")
      ->group(strategy);

  const char *account = "Account";
  app.add_option("--deposit", s.deposit, "Deposit")->capture_default_str()->group(account);
  app.add_option("--symbol", s.symbol, "Symbol of the bars")->capture_default_str()->group(account);
  app.add_option("--contract-size", s.contractSize, "Units per lot")->capture_default_str()->group(account);
  app.add_option("--commission", s.commission, "Commission per lot and side")
      ->capture_default_str()
      ->group(account);
  app.add_option("--extra-spread", s.extraSpread, "Added to every bar's spread (price units)")
      ->capture_default_str()
      ->group(account);
  app.add_option("--max-lots", s.maxLots, "Largest position in lots")->capture_default_str()->group(account);

  const char *rating = "Rating";
  std::string names;
  // The criterion help is built from the library's list, so it names every criterion
  // criterionByName accepts.
  for (const CriterionName &c : criterionNames()) {
    names += std::string("\n  ") + c.name + ": " + c.meaning;
  }
  app.add_option("-c,--criterion", s.criterion, "What to maximise:" + names)
      ->capture_default_str()
      ->group(rating);
  app.add_option("--reference", s.reference, "Balance the criterion compares with (default: the deposit)")
      ->group(rating);
  app.add_option("--stop-min-balance", s.stopMinBalance, "End a backtest once the balance falls below this")
      ->group(rating);
  app.add_option("--stop-max-loss", s.stopMaxLoss, "End a backtest once the gross loss exceeds this")
      ->group(rating);
  app.add_option("--stop-max-profit", s.stopMaxProfit, "End a backtest once the gross profit exceeds this")
      ->group(rating);
  app.add_option("--stop-drawdown", s.stopDrawdown,
                 "End a backtest once equity is this many percent below the deposit (e.g. -20)")
      ->group(rating);

  const char *search = "Search";
  app.add_option("-m,--method", s.method,
                 "exhaustive, genetic, or auto (exhaustive up to 5,000 combinations, else genetic)")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "exhaustive", "genetic"}))
      ->group(search);
  app.add_option("-a,--agents", s.agents, "Worker threads per process (default: processors - 1, at least 1)")
      ->group(search);
  app.add_option("--passes", s.passes, "Genetic: most backtests to run (default 1,000,000)")->group(search);
  app.add_option("--population", s.population, "Genetic: population size (default: chosen from the space)")
      ->group(search);
  app.add_option("--generations", s.generations, "Genetic: most generations (default: no limit)")
      ->group(search);
  app.add_option("--selection-rate", s.selection, "Genetic: share of the population that breeds, 0..1")
      ->group(search);
  app.add_option("--mutation", s.mutation, "Genetic: largest mutation step as a share of a range, 0..1")
      ->group(search);
  app.add_option("--crossover", s.crossover, "Genetic: average, merge or none")
      ->check(CLI::IsMember({"average", "merge", "none"}))
      ->group(search);
  app.add_option("--init", s.init, "Genetic: first population on a grid or random")
      ->capture_default_str()
      ->check(CLI::IsMember({"grid", "random"}))
      ->group(search);
  app.add_option(
         "--convergence", s.convergence,
         "Genetic: end when best and mean moved less than this share over 4 generations; 0: only when "
         "no new combination turns up (0..0.2)")
      ->capture_default_str()
      ->group(search);
  app.add_option("--seed", s.seed, "Genetic: seed of the random numbers (default: the clock; printed)")
      ->group(search);
  app.add_option("--migrate-every", s.migrateEvery, "mpirun, genetic: generations between migrations")
      ->capture_default_str()
      ->group(search);
  app.add_option("--migrants", s.migrants, "mpirun, genetic: best members each island sends on")
      ->capture_default_str()
      ->group(search);

  const char *output = "Output";
  app.add_option("-o,--results", s.results, "CSV file for every evaluated combination")
      ->capture_default_str()
      ->group(output);
  app.add_option("--charts", s.charts, "Folder for the pictures")->capture_default_str()->group(output);
  app.add_flag("--no-charts", s.noCharts, "Draw no pictures")->group(output);
  app.add_option("--heatmap", s.heatmap, "The two parameters of the heat map: X,Y (default: the first two)")
      ->group(output);
  app.add_flag("-q,--quiet", s.quiet, "No progress line")->group(output);
}

// Prints on rank 0 only.
class Out {
public:
  explicit Out(bool speaks) : speaks_(speaks) {}
  // The format goes straight to printf with a newline added. The flush makes each line appear at
  // once, even when stdout is a pipe.
  template <typename... A> void line(const char *format, A... args) const {
    if (speaks_) {
      std::printf(format, args...);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  bool speaks() const { return speaks_; }

private:
  bool speaks_;
};

// The host's side of a run: collects the notifications.
class Host : public IOptimizerCallback, public IGenerationListener {
public:
  // Receives the optimizer's callbacks from worker threads and the genetic listener's calls from
  // the search thread. mutex_ guards best_, the error count and first message, and the history;
  // ResultSink locks itself.
  Host(ResultSink &sink, Cluster &cluster, int migrateEvery, int migrants)
      : sink_(sink), cluster_(cluster), migrateEvery_(migrateEvery), migrants_(migrants) {}

  void optimizationStarted(double expected) override { expected_.store(expected); }
  void update(double) override {}
  void update(IResult *result) override { sink_.add(result); }
  void errorOccurred(const char *text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every error is counted, but only the first one's text is kept.
    if (errors_++ == 0) {
      firstError_ = text;
    }
  }
  void optimizationFinished(IResult *best) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (best != nullptr) {
      best_ = rowOf(best);
    }
  }
  // Runs once per generation. It records the first member's rating and the population's mean, then
  // trades migrants when running under MPI with two or more ranks.
  void generationDone(int generation, const std::vector<IResult *> &population, double,
                      std::vector<IndexVector> &arrivals) override {
    double sum = 0;
    for (IResult *r : population) {
      sum += r->getResult();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Mean = sum / size. Example: ratings 10, 8 and 6 give a mean of 8, with 10 recorded as
      // best.
      history_.push_back({generation, population.front()->getResult(), sum / population.size()});
    }
    if (!cluster_.active() || cluster_.size() < 2) {
      return;
    }
    // Sends on generations whose number is a multiple of migrateEvery_; a value of 0 or less never
    // sends.
    if (migrateEvery_ > 0 && generation % migrateEvery_ == 0) {
      std::vector<IndexVector> out;
      for (IResult *r : population) {
        // Takes up to migrants_ distinct combinations in population order, skipping a combination
        // already taken.
        if (static_cast<int>(out.size()) >= migrants_) {
          break;
        }
        if (std::find(out.begin(), out.end(), r->getParameterValues()) == out.end()) {
          out.push_back(r->getParameterValues());
        }
      }
      cluster_.sendMigrants(out);
    }
    // Receives on every generation, not only on sending ones. The arrivals go back to the
    // optimizer through the reference.
    arrivals = cluster_.receiveMigrants();
    // A plain int, touched only by the search thread during the search and read by run only after
    // waitForAll.
    migrantsIn_ += static_cast<int>(arrivals.size());
  }

  double expected() const { return expected_.load(); }
  std::optional<Row> best() {
    std::lock_guard<std::mutex> lock(mutex_);
    return best_;
  }
  int errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::string firstError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstError_;
  }
  std::vector<GenerationPoint> history() {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
  }
  int migrantsIn() const { return migrantsIn_; }

private:
  ResultSink &sink_;
  Cluster &cluster_;
  int migrateEvery_;
  int migrants_;
  std::atomic<double> expected_{0};
  std::mutex mutex_;
  std::optional<Row> best_;
  int errors_ = 0;
  std::string firstError_;
  std::vector<GenerationPoint> history_;
  int migrantsIn_ = 0;
};

// Library objects are given back through release() rather than delete. Owned gives them unique_ptr
// ownership with that release.
template <typename T> struct Releaser {
  void operator()(T *p) const {
    if (p != nullptr) {
      p->release();
    }
  }
};
template <typename T> using Owned = std::unique_ptr<T, Releaser<T>>;

// Everything one process prepares before the search.
struct Prepared {
  Owned<Marlin::IndicatorBarSource> bars;
  std::unique_ptr<OptimizerRunner> runner;
  Ondrel::IStrategy *strategy = nullptr;
  Owned<Ondrel::IIndicatorParameters> values;
  Owned<StrategyOptimizableParameters> parameters;
  Owned<IOptimizerCriteria> criteria;
  Owned<StopConditionChain> stops;
  Owned<IOptimizer> optimizer;
  // Non-owning views of the object held by optimizer, used for the setters of one kind; at most
  // one of the two is set.
  GeneticOptimizer *genetic = nullptr;
  ExhaustiveOptimizer *exhaustive = nullptr;
  double total = 0;
  double first = 0, end = 0; // this process's share (exhaustive)
  bool geneticSearch = false;
  int agents = 1;
  std::uint32_t seed = 0;
  unsigned passes = 0;
  std::ofstream csv;
  std::string csvPath;
  HeatMap heatMap;
  std::vector<std::string> notes;
};

std::string fileName(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// Builds everything for one process in a fixed order, and throws InputError on the first bad
// input. Each rank runs it with the same settings; only the exhaustive share, the seed offset and
// the output file depend on the rank.
void prepare(const Settings &s, const Cluster &cluster, Prepared &p) {
  // Bars.
  try {
    p.bars.reset(Marlin::IndicatorBarSource::loadCsv(s.data));
  } catch (const std::exception &e) {
    // The loader's error becomes an InputError so that run reports it like any other bad input.
    throw InputError(e.what());
  }
  if (p.bars->size() == 0) {
    throw InputError(s.data + ": no bars");
  }

  // Strategy and parameters.
  p.runner = std::make_unique<OptimizerRunner>();
  // The runner's initialization error list is freed without being read.
  OptimizerRunner::ErrorList *errors = p.runner->initialize(nullptr, nullptr);
  p.runner->free(errors);
  p.strategy = p.runner->getStrategies()->getStrategy(s.strategy.c_str());
  if (p.strategy == nullptr) {
    std::string known;
    for (int i = 0; i < p.runner->getStrategies()->size(); ++i) {
      known += (i == 0 ? "" : ", ") + std::string(p.runner->getStrategies()->getStrategy(i)->getId());
    }
    throw InputError("unknown strategy '" + s.strategy + "' (known: " + known + ")");
  }
  p.values.reset(p.strategy->createParameters());
  // Looks a name up among the strategy's parameters. An unknown name throws with the full list of
  // names.
  auto lookup = [&](const std::string &name) {
    Ondrel::IIndicatorParameter *target = p.values->getParameter(name.c_str());
    if (target == nullptr) {
      std::string known;
      for (int i = 0; i < p.values->size(); ++i) {
        known += (i == 0 ? "" : ", ") + std::string(p.values->getParameter(i)->getName());
      }
      throw InputError("strategy " + s.strategy + " has no parameter '" + name +
                       "' (its parameters: " + known + ")");
    }
    return target;
  };
  // Fixed values are set before the searched ranges are added.
  for (const std::string &text : s.fixed) {
    const auto [name, value] = splitAssignment(text, "--set");
    setValue(lookup(name), value);
  }
  p.parameters.reset(StrategyOptimizableParameters::create());
  const std::vector<std::string> ranges = s.params.empty() ? defaultSpace(s.strategy) : s.params;
  if (ranges.empty()) {
    throw InputError("nothing to search: name parameters with -p NAME=RANGE (see --list)");
  }
  for (const std::string &text : ranges) {
    const auto [name, range] = splitAssignment(text, "-p");
    Ondrel::IIndicatorParameter *target = lookup(name);
    // A duplicate is found by the identity of the indicator parameter, not by comparing names as
    // written.
    for (int i = 0; i < p.parameters->size(); ++i) {
      if (p.parameters->getStrategyParameter(i)->getIndicatorParameter() == target) {
        throw InputError("parameter " + name + " is named twice");
      }
    }
    p.parameters->add(makeParameter(target, range));
  }
  p.total = totalCombinations(p.parameters.get());

  // Rating and stop conditions.
  const OptimizerCriteriaType type = criterionByName(s.criterion);
  // The criterion compares against --reference, or the deposit when that is not given.
  p.criteria.reset(OptimizerCriteriaFactory::create(type, s.reference.value_or(s.deposit)));
  p.stops.reset(StopConditionChain::create());
  if (s.stopMinBalance) {
    p.stops->addCondition(MinBalanceStopCondition::create(*s.stopMinBalance));
  }
  if (s.stopMaxLoss) {
    p.stops->addCondition(MaxLossStopCondition::create(*s.stopMaxLoss));
  }
  if (s.stopMaxProfit) {
    p.stops->addCondition(MaxProfitStopCondition::create(*s.stopMaxProfit));
  }
  if (s.stopDrawdown) {
    p.stops->addCondition(MaxDropDownStopCondition::create(s.deposit, *s.stopDrawdown));
  }

  // Account and instrument.
  if (!(s.deposit > 0)) {
    throw InputError("the deposit must be positive");
  }
  if (!p.runner->createAccount("optimize", "USD", s.deposit, false)) {
    throw InputError("the account was refused");
  }
  p.runner->addInstrument(s.symbol.c_str(), "USD", nullptr, nullptr, 0.00001, 5, s.contractSize, s.maxLots,
                          s.commission, s.extraSpread, p.bars.get(), nullptr);

  // The optimizer.
  p.geneticSearch = s.method == "genetic" || (s.method == "auto" && p.total > kAutoExhaustiveLimit);
  // Applies even when genetic was asked for by name; the note is printed before the search.
  if (p.geneticSearch && p.total < GeneticOptimizer::ExhaustiveLimit) {
    p.notes.push_back("the space is too small for a genetic search: searching it exhaustively");
    p.geneticSearch = false;
  }
  if (p.geneticSearch) {
    p.genetic = GeneticOptimizer::create();
    p.optimizer.reset(p.genetic);
    if (s.passes > 0) {
      // The pass budget is split among processes: 1,000,000 over four gives 250,000 each, and
      // never less than 1.
      p.passes = std::max(1u, s.passes / static_cast<unsigned>(cluster.size()));
      p.genetic->setPassesLimit(p.passes);
    }
    // Read back, so that the printed limit is the library's default when --passes was not given.
    p.passes = static_cast<unsigned>(p.genetic->getPassesLimit());
    p.genetic->setPopulationSize(s.population);
    p.genetic->setGenerationNumber(s.generations);
    if (s.selection && !p.genetic->setSelectionRate(*s.selection)) {
      throw InputError("the selection rate must lie between 0 and 1 (exclusive)");
    }
    if (s.mutation && !p.genetic->setMutationLevel(*s.mutation)) {
      throw InputError("the mutation level must lie between 0 and 1 (exclusive)");
    }
    if (s.crossover) {
      // "none" is passed as the value −1 of CrossoverType.
      p.genetic->setCrossoverType(*s.crossover == "average" ? Average
                                  : *s.crossover == "merge" ? NormalMerge
                                                            : static_cast<CrossoverType>(-1));
    }
    p.genetic->setInitialDistribution(s.init == "grid" ? UniformDistribution : RandomDistribution);
    if (!p.genetic->setConvergenceRate(s.convergence)) {
      throw InputError("the convergence rate must lie in 0..0.2");
    }
    // The seed is printed before the search, so a run can be repeated with --seed.
    p.seed = s.seed ? *s.seed : static_cast<std::uint32_t>(std::time(nullptr));
    // Each island draws its own numbers.
    p.genetic->setSeed(p.seed + static_cast<std::uint32_t>(cluster.rank()));
  } else {
    p.exhaustive = ExhaustiveOptimizer::create();
    p.optimizer.reset(p.exhaustive);
    // Splits [0, total) into one slice per rank. A rank with no slice keeps first = end = 0 and
    // starts no search.
    const auto shares = ExhaustiveOptimizer::slices(0, p.total, cluster.size());
    if (cluster.rank() < static_cast<int>(shares.size())) {
      p.first = shares[static_cast<std::size_t>(cluster.rank())].start;
      p.end = shares[static_cast<std::size_t>(cluster.rank())].end;
      p.exhaustive->setCombinationRange(p.first, p.end);
    }
  }
  // Zero leaves the optimizer's own agent count. An out-of-range count is refused with the allowed
  // range.
  if (s.agents != 0 && !p.optimizer->setAgentsCount(s.agents)) {
    throw InputError(
        "agents must lie in 1.." +
        std::to_string(std::min(p.optimizer->getMaxAgentsCount(), BaseOptimizer::MaxThreadsNumber)) +
        " on this machine, not " + std::to_string(s.agents));
  }
  p.agents = p.optimizer->getAgentsCount();

  // Heat map axes.
  int hx = 0, hy = 1;
  if (!s.heatmap.empty()) {
    const std::size_t comma = s.heatmap.find(',');
    if (comma == std::string::npos) {
      throw InputError("--heatmap takes two parameter names: X,Y");
    }
    // Maps a name to its position among the searched parameters; only searched parameters can be
    // axes.
    auto index = [&](const std::string &name) {
      for (int i = 0; i < p.parameters->size(); ++i) {
        if (name == p.parameters->getStrategyParameter(i)->getIndicatorParameter()->getName()) {
          return i;
        }
      }
      throw InputError("--heatmap: '" + name + "' is not a searched parameter");
    };
    hx = index(s.heatmap.substr(0, comma));
    hy = index(s.heatmap.substr(comma + 1));
    if (hx == hy) {
      throw InputError("--heatmap needs two different parameters");
    }
  }
  // The heat map needs two parameters. Without --heatmap, the first two are the axes.
  if (p.parameters->size() >= 2) {
    p.heatMap = HeatMap(hx, hy, p.parameters->getParameter(hx)->combinationsCount(),
                        p.parameters->getParameter(hy)->combinationsCount());
  }

  // Output files: rank 0 writes the results file, the others a part of it
  // that rank 0 collects at the end.
  if (cluster.rank() == 0) {
    p.csvPath = s.results;
  } else {
    // The temporary file name carries the process id and the rank, so processes sharing a machine
    // and its temp folder never write to the same file.
    p.csvPath = (std::filesystem::temp_directory_path() / ("optimize-" + std::to_string(::getpid()) +
                                                           "-rank" + std::to_string(cluster.rank()) + ".csv"))
                    .string();
  }
  p.csv.open(p.csvPath, std::ios::trunc);
  if (!p.csv) {
    throw InputError("cannot write the results to " + p.csvPath);
  }
  if (cluster.rank() == 0) {
    // Only rank 0's file starts with the header, so the parts appended from other ranks add rows
    // only.
    p.csv << ResultSink::header(p.parameters.get()) << '\n';
    if (!s.noCharts) {
      std::error_code ec;
      std::filesystem::create_directories(s.charts, ec);
      if (ec) {
        throw InputError("cannot make the chart folder " + s.charts + ": " + ec.message());
      }
    }
  }
}

void printList(const Out &out) {
  Ondrel::OndrelManager *manager = Ondrel::OndrelManager::getInstance("enu", 0);
  manager->loadDefaultIndicators();
  for (int i = 0; i < manager->size(); ++i) {
    Ondrel::IStrategy *s = manager->getStrategy(i);
    out.line("%s: %s", s->getId(), s->getDescription());
    Owned<Ondrel::IIndicatorParameters> values(s->createParameters());
    std::string text = describeParameters(*values);
    // The trailing newline is dropped because out.line adds its own.
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    out.line("%s", text.c_str());
    std::string space;
    for (const std::string &r : defaultSpace(s->getId())) {
      space += " -p " + r;
    }
    out.line("    searched by default:%s", space.c_str());
  }
  manager->release();
}

// The progress line, redrawn in place on a terminal.
class ProgressLine {
public:
  // budget: the total is a most (a genetic search may end before it).
  ProgressLine(bool shown, bool budget) : shown_(shown), budget_(budget), start_(Clock::now()) {}
  // Rate = done / elapsed; left = (total − done) / rate. Example: 500 passes in 10 s give 50/s,
  // and with a total of 2,000 that leaves 30 s.
  void draw(double done, double total, std::optional<Row> best) {
    if (!shown_) {
      return;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = elapsed > 0 ? done / elapsed : 0;
    const double left = rate > 0 && total > done ? (total - done) / rate : 0;
    char rating[32] = "-";
    if (best) {
      std::snprintf(rating, sizeof rating, "%.2f", best->rating);
    }
    char line[256];
    // \r returns to the start of the line and \033[K clears it, so each draw overwrites the last.
    std::snprintf(line, sizeof line, "\r\033[K  %s / %s passes   best %s   %.0f/s   %s%s left",
                  grouped(done).c_str(), grouped(total).c_str(), rating, rate, budget_ ? "at most " : "",
                  clockText(left).c_str());
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  void clear() {
    if (shown_ && drawn_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
  }

private:
  bool shown_;
  bool budget_;
  bool drawn_ = false;
  Clock::time_point start_;
};

std::string describeSpace(StrategyOptimizableParameters *parameters, double total) {
  std::string out;
  for (int i = 0; i < parameters->size(); ++i) {
    StrategyOptimizableParameter *p = parameters->getStrategyParameter(i);
    out += std::string(i == 0 ? "" : " x ") + p->getIndicatorParameter()->getName() + " (" +
           describeRange(p) + ")";
  }
  // Joins each parameter and its range with " x ", then adds the product as the combination count.
  return out + " = " + grouped(total) + " combinations";
}

// A combination's values, one parameter a line.
void printCombination(const Out &out, StrategyOptimizableParameters *parameters, const IndexVector &values) {
  for (int i = 0; i < parameters->size(); ++i) {
    StrategyOptimizableParameter *par = parameters->getStrategyParameter(i);
    out.line("  %-14s = %s", par->getIndicatorParameter()->getName(),
             valueText(par, values[static_cast<std::size_t>(i)]).c_str());
  }
}

// One label per value index, from 0 up to the parameter's value count, giving the heat map's
// ticks.
Axis axisOf(StrategyOptimizableParameter *p) {
  Axis a;
  a.name = p->getIndicatorParameter()->getName();
  for (unsigned i = 0; i < p->combinationsCount(); ++i) {
    a.labels.push_back(valueText(p, i));
  }
  return a;
}

int run(int argc, char **argv) {
  // The cluster is built first, so MPI_Init gets argc and argv before the parser reads them.
  Cluster cluster(argc, argv);
  const Out out(cluster.rank() == 0);

  Settings s;
  CLI::App app("optimize", "optimize");
  buildCommandLine(app, s);
  std::string problem;
  int problemCode = 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    if (out.speaks()) {
      std::cout << app.help();
    }
    return 0;
  } catch (const CLI::ParseError &e) {
    problem = e.what();
    problemCode = kExitUsage;
  }
  if (problem.empty() && s.list) {
    printList(out);
    return 0;
  }
  if (s.data.empty()) {
    s.data = OPTIMIZE_SAMPLE_DATA; // the bundled bars
  }

  Prepared p;
  if (problem.empty()) {
    try {
      prepare(s, cluster, p);
    } catch (const std::exception &e) { // InputError and the library's refusals alike
      problem = e.what();
      problemCode = kExitFailed;
    }
  }
  std::unique_ptr<ResultSink> sink;
  std::unique_ptr<Host> host;
  if (problem.empty()) {
    sink = std::make_unique<ResultSink>(p.parameters.get(), &p.csv, p.heatMap);
    host = std::make_unique<Host>(*sink, cluster, s.migrateEvery, s.migrants);
    if (p.genetic != nullptr) {
      p.genetic->setGenerationListener(host.get());
    }
    // Only an exhaustive rank with an empty slice skips starting the search.
    const bool share = p.exhaustive == nullptr || p.end > p.first;
    try {
      if (share &&
          !p.runner->startOptimizer(p.optimizer.get(), p.strategy, p.criteria.get(), p.stops.get(),
                                    p.values.get(), p.parameters.get(), s.from, host.get(), nullptr)) {
        problem = "the search could not start";
        problemCode = kExitFailed;
      }
    } catch (const std::exception &e) {
      problem = std::string("cannot search this space: ") + e.what();
      problemCode = kExitFailed;
    }
  }

  // Every process must be ready, and all must search the same space.
  const std::string mine = problem.empty() ? "ok " + std::to_string(p.total) : "failed " + problem;
  const std::vector<std::string> all = cluster.allGather(mine);
  for (int r = 0; r < static_cast<int>(all.size()); ++r) {
    const std::string &text = all[static_cast<std::size_t>(r)];
    std::string why;
    if (text.rfind("failed ", 0) == 0) {
      why = text.substr(7);
    } else if (text != all[0] && all[0].rfind("ok ", 0) == 0) {
      why = "its parameter space differs from rank 0's (" + text.substr(3) + " against " + all[0].substr(3) +
            " combinations)";
    }
    if (why.empty()) {
      continue;
    }
    // When every rank sent the same text, such as the same failure everywhere, one message without
    // a rank is printed.
    const bool same = std::all_of(all.begin(), all.end(), [&](const std::string &t) { return t == all[0]; });
    if (out.speaks()) {
      if (cluster.size() > 1 && !same) {
        std::fprintf(stderr, "optimize: rank %d: %s\n", r, why.c_str());
      } else {
        std::fprintf(stderr, "optimize: %s\n", why.c_str());
      }
    }
    if (p.runner) {
      // Ends a search that may already have started on this rank before it returns.
      p.runner->stop(true);
    }
    if (!p.csvPath.empty() && cluster.rank() != 0) {
      p.csv.close();
      std::remove(p.csvPath.c_str());
    }
    // Each rank sees the same list and finds the same first problem, so all ranks leave here
    // together.
    return problemCode != 0 ? problemCode : kExitFailed;
  }

  // The search.
  const std::string strategyId = p.strategy->getId();
  const std::string ratingName = criterionMeaning(criterionByName(s.criterion));
  out.line("bars: %s from %s, %s .. %s", grouped(static_cast<double>(p.bars->size())).c_str(),
           fileName(s.data).c_str(), Marlin::formatTime(p.bars->bars().front().time).c_str(),
           Marlin::formatTime(p.bars->bars().back().time).c_str());
  out.line("strategy: %s; rating: %s", strategyId.c_str(), ratingName.c_str());
  out.line("space: %s", describeSpace(p.parameters.get(), p.total).c_str());
  for (const std::string &note : p.notes) {
    out.line("note: %s", note.c_str());
  }
  const std::string where =
      cluster.size() > 1 ? " in each of " + std::to_string(cluster.size()) + " processes" : "";
  if (p.geneticSearch) {
    out.line("search: genetic, passes limit %s%s, seed %u%s, %d agent%s%s", grouped(p.passes).c_str(),
             cluster.size() > 1 ? " per island" : "", p.seed,
             cluster.size() > 1 ? " (+ rank on each island)" : "", p.agents, p.agents == 1 ? "" : "s",
             where.c_str());
  } else {
    out.line("search: exhaustive, %d agent%s%s", p.agents, p.agents == 1 ? "" : "s", where.c_str());
  }

  // Handlers are installed only now, so a Ctrl-C during setup still ends the process by default.
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  const auto started = Clock::now();
  // Progress is shown only on rank 0, without --quiet, and only when stderr is a terminal.
  ProgressLine progress(out.speaks() && !s.quiet && ::isatty(STDERR_FILENO) != 0, p.geneticSearch);
  bool stopping = false;
  bool finished = p.exhaustive != nullptr && !(p.end > p.first); // nothing to do here
  Clock::time_point stopAt;
  while (!finished) {
    // Polls every 250 ms, so the interrupt flag and the progress line are checked four times a
    // second.
    finished = p.runner->waitFinished(std::chrono::milliseconds(250));
    if (g_interrupted != 0 && !stopping) {
      stopping = true;
      stopAt = Clock::now();
      progress.clear();
      out.line("stopping (interrupted): the best so far follows");
      p.runner->stop(false);
    }
    // Once stopping has gone on longer than the runner's wait limit, the loop gives up with
    // finished still false.
    if (!finished && stopping && Clock::now() - stopAt > p.runner->getStopWaitLimit()) {
      break; // a backtest that does not stop: report what there is
    }
    // For a genetic search the bar's total is the pass budget, capped at the space's size.
    const double total = p.exhaustive != nullptr ? p.end - p.first : std::min<double>(p.passes, p.total);
    // Failed evaluations count as done, so the bar reaches its total even when some fail.
    progress.draw(sink->count() + host->errors(), total, sink->best());
  }
  progress.clear();
  sink->flush();

  if (!finished) {
    // The run did not end in time: its threads still use the runner, so the
    // process ends here, with what it has written out.
    const std::optional<Row> best = sink->best();
    out.line("the search did not stop within %lld ms; best so far:",
             static_cast<long long>(p.runner->getStopWaitLimit().count()));
    if (best) {
      printCombination(out, p.parameters.get(), best->values);
      out.line("  rating %.2f: %s", best->rating, statisticsText(*best).c_str());
    }
    out.line("results so far: %s", p.csvPath.c_str());
    std::fflush(stdout);
    if (cluster.active()) {
      // Under MPI the abort ends every rank, not just this one.
      cluster.abort(kExitInterrupted);
    }
    std::_Exit(kExitInterrupted);
  }

  // A process whose search broke down ends the whole job with its reason.
  const double done = sink->count();
  const bool interrupted = stopping;
  bool broken = false;
  // An interrupted run is never treated as broken. Example for an exhaustive share of 1,000: 990
  // rows plus 5 errors is 995, below 1,000, so the search broke down.
  if (!interrupted && host->errors() > 0) {
    if (p.exhaustive != nullptr) {
      broken = done + host->errors() < p.end - p.first;
    } else {
      broken = !host->best();
    }
  }
  if (broken) {
    if (cluster.size() > 1) {
      std::fprintf(stderr, "optimize: rank %d: the search failed: %s\n", cluster.rank(),
                   host->firstError().c_str());
      std::fflush(stderr);
      // Aborts the whole job, since the other ranks would otherwise wait in waitForAll for this
      // one.
      cluster.abort(kExitFailed);
    }
    std::fprintf(stderr, "optimize: the search failed: %s\n", host->firstError().c_str());
    return kExitFailed;
  }

  // Bring the processes' findings together on rank 0; the search took until
  // the last one was done.
  cluster.waitForAll();
  // Measured after waitForAll, so the time covers the slowest rank.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  p.csv.flush();
  std::optional<Row> best = host->best();
  // "-" marks a rank with no best, and rank 0 skips it.
  std::string local = best ? encodeRow(*best) : "-";
  const std::vector<std::string> bests = cluster.gatherToRoot(local);
  // Six fields per rank — rows, errors, passes, generations, migrants in, interrupted — in the
  // order the loop on rank 0 reads them.
  const std::vector<std::string> counts = cluster.gatherToRoot(
      std::to_string(static_cast<long long>(done)) + " " + std::to_string(host->errors()) + " " +
      std::to_string(p.optimizer->getPassesNumber()) + " " +
      std::to_string(p.genetic != nullptr ? p.genetic->getGenerationsDone() : 0) + " " +
      std::to_string(host->migrantsIn()) + " " + (interrupted ? "1" : "0"));
  std::string historyText;
  for (const GenerationPoint &g : host->history()) {
    char buf[128];
    // %a keeps the history exact; rank 0 reads it back with strtod.
    std::snprintf(buf, sizeof buf, "%d %a %a\n", g.generation, g.best, g.mean);
    historyText += buf;
  }
  const std::vector<std::string> histories = cluster.gatherToRoot(historyText);
  HeatMap heat = sink->heatMap();
  // Each cell becomes the largest rating over all ranks; a −infinity cell takes any rank's rating.
  cluster.maxToRoot(heat.cells());
  if (cluster.rank() != 0) {
    // Closing first puts the rows buffered in this rank's stream on disk before collectFiles reads
    // the file and sends it.
    p.csv.close();
    cluster.collectFiles(p.csvPath, nullptr);
    std::remove(p.csvPath.c_str());
    return 0;
  }
  // Rank 0 appends the other ranks' rows after its own, in rank order.
  cluster.collectFiles(p.csvPath, &p.csv);
  p.csv.close();

  // The best over the processes: greater rating, and on a tie the lower
  // rank, whose combinations come first.
  std::optional<Row> overall;
  for (const std::string &text : bests) {
    Row row;
    if (text != "-" && decodeRow(text, row) && (!overall || row.rating > overall->rating)) {
      overall = row;
    }
  }
  double rows = 0, errors = 0, passes = 0, generations = 0, migrantsIn = 0;
  bool anyInterrupted = false;
  for (const std::string &text : counts) {
    std::istringstream in(text);
    double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    in >> a >> b >> c >> d >> e >> f;
    rows += a;
    errors += b;
    passes += c;
    // Islands run side by side, so the count reported is the most generations any one island ran,
    // not the sum.
    generations = std::max(generations, d);
    migrantsIn += e;
    anyInterrupted = anyInterrupted || f != 0;
  }
  std::vector<std::vector<GenerationPoint>> islands;
  for (const std::string &text : histories) {
    std::istringstream in(text);
    std::vector<GenerationPoint> island;
    std::string g, b, m;
    // Reads the triples written above; strtod also parses their hexadecimal doubles.
    while (in >> g >> b >> m) {
      island.push_back(
          {std::atoi(g.c_str()), std::strtod(b.c_str(), nullptr), std::strtod(m.c_str(), nullptr)});
    }
    islands.push_back(std::move(island));
  }

  // Coverage = rows / total × 100: 2,500 rows of a 10,000-combination space print as 25.0 %.
  out.line("%s after %s: %s combinations evaluated (%.1f %% of the space), %.0f per second%s",
           anyInterrupted ? "stopped" : "finished", clockText(seconds).c_str(), grouped(rows).c_str(),
           p.total > 0 ? rows / p.total * 100 : 0.0, seconds > 0 ? rows / seconds : 0.0,
           p.geneticSearch ? (", " + grouped(generations) + " generations").c_str() : "");
  if (p.geneticSearch && cluster.size() > 1) {
    out.line("islands: %d, migrants taken in: %s", cluster.size(), grouped(migrantsIn).c_str());
  }
  if (errors > 0) {
    out.line("warning: %s evaluations failed, the first with: %s", grouped(errors).c_str(),
             host->firstError().empty() ? "(on another process)" : host->firstError().c_str());
  }
  if (!overall) {
    std::fprintf(stderr, "optimize: no combination could be rated\n");
    return anyInterrupted ? kExitInterrupted : kExitFailed;
  }
  out.line("best combination:");
  printCombination(out, p.parameters.get(), overall->values);
  out.line("  rating %.2f (%s)", overall->rating, ratingName.c_str());
  out.line("  %s", statisticsText(*overall).c_str());
  out.line("results: %s (%s rows)", s.results.c_str(), grouped(rows).c_str());

  if (!s.noCharts) {
    // The chart session lives only while the pictures are drawn, and it ends before run returns.
    ChartSession session;
    std::vector<std::string> pictures;
    std::string error;
    if (heat.enabled()) {
      const Axis x = axisOf(p.parameters->getStrategyParameter(heat.xParameter()));
      const Axis y = axisOf(p.parameters->getStrategyParameter(heat.yParameter()));
      const std::string path =
          (std::filesystem::path(s.charts) / ("heatmap-" + x.name + "-" + y.name + ".png")).string();
      const std::string title = strategyId + ": best " + ratingName + " over " + x.name + " and " + y.name +
                                " (" + fileName(s.data) + ")";
      if (drawHeatMap(heat, x, y, title, ratingName, path, error)) {
        pictures.push_back(path);
      } else {
        out.line("warning: no heat map: %s", error.c_str());
      }
    }
    const bool anyHistory =
        std::any_of(islands.begin(), islands.end(), [](const auto &i) { return !i.empty(); });
    if (p.geneticSearch && anyHistory) {
      const std::string path = (std::filesystem::path(s.charts) / "generations.png").string();
      if (drawGenerations(islands, strategyId + ": " + ratingName + " per generation", ratingName, path,
                          error)) {
        pictures.push_back(path);
      } else {
        out.line("warning: no generation chart: %s", error.c_str());
      }
    }
    for (const std::string &picture : pictures) {
      out.line("picture: %s", picture.c_str());
    }
  }
  // An interrupted run that still found a best exits with 130, not 0.
  return anyInterrupted ? kExitInterrupted : 0;
}

} // namespace

// An exception leaving run unwinds its locals, the Cluster among them, and the process exits with
// 1.
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "optimize: %s\n", e.what());
    return kExitFailed;
  }
}
