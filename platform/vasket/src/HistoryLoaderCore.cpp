/*
 * Keeps, per instrument number, a bid source and an optional ask source for one backtest, together
 * with the trading-day figures and the host pointer. addMinuteSource takes a reference on each
 * source it keeps, clear gives them all back, and the destructor calls clear. The destructor is
 * protected, so instances are created by create and destroyed by release.
 */
#include "Vasket/HistoryLoaderCore.h"

namespace Vasket {

bool askMatchesBid(const Marlin::IndicatorBarSource &bid, const Marlin::IndicatorBarSource *ask) {
  if (ask == nullptr) {
    return true;
  }
  if (ask->size() != bid.size()) {
    return false;
  }
  // Only bar times are compared, never prices.
  for (std::size_t i = 0; i < bid.size(); ++i) {
    if (ask->data()[i].time != bid.data()[i].time) {
      return false;
    }
  }
  return true;
}

HistoryLoaderCore *HistoryLoaderCore::create() {
  return new HistoryLoaderCore();
}

void HistoryLoaderCore::release() {
  delete this;
}

HistoryLoaderCore::~HistoryLoaderCore() {
  clear();
}

void HistoryLoaderCore::setTradingDay(int first, int second) {
  first_ = first;
  second_ = second;
}

void HistoryLoaderCore::setHost(VasketHost *host) {
  host_ = host;
}

bool HistoryLoaderCore::addMinuteSource(int instrument, Marlin::IndicatorBarSource *bid,
                                        Marlin::IndicatorBarSource *ask) {
  // Every check runs before anything is stored, so a refused call takes no reference.
  if (instrument < 0 || find(instrument) != nullptr || bid == nullptr || bid->size() == 0 ||
      !askMatchesBid(*bid, ask)) {
    return false;
  }
  sources_.push_back({instrument, bid, ask});
  bid->addRef();
  if (ask != nullptr) {
    ask->addRef();
  }
  return true;
}

const HistoryLoaderCore::Sources *HistoryLoaderCore::find(int instrument) const {
  // A linear scan: lookups grow with the number of instruments.
  for (const Sources &s : sources_) {
    if (s.instrument == instrument) {
      return &s;
    }
  }
  return nullptr;
}

Marlin::IndicatorBarSource *HistoryLoaderCore::getBidSource(int instrument) const {
  const Sources *s = find(instrument);
  return s != nullptr ? s->bid : nullptr;
}

Marlin::IndicatorBarSource *HistoryLoaderCore::getAskSource(int instrument) const {
  const Sources *s = find(instrument);
  return s != nullptr ? s->ask : nullptr;
}

void HistoryLoaderCore::clear() {
  for (const Sources &s : sources_) {
    s.bid->release();
    if (s.ask != nullptr) {
      s.ask->release();
    }
  }
  // After this, find returns null for every number, so the same instruments can be added again.
  sources_.clear();
  host_ = nullptr;
  first_ = second_ = 0;
}

} // namespace Vasket
