// Backtests at the floor: bars per second of the built-in strategies over a
// grid of combinations, the project beside a hand-written tight loop of the
// same rules, on 1 and 2 threads, in one run.
//
// For each strategy (MACross, RSIReversion, ChannelBreakout) over the
// synthetic bars of seed 2024:
//   project            - BackTestController::calculate, as the optimizer
//                        runs a combination (without a stop condition it
//                        ticks in runs of 4096 bars: simulateTicks);
//   project, per tick  - the same backtests ticked one simulateTick per
//                        bar, as for a caller that reads the backtest
//                        between ticks (a stop condition);
//   tight loop         - one plain function per strategy with everything in
//                        locals, the same arithmetic in the same order.
// Every project measurement starts from a fresh bar source, so it pays for
// the indicator lines it shares between its backtests. The figures of all
// combinations are compared bit for bit with the tight loop's. Beside the
// wall-clock rate each line shows the rate per second of the threads' own
// CPU time, which other work on a shared machine disturbs much less.
//
//   bench_backtest [--bars N] [--combinations N] [--strategy NAME] [--rounds N]
#include "optimizer/Controllers.h"
#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/Results.h"

#include "Vasket/BacktestRunner.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Stats = Marlin::StatisticsValues;

// The account settings shared by the project and the tight loops: a deposit of 10,000, 1,000 units
// per lot and a commission of 0.5. Account::close charges the commission twice per round trip, so
// each trade costs 1.0.
constexpr double kDeposit = 10000;
constexpr double kContract = 1000;
constexpr double kCommission = 0.5;
constexpr int kMaxLots = 10;

// One combination of a grid: up to three numbers, by strategy.
struct Combo {
  // By strategy, a and b are the fast and slow periods (MACross), the period and oversold level
  // (RSIReversion), or the entry and exit periods (ChannelBreakout). c is the overbought level for
  // RSIReversion and 0 otherwise.
  double a, b, c;
};

struct Grid {
  const char *strategy;
  // Combination k is element k here. Builder and the tight loops both look it up by that index,
  // which is what lets their results be compared slot by slot.
  std::vector<Combo> combos;
};

// Each grid is built in nested-loop order, so cutting keeps the first `count` of that order. For
// example, count 150 leaves MACross with slow 101 and fast 1..100, then slow 102 and fast 1..50.
std::vector<Grid> grids(std::size_t count) {
  // 10,000 points each, cut to `count`.
  Grid ma{"MACross", {}};
  for (int slow = 101; slow <= 200; ++slow) {
    for (int fast = 1; fast <= 100; ++fast) {
      ma.combos.push_back({double(fast), double(slow), 0});
    }
  }
  Grid rsi{"RSIReversion", {}};
  for (int period = 2; period <= 51; ++period) {
    for (int low = 0; low < 10; ++low) {
      for (int high = 0; high < 20; ++high) {
        // Oversold runs 20, 22, ..., 38 and overbought runs 60..79, so oversold is always below
        // overbought.
        rsi.combos.push_back({double(period), 20 + 2.0 * low, 60.0 + high});
      }
    }
  }
  Grid ch{"ChannelBreakout", {}};
  for (int exit = 5; exit <= 104; ++exit) {
    for (int entry = 10; entry <= 109; ++entry) {
      ch.combos.push_back({double(entry), double(exit), 0});
    }
  }
  std::vector<Grid> all = {ma, rsi, ch};
  for (Grid &g : all) {
    if (g.combos.size() > count) {
      g.combos.resize(count);
    }
  }
  return all;
}

// ---- the project -----------------------------------------------------------

// Backtests of one strategy over one bar source, combination k of the grid
// being the index vector {k}.
class Builder : public optimizer::IBacktestBuilder {
public:
  // bars_ is not owned: the caller releases the source after the builder is done. grid_ is a
  // reference, so the Grid must outlive the builder.
  Builder(Marlin::IndicatorBarSource *bars, const Grid &grid) : bars_(bars), grid_(grid) {}

  Vasket::BacktestRunner *createBacktest(const optimizer::IndexVector &idx,
                                         Vasket::IHistoryLoader **loader) const override {
    *loader = nullptr;
    // The runner is held in a unique_ptr so it is destroyed if a setup step throws. Ownership
    // passes to the caller only at the release at the end.
    std::unique_ptr<Vasket::BacktestRunner> r(new Vasket::BacktestRunner(-7, 1, 1, false, nullptr, nullptr));
    std::string e;
    // A failure in account or instrument setup becomes an OptimizerCriticalException carrying the
    // message left in e.
    if (!r->createAccount("main", "USD", kDeposit, false, e) ||
        !r->addInstrument("EURUSD", "USD", "EUR", nullptr, 0.0001, 5, kContract, kMaxLots, kCommission, 0, bars_,
                          nullptr, e)) {
      throw optimizer::OptimizerCriticalException(e);
    }
    r->free(r->initialize(nullptr, nullptr));
    Ondrel::IStrategy *s = r->getStrategies()->getStrategy(grid_.strategy);
    Ondrel::IIndicatorParameters *v = s->createParameters();
    // The first index is the combination's position in the grid. Period values are truncated from
    // double to int.
    const Combo &c = grid_.combos[idx.at(0)];
    // Any name other than the first two gets channel parameters, the same fallback that tight()
    // uses, so both sides always run one strategy per grid.
    if (std::strcmp(grid_.strategy, "MACross") == 0) {
      v->getParameter("FastPeriod")->setInteger(int(c.a));
      v->getParameter("SlowPeriod")->setInteger(int(c.b));
    } else if (std::strcmp(grid_.strategy, "RSIReversion") == 0) {
      v->getParameter("Period")->setInteger(int(c.a));
      v->getParameter("Oversold")->setReal(c.b);
      v->getParameter("Overbought")->setReal(c.c);
    } else {
      v->getParameter("EntryPeriod")->setInteger(int(c.a));
      v->getParameter("ExitPeriod")->setInteger(int(c.b));
    }
    if (!r->startBacktester(s, nullptr, v, false, e)) {
      throw optimizer::OptimizerCriticalException(e);
    }
    // The caller owns the returned runner. No history loader is handed out (loader is null), so
    // free has nothing to release.
    return r.release();
  }
  void free(Vasket::IHistoryLoader *) override {}

private:
  Marlin::IndicatorBarSource *bars_;
  const Grid &grid_;
};

// ---- tight loops -----------------------------------------------------------

// A netting account of one lot at a time, written out by hand.
struct Account {
  // balance changes only when a position closes. pos is -1, 0 or 1. eq is the balance plus the
  // open position's value at the last mark, and maxE, minE and fallE track its high, its low and
  // its largest fall from a high.
  double balance = kDeposit;
  double entry = 0;
  int pos = 0;
  Stats v{};
  double maxE = kDeposit, minE = kDeposit, fallE = 0, eq = kDeposit;

  // The balance extremes and the final balance start at the deposit, so a run without trades
  // reports the deposit for all three.
  Account() { v.maxBalance = v.minBalance = v.finalBalance = kDeposit; }

  // A long closes at the bid and a short at the ask. For example, a long entered at ask 1.1000 and
  // closed at bid 1.1012 gives 0.0012 x 1000 - 1.0 = 0.2. A trade whose pnl is exactly 0 counts in
  // tradeCount but in neither profitable nor loss trades. Returning early when flat lets buy and
  // sell call close unconditionally.
  void close(double bid, double ask) {
    if (pos == 0) {
      return;
    }
    const double move = pos > 0 ? bid - entry : entry - ask;
    const double pnl = move * kContract - 2.0 * kCommission;
    balance += pnl;
    ++v.tradeCount;
    if (pnl > 0) {
      // The first trade of each kind seeds both its max and min, so the starting zeros in v never
      // take part.
      v.maxProfit = v.profitableTrades == 0 ? pnl : std::max(v.maxProfit, pnl);
      v.minProfit = v.profitableTrades == 0 ? pnl : std::min(v.minProfit, pnl);
      v.totalProfit += pnl;
      ++v.profitableTrades;
    } else if (pnl < 0) {
      v.maxLoss = v.lossTrades == 0 ? -pnl : std::max(v.maxLoss, -pnl);
      v.minLoss = v.lossTrades == 0 ? -pnl : std::min(v.minLoss, -pnl);
      v.totalLoss += -pnl;
      ++v.lossTrades;
    }
    v.finalBalance = balance;
    v.maxBalance = std::max(v.maxBalance, balance);
    v.minBalance = std::min(v.minBalance, balance);
    // The largest drop of the balance below its running peak, updated only when a trade closes.
    v.maxFallBalance = std::max(v.maxFallBalance, v.maxBalance - balance);
    pos = 0;
    entry = 0;
  }
  // Closes any open position at this bar's prices, then opens one long at the ask. The tight loops
  // call it only when not already long, so no round trip is paid twice.
  void buy(double bid, double ask) {
    close(bid, ask);
    entry = ask;
    pos = 1;
  }
  // Closes any open position, then opens one short at the bid.
  void sell(double bid, double ask) {
    close(bid, ask);
    entry = bid;
    pos = -1;
  }
  // Marks a long at the bid and a short at the ask, the prices it would close at, so equity
  // already reflects the spread. Each loop calls it once per bar, after that bar's trading.
  void mark(double bid, double ask) {
    eq = balance;
    if (pos > 0) {
      eq += (bid - entry) * kContract;
    } else if (pos < 0) {
      eq += (entry - ask) * kContract;
    }
    maxE = std::max(maxE, eq);
    minE = std::min(minE, eq);
    fallE = std::max(fallE, maxE - eq);
  }
  // An open position is closed at the last prices and marked again, so final equity equals final
  // balance. When flat, eq keeps the last bar's mark. n, the bar count, is reported as the ticks
  // simulated.
  Stats end(std::size_t n, double bid, double ask) {
    if (pos != 0) {
      close(bid, ask);
      mark(bid, ask);
    }
    v.tickSimulated = int(n);
    v.maxEquity = maxE;
    v.minEquity = minE;
    v.maxFallEquity = fallE;
    v.finalEquity = eq;
    return v;
  }
};

// Unowned views of the master source's column arrays, n entries each. Bid is the close and ask is
// the close plus the spread.
struct Columns {
  const double *close, *spread, *high, *low;
  std::size_t n;
};

// fs and ss are running sums of the last fast and slow closes: each bar adds its close and drops
// the one that left the window. ready = max - 1 is the first bar where both windows are full. For
// example, fast 3 and slow 5 give ready 4, where ss holds closes 0..4.
Stats tightCross(const Columns &b, int fast, int slow) {
  Account acc;
  const std::size_t nf = std::size_t(fast), ns = std::size_t(slow);
  const std::size_t ready = std::max(nf, ns) - 1;
  double fs = 0, ss = 0;
  int last = 0;
  for (std::size_t i = 0; i < b.n; ++i) {
    const double p = b.close[i];
    const double ask = p + b.spread[i];
    if (i >= nf) {
      fs -= b.close[i - nf];
    }
    fs += p;
    if (i >= ns) {
      ss -= b.close[i - ns];
    }
    ss += p;
    if (i >= ready) {
      const double diff = fs / double(nf) - ss / double(ns);
      // A difference of exactly 0 gives sig 0, which neither trades nor changes last.
      const int sig = diff > 0 ? 1 : (diff < 0 ? -1 : 0);
      if (sig != 0 && sig != last) {
        // The first nonzero sign only records which side the fast average starts on. Orders follow
        // only later changes of sign, the real crossings, so buys and sells alternate.
        const bool first = last == 0;
        last = sig;
        if (!first) {
          if (sig > 0) {
            acc.buy(p, ask);
          } else {
            acc.sell(p, ask);
          }
        }
      }
    }
    acc.mark(p, ask);
  }
  // Reads the last bar, so b.n must be at least 1; parse demands 1000.
  return acc.end(b.n, b.close[b.n - 1], b.close[b.n - 1] + b.spread[b.n - 1]);
}

// An RSI with Wilder smoothing. The first n price changes are averaged by adding gain/n and
// loss/n; after that, each change enters as (average x (n-1) + change) / n. Bar 0 has no change,
// so it is only marked, and with n = 14 the first RSI value comes at bar 14.
Stats tightRsi(const Columns &b, int n, double oversold, double overbought) {
  Account acc;
  double prev = b.close[0], ag = 0, al = 0;
  int seen = 0;
  acc.mark(b.close[0], b.close[0] + b.spread[0]);
  for (std::size_t i = 1; i < b.n; ++i) {
    const double p = b.close[i];
    const double ask = p + b.spread[i];
    const double change = p - prev;
    prev = p;
    const double gain = change > 0 ? change : 0;
    const double loss = change < 0 ? -change : 0;
    if (seen < n) {
      ag += gain / n;
      al += loss / n;
      ++seen;
    } else {
      ag = (ag * (n - 1) + gain) / n;
      al = (al * (n - 1) + loss) / n;
    }
    if (seen >= n) {
      // With no average loss the RSI is 100 if there were gains and 50 if prices were flat.
      // Otherwise, for example, ag 0.3 and al 0.1 give 100 - 100/4 = 75.
      const double v = al <= 0 ? (ag > 0 ? 100.0 : 50.0) : 100.0 - 100.0 / (1.0 + ag / al);
      // Below oversold it goes long from flat or reverses a short. Above overbought it goes short
      // from flat or reverses a long. Otherwise a long exits once the RSI is back at 50 or more,
      // and a short at 50 or less.
      if (v < oversold && acc.pos <= 0) {
        acc.buy(p, ask);
      } else if (v > overbought && acc.pos >= 0) {
        acc.sell(p, ask);
      } else if ((acc.pos > 0 && v >= 50) || (acc.pos < 0 && v <= 50)) {
        acc.close(p, ask);
      }
    }
    acc.mark(p, ask);
  }
  return acc.end(b.n, b.close[b.n - 1], b.close[b.n - 1] + b.spread[b.n - 1]);
}

// The highest (Max) or lowest value of the last n pushed, as a ring of
// candidates.
template <bool Max> class Window {
public:
  // Needs n of at least 1 and indices pushed in increasing order. The ring has n + 1 slots because
  // push appends before it drops an expired head, so it can briefly hold n + 1 candidates.
  explicit Window(std::size_t n) : n_(n), idx_(n + 1), val_(n + 1) {}
  void push(std::size_t i, double v) {
    // Drops candidates from the back that the new value equals or beats. This keeps them strictly
    // ordered from the head, so the head is always the extreme. An equal newer value replaces the
    // older one, since the newer one stays in the window longer.
    while (size_ > 0 && !(Max ? val_[at(size_ - 1)] > v : val_[at(size_ - 1)] < v)) {
      --size_;
    }
    idx_[at(size_)] = i;
    val_[at(size_)] = v;
    ++size_;
    // The head expires once it is n indices old. With n 3, pushing index 3 drops index 0 and
    // leaves indices 1..3. Only the head can be that old, because candidates are kept in index
    // order.
    if (idx_[head_] + n_ <= i) {
      head_ = head_ + 1 == idx_.size() ? 0 : head_ + 1;
      --size_;
    }
  }
  // Meaningful only after at least one push; tightChannel reads it only after `ready` pushes.
  double value() const { return val_[head_]; }

private:
  // Slot of the k-th candidate from the head, wrapping around the end of the ring.
  std::size_t at(std::size_t k) const {
    const std::size_t p = head_ + k;
    return p >= idx_.size() ? p - idx_.size() : p;
  }
  std::size_t n_;
  std::vector<std::size_t> idx_;
  std::vector<double> val_;
  std::size_t head_ = 0, size_ = 0;
};

// Four windows track the highest high and the lowest low over the entry and exit periods. No
// signal is taken until `ready` = max(entry, exit) bars have been pushed, so every window is full.
Stats tightChannel(const Columns &b, int entry, int exit) {
  Account acc;
  Window<true> eh(static_cast<std::size_t>(entry)), xh(static_cast<std::size_t>(exit));
  Window<false> el(static_cast<std::size_t>(entry)), xl(static_cast<std::size_t>(exit));
  const std::size_t ready = std::size_t(std::max(entry, exit));
  for (std::size_t i = 0; i < b.n; ++i) {
    const double p = b.close[i];
    const double ask = p + b.spread[i];
    // Decisions at bar i use the channels of bars before i, because this bar is pushed only
    // afterwards. A breakout is a close above the prior entry-period high or below its low.
    if (i >= ready) {
      // Snapshot of the position before this bar's trade. Up means go long from flat or reverse a
      // short, and down means the opposite. Otherwise a long exits below the exit-period low and a
      // short above the exit-period high.
      const int pos = acc.pos;
      const int dir = p > eh.value() ? 1 : (p < el.value() ? -1 : 0);
      if (dir > 0 && pos <= 0) {
        acc.buy(p, ask);
      } else if (dir < 0 && pos >= 0) {
        acc.sell(p, ask);
      } else if ((pos > 0 && p < xl.value()) || (pos < 0 && p > xh.value())) {
        acc.close(p, ask);
      }
    }
    eh.push(i, b.high[i]);
    el.push(i, b.low[i]);
    xh.push(i, b.high[i]);
    xl.push(i, b.low[i]);
    acc.mark(p, ask);
  }
  return acc.end(b.n, b.close[b.n - 1], b.close[b.n - 1] + b.spread[b.n - 1]);
}

// Dispatches the same way as Builder::createBacktest, with the channel as the fallback for any
// other name.
Stats tight(const Grid &g, const Columns &b, const Combo &c) {
  if (std::strcmp(g.strategy, "MACross") == 0) {
    return tightCross(b, int(c.a), int(c.b));
  }
  if (std::strcmp(g.strategy, "RSIReversion") == 0) {
    return tightRsi(b, int(c.a), c.b, c.c);
  }
  return tightChannel(b, int(c.a), int(c.b));
}

// ---- measuring -------------------------------------------------------------

double threadCpu() {
  // CPU time of the calling thread only, in seconds, so each worker thread measures its own work.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double wall; // seconds
  double cpu;  // seconds of the threads' own time, summed
};

// Runs work(k) for every combination on `threads` threads (contiguous
// slices, as the exhaustive optimizer cuts them).
Timing timed(std::size_t count, int threads, const std::function<void(std::size_t)> &work) {
  // The wall time also covers creating and joining the threads. Each thread gets share = count /
  // threads combinations, and the last one also takes the remainder: 10,001 combinations on 2
  // threads gives 0..4999 and 5000..10000. work is called concurrently for different k, so it must
  // write only slot k. Each thread stores its CPU time in its own slot, so summing needs no lock.
  const auto t0 = Clock::now();
  std::vector<std::thread> team;
  std::vector<double> cpu(std::size_t(threads), 0.0);
  const std::size_t share = count / std::size_t(threads);
  for (int t = 0; t < threads; ++t) {
    const std::size_t from = std::size_t(t) * share;
    const std::size_t to = t + 1 == threads ? count : from + share;
    team.emplace_back([&, t, from, to] {
      const double c0 = threadCpu();
      for (std::size_t k = from; k < to; ++k) {
        work(k);
      }
      cpu[std::size_t(t)] = threadCpu() - c0;
    });
  }
  for (std::thread &th : team) {
    th.join();
  }
  Timing out{std::chrono::duration<double>(Clock::now() - t0).count(), 0};
  for (double c : cpu) {
    out.cpu += c;
  }
  return out;
}

// Compares 4 counts and 14 doubles, the 18 figures, by their bit patterns. So 0.0 and -0.0 count
// as different, while identical NaN bits count as equal.
bool sameStats(const Stats &a, const Stats &b) {
  const double Stats::*fields[] = {&Stats::maxProfit,      &Stats::minProfit,     &Stats::totalProfit,
                                   &Stats::maxLoss,        &Stats::minLoss,       &Stats::totalLoss,
                                   &Stats::maxEquity,      &Stats::minEquity,     &Stats::maxFallEquity,
                                   &Stats::finalEquity,    &Stats::maxBalance,    &Stats::minBalance,
                                   &Stats::maxFallBalance, &Stats::finalBalance};
  if (a.tickSimulated != b.tickSimulated || a.tradeCount != b.tradeCount ||
      a.profitableTrades != b.profitableTrades || a.lossTrades != b.lossTrades) {
    return false;
  }
  for (auto f : fields) {
    if (std::bit_cast<std::uint64_t>(a.*f) != std::bit_cast<std::uint64_t>(b.*f)) {
      return false;
    }
  }
  return true;
}

// The defaults run all strategies over 100,000 bars with the full 10,000-combination grids, best
// of 2 rounds.
struct Options {
  std::size_t bars = 100000;
  std::size_t combinations = 10000;
  std::string strategy;
  int rounds = 2;
};

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the flag's value and moves i past it. A flag at the end of the line exits with
    // status 2.
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bars") {
      // strtoull gives 0 for text that is not a number, which the bars and combinations check
      // below rejects. --rounds below 1 becomes 1.
      o.bars = std::strtoull(next(), nullptr, 10);
    } else if (a == "--combinations") {
      o.combinations = std::strtoull(next(), nullptr, 10);
    } else if (a == "--strategy") {
      o.strategy = next();
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(next()));
    } else {
      std::fprintf(stderr, "usage: bench_backtest [--bars N] [--combinations N] [--strategy NAME] [--rounds N]\n");
      std::exit(2);
    }
  }
  // With at least 2 combinations, each of the 2 threads in timed gets at least one.
  if (o.bars < 1000 || o.combinations < 2) {
    std::fprintf(stderr, "at least 1000 bars and 2 combinations\n");
    std::exit(2);
  }
  return o;
}

} // namespace

int main(int argc, char **argv) {
  // Line-buffered so each result line appears as soon as it is printed, even into a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options opt = parse(argc, argv);
  Marlin::SyntheticSettings settings;
  settings.seed = 2024;
  settings.bars = opt.bars;
  // The one source behind every measurement. bars and mc refer into it, so they stay valid only
  // until master->release at the end.
  Marlin::IndicatorBarSource *master = Marlin::IndicatorBarSource::synthetic(settings);
  const std::vector<Marlin::Bar> &bars = master->bars();
  const Marlin::BarColumns &mc = master->columns();
  const Columns cols{mc.close, mc.spread, mc.high, mc.low, mc.size};
  std::printf("bars: %zu synthetic minute bars, seed 2024; best of %d rounds; %u hardware threads\n", opt.bars,
              opt.rounds, std::thread::hardware_concurrency());
  bool allSame = true;

  for (const Grid &grid : grids(opt.combinations)) {
    // A --strategy name that matches no grid runs nothing and still exits with status 0.
    if (!opt.strategy.empty() && opt.strategy != grid.strategy) {
      continue;
    }
    const std::size_t n = grid.combos.size();
    // Bar steps per run. For example, 10,000 combinations x 100,000 bars = 1e9, which divided by
    // the best seconds and 1e6 gives million bars per second.
    const double total = double(n) * double(opt.bars);
    std::printf("\n%s: %zu combinations x %zu bars\n", grid.strategy, n, opt.bars);
    // want is filled by the tight loop, runs by the per-tick runs and ratings by the controller.
    // Every round rewrites them, and only the values left after the last round are compared.
    std::vector<Stats> want(n), runs(n);
    std::vector<double> ratings(n);
    optimizer::HighestBalanceCriteria criteria(kDeposit);

    auto tightRun = [&](int threads) -> Timing {
      return timed(n, threads, [&](std::size_t k) { want[k] = tight(grid, cols, grid.combos[k]); });
    };
    // A fresh source per measurement: the project computes its shared lines
    // inside the time measured.
    auto controllerRun = [&](int threads) -> Timing {
      Marlin::IndicatorBarSource *src = Marlin::IndicatorBarSource::fromBars(bars);
      Builder builder(src, grid);
      optimizer::BackTestController controller(&builder, nullptr, &criteria, nullptr);
      const Timing t = timed(n, threads, [&](std::size_t k) {
        // The rating is read before the result is released.
        optimizer::IResult *r = controller.calculate({unsigned(k)});
        ratings[k] = r->getResult();
        r->release();
      });
      src->release();
      return t;
    };
    auto perTickRun = [&](int threads) -> Timing {
      Marlin::IndicatorBarSource *src = Marlin::IndicatorBarSource::fromBars(bars);
      Builder builder(src, grid);
      const Timing t = timed(n, threads, [&](std::size_t k) {
        Vasket::IHistoryLoader *loader = nullptr;
        // createBacktest hands over the runner. The unique_ptr destroys it after its statistics
        // are copied into runs[k].
        std::unique_ptr<Vasket::BacktestRunner> r(builder.createBacktest({unsigned(k)}, &loader));
        std::string e;
        while (r->simulateTick(e)) {
        }
        runs[k] = r->statistics();
      });
      src->release();
      return t;
    };

    struct Row {
      const char *name;
      std::function<Timing(int)> run;
      // Indexed by thread count, 1 or 2, so slot 0 is unused. The 1e300 start lets the first
      // round's figures replace it.
      double best[3] = {1e300, 1e300, 1e300}; // wall
      double cpu[3] = {1e300, 1e300, 1e300};
    } rows[] = {{"tight loop", tightRun}, {"project", controllerRun}, {"project, per tick", perTickRun}};
    // Interleaved rounds, best of each: other work on the machine hurts
    // all of them alike.
    for (int round = 0; round < opt.rounds; ++round) {
      for (int threads = 1; threads <= 2; ++threads) {
        for (Row &row : rows) {
          std::fprintf(stderr, "  ... %s, %s, %d thread%s, round %d of %d\n", grid.strategy, row.name, threads,
                       threads == 1 ? "" : "s", round + 1, opt.rounds);
          const Timing t = row.run(threads);
          // Wall and CPU minima are taken separately, so the two may come from different rounds.
          row.best[threads] = std::min(row.best[threads], t.wall);
          row.cpu[threads] = std::min(row.cpu[threads], t.cpu);
        }
      }
    }
    for (int threads = 1; threads <= 2; ++threads) {
      for (const Row &row : rows) {
        std::printf("  %-18s %d thread%s: %7.1f million bars/s (%6.1f per CPU second)", row.name, threads,
                    threads == 1 ? " " : "s", total / row.best[threads] / 1e6, total / row.cpu[threads] / 1e6);
        // Ratios above 1 mean the project took longer than the tight loop.
        if (&row != &rows[0]) {
          std::printf("  time against the tight loop: %.2f (CPU %.2f)", row.best[threads] / rows[0].best[threads],
                      row.cpu[threads] / rows[0].cpu[threads]);
        }
        std::printf("\n");
      }
    }
    std::size_t statsDiffer = 0, ratingsDiffer = 0;
    for (std::size_t k = 0; k < n; ++k) {
      statsDiffer += !sameStats(runs[k], want[k]);
      // The controller's rating must equal the tight loop's final balance, bit for bit.
      ratingsDiffer += std::bit_cast<std::uint64_t>(ratings[k]) != std::bit_cast<std::uint64_t>(want[k].finalBalance);
    }
    if (statsDiffer + ratingsDiffer == 0) {
      std::printf("  results: all 18 figures of every combination identical to the tight loop's, to the bit\n");
    } else {
      std::printf("  MISMATCH: %zu combinations with other figures, %zu with another rating\n", statsDiffer,
                  ratingsDiffer);
      // Any mismatch makes the program exit with status 1.
      allSame = false;
    }
  }
  master->release();
  return allSame ? 0 : 1;
}
