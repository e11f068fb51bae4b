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

// addEquity of each of equity[0..n), in order, two equities per step.
//
// The figures are maxima and minima, which are exact and do not depend on
// the order they are taken in, and differences of exactly the values the
// one-by-one fold subtracts: the running maximum before each equity is
// max(running maximum, the equities before it), formed per pair as
// [max(M, e0), max(M, e0, e1)]. So the figures are the same to the bit
// (equities are never -0, which compares equal to +0).
inline void foldEquities(const double *equity, std::size_t n, double &maxEquity, double &minEquity,
                         double &maxFallEquity, double &finalEquity) {
  std::size_t k = 0;
#if defined(__SSE2__)
  // _mm_max_pd(a, b) is a > b ? a : b in each lane, _mm_min_pd(a, b) is
  // a < b ? a : b: std::max(b, a) and std::min(b, a).
  if (n >= 2) {
    const __m128d lowest = _mm_set1_pd(-__builtin_huge_val());
    __m128d running = _mm_set1_pd(maxEquity);
    __m128d low = _mm_set1_pd(minEquity);
    __m128d fall = _mm_set1_pd(maxFallEquity);
    for (; k + 2 <= n; k += 2) {
      const __m128d e = _mm_loadu_pd(equity + k);
      const __m128d before = _mm_max_pd(_mm_max_pd(e, _mm_unpacklo_pd(lowest, e)), running);
      fall = _mm_max_pd(fall, _mm_sub_pd(before, e));
      low = _mm_min_pd(low, e);
      running = _mm_unpackhi_pd(before, before);
    }
    maxEquity = _mm_cvtsd_f64(running);
    const double low0 = _mm_cvtsd_f64(low), low1 = _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
    const double fall0 = _mm_cvtsd_f64(fall), fall1 = _mm_cvtsd_f64(_mm_unpackhi_pd(fall, fall));
    minEquity = std::min(low0, low1);
    maxFallEquity = std::max(fall0, fall1);
    finalEquity = equity[k - 1];
  }
#endif
  for (; k < n; ++k) {
    addEquity(maxEquity, minEquity, maxFallEquity, finalEquity, equity[k]);
  }
}

// The ledger as a strategy's bar loop uses it: what every bar reads and
// writes (position, entry, balance, the equity figures, the tick count) is
// held here, in locals of the loop, and goes back to the ledger around each
// order and when the loop ends (finish()). Equity is computed by the same
// functions as Ledger::mark, so the figures are the same to the bit.
class LedgerLoop {
public:
  explicit LedgerLoop(Ledger &ledger) : l_(ledger), bid_(ledger.bid_), ask_(ledger.ask_) { load(); }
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
  // out first, then folded into the figures two at a time (foldEquities).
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
    constexpr std::size_t chunk = 256;
    double equity[chunk];
    for (std::size_t at = from; at < to; at += chunk) {
      const std::size_t n = to - at < chunk ? to - at : chunk;
      if (position_ > 0) {
        const double *bid = bid_ + at;
        for (std::size_t k = 0; k < n; ++k) {
          equity[k] = balance_ + (bid[k] - entry_) * lots_ * contractSize_;
        }
      } else {
        const double *ask = ask_ + at;
        for (std::size_t k = 0; k < n; ++k) {
          equity[k] = balance_ + (entry_ - ask[k]) * lots_ * contractSize_;
        }
      }
      foldEquities(equity, n, maxEquity_, minEquity_, maxFallEquity_, finalEquity_);
    }
  }

  void finish() { store(); }

private:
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
