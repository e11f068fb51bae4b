#pragma once

#include "optimizer/BaseOptimizer.h"
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/GeneticOperators.h"

#include <atomic>
#include <vector>

namespace optimizer {

class CachedController;
class Population;

enum CrossoverType { Average = 0, NormalMerge = 1 };
enum Distribution { RandomDistribution = 0, UniformDistribution = 1 };

// Told about every generation of a genetic run, on the run's own thread.
class IGenerationListener {
public:
  virtual ~IGenerationListener() = default;
  // After the initial population (generation 1) and after each later one:
  // the population best first (valid during the call only) and the passes
  // run so far. Combinations put into `arrivals` are evaluated and join the
  // population in place of its worst individuals (migration between runs
  // that search the same space side by side).
  virtual void generationDone(int generation, const std::vector<IResult *> &population, double passes,
                              std::vector<IndexVector> &arrivals) = 0;
};

// Searches large spaces with a population of evaluated combinations: each
// generation the best part of the population breeds children by crossover
// and mutation, the parents that beat every child survive, and the run ends
// when the pass budget is spent, a generation limit is reached, the best and
// mean ratings have stopped moving, every combination is known, ten
// generations in a row bred no new combination, or the host stops it.
// Spaces of fewer than ExhaustiveLimit combinations are searched
// exhaustively instead.
//
// A pass is one backtest run (see CachedController): cache hits are free,
// no combination is backtested twice at the same time, and a run never
// starts more backtests than the passes limit.
class GeneticOptimizer : public BaseOptimizer {
public:
  static const int ExhaustiveLimit;

  static GeneticOptimizer *create(double selectionRate = 0.4, unsigned argument2 = 25);
  // As on a machine with `processors` processors (the agents count's default
  // and upper limit follow from it).
  static GeneticOptimizer *create(double selectionRate, unsigned argument2, unsigned processors);
  GeneticOptimizer(const GeneticOptimizer &other);
  GeneticOptimizer &operator=(const GeneticOptimizer &other);

  bool start(IOptimizerController *controller, IOptimizerCallback *callback) override;
  bool isRunning() const override;
  void stop() override;
  void release() override;
  // Passes run by the last own run (so far, while it runs).
  double getPassesNumber() const override { return passes_.load(std::memory_order_relaxed); }

  bool setSelectionRate(double rate);
  bool setMutationLevel(double level);
  bool setPassesLimit(unsigned limit);
  void setCrossoverType(CrossoverType type);
  void setInitialDistribution(Distribution distribution);
  void setPopulationSize(int size) { populationSize_.store(size); }
  void setGenerationNumber(int count) { generationNumber_.store(count); }
  bool setConvergenceRate(double rate);
  static double getConvergenceRateMaxValue() { return 0.2; }
  // A fixed seed in place of the clock for every random generator of the
  // next runs (false while running).
  bool setSeed(std::uint32_t seed);
  bool clearSeed();
  // Not owned; called on the run's thread. Set before start.
  void setGenerationListener(IGenerationListener *listener) { listener_ = listener; }

  double getSelectionRate() const { return selectionRate_; }
  double getMutationLevel() const { return mutationLevel_; }
  double getPassesLimit() const { return passesLimit_; }
  double getConvergenceRate() const { return convergenceRate_.load(); }
  int getCrossoverType() const { return crossoverType_; }
  int getInitialDistribution() const { return distribution_; }
  int getPopulationSize() const { return populationSize_.load(); }
  int getGenerationNumber() const { return generationNumber_.load(); }
  bool isAutoTuning() const { return autoTuning_; }
  // Generations of the last own run (the initial population is the first).
  int getGenerationsDone() const { return generations_.load(); }
  // The population size the last own run used.
  int getRunPopulationSize() const { return runPopulation_.load(); }

  // The run's building blocks, exposed for hosts and tests.
  void makeSettingsAutoTuning(double total);
  static double calcIterationLimitCriterian(double x);
  int calcPopulationSize(double total, unsigned limit) const;
  bool isStopCriteriaReached(const std::vector<double> &averages, const std::vector<double> &bests) const;
  static ICrossoverFunc *createCrossoverFuncByType(int type, IOptimizableParameters *parameters);

private:
  GeneticOptimizer(double selectionRate, unsigned argument2, unsigned processors);
  ~GeneticOptimizer() override;
  void internalStart(IOptimizerController *controller, IOptimizerCallback *callback) override;

  ExhaustiveOptimizer *delegate_ = nullptr;
  double selectionRate_;
  double mutationLevel_ = 0.1;
  std::atomic<double> passes_{0};
  double passesLimit_ = 1000000;
  std::atomic<double> convergenceRate_{0.05};
  int crossoverType_ = Average;
  int distribution_ = UniformDistribution;
  unsigned argument2_;
  std::atomic<int> populationSize_{-1};
  std::atomic<int> generationNumber_{-1};
  bool autoTuning_ = true;
  SeedSource seeds_;
  IGenerationListener *listener_ = nullptr;
  std::atomic<int> generations_{0};
  std::atomic<int> runPopulation_{0};
};

} // namespace optimizer
