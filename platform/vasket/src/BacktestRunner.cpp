/*
 * Validates accounts and instruments, loads the strategy catalogue, and drives the simulation of
 * the first instrument on the first account. startBacktester finds the first bar, creates the
 * strategy logic, derives an ask line and block extremes when needed, and starts ledger_; only
 * then does the state leave Idle. advance either steps one bar through onBar (stepOnBar) or runs
 * the bar loop ahead with runAhead, whose recorded orders let rebuilt() reproduce the ledger at
 * cursor_. The order methods reach ledger_ only while inOnBar_ is set, and priceBar picks the bar
 * whose prices the strategy sees.
 */
#include "Vasket/BacktestRunner.h"
#include "Vasket/HistoryLoaderCore.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

namespace Vasket {

namespace {

// Null becomes an empty string, so every later check treats a missing name like an empty one.
std::string text(const char *s) {
  return s != nullptr ? s : "";
}

// Whether `name` may name a new account or instrument: not empty and not
// taken by an entry of `list`; else `error` says why.
template <typename Entry>
bool isNewName(const std::string &name, const std::vector<Entry> &list, std::string Entry::*field,
               const char *kind, const char *label, std::string &error) {
  if (name.empty()) {
    error = std::string(kind) + " " + label + " is empty";
    return false;
  }
  // A linear scan with exact, case-sensitive comparison: "EURUSD" and "eurusd" count as two names.
  for (const Entry &e : list) {
    if (e.*field == name) {
      error = std::string(kind) + " '" + name + "' exists already";
      return false;
    }
  }
  return true;
}

// The key of the ask line derived from the bid bars with this extra spread.
std::string askKey(double extraSpread) {
  // The key uses the double's exact bit pattern, so two instruments on the same bid source share
  // the derived line only when their spreads are the identical double; 0.0 and -0.0 (which passes
  // the `>= 0` check) get different keys.
  return "ask/" + std::to_string(std::bit_cast<std::uint64_t>(extraSpread));
}

} // namespace

BacktestRunner::BacktestRunner(int setting1, int setting2, int setting3, bool flag, IHistoryLoader *loader,
                               const char * /*text*/)
    : loader_(loader) {
  host_.setting1_ = setting1;
  host_.setting2_ = setting2;
  host_.setting3_ = setting3;
  host_.flag_ = flag;
}

BacktestRunner::~BacktestRunner() {
  delete logic_;
  if (values_ != nullptr) {
    values_->release();
  }
  if (manager_ != nullptr) {
    manager_->release();
  }
  // Gives back the reference addInstrument took on each source; bid is never null here because
  // addInstrument refuses a null bid.
  for (Instrument &i : instruments_) {
    i.bid->release();
    if (i.ask != nullptr) {
      i.ask->release();
    }
  }
}

bool BacktestRunner::createAccount(const char *name, const char *currency, double deposit, bool hedging,
                                   std::string &error) {
  const std::string n = text(name);
  if (!isNewName(n, accounts_, &Account::name, "account", "name", error)) {
    return false;
  }
  // isfinite rejects NaN and infinity before the sign test.
  if (!std::isfinite(deposit) || deposit <= 0) {
    error = "deposit of account '" + n + "' must be positive";
    return false;
  }
  // The currency is stored as given, without a check; null becomes empty.
  accounts_.push_back({n, text(currency), deposit, hedging});
  return true;
}

bool BacktestRunner::addInstrument(const char *symbol, const char *quoteCurrency, const char *baseCurrency,
                                   const char *description, double pointSize, int digits, double contractSize,
                                   int maxLots, double commissionPerLot, double extraSpread,
                                   Marlin::IndicatorBarSource *bid, Marlin::IndicatorBarSource *ask,
                                   std::string &error) {
  const std::string s = text(symbol);
  if (!isNewName(s, instruments_, &Instrument::symbol, "instrument", "symbol", error)) {
    return false;
  }
  // The checks fill their own text: `error` may still hold an earlier one.
  std::string why;
  // Only the first failing check is reported. The `!(x > 0)` form also rejects NaN, because every
  // comparison with NaN is false.
  if (text(quoteCurrency).empty()) {
    why = "instrument '" + s + "' has no quote currency";
  } else if (!(pointSize > 0) || !std::isfinite(pointSize)) {
    why = "point size of '" + s + "' must be positive";
  } else if (digits < 0 || digits > 10) {
    why = "digits of '" + s + "' must lie in 0..10";
  } else if (!(contractSize > 0) || !std::isfinite(contractSize)) {
    why = "contract size of '" + s + "' must be positive";
  } else if (maxLots < 1) {
    why = "lot limit of '" + s + "' must be at least 1";
  } else if (!(commissionPerLot >= 0) || !std::isfinite(commissionPerLot)) {
    why = "commission of '" + s + "' must not be negative";
  } else if (!(extraSpread >= 0) || !std::isfinite(extraSpread)) {
    why = "extra spread of '" + s + "' must not be negative";
  } else if (bid == nullptr || bid->size() == 0) {
    why = "instrument '" + s + "' has no bars";
  } else if (!askMatchesBid(*bid, ask)) {
    why = "ask bars of '" + s + "' do not match its bid bars";
  }
  if (!why.empty()) {
    error = why;
    return false;
  }
  // References are taken only after every check passed, so a refused instrument leaves the
  // caller's sources untouched.
  bid->addRef();
  if (ask != nullptr) {
    ask->addRef();
  }
  instruments_.push_back({s, text(quoteCurrency), text(baseCurrency), text(description), pointSize, digits,
                          contractSize, maxLots, commissionPerLot, extraSpread, bid, ask});
  return true;
}

InitErrors *BacktestRunner::initialize(const char *const *indicatorPaths, const char *const *strategyPaths) {
  auto *errors = new InitErrors();
  // A repeated call releases the previous catalogue before fetching a new one; each call returns a
  // fresh InitErrors for free.
  if (manager_ != nullptr) {
    manager_->release();
  }
  manager_ = Ondrel::OndrelManager::getInstance("enu", 0);
  manager_->loadDefaultIndicators();
  // Walks each array up to its null entry (a null array loads nothing), copying each manifest's
  // errors in order before releasing them.
  auto load = [&](const char *const *paths, bool strategies) {
    for (; paths != nullptr && *paths != nullptr; ++paths) {
      Ondrel::OndrelManagerErrors *e =
          strategies ? manager_->loadStrategies(*paths, "S") : manager_->loadIndicators(*paths, "S");
      for (int i = 0; i < e->size(); ++i) {
        errors->errors.emplace_back(e->getError(i));
      }
      manager_->releaseErrors(e);
    }
  };
  load(indicatorPaths, false);
  load(strategyPaths, true);
  return errors;
}

void BacktestRunner::free(InitErrors *errors) {
  delete errors;
}

Ondrel::IStrategies *BacktestRunner::getStrategies() {
  return manager_ != nullptr ? manager_->getStrategies() : nullptr;
}

bool BacktestRunner::startBacktester(Ondrel::IStrategy *strategy, const char *start,
                                     Ondrel::IIndicatorParameters *values, bool /*visual*/,
                                     std::string &error) {
  // Ownership of `values` is taken before any check, so even a refused start hands them to the
  // runner to release.
  if (values_ != nullptr) {
    values_->release();
  }
  values_ = values;
  if (state_ != State::Idle) {
    error = "the backtest has been started already";
    return false;
  }
  if (strategy == nullptr) {
    error = "no strategy";
    return false;
  }
  if (accounts_.empty()) {
    error = "no account";
    return false;
  }
  if (instruments_.empty()) {
    error = "no instrument";
    return false;
  }
  const Instrument &ins = instruments_.front();
  const Marlin::IndicatorBarSource &src = *ins.bid;
  std::size_t first = 0;
  // lower_bound gives the first bar at or after the time: with bars at 09:58, 10:01 and 10:04,
  // start "10:00" gives index 1.
  if (start != nullptr && *start != '\0') {
    std::int64_t t = 0;
    if (!Marlin::parseTime(start, t)) {
      error = std::string("bad start time '") + start + "' (expected YYYY-MM-DD HH:MM)";
      return false;
    }
    const std::int64_t *times = src.columns().time;
    first = static_cast<std::size_t>(std::lower_bound(times, times + src.size(), t) - times);
    if (first == src.size()) {
      error = std::string("no bars at or after ") + start;
      return false;
    }
  }
  // Everything is built in locals and committed only after the try succeeds, so a failed start
  // leaves the runner Idle.
  std::unique_ptr<Ondrel::IStrategyLogic> logic;
  std::string refusal;
  bool barLoop = false;
  Marlin::SeriesPtr askLine, bidBlocks, askBlocks;
  try {
    if (values_ == nullptr) {
      values_ = strategy->createParameters();
      if (values_ == nullptr) {
        error = "strategy '" + text(strategy->getId()) + "' has no parameter set";
        return false;
      }
    }
    std::string why;
    logic.reset(strategy->createLogic(*values_, why));
    if (logic == nullptr) {
      error = "strategy '" + text(strategy->getId()) +
              "' refused its parameters: " + (why.empty() ? std::string("no reason given") : why);
      return false;
    }
    // bind is tried only when the strategy accepts its values and bar loops are allowed; otherwise
    // barLoop stays false and every bar goes through onBar.
    refusal = logic->refusal();
    if (refusal.empty() && useBarLoops_) {
      barLoop = logic->bind(src, first);
    }
    if (ins.ask == nullptr) {
      // The ask of every bar, shared by the backtests on these bars with the
      // same extra spread.
      const double extra = ins.extraSpread;
      // Example: close 1.10000, spread 0.00002, extra 0.0002 gives an ask of 1.10022.
      askLine = src.series(askKey(extra), [&](Marlin::Series &out) {
        const Marlin::BarColumns &c = src.columns();
        for (std::size_t i = 0; i < c.size; ++i) {
          out[i] = c.close[i] + c.spread[i] + extra;
        }
      });
    }
    if (barLoop && src.size() >= 2 * Marlin::kExtremeBlock) {
      // The block extremes of the bid and ask lines, for the bar loop's
      // marking of whole blocks (of use from two blocks on).
      auto extremes = [](const Marlin::IndicatorBarSource &on, const std::string &key, const double *line) {
        return on.series("extremes/" + std::to_string(Marlin::kExtremeBlock) + "/" + key,
                         [&](Marlin::Series &out) { Marlin::blockExtremes(line, on.size(), out.data()); });
      };
      bidBlocks = extremes(src, "close", src.columns().close);
      askBlocks = ins.ask != nullptr ? extremes(*ins.ask, "close", ins.ask->columns().close)
                                     : extremes(src, askKey(ins.extraSpread), askLine->data());
    }
  } catch (const std::exception &e) {
    error = "strategy '" + text(strategy->getId()) + "' failed to start: " + e.what();
    return false;
  }
  // From here on nothing can fail: the runner takes the logic and the shared lines.
  logic_ = logic.release();
  strategyId_ = text(strategy->getId());
  source_ = &src;
  bars_ = src.data();
  askLine_ = std::move(askLine);
  bidBlocks_ = std::move(bidBlocks);
  askBlocks_ = std::move(askBlocks);
  barLoop_ = barLoop;
  first_ = cursor_ = ready_ = first;
  end_ = src.size();
  // The first run covers 64 bars; advance doubles it per run up to 4096.
  runLength_ = 64;
  ledger_.start(accounts_.front().deposit, ins.contractSize, ins.commission, ins.maxLots, src.columns().close,
                ins.ask != nullptr ? ins.ask->columns().close : askLine_->data());
  if (bidBlocks_ != nullptr) {
    ledger_.setExtremes(bidBlocks_->data(), askBlocks_->data());
  }
  state_ = State::Running;
  // Failed makes advance return failure_ from the first tick on, while ledger_ is already started
  // so prices and figures can still be read.
  if (!refusal.empty()) {
    failure_ = "strategy '" + strategyId_ + "' refused the combination: " + refusal;
    state_ = State::Failed;
  }
  return true;
}

bool BacktestRunner::advance(std::string &error) {
  switch (state_) {
  case State::Idle:
    error = "the backtest has not been started";
    return false;
  // A finished backtest keeps returning false with an empty error.
  case State::Finished:
    error.clear();
    return false;
  case State::Failed:
    error = failure_;
    return false;
  case State::Running:
    break;
  }
  // Reached only once cursor_ has caught up with ready_, so the end comes after the last bar was
  // ticked.
  if (ready_ >= end_) {
    finish();
    error.clear();
    return false;
  }
  if (!barLoop_) {
    return stepOnBar(error);
  }
  // Runs grow up to a few thousand bars: a backtest that a stop condition
  // ends early wastes little, a long one makes few calls.
  runAhead(std::min(end_, ready_ + runLength_), true);
  // Lengths run 64, 128, 256, 512, 1024, 2048, then 4096 from the seventh run on.
  runLength_ = std::min<std::size_t>(runLength_ * 2, 4096);
  // This call is the first tick of the run: with ready_ at 100 and a 64-bar run, ready_ becomes
  // 164 and cursor_ 101, and the next 63 calls of simulateTick only advance cursor_.
  ++cursor_;
  return true;
}

std::size_t BacktestRunner::simulateTicks(std::size_t count, std::string &error) {
  std::size_t done = 0;
  while (done < count) {
    if (cursor_ < ready_) {
      const std::size_t take = std::min(ready_ - cursor_, count - done);
      cursor_ += take;
      done += take;
    } else if (state_ == State::Running && barLoop_ && ready_ < end_) {
      // Nobody reads between these ticks: one run, nothing kept for
      // rebuilding.
      runAhead(std::min(end_, ready_ + (count - done)), false);
      done += ready_ - cursor_;
      cursor_ = ready_;
    } else if (advance(error)) {
      ++done;
    } else {
      break;
    }
  }
  return done;
}

void BacktestRunner::runAhead(std::size_t to, bool keepOrders) {
  runFrom_ = ready_;
  // A new run changes the base of any rebuilt view, so the cached one is dropped.
  viewValid_ = false;
  if (keepOrders) {
    // The copy and the order log let rebuilt() replay the run up to whichever bar is ticked.
    runStart_ = ledger_;
    runOrders_.clear();
    ledger_.setLog(&runOrders_);
  }
  logic_->runBars(ledger_, ready_, to);
  ledger_.setLog(nullptr);
  ready_ = to;
}

bool BacktestRunner::stepOnBar(std::string &error) {
  const std::size_t bar = ready_;
  inOnBar_ = true;
  try {
    // Orders the strategy places now land on ledger_ at bar `ready_` through buy, sell and
    // closePosition.
    logic_->onBar(bars_[bar], *this);
  } catch (const std::exception &e) {
    failure_ = "strategy '" + strategyId_ + "' failed at " + Marlin::formatTime(bars_[bar].time) + ": " + e.what();
  } catch (...) {
    failure_ =
        "strategy '" + strategyId_ + "' failed at " + Marlin::formatTime(bars_[bar].time) + ": unknown error";
  }
  inOnBar_ = false;
  // On failure the bar is not counted: cursor_ and ready_ stay where they were.
  if (!failure_.empty()) {
    state_ = State::Failed;
    error = failure_;
    return false;
  }
  // Both indices move together, so in this mode current() never needs rebuilt().
  ledger_.tick();
  ledger_.mark(bar);
  ready_ = cursor_ = bar + 1;
  return true;
}

void BacktestRunner::finish() {
  // The close and the new mark both happen at the last bar, so the final equity includes the
  // closing trade.
  if (ledger_.position() != 0) {
    ledger_.close(end_ - 1);
    ledger_.mark(end_ - 1);
  }
  state_ = State::Finished;
}

const Marlin::Ledger &BacktestRunner::rebuilt() const {
  // The run went ahead of the ticks: replay its orders on the ledger it
  // started from, up to the bar ticked last. Ticks only move forward within
  // a run, so each rebuild goes on from the last one.
  if (!viewValid_ || viewAt_ > cursor_) {
    view_ = runStart_;
    viewAt_ = runFrom_;
    viewNext_ = 0;
    viewValid_ = true;
  }
  viewNext_ = view_.replay(runOrders_, viewNext_, viewAt_, cursor_);
  viewAt_ = cursor_;
  return view_;
}

std::size_t BacktestRunner::priceBar() const {
  // While the strategy decides, it sees the bar it is deciding on.
  if (inOnBar_) {
    return ready_;
  }
  // Otherwise the last ticked bar: with first_ 10, cursor_ 15 gives bar 14, and before any tick
  // bar 10.
  return cursor_ > first_ ? cursor_ - 1 : first_;
}

double BacktestRunner::bidPrice() const {
  // Prices come from ledger_'s series, which do not depend on the replayed state; before a start
  // there are no series, hence 0.
  return state_ == State::Idle ? 0 : ledger_.bid(priceBar());
}

double BacktestRunner::askPrice() const {
  return state_ == State::Idle ? 0 : ledger_.ask(priceBar());
}

bool BacktestRunner::buy(int lots) {
  // In bar-loop mode orders reach ledger_ inside runBars, so these methods act only during onBar;
  // elsewhere they return false without touching the ledger.
  return inOnBar_ && ledger_.buy(ready_, lots);
}

bool BacktestRunner::sell(int lots) {
  return inOnBar_ && ledger_.sell(ready_, lots);
}

void BacktestRunner::closePosition() {
  if (inOnBar_) {
    ledger_.close(ready_);
  }
}

} // namespace Vasket
