// Facts of the emulated Windows machine and of the Linux process behind it.
//
// Version, service pack, product type, architecture, Internet Explorer and web
// server, screen, language, registered owner and organization come from the
// machine facts of the current root. Physical memory, user and computer
// name, the environment, the running processes and the host temporary folder
// come from Linux. Special folders resolve to Windows paths on the root's
// drive C: (per user and for all users).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win32 {

enum : uint32_t { VER_PLATFORM_WIN32_WINDOWS = 1, VER_PLATFORM_WIN32_NT = 2 };

struct OsVersionInfo {
  uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
  uint32_t platformId = VER_PLATFORM_WIN32_NT;
  std::string csdVersion; // "Service Pack 1"
  uint16_t servicePackMajor = 0, servicePackMinor = 0;
  uint8_t productType = 1; // VER_NT_WORKSTATION
};
OsVersionInfo GetVersionEx();

struct MemoryStatus {
  uint64_t totalPhys = 0, availPhys = 0;
};
MemoryStatus GlobalMemoryStatus(); // from Linux

struct ScreenInfo {
  uint32_t width = 0, height = 0, colorDepth = 0, dpi = 0;
};
ScreenInfo GetScreenInfo();

std::string GetUserName();     // account name
std::string GetComputerName(); // NetBIOS form: upper case, at most 15 characters
std::string GetUserDomain();   // the computer name for a local account
uint16_t GetSystemDefaultLangID();
uint16_t GetUserDefaultUILanguage();
// English name of a language identifier ("English (United States)" for
// 1033); "Language Neutral" for unknown ones.
std::string VerLanguageName(uint16_t languageId);
// English name used by the message catalogue ("German" for 1031), empty when
// unknown.
std::string LanguageEnglishName(uint16_t languageId);
std::string ProcessorArchitecture(); // "X86", "AMD64", "IA64"
std::string RegisteredOwner();
std::string RegisteredOrganization();
std::string InternetExplorerVersion();
// Web server version as major*10+minor; 0 without a web server.
uint32_t WebServerVersion();
bool IsTabletPc();
bool IsMediaCenter();
std::string UserGroup(); // ADMIN, POWER, USER or GUEST
struct MachineFacts;
// The facts' user group, else (usergroup=auto) the Linux user's.
std::string EffectiveUserGroup(const MachineFacts &facts);
bool IsElevated();

// Folders (Windows paths, no trailing "\").
std::string GetWindowsDirectory();
std::string GetSystemDirectory();
std::string GetSystemWow64Directory(); // empty on 32-bit Windows
// The temporary folder, with a trailing "\" (TEMP of the environment, a
// folder of the user's profile on drive C:); created when missing.
std::string GetTempPath();
// The Linux temporary folder ($TMPDIR or /tmp).
std::string HostTempDirectory();

// CSIDL numbers of the shell's special folders.
enum : int {
  CSIDL_DESKTOP = 0,
  CSIDL_PROGRAMS = 2,
  CSIDL_PERSONAL = 5,
  CSIDL_FAVORITES = 6,
  CSIDL_STARTUP = 7,
  CSIDL_RECENT = 8,
  CSIDL_SENDTO = 9,
  CSIDL_STARTMENU = 11,
  CSIDL_MYMUSIC = 13,
  CSIDL_MYVIDEO = 14,
  CSIDL_DESKTOPDIRECTORY = 16,
  CSIDL_NETHOOD = 19,
  CSIDL_FONTS = 20,
  CSIDL_TEMPLATES = 21,
  CSIDL_COMMON_STARTMENU = 22,
  CSIDL_COMMON_PROGRAMS = 23,
  CSIDL_COMMON_STARTUP = 24,
  CSIDL_COMMON_DESKTOPDIRECTORY = 25,
  CSIDL_APPDATA = 26,
  CSIDL_PRINTHOOD = 27,
  CSIDL_LOCAL_APPDATA = 28,
  CSIDL_COMMON_FAVORITES = 31,
  CSIDL_INTERNET_CACHE = 32,
  CSIDL_COOKIES = 33,
  CSIDL_HISTORY = 34,
  CSIDL_COMMON_APPDATA = 35,
  CSIDL_WINDOWS = 36,
  CSIDL_SYSTEM = 37,
  CSIDL_PROGRAM_FILES = 38,
  CSIDL_MYPICTURES = 39,
  CSIDL_PROFILE = 40,
  CSIDL_SYSTEMX86 = 41,
  CSIDL_PROGRAM_FILESX86 = 42,
  CSIDL_PROGRAM_FILES_COMMON = 43,
  CSIDL_PROGRAM_FILES_COMMONX86 = 44,
  CSIDL_COMMON_TEMPLATES = 45,
  CSIDL_COMMON_DOCUMENTS = 46,
  CSIDL_COMMON_ADMINTOOLS = 47,
  CSIDL_ADMINTOOLS = 48,
  CSIDL_COMMON_MUSIC = 53,
  CSIDL_COMMON_PICTURES = 54,
  CSIDL_COMMON_VIDEO = 55,
  CSIDL_CDBURN_AREA = 59,
  CSIDL_PROFILES = 62,
};
// The folder of a CSIDL as a Windows path without trailing "\"; empty for a
// number without a folder on this profile (e.g. CSIDL_CDBURN_AREA before XP).
// The folder is created when create is set.
std::string SHGetFolderPath(int csidl, bool create = false);

// ---- environment (process-wide, names without regard to case) ---------------
// Starts as the Linux environment with the Windows variables of the root laid
// over it (SystemRoot, windir, SystemDrive, ProgramFiles, CommonProgramFiles,
// ProgramFiles(x86), TEMP, TMP, USERPROFILE, APPDATA, LOCALAPPDATA,
// ALLUSERSPROFILE, ProgramData, USERNAME, COMPUTERNAME, USERDOMAIN, OS,
// PROCESSOR_ARCHITECTURE, ComSpec, PATHEXT).
std::optional<std::string> GetEnvironmentVariable(std::string_view name);
// An empty optional removes the variable.
void SetEnvironmentVariable(std::string_view name, std::optional<std::string_view> value);
// Entries in block order (sorted without regard to case, as Windows keeps them).
std::vector<std::pair<std::string, std::string>> GetEnvironmentBlock();
// Replaces each %NAME% by its value; undefined names stay as written.
std::string ExpandEnvironmentStrings(std::string_view text);
// Rebuilds the environment from Linux and the current root (for tests).
void ResetEnvironment();

// ---- facts that Linux has -------------------------------------------------
// Physical memory in bytes (/proc/meminfo, else sysinfo).
uint64_t HostPhysicalMemory();
// The Linux user's strongest group as a Windows local group: "ADMIN" for
// root and members of sudo, wheel or admin; "GUEST" for nobody; "POWER" for
// members of adm or staff; else "USER".
std::string HostUserGroup();
// A hypervisor that the firmware names (/sys/class/dmi/id): VMware, or
// Microsoft's Virtual PC / Hyper-V.
struct Hypervisor {
  bool vmware = false, virtualPc = false;
};
Hypervisor HostHypervisor();
// The processor architecture of the host as the native system information
// names it: "AMD64" (x86_64), "IA64", "X86" (i386 ... i686) or "UNKNOWN".
std::string HostArchitecture();

// ---- processes -------------------------------------------------------------
struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeFile; // file name of the executable, without folder
};
// The process snapshot: the machine's own process table (Services.h) of the
// current root, then the host's processes (/proc).
std::vector<ProcessEntry> EnumProcesses();
// The host's processes alone.
std::vector<ProcessEntry> EnumHostProcesses();
// True when a running process's executable file name equals name, ignoring
// ASCII case.
bool IsProcessRunning(std::string_view exeFileName);
uint32_t GetCurrentProcessId();

} // namespace win32
