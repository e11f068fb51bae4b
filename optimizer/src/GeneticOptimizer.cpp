/*
 * Runs the genetic search over a controller's parameter space, or hands spaces with fewer than
 * ExhaustiveLimit combinations to an exhaustive optimizer that it owns as a delegate and forwards
 * stop and running queries to. Setters refuse while a run is active, and choosing a crossover,
 * selection rate or mutation level switches auto-tuning off. internalStart builds a first
 * population through a result cache, then breeds generations until the passes limit, convergence,
 * a stop request, the generation limit, an exhausted space or stagnation ends it, and reports the
 * best result. An optional listener sees each generation and may inject combinations.
 */
#include "optimizer/GeneticOptimizer.h"
#include "optimizer/Controllers.h"
#include "optimizer/Exceptions.h"
#include "optimizer/GeneticPopulation.h"
#include "optimizer/Messages.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/ResultCache.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace optimizer {

// Spaces with fewer combinations than this are searched exhaustively by start.
const int GeneticOptimizer::ExhaustiveLimit = 25;

namespace {
// Generations in a row without a new pass before internalStart ends the run.
constexpr int kStagnantGenerations = 10;
} // namespace

GeneticOptimizer *GeneticOptimizer::create(double selectionRate, unsigned argument2) {
  // Passes 0 processors to BaseOptimizer, unlike the three-argument overload, which maps 0 to 1.
  return new GeneticOptimizer(selectionRate, argument2, 0);
}

GeneticOptimizer *GeneticOptimizer::create(double selectionRate, unsigned argument2, unsigned processors) {
  return new GeneticOptimizer(selectionRate, argument2, processors == 0 ? 1 : processors);
}

GeneticOptimizer::GeneticOptimizer(double selectionRate, unsigned argument2, unsigned processors)
    : BaseOptimizer(processors), selectionRate_(selectionRate), argument2_(argument2) {}

// Atomics are copied through load; delegate_ is not among the copied members, so each object keeps
// its own delegate.
GeneticOptimizer::GeneticOptimizer(const GeneticOptimizer &other)
    : BaseOptimizer(other), selectionRate_(other.selectionRate_), mutationLevel_(other.mutationLevel_),
      passesLimit_(other.passesLimit_), convergenceRate_(other.convergenceRate_.load()),
      crossoverType_(other.crossoverType_), distribution_(other.distribution_), argument2_(other.argument2_),
      populationSize_(other.populationSize_.load()), generationNumber_(other.generationNumber_.load()),
      autoTuning_(other.autoTuning_), seeds_(other.seeds_), listener_(other.listener_) {}

GeneticOptimizer &GeneticOptimizer::operator=(const GeneticOptimizer &other) {
  // Copies the settings; the run state stays this object's own.
  if (this != &other && !isRunning()) {
    // Reached only when not running and not self-assigning; otherwise the call leaves every
    // setting as it was.
    BaseOptimizer::operator=(other);
    selectionRate_ = other.selectionRate_;
    mutationLevel_ = other.mutationLevel_;
    passesLimit_ = other.passesLimit_;
    convergenceRate_.store(other.convergenceRate_.load());
    crossoverType_ = other.crossoverType_;
    distribution_ = other.distribution_;
    argument2_ = other.argument2_;
    populationSize_.store(other.populationSize_.load());
    generationNumber_.store(other.generationNumber_.load());
    autoTuning_ = other.autoTuning_;
    seeds_ = other.seeds_;
    listener_ = other.listener_;
  }
  return *this;
}

GeneticOptimizer::~GeneticOptimizer() {
  // The run calls into this object: it must end before the object goes.
  requestStop();
  wait();
  if (delegate_ != nullptr) {
    // The delegate is owned here and freed through its release method.
    delegate_->release();
  }
}

void GeneticOptimizer::release() {
  delete this;
}

bool GeneticOptimizer::isRunning() const {
  // A delegated run counts as this optimizer's run, so start and the setters refuse during it.
  return BaseOptimizer::isRunning() || (delegate_ != nullptr && delegate_->isRunning());
}

void GeneticOptimizer::stop() {
  if (delegate_ != nullptr && delegate_->isRunning()) {
    delegate_->stop();
  } else {
    BaseOptimizer::stop();
  }
}

bool GeneticOptimizer::start(IOptimizerController *controller, IOptimizerCallback *callback) {
  if (isRunning()) {
    return false;
  }
  IOptimizableParameters *parameters = controller != nullptr ? controller->getParameters() : nullptr;
  // Delegation needs a controller with parameters; a null controller falls through to
  // BaseOptimizer::start.
  if (parameters != nullptr && totalCombinations(parameters) < ExhaustiveLimit) {
    if (delegate_ != nullptr) {
      // A delegate from an earlier small run is replaced, not reused.
      delegate_->release();
    }
    // The delegate inherits the agent limit and the current agent count.
    delegate_ = ExhaustiveOptimizer::create(static_cast<unsigned>(getMaxAgentsCount()));
    delegate_->setAgentsCount(getAgentsCount());
    return delegate_->start(controller, callback);
  }
  return BaseOptimizer::start(controller, callback);
}

bool GeneticOptimizer::setSelectionRate(double rate) {
  if (isRunning()) {
    return false;
  }
  // The flag is cleared before the range check, so auto-tuning is switched off even when the rate
  // is then rejected.
  autoTuning_ = false;
  // Open interval: 0 and 1 are both refused.
  if (!(rate > 0 && rate < 1)) {
    return false;
  }
  selectionRate_ = rate;
  return true;
}

bool GeneticOptimizer::setMutationLevel(double level) {
  if (isRunning()) {
    return false;
  }
  autoTuning_ = false;
  if (!(level > 0 && level < 1)) {
    return false;
  }
  mutationLevel_ = level;
  return true;
}

bool GeneticOptimizer::setPassesLimit(unsigned limit) {
  // Zero is refused; the limit caps the passes a run may spend.
  if (isRunning() || limit == 0) {
    return false;
  }
  passesLimit_ = limit;
  return true;
}

void GeneticOptimizer::setCrossoverType(CrossoverType type) {
  if (isRunning()) {
    return;
  }
  autoTuning_ = false;
  crossoverType_ = type;
}

void GeneticOptimizer::setInitialDistribution(Distribution distribution) {
  if (isRunning()) {
    return;
  }
  distribution_ = distribution;
}

bool GeneticOptimizer::setConvergenceRate(double rate) {
  // Allowed while running: the atomic is read again by every convergence check, so a change takes
  // effect at the next generation.
  if (!(rate >= 0 && rate <= getConvergenceRateMaxValue())) {
    return false;
  }
  convergenceRate_.store(rate);
  return true;
}

bool GeneticOptimizer::setSeed(std::uint32_t seed) {
  if (isRunning()) {
    return false;
  }
  // Later runs seed their generators from this value instead of the clock.
  seeds_ = SeedSource(seed);
  return true;
}

bool GeneticOptimizer::clearSeed() {
  if (isRunning()) {
    return false;
  }
  seeds_ = SeedSource::clock();
  return true;
}

void GeneticOptimizer::makeSettingsAutoTuning(double total) {
  // Applies only while no tuning setter has been called and the space has at most 200
  // combinations; larger spaces keep the current settings.
  if (autoTuning_ && total <= 200) {
    crossoverType_ = NormalMerge;
    selectionRate_ = 0.8;
    mutationLevel_ = 0.8;
  }
}

double GeneticOptimizer::calcIterationLimitCriterian(double x) {
  // Ten percent of x, floored and capped at one million: 12345 gives 1234.
  return std::min(std::floor(0.1 * x), 1000000.0);
}

int GeneticOptimizer::calcPopulationSize(double total, unsigned limit) const {
  const int size = populationSize_.load();
  // A fixed size wins but never exceeds the space: size 50 with 30.5 combinations gives 31.
  if (size > 0 && total < size) {
    return static_cast<int>(std::ceil(total));
  }
  if (size > 0) {
    return size;
  }
  // Automatic size: at most 50 and at most 2% of the space, then at most a quarter and a tenth of
  // the usable passes. Total 1000 with limit 100 gives 20, then 10 from the tenth.
  double l = limit;
  if (l > total) {
    l = std::trunc(total);
  }
  const long long bound = static_cast<long long>(l);
  long long c = 0.02 * total > 50 ? 50 : static_cast<long long>(0.02 * total);
  if (4 * c > bound) {
    c = bound / 4;
  }
  if (c > 0.1 * l) {
    c = static_cast<long long>(0.1 * l);
  }
  // The floor of 4 is applied last, so on tiny spaces it can exceed the other bounds.
  if (c < 4) {
    c = 4;
  }
  return static_cast<int>(c);
}

bool GeneticOptimizer::isStopCriteriaReached(const std::vector<double> &averages,
                                             const std::vector<double> &bests) const {
  assertCondition(averages.size() == bests.size());
  // With fewer than four generations recorded the run never counts as converged.
  if (averages.size() < 4) {
    return false;
  }
  const double rate = convergenceRate_.load();
  auto converged = [rate](const std::vector<double> &h) {
    const std::size_t n = h.size();
    const double x0 = h[n - 4], x1 = h[n - 3], x2 = h[n - 2], x3 = h[n - 1];
    // Average change per generation over the last four entries, judged relative to their mean: 10,
    // 10.1, 10.2 and 10.3 give 0.1 / 10.15, about 0.0099.
    const double trend = (x3 - x0) / 3;
    const double mean = (x0 + x1 + x2 + x3) / 4;
    // A zero mean would divide by zero, so only a flat series passes.
    if (mean == 0) {
      return trend == 0;
    }
    return std::fabs(trend / mean) <= rate;
  };
  // Both the mean rating and the best rating must have levelled off.
  return converged(averages) && converged(bests);
}

ICrossoverFunc *GeneticOptimizer::createCrossoverFuncByType(int type, IOptimizableParameters *parameters) {
  switch (type) {
  case Average:
    return new CrossoverAverage(parameters);
  case NormalMerge:
    return new CrossoverNormalMerge();
  default:
    // An unknown type yields no crossover, and breeding then relies on mutation alone.
    return nullptr;
  }
}

namespace {

// Whether `values` names a combination of the space.
bool isCombination(IOptimizableParameters *parameters, const IndexVector &values) {
  if (static_cast<int>(values.size()) != parameters->size()) {
    return false;
  }
  for (int i = 0; i < parameters->size(); ++i) {
    if (values[static_cast<std::size_t>(i)] >= parameters->getParameter(i)->combinationsCount()) {
      return false;
    }
  }
  return true;
}

} // namespace

void GeneticOptimizer::internalStart(IOptimizerController *controller, IOptimizerCallback *callback) {
  assertCondition(controller != nullptr, "The optimizer was started without a controller");
  IOptimizableParameters *parameters = controller->getParameters();
  assertCondition(parameters != nullptr, "The controller has no parameter set");
  passes_.store(0);
  generations_.store(0);

  // Evaluations go through this cache wrapper; the cache's size is later compared with total to
  // tell when every combination is known.
  std::unique_ptr<IResultCache> cache(ResultCacheFactory::createCache(parameters));
  CachedController cached(controller, cache.get());
  const double total = totalCombinations(parameters);
  const double limit = std::trunc(passesLimit_);
  cached.setPassesLimit(limit);

  // Auto-tuning may overwrite the stored crossover, selection rate and mutation level before they
  // are read below.
  makeSettingsAutoTuning(total);
  int popSize = calcPopulationSize(total, static_cast<unsigned>(limit));
  // The first population never asks for more evaluations than the passes limit allows.
  if (popSize > limit) {
    popSize = static_cast<int>(limit);
  }
  runPopulation_.store(popSize);

  ThreadTeam team;
  GeneticPhase phase;
  phase.controller = &cached;
  phase.callback = callback;
  phase.team = &team;
  phase.seeds = seeds_;
  OptimizationProgressController *progress = getProgressCtrl();
  const int generationsLimit = generationNumber_.load();
  // With a generation limit, progress runs to popSize times generations (at most the limit) and is
  // counted through phase.progress; without one it runs to the limit and the cached controller
  // counts it. Only one of the two is given the progress, so passes are not counted twice.
  if (generationsLimit > 0) {
    progress->startProgress(std::min(static_cast<double>(popSize) * generationsLimit, limit), callback);
    phase.progress = progress;
  } else {
    progress->startProgress(limit, callback);
    cached.setProgress(progress);
  }

  std::unique_ptr<ICrossoverFunc> crossover(createCrossoverFuncByType(crossoverType_, parameters));
  // A uniform distribution spreads the first population over a grid; any other distribution draws
  // it at random.
  std::unique_ptr<Population> population =
      distribution_ == UniformDistribution
          ? buildGridPopulation(phase, popSize, crossover.get(), getAgentsCount(), mutationLevel_)
          : buildRandomPopulation(phase, popSize, crossover.get(), getAgentsCount(), mutationLevel_);
  passes_.store(cached.getPasses());
  // Building failed; the builders have already reported any error.
  if (!population) {
    reportFinished(callback, nullptr);
    return;
  }
  // The rate is checked only after the first population is evaluated, so its best result is still
  // reported.
  if (!(selectionRate_ > 0 && selectionRate_ < 1)) {
    if (callback != nullptr) {
      callback->errorOccurred(getMessage(msgSelectionRateOutOfRange));
    }
    reportFinished(callback, population->best());
    return;
  }
  // Replaces the 0.4 that every built population starts with.
  population->setSelectionRate(selectionRate_);
  if (population->empty()) {
    reportFinished(callback, nullptr);
    return;
  }
  // One entry per generation of the mean and the best rating, feeding the convergence test.
  std::vector<double> averages{population->meanRating()};
  std::vector<double> bests{population->best()->getResult()};
  int generation = 1;
  generations_.store(generation);

  // Tells the listener and takes in the combinations it hands over.
  auto tellListener = [&] {
    if (listener_ == nullptr) {
      return;
    }
    std::vector<IndexVector> arrivals;
    // The lambda captures population by reference, so after each generation the listener sees the
    // new one.
    listener_->generationDone(generation, population->individuals(), cached.getPasses(), arrivals);
    std::vector<IndexVector> valid;
    for (IndexVector &values : arrivals) {
      // Arrivals of the wrong length or with an index outside their parameter are dropped before
      // evaluation.
      if (isCombination(parameters, values)) {
        valid.push_back(std::move(values));
      }
    }
    std::vector<IResult *> results = evaluateChromosomes(phase, valid);
    if (!results.empty()) {
      // admit keeps the population's size, so good arrivals push out the worst individuals.
      population->admit(std::move(results));
    }
    passes_.store(cached.getPasses());
  };
  tellListener();

  // The run also ends when there is nothing left to find: every combination
  // is known, or kStagnantGenerations generations in a row bred nothing new
  // (a population that only meets known combinations could go round for
  // ever, since neither the passes nor, necessarily, the ratings move).
  int stagnant = 0;
  // A generation starts only if a whole population of evaluations still fits in the limit: limit
  // 100 and popSize 10 allow one more at 90 passes.
  while (cached.getPasses() + popSize <= limit) {
    if (isStopCriteriaReached(averages, bests) || isStopRequested() ||
        (generationsLimit > 0 && generation >= generationsLimit) || cache->size() >= total ||
        stagnant >= kStagnantGenerations) {
      break;
    }
    const double before = cached.getPasses();
    std::unique_ptr<Population> next = nextGeneration(phase, *population);
    // A null generation (too small, failed or stopped) ends the run with the current best.
    if (!next) {
      break;
    }
    // Rising passes mean the generation evaluated at least one combination not seen before.
    stagnant = cached.getPasses() > before ? 0 : stagnant + 1;
    population = std::move(next);
    averages.push_back(population->meanRating());
    bests.push_back(population->best()->getResult());
    ++generation;
    generations_.store(generation);
    passes_.store(cached.getPasses());
    tellListener();
  }
  passes_.store(cached.getPasses());
  reportFinished(callback, population->best());
}

} // namespace optimizer
