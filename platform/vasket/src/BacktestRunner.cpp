#include "Vasket/BacktestRunner.h"
#include "Vasket/HistoryLoaderCore.h"

#include <cmath>
#include <cstdlib>
#include <exception>

namespace Vasket {

namespace {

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
  for (const Entry &e : list) {
    if (e.*field == name) {
      error = std::string(kind) + " '" + name + "' exists already";
      return false;
    }
  }
  return true;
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
  if (!std::isfinite(deposit) || deposit <= 0) {
    error = "deposit of account '" + n + "' must be positive";
    return false;
  }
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
  if (manager_ != nullptr) {
    manager_->release();
  }
  manager_ = Ondrel::OndrelManager::getInstance("enu", 0);
  manager_->loadDefaultIndicators();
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
  if (start != nullptr && *start != '\0') {
    std::int64_t t = 0;
    if (!Marlin::parseTime(start, t)) {
      error = std::string("bad start time '") + start + "' (expected YYYY-MM-DD HH:MM)";
      return false;
    }
    while (first < src.size() && src.data()[first].time < t) {
      ++first;
    }
    if (first == src.size()) {
      error = std::string("no bars at or after ") + start;
      return false;
    }
  }
  Ondrel::IStrategyLogic *logic = nullptr;
  try {
    if (values_ == nullptr) {
      values_ = strategy->createParameters();
      if (values_ == nullptr) {
        error = "strategy '" + text(strategy->getId()) + "' has no parameter set";
        return false;
      }
    }
    std::string why;
    logic = strategy->createLogic(*values_, why);
    if (logic == nullptr) {
      error = "strategy '" + text(strategy->getId()) +
              "' refused its parameters: " + (why.empty() ? std::string("no reason given") : why);
      return false;
    }
  } catch (const std::exception &e) {
    error = "strategy '" + text(strategy->getId()) + "' failed to start: " + e.what();
    return false;
  }
  logic_ = logic;
  strategyId_ = text(strategy->getId());
  bars_ = src.data();
  askBars_ = ins.ask != nullptr ? ins.ask->data() : nullptr;
  next_ = first;
  end_ = src.size();
  contractSize_ = ins.contractSize;
  commission_ = ins.commission;
  extraSpread_ = ins.extraSpread;
  maxLots_ = ins.maxLots;
  balance_ = accounts_.front().deposit;
  position_ = 0;
  entry_ = 0;
  stats_.start(balance_);
  state_ = State::Running;
  return true;
}

bool BacktestRunner::simulateTick(std::string &error) {
  if (state_ == State::Running && next_ >= end_) {
    if (position_ != 0) {
      closePosition();
      markToMarket();
    }
    state_ = State::Finished;
  }
  switch (state_) {
  case State::Idle:
    error = "the backtest has not been started";
    return false;
  case State::Finished:
    error.clear();
    return false;
  case State::Failed:
    error = failure_;
    return false;
  case State::Running:
    break;
  }
  current_ = next_++;
  try {
    logic_->onBar(bars_[current_], *this);
  } catch (const std::exception &e) {
    failure_ = "strategy '" + strategyId_ + "' failed at " + Marlin::formatTime(bars_[current_].time) + ": " +
               e.what();
  } catch (...) {
    failure_ = "strategy '" + strategyId_ + "' failed at " + Marlin::formatTime(bars_[current_].time) +
               ": unknown error";
  }
  if (!failure_.empty()) {
    state_ = State::Failed;
    error = failure_;
    return false;
  }
  stats_.onTick();
  markToMarket();
  return true;
}

void BacktestRunner::markToMarket() {
  double equity = balance_;
  if (position_ > 0) {
    equity += (bars_[current_].close - entry_) * position_ * contractSize_;
  } else if (position_ < 0) {
    equity += (entry_ - askAt(current_)) * -position_ * contractSize_;
  }
  stats_.onEquity(equity);
}

bool BacktestRunner::buy(int lots) {
  if (state_ != State::Running || lots < 1) {
    return false;
  }
  if (position_ < 0) {
    closePosition();
  }
  if (position_ + lots > maxLots_) {
    return false;
  }
  const double price = askAt(current_);
  entry_ = (entry_ * position_ + price * lots) / (position_ + lots);
  position_ += lots;
  return true;
}

bool BacktestRunner::sell(int lots) {
  if (state_ != State::Running || lots < 1) {
    return false;
  }
  if (position_ > 0) {
    closePosition();
  }
  if (-position_ + lots > maxLots_) {
    return false;
  }
  const double price = bars_[current_].close;
  entry_ = (entry_ * -position_ + price * lots) / (-position_ + lots);
  position_ -= lots;
  return true;
}

void BacktestRunner::closePosition() {
  if (position_ == 0 || bars_ == nullptr) {
    return;
  }
  const int lots = std::abs(position_);
  const double exit = position_ > 0 ? bars_[current_].close : askAt(current_);
  const double move = position_ > 0 ? exit - entry_ : entry_ - exit;
  const double pnl = move * lots * contractSize_ - 2.0 * commission_ * lots;
  balance_ += pnl;
  stats_.onTradeClosed(pnl);
  position_ = 0;
  entry_ = 0;
}

} // namespace Vasket
