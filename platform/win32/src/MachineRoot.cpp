/*
 * Creates, opens and describes a machine root: a host folder holding machine.ini with the facts,
 * registry.db, and the folders that stand for Windows drives. Create builds a new root in a
 * sibling folder: facts file, drive folders, the usual Windows folders, system files and a seeded
 * registry. It then renames that folder into place. Open reads the facts, opens the registry and
 * builds the PathMapper from the drive list and the Windows folder. Current opens a process-wide
 * root on first use and SetCurrent swaps it, while the remaining methods derive Windows folder
 * paths from the facts, with separate layouts for the 9x family, NT before version 6, and NT 6 and
 * later.
 */
#include "Win32/MachineRoot.h"
#include "ProfileImages.h"
#include "Win32/HostFiles.h"
#include "Win32/Redirection.h"
#include "Win32/System.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace win32 {
namespace {

// Guards gCurrent. Current holds it across OpenOrCreate, so concurrent first calls open the root
// only once.
std::mutex gCurrentMutex;
std::shared_ptr<MachineRoot> gCurrent;

// The facts file is small; anything else in its place (a pipe, a device, a
// huge file) is refused rather than read.
std::string ReadText(const fs::path &file) {
  // err receives the failure code. EFBIG is reported as the 1 MiB size limit, and any other code
  // as its system message.
  int err = 0;
  auto text = host::ReadRegularFile(file, 1 << 20, &err);
  if (!text)
    throw MachineRootError("cannot read " + file.string() + ": " +
                           (err == EFBIG ? std::string("larger than 1 MiB") : std::generic_category().message(err)));
  return *text;
}

// Any failure becomes a MachineRootError carrying the path and the error text that
// host::ReplaceFile reports.
void WriteTextAtomically(const fs::path &file, const std::string &text) {
  int err = 0;
  if (!host::ReplaceFile(file, text, &err))
    throw MachineRootError("cannot write " + file.string() + ": " + std::generic_category().message(err));
}

// Returns false when the check itself fails, so a folder that cannot be read counts as not empty
// and Create refuses it.
bool DirectoryEmpty(const fs::path &dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

// Folds through std::toupper on unsigned char; used to upper-case the computer name.
std::string Upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Seeds the registry with the keys and values a fresh Windows of the
// profile has and that the setup engine reads.
void SeedRegistry(const MachineRoot &root) {
  using registry::Root;
  using registry::Value;
  registry::Store &reg = root.registry();
  const MachineFacts &f = root.facts();
  const bool win64 = f.windows64;
  // native names the 64-bit registry view and wow the 32-bit one, passed as the view argument of
  // each write below.
  const uint32_t native = registry::KEY_WOW64_64KEY, wow = registry::KEY_WOW64_32KEY;
  // Every write below is made inside the one function passed to Transaction.
  reg.Transaction([&] {
    const char *cv = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    // The per-view values are written for the native view, and a second time for the 32-bit view
    // only on 64-bit Windows.
    for (uint32_t view : {native, wow}) {
      if (!win64 && view == wow)
        continue;
      // v64 is true only in the native view of 64-bit Windows. So ProgramFilesDir reads
      // "C:\Program Files (x86)" in the 32-bit view, and "C:\Program Files" on 32-bit Windows.
      bool v64 = win64 && view == native;
      reg.WriteValue(Root::LocalMachine, cv, "ProgramFilesDir",
                     Value::String(root.ProgramFilesDirectory(v64)), view);
      reg.WriteValue(Root::LocalMachine, cv, "CommonFilesDir", Value::String(root.CommonFilesDirectory(v64)),
                     view);
      // On 64-bit Windows both views also get the (x86) values.
      if (win64) {
        reg.WriteValue(Root::LocalMachine, cv, "ProgramFilesDir (x86)",
                       Value::String(root.ProgramFilesDirectory(false)), view);
        reg.WriteValue(Root::LocalMachine, cv, "CommonFilesDir (x86)",
                       Value::String(root.CommonFilesDirectory(false)), view);
      }
      reg.WriteValue(Root::LocalMachine, std::string(cv) + "\\Setup", "BootDir", Value::String("C:\\"), view);
      reg.WriteValue(Root::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer", "Version",
                     Value::String(f.ieVersion), view);
      // Built from major and minor only, e.g. 5 and 1 give "5.1"; the build number goes into its
      // own value.
      const std::string version = std::to_string(f.major) + "." + std::to_string(f.minor);
      // The 9x family keeps owner and version values under the CurrentVersion key written above,
      // and the NT family under the Windows NT key.
      const char *ntcv = f.ntFamily ? "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion" : cv;
      reg.WriteValue(Root::LocalMachine, ntcv, "RegisteredOwner", Value::String(f.owner), view);
      reg.WriteValue(Root::LocalMachine, ntcv, "RegisteredOrganization", Value::String(f.organization), view);
      reg.WriteValue(Root::LocalMachine, ntcv, "CurrentVersion", Value::String(version), view);
      reg.WriteValue(Root::LocalMachine, ntcv, "CurrentBuildNumber", Value::String(std::to_string(f.build)),
                     view);
      reg.WriteValue(Root::LocalMachine, ntcv, "CSDVersion", Value::String(f.csdVersion), view);
      // The IIS version values and wwwroot path are written only when the facts report a web
      // server.
      if (f.hasWebServer()) {
        const char *inet = "SOFTWARE\\Microsoft\\InetStp";
        reg.WriteValue(Root::LocalMachine, inet, "MajorVersion", Value::Dword(f.iisMajor), view);
        reg.WriteValue(Root::LocalMachine, inet, "MinorVersion", Value::Dword(f.iisMinor), view);
        reg.WriteValue(Root::LocalMachine, inet, "PathWWWRoot",
                       Value::ExpandString("%SystemDrive%\\inetpub\\wwwroot"), view);
      }
    }
    // This value and the rest of the function's writes pass no view argument, except the common
    // folders and RunOnce/Uninstall keys, which name native.
    reg.WriteValue(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                   "ComputerName", Value::String(root.ComputerName()));
    reg.WriteValue(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "Default",
                   Value::String([&] {
                     char buf[8];
                     // Formats the language as four lower-case hex digits, so 1033 becomes "0409".
                     std::snprintf(buf, sizeof buf, "%04x", f.languageId);
                     return std::string(buf);
                   }()));
    const char *shell = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    const std::pair<const char *, int> userFolders[] = {
        {"AppData", CSIDL_APPDATA},
        {"Local AppData", CSIDL_LOCAL_APPDATA},
        {"Desktop", CSIDL_DESKTOPDIRECTORY},
        {"Personal", CSIDL_PERSONAL},
        {"Programs", CSIDL_PROGRAMS},
        {"Start Menu", CSIDL_STARTMENU},
        {"Startup", CSIDL_STARTUP},
        {"Favorites", CSIDL_FAVORITES},
        {"SendTo", CSIDL_SENDTO},
        {"Recent", CSIDL_RECENT},
        {"Templates", CSIDL_TEMPLATES},
        {"Fonts", CSIDL_FONTS},
        {"Cache", CSIDL_INTERNET_CACHE},
        {"Cookies", CSIDL_COOKIES},
        {"History", CSIDL_HISTORY},
        {"NetHood", CSIDL_NETHOOD},
        {"PrintHood", CSIDL_PRINTHOOD},
        {"My Music", CSIDL_MYMUSIC},
        {"My Pictures", CSIDL_MYPICTURES},
        {"My Video", CSIDL_MYVIDEO},
    };
    // Folders that SpecialFolder gives as empty for this version, such as My Music on NT 4, get no
    // value.
    for (const auto &[name, csidl] : userFolders) {
      std::string folder = root.SpecialFolder(csidl);
      if (!folder.empty())
        reg.WriteValue(Root::CurrentUser, shell, name, Value::String(folder));
    }
    // Common folders are machine-wide, so they go to LocalMachine in the native view, while the
    // user folders above go to CurrentUser.
    const std::pair<const char *, int> commonFolders[] = {
        {"Common AppData", CSIDL_COMMON_APPDATA},     {"Common Desktop", CSIDL_COMMON_DESKTOPDIRECTORY},
        {"Common Programs", CSIDL_COMMON_PROGRAMS},   {"Common Start Menu", CSIDL_COMMON_STARTMENU},
        {"Common Startup", CSIDL_COMMON_STARTUP},     {"Common Documents", CSIDL_COMMON_DOCUMENTS},
        {"Common Templates", CSIDL_COMMON_TEMPLATES},
    };
    for (const auto &[name, csidl] : commonFolders) {
      std::string folder = root.SpecialFolder(csidl);
      if (!folder.empty())
        reg.WriteValue(Root::LocalMachine, shell, name, Value::String(folder), native);
    }
    reg.WriteValue(Root::CurrentUser, "Environment", "TEMP", Value::String(root.TempDirectory()));
    reg.WriteValue(Root::CurrentUser, "Environment", "TMP", Value::String(root.TempDirectory()));
    reg.CreateKey(Root::ClassesRoot, "Applications");
    reg.CreateKey(Root::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    reg.CreateKey(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", native);
    reg.CreateKey(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", native);
    reg.CreateKey(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  });
}

// Creates the usual folders of a fresh Windows below the drive C: folder.
void CreateFolders(MachineRoot &root) {
  // The scope stays alive for every ToHost call below, including the SysWOW64 and Program Files
  // (x86) folders of 64-bit Windows.
  NativeFileSystemScope native;
  std::vector<std::string> folders = {
      root.WindowsDirectory(),         root.SystemDirectory(), root.ProgramFilesDirectory(true),
      root.CommonFilesDirectory(true), root.TempDirectory(),   root.WindowsDirectory() + "\\Temp"};
  if (root.facts().windows64) {
    folders.push_back(root.SystemWow64Directory());
    folders.push_back(root.ProgramFilesDirectory(false));
    folders.push_back(root.CommonFilesDirectory(false));
  }
  // Special folders that are empty for this version are left out of the list.
  for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS, CSIDL_PERSONAL, CSIDL_STARTUP, CSIDL_STARTMENU,
                    CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_FAVORITES, CSIDL_COMMON_DESKTOPDIRECTORY,
                    CSIDL_COMMON_PROGRAMS, CSIDL_COMMON_STARTUP, CSIDL_COMMON_STARTMENU, CSIDL_COMMON_APPDATA,
                    CSIDL_COMMON_DOCUMENTS, CSIDL_FONTS, CSIDL_SENDTO, CSIDL_RECENT, CSIDL_TEMPLATES}) {
    std::string f = root.SpecialFolder(csidl);
    if (!f.empty())
      folders.push_back(f);
  }
  for (const auto &w : folders) {
    fs::path host = root.paths().ToHost(w);
    std::error_code ec;
    // create_directories makes missing parents and treats folders that already exist as success.
    // Any other error throws, and Create then removes the whole half-built root.
    fs::create_directories(host, ec);
    if (ec)
      throw MachineRootError("cannot create " + host.string() + ": " + ec.message());
  }
}

// Puts the profile's system files with version resources ("winver.exe",
// "shdocvw.dll") into the system folder; on 64-bit Windows the 64-bit images
// into System32 and the 32-bit ones into SysWOW64, as Windows keeps them.
void WriteSystemFiles(MachineRoot &root) {
  NativeFileSystemScope native;
  // Pairs of folder and image bitness. 64-bit Windows gets 64-bit images in the system folder and
  // 32-bit ones in SysWOW64, while 32-bit Windows gets 32-bit images only.
  std::vector<std::pair<std::string, int>> folders;
  if (root.facts().windows64) {
    folders = {{root.SystemDirectory(), 64}, {root.SystemWow64Directory(), 32}};
  } else {
    folders = {{root.SystemDirectory(), 32}};
  }
  for (const auto &[folder, bits] : folders)
    for (const char *file : {"winver.exe", "shdocvw.dll"}) {
      // An empty image means the profile has none for this file and bitness, and the file is
      // skipped.
      const std::string_view image = detail::ProfileImage(root.facts().profile, file, bits);
      if (image.empty())
        continue;
      int err = 0;
      const fs::path host = root.paths().ToHost(folder + "\\" + file);
      if (!host::ReplaceFile(host, std::string(image), &err))
        throw MachineRootError("cannot write " + host.string() + ": " + std::generic_category().message(err));
    }
}

} // namespace

// Checks kEnvironmentVariable first, then an absolute XDG_DATA_HOME, then HOME or the password
// database's home folder. With HOME=/home/a and neither variable set, the result is
// /home/a/.local/share/setuphost/machine. A relative XDG_DATA_HOME is ignored.
fs::path MachineRoot::DefaultLocation() {
  if (const char *env = std::getenv(kEnvironmentVariable); env && *env)
    return fs::path(env);
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "setuphost" / "machine";
  const char *home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd *pw = getpwuid(geteuid()); pw && pw->pw_dir)
      h = pw->pw_dir;
  }
  if (h.empty())
    throw MachineRootError("no home folder for the default machine root; set " +
                           std::string(kEnvironmentVariable));
  return fs::path(h) / ".local" / "share" / "setuphost" / "machine";
}

std::shared_ptr<MachineRoot> MachineRoot::Create(const fs::path &dir, std::string_view profile) {
  auto facts = ProfileFacts(profile);
  // An unknown profile throws before anything is written, and the message lists all known profile
  // names.
  if (!facts) {
    std::string names;
    for (const auto &n : ProfileNames())
      names += (names.empty() ? "" : ", ") + n;
    throw MachineRootError("unknown profile '" + std::string(profile) + "' (profiles: " + names + ")");
  }
  std::error_code ec;
  // A missing or empty folder is accepted; a folder holding anything throws.
  if (fs::exists(dir, ec) && !DirectoryEmpty(dir))
    throw MachineRootError("cannot create a machine root in " + dir.string() + ": the folder is not empty");
  fs::path absolute = fs::absolute(dir, ec);
  if (ec)
    throw MachineRootError("bad folder " + dir.string());
  // Errors here are not checked; a parent that could not be made shows up as the failure to create
  // the building folder below.
  fs::create_directories(absolute.parent_path(), ec);
  // The root is built in a sibling folder and renamed into place, so that a
  // half-made root is never seen and two processes creating the same root
  // end with one of them.
  fs::path building = absolute;
  building += ".building-" + std::to_string(::getpid());
  // Clears any folder of the same name left behind by an earlier run that had the same process id.
  fs::remove_all(building, ec);
  fs::create_directories(building, ec);
  if (ec)
    throw MachineRootError("cannot create " + building.string() + ": " + ec.message());
  try {
    WriteTextAtomically(building / "machine.ini", FormatFacts(*facts));
    // Relative drive folders are made inside the building folder so that they move with the
    // rename. Absolute ones are left as they are.
    for (const auto &[letter, d] : facts->drives) {
      fs::path folder = d.folder;
      if (folder.is_relative()) {
        fs::create_directories(building / folder, ec);
        if (ec)
          throw MachineRootError("cannot create " + (building / folder).string());
      }
    }
    {
      // Opening the building folder gives the path mapping and registry that the steps below write
      // through. The inner block drops this root before the rename.
      auto root = Open(building);
      CreateFolders(*root);
      WriteSystemFiles(*root);
      SeedRegistry(*root);
    }
    // The registry's side files go with the database on rename.
    fs::rename(building, absolute, ec);
    // rename fails when another process has already put a non-empty root at absolute. The catch
    // then removes this building folder, and OpenOrCreate opens the other process's root.
    if (ec)
      throw MachineRootError("cannot create " + absolute.string() + ": " + ec.message());
  } catch (...) {
    // Any failure, thrown here or by a helper, removes the partial building folder before the
    // exception goes on.
    fs::remove_all(building, ec);
    throw;
  }
  // Reopens at the final path, so the returned root's location and mapped paths name absolute
  // rather than the building folder.
  return Open(absolute);
}

std::shared_ptr<MachineRoot> MachineRoot::Open(const fs::path &dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  // Only the presence of machine.ini is checked here; parse errors surface below.
  if (!fs::exists(absolute / "machine.ini", ec))
    throw MachineRootError("no machine root in " + absolute.string() + " (machine.ini missing)");
  auto root = std::shared_ptr<MachineRoot>(new MachineRoot());
  root->location_ = absolute;
  try {
    // facts_ must be set first, because the registry options, PathMapper and WindowsDirectory
    // below all read it.
    root->facts_ = ParseFacts(ReadText(absolute / "machine.ini"));
  } catch (const FactsError &e) {
    // FactsError and registry errors are rethrown as MachineRootError. Parse errors gain the full
    // path of machine.ini.
    throw MachineRootError(std::string(e.what()) + " (" + (absolute / "machine.ini").string() + ")");
  }
  try {
    registry::Store::Options options;
    options.wow64 = root->facts_.windows64;
    root->registry_ = registry::Store::Open(absolute / "registry.db", options);
  } catch (const registry::RegistryError &e) {
    throw MachineRootError(e.what());
  }
  root->paths_ = std::make_unique<PathMapper>(absolute, root->facts_.drives, root->facts_.windows64,
                                              root->WindowsDirectory());
  // Recreates relative drive folders that have gone missing. Errors are ignored here.
  for (const auto &[letter, d] : root->facts_.drives) {
    if (fs::path(d.folder).is_relative())
      fs::create_directories(absolute / d.folder, ec);
  }
  return root;
}

std::shared_ptr<MachineRoot> MachineRoot::OpenOrCreate(const fs::path &dir, std::string_view profile) {
  std::error_code ec;
  // Without machine.ini the folder counts as no root, and Create is tried.
  if (fs::exists(dir / "machine.ini", ec))
    return Open(dir);
  try {
    return Create(dir, profile);
  } catch (const MachineRootError &) {
    // Another process may have made it meanwhile.
    if (fs::exists(dir / "machine.ini", ec))
      return Open(dir);
    // Any other failure of Create goes to the caller unchanged.
    throw;
  }
}

// A failure to open leaves gCurrent empty and propagates, so the next call tries again.
std::shared_ptr<MachineRoot> MachineRoot::Current() {
  std::lock_guard lock(gCurrentMutex);
  if (!gCurrent)
    gCurrent = OpenOrCreate(DefaultLocation());
  return gCurrent;
}

void MachineRoot::SetCurrent(std::shared_ptr<MachineRoot> root) {
  {
    std::lock_guard lock(gCurrentMutex);
    gCurrent = std::move(root);
  }
  // Called after the lock is released, once the new root is in place.
  ResetEnvironment();
}

std::string MachineRoot::WindowsDirectory() const {
  if (facts_.ntFamily && (facts_.major < 5 || (facts_.major == 5 && facts_.minor == 0)))
    return "C:\\WINNT";
  if (facts_.ntFamily && facts_.major >= 6)
    return "C:\\Windows";
  return "C:\\WINDOWS";
}

std::string MachineRoot::SystemDirectory() const {
  // The 9x family gives SYSTEM, NT before 6 gives system32, and NT 6 and later give System32; xp
  // gives C:\WINDOWS\system32.
  if (!facts_.ntFamily)
    return WindowsDirectory() + "\\SYSTEM";
  return WindowsDirectory() + (facts_.major >= 6 ? "\\System32" : "\\system32");
}

std::string MachineRoot::SystemWow64Directory() const {
  // Empty on 32-bit Windows, which has no such folder.
  return facts_.windows64 ? WindowsDirectory() + "\\SysWOW64" : std::string();
}

std::string MachineRoot::ProgramFilesDirectory(bool native64) const {
  // The (x86) folder appears only on 64-bit Windows when the 32-bit view is asked for.
  if (facts_.windows64 && !native64)
    return "C:\\Program Files (x86)";
  return "C:\\Program Files";
}

std::string MachineRoot::CommonFilesDirectory(bool native64) const {
  return ProgramFilesDirectory(native64) + "\\Common Files";
}

std::string MachineRoot::ProfilesDirectory() const {
  if (!facts_.ntFamily)
    return WindowsDirectory() + "\\Profiles";
  if (facts_.major >= 6)
    return "C:\\Users";
  if (facts_.major == 5)
    return "C:\\Documents and Settings";
  return WindowsDirectory() + "\\Profiles";
}

// On the 9x family the Windows folder itself serves as the user profile.
std::string MachineRoot::UserProfileDirectory() const {
  if (!facts_.ntFamily)
    return WindowsDirectory();
  return ProfilesDirectory() + "\\" + UserName();
}

std::string MachineRoot::AllUsersDirectory() const {
  if (!facts_.ntFamily)
    return WindowsDirectory() + "\\All Users";
  if (facts_.major >= 6)
    return "C:\\ProgramData";
  return ProfilesDirectory() + "\\All Users";
}

// On the 9x family, TEMP sits under the Windows folder. On NT it sits under the user profile:
// vista with user "User" gives C:\Users\User\AppData\Local\Temp.
std::string MachineRoot::TempDirectory() const {
  if (!facts_.ntFamily)
    return WindowsDirectory() + "\\TEMP";
  if (facts_.major >= 6)
    return UserProfileDirectory() + "\\AppData\\Local\\Temp";
  return UserProfileDirectory() + "\\Local Settings\\Temp";
}

// Picks one of three layouts by family and major version. A CSIDL that the layout does not list
// falls through to the shared switch at the end. The result is empty for an unknown CSIDL or a
// folder this version lacks, and native64 only matters for the Program Files cases.
std::string MachineRoot::SpecialFolder(int csidl, bool native64) const {
  const std::string win = WindowsDirectory();
  const std::string user = UserProfileDirectory();
  const std::string all = AllUsersDirectory();
  if (facts_.ntFamily && facts_.major >= 6) {
    const std::string roam = user + "\\AppData\\Roaming", local = user + "\\AppData\\Local";
    const std::string pub = ProfilesDirectory() + "\\Public";
    const std::string mw = roam + "\\Microsoft\\Windows", cmw = all + "\\Microsoft\\Windows";
    switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return user + "\\Desktop";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      return pub + "\\Desktop";
    case CSIDL_PROGRAMS:
      return mw + "\\Start Menu\\Programs";
    case CSIDL_COMMON_PROGRAMS:
      return cmw + "\\Start Menu\\Programs";
    case CSIDL_PERSONAL:
      return user + "\\Documents";
    case CSIDL_COMMON_DOCUMENTS:
      return pub + "\\Documents";
    case CSIDL_FAVORITES:
    case CSIDL_COMMON_FAVORITES:
      return user + "\\Favorites";
    case CSIDL_STARTUP:
      return mw + "\\Start Menu\\Programs\\Startup";
    case CSIDL_COMMON_STARTUP:
      return cmw + "\\Start Menu\\Programs\\Startup";
    case CSIDL_RECENT:
      return mw + "\\Recent";
    case CSIDL_SENDTO:
      return mw + "\\SendTo";
    case CSIDL_STARTMENU:
      return mw + "\\Start Menu";
    case CSIDL_COMMON_STARTMENU:
      return cmw + "\\Start Menu";
    case CSIDL_MYMUSIC:
      return user + "\\Music";
    case CSIDL_COMMON_MUSIC:
      return pub + "\\Music";
    case CSIDL_MYVIDEO:
      return user + "\\Videos";
    case CSIDL_COMMON_VIDEO:
      return pub + "\\Videos";
    case CSIDL_MYPICTURES:
      return user + "\\Pictures";
    case CSIDL_COMMON_PICTURES:
      return pub + "\\Pictures";
    case CSIDL_NETHOOD:
      return mw + "\\Network Shortcuts";
    case CSIDL_PRINTHOOD:
      return mw + "\\Printer Shortcuts";
    case CSIDL_TEMPLATES:
      return mw + "\\Templates";
    case CSIDL_COMMON_TEMPLATES:
      return cmw + "\\Templates";
    case CSIDL_APPDATA:
      return roam;
    case CSIDL_LOCAL_APPDATA:
      return local;
    case CSIDL_COMMON_APPDATA:
      return all;
    case CSIDL_INTERNET_CACHE:
      return local + "\\Microsoft\\Windows\\Temporary Internet Files";
    case CSIDL_COOKIES:
      return mw + "\\Cookies";
    case CSIDL_HISTORY:
      return local + "\\Microsoft\\Windows\\History";
    case CSIDL_ADMINTOOLS:
      return mw + "\\Start Menu\\Programs\\Administrative Tools";
    case CSIDL_COMMON_ADMINTOOLS:
      return cmw + "\\Start Menu\\Programs\\Administrative Tools";
    case CSIDL_CDBURN_AREA:
      return local + "\\Microsoft\\Windows\\Burn\\Burn";
    default:
      break;
    }
  } else if (facts_.ntFamily) {
    // NT 4 has no Documents-based media folders and no separate Local Settings application data.
    const bool nt4 = facts_.major < 5;
    const std::string local = user + "\\Local Settings";
    switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return user + "\\Desktop";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      return all + "\\Desktop";
    case CSIDL_PROGRAMS:
      return user + "\\Start Menu\\Programs";
    case CSIDL_COMMON_PROGRAMS:
      return all + "\\Start Menu\\Programs";
    case CSIDL_PERSONAL:
      return user + (nt4 ? "\\Personal" : "\\My Documents");
    case CSIDL_COMMON_DOCUMENTS:
      return nt4 ? std::string() : all + "\\Documents";
    case CSIDL_FAVORITES:
      return user + "\\Favorites";
    case CSIDL_COMMON_FAVORITES:
      return all + "\\Favorites";
    case CSIDL_STARTUP:
      return user + "\\Start Menu\\Programs\\Startup";
    case CSIDL_COMMON_STARTUP:
      return all + "\\Start Menu\\Programs\\Startup";
    case CSIDL_RECENT:
      return user + "\\Recent";
    case CSIDL_SENDTO:
      return user + "\\SendTo";
    case CSIDL_STARTMENU:
      return user + "\\Start Menu";
    case CSIDL_COMMON_STARTMENU:
      return all + "\\Start Menu";
    case CSIDL_MYMUSIC:
      return nt4 ? std::string() : user + "\\My Documents\\My Music";
    case CSIDL_COMMON_MUSIC:
      return nt4 ? std::string() : all + "\\Documents\\My Music";
    case CSIDL_MYVIDEO:
      return nt4 ? std::string() : user + "\\My Documents\\My Videos";
    case CSIDL_COMMON_VIDEO:
      return nt4 ? std::string() : all + "\\Documents\\My Videos";
    case CSIDL_MYPICTURES:
      return nt4 ? std::string() : user + "\\My Documents\\My Pictures";
    case CSIDL_COMMON_PICTURES:
      return nt4 ? std::string() : all + "\\Documents\\My Pictures";
    case CSIDL_NETHOOD:
      return user + "\\NetHood";
    case CSIDL_PRINTHOOD:
      return user + "\\PrintHood";
    case CSIDL_TEMPLATES:
      return user + "\\Templates";
    case CSIDL_COMMON_TEMPLATES:
      return all + "\\Templates";
    case CSIDL_APPDATA:
      return user + "\\Application Data";
    case CSIDL_LOCAL_APPDATA:
      return nt4 ? user + "\\Application Data" : local + "\\Application Data";
    case CSIDL_COMMON_APPDATA:
      return all + "\\Application Data";
    case CSIDL_INTERNET_CACHE:
      return local + "\\Temporary Internet Files";
    case CSIDL_COOKIES:
      return user + "\\Cookies";
    case CSIDL_HISTORY:
      return local + "\\History";
    case CSIDL_ADMINTOOLS:
      return user + "\\Start Menu\\Programs\\Administrative Tools";
    case CSIDL_COMMON_ADMINTOOLS:
      return all + "\\Start Menu\\Programs\\Administrative Tools";
    case CSIDL_CDBURN_AREA:
      // Only NT 5.1 and 5.2 have a CD burning folder here; NT 5.0 and NT 4 give empty.
      return (facts_.major == 5 && facts_.minor >= 1) ? local + "\\Application Data\\Microsoft\\CD Burning"
                                                      : std::string();
    default:
      break;
    }
  } else {
    switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return win + "\\Desktop";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      return all + "\\Desktop";
    case CSIDL_PROGRAMS:
      return win + "\\Start Menu\\Programs";
    case CSIDL_COMMON_PROGRAMS:
      return all + "\\Start Menu\\Programs";
    case CSIDL_PERSONAL:
      return "C:\\My Documents";
    case CSIDL_FAVORITES:
      return win + "\\Favorites";
    case CSIDL_STARTUP:
      return win + "\\Start Menu\\Programs\\StartUp";
    case CSIDL_COMMON_STARTUP:
      return all + "\\Start Menu\\Programs\\StartUp";
    case CSIDL_RECENT:
      return win + "\\Recent";
    case CSIDL_SENDTO:
      return win + "\\SendTo";
    case CSIDL_STARTMENU:
      return win + "\\Start Menu";
    case CSIDL_COMMON_STARTMENU:
      return all + "\\Start Menu";
    case CSIDL_NETHOOD:
      return win + "\\NetHood";
    case CSIDL_PRINTHOOD:
      return win + "\\PrintHood";
    case CSIDL_TEMPLATES:
      return win + "\\ShellNew";
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA:
      return win + "\\Application Data";
    case CSIDL_COMMON_APPDATA:
      return all + "\\Application Data";
    case CSIDL_INTERNET_CACHE:
      return win + "\\Temporary Internet Files";
    case CSIDL_COOKIES:
      return win + "\\Cookies";
    case CSIDL_HISTORY:
      return win + "\\History";
    default:
      break;
    }
  }
  // Reached after a break from any of the three layouts; these folders depend on the Windows and
  // system folders only.
  switch (csidl) {
  case CSIDL_FONTS:
    return win + "\\Fonts";
  case CSIDL_WINDOWS:
    return win;
  case CSIDL_SYSTEM:
    return SystemDirectory();
  case CSIDL_SYSTEMX86:
    // On 32-bit Windows the x86 system folder is the system folder itself.
    return facts_.windows64 ? SystemWow64Directory() : SystemDirectory();
  case CSIDL_PROGRAM_FILES:
    return ProgramFilesDirectory(native64);
  case CSIDL_PROGRAM_FILESX86:
    // The 9x family and NT 4 give empty for the x86 Program Files folders.
    return facts_.ntFamily && facts_.major >= 5 ? ProgramFilesDirectory(false) : std::string();
  case CSIDL_PROGRAM_FILES_COMMON:
    return CommonFilesDirectory(native64);
  case CSIDL_PROGRAM_FILES_COMMONX86:
    return facts_.ntFamily && facts_.major >= 5 ? CommonFilesDirectory(false) : std::string();
  case CSIDL_PROFILE:
    return facts_.ntFamily ? user : std::string();
  case CSIDL_PROFILES:
    return facts_.ntFamily ? ProfilesDirectory() : std::string();
  default:
    return {};
  }
}

std::string MachineRoot::UserName() const {
  // A user name set in the facts is used as written.
  if (!facts_.userName.empty())
    return facts_.userName;
  // The Linux account, when its name can serve as a Windows user name (it
  // also names the profile folder).
  if (passwd *pw = getpwuid(geteuid()); pw && pw->pw_name && IsValidUserName(pw->pw_name))
    return pw->pw_name;
  if (const char *u = std::getenv("USER"); u && IsValidUserName(u))
    return u;
  // Fallback when neither the account nor USER gives a valid name.
  return "User";
}

// Uses the facts value, or else the host name cut at its first dot, with "LOCALHOST" when both are
// empty. The result is upper-cased and cut to 15 characters, so "my-workstation-01.lan" becomes
// "MY-WORKSTATION-". A name taken from the facts is not cut at a dot.
std::string MachineRoot::ComputerName() const {
  std::string name = facts_.computerName;
  if (name.empty()) {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps a NUL at the end even when the host name is
    // truncated.
    if (gethostname(buf, sizeof buf - 1) == 0)
      name = buf;
    auto dot = name.find('.');
    if (dot != std::string::npos)
      name.resize(dot);
  }
  if (name.empty())
    name = "LOCALHOST";
  name = Upper(name);
  if (name.size() > 15)
    name.resize(15);
  return name;
}

} // namespace win32
