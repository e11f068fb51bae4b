// Windows paths of the emulated machine and the host paths behind them.
//
// Accepted forms (either separator, "\" or "/"):
//   C:\dir\file      a drive path: below the host folder of drive C:
//   \\server\share\x a UNC path: below <root>/unc/server/share
//   \dir\file        the current drive's root
//   dir\file, C:dir  relative to the current folder (of that drive)
// "." and ".." are resolved on the text; ".." above a drive root or a UNC
// share is refused. Existing components are looked up without regard to
// case; components that do not exist keep the case they were given in. A
// path whose existing part leads through a symbolic link out of its drive
// (or share) folder is refused.
//
// File-system redirection: on 64-bit Windows the 32-bit engine sees
// <Windows>\SysWOW64 when it names <Windows>\System32, unless redirection is
// switched off for the calling thread (see Redirection.h).
#pragma once

#include "Win32/MachineFacts.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class PathError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class PathMapper {
public:
  // root: the machine root folder; drives as in the facts (relative folders
  // are taken below root); windows64 switches System32 redirection on;
  // windowsDir: e.g. "C:\Windows".
  PathMapper(std::filesystem::path root, const std::map<char, DriveConfig> &drives, bool windows64,
             std::string windowsDir);

  // Absolute, normalised Windows path ("C:\a\b", "\\srv\share\a"): separators
  // turned to "\", "." and ".." resolved, no trailing "\" except on a drive
  // root ("C:\"). Throws PathError for an empty or malformed path, a drive
  // that does not exist or ".." above the root.
  std::string Normalize(std::string_view windowsPath) const;

  // The host path of a Windows path (redirection applied for the calling
  // thread). Throws PathError as Normalize does and when a symbolic link leads
  // out of the drive.
  std::filesystem::path ToHost(std::string_view windowsPath) const;
  // As ToHost, without throwing.
  std::optional<std::filesystem::path> TryToHost(std::string_view windowsPath) const;

  // The Windows path of a host path that lies inside a drive or share
  // folder; empty otherwise.
  std::optional<std::string> ToWindows(const std::filesystem::path &hostPath) const;

  // The current folder, "C:\" at first.
  std::string CurrentDirectory() const;
  // Throws PathError when the folder does not exist.
  void SetCurrentDirectory(std::string_view windowsPath);

  // Drive table. Letters are upper-cased.
  DriveType GetDriveType(char letter) const;
  std::optional<std::filesystem::path> DriveFolder(char letter) const;
  // Adds or replaces a drive at run time (not written to the facts file),
  // e.g. to give the folder of the setup program a drive letter. The host
  // folder must exist.
  void MountDrive(char letter, const std::filesystem::path &hostFolder, DriveType type = DRIVE_FIXED);
  // Mounts hostFolder on the highest free letter (Z: downwards) unless a
  // drive already has exactly this folder; returns "X:\".
  std::string MountHostFolder(const std::filesystem::path &hostFolder);
  // Letters with a drive, in order.
  std::string DriveLetters() const;

  bool windows64() const { return windows64_; }
  const std::filesystem::path &root() const { return root_; }

private:
  struct Drive {
    DriveType type;
    std::filesystem::path folder;
  };
  std::filesystem::path root_;
  bool windows64_;
  std::string windowsDir_;
  mutable std::mutex mutex_;
  std::map<char, Drive> drives_;
  std::string current_ = "C:\\";
};

// Host path → existing component matched without regard to case, kept
// otherwise. Exposed for tests and tools.
std::filesystem::path ResolveCaseInsensitive(const std::filesystem::path &base,
                                             const std::vector<std::string> &components);

} // namespace win32
