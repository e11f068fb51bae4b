// Where products live in the machine's registry, as Windows Installer keeps
// them:
//
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\<SID>, below it:
//     Products\<packed product>\InstallProperties   LocalPackage, DisplayName, ...
//     Products\<packed product>\Features            feature = its components (packed)
//     Products\<packed product>\Patches\<packed patch>
//     Components\<packed component>                 <packed product> = key path
//   HKLM or HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<ProductCode>
//   published, per machine: HKCR\Installer\{Products,Features,UpgradeCodes,Patches}\...
//   published, per user:    HKCU\Software\Microsoft\Installer\{Products,Features,UpgradeCodes,Patches}\...
//
// <SID> is S-1-5-18 for per-machine installations, the user's SID otherwise.
// HKLM keys are in the 64-bit view.
#pragma once

#include "Registry/Registry.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace win32 {
class MachineRoot;
}

namespace msi {

class Session;
class Transaction;

constexpr const char *kMachineSid = "S-1-5-18";

// The installer cache folder: the Windows folder's "Installer" folder, with
// the trailing backslash. It holds cached packages and patches, and the
// products' icons.
std::string InstallerCache(const win32::MachineRoot &root);

std::string UserDataKey(const std::string &sid);
std::string ProductKey(const std::string &sid, const std::string &productCode);
std::string UninstallKey(const std::string &productCode);
// Published keys: root and path below it ("Products", "Features", ...).
std::pair<registry::Root, std::string> PublishedKey(bool perMachine, const std::string &kind,
                                                    const std::string &packed);

struct ProductState {
  bool installed = false, advertised = false, perMachine = false;
  std::string localPackage, installDate, packageCode, name, version;
  std::map<std::string, std::string> features; // installed features
  std::set<std::string> advertisedFeatures;
};

ProductState ReadProductState(const win32::MachineRoot &root, const std::string &productCode,
                              const std::string &userSid);

// Products that have the component, with their key paths.
std::vector<std::pair<std::string, std::string>>
ComponentClients(const win32::MachineRoot &root, const std::string &componentGuid, const std::string &sid);

// Every product known on the machine (installed or advertised), sorted.
std::vector<std::string> EnumProducts(const win32::MachineRoot &root, const std::string &userSid);

// A product attribute as MsiGetProductInfo answers it; the code is
// ERROR_SUCCESS, ERROR_UNKNOWN_PRODUCT or ERROR_UNKNOWN_PROPERTY.
std::pair<unsigned, std::string> ProductInfo(const win32::MachineRoot &root, const std::string &userSid,
                                             const std::string &productCode, const std::string &attribute);

// Patches registered for a product: patch code -> local patch package.
std::vector<std::pair<std::string, std::string>>
ProductPatches(const win32::MachineRoot &root, const std::string &userSid, const std::string &productCode);

// Deletes a key when empty and then each parent that becomes empty, except
// the keys every Windows has (Software, ...\CurrentVersion, ...\Uninstall, ...).
void PruneKey(Transaction &tx, registry::Root root, const std::string &key, uint32_t access);

// The registration actions of a session.
void RegisterProductAction(Session &s);
void RegisterUserAction(Session &s);
void PublishProductAction(Session &s);
void PublishFeaturesAction(Session &s);
void UnpublishFeaturesAction(Session &s);
void ProcessComponentsAction(Session &s);
// Registers the session's patch with the product (and caches the patch file).
void RegisterPatch(Session &s);
// Removes every trace of the product (the last step of its removal).
void UnregisterProduct(Session &s);
// The key path of a component as Windows registers it.
std::string ComponentKeyPath(Session &s, const std::string &component);

// Adds a network source to a product's source list (MsiSourceListAddSource).
// Answers ERROR_SUCCESS, ERROR_UNKNOWN_PRODUCT or ERROR_INVALID_PARAMETER.
unsigned AddSource(Transaction &tx, const std::string &productCode, const std::string &userName,
                   const std::string &source);

} // namespace msi
