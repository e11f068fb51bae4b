// The process-wide store of named text variables and the helpers through
// which every command reads and writes values.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Setuphost/Text.h"

namespace setuphost {

// An error raised while a statement runs; the interpreter reports it as a
// run-time error of that statement.
class ScriptError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Map of NAME -> VALUE with case-insensitive names. Every operation holds the
// store's lock for its own duration; Expand takes it once per name look-up.
class TVariableManager {
public:
  // Longest text an expansion may produce before it is stopped as runaway.
  static constexpr size_t MaxExpandedLength = 64u << 20;
  // Most substitutions one expansion may make, for loops that do not grow.
  static constexpr size_t MaxSubstitutions = 1u << 20;

  void Put(std::string_view name, std::string_view value);
  std::string Get(std::string_view name) const;
  // Get into a caller's buffer (keeps its capacity); false when unknown.
  bool Read(std::string_view name, std::string &value) const { return Lookup(name, value); }
  // True when the variable exists and holds exactly this value.
  bool Holds(std::string_view name, std::string_view value) const;
  bool Exists(std::string_view name) const;
  void Clear();
  size_t Count() const;
  // NAME, VALUE, NAME, VALUE ... in table order; returns the number of lines.
  size_t Export(std::vector<std::string> &list) const;

  // Replaces references ($NAME$) to existing variables by their values;
  // inserted text is scanned again. A value that refers back to itself, or an
  // expansion that grows past MaxExpandedLength or takes more than
  // MaxSubstitutions, raises ScriptError.
  std::string Expand(std::string_view text) const { return DoExpand(text, false); }
  // The same, but every substituted value is wrapped in double quotes.
  std::string ExpandQuoted(std::string_view text) const { return DoExpand(text, true); }

private:
  struct Entry {
    std::string Name;
    std::string Value;
  };
  bool Lookup(std::string_view name, std::string &value) const;
  friend class TVariableContext;
  std::string DoExpand(std::string_view text, bool quoted) const;
  std::string ExpandFrom(std::string text, size_t start, bool quoted) const;

  mutable std::mutex Lock_;
  std::unordered_map<std::string, Entry, TextHash, TextEqual> Table_;
};

// Millisecond tick count since system start (monotonic).
uint64_t TickCount();

bool IsTrue(std::string_view value);
inline const char *TruthText(bool b) {
  return b ? "TRUE" : "FALSE";
}
std::string NewlineToText(std::string_view s);
std::string TextToNewline(std::string_view s);
std::string StripDollars(std::string_view s);
// StripDollars, or the text itself when that is empty.
inline std::string VariableName(std::string_view s) {
  std::string r = StripDollars(s);
  return r.empty() ? std::string(s) : r;
}
std::string ToCommaText(const std::vector<std::string> &items);
std::vector<std::string> FromCommaText(std::string_view text);

// Engine-level view of the store: silent-mode overrides, compiler
// variables and translation tables.
class TVariableContext {
public:
  explicit TVariableContext(TVariableManager &store) : Store_(store) {}

  TVariableManager &Store() { return Store_; }
  const TVariableManager &Store() const { return Store_; }

  bool Silent = false;
  // NAME, VALUE, NAME, VALUE ... from the command line, in argument order.
  std::vector<std::string> Overrides;
  // NAME, VALUE pairs of the script's compiler variables.
  std::vector<std::string> CompilerVariables;
  // Translation tables: keys, original texts and translated texts.
  std::vector<std::string> TranslationMap, TranslationOriginal, TranslationText;
  // Dialog of each translation entry (the setup's ".mtx" file); empty lines
  // for entries that belong to no dialog.
  std::vector<std::string> TranslationDialogs;

  std::string GetVariable(std::string_view name) const { return Store_.Get(name); }
  void DefineVariable(std::string_view name, std::string_view value, std::string_view context);
  void SetVariable(std::string_view name, std::string_view value, std::string_view context);
  // Declares a variable: defines it with an empty value when it is missing.
  void Declare(std::string_view name);
  bool IsOverridden(std::string_view name) const;

  std::string Expand(std::string_view text) const { return Store_.Expand(text); }
  std::string ExpandPath(std::string_view text) const;
  std::string CompilerVariable(std::string_view text) const;
  std::string Translate(std::string_view key, int column, std::string_view text) const;
  // The translated text of control `control` of dialog `dialog`: entry i
  // applies when line i of the dialog list and of the map name them (case
  // ignored); its text is line i of the translated texts. Nothing when there
  // is no such entry or no text for it.
  std::optional<std::string> DialogTranslation(std::string_view dialog, std::string_view control) const;
  // Parameter preparation "text n": translated when a language is selected,
  // then expanded.
  std::string PrepareText(std::string_view key, int column, std::string_view text) const;

  std::string ExportCommaText() const;
  void ImportCommaText(std::string_view text);
  void ReportProgress(std::string_view text, int64_t minimum, int64_t maximum, int64_t position);

private:
  TVariableManager &Store_;
};

} // namespace setuphost
