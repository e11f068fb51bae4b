#pragma once

#include "optimizer/BaseOptimizer.h"

#include <atomic>
#include <vector>

namespace optimizer {

// Evaluates every combination once: the linear numbers are cut into one
// contiguous slice per worker thread, each thread walks its slice
// in odometer order keeping its own best, and the per-thread winners are
// compared in slice order at the end (ties keep the earlier combination).
class ExhaustiveOptimizer : public BaseOptimizer {
public:
  static ExhaustiveOptimizer *create();
  // As on a machine with `processors` processors: the agents count's default
  // and upper limit follow from it (useful to run more agents than cores).
  static ExhaustiveOptimizer *create(unsigned processors);
  ExhaustiveOptimizer(const ExhaustiveOptimizer &other);
  ExhaustiveOptimizer &operator=(const ExhaustiveOptimizer &other);

  void release() override;
  // The number of combinations evaluated by the last run (so far, while it
  // runs).
  double getPassesNumber() const override { return passes_.load(std::memory_order_relaxed); }

  // Restricts the next run to the linear combination numbers [first, end)
  // (clamped to the space), so that several processes can share one space;
  // the default is the whole space. False while running or for an empty or
  // negative range.
  bool setCombinationRange(double first, double end);
  // Back to the whole space (false while running).
  bool clearCombinationRange();

  struct Slice {
    double start;
    double end;
  };
  // The slices of a run over `total` combinations with `agents` agents.
  static std::vector<Slice> slices(double total, int agents);
  // The same over the linear numbers [first, end).
  static std::vector<Slice> slices(double first, double end, int agents);

private:
  explicit ExhaustiveOptimizer(unsigned processors);
  ~ExhaustiveOptimizer() override;
  void internalStart(IOptimizerController *controller, IOptimizerCallback *callback) override;

  std::atomic<double> passes_{0};
  double rangeFirst_ = 0;
  double rangeEnd_ = -1; // negative: the whole space
};

} // namespace optimizer
