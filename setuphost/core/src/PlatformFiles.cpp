// TPlatformFiles: the operations of the file and text-file commands.
#include "Setuphost/PlatformMachine.h"

#include "Win32/Files.h"
#include "Win32/Ini.h"
#include "Win32/MachineRoot.h"
#include "Win32/TextFile.h"
#include "Win32/VersionInfo.h"

namespace setuphost {
namespace {

TStatus Failure(const std::string &what) {
  const uint32_t code = win32::GetLastError();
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
  case win32::ERROR_DISK_FULL:
    kind = EError::DiskFull;
    break;
  case win32::ERROR_FILE_TOO_LARGE:
    kind = EError::TooLarge;
    break;
  default:
    break;
  }
  return TStatus(kind, what + ": " + win32::ErrorText(code));
}

} // namespace

TResult<TDiskSpace> TPlatformFiles::DiskSpace(const std::string &path) const {
  auto space = win32::FileSystem(Root_).GetDiskFreeSpace(path);
  if (!space)
    return Failure("cannot query the space of " + path);
  return TDiskSpace{space->freeBytesAvailable, space->totalBytes};
}

TFolderLister TPlatformFiles::FolderLister() const {
  return [root = Root_](const std::string &folder,
                        const std::string &mask) -> TResult<std::vector<TFolderEntry>> {
    auto entries = win32::FileSystem(root).ListFolder(folder, mask);
    if (!entries)
      return Failure("cannot list " + folder);
    std::vector<TFolderEntry> out;
    out.reserve(entries->size());
    for (win32::FolderEntry &e : *entries)
      out.push_back(TFolderEntry{std::move(e.name), e.directory, e.link, e.matches});
    return out;
  };
}

TStatus TPlatformFiles::SetNormalAttributes(const std::string &path) {
  if (win32::FileSystem(Root_).SetNormalAttributesOfEntry(path))
    return TStatus::Success();
  return Failure("cannot set the attributes of " + path);
}

std::string TPlatformFiles::IniString(const std::string &file, const std::string &section,
                                      const std::string &key, uint32_t bufferSize) const {
  return win32::GetPrivateProfileString(win32::FileSystem(Root_), section, key, "", bufferSize, file);
}

TResult<std::vector<std::string>> TPlatformFiles::ReadTextLines(const std::string &path) const {
  auto lines = win32::ReadTextLines(win32::FileSystem(Root_), path);
  if (!lines)
    return Failure("cannot read " + path);
  return std::move(*lines);
}

TStatus TPlatformFiles::AddTextLines(const std::string &path, const std::vector<std::string> &lines,
                                     bool atTop) {
  if (win32::AddTextLines(win32::FileSystem(Root_), path, lines, atTop))
    return TStatus::Success();
  return Failure("cannot write " + path);
}

TResult<TVersion> TPlatformFiles::FileVersion(const std::string &path) const {
  win32::FileSystem files(Root_);
  if (!files.FileExists(path))
    return Failure("cannot read " + path);
  auto image = files.ReadFileHead(path, win32::kMaxVersionImageBytes);
  if (!image)
    return Failure("cannot read " + path);
  auto info = win32::ParseVersionInfo(*image);
  if (!info)
    return TStatus(EError::WrongType, path + " has no version information");
  return TVersion::FromWords(info->FileVersionMS, info->FileVersionLS);
}

} // namespace setuphost
