// A fixed set of backtests of the built-in strategies, run the way the
// optimizer runs them, whose figures were recorded once and must not move:
// shared by the test that checks them and the program that records them.
#pragma once

#include "Vasket/BacktestRunner.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace golden {

struct Case {
  const char *strategy;
  std::vector<std::pair<const char *, const char *>> values; // parameter name, value as text
  double commission = 0.5;
  double extraSpread = 0;
  int maxLots = 10;
  bool withAsk = false;
  const char *start = nullptr;
};

// Bid bars of every case, and ask bars a little above them.
struct Bars {
  Bars() {
    bid = Marlin::IndicatorBarSource::synthetic({.seed = 2024, .bars = 6000});
    std::vector<Marlin::Bar> a = bid->bars();
    for (Marlin::Bar &b : a) {
      b.open += 0.00013;
      b.high += 0.00013;
      b.low += 0.00013;
      b.close += 0.00013;
    }
    ask = Marlin::IndicatorBarSource::fromBars(std::move(a));
  }
  ~Bars() {
    ask->release();
    bid->release();
  }
  Bars(const Bars &) = delete;
  Bars &operator=(const Bars &) = delete;
  Marlin::IndicatorBarSource *bid;
  Marlin::IndicatorBarSource *ask;
};

inline const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      // 0..11: moving-average crossover
      {"MACross", {{"FastPeriod", "5"}, {"SlowPeriod", "20"}}},
      {"MACross", {{"FastPeriod", "10"}, {"SlowPeriod", "40"}, {"AllowShort", "false"}, {"Price", "Median"},
                   {"Lots", "2"}}},
      {"MACross", {{"FastPeriod", "3"}, {"SlowPeriod", "50"}, {"Price", "Typical"}, {"Lots", "5"}}, 1.5},
      {"MACross", {{"FastPeriod", "8"}, {"SlowPeriod", "30"}, {"StopLoss", "0.002"}}},
      {"MACross", {{"FastPeriod", "8"}, {"SlowPeriod", "30"}, {"StopLoss", "0.002"}}, 0.5, 0.0004},
      {"MACross", {{"FastPeriod", "12"}, {"SlowPeriod", "26"}, {"AllowShort", "false"}, {"StopLoss", "0.001"}},
       0, 0.0002},
      {"MACross", {{"FastPeriod", "6"}, {"SlowPeriod", "18"}, {"Price", "Median"}, {"StopLoss", "0.0015"},
                   {"Lots", "2"}}, 0.5, 0, 10, true},
      {"MACross", {{"FastPeriod", "1"}, {"SlowPeriod", "2"}}, 3},
      {"MACross", {{"FastPeriod", "4"}, {"SlowPeriod", "60"}, {"Lots", "5"}}, 0.5, 0, 3},
      {"MACross", {{"FastPeriod", "9"}, {"SlowPeriod", "21"}}, 0.5, 0, 10, false, "2024-01-02 10:00"},
      {"MACross", {{"FastPeriod", "20"}, {"SlowPeriod", "20"}}},
      {"MACross", {{"FastPeriod", "25"}, {"SlowPeriod", "7"}, {"Lots", "5"}}},
      // 12..16: RSI reversion
      {"RSIReversion", {}},
      {"RSIReversion", {{"Period", "7"}, {"Oversold", "25"}, {"Overbought", "75"}, {"AllowShort", "false"},
                        {"Exit", "Opposite"}}},
      {"RSIReversion", {{"Period", "30"}, {"Oversold", "45"}, {"Overbought", "55"}}, 0.5, 0.0003},
      {"RSIReversion", {{"Period", "2"}, {"Oversold", "10"}, {"Overbought", "90"}}, 0.5, 0, 10, true},
      {"RSIReversion", {{"Period", "50"}, {"Oversold", "48"}, {"Overbought", "52"}, {"Exit", "Opposite"}}},
      // 17..21: channel breakout
      {"ChannelBreakout", {}},
      {"ChannelBreakout", {{"EntryPeriod", "55"}, {"ExitPeriod", "20"}, {"AllowShort", "false"}, {"Lots", "2"}}},
      {"ChannelBreakout", {{"EntryPeriod", "10"}, {"ExitPeriod", "30"}, {"Mode", "Fade"}}, 0.5, 0.0002},
      {"ChannelBreakout", {{"EntryPeriod", "2"}, {"ExitPeriod", "1"}, {"Mode", "Fade"}, {"Lots", "5"}}, 0.5, 0,
       10, true},
      {"ChannelBreakout", {{"EntryPeriod", "300"}, {"ExitPeriod", "150"}}, 0.5, 0, 10, false, "2024-01-03 00:00"},
      // 22..24: stop losses that short positions reach
      {"MACross", {{"FastPeriod", "20"}, {"SlowPeriod", "80"}, {"StopLoss", "0.0008"}}},
      {"MACross", {{"FastPeriod", "20"}, {"SlowPeriod", "80"}, {"StopLoss", "0.0008"}}, 0.5, 0.0004},
      {"MACross", {{"FastPeriod", "15"}, {"SlowPeriod", "60"}, {"StopLoss", "0.0006"}}, 0.5, 0, 10, true},
  };
  return all;
}

// What one backtest gave: the final figures, the number of ticks, the end
// error text, and a hash of the figures and the position read after every
// tick (as a stop condition reads them).
struct Outcome {
  Marlin::StatisticsValues stats;
  int ticks = 0;
  std::string error;
  std::uint64_t trail = 0;
};

inline void setValue(Ondrel::IIndicatorParameter *p, const char *text) {
  switch (p->getType()) {
  case Ondrel::ptBoolean:
    p->setBool(std::strcmp(text, "true") == 0);
    break;
  case Ondrel::ptInteger:
    p->setInteger(std::stoi(text));
    break;
  case Ondrel::ptReal:
    p->setReal(std::stod(text));
    break;
  default:
    p->setText(text);
  }
}

class Hash {
public:
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h_ = (h_ ^ ((v >> (8 * i)) & 0xff)) * 0x100000001b3ull;
    }
  }
  void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
  void add(int v) { add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
  void add(const Marlin::StatisticsValues &s) {
    for (int v : {s.tickSimulated, s.tradeCount, s.profitableTrades, s.lossTrades}) {
      add(v);
    }
    for (double v : {s.maxProfit, s.minProfit, s.totalProfit, s.maxLoss, s.minLoss, s.totalLoss, s.maxEquity,
                     s.minEquity, s.maxFallEquity, s.finalEquity, s.maxBalance, s.minBalance, s.maxFallBalance,
                     s.finalBalance}) {
      add(v);
    }
  }
  std::uint64_t value() const { return h_; }

private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// A started runner for the case.
inline std::unique_ptr<Vasket::BacktestRunner> start(const Case &c, const Bars &bars, std::string &error,
                                                     bool barLoops = true) {
  auto r = std::make_unique<Vasket::BacktestRunner>(-7, 1, 1, false, nullptr, nullptr);
  r->useBarLoops(barLoops);
  if (!r->createAccount("main", "USD", 10000, false, error) ||
      !r->addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, 1000, c.maxLots, c.commission, c.extraSpread,
                        bars.bid, c.withAsk ? bars.ask : nullptr, error)) {
    throw std::runtime_error(error);
  }
  r->free(r->initialize(nullptr, nullptr));
  Ondrel::IStrategy *s = r->getStrategies()->getStrategy(c.strategy);
  Ondrel::IIndicatorParameters *values = s->createParameters();
  for (const auto &[name, text] : c.values) {
    Ondrel::IIndicatorParameter *p = values->getParameter(name);
    if (p == nullptr) {
      values->release();
      throw std::runtime_error(std::string("no parameter ") + name);
    }
    setValue(p, text);
  }
  if (!r->startBacktester(s, c.start, values, false, error)) {
    return nullptr;
  }
  return r;
}

// How a case is run to its end.
enum class Mode {
  Ticks,         // simulateTick until it ends, reading nothing in between
  ObservedTicks, // the same, reading the figures and the position after every tick
  BarByBar,      // as ObservedTicks, with the strategy called per bar (onBar)
  Runs,          // simulateTicks in runs of uneven length
};

inline Outcome run(const Case &c, const Bars &bars, Mode mode) {
  Outcome out;
  auto r = start(c, bars, out.error, mode != Mode::BarByBar);
  if (r == nullptr) {
    return out;
  }
  Hash trail;
  const bool observe = mode == Mode::ObservedTicks || mode == Mode::BarByBar;
  if (mode == Mode::Runs) {
    static const std::size_t lengths[] = {1, 7, 4096, 3, 1000, 64};
    for (std::size_t k = 0;; ++k) {
      const std::size_t want = lengths[k % std::size(lengths)];
      const std::size_t got = r->simulateTicks(want, out.error);
      out.ticks += static_cast<int>(got);
      if (got < want) {
        break;
      }
    }
  } else {
    while (r->simulateTick(out.error)) {
      ++out.ticks;
      if (observe) {
        trail.add(r->statistics());
        trail.add(r->position());
      }
    }
  }
  out.stats = r->statistics();
  out.trail = observe ? trail.value() : 0;
  return out;
}

} // namespace golden
