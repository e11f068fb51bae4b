/*
 * Reads and writes security descriptors for the files, registry keys, shares, services and
 * printers of a machine root. Descriptors are kept either as binary files under the root or as
 * REG_BINARY registry values. GetNamedSecurityInfo and SetNamedSecurityInfo first turn the
 * caller's name into a canonical object name or registry key, throwing SecurityError when the name
 * is malformed or the object is absent, and then go to the file store or the registry. Descriptors
 * are stored in a self-relative binary layout that ToBinary builds and FromBinary checks. An
 * object with nothing stored gets DefaultSecurity for its kind.
 */
#include "Win32/Security.h"
#include "Fold.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/Services.h"
#include "Win32/Shares.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace win32 {
namespace {

using registry::Root;

// Error numbers that SecurityError carries for each kind of failure below.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_INVALID_PRINTER_NAME = 1801;

// Bits of the 16-bit control word at offset 2 of the header; FromBinary refuses data without
// SE_SELF_RELATIVE.
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

constexpr const char *kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

// Little-endian writers: Put16 and Put32 append bytes, and Set32 overwrites four bytes already
// appended, which fills in an offset field once its target's position is known.
void Put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(uint8_t(v >> (8 * i)));
}
void Set32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Little-endian readers with no bounds checks, so callers must first check that the bytes lie
// inside in.
uint16_t Get16(const std::vector<uint8_t> &in, size_t at) {
  return uint16_t(in[at] | (in[at + 1] << 8));
}
uint32_t Get32(const std::vector<uint8_t> &in, size_t at) {
  return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
         uint32_t(in[at + 3]) << 24;
}

// Binary SID length is a revision byte, a count byte and a 6-byte authority, plus 4 bytes per
// sub-authority; S-1-5-32-544 has two, so 8 + 8 = 16 bytes.
size_t SidSize(const Sid &sid) {
  return 8 + 4 * sid.subAuthorities.size();
}

// The count is written as one byte, and GetSid accepts at most 15 sub-authorities when reading it
// back.
void PutSid(std::vector<uint8_t> &out, const Sid &sid) {
  out.push_back(1);
  out.push_back(uint8_t(sid.subAuthorities.size()));
  for (int i = 5; i >= 0; --i) // identifier authority, big-endian
    out.push_back(uint8_t(sid.authority >> (8 * i)));
  for (uint32_t s : sid.subAuthorities)
    Put32(out, s);
}

// A SID at offset at that must end by limit.
std::optional<Sid> GetSid(const std::vector<uint8_t> &in, size_t at, size_t limit) {
  // Rejects a header that doesn't fit, a revision other than 1, or more than 15 sub-authorities;
  // the next check keeps the whole sub-authority array inside limit, so a SID cannot run past the
  // ACE that holds it.
  if (at + 8 > limit || in[at] != 1 || in[at + 1] > 15)
    return std::nullopt;
  const size_t count = in[at + 1];
  if (at + 8 + 4 * count > limit)
    return std::nullopt;
  Sid sid;
  // The six authority bytes are big-endian, unlike the little-endian sub-authorities that follow.
  for (size_t i = 0; i < 6; ++i)
    sid.authority = (sid.authority << 8) | in[at + 2 + i];
  for (size_t i = 0; i < count; ++i)
    sid.subAuthorities.push_back(Get32(in, at + 8 + 4 * i));
  return sid;
}

struct Alias {
  const char *sddl;
  const char *sid;
};
// Two-letter SDDL aliases for well-known SIDs; SidText prints these in place of the numeric form.
constexpr Alias kAliases[] = {{"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"SY", "S-1-5-18"},
                              {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
                              {"PU", "S-1-5-32-547"}, {"CO", "S-1-3-0"}};

// Matches on the numeric text, so S-1-5-32-544 prints as "BA", while a SID with no alias, such as
// S-1-5-21-..., stays numeric.
std::string SidText(const Sid &sid) {
  const std::string text = sid.ToString();
  for (const Alias &a : kAliases)
    if (text == a.sid)
      return a.sddl;
  return text;
}

// 64-bit FNV-1a over the bytes. It names the store files and seeds CurrentUserSid, so changing it
// would leave stored descriptors unreachable and change the current user's SID.
uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (char c : text)
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Folds each char with wintext::Upper. Key names and account names are compared and stored in this
// form.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    c = wintext::Upper(c);
  return out;
}

// The file store of files and keys: <root>/security/<area>/<id>.sd.
fs::path StoreFile(const MachineRoot &root, const char *area, const std::string &name) {
  // "%016llx" always gives exactly 16 hex digits, which fills id together with its terminator, so
  // every name maps to a fixed-length file name.
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
  return root.location() / "security" / area / (std::string(id) + ".sd");
}

// A file that is missing or cannot be opened means nothing is stored, and the caller falls back to
// defaults. A file that exists but does not parse throws instead of quietly defaulting.
std::optional<SecurityDescriptor> ReadStoreFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sd = SecurityDescriptor::FromBinary(bytes);
  if (!sd)
    throw SecurityError(ERROR_INVALID_SECURITY_DESCR,
                        "The security descriptor kept in " + file.string() + " is damaged");
  return sd;
}

void WriteFileAtomically(const fs::path &file, const std::string &data) {
  fs::create_directories(file.parent_path());
  const fs::path temp = file.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out.flush())
      throw SecurityError(29, "Cannot write " + temp.string()); // ERROR_WRITE_FAULT
  }
  fs::rename(temp, file);
}

// Writes the descriptor to <hash>.sd first, then the object name to <hash>.name beside it. Only
// the .sd file is read back by this code.
void WriteStoreFile(const fs::path &file, const std::string &name, const SecurityDescriptor &sd) {
  const std::vector<uint8_t> bytes = sd.ToBinary();
  WriteFileAtomically(file, std::string(bytes.begin(), bytes.end()));
  fs::path nameFile = file;
  nameFile.replace_extension(".name");
  WriteFileAtomically(nameFile, name + "\n");
}

// A file or folder: its host path relative to the root (redirection as the
// calling thread has it); ERROR_FILE_NOT_FOUND when it does not exist.
std::string FileObjectName(const MachineRoot &root, std::string_view path) {
  std::optional<fs::path> host;
  try {
    // Path translation errors are reported as ERROR_INVALID_NAME.
    host = root.paths().ToHost(path);
  } catch (const PathError &e) {
    throw SecurityError(ERROR_INVALID_NAME, e.what());
  }
  std::error_code ec;
  // symlink_status lets a dangling link count as existing. Any error left in ec makes the object
  // read as not found.
  if (!fs::exists(fs::symlink_status(*host, ec)))
    throw SecurityError(ERROR_FILE_NOT_FOUND,
                        "The system cannot find the file specified: " + std::string(path));
  // The store key is the host path relative to the root in generic (forward-slash) form.
  return host->lexically_relative(root.location()).generic_string();
}

struct KeyName {
  Root root;
  std::string path;
};

// Splits at the first backslash and matches the upper-cased head against the full, short and bare
// root names; "hklm\Software\X" gives LocalMachine with path "Software\X". A name with no
// backslash gives an empty path.
KeyName ParseKeyName(std::string_view name) {
  const size_t slash = name.find('\\');
  const std::string head = Upper(name.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  struct {
    const char *names[3];
    Root root;
  } const roots[] = {
      {{"HKEY_CLASSES_ROOT", "HKCR", "CLASSES_ROOT"}, Root::ClassesRoot},
      {{"HKEY_CURRENT_USER", "HKCU", "CURRENT_USER"}, Root::CurrentUser},
      {{"HKEY_LOCAL_MACHINE", "HKLM", "MACHINE"}, Root::LocalMachine},
      {{"HKEY_USERS", "HKU", "USERS"}, Root::Users},
      {{"HKEY_CURRENT_CONFIG", "HKCC", "CURRENT_CONFIG"}, Root::CurrentConfig},
  };
  for (const auto &r : roots)
    for (const char *n : r.names)
      if (head == n)
        return {r.root, std::string(rest)};
  throw SecurityError(ERROR_INVALID_NAME, "Not a registry key name: " + std::string(name));
}

// A key: its root and stored path (after the view), in upper case.
std::string KeyObjectName(const MachineRoot &root, std::string_view name, uint32_t view) {
  const KeyName k = ParseKeyName(name);
  // Opening the key checks that it exists and lets the view bits pick the key that is used; the
  // stored name comes from the opened key's own path.
  auto key = root.registry().OpenKey(k.root, k.path, registry::KEY_READ | view);
  if (!key)
    throw SecurityError(ERROR_FILE_NOT_FOUND,
                        "The system cannot find the key specified: " + std::string(name));
  return std::string(registry::RootName(k.root)) + "\\" + Upper(key->path());
}

// The share name of "\\server\name" or "name"; the server must be this
// computer.
std::string ShareName(const MachineRoot &root, std::string_view name) {
  if (name.rfind("\\\\", 0) == 0) {
    const size_t slash = name.find('\\', 2);
    if (slash == std::string_view::npos)
      throw SecurityError(ERROR_INVALID_NAME, "Not a share name: " + std::string(name));
    const std::string server = Upper(name.substr(2, slash - 2));
    if (server != Upper(root.ComputerName()) && server != "LOCALHOST" && server != "127.0.0.1" &&
        server != ".")
      throw SecurityError(53, "The network path was not found: " + std::string(name)); // ERROR_BAD_NETPATH
    name = name.substr(slash + 1);
  }
  // A share exists when kSharesKey has a value by that name, read in the 64-bit view.
  if (name.empty() || !root.registry().ReadValue(Root::LocalMachine, kSharesKey, name,
                                                 registry::KEY_READ | registry::KEY_WOW64_64KEY))
    throw SecurityError(NERR_NetNameNotFound, "This shared resource does not exist: " + std::string(name));
  return std::string(name);
}

// Names with '/' or '\' are refused so the path stays one level below kServicesKey. The service
// key must already exist.
std::string ServiceKeyPath(const MachineRoot &root, std::string_view name) {
  const std::string path = std::string(kServicesKey) + "\\" + std::string(name);
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      !root.registry().OpenKey(Root::LocalMachine, path, registry::KEY_READ | registry::KEY_WOW64_64KEY))
    throw SecurityError(ERROR_SERVICE_DOES_NOT_EXIST,
                        "The specified service does not exist: " + std::string(name));
  return path;
}

// Printer names may contain '/' but not a backslash; the existence check is the same as for
// services, but the error code differs.
std::string PrinterKeyPath(const MachineRoot &root, std::string_view name) {
  const std::string path = std::string(kPrintersKey) + "\\" + std::string(name);
  if (name.empty() || name.find_first_of("\\") != std::string_view::npos ||
      !root.registry().OpenKey(Root::LocalMachine, path, registry::KEY_READ | registry::KEY_WOW64_64KEY))
    throw SecurityError(ERROR_INVALID_PRINTER_NAME, "The printer name is invalid: " + std::string(name));
  return path;
}

// An absent value gives nullopt, so the caller uses defaults; a value that is not REG_BINARY, or
// does not parse, throws.
std::optional<SecurityDescriptor> ReadRegistryDescriptor(const MachineRoot &root, const std::string &key,
                                                         std::string_view value) {
  auto v = root.registry().ReadValue(Root::LocalMachine, key, value,
                                     registry::KEY_READ | registry::KEY_WOW64_64KEY);
  if (!v)
    return std::nullopt;
  auto sd = v->type == registry::REG_BINARY ? SecurityDescriptor::FromBinary(v->data) : std::nullopt;
  if (!sd)
    throw SecurityError(ERROR_INVALID_SECURITY_DESCR, "The security descriptor of " + key + " is damaged");
  return sd;
}

void WriteRegistryDescriptor(MachineRoot &root, const std::string &key, std::string_view value,
                             const SecurityDescriptor &sd) {
  root.registry().WriteValue(Root::LocalMachine, key, value, registry::Value::Binary(sd.ToBinary()),
                             registry::KEY_WRITE | registry::KEY_WOW64_64KEY);
}

} // namespace

// Accepts "S-1-" or "s-1-" followed by dash-separated decimals. The first is the authority, below
// 2^48, and up to 15 more are 32-bit sub-authorities; "S-1-5-32-544" gives authority 5 with {32,
// 544}.
std::optional<Sid> Sid::Parse(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-")
    return std::nullopt;
  Sid sid;
  std::vector<uint64_t> parts;
  size_t at = 4;
  // After the last number, at becomes size + 1 and the loop ends. A trailing dash leaves at ==
  // size, which yields an empty part that is rejected: "S-1-5-" fails, and so does "S-1-".
  while (at <= text.size()) {
    const size_t dash = std::min(text.find('-', at), text.size());
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + dash, n);
    if (ec != std::errc() || p != text.data() + dash || dash == at)
      return std::nullopt;
    parts.push_back(n);
    at = dash + 1;
  }
  if (parts.empty() || parts.size() > 16 || parts[0] >= (uint64_t(1) << 48))
    return std::nullopt;
  sid.authority = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu)
      return std::nullopt;
    sid.subAuthorities.push_back(uint32_t(parts[i]));
  }
  return sid;
}

std::string Sid::ToString() const {
  // The authority is always printed in decimal.
  std::string out = "S-1-" + std::to_string(authority);
  for (uint32_t s : subAuthorities)
    out += "-" + std::to_string(s);
  return out;
}

// Well-known SIDs as {authority, sub-authorities}, matching the numeric entries of kAliases.
Sid EveryoneSid() {
  return {1, {0}};
}
Sid AuthenticatedUsersSid() {
  return {5, {11}};
}
Sid LocalSystemSid() {
  return {5, {18}};
}
Sid AdministratorsSid() {
  return {5, {32, 544}};
}
Sid UsersSid() {
  return {5, {32, 545}};
}

// Layout is a 20-byte header (revision, padding, control, then the owner, group, SACL and DACL
// offsets), then the optional DACL, then the owner and group SIDs. The SACL offset stays zero.
std::vector<uint8_t> SecurityDescriptor::ToBinary() const {
  std::vector<uint8_t> out;
  out.push_back(1); // revision
  out.push_back(0);
  Put16(out, uint16_t(SE_SELF_RELATIVE | (daclPresent ? SE_DACL_PRESENT : 0)));
  Put32(out, 0); // owner
  Put32(out, 0); // group
  Put32(out, 0); // no system access list
  Put32(out, 0); // dacl
  if (daclPresent) {
    // The DACL starts right after the header, at offset 20.
    Set32(out, 16, uint32_t(out.size()));
    // The ACL size is its 8-byte header plus, for each ACE, an 8-byte header and the SID; one
    // Everyone ACE gives 8 + 8 + 12 = 28.
    size_t size = 8;
    for (const Ace &ace : dacl)
      size += 8 + SidSize(ace.sid);
    out.push_back(2); // ACL_REVISION
    out.push_back(0);
    Put16(out, uint16_t(size));
    Put16(out, uint16_t(dacl.size()));
    Put16(out, 0);
    for (const Ace &ace : dacl) {
      out.push_back(ace.type);
      out.push_back(ace.flags);
      Put16(out, uint16_t(8 + SidSize(ace.sid)));
      Put32(out, ace.mask);
      PutSid(out, ace.sid);
    }
  }
  // Owner and group are always written after the DACL, so both offsets are nonzero even for an
  // empty Sid.
  Set32(out, 4, uint32_t(out.size()));
  PutSid(out, owner);
  Set32(out, 8, uint32_t(out.size()));
  PutSid(out, group);
  return out;
}

// Accepts only revision-1, self-relative data of at least 20 bytes. A zero owner or group offset
// yields an empty Sid. Every malformed part returns nullopt; nothing throws.
std::optional<SecurityDescriptor> SecurityDescriptor::FromBinary(const std::vector<uint8_t> &in) {
  if (in.size() < 20 || in[0] != 1)
    return std::nullopt;
  const uint16_t control = Get16(in, 2);
  if (!(control & SE_SELF_RELATIVE))
    return std::nullopt;
  SecurityDescriptor sd;
  const uint32_t ownerAt = Get32(in, 4), groupAt = Get32(in, 8), daclAt = Get32(in, 16);
  auto owner = ownerAt ? GetSid(in, ownerAt, in.size()) : std::optional<Sid>(Sid{});
  auto group = groupAt ? GetSid(in, groupAt, in.size()) : std::optional<Sid>(Sid{});
  if (!owner || !group)
    return std::nullopt;
  sd.owner = *owner;
  sd.group = *group;
  sd.daclPresent = (control & SE_DACL_PRESENT) != 0;
  // With the DACL flag set but a zero offset, the result has daclPresent and an empty DACL. The
  // ACL revision may be 2 or 4.
  if (sd.daclPresent && daclAt) {
    if (size_t(daclAt) + 8 > in.size() || (in[daclAt] != 2 && in[daclAt] != 4))
      return std::nullopt;
    const size_t aclSize = Get16(in, daclAt + 2), count = Get16(in, daclAt + 4);
    const size_t end = daclAt + aclSize;
    if (aclSize < 8 || end > in.size())
      return std::nullopt;
    size_t at = daclAt + 8;
    // Each ACE must fit within the ACL's declared size, be at least 16 bytes long, and be an
    // allowed or denied type. Advancing by aceSize skips any bytes after the SID. Bytes after the
    // count-th ACE are ignored.
    for (size_t i = 0; i < count; ++i) {
      if (at + 8 > end)
        return std::nullopt;
      Ace ace;
      ace.type = in[at];
      ace.flags = in[at + 1];
      const size_t aceSize = Get16(in, at + 2);
      if (aceSize < 16 || at + aceSize > end ||
          (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE))
        return std::nullopt;
      ace.mask = Get32(in, at + 4);
      auto sid = GetSid(in, at + 8, at + aceSize);
      if (!sid)
        return std::nullopt;
      ace.sid = *sid;
      sd.dacl.push_back(std::move(ace));
      at += aceSize;
    }
  }
  return sd;
}

// Gives "O:..G:..D:" followed by one "(type;flags;mask;;;sid)" per ACE; default file security
// gives "O:BAG:SYD:(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1200a9;;;BU)".
std::string SecurityDescriptor::ToSddl() const {
  std::string out = "O:" + SidText(owner) + "G:" + SidText(group) + "D:";
  if (!daclPresent)
    return out + "NO_ACCESS_CONTROL";
  for (const Ace &ace : dacl) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%x", ace.mask);
    out += "(";
    // Every type other than denied prints as "A".
    out += ace.type == ACCESS_DENIED_ACE_TYPE ? "D" : "A";
    out += ";";
    if (ace.flags & OBJECT_INHERIT_ACE)
      out += "OI";
    if (ace.flags & CONTAINER_INHERIT_ACE)
      out += "CI";
    out += ";" + std::string(mask) + ";;;" + SidText(ace.sid) + ")";
  }
  return out;
}

// Returns the {full, readOnly} masks that DefaultSecurity grants for each kind.
ObjectRights RightsOf(SecurityObject kind) {
  switch (kind) {
  case SecurityObject::File:
    return {0x1F01FF, 0x1200A9}; // FILE_ALL_ACCESS; read and execute
  case SecurityObject::Share:
    return {0x1F01FF, 0x1200A9}; // full control; read
  case SecurityObject::RegistryKey:
    return {0xF003F, 0x20019}; // KEY_ALL_ACCESS; KEY_READ
  case SecurityObject::Service:
    return {0xF01FF, 0x2008D}; // SERVICE_ALL_ACCESS; read the configuration and the state
  case SecurityObject::Printer:
    return {0xF000C, 0x20008}; // PRINTER_ALL_ACCESS; PRINTER_ACCESS_USE
  }
  // Reached only for values outside the enumerators, and grants nothing.
  return {0, 0};
}

// Owner is Administrators and group is SYSTEM. Shares give Everyone read; printers give Everyone
// use and Administrators full. Files, keys and services give SYSTEM and Administrators full and
// Users read, and only files and keys carry inheritance flags.
SecurityDescriptor DefaultSecurity(SecurityObject kind) {
  const ObjectRights r = RightsOf(kind);
  SecurityDescriptor sd;
  sd.owner = AdministratorsSid();
  sd.group = LocalSystemSid();
  const uint8_t inherit = kind == SecurityObject::File || kind == SecurityObject::RegistryKey
                              ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
                              : 0;
  switch (kind) {
  case SecurityObject::Share:
    sd.dacl = {{ACCESS_ALLOWED_ACE_TYPE, 0, r.readOnly, EveryoneSid()}};
    break;
  case SecurityObject::Printer:
    sd.dacl = {{ACCESS_ALLOWED_ACE_TYPE, 0, r.readOnly, EveryoneSid()},
               {ACCESS_ALLOWED_ACE_TYPE, 0, r.full, AdministratorsSid()}};
    break;
  default:
    sd.dacl = {{ACCESS_ALLOWED_ACE_TYPE, inherit, r.full, LocalSystemSid()},
               {ACCESS_ALLOWED_ACE_TYPE, inherit, r.full, AdministratorsSid()},
               {ACCESS_ALLOWED_ACE_TYPE, inherit, r.readOnly, UsersSid()}};
  }
  return sd;
}

SecurityDescriptor GetNamedSecurityInfo(MachineRoot &root, SecurityObject kind, std::string_view name,
                                        uint32_t view) {
  // Name resolution runs first and throws for bad or missing objects even when nothing is stored.
  // File and key descriptors live in the "files" and "keys" store areas under the hash of their
  // canonical name. A share's descriptor is a value named after the share under
  // kSharesKey\Security, and services and printers use a "Security" value in their own key.
  std::optional<SecurityDescriptor> sd;
  switch (kind) {
  case SecurityObject::File:
    sd = ReadStoreFile(StoreFile(root, "files", FileObjectName(root, name)));
    break;
  case SecurityObject::RegistryKey:
    sd = ReadStoreFile(StoreFile(root, "keys", KeyObjectName(root, name, view)));
    break;
  case SecurityObject::Share:
    sd = ReadRegistryDescriptor(root, std::string(kSharesKey) + "\\Security", ShareName(root, name));
    break;
  case SecurityObject::Service:
    sd = ReadRegistryDescriptor(root, ServiceKeyPath(root, name), "Security");
    break;
  case SecurityObject::Printer:
    sd = ReadRegistryDescriptor(root, PrinterKeyPath(root, name), "Security");
    break;
  }
  return sd ? *sd : DefaultSecurity(kind);
}

void SetNamedSecurityInfo(MachineRoot &root, SecurityObject kind, std::string_view name,
                          const SecurityDescriptor &sd, uint32_t view) {
  // Writes to the same places that GetNamedSecurityInfo reads, and the object must already exist.
  // Writing defaults here would store them explicitly.
  switch (kind) {
  case SecurityObject::File: {
    const std::string object = FileObjectName(root, name);
    WriteStoreFile(StoreFile(root, "files", object), object, sd);
    break;
  }
  case SecurityObject::RegistryKey: {
    const std::string object = KeyObjectName(root, name, view);
    WriteStoreFile(StoreFile(root, "keys", object), object, sd);
    break;
  }
  case SecurityObject::Share:
    WriteRegistryDescriptor(root, std::string(kSharesKey) + "\\Security", ShareName(root, name), sd);
    break;
  case SecurityObject::Service:
    WriteRegistryDescriptor(root, ServiceKeyPath(root, name), "Security", sd);
    break;
  case SecurityObject::Printer:
    WriteRegistryDescriptor(root, PrinterKeyPath(root, name), "Security", sd);
    break;
  }
}

Sid CurrentUserSid(const MachineRoot &root) {
  // Derived from the computer and user names as the installer derives the
  // user's SID, so both name the same account.
  const std::string seed = root.ComputerName() + "\\" + root.UserName();
  const uint64_t h = Fnv1a(seed);
  // Takes two 31-bit slices of the hash and a value below 10^9 to form S-1-5-21-a-b-c-1000; the
  // same computer and user names always give the same SID.
  const uint32_t a = uint32_t(h & 0x7FFFFFFF), b = uint32_t((h >> 31) & 0x7FFFFFFF);
  const uint32_t c = uint32_t((h >> 17) % 1000000000u);
  return {5, {21, a, b, c, 1000}};
}

Sid LookupAccountName(const MachineRoot &root, std::string_view name) {
  if (auto sid = Sid::Parse(name))
    return *sid;
  std::string upper = Upper(name);
  const std::string computer = Upper(root.ComputerName());
  for (const std::string &prefix : {std::string("BUILTIN\\"), std::string("NT AUTHORITY\\"), computer + "\\"})
    if (upper.rfind(prefix, 0) == 0) {
      upper.erase(0, prefix.size());
      // Only the first matching prefix is removed.
      break;
    }
  struct {
    const char *name;
    Sid sid;
  } const known[] = {
      {"EVERYONE", EveryoneSid()},     {"AUTHENTICATED USERS", AuthenticatedUsersSid()},
      {"SYSTEM", LocalSystemSid()},    {"LOCAL SERVICE", {5, {19}}},
      {"NETWORK SERVICE", {5, {20}}},  {"ADMINISTRATORS", AdministratorsSid()},
      {"USERS", UsersSid()},           {"GUESTS", {5, {32, 546}}},
      {"POWER USERS", {5, {32, 547}}},
  };
  for (const auto &k : known)
    if (upper == k.name)
      return k.sid;
  // An empty name never maps to the current user, even when UserName() is empty.
  if (!upper.empty() && upper == Upper(root.UserName()))
    return CurrentUserSid(root);
  throw SecurityError(ERROR_NONE_MAPPED,
                      "No mapping between account names and security IDs was done: " + std::string(name));
}

} // namespace win32
