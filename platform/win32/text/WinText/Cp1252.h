// Code page 1252, the ANSI code page of the engine's texts, against Unicode.
// Bytes below 0x80 and from 0xA0 on are their own code points; 0x80..0x9F
// hold the typographic letters below, and the five bytes the code page
// leaves undefined keep their own value, as the system's conversion does.
#pragma once

#include <cstdint>

namespace wintext {

inline constexpr uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                             0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The code point of a byte.
constexpr uint16_t Cp1252ToUnicode(unsigned char c) {
  return c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c;
}

// The byte of a code point; '?' for one the code page cannot hold.
constexpr char UnicodeToCp1252(uint32_t u) {
  if (u < 0x80 || (u >= 0xA0 && u < 0x100))
    return static_cast<char>(u);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == u)
      return static_cast<char>(0x80 + i);
  return '?';
}

} // namespace wintext
