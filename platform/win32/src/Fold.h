// Case folding of Windows names inside the layer: ASCII letters only, as
// file and registry names compare.
#pragma once

#include <string_view>

namespace win32::detail {

inline char Fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i]))
      return false;
  return true;
}

} // namespace win32::detail
