// Network shares of the machine, kept where the server service keeps them:
// one REG_MULTI_SZ value per share, named after the share, below
// HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares, holding
//
//   CSCFlags=0  MaxUses=<n, 4294967295: no limit>  Path=<folder>
//   Permissions=0  Remark=<text>  Type=0 (a disk share)
//
// A share's own security descriptor, when it has one, is the REG_BINARY
// value of the same name below ...\Shares\Security (see Security.h).
#pragma once

#include "Win32/Security.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class MachineRoot;

inline constexpr const char *kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
inline constexpr uint32_t kShareUnlimitedUsers = 0xFFFFFFFFu;

// Server errors (SecurityError::code()).
enum : uint32_t {
  ERROR_BAD_NETPATH = 53,
  NERR_UnknownDevDir = 2116,
  NERR_DuplicateShare = 2118,
  NERR_NetNameNotFound = 2310,
  ERROR_INVALID_SHARENAME = 1215,
};

struct ShareInfo {
  std::string name;
  std::string path; // the folder, a normalised Windows path
  std::string remark;
  uint32_t type = 0; // STYPE_DISKTREE
  uint32_t maxUses = kShareUnlimitedUsers;
};

// The server names this computer: empty, ".", "localhost", 127.0.0.1 or the
// computer name, each with or without one or two leading backslashes.
bool IsLocalServer(const MachineRoot &root, std::string_view server);

// Adds a disk share of a folder. Throws SecurityError: ERROR_BAD_NETPATH for
// another server, ERROR_INVALID_SHARENAME for a name a share cannot have
// (empty, longer than 80, or holding " / \ [ ] : | < > + = ; , ? *),
// NERR_UnknownDevDir when the folder does not exist, NERR_DuplicateShare
// when the name is in use (names compare without regard to case).
void NetShareAdd(MachineRoot &root, std::string_view server, const ShareInfo &share);
// Deletes a share and its security descriptor; NERR_NetNameNotFound when
// there is no such share.
void NetShareDel(MachineRoot &root, std::string_view server, std::string_view name);
// The share of a name; empty when there is none.
std::optional<ShareInfo> NetShareGetInfo(const MachineRoot &root, std::string_view name);
std::vector<ShareInfo> NetShareEnum(const MachineRoot &root);

} // namespace win32
