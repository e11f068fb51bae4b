/*
 * Stores backtest results by parameter combination behind a mutex and hands a counted reference to
 * every caller that receives one. LockedResultMap is instantiated for two key kinds: a 64-bit
 * number and the index vector itself. ResultCache turns an index vector into a mixed-radix number
 * from per-parameter place values. The factory picks SimpleResultCache when the space holds more
 * than 2^64 combinations, because those numbers would no longer fit.
 */
#include "optimizer/ResultCache.h"
#include "optimizer/Exceptions.h"
#include "optimizer/OptimizableParameters.h"

#include <mutex>

namespace optimizer {

template <typename Key> LockedResultMap<Key>::~LockedResultMap() {
  clear();
}

// Drops the map's own reference to each result, so a result that a caller still holds stays alive.
template <typename Key> void LockedResultMap<Key>::clear() {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  for (auto &[k, r] : results_) {
    r->release();
  }
  results_.clear();
}

template <typename Key> int LockedResultMap<Key>::size() {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  return static_cast<int>(results_.size());
}

template <typename Key> bool LockedResultMap<Key>::contains(const Key &key) {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  return results_.count(key) != 0;
}

template <typename Key> IResult *LockedResultMap<Key>::find(const Key &key) {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  auto it = results_.find(key);
  if (it == results_.end()) {
    return nullptr;
  }
  // The caller receives a reference of its own and must release it.
  it->second->addRef();
  return it->second;
}

// An existing key keeps its earlier result, and the given one is not stored. In both cases the
// returned result gains one reference, which becomes the map's own when the result was newly
// added.
template <typename Key> IResult *LockedResultMap<Key>::insert(const Key &key, IResult *result) {
  assertCondition(result != nullptr);
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  auto [it, added] = results_.emplace(key, result);
  it->second->addRef();
  return it->second;
}

template class LockedResultMap<std::uint64_t>;
template class LockedResultMap<IndexVector>;

ResultCache::ResultCache(IOptimizableParameters *parameters) {
  assertCondition(parameters != nullptr);
  // With counts 3 and 5 the places are {1, 3}, so {2, 4} keys to 2 + 4 * 3 = 14. The product after
  // the last parameter is never stored, so a total of exactly 2^64 that wraps to zero is harmless.
  std::uint64_t place = 1;
  for (int i = 0; i < parameters->size(); ++i) {
    places_.push_back(place);
    place *= parameters->getParameter(i)->combinationsCount();
  }
}

std::uint64_t ResultCache::key(const IndexVector &values) const {
  assertCondition(values.size() == places_.size());
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    k += values[i] * places_[i];
  }
  return k;
}

SimpleResultCache::SimpleResultCache(IOptimizableParameters *) {}

namespace {

// Whether the space holds more than 2^64 combinations, counted exactly: as a
// double, a total a little above 2^64 rounds down to it.
bool exceeds64Bits(IOptimizableParameters *parameters) {
  assertCondition(parameters != nullptr);
  // With no parameters ResultCache has no places, and every key is 0.
  if (parameters->size() == 0) {
    return false;
  }
  constexpr unsigned __int128 limit = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 total = 1;
  for (int i = 0; i < parameters->size(); ++i) {
    // Counts stay below 2^32, so the product of a total up to 2^64 and one
    // more count fits in 128 bits.
    total *= parameters->getParameter(i)->combinationsCount();
    // Returning at once keeps the next multiplication within 128 bits. A total of exactly 2^64
    // still fits, since its keys run from 0 to 2^64 - 1.
    if (total > limit) {
      return true;
    }
  }
  return false;
}

} // namespace

IResultCache *ResultCacheFactory::createCache(IOptimizableParameters *parameters) {
  if (exceeds64Bits(parameters)) {
    return new SimpleResultCache(parameters);
  }
  return new ResultCache(parameters);
}

} // namespace optimizer
