// Version numbers of files and of version texts.
//
// A file's version is the file version of its version resource: four
// unsigned 16-bit numbers (major, minor, release, build); a file without
// version information has 0.0.0.0.
//
// A version text ("1.2", "7.0.5730.11") is read part by part: while text is
// left, the part before the first dot is converted as a decimal integer (a
// run-time error when it is not one) and removed with its dot; a last part
// without a dot is converted leniently (0 when it is not a number). Missing
// parts are 0. Parts are compared as unsigned 32-bit numbers, so a version
// text can name parts beyond the 16 bits of a file version.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace setuphost {

struct TVersion {
  // major, minor, release, build
  std::array<uint32_t, 4> Parts{};

  static TVersion Of(uint32_t major, uint32_t minor, uint32_t release, uint32_t build) {
    return TVersion{{major, minor, release, build}};
  }
  // A file version from the two 32-bit words of a version resource's fixed
  // file information (dwFileVersionMS, dwFileVersionLS).
  static TVersion FromWords(uint32_t ms, uint32_t ls) {
    return Of(ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  }
  // "major.minor.release.build" in decimal.
  std::string Text() const;

  // Part by part, major first.
  auto operator<=>(const TVersion &) const = default;
};

// Reads a version text as described above; a part before a dot that is not
// a number raises ScriptError ("'x' is not a valid integer value").
TVersion ReadVersionText(std::string_view text);

} // namespace setuphost
