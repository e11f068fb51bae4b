/*
 * String helpers: replacing every occurrence of a pattern (exactly or through FindText), parsing
 * signed decimal or hexadecimal integers with range checks, splitting text into lines, and cutting
 * a path at its last separator.
 */
#include "Setuphost/Text.h"

#include <algorithm>

#include <limits>

namespace setuphost {

namespace {
// Replaces every occurrence that find(s, from, pos) reports.
template <typename Find>
std::string ReplaceEach(std::string_view s, std::string_view from, std::string_view to, Find find) {
  // An empty pattern returns the input unchanged; searching for it would never advance.
  if (from.empty())
    return std::string(s);
  std::string r;
  size_t pos = 0;
  for (;;) {
    size_t hit = find(s, from, pos);
    if (hit == std::string_view::npos)
      break;
    r.append(s.substr(pos, hit - pos));
    r.append(to);
    // Searching resumes after the replaced text, so matches never overlap: in "aaa", the pattern
    // "aa" is replaced once.
    pos = hit + from.size();
  }
  r.append(s.substr(pos));
  return r;
}
} // namespace

std::string ReplaceAllText(std::string_view s, std::string_view from, std::string_view to) {
  return ReplaceEach(s, from, to, FindText);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  return ReplaceEach(s, from, to,
                     [](std::string_view h, std::string_view n, size_t pos) { return h.find(n, pos); });
}

namespace {
// Accepts an optional sign, then "$" or "0x" for hexadecimal. Returns nullopt for empty or
// sign-only text, for a stray character and on overflow.
template <typename T> std::optional<T> ParseInteger(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size())
    return std::nullopt;
  using U = std::make_unsigned_t<T>;
  U value = 0;
  // A negative decimal may reach one past max, so "-2147483648" parses for int32.
  const U limit = negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    else
      return std::nullopt;
    const U base = hex ? 16 : 10;
    // Hexadecimal texts may spell the full bit pattern (e.g. $FFFFFFFF).
    const bool overflow = hex ? value > (std::numeric_limits<U>::max() >> 4) : value > (limit - digit) / base;
    if (overflow)
      return std::nullopt;
    value = U(value * base + digit);
  }
  // Negating in the unsigned type avoids signed overflow at the minimum.
  return negative ? T(U(0) - value) : T(value);
}
} // namespace

std::optional<int32_t> ToInt32(std::string_view s) {
  return ParseInteger<int32_t>(s);
}
std::optional<int64_t> ToInt64(std::string_view s) {
  return ParseInteger<int64_t>(s);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  // Scripts run to tens of thousands of lines: size the vector once.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t len = end - pos;
    // Strips a CR only when it directly precedes an LF.
    if (nl != std::string_view::npos && len > 0 && text[end - 1] == '\r')
      --len;
    lines.emplace_back(text.substr(pos, len));
    if (nl == std::string_view::npos)
      break;
    pos = nl + 1;
  }
  return lines;
}

std::string FileNameOf(const std::string &path) {
  // Backslash, slash and colon all count as separators, so "C:file" gives "file".
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FolderOf(const std::string &path) {
  size_t cut = path.find_last_of("\\/:");
  // Keeps the trailing separator: "C:\a\b.txt" gives "C:\a\".
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

} // namespace setuphost
