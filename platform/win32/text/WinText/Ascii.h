// Windows names compare without regard to case, and only the ASCII letters
// fold: file names, registry key and value names, variable names of the
// setup engine. Paths and keys often carry a closing backslash that one side
// wants and the other does not. These helpers are the one place for both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wintext {

constexpr char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    c = Upper(c);
  return r;
}
inline std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    c = Lower(c);
  return r;
}

// Equal ignoring the case of ASCII letters.
inline bool Equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  if (a == b) // the common case, compared a word at a time
    return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  return true;
}

// Order without regard to case, as Windows lists names (letters folded to
// lower case, other bytes unsigned).
inline bool Less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(Lower(x)) < static_cast<unsigned char>(Lower(y));
  });
}

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Equal(s.substr(0, prefix.size()), prefix);
}
inline bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && Equal(s.substr(s.size() - suffix.size()), suffix);
}

// Position of the first occurrence of needle at or after from, ignoring
// case; npos when none (an empty needle is found at from).
inline size_t Find(std::string_view haystack, std::string_view needle, size_t from = 0) {
  if (needle.empty())
    return from <= haystack.size() ? from : std::string_view::npos;
  if (haystack.size() < needle.size())
    return std::string_view::npos;
  const char first = Lower(needle[0]);
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i)
    if (Lower(haystack[i]) == first && Equal(haystack.substr(i, needle.size()), needle))
      return i;
  return std::string_view::npos;
}

// Function objects for containers keyed by names.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (char c : s) {
      h ^= static_cast<uint8_t>(Upper(c));
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};
struct EqualTo {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return Equal(a, b); }
};
struct LessThan {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return Less(a, b); }
};

// A folder with its closing backslash; an empty text stays empty.
inline std::string WithBackslash(std::string s) {
  if (!s.empty() && s.back() != '\\')
    s += '\\';
  return s;
}

// Without closing backslashes. keep: characters never removed, so that a
// root keeps its own ("C:\" with keep 3).
inline std::string WithoutBackslash(std::string s, size_t keep = 0) {
  while (s.size() > keep && s.back() == '\\')
    s.pop_back();
  return s;
}

// A drive root keeps its backslash ("C:\"); every other path loses it.
inline std::string WithoutBackslashKeepRoot(std::string s) {
  const size_t keep = s.size() >= 2 && s[1] == ':' ? 3 : 0;
  return WithoutBackslash(std::move(s), keep);
}

} // namespace wintext
