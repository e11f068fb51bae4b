// Registry reads: "Read Registry" and "Check Registry". Both open the key
// read-only in the registry view of the 64-bit mode; "Check Registry" keeps
// the markers that tell a missing key from a missing value from an empty
// value, "Read Registry" answers the empty text for them.
#include "Setuphost/Commands.h"
#include "Setuphost/Markers.h"

namespace setuphost {
namespace {

// Root codes 0 ... 4; any other number leaves the default root,
// HKEY_CURRENT_USER.
registry::Root RootFromNumber(int64_t code) {
  return code >= 0 && code <= 4 ? registry::Root(code) : registry::Root::CurrentUser;
}

std::string RegistryAnswer(const TCommandContext &c) {
  const registry::Root root = RootFromNumber(c.Integer(2));
  const uint32_t access = registry::KEY_READ | c.Machine().Redirection.ViewFlag();
  return marker::RegistryText(c.Machine().Registry.ReadValue(root, c.Text(3), c.Text(4), access));
}

void CheckRegistry(TCommandContext &c) {
  c.WriteResult(RegistryAnswer(c));
}

void ReadRegistry(TCommandContext &c) {
  const std::string answer = RegistryAnswer(c);
  c.WriteResult(marker::IsRegistryMarker(answer) ? std::string() : answer);
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Read Registry",
     .Params = {Var, Integer, Path, Path},
     .Result = 1,
     .RegistryView = true,
     .Run = ReadRegistry},
    {.Name = "Check Registry",
     .Params = {Var, Integer, Path, Path},
     .Result = 1,
     .RegistryView = true,
     .Run = CheckRegistry},
};

} // namespace

std::span<const TCommandSpec> RegistryCommands() {
  return kCommands;
}

} // namespace setuphost
