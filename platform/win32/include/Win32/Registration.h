// Self-registration of libraries on the machine.
//
// A Linux shared library registers through its own entry points, exported as
// C functions and given the registrar below (the registry of the machine,
// in the view the caller chose, and the library's Windows path):
//
//   extern "C" int32_t DllRegisterServer(const SetuphostRegistrar *registrar);
//   extern "C" int32_t DllUnregisterServer(const SetuphostRegistrar *registrar);
//
// returning 0 (S_OK) on success. A Windows library cannot run here; it
// registers through the registrar script it carries: the REGISTRY resource
// an ATL library keeps, kept beside the library as "<library>.rgs" (the
// same text). The script's keys are written on registering and removed on
// unregistering; "%MODULE%" stands for the library's Windows path.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {GUID} = s 'Velmora Widget'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// Keys: "name", "name = s 'text'" (or d <number>, b <hex bytes>) for the
// default value, "val name = ..." for named values; "NoRemove" keys are
// not removed on unregistering (only what the script puts below them),
// "ForceRemove" keys are removed before they are written, "Delete" keys are
// removed on registering. Roots: HKCR, HKCU, HKLM, HKU, HKCC or their
// full names.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SetuphostRegistrar {
  uint32_t size;          // sizeof(SetuphostRegistrar)
  void *context;          // passed back to every call
  const char *modulePath; // the library's Windows path
  // Roots: 0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER, 2 HKEY_LOCAL_MACHINE,
  // 3 HKEY_USERS, 4 HKEY_CURRENT_CONFIG. Results: 0, or an HRESULT.
  int32_t (*setString)(void *context, uint32_t root, const char *key, const char *name, const char *value);
  int32_t (*setDword)(void *context, uint32_t root, const char *key, const char *name, uint32_t value);
  int32_t (*deleteValue)(void *context, uint32_t root, const char *key, const char *name);
  // Deletes a key with its sub-keys; a missing key is not an error.
  int32_t (*deleteTree)(void *context, uint32_t root, const char *key);
};

typedef int32_t (*SetuphostRegisterServerFn)(const struct SetuphostRegistrar *registrar);

#ifdef __cplusplus
}

#include <stdexcept>
#include <string>
#include <string_view>

namespace registry {
class Store;
}

namespace win32 {

class RegistrationScriptError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Runs a registrar script on the store, in the given view bits: registers
// (true) or unregisters. module replaces %MODULE%. Throws
// RegistrationScriptError for a script that cannot be read (nothing is
// changed then: the script is read whole before any key is written).
void RunRegistrationScript(registry::Store &store, std::string_view script, bool reg,
                           const std::string &module, uint32_t view);

// The outcome of a library's registration entry point.
enum class LibraryRegistration {
  Done,         // the entry point returned 0
  Failed,       // it returned another value
  NoLibrary,    // the file is missing or is not a library that loads
  NoEntryPoint, // the library has no such entry point
};

// Loads a Linux shared library (host path), calls DllRegisterServer or
// DllUnregisterServer with a registrar on the store and frees the library.
LibraryRegistration RegisterSharedLibrary(registry::Store &store, const std::string &hostPath,
                                          const std::string &windowsPath, bool reg, uint32_t view);

} // namespace win32
#endif
