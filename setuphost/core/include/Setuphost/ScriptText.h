// The compiled setup script: the line-oriented text appended to the engine
// program, and the in-memory lists built from it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <cstdint>
#include <memory>
#include <vector>

#include "Setuphost/Text.h"

namespace setuphost {

// Raised when a script text cannot be turned into consistent lists.
class ScriptLoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A list of parameter lines with a case-insensitive index of the first
// occurrence of every line, so that a statement id is found in O(1). The
// lines are views into storage the table shares with its copies and never
// changes: the script text they were read from, or the lines it was given.
class TParameterTable {
public:
  TParameterTable() = default;
  explicit TParameterTable(std::vector<std::string> lines);
  // Lines that lie in text (or are static texts).
  TParameterTable(std::shared_ptr<const std::string> text, std::vector<std::string_view> lines);
  const std::vector<std::string_view> &Lines() const { return Lines_; }
  // Position of the first line equal to id (ignoring case), or -1.
  long IndexOf(std::string_view id) const;

private:
  void Index();
  struct Slot {
    uint32_t Position = 0; // line position + 1; 0: free
    uint32_t Tag = 0;      // high bits of the line's hash
  };
  std::shared_ptr<const void> Storage_;
  std::vector<std::string_view> Lines_;
  std::vector<Slot> Slots_;
  size_t Mask_ = 0;
};

// Parameter tables searched in order.
using TParameterTables = std::vector<const TParameterTable *>;

// Parameter k of the statement with the given id: the k-th line after the
// first line equal to the id in the first table that has it. Parameter 0 is
// the id line itself. Empty when no table has the id or k is out of range.
std::string GetParameter(const TParameterTables &tables, std::string_view id, long k);

struct TScriptLists {
  std::vector<std::string> Commands;          // 1
  std::vector<std::string> Ids;               // 2
  TParameterTable Parameters;                 // 3
  std::vector<std::string> Flags;             // 4
  std::string ProductCode;                    // 5
  std::string ProductTitle;                   // 6
  std::vector<std::string> Plugins;           // 7
  std::string Company;                        // 8
  std::string Contact;                        // 9
  std::string HelpLink;                       // 10
  std::string UpdateInfoLink;                 // 11
  std::string Comments;                       // 12
  std::string ProductVersion;                 // 13
  std::vector<std::string> WebMediaBlocks;    // 14
  std::vector<std::string> MediaFolders;      // 15
  int MediaMode = 1;                          // 16
  std::vector<std::string> Components;        // 17
  std::string RevisionCode;                   // 18
  std::vector<std::string> Files;             // 19
  std::string OfferLanguageDialog = "FALSE";  // 20
  std::string DefaultLanguage;                // 21
  std::vector<std::string> CommandHeaders;    // 22
  std::vector<std::string> CompilerVariables; // 23
  int CodePage = 1252;                        // 24
  std::vector<std::string> Sources;           // 25

  size_t StatementCount() const { return Commands.size(); }
  bool IsCommentedOut(size_t i) const { return i < Flags.size() && Flags[i] == "C"; }
  std::string Parameter(size_t statement, long k) const;
  // Finds the parameter block of every statement once, so that Parameter
  // needs no look-up by id; called by the loaders. Lists changed afterwards
  // need another call.
  void IndexBlocks();
  // Position of the id line of a statement's block, or -1.
  long BlockAt(size_t statement) const;

private:
  std::vector<long> BlockAt_;
};

// Parses a script text. Throws ScriptLoadError when an element is missing,
// an integer line is not a number, the per-statement lists are not parallel
// or a list of pairs or groups has a broken count.
TScriptLists LoadScriptText(std::string_view text);
// The same, keeping text as the storage of the parameter lines.
TScriptLists LoadScriptText(std::string &&text);
TScriptLists LoadScriptFile(const std::string &path);

// Writes lists as script text (CR LF lines), escaping a parameter line that is
// exactly "$". Throws ScriptLoadError for content the format cannot carry (a
// line break inside a line, or a "$" line in a list other than parameters).
std::string WriteScriptText(const TScriptLists &lists);

} // namespace setuphost
