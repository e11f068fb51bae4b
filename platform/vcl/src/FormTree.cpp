/*
 * Provides the shared pieces of the parsed definition tree: ASCII case-insensitive comparison,
 * FormError messages that carry a location, constructors and conversions for Value, and lookups on
 * Component. The readers build Components whose Properties hold Values. The widget builder and
 * callers then read them through Get, Find and the As... conversions, all of which match names
 * ignoring case.
 */
#include "Vcl/FormTree.h"

#include <cmath>
#include <cstdio>

namespace vcl {

namespace {

// Folds only ASCII letters. Bytes of multi-byte UTF-8 characters pass through unchanged, so
// non-ASCII letters compare case-sensitively.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string Location(const std::string &file, int line, int column) {
  std::string where = file.empty() ? std::string("<form>") : file;
  if (line > 0)
    where += ":" + std::to_string(line) + ":" + std::to_string(column);
  else if (column > 0)
    where += ": byte " + std::to_string(column - 1);
  return where;
}

} // namespace

// Strings of different length never match, so "Text" and "Text " are different names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  return true;
}

// what() returns the location followed by the message, while Reason_ keeps the message alone. The
// file is moved into File_ only after Location has used it in the base initializer.
FormError::FormError(std::string file, int line, int column, const std::string &message)
    : std::runtime_error(Location(file, line, column) + ": " + message), File_(std::move(file)), Line_(line),
      Column_(column), Reason_(message) {}

Value Value::MakeInteger(int64_t v) {
  Value r;
  r.Kind = ValueKind::Integer;
  r.Integer = v;
  return r;
}

Value Value::MakeString(std::string s) {
  Value r;
  r.Kind = ValueKind::String;
  r.Text = std::move(s);
  return r;
}

Value Value::MakeIdentifier(std::string s) {
  Value r;
  r.Kind = ValueKind::Identifier;
  r.Text = std::move(s);
  return r;
}

// Only identifiers count. The string 'True' gives nullopt, while the identifier true gives true.
// Binary vaTrue and vaFalse also arrive as identifiers.
std::optional<bool> Value::AsBool() const {
  if (Kind != ValueKind::Identifier)
    return std::nullopt;
  if (EqualsIgnoreCase(Text, "True"))
    return true;
  if (EqualsIgnoreCase(Text, "False"))
    return false;
  return std::nullopt;
}

// A float is truncated toward zero: 2.7 gives 2 and -2.7 gives -2. The 9.2e18 bound stays below
// the int64 limit, so the cast cannot overflow. NaN and infinity give nullopt.
std::optional<int64_t> Value::AsInteger() const {
  if (Kind == ValueKind::Integer)
    return Integer;
  if (Kind == ValueKind::Float && std::isfinite(Number) && std::fabs(Number) < 9.2e18)
    return static_cast<int64_t>(Number);
  return std::nullopt;
}

// A list gives only its string and identifier items; other items are skipped. Any other kind gives
// an empty vector.
std::vector<std::string> Value::AsStrings() const {
  std::vector<std::string> out;
  if (Kind == ValueKind::String || Kind == ValueKind::Identifier) {
    out.push_back(Text);
  } else if (Kind == ValueKind::List) {
    for (const Value &v : Items)
      if (v.Kind == ValueKind::String || v.Kind == ValueKind::Identifier)
        out.push_back(v.Text);
  }
  return out;
}

// %.17g prints enough digits for a double to round-trip, then the suffix letter is added: currency
// 1.5 shows as "1.5c". String text is quoted without escaping.
std::string Value::Describe() const {
  switch (Kind) {
  case ValueKind::Integer:
    return std::to_string(Integer);
  case ValueKind::Float: {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", Number);
    std::string s = buf;
    if (Suffix)
      s += Suffix;
    return s;
  }
  case ValueKind::String:
    return "'" + Text + "'";
  case ValueKind::Identifier:
    return Text;
  case ValueKind::Set: {
    std::string s = "[";
    for (size_t i = 0; i < Elements.size(); ++i)
      s += (i ? ", " : "") + Elements[i];
    return s + "]";
  }
  case ValueKind::List: {
    std::string s = "(";
    for (size_t i = 0; i < Items.size(); ++i)
      s += (i ? " " : "") + Items[i].Describe();
    return s + ")";
  }
  case ValueKind::Collection:
    return "<" + std::to_string(Entries.size()) + " items>";
  case ValueKind::Binary:
    return "{" + std::to_string(Bytes.size()) + " bytes}";
  case ValueKind::Nil:
    return "nil";
  }
  return {};
}

// Returns the first property whose name matches, so a repeated name finds its earliest occurrence.
const Property *Component::Find(std::string_view name) const {
  for (const Property &p : Properties)
    if (EqualsIgnoreCase(p.Name, name))
      return &p;
  return nullptr;
}

const Value *Component::Get(std::string_view name) const {
  const Property *p = Find(name);
  return p ? &p->Val : nullptr;
}

// Searches depth-first in definition order and checks this component first. A name used twice
// finds the shallower or earlier one.
const Component *Component::FindComponent(std::string_view name) const {
  if (EqualsIgnoreCase(Name, name))
    return this;
  for (const Component &c : Children)
    if (const Component *found = c.FindComponent(name))
      return found;
  return nullptr;
}

} // namespace vcl
