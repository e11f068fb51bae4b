// Case folding of Windows names inside the layer: the shared helpers.
#pragma once

#include "WinText/Ascii.h"

namespace win32::detail {

inline char Fold(char c) {
  return wintext::Lower(c);
}
inline bool IEquals(std::string_view a, std::string_view b) {
  return wintext::Equal(a, b);
}

} // namespace win32::detail
