/*
 * Keeps named string variables in a mutex-guarded table and expands $NAME$ references in text,
 * alongside helpers for flag values, comma text and newline escapes. TVariableContext adds setup
 * rules on top of the store: command-line overrides in silent mode, compiler variables written
 * #NAME#, translation tables looked up by key and column, and progress values kept as QRIX_
 * variables. Expansion first tries one left-to-right pass. When a substituted value itself holds a
 * "$", ExpandFrom rescans the inserted text, tracks which variable produced each region so it can
 * reject self-reference, and bounds both the number of substitutions and the result length.
 */
#include "Setuphost/VariableManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <time.h>

namespace setuphost {

// An empty name is ignored. For an existing entry only the value is replaced; its stored Name
// stays as it was first put.
void TVariableManager::Put(std::string_view name, std::string_view value) {
  if (name.empty())
    return;
  std::lock_guard<std::mutex> g(Lock_);
  auto it = Table_.find(name);
  if (it != Table_.end()) {
    it->second.Value.assign(value);
    return;
  }
  Table_.emplace(std::string(name), Entry{std::string(name), std::string(value)});
}

// A missing variable reads as empty text; use Lookup to tell it apart from an empty value.
std::string TVariableManager::Get(std::string_view name) const {
  std::string v;
  Lookup(name, v);
  return v;
}

bool TVariableManager::Lookup(std::string_view name, std::string &value) const {
  if (name.empty())
    return false;
  std::lock_guard<std::mutex> g(Lock_);
  auto it = Table_.find(name);
  if (it == Table_.end())
    return false;
  value = it->second.Value;
  return true;
}

bool TVariableManager::Holds(std::string_view name, std::string_view value) const {
  if (name.empty())
    return false;
  std::lock_guard<std::mutex> g(Lock_);
  auto it = Table_.find(name);
  // The value is compared byte for byte.
  return it != Table_.end() && it->second.Value == value;
}

bool TVariableManager::Exists(std::string_view name) const {
  if (name.empty())
    return false;
  std::lock_guard<std::mutex> g(Lock_);
  return Table_.find(name) != Table_.end();
}

void TVariableManager::Clear() {
  std::lock_guard<std::mutex> g(Lock_);
  Table_.clear();
}

size_t TVariableManager::Count() const {
  std::lock_guard<std::mutex> g(Lock_);
  return Table_.size();
}

// Fills list with name and value alternately, so its size is twice the count. ImportCommaText
// reads it back in pairs.
size_t TVariableManager::Export(std::vector<std::string> &list) const {
  std::lock_guard<std::mutex> g(Lock_);
  list.clear();
  list.reserve(Table_.size() * 2);
  for (const auto &kv : Table_) {
    list.push_back(kv.second.Name);
    list.push_back(kv.second.Value);
  }
  return list.size();
}

std::string TVariableManager::DoExpand(std::string_view input, bool quoted) const {
  // Fast pass: as long as every substituted value is free of "$", nothing
  // inserted can be scanned again, so the result is built left to right.
  std::string out;
  std::string value;
  size_t done = 0, p = 0;
  for (;;) {
    size_t open = input.find('$', p);
    if (open == std::string_view::npos)
      break;
    size_t close = input.find('$', open + 1);
    if (close == std::string_view::npos)
      break;
    // An unknown name leaves the text as it is. p moves to the closing sign, which may open the
    // next reference: in "$X$Y$" with X unknown, Y is tried next.
    if (!Lookup(input.substr(open + 1, close - open - 1), value)) {
      p = close;
      continue;
    }
    if (value.find('$') != std::string::npos) {
      // The value holds references itself: continue with the full algorithm
      // on the rest, the finished part kept in front.
      out.append(input.substr(done, open - done));
      // ExpandFrom starts scanning at this reference, so the already expanded prefix is never
      // scanned again.
      const size_t finished = out.size();
      out.append(input.substr(open));
      return ExpandFrom(std::move(out), finished, quoted);
    }
    if (out.empty())
      out.reserve(input.size() + 64);
    out.append(input.substr(done, open - done));
    // The value is wrapped in quotes with inner quotes doubled: a"b becomes "a""b".
    if (quoted) {
      out.push_back('"');
      for (char c : value) {
        if (c == '"')
          out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    } else {
      out.append(value);
    }
    if (out.size() > MaxExpandedLength)
      throw ScriptError("Expanded text exceeds " + std::to_string(MaxExpandedLength) + " characters");
    done = close + 1;
    p = done;
  }
  // With no substitution, the input is returned without building out.
  if (done == 0)
    return std::string(input);
  out.append(input.substr(done));
  return out;
}

std::string TVariableManager::ExpandFrom(std::string text, size_t start, bool quoted) const {
  // Regions of the text that were produced by substituting a variable, with
  // the variable's name, innermost last. A reference found inside the region
  // of the same name is a value that refers to itself. A reference that
  // reaches past the end of a region takes text from outside it: that region
  // no longer stands for one value and is dropped.
  struct Region {
    size_t Begin, End;
    std::string Name;
  };
  std::vector<Region> active;
  std::string value;
  size_t substitutions = 0;
  size_t p = start;
  for (;;) {
    size_t open = text.find('$', p);
    if (open == std::string::npos)
      break;
    size_t close = text.find('$', open + 1);
    std::string_view name;
    if (close != std::string::npos)
      name = std::string_view(text).substr(open + 1, close - open - 1);
    if (close != std::string::npos && Lookup(name, value)) {
      if (++substitutions > MaxSubstitutions)
        throw ScriptError("Expanding the text takes more than " + std::to_string(MaxSubstitutions) +
                          " substitutions; the variables refer to each other too often");
      // Since regions nest, popping until the innermost one ends after the closing sign leaves
      // only regions that enclose this reference.
      while (!active.empty() && active.back().End <= close)
        active.pop_back();
      // Example: if A is "x$A$", the region for A covers "x$A$", and finding $A$ inside it throws.
      for (const Region &r : active)
        if (SameText(r.Name, name))
          throw ScriptError("Variable " + r.Name + " refers to itself; its value cannot be expanded");
      if (quoted) // embedded quotes are doubled so that the value stays one operand
      {
        std::string q;
        q.reserve(value.size() + 2);
        q.push_back('"');
        q.append(ReplaceAll(value, "\"", "\"\""));
        q.push_back('"');
        value = std::move(q);
      }
      const size_t refLen = close - open + 1;
      // The length is checked before replacing, so an oversized text is never built.
      if (text.size() - refLen + value.size() > MaxExpandedLength)
        throw ScriptError("Expanded text exceeds " + std::to_string(MaxExpandedLength) +
                          " characters; the variables refer to each other too often");
      std::string nameCopy(name);
      text.replace(open, refLen, value);
      const size_t newEnd = open + value.size();
      for (Region &r : active) // every one left encloses the reference
        r.End = r.End - refLen + value.size();
      active.push_back(Region{open, newEnd, std::move(nameCopy)});
      p = open; // the inserted text is scanned again
      continue;
    }
    if (close == std::string::npos)
      break;
    p = close; // the closing sign may open the next reference
  }
  return text;
}

// Monotonic milliseconds, unaffected by changes to the wall clock.
uint64_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Only "TRUE" in any case, or "-1", counts as true; "1" does not.
bool IsTrue(std::string_view value) {
  return SameText(value, "TRUE") || value == "-1";
}

std::string NewlineToText(std::string_view s) {
  // Only CR LF pairs are escaped; a lone LF stays as it is.
  return ReplaceAll(s, "\r\n", "$NEWLINE$");
}
std::string TextToNewline(std::string_view s) {
  return ReplaceAllText(s, "$NEWLINE$", "\r\n");
}

// Returns the name only when the text starts with "$" and its only other "$" is the last
// character. "$A$" gives "A", while "$A$B$" and "A$" give empty text.
std::string StripDollars(std::string_view s) {
  if (s.size() < 2 || s.front() != '$')
    return {};
  std::string_view rest = s.substr(1);
  if (rest.find('$') != rest.size() - 1)
    return {};
  return std::string(rest.substr(0, rest.size() - 1));
}

std::string ToCommaText(const std::vector<std::string> &items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ',';
    const std::string &item = items[i];
    // an empty item is quoted so that it survives the round trip
    const bool quote = item.empty() || item.find_first_of(" ,\"\t\r\n") != std::string::npos;
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"')
        out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Empty text gives no items. A trailing comma adds a final empty item, so "a,b," gives a, b and an
// empty item; a pair of quotes alone gives one empty item.
std::vector<std::string> FromCommaText(std::string_view text) {
  std::vector<std::string> items;
  size_t i = 0;
  const size_t n = text.size();
  if (n == 0)
    return items;
  for (;;) {
    std::string item;
    if (i < n && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= n)
          break;
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      // anything up to the next comma after a closing quote is kept
      while (i < n && text[i] != ',')
        item += text[i++];
    } else {
      while (i < n && text[i] != ',')
        item += text[i++];
    }
    items.push_back(std::move(item));
    if (i >= n)
      break;
    ++i; // comma
    if (i >= n) {
      items.emplace_back();
      break;
    }
  }
  return items;
}

// An existing variable goes through SetVariable, so the silent-mode override rule applies. A new
// one is stored directly.
void TVariableContext::DefineVariable(std::string_view name, std::string_view value,
                                      std::string_view context) {
  if (name.empty())
    return;
  if (Store_.Exists(name)) {
    SetVariable(name, value, context);
    return;
  }
  Store_.Put(name, value);
}

bool TVariableContext::IsOverridden(std::string_view name) const {
  // Overrides holds name/value pairs, so only even positions are compared.
  for (size_t i = 0; i < Overrides.size(); i += 2)
    if (SameText(Overrides[i], name))
      return true;
  return false;
}

void TVariableContext::SetVariable(std::string_view name, std::string_view value, std::string_view context) {
  if (name.empty())
    return;
  std::string upper;
  // In silent mode the name is uppercased, and an overridden name keeps its command-line value
  // unless the context is the one that injects overrides.
  if (Silent) {
    upper = UpperCase(name);
    name = upper;
    if (context != "Inject Override Command Line" && IsOverridden(name))
      return;
  }
  Store_.Put(name, value);
}

void TVariableContext::Declare(std::string_view name) {
  if (!name.empty() && !Store_.Exists(name))
    Store_.Put(name, "");
}

// Collapses doubled backslashes but keeps a leading UNC pair: "\\srv\\a" becomes "\srv\a" and then
// "\\srv\a".
std::string TVariableContext::ExpandPath(std::string_view text) const {
  std::string e = Store_.Expand(text);
  const bool unc = e.size() >= 2 && e[0] == '\\' && e[1] == '\\';
  std::string r = ReplaceAll(e, "\\\\", "\\");
  if (unc)
    r.insert(r.begin(), '\\');
  return r;
}

// Replaces #NAME# references from the name/value pairs in CompilerVariables, repeating so that
// values containing references get expanded too. Stops when nothing changes, when no "#" is left,
// or after 64 rounds.
std::string TVariableContext::CompilerVariable(std::string_view text) const {
  std::string current(text);
  // Each round replaces at least one reference; a bound keeps definitions
  // that refer to each other from looping.
  for (int round = 0; round < 64; ++round) {
    if (current.find('#') == std::string::npos)
      return current;
    std::string next = current;
    for (size_t i = 0; i + 1 < CompilerVariables.size(); i += 2)
      next = ReplaceAllText(next, "#" + CompilerVariables[i] + "#", CompilerVariables[i + 1]);
    if (next == current || next.find('#') == std::string::npos)
      return next;
    current = std::move(next);
  }
  return current;
}

std::string TVariableContext::Translate(std::string_view key, int column, std::string_view text) const {
  std::string mode = CompilerVariable("#LOCMODE#");
  // An undefined compiler variable comes back unchanged, so the mode defaults to NEWONLY.
  if (mode == "#LOCMODE#")
    mode = "NEWONLY";
  const bool locKey =
      key.find("CODEGEAR$") != std::string_view::npos && key.find("$CODEGEAR") != std::string_view::npos;
  if (SameText(mode, "VARSONLY") && !locKey)
    return std::string(text);
  size_t m = TranslationMap.size();
  for (size_t i = 0; i < TranslationMap.size(); ++i)
    if (SameText(TranslationMap[i], key)) {
      m = i;
      break;
    }
  if (m == TranslationMap.size() || column < 1)
    return std::string(text);
  const size_t line = m + size_t(column) - 1;
  if (SameText(mode, "NEWONLY")) {
    if (line >= TranslationOriginal.size() || TranslationOriginal[line] != text)
      return std::string(text);
  }
  if (line >= TranslationText.size())
    return std::string(text);
  // The translated text may itself hold compiler variables.
  return CompilerVariable(TranslationText[line]);
}

std::string TVariableContext::PrepareText(std::string_view key, int column, std::string_view text) const {
  // Translation happens only when LANGUAGE is set; the text is expanded either way.
  if (!Store_.Get("LANGUAGE").empty())
    return Store_.Expand(Translate(key, column, text));
  return Store_.Expand(text);
}

std::optional<std::string> TVariableContext::DialogTranslation(std::string_view dialog,
                                                               std::string_view control) const {
  if (dialog.empty() || control.empty())
    return std::nullopt;
  // The three lists are read in parallel, so the scan is limited to the shortest one.
  const size_t n = std::min({TranslationDialogs.size(), TranslationMap.size(), TranslationText.size()});
  for (size_t i = 0; i < n; ++i)
    if (SameText(TranslationDialogs[i], dialog) && SameText(TranslationMap[i], control))
      return TranslationText[i];
  return std::nullopt;
}

std::string TVariableContext::ExportCommaText() const {
  std::vector<std::string> list;
  Store_.Export(list);
  return ToCommaText(list);
}

// Replaces the whole store. An odd last item has no value and is dropped.
void TVariableContext::ImportCommaText(std::string_view text) {
  std::vector<std::string> items = FromCommaText(text);
  Store_.Clear();
  for (size_t i = 0; i + 1 < items.size(); i += 2)
    Store_.Put(items[i], items[i + 1]);
}

// Always stamps the tick of the call. "$QRIX$" re-reports the stored values, a position of -1
// leaves the stored numbers alone, and "$IGNORE$" leaves the stored text alone.
void TVariableContext::ReportProgress(std::string_view text, int64_t minimum, int64_t maximum,
                                      int64_t position) {
  Store_.Put("QRIX_LastDelegateTick", std::to_string(TickCount()));
  std::string t(text);
  if (text == "$QRIX$") {
    t = Store_.Get("QRIX_thProgressText");
    position = ToInt64(Store_.Get("QRIX_thProgress")).value_or(0);
    maximum = ToInt64(Store_.Get("QRIX_thMax")).value_or(100);
    minimum = ToInt64(Store_.Get("QRIX_thMin")).value_or(0);
  }
  if (position != -1) {
    Store_.Put("QRIX_thMax", std::to_string(maximum));
    Store_.Put("QRIX_thMin", std::to_string(minimum));
    Store_.Put("QRIX_thProgress", std::to_string(position));
  }
  if (t != "$IGNORE$")
    Store_.Put("QRIX_thProgressText", t);
}

} // namespace setuphost
