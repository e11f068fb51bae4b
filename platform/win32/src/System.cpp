/*
 * Answers Windows system queries from the facts and folders of MachineRoot::Current(). The Linux
 * host supplies memory, user group, hypervisor, architecture and process data through sysinfo,
 * /proc, the passwd and group databases, DMI files and uname. Environment variables live in one
 * process-wide, case-insensitive map, gEnv, guarded by gEnvMutex. The map is built on first use
 * from the host's environ and then overlaid with the machine's values. ResetEnvironment empties it
 * so the next access rebuilds it. Only BuildEnvironment and EnumProcesses catch an exception from
 * MachineRoot::Current; every other query lets it propagate.
 */
#include "Win32/System.h"
#include "Fold.h"
#include "Win32/Files.h"
#include "Win32/MachineRoot.h"
#include "Win32/Services.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

extern char **environ;

namespace win32 {
namespace {

std::shared_ptr<MachineRoot> Root() {
  return MachineRoot::Current();
}

using detail::IEquals;

using NoCaseLess = wintext::LessThan;

// One row of kLanguages: the numeric language id, a short English name and a fuller name. Several
// ids share a short name, for example 1028 and 2052 are both "Chinese".
struct Language {
  uint16_t id;
  const char *english;
  const char *full;
};

// clang-format off
const Language kLanguages[] = {
  {1025, "Arabic", "Arabic (Saudi Arabia)"},   {1026, "Bulgarian", "Bulgarian"},
  {1027, "Catalan", "Catalan"},                {1028, "Chinese", "Chinese (Taiwan)"},
  {1029, "Czech", "Czech"},                    {1030, "Danish", "Danish"},
  {1031, "German", "German (Germany)"},        {1032, "Greek", "Greek"},
  {1033, "English", "English (United States)"},{1034, "Spanish", "Spanish (Traditional Sort)"},
  {1035, "Finnish", "Finnish"},                {1036, "French", "French (France)"},
  {1037, "Hebrew", "Hebrew"},                  {1038, "Hungarian", "Hungarian"},
  {1039, "Icelandic", "Icelandic"},            {1040, "Italian", "Italian (Italy)"},
  {1041, "Japanese", "Japanese"},              {1042, "Korean", "Korean"},
  {1043, "Dutch", "Dutch (Netherlands)"},      {1044, "Norwegian", "Norwegian (Bokmal)"},
  {1045, "Polish", "Polish"},                  {1046, "Portuguese", "Portuguese (Brazil)"},
  {1048, "Romanian", "Romanian"},              {1049, "Russian", "Russian"},
  {1050, "Croatian", "Croatian"},              {1051, "Slovak", "Slovak"},
  {1052, "Albanian", "Albanian"},              {1053, "Swedish", "Swedish"},
  {1054, "Thai", "Thai"},                      {1055, "Turkish", "Turkish"},
  {1057, "Indonesian", "Indonesian"},          {1058, "Ukrainian", "Ukrainian"},
  {1060, "Slovenian", "Slovenian"},            {1061, "Estonian", "Estonian"},
  {1062, "Latvian", "Latvian"},                {1063, "Lithuanian", "Lithuanian"},
  {1066, "Vietnamese", "Vietnamese"},          {1069, "Basque", "Basque"},
  {2052, "Chinese", "Chinese (PRC)"},          {2057, "English", "English (United Kingdom)"},
  {3082, "Spanish", "Spanish (International Sort)"},
};
// clang-format on

// ---- environment --------------------------------------------------------

std::mutex gEnvMutex;
// Set only at the end of BuildEnvironment and cleared only by ResetEnvironment. Each public caller
// reads it under gEnvMutex.
bool gEnvReady = false;
// The case-insensitive key order makes "Path" and "PATH" the same entry. GetEnvironmentBlock also
// returns entries in this order.
std::map<std::string, std::string, NoCaseLess> gEnv;

// Runs only through EnsureEnvironment, with gEnvMutex held. Host entries with no "=" or with an
// empty name are skipped. A host name repeated in another case keeps the last value seen.
void BuildEnvironment() {
  gEnv.clear();
  for (char **e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
      continue;
    gEnv[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Without a machine the map holds the host environment alone. It is still marked ready, so the
  // build is not retried until ResetEnvironment.
  std::shared_ptr<MachineRoot> root;
  try {
    root = MachineRoot::Current();
  } catch (const std::exception &) {
    gEnvReady = true;
    return;
  }
  const MachineFacts &f = root->facts();
  // Empty machine values are not written, so a host variable of the same name keeps its value.
  auto set = [](const char *name, const std::string &value) {
    if (!value.empty())
      gEnv[name] = value;
  };
  set("SystemDrive", "C:");
  set("SystemRoot", root->WindowsDirectory());
  set("windir", root->WindowsDirectory());
  set("ProgramFiles", root->ProgramFilesDirectory(false));
  set("CommonProgramFiles", root->CommonFilesDirectory(false));
  // On a 64-bit machine the process is presented as 32-bit. PROCESSOR_ARCHITECTURE becomes "x86",
  // the native architecture goes to PROCESSOR_ARCHITEW6432, and ProgramW6432 gets the native
  // folder (true).
  if (f.windows64) {
    set("ProgramFiles(x86)", root->ProgramFilesDirectory(false));
    set("CommonProgramFiles(x86)", root->CommonFilesDirectory(false));
    set("ProgramW6432", root->ProgramFilesDirectory(true));
    set("CommonProgramW6432", root->CommonFilesDirectory(true));
    set("PROCESSOR_ARCHITEW6432", f.architecture);
    set("PROCESSOR_ARCHITECTURE", "x86");
  } else {
    set("PROCESSOR_ARCHITECTURE", f.architecture == "X86" ? "x86" : f.architecture);
  }
  set("TEMP", root->TempDirectory());
  set("TMP", root->TempDirectory());
  if (f.ntFamily) {
    set("USERPROFILE", root->UserProfileDirectory());
    set("APPDATA", root->SpecialFolder(CSIDL_APPDATA));
    // Version 6 and later add LOCALAPPDATA, ProgramData and PUBLIC, where PUBLIC is the profiles
    // folder plus "\\Public".
    if (f.major >= 6) {
      set("LOCALAPPDATA", root->SpecialFolder(CSIDL_LOCAL_APPDATA));
      set("ProgramData", root->AllUsersDirectory());
      set("PUBLIC", root->ProfilesDirectory() + "\\Public");
    }
    set("ALLUSERSPROFILE", root->AllUsersDirectory());
    set("OS", "Windows_NT");
    set("ComSpec", root->SystemDirectory() + "\\cmd.exe");
    set("USERDOMAIN", root->ComputerName());
  } else {
    set("ComSpec", root->WindowsDirectory() + "\\COMMAND.COM");
  }
  set("USERNAME", root->UserName());
  set("COMPUTERNAME", root->ComputerName());
  set("PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  // The current folder of drive C:, which Windows keeps in the block under
  // a name that begins with "=".
  if (f.ntFamily)
    set("=C:", "C:\\");
  gEnvReady = true;
}

void EnsureEnvironment() {
  if (!gEnvReady)
    BuildEnvironment();
}

} // namespace

// The fields come from the machine facts. On a non-NT machine the build field packs the version as
// well: major 4, minor 10, build 2222 gives 0x040A08AE. servicePackMajor is taken from the first
// number from 10 down to 1 that appears as text in csdVersion. So "Service Pack 2" gives 2, and a
// string with no such number leaves the default.
OsVersionInfo GetVersionEx() {
  const MachineFacts &f = Root()->facts();
  OsVersionInfo v;
  v.majorVersion = f.major;
  v.minorVersion = f.minor;
  v.platformId = f.ntFamily ? VER_PLATFORM_WIN32_NT : VER_PLATFORM_WIN32_WINDOWS;
  // Windows 9x keeps the version in the high word of the build field.
  v.buildNumber = f.ntFamily ? f.build : ((f.major << 24) | (f.minor << 16) | (f.build & 0xFFFF));
  v.csdVersion = f.csdVersion;
  for (uint16_t n = 10; n >= 1; --n) {
    if (f.csdVersion.find(std::to_string(n)) != std::string::npos) {
      v.servicePackMajor = n;
      break;
    }
  }
  v.productType = f.productType;
  return v;
}

// Starts from the host's sysinfo figures. A nonzero memoryMb in the facts replaces the total, for
// example 512 gives 536870912 bytes, and caps the free amount at that total.
MemoryStatus GlobalMemoryStatus() {
  MemoryStatus m;
  struct sysinfo si;
  if (sysinfo(&si) == 0) {
    m.totalPhys = static_cast<uint64_t>(si.totalram) * si.mem_unit;
    m.availPhys = static_cast<uint64_t>(si.freeram) * si.mem_unit;
  }
  // A machine whose facts name its memory has that much.
  if (const uint64_t mb = Root()->facts().memoryMb) {
    m.totalPhys = mb << 20;
    m.availPhys = std::min(m.availPhys, m.totalPhys);
  }
  return m;
}

// MemTotal in /proc/meminfo is in kB, hence the factor of 1024. A line whose second field is not a
// number stops the read and falls back to sysinfo. The result is 0 when both fail.
uint64_t HostPhysicalMemory() {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  uint64_t value = 0;
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == "MemTotal:")
      return value * 1024;
  }
  struct sysinfo si;
  if (sysinfo(&si) == 0)
    return static_cast<uint64_t>(si.totalram) * si.mem_unit;
  return 0;
}

// Maps the host's effective user to a group. Root is ADMIN; a uid with no passwd entry or uid
// 65534 is GUEST. Membership in sudo, wheel or admin gives ADMIN, adm or staff gives POWER, and
// anything else gives USER.
std::string HostUserGroup() {
  const uid_t uid = ::geteuid();
  if (uid == 0)
    return "ADMIN";
  const passwd *pw = ::getpwuid(uid);
  if (!pw || uid == 65534)
    return "GUEST";
  int count = 0;
  ::getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &count);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 1)));
  // If the second call fails, the group list ends up empty and the result is USER.
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0)
    count = 0;
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  bool power = false;
  for (gid_t gid : groups) {
    const group *g = ::getgrgid(gid);
    if (!g || !g->gr_name)
      continue;
    const std::string name = g->gr_name;
    if (name == "sudo" || name == "wheel" || name == "admin")
      return "ADMIN";
    if (name == "adm" || name == "staff")
      power = true;
  }
  return power ? "POWER" : "USER";
}

namespace {
// Returns the first line with trailing spaces and newlines removed. A missing or unreadable file
// gives "".
std::string FirstLine(const char *file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
    line.pop_back();
  return line;
}
} // namespace

// Reads the DMI vendor and product files. When they cannot be read, both flags stay false.
Hypervisor HostHypervisor() {
  const std::string vendor = FirstLine("/sys/class/dmi/id/sys_vendor");
  const std::string product = FirstLine("/sys/class/dmi/id/product_name");
  Hypervisor h;
  h.vmware = vendor.rfind("VMware", 0) == 0;
  h.virtualPc = vendor == "Microsoft Corporation" && product == "Virtual Machine";
  return h;
}

// Any four-character machine name shaped like "i?86", such as i386 or i686, counts as X86. Names
// such as aarch64 give "UNKNOWN".
std::string HostArchitecture() {
  utsname u{};
  if (::uname(&u) != 0)
    return "UNKNOWN";
  const std::string m = u.machine;
  if (m == "x86_64")
    return "AMD64";
  if (m == "ia64")
    return "IA64";
  if (m.size() == 4 && m[0] == 'i' && m[2] == '8' && m[3] == '6')
    return "X86";
  return "UNKNOWN";
}

ScreenInfo GetScreenInfo() {
  const MachineFacts &f = Root()->facts();
  return ScreenInfo{f.screenWidth, f.screenHeight, f.colorDepth, f.dpi};
}

std::string GetUserName() {
  return Root()->UserName();
}
std::string GetComputerName() {
  return Root()->ComputerName();
}
std::string GetUserDomain() {
  // Non-NT machines have no user domain and get "".
  return Root()->facts().ntFamily ? Root()->ComputerName() : std::string();
}
uint16_t GetSystemDefaultLangID() {
  return Root()->facts().languageId;
}
uint16_t GetUserDefaultUILanguage() {
  return Root()->facts().languageId;
}

// A linear search of kLanguages. An id not in the table gives "Language Neutral", while
// LanguageEnglishName gives "" for the same case.
std::string VerLanguageName(uint16_t languageId) {
  for (const auto &l : kLanguages)
    if (l.id == languageId)
      return l.full;
  return "Language Neutral";
}

std::string LanguageEnglishName(uint16_t languageId) {
  for (const auto &l : kLanguages)
    if (l.id == languageId)
      return l.english;
  return {};
}

std::string ProcessorArchitecture() {
  return Root()->facts().architecture;
}
std::string RegisteredOwner() {
  return Root()->facts().owner;
}
std::string RegisteredOrganization() {
  return Root()->facts().organization;
}
std::string InternetExplorerVersion() {
  return Root()->facts().ieVersion;
}
uint32_t WebServerVersion() {
  const MachineFacts &f = Root()->facts();
  // Major and minor are joined as decimal digits, so version 5.1 gives 51.
  return f.iisMajor * 10 + f.iisMinor;
}
bool IsTabletPc() {
  return Root()->facts().tabletPc;
}
bool IsMediaCenter() {
  return Root()->facts().mediaCenter;
}
std::string UserGroup() {
  return EffectiveUserGroup(Root()->facts());
}
std::string EffectiveUserGroup(const MachineFacts &facts) {
  // A user group set in the facts takes precedence over the one derived from the host.
  return facts.userGroup.empty() ? HostUserGroup() : facts.userGroup;
}
bool IsElevated() {
  return Root()->facts().elevated;
}

std::string GetWindowsDirectory() {
  return Root()->WindowsDirectory();
}
std::string GetSystemDirectory() {
  return Root()->SystemDirectory();
}
std::string GetSystemWow64Directory() {
  return Root()->SystemWow64Directory();
}

// TMP is tried first, then TEMP. The machine's temp folder is used when both are empty or the
// value does not map to a host path. The folder is created and the result always ends in a
// backslash.
std::string GetTempPath() {
  std::string temp = GetEnvironmentVariable("TMP").value_or("");
  if (temp.empty())
    temp = GetEnvironmentVariable("TEMP").value_or("");
  if (temp.empty() || !Root()->paths().TryToHost(temp))
    temp = Root()->TempDirectory();
  ForceDirectories(temp);
  if (temp.back() != '\\')
    temp += '\\';
  return temp;
}

std::string HostTempDirectory() {
  // An empty TMPDIR counts as unset.
  const char *t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// The folder is created only when asked to and when the machine names one.
std::string SHGetFolderPath(int csidl, bool create) {
  std::string folder = Root()->SpecialFolder(csidl);
  if (create && !folder.empty())
    ForceDirectories(folder);
  return folder;
}

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  std::lock_guard lock(gEnvMutex);
  EnsureEnvironment();
  auto it = gEnv.find(std::string(name));
  if (it == gEnv.end())
    return std::nullopt;
  return it->second;
}

// A nullopt value removes the name, while an empty string is stored as a present but empty
// variable. Only gEnv changes; the host environment is left as it is.
void SetEnvironmentVariable(std::string_view name, std::optional<std::string_view> value) {
  std::lock_guard lock(gEnvMutex);
  EnsureEnvironment();
  if (value)
    gEnv[std::string(name)] = std::string(*value);
  else
    gEnv.erase(std::string(name));
}

std::vector<std::pair<std::string, std::string>> GetEnvironmentBlock() {
  std::lock_guard lock(gEnvMutex);
  EnsureEnvironment();
  return {gEnv.begin(), gEnv.end()};
}

// Names between percent signs are looked up without regard to case. With B defined and A
// undefined, "%A%B%" becomes "%A", then B's value, then "%". "%%" and an unclosed "%" are copied
// literally.
std::string ExpandEnvironmentStrings(std::string_view text) {
  std::lock_guard lock(gEnvMutex);
  EnsureEnvironment();
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      size_t end = text.find('%', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        auto it = gEnv.find(std::string(text.substr(i + 1, end - i - 1)));
        if (it != gEnv.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
        // Undefined: keep the text and go on after the first "%" only, so
        // that "%A%B%" can still expand B.
      }
    }
    out += text[i++];
  }
  return out;
}

// Clears the map and the ready flag together, so the next access rebuilds from the current host
// environment and machine.
void ResetEnvironment() {
  std::lock_guard lock(gEnvMutex);
  gEnvReady = false;
  gEnv.clear();
}

// Lists the machine's processes first, then the host's. Machine image paths are cut after the last
// backslash or colon, so "C:\\App\\x.exe" gives "x.exe". Without a machine only host processes
// appear. The same name or id can appear in both parts.
std::vector<ProcessEntry> EnumProcesses() {
  std::vector<ProcessEntry> out;
  std::shared_ptr<MachineRoot> root;
  try {
    root = MachineRoot::Current();
  } catch (const std::exception &) {
    // no machine: the host's processes alone
  }
  if (root)
    for (const MachineProcess &p : MachineProcesses(*root)) {
      const size_t cut = p.imagePath.find_last_of("\\:");
      out.push_back(ProcessEntry{p.pid, cut == std::string::npos ? p.imagePath : p.imagePath.substr(cut + 1)});
    }
  for (ProcessEntry &p : EnumHostProcesses())
    out.push_back(std::move(p));
  return out;
}

std::vector<ProcessEntry> EnumHostProcesses() {
  std::vector<ProcessEntry> out;
  DIR *d = ::opendir("/proc");
  if (!d)
    return out;
  while (dirent *e = ::readdir(d)) {
    char *endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    // Only /proc entries whose whole name is a positive decimal number are processes.
    if (!endp || *endp || pid <= 0)
      continue;
    std::string base = "/proc/" + std::string(e->d_name);
    std::string name;
    char buf[4096];
    // readlink does not terminate the buffer, so n bytes form the path. A " (deleted)" suffix is
    // removed before the file name after the last "/" is taken.
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, static_cast<size_t>(n));
      const std::string deleted = " (deleted)";
      if (exe.size() > deleted.size() &&
          exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
      name = exe.substr(exe.rfind('/') + 1);
    } else {
      // Processes of other users: the name the kernel keeps.
      FILE *f = std::fopen((base + "/comm").c_str(), "r");
      if (!f)
        continue;
      // The comm file's text ends in a newline, which is trimmed. Processes whose comm cannot be
      // opened are skipped.
      if (std::fgets(buf, sizeof buf, f))
        name = buf;
      std::fclose(f);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    }
    // A process whose name ends up empty is left out.
    if (!name.empty())
      out.push_back(ProcessEntry{static_cast<uint32_t>(pid), name});
  }
  ::closedir(d);
  return out;
}

// Compares exe names without regard to case, across both machine and host processes.
bool IsProcessRunning(std::string_view exeFileName) {
  for (const auto &p : EnumProcesses())
    if (IEquals(p.exeFile, exeFileName))
      return true;
  return false;
}

uint32_t GetCurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

} // namespace win32
