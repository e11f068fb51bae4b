#pragma once

#include "optimizer/Interfaces.h"

#include "Hestia/Thread.h"

#include <cstdint>
#include <map>

namespace optimizer {

class IOptimizableParameters;

// Results under a key, each holding one reference of its own (given back by
// clear and on destruction). Every operation holds the map's mutex.
template <typename Key> class LockedResultMap {
public:
  LockedResultMap() = default;
  ~LockedResultMap();
  LockedResultMap(const LockedResultMap &) = delete;
  LockedResultMap &operator=(const LockedResultMap &) = delete;

  void clear();
  int size();
  bool contains(const Key &key);
  // The stored result with a new reference, or null.
  IResult *find(const Key &key);
  // As IResultCache::insert.
  IResult *insert(const Key &key, IResult *result);

private:
  std::map<Key, IResult *> results_;
  Hestia::Mutex mutex_;
};

// A cache over a LockedResultMap; Derived::key turns an index vector into the
// map's key.
template <typename Derived, typename Key> class KeyedResultCache : public IResultCache {
public:
  void clear() override { results_.clear(); }
  int size() override { return results_.size(); }
  bool contains(const IndexVector &values) override { return results_.contains(keyOf(values)); }
  IResult *find(const IndexVector &values) override { return results_.find(keyOf(values)); }
  IResult *insert(const IndexVector &values, IResult *result) override {
    return results_.insert(keyOf(values), result);
  }

private:
  decltype(auto) keyOf(const IndexVector &values) const {
    return static_cast<const Derived *>(this)->key(values);
  }
  LockedResultMap<Key> results_;
};

// Results keyed by the combination's linear number (64 bits).
class ResultCache : public KeyedResultCache<ResultCache, std::uint64_t> {
public:
  explicit ResultCache(IOptimizableParameters *parameters);
  ResultCache(const ResultCache &) = delete;
  ResultCache &operator=(const ResultCache &) = delete;
  std::uint64_t key(const IndexVector &values) const;

private:
  std::vector<std::uint64_t> places_;
};

// Results keyed by the index vector itself, for spaces beyond 64 bits.
class SimpleResultCache : public KeyedResultCache<SimpleResultCache, IndexVector> {
public:
  explicit SimpleResultCache(IOptimizableParameters *parameters);
  SimpleResultCache(const SimpleResultCache &) = delete;
  SimpleResultCache &operator=(const SimpleResultCache &) = delete;
  const IndexVector &key(const IndexVector &values) const { return values; }
};

class ResultCacheFactory {
public:
  // A SimpleResultCache when the space holds more than 2^64 combinations,
  // else a ResultCache. The caller deletes it.
  static IResultCache *createCache(IOptimizableParameters *parameters);
};

} // namespace optimizer
