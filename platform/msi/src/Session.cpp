/*
 * Runs one installation of a package database against a machine root. Initialize loads the package
 * tables, then the machine, package, command-line and installed-state properties, in that order of
 * precedence. CostFinalize resolves folder paths and chooses feature and then component actions.
 * Install or DoAction walks a sequence table, running standard actions, or custom actions that set
 * properties or folders. Every change to the machine goes through a Transaction begun on first
 * use, committed after the sequence or rolled back on failure. Messages, progress and errors go to
 * the Messenger. All properties live in one map, where an empty value means unset.
 */
#include "Session.h"

#include "Actions.h"
#include "Registration.h"
#include "Util.h"

#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/System.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace msi {

// ---- command line ---------------------------------------------------------------

std::map<std::string, std::string> ParseCommandLine(const std::string &commandLine) {
  // Splits the text at whitespace into NAME=VALUE pairs. Quotes may appear anywhere inside a
  // value: A=1 B="x y" C=ab"c d"e gives A=1, B=x y and C=abc de.
  std::map<std::string, std::string> props;
  size_t i = 0;
  const std::string &s = commandLine;
  auto bad = [&](const std::string &why) {
    throw InstallFailure("invalid command line: " + why, ERROR_INVALID_COMMAND_LINE);
  };
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
      ++i;
    if (i >= s.size())
      break;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i])))
      ++i;
    std::string name = s.substr(start, i - start);
    // A name ends at '=' or at whitespace, so a bare "FOO", or "FOO =1", or "=x" is rejected.
    if (i >= s.size() || s[i] != '=' || name.empty())
      bad("\"" + name + "\" is not PROPERTY=VALUE");
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.')
        bad("bad property name \"" + name + "\"");
    ++i; // '='
    std::string value;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
      if (s[i] == '"') {
        ++i;
        for (;;) {
          if (i >= s.size())
            bad("unterminated quote in the value of " + name);
          if (s[i] == '"') {
            // Inside quotes a doubled quote stands for one literal quote, so "say ""hi""" becomes
            // say "hi".
            if (i + 1 < s.size() && s[i + 1] == '"') {
              value += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          value += s[i++];
        }
      } else {
        value += s[i++];
      }
    }
    // A repeated name keeps its last value. "A=" stores an empty string rather than being
    // rejected.
    props[name] = value;
  }
  return props;
}

std::string UserSid(const win32::MachineRoot &root) {
  // A stable account SID for the machine's user, derived from the computer
  // and user names (the machine has no account database).
  std::string seed = root.ComputerName() + "\\" + root.UserName();
  // Hashes the seed byte by byte with an xor and a multiply, so the same computer and user names
  // always give the same SID.
  uint64_t h = 1469598103934665603ull;
  for (char c : seed)
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // Cuts the 64-bit hash into three decimal fields: two 31-bit pieces from overlapping bit ranges,
  // and a third reduced below 10^9. A fixed final part of 1000 is appended after them.
  uint32_t a = static_cast<uint32_t>(h & 0x7FFFFFFF), b = static_cast<uint32_t>((h >> 31) & 0x7FFFFFFF);
  uint32_t c = static_cast<uint32_t>((h >> 17) % 1000000000u);
  return "S-1-5-21-" + std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c) + "-1000";
}

// ---- construction ------------------------------------------------------------------

Session::Session(std::shared_ptr<win32::MachineRoot> root, std::shared_ptr<Database> db, Messenger &messenger)
    : root_(std::move(root)), db_(std::move(db)), messenger_(messenger) {
  // The SID is computed once here; SetMachineProperties and ReadInstalledState both rely on it.
  userSid_ = UserSid(*root_);
}

Session::~Session() = default;

void Session::SetPackage(const fs::path &hostPath, const std::string &windowsPath) {
  packageHost_ = hostPath;
  sourceRoot_ = hostPath.parent_path();
  // The Windows path is used when one is given, else the host path; DATABASE mirrors the same
  // value.
  properties_["OriginalDatabase"] = windowsPath.empty() ? hostPath.string() : windowsPath;
  properties_["DATABASE"] = properties_["OriginalDatabase"];
  // The source folder keeps its trailing separator: "C:\pkg\a.msi" gives "C:\pkg\". With no
  // backslash at all, rfind returns npos, npos + 1 wraps to 0, and the result is empty.
  std::string sourceDir =
      windowsPath.empty() ? sourceRoot_.string() + "/" : windowsPath.substr(0, windowsPath.rfind('\\') + 1);
  properties_["SourceDir"] = sourceDir;
  properties_["SOURCEDIR"] = sourceDir;
  properties_["PackagecodeChanging"] = "";
  properties_["PackageName"] = hostPath.filename().string();
}

Transaction &Session::tx() {
  // The transaction is created on first use, so reads made before it exists go straight to the
  // machine root.
  if (!tx_)
    BeginTransaction();
  return *tx_;
}

void Session::BeginTransaction() {
  if (tx_)
    return;
  Transaction::Options o;
  // The options are a snapshot of the Service settings taken at begin time. Later Service changes
  // do not reach a transaction that has already begun.
  auto dry = Service::Instance().DryRun();
  o.dryRun = dry.enabled;
  if (dry.enabled && dry.callback) {
    auto cb = dry.callback;
    void *ctx = dry.context;
    // The callback and context are captured by value. The line's c_str is valid only for the
    // duration of the call.
    o.report = [cb, ctx](const std::string &line) { cb(ctx, line.c_str()); };
  }
  o.failAt = Service::Instance().failAtChange();
  o.abandonOnFault = Service::Instance().abandonOnFault();
  tx_ = std::make_unique<Transaction>(root_, o);
  // tx_ is owned by this session, so the captured this outlives every call of onChange.
  tx_->onChange = [this](const std::string &what) { messenger_.Verbose(what); };
}

void Session::CommitTransaction() {
  // Calling this twice is harmless. committed_ is also set after a rollback or abandon, which
  // turns a later commit into a no-op.
  if (!tx_ || committed_)
    return;
  tx_->Commit();
  committed_ = true;
}

// ---- properties --------------------------------------------------------------------

std::optional<std::string> Session::Property(const std::string &name) {
  auto it = properties_.find(name);
  // An empty stored value counts as absent here, whereas Get returns it as an empty string.
  if (it == properties_.end() || it->second.empty())
    return std::nullopt;
  return it->second;
}

std::string Session::Get(const std::string &name) const {
  auto it = properties_.find(name);
  return it == properties_.end() ? std::string() : it->second;
}

void Session::Set(const std::string &name, const std::string &value) {
  // Setting an empty value erases the entry, which keeps Property and Get in agreement.
  if (value.empty())
    properties_.erase(name);
  else
    properties_[name] = value;
}

bool Session::Condition(const std::string &condition) {
  switch (EvaluateCondition(condition, *this)) {
  // None counts as true, so an action or step runs unless its condition is shown to be false. Any
  // other result reports error 2706 and throws, so the switch never falls out.
  case ConditionResult::True:
  case ConditionResult::None:
    return true;
  case ConditionResult::False:
    return false;
  default:
    Fail(2706, {condition}); // a condition the installer cannot read
  }
}

std::optional<std::string> Session::Environment(const std::string &name) {
  // The machine's environment: the user's variables over the system's,
  // then the variables every Windows process has.
  const char *system = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  auto read = [&](registry::Root r, const char *key) -> std::optional<std::string> {
    // Reads go through the open transaction when there is one, so values written earlier in this
    // installation are seen. The 64-bit view is always used.
    std::optional<registry::Value> v =
        tx_ ? tx_->ReadValue(r, key, name, registry::KEY_WOW64_64KEY)
            : root_->registry().ReadValue(r, key, name, registry::KEY_WOW64_64KEY);
    if (v)
      return v->AsString();
    return std::nullopt;
  };
  if (auto v = read(registry::Root::CurrentUser, "Environment"))
    return v;
  if (auto v = read(registry::Root::LocalMachine, system))
    return v;
  // Only these fallback names are compared case-insensitively; the registry lookups above use the
  // name as given.
  const std::string n = Upper(name);
  const std::string win = root_->WindowsDirectory();
  if (n == "WINDIR" || n == "SYSTEMROOT")
    return win;
  if (n == "SYSTEMDRIVE")
    return std::string("C:");
  if (n == "PROGRAMFILES")
    return root_->ProgramFilesDirectory(false);
  if (n == "COMMONPROGRAMFILES")
    return root_->CommonFilesDirectory(false);
  // On a 32-bit machine PROGRAMFILES(X86) and PROGRAMW6432 fall through and yield nullopt.
  if (n == "PROGRAMFILES(X86)" && windows64())
    return root_->ProgramFilesDirectory(false);
  if (n == "PROGRAMW6432" && windows64())
    return root_->ProgramFilesDirectory(true);
  if (n == "TEMP" || n == "TMP")
    return root_->TempDirectory();
  if (n == "USERPROFILE")
    return root_->UserProfileDirectory();
  if (n == "ALLUSERSPROFILE" || n == "PROGRAMDATA")
    return root_->AllUsersDirectory();
  if (n == "APPDATA")
    return root_->SpecialFolder(win32::CSIDL_APPDATA);
  if (n == "LOCALAPPDATA")
    return root_->SpecialFolder(win32::CSIDL_LOCAL_APPDATA);
  if (n == "USERNAME")
    return root_->UserName();
  if (n == "COMPUTERNAME")
    return root_->ComputerName();
  return std::nullopt;
}

std::string Session::FilePath(const std::string &fileKey, bool shortPath) {
  auto it = files.find(fileKey);
  // The path stays empty until CostFinalize has set costed_ and chosen the component actions.
  if (it == files.end() || !costed_)
    return {};
  const ComponentRow *c = Component(it->second.component);
  if (!c)
    return {};
  // The path once the component is (or stays) installed.
  if (!Installing(*c) && !(c->installed == INSTALLSTATE_LOCAL && c->action == INSTALLSTATE_UNKNOWN) &&
      !Removing(*c))
    return {};
  // TargetPath already ends in a backslash, so the name is appended directly. The short name is
  // used only when requested and when the File table supplied one.
  std::string target = TargetPath(c->directory) +
                       (shortPath && !it->second.shortName.empty() ? it->second.shortName : it->second.name);
  return target;
}

std::string Session::ComponentFolder(const std::string &component) {
  const ComponentRow *c = Component(component);
  if (!c || !costed_)
    return {};
  // Unlike FilePath, a component that is being removed yields no folder.
  if (!Installing(*c) && !(c->installed == INSTALLSTATE_LOCAL && c->action == INSTALLSTATE_UNKNOWN))
    return {};
  return TargetPath(c->directory);
}

int Session::ComponentAction(const std::string &component) {
  const ComponentRow *c = Component(component);
  return c ? c->action : INSTALLSTATE_UNKNOWN;
}

int Session::ComponentInstalled(const std::string &component) {
  const ComponentRow *c = Component(component);
  return c ? c->installed : INSTALLSTATE_UNKNOWN;
}

int Session::FeatureAction(const std::string &feature) {
  auto it = features.find(feature);
  return it == features.end() ? INSTALLSTATE_UNKNOWN : it->second.action;
}

int Session::FeatureInstalled(const std::string &feature) {
  auto it = features.find(feature);
  return it == features.end() ? INSTALLSTATE_UNKNOWN : it->second.installed;
}

const ComponentRow *Session::Component(const std::string &id) const {
  auto it = components.find(id);
  return it == components.end() ? nullptr : &it->second;
}

bool Session::perMachine() const {
  std::string a = Get("ALLUSERS");
  // A value of "2" is reached only when ALLUSERS was set after Initialize rewrote it.
  return a == "1" || (a == "2" && !Get("Privileged").empty());
}

bool Session::windows64() const {
  return root_->facts().windows64;
}

bool Session::removingProduct() const {
  for (const auto &[id, f] : features) {
    // Each feature's final state is its pending action, else its installed state. The product
    // counts as removed only when no feature ends local, source or advertised. With no features at
    // all, the result is true.
    int final = f.action != INSTALLSTATE_UNKNOWN ? f.action : f.installed;
    if (final == INSTALLSTATE_LOCAL || final == INSTALLSTATE_SOURCE || final == INSTALLSTATE_ADVERTISED)
      return false;
  }
  return true;
}

fs::path Session::Host(const std::string &windowsPath) const {
  std::string p = windowsPath;
  // Trailing backslashes are trimmed but the drive root is kept: "C:\App\" becomes "C:\App", and
  // "C:\" is left as it is.
  while (p.size() > 3 && p.back() == '\\')
    p.pop_back();
  win32::NativeFileSystemScope native;
  return root_->paths().ToHost(p);
}

std::string Session::Windows(const fs::path &host) const {
  // A host path with no Windows form comes back as its host string.
  return root_->paths().ToWindows(host).value_or(host.string());
}

std::string Session::TargetPath(const std::string &directory) const {
  auto it = directories.find(directory);
  if (it == directories.end())
    return {};
  // After ResolveDirectories the target ends in a backslash; an unknown folder gives an empty
  // string.
  return it->second.target;
}

std::string Session::SourcePath(const std::string &directory) const {
  auto it = directories.find(directory);
  return it == directories.end() ? std::string() : it->second.source;
}

std::string Session::FileTarget(const FileRow &f) const {
  const ComponentRow *c = Component(f.component);
  return c ? TargetPath(c->directory) + f.name : std::string();
}

uint32_t Session::Access(const ComponentRow &c) const {
  // On a 32-bit machine no view flag is returned. On a 64-bit machine the component's 64-bit
  // attribute picks the registry view.
  if (!windows64())
    return 0;
  return (c.attributes & kComp64Bit) ? registry::KEY_WOW64_64KEY : registry::KEY_WOW64_32KEY;
}

std::pair<registry::Root, std::string> Session::RegistryRoot(int root) const {
  switch (root) {
  case -1:
    // The returned string is a key prefix for callers to prepend. For -1 the hive follows the
    // install context.
    return {perMachine() ? registry::Root::LocalMachine : registry::Root::CurrentUser, ""};
  case 0:
    if (perMachine())
      return {registry::Root::ClassesRoot, ""};
    // Per-user class registrations go under the user's Software\Classes, so the caller's key is
    // prefixed with it.
    return {registry::Root::CurrentUser, "Software\\Classes\\"};
  case 1:
    return {registry::Root::CurrentUser, ""};
  case 2:
    return {registry::Root::LocalMachine, ""};
  case 3:
    return {registry::Root::Users, ""};
  default:
    throw InstallFailure("registry root " + std::to_string(root) + " is not one the installer knows");
  }
}

// ---- errors ---------------------------------------------------------------------------

int Session::ReportError(int number, const std::vector<std::string> &args, unsigned buttons) {
  std::string templ;
  // A non-empty Error-table message wins; an empty row falls back to the built-in text.
  if (auto it = errors_.find(std::to_string(number)); it != errors_.end() && !it->second.empty())
    templ = it->second;
  else
    templ = StandardMessage(number);
  // Field 1 holds the number and the args fill fields 2 onward.
  Record r(args.size() + 1);
  r.SetInteger(1, number);
  for (size_t i = 0; i < args.size(); ++i)
    r.SetString(i + 2, args[i]);
  // With no template at all, the text shows only the number: "Error 1324. 1324".
  r.SetString(0, templ.empty() ? "[1]" : templ);
  std::string text = "Error " + std::to_string(number) + ". " + FormatRecord(r, *this);
  // Returns whatever the messenger reports back, such as the button chosen.
  return messenger_.Error(text, buttons);
}

void Session::Fail(int number, const std::vector<std::string> &args) {
  // Reports the error first and then always throws, so a call to Fail never returns to its caller.
  ReportError(number, args);
  std::string what = "error " + std::to_string(number);
  for (const auto &a : args)
    what += " " + a;
  throw InstallFailure(what);
}

// ---- set-up -----------------------------------------------------------------------------

void Session::LoadTables() {
  // The Property table is loaded first, so Initialize can snapshot it before the machine
  // properties are set.
  for (const auto &r : ReadTable(*db_, "Property"))
    properties_[r.Str("Property")] = r.Str("Value");
  for (const auto &r : ReadTable(*db_, "Directory")) {
    DirectoryRow d;
    d.id = r.Str("Directory");
    d.parent = r.Str("Directory_Parent");
    // A folder that names itself as its parent is treated as a root.
    if (d.parent == d.id)
      d.parent.clear();
    std::string def = r.Str("DefaultDir");
    // DefaultDir has the form "target:source". For example, "App|Application:Src" gives the target
    // from "App|Application" and the source "Src". Without a colon, both take the whole value.
    size_t colon = def.find(':');
    d.targetName = LongName(colon == std::string::npos ? def : def.substr(0, colon));
    d.sourceName = LongName(colon == std::string::npos ? def : def.substr(colon + 1));
    directories[d.id] = d;
  }
  for (const auto &r : ReadTable(*db_, "Feature")) {
    FeatureRow f;
    f.id = r.Str("Feature");
    f.parent = r.Str("Feature_Parent");
    f.title = r.Str("Title");
    f.description = r.Str("Description");
    f.display = r.IntOrZero("Display");
    f.level = r.IntOrZero("Level");
    f.directory = r.Str("Directory_");
    f.attributes = r.IntOrZero("Attributes");
    features[f.id] = f;
  }
  for (const auto &r : ReadTable(*db_, "Component")) {
    ComponentRow c;
    c.id = r.Str("Component");
    c.guid = Upper(r.Str("ComponentId"));
    c.directory = r.Str("Directory_");
    c.attributes = r.IntOrZero("Attributes");
    c.condition = r.Str("Condition");
    c.keyPath = r.Str("KeyPath");
    components[c.id] = c;
  }
  // Links are kept in both directions. Rows naming an unknown feature or component are dropped
  // silently.
  for (const auto &r : ReadTable(*db_, "FeatureComponents")) {
    auto f = features.find(r.Str("Feature_"));
    auto c = components.find(r.Str("Component_"));
    if (f == features.end() || c == components.end())
      continue;
    f->second.components.push_back(c->first);
    c->second.features.push_back(f->first);
  }
  for (const auto &r : ReadTable(*db_, "File")) {
    FileRow f;
    f.key = r.Str("File");
    f.component = r.Str("Component_");
    std::string name = r.Str("FileName");
    f.name = LongName(name);
    // A short name is kept only when FileName has the "short|long" form.
    f.shortName = name.find('|') != std::string::npos ? LongName(name, true) : std::string();
    int size = r.Int("FileSize");
    // A null size becomes 0.
    f.size = size == MSI_NULL_INTEGER ? 0 : static_cast<uint32_t>(size);
    f.version = r.Str("Version");
    f.language = r.Str("Language");
    f.attributes = r.IntOrZero("Attributes");
    f.sequence = r.IntOrZero("Sequence");
    files[f.key] = f;
  }
  for (const auto &r : ReadTable(*db_, "Media")) {
    MediaRow m;
    m.diskId = r.Int("DiskId");
    m.lastSequence = r.Int("LastSequence");
    m.cabinet = r.Str("Cabinet");
    m.volumeLabel = r.Str("VolumeLabel");
    m.source = r.Str("Source");
    media.push_back(m);
  }
  // Media are ordered by DiskId, whatever the table order.
  std::sort(media.begin(), media.end(),
            [](const MediaRow &a, const MediaRow &b) { return a.diskId < b.diskId; });
  for (const auto &r : ReadTable(*db_, "ActionText")) {
    actionTexts_[r.Str("Action")] = r.Str("Description");
    actionTemplates_[r.Str("Action")] = r.Str("Template");
  }
  for (const auto &r : ReadTable(*db_, "Error"))
    errors_[r.Str("Error")] = r.Str("Message");
}

void Session::SetMachineProperties() {
  const auto &f = root_->facts();
  auto &p = properties_;
  // Major 6 and minor 1 give "601".
  const std::string ver = std::to_string(f.major * 100 + f.minor);
  if (f.ntFamily) {
    p["VersionNT"] = ver;
    if (f.windows64)
      p["VersionNT64"] = ver;
    p["WindowsBuild"] = std::to_string(f.build);
    p["MsiNTProductType"] = std::to_string(static_cast<int>(f.productType));
  } else {
    p["Version9X"] = ver;
  }
  int sp = 0;
  // Every digit in the CSD string is concatenated: "Service Pack 3" gives 3.
  for (char c : f.csdVersion)
    if (std::isdigit(static_cast<unsigned char>(c)))
      sp = sp * 10 + (c - '0');
  p["ServicePackLevel"] = std::to_string(sp);
  p["ServicePackLevelMinor"] = "0";
  if (f.architecture == "AMD64") {
    p["Intel"] = "6";
    p["Msix64"] = "6";
  } else if (f.architecture == "IA64") {
    p["Intel64"] = "1";
  } else {
    p["Intel"] = "6";
  }
  struct sysinfo si {};
  // Memory is read from the host through sysinfo, not from the machine root, and is given in MiB
  // as totalram times mem_unit divided by 1 MiB.
  if (::sysinfo(&si) == 0)
    p["PhysicalMemory"] = std::to_string(static_cast<uint64_t>(si.totalram) * si.mem_unit / (1024 * 1024));
  p["ScreenX"] = std::to_string(f.screenWidth);
  p["ScreenY"] = std::to_string(f.screenHeight);
  p["ColorBits"] = std::to_string(f.colorDepth);
  p["SystemLanguageID"] = std::to_string(f.languageId);
  p["UserLanguageID"] = std::to_string(f.languageId);
  p["ComputerName"] = root_->ComputerName();
  p["LogonUser"] = root_->UserName();
  p["UserSID"] = userSid_;
  // The group must be ADMIN, and in addition the process must be elevated, or the machine non-NT,
  // or NT with a major version below 6.
  if (win32::EffectiveUserGroup(f) == "ADMIN" && (f.elevated || !f.ntFamily || f.major < 6)) {
    p["AdminUser"] = "1";
    p["Privileged"] = "1";
  }
  p["VersionMsi"] = "5.00";
  p["Date"] = DateStamp();
  p["Time"] = TimeText();
  p["ROOTDRIVE"] = "C:\\";
  p["WindowsVolume"] = "C:\\";
  p["INSTALLLEVEL"] = "1";
  const UiSettings ui = messenger_.ui();
  // Uses the low four bits of the UI level, raised to at least 1.
  p["UILevel"] = std::to_string(std::max(1, ui.level & 0xF));
  p["CLIENTUILEVEL"] = "3";
  p["CLIENTPROCESSID"] = std::to_string(::getpid());
  // This stays empty when no log file is set.
  p["MsiLogFileLocation"] = Service::Instance().Log().file;
}

void Session::SetFolderProperties() {
  using namespace win32;
  const bool machine = perMachine();
  const bool w64 = windows64();
  auto folder = [&](int csidl, bool native64 = false) {
    std::string f = root_->SpecialFolder(csidl, native64);
    // A missing special folder stays empty instead of becoming "\", so the loop below skips it.
    return f.empty() ? f : f + "\\";
  };
  std::map<std::string, std::string> set = {
      {"WindowsFolder", root_->WindowsDirectory() + "\\"},
      {"SystemFolder", (w64 ? root_->SystemWow64Directory() : root_->SystemDirectory()) + "\\"},
      {"System16Folder", root_->WindowsDirectory() + "\\System\\"},
      {"ProgramFilesFolder", root_->ProgramFilesDirectory(false) + "\\"},
      {"CommonFilesFolder", root_->CommonFilesDirectory(false) + "\\"},
      {"TempFolder", root_->TempDirectory() + "\\"},
      {"AppDataFolder", folder(CSIDL_APPDATA)},
      {"LocalAppDataFolder", folder(CSIDL_LOCAL_APPDATA)},
      {"CommonAppDataFolder", folder(CSIDL_COMMON_APPDATA)},
      {"PersonalFolder", folder(CSIDL_PERSONAL)},
      {"FavoritesFolder", folder(CSIDL_FAVORITES)},
      {"FontsFolder", folder(CSIDL_FONTS)},
      {"SendToFolder", folder(CSIDL_SENDTO)},
      {"RecentFolder", folder(CSIDL_RECENT)},
      {"NetHoodFolder", folder(CSIDL_NETHOOD)},
      {"PrintHoodFolder", folder(CSIDL_PRINTHOOD)},
      {"MyPicturesFolder", folder(CSIDL_MYPICTURES)},
      {"TemplateFolder", folder(machine ? CSIDL_COMMON_TEMPLATES : CSIDL_TEMPLATES)},
      {"DesktopFolder", folder(machine ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOPDIRECTORY)},
      {"ProgramMenuFolder", folder(machine ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS)},
      {"StartMenuFolder", folder(machine ? CSIDL_COMMON_STARTMENU : CSIDL_STARTMENU)},
      {"StartupFolder", folder(machine ? CSIDL_COMMON_STARTUP : CSIDL_STARTUP)},
      {"AdminToolsFolder", folder(machine ? CSIDL_COMMON_ADMINTOOLS : CSIDL_ADMINTOOLS)},
  };
  if (w64) {
    set["System64Folder"] = root_->SystemDirectory() + "\\";
    set["ProgramFiles64Folder"] = root_->ProgramFilesDirectory(true) + "\\";
    set["CommonFiles64Folder"] = root_->CommonFilesDirectory(true) + "\\";
  }
  for (const auto &[name, value] : set) {
    if (value.empty() || value == "\\")
      continue;
    // Every standard folder is recorded in lower case, even when its property keeps a command-line
    // value.
    systemFolders_.insert(Lower(value));
    // A non-empty value from the command line wins; a value from the package Property table is
    // overwritten.
    if (properties_.count(name) && !properties_[name].empty() && commandLineProperties_.count(name))
      continue;
    properties_[name] = value;
  }
  // Parents of the standard folders are never removed as empty either.
  std::set<std::string> parents;
  for (const auto &f : systemFolders_) {
    std::string p = f;
    // Records each ancestor down to the drive root. For example, "c:\a\b\" adds "c:\a\" and then
    // "c:\", after which the length reaches 3 and the loop stops.
    while (p.size() > 3) {
      p.pop_back();
      p = p.substr(0, p.rfind('\\') + 1);
      parents.insert(p);
    }
  }
  systemFolders_.insert(parents.begin(), parents.end());
  // The user profile folder is protected as well, although it is not itself a folder property.
  systemFolders_.insert(Lower(root_->UserProfileDirectory() + "\\"));
}

void Session::ReadInstalledState() {
  // The product state is looked up under this user's SID.
  ProductState st = ReadProductState(*root_, productCode_, userSid_);
  installedBefore_ = st.installed;
  if (st.installed || st.advertised) {
    // The installed product's context wins over the command line's.
    properties_["ALLUSERS"] = st.perMachine ? "1" : "";
  }
  if (st.installed) {
    // The recorded install date is used, or today's date when none was recorded.
    properties_["Installed"] = st.installDate.empty() ? DateStamp() : st.installDate;
    properties_["ProductState"] = "5";
  } else if (st.advertised) {
    properties_["ProductState"] = "1";
  } else {
    properties_["ProductState"] = "-1";
  }
  localPackage = st.localPackage;
  installedFeatures = st.features;
  for (auto &[id, f] : features) {
    if (st.features.count(id))
      f.installed = INSTALLSTATE_LOCAL;
    else if (st.advertisedFeatures.count(id))
      f.installed = INSTALLSTATE_ADVERTISED;
    else
      f.installed = INSTALLSTATE_ABSENT;
  }
  for (auto &[id, c] : components) {
    c.installed = INSTALLSTATE_ABSENT;
    // A component with no valid GUID has no client registration. It counts as local when any of
    // its features is installed locally.
    if (!IsGuid(c.guid)) {
      for (const auto &f : c.features)
        if (features[f].installed == INSTALLSTATE_LOCAL)
          c.installed = INSTALLSTATE_LOCAL;
      continue;
    }
    // A client that is another product marks the component as shared elsewhere. Product codes are
    // compared case-insensitively.
    auto clients = ComponentClients(*root_, c.guid, contextSid());
    for (const auto &[product, keyPath] : clients) {
      if (IEquals(product, productCode_))
        c.installed = INSTALLSTATE_LOCAL;
      else
        c.sharedElsewhere = true;
    }
  }
}

void Session::Initialize(const std::map<std::string, std::string> &commandLine) {
  LoadTables();
  // LoadTables must run first. ProductCode is read from the package alone, before the command line
  // is merged, so a command-line ProductCode does not change it.
  productCode_ = Upper(Get("ProductCode"));
  {
    SummaryInfo si(db_, 0);
    // The package code is the first 38 characters of the revision number, in upper case.
    packageCode_ = Upper(si.Get(PID_REVNUMBER).text.substr(0, 38));
    wordCount = si.Get(PID_WORDCOUNT).integer;
    auto pages = si.Get(PID_PAGECOUNT);
    properties_["VersionDatabase"] = std::to_string(pages.integer);
    properties_["PackageCode"] = packageCode_;
  }
  // The machine properties are set between a snapshot and a restore of the package values, so
  // precedence runs from machine, to package, to command line.
  std::map<std::string, std::string> packageProps = properties_;
  SetMachineProperties();
  for (const auto &[k, v] : packageProps)
    properties_[k] = v;
  for (const auto &[k, v] : commandLine) {
    properties_[k] = v;
    commandLineProperties_.insert(k);
  }
  // ALLUSERS=2 resolves to "1" when Privileged is set, and to unset otherwise.
  if (Get("ALLUSERS") == "2")
    properties_["ALLUSERS"] = Get("Privileged").empty() ? "" : "1";
  if (!IsGuid(productCode_))
    throw InstallFailure("the package has no valid ProductCode", ERROR_INSTALL_PACKAGE_INVALID);
  // Must run before SetFolderProperties, because it may rewrite ALLUSERS, which perMachine reads
  // when choosing the per-user or common folders.
  ReadInstalledState();
  SetFolderProperties();
}

// ---- folders ------------------------------------------------------------------------

void Session::ResolveDirectories() {
  // A depth-first walk in which the in-progress state detects cycles in the parent chain.
  std::map<std::string, int> state; // 0 new, 1 in progress, 2 done
  std::function<void(DirectoryRow &)> resolve = [&](DirectoryRow &d) {
    int &s = state[d.id];
    if (s == 2)
      return;
    // Meeting a folder that is still in progress means its parent chain loops back to itself.
    if (s == 1)
      Fail(2706, {"the folder " + d.id + " is its own parent"});
    s = 1;
    std::string target, source;
    if (!d.parent.empty()) {
      auto p = directories.find(d.parent);
      if (p == directories.end())
        Fail(2706, {"the folder " + d.id + " has an unknown parent " + d.parent});
      // The parent is resolved first, so its target and source are known here.
      resolve(p->second);
      if (d.targetName != "." && !IsPlainName(d.targetName))
        Fail(1324, {d.targetName});
      if (d.sourceName != "." && !IsPlainName(d.sourceName))
        Fail(1324, {d.sourceName});
      // "." means the same folder as the parent. Otherwise the name is appended: "C:\Program
      // Files\" plus "App" gives "C:\Program Files\App\".
      target = p->second.target + (d.targetName == "." ? "" : d.targetName + "\\");
      source = p->second.source + (d.sourceName == "." ? "" : d.sourceName + "\\");
    } else {
      // Only TARGETDIR may take its own property as its root; every other root folder starts from
      // ROOTDRIVE. A root folder's source stays empty.
      std::string top = Get("TARGETDIR");
      if (d.id != "TARGETDIR" || top.empty())
        top = Get("ROOTDRIVE");
      target = top;
    }
    // A property of the folder's name (a standard folder, or one set on the
    // command line or by a custom action) decides the target.
    if (auto v = Property(d.id); v && !v->empty())
      target = *v;
    if (target.empty())
      target = "C:\\";
    try {
      // A target that cannot be normalized is reported as error 1324.
      target = root_->paths().Normalize(target);
    } catch (const std::exception &) {
      Fail(1324, {target});
    }
    if (!target.empty() && target.back() != '\\')
      target += '\\';
    d.target = target;
    d.source = source;
    // The target is written back into the property of the same name. A later pass therefore treats
    // it as an explicit override, which is why SetTargetPath clears these values for descendants.
    properties_[d.id] = target;
    s = 2;
  };
  for (auto &[id, d] : directories)
    resolve(d);
}

void Session::SetTargetPath(const std::string &directory, const std::string &path) {
  properties_[directory] = path;
  // Before costing, the value simply waits for ResolveDirectories to read it.
  if (!costed_)
    return;
  // The folder and every folder below it follow.
  std::function<bool(const std::string &)> isBelow = [&](const std::string &id) -> bool {
    if (id == directory)
      return true;
    auto it = directories.find(id);
    return it != directories.end() && !it->second.parent.empty() && isBelow(it->second.parent);
  };
  for (auto &[id, d] : directories)
    if (id != directory && isBelow(id) && properties_[id] == d.target)
      properties_.erase(id);
  ResolveDirectories();
}

// ---- costing and selection -------------------------------------------------------

void Session::CostInitialize() {
  Set("CostingComplete", "0");
}

void Session::CostFinalize() {
  // Folders are resolved first, then features are chosen, and component actions follow from the
  // feature choices, so this order matters. The disk-space properties are fixed at "0".
  ResolveDirectories();
  for (const auto &[key, f] : files)
    if (!IsPlainName(f.name) || (!f.shortName.empty() && !IsPlainName(f.shortName)))
      Fail(1324, {f.name});
  SelectFeatures();
  ComputeComponentStates();
  costed_ = true;
  Set("CostingComplete", "1");
  Set("OutOfDiskSpace", "0");
  Set("OutOfNoRbDiskSpace", "0");
  Set("PrimaryVolumeSpaceAvailable", "0");
}

void Session::SelectFeatures() {
  for (const auto &r : ReadTable(*db_, "Condition")) {
    auto f = features.find(r.Str("Feature_"));
    // A level is replaced only when the condition is non-empty and true.
    if (f != features.end() && Condition(r.Str("Condition")) && !Trim(r.Str("Condition")).empty())
      f->second.level = r.Int("Level");
  }
  // INSTALLLEVEL defaults to 1 when it is missing or not an integer.
  long long installLevel = ParseInteger(Get("INSTALLLEVEL")).value_or(1);
  auto children = [&](const std::string &id) {
    std::vector<std::string> r;
    for (auto &[cid, c] : features)
      if (c.parent == id)
        r.push_back(cid);
    return r;
  };
  std::function<void(const std::string &, int)> setTree = [&](const std::string &id, int state) {
    features[id].action = state;
    for (const auto &c : children(id))
      setTree(c, state);
  };
  // "ALL" names every feature; otherwise the value is a comma list, with blank entries ignored. An
  // unknown feature name reports error 2711 and throws.
  auto list = [&](const char *property) {
    std::vector<std::string> names;
    std::string v = Get(property);
    if (v.empty())
      return names;
    if (v == "ALL") {
      for (auto &[id, f] : features)
        names.push_back(id);
      return names;
    }
    for (auto &n : Split(v, ',')) {
      n = Trim(n);
      if (n.empty())
        continue;
      if (!features.count(n))
        Fail(2711, {n});
      names.push_back(n);
    }
    return names;
  };
  for (auto &[id, f] : features) {
    f.action = INSTALLSTATE_UNKNOWN;
    f.reinstall = false;
  }
  const bool explicitSelection = !Get("ADDLOCAL").empty() || !Get("ADDSOURCE").empty() ||
                                 !Get("ADDDEFAULT").empty() || !Get("REMOVE").empty() ||
                                 !Get("REINSTALL").empty() || !Get("ADVERTISE").empty();
  // Levels decide the selection only on a first install that has no explicit selection properties.
  if (!explicitSelection && !installedBefore_) {
    std::function<void(const std::string &)> byLevel = [&](const std::string &id) {
      FeatureRow &f = features[id];
      // A feature is chosen when 0 < level <= INSTALLLEVEL and its parent was chosen. With
      // INSTALLLEVEL 1, a level-3 feature stays off.
      bool on = f.level > 0 && f.level <= installLevel;
      if (!f.parent.empty()) {
        int parent = features[f.parent].action;
        if (parent != INSTALLSTATE_LOCAL)
          on = false;
      }
      f.action = on ? INSTALLSTATE_LOCAL : INSTALLSTATE_UNKNOWN;
      for (const auto &c : children(id))
        byLevel(c);
    };
    // The walk starts at each top-level feature and descends through its children.
    for (auto &[id, f] : features)
      if (f.parent.empty() || !features.count(f.parent))
        byLevel(id);
  }
  // Each added feature is set local, together with all its ancestors; disabled features with a
  // level of 0 or less are skipped.
  for (const char *p : {"ADDLOCAL", "ADDSOURCE", "ADDDEFAULT"}) {
    for (const auto &n : list(p)) {
      if (features[n].level <= 0)
        continue;
      for (std::string id = n; !id.empty() && features.count(id); id = features[id].parent)
        features[id].action = INSTALLSTATE_LOCAL;
    }
  }
  // Advertising applies only to a feature that nothing else chose and that is not already
  // installed locally.
  for (const auto &n : list("ADVERTISE"))
    if (features[n].level > 0 && features[n].action == INSTALLSTATE_UNKNOWN &&
        features[n].installed != INSTALLSTATE_LOCAL)
      features[n].action = INSTALLSTATE_ADVERTISED;
  // Removal runs after the adds, so a feature named in both ADDLOCAL and REMOVE ends up absent,
  // along with its whole subtree.
  for (const auto &n : list("REMOVE"))
    setTree(n, INSTALLSTATE_ABSENT);
  // Only features installed locally and not being removed are reinstalled.
  for (const auto &n : list("REINSTALL")) {
    FeatureRow &f = features[n];
    if (f.installed == INSTALLSTATE_LOCAL && f.action != INSTALLSTATE_ABSENT) {
      f.action = INSTALLSTATE_LOCAL;
      f.reinstall = true;
    }
  }
  for (auto &[id, f] : features) {
    // A request for the state a feature already has changes nothing.
    if (f.action == f.installed && !f.reinstall)
      f.action = INSTALLSTATE_UNKNOWN;
    if (f.action == INSTALLSTATE_ABSENT && f.installed == INSTALLSTATE_ABSENT)
      f.action = INSTALLSTATE_UNKNOWN;
    // A disabled feature is never newly installed locally.
    if (f.level <= 0 && f.installed != INSTALLSTATE_LOCAL && f.action == INSTALLSTATE_LOCAL)
      f.action = INSTALLSTATE_UNKNOWN;
  }
}

void Session::ComputeComponentStates() {
  for (auto &[id, c] : components) {
    bool local = false, reinstall = false;
    for (const auto &fid : c.features) {
      const FeatureRow &f = features[fid];
      // A component is wanted when any of its features ends local or source.
      int final = f.action != INSTALLSTATE_UNKNOWN ? f.action : f.installed;
      if (final == INSTALLSTATE_LOCAL || final == INSTALLSTATE_SOURCE) {
        local = true;
        reinstall = reinstall || f.reinstall;
      }
    }
    const bool conditionTrue = c.condition.empty() || Condition(c.condition);
    const bool installed = c.installed == INSTALLSTATE_LOCAL;
    c.action = INSTALLSTATE_UNKNOWN;
    c.reinstall = false;
    // Wanted and condition true: install it when absent, or reinstall it when asked. Wanted with
    // condition false: remove it only if installed and transitive. Not wanted but installed:
    // remove it.
    if (local && conditionTrue) {
      if (!installed) {
        c.action = INSTALLSTATE_LOCAL;
      } else if (reinstall) {
        c.action = INSTALLSTATE_LOCAL;
        c.reinstall = true;
      }
    } else if (local && !conditionTrue) {
      if (installed && (c.attributes & kCompTransitive))
        c.action = INSTALLSTATE_ABSENT;
    } else if (installed) {
      c.action = INSTALLSTATE_ABSENT;
    }
  }
}

// ---- running -------------------------------------------------------------------------

void Session::ActionStart(const std::string &action, const std::string &description,
                          const std::string &templ) {
  std::string d = description, t = templ;
  // A non-empty ActionText row wins over the caller's description and template.
  if (auto it = actionTexts_.find(action); it != actionTexts_.end() && !it->second.empty())
    d = it->second;
  if (auto it = actionTemplates_.find(action); it != actionTemplates_.end() && !it->second.empty())
    t = it->second;
  messenger_.ActionStart(action, d, t);
  // Kept so that later ActionData calls are formatted with this action's template.
  actionTemplate_ = t;
  // In the execution phase every action starts without ticks per action
  // data; actions that count items set their own.
  if (tx_)
    messenger_.ProgressActionInfo(0);
}

void Session::ActionData(const std::vector<std::string> &fields) {
  Record r(fields.size());
  for (size_t i = 0; i < fields.size(); ++i)
    r.SetString(i + 1, fields[i]);
  // With no template, the record carries only the fields.
  if (!actionTemplate_.empty())
    r.SetString(0, actionTemplate_);
  messenger_.ActionData(FormatRecord(r, *this));
}

void Session::ProgressTicks(uint64_t ticks) {
  // Zero ticks send nothing.
  if (ticks)
    messenger_.ProgressReport(ticks);
}

unsigned Session::RunSequence(const std::string &table) {
  struct Step {
    std::string action, condition;
    int sequence;
  };
  std::vector<Step> steps;
  for (const auto &r : ReadTable(*db_, table)) {
    int seq = r.Int("Sequence");
    // Rows with a null, zero or negative sequence never run.
    if (seq == MSI_NULL_INTEGER || seq <= 0)
      continue; // exit dialogs and unsequenced rows
    steps.push_back({r.Str("Action"), r.Str("Condition"), seq});
  }
  // The stable sort keeps table order among steps that share a sequence number.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step &a, const Step &b) { return a.sequence < b.sequence; });
  // sequence_ lists every step in order, including those whose conditions turn out false.
  sequence_.clear();
  for (const auto &s : steps)
    sequence_.push_back(s.action);
  for (const auto &s : steps) {
    // Each condition is evaluated just before its step, so property changes made by earlier
    // actions count.
    if (!Condition(s.condition)) {
      messenger_.Verbose("Skipping action: " + s.action + " (condition is false)");
      continue;
    }
    RunAction(s.action);
  }
  // Failures leave by exception, so reaching the end always means success.
  return ERROR_SUCCESS;
}

void Session::RunAction(const std::string &action) {
  // Standard actions are tried first, then custom actions, then dialogs; any other name reports
  // error 2762 and throws.
  if (RunStandardAction(*this, action))
    return;
  if (RunCustomAction(action))
    return;
  if (db_->HasTable("Dialog")) {
    Record p(1);
    p.SetString(1, action);
    if (!db_->Select("SELECT `Dialog` FROM `Dialog` WHERE `Dialog` = ?", &p).empty())
      return; // dialogs have no place in a silent installation
  }
  Fail(2762, {action});
}

bool Session::RunCustomAction(const std::string &action) {
  if (!db_->HasTable("CustomAction"))
    return false;
  Record p(1);
  p.SetString(1, action);
  auto rows =
      db_->Select("SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction` WHERE `Action` = ?", &p);
  if (rows.empty())
    return false;
  const int type = rows[0].Integer(2);
  const std::string source = rows[0].String(3);
  const std::string target = rows[0].String(4);
  // Only the low six bits choose the behaviour: type 307 runs as 51.
  const int base = type & 0x3F;
  // The messenger is called directly, so the ActionText table is not consulted and the stored
  // action template is left unchanged.
  messenger_.ActionStart(action, "", "");
  switch (base) {
  case 51: { // property set to formatted text
    std::string value = Format(target);
    messenger_.Verbose("PROPERTY CHANGE: Modifying " + source + " property. New value: '" + value + "'.");
    Set(source, value);
    break;
  }
  case 35: { // folder set to formatted text
    std::string value = Format(target);
    SetTargetPath(source, value);
    break;
  }
  case 19: { // error message ends the installation
    std::string text = Format(target);
    // Integer text is treated as an error number and goes through Fail, so the Error table
    // supplies the message; any other text is shown as it stands and then thrown.
    if (auto n = ParseInteger(text))
      Fail(static_cast<int>(*n), {});
    messenger_.Error(text, MB_OK);
    messenger_.ActionEnd(action, 3);
    throw InstallFailure(text);
  }
  default:
    // DLL, EXE and script custom actions run native Windows code, which
    // this machine cannot run: they are reported and passed over.
    messenger_.Info("Custom action " + action + " (type " + std::to_string(type) +
                    ") runs native code, which this machine cannot run; it is skipped.");
    break;
  }
  // Every handled type except 19 ends here with result 1.
  messenger_.ActionEnd(action, 1);
  return true;
}

unsigned Session::DoAction(const std::string &action) {
  try {
    if (action == "INSTALL") {
      // A session tells of a needed restart through MsiGetMode.
      unsigned r = Install();
      // A reboot result is turned into success here.
      return r == ERROR_SUCCESS_REBOOT_REQUIRED || r == ERROR_SUCCESS_REBOOT_INITIATED ? ERROR_SUCCESS : r;
    }
    RunAction(action);
    return ERROR_SUCCESS;
  } catch (const UserCancel &) {
    return ERROR_INSTALL_USEREXIT;
  } catch (const InstallFailure &e) {
    // Only these two codes are passed through; every other InstallFailure code becomes
    // ERROR_INSTALL_FAILURE. Exception types not caught here propagate to the caller.
    return e.code == ERROR_INSTALL_FAILURE || e.code == ERROR_FUNCTION_NOT_CALLED ? e.code
                                                                                  : ERROR_INSTALL_FAILURE;
  }
}

unsigned Session::Install() {
  const std::string product = Get("ProductName");
  messenger_.StartLog(product, commandLineText_);
  messenger_.Send(INSTALLMESSAGE_INITIALIZE, "");
  messenger_.Send(INSTALLMESSAGE_COMMONDATA, "1: 0 2: " + Get("ProductLanguage") + " 3: 1252 ");
  messenger_.Send(INSTALLMESSAGE_COMMONDATA, "1: 1 2: " + product + " ");
  unsigned result = ERROR_SUCCESS;
  bool removing = false;
  try {
    RunSequence("InstallExecuteSequence");
    // Checked after the sequence has set the feature actions, and before the commit.
    removing = removingProduct();
    CommitTransaction();
    if (scheduledReboot || rebootAtEnd || IEquals(Get("REBOOT"), "Force")) {
      const std::string reboot = Upper(Get("REBOOT"));
      // REBOOT=R or REALLYSUPPRESS gives "required"; any other trigger gives "initiated".
      result = (reboot == "R" || reboot == "REALLYSUPPRESS") ? ERROR_SUCCESS_REBOOT_REQUIRED
                                                             : ERROR_SUCCESS_REBOOT_INITIATED;
    }
  } catch (const UserCancel &) {
    result = ERROR_INSTALL_USEREXIT;
  } catch (const InjectedFault &f) {
    result = ERROR_INSTALL_FAILURE;
    // Abandoning leaves the changes made so far without a rollback, and setting committed_ keeps
    // the rollback below from running.
    if (f.abandon && tx_) {
      tx_->Abandon();
      committed_ = true;
    }
  } catch (const InstallFailure &e) {
    // An InstallFailure keeps its own code.
    result = e.code;
  } catch (const ChangeError &e) {
    ReportError(2350, {e.what()});
    result = ERROR_INSTALL_FAILURE;
  } catch (const DbError &e) {
    ReportError(2235, {e.what()});
    result = ERROR_INSTALL_FAILURE;
  } catch (const std::exception &e) {
    ReportError(2350, {e.what()});
    result = ERROR_INSTALL_FAILURE;
  }
  const bool success = result == ERROR_SUCCESS || result == ERROR_SUCCESS_REBOOT_REQUIRED ||
                       result == ERROR_SUCCESS_REBOOT_INITIATED;
  // A failure, including one thrown by Commit itself before committed_ was set, rolls back an
  // uncommitted transaction.
  if (!success && tx_ && !committed_) {
    try {
      messenger_.ActionStart("Rollback", "Rolling back action:", "[1]");
    } catch (const UserCancel &) {
      // A cancel during the rollback changes nothing: the rollback goes on.
    }
    // Failed rollback steps are logged, not rethrown.
    auto failures = tx_->Rollback();
    for (const auto &f : failures)
      messenger_.Verbose("Rollback step failed: " + f);
    committed_ = true;
  }
  Service::Instance().setLastChangeCount(tx_ ? tx_->changes() : 0);
  // A successful first install gives 1707, and a failed removal gives 1725.
  int number = success ? (removing ? 1724 : (installedBefore_ ? 1728 : 1707))
                       : (removing ? 1725 : (installedBefore_ ? 1729 : 1708));
  try {
    messenger_.Send(INSTALLMESSAGE_INFO, "Product: " + product + " -- " + StandardMessage(number));
    messenger_.Send(INSTALLMESSAGE_TERMINATE, "");
  } catch (const UserCancel &) {
  }
  // The log ends with the final result and the full property map.
  messenger_.EndLog(result, properties_);
  return result;
}

} // namespace msi
