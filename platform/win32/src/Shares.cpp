/*
 * Keeps file shares as multi-string registry values under kSharesKey in the machine's
 * local-machine hive, one value per share name, each line written as "Key=value". NetShareAdd
 * checks the server, the share name, the folder and that the name is unused before it writes the
 * value. NetShareDel removes the value and its namesake under the Security subkey in one registry
 * transaction. NetShareGetInfo and NetShareEnum read values back through Decode. Add and Del
 * reject any server that IsLocalServer does not accept.
 */
#include "Win32/Shares.h"
#include "Win32/MachineRoot.h"

#include "WinText/Ascii.h"

#include <charconv>

namespace win32 {
namespace {

using registry::Root;
// Every share key is opened in the 64-bit registry view.
constexpr uint32_t kNative = registry::KEY_WOW64_64KEY;

// Returns nullopt only when the value is not a multi-string. Lines without "=" are skipped and
// keys are matched without regard to case. Fields named by no line keep their ShareInfo defaults,
// and a later duplicate line overwrites an earlier one.
std::optional<ShareInfo> Decode(std::string name, const registry::Value &value) {
  auto lines = value.AsMultiString();
  if (!lines)
    return std::nullopt;
  ShareInfo s;
  s.name = std::move(name);
  for (const std::string &line : *lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = wintext::ToUpper(line.substr(0, eq));
    const std::string v = line.substr(eq + 1);
    uint32_t n = 0;
    // from_chars accepts a leading run of digits, so "Type=5x" still gives 5. Text that starts
    // with no digit, or a number above the uint32_t range, leaves TYPE and MAXUSES unset.
    const bool number = std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc();
    if (key == "PATH")
      s.path = v;
    else if (key == "REMARK")
      s.remark = v;
    else if (key == "TYPE" && number)
      s.type = n;
    else if (key == "MAXUSES" && number)
      s.maxUses = n;
  }
  return s;
}

// Throws ERROR_BAD_NETPATH for any server name other than this machine.
void CheckServer(const MachineRoot &root, std::string_view server) {
  if (!IsLocalServer(root, server))
    throw SecurityError(ERROR_BAD_NETPATH, "The network path was not found: " + std::string(server));
}

} // namespace

bool IsLocalServer(const MachineRoot &root, std::string_view server) {
  // Two backslashes in front, or one where a path's doubled backslashes
  // were collapsed.
  for (int i = 0; i < 2 && !server.empty() && server.front() == '\\'; ++i)
    server.remove_prefix(1);
  const std::string upper = wintext::ToUpper(server);
  return upper.empty() || upper == "." || upper == "LOCALHOST" || upper == "127.0.0.1" ||
         upper == wintext::ToUpper(root.ComputerName());
}

void NetShareAdd(MachineRoot &root, std::string_view server, const ShareInfo &share) {
  CheckServer(root, server);
  // A share name must be 1 to 80 characters long and contain none of the listed characters.
  if (share.name.empty() || share.name.size() > 80 ||
      share.name.find_first_of("\"/\\[]:|<>+=;,?*") != std::string::npos)
    throw SecurityError(ERROR_INVALID_SHARENAME, "The format of the share name is invalid: " + share.name);
  std::string folder;
  // A PathError from Normalize, a result that starts with two backslashes, or a target that is not
  // a host directory all become NERR_UnknownDevDir. So only existing folders on local drives can
  // be shared.
  try {
    folder = root.paths().Normalize(share.path);
    if (folder.rfind("\\\\", 0) == 0 || !std::filesystem::is_directory(root.paths().ToHost(folder)))
      throw PathError("not a local folder");
  } catch (const PathError &) {
    throw SecurityError(NERR_UnknownDevDir, "The device or directory does not exist: " + share.path);
  }
  // The lookup is case-insensitive, so "Docs" blocks a new "DOCS".
  if (NetShareGetInfo(root, share.name))
    throw SecurityError(NERR_DuplicateShare,
                        "The share name is already in use on this server: " + share.name);
  // The stored Path is the normalized folder, not share.path as passed.
  const std::vector<std::string> lines = {"CSCFlags=0",
                                          "MaxUses=" + std::to_string(share.maxUses),
                                          "Path=" + folder,
                                          "Permissions=0",
                                          "Remark=" + share.remark,
                                          "Type=" + std::to_string(share.type)};
  root.registry().WriteValue(Root::LocalMachine, kSharesKey, share.name, registry::Value::MultiString(lines),
                             registry::KEY_WRITE | kNative);
}

void NetShareDel(MachineRoot &root, std::string_view server, std::string_view name) {
  CheckServer(root, server);
  // The stored spelling of the name is fetched first, because the match is case-insensitive and
  // DeleteValue needs the exact name.
  auto existing = NetShareGetInfo(root, name);
  if (!existing)
    throw SecurityError(NERR_NetNameNotFound, "This shared resource does not exist: " + std::string(name));
  // Both deletions share one transaction. A key that cannot be opened is skipped rather than
  // treated as an error.
  root.registry().Transaction([&] {
    auto shares = root.registry().OpenKey(Root::LocalMachine, kSharesKey, registry::KEY_WRITE | kNative);
    if (shares)
      shares->DeleteValue(existing->name);
    if (auto security = root.registry().OpenKey(Root::LocalMachine, std::string(kSharesKey) + "\\Security",
                                                registry::KEY_WRITE | kNative))
      security->DeleteValue(existing->name);
  });
}

std::optional<ShareInfo> NetShareGetInfo(const MachineRoot &root, std::string_view name) {
  auto shares = root.registry().OpenKey(Root::LocalMachine, kSharesKey, registry::KEY_READ | kNative);
  // An empty name gives nullopt even when the key exists.
  if (!shares || name.empty())
    return std::nullopt;
  // The first value whose name matches case-insensitively and can be queried decides the result.
  // If Decode rejects it, nullopt is returned without looking further.
  for (const std::string &n : shares->ValueNames())
    if (wintext::Equal(n, name))
      if (auto v = shares->QueryValue(n))
        return Decode(n, *v);
  return std::nullopt;
}

// Values that cannot be queried or are not multi-strings are left out silently. A missing key
// gives an empty list.
std::vector<ShareInfo> NetShareEnum(const MachineRoot &root) {
  std::vector<ShareInfo> out;
  auto shares = root.registry().OpenKey(Root::LocalMachine, kSharesKey, registry::KEY_READ | kNative);
  if (!shares)
    return out;
  for (const std::string &n : shares->ValueNames())
    if (auto v = shares->QueryValue(n))
      if (auto s = Decode(n, *v))
        out.push_back(std::move(*s));
  return out;
}

} // namespace win32
