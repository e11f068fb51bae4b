// The built-in strategies. Every indicator is computed incrementally, so a
// bar costs a constant amount of work whatever the periods.
#include "Ondrel/Strategy.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Ondrel {
namespace {

// ---- indicator building blocks ------------------------------------------

// Sum of the last n values.
class RollingSum {
public:
  // n is the window length; the buffer starts at zeros, but the sum counts only values actually
  // pushed.
  explicit RollingSum(int n) : buf_(static_cast<std::size_t>(n), 0.0) {}
  void push(double v) {
    // Once the window is full, the oldest value at pos_ is subtracted before being overwritten.
    // For example, with n = 3 and pushes 1, 2, 3, the sum is 6; pushing 4 subtracts 1 and adds 4,
    // giving 9 and a mean of 3.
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
  // Divides by the window length even before ready(), so an early mean is a partial sum over n.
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
  // A monotonic deque in a ring of n + 1 slots: after a push and before expiry it can hold entries
  // of indices index_ - n through index_, which is n + 1 entries.
  explicit RollingExtreme(int n) : n_(static_cast<std::size_t>(n)), ring_(static_cast<std::size_t>(n) + 1) {}
  void push(double v) {
    // Drop values the new one dominates, then expired ones.
    while (size_ > 0 && !better(back().value, v)) {
      --size_;
    }
    // Equal values are dropped too, so the newest of equal values is kept. For example, a maximum
    // with n = 3 and pushes 5, 3, 4 holds [5, 4]; pushing 2 gives [5, 4, 2], then 5 (index 0)
    // expires, and the value is 4.
    ring_[(head_ + size_) % ring_.size()] = {index_, v};
    ++size_;
    // The head is the oldest survivor; it expires once it is n or more pushes old.
    while (ring_[head_].index + n_ <= index_) {
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
    ++index_;
  }
  // True once n values have been pushed.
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
    // The first price only seeds prev_; averages start with the second price, so ready() needs n +
    // 1 prices.
    if (!havePrev_) {
      prev_ = price;
      havePrev_ = true;
      return;
    }
    const double change = price - prev_;
    prev_ = price;
    const double gain = change > 0 ? change : 0;
    const double loss = change < 0 ? -change : 0;
    // The first n changes build simple averages of gain and loss; after that, Wilder smoothing
    // weights the new change by 1/n.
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
    // With no average loss the index is 100 if there were gains and 50 if prices were flat.
    // Otherwise, for example, avgGain 2 and avgLoss 1 give 100 - 100 / 3, about 66.67.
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

// ---- indicator lines shared through the bar source -------------------------
//
// Each line is what the incremental indicator above gives bar by bar when
// the backtest starts at bar `first`, computed by the same arithmetic in the
// same order, so that a backtest reading the line decides exactly as one
// that runs the indicator itself. The key names everything a line depends
// on besides the bars.

enum PriceField { pfClose = 0, pfMedian = 1, pfTypical = 2 };

// The field numbers follow the order of the "Price" alternatives (Close, Median, Typical); any
// other value falls back to the close.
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

// Must use the same expressions as the Bar overload, so a line and onBar give identical prices to
// the bit.
inline double priceOf(const Marlin::BarColumns &c, std::size_t i, int field) {
  switch (field) {
  case pfMedian:
    return (c.high[i] + c.low[i]) * 0.5;
  case pfTypical:
    return (c.high[i] + c.low[i] + c.close[i]) * (1.0 / 3.0);
  default:
    return c.close[i];
  }
}

// For example, a 20-bar average of median prices starting at bar 0 is keyed "SMA/1/20/0". Lines
// that use only one number pass 0 as the second.
std::string lineKey(const char *name, long a, long b, std::size_t first) {
  return std::string(name) + "/" + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(first);
}

// The simple moving average of `period` prices (RollingSum's mean), from
// bar first + period - 1 on.
Marlin::SeriesPtr averageLine(const Marlin::IndicatorBarSource &src, int field, int period, std::size_t first) {
  return src.series(lineKey("SMA", field, period, first), [&](Marlin::Series &out) {
    const Marlin::BarColumns &c = src.columns();
    const std::size_t n = static_cast<std::size_t>(period);
    const double divisor = static_cast<double>(n);
    double sum = 0;
    // Bars before first are not written. The subtract-then-add order matches RollingSum::push, so
    // sums agree bit for bit; before bar first + period - 1 the value is a partial sum divided by
    // period, which the strategies do not read.
    for (std::size_t i = first; i < c.size; ++i) {
      if (i - first >= n) {
        sum -= priceOf(c, i - n, field);
      }
      sum += priceOf(c, i, field);
      out[i] = sum / divisor;
    }
  });
}

// Wilder's RSI of the closes, from bar first + period on.
Marlin::SeriesPtr rsiLine(const Marlin::IndicatorBarSource &src, int period, std::size_t first) {
  return src.series(lineKey("RSI", period, 0, first), [&](Marlin::Series &out) {
    const Marlin::BarColumns &c = src.columns();
    Rsi rsi(period);
    for (std::size_t i = first; i < c.size; ++i) {
      rsi.push(c.close[i]);
      // 0 until the RSI is ready at bar first + period, which is the value RsiLogic::bind uses for
      // ready_.
      out[i] = rsi.ready() ? rsi.value() : 0;
    }
  });
}

// The highest high (Greater) or lowest low of the `period` bars before each
// bar, from bar first + period on.
template <bool Greater>
Marlin::SeriesPtr channelLine(const Marlin::IndicatorBarSource &src, int period, std::size_t first) {
  return src.series(lineKey(Greater ? "HIGH" : "LOW", period, 0, first), [&](Marlin::Series &out) {
    const Marlin::BarColumns &c = src.columns();
    const double *values = Greater ? c.high : c.low;
    RollingExtreme<Greater> extreme(period);
    // The value is taken before bar i is pushed, as ChannelLogic::onBar reads its channels before
    // pushing, so bar i is compared with the period bars before it.
    for (std::size_t i = first; i < c.size; ++i) {
      out[i] = extreme.ready() ? extreme.value() : 0;
      extreme.push(values[i]);
    }
  });
}

// ---- what every built-in strategy has -------------------------------------

class BuiltinStrategy : public IStrategy {
public:
  // The pointers are kept as given; the strategies here pass string literals and static arrays.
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
  // Accumulates only the first problem in the caller's error string; ok() is true only while that
  // string is empty, so it must start empty.
  Reader(const IIndicatorParameters &values, std::string &error) : values_(values), error_(error) {}

  bool ok() const { return error_.empty(); }

  // An integer of at least `minimum` and at most `maximum`, within the
  // parameter's own bounds and choices.
  int integer(const char *name, int minimum, int maximum = std::numeric_limits<int>::max()) {
    // A missing or mistyped parameter has already recorded an error, so the returned minimum is
    // never used to build a logic.
    const IIndicatorParameter *p = find(name, ptInteger);
    if (p == nullptr) {
      return minimum;
    }
    const int v = p->getInteger();
    // Both the caller's own limits and the parameter's declared bounds apply; for MACross,
    // FastPeriod must lie within [1, 500] and SlowPeriod within [1, 100000].
    if (v < minimum || v > maximum || (p->hasLowerBound() && v < p->getLowerBoundInteger()) ||
        (p->hasUpperBound() && v > p->getUpperBoundInteger())) {
      fail(std::string("parameter ") + name + " value " + std::to_string(v) + " is out of range");
    } else if (p->getAlternativesCount() > 0 && !isIntegerAlternative(*p, v)) {
      fail(std::string("parameter ") + name + " value " + std::to_string(v) + " is not one of its choices");
    }
    return v;
  }

  // NaN and infinities are refused even when the parameter has no bounds.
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

  // Missing or mistyped records an error; the result is then false.
  bool boolean(const char *name) {
    const IIndicatorParameter *p = find(name, ptBoolean);
    return p != nullptr && p->getBool();
  }

  // Index of the alternative whose text is the current value.
  int choice(const char *name) {
    // The result is the position of the alternative, not its text, and callers map positions to
    // settings, so the order of the alternatives in createParameters matters.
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
  // Looks up by name and checks the type tag, recording which of the two failed.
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
  // Later failures are ignored, so the error text names the first parameter that failed.
  void fail(const std::string &text) {
    if (error_.empty()) {
      error_ = text;
    }
  }
  const IIndicatorParameters &values_;
  std::string &error_;
};

// Lot choices shared by MACross and ChannelBreakout.
const std::vector<std::pair<std::string, int>> kLots = {{"1 lot", 1}, {"2 lots", 2}, {"5 lots", 5}};

// ---- moving-average crossover -------------------------------------------

class MACrossLogic : public IStrategyLogic {
public:
  // fast_ and slow_ are RollingSum windows for onBar; fastPeriod_ and slowPeriod_ keep the lengths
  // for refusal and bind.
  MACrossLogic(int fast, int slow, bool allowShort, int field, double stopLoss, int lots)
      : fast_(fast), slow_(slow), fastPeriod_(fast), slowPeriod_(slow), allowShort_(allowShort), field_(field),
        stopLoss_(stopLoss), lots_(lots) {}

  // The values pass createLogic individually; only their combination is checked here, so the
  // backtest starts and is then ended with this text.
  std::string refusal() const override {
    if (fastPeriod_ >= slowPeriod_) {
      return "FastPeriod (" + std::to_string(fastPeriod_) + ") must be below SlowPeriod (" +
             std::to_string(slowPeriod_) + ")";
    }
    return {};
  }

  // The order of steps is shared by onBar and loopWithStop so that both paths decide alike: push
  // prices, apply the stop, then act on a cross.
  void onBar(const Marlin::Bar &bar, IOrderSink &orders) override {
    const double price = priceOf(bar, field_);
    fast_.push(price);
    slow_.push(price);
    // The stop applies from the first bar, before either average is ready, to any open position.
    if (stopLoss_ > 0 && orders.position() != 0) {
      const double adverse = stopDistance(orders.position(), orders.entryPrice(), orders.bidPrice(),
                                          orders.askPrice());
      if (adverse >= stopLoss_) {
        orders.closePosition();
      }
    }
    if (!slow_.ready() || !fast_.ready()) {
      return;
    }
    // Equal averages give 0, which never trades and leaves lastSignal_ unchanged.
    const int signal = crossSignal(fast_.mean(), slow_.mean());
    if (signal == 0 || signal == lastSignal_) {
      return;
    }
    // The first non-zero signal only records which side the fast average starts on.
    const bool first = lastSignal_ == 0;
    lastSignal_ = signal;
    if (first) {
      return; // trade crosses only, not the state found at the start
    }
    // A buy against a short position closes it first (see IOrderSink), so a cross up reverses a
    // short. A cross down without shorting only exits a long.
    if (signal > 0) {
      orders.buy(lots_);
    } else if (allowShort_) {
      orders.sell(lots_);
    } else if (orders.position() > 0) {
      orders.closePosition();
    }
  }

  // Both lines are requested keyed by field, period and first, so backtests with the same values
  // share them.
  bool bind(const Marlin::IndicatorBarSource &source, std::size_t first) override {
    fastLine_ = averageLine(source, field_, fastPeriod_, first);
    slowLine_ = averageLine(source, field_, slowPeriod_, first);
    // An average is ready after period prices, at bar first + period - 1; both must be, so the
    // longer period decides. For example, first = 100 with periods 10 and 40 gives ready_ = 139.
    ready_ = first + static_cast<std::size_t>(std::max(fastPeriod_, slowPeriod_)) - 1;
    return true;
  }

  // Without a stop, nothing can trade between crosses, so the faster scanning loop applies.
  void runBars(Marlin::Ledger &ledger, std::size_t from, std::size_t to) override {
    if (stopLoss_ > 0) {
      loopWithStop(ledger, from, to);
    } else {
      loop(ledger, from, to);
    }
  }

private:
  // How far the price has moved against an open position: a long one is
  // closed at the bid, a short one bought back at the ask.
  static double stopDistance(int position, double entry, double bid, double ask) {
    // Positive means an adverse move. For example, a long entered at 1.1000 with the bid at 1.0950
    // gives 0.0050.
    return position > 0 ? entry - bid : ask - entry;
  }
  // The sign of fast - slow. The difference of two finite doubles is zero
  // only when they are equal and has the sign of the exact difference, so
  // comparing them says the same.
  static int crossSignal(double fast, double slow) { return fast > slow ? 1 : (fast < slow ? -1 : 0); }

  // Which change of the signal a scan looks for: fast below slow, fast
  // above slow, or either (no signal yet).
  enum class Change { Below, Above, Apart };

  // The first k in [from, to) where the signal changes as `change` says,
  // or to. Eight bars at a time are compared with one branch, and the
  // first hit among them is found from the lanes' bits; the lanes compare
  // exactly as the scalar operators do (also for NaN).
  template <Change change>
  static std::size_t nextChange(const double *fast, const double *slow, std::size_t from, std::size_t to) {
    // A long signal ends only when fast < slow and a short only when fast > slow; equality gives
    // signal 0, which onBar ignores, so it is not a change.
    auto hit = [&](std::size_t k) {
      if constexpr (change == Change::Below) {
        return fast[k] < slow[k];
      } else if constexpr (change == Change::Above) {
        return fast[k] > slow[k];
      } else {
        return fast[k] != slow[k];
      }
    };
    std::size_t k = from;
#if defined(__SSE2__)
    // Each lane pair compares two bars; the compare predicates match <, > and != for every input,
    // NaN included.
    auto lanes = [&](std::size_t at) {
      const __m128d f = _mm_loadu_pd(fast + at), s = _mm_loadu_pd(slow + at);
      if constexpr (change == Change::Below) {
        return _mm_cmplt_pd(f, s);
      } else if constexpr (change == Change::Above) {
        return _mm_cmpgt_pd(f, s);
      } else {
        return _mm_cmpneq_pd(f, s);
      }
    };
    // Only full groups of eight are scanned here; the scalar loop below finishes the rest and any
    // range shorter than eight.
    for (; k + 8 <= to; k += 8) {
      const __m128d m0 = lanes(k), m1 = lanes(k + 2), m2 = lanes(k + 4), m3 = lanes(k + 6);
      if (_mm_movemask_pd(_mm_or_pd(_mm_or_pd(m0, m1), _mm_or_pd(m2, m3))) != 0) {
        // Each movemask gives two bits in bar order, shifted into an 8-bit mask. For example, a
        // first hit at k + 5 sets bit 1 of m2, that is bit 5, so countr_zero gives 5.
        const unsigned bits = unsigned(_mm_movemask_pd(m0)) | unsigned(_mm_movemask_pd(m1)) << 2 |
                              unsigned(_mm_movemask_pd(m2)) << 4 | unsigned(_mm_movemask_pd(m3)) << 6;
        return k + static_cast<std::size_t>(std::countr_zero(bits));
      }
    }
#endif
    while (k < to && !hit(k)) {
      ++k;
    }
    return k;
  }

  // The orders of a bar whose signal differs from the last one.
  void cross(Marlin::LedgerLoop &l, std::size_t i, int signal, int &last) const {
    // Same decisions as onBar after its signal test, placed through the ledger loop at bar i.
    const bool first = last == 0;
    last = signal;
    if (first) {
      return;
    }
    if (signal > 0) {
      l.buy(i, lots_);
    } else if (allowShort_) {
      l.sell(i, lots_);
    } else if (l.position() > 0) {
      l.close(i);
    }
  }

  // Without a stop loss nothing trades between two crosses: find the next
  // bar whose signal changes, mark the bars before it in one go.
  void loop(Marlin::Ledger &ledger, std::size_t from, std::size_t to) {
    Marlin::LedgerLoop l(ledger);
    const double *fast = fastLine_->data();
    const double *slow = slowLine_->data();
    // Bars before ready_ cannot trade and are ended in one call. For example, from = 0, ready_ =
    // 139 and to = 100 give i = 100: all bars are ended and the loop is skipped.
    std::size_t i = std::max(from, std::min(ready_, to));
    l.endBars(from, i);
    // The signal is carried across runBars calls through lastSignal_, since each run continues
    // where the last one ended.
    int last = lastSignal_;
    while (i < to) {
      std::size_t j;
      // The scan target depends on the current side: a long side waits for fast below slow, a
      // short side for fast above, and no signal yet for any difference.
      if (last > 0) {
        j = nextChange<Change::Below>(fast, slow, i, to);
      } else if (last < 0) {
        j = nextChange<Change::Above>(fast, slow, i, to);
      } else {
        j = nextChange<Change::Apart>(fast, slow, i, to);
      }
      l.endBars(i, j);
      if (j == to) {
        break;
      }
      // Bar j is ended after its orders, so its tick and mark see the new position.
      cross(l, j, crossSignal(fast[j], slow[j]), last);
      l.endBar(j);
      i = j + 1;
    }
    l.finish();
    lastSignal_ = last;
  }

  // With a stop loss every bar needs a check, so bars are stepped one at a time in the same order
  // as onBar: stop, then cross.
  void loopWithStop(Marlin::Ledger &ledger, std::size_t from, std::size_t to) {
    Marlin::LedgerLoop l(ledger);
    const double *fast = fastLine_->data();
    const double *slow = slowLine_->data();
    // The stop is checked on every bar from `from` on; only the cross test waits for the averages
    // to be ready.
    const std::size_t ready = std::max(from, std::min(ready_, to));
    const double stopLoss = stopLoss_;
    int last = lastSignal_;
    for (std::size_t i = from; i < to; ++i) {
      // Uses the bar's own bid and ask, the prices IOrderSink reports to onBar.
      if (l.position() != 0 && stopDistance(l.position(), l.entry(), l.bid(i), l.ask(i)) >= stopLoss) {
        l.close(i);
      }
      if (i >= ready) {
        const int signal = crossSignal(fast[i], slow[i]);
        if (signal != 0 && signal != last) [[unlikely]] {
          cross(l, i, signal, last);
        }
      }
      l.endBar(i);
    }
    l.finish();
    lastSignal_ = last;
  }

  // Used only by onBar; the bar loop reads fastLine_ and slowLine_ instead.
  RollingSum fast_;
  RollingSum slow_;
  int fastPeriod_;
  int slowPeriod_;
  bool allowShort_;
  int field_;
  double stopLoss_;
  int lots_;
  // 0 until the first non-zero signal, then the side of the last one; shared by both paths.
  int lastSignal_ = 0;
  Marlin::SeriesPtr fastLine_;
  Marlin::SeriesPtr slowLine_;
  // The first bar at which both averages are valid, set by bind.
  std::size_t ready_ = 0;
};

const char *const kMACrossIndicators[] = {"SMA", nullptr};

class MACross : public BuiltinStrategy {
public:
  MACross()
      : BuiltinStrategy(
            "MACross",
            "Moving-average crossover: long when the fast average crosses above the slow one, short "
            "(when allowed) when it crosses below. FastPeriod must be below SlowPeriod: a combination "
            "with FastPeriod >= SlowPeriod is refused, its backtest ends at the first tick with an "
            "error and gives no result",
            kMACrossIndicators) {}
  // SlowPeriod has no declared bounds; createLogic limits it to [1, 100000].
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
    // 0, 1 or 2, the PriceField values in the order of the Price alternatives.
    const int field = r.choice("Price");
    const double stop = r.real("StopLoss");
    // Reader::integer also checks the value against the Lots choices 1, 2 and 5.
    const int lots = r.integer("Lots", 1);
    return r.ok() ? new MACrossLogic(fast, slow, allowShort, field, stop, lots) : nullptr;
  }
};

// ---- RSI reversion --------------------------------------------------------

class RsiLogic : public IStrategyLogic {
public:
  RsiLogic(int period, double oversold, double overbought, bool allowShort, bool exitMiddle)
      : rsi_(period), period_(period), oversold_(oversold), overbought_(overbought), allowShort_(allowShort),
        exitMiddle_(exitMiddle) {}

  // Always trades one lot. A buy against a short first closes it, so an oversold reading reverses
  // a short.
  void onBar(const Marlin::Bar &bar, IOrderSink &orders) override {
    rsi_.push(bar.close);
    if (!rsi_.ready()) {
      return;
    }
    const double v = rsi_.value();
    const int pos = orders.position();
    // The middle-line exit is tried only when neither level triggers an order.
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

  // The line is keyed by period and first only, since the RSI here always uses closes.
  bool bind(const Marlin::IndicatorBarSource &source, std::size_t first) override {
    line_ = rsiLine(source, period_, first);
    // The first bar with a ready RSI: period + 1 closes from first.
    ready_ = first + static_cast<std::size_t>(period_);
    return true;
  }

  // Mirrors onBar branch for branch, reading the shared line instead of its own Rsi.
  void runBars(Marlin::Ledger &ledger, std::size_t from, std::size_t to) override {
    Marlin::LedgerLoop l(ledger);
    const double *rsi = line_->data();
    for (std::size_t i = from; i < to; ++i) {
      if (i >= ready_) {
        const double v = rsi[i];
        const int pos = l.position();
        if (v < oversold_ && pos <= 0) {
          l.buy(i, 1);
        } else if (v > overbought_ && pos >= 0) {
          if (allowShort_) {
            l.sell(i, 1);
          } else if (pos > 0) {
            l.close(i);
          }
        } else if (exitMiddle_ && ((pos > 0 && v >= 50) || (pos < 0 && v <= 50))) {
          l.close(i);
        }
      }
      l.endBar(i);
    }
    l.finish();
  }

private:
  Rsi rsi_;
  int period_;
  double oversold_;
  double overbought_;
  bool allowShort_;
  bool exitMiddle_;
  Marlin::SeriesPtr line_;
  std::size_t ready_ = 0;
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
  // Oversold and Overbought are checked against their bounds only; their relative order is not
  // checked.
  IStrategyLogic *createLogic(const IIndicatorParameters &values, std::string &error) const override {
    Reader r(values, error);
    const int period = r.integer("Period", 2);
    const double oversold = r.real("Oversold");
    const double overbought = r.real("Overbought");
    const bool allowShort = r.boolean("AllowShort");
    // Index 0 is "Middle", so exitMiddle is on unless "Opposite" is chosen.
    const int exit = r.choice("Exit");
    return r.ok() ? new RsiLogic(period, oversold, overbought, allowShort, exit == 0) : nullptr;
  }
};

// ---- channel breakout -----------------------------------------------------

class ChannelLogic : public IStrategyLogic {
public:
  // Each channel has two windows, one of highs and one of lows; the periods are kept for bind.
  ChannelLogic(int entry, int exit, bool allowShort, bool fade, int lots)
      : entryHigh_(entry), entryLow_(entry), exitHigh_(exit), exitLow_(exit), entryPeriod_(entry),
        exitPeriod_(exit), allowShort_(allowShort), fade_(fade), lots_(lots) {}

  void onBar(const Marlin::Bar &bar, IOrderSink &orders) override {
    // Channels of the bars before this one.
    if (entryHigh_.ready() && exitHigh_.ready()) {
      // Entry breaks take priority over channel exits. A buy against a short closes it first, so
      // an upward break reverses a short; a downward break without shorting only exits a long.
      const int pos = orders.position();
      const int direction = this->direction(bar.close, entryHigh_.value(), entryLow_.value());
      if (direction > 0 && pos <= 0) {
        orders.buy(lots_);
      } else if (direction < 0 && pos >= 0 && allowShort_) {
        orders.sell(lots_);
      } else if (direction < 0 && pos > 0) {
        orders.closePosition();
      } else if (exits(pos, bar.close, exitHigh_.value(), exitLow_.value())) {
        orders.closePosition();
      }
    }
    // Pushed after deciding, so the next bar's channel includes this one.
    entryHigh_.push(bar.high);
    entryLow_.push(bar.low);
    exitHigh_.push(bar.high);
    exitLow_.push(bar.low);
  }

  // Keeps a pointer into the bar source's close column; it must outlive runBars.
  bool bind(const Marlin::IndicatorBarSource &source, std::size_t first) override {
    close_ = source.columns().close;
    lines_[0] = channelLine<true>(source, entryPeriod_, first);
    lines_[1] = channelLine<false>(source, entryPeriod_, first);
    lines_[2] = channelLine<true>(source, exitPeriod_, first);
    lines_[3] = channelLine<false>(source, exitPeriod_, first);
    // Both channels must be ready, as onBar requires: the bar after the longer period, first +
    // max(entry, exit).
    ready_ = first + static_cast<std::size_t>(std::max(entryPeriod_, exitPeriod_));
    return true;
  }

  // The same branches as onBar, reading the channel lines that hold the extremes of the bars
  // before i.
  void runBars(Marlin::Ledger &ledger, std::size_t from, std::size_t to) override {
    Marlin::LedgerLoop l(ledger);
    const double *entryHigh = lines_[0]->data();
    const double *entryLow = lines_[1]->data();
    const double *exitHigh = lines_[2]->data();
    const double *exitLow = lines_[3]->data();
    for (std::size_t i = from; i < to; ++i) {
      if (i >= ready_) {
        const double close = close_[i];
        const int pos = l.position();
        const int direction = this->direction(close, entryHigh[i], entryLow[i]);
        if (direction > 0 && pos <= 0) {
          l.buy(i, lots_);
        } else if (direction < 0 && pos >= 0 && allowShort_) {
          l.sell(i, lots_);
        } else if (direction < 0 && pos > 0) {
          l.close(i);
        } else if (exits(pos, close, exitHigh[i], exitLow[i])) {
          l.close(i);
        }
      }
      l.endBar(i);
    }
    l.finish();
  }

private:
  // +1 to buy, -1 to sell: a close beyond the entry channel, turned round
  // when fading.
  int direction(double close, double high, double low) const {
    // Strictly beyond only: a close equal to the high or low gives no signal.
    const int d = close > high ? 1 : (close < low ? -1 : 0);
    return fade_ ? -d : d;
  }
  // Whether an open position leaves on the exit channel.
  bool exits(int pos, double close, double high, double low) const {
    // When fading, a long exits on a close above the exit high and a short on one below the exit
    // low; a breakout exits on the opposite side.
    if (pos > 0) {
      return fade_ ? close > high : close < low;
    }
    if (pos < 0) {
      return fade_ ? close < low : close > high;
    }
    return false;
  }

  // Used only by onBar; runBars reads lines_ instead (0 and 1 the entry high and low, 2 and 3 the
  // exit high and low).
  RollingExtreme<true> entryHigh_;
  RollingExtreme<false> entryLow_;
  RollingExtreme<true> exitHigh_;
  RollingExtreme<false> exitLow_;
  int entryPeriod_;
  int exitPeriod_;
  bool allowShort_;
  bool fade_;
  int lots_;
  const double *close_ = nullptr;
  Marlin::SeriesPtr lines_[4];
  std::size_t ready_ = 0;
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
  // ExitPeriod has no declared bounds; createLogic limits it to [1, 100000].
  IStrategyLogic *createLogic(const IIndicatorParameters &values, std::string &error) const override {
    Reader r(values, error);
    const int entry = r.integer("EntryPeriod", 2);
    const int exit = r.integer("ExitPeriod", 1, 100000);
    const bool allowShort = r.boolean("AllowShort");
    // Index 1 is "Fade".
    const int mode = r.choice("Mode");
    const int lots = r.integer("Lots", 1);
    return r.ok() ? new ChannelLogic(entry, exit, allowShort, mode == 1, lots) : nullptr;
  }
};

// Both lists are null-terminated; the manager's loops stop at the null.
const char *const kStrategyIds[] = {"MACross", "RSIReversion", "ChannelBreakout", nullptr};
const char *const kIndicatorNames[] = {"SMA", "RSI", "Channel", nullptr};

} // namespace

// Each call returns a new instance owned by the caller; an unknown identifier gives null, which
// enableBuiltin reports as an unknown strategy.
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
