#pragma once

#include "Marlin/Statistics.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Marlin {

// An order as a ledger received it, kept so that the ledger's state at any
// earlier bar can be rebuilt (Ledger::replay).
struct OrderEvent {
  enum Kind : std::int32_t { Buy, Sell, Close };
  std::size_t bar;
  Kind kind;
  std::int32_t lots;
};

// The equity of an account at one bar: the balance plus the open position
// marked at the price it would be closed at (the bid for a long position,
// the ask for a short one).
inline double markedEquity(double balance, int position, double entry, double bid, double ask,
                           double contractSize) {
  double equity = balance;
  if (position > 0) {
    equity += (bid - entry) * position * contractSize;
  } else if (position < 0) {
    equity += (entry - ask) * -position * contractSize;
  }
  return equity;
}

// Lowest and highest price of each block of kExtremeBlock bars of a price
// line: block b (bars [b * kExtremeBlock, (b + 1) * kExtremeBlock), the last
// one possibly shorter) at out[2 b] and out[2 b + 1]. A ledger given these
// for its prices marks a stretch of bars held in one position a block at a
// time (LedgerLoop::endBars). `out` holds 2 values per block, which n
// values do for n >= 2.
constexpr std::size_t kExtremeBlock = 16;
inline void blockExtremes(const double *line, std::size_t n, double *out) {
  for (std::size_t b = 0; b * kExtremeBlock < n; ++b) {
    const std::size_t from = b * kExtremeBlock, to = std::min(n, from + kExtremeBlock);
    double low = line[from], high = line[from];
    for (std::size_t i = from + 1; i < to; ++i) {
      low = std::min(low, line[i]);
      high = std::max(high, line[i]);
    }
    out[2 * b] = low;
    out[2 * b + 1] = high;
  }
}

// A netting account trading one instrument bar by bar: fills, balance and
// figures of a backtest.
//
// - A market order fills at the bar's closing prices: buys and the exit of
//   a short position at the ask, sells and the exit of a long position at
//   the bid. bid and ask are one price per bar (the caller's arrays, which
//   must outlive the ledger).
// - A buy against a short position first closes it (and a sell against a
//   long one); an order that would take the position beyond the lot limit
//   is refused after that.
// - A closed trade's result is the price difference times lots times
//   contract size, less the commission per lot for both sides.
// - mark() marks equity to market at a bar's close; tick() counts a
//   simulated bar.
class Ledger {
public:
  void start(double deposit, double contractSize, double commissionPerLot, int maxLots, const double *bid,
             const double *ask);

  // False when refused (lots < 1, or beyond the lot limit).
  bool buy(std::size_t bar, int lots);
  bool sell(std::size_t bar, int lots);
  void close(std::size_t bar);

  void tick() { ++stats_.values().tickSimulated; }
  void mark(std::size_t bar) {
    stats_.onEquity(markedEquity(balance_, position_, entry_, bid_[bar], ask_[bar], contractSize_));
  }

  int position() const { return position_; }
  double entry() const { return entry_; }
  double balance() const { return balance_; }
  double bid(std::size_t bar) const { return bid_[bar]; }
  double ask(std::size_t bar) const { return ask_[bar]; }
  double contractSize() const { return contractSize_; }
  const TradeStatistics &statistics() const { return stats_; }

  // The block extremes (blockExtremes) of the bid and ask prices, for bar
  // loops; either may be null. The arrays must outlive the ledger.
  void setExtremes(const double *bidBlocks, const double *askBlocks) {
    bidBlocks_ = bidBlocks;
    askBlocks_ = askBlocks;
  }

  // Every later order is appended to `log` (null: none is kept).
  void setLog(std::vector<OrderEvent> *log) { log_ = log; }
  // Runs bars [from, to) again on this ledger (as it was before bar
  // `from`): the orders of `log` from position `next` on that fall before
  // `to`, then mark() and tick() of each bar, as the bar loop did. Returns
  // the position of the first order not replayed.
  std::size_t replay(const std::vector<OrderEvent> &log, std::size_t next, std::size_t from, std::size_t to);

private:
  friend class LedgerLoop;
  void settle(std::size_t bar);
  void record(OrderEvent::Kind kind, std::size_t bar, int lots) {
    if (log_ != nullptr) {
      log_->push_back({bar, kind, lots});
    }
  }

  const double *bid_ = nullptr;
  const double *ask_ = nullptr;
  const double *bidBlocks_ = nullptr;
  const double *askBlocks_ = nullptr;
  double contractSize_ = 1;
  double commission_ = 0;
  int maxLots_ = 1;
  double balance_ = 0;
  int position_ = 0;
  double entry_ = 0;
  TradeStatistics stats_;
  std::vector<OrderEvent> *log_ = nullptr;
};

// ---- orders (inline: a bar loop that trades often pays no call for them)

inline bool Ledger::buy(std::size_t bar, int lots) {
  record(OrderEvent::Buy, bar, lots);
  if (lots < 1) {
    return false;
  }
  if (position_ < 0) {
    settle(bar);
  }
  if (position_ + lots > maxLots_) {
    return false;
  }
  const double price = ask_[bar];
  entry_ = (entry_ * position_ + price * lots) / (position_ + lots);
  position_ += lots;
  return true;
}

inline bool Ledger::sell(std::size_t bar, int lots) {
  record(OrderEvent::Sell, bar, lots);
  if (lots < 1) {
    return false;
  }
  if (position_ > 0) {
    settle(bar);
  }
  if (-position_ + lots > maxLots_) {
    return false;
  }
  const double price = bid_[bar];
  entry_ = (entry_ * -position_ + price * lots) / (-position_ + lots);
  position_ -= lots;
  return true;
}

inline void Ledger::close(std::size_t bar) {
  record(OrderEvent::Close, bar, 0);
  settle(bar);
}

inline void Ledger::settle(std::size_t bar) {
  if (position_ == 0) {
    return;
  }
  const int lots = std::abs(position_);
  const double exit = position_ > 0 ? bid_[bar] : ask_[bar];
  const double move = position_ > 0 ? exit - entry_ : entry_ - exit;
  const double pnl = move * lots * contractSize_ - 2.0 * commission_ * lots;
  balance_ += pnl;
  stats_.onTradeClosed(pnl);
  position_ = 0;
  entry_ = 0;
}

// addEquity of each equity of a stretch, in order: the equities come from
// `two(k)` (equities k and k + 1 as one SSE2 pair) and `one(k)` (equity k).
//
// The figures are maxima and minima, which are exact and do not depend on
// the order they are taken in, and differences of exactly the values the
// one-by-one fold subtracts: the running maximum before each equity is
// max(running maximum, the equities before it and itself). Four equities
// are taken per step: their running maxima within the step are formed
// first, independent of the steps before ([e0, max(e0, e1)], then the same
// for e2, e3 raised to max(e0, e1)); only then is the running maximum of
// the earlier steps laid over them. So the one chain from step to step is a
// single max, and the falls and lows go into two accumulators each. Most
// steps bring no new peak (no equity above the running maximum); there the
// running maximum before each equity is simply the one of the earlier
// steps. The figures are the same to the bit (equities are never -0, which
// compares equal to +0).
template <typename Two, typename One>
inline void foldStretch(std::size_t n, double &maxEquity, double &minEquity, double &maxFallEquity,
                        double &finalEquity, const Two &two, const One &one) {
  std::size_t k = 0;
#if defined(__SSE2__)
  // _mm_max_pd(a, b) is a > b ? a : b in each lane, _mm_min_pd(a, b) is
  // a < b ? a : b: std::max(b, a) and std::min(b, a).
  if (n >= 4) {
    const __m128d lowest = _mm_set1_pd(-__builtin_huge_val());
    __m128d running = _mm_set1_pd(maxEquity);
    __m128d low0 = _mm_set1_pd(minEquity), low1 = low0;
    __m128d fall0 = _mm_set1_pd(maxFallEquity), fall1 = fall0;
    __m128d b = running;
    for (; k + 4 <= n; k += 4) {
      const __m128d a = two(k);
      b = two(k + 2);
      low0 = _mm_min_pd(low0, a);
      low1 = _mm_min_pd(low1, b);
      if (_mm_movemask_pd(_mm_cmpgt_pd(_mm_max_pd(a, b), running)) == 0) [[likely]] {
        // No new peak among the four: the running maximum before each of
        // them is the one of the earlier steps.
        fall0 = _mm_max_pd(fall0, _mm_sub_pd(running, a));
        fall1 = _mm_max_pd(fall1, _mm_sub_pd(running, b));
        continue;
      }
      const __m128d pa = _mm_max_pd(a, _mm_unpacklo_pd(lowest, a));
      __m128d pb = _mm_max_pd(b, _mm_unpacklo_pd(lowest, b));
      pb = _mm_max_pd(pb, _mm_unpackhi_pd(pa, pa));
      fall0 = _mm_max_pd(fall0, _mm_sub_pd(_mm_max_pd(pa, running), a));
      fall1 = _mm_max_pd(fall1, _mm_sub_pd(_mm_max_pd(pb, running), b));
      running = _mm_max_pd(running, _mm_unpackhi_pd(pb, pb));
    }
    const __m128d low = _mm_min_pd(low0, low1);
    const __m128d fall = _mm_max_pd(fall0, fall1);
    maxEquity = _mm_cvtsd_f64(running);
    minEquity = std::min(_mm_cvtsd_f64(low), _mm_cvtsd_f64(_mm_unpackhi_pd(low, low)));
    maxFallEquity = std::max(_mm_cvtsd_f64(fall), _mm_cvtsd_f64(_mm_unpackhi_pd(fall, fall)));
    finalEquity = _mm_cvtsd_f64(_mm_unpackhi_pd(b, b));
  }
#else
  (void)two;
#endif
  for (; k < n; ++k) {
    addEquity(maxEquity, minEquity, maxFallEquity, finalEquity, one(k));
  }
}

// addEquity of each of equity[0..n), in order (foldStretch).
inline void foldEquities(const double *equity, std::size_t n, double &maxEquity, double &minEquity,
                         double &maxFallEquity, double &finalEquity) {
  foldStretch(
      n, maxEquity, minEquity, maxFallEquity, finalEquity,
#if defined(__SSE2__)
      [equity](std::size_t k) { return _mm_loadu_pd(equity + k); },
#else
      [](std::size_t) { return 0; },
#endif
      [equity](std::size_t k) { return equity[k]; });
}

// The ledger as a strategy's bar loop uses it: what every bar reads and
// writes (position, entry, balance, the equity figures, the tick count) is
// held here, in locals of the loop, and goes back to the ledger around each
// order and when the loop ends (finish()). Equity is computed by the same
// functions as Ledger::mark, so the figures are the same to the bit.
class LedgerLoop {
public:
  explicit LedgerLoop(Ledger &ledger)
      : l_(ledger), bid_(ledger.bid_), ask_(ledger.ask_), bidBlocks_(ledger.bidBlocks_),
        askBlocks_(ledger.askBlocks_) {
    load();
  }
  LedgerLoop(const LedgerLoop &) = delete;
  LedgerLoop &operator=(const LedgerLoop &) = delete;

  int position() const { return position_; }
  double entry() const { return entry_; }
  double bid(std::size_t bar) const { return bid_[bar]; }
  double ask(std::size_t bar) const { return ask_[bar]; }

  bool buy(std::size_t bar, int lots) {
    store();
    const bool done = l_.buy(bar, lots);
    load();
    return done;
  }
  bool sell(std::size_t bar, int lots) {
    store();
    const bool done = l_.sell(bar, lots);
    load();
    return done;
  }
  void close(std::size_t bar) {
    if (position_ != 0) {
      store();
      l_.close(bar);
      load();
    }
  }

  // One simulated bar: the tick and the mark to market at its close (the
  // arithmetic of markedEquity, with the lot count converted once per
  // position instead of once per bar).
  void endBar(std::size_t bar) {
    ++ticks_;
    double equity = balance_;
    if (position_ > 0) {
      equity += (bid_[bar] - entry_) * lots_ * contractSize_;
    } else if (position_ < 0) {
      equity += (entry_ - ask_[bar]) * lots_ * contractSize_;
    }
    addEquity(maxEquity_, minEquity_, maxFallEquity_, finalEquity_, equity);
  }

  // Bars [from, to) in a row with no order: endBar of each. The equities
  // of a stretch of bars do not depend on each other, so they are worked
  // out two at a time as they are folded into the figures (foldStretch).
  void endBars(std::size_t from, std::size_t to) {
    if (from >= to) {
      return;
    }
    ticks_ += static_cast<int>(to - from);
    if (position_ == 0) {
      // The same equity on every bar: the figures after the first of them
      // stay as they are.
      addEquity(maxEquity_, minEquity_, maxFallEquity_, finalEquity_, balance_);
      return;
    }
    if (position_ > 0) {
      lots_ == 1 ? foldHeld<true, true>(from, to) : foldHeld<true, false>(from, to);
    } else {
      lots_ == 1 ? foldHeld<false, true>(from, to) : foldHeld<false, false>(from, to);
    }
  }

  void finish() { store(); }

private:
  // endBars of a stretch with a long (Long) or short position open. With
  // one lot the multiplication by the lot count is left out: x * 1 is x.
  //
  // Given the block extremes of the price, whole blocks of the stretch are
  // marked in one step each. The equity is a non-decreasing function of the
  // bid for a long position (a non-increasing one of the ask for a short
  // one): subtraction, multiplication by a positive number and addition
  // each round monotonically. So the block's lowest and highest equity are
  // the equities at its extreme prices, to the bit. When the highest is no
  // new peak, the running maximum before each bar of the block is the one
  // before the block, and the largest fall within it is that maximum less
  // the lowest equity; the same values the one-by-one fold compares. A
  // block with a new peak is folded bar by bar.
  template <bool Long, bool OneLot> void foldHeld(std::size_t from, std::size_t to) {
    const double *price = Long ? bid_ : ask_;
    const double balance = balance_, entry = entry_, lots = lots_, contractSize = contractSize_;
    auto equityAt = [=](double p) {
      const double move = Long ? p - entry : entry - p;
      return balance + (OneLot ? move : move * lots) * contractSize;
    };
    auto fold = [&](std::size_t a, std::size_t b) {
      const double *at = price + a;
#if defined(__SSE2__)
      auto two = [=](std::size_t k) {
        const __m128d p = _mm_loadu_pd(at + k), e = _mm_set1_pd(entry);
        const __m128d move = Long ? _mm_sub_pd(p, e) : _mm_sub_pd(e, p);
        const __m128d held = OneLot ? move : _mm_mul_pd(move, _mm_set1_pd(lots));
        return _mm_add_pd(_mm_set1_pd(balance), _mm_mul_pd(held, _mm_set1_pd(contractSize)));
      };
#else
      auto two = [](std::size_t) { return 0; };
#endif
      foldStretch(b - a, maxEquity_, minEquity_, maxFallEquity_, finalEquity_, two,
                  [=](std::size_t k) { return equityAt(at[k]); });
    };
    const double *blocks = Long ? bidBlocks_ : askBlocks_;
    constexpr std::size_t B = kExtremeBlock;
    const std::size_t first = (from + B - 1) / B, last = to / B; // whole blocks [first, last)
    if (blocks == nullptr || first + 1 >= last) {
      fold(from, to);
      return;
    }
    fold(from, first * B);
    for (std::size_t b = first; b < last; ++b) {
      const double high = equityAt(blocks[2 * b + (Long ? 1 : 0)]);
      if (high > maxEquity_) [[unlikely]] {
        fold(b * B, b * B + B);
        continue;
      }
      const double low = equityAt(blocks[2 * b + (Long ? 0 : 1)]);
      minEquity_ = std::min(minEquity_, low);
      maxFallEquity_ = std::max(maxFallEquity_, maxEquity_ - low);
    }
    fold(last * B, to);
    finalEquity_ = equityAt(price[to - 1]);
  }

  void load() {
    const StatisticsValues &v = l_.stats_.values();
    balance_ = l_.balance_;
    position_ = l_.position_;
    lots_ = position_ < 0 ? -position_ : position_;
    entry_ = l_.entry_;
    contractSize_ = l_.contractSize_;
    ticks_ = v.tickSimulated;
    maxEquity_ = v.maxEquity;
    minEquity_ = v.minEquity;
    maxFallEquity_ = v.maxFallEquity;
    finalEquity_ = v.finalEquity;
  }
  void store() {
    StatisticsValues &v = l_.stats_.values();
    v.tickSimulated = ticks_;
    v.maxEquity = maxEquity_;
    v.minEquity = minEquity_;
    v.maxFallEquity = maxFallEquity_;
    v.finalEquity = finalEquity_;
  }

  Ledger &l_;
  const double *bid_;
  const double *ask_;
  const double *bidBlocks_;
  const double *askBlocks_;
  double balance_;
  int position_;
  double lots_; // |position_|
  double entry_;
  double contractSize_;
  int ticks_;
  double maxEquity_;
  double minEquity_;
  double maxFallEquity_;
  double finalEquity_;
};

} // namespace Marlin
