#pragma once

// The pieces a genetic run is made of: the population, the two ways of
// building the first one, and the breeding of the next generation. Used by
// GeneticOptimizer; declared here so that they can be tested on their own.

#include "optimizer/Controllers.h"
#include "optimizer/GeneticOperators.h"
#include "optimizer/Interfaces.h"
#include "optimizer/ThreadTeam.h"

#include <memory>
#include <vector>

namespace optimizer {

class OptimizationProgressController;

// Evaluated individuals, best first, each holding one reference, with the
// operators that breed from them. Destroying it releases the individuals
// and destroys both operators.
class Population {
public:
  Population(std::vector<IResult *> individuals, CachedController *controller, IMutationFunc *mutation,
             ICrossoverFunc *crossover, double selectionRate, int agents);
  ~Population();
  Population(const Population &) = delete;
  Population &operator=(const Population &) = delete;

  const std::vector<IResult *> &individuals() const { return individuals_; }
  int size() const { return static_cast<int>(individuals_.size()); }
  bool empty() const { return individuals_.empty(); }
  IResult *best() const { return individuals_.empty() ? nullptr : individuals_.front(); }
  double meanRating() const;
  CachedController *controller() const { return controller_; }
  IMutationFunc *mutation() const { return mutation_; }
  ICrossoverFunc *crossover() const { return crossover_; }
  double selectionRate() const { return selectionRate_; }
  void setSelectionRate(double rate) { selectionRate_ = rate; }
  int agents() const { return agents_; }

  // Takes `arrivals` (one reference each) into the population: those whose
  // combination it holds already are released, the others are put in rating
  // order and the worst individuals beyond the present size are dropped.
  void admit(std::vector<IResult *> arrivals);

private:
  std::vector<IResult *> individuals_;
  CachedController *controller_;
  IMutationFunc *mutation_;
  ICrossoverFunc *crossover_;
  double selectionRate_;
  int agents_;
};

// What every phase of a run shares.
struct GeneticPhase {
  CachedController *controller = nullptr;
  IOptimizerCallback *callback = nullptr;
  // Counts each newly evaluated individual (and surviving parents) when set.
  OptimizationProgressController *progress = nullptr;
  ThreadTeam *team = nullptr;
  SeedSource seeds;
};

// Sorts best first; results of equal rating keep their order.
void sortBestFirst(std::vector<IResult *> &results);

// The initial population of `size` random individuals, on min(size, agents)
// threads. Null when the mutation level is outside (0, 1), on a critical
// error, or after 100 failed evaluations.
std::unique_ptr<Population> buildRandomPopulation(const GeneticPhase &phase, int size,
                                                  ICrossoverFunc *crossover, int agents,
                                                  double mutationLevel);

// Grid counts (points per parameter) for a grid of about `size` points.
// AssertException when size exceeds the number of combinations; empty for
// an empty space.
std::vector<unsigned> gridCounts(IOptimizableParameters *parameters, double size);
// The value indexes of each parameter's grid line. std::runtime_error for
// counts that do not fit the parameters.
std::vector<std::vector<std::uint32_t>> gridLists(IOptimizableParameters *parameters,
                                                  const std::vector<unsigned> &counts);

// The initial population on a regular grid over the space: one individual
// per grid point evaluated (the grid may hold more or fewer points than
// `size`). Null as for the random population, when nothing could be
// evaluated, and when the grid cannot be built (size beyond the space:
// reported through the callback).
std::unique_ptr<Population> buildGridPopulation(const GeneticPhase &phase, int size,
                                                ICrossoverFunc *crossover, int agents, double mutationLevel);

// Evaluates the chromosomes in order on the calling thread; the results
// (one reference each) of those that could be evaluated. Stops early on a
// stop or a critical error (reported through the callback).
std::vector<IResult *> evaluateChromosomes(const GeneticPhase &phase,
                                           const std::vector<IndexVector> &chromosomes);

// The next generation bred from `population`, or null when there is none
// (fewer than 2 individuals, no child, a critical error, or 100 failed
// evaluations).
std::unique_ptr<Population> nextGeneration(const GeneticPhase &phase, Population &population);

} // namespace optimizer
