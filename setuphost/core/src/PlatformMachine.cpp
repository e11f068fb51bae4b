/*
 * Implements the machine's files, registry, facts and redirection over an emulated Windows machine
 * held in a win32::MachineRoot, which TPlatformMachine hands to all four parts. Most file
 * operations build a win32::FileSystem for the call and turn a false result into a TStatus taken
 * from the thread's last win32 error. Operations that create or replace one entry by name map only
 * its folder, act on the host path directly and report errno through HostError. Registry calls
 * turn exceptions from the emulated registry into Damaged, and redirection calls forward to the
 * win32 layer, using whether the machine is 64-bit Windows.
 */
#include "Setuphost/PlatformMachine.h"
#include "Win32Status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "Setuphost/Text.h"
#include "Win32/Files.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/Services.h"
#include "Win32/System.h"

namespace setuphost {

// The status of the last failed operation of the win32 layer on this thread.
TStatus LastWin32Error(const std::string &what) {
  // Read once at the start, before anything else can overwrite the thread's last error.
  const uint32_t code = win32::GetLastError();
  // Codes with no case stay Failed; the message still carries the error text, so the detail is not
  // lost.
  EError kind = EError::Failed;
  switch (code) {
  case win32::ERROR_FILE_NOT_FOUND:
    kind = EError::FileNotFound;
    break;
  case win32::ERROR_PATH_NOT_FOUND:
    kind = EError::PathNotFound;
    break;
  case win32::ERROR_ACCESS_DENIED:
    kind = EError::AccessDenied;
    break;
  case win32::ERROR_INVALID_NAME:
    kind = EError::InvalidName;
    break;
  case win32::ERROR_ALREADY_EXISTS:
  case win32::ERROR_FILE_EXISTS:
    // Both "already exists" codes collapse into AlreadyExists.
    kind = EError::AlreadyExists;
    break;
  case win32::ERROR_DIR_NOT_EMPTY:
    kind = EError::NotEmpty;
    break;
  case win32::ERROR_DISK_FULL:
    kind = EError::DiskFull;
    break;
  case win32::ERROR_FILE_TOO_LARGE:
    kind = EError::TooLarge;
    break;
  case win32::ERROR_NOT_READY:
    // A device that is not ready is reported as Unsupported rather than Failed.
    kind = EError::Unsupported;
    break;
  default:
    break;
  }
  return TStatus(kind, what + ": " + win32::ErrorText(code));
}

namespace {

// The status of a failed careful operation on a host path (errno).
TStatus HostError(int err, const std::string &what) {
  // errno values with no case stay Failed; the text comes from std::generic_category.
  EError kind = EError::Failed;
  switch (err) {
  case ENOENT:
    kind = EError::FileNotFound;
    break;
  case ENOTDIR:
    kind = EError::PathNotFound;
    break;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
  // EISDIR and EINVAL are reported as AccessDenied, like the permission errors.
  case EINVAL:
    kind = EError::AccessDenied;
    break;
  case EEXIST:
    kind = EError::AlreadyExists;
    break;
  case EWOULDBLOCK:
    kind = EError::Busy;
    break;
  case ENOSPC:
    kind = EError::DiskFull;
    break;
  case EFBIG:
    kind = EError::TooLarge;
    break;
  default:
    break;
  }
  return TStatus(kind, what + ": " + std::generic_category().message(err));
}

TStatus Check(bool ok, const std::string &what) {
  // The last error is read only when ok is false. Building the message in between makes no win32
  // call, so the error still belongs to the failed operation.
  return ok ? TStatus::Success() : LastWin32Error(what);
}

// The host path of a folder entry that is replaced or taken over, not
// followed: its folder is mapped, its own name is appended as it stands (so
// a link planted under that name is not looked through).
std::optional<std::filesystem::path> HostOfEntry(const win32::MachineRoot &root, const std::string &path) {
  // Example: "C:\Data\file.txt" is cut after "C:\Data\", that folder is mapped, and "file.txt" is
  // appended. A path with no backslash, one ending in a backslash, or a final name IsWindowsName
  // rejects gives nullopt.
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos || cut + 1 >= path.size() || !win32::host::IsWindowsName(path.substr(cut + 1)))
    return std::nullopt;
  auto folder = root.paths().TryToHost(path.substr(0, cut + 1));
  if (!folder)
    return std::nullopt;
  return *folder / path.substr(cut + 1);
}

std::string NoSlash(const std::string &p) {
  return wintext::WithoutBackslash(p, 3);
}

// A key as messages name it ("HKEY_LOCAL_MACHINE\SOFTWARE\...").
std::string KeyText(registry::Root root, const std::string &key) {
  return std::string(registry::RootName(root)) + "\\" + key;
}

// Wraps a held host marker for the shared IHeldMarker interface. The mutex keeps concurrent
// Release calls from overlapping; Marker_ is not reset, so each later Release reaches it again.
class THostMarker : public IHeldMarker {
public:
  explicit THostMarker(std::unique_ptr<win32::host::Marker> marker) : Marker_(std::move(marker)) {}
  void Release() override {
    std::lock_guard g(Lock_);
    if (Marker_)
      Marker_->Release();
  }

private:
  std::mutex Lock_;
  std::unique_ptr<win32::host::Marker> Marker_;
};

} // namespace

// ---- files ------------------------------------------------------------------

TResult<std::string> TPlatformFiles::ToHost(const std::string &path) const {
  // A path TryToHost cannot map is InvalidName; no win32 error is consulted.
  auto host = Root_->paths().TryToHost(path);
  if (!host)
    return TStatus(EError::InvalidName, "cannot map " + path);
  return host->string();
}

bool TPlatformFiles::FileExists(const std::string &path) const {
  return win32::FileSystem(Root_).FileExists(path);
}

bool TPlatformFiles::DirectoryExists(const std::string &path) const {
  return win32::FileSystem(Root_).DirectoryExists(path);
}

TStatus TPlatformFiles::ForceDirectories(const std::string &path) {
  return Check(win32::FileSystem(Root_).ForceDirectories(path), "cannot create " + path);
}

TStatus TPlatformFiles::CreateFolder(const std::string &path) {
  return Check(win32::FileSystem(Root_).CreateDirectory(NoSlash(path)), "cannot create " + path);
}

TStatus TPlatformFiles::CopyFile(const std::string &from, const std::string &to) {
  win32::FileSystem fs(Root_);
  // Overwriting is allowed. A first failure is taken to be a read-only target: its attributes are
  // reset and the copy is tried once more. The result of that reset is not checked, because a
  // reset that fails shows up as a failed retry.
  if (!fs.CopyFile(from, to, false)) {
    // a read-only copy left by an earlier run is replaced
    fs.SetFileAttributes(to, win32::FILE_ATTRIBUTE_NORMAL);
    if (!fs.CopyFile(from, to, false))
      return LastWin32Error("cannot copy " + from + " to " + to);
  }
  // The copy is set to normal attributes even when the first attempt succeeds, so it does not keep
  // the source's read-only flag; failing that fails the whole copy.
  return Check(fs.SetFileAttributes(to, win32::FILE_ATTRIBUTE_NORMAL), "cannot copy " + from + " to " + to);
}

TStatus TPlatformFiles::DeleteFile(const std::string &path) {
  return Check(win32::FileSystem(Root_).DeleteFile(path), "cannot delete " + path);
}

TStatus TPlatformFiles::RemoveTree(const std::string &path) {
  // Mapped once; below it the tree is walked on the host, so that entries
  // whose names no Windows path can express go too, and links go by
  // themselves without being followed.
  auto host = Root_->paths().TryToHost(NoSlash(path));
  if (!host)
    return TStatus(EError::InvalidName, "cannot map " + path);
  int err = 0;
  // The host walk fills err only on failure, and HostError maps it.
  if (win32::host::RemoveTree(*host, &err))
    return TStatus::Success();
  return HostError(err, "cannot remove " + path);
}

TStatus TPlatformFiles::MoveFolder(const std::string &from, const std::string &to) {
  win32::FileSystem fs(Root_);
  const std::string target = NoSlash(to);
  // Example: to "C:\A\B\" gives target "C:\A\B", and "C:\A" is created first; a target with no
  // backslash has no parent to create.
  const size_t cut = target.find_last_of('\\');
  if (cut != std::string::npos)
    fs.ForceDirectories(target.substr(0, cut));
  return Check(fs.MoveFile(NoSlash(from), target, false), "cannot move " + from + " to " + to);
}

TStatus TPlatformFiles::RemoveEmptyFolder(const std::string &path) {
  return Check(win32::FileSystem(Root_).RemoveDirectory(NoSlash(path)), "cannot remove " + path);
}

EDriveType TPlatformFiles::DriveType(const std::string &path) const {
  // Example: "D:\x" queries "D:\". The returned number is cast straight into EDriveType, so the
  // two sets of values must agree.
  if (path.size() >= 2 && path[1] == ':')
    return EDriveType(win32::FileSystem(Root_).GetDriveType(path.substr(0, 2) + "\\"));
  // A UNC path such as "\\server\share" is Remote without any query; every other form, relative
  // paths included, is NoRootDir.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\')
    return EDriveType::Remote;
  return EDriveType::NoRootDir;
}

TResult<std::string> TPlatformFiles::ReadFile(const std::string &path) const {
  auto text = win32::FileSystem(Root_).ReadFileText(path);
  if (!text)
    return LastWin32Error("cannot read " + path);
  return std::move(*text);
}

TResult<std::string> TPlatformFiles::ReadFileHead(const std::string &path, size_t maxBytes) const {
  auto text = win32::FileSystem(Root_).ReadFileHead(path, maxBytes);
  if (!text)
    return LastWin32Error("cannot read " + path);
  return std::move(*text);
}

TStatus TPlatformFiles::WriteFile(const std::string &path, const std::string &data) {
  return Check(win32::FileSystem(Root_).WriteFileText(path, data), "cannot write " + path);
}

TStatus TPlatformFiles::ReplaceFile(const std::string &path, const std::string &data) {
  // The entry's own name is not followed, so whatever sits under that name is replaced rather than
  // written through.
  auto host = HostOfEntry(*Root_, path);
  if (!host)
    return TStatus(EError::InvalidName, "cannot map " + path);
  int err = 0;
  if (win32::host::ReplaceFile(*host, data, &err))
    return TStatus::Success();
  return HostError(err, "cannot write " + path);
}

TResult<std::shared_ptr<IHeldMarker>> TPlatformFiles::AcquireMarker(const std::string &path) {
  auto host = HostOfEntry(*Root_, path);
  if (!host)
    return TStatus(EError::InvalidName, "cannot map " + path);
  int err = 0;
  // The marker stays held until Release is called on the returned object.
  auto marker = win32::host::Marker::Acquire(*host, &err);
  if (!marker)
    return HostError(err, "cannot take the marker " + path);
  return std::shared_ptr<IHeldMarker>(std::make_shared<THostMarker>(std::move(marker)));
}

std::vector<std::string> TPlatformFiles::ListFiles(const std::string &folder, const std::string &mask) const {
  std::vector<std::string> names;
  // Only entry names are collected, without the folder; entries with the directory attribute are
  // skipped.
  for (const win32::FindData &entry : win32::FileSystem(Root_).FindFiles(WithSlash(folder) + mask))
    if (!(entry.attributes & win32::FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(entry.name);
  return names;
}

std::string TPlatformFiles::ShortPathName(const std::string &path) const {
  return win32::FileSystem(Root_).GetShortPathName(path);
}

std::string TPlatformFiles::LongPathName(const std::string &path) const {
  return win32::FileSystem(Root_).GetLongPathName(path);
}

TStatus TPlatformFiles::CreateNewFile(const std::string &path) {
  auto host = HostOfEntry(*Root_, path);
  if (!host)
    return TStatus(EError::InvalidName, "cannot map " + path);
  // O_EXCL fails on anything in the way, a dangling link included.
  const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // An existing entry fails with EEXIST, which HostError maps to AlreadyExists.
  if (fd < 0)
    return HostError(errno, "cannot create " + path);
  ::close(fd);
  return TStatus::Success();
}

// ---- registry ---------------------------------------------------------------

TResult<registry::Value> TPlatformRegistry::ReadValue(registry::Root root, const std::string &key,
                                                      const std::string &name, uint32_t access) const {
  // Exceptions from the emulated registry become Damaged with their message; a missing key gives
  // NoKey naming the key, and a missing value gives NoValue naming the key and value.
  try {
    auto k = Root_->registry().OpenKey(root, wintext::WithoutBackslash(key), access);
    if (!k)
      return TStatus(EError::NoKey, KeyText(root, key));
    auto value = k->QueryValue(name);
    if (!value)
      return TStatus(EError::NoValue, KeyText(root, key) + ": " + name);
    return std::move(*value);
  } catch (const std::exception &e) {
    return TStatus(EError::Damaged, e.what());
  }
}

TStatus TPlatformRegistry::WriteValue(registry::Root root, const std::string &key, const std::string &name,
                                      const registry::Value &value, uint32_t access) {
  try {
    Root_->registry().WriteValue(root, wintext::WithoutBackslash(key), name, value, access);
    return TStatus::Success();
  } catch (const std::exception &e) {
    return TStatus(EError::Damaged, e.what());
  }
}

TStatus TPlatformRegistry::DeleteValue(registry::Root root, const std::string &key, const std::string &name,
                                       uint32_t access) {
  try {
    auto k = Root_->registry().OpenKey(root, wintext::WithoutBackslash(key), access);
    if (!k)
      return TStatus(EError::NoKey, KeyText(root, key));
    // A false result is read as the value not being there.
    if (!k->DeleteValue(name))
      return TStatus(EError::NoValue, KeyText(root, key) + ": " + name);
    return TStatus::Success();
  } catch (const std::exception &e) {
    return TStatus(EError::Damaged, e.what());
  }
}

// ---- facts ------------------------------------------------------------------

TWindowsVersion TPlatformFacts::Version() const {
  const win32::MachineFacts &f = Root_->facts();
  TWindowsVersion v;
  v.NtFamily = f.ntFamily;
  v.Major = f.major;
  v.Minor = f.minor;
  v.Build = f.build;
  v.CsdVersion = f.csdVersion;
  // The largest n from 10 down to 1 whose digits occur in the text.
  for (uint32_t n = 10; n >= 1; --n)
    if (f.csdVersion.find(std::to_string(n)) != std::string::npos) {
      v.ServicePack = n;
      break;
    }
  v.Server = f.server();
  return v;
}

bool TPlatformFacts::Windows64() const {
  return Root_->facts().windows64;
}

bool TPlatformFacts::IsAdministrator() const {
  const win32::MachineFacts &f = Root_->facts();
  // The 9x family has no tokens, so its user always counts as administrator.
  if (!f.ntFamily)
    return true;
  // On NT the group must be ADMIN, and from major version 6 on the token must also be elevated.
  // For example, Vista with an unelevated admin gives false.
  return win32::EffectiveUserGroup(f) == "ADMIN" && (f.major < 6 || f.elevated);
}

std::string TPlatformFacts::UserLanguageName() const {
  std::string name = win32::LanguageEnglishName(Root_->facts().languageId);
  // An unknown language id gives an empty name, which becomes "English".
  return name.empty() ? "English" : name;
}

std::string TPlatformFacts::TempPath() const {
  // TMP, else TEMP, of the environment when it names a folder of this
  // machine; else the profile's temporary folder. Created when missing.
  std::string temp = win32::GetEnvironmentVariable("TMP").value_or("");
  if (temp.empty())
    temp = win32::GetEnvironmentVariable("TEMP").value_or("");
  // TEMP is read only when TMP is empty, so a TMP that cannot be mapped to this machine falls to
  // the profile folder rather than to TEMP.
  if (temp.empty() || !Root_->paths().TryToHost(temp))
    temp = Root_->TempDirectory();
  // The result is not checked; the path is returned with a trailing slash either way.
  win32::FileSystem(Root_).ForceDirectories(temp);
  return WithSlash(temp);
}

std::string TPlatformFacts::SpecialFolder(int csidl) const {
  return WithSlash(Root_->SpecialFolder(csidl));
}

void TPlatformFacts::RequestReboot() {
  // The emulated machine records the request; nothing on the host restarts.
  ++RebootRequests;
  try {
    Root_->registry().WriteValue(registry::Root::LocalMachine, "SYSTEM\\Setup\\Velmora", "RebootRequested",
                                 registry::Value::Dword(1));
  } catch (const std::exception &) {
    // a registry that cannot be written keeps no mark; the run ends anyway
  }
}

TSystemFacts TPlatformFacts::System() const {
  const win32::MachineFacts &f = Root_->facts();
  TSystemFacts s;
  // Megabytes are shifted into bytes: 512 gives 536870912. 0 means no figure was set, so the
  // host's physical memory is used.
  s.TotalMemory = f.memoryMb ? f.memoryMb << 20 : win32::HostPhysicalMemory();
  s.ScreenWidth = f.screenWidth;
  s.ScreenHeight = f.screenHeight;
  s.ColorDepth = f.colorDepth;
  if (f.dpi)
    s.Dpi = f.dpi;
  s.UserName = Root_->UserName();
  s.ComputerName = Root_->ComputerName();
  // On NT the domain reported is the computer name; on 9x it is empty.
  s.Domain = f.ntFamily ? Root_->ComputerName() : std::string();
  // The token's elevation flag exists from Vista on; before, the query
  // fails and the answer is no.
  s.Elevated = f.ntFamily && f.major >= 6 && f.elevated;
  // Windows 9x has no tokens: everybody is an administrator there.
  const std::string group = f.ntFamily ? win32::EffectiveUserGroup(f) : std::string("ADMIN");
  // On Vista and later a token that is not elevated holds its
  // Administrators membership for denial only: it is an ordinary user's.
  const bool deniedAdmin = f.ntFamily && f.major >= 6 && !f.elevated;
  // A group other than these four leaves s.Group at its default.
  if (group == "ADMIN")
    s.Group = deniedAdmin ? EUserGroup::User : EUserGroup::Admin;
  else if (group == "POWER")
    s.Group = EUserGroup::Power;
  else if (group == "USER")
    s.Group = EUserGroup::User;
  else if (group == "GUEST")
    s.Group = EUserGroup::Guest;
  // Taken from the resolved group, so an unelevated administrator on Vista or later is not counted
  // here.
  s.InAdministrators = s.Group == EUserGroup::Admin;
  s.TabletPc = f.tabletPc;
  s.MediaCenter = f.mediaCenter;
  // A 32-bit Windows reports its own architecture; a 64-bit one the
  // processor's.
  s.ProcessorArchitecture = f.windows64 ? win32::HostArchitecture() : std::string("X86");
  const win32::Hypervisor h = win32::HostHypervisor();
  s.VMware = h.vmware;
  s.VirtualPc = h.virtualPc;
  // A new site's anonymous account: IUSR_<computer> up to IIS 6, the
  // built-in IUSR from IIS 7 on.
  if (f.hasWebServer())
    s.WebAnonymousUser = f.iisMajor >= 7 ? std::string("IUSR") : "IUSR_" + Root_->ComputerName();
  return s;
}

std::string TPlatformFacts::WindowsFolder() const {
  // This and the other folder answers end with WithSlash, so callers can append names directly.
  return WithSlash(Root_->WindowsDirectory());
}

std::string TPlatformFacts::SystemFolder() const {
  return WithSlash(Root_->SystemDirectory());
}

std::string TPlatformFacts::SystemWow64Folder() const {
  return WithSlash(Root_->SystemWow64Directory());
}

std::string TPlatformFacts::LanguageName(uint16_t languageId) const {
  return win32::VerLanguageName(languageId);
}

std::string TPlatformFacts::FirstCdRomDrive() const {
  // The first CD-ROM in the order the drives are iterated wins; with none the result is "".
  for (const auto &[letter, drive] : Root_->facts().drives)
    if (drive.type == win32::DRIVE_CDROM)
      return std::string(1, letter) + ":\\";
  return {};
}

std::string TPlatformFacts::ExpandEnvironment(const std::string &text) const {
  return win32::ExpandEnvironmentStrings(text);
}

std::vector<std::pair<std::string, std::string>> TPlatformFacts::EnvironmentBlock() const {
  return win32::GetEnvironmentBlock();
}

bool TPlatformFacts::ProcessRunning(const std::string &exeFileName) const {
  // The emulated machine's processes are matched by the file name of their image path, then the
  // host's processes by exe name, both with SameText.
  for (const win32::MachineProcess &p : win32::MachineProcesses(*Root_))
    if (SameText(FileNameOf(p.imagePath), exeFileName))
      return true;
  for (const win32::ProcessEntry &p : win32::EnumHostProcesses())
    if (SameText(p.exeFile, exeFileName))
      return true;
  return false;
}

std::optional<EServiceState> TPlatformFacts::ServiceState(const std::string &computer,
                                                          const std::string &service) const {
  // Only this computer's service control manager answers: by no name, its
  // own name (with or without the leading "\\"), "." or "localhost".
  std::string name = computer;
  // Example: "\\HOST" is trimmed to "HOST" and compared with the computer name; "\\other" returns
  // nullopt without a query.
  if (StartsWithText(name, "\\\\"))
    name.erase(0, 2);
  if (!name.empty() && name != "." && !SameText(name, "localhost") && !SameText(name, Root_->ComputerName()))
    return std::nullopt;
  try {
    auto state = win32::QueryServiceState(*Root_, service);
    // Only states 1 to 7 are cast straight into EServiceState, so its values must match those
    // numbers; anything else is nullopt.
    if (!state || *state < 1 || *state > 7)
      return std::nullopt;
    return EServiceState(*state);
  } catch (const std::exception &) {
    return std::nullopt; // a registry that cannot be read: no manager to ask
  }
}

// ---- redirection ------------------------------------------------------------

bool TPlatformRedirection::Wow64() const {
  return Root_->facts().windows64;
}

void TPlatformRedirection::SetMode(EPlatformMode mode) {
  // The mode is handed to the win32 layer as its word; Mode parses that word back, and an unknown
  // word reads as Win32.
  win32::Set64BitMode(PlatformModeWord(mode));
}

EPlatformMode TPlatformRedirection::Mode() const {
  return ParsePlatformMode(win32::Get64BitMode()).value_or(EPlatformMode::Win32);
}

uint32_t TPlatformRedirection::ComputeViewFlag() {
  // Both view-flag calls pass whether the machine is 64-bit Windows, which Wow64 reads from the
  // facts.
  return win32::ComputeViewFlag(Wow64());
}

uint32_t TPlatformRedirection::ResetViewFlag() {
  return win32::ResetViewFlag(Wow64());
}

uint32_t TPlatformRedirection::ViewFlag() const {
  return win32::ViewFlag();
}

void TPlatformRedirection::EnterGuard() {
  win32::EnterGuard(Wow64());
}

void TPlatformRedirection::LeaveGuard() {
  win32::LeaveGuard();
}

TThreadGuardFactory TPlatformRedirection::WorkerGuard(bool always) const {
  const bool wow64 = Wow64();
  // On 32-bit Windows there is nothing to redirect, so each call of the factory yields no guard.
  if (!wow64)
    return []() -> TThreadGuard { return nullptr; };
  // Redirection off for the worker thread whatever the mode; back to what it
  // was on release.
  if (always)
    return []() -> TThreadGuard { return std::make_shared<win32::NativeFileSystemScope>(); };
  // Each call of the returned factory makes a fresh guard, one per worker thread.
  return []() -> TThreadGuard { return std::make_shared<win32::TWorkerGuard>(true); };
}

TPlatformMachine::TPlatformMachine(std::shared_ptr<win32::MachineRoot> root)
    : Files(root), Registry(root), Facts(root), Redirection(root), Root_(std::move(root)) {}

} // namespace setuphost
