// Facts about the emulated Windows machine, kept in the facts file
// "machine.ini" of a machine root, and the named profiles a fresh root can
// start from.
//
// The facts file is plain text, one "name=value" per line, "#" starts a
// comment line. Names (all optional; a missing name keeps the profile's
// value):
//
//   profile        profile the file was made from (informational)
//   platform       NT or 9x
//   version        major.minor.build, e.g. 6.1.7601
//   csdversion     service-pack text, e.g. "Service Pack 1" (empty: none)
//   producttype    workstation, server or domaincontroller
//   architecture   X86, AMD64 or IA64 (processor architecture)
//   windows64      true when Windows is 64-bit (the engine then runs under WOW64)
//   ieversion      Internet Explorer version text, e.g. 8.0.7601.17514
//   iisversion     web server version major.minor; 0.0 or empty: no web server
//   screen         width x height, e.g. 1920x1080
//   colordepth     bits per pixel
//   dpi            horizontal dots per inch
//   language       language identifier in decimal (1033 English)
//   owner          registered owner
//   organization   registered organization
//   tabletpc       true for a Tablet PC edition
//   mediacenter    true for a Media Center edition
//   memory         physical memory in MiB (empty or 0: the Linux machine's)
//   usergroup      ADMIN, POWER, USER or GUEST: the user's strongest local group;
//                  auto (or empty): mapped from the Linux user's groups
//   elevated       true when the setup process runs elevated
//   username       account name (empty: the Linux user)
//   computername   computer name (empty: the Linux host name)
//   drive.X        drive X: as "<type>:<folder>", type fixed, cdrom, removable
//                  or remote, folder relative to the root or absolute, e.g.
//                  "drive.D=cdrom:drives/D"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

// Drive types as GetDriveType answers them.
enum DriveType : uint32_t {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
  DRIVE_RAMDISK = 6,
};

// Product types of the extended version query.
enum ProductType : uint8_t {
  VER_NT_WORKSTATION = 1,
  VER_NT_DOMAIN_CONTROLLER = 2,
  VER_NT_SERVER = 3,
};

struct DriveConfig {
  DriveType type = DRIVE_FIXED;
  std::string folder; // relative to the machine root, or absolute
};

struct MachineFacts {
  std::string profile = "win7";
  bool ntFamily = true;
  uint32_t major = 6, minor = 1, build = 7601;
  std::string csdVersion = "Service Pack 1";
  ProductType productType = VER_NT_WORKSTATION;
  std::string architecture = "AMD64";
  bool windows64 = true;
  std::string ieVersion = "8.0.7601.17514";
  uint32_t iisMajor = 7, iisMinor = 5;
  uint32_t screenWidth = 1920, screenHeight = 1080, colorDepth = 32, dpi = 96;
  uint16_t languageId = 1033;
  std::string owner = "Velmora User";
  std::string organization = "";
  bool tabletPc = false, mediaCenter = false;
  uint64_t memoryMb = 0; // 0: from Linux
  std::string userGroup = "ADMIN"; // empty: from Linux
  bool elevated = true;
  std::string userName;     // empty: from Linux
  std::string computerName; // empty: from Linux
  std::map<char, DriveConfig> drives{{'C', {DRIVE_FIXED, "drives/C"}}, {'D', {DRIVE_CDROM, "drives/D"}}};

  bool server() const { return productType != VER_NT_WORKSTATION; }
  bool hasWebServer() const { return iisMajor != 0 || iisMinor != 0; }
  // NT 6.0 (Vista) and later keep user data below "C:\Users"; older systems
  // below "C:\Documents and Settings".
  bool usersFolderLayout() const { return ntFamily && major >= 6; }
};

class FactsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Names of the built-in profiles: win95, win98, win98se, winme, nt4, win2000,
// xp, xp64, 2003, vista, vista64, 2008, win7 (the default: 64-bit NT 6.1 SP1
// workstation), win7-x86, 2008r2.
std::vector<std::string> ProfileNames();
std::optional<MachineFacts> ProfileFacts(std::string_view name);
inline const char *DefaultProfile() {
  return "win7";
}

// Reads a facts file's text on top of the default profile (or of the profile
// it names). Throws FactsError with the line number on a malformed line or an
// unknown name.
MachineFacts ParseFacts(std::string_view text);
std::string FormatFacts(const MachineFacts &facts);

// A user name that can stand for the account and name its profile folder:
// 1 to kMaxUserName characters, no control characters, none of
// " / \ [ ] : ; | = , + * ? < >, not ending in a dot or a blank. (Windows
// keeps logon names to 20 characters; a longer Linux name is still taken.)
inline constexpr size_t kMaxUserName = 64;
bool IsValidUserName(std::string_view name);

} // namespace win32
