// The built-in strategies. Every indicator is computed incrementally, so a
// bar costs a constant amount of work whatever the periods.
#include "Ondrel/Strategy.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace Ondrel {
namespace {

// ---- indicator building blocks ------------------------------------------

// Sum of the last n values.
class RollingSum {
public:
  explicit RollingSum(int n) : buf_(static_cast<std::size_t>(n), 0.0) {}
  void push(double v) {
    if (count_ == buf_.size()) {
      sum_ -= buf_[pos_];
    } else {
      ++count_;
    }
    buf_[pos_] = v;
    sum_ += v;
    if (++pos_ == buf_.size()) {
      pos_ = 0;
    }
  }
  bool ready() const { return count_ == buf_.size(); }
  double mean() const { return sum_ / static_cast<double>(buf_.size()); }

private:
  std::vector<double> buf_;
  double sum_ = 0;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
};

// Extreme (max when Greater, else min) of the last n values, amortised O(1).
template <bool Greater> class RollingExtreme {
public:
  explicit RollingExtreme(int n) : n_(static_cast<std::size_t>(n)), ring_(static_cast<std::size_t>(n) + 1) {}
  void push(double v) {
    // Drop values the new one dominates, then expired ones.
    while (size_ > 0 && !better(back().value, v)) {
      --size_;
    }
    ring_[(head_ + size_) % ring_.size()] = {index_, v};
    ++size_;
    while (ring_[head_].index + n_ <= index_) {
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
    ++index_;
  }
  bool ready() const { return index_ >= n_; }
  double value() const { return ring_[head_].value; }

private:
  struct Entry {
    std::size_t index = 0;
    double value = 0;
  };
  static bool better(double a, double b) { return Greater ? a > b : a < b; }
  const Entry &back() const { return ring_[(head_ + size_ - 1) % ring_.size()]; }
  std::size_t n_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t index_ = 0;
};

// Wilder's relative strength index.
class Rsi {
public:
  explicit Rsi(int n) : n_(n) {}
  void push(double price) {
    if (!havePrev_) {
      prev_ = price;
      havePrev_ = true;
      return;
    }
    const double change = price - prev_;
    prev_ = price;
    const double gain = change > 0 ? change : 0;
    const double loss = change < 0 ? -change : 0;
    if (seen_ < n_) {
      avgGain_ += gain / n_;
      avgLoss_ += loss / n_;
      ++seen_;
    } else {
      avgGain_ = (avgGain_ * (n_ - 1) + gain) / n_;
      avgLoss_ = (avgLoss_ * (n_ - 1) + loss) / n_;
    }
  }
  bool ready() const { return seen_ >= n_; }
  double value() const {
    if (avgLoss_ <= 0) {
      return avgGain_ > 0 ? 100.0 : 50.0;
    }
    return 100.0 - 100.0 / (1.0 + avgGain_ / avgLoss_);
  }

private:
  int n_;
  int seen_ = 0;
  bool havePrev_ = false;
  double prev_ = 0;
  double avgGain_ = 0;
  double avgLoss_ = 0;
};

// ---- what every built-in strategy has -------------------------------------

class BuiltinStrategy : public IStrategy {
public:
  BuiltinStrategy(const char *id, const char *description, const char *const *indicators)
      : id_(id), description_(description), indicators_(indicators) {}
  const char *getId() const override { return id_; }
  const char *getDescription() const override { return description_; }
  const char *const *getIndicators() const override { return indicators_; }

private:
  const char *id_;
  const char *description_;
  const char *const *indicators_;
};

// ---- reading parameter values -------------------------------------------

class Reader {
public:
  Reader(const IIndicatorParameters &values, std::string &error) : values_(values), error_(error) {}

  bool ok() const { return error_.empty(); }

  // An integer of at least `minimum` and at most `maximum`, within the
  // parameter's own bounds and choices.
  int integer(const char *name, int minimum, int maximum = std::numeric_limits<int>::max()) {
    const IIndicatorParameter *p = find(name, ptInteger);
    if (p == nullptr) {
      return minimum;
    }
    const int v = p->getInteger();
    if (v < minimum || v > maximum || (p->hasLowerBound() && v < p->getLowerBoundInteger()) ||
        (p->hasUpperBound() && v > p->getUpperBoundInteger())) {
      fail(std::string("parameter ") + name + " value " + std::to_string(v) + " is out of range");
    } else if (p->getAlternativesCount() > 0 && !isIntegerAlternative(*p, v)) {
      fail(std::string("parameter ") + name + " value " + std::to_string(v) + " is not one of its choices");
    }
    return v;
  }

  double real(const char *name) {
    const IIndicatorParameter *p = find(name, ptReal);
    if (p == nullptr) {
      return 0;
    }
    const double v = p->getReal();
    if (!std::isfinite(v) || (p->hasLowerBound() && v < p->getLowerBoundReal()) ||
        (p->hasUpperBound() && v > p->getUpperBoundReal())) {
      fail(std::string("parameter ") + name + " value " + std::to_string(v) + " is out of range");
    }
    return v;
  }

  bool boolean(const char *name) {
    const IIndicatorParameter *p = find(name, ptBoolean);
    return p != nullptr && p->getBool();
  }

  // Index of the alternative whose text is the current value.
  int choice(const char *name) {
    const IIndicatorParameter *p = find(name, ptText);
    if (p == nullptr) {
      return 0;
    }
    for (int i = 0; i < p->getAlternativesCount(); ++i) {
      if (std::strcmp(p->getAlternativeText(i), p->getText()) == 0) {
        return i;
      }
    }
    fail(std::string("parameter ") + name + " value '" + p->getText() + "' is not one of its choices");
    return 0;
  }

private:
  const IIndicatorParameter *find(const char *name, int type) {
    const IIndicatorParameter *p = values_.getParameter(name);
    if (p == nullptr) {
      fail(std::string("missing parameter ") + name);
      return nullptr;
    }
    if (p->getType() != type) {
      fail(std::string("parameter ") + name + " has the wrong type");
      return nullptr;
    }
    return p;
  }
  static bool isIntegerAlternative(const IIndicatorParameter &p, int v) {
    for (int i = 0; i < p.getAlternativesCount(); ++i) {
      if (p.getAlternativeInteger(i) == v) {
        return true;
      }
    }
    return false;
  }
  void fail(const std::string &text) {
    if (error_.empty()) {
      error_ = text;
    }
  }
  const IIndicatorParameters &values_;
  std::string &error_;
};

const std::vector<std::pair<std::string, int>> kLots = {{"1 lot", 1}, {"2 lots", 2}, {"5 lots", 5}};

// ---- moving-average crossover -------------------------------------------

enum PriceField { pfClose = 0, pfMedian = 1, pfTypical = 2 };

inline double priceOf(const Marlin::Bar &bar, int field) {
  switch (field) {
  case pfMedian:
    return (bar.high + bar.low) * 0.5;
  case pfTypical:
    return (bar.high + bar.low + bar.close) * (1.0 / 3.0);
  default:
    return bar.close;
  }
}

class MACrossLogic : public IStrategyLogic {
public:
  MACrossLogic(int fast, int slow, bool allowShort, int field, double stopLoss, int lots)
      : fast_(fast), slow_(slow), allowShort_(allowShort), field_(field), stopLoss_(stopLoss), lots_(lots) {}

  void onBar(const Marlin::Bar &bar, IOrderSink &orders) override {
    const double price = priceOf(bar, field_);
    fast_.push(price);
    slow_.push(price);
    const int pos = orders.position();
    if (stopLoss_ > 0 && pos != 0) {
      const double adverse =
          pos > 0 ? orders.entryPrice() - bar.close : (bar.close + bar.spread) - orders.entryPrice();
      if (adverse >= stopLoss_) {
        orders.closePosition();
      }
    }
    if (!slow_.ready() || !fast_.ready()) {
      return;
    }
    const double diff = fast_.mean() - slow_.mean();
    const int signal = diff > 0 ? 1 : (diff < 0 ? -1 : 0);
    if (signal == 0 || signal == lastSignal_) {
      return;
    }
    const bool first = lastSignal_ == 0;
    lastSignal_ = signal;
    if (first) {
      return; // trade crosses only, not the state found at the start
    }
    if (signal > 0) {
      orders.buy(lots_);
    } else if (allowShort_) {
      orders.sell(lots_);
    } else if (orders.position() > 0) {
      orders.closePosition();
    }
  }

private:
  RollingSum fast_;
  RollingSum slow_;
  bool allowShort_;
  int field_;
  double stopLoss_;
  int lots_;
  int lastSignal_ = 0;
};

const char *const kMACrossIndicators[] = {"SMA", nullptr};

class MACross : public BuiltinStrategy {
public:
  MACross()
      : BuiltinStrategy(
            "MACross",
            "Moving-average crossover: long when the fast average crosses above the slow one, short "
            "(when allowed) when it crosses below",
            kMACrossIndicators) {}
  IIndicatorParameters *createParameters() const override {
    IndicatorParameters *p = IndicatorParameters::create();
    p->addInteger("FastPeriod", 10, 1, 500);
    p->addInteger("SlowPeriod", 40);
    p->addBoolean("AllowShort", true);
    p->addText("Price", {{"Close", "Close"}, {"Median", "Median"}, {"Typical", "Typical"}}, 0);
    p->addReal("StopLoss", 0.0, 0.0, 0.05);
    p->addIntegerChoice("Lots", kLots, 0);
    return p;
  }
  IStrategyLogic *createLogic(const IIndicatorParameters &values, std::string &error) const override {
    Reader r(values, error);
    const int fast = r.integer("FastPeriod", 1);
    const int slow = r.integer("SlowPeriod", 1, 100000);
    const bool allowShort = r.boolean("AllowShort");
    const int field = r.choice("Price");
    const double stop = r.real("StopLoss");
    const int lots = r.integer("Lots", 1);
    return r.ok() ? new MACrossLogic(fast, slow, allowShort, field, stop, lots) : nullptr;
  }
};

// ---- RSI reversion --------------------------------------------------------

class RsiLogic : public IStrategyLogic {
public:
  RsiLogic(int period, double oversold, double overbought, bool allowShort, bool exitMiddle)
      : rsi_(period), oversold_(oversold), overbought_(overbought), allowShort_(allowShort),
        exitMiddle_(exitMiddle) {}

  void onBar(const Marlin::Bar &bar, IOrderSink &orders) override {
    rsi_.push(bar.close);
    if (!rsi_.ready()) {
      return;
    }
    const double v = rsi_.value();
    const int pos = orders.position();
    if (v < oversold_ && pos <= 0) {
      orders.buy(1);
    } else if (v > overbought_ && pos >= 0) {
      if (allowShort_) {
        orders.sell(1);
      } else if (pos > 0) {
        orders.closePosition();
      }
    } else if (exitMiddle_ && ((pos > 0 && v >= 50) || (pos < 0 && v <= 50))) {
      orders.closePosition();
    }
  }

private:
  Rsi rsi_;
  double oversold_;
  double overbought_;
  bool allowShort_;
  bool exitMiddle_;
};

const char *const kRsiIndicators[] = {"RSI", nullptr};

class RSIReversion : public BuiltinStrategy {
public:
  RSIReversion()
      : BuiltinStrategy("RSIReversion",
                        "RSI reversion: long below the oversold level, short above the overbought level",
                        kRsiIndicators) {}
  IIndicatorParameters *createParameters() const override {
    IndicatorParameters *p = IndicatorParameters::create();
    p->addInteger("Period", 14, 2, 100);
    p->addReal("Oversold", 30.0, 1.0, 50.0);
    p->addReal("Overbought", 70.0, 50.0, 99.0);
    p->addBoolean("AllowShort", true);
    p->addText("Exit", {{"At the middle line", "Middle"}, {"On the opposite signal", "Opposite"}}, 0);
    return p;
  }
  IStrategyLogic *createLogic(const IIndicatorParameters &values, std::string &error) const override {
    Reader r(values, error);
    const int period = r.integer("Period", 2);
    const double oversold = r.real("Oversold");
    const double overbought = r.real("Overbought");
    const bool allowShort = r.boolean("AllowShort");
    const int exit = r.choice("Exit");
    return r.ok() ? new RsiLogic(period, oversold, overbought, allowShort, exit == 0) : nullptr;
  }
};

// ---- channel breakout -----------------------------------------------------

class ChannelLogic : public IStrategyLogic {
public:
  ChannelLogic(int entry, int exit, bool allowShort, bool fade, int lots)
      : entryHigh_(entry), entryLow_(entry), exitHigh_(exit), exitLow_(exit), allowShort_(allowShort),
        fade_(fade), lots_(lots) {}

  void onBar(const Marlin::Bar &bar, IOrderSink &orders) override {
    // Channels of the bars before this one.
    if (entryHigh_.ready() && exitHigh_.ready()) {
      const int pos = orders.position();
      int direction = 0;
      if (bar.close > entryHigh_.value()) {
        direction = 1;
      } else if (bar.close < entryLow_.value()) {
        direction = -1;
      }
      if (fade_) {
        direction = -direction;
      }
      if (direction > 0 && pos <= 0) {
        orders.buy(lots_);
      } else if (direction < 0 && pos >= 0 && allowShort_) {
        orders.sell(lots_);
      } else if (direction < 0 && pos > 0) {
        orders.closePosition();
      } else if (pos > 0 && (fade_ ? bar.close > exitHigh_.value() : bar.close < exitLow_.value())) {
        orders.closePosition();
      } else if (pos < 0 && (fade_ ? bar.close < exitLow_.value() : bar.close > exitHigh_.value())) {
        orders.closePosition();
      }
    }
    entryHigh_.push(bar.high);
    entryLow_.push(bar.low);
    exitHigh_.push(bar.high);
    exitLow_.push(bar.low);
  }

private:
  RollingExtreme<true> entryHigh_;
  RollingExtreme<false> entryLow_;
  RollingExtreme<true> exitHigh_;
  RollingExtreme<false> exitLow_;
  bool allowShort_;
  bool fade_;
  int lots_;
};

const char *const kChannelIndicators[] = {"Channel", nullptr};

class ChannelBreakout : public BuiltinStrategy {
public:
  ChannelBreakout()
      : BuiltinStrategy(
            "ChannelBreakout",
            "Channel breakout: trades a close beyond the highest high or lowest low of the entry period "
            "(or fades it), exits on the exit-period channel",
            kChannelIndicators) {}
  IIndicatorParameters *createParameters() const override {
    IndicatorParameters *p = IndicatorParameters::create();
    p->addInteger("EntryPeriod", 20, 2, 1000);
    p->addInteger("ExitPeriod", 10);
    p->addBoolean("AllowShort", true);
    p->addText("Mode", {{"Breakout", "Breakout"}, {"Fade", "Fade"}}, 0);
    p->addIntegerChoice("Lots", kLots, 0);
    return p;
  }
  IStrategyLogic *createLogic(const IIndicatorParameters &values, std::string &error) const override {
    Reader r(values, error);
    const int entry = r.integer("EntryPeriod", 2);
    const int exit = r.integer("ExitPeriod", 1, 100000);
    const bool allowShort = r.boolean("AllowShort");
    const int mode = r.choice("Mode");
    const int lots = r.integer("Lots", 1);
    return r.ok() ? new ChannelLogic(entry, exit, allowShort, mode == 1, lots) : nullptr;
  }
};

const char *const kStrategyIds[] = {"MACross", "RSIReversion", "ChannelBreakout", nullptr};
const char *const kIndicatorNames[] = {"SMA", "RSI", "Channel", nullptr};

} // namespace

IStrategy *createBuiltinStrategy(const std::string &id) {
  if (id == "MACross") {
    return new MACross();
  }
  if (id == "RSIReversion") {
    return new RSIReversion();
  }
  if (id == "ChannelBreakout") {
    return new ChannelBreakout();
  }
  return nullptr;
}

const char *const *builtinStrategyIds() {
  return kStrategyIds;
}
const char *const *builtinIndicatorNames() {
  return kIndicatorNames;
}

} // namespace Ondrel
