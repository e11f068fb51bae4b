// Formatted text and the condition language of installer packages.
//
// Formatted text: [PROPERTY], [%ENV], [#file] (full path), [!file] (short
// path), [$component] (folder), [1] (record field), [\x] (the character x),
// [~] (a zero character), nested [[NAME]]; a {...} group that refers to an
// undefined property disappears whole, a group without references stays as
// written (GUIDs).
//
// Conditions: terms are properties, integers, "strings", %ENV, $component
// and ?component (action and installed state), &feature and !feature; the
// comparisons = <> < > <= >= and the substring tests >< << >>, each with a
// leading ~ for case-insensitive texts; NOT, AND, OR, XOR, EQV, IMP and
// parentheses.
#pragma once

#include "Database.h"

#include <optional>
#include <string>
#include <string_view>

namespace msi {

class Resolver {
public:
  virtual ~Resolver() = default;
  // Empty when the property is not defined.
  virtual std::optional<std::string> Property(const std::string &name) = 0;
  virtual std::optional<std::string> Environment(const std::string &name);
  virtual std::string FilePath(const std::string &fileKey, bool shortPath);
  virtual std::string ComponentFolder(const std::string &component);
  // INSTALLSTATE_* numbers; INSTALLSTATE_UNKNOWN when unknown.
  virtual int ComponentAction(const std::string &component);
  virtual int ComponentInstalled(const std::string &component);
  virtual int FeatureAction(const std::string &feature);
  virtual int FeatureInstalled(const std::string &feature);
};

// A resolver that knows nothing: every reference is undefined.
class NullResolver : public Resolver {
public:
  std::optional<std::string> Property(const std::string &) override { return std::nullopt; }
};

// Formats text; record fields come from record (may be null).
std::string FormatText(std::string_view text, Resolver &resolver, const Record *record = nullptr);

// Formats a record: field 0 as the template; without a template, every field
// as "n: value " (the form of progress and plain messages).
std::string FormatRecord(const Record &record, Resolver &resolver);

enum class ConditionResult { False = 0, True = 1, None = 2, Error = 3 };

ConditionResult EvaluateCondition(std::string_view condition, Resolver &resolver);

} // namespace msi
