// Registry values, INI entries and environment variables.
#include "Actions.h"
#include "Registration.h"
#include "Session.h"
#include "Util.h"

#include "Win32/MachineRoot.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace msi {

using registry::Root;
using registry::Value;

namespace {

// ---- registry values ------------------------------------------------------------------

struct RegistryRow {
  std::string id, key, name, value, component;
  int root = 0;
  bool valueNull = true, nameNull = true;
};

std::vector<RegistryRow> Rows(Session &s, const char *table) {
  std::vector<RegistryRow> rows;
  for (const auto &r : ReadTable(s.db(), table)) {
    RegistryRow row;
    // The key column is named after its table, so any table other than Registry is read through
    // the RemoveRegistry column.
    row.id = r.Str(table == std::string("Registry") ? "Registry" : "RemoveRegistry");
    row.root = r.Int("Root");
    row.key = r.Str("Key");
    row.name = r.Str("Name");
    // Null is kept apart from the text because a null Value means the key alone is created, and a
    // null Name means the default value.
    row.nameNull = r.Null("Name");
    row.value = r.Str("Value");
    row.valueNull = r.Null("Value");
    row.component = r.Str("Component_");
    rows.push_back(std::move(row));
  }
  return rows;
}

// How a multi-string value combines with what is there.
enum class Merge { Replace, Append, Prepend };

struct ParsedValue {
  Value value;
  Merge merge = Merge::Replace;
  // Only the non-empty items the row lists itself; the write action merges them into an existing
  // value and the remove action strips them out of one.
  std::vector<std::string> items; // multi-string items this row owns
};

// An odd-length text gets a leading zero: "ABC" becomes "0ABC", giving bytes 0x0A and 0xBC. Any
// non-hex digit throws InstallFailure, and an empty text gives no bytes.
std::vector<uint8_t> Hex(const std::string &text) {
  std::string h = text.size() % 2 ? "0" + text : text;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(h[i])) ||
        !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
      throw InstallFailure("bad binary registry value #x" + text);
    bytes.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Prefixes are tried in this order: #x or #X binary, #% expandable string, ## a string that keeps
// one '#', a single # an integer stored as a DWORD, an embedded NUL a multi-string, otherwise a
// plain string. For example, "#-1" becomes the DWORD 0xFFFFFFFF, and "#abc" is not an integer, so
// it stays the string "#abc".
ParsedValue ParseValue(const std::string &v) {
  ParsedValue p;
  if (v.size() >= 2 && v[0] == '#' && (v[1] == 'x' || v[1] == 'X')) {
    p.value = Value::Binary(Hex(v.substr(2)));
  } else if (v.size() >= 2 && v[0] == '#' && v[1] == '%') {
    p.value = Value::ExpandString(v.substr(2));
  } else if (v.size() >= 2 && v[0] == '#' && v[1] == '#') {
    p.value = Value::String(v.substr(1));
  } else if (!v.empty() && v[0] == '#') {
    auto n = ParseInteger(v.substr(1));
    if (n)
      p.value = Value::Dword(static_cast<uint32_t>(static_cast<int32_t>(*n)));
    else
      p.value = Value::String(v);
  } else if (v.find('\0') != std::string::npos) {
    std::string body = v;
    // A NUL at both ends appends, as a leading NUL does, and a trailing NUL alone prepends. A lone
    // "\0" has size 1, so it takes the second branch: it appends, but with no items.
    if (body.front() == '\0' && body.back() == '\0' && body.size() > 1) {
      p.merge = Merge::Append;
      body = body.substr(1, body.size() - 2);
    } else if (body.front() == '\0') {
      p.merge = Merge::Append;
      body = body.substr(1);
    } else if (body.back() == '\0') {
      p.merge = Merge::Prepend;
      body.pop_back();
    }
    // Consecutive NULs leave empty pieces, and these are dropped, so "a\0\0b" gives the two items
    // a and b.
    for (auto &item : Split(body, '\0'))
      if (!item.empty())
        p.items.push_back(item);
    p.value = Value::MultiString(p.items);
  } else {
    p.value = Value::String(v);
  }
  return p;
}

struct Target {
  Root root;
  std::string key;
  uint32_t access;
};

// RegistryRoot turns the row's root number into a Root and a key prefix. The prefix goes in front
// of the formatted key, and the access flags come from the component.
Target Locate(Session &s, const RegistryRow &r, const ComponentRow &c) {
  auto [root, prefix] = s.RegistryRoot(r.root);
  return {root, prefix + s.Format(r.key), s.Access(c)};
}

std::string RootText(Root r) {
  return registry::RootName(r);
}

} // namespace

void WriteRegistryValuesAction(Session &s) {
  s.ActionStart("WriteRegistryValues", "Writing system registry values", "Key: [1], Name: [2], Value: [3]");
  s.messenger().ProgressActionInfo(kItemTicks);
  Transaction &tx = s.tx();
  auto rows = Rows(s, "Registry");
  // Every Registry row of a component being installed is written in one batch, and the
  // RemoveRegistry rows follow in the same batch.
  tx.RegistryBatch([&] {
    for (const auto &r : rows) {
      const ComponentRow *c = s.Component(r.component);
      if (!c || !s.Installing(*c))
        continue;
      if (c->reinstall) {
        // Reinstall mode m rewrites HKLM (and HKCR) values, u those of HKCU.
        std::string mode = Lower(s.Get("REINSTALLMODE").empty() ? "omus" : s.Get("REINSTALLMODE"));
        auto [root, prefix] = s.RegistryRoot(r.root);
        bool user = root == Root::CurrentUser || root == Root::Users;
        if (mode.find(user ? 'u' : 'm') == std::string::npos)
          continue;
      }
      Target t = Locate(s, r, *c);
      const std::string name = r.nameNull ? std::string() : s.Format(r.name);
      // An empty key is reported as error 1402, with only the root name as its text.
      if (t.key.empty())
        s.Fail(1402, {RootText(t.root) + "\\"});
      // A null Value creates the key only, and not even that when the name is "-". The action data
      // shows an empty value.
      if (r.valueNull) {
        s.ActionData({RootText(t.root) + "\\" + t.key, name, ""});
        if (name != "-")
          tx.CreateKey(t.root, t.key, t.access);
        continue;
      }
      const std::string formatted = s.Format(r.value);
      ParsedValue p = ParseValue(formatted);
      // Existing items are read only when the current value is a multi-string; otherwise the list
      // starts empty. Items already present, compared case-sensitively, are skipped. Prepend
      // inserts each item at the front, so items a, b on an existing [x] give [b, a, x].
      if (p.value.type == registry::REG_MULTI_SZ && p.merge != Merge::Replace) {
        std::vector<std::string> items;
        if (auto old = tx.ReadValue(t.root, t.key, name, t.access); old && old->AsMultiString())
          items = *old->AsMultiString();
        for (const auto &item : p.items) {
          if (std::find(items.begin(), items.end(), item) != items.end())
            continue;
          if (p.merge == Merge::Append)
            items.push_back(item);
          else
            items.insert(items.begin(), item);
        }
        p.value = Value::MultiString(items);
      }
      s.ActionData({RootText(t.root) + "\\" + t.key, name, DescribeValue(p.value)});
      tx.SetValue(t.root, t.key, name, p.value, t.access);
    }
    // RemoveRegistry rows of components being installed.
    for (const auto &r : Rows(s, "RemoveRegistry")) {
      const ComponentRow *c = s.Component(r.component);
      if (!c || !s.Installing(*c))
        continue;
      Target t = Locate(s, r, *c);
      const std::string name = r.nameNull ? std::string() : s.Format(r.name);
      // A null name formats to "", so such a row deletes the key's default value; "-" deletes the
      // whole key tree.
      if (name == "-")
        tx.DeleteTree(t.root, t.key, t.access);
      else
        tx.DeleteValue(t.root, t.key, name, t.access);
    }
  });
}

void RemoveRegistryValuesAction(Session &s) {
  s.ActionStart("RemoveRegistryValues", "Removing system registry values", "Key: [1], Name: [2]");
  s.messenger().ProgressActionInfo(kItemTicks);
  Transaction &tx = s.tx();
  std::vector<Target> touched;
  tx.RegistryBatch([&] {
    for (const auto &r : Rows(s, "Registry")) {
      const ComponentRow *c = s.Component(r.component);
      // Components shared with other products, and permanent ones, keep their values.
      if (!c || !s.Removing(*c) || c->sharedElsewhere || (c->attributes & kCompPermanent))
        continue;
      Target t = Locate(s, r, *c);
      const std::string name = r.nameNull ? std::string() : s.Format(r.name);
      s.ActionData({RootText(t.root) + "\\" + t.key, name});
      if (r.valueNull) {
        // A null Value deletes the tree only for the names "-" and "*". The key is recorded for
        // pruning either way.
        if (name == "-" || name == "*")
          tx.DeleteTree(t.root, t.key, t.access);
        touched.push_back(t);
        continue;
      }
      ParsedValue p = ParseValue(s.Format(r.value));
      // Merge rows take out only their own items: an existing [x, a, b] with row items [a] becomes
      // [x, b]. If nothing is left, the value is deleted. If the current value is not a
      // multi-string, nothing changes.
      if (p.value.type == registry::REG_MULTI_SZ && p.merge != Merge::Replace) {
        auto old = tx.ReadValue(t.root, t.key, name, t.access);
        if (auto current = old ? old->AsMultiString() : std::nullopt) {
          std::vector<std::string> items;
          for (const auto &item : *current)
            if (std::find(p.items.begin(), p.items.end(), item) == p.items.end())
              items.push_back(item);
          if (items.empty())
            tx.DeleteValue(t.root, t.key, name, t.access);
          else
            tx.SetValue(t.root, t.key, name, Value::MultiString(items), t.access);
        }
      } else {
        tx.DeleteValue(t.root, t.key, name, t.access);
      }
      touched.push_back(t);
    }
  });
  // Keys the values leave empty go too, deepest first, each key once.
  std::map<std::string, Target> keys;
  // The map key joins the root number, the access flags and the lowercased key, so keys that
  // differ only in case are pruned once.
  for (const auto &t : touched)
    keys.emplace(
        std::to_string(static_cast<int>(t.root)) + ":" + std::to_string(t.access) + ":" + Lower(t.key), t);
  std::vector<Target> ordered;
  for (auto &[k, t] : keys)
    ordered.push_back(t);
  // Longer keys come first, so a child key is pruned before its parent and the parent can then be
  // found empty.
  std::sort(ordered.begin(), ordered.end(),
            [](const Target &a, const Target &b) { return a.key.size() > b.key.size(); });
  tx.RegistryBatch([&] {
    for (const auto &t : ordered)
      PruneKey(tx, t.root, t.key, t.access);
  });
}

// ---- INI files --------------------------------------------------------------------------

namespace {

// Holds an INI file as lines with trailing CR removed. Text joins them again with CRLF, so a file
// written with LF endings or without a final newline no longer matches its original text. Section
// and key names match trimmed and case-insensitively.
class IniText {
public:
  explicit IniText(const std::string &text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      lines_.push_back(line);
    }
  }

  std::string Text() const {
    std::string out;
    for (const auto &l : lines_)
      out += l + "\r\n";
    return out;
  }

  std::optional<std::string> Get(const std::string &section, const std::string &key) const {
    auto [s, k] = Find(section, key);
    if (k == npos)
      return std::nullopt;
    // The value is everything after the first '=', untrimmed.
    return lines_[k].substr(lines_[k].find('=') + 1);
  }

  void Set(const std::string &section, const std::string &key, const std::string &value) {
    auto [s, k] = Find(section, key);
    if (k != npos) {
      // The existing line is rewritten as key=value with the key spelled as given, so the old
      // spacing and case of the key are lost.
      lines_[k] = key + "=" + value;
      return;
    }
    if (s == npos) {
      // A new section goes at the end of the file, after a blank line unless the last line is
      // already blank.
      if (!lines_.empty() && !Trim(lines_.back()).empty())
        lines_.push_back("");
      lines_.push_back("[" + section + "]");
      lines_.push_back(key + "=" + value);
      return;
    }
    size_t end = s + 1;
    while (end < lines_.size() && !IsSection(lines_[end]))
      ++end;
    // A new key goes after the section's last non-blank line, ahead of the blank lines that
    // separate it from the next section.
    while (end > s + 1 && Trim(lines_[end - 1]).empty())
      --end;
    lines_.insert(lines_.begin() + static_cast<long>(end), key + "=" + value);
  }

  void Remove(const std::string &section, const std::string &key) {
    auto [s, k] = Find(section, key);
    if (k == npos)
      return;
    lines_.erase(lines_.begin() + static_cast<long>(k));
    // A section left without keys goes too.
    size_t end = s + 1;
    bool empty = true;
    while (end < lines_.size() && !IsSection(lines_[end])) {
      if (!Trim(lines_[end]).empty())
        empty = false;
      ++end;
    }
    if (empty) {
      lines_.erase(lines_.begin() + static_cast<long>(s), lines_.begin() + static_cast<long>(end));
      // Removes the blank lines left just before the erased section, as long as what follows is
      // the end of the file or a section header. For "[a]", "k=1", "", "[b]", "j=2", removing b/j
      // leaves "[a]", "k=1".
      while (s > 0 && s <= lines_.size() && Trim(lines_[s - 1]).empty() &&
             (s == lines_.size() || IsSection(lines_[s])))
        lines_.erase(lines_.begin() + static_cast<long>(--s));
    }
  }

  // Whitespace-only content counts as empty, and EditIniFiles then deletes the file.
  bool Empty() const {
    for (const auto &l : lines_)
      if (!Trim(l).empty())
        return false;
    return true;
  }

private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static bool IsSection(const std::string &l) {
    std::string t = Trim(l);
    return t.size() >= 2 && t.front() == '[' && t.back() == ']';
  }
  // Only the first section with a matching name is searched: the next header after it ends the
  // search. Lines before any header are ignored. The second index is npos when the key is missing,
  // and the first index is npos when the section is missing.
  std::pair<size_t, size_t> Find(const std::string &section, const std::string &key) const {
    size_t s = npos;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (IsSection(lines_[i])) {
        if (s != npos)
          break;
        std::string t = Trim(lines_[i]);
        if (IEquals(Trim(t.substr(1, t.size() - 2)), section))
          s = i;
        continue;
      }
      if (s == npos)
        continue;
      size_t eq = lines_[i].find('=');
      if (eq != std::string::npos && IEquals(Trim(lines_[i].substr(0, eq)), key))
        return {s, i};
    }
    return {s, npos};
  }
  std::vector<std::string> lines_;
};

struct IniRow {
  std::string file, section, key, value, component;
  int action = 0;
};

std::vector<IniRow> IniRows(Session &s, const char *table) {
  std::vector<IniRow> rows;
  for (const auto &r : ReadTable(s.db(), table)) {
    // A FileName that is not a plain name after LongName is reported as error 1324.
    std::string name = LongName(r.Str("FileName"));
    if (!IsPlainName(name))
      s.Fail(1324, {name});
    // The folder is the value of the property that DirProperty names. WindowsFolder is used when
    // the column is null or the property is empty.
    std::string dir = r.Null("DirProperty") ? s.Get("WindowsFolder") : s.Get(r.Str("DirProperty"));
    if (dir.empty())
      dir = s.Get("WindowsFolder");
    if (dir.back() != '\\')
      dir += '\\';
    rows.push_back({dir + name, s.Format(r.Str("Section")), s.Format(r.Str("Key")),
                    r.Null("Value") ? std::string() : s.Format(r.Str("Value")), r.Str("Component_"),
                    r.Int("Action")});
  }
  return rows;
}

// A file that the transaction does not see gives empty text, and so an empty IniText.
std::string ReadText(Session &s, const fs::path &p) {
  if (!s.tx().IsFile(p))
    return {};
  std::ifstream in(p, std::ios::binary);
  std::ostringstream t;
  t << in.rdbuf();
  return t.str();
}

// Items are trimmed and empty ones are dropped: " a, ,b " gives a and b.
std::vector<std::string> Tags(const std::string &v) {
  std::vector<std::string> tags;
  for (auto &t : Split(v, ','))
    if (!Trim(t).empty())
      tags.push_back(Trim(t));
  return tags;
}

// Takes the row's value out of the comma-separated list in its line; the
// line goes when the list is left empty.
void RemoveTag(IniText &ini, const IniRow &r) {
  // A missing line counts as an empty list. Tags match case-insensitively.
  auto tags = Tags(ini.Get(r.section, r.key).value_or(""));
  tags.erase(
      std::remove_if(tags.begin(), tags.end(), [&](const std::string &t) { return IEquals(t, r.value); }),
      tags.end());
  if (tags.empty())
    ini.Remove(r.section, r.key);
  else
    ini.Set(r.section, r.key, Join(tags, ","));
}

// Applies fn to every INI file of the rows that pass the filter; writes each
// file once, deletes it when nothing is left in it.
void EditIniFiles(Session &s, const std::vector<IniRow> &rows,
                  const std::function<bool(const IniRow &)> &filter,
                  const std::function<void(IniText &, const IniRow &)> &edit) {
  // Rows are grouped by their file path string, and each file is read once. Its rows are applied
  // in table order, and the file is written or deleted once at the end.
  std::map<std::string, std::vector<const IniRow *>> byFile;
  for (const auto &r : rows)
    if (filter(r))
      byFile[r.file].push_back(&r);
  for (const auto &[file, list] : byFile) {
    fs::path host = s.Host(file);
    std::string before = ReadText(s, host);
    IniText ini(before);
    for (const IniRow *r : list) {
      s.ActionData({file, r->section, r->key, r->value});
      edit(ini, *r);
    }
    if (ini.Empty()) {
      if (s.tx().IsFile(host))
        s.tx().DeleteFile(host);
      continue;
    }
    // Unchanged text is not written again. Because Text always ends lines with CRLF, a file with
    // other line endings counts as changed after any edit.
    if (ini.Text() == before)
      continue;
    s.tx().CreateDirectories(host.parent_path());
    s.tx().WriteFile(host, ini.Text());
  }
}

} // namespace

void WriteIniValuesAction(Session &s) {
  s.ActionStart("WriteIniValues", "Writing INI files values",
                "File: [1],  Section: [2],  Key: [3], Value: [4]");
  s.messenger().ProgressActionInfo(kItemTicks);
  auto installing = [&](const IniRow &r) {
    const ComponentRow *c = s.Component(r.component);
    return c && s.Installing(*c);
  };
  // Action numbers other than 0, 1 and 3 leave the file as it is.
  EditIniFiles(s, IniRows(s, "IniFile"), installing, [](IniText &ini, const IniRow &r) {
    switch (r.action) {
    case 0: // add or replace the line
      ini.Set(r.section, r.key, r.value);
      break;
    case 1: // create the line only when missing
      if (!ini.Get(r.section, r.key))
        ini.Set(r.section, r.key, r.value);
      break;
    case 3: { // add a tag to a comma-separated list
      auto tags = Tags(ini.Get(r.section, r.key).value_or(""));
      if (std::none_of(tags.begin(), tags.end(), [&](const std::string &t) { return IEquals(t, r.value); }))
        tags.push_back(r.value);
      // The line is written again even when the tag is already there, which normalizes the list,
      // so "a, b" becomes "a,b".
      ini.Set(r.section, r.key, Join(tags, ","));
      break;
    }
    default:
      break;
    }
  });
  // A second pass handles the RemoveIniFile rows of installing components: action 4 takes out a
  // single tag, and any other action removes the whole line. A file that both tables touch is read
  // and written twice.
  EditIniFiles(s, IniRows(s, "RemoveIniFile"), installing, [](IniText &ini, const IniRow &r) {
    if (r.action == 4)
      RemoveTag(ini, r);
    else
      ini.Remove(r.section, r.key);
  });
}

void RemoveIniValuesAction(Session &s) {
  s.ActionStart("RemoveIniValues", "Removing INI files entries",
                "File: [1],  Section: [2],  Key: [3], Value: [4]");
  s.messenger().ProgressActionInfo(kItemTicks);
  auto removing = [&](const IniRow &r) {
    const ComponentRow *c = s.Component(r.component);
    return c && s.Removing(*c) && !c->sharedElsewhere && !(c->attributes & kCompPermanent);
  };
  // Undoes IniFile rows: a tag row (action 3) takes out just its tag, and every other action, 0
  // and 1 included, removes the line.
  EditIniFiles(s, IniRows(s, "IniFile"), removing, [](IniText &ini, const IniRow &r) {
    if (r.action == 3)
      RemoveTag(ini, r);
    else
      ini.Remove(r.section, r.key);
  });
}

// ---- environment variables ------------------------------------------------------------

namespace {

struct EnvRow {
  std::string name, value, component;
  bool create = false, setOnly = false, remove = false, removeOnInstall = false, system = false;
  // [~] at the start appends, at the end prepends; sep is the separator next to it.
  Merge merge = Merge::Replace;
  std::string part;
  char sep = ';';
};

std::vector<EnvRow> EnvRows(Session &s) {
  std::vector<EnvRow> rows;
  for (const auto &r : ReadTable(s.db(), "Environment")) {
    EnvRow e;
    std::string name = r.Str("Name");
    size_t i = 0;
    // Prefix characters may come in any order and combination; the name is what follows them.
    for (; i < name.size() && std::string("=+-!*").find(name[i]) != std::string::npos; ++i) {
      switch (name[i]) {
      case '=':
        e.create = true;
        break;
      case '+':
        e.setOnly = true;
        break;
      case '-':
        e.remove = true;
        break;
      case '!':
        e.removeOnInstall = true;
        break;
      case '*':
        e.system = true;
        break;
      }
    }
    e.name = name.substr(i);
    e.component = r.Str("Component_");
    e.value = r.Null("Value") ? std::string() : s.Format(r.Str("Value"));
    // Formatting turns [~] into a NUL. After a leading NUL, the next character becomes the
    // separator if it is not alphanumeric, '%' or '\'. For example, "[~];C:\X" formats to
    // "\0;C:\X", which appends "C:\X" with separator ';'. A trailing NUL is read the same way from
    // the end.
    if (!e.value.empty() && e.value.front() == '\0') {
      e.merge = Merge::Append;
      e.part = e.value.substr(1);
      if (!e.part.empty() && !std::isalnum(static_cast<unsigned char>(e.part[0])) && e.part[0] != '%' &&
          e.part[0] != '\\') {
        e.sep = e.part[0];
        e.part = e.part.substr(1);
      }
    } else if (!e.value.empty() && e.value.back() == '\0') {
      e.merge = Merge::Prepend;
      e.part = e.value.substr(0, e.value.size() - 1);
      if (!e.part.empty() && !std::isalnum(static_cast<unsigned char>(e.part.back())) &&
          e.part.back() != '%' && e.part.back() != '\\') {
        e.sep = e.part.back();
        e.part.pop_back();
      }
    } else {
      e.part = e.value;
    }
    // Without one of = + !, the variable is set on install and removed on removal.
    if (!e.create && !e.setOnly && !e.removeOnInstall)
      e.remove = true;
    // Rows whose name holds nothing but prefix characters are skipped.
    if (e.name.empty())
      continue;
    rows.push_back(std::move(e));
  }
  return rows;
}

std::pair<Root, std::string> EnvKey(bool system) {
  if (system)
    return {Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"};
  return {Root::CurrentUser, "Environment"};
}

Value EnvValue(const std::string &text, const std::optional<Value> &old) {
  // The result is expandable when the new text holds '%' or the old value was expandable, so an
  // existing REG_EXPAND_SZ keeps its type.
  bool expand = text.find('%') != std::string::npos || (old && old->type == registry::REG_EXPAND_SZ);
  return expand ? Value::ExpandString(text) : Value::String(text);
}

// Empty pieces are dropped, so ";;a;" gives the single part "a".
std::vector<std::string> EnvParts(const std::string &v, char sep) {
  std::vector<std::string> parts;
  for (auto &p : Split(v, sep))
    if (!p.empty())
      parts.push_back(p);
  return parts;
}

} // namespace

void WriteEnvironmentStringsAction(Session &s) {
  s.ActionStart("WriteEnvironmentStrings", "Updating environment strings",
                "Name: [1], Value: [2], Action [3]");
  s.messenger().ProgressActionInfo(kItemTicks);
  Transaction &tx = s.tx();
  for (const auto &e : EnvRows(s)) {
    const ComponentRow *c = s.Component(e.component);
    if (!c || !s.Installing(*c))
      continue;
    auto [root, key] = EnvKey(e.system);
    constexpr uint32_t access = registry::KEY_WOW64_64KEY;
    auto old = tx.ReadValue(root, key, e.name, access);
    // A value that is not a string counts as empty text.
    std::string current = old && old->AsString() ? *old->AsString() : std::string();
    s.ActionData({e.name, e.part, e.removeOnInstall ? "remove" : "set"});
    if (e.removeOnInstall) {
      // The value is deleted only if it exists, and only when the row has no part or its part
      // equals the whole current value, ignoring case.
      if (old && (e.part.empty() || IEquals(current, e.part)))
        tx.DeleteValue(root, key, e.name, access);
      continue;
    }
    // A '+' row leaves an existing value untouched, whatever its content.
    if (e.setOnly && old)
      continue;
    std::string next = e.part;
    if (e.merge != Merge::Replace && old) {
      auto parts = EnvParts(current, e.sep);
      // A part already in the list, ignoring case, leaves the value as it is. For example,
      // appending "C:\C" to "C:\A;C:\B" gives "C:\A;C:\B;C:\C", and an empty current value becomes
      // the part alone.
      bool present =
          std::any_of(parts.begin(), parts.end(), [&](const std::string &p) { return IEquals(p, e.part); });
      if (present)
        next = current;
      else if (e.merge == Merge::Append)
        next = current.empty() ? e.part : current + e.sep + e.part;
      else
        next = current.empty() ? e.part : e.part + e.sep + current;
    }
    // Writes only when the value is missing or its text would change.
    if (!old || current != next)
      tx.SetValue(root, key, e.name, EnvValue(next, old), access);
  }
}

void RemoveEnvironmentStringsAction(Session &s) {
  s.ActionStart("RemoveEnvironmentStrings", "Updating environment strings",
                "Name: [1], Value: [2], Action [3]");
  s.messenger().ProgressActionInfo(kItemTicks);
  Transaction &tx = s.tx();
  std::set<std::pair<Root, std::string>> touched;
  for (const auto &e : EnvRows(s)) {
    const ComponentRow *c = s.Component(e.component);
    // Only rows with the remove flag count: an explicit '-', or the default given to rows without
    // = + or !.
    if (!c || !s.Removing(*c) || !e.remove || c->sharedElsewhere || (c->attributes & kCompPermanent))
      continue;
    auto [root, key] = EnvKey(e.system);
    constexpr uint32_t access = registry::KEY_WOW64_64KEY;
    auto old = tx.ReadValue(root, key, e.name, access);
    if (!old)
      continue;
    s.ActionData({e.name, e.part, "remove"});
    touched.emplace(root, key);
    // A replacing row deletes the whole value, whatever it now holds.
    if (e.merge == Merge::Replace) {
      tx.DeleteValue(root, key, e.name, access);
      continue;
    }
    // The row's part is taken out, ignoring case. The rest is joined with the row's separator, and
    // since empty pieces were dropped, stray separators vanish too. If nothing is left, the value
    // is deleted.
    auto parts = EnvParts(old->AsString().value_or(""), e.sep);
    parts.erase(
        std::remove_if(parts.begin(), parts.end(), [&](const std::string &p) { return IEquals(p, e.part); }),
        parts.end());
    if (parts.empty())
      tx.DeleteValue(root, key, e.name, access);
    else
      tx.SetValue(root, key, e.name, EnvValue(Join(parts, std::string(1, e.sep)), old), access);
  }
  // Each environment key touched above is pruned once, in one batch.
  tx.RegistryBatch([&] {
    for (const auto &[root, key] : touched)
      PruneKey(tx, root, key, registry::KEY_WOW64_64KEY);
  });
}

} // namespace msi
