#pragma once

#include "optimizer/Interfaces.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace optimizer {

class IOptimizableParameters;

// Where the genetic search takes its random seeds from: the calendar clock
// (seconds since 1970, read when a generator is made), or a fixed value that
// stands in for every clock reading, so that a run can be repeated exactly.
// MT19937 and Boost's distributions give the same numbers on every machine.
class SeedSource {
public:
  SeedSource() = default;
  explicit SeedSource(std::uint32_t fixed) : fixed_(fixed) {}
  static SeedSource clock() { return SeedSource(); }
  std::uint32_t now() const;
  bool isFixed() const { return fixed_.has_value(); }

private:
  std::optional<std::uint32_t> fixed_;
};

// Changes a chromosome (an index vector) in place.
class IMutationFunc {
public:
  virtual ~IMutationFunc() = default;
  virtual void apply(IndexVector &genes) = 0;
  // A new operator with its own random state.
  virtual IMutationFunc *clone() = 0;
};

// Mixes two chromosomes in place.
class ICrossoverFunc {
public:
  virtual ~ICrossoverFunc() = default;
  virtual void apply(IndexVector &a, IndexVector &b) = 0;
  virtual ICrossoverFunc *clone() = 0;
};

// Moves every gene by at least one value index, up to range x level, in a
// random direction; a move past either end is reflected back into range.
// The sign and the magnitude generators are both seeded from the seed
// source, so clones made from the clock within one second (or with a fixed
// seed) draw the same numbers.
class SimpleMutation : public IMutationFunc {
public:
  SimpleMutation(IOptimizableParameters *parameters, double level, SeedSource seeds = SeedSource::clock());
  ~SimpleMutation() override;
  SimpleMutation(const SimpleMutation &) = delete;
  SimpleMutation &operator=(const SimpleMutation &) = delete;

  void apply(IndexVector &genes) override;
  IMutationFunc *clone() override;

  // One gene's move within [0, range] (range: the gene's largest value
  // index): sign is the sign generator's draw (0: up), u the magnitude
  // generator's draw in [0, 1).
  static std::uint32_t mutateGene(std::uint32_t gene, int range, double level, int sign, double u);

private:
  struct Generators;

  IOptimizableParameters *parameters_;
  std::vector<int> range_;
  double level_;
  int count_;
  SeedSource seeds_;
  std::unique_ptr<Generators> generators_;
};

// Both children take the lower midpoint of every pair of genes that lie at
// least two indexes apart; neighbouring and equal genes stay.
class CrossoverAverage : public ICrossoverFunc {
public:
  explicit CrossoverAverage(IOptimizableParameters *parameters);
  void apply(IndexVector &a, IndexVector &b) override;
  ICrossoverFunc *clone() override { return new CrossoverAverage(parameters_); }

private:
  IOptimizableParameters *parameters_;
  int count_;
};

// Swaps the genes 0, 2, 4, ... of the two chromosomes.
class CrossoverNormalMerge : public ICrossoverFunc {
public:
  void apply(IndexVector &a, IndexVector &b) override;
  ICrossoverFunc *clone() override { return new CrossoverNormalMerge(); }
};

} // namespace optimizer
