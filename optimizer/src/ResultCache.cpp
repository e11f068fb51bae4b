#include "optimizer/ResultCache.h"
#include "optimizer/Exceptions.h"
#include "optimizer/OptimizableParameters.h"

#include <cmath>
#include <mutex>

namespace optimizer {

ResultCache::ResultCache(IOptimizableParameters *parameters) : parameters_(parameters) {
  assertCondition(parameters != nullptr);
  std::uint64_t place = 1;
  for (int i = 0; i < parameters->size(); ++i) {
    places_.push_back(place);
    place *= parameters->getParameter(i)->combinationsCount();
  }
}

ResultCache::~ResultCache() {
  clear();
}

std::uint64_t ResultCache::key(const IndexVector &values) const {
  assertCondition(values.size() == places_.size());
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    k += values[i] * places_[i];
  }
  return k;
}

void ResultCache::clear() {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  for (auto &[k, r] : results_) {
    r->release();
  }
  results_.clear();
}

int ResultCache::size() {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  return static_cast<int>(results_.size());
}

bool ResultCache::contains(const IndexVector &values) {
  const std::uint64_t k = key(values);
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  return results_.count(k) != 0;
}

IResult *ResultCache::find(const IndexVector &values) {
  const std::uint64_t k = key(values);
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  auto it = results_.find(k);
  if (it == results_.end()) {
    return nullptr;
  }
  it->second->addRef();
  return it->second;
}

IResult *ResultCache::insert(const IndexVector &values, IResult *result) {
  assertCondition(result != nullptr);
  const std::uint64_t k = key(values);
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  auto [it, added] = results_.emplace(k, result);
  it->second->addRef();
  return it->second;
}

SimpleResultCache::SimpleResultCache(IOptimizableParameters *parameters) : parameters_(parameters) {}

SimpleResultCache::~SimpleResultCache() {
  clear();
}

void SimpleResultCache::clear() {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  for (auto &[k, r] : results_) {
    r->release();
  }
  results_.clear();
}

int SimpleResultCache::size() {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  return static_cast<int>(results_.size());
}

bool SimpleResultCache::contains(const IndexVector &values) {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  return results_.count(values) != 0;
}

IResult *SimpleResultCache::find(const IndexVector &values) {
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  auto it = results_.find(values);
  if (it == results_.end()) {
    return nullptr;
  }
  it->second->addRef();
  return it->second;
}

IResult *SimpleResultCache::insert(const IndexVector &values, IResult *result) {
  assertCondition(result != nullptr);
  std::lock_guard<Hestia::Mutex> lock(mutex_);
  auto [it, added] = results_.emplace(values, result);
  it->second->addRef();
  return it->second;
}

IResultCache *ResultCacheFactory::createCache(IOptimizableParameters *parameters) {
  // 2^64 as a double.
  if (totalCombinations(parameters) > 18446744073709551616.0) {
    return new SimpleResultCache(parameters);
  }
  return new ResultCache(parameters);
}

} // namespace optimizer
