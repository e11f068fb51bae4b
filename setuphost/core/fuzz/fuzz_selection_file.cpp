// Reads arbitrary text as a selection file and checks what the reader gives
// back: the trailer appears only after six separators, and its head never
// holds more than four lines. Then the component table takes the file's
// sections and writes them out again: the text it writes reads back as a
// whole file, and reading and writing it once more changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Setuphost/Components.h"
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

  TComponentTable::TTrailer trailer;
  trailer.TargetDir = "C:\\Program Files\\Demo\\";
  trailer.Variables = {{"NOTE", "a\r\nb\nc"}};
  TComponentTable first;
  first.LoadSections(f, ELoadSizes::Keep);
  const std::string written = first.SelectionText(trailer);
  const TSelectionFile back = ParseSelectionFile(written);
  if (!back.HasTrailer || back.Head.size() != 4 || back.Pairs.size() != 3 || back.Names.size() != first.Count())
    std::abort();
  TComponentTable second;
  second.LoadSections(back, ELoadSizes::Keep);
  if (second.SelectionText(trailer) != written)
    std::abort();
  return 0;
}
