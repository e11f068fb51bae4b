#pragma once

#include "Marlin/Bars.h"

#include <vector>

namespace Vasket {

class VasketHost;

// The part of a host's history loader that is filled for one backtest: the
// two trading-day figures, the runner it serves (through its VasketHost)
// and the minute bars of each instrument by number. A loader owns one and
// hands it out; clear() readies it for the next backtest.
class HistoryLoaderCore {
public:
  static HistoryLoaderCore *create();
  virtual void release();

  virtual void setTradingDay(int first, int second);
  virtual void setHost(VasketHost *host);
  // instrument: 0 or more and not given before; bid: at least one bar;
  // ask: optional, with the bid's bar times. Holds a reference to each
  // source. False (and nothing kept) otherwise.
  virtual bool addMinuteSource(int instrument, Marlin::IndicatorBarSource *bid,
                               Marlin::IndicatorBarSource *ask);

  int tradingDayFirst() const { return first_; }
  int tradingDaySecond() const { return second_; }
  VasketHost *getHost() const { return host_; }
  // The sources of an instrument, or null.
  Marlin::IndicatorBarSource *getBidSource(int instrument) const;
  Marlin::IndicatorBarSource *getAskSource(int instrument) const;
  // Gives every source back and forgets the host and the figures.
  void clear();

  HistoryLoaderCore(const HistoryLoaderCore &) = delete;
  HistoryLoaderCore &operator=(const HistoryLoaderCore &) = delete;

protected:
  HistoryLoaderCore() = default;
  virtual ~HistoryLoaderCore();

private:
  struct Sources {
    int instrument;
    Marlin::IndicatorBarSource *bid;
    Marlin::IndicatorBarSource *ask;
  };
  const Sources *find(int instrument) const;

  int first_ = 0;
  int second_ = 0;
  VasketHost *host_ = nullptr;
  std::vector<Sources> sources_;
};

// Whether `ask` can stand beside `bid` as its ask bars: the same number of
// bars at the same times (a null ask always can).
bool askMatchesBid(const Marlin::IndicatorBarSource &bid, const Marlin::IndicatorBarSource *ask);

} // namespace Vasket
