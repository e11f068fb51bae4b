/*
 * Implements the machine interface on the win32 layer, mostly by forwarding each call to the
 * matching win32 function. Tree removal, file replacement and markers instead map the path to a
 * host path once, through the current MachineRoot, and work on the host from there. When those
 * host calls fail, their errno is turned into a Windows error with SetLastError, so LastErrorText
 * reports them the same way as win32 failures. Registry methods strip trailing backslashes from
 * keys and turn exceptions into false or nullopt. WorkerGuard hands out factories that build one
 * redirection guard per thread.
 */
#include "Setuphost/PlatformMachine.h"

#include <cerrno>
#include <filesystem>

#include "Registry/Registry.h"
#include "Win32/Files.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/System.h"

namespace setuphost {

namespace {

// Any root other than CurrentUser and LocalMachine becomes ClassesRoot.
registry::Root ToRoot(RegRoot root) {
  switch (root) {
  case RegRoot::CurrentUser:
    return registry::Root::CurrentUser;
  case RegRoot::LocalMachine:
    return registry::Root::LocalMachine;
  default:
    return registry::Root::ClassesRoot;
  }
}

// Adds a trailing backslash to a found folder but leaves an empty result empty, so callers such as
// LocalAppDataFolder can detect failure.
std::string Folder(int csidl) {
  std::string f = win32::SHGetFolderPath(csidl, false);
  if (!f.empty() && f.back() != '\\')
    f += '\\';
  return f;
}

// The host path of a folder entry that is replaced or taken over, not
// followed: its folder is mapped, its own name is appended as it stands (so
// a link planted under that name is not looked through).
std::optional<std::filesystem::path> HostOfEntry(const std::string &path) {
  // Returns no path when there is no backslash, when the path ends in one (so the name is empty),
  // or when the name is not a valid Windows name. For example, "C:\a\b.txt" maps "C:\a\" and then
  // appends "b.txt".
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos || cut + 1 >= path.size() || !win32::host::IsWindowsName(path.substr(cut + 1)))
    return std::nullopt;
  auto folder = win32::MachineRoot::Current()->paths().TryToHost(path.substr(0, cut + 1));
  if (!folder)
    return std::nullopt;
  return *folder / path.substr(cut + 1);
}

// Stops at three characters so a drive root such as "C:\" keeps its backslash, while "C:\x\\"
// becomes "C:\x".
std::string NoSlashPath(std::string p) {
  while (p.size() > 3 && p.back() == '\\')
    p.pop_back();
  return p;
}

// Unlike NoSlashPath, this has no minimum length, so every trailing backslash goes.
std::string TrimKey(std::string key) {
  while (!key.empty() && key.back() == '\\')
    key.pop_back();
  return key;
}

} // namespace

std::string TPlatformMachine::ToHost(const std::string &path) const {
  auto host = win32::MachineRoot::Current()->paths().TryToHost(path);
  return host ? host->string() : std::string();
}

bool TPlatformMachine::FileExists(const std::string &path) const {
  return win32::FileExists(path);
}
bool TPlatformMachine::DirectoryExists(const std::string &path) const {
  return win32::DirectoryExists(path);
}
bool TPlatformMachine::ForceDirectories(const std::string &path) {
  return win32::ForceDirectories(path);
}

bool TPlatformMachine::CopyFile(const std::string &from, const std::string &to) {
  // Only after a failed first copy are the target's attributes cleared and the copy tried once
  // more. On success the copy is left with normal attributes, and the result is whether setting
  // them worked.
  if (!win32::CopyFile(from, to, false)) {
    // a read-only copy left by an earlier run is replaced
    win32::SetFileAttributes(to, win32::FILE_ATTRIBUTE_NORMAL);
    if (!win32::CopyFile(from, to, false))
      return false;
  }
  return win32::SetFileAttributes(to, win32::FILE_ATTRIBUTE_NORMAL);
}

bool TPlatformMachine::DeleteFile(const std::string &path) {
  return win32::DeleteFile(path);
}

bool TPlatformMachine::RemoveTree(const std::string &path) {
  std::string folder = path;
  // Same trimming as NoSlashPath, so the root "C:\" stays whole.
  while (folder.size() > 3 && folder.back() == '\\')
    folder.pop_back();
  // Mapped once; below it the tree is walked on the host, so that entries
  // whose names no Windows path can express go too, and links go by
  // themselves without being followed.
  auto host = win32::MachineRoot::Current()->paths().TryToHost(folder);
  if (!host) {
    win32::SetLastError(win32::ERROR_INVALID_NAME);
    return false;
  }
  int err = 0;
  if (win32::host::RemoveTree(*host, &err))
    return true;
  // ENOENT maps to path not found; every other failure is reported as access denied.
  win32::SetLastError(err == ENOENT ? win32::ERROR_PATH_NOT_FOUND : win32::ERROR_ACCESS_DENIED);
  return false;
}

IMachine::TCreateResult TPlatformMachine::CreateFolder(const std::string &path) {
  if (win32::CreateDirectory(NoSlashPath(path)))
    return TCreateResult::Created;
  // Telling an existing folder apart from a failure lets callers treat an existing folder as not
  // an error.
  return win32::GetLastError() == win32::ERROR_ALREADY_EXISTS ? TCreateResult::Exists : TCreateResult::Failed;
}

namespace {
// Same rule as NoSlashPath: trailing backslashes are removed down to three characters.
std::string NoSlash(std::string p) {
  while (p.size() > 3 && p.back() == '\\')
    p.pop_back();
  return p;
}
} // namespace

bool TPlatformMachine::MoveFolder(const std::string &from, const std::string &to) {
  const std::string target = NoSlash(to);
  const size_t cut = target.find_last_of('\\');
  // The parent of the target is created first; that step's result is not checked, and only the
  // move's result is returned.
  if (cut != std::string::npos)
    win32::ForceDirectories(target.substr(0, cut));
  return win32::MoveFile(NoSlash(from), target, false);
}

bool TPlatformMachine::IsOnFixedDrive(const std::string &path) const {
  // Only drive-letter paths are tested, with "D:" turned into "D:\" for GetDriveType.
  if (path.size() >= 2 && path[1] == ':')
    return win32::GetDriveType(path.substr(0, 2) + "\\") == win32::DRIVE_FIXED;
  return false; // UNC paths are network paths
}

bool TPlatformMachine::RemoveEmptyFolder(const std::string &path) {
  return win32::RemoveDirectory(NoSlash(path));
}

std::optional<std::string> TPlatformMachine::ReadFile(const std::string &path) const {
  return win32::ReadFileText(path);
}

std::optional<std::string> TPlatformMachine::ReadFileHead(const std::string &path, size_t maxBytes) const {
  return win32::ReadFileHead(path, maxBytes);
}

bool TPlatformMachine::WriteFile(const std::string &path, const std::string &data) {
  return win32::WriteFileText(path, data);
}

bool TPlatformMachine::ReplaceFile(const std::string &path, const std::string &data) {
  auto host = HostOfEntry(path);
  if (!host) {
    win32::SetLastError(win32::ERROR_INVALID_NAME);
    return false;
  }
  int err = 0;
  if (win32::host::ReplaceFile(*host, data, &err))
    return true;
  // ENOENT maps to path not found and ENOSPC to disk full; anything else is reported as access
  // denied.
  win32::SetLastError(err == ENOENT ? win32::ERROR_PATH_NOT_FOUND
                      : err == ENOSPC ? win32::ERROR_DISK_FULL
                                      : win32::ERROR_ACCESS_DENIED);
  return false;
}

std::shared_ptr<IHeldMarker> TPlatformMachine::AcquireMarker(const std::string &path, bool &heldElsewhere) {
  // Cleared first, so a path that cannot be mapped reports false rather than whatever the caller
  // passed in.
  heldElsewhere = false;
  auto host = HostOfEntry(path);
  if (!host) {
    win32::SetLastError(win32::ERROR_INVALID_NAME);
    return nullptr;
  }
  int err = 0;
  auto marker = AcquireHostMarker(host->string(), heldElsewhere, err);
  if (!marker)
    win32::SetLastError(heldElsewhere ? win32::ERROR_ALREADY_EXISTS : win32::ERROR_ACCESS_DENIED);
  return marker;
}

std::string TPlatformMachine::LastErrorText() const {
  return win32::ErrorText(win32::GetLastError());
}

std::vector<std::string> TPlatformMachine::ListFiles(const std::string &folder,
                                                     const std::string &mask) const {
  std::vector<std::string> names;
  std::string f = folder;
  if (!f.empty() && f.back() != '\\')
    f += '\\';
  // The mask is appended after the folder has its backslash; directory entries are skipped and
  // only bare names are returned.
  for (const win32::FindData &entry : win32::FindFiles(f + mask))
    if (!(entry.attributes & win32::FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(entry.name);
  return names;
}

std::string TPlatformMachine::TempPath() const {
  return win32::GetTempPath();
}
std::string TPlatformMachine::ProgramFilesFolder() const {
  return Folder(win32::CSIDL_PROGRAM_FILES);
}
std::string TPlatformMachine::DocumentsFolder() const {
  return Folder(win32::CSIDL_PERSONAL);
}
std::string TPlatformMachine::CommonAppDataFolder() const {
  return Folder(win32::CSIDL_COMMON_APPDATA);
}
std::string TPlatformMachine::LocalAppDataFolder() const {
  std::string f = Folder(win32::CSIDL_LOCAL_APPDATA);
  // Falls back to the roaming application-data folder when the local one cannot be found.
  return f.empty() ? Folder(win32::CSIDL_APPDATA) : f;
}

bool TPlatformMachine::IsAdministrator() const {
  const win32::OsVersionInfo v = win32::GetVersionEx();
  // Non-NT platforms always count as administrator.
  if (v.platformId != win32::VER_PLATFORM_WIN32_NT)
    return true;
  // On NT the user must be in the "ADMIN" group, and from major version 6 up the process must also
  // be elevated.
  return win32::UserGroup() == "ADMIN" && (v.majorVersion < 6 || win32::IsElevated());
}

std::string TPlatformMachine::UserLanguageName() const {
  std::string name = win32::LanguageEnglishName(win32::GetUserDefaultUILanguage());
  // Falls back to "English" when the UI language has no English name.
  return name.empty() ? "English" : name;
}

std::optional<std::string> TPlatformMachine::ReadRegistryString(RegRoot root, const std::string &key,
                                                                const std::string &name) const {
  // Both a missing value and any exception from the registry give nullopt.
  try {
    auto value = win32::MachineRoot::Current()->registry().ReadValue(ToRoot(root), TrimKey(key), name);
    if (!value)
      return std::nullopt;
    return value->AsString();
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

namespace {
// Writes one value, creating the key; false when the registry refused it.
bool WriteRegistryValue(registry::Root root, const std::string &key, const std::string &name,
                        const registry::Value &value) {
  try {
    win32::MachineRoot::Current()->registry().WriteValue(root, TrimKey(key), name, value);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}
} // namespace

bool TPlatformMachine::WriteRegistryString(RegRoot root, const std::string &key, const std::string &name,
                                           const std::string &value) {
  return WriteRegistryValue(ToRoot(root), key, name, registry::Value::String(value));
}

bool TPlatformMachine::DeleteRegistryValue(RegRoot root, const std::string &key, const std::string &name) {
  try {
    auto k = win32::MachineRoot::Current()->registry().OpenKey(ToRoot(root), TrimKey(key));
    // False when the key cannot be opened or the value cannot be deleted.
    return k && k->DeleteValue(name);
  } catch (const std::exception &) {
    return false;
  }
}

bool TPlatformMachine::WriteRegistryDword(RegRoot root, const std::string &key, const std::string &name,
                                          uint32_t value) {
  return WriteRegistryValue(ToRoot(root), key, name, registry::Value::Dword(value));
}

std::pair<uint32_t, uint32_t> TPlatformMachine::WindowsVersion() const {
  const win32::OsVersionInfo v = win32::GetVersionEx();
  return {v.majorVersion, v.minorVersion};
}

void TPlatformMachine::RequestReboot() {
  // The emulated machine records the request; nothing on the host restarts.
  ++RebootRequests;
  WriteRegistryValue(registry::Root::LocalMachine, "SYSTEM\\Setup\\Velmora", "RebootRequested",
                     registry::Value::Dword(1));
}

void TPlatformMachine::Set64BitMode(const std::string &word) {
  win32::Set64BitMode(word);
}
uint32_t TPlatformMachine::ComputeViewFlag() {
  return win32::ComputeViewFlag();
}
uint32_t TPlatformMachine::ResetViewFlag() {
  return win32::ResetViewFlag();
}
uint32_t TPlatformMachine::ViewFlag() const {
  return win32::ViewFlag();
}
void TPlatformMachine::EnterGuard() {
  win32::EnterGuard();
}
void TPlatformMachine::LeaveGuard() {
  win32::LeaveGuard();
}

namespace {
// Redirection off for the thread that makes it, whatever the mode; back to
// what it was on release.
struct TAlwaysNativeGuard {
  void *Old = nullptr;
  // Runs when the guard is constructed: Old receives the previous redirection state, and Disabled
  // records whether turning redirection off worked.
  bool Disabled = win32::Wow64DisableWow64FsRedirection(&Old);
  ~TAlwaysNativeGuard() {
    // The old state is restored only if disabling succeeded, since Old is only filled in then.
    if (Disabled)
      win32::Wow64RevertWow64FsRedirection(Old);
  }
};
} // namespace

// Each call of a returned factory makes a new guard in a shared_ptr, so the guard's destructor
// runs when its last holder drops it. With always set, the guard turns redirection off whatever
// the mode.
TThreadGuardFactory TPlatformMachine::WorkerGuard(bool always) const {
  if (always)
    return []() -> TThreadGuard { return std::make_shared<TAlwaysNativeGuard>(); };
  return []() -> TThreadGuard { return std::make_shared<win32::TWorkerGuard>(); };
}

} // namespace setuphost
