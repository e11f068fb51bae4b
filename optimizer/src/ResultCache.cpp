#include "optimizer/ResultCache.h"
#include "optimizer/Exceptions.h"
#include "optimizer/OptimizableParameters.h"

#include <mutex>

namespace optimizer {

template <typename Key> LockedResultMap<Key>::~LockedResultMap() {
  clear();
}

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
  it->second->addRef();
  return it->second;
}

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

IResultCache *ResultCacheFactory::createCache(IOptimizableParameters *parameters) {
  // 2^64 as a double.
  if (totalCombinations(parameters) > 18446744073709551616.0) {
    return new SimpleResultCache(parameters);
  }
  return new ResultCache(parameters);
}

} // namespace optimizer
