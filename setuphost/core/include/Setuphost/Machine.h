// What the engine core needs of the machine it installs on, in four narrow
// interfaces that mirror the machine layer:
//   IFiles        files and folders by the engine's own (Windows) paths
//   IRegistry     registry values by root (registry::Root), key, name and an
//                 access mask that carries the view bits
//   IFacts        facts about the system, its special folders and users
//   IRedirection  the 64-bit mode, the registry view flag and the
//                 file-system redirection guard
// Every operation that can fail answers a TStatus or a TResult (Status.h);
// nothing throws across these interfaces. TPlatformMachine
// (PlatformMachine.h) implements them on a machine root of the platform
// layer, which it is given explicitly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Registry/Registry.h"
#include "Setuphost/Status.h"
#include "Setuphost/Termination.h"
#include "Setuphost/VersionText.h"

namespace setuphost {

// Held by a worker thread while it works for a command; made and released on
// that thread (file-system redirection is a per-thread setting).
using TThreadGuard = std::shared_ptr<void>;
// Makes the guard on the calling (worker) thread. It must not refer to the
// machine object: a worker that was given up may outlive it.
using TThreadGuardFactory = std::function<TThreadGuard()>;

// Drive types as the system reports them.
enum class EDriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

// Space of a volume in bytes.
struct TDiskSpace {
  uint64_t FreeToUser = 0; // free bytes available to the current user
  uint64_t Total = 0;
};

// One entry of a folder listing, in the order the file system lists them.
struct TFolderEntry {
  std::string Name;
  bool Folder = false;  // a folder, or a link to one
  bool Link = false;    // a symbolic link, listed as itself
  bool Matches = false; // the name (long or 8.3) matches the listing's mask
};
// The entries of a folder (a Windows path) and whether each matches mask;
// a failure when the folder cannot be read.
using TFolderLister =
    std::function<TResult<std::vector<TFolderEntry>>(const std::string &folder, const std::string &mask)>;

class IFiles {
public:
  virtual ~IFiles() = default;

  // The host path behind an engine path (for dlopen, the archive library and
  // the setup log).
  virtual TResult<std::string> ToHost(const std::string &path) const = 0;
  virtual bool FileExists(const std::string &path) const = 0;
  virtual bool DirectoryExists(const std::string &path) const = 0;
  // A folder with every missing parent; ok when it exists afterwards.
  virtual TStatus ForceDirectories(const std::string &path) = 0;
  // Creates one folder whose parent exists. AlreadyExists when something (a
  // folder, a file, a link) already has the name: the caller then knows the
  // folder is not its own.
  virtual TStatus CreateFolder(const std::string &path) = 0;
  // Copies a file over an existing one (a read-only copy is replaced too);
  // the copy is left with normal attributes.
  virtual TStatus CopyFile(const std::string &from, const std::string &to) = 0;
  virtual TStatus DeleteFile(const std::string &path) = 0;
  // Empties and removes a folder tree; read-only files are made writable.
  // Links in it go by themselves, never followed; entries whose names no
  // Windows path can express go too.
  virtual TStatus RemoveTree(const std::string &path) = 0;
  // Moves a folder with its contents (the target's parent is created).
  virtual TStatus MoveFolder(const std::string &from, const std::string &to) = 0;
  // Removes a folder only when it is empty.
  virtual TStatus RemoveEmptyFolder(const std::string &path) = 0;
  // The type of the drive the path lies on (a UNC path is remote).
  virtual EDriveType DriveType(const std::string &path) const = 0;
  // A regular file whole; a failure for a missing file, a folder, a pipe or
  // device (never opened) or a file too large to read whole.
  virtual TResult<std::string> ReadFile(const std::string &path) const = 0;
  // At most the first maxBytes of a regular file.
  virtual TResult<std::string> ReadFileHead(const std::string &path, size_t maxBytes) const = 0;
  virtual TStatus WriteFile(const std::string &path, const std::string &data) = 0;
  // Puts data in path's place as a new file, written under a private name
  // beside it and renamed there: a link in the way is replaced, not followed,
  // and another process that has the old file open keeps the old one.
  virtual TStatus ReplaceFile(const std::string &path, const std::string &data) = 0;
  // Takes the instance marker file at path for this process: Busy while a
  // running process holds it. A marker left by a process that has ended is
  // taken over. The marker's file goes when it is released.
  virtual TResult<std::shared_ptr<IHeldMarker>> AcquireMarker(const std::string &path) = 0;
  // File names (no folders) in a folder matching a mask with "*" and "?",
  // as the system matches masks; sorted without regard to case.
  virtual std::vector<std::string> ListFiles(const std::string &folder, const std::string &mask) const = 0;
  // Short (8.3) form of an existing path; empty when it does not exist.
  virtual std::string ShortPathName(const std::string &path) const = 0;
  // Long form of an existing path, each component as the file system keeps
  // it; empty when it does not exist.
  virtual std::string LongPathName(const std::string &path) const = 0;
  // Creates an empty file that must not exist yet: AlreadyExists when
  // anything (a file, a folder, a link) has the name; a link is never
  // followed.
  virtual TStatus CreateNewFile(const std::string &path) = 0;

  // The file and text-file commands.
  // Space of the host file system behind the path's drive.
  virtual TResult<TDiskSpace> DiskSpace(const std::string &path) const = 0;
  // Lists folders; a worker thread may keep the lister (it holds the
  // machine root, not this object).
  virtual TFolderLister FolderLister() const = 0;
  // Attributes back to normal; a link is left as it is.
  virtual TStatus SetNormalAttributes(const std::string &path) = 0;
  // The value of key in section of an INI file (the system's profile-string
  // reader, empty default), at most bufferSize - 1 characters; empty when
  // the file, section or key is missing.
  virtual std::string IniString(const std::string &file, const std::string &section, const std::string &key,
                                uint32_t bufferSize) const = 0;
  // The lines of a text file in the code page.
  virtual TResult<std::vector<std::string>> ReadTextLines(const std::string &path) const = 0;
  // Adds lines at the top or the end of a text file (a missing one is
  // created), in the file's own encoding, every line ending in CR LF.
  virtual TStatus AddTextLines(const std::string &path, const std::vector<std::string> &lines, bool atTop) = 0;
  // The file version of a file's version resource; WrongType for a file
  // without version information, FileNotFound when there is no such file.
  virtual TResult<TVersion> FileVersion(const std::string &path) const = 0;
};

// True when the path lies on a fixed (not removable, optical or network) drive.
inline bool IsOnFixedDrive(const IFiles &files, const std::string &path) {
  return files.DriveType(path) == EDriveType::Fixed;
}

class IRegistry {
public:
  virtual ~IRegistry() = default;
  // One value of a key opened with access (KEY_READ and view bits): NoKey
  // when the key cannot be opened, NoValue when it has no such value,
  // Damaged when the store cannot be read.
  virtual TResult<registry::Value> ReadValue(registry::Root root, const std::string &key,
                                             const std::string &name, uint32_t access) const = 0;
  // Writes a value, creating the key and its parents.
  virtual TStatus WriteValue(registry::Root root, const std::string &key, const std::string &name,
                             const registry::Value &value, uint32_t access) = 0;
  // NoKey or NoValue when there was nothing to delete.
  virtual TStatus DeleteValue(registry::Root root, const std::string &key, const std::string &name,
                              uint32_t access) = 0;
};

// The text of a string value (REG_SZ or REG_EXPAND_SZ); nothing when the key
// or value is missing or holds another type.
std::optional<std::string> ReadRegistryString(const IRegistry &registry, registry::Root root,
                                              const std::string &key, const std::string &name,
                                              uint32_t access = registry::KEY_READ);
TStatus WriteRegistryString(IRegistry &registry, registry::Root root, const std::string &key,
                            const std::string &name, const std::string &value,
                            uint32_t access = registry::KEY_WRITE);

// The version facts of the system's version query.
struct TWindowsVersion {
  bool NtFamily = true;
  uint32_t Major = 0, Minor = 0, Build = 0;
  std::string CsdVersion; // "Service Pack 1"
  uint32_t ServicePack = 0;
  bool Server = false;
  // Major and minor at least major.minor.
  bool AtLeast(uint32_t major, uint32_t minor) const {
    return Major > major || (Major == major && Minor >= minor);
  }
};

// The user's strongest local group, as the token's memberships answer it.
enum class EUserGroup { Admin, Power, User, Guest, None };

// Facts of the system beyond its version: what "Get System Settings" asks.
struct TSystemFacts {
  uint64_t TotalMemory = 0; // physical memory in bytes
  uint32_t ScreenWidth = 0, ScreenHeight = 0, ColorDepth = 0;
  std::optional<uint32_t> Dpi; // horizontal dots per inch; empty when unknown
  std::string UserName, ComputerName, Domain;
  // Membership of the thread's or process's token (on Vista and later the
  // Administrators membership of a token that is not elevated does not
  // count).
  bool InAdministrators = false;
  EUserGroup Group = EUserGroup::None;
  bool Elevated = false;
  bool TabletPc = false, MediaCenter = false;
  std::string ProcessorArchitecture; // "X86", "IA64", "AMD64" or "UNKNOWN"
  bool VMware = false, VirtualPc = false;
  // The user name of the local web server's anonymous access; empty without
  // a web server.
  std::string WebAnonymousUser;
};

// A service of the machine's service table and its current state.
enum class EServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Shell folders by their CSIDL numbers.
namespace csidl {
inline constexpr int Desktop = 0;
inline constexpr int Programs = 2;
inline constexpr int Personal = 5;
inline constexpr int Favorites = 6;
inline constexpr int Startup = 7;
inline constexpr int Recent = 8;
inline constexpr int SendTo = 9;
inline constexpr int StartMenu = 11;
inline constexpr int MyMusic = 13;
inline constexpr int MyVideo = 14;
inline constexpr int NetHood = 19;
inline constexpr int Fonts = 20;
inline constexpr int Templates = 21;
inline constexpr int CommonStartMenu = 22;
inline constexpr int CommonPrograms = 23;
inline constexpr int CommonStartup = 24;
inline constexpr int CommonDesktop = 25;
inline constexpr int AppData = 26;
inline constexpr int PrintHood = 27;
inline constexpr int LocalAppData = 28;
inline constexpr int CommonFavorites = 31;
inline constexpr int InternetCache = 32;
inline constexpr int Cookies = 33;
inline constexpr int CommonAppData = 35;
inline constexpr int ProgramFiles = 38;
inline constexpr int MyPictures = 39;
inline constexpr int Profile = 40;
inline constexpr int ProgramFilesCommon = 43;
inline constexpr int CommonDocuments = 46;
inline constexpr int CommonAdminTools = 47;
inline constexpr int AdminTools = 48;
inline constexpr int CommonMusic = 53;
inline constexpr int CommonPictures = 54;
inline constexpr int CommonVideo = 55;
inline constexpr int CdBurnArea = 59;
inline constexpr int Profiles = 62;
} // namespace csidl

class IFacts {
public:
  virtual ~IFacts() = default;
  virtual TWindowsVersion Version() const = 0;
  // 64-bit Windows: the engine, a 32-bit program, runs under WOW64.
  virtual bool Windows64() const = 0;
  // The user is an administrator (NT: a member of Administrators and, from
  // Vista on, elevated; Windows 9x: always).
  virtual bool IsAdministrator() const = 0;
  // English name of the user's default UI language ("English", "German").
  virtual std::string UserLanguageName() const = 0;
  // The temporary folder, with a trailing "\".
  virtual std::string TempPath() const = 0;
  // A shell folder by its CSIDL number, with a trailing "\"; empty when the
  // system has none.
  virtual std::string SpecialFolder(int csidl) const = 0;
  // Asks the system to restart.
  virtual void RequestReboot() = 0;
  virtual TSystemFacts System() const = 0;
  // The Windows folder, the system folder and (64-bit Windows) the 32-bit
  // system folder, each with a trailing "\"; the last is empty on 32-bit
  // Windows.
  virtual std::string WindowsFolder() const = 0;
  virtual std::string SystemFolder() const = 0;
  virtual std::string SystemWow64Folder() const = 0;
  // The system's name of a language identifier ("English (United States)").
  virtual std::string LanguageName(uint16_t languageId) const = 0;
  // The first CD-ROM drive from A to Z as "D:\"; empty when there is none.
  virtual std::string FirstCdRomDrive() const = 0;
  // The process's environment: the system's expansion of %NAME% references
  // (undefined names stay as written), and the whole block in its order.
  virtual std::string ExpandEnvironment(const std::string &text) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> EnvironmentBlock() const = 0;
  // A running process whose executable file name (without folder) equals
  // the name, ignoring ASCII case.
  virtual bool ProcessRunning(const std::string &exeFileName) const = 0;
  // The current state of a service of a computer's service control manager
  // (empty computer: this one); empty when the manager cannot be reached or
  // has no such service.
  virtual std::optional<EServiceState> ServiceState(const std::string &computer,
                                                    const std::string &service) const = 0;
};

// The engine-wide 64-bit mode ("Win32" at the start of every run).
enum class EPlatformMode { Win32, X64, Ia64 };
const char *PlatformModeWord(EPlatformMode mode);
// The mode of a word in any case ("x64", "IA64"); nothing for another word.
std::optional<EPlatformMode> ParsePlatformMode(std::string_view word);

class IRedirection {
public:
  virtual ~IRedirection() = default;
  virtual void SetMode(EPlatformMode mode) = 0;
  virtual EPlatformMode Mode() const = 0;
  // Sets the registry view flag from the mode (0 when not under WOW64,
  // KEY_WOW64_32KEY in mode Win32, KEY_WOW64_64KEY otherwise).
  virtual uint32_t ComputeViewFlag() = 0;
  // Sets the flag back to its "Win32" value.
  virtual uint32_t ResetViewFlag() = 0;
  virtual uint32_t ViewFlag() const = 0;
  // Guard of the main thread: redirection off while entered (64-bit Windows,
  // mode not "Win32"). Enter and leave on the same thread.
  virtual void EnterGuard() = 0;
  virtual void LeaveGuard() = 0;
  // Guard for a worker thread under the same conditions; with always set the
  // worker switches redirection off on 64-bit Windows whatever the mode.
  virtual TThreadGuardFactory WorkerGuard(bool always) const = 0;
};

// The redirection guard and the registry view flag around a command, as
// asked: entered (guard first) on construction and left on every way out,
// the view flag back to its "Win32" value.
class TRedirectionScope {
public:
  TRedirectionScope(IRedirection &redirection, bool guard, bool view)
      : Redirection_(redirection), Guard_(guard), View_(view) {
    if (Guard_)
      Redirection_.EnterGuard();
    if (View_)
      Redirection_.ComputeViewFlag();
  }
  ~TRedirectionScope() {
    if (View_)
      Redirection_.ResetViewFlag();
    if (Guard_)
      Redirection_.LeaveGuard();
  }
  TRedirectionScope(const TRedirectionScope &) = delete;
  TRedirectionScope &operator=(const TRedirectionScope &) = delete;

private:
  IRedirection &Redirection_;
  const bool Guard_, View_;
};

// The machine as the core sees it.
struct TMachine {
  IFiles &Files;
  IRegistry &Registry;
  IFacts &Facts;
  IRedirection &Redirection;
};

// Product states of the installer (INSTALLSTATE_*).
enum class EInstallState : int {
  Unknown = -1,
  Advertised = 1,
  Absent = 2,
  Default = 5, // installed for the current context
};

// Installed-product queries of the installer.
class IInstallerQuery {
public:
  virtual ~IInstallerQuery() = default;
  virtual EInstallState ProductState(const std::string &productCode) const = 0;
  // The revision (package) code of the installed product; empty when unknown.
  virtual std::string ProductRevision(const std::string &productCode) const = 0;
};

// Reads the product registration from the machine's registry: the product is
// installed when key::Uninstall + product code carries a "PackageCode" value
// (its revision).
class TRegistryInstallerQuery : public IInstallerQuery {
public:
  explicit TRegistryInstallerQuery(const IRegistry &registry) : Registry_(registry) {}
  EInstallState ProductState(const std::string &productCode) const override;
  std::string ProductRevision(const std::string &productCode) const override;
  static std::string RegistrationKey(const std::string &productCode);

private:
  const IRegistry &Registry_;
};

} // namespace setuphost
