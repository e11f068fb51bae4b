/*
 * Maps platform modes to and from their words, wraps registry string reads and writes over
 * IRegistry, and answers product questions from a product's registration key. ParsePlatformMode is
 * built on PlatformModeWord, so each mode's word parses back to that mode under SameText.
 * TRegistryInstallerQuery builds the key with RegistrationKey and reads its PackageCode value;
 * whether that value exists decides the install state.
 */
#include "Setuphost/Machine.h"

#include "Setuphost/Names.h"
#include "Setuphost/Text.h"

namespace setuphost {

// Win32, and any value the switch does not list, reaches the final return, so the result is never
// null.
const char *PlatformModeWord(EPlatformMode mode) {
  switch (mode) {
  case EPlatformMode::X64:
    return "x64";
  case EPlatformMode::Ia64:
    return "ia64";
  case EPlatformMode::Win32:
    break;
  }
  return "Win32";
}

// The three modes are tried in turn against PlatformModeWord; a word that matches none of them
// yields nullopt.
std::optional<EPlatformMode> ParsePlatformMode(std::string_view word) {
  for (EPlatformMode mode : {EPlatformMode::Win32, EPlatformMode::X64, EPlatformMode::Ia64})
    if (SameText(word, PlatformModeWord(mode)))
      return mode;
  return std::nullopt;
}

std::optional<std::string> ReadRegistryString(const IRegistry &registry, registry::Root root,
                                              const std::string &key, const std::string &name,
                                              uint32_t access) {
  // A missing key or value yields nullopt; otherwise the result is AsString's optional, which can
  // itself be empty.
  auto value = registry.ReadValue(root, key, name, access);
  if (!value)
    return std::nullopt;
  return value->AsString();
}

TStatus WriteRegistryString(IRegistry &registry, registry::Root root, const std::string &key,
                            const std::string &name, const std::string &value, uint32_t access) {
  return registry.WriteValue(root, key, name, registry::Value::String(value), access);
}

std::string TRegistryInstallerQuery::RegistrationKey(const std::string &productCode) {
  // The product code is appended exactly as given; nothing here adds braces or changes case.
  return key::Uninstall + productCode;
}

EInstallState TRegistryInstallerQuery::ProductState(const std::string &productCode) const {
  // An empty code returns Unknown without a registry read.
  if (productCode.empty())
    return EInstallState::Unknown;
  auto v = ReadRegistryString(Registry_, registry::Root::LocalMachine, RegistrationKey(productCode),
                              "PackageCode");
  // Any PackageCode value, even an empty one, counts as Default; only its absence gives Unknown.
  return v ? EInstallState::Default : EInstallState::Unknown;
}

std::string TRegistryInstallerQuery::ProductRevision(const std::string &productCode) const {
  // A missing value gives "", so callers cannot tell an unregistered product from an empty
  // PackageCode.
  return ReadRegistryString(Registry_, registry::Root::LocalMachine, RegistrationKey(productCode),
                            "PackageCode")
      .value_or("");
}

} // namespace setuphost
