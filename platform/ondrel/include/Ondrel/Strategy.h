#pragma once

#include "Marlin/Bars.h"
#include "Marlin/Ledger.h"
#include "Ondrel/Parameters.h"

#include <cstddef>
#include <string>

namespace Ondrel {

// What a running strategy may do on a bar: read its position (signed lots,
// positive long) and send market orders, filled by the backtester at the
// bar's closing prices.
class IOrderSink {
public:
  virtual int position() const = 0;
  virtual double entryPrice() const = 0;
  // The prices orders fill at on this bar: sells and the exit of a long
  // position at the bid, buys and the exit of a short position at the ask.
  virtual double bidPrice() const = 0;
  virtual double askPrice() const = 0;
  // Opens or adds to a position; false when the order is refused (lot
  // limit). A buy against a short position first closes it.
  virtual bool buy(int lots) = 0;
  virtual bool sell(int lots) = 0;
  virtual void closePosition() = 0;

protected:
  ~IOrderSink() = default;
};

// One running instance of a strategy: its state across bars.
//
// Every strategy has onBar, called once per bar. A strategy may also have a
// bar loop (bind and runBars), which the backtester then uses instead: it
// simulates whole runs of bars in one call, reading the bars as columns and
// the indicator lines it shares with every other backtest on the same
// bars, and trading on the ledger directly. Both must decide alike: a run
// of runBars over some bars ends in the same ledger, to the bit, as onBar
// per bar followed by Ledger::tick and Ledger::mark.
class IStrategyLogic {
public:
  virtual ~IStrategyLogic() = default;
  // Called once per bar, after the bar has closed. May throw; the
  // backtester then ends the backtest with the exception's text.
  virtual void onBar(const Marlin::Bar &bar, IOrderSink &orders) = 0;

  // Why this combination of values must not be backtested, or empty. Each
  // value may be acceptable and their combination still not (a crossover of
  // two averages needs the fast one shorter than the slow one). The
  // backtester starts such a backtest but ends it at its first tick with
  // this text as its error, so that it yields no result.
  virtual std::string refusal() const { return {}; }

  // Readies the bar loop for the bars of `source` (the bid bars), the
  // backtest beginning at bar `first`; false when the strategy has none.
  // Called once, before any runBars.
  virtual bool bind(const Marlin::IndicatorBarSource & /*source*/, std::size_t /*first*/) { return false; }
  // Simulates bars [from, to) (from >= first, each run starting where the
  // last one ended): the strategy's orders on each bar, then its tick and
  // mark on the ledger. Does not throw.
  virtual void runBars(Marlin::Ledger & /*ledger*/, std::size_t /*from*/, std::size_t /*to*/) {}
};

class IStrategy {
public:
  virtual const char *getId() const = 0;
  virtual const char *getDescription() const = 0;
  // A new set with the strategy's parameters at their default values;
  // the caller releases it.
  virtual IIndicatorParameters *createParameters() const = 0;
  // A new running instance for these values, or null with `error` set when
  // a value is not acceptable. The values are read during the call only.
  virtual IStrategyLogic *createLogic(const IIndicatorParameters &values, std::string &error) const = 0;
  // Names of the indicators the strategy uses (null-terminated).
  virtual const char *const *getIndicators() const = 0;
  virtual ~IStrategy() = default;
};

// The built-in strategies: "MACross", "RSIReversion", "ChannelBreakout".
IStrategy *createBuiltinStrategy(const std::string &id);
const char *const *builtinStrategyIds();
const char *const *builtinIndicatorNames();

} // namespace Ondrel
