/*
 * Case-insensitive comparison, trimming and parsing, backslash and line-break rewriting, and
 * Windows path helpers for the dialog runtime. Comparisons fold case with std::toupper one byte at
 * a time, so they follow the current C locale's letters and compare multi-byte UTF-8 sequences as
 * raw bytes.
 */
#include "DialogText.h"

#include <cctype>
#include <charconv>

namespace setuphost::ui::dlg {

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char &ch : r)
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  // A prefix longer than s gives false before substr is taken; an empty prefix matches any string.
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsWithText(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool IsTrueText(std::string_view v) {
  return SameText(v, "TRUE") || v == "-1";
}

std::string BoundName(std::string_view hint) {
  std::string_view h = hint;
  while (!h.empty() && h.front() == ' ')
    h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ')
    h.remove_suffix(1);
  // A lone "$" is kept, since stripping needs two characters; e.g. " $Path$ " gives "PATH".
  if (h.size() >= 2 && h.front() == '$' && h.back() == '$')
    h = h.substr(1, h.size() - 2);
  return Upper(h);
}

std::string CollapseBackslashes(std::string_view s, bool keepLeading) {
  std::string r;
  size_t i = 0, floor = 0;
  if (keepLeading && s.substr(0, 2) == "\\\\") {
    r = "\\\\";
    i = floor = 2;
  }
  for (; i < s.size(); ++i) {
    // A backslash is dropped when the last kept character is one, so a run of backslashes shrinks
    // to one, e.g. C:\\a\\\b becomes C:\a\b; floor keeps the retained leading pair from absorbing
    // what follows it.
    if (s[i] == '\\' && r.size() > floor && r.back() == '\\')
      continue;
    r += s[i];
  }
  return r;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty())
    return s;
  // The search resumes after the inserted text, so a replacement that contains from is not
  // rewritten again; e.g. "a" to "aa" in "aa" gives "aaaa".
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  if (s.empty())
    return lines;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      std::string line(s.substr(start, i - start));
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      // A final line is dropped only when empty, so "a\r\nb\n" yields {"a","b"} while "a\n\nb"
      // keeps its empty middle line.
      if (i < s.size() || !line.empty())
        lines.push_back(std::move(line));
      start = i + 1;
    }
  }
  return lines;
}

std::string JoinCrLf(const std::vector<std::string> &lines) {
  std::string r;
  for (size_t i = 0; i < lines.size(); ++i)
    r += (i ? "\r\n" : "") + lines[i];
  return r;
}

std::string ParentFolder(std::string_view path) {
  std::string p(path);
  // Trimming stops at three characters so a drive root such as "C:\" keeps its backslash; the root
  // then finds its slash at index 2 and returns itself.
  while (p.size() > 3 && p.back() == '\\')
    p.pop_back();
  size_t slash = p.find_last_of('\\');
  if (slash == std::string::npos)
    return std::string(path);
  std::string parent = p.substr(0, slash + 1);
  if (parent.size() < 3 && parent.size() <= p.size())
    return parent.size() == 0 ? std::string(path) : parent;
  return parent;
}

std::optional<long long> ParseInteger(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  // from_chars takes a leading minus but not a plus, so the plus is stripped here; " +42 " gives
  // 42, while "12x", an empty text or a value beyond long long gives nullopt.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

} // namespace setuphost::ui::dlg
