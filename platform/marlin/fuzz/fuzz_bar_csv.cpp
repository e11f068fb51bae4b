// Bar file parser: any input either loads bars that keep the format's
// promises or fails with a clear error.
#include "Marlin/Bars.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
  Marlin::IndicatorBarSource *src = nullptr;
  try {
    src = Marlin::IndicatorBarSource::parseCsv(in, "fuzz.csv");
  } catch (const Marlin::BarFormatError &e) {
    if (e.line() == 0) {
      std::abort();
    }
    return 0;
  } catch (const std::runtime_error &) {
    return 0;
  }
  const auto &bars = src->bars();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Marlin::Bar &b = bars[i];
    if (!(b.low > 0) || b.low > b.open || b.low > b.close || b.high < b.open || b.high < b.close ||
        b.spread < 0 || (i > 0 && b.time <= bars[i - 1].time)) {
      std::abort();
    }
  }
  src->release();
  return 0;
}
