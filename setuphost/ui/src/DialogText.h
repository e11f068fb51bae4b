// Small text helpers of the dialog runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace setuphost::ui::dlg {

std::string Upper(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view s, std::string_view prefix);
bool EndsWithText(std::string_view s, std::string_view suffix);
// "TRUE" (any case) or "-1".
bool IsTrueText(std::string_view v);
inline const char *Truth(bool b) {
  return b ? "TRUE" : "FALSE";
}
// The variable a Hint names: without surrounding "$" signs, upper-cased.
std::string BoundName(std::string_view hint);
// Doubled backslashes become one; keepLeading keeps a leading pair (UNC).
std::string CollapseBackslashes(std::string_view s, bool keepLeading = false);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
inline std::string NewlineToCrLf(std::string s) {
  return ReplaceAll(std::move(s), "$NEWLINE$", "\r\n");
}
inline std::string CrLfToNewline(std::string s) {
  return ReplaceAll(std::move(s), "\r\n", "$NEWLINE$");
}
// Lines split at CR LF or LF.
std::vector<std::string> SplitLines(std::string_view s);
std::string JoinCrLf(const std::vector<std::string> &lines);
// The parent folder of a Windows path ("C:\a\b\" -> "C:\a\"); the root is its own parent.
std::string ParentFolder(std::string_view path);
std::optional<long long> ParseInteger(std::string_view s);

} // namespace setuphost::ui::dlg
