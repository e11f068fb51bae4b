// Security descriptors of the machine's objects: files and folders, network
// shares, registry keys, services and printers.
//
// A descriptor is kept in the binary self-relative form Windows itself
// writes (revision 1, SE_SELF_RELATIVE, owner, group and a discretionary
// access list of ACCESS_ALLOWED / ACCESS_DENIED entries). Where it lives:
//
//   share         HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares\Security,
//                 a REG_BINARY value named after the share (as the server service keeps it)
//   service       HKLM\SYSTEM\CurrentControlSet\Services\<name>, REG_BINARY value "Security"
//   printer       HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<name>, value "Security"
//   file, folder  <root>/security/files/<id>.sd
//   registry key  <root>/security/keys/<id>.sd
//
// where <id> is 16 hex digits of a hash of the object's name (the host path
// of a file relative to the root; the key's root and path in upper case),
// and <id>.name beside it holds that name as text. An object that has no
// descriptor of its own yet has the default one of its kind (DefaultSecurity).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class MachineRoot;

// A failure with the system error code that Windows gives for it
// (ERROR_FILE_NOT_FOUND 2, ERROR_INVALID_NAME 123, ERROR_NONE_MAPPED 1332,
// NERR_NetNameNotFound 2310, ...).
class SecurityError : public std::runtime_error {
public:
  SecurityError(uint32_t code, const std::string &what) : std::runtime_error(what), code_(code) {}
  uint32_t code() const { return code_; }

private:
  uint32_t code_;
};

// A security identifier in its string form parts: S-1-<authority>-<sub>...
struct Sid {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;

  // "S-1-5-32-544"; empty when the text is no SID.
  static std::optional<Sid> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const Sid &) const = default;
};

// Well-known accounts.
Sid EveryoneSid();           // S-1-1-0
Sid AuthenticatedUsersSid(); // S-1-5-11
Sid LocalSystemSid();        // S-1-5-18
Sid AdministratorsSid();     // S-1-5-32-544
Sid UsersSid();              // S-1-5-32-545

enum : uint8_t {
  ACCESS_ALLOWED_ACE_TYPE = 0,
  ACCESS_DENIED_ACE_TYPE = 1,
};
enum : uint8_t {
  OBJECT_INHERIT_ACE = 0x1,
  CONTAINER_INHERIT_ACE = 0x2,
};

struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Sid sid;
  bool operator==(const Ace &) const = default;
};

struct SecurityDescriptor {
  Sid owner, group;
  bool daclPresent = true;
  std::vector<Ace> dacl;

  // The self-relative binary form.
  std::vector<uint8_t> ToBinary() const;
  // Reads a self-relative descriptor; empty when the bytes are not a whole,
  // well-formed one (every offset and size is checked).
  static std::optional<SecurityDescriptor> FromBinary(const std::vector<uint8_t> &bytes);
  // SDDL text of the descriptor, for logs and tests: well-known accounts by
  // their two-letter aliases, rights as hexadecimal masks
  // ("O:BAG:SYD:(A;OICI;0x1f01ff;;;SY)").
  std::string ToSddl() const;
  bool operator==(const SecurityDescriptor &) const = default;
};

enum class SecurityObject { File, Share, RegistryKey, Service, Printer };

// Rights of the entries, by kind of object.
struct ObjectRights {
  uint32_t full;     // full control
  uint32_t readOnly; // read (and execute, for files)
};
ObjectRights RightsOf(SecurityObject kind);

// The descriptor an object has before anything sets its own: owner
// Administrators, group SYSTEM, and SYSTEM and Administrators with full
// control and Users reading (files, folders, keys, services); a share
// lets Everyone read; a printer lets Everyone print and Administrators
// manage it.
SecurityDescriptor DefaultSecurity(SecurityObject kind);

// Reads or writes the descriptor of an object of the current machine. The
// name: a Windows path (file, folder), a share name with an optional server
// ("\\SERVER\name" or "name"), a key ("HKEY_LOCAL_MACHINE\SOFTWARE\x",
// "HKLM\...", or the system's own "MACHINE\SOFTWARE\x", "USERS\...",
// "CLASSES_ROOT\...", "CURRENT_USER\..."), a service or printer name. An
// object that does not exist throws SecurityError (ERROR_FILE_NOT_FOUND;
// NERR_NetNameNotFound for a share; ERROR_SERVICE_DOES_NOT_EXIST 1060;
// ERROR_INVALID_PRINTER_NAME 1801). wow64View: the registry view bits a key
// name is opened with.
SecurityDescriptor GetNamedSecurityInfo(MachineRoot &root, SecurityObject kind, std::string_view name,
                                        uint32_t wow64View = 0);
void SetNamedSecurityInfo(MachineRoot &root, SecurityObject kind, std::string_view name,
                          const SecurityDescriptor &sd, uint32_t wow64View = 0);

// The account of a name: the well-known names ("Everyone", "Authenticated
// Users", "SYSTEM", "Administrators", "Users", "Guests", "Power Users",
// optionally after "BUILTIN\" or "NT AUTHORITY\"), the machine's user (with
// or without "<COMPUTER>\"), or a SID in string form. Throws SecurityError
// ERROR_NONE_MAPPED for any other name.
Sid LookupAccountName(const MachineRoot &root, std::string_view name);
// The SID of the machine's user (stable for a computer and user name).
Sid CurrentUserSid(const MachineRoot &root);

} // namespace win32
