/*
 * Evaluates every parameter combination in a linear range, split into contiguous slices with one
 * per agent, on a ThreadTeam. Each member turns its slice start into an index vector and steps
 * with nextCombination. Each result is evaluated through the controller, sent to the callback and
 * the progress counter, and compared with operator< to keep the slice's best. After the join, the
 * best of the slice bests goes to reportFinished. An ordinary OptimizerException is reported and
 * skipped, while a critical or any other error stops every slice through a shared flag.
 */
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/Exceptions.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/ThreadTeam.h"

#include "ErrorReport.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace optimizer {

namespace {

// Holds one reference of a result and gives it back on scope exit.
class ResultRef {
public:
  // Adopts a reference the caller already holds; it adds none of its own.
  explicit ResultRef(IResult *r = nullptr) : r_(r) {}
  ~ResultRef() { reset(); }
  ResultRef(const ResultRef &) = delete;
  ResultRef &operator=(const ResultRef &) = delete;
  void reset(IResult *r = nullptr) {
    if (r_ != nullptr) {
      r_->release();
    }
    r_ = r;
  }
  IResult *get() const { return r_; }
  // Hands the reference on without releasing it.
  IResult *take() {
    IResult *r = r_;
    r_ = nullptr;
    return r;
  }

private:
  IResult *r_;
};

} // namespace

ExhaustiveOptimizer *ExhaustiveOptimizer::create() {
  return new ExhaustiveOptimizer(0);
}

ExhaustiveOptimizer *ExhaustiveOptimizer::create(unsigned processors) {
  // Here 0 becomes 1, while create() without an argument passes 0 and lets the base class use the
  // hardware count.
  return new ExhaustiveOptimizer(processors == 0 ? 1 : processors);
}

ExhaustiveOptimizer::ExhaustiveOptimizer(unsigned processors) : BaseOptimizer(processors) {}

ExhaustiveOptimizer::ExhaustiveOptimizer(const ExhaustiveOptimizer &other)
    : BaseOptimizer(other), rangeFirst_(other.rangeFirst_), rangeEnd_(other.rangeEnd_) {}

ExhaustiveOptimizer &ExhaustiveOptimizer::operator=(const ExhaustiveOptimizer &other) {
  if (this != &other && !isRunning()) {
    BaseOptimizer::operator=(other);
    rangeFirst_ = other.rangeFirst_;
    rangeEnd_ = other.rangeEnd_;
  }
  return *this;
}

bool ExhaustiveOptimizer::setCombinationRange(double first, double end) {
  if (isRunning() || !(first >= 0) || !(end > first)) {
    return false;
  }
  // Bounds are floored after validation. For first 10.2 and end 10.8, both become 10 and false is
  // returned, but the empty range is still stored.
  rangeFirst_ = std::floor(first);
  rangeEnd_ = std::floor(end);
  return rangeEnd_ > rangeFirst_;
}

bool ExhaustiveOptimizer::clearCombinationRange() {
  if (isRunning()) {
    return false;
  }
  rangeFirst_ = 0;
  // A negative end means there is no range, which internalStart checks with rangeEnd_ >= 0.
  rangeEnd_ = -1;
  return true;
}

ExhaustiveOptimizer::~ExhaustiveOptimizer() {
  // The run calls into this object: it must end before the object goes.
  // A run still going is asked to end after its current evaluations.
  requestStop();
  wait();
}

void ExhaustiveOptimizer::release() {
  delete this;
}

std::vector<ExhaustiveOptimizer::Slice> ExhaustiveOptimizer::slices(double total, int agents) {
  return slices(0, total, agents);
}

// With total 10 and 3 agents, the share is 3 and the slices are [0,3), [3,6) and [6,10), with the
// last one taking the remainder. With total 2 and 5 agents, only 2 slices are made. A total below
// 1 gives no slices.
std::vector<ExhaustiveOptimizer::Slice> ExhaustiveOptimizer::slices(double first, double end, int agents) {
  std::vector<Slice> out;
  const double total = end - first;
  if (!(total >= 1) || agents < 1) {
    return out;
  }
  int threads = agents;
  if (total < threads) {
    threads = static_cast<int>(total);
  }
  const double share = std::floor(total / threads);
  for (int i = 0; i < threads; ++i) {
    const double start = first + i * share;
    const double stop = i == threads - 1 ? end : first + (i + 1) * share;
    out.push_back({start, stop});
  }
  return out;
}

void ExhaustiveOptimizer::internalStart(IOptimizerController *controller, IOptimizerCallback *callback) {
  assertCondition(controller != nullptr, "The optimizer was started without a controller");
  IOptimizableParameters *parameters = controller->getParameters();
  assertCondition(parameters != nullptr, "The controller has no parameter set");
  passes_.store(0);
  const double total = totalCombinations(parameters);
  double first = 0, end = total;
  // The stored range is clipped to the real combination count: a range of 50 to 200 over 120
  // combinations becomes 50 to 120.
  if (rangeEnd_ >= 0) {
    first = std::min(rangeFirst_, total);
    end = std::min(rangeEnd_, total);
  }
  const std::vector<Slice> work = slices(first, end, getAgentsCount());
  const int threads = static_cast<int>(work.size());
  OptimizationProgressController *progress = getProgressCtrl();
  progress->startProgress(end - first, callback);
  // An empty range still reports a finish with no best result, without starting the team.
  if (threads == 0) {
    reportFinished(callback, nullptr);
    return;
  }

  // Each slot receives the one reference its member's best holds, or nullptr.
  std::vector<IResult *> best(static_cast<std::size_t>(threads), nullptr);
  std::atomic<bool> stopFlag{false};

  auto walk = [&](int slot) {
    const Slice slice = work[static_cast<std::size_t>(slot)];
    ResultRef bestRef;
    try {
      IndexVector idx = linearToIndex(parameters, slice.start);
      double position = slice.start;
      for (;;) {
        // Counted before evaluating. For slice [3,6), positions 3, 4 and 5 are evaluated, and the
        // check after 5 sees 6 >= 6 and stops.
        position += 1;
        try {
          ResultRef r(controller->calculate(idx));
          if (r.get() == nullptr) {
            break; // the controller was stopped
          }
          passes_.fetch_add(1, std::memory_order_relaxed);
          if (callback != nullptr) {
            callback->update(r.get());
          }
          progress->addPasses(1);
          // The comparison is strict, so among equal results the one found first is kept.
          if (bestRef.get() == nullptr || *bestRef.get() < *r.get()) {
            // The extra reference is needed because r gives back its own reference at the end of
            // this iteration.
            r.get()->addRef();
            bestRef.reset(r.get());
          }
        } catch (const OptimizerCriticalException &e) {
          notifyError(callback, e.what());
          stopFlag.store(true, std::memory_order_relaxed);
          break;
        } catch (const OptimizerException &e) {
          // An ordinary error costs only this combination; the walk goes on to the next one.
          notifyError(callback, e.what());
        }
        if (stopFlag.load(std::memory_order_relaxed) || !nextCombination(parameters, idx) ||
            position >= slice.end || isStopRequested()) {
          break;
        }
      }
    } catch (const std::exception &e) {
      // Anything else (a broken precondition, a host callback that throws,
      // no memory) ends the whole run; the best so far is still reported.
      notifyError(callback, e.what());
      stopFlag.store(true, std::memory_order_relaxed);
    } catch (...) {
      notifyError(callback, "Unknown error in an optimizer worker thread");
      stopFlag.store(true, std::memory_order_relaxed);
    }
    // This runs after any catch as well, so a slice's best is kept even when its walk ended with
    // an error.
    best[static_cast<std::size_t>(slot)] = bestRef.take();
  };

  // The fork-join phase: one member of the team per slice.
  ThreadTeam team;
  team.run(threads, walk);

  ResultRef overall;
  // Each new overall best takes its own reference, so the slot references can all be dropped
  // below.
  for (IResult *r : best) {
    if (r != nullptr && (overall.get() == nullptr || *overall.get() < *r)) {
      r->addRef();
      overall.reset(r);
    }
  }
  for (IResult *r : best) {
    if (r != nullptr) {
      r->release();
    }
  }
  // overall gives its reference back when internalStart returns, so a callback that keeps the best
  // must add a reference of its own.
  reportFinished(callback, overall.get());
}

} // namespace optimizer
