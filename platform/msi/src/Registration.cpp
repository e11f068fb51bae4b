/*
 * Reads and writes the registry keys and installer-cache files through which Windows Installer
 * tracks products, features, components and patches, in the key layout the header describes. The
 * query functions (ReadProductState, ProductInfo, ProductPatches, ComponentClients, EnumProducts)
 * read the machine root's registry directly, in the 64-bit view. The session actions write through
 * the session's Transaction, mostly inside RegistryBatch calls, and each decides between writing
 * and deleting from removingProduct() and the feature or component states. Removal ends in
 * UnregisterProductKeys, which deletes the product's keys, its patches and its cached files, and
 * PruneKey then climbs from each deleted key to drop parents left empty.
 */
#include "Registration.h"

#include "Session.h"
#include "Transaction.h"
#include "Util.h"

#include "Win32/MachineRoot.h"

#include <algorithm>

namespace msi {

using registry::Root;
using registry::Value;

namespace {

// Every registry call in this file passes this flag, so 32-bit and 64-bit callers see the same
// keys.
constexpr uint32_t k64 = registry::KEY_WOW64_64KEY;
const char *kInstaller = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer";

// Packs major, minor and build into one DWORD using 8, 8 and 16 bits. For example, "1.2.3" gives
// (1<<24)|(2<<16)|3 = 0x01020003. Parts wider than their field are masked, not saturated.
uint32_t VersionDword(const std::string &version) {
  auto v = ParseVersion(version);
  return ((v[0] & 0xFF) << 24) | ((v[1] & 0xFF) << 16) | (v[2] & 0xFFFF);
}

// Turns a registry value into text: strings as they are, DWORDs in decimal. A missing value or any
// other type gives an empty string, so callers cannot tell "absent" from "empty".
std::string ValueText(const std::optional<Value> &v) {
  if (!v)
    return {};
  if (auto s = v->AsString())
    return *s;
  if (auto d = v->AsDword())
    return std::to_string(*d);
  return {};
}

std::string Read(const win32::MachineRoot &root, Root r, const std::string &key, const std::string &name) {
  return ValueText(root.registry().ReadValue(r, key, name, k64));
}

// A key counts as present even when it has no values or subkeys.
bool KeyPresent(const win32::MachineRoot &root, Root r, const std::string &key) {
  return root.registry().OpenKey(r, key, k64).has_value();
}

} // namespace

std::string InstallerCache(const win32::MachineRoot &root) {
  return root.WindowsDirectory() + "\\Installer\\";
}

std::string UserDataKey(const std::string &sid) {
  return std::string(kInstaller) + "\\UserData\\" + sid;
}

// The product code is stored packed. An invalid code packs to an empty string, which leaves the
// path ending in "Products\".
std::string ProductKey(const std::string &sid, const std::string &productCode) {
  return UserDataKey(sid) + "\\Products\\" + PackGuid(productCode);
}

std::string UninstallKey(const std::string &productCode) {
  return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + productCode;
}

// An empty packed code gives the key of the kind itself (for example the Products folder), which
// EnumProducts uses to list every published product.
std::pair<Root, std::string> PublishedKey(bool perMachine, const std::string &kind,
                                          const std::string &packed) {
  if (perMachine)
    return {Root::ClassesRoot, "Installer\\" + kind + (packed.empty() ? "" : "\\" + packed)};
  return {Root::CurrentUser,
          "Software\\Microsoft\\Installer\\" + kind + (packed.empty() ? "" : "\\" + packed)};
}

// Tries the per-machine context first, then the user's. The first context where either the
// installed key or the published key exists decides the whole state, and the loop stops there.
ProductState ReadProductState(const win32::MachineRoot &root, const std::string &productCode,
                              const std::string &userSid) {
  ProductState st;
  const std::string packed = PackGuid(productCode);
  // A code that does not pack as a GUID gives a default state: not installed, not advertised.
  if (packed.empty())
    return st;
  for (bool machine : {true, false}) {
    const std::string sid = machine ? kMachineSid : userSid;
    const std::string props = ProductKey(sid, productCode) + "\\InstallProperties";
    auto [proot, pkey] = PublishedKey(machine, "Products", packed);
    const bool installed = KeyPresent(root, Root::LocalMachine, props);
    const bool published = KeyPresent(root, proot, pkey);
    if (!installed && !published)
      continue;
    st.perMachine = machine;
    st.installed = installed;
    // Published without InstallProperties means advertised only.
    st.advertised = !installed && published;
    if (installed) {
      st.localPackage = Read(root, Root::LocalMachine, props, "LocalPackage");
      st.installDate = Read(root, Root::LocalMachine, props, "InstallDate");
      st.name = Read(root, Root::LocalMachine, props, "DisplayName");
      st.version = Read(root, Root::LocalMachine, props, "DisplayVersion");
      // Installed features are the value names of UserData\...\Features. Each value is the packed
      // component list that PublishFeaturesAction wrote.
      if (auto k =
              root.registry().OpenKey(Root::LocalMachine, ProductKey(sid, productCode) + "\\Features", k64))
        for (const auto &n : k->ValueNames())
          st.features[n] = ValueText(k->QueryValue(n));
    }
    if (published) {
      st.packageCode = UnpackGuid(Read(root, proot, pkey, "PackageCode"));
      if (st.name.empty())
        st.name = Read(root, proot, pkey, "ProductName");
    }
    // A published feature that has no installed entry is listed as advertised only. This runs in
    // both the installed and the advertised case.
    auto [froot, fkey] = PublishedKey(machine, "Features", packed);
    if (auto k = root.registry().OpenKey(froot, fkey, k64))
      for (const auto &n : k->ValueNames())
        if (!st.features.count(n))
          st.advertisedFeatures.insert(n);
    break;
  }
  return st;
}

// The value names under the component's key are packed product codes, unpacked here. Each value
// holds that product's key path for the component.
std::vector<std::pair<std::string, std::string>>
ComponentClients(const win32::MachineRoot &root, const std::string &componentGuid, const std::string &sid) {
  std::vector<std::pair<std::string, std::string>> clients;
  auto key = root.registry().OpenKey(Root::LocalMachine,
                                     UserDataKey(sid) + "\\Components\\" + PackGuid(componentGuid), k64);
  if (!key)
    return clients;
  for (const auto &n : key->ValueNames())
    clients.emplace_back(UnpackGuid(n), ValueText(key->QueryValue(n)));
  return clients;
}

// Collects from four places: the published Products keys of both contexts, and the UserData
// Products keys of the machine SID and of the user. The set removes duplicates and sorts the
// codes. Subkey names that do not unpack to a GUID are skipped.
std::vector<std::string> EnumProducts(const win32::MachineRoot &root, const std::string &userSid) {
  std::set<std::string> codes;
  auto add = [&](Root r, const std::string &key) {
    if (auto k = root.registry().OpenKey(r, key, k64))
      for (const auto &n : k->SubKeyNames())
        if (auto g = UnpackGuid(n); !g.empty())
          codes.insert(g);
  };
  for (bool machine : {true, false}) {
    auto [r, key] = PublishedKey(machine, "Products", "");
    add(r, key);
  }
  add(Root::LocalMachine, UserDataKey(kMachineSid) + "\\Products");
  add(Root::LocalMachine, UserDataKey(userSid) + "\\Products");
  return {codes.begin(), codes.end()};
}

std::pair<unsigned, std::string> ProductInfo(const win32::MachineRoot &root, const std::string &userSid,
                                             const std::string &productCode, const std::string &attribute) {
  // 1605 is ERROR_UNKNOWN_PRODUCT and 1608 is ERROR_UNKNOWN_PROPERTY, as the header states.
  ProductState st = ReadProductState(root, productCode, userSid);
  if (!st.installed && !st.advertised)
    return {1605, {}};
  // Reads from the context that ReadProductState chose, so a per-machine installation shadows any
  // per-user one.
  const std::string sid = st.perMachine ? kMachineSid : userSid;
  const std::string props = ProductKey(sid, productCode) + "\\InstallProperties";
  auto [proot, pkey] = PublishedKey(st.perMachine, "Products", PackGuid(productCode));
  static const std::map<std::string, std::string> installedAttributes = {
      {"InstalledProductName", "DisplayName"},
      {"VersionString", "DisplayVersion"},
      {"HelpLink", "HelpLink"},
      {"HelpTelephone", "HelpTelephone"},
      {"InstallLocation", "InstallLocation"},
      {"InstallSource", "InstallSource"},
      {"InstallDate", "InstallDate"},
      {"Publisher", "Publisher"},
      {"LocalPackage", "LocalPackage"},
      {"URLInfoAbout", "URLInfoAbout"},
      {"URLUpdateInfo", "URLUpdateInfo"},
      {"VersionMinor", "VersionMinor"},
      {"VersionMajor", "VersionMajor"},
      {"ProductID", "ProductID"},
      {"RegCompany", "RegCompany"},
      {"RegOwner", "RegOwner"},
  };
  static const std::map<std::string, std::string> publishedAttributes = {
      {"ProductName", "ProductName"},   {"Language", "Language"},
      {"Version", "Version"},           {"AssignmentType", "Assignment"},
      {"Transforms", "Transforms"},     {"ProductIcon", "ProductIcon"},
      {"InstanceType", "InstanceType"}, {"AuthorizedLUAApp", "AuthorizedLUAApp"},
  };
  // For an advertised-only product, installed attributes are still answered with success, but
  // their value is empty.
  if (auto it = installedAttributes.find(attribute); it != installedAttributes.end())
    return {0, st.installed ? Read(root, Root::LocalMachine, props, it->second) : std::string()};
  if (auto it = publishedAttributes.find(attribute); it != publishedAttributes.end())
    return {0, Read(root, proot, pkey, it->second)};
  if (attribute == "PackageCode")
    return {0, UnpackGuid(Read(root, proot, pkey, "PackageCode"))};
  if (attribute == "PackageName")
    return {0, Read(root, proot, pkey + "\\SourceList", "PackageName")};
  // The stored value has the form "type;index;path", as PublishProductAction writes
  // "n;1;<source>". The text after the second ';' is returned. For example, "n;1;C:\src\" gives
  // "C:\src\". With fewer than two semicolons the whole value comes back, because npos+1 wraps to
  // 0 and the second find then fails.
  if (attribute == "LastUsedSource") {
    std::string v = Read(root, proot, pkey + "\\SourceList", "LastUsedSource");
    size_t p = v.find(';', v.find(';') + 1);
    return {0, p == std::string::npos ? v : v.substr(p + 1)};
  }
  if (attribute == "MediaPackagePath")
    return {0, Read(root, proot, pkey + "\\SourceList\\Media", "MediaPackage")};
  if (attribute == "DiskPrompt")
    return {0, Read(root, proot, pkey + "\\SourceList\\Media", "DiskPrompt")};
  return {1608, {}};
}

// Only installed products report patches; an advertised product gives an empty list. The patch
// codes come from the product's Patches subkeys, and each local package path is read from
// UserData\<sid>\Patches\<patch>. When that value is missing, the path is empty.
std::vector<std::pair<std::string, std::string>>
ProductPatches(const win32::MachineRoot &root, const std::string &userSid, const std::string &productCode) {
  std::vector<std::pair<std::string, std::string>> patches;
  ProductState st = ReadProductState(root, productCode, userSid);
  if (!st.installed)
    return patches;
  const std::string sid = st.perMachine ? kMachineSid : userSid;
  auto key = root.registry().OpenKey(Root::LocalMachine, ProductKey(sid, productCode) + "\\Patches", k64);
  if (!key)
    return patches;
  for (const auto &packed : key->SubKeyNames()) {
    std::string local =
        Read(root, Root::LocalMachine, UserDataKey(sid) + "\\Patches\\" + packed, "LocalPackage");
    patches.emplace_back(UnpackGuid(packed), local);
  }
  return patches;
}

// Works on the lowercased path, so matches against both sets ignore case.
void PruneKey(Transaction &tx, Root root, const std::string &key, uint32_t access) {
  // Keys every Windows has, which may be empty (Run, Uninstall, Services);
  // the top-level keys of the roots other than HKEY_CLASSES_ROOT (SOFTWARE,
  // SYSTEM, Environment, ...) too. Any other key goes once it is empty.
  static const std::set<std::string> common = {
      "software\\microsoft",
      "software\\microsoft\\windows",
      "software\\microsoft\\windows\\currentversion",
      "software\\microsoft\\windows\\currentversion\\run",
      "software\\microsoft\\windows\\currentversion\\runonce",
      "software\\classes",
  };
  static const std::set<std::string> machine = {
      "software\\microsoft\\windows\\currentversion\\uninstall",
      "software\\wow6432node",
      "system\\currentcontrolset",
      "system\\currentcontrolset\\services",
      "system\\currentcontrolset\\control",
  };
  // Climbs one level per pass. For example, under HKLM "Software\Vendor\App" deletes App if it is
  // empty, then Vendor if that becomes empty, and stops at "software" because it has no backslash.
  // The walk also stops at the first key that DeleteKeyIfEmpty refuses to delete.
  std::string path = key;
  while (!path.empty()) {
    std::string lower = Lower(path);
    // Outside HKEY_CLASSES_ROOT a top-level key is never deleted. Under it, a top-level key such
    // as "Installer" may go.
    if (lower.find('\\') == std::string::npos && root != Root::ClassesRoot)
      return;
    // The machine set protects keys only under HKEY_LOCAL_MACHINE. The same paths under other
    // roots may be pruned.
    if (common.count(lower) || (root == Root::LocalMachine && machine.count(lower)))
      return;
    if (!tx.DeleteKeyIfEmpty(root, path, access))
      return;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
      return;
    path = path.substr(0, slash);
  }
}

// ---- the registration actions ---------------------------------------------------

namespace {

// Makes SourceDir end in a separator so that paths can be appended to it. For example, "C:\src"
// becomes "C:\src\". An empty SourceDir stays empty.
std::string SourceFolder(Session &s) {
  std::string src = s.Get("SourceDir");
  if (!src.empty() && src.back() != '\\' && src.back() != '/')
    src += '\\';
  return src;
}

// Writes the installer cache copy of the package (unless it runs from it).
std::string CachePackage(Session &s) {
  // An existing cached copy is returned untouched unless the run needs a fresh copy. That happens
  // when REINSTALLMODE holds 'v' and the database comes from elsewhere than the cache, or when a
  // patched package was built.
  if (!s.localPackage.empty()) {
    // Keep the cached copy unless the package itself changed ("v" mode, patches).
    const bool recache = s.Get("REINSTALLMODE").find_first_of("vV") != std::string::npos &&
                         !IEquals(s.Get("OriginalDatabase"), s.localPackage);
    if (!recache && !s.Get("MsiPatchedPackage").size())
      return s.localPackage;
  }
  std::string name = s.localPackage;
  // A new cache name is the first eight characters of a packed new GUID, lowercased, plus ".msi".
  // A recache reuses the name it had, so the registered LocalPackage stays valid.
  if (name.empty())
    name = InstallerCache(s.root()) + Lower(PackGuid(NewGuid()).substr(0, 8)) + ".msi";
  fs::path target = s.Host(name);
  s.tx().CreateDirectories(target.parent_path());
  // Prefers the patched package (base merged with the patch) over the database that the session
  // opened.
  fs::path source =
      s.Get("MsiPatchedPackage").empty() ? fs::path(s.db().path()) : fs::path(s.Get("MsiPatchedPackage"));
  s.tx().CopyFile(source, target);
  return name;
}

// Whether a feature is (or stays) installed locally after this session.
bool InstallsFeatures(Session &s) {
  // The final state is the planned action, or the current state when no action is planned. A
  // feature run from source counts as installed here. An empty feature map gives false.
  return std::any_of(s.features.begin(), s.features.end(), [](const auto &f) {
    int final = f.second.action != INSTALLSTATE_UNKNOWN ? f.second.action : f.second.installed;
    return final == INSTALLSTATE_LOCAL || final == INSTALLSTATE_SOURCE;
  });
}

uint64_t EstimatedSizeKb(Session &s) {
  uint64_t bytes = 0;
  for (const auto &[key, f] : s.files) {
    const ComponentRow *c = s.Component(f.component);
    // Counts the files of components being installed, plus those already local and not being
    // removed. The result is rounded up to whole kilobytes: 1025 bytes gives 2, and 0 bytes gives
    // 0.
    if (c && (s.Installing(*c) || (c->installed == INSTALLSTATE_LOCAL && !s.Removing(*c))))
      bytes += f.size;
  }
  return (bytes + 1023) / 1024;
}

void WriteArpValues(Session &s, Root root, const std::string &key, uint32_t access,
                    const std::string &localPackage) {
  Transaction &tx = s.tx();
  const std::string code = s.productCode();
  const std::string version = s.Get("ProductVersion");
  auto v = ParseVersion(version);
  // String values are written only when non-empty. DWORD values are written in every case, so
  // Language is 0 when ProductLanguage does not parse.
  auto str = [&](const char *name, const std::string &value) {
    if (!value.empty())
      tx.SetValue(root, key, name, Value::String(value), access);
  };
  auto dword = [&](const char *name, uint32_t value) {
    tx.SetValue(root, key, name, Value::Dword(value), access);
  };
  str("DisplayName", s.Get("ProductName"));
  str("DisplayVersion", version);
  str("Publisher", s.Get("Manufacturer"));
  str("InstallLocation", s.Get("ARPINSTALLLOCATION"));
  // A run from the installer cache is a maintenance run, and the cache folder is not recorded as
  // the source.
  if (!IStartsWith(SourceFolder(s), InstallerCache(s.root())))
    str("InstallSource", SourceFolder(s));
  // A maintenance run keeps the first install date that the Installed property carries, and does
  // not stamp today's date.
  str("InstallDate", s.Get("Installed").empty() ? DateStamp() : s.Get("Installed"));
  tx.SetValue(root, key, "UninstallString", Value::ExpandString("MsiExec.exe /X" + code), access);
  tx.SetValue(root, key, "ModifyPath", Value::ExpandString("MsiExec.exe /I" + code), access);
  str("Comments", s.Get("ARPCOMMENTS"));
  str("Contact", s.Get("ARPCONTACT"));
  str("HelpLink", s.Get("ARPHELPLINK"));
  str("HelpTelephone", s.Get("ARPHELPTELEPHONE"));
  str("URLInfoAbout", s.Get("ARPURLINFOABOUT"));
  str("URLUpdateInfo", s.Get("ARPURLUPDATEINFO"));
  str("Readme", s.Get("ARPREADME"));
  str("AuthorizedCDFPrefix", s.Get("ARPAUTHORIZEDCDFPREFIX"));
  if (!s.Get("ARPPRODUCTICON").empty())
    str("DisplayIcon", InstallerCache(s.root()) + code + "\\" + s.Get("ARPPRODUCTICON"));
  auto language = ParseInteger(s.Get("ProductLanguage"));
  dword("Language", static_cast<uint32_t>(language.value_or(0)));
  // Writes the packed DWORD of VersionDword next to the separate major and minor values.
  dword("Version", VersionDword(version));
  dword("VersionMajor", v[0]);
  dword("VersionMinor", v[1]);
  dword("WindowsInstaller", 1);
  dword("EstimatedSize", static_cast<uint32_t>(EstimatedSizeKb(s)));
  if (!s.Get("ARPSYSTEMCOMPONENT").empty())
    dword("SystemComponent", 1);
  if (!s.Get("ARPNOREMOVE").empty())
    dword("NoRemove", 1);
  if (!s.Get("ARPNOMODIFY").empty())
    dword("NoModify", 1);
  if (!s.Get("ARPNOREPAIR").empty())
    dword("NoRepair", 1);
  if (!localPackage.empty())
    str("LocalPackage", localPackage);
}

} // namespace

// Declared here because UnregisterProduct, defined before it, calls it.
void UnregisterProductKeys(Session &s);

void RegisterProductAction(Session &s) {
  s.ActionStart("RegisterProduct", "Registering product", "[1]");
  // On removal this action takes the place of every other unregistration step, by deleting all of
  // the product's keys.
  if (s.removingProduct()) {
    UnregisterProduct(s);
    return;
  }
  // An advertised product is published, not installed.
  if (!InstallsFeatures(s))
    return;
  s.ActionData({s.productCode()});
  // The cache copy is made before the registry writes so that LocalPackage names a file that
  // exists. Its path is also placed in the MsiLocalPackage property.
  const std::string local = CachePackage(s);
  s.Set("MsiLocalPackage", local);
  const std::string props = ProductKey(s.contextSid(), s.productCode()) + "\\InstallProperties";
  s.tx().RegistryBatch([&] {
    // Writes the same ARP values twice: into InstallProperties with LocalPackage, and into the
    // Uninstall key without it. The Uninstall key goes under HKCU for a per-user product.
    WriteArpValues(s, Root::LocalMachine, props, k64, local);
    WriteArpValues(s, s.perMachine() ? Root::LocalMachine : Root::CurrentUser, UninstallKey(s.productCode()),
                   k64, "");
  });
  // Stored so that a later CachePackage in this session reuses the cached copy.
  s.localPackage = local;
}

void RegisterUserAction(Session &s) {
  s.ActionStart("RegisterUser", "Registering user", "[1]");
  if (s.removingProduct() || !InstallsFeatures(s))
    return;
  s.ActionData({s.productCode()});
  const std::string props = ProductKey(s.contextSid(), s.productCode()) + "\\InstallProperties";
  // Each value is written only when its property is set. Values already registered are neither
  // cleared nor deleted.
  if (!s.Get("USERNAME").empty())
    s.tx().SetValue(Root::LocalMachine, props, "RegOwner", Value::String(s.Get("USERNAME")), k64);
  if (!s.Get("COMPANYNAME").empty())
    s.tx().SetValue(Root::LocalMachine, props, "RegCompany", Value::String(s.Get("COMPANYNAME")), k64);
  if (!s.Get("ProductID").empty())
    s.tx().SetValue(Root::LocalMachine, props, "ProductID", Value::String(s.Get("ProductID")), k64);
}

void PublishProductAction(Session &s) {
  s.ActionStart("PublishProduct", "Publishing product information");
  const bool machine = s.perMachine();
  const std::string packed = PackGuid(s.productCode());
  auto [root, key] = PublishedKey(machine, "Products", packed);
  Transaction &tx = s.tx();
  // Removal deletes the product's published key and then prunes the Products folder above it.
  if (s.removingProduct()) {
    tx.DeleteTree(root, key, k64);
    PruneKey(tx, root, key.substr(0, key.rfind('\\')), k64);
    return;
  }
  tx.RegistryBatch([&] {
    tx.SetValue(root, key, "ProductName", Value::String(s.Get("ProductName")), k64);
    tx.SetValue(root, key, "PackageCode", Value::String(PackGuid(s.packageCode())), k64);
    tx.SetValue(root, key, "Language",
                Value::Dword(static_cast<uint32_t>(ParseInteger(s.Get("ProductLanguage")).value_or(0))), k64);
    tx.SetValue(root, key, "Version", Value::Dword(VersionDword(s.Get("ProductVersion"))), k64);
    tx.SetValue(root, key, "Assignment", Value::Dword(machine ? 1 : 0), k64);
    // These flag values are written as fixed constants and do not depend on the session.
    tx.SetValue(root, key, "AdvertiseFlags", Value::Dword(388), k64);
    tx.SetValue(root, key, "InstanceType", Value::Dword(0), k64);
    tx.SetValue(root, key, "AuthorizedLUAApp", Value::Dword(0), k64);
    tx.SetValue(root, key, "DeploymentFlags", Value::Dword(3), k64);
    tx.SetValue(root, key, "Clients", Value::MultiString({":"}), k64);
    if (!s.Get("ARPPRODUCTICON").empty())
      tx.SetValue(root, key, "ProductIcon",
                  Value::String(InstallerCache(s.root()) + s.productCode() + "\\" + s.Get("ARPPRODUCTICON")),
                  k64);
    // The source list: the folder of the package, unless the run came from
    // the installer cache (a maintenance by product code).
    const std::string sl = key + "\\SourceList";
    const std::string source = SourceFolder(s);
    const bool fromCache = IStartsWith(source, InstallerCache(s.root()));
    // The source list is left untouched on a run from the cache, so the original source stays
    // recorded.
    if (!fromCache) {
      tx.SetValue(root, sl, "PackageName", Value::String(fs::path(s.Get("PackageName")).filename().string()),
                  k64);
      tx.SetValue(root, sl, "LastUsedSource", Value::ExpandString("n;1;" + source), k64);
      tx.SetValue(root, sl + "\\Media", "1", Value::String(";"), k64);
      tx.SetValue(root, sl + "\\Media", "MediaPackage", Value::String("\\"), k64);
      // Appends the source to the Net list only if no entry matches it (ignoring case). The new
      // value is named after the entry count plus one; two entries give the name "3".
      std::vector<std::string> sources;
      if (auto k = s.root().registry().OpenKey(root, sl + "\\Net", k64))
        for (const auto &n : k->ValueNames())
          if (auto v = k->QueryValue(n); v && v->AsString())
            sources.push_back(*v->AsString());
      bool known = false;
      for (const auto &x : sources)
        known = known || IEquals(x, source);
      if (!known)
        tx.SetValue(root, sl + "\\Net", std::to_string(sources.size() + 1), Value::ExpandString(source), k64);
    }
    const std::string upgrade = s.Get("UpgradeCode");
    // Registers the product under its upgrade code as a value named by the packed product code,
    // with an empty string. An UpgradeCode that is not a GUID is skipped.
    if (IsGuid(upgrade)) {
      auto [uroot, ukey] = PublishedKey(machine, "UpgradeCodes", PackGuid(upgrade));
      tx.SetValue(uroot, ukey, packed, Value::String(""), k64);
    }
  });
}

void PublishFeaturesAction(Session &s) {
  s.ActionStart("PublishFeatures", "Publishing Product Features", "Feature: [1]");
  if (s.removingProduct())
    return;
  const std::string packed = PackGuid(s.productCode());
  auto [froot, fkey] = PublishedKey(s.perMachine(), "Features", packed);
  const std::string userFeatures = ProductKey(s.contextSid(), s.productCode()) + "\\Features";
  Transaction &tx = s.tx();
  tx.RegistryBatch([&] {
    for (const auto &[id, f] : s.features) {
      // Local and advertised features are published; features absent or run from source are not.
      int final = f.action != INSTALLSTATE_UNKNOWN ? f.action : f.installed;
      if (final != INSTALLSTATE_LOCAL && final != INSTALLSTATE_ADVERTISED)
        continue;
      // Progress data is reported only for features whose state changes. Unchanged ones are
      // rewritten silently.
      if (f.action != INSTALLSTATE_UNKNOWN)
        s.ActionData({id});
      tx.SetValue(froot, fkey, id, Value::String(f.parent), k64);
      if (final == INSTALLSTATE_LOCAL) {
        // The packed GUIDs of the feature's components are concatenated with no separator.
        // Components whose GUID is missing or invalid leave no trace in the list.
        std::string list;
        for (const auto &c : f.components)
          if (const ComponentRow *row = s.Component(c); row && IsGuid(row->guid))
            list += PackGuid(row->guid);
        tx.SetValue(Root::LocalMachine, userFeatures, id, Value::String(list), k64);
      }
    }
  });
}

void UnpublishFeaturesAction(Session &s) {
  s.ActionStart("UnpublishFeatures", "Unpublishing Product Features", "Feature: [1]");
  const std::string packed = PackGuid(s.productCode());
  auto [froot, fkey] = PublishedKey(s.perMachine(), "Features", packed);
  const std::string userFeatures = ProductKey(s.contextSid(), s.productCode()) + "\\Features";
  Transaction &tx = s.tx();
  tx.RegistryBatch([&] {
    for (const auto &[id, f] : s.features) {
      // Only features set to absent are unpublished. Features that keep their state stay
      // registered.
      if (f.action != INSTALLSTATE_ABSENT)
        continue;
      s.ActionData({id});
      tx.DeleteValue(froot, fkey, id, k64);
      tx.DeleteValue(Root::LocalMachine, userFeatures, id, k64);
    }
    // Both keys are pruned even when no feature was removed. They go only if they are empty.
    PruneKey(tx, froot, fkey, k64);
    PruneKey(tx, Root::LocalMachine, userFeatures, k64);
  });
}

std::string ComponentKeyPath(Session &s, const std::string &component) {
  const ComponentRow *c = s.Component(component);
  if (!c)
    return {};
  // A component with no key path is registered by its directory.
  if (c->keyPath.empty())
    return s.TargetPath(c->directory);
  // A registry key path becomes "NN:\key\name". NN is the Registry table root plus 20 for a 64-bit
  // component. Root -1 resolves to 2 per machine or 1 per user, and root 0 becomes 1 in a per-user
  // session. For example, root 2 on a 64-bit component gives "22:\...". A missing Registry row
  // gives an empty key path.
  if (c->attributes & kCompRegistryKeyPath) {
    Record p(1);
    p.SetString(1, c->keyPath);
    auto rows = s.db().HasTable("Registry")
                    ? s.db().Select("SELECT `Root`, `Key`, `Name` FROM `Registry` WHERE `Registry` = ?", &p)
                    : std::vector<Record>{};
    if (rows.empty())
      return {};
    int root = rows[0].Integer(1);
    if (root == -1)
      root = s.perMachine() ? 2 : 1;
    if (root == 0 && !s.perMachine())
      root = 1;
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02d:", root + ((c->attributes & kComp64Bit) ? 20 : 0));
    return std::string(prefix) + "\\" + s.Format(rows[0].String(2)) + "\\" + s.Format(rows[0].String(3));
  }
  // Any other key path names a File row. A key that is not in the session's files gives an empty
  // key path.
  auto f = s.files.find(c->keyPath);
  return f == s.files.end() ? std::string() : s.FileTarget(f->second);
}

void ProcessComponentsAction(Session &s) {
  s.ActionStart("ProcessComponents", "Updating component registration");
  Transaction &tx = s.tx();
  const std::string packed = PackGuid(s.productCode());
  std::vector<std::string> emptied;
  tx.RegistryBatch([&] {
    // Components without a valid GUID are never registered. The product is recorded as a client,
    // valued by its key path, under the component's key.
    for (const auto &[id, c] : s.components) {
      if (!IsGuid(c.guid))
        continue;
      const std::string key = UserDataKey(s.contextSid()) + "\\Components\\" + PackGuid(c.guid);
      if (s.Installing(c)) {
        tx.SetValue(Root::LocalMachine, key, packed, Value::String(ComponentKeyPath(s, id)), k64);
      } else if (s.Removing(c) || (s.removingProduct() && c.installed == INSTALLSTATE_LOCAL)) {
        tx.DeleteValue(Root::LocalMachine, key, packed, k64);
        emptied.push_back(key);
      }
    }
  });
  // Pruning runs in a second batch that follows all the deletions of the first.
  tx.RegistryBatch([&] {
    for (const auto &key : emptied)
      PruneKey(tx, Root::LocalMachine, key, k64);
  });
}

void UnregisterProduct(Session &s) {
  s.tx().RegistryBatch([&] { UnregisterProductKeys(s); });
}

void UnregisterProductKeys(Session &s) {
  Transaction &tx = s.tx();
  const std::string code = s.productCode();
  const std::string packed = PackGuid(code);
  const bool machine = s.perMachine();
  // Component registrations that are still there (when ProcessComponents did not run).
  for (const auto &[id, c] : s.components) {
    if (!IsGuid(c.guid))
      continue;
    const std::string key = UserDataKey(s.contextSid()) + "\\Components\\" + PackGuid(c.guid);
    if (tx.DeleteValue(Root::LocalMachine, key, packed, k64))
      PruneKey(tx, Root::LocalMachine, key, k64);
  }
  // Patches of the product.
  for (const auto &[patch, local] : ProductPatches(s.root(), s.userSid(), code)) {
    const std::string pkey = UserDataKey(s.contextSid()) + "\\Patches\\" + PackGuid(patch);
    if (!local.empty())
      tx.DeleteFile(s.Host(local));
    tx.DeleteTree(Root::LocalMachine, pkey, k64);
    PruneKey(tx, Root::LocalMachine, UserDataKey(s.contextSid()) + "\\Patches", k64);
    auto [proot, ppath] = PublishedKey(machine, "Patches", PackGuid(patch));
    tx.DeleteTree(proot, ppath, k64);
    PruneKey(tx, proot, ppath.substr(0, ppath.rfind('\\')), k64);
  }
  const std::string productKey = ProductKey(s.contextSid(), code);
  // LocalPackage is read before the product key is deleted, because the package file can only be
  // found through that value.
  const std::string local =
      Read(s.root(), Root::LocalMachine, productKey + "\\InstallProperties", "LocalPackage");
  tx.DeleteTree(Root::LocalMachine, productKey, k64);
  PruneKey(tx, Root::LocalMachine, productKey.substr(0, productKey.rfind('\\')), k64);
  const Root arp = machine ? Root::LocalMachine : Root::CurrentUser;
  tx.DeleteTree(arp, UninstallKey(code), k64);
  // Prunes from the Uninstall folder, which PruneKey protects under HKLM. Under HKCU the folder
  // goes once it is empty.
  PruneKey(tx, arp, UninstallKey(code).substr(0, UninstallKey(code).rfind('\\')), k64);
  for (const char *kind : {"Products", "Features"}) {
    auto [root, key] = PublishedKey(machine, kind, packed);
    tx.DeleteTree(root, key, k64);
    PruneKey(tx, root, key.substr(0, key.rfind('\\')), k64);
  }
  const std::string upgrade = s.Get("UpgradeCode");
  if (IsGuid(upgrade)) {
    auto [uroot, ukey] = PublishedKey(machine, "UpgradeCodes", PackGuid(upgrade));
    tx.DeleteValue(uroot, ukey, packed, k64);
    PruneKey(tx, uroot, ukey, k64);
  }
  // The installer cache: the package copy and the product's icons.
  if (!local.empty()) {
    fs::path host = s.Host(local);
    tx.DeleteFile(host);
    // The folder of the cached package is removed when it is empty, unless it is one of the
    // session's system folders (compared in lowercase, with a trailing backslash).
    if (!s.systemFolders().count(Lower(s.Windows(host.parent_path()) + "\\")))
      tx.RemoveDirectoryIfEmpty(host.parent_path());
  }
  fs::path icons = s.Host(InstallerCache(s.root()) + code);
  // Icons lie in a folder named by the product code in the cache. Its files are deleted, then the
  // folder, then the cache folder itself if nothing is left.
  if (tx.IsDirectory(icons)) {
    for (const auto &name : tx.List(icons))
      tx.DeleteFile(icons / name);
    tx.RemoveDirectoryIfEmpty(icons);
    tx.RemoveDirectoryIfEmpty(icons.parent_path());
  }
}

void RegisterPatch(Session &s) {
  Transaction &tx = s.tx();
  const std::string sid = s.contextSid();
  const std::string packedPatch = PackGuid(s.patchCode);
  const std::string packed = PackGuid(s.productCode());
  // Without a valid patch code nothing is registered or cached.
  if (packedPatch.empty())
    return;
  const std::string patchKey = UserDataKey(sid) + "\\Patches\\" + packedPatch;
  // A patch registered before keeps its cached .msp. Only a new patch is copied into the cache,
  // under a fresh eight-character name.
  std::string local = Read(s.root(), Root::LocalMachine, patchKey, "LocalPackage");
  if (local.empty()) {
    local = InstallerCache(s.root()) + Lower(PackGuid(NewGuid()).substr(0, 8)) + ".msp";
    fs::path host = s.Host(local);
    tx.CreateDirectories(host.parent_path());
    tx.CopyFile(s.patchFile, host);
  }
  const bool machine = s.perMachine();
  auto [proot, pkey] = PublishedKey(machine, "Products", packed);
  tx.RegistryBatch([&] {
    tx.SetValue(Root::LocalMachine, patchKey, "LocalPackage", Value::String(local), k64);
    const std::string productPatch = ProductKey(sid, s.productCode()) + "\\Patches\\" + packedPatch;
    tx.SetValue(Root::LocalMachine, productPatch, "State", Value::Dword(1), k64);
    tx.SetValue(Root::LocalMachine, productPatch, "DisplayName", Value::String(s.patchDisplayName), k64);
    tx.SetValue(Root::LocalMachine, productPatch, "Installed", Value::String(DateStamp()), k64);
    tx.SetValue(Root::LocalMachine, productPatch, "MSI3", Value::Dword(1), k64);
    tx.SetValue(Root::LocalMachine, productPatch, "Uninstallable", Value::Dword(0), k64);
    tx.SetValue(Root::LocalMachine, productPatch, "LUAEnabled", Value::Dword(0), k64);
    // The product's lists of patches.
    auto add = [&](Root r, const std::string &key, const char *name) {
      std::vector<std::string> list;
      if (auto v = tx.ReadValue(r, key, name, k64); v && v->AsMultiString())
        list = *v->AsMultiString();
      if (std::find(list.begin(), list.end(), packedPatch) == list.end())
        list.push_back(packedPatch);
      tx.SetValue(r, key, name, Value::MultiString(list), k64);
    };
    add(Root::LocalMachine, ProductKey(sid, s.productCode()) + "\\Patches", "AllPatches");
    add(proot, pkey + "\\Patches", "Patches");
    tx.SetValue(proot, pkey + "\\Patches", packedPatch, Value::String(":"), k64);
    auto [root, key] = PublishedKey(machine, "Patches", packedPatch);
    tx.SetValue(root, key + "\\SourceList", "PackageName", Value::String(s.patchFile.filename().string()),
                k64);
    // The patch's only network source is the folder holding the patch file, with a trailing
    // backslash. It replaces any earlier entry named "1".
    tx.SetValue(root, key + "\\SourceList\\Net", "1",
                Value::ExpandString(s.Windows(s.patchFile.parent_path()) + "\\"), k64);
  });
}

unsigned AddSource(Transaction &tx, const std::string &productCode, const std::string &userName,
                   const std::string &source) {
  // An empty source is refused here, which also makes the src.back() call below well defined. 87
  // is ERROR_INVALID_PARAMETER.
  if (!IsGuid(productCode) || source.empty())
    return 87; // ERROR_INVALID_PARAMETER
  const win32::MachineRoot &root = tx.root();
  const bool machine = userName.empty();
  if (!machine && !IEquals(userName, root.UserName()) &&
      !IEquals(userName, root.ComputerName() + "\\" + root.UserName()))
    return 1605; // only the machine's own user has per-user products here
  auto [r, key] = PublishedKey(machine, "Products", PackGuid(productCode));
  if (!tx.KeyExists(r, key, k64))
    return 1605;
  std::string src = source;
  if (src.back() != '\\' && src.back() != '/')
    src += '\\';
  const std::string net = key + "\\SourceList\\Net";
  long long highest = 0;
  // Stops with success if the source is already listed (ignoring case and trailing separator).
  // Otherwise the new value is named one above the highest numeric name. For example, "1" and "3"
  // give "4", and names that do not parse count as 0.
  for (const auto &n : tx.ValueNames(r, net, k64)) {
    if (IEquals(ValueText(tx.ReadValue(r, net, n, k64)), src))
      return 0; // already a source
    highest = std::max(highest, ParseInteger(n).value_or(0));
  }
  tx.SetValue(r, net, std::to_string(highest + 1), Value::ExpandString(src), k64);
  return 0;
}

} // namespace msi
