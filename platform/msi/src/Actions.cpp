// The dispatch of standard actions, and the actions of the acquisition
// phase: launch conditions, searches, costing, the transaction's bounds.
#include "Actions.h"
#include "Registration.h"
#include "Session.h"
#include "Util.h"

#include "Win32/MachineRoot.h"

#include <functional>
#include <map>

namespace msi {
namespace {

// Evaluates the LaunchCondition rows in table order. The first row whose condition is false has
// its Description formatted and shown as a warning, and then InstallFailure is thrown, so later
// rows are never evaluated and the install stops there.
void LaunchConditionsAction(Session &s) {
  s.ActionStart("LaunchConditions", "Evaluating launch conditions");
  for (const auto &r : ReadTable(s.db(), "LaunchCondition")) {
    if (s.Condition(r.Str("Condition")))
      continue;
    std::string text = s.Format(r.Str("Description"));
    s.messenger().Send(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONWARNING, text);
    throw InstallFailure("launch condition not met: " + r.Str("Condition"));
  }
}

// Turns a registry value into the text AppSearch stores. REG_SZ is kept as is and REG_EXPAND_SZ
// gets a "#%" prefix. A DWORD becomes a signed decimal after "#", so 0xFFFFFFFF gives "#-1". A
// multi-string becomes each item followed by a NUL. Any other type becomes "#x" plus two hex
// digits per byte, so bytes 01 AB give "#x01AB".
std::string RegistryText(const registry::Value &v) {
  switch (v.type) {
  case registry::REG_SZ:
    return v.AsString().value_or("");
  case registry::REG_EXPAND_SZ:
    return "#%" + v.AsString().value_or("");
  case registry::REG_DWORD:
    return "#" + std::to_string(static_cast<int32_t>(v.AsDword().value_or(0)));
  case registry::REG_MULTI_SZ: {
    std::string r;
    if (auto items = v.AsMultiString())
      for (const auto &s : *items)
        r += s + std::string(1, '\0');
    return r;
  }
  default: {
    std::string r = "#x";
    // Two hex digits plus the terminating NUL fill the buffer exactly.
    char buf[4];
    for (uint8_t b : v.data) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      r += buf;
    }
    return r;
  }
  }
}

// AppSearch with registry and folder locators.
void AppSearchAction(Session &s) {
  s.ActionStart("AppSearch", "Searching for installed applications", "Property: [1], Signature: [2]");
  // Locators are grouped by signature up front, so each AppSearch row looks up only its own
  // locators instead of rescanning both tables.
  std::map<std::string, std::vector<Row>> reg, dir;
  for (const auto &r : ReadTable(s.db(), "RegLocator"))
    reg[r.Str("Signature_")].push_back(r);
  for (const auto &r : ReadTable(s.db(), "DrLocator"))
    dir[r.Str("Signature_")].push_back(r);
  for (const auto &a : ReadTable(s.db(), "AppSearch")) {
    const std::string property = a.Str("Property"), signature = a.Str("Signature_");
    s.ActionData({property, signature});
    std::string found;
    // Every registry locator of the signature is tried in order, and each hit overwrites found, so
    // the last matching locator wins. The DrLocator loop below runs afterwards and its hits
    // override these.
    for (const auto &r : reg[signature]) {
      int root = r.Int("Root");
      int type = r.IntOrZero("Type");
      auto [rr, prefix] = s.RegistryRoot(root == 0 ? 0 : root);
      // Bit 0x10 of Type forces the 64-bit registry view. Otherwise a 64-bit Windows is read
      // through the 32-bit view, and a 32-bit one with no view flag.
      uint32_t access = (type & 0x10) ? uint32_t{registry::KEY_WOW64_64KEY}
                                      : (s.windows64() ? uint32_t{registry::KEY_WOW64_32KEY} : 0u);
      auto v = s.tx().ReadValue(rr, prefix + s.Format(r.Str("Key")), s.Format(r.Str("Name")), access);
      // A missing key or value is not an error; the locator is simply skipped.
      if (!v)
        continue;
      std::string text = RegistryText(*v);
      // The low four bits of Type decide how the value is used: 2 stores the text itself, while 0
      // and 1 treat it as a path that must name an existing folder or file.
      switch (type & 0xF) {
      case 2: // raw value
        found = text;
        break;
      case 0:   // a folder
      case 1: { // a file
        std::string path = text;
        // An expandable string comes back from RegistryText with its "#%" marker, which is
        // stripped so the rest can be checked as a path.
        if (path.rfind("#%", 0) == 0)
          path = path.substr(2);
        // Any exception while mapping or checking the path only means that this locator found
        // nothing; the search goes on.
        try {
          fs::path host = s.Host(path);
          bool ok = (type & 0xF) == 0 ? s.tx().IsDirectory(host) : s.tx().IsFile(host);
          // A folder result always ends in a backslash, so "C:\App" becomes "C:\App\"; a file path
          // is stored as read.
          if (ok)
            found = (type & 0xF) == 0 && path.back() != '\\' ? path + "\\" : path;
        } catch (const std::exception &) {
        }
        break;
      }
      default:
        break;
      }
    }
    for (const auto &r : dir[signature]) {
      std::string path = s.Format(r.Str("Path"));
      // When Parent is set, the value of the property it names is put in front of the formatted
      // Path before the folder is checked.
      if (!r.Null("Parent") && !r.Str("Parent").empty())
        path = s.Get(r.Str("Parent")) + path;
      // With no path to check, the locator is skipped.
      if (path.empty())
        continue;
      try {
        if (s.tx().IsDirectory(s.Host(path)))
          found = path.back() == '\\' ? path : path + "\\";
      } catch (const std::exception &) {
      }
    }
    // The property is only set on a hit, so a value it already had survives a search that finds
    // nothing.
    if (!found.empty())
      s.Set(property, found);
  }
}

// Sets the action property of each Upgrade row to the related products
// installed on the machine.
void FindRelatedProductsAction(Session &s) {
  s.ActionStart("FindRelatedProducts", "Searching for related applications", "Found application: [1]");
  for (const auto &r : ReadTable(s.db(), "Upgrade")) {
    // Upgrade codes are compared in upper case, and rows whose code is not a GUID are ignored.
    const std::string code = Upper(r.Str("UpgradeCode"));
    if (!IsGuid(code))
      continue;
    std::vector<std::string> found;
    // Both the per-machine and the per-user publication of the upgrade code are searched, machine
    // first, and matches from both are collected into one list.
    for (bool machine : {true, false}) {
      auto [root, key] = PublishedKey(machine, "UpgradeCodes", PackGuid(code));
      // The value names under the upgrade code's key are packed product codes, read through the
      // 64-bit view.
      for (const auto &packed : s.tx().ValueNames(root, key, registry::KEY_WOW64_64KEY)) {
        std::string product = UnpackGuid(packed);
        // Names that do not unpack, and the product this session installs, are skipped.
        if (product.empty() || IEquals(product, s.productCode()))
          continue;
        auto [status, version] = ProductInfo(s.root(), s.userSid(), product, "VersionString");
        // A product whose VersionString lookup returns a nonzero status is not listed.
        if (status != 0)
          continue;
        const int attrs = r.IntOrZero("Attributes");
        const std::string min = r.Str("VersionMin"), max = r.Str("VersionMax");
        // VersionMin is exclusive unless attribute 0x100 is set, and VersionMax is exclusive
        // unless 0x200 is set; empty bounds are open. With min "2.0" and an installed "2.0", the
        // product is kept only when 0x100 is set.
        if (!min.empty()) {
          int c = CompareVersions(version, min);
          if (c < 0 || (c == 0 && !(attrs & 0x100)))
            continue;
        }
        if (!max.empty()) {
          int c = CompareVersions(version, max);
          if (c > 0 || (c == 0 && !(attrs & 0x200)))
            continue;
        }
        found.push_back(product);
        s.ActionData({product});
      }
    }
    // The action property receives all matches joined by ";", so products {A} and {B} give
    // "{A};{B}". With no match the property is left untouched.
    if (!found.empty())
      s.Set(r.Str("ActionProperty"), Join(found, ";"));
  }
}

void InstallInitializeAction(Session &s) {
  s.ActionStart("InstallInitialize", "");
  // The transaction opens before the estimate is made; InstallFinalize later commits it.
  s.BeginTransaction();
  // The execution phase: the total of the progress bar is what the
  // actions after this one will report.
  uint64_t total = 0;
  bool after = false;
  // Only actions sequenced after InstallInitialize count. For example, with InstallFiles and
  // WriteRegistryValues after it and three registry rows being installed, the total is the file
  // ticks plus 3 × 1024.
  for (const auto &a : s.sequence()) {
    if (a == "InstallInitialize") {
      after = true;
      continue;
    }
    if (after)
      total += EstimateTicks(s, a);
  }
  s.messenger().ProgressReset(total, false);
}

void InstallFinalizeAction(Session &s) {
  s.ActionStart("InstallFinalize", "");
  // Removal unregisters the product. Otherwise, a nonempty patchCode registers the patch, and a
  // plain install registers nothing here. The commit comes last, so if either call throws,
  // CommitTransaction is not reached.
  if (s.removingProduct())
    UnregisterProduct(s);
  else if (!s.patchCode.empty())
    RegisterPatch(s);
  s.CommitTransaction();
}

// Reports rows that this installer leaves alone. The info message appears only when the table
// exists and has rows, and the action never fails.
void Unsupported(Session &s, const std::string &action, const char *table) {
  s.ActionStart(action, "");
  if (table && s.db().HasTable(table) && !ReadTable(s.db(), table).empty())
    s.messenger().Info("Action " + action + ": the rows of the " + table +
                       " table are not installed by this installer.");
}

using ActionFn = std::function<void(Session &)>;

// The map is built once, on the first call, by the initializer lambda of a function-local static.
// C++ runs that initialization one time even with concurrent callers, and every later call returns
// the same map.
const std::map<std::string, ActionFn> &Table() {
  static const std::map<std::string, ActionFn> table = [] {
    std::map<std::string, ActionFn> t;
    t["LaunchConditions"] = LaunchConditionsAction;
    t["AppSearch"] = AppSearchAction;
    t["FindRelatedProducts"] = FindRelatedProductsAction;
    // CostInitialize and CostFinalize call the session's costing, while FileCost only reports its
    // start.
    t["CostInitialize"] = [](Session &s) {
      s.ActionStart("CostInitialize", "Computing space requirements");
      s.CostInitialize();
    };
    t["FileCost"] = [](Session &s) { s.ActionStart("FileCost", "Computing space requirements"); };
    t["CostFinalize"] = [](Session &s) {
      s.ActionStart("CostFinalize", "Computing space requirements");
      s.CostFinalize();
    };
    // InstallValidate runs CostFinalize itself when costing has not been finished yet.
    t["InstallValidate"] = [](Session &s) {
      s.ActionStart("InstallValidate", "Validating install");
      if (!s.costed())
        s.CostFinalize();
    };
    t["InstallInitialize"] = InstallInitializeAction;
    t["InstallFinalize"] = InstallFinalizeAction;
    t["ProcessComponents"] = ProcessComponentsAction;
    t["RegisterProduct"] = RegisterProductAction;
    t["RegisterUser"] = RegisterUserAction;
    t["PublishProduct"] = PublishProductAction;
    t["PublishFeatures"] = PublishFeaturesAction;
    t["UnpublishFeatures"] = UnpublishFeaturesAction;
    t["InstallFiles"] = InstallFilesAction;
    t["RemoveFiles"] = RemoveFilesAction;
    t["CreateFolders"] = CreateFoldersAction;
    t["RemoveFolders"] = RemoveFoldersAction;
    // One function serves both duplication and its removal, with the flag choosing which.
    t["DuplicateFiles"] = [](Session &s) { DuplicateFilesAction(s, false); };
    t["RemoveDuplicateFiles"] = [](Session &s) { DuplicateFilesAction(s, true); };
    t["WriteRegistryValues"] = WriteRegistryValuesAction;
    t["RemoveRegistryValues"] = RemoveRegistryValuesAction;
    t["WriteIniValues"] = WriteIniValuesAction;
    t["RemoveIniValues"] = RemoveIniValuesAction;
    t["WriteEnvironmentStrings"] = WriteEnvironmentStringsAction;
    t["RemoveEnvironmentStrings"] = RemoveEnvironmentStringsAction;
    t["CreateShortcuts"] = CreateShortcutsAction;
    t["RemoveShortcuts"] = RemoveShortcutsAction;
    t["InstallServices"] = InstallServicesAction;
    t["DeleteServices"] = DeleteServicesAction;
    t["StartServices"] = [](Session &s) { ServiceControlAction(s, true); };
    t["StopServices"] = [](Session &s) { ServiceControlAction(s, false); };
    // ScheduleReboot only sets a flag. ForceReboot sets both flags, so a forced reboot also counts
    // as scheduled.
    t["ScheduleReboot"] = [](Session &s) {
      s.ActionStart("ScheduleReboot", "");
      s.scheduledReboot = true;
    };
    t["ForceReboot"] = [](Session &s) {
      s.ActionStart("ForceReboot", "");
      s.rebootNow = true;
      s.scheduledReboot = true;
    };
    // Actions that change nothing on this machine.
    for (const char *a :
         {"ValidateProductID", "AllocateRegistrySpace", "MigrateFeatureStates", "ResolveSource",
          "InstallExecute", "InstallExecuteAgain", "DisableRollback", "PatchFiles", "SetODBCFolders",
          "BindImage", "IsolateComponents", "CCPSearch", "RMCCPSearch", "InstallSFPCatalogFile",
          "ExecuteAction", "InstallAdminPackage", "MsiConfigureServices", "RemoveExistingProducts"})
      t[a] = [name = std::string(a)](Session &s) { s.ActionStart(name, ""); };
    // Actions whose tables this installer does not install.
    const std::pair<const char *, const char *> unsupported[] = {
        {"SelfRegModules", "SelfReg"},
        {"SelfUnregModules", "SelfReg"},
        {"RegisterTypeLibraries", "TypeLib"},
        {"UnregisterTypeLibraries", "TypeLib"},
        {"RegisterClassInfo", "Class"},
        {"UnregisterClassInfo", "Class"},
        {"RegisterProgIdInfo", "ProgId"},
        {"UnregisterProgIdInfo", "ProgId"},
        {"RegisterExtensionInfo", "Extension"},
        {"UnregisterExtensionInfo", "Extension"},
        {"RegisterMIMEInfo", "MIME"},
        {"UnregisterMIMEInfo", "MIME"},
        {"PublishComponents", "PublishComponent"},
        {"UnpublishComponents", "PublishComponent"},
        {"MsiPublishAssemblies", "MsiAssembly"},
        {"MsiUnpublishAssemblies", "MsiAssembly"},
        {"InstallODBC", "ODBCDriver"},
        {"RemoveODBC", "ODBCDriver"},
        {"RegisterComPlus", "Complus"},
        {"UnregisterComPlus", "Complus"},
        {"RegisterFonts", "Font"},
        {"UnregisterFonts", "Font"},
        {"MoveFiles", "MoveFile"},
    };
    // Each action is paired with the table it would read. An install action and its uninstall
    // counterpart share one table, so both report the same rows.
    for (const auto &[a, table] : unsupported)
      t[a] = [name = std::string(a), tableName = std::string(table)](Session &s) {
        Unsupported(s, name, tableName.c_str());
      };
    return t;
  }();
  return table;
}

} // namespace

bool RunStandardAction(Session &s, const std::string &action) {
  // An unknown name returns false so the caller can handle it another way. ActionEnd is sent only
  // when the action returns, because an exception from the action propagates past this point.
  auto it = Table().find(action);
  if (it == Table().end())
    return false;
  it->second(s);
  s.messenger().ActionEnd(action, 1);
  return true;
}

uint64_t EstimateTicks(Session &s, const std::string &action) {
  // Files count their bytes, and service actions use their own estimate. The map below covers the
  // other per-row actions, and any action not listed contributes 0.
  if (action == "InstallFiles")
    return InstallFilesTicks(s);
  if (action == "RemoveFiles")
    return RemoveFilesTicks(s);
  if (action == "StartServices" || action == "StopServices" || action == "DeleteServices")
    return ServiceTicks(s, action);
  // One item per row whose component the action handles.
  static const std::map<std::string, std::pair<const char *, bool>> tables = {
      {"WriteRegistryValues", {"Registry", false}},
      {"RemoveRegistryValues", {"Registry", true}},
      {"WriteIniValues", {"IniFile", false}},
      {"RemoveIniValues", {"IniFile", true}},
      {"WriteEnvironmentStrings", {"Environment", false}},
      {"RemoveEnvironmentStrings", {"Environment", true}},
      {"CreateShortcuts", {"Shortcut", false}},
      {"RemoveShortcuts", {"Shortcut", true}},
      {"InstallServices", {"ServiceInstall", false}},
      {"CreateFolders", {"CreateFolder", false}},
  };
  // The flag in each entry selects Removing over Installing. With five Registry rows, two of which
  // belong to components being removed, RemoveRegistryValues yields 2 × 1024 = 2048.
  auto it = tables.find(action);
  if (it == tables.end())
    return 0;
  uint64_t n = 0;
  for (const auto &r : ReadTable(s.db(), it->second.first)) {
    // Rows whose component is unknown are not counted.
    const ComponentRow *c = s.Component(r.Str("Component_"));
    if (c && (it->second.second ? s.Removing(*c) : s.Installing(*c)))
      ++n;
  }
  return n * kItemTicks;
}

} // namespace msi
