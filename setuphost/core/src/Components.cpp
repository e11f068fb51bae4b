#include "Setuphost/Components.h"

#include "Setuphost/Messages.h"
#include "Setuphost/Names.h"
#include "Setuphost/Run.h"

namespace setuphost {

namespace {

// Lower case of a code page 1252 byte: the ASCII letters, the Latin-1
// capitals (not the multiplication sign) and the four capitals of the
// typographic range.
unsigned char FoldCase(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return static_cast<unsigned char>(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
    return static_cast<unsigned char>(c + 0x20);
  switch (c) {
  case 0x8A: // S with caron
  case 0x8C: // OE
  case 0x8E: // Z with caron
    return static_cast<unsigned char>(c + 0x10);
  case 0x9F: // Y with diaeresis
    return 0xFF;
  default:
    return c;
  }
}

long Find(const std::vector<std::string> &list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (SameComponentName(list[i], name))
      return long(i);
  return -1;
}

void RemoveFirst(std::vector<std::string> &list, std::string_view name) {
  const long i = Find(list, name);
  if (i >= 0)
    list.erase(list.begin() + i);
}

// The name itself, then each ancestor (the text before the last backslash)
// until nothing is left.
template <typename Test> bool SelfOrAncestor(std::string_view name, Test test) {
  while (!name.empty()) {
    if (test(name))
      return true;
    const size_t cut = name.rfind('\\');
    name = cut == std::string_view::npos ? std::string_view() : name.substr(0, cut);
  }
  return false;
}

// A name the selection file can hold: one line, not the separator.
bool Storable(std::string_view name) {
  return name != "$" && name.find_first_of("\r\n") == std::string_view::npos;
}

// Digits grouped in threes from the right with ",".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return out;
}

// A value on one line of the file: every line break becomes "$NEWLINE$" (a
// CR LF pair, and a CR or LF on its own, which would otherwise cut the value
// and shift every line after it).
std::string OneLine(std::string_view value) {
  std::string s = NewlineToText(value);
  if (s.find_first_of("\r\n") == std::string::npos)
    return s;
  std::string out;
  for (char c : s) {
    if (c == '\r' || c == '\n')
      out += "$NEWLINE$";
    else
      out += c;
  }
  return out;
}

void PutLine(std::string &out, std::string_view line) {
  out.append(line);
  out += "\r\n";
}

std::string ReadableFile(TRunContext &run, const std::string &path, bool &found) {
  found = false;
  if (path.empty() || !run.Machine.Files.FileExists(path))
    return {};
  auto text = run.Machine.Files.ReadFile(path);
  if (!text)
    return {};
  found = true;
  return std::move(*text);
}

} // namespace

bool SameComponentName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

long TComponentTable::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < Components_.size(); ++i)
    if (SameComponentName(Components_[i].Name, name))
      return long(i);
  return -1;
}

bool TComponentTable::IsDeleted(std::string_view name) const {
  return Find(Deleted_, name) >= 0;
}

bool TComponentTable::IsHidden(std::string_view name) const {
  return Find(Hidden_, name) >= 0;
}

bool TComponentTable::IsHiddenWithAncestors(std::string_view name) const {
  return SelfOrAncestor(name, [this](std::string_view n) { return IsHidden(n); });
}

bool TComponentTable::IsLocked(std::string_view name) const {
  return Find(Locked_, name) >= 0;
}

bool TComponentTable::IsLockedWithAncestors(std::string_view name) const {
  return SelfOrAncestor(name, [this](std::string_view n) { return IsLocked(n); });
}

bool TComponentTable::IsSelected(std::string_view name) const {
  const long i = IndexOf(name);
  return i >= 0 && !IsDeleted(name) && IsTrue(Components_[size_t(i)].Selected);
}

bool TComponentTable::IsShown(std::string_view name) const {
  return Exists(name) && !IsDeleted(name) && !SameComponentName(name, Placeholder) &&
         !IsHiddenWithAncestors(name);
}

long TComponentTable::SizeIndex(std::string_view name) const {
  for (size_t i = 0; i < Sizes_.size(); ++i)
    if (SameComponentName(Sizes_[i].first, name))
      return long(i);
  return -1;
}

int64_t TComponentTable::Size(std::string_view name) const {
  const long i = SizeIndex(name);
  return i < 0 ? 0 : ToInt64(Sizes_[size_t(i)].second).value_or(0);
}

int64_t TComponentTable::SelectedTotal() const {
  // Unsigned sums wrap instead of overflowing on absurd sizes.
  uint64_t total = 0;
  for (const TComponent &c : Components_)
    if (IsTrue(c.Selected) && !IsDeleted(c.Name))
      total += uint64_t(Size(c.Name));
  return int64_t(total - uint64_t(InstalledBase_));
}

std::string TComponentTable::FormatSize(int64_t bytes, const TMessages &messages) {
  if (bytes < 0)
    return "-" + Grouped(0 - uint64_t(bytes)) + " " + messages[Msg::Bytes];
  const uint64_t n = uint64_t(bytes);
  if (n < 0x100000)
    return Grouped(n) + " " + messages[Msg::Bytes];
  if (n < 0x40000000)
    return Grouped(n / 1024) + " " + messages[Msg::Kilobytes];
  return Grouped(n / 0x100000) + " " + messages[Msg::Megabytes];
}

void TComponentTable::Clear() {
  Components_.clear();
  Deleted_.clear();
  Hidden_.clear();
  Locked_.clear();
}

void TComponentTable::AddCompiledSizes(const std::vector<std::string> &components) {
  for (size_t i = 0; i + 1 < components.size(); i += 4)
    Sizes_.emplace_back(components[i], components[i + 1]);
}

void TComponentTable::Define(std::string_view name, std::string_view description, std::string_view state) {
  if (!Storable(name))
    return;
  const long i = IndexOf(name);
  if (SizeIndex(name) < 0)
    Sizes_.emplace_back(std::string(name), "0");
  if (i >= 0) {
    RemoveFirst(Deleted_, name);
    TComponent &c = Components_[size_t(i)];
    c.Description = description;
    if (c.Selected.empty())
      c.Selected = state;
    return;
  }
  Components_.push_back(TComponent{std::string(name), std::string(state), std::string(description)});
}

void TComponentTable::DefineTranslated(std::string_view untranslated, std::string_view name,
                                       std::string_view description, std::string_view state) {
  // A later pair of the same name would never be read: the first one counts.
  const int64_t size = Size(untranslated);
  if (size != 0 && SizeIndex(name) < 0 && Storable(name))
    Sizes_.emplace_back(std::string(name), std::to_string(size));
  Define(name, description, state);
}

void TComponentTable::SetState(std::string_view name, bool selected) {
  const long i = IndexOf(name);
  if (i >= 0)
    Components_[size_t(i)].Selected = TruthText(selected);
}

bool TComponentTable::SetSpace(std::string_view name, std::string_view sizeText) {
  const auto size = ToInt64(sizeText);
  if (!size || !Exists(name))
    return false;
  const long i = SizeIndex(name);
  if (i >= 0)
    Sizes_[size_t(i)].second = std::to_string(*size);
  else
    Sizes_.emplace_back(std::string(name), std::to_string(*size));
  return true;
}

void TComponentTable::SetChoice(std::string_view name, bool userMayChange) {
  if (userMayChange)
    RemoveFirst(Locked_, name);
  else if (Exists(name) && !IsLocked(name))
    Locked_.emplace_back(name);
}

void TComponentTable::SetVisibility(std::string_view name, bool visible) {
  if (visible)
    RemoveFirst(Hidden_, name);
  else if (Exists(name) && !IsHidden(name))
    Hidden_.emplace_back(name);
}

void TComponentTable::Delete(std::string_view name) {
  if (Exists(name) && !IsDeleted(name))
    Deleted_.emplace_back(name);
}

// -- Selection files ------------------------------------------------------

std::string TComponentTable::SelectionText(const TTrailer &trailer) const {
  std::string out;
  for (const TComponent &c : Components_)
    PutLine(out, c.Name);
  PutLine(out, "$");
  for (const TComponent &c : Components_)
    PutLine(out, c.Selected);
  for (const std::vector<std::string> *list : {&Deleted_, &Hidden_, &Locked_}) {
    PutLine(out, "$");
    for (const std::string &name : *list)
      PutLine(out, name);
  }
  PutLine(out, "$");
  for (const auto &[name, size] : Sizes_) {
    PutLine(out, name);
    PutLine(out, size);
  }
  PutLine(out, "$");
  for (const std::string *line : {&trailer.TargetDir, &trailer.AllUsers, &trailer.StartMenu, &trailer.Line4})
    PutLine(out, OneLine(*line));
  for (const auto &[name, value] : trailer.Variables) {
    PutLine(out, name);
    PutLine(out, OneLine(value));
  }
  PutLine(out, "QRIX64WOW");
  PutLine(out, trailer.Mode64);
  PutLine(out, "OVERRIDECACHE");
  PutLine(out, OneLine(trailer.OverrideCache));
  return out;
}

TComponentTable::TTrailer TComponentTable::CurrentTrailer(TRunContext &run, ETrailerLine4 line4) {
  TVariableManager &store = run.Store;
  TTrailer t;
  t.TargetDir = store.Get(var::TargetDir);
  t.AllUsers = store.Get(var::AllUsers);
  t.StartMenu = store.Get(var::StartMenu);
  if (line4 == ETrailerLine4::ShortDataDir) {
    const std::string dataDir = store.Get(var::DataDir);
    // A folder that is not there has no short form; its name as it stands
    // still tells a later run where the data was.
    t.Line4 = run.Machine.Files.ShortPathName(dataDir);
    if (t.Line4.empty())
      t.Line4 = dataDir;
  }
  for (const std::string &name : run.State.Persisted)
    t.Variables.emplace_back(name, store.Get(name));
  t.Mode64 = PlatformModeWord(run.State.Mode64);
  t.OverrideCache = store.Get(var::OverrideCache);
  return t;
}

TStatus TComponentTable::FullWrite(TRunContext &run, const std::string &path, ETrailerLine4 line4) const {
  return run.Machine.Files.WriteFile(path, SelectionText(CurrentTrailer(run, line4)));
}

TStatus TComponentTable::UpdateWrite(TRunContext &run, const std::string &path) {
  IFiles &files = run.Machine.Files;
  if (!files.FileExists(path))
    return TStatus::Success();
  auto old = files.ReadFile(path);
  if (!old)
    return old.Status();
  const std::vector<std::string> lines = SplitLines(*old);
  const TTrailer now = CurrentTrailer(run, ETrailerLine4::Empty);
  std::string out;
  size_t i = 0, separators = 0;
  for (; i < lines.size() && separators < 6; ++i) {
    PutLine(out, lines[i]);
    if (lines[i] == "$")
      ++separators;
  }
  // A file cut short keeps its structure: the missing sections stay empty
  // and missing trailer lines take the run's values.
  for (; separators < 6; ++separators)
    PutLine(out, "$");
  const std::string *head[] = {&now.TargetDir, &now.AllUsers, &now.StartMenu, &now.Line4};
  for (size_t k = 0; k < 4; ++k, ++i)
    PutLine(out, i < lines.size() ? lines[i] : OneLine(*head[k]));
  for (const auto &[name, value] : now.Variables) {
    PutLine(out, name);
    PutLine(out, OneLine(value));
  }
  PutLine(out, "QRIX64WOW");
  PutLine(out, now.Mode64);
  PutLine(out, "OVERRIDECACHE");
  PutLine(out, OneLine(now.OverrideCache));
  // The new text takes the old file's place in one step: there is no moment
  // at which the file is missing or half written.
  return files.ReplaceFile(path, out);
}

void TComponentTable::ApplyTrailer(TRunContext &run, const TSelectionFile &file) {
  static const char *const head[] = {var::TargetDir, var::AllUsers, var::StartMenu};
  for (size_t k = 0; k < 3 && k < file.Head.size(); ++k)
    run.Vars.DefineVariable(head[k], file.Head[k], "LoadComponents");
  const auto &pairs = file.Pairs;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto &[name, value] = pairs[k];
    if (SameText(name, "QRIX64WOW")) {
      // a damaged mode word leaves the mode as it is
      if (auto mode = ParsePlatformMode(value))
        run.Set64BitMode(*mode);
      // the pair after the mode is a plain value, not a persisted variable
      if (++k < pairs.size())
        run.Vars.DefineVariable(pairs[k].first, pairs[k].second, "LoadComponents");
      continue;
    }
    if (name.empty())
      continue;
    run.Persist(name);
    run.Vars.DefineVariable(name, value, "LoadComponents");
  }
}

void TComponentTable::Load(TRunContext &run, const TSelectionFile &file, ELoadSizes sizes) {
  LoadSections(file, sizes);
  if (file.Head.size() > 3)
    PreviousDataFolder_ = file.Head[3];
  ApplyTrailer(run, file);
}

void TComponentTable::LoadSections(const TSelectionFile &file, ELoadSizes sizes) {
  for (size_t i = 0; i < file.Names.size(); ++i) {
    const std::string &name = file.Names[i];
    // A name the table holds already keeps its record: a second record of
    // the name could never be found.
    if (Exists(name))
      continue;
    Components_.push_back(TComponent{name, i < file.States.size() ? file.States[i] : std::string(), {}});
  }
  Deleted_.insert(Deleted_.end(), file.Deleted.begin(), file.Deleted.end());
  Hidden_.insert(Hidden_.end(), file.Hidden.begin(), file.Hidden.end());
  Locked_.insert(Locked_.end(), file.Locked.begin(), file.Locked.end());
  if (sizes == ELoadSizes::Keep)
    for (size_t i = 0; i + 1 < file.Sizes.size(); i += 2)
      // the first pair of a name counts; a later one would only grow the file
      if (SizeIndex(file.Sizes[i]) < 0)
        Sizes_.emplace_back(file.Sizes[i], file.Sizes[i + 1]);
}

void TComponentTable::Merge(TRunContext &run, const TSelectionFile &file) {
  // A name without a state line (a file cut short) changes nothing.
  for (size_t i = 0; i < file.Names.size() && i < file.States.size(); ++i)
    for (TComponent &c : Components_)
      if (SameText(c.Name, file.Names[i]))
        c.Selected = file.States[i];
  Deleted_ = file.Deleted;
  Hidden_ = file.Hidden;
  Locked_ = file.Locked;
  ApplyTrailer(run, file);
}

bool TComponentTable::FullLoad(TRunContext &run, const std::string &path, ELoadSizes sizes) {
  bool found = false;
  const std::string text = ReadableFile(run, path, found);
  if (!found)
    return false;
  Load(run, ParseSelectionFile(text), sizes);
  return true;
}

bool TComponentTable::MergeLoad(TRunContext &run, const std::string &path) {
  bool found = false;
  const std::string text = ReadableFile(run, path, found);
  if (!found)
    return false;
  Merge(run, ParseSelectionFile(text));
  return true;
}

} // namespace setuphost
