// Small text helpers shared by the engine core. All texts are single-byte
// strings; case folding touches the ASCII letters only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WinText/Ascii.h"

namespace setuphost {

inline char UpperChar(char c) {
  return wintext::Upper(c);
}
inline char LowerChar(char c) {
  return wintext::Lower(c);
}
// A folder with its closing backslash (an empty text stays empty).
inline std::string WithSlash(std::string s) {
  return wintext::WithBackslash(std::move(s));
}

// The last component of a Windows path, and the folder before it with its
// closing separator ("" when the path has no folder part).
std::string FileNameOf(const std::string &path);
std::string FolderOf(const std::string &path);

inline std::string UpperCase(std::string_view s) {
  return wintext::ToUpper(s);
}
inline std::string LowerCase(std::string_view s) {
  return wintext::ToLower(s);
}
inline bool SameText(std::string_view a, std::string_view b) {
  return wintext::Equal(a, b);
}
inline bool StartsWithText(std::string_view s, std::string_view prefix) {
  return wintext::StartsWith(s, prefix);
}
// Position of the first occurrence of needle, ignoring case; npos when none.
inline size_t FindText(std::string_view haystack, std::string_view needle, size_t from = 0) {
  return wintext::Find(haystack, needle, from);
}
// Replaces every occurrence of from (ignoring case) by to.
std::string ReplaceAllText(std::string_view s, std::string_view from, std::string_view to);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Signed 32-bit conversion as the run-time does it: optional sign, decimal
// digits, or "$" followed by hexadecimal digits.
std::optional<int32_t> ToInt32(std::string_view s);
// The same for 64-bit values.
std::optional<int64_t> ToInt64(std::string_view s);

// Splits text into lines at LF, dropping one CR before each LF. A final line
// without terminator counts as a line; an empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);

// Case-insensitive hash and equality for unordered containers keyed by names.
using TextHash = wintext::Hash;
using TextEqual = wintext::EqualTo;

} // namespace setuphost
