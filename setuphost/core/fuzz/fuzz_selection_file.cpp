// Reads arbitrary text as a selection file and checks what the reader gives
// back: the trailer appears only after six separators, and its head never
// holds more than four lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Setuphost/SelectionFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace setuphost;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const TSelectionFile f = ParseSelectionFile(text);
  if (f.Head.size() > 4 || (!f.HasTrailer && (!f.Head.empty() || !f.Pairs.empty())))
    std::abort();
  if (!f.Pairs.empty() && f.Head.size() != 4)
    std::abort();
  Canonical64BitMode(text);
  return 0;
}
