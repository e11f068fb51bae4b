/*
 * Allocates Statistics snapshots on the heap and destroys them in release().
 */
#include "Marlin/Statistics.h"

namespace Marlin {

Statistics *Statistics::create(const StatisticsValues &values) {
  return new Statistics(values);
}

void Statistics::release() {
  delete this;
}

} // namespace Marlin
