/*
 * Prepares a ledger for a run and rebuilds later states from a logged order stream. replay applies
 * each bar's orders before that bar's tick and mark, the same order a plain bar loop uses.
 */
#include "Marlin/Ledger.h"

#include <cstdlib>

namespace Marlin {

// Keeps the price pointers without copying, so bid and ask must stay valid for the whole run; the
// position and entry price are reset.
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

// Expects log sorted by bar and next pointing at the first event of bar from. Logging is switched
// off during the replay so the replayed orders are not logged again, then put back. The returned
// index is the next argument for a call that goes on from to.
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
