/*
 * Splits a selection file into six "$"-terminated sections, stored in order, then up to four head
 * lines, then the remaining lines taken in pairs. With fewer than six terminators only the
 * sections are filled. Also normalizes a 64-bit mode word, giving empty text when the word is
 * unknown.
 */
#include "Setuphost/SelectionFile.h"

#include "Setuphost/Machine.h"

#include "Setuphost/Text.h"

namespace setuphost {

TSelectionFile ParseSelectionFile(std::string_view text) {
  TSelectionFile f;
  std::vector<std::string> *sections[] = {&f.Names, &f.States, &f.Deleted, &f.Hidden, &f.Locked, &f.Sizes};
  const std::vector<std::string> lines = SplitLines(text);
  size_t section = 0, i = 0;
  for (; i < lines.size() && section < 6; ++i) {
    if (lines[i] == "$")
      ++section;
    else
      sections[section]->push_back(lines[i]);
  }
  if (section < 6)
    return f;
  f.HasTrailer = true;
  for (; i < lines.size() && f.Head.size() < 4; ++i)
    f.Head.push_back(lines[i]);
  // An odd last line has no partner and is dropped.
  for (; i + 1 < lines.size(); i += 2)
    f.Pairs.emplace_back(lines[i], lines[i + 1]);
  return f;
}

std::string Canonical64BitMode(std::string_view word) {
  auto mode = ParsePlatformMode(word);
  return mode ? PlatformModeWord(*mode) : std::string();
}

} // namespace setuphost
