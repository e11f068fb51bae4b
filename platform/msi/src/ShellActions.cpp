// Shortcuts (shell link files) and services (the machine's service table in
// HKLM\SYSTEM\CurrentControlSet\Services).
#include "Actions.h"
#include "Registration.h"
#include "Session.h"
#include "ShellLink.h"
#include "Util.h"

#include "Win32/MachineRoot.h"

#include <chrono>

namespace msi {

using registry::Root;
using registry::Value;

namespace {

// One row of the Shortcut table; the name is stored in its long form, and the string columns are
// kept unformatted until a shortcut is written.
struct ShortcutRow {
  std::string id, directory, name, component, target, arguments, description, icon, workingDir;
  int iconIndex = 0, showCmd = 0, hotkey = 0;
};

// Reads the Shortcut table again on every call, so that creating and removing shortcuts see the
// same rows. The first row whose long name IsPlainName rejects fails the installation with error
// 1324, before any row after it is read.
std::vector<ShortcutRow> Shortcuts(Session &s) {
  std::vector<ShortcutRow> rows;
  for (const auto &r : ReadTable(s.db(), "Shortcut")) {
    ShortcutRow row;
    row.id = r.Str("Shortcut");
    row.directory = r.Str("Directory_");
    row.name = LongName(r.Str("Name"));
    row.component = r.Str("Component_");
    row.target = r.Str("Target");
    row.arguments = r.Str("Arguments");
    row.description = r.Str("Description");
    row.icon = r.Str("Icon_");
    row.iconIndex = r.IntOrZero("IconIndex");
    row.showCmd = r.IntOrZero("ShowCmd");
    row.hotkey = r.IntOrZero("Hotkey");
    row.workingDir = r.Str("WkDir");
    if (!IsPlainName(row.name))
      s.Fail(1324, {row.name});
    rows.push_back(std::move(row));
  }
  return rows;
}

// Uses the resolved Directory row first and falls back to a property of the same name when the row
// has no target; if both are empty, it fails with 2706. For example, a target of "C:\Apps" and the
// name "Tool" give "C:\Apps\Tool.lnk".
std::string LinkPath(Session &s, const ShortcutRow &r) {
  std::string dir = s.TargetPath(r.directory);
  if (dir.empty())
    dir = s.Get(r.directory);
  if (dir.empty())
    s.Fail(2706, {"the folder " + r.directory + " of shortcut " + r.id});
  if (dir.back() != '\\')
    dir += '\\';
  return dir + r.name + ".lnk";
}

// Writes the icon of the Icon table into the product's folder of the
// installer cache and answers its path.
std::string InstallIcon(Session &s, const std::string &icon) {
  // With no icon, or no Icon table, the answer is an empty location, so the link is written
  // without an icon.
  if (icon.empty() || !s.db().HasTable("Icon"))
    return {};
  if (!IsPlainName(icon))
    s.Fail(1324, {icon});
  Record p(1);
  p.SetString(1, icon);
  auto rows = s.db().Select("SELECT `Name`, `Data` FROM `Icon` WHERE `Name` = ?", &p);
  if (rows.empty())
    return {};
  // The Select answers Name and Data, and the record's fields count from 1, so index 2 is the Data
  // column; a value that is not a stream also gives no icon.
  auto *data = std::get_if<std::shared_ptr<StreamData>>(&rows[0].fields[2].value);
  if (!data)
    return {};
  const std::string path = InstallerCache(s.root()) + s.productCode() + "\\" + icon;
  fs::path host = s.Host(path);
  const auto &bytes = (*data)->Bytes();
  std::string content(bytes.begin(), bytes.end());
  // An icon file that already exists is kept as it is and not rewritten, so several shortcuts
  // sharing one icon write it only once.
  if (s.tx().IsFile(host))
    return path;
  s.tx().CreateDirectories(host.parent_path());
  s.tx().WriteFile(host, content);
  return path;
}

// Converts a host write time into a Windows FILETIME, in 100-nanosecond units counted from 1601.
// The time is first cut to whole seconds, then shifted by the 11644473600 seconds between the 1601
// and 1970 epochs; 1970-01-01 becomes 116444736000000000. A file that cannot be read gives 0.
uint64_t FileTimeOf(const fs::path &p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec)
    return 0;
  auto since =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
          .count();
  return (static_cast<uint64_t>(since) + 11644473600ull) * 10000000ull;
}

} // namespace

void CreateShortcutsAction(Session &s) {
  s.ActionStart("CreateShortcuts", "Creating shortcuts", "Shortcut: [1]");
  s.messenger().ProgressActionInfo(kItemTicks);
  // When REINSTALLMODE is empty it counts as "omus"; lowercasing it makes the 's' test below
  // ignore case.
  std::string mode = Lower(s.Get("REINSTALLMODE").empty() ? "omus" : s.Get("REINSTALLMODE"));
  for (const auto &r : Shortcuts(s)) {
    const ComponentRow *c = s.Component(r.component);
    if (!c || !s.Installing(*c))
      continue;
    const std::string path = LinkPath(s, r);
    fs::path host = s.Host(path);
    // A reinstalled component keeps a link that already exists unless the mode contains 's'. With
    // "omu" an existing link is skipped; with the default "omus" it is written again.
    if (c->reinstall && mode.find('s') == std::string::npos && s.tx().IsFile(host))
      continue;
    s.ActionData({r.name});
    ShellLink link;
    // A Target that names a feature key marks an advertised shortcut; any other Target is
    // formatted text.
    if (s.features.count(r.target)) {
      // An advertised shortcut starts the key file of its component.
      link.target = ComponentKeyPath(s, r.component);
    } else {
      link.target = s.Format(r.target);
    }
    link.arguments = s.Format(r.arguments);
    link.description = r.description;
    if (!r.workingDir.empty())
      link.workingDir = s.Get(r.workingDir);
    // Drops one trailing backslash but keeps a bare drive root: "C:\Work\" becomes "C:\Work",
    // while "C:\" (three characters) stays as it is.
    if (!link.workingDir.empty() && link.workingDir.size() > 3 && link.workingDir.back() == '\\')
      link.workingDir.pop_back();
    link.iconLocation = InstallIcon(s, r.icon);
    link.iconIndex = r.iconIndex;
    // A ShowCmd of 0 is stored as 1.
    link.showCommand = r.showCmd ? static_cast<uint32_t>(r.showCmd) : 1;
    link.hotKey = static_cast<uint16_t>(r.hotkey);
    // Only a drive-letter target is looked up on the host, to copy its size (cut to 32 bits) and
    // write time into the link. A directory gets attribute 0x10 instead, and a target that is not
    // found leaves these fields at their defaults.
    if (link.target.size() >= 2 && link.target[1] == ':') {
      fs::path t = s.Host(link.target);
      std::error_code ec;
      if (fs::is_regular_file(t, ec)) {
        link.fileSize = static_cast<uint32_t>(fs::file_size(t, ec));
        link.writeTime = FileTimeOf(t);
      } else if (fs::is_directory(t, ec)) {
        link.fileAttributes = 0x10;
      }
    }
    s.tx().CreateDirectories(host.parent_path());
    s.tx().WriteFile(host, WriteShellLink(link));
  }
}

// Leaves in place the links of components that another product still has, and of permanent
// components.
void RemoveShortcutsAction(Session &s) {
  s.ActionStart("RemoveShortcuts", "Removing shortcuts", "Shortcut: [1]");
  s.messenger().ProgressActionInfo(kItemTicks);
  for (const auto &r : Shortcuts(s)) {
    const ComponentRow *c = s.Component(r.component);
    if (!c || !s.Removing(*c) || c->sharedElsewhere || (c->attributes & kCompPermanent))
      continue;
    s.ActionData({r.name});
    s.tx().DeleteFile(s.Host(LinkPath(s, r)));
  }
}

// ---- services ---------------------------------------------------------------------------

namespace {

// Always opened in the 64-bit registry view, so the same key is used whatever the component's own
// bitness.
const char *kServices = "SYSTEM\\CurrentControlSet\\Services";

struct ControlRow {
  std::string name, component;
  int event = 0;
};

// Names are formatted as the rows are read, so the Controls predicate, the actions and the tick
// estimate all see the same service names.
std::vector<ControlRow> Controls(Session &s) {
  std::vector<ControlRow> rows;
  for (const auto &r : ReadTable(s.db(), "ServiceControl"))
    rows.push_back({s.Format(r.Str("Name")), r.Str("Component_"), r.IntOrZero("Event")});
  return rows;
}

// Picks rows by their Event bits. For DeleteServices, 0x8 acts on install, but only when the
// component was not already local, and 0x80 acts on removal unless the component is shared
// elsewhere. StartServices uses 0x1/0x10, and any other action string is treated as a stop, using
// 0x2/0x20. For example, Event 0x21 on a component being removed matches StopServices through 0x20
// but not StartServices.
bool Controls(Session &s, const ControlRow &r, const char *action) {
  const ComponentRow *c = s.Component(r.component);
  if (!c)
    return false;
  const std::string a = action;
  if (a == "DeleteServices")
    return ((r.event & 0x8) && s.Installing(*c) && c->installed != INSTALLSTATE_LOCAL) ||
           ((r.event & 0x80) && s.Removing(*c) && !c->sharedElsewhere);
  const bool start = a == "StartServices";
  const int onInstall = start ? 0x1 : 0x2, onRemove = start ? 0x10 : 0x20;
  return ((r.event & onInstall) && s.Installing(*c)) || ((r.event & onRemove) && s.Removing(*c));
}

// Error 1923 takes the name as both of its arguments here.
void CheckServiceName(Session &s, const std::string &name) {
  if (!IsPlainName(name))
    s.Fail(1923, {name, name});
}

} // namespace

void InstallServicesAction(Session &s) {
  s.ActionStart("InstallServices", "Installing new services", "Service: [2]");
  s.messenger().ProgressActionInfo(kItemTicks);
  Transaction &tx = s.tx();
  for (const auto &r : ReadTable(s.db(), "ServiceInstall")) {
    const ComponentRow *c = s.Component(r.Str("Component_"));
    if (!c || !s.Installing(*c))
      continue;
    const std::string name = s.Format(r.Str("Name"));
    const std::string display = s.Format(r.Str("DisplayName"));
    CheckServiceName(s, name);
    s.ActionData({name, display});
    const std::string key = std::string(kServices) + "\\" + name;
    constexpr uint32_t access = registry::KEY_WOW64_64KEY;
    // A service of that name that is not ours cannot be replaced.
    if (tx.KeyExists(Root::LocalMachine, key, access) && c->installed != INSTALLSTATE_LOCAL)
      s.Fail(1923, {display, name});
    // The image path comes from the component's key file; a registry key path, or a key path that
    // is not in the File table, fails the installation.
    auto f = s.files.find(c->keyPath);
    if (f == s.files.end() || (c->attributes & kCompRegistryKeyPath))
      s.Fail(1923, {display, name});
    std::string image = "\"" + s.FileTarget(f->second) + "\"";
    const std::string args = s.Format(r.Str("Arguments"));
    if (!args.empty())
      image += " " + args;
    std::vector<std::string> depends;
    // Dependencies are split at NUL characters and empty pieces are dropped, so "A\0B\0\0" gives A
    // and B.
    for (auto &d : Split(s.Format(r.Str("Dependencies")), '\0'))
      if (!d.empty())
        depends.push_back(d);
    const std::string account = s.Format(r.Str("StartName"));
    tx.RegistryBatch([&] {
      tx.SetValue(Root::LocalMachine, key, "Type", Value::Dword(static_cast<uint32_t>(r.Int("ServiceType"))),
                  access);
      tx.SetValue(Root::LocalMachine, key, "Start", Value::Dword(static_cast<uint32_t>(r.Int("StartType"))),
                  access);
      // Only the low 15 bits are stored: 0x8001 is written as 1.
      tx.SetValue(Root::LocalMachine, key, "ErrorControl",
                  Value::Dword(static_cast<uint32_t>(r.Int("ErrorControl")) & 0x7FFF), access);
      tx.SetValue(Root::LocalMachine, key, "ImagePath", Value::ExpandString(image), access);
      tx.SetValue(Root::LocalMachine, key, "DisplayName", Value::String(display), access);
      // An empty StartName registers the service account as LocalSystem.
      tx.SetValue(Root::LocalMachine, key, "ObjectName",
                  Value::String(account.empty() ? "LocalSystem" : account), access);
      const std::string description = s.Format(r.Str("Description"));
      if (!description.empty())
        tx.SetValue(Root::LocalMachine, key, "Description", Value::String(description), access);
      const std::string group = s.Format(r.Str("LoadOrderGroup"));
      if (!group.empty())
        tx.SetValue(Root::LocalMachine, key, "Group", Value::String(group), access);
      if (!depends.empty())
        tx.SetValue(Root::LocalMachine, key, "DependOnService", Value::MultiString(depends), access);
    });
  }
}

void DeleteServicesAction(Session &s) {
  s.ActionStart("DeleteServices", "Deleting services", "Service: [1]");
  s.messenger().ProgressActionInfo(kItemTicks);
  for (const auto &r : Controls(s)) {
    if (!Controls(s, r, "DeleteServices"))
      continue;
    CheckServiceName(s, r.name);
    s.ActionData({r.name});
    // Removes the service's whole key, with its subkeys, through the transaction.
    s.tx().DeleteTree(Root::LocalMachine, std::string(kServices) + "\\" + r.name, registry::KEY_WOW64_64KEY);
  }
}

void ServiceControlAction(Session &s, bool start) {
  s.ActionStart(start ? "StartServices" : "StopServices", start ? "Starting services" : "Stopping services",
                "Service: [1]");
  s.messenger().ProgressActionInfo(kItemTicks);
  for (const auto &r : Controls(s)) {
    if (!Controls(s, r, start ? "StartServices" : "StopServices"))
      continue;
    s.ActionData({r.name});
    // The machine runs no service processes: a start or stop changes nothing.
    s.messenger().Verbose(std::string(start ? "Start" : "Stop") + " of service " + r.name +
                          ": the machine runs no services; nothing to do.");
  }
}

// Counts the rows with the same predicate the actions use, so the progress total matches the
// ActionData ticks; three matching rows give 3 * kItemTicks.
uint64_t ServiceTicks(Session &s, const std::string &action) {
  uint64_t n = 0;
  for (const auto &r : Controls(s))
    if (Controls(s, r, action.c_str()))
      ++n;
  return n * kItemTicks;
}

} // namespace msi
