// TPlatformFiles: the operations of the file and text-file commands.
#include "Setuphost/PlatformMachine.h"
#include "Win32Status.h"

#include "Win32/Files.h"
#include "Win32/Ini.h"
#include "Win32/MachineRoot.h"
#include "Win32/TextFile.h"
#include "Win32/VersionInfo.h"

namespace setuphost {

TResult<TDiskSpace> TPlatformFiles::DiskSpace(const std::string &path) const {
  // The free figure is the bytes available to the caller, not the volume's total free space; on
  // failure the thread's last win32 error is reported.
  auto space = win32::FileSystem(Root_).GetDiskFreeSpace(path);
  if (!space)
    return LastWin32Error("cannot query the space of " + path);
  return TDiskSpace{space->freeBytesAvailable, space->totalBytes};
}

TFolderLister TPlatformFiles::FolderLister() const {
  // Root_ is captured by value, so the lister does not refer back to this object.
  return [root = Root_](const std::string &folder,
                        const std::string &mask) -> TResult<std::vector<TFolderEntry>> {
    auto entries = win32::FileSystem(root).ListFolder(folder, mask);
    if (!entries)
      return LastWin32Error("cannot list " + folder);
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
  return LastWin32Error("cannot set the attributes of " + path);
}

std::string TPlatformFiles::IniString(const std::string &file, const std::string &section,
                                      const std::string &key, uint32_t bufferSize) const {
  // The default is "", so a missing key and an empty value both give "". bufferSize bounds what
  // GetPrivateProfileString may return.
  return win32::GetPrivateProfileString(win32::FileSystem(Root_), section, key, "", bufferSize, file);
}

TResult<std::vector<std::string>> TPlatformFiles::ReadTextLines(const std::string &path) const {
  auto lines = win32::ReadTextLines(win32::FileSystem(Root_), path);
  if (!lines)
    return LastWin32Error("cannot read " + path);
  return std::move(*lines);
}

TStatus TPlatformFiles::AddTextLines(const std::string &path, const std::vector<std::string> &lines,
                                     bool atTop) {
  if (win32::AddTextLines(win32::FileSystem(Root_), path, lines, atTop))
    return TStatus::Success();
  return LastWin32Error("cannot write " + path);
}

TResult<TVersion> TPlatformFiles::FileVersion(const std::string &path) const {
  win32::FileSystem files(Root_);
  // Existence is checked first, so a missing file reports the win32 error before any read is
  // tried.
  if (!files.FileExists(path))
    return LastWin32Error("cannot read " + path);
  // Only the first kMaxVersionImageBytes are read and searched for version information.
  auto image = files.ReadFileHead(path, win32::kMaxVersionImageBytes);
  if (!image)
    return LastWin32Error("cannot read " + path);
  auto info = win32::ParseVersionInfo(*image);
  if (!info)
    return TStatus(EError::WrongType, path + " has no version information");
  return TVersion::FromWords(info->FileVersionMS, info->FileVersionLS);
}

} // namespace setuphost
