// The selection file: the component table and the values that travel with it
// (product folder, all-users choice, start menu, data folder, persisted
// variables, 64-bit mode, cache override). Lines end in CR LF; sections are
// separated by lines holding exactly "$".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace setuphost {

struct TSelectionFile {
  // Sections 1 to 6.
  std::vector<std::string> Names, States, Deleted, Hidden, Locked, Sizes;
  // The trailer was present (the file reached its seventh section).
  bool HasTrailer = false;
  // Trailer lines 1 to 4; present only when the file holds them.
  std::vector<std::string> Head;
  // Name/value pairs after line 4, in file order: persisted variables, the
  // pair "QRIX64WOW"/mode and the pair that follows it. A name without a
  // value at the end of the file is dropped.
  std::vector<std::pair<std::string, std::string>> Pairs;
};

// Reads a selection file as far as it goes: missing sections stay empty.
TSelectionFile ParseSelectionFile(std::string_view text);

// The 64-bit mode word in its usual spelling ("Win32", "x64", "ia64"), or
// empty when the text is none of them.
std::string Canonical64BitMode(std::string_view word);

} // namespace setuphost
