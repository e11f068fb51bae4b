#include "Marlin/Ledger.h"

#include <cstdlib>

namespace Marlin {

void Ledger::start(double deposit, double contractSize, double commissionPerLot, int maxLots, const double *bid,
                   const double *ask) {
  bid_ = bid;
  ask_ = ask;
  contractSize_ = contractSize;
  commission_ = commissionPerLot;
  maxLots_ = maxLots;
  balance_ = deposit;
  position_ = 0;
  entry_ = 0;
  stats_.start(deposit);
}

bool Ledger::buy(std::size_t bar, int lots) {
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

bool Ledger::sell(std::size_t bar, int lots) {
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

void Ledger::close(std::size_t bar) {
  record(OrderEvent::Close, bar, 0);
  settle(bar);
}

void Ledger::settle(std::size_t bar) {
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

std::size_t Ledger::replay(const std::vector<OrderEvent> &log, std::size_t next, std::size_t from,
                           std::size_t to) {
  std::vector<OrderEvent> *keep = log_;
  log_ = nullptr;
  for (std::size_t bar = from; bar < to; ++bar) {
    for (; next < log.size() && log[next].bar == bar; ++next) {
      const OrderEvent &e = log[next];
      switch (e.kind) {
      case OrderEvent::Buy:
        buy(bar, e.lots);
        break;
      case OrderEvent::Sell:
        sell(bar, e.lots);
        break;
      case OrderEvent::Close:
        close(bar);
        break;
      }
    }
    tick();
    mark(bar);
  }
  log_ = keep;
  return next;
}

} // namespace Marlin
