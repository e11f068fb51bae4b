/*
 * Builds and breeds the populations of the genetic search. A first population comes either from
 * random chromosomes or from an evenly spaced grid over every parameter, evaluated on the threads
 * of a ThreadTeam; nextGeneration then breeds children from the best-rated share, keeps parents
 * that beat every child and trims back to the old size. Every evaluation goes through evaluate,
 * which turns the cached controller's answer or exception into an Outcome, so all phases share one
 * rule: failures are counted up to kErrorLimit, while a stop or critical error ends the phase.
 * Populations hold their results by reference count and own their mutation and crossover objects.
 */
#include "optimizer/GeneticPopulation.h"
#include "optimizer/Exceptions.h"
#include "optimizer/Messages.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/Progress.h"

#include "ErrorReport.h"
#include "Random.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>

namespace optimizer {

namespace {

// Failed evaluations a phase tolerates in total before it gives up.
constexpr int kErrorLimit = 100;
// Upper bound on one thread's share of a random population.
constexpr int kRandomQuotaCap = 100000000;

// Drops one reference per result and empties the list.
void releaseAll(std::vector<IResult *> &results) {
  for (IResult *r : results) {
    r->release();
  }
  results.clear();
}

// Result: evaluated; Stopped: the controller returned no result; Failed: an ordinary optimizer
// error; Critical: anything else, which ends the phase.
enum class Outcome { Result, Stopped, Failed, Critical };

// Evaluates one chromosome through the cached controller. A result nobody
// has seen yet counts on the phase's progress and goes to the host. A
// critical error raises `critical` (when given) before it is reported, so
// that the other threads of the phase stop at once.
Outcome evaluate(const GeneticPhase &phase, const IndexVector &genes, IResult *&out,
                 std::atomic<bool> *critical = nullptr) {
  out = nullptr;
  auto fatal = [critical] {
    if (critical != nullptr) {
      critical->store(true);
    }
    return Outcome::Critical;
  };
  try {
    const std::pair<IResult *, bool> r = phase.controller->calculateEx(genes);
    // A null result without an exception is read as a stop.
    if (r.first == nullptr) {
      return Outcome::Stopped;
    }
    out = r.first;
    if (r.second) {
      if (phase.progress != nullptr) {
        phase.progress->addPasses(1);
      }
      if (phase.callback != nullptr) {
        phase.callback->update(r.first);
      }
    }
    return Outcome::Result;
  } catch (const OptimizerCriticalException &e) {
    const Outcome o = fatal();
    notifyError(phase.callback, e.what());
    return o;
  } catch (const OptimizerException &e) {
    notifyError(phase.callback, e.what());
    return Outcome::Failed;
  } catch (const std::bad_alloc &) {
    const Outcome o = fatal();
    notifyError(phase.callback, kMemoryAllocationError);
    return o;
  } catch (const std::exception &e) {
    // A broken precondition or a host callback that throws: the run cannot
    // go on, but the process must.
    const Outcome o = fatal();
    notifyError(phase.callback, e.what());
    return o;
  } catch (...) {
    const Outcome o = fatal();
    notifyError(phase.callback, "Unknown error while evaluating a combination");
    return o;
  }
}

bool checkMutationLevel(const GeneticPhase &phase, double level) {
  // Same open interval as GeneticOptimizer::setMutationLevel; a bad level is reported and the
  // phase builds nothing.
  if (level > 0 && level < 1) {
    return true;
  }
  notifyError(phase.callback, getMessage(msgMutationLevelOutOfRange));
  return false;
}

bool reserveRoom(const GeneticPhase &phase, std::vector<IResult *> &list, std::size_t size) {
  try {
    // An allocation failure is reported here and becomes a false return.
    list.reserve(size);
    return true;
  } catch (const std::exception &) {
    notifyError(phase.callback, kMemoryAllocationError);
    return false;
  }
}

std::unique_ptr<Population> makePopulation(const GeneticPhase &phase, std::vector<IResult *> individuals,
                                           ICrossoverFunc *crossover, int agents, double mutationLevel) {
  // Populations are kept best first; admit, nextGeneration and the elitism rule rely on that
  // order.
  sortBestFirst(individuals);
  IOptimizableParameters *parameters = phase.controller->getParameters();
  // The population owns the new mutation and a clone of the crossover, so the caller keeps its own
  // crossover; the selection rate starts at 0.4.
  return std::make_unique<Population>(std::move(individuals), phase.controller,
                                      new SimpleMutation(parameters, mutationLevel, phase.seeds),
                                      crossover != nullptr ? crossover->clone() : nullptr, 0.4, agents);
}

void runPhase(const GeneticPhase &phase, int threads, const std::function<void(int)> &body) {
  // Without a team on the phase, a local team serves this call only.
  if (phase.team != nullptr) {
    phase.team->run(threads, body);
  } else {
    ThreadTeam team;
    team.run(threads, body);
  }
}

} // namespace

// Takes ownership: the destructor releases every individual and deletes both operator objects.
Population::Population(std::vector<IResult *> individuals, CachedController *controller,
                       IMutationFunc *mutation, ICrossoverFunc *crossover, double selectionRate, int agents)
    : individuals_(std::move(individuals)), controller_(controller), mutation_(mutation),
      crossover_(crossover), selectionRate_(selectionRate), agents_(agents) {}

Population::~Population() {
  releaseAll(individuals_);
  delete mutation_;
  delete crossover_;
}

double Population::meanRating() const {
  // An empty population rates 0.
  if (individuals_.empty()) {
    return 0;
  }
  double sum = 0;
  for (IResult *r : individuals_) {
    sum += r->getResult();
  }
  return sum / static_cast<double>(individuals_.size());
}

void Population::admit(std::vector<IResult *> arrivals) {
  const std::size_t size = individuals_.size();
  for (IResult *r : arrivals) {
    // Matching is by parameter values against the current individuals, including arrivals already
    // admitted, so duplicates among the arrivals are dropped too.
    const bool present = std::any_of(individuals_.begin(), individuals_.end(), [&](IResult *i) {
      return i->getParameterValues() == r->getParameterValues();
    });
    if (present) {
      r->release();
    } else {
      individuals_.push_back(r);
    }
  }
  sortBestFirst(individuals_);
  // Trims back to the size before admission, releasing the worst: 20 individuals and 3 new
  // arrivals sort to 23, and the last 3 are dropped.
  while (individuals_.size() > size) {
    individuals_.back()->release();
    individuals_.pop_back();
  }
}

void sortBestFirst(std::vector<IResult *> &results) {
  // Best first by the results' own ordering; the stable sort keeps equal ratings in their previous
  // order.
  std::stable_sort(results.begin(), results.end(), [](IResult *a, IResult *b) { return *b < *a; });
}

std::unique_ptr<Population> buildRandomPopulation(const GeneticPhase &phase, int size,
                                                  ICrossoverFunc *crossover, int agents,
                                                  double mutationLevel) {
  if (!checkMutationLevel(phase, mutationLevel)) {
    return nullptr;
  }
  IOptimizableParameters *parameters = phase.controller->getParameters();
  const int count = parameters->size();
  // No more threads than individuals or agents, and at least one.
  const int threads = std::max(1, std::min(size, agents));
  std::vector<std::vector<IResult *>> lists(static_cast<std::size_t>(threads));
  std::vector<int> errors(static_cast<std::size_t>(threads), 0);
  std::atomic<bool> critical{false};
  const std::uint32_t base = phase.seeds.now();

  auto body = [&](int i) {
    std::vector<IResult *> &list = lists[static_cast<std::size_t>(i)];
    // The last thread takes the remainder: size 10 on 3 threads gives quotas 3, 3 and 4.
    int quota = size / threads + (i == threads - 1 ? size % threads : 0);
    quota = std::min(quota, kRandomQuotaCap);
    std::vector<IntGenerator> genes;
    for (int p = 0; p < count; ++p) {
      const int values = static_cast<int>(parameters->getParameter(p)->combinationsCount());
      // One generator per parameter draws an index from 0 to the last index, seeded from the phase
      // seed offset by 100 times the thread and parameter indexes.
      genes.emplace_back(Engine(base + 100u * static_cast<unsigned>(i) + 100u * static_cast<unsigned>(p)),
                         IntDistribution(0, std::max(0, values - 1)));
    }
    // A failed reservation dooms the whole phase through the shared flag.
    if (!reserveRoom(phase, list, static_cast<std::size_t>(quota))) {
      critical = true;
      return;
    }
    IndexVector chromosome(static_cast<std::size_t>(count));
    // Ends at the quota, at 100 failures on this thread, or as soon as any thread meets a critical
    // error.
    while (!critical.load(std::memory_order_relaxed) && static_cast<int>(list.size()) < quota &&
           errors[static_cast<std::size_t>(i)] < kErrorLimit) {
      for (int p = 0; p < count; ++p) {
        chromosome[static_cast<std::size_t>(p)] =
            static_cast<std::uint32_t>(genes[static_cast<std::size_t>(p)]());
      }
      IResult *r = nullptr;
      const Outcome o = evaluate(phase, chromosome, r, &critical);
      if (o == Outcome::Result) {
        list.push_back(r);
      } else if (o == Outcome::Failed) {
        ++errors[static_cast<std::size_t>(i)];
      } else if (o == Outcome::Critical) {
        critical = true;
      } else {
        // A stop ends only this thread's loop; the results gathered so far are kept.
        break; // stopped
      }
    }
  };
  runPhase(phase, threads, body);

  std::vector<IResult *> joined;
  for (auto &list : lists) {
    joined.insert(joined.end(), list.begin(), list.end());
  }
  // Failures are also judged in sum, so 40 on one thread and 60 on another fail the phase.
  if (critical.load() || std::accumulate(errors.begin(), errors.end(), 0) >= kErrorLimit) {
    releaseAll(joined);
    return nullptr;
  }
  return makePopulation(phase, std::move(joined), crossover, agents, mutationLevel);
}

// Chooses how many evenly spaced values to take from each parameter so the grid's product
// approaches size: each count is the parameter's count times (size / total) to the power 1 /
// parameter count, floored, at least 2. Two parameters of 10 values with size 30 give about 0.548,
// so 5 and 5, 25 points. Returns nothing when there are no parameters or the space is empty.
std::vector<unsigned> gridCounts(IOptimizableParameters *parameters, double size) {
  std::vector<unsigned> k;
  const double total = totalCombinations(parameters);
  if (parameters == nullptr || parameters->size() == 0 || total == 0) {
    return k;
  }
  assertCondition(size <= total, kPopulationTooLarge);
  const int count = parameters->size();
  const double ratio = std::pow(size / total, 1.0 / count);
  for (int i = 0; i < count; ++i) {
    const double c = parameters->getParameter(i)->combinationsCount();
    k.push_back(static_cast<unsigned>(std::max(2.0, std::floor(c * ratio))));
  }
  auto product = [&k] {
    double p = 1;
    for (unsigned v : k) {
      p *= v;
    }
    return p;
  };
  // Flooring usually leaves the product at or below size, and then the counts stand.
  if (size >= product()) {
    return k;
  }
  // Otherwise counts above 2 are lowered one by one until the product falls below size or stops
  // changing; when every count is already 2 the product can stay above size.
  double cur = product();
  double prev = cur + 1;
  for (;;) {
    if (cur == prev) {
      break;
    }
    prev = cur;
    double last = cur;
    for (int i = 0; i < count; ++i) {
      if (k[static_cast<std::size_t>(i)] <= 2) {
        continue;
      }
      last = product();
      if (last < size) {
        break;
      }
      --k[static_cast<std::size_t>(i)];
    }
    cur = last;
    if (size >= cur) {
      break;
    }
  }
  return k;
}

// Turns each count into that many indexes spread from 0 to the last index: 10 values with count 4
// give gap 3 and 0, 3, 6, 9; count 3 gives gap 4 and 0, 4, 9.
std::vector<std::vector<std::uint32_t>> gridLists(IOptimizableParameters *parameters,
                                                  const std::vector<unsigned> &counts) {
  if (static_cast<int>(counts.size()) != parameters->size()) {
    throw std::runtime_error("Containers have difference size.");
  }
  std::vector<std::vector<std::uint32_t>> lists;
  for (int i = 0; i < parameters->size(); ++i) {
    const unsigned c = parameters->getParameter(i)->combinationsCount();
    const unsigned k = counts[static_cast<std::size_t>(i)];
    // A count below 2 or above the parameter's values cannot be spread, so it throws, as does a
    // count vector of the wrong length.
    if (k < 2 || k > c) {
      throw std::runtime_error("Incorrect input parameters value while scaling");
    }
    std::vector<std::uint32_t> line{0};
    const unsigned gap = (c - 1) / (k - 1);
    for (unsigned j = 1; j + 1 < k; ++j) {
      line.push_back(j * gap);
    }
    line.push_back(c - 1);
    lists.push_back(std::move(line));
  }
  return lists;
}

std::unique_ptr<Population> buildGridPopulation(const GeneticPhase &phase, int size,
                                                ICrossoverFunc *crossover, int agents, double mutationLevel) {
  if (!checkMutationLevel(phase, mutationLevel)) {
    return nullptr;
  }
  IOptimizableParameters *parameters = phase.controller->getParameters();
  std::vector<std::vector<std::uint32_t>> lists;
  std::vector<unsigned> counts;
  try {
    counts = gridCounts(parameters, size);
    if (counts.empty()) {
      return nullptr;
    }
    lists = gridLists(parameters, counts);
  } catch (const std::exception &e) {
    // A population larger than the space, or counts that do not fit it: the
    // run ends without a result, the process goes on.
    notifyError(phase.callback, e.what());
    return nullptr;
  }
  // Number of grid points, the product of the counts.
  double points = 1;
  for (unsigned k : counts) {
    points *= k;
  }

  struct Entry {
    double point;
    IResult *result;
  };
  std::vector<Entry> results;
  try {
    results.reserve(static_cast<std::size_t>(std::max(0, size)));
  } catch (const std::exception &) {
    notifyError(phase.callback, kMemoryAllocationError);
    return nullptr;
  }
  std::mutex lock; // the shared list and error count
  int errors = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> critical{false};
  // Shared claim counter: each fetch_add hands one grid point to exactly one thread.
  std::atomic<double> next{0};

  // Each thread walks the grid in order on its own copy of the position
  // (one line index per parameter) and evaluates the points it claims first.
  auto body = [&](int) {
    // Odometer over the lines, first parameter fastest.
    std::vector<std::size_t> at(lists.size(), 0);
    double position = 0;
    IndexVector chromosome(lists.size());
    for (;;) {
      if (done.load() || critical.load()) {
        return;
      }
      const double claim = next.fetch_add(1);
      if (claim >= points) {
        return;
      }
      // Walks forward from this thread's last point to the claimed one; a thread's claims only
      // grow, so the walk never goes back. With lines of 3 and 2 values, claim 4 lands on indexes
      // 1 and 1.
      for (; position < claim; position += 1) {
        for (std::size_t p = 0; p < at.size(); ++p) {
          if (++at[p] < lists[p].size()) {
            break;
          }
          at[p] = 0;
        }
      }
      for (std::size_t p = 0; p < at.size(); ++p) {
        chromosome[p] = lists[p][at[p]];
      }
      IResult *r = nullptr;
      const Outcome o = evaluate(phase, chromosome, r, &critical);
      // The lock covers results and errors; evaluate runs outside it, so threads evaluate in
      // parallel.
      std::lock_guard<std::mutex> guard(lock);
      if (o == Outcome::Result) {
        try {
          results.push_back({claim, r});
        } catch (const std::exception &) {
          r->release();
          notifyError(phase.callback, kMemoryAllocationError);
          critical = true;
        }
      } else if (o == Outcome::Failed) {
        // Beyond the limit the phase has failed whatever comes next.
        if (++errors >= kErrorLimit) {
          done = true;
        }
      } else if (o == Outcome::Critical) {
        critical = true;
      } else {
        // A stop ends claiming on every thread.
        done = true;
      }
    }
  };
  // One thread per agent; threads beyond the grid's size find no point to claim and return at
  // once.
  runPhase(phase, std::max(1, agents), body);

  // Points in grid order first, so that equal ratings keep the grid's order
  // whatever thread evaluated them.
  std::sort(results.begin(), results.end(), [](const Entry &a, const Entry &b) { return a.point < b.point; });
  std::vector<IResult *> individuals;
  individuals.reserve(results.size());
  for (const Entry &e : results) {
    individuals.push_back(e.result);
  }
  // A critical error or 100 failures discard even the points already evaluated.
  if (individuals.empty() || critical.load() || errors >= kErrorLimit) {
    releaseAll(individuals);
    return nullptr;
  }
  return makePopulation(phase, std::move(individuals), crossover, agents, mutationLevel);
}

// Evaluates listener arrivals one after another on the calling thread: failures are skipped, while
// a stop or critical error ends the list but keeps the results already made.
std::vector<IResult *> evaluateChromosomes(const GeneticPhase &phase,
                                           const std::vector<IndexVector> &chromosomes) {
  std::vector<IResult *> results;
  for (const IndexVector &genes : chromosomes) {
    IResult *r = nullptr;
    const Outcome o = evaluate(phase, genes, r);
    if (o == Outcome::Result) {
      results.push_back(r);
    } else if (o != Outcome::Failed) {
      break;
    }
  }
  return results;
}

std::unique_ptr<Population> nextGeneration(const GeneticPhase &phase, Population &population) {
  const int n = population.size();
  if (n < 2) {
    return nullptr;
  }
  const std::vector<IResult *> &old = population.individuals();
  // Parents are the best share by selection rate, at least 2: 10 individuals at rate 0.8 give 8.
  const int parents = std::max(2, static_cast<int>(n * population.selectionRate()));
  const int threads = std::max(1, std::min(population.agents(), parents));
  // Per-thread failure budget: 3 threads give 33 + 1 = 34 each; the sum across threads is still
  // held to 100 afterwards.
  int errorLimit = kErrorLimit / threads + kErrorLimit % threads;
  if (kErrorLimit / threads == 0) {
    errorLimit = 1;
  }
  std::vector<std::vector<IResult *>> lists(static_cast<std::size_t>(threads));
  std::vector<int> errors(static_cast<std::size_t>(threads), 0);
  std::atomic<bool> critical{false};
  ICrossoverFunc *crossover = population.crossover();

  auto body = [&](int i) {
    // Parents split into contiguous slices, the first parents % threads slices getting one extra:
    // 7 parents on 3 threads give 0-2, 3-4 and 5-6. The child quotas split n the same way.
    const int start = i * (parents / threads) + std::min(i, parents % threads);
    const int end = start + parents / threads + (i < parents % threads ? 1 : 0);
    const int quota = n / threads + (i < n % threads ? 1 : 0);
    std::vector<IResult *> &list = lists[static_cast<std::size_t>(i)];
    int &errorCount = errors[static_cast<std::size_t>(i)];
    // One slot beyond the quota, since crossover adds two children per pair and can overshoot by
    // one.
    if (!reserveRoom(phase, list, static_cast<std::size_t>(quota) + 1)) {
      critical = true;
      return;
    }
    // A mutation copy per thread, so no thread shares another's generator.
    std::unique_ptr<IMutationFunc> mutation(population.mutation()->clone());
    // A critical error anywhere dooms the generation: no use breeding on.
    auto room = [&] {
      return static_cast<int>(list.size()) < quota && errorCount < errorLimit &&
             !critical.load(std::memory_order_relaxed);
    };
    // False when breeding must end (stopped or a critical error, here or on
    // another thread).
    auto take = [&](const IndexVector &genes) {
      if (critical.load(std::memory_order_relaxed)) {
        return false;
      }
      IResult *r = nullptr;
      switch (evaluate(phase, genes, r, &critical)) {
      case Outcome::Result:
        list.push_back(r);
        return true;
      case Outcome::Failed:
        ++errorCount;
        return true;
      case Outcome::Critical:
        critical = true;
        return false;
      case Outcome::Stopped:
        return false;
      }
      return false;
    };
    if (crossover != nullptr) {
      // Partners come from the whole parent range with a fixed seed; redrawing until j differs
      // from g ends because there are at least 2 parents.
      IntGenerator partner(Engine(5489u), IntDistribution(0, parents - 1));
      // The slice is cycled until the quota is met, so parents breed more than once when the quota
      // exceeds the slice.
      while (room()) {
        for (int g = start; g < end && room(); ++g) {
          int j = g;
          while (j == g) {
            j = partner();
          }
          IndexVector a = old[static_cast<std::size_t>(g)]->getParameterValues();
          IndexVector b = old[static_cast<std::size_t>(j)]->getParameterValues();
          // Crossover and mutation work on copies; the parents keep their values.
          crossover->apply(a, b);
          mutation->apply(a);
          mutation->apply(b);
          // When the evaluation of a ends breeding, b is never evaluated.
          if (!take(a) || !take(b)) {
            return;
          }
        }
      }
    } else {
      while (room()) {
        for (int g = start; g < end && room(); ++g) {
          IndexVector a = old[static_cast<std::size_t>(g)]->getParameterValues();
          mutation->apply(a);
          if (!take(a)) {
            return;
          }
        }
      }
    }
  };
  runPhase(phase, threads, body);

  std::vector<IResult *> children;
  for (auto &list : lists) {
    children.insert(children.end(), list.begin(), list.end());
  }
  if (critical.load() || std::accumulate(errors.begin(), errors.end(), 0) >= kErrorLimit) {
    releaseAll(children);
    return nullptr;
  }
  // The caller then ends the run with the current population.
  if (children.empty()) {
    return nullptr;
  }
  sortBestFirst(children);
  // Elitism: the parents that beat every child go in front of them.
  std::vector<IResult *> next;
  next.reserve(children.size() + old.size());
  int elite = 0;
  // old is best first, so the loop stops at the first parent not strictly better than the best
  // child; addRef lets both populations hold the kept parents.
  while (elite < n && *children.front() < *old[static_cast<std::size_t>(elite)]) {
    old[static_cast<std::size_t>(elite)]->addRef();
    next.push_back(old[static_cast<std::size_t>(elite)]);
    ++elite;
  }
  if (phase.progress != nullptr) {
    // Kept parents are counted on the progress like evaluations.
    phase.progress->addPasses(elite);
  }
  next.insert(next.end(), children.begin(), children.end());
  // The new generation keeps the old size n, dropping from the worst end, which holds children.
  while (static_cast<int>(next.size()) > n) {
    next.back()->release();
    next.pop_back();
  }
  // Fresh clones carry the operators over, since the old population deletes its own.
  return std::make_unique<Population>(
      std::move(next), population.controller(), population.mutation()->clone(),
      crossover != nullptr ? crossover->clone() : nullptr, population.selectionRate(), population.agents());
}

} // namespace optimizer
