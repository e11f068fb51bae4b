#pragma once

#include "Marlin/Bars.h"
#include "Ondrel/Parameters.h"

#include <string>

namespace Ondrel {

// What a running strategy may do on a bar: read its position (signed lots,
// positive long) and send market orders, filled by the backtester at the
// bar's closing prices.
class IOrderSink {
public:
  virtual int position() const = 0;
  virtual double entryPrice() const = 0;
  // Opens or adds to a position; false when the order is refused (lot
  // limit). A buy against a short position first closes it.
  virtual bool buy(int lots) = 0;
  virtual bool sell(int lots) = 0;
  virtual void closePosition() = 0;

protected:
  ~IOrderSink() = default;
};

// One running instance of a strategy: its state across bars.
class IStrategyLogic {
public:
  virtual ~IStrategyLogic() = default;
  // Called once per bar, after the bar has closed. May throw; the
  // backtester then ends the backtest with the exception's text.
  virtual void onBar(const Marlin::Bar &bar, IOrderSink &orders) = 0;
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
