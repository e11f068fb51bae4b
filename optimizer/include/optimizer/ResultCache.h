#pragma once

#include "optimizer/Interfaces.h"

#include "Hestia/Thread.h"

#include <cstdint>
#include <map>

namespace optimizer {

class IOptimizableParameters;

// Results keyed by the combination's linear number (64 bits). Every
// operation holds the cache's mutex.
class ResultCache : public IResultCache {
public:
  explicit ResultCache(IOptimizableParameters *parameters);
  ~ResultCache() override;
  ResultCache(const ResultCache &) = delete;
  ResultCache &operator=(const ResultCache &) = delete;

  void clear() override;
  int size() override;
  bool contains(const IndexVector &values) override;
  IResult *find(const IndexVector &values) override;
  IResult *insert(const IndexVector &values, IResult *result) override;
  std::uint64_t key(const IndexVector &values) const;

private:
  std::map<std::uint64_t, IResult *> results_;
  IOptimizableParameters *parameters_;
  std::vector<std::uint64_t> places_;
  Hestia::Mutex mutex_;
};

// Results keyed by the index vector itself, for spaces beyond 64 bits.
class SimpleResultCache : public IResultCache {
public:
  explicit SimpleResultCache(IOptimizableParameters *parameters);
  ~SimpleResultCache() override;
  SimpleResultCache(const SimpleResultCache &) = delete;
  SimpleResultCache &operator=(const SimpleResultCache &) = delete;

  void clear() override;
  int size() override;
  bool contains(const IndexVector &values) override;
  IResult *find(const IndexVector &values) override;
  IResult *insert(const IndexVector &values, IResult *result) override;

private:
  std::map<IndexVector, IResult *> results_;
  IOptimizableParameters *parameters_;
  Hestia::Mutex mutex_;
};

class ResultCacheFactory {
public:
  // A SimpleResultCache when the space holds more than 2^64 combinations,
  // else a ResultCache. The caller deletes it.
  static IResultCache *createCache(IOptimizableParameters *parameters);
};

} // namespace optimizer
