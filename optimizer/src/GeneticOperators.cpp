/*
 * Supplies the seed and the gene operators the genetic search breeds with: a mutation that moves
 * each index by a random step scaled by the parameter's highest index and the mutation level, a
 * crossover that pulls two differing genes to their midpoint, and one that swaps every
 * even-indexed gene. All three work in place on index vectors.
 */
#include "optimizer/GeneticOperators.h"
#include "Random.h"
#include "optimizer/OptimizableParameters.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace optimizer {

std::uint32_t SeedSource::now() const {
  // A fixed seed is returned unchanged; otherwise the wall clock in whole seconds is used, so
  // objects made within the same second get the same seed.
  if (fixed_) {
    return *fixed_;
  }
  return static_cast<std::uint32_t>(std::time(nullptr));
}

struct SimpleMutation::Generators {
  explicit Generators(std::uint32_t seed)
      : sign(Engine(seed), IntDistribution(0, 1)), magnitude(Engine(seed), RealDistribution(0.0, 1.0)) {}
  IntGenerator sign;
  RealGenerator magnitude;
};

SimpleMutation::SimpleMutation(IOptimizableParameters *parameters, double level, SeedSource seeds)
    : parameters_(parameters), level_(level), count_(parameters != nullptr ? parameters->size() : 0),
      seeds_(seeds) {
  for (int i = 0; i < count_; ++i) {
    // Highest index of the parameter, raised to at least 1 so the step formula always has a range
    // to scale.
    int range = static_cast<int>(parameters_->getParameter(i)->combinationsCount()) - 1;
    if (range < 1) {
      range = 1;
    }
    range_.push_back(range);
  }
  generators_ = std::make_unique<Generators>(seeds_.now());
}

SimpleMutation::~SimpleMutation() = default;

std::uint32_t SimpleMutation::mutateGene(std::uint32_t gene, int range, double level, int sign, double u) {
  // u lies in [0,1); the product is floored and then raised to 1, so every mutation moves the
  // gene: range 9, level 0.5 and u 0.6 give floor(2.7) = 2.
  long long step = static_cast<long long>(std::floor(u * range * level));
  if (step < 1) {
    step = 1;
  }
  if (sign != 0) {
    step = -step;
  }
  long long v = static_cast<long long>(gene) + step;
  // Below zero the value reflects off zero (1 - 3 gives 2); above range it wraps back by range (2
  // + 4 with range 5 gives 1); the clamp catches steps larger than the whole range.
  if (v < 0) {
    v = -v;
  } else if (v > range) {
    v = v - range;
  }
  return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, range));
}

void SimpleMutation::apply(IndexVector &genes) {
  const std::size_t n = std::min(genes.size(), static_cast<std::size_t>(count_));
  for (std::size_t i = 0; i < n; ++i) {
    const int s = generators_->sign();
    const double u = generators_->magnitude();
    genes[i] = mutateGene(genes[i], range_[i], level_, s, u);
  }
}

IMutationFunc *SimpleMutation::clone() {
  return new SimpleMutation(parameters_, level_, seeds_);
}

CrossoverAverage::CrossoverAverage(IOptimizableParameters *parameters)
    : parameters_(parameters), count_(parameters != nullptr ? parameters->size() : 0) {}

void CrossoverAverage::apply(IndexVector &a, IndexVector &b) {
  const std::size_t n = std::min({a.size(), b.size(), static_cast<std::size_t>(count_)});
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) {
      continue;
    }
    const std::uint32_t lo = std::min(a[i], b[i]);
    const std::uint32_t hi = std::max(a[i], b[i]);
    // Genes one apart give d = 0 and stay as they are; 3 and 8 give d = 2, so both become 5.
    const std::uint32_t d = (hi - lo) / 2;
    if (d >= 1) {
      a[i] = b[i] = lo + d;
    }
  }
}

void CrossoverNormalMerge::apply(IndexVector &a, IndexVector &b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); i += 2) {
    std::swap(a[i], b[i]);
  }
}

} // namespace optimizer
