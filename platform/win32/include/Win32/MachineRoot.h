// The machine root: the folder that holds everything the setup engine sees as
// "the system".
//
//   <root>/machine.ini     machine facts (see MachineFacts.h)
//   <root>/registry.db     the registry (SQLite, see Registry/Registry.h)
//   <root>/drives/C/       drive C: (Windows, Program Files, Users, ...)
//   <root>/drives/D/       drive D:, a CD-ROM drive in the default profiles
//   <root>/unc/<server>/<share>/   the folders behind UNC paths
//
// The engine uses the root named by the environment variable
// SETUPHOST_MACHINE; without it, $XDG_DATA_HOME/setuphost/machine (or
// ~/.local/share/setuphost/machine). That default root is created with the
// default profile on first use. A fresh root of any profile comes from
// MachineRoot::Create or the command "machine-root init <dir> --profile <p>".
#pragma once

#include "Registry/Registry.h"
#include "Win32/MachineFacts.h"
#include "Win32/Paths.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace win32 {

class MachineRootError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class MachineRoot {
public:
  static constexpr const char *kEnvironmentVariable = "SETUPHOST_MACHINE";

  // SETUPHOST_MACHINE, or the default below the user's data folder.
  static std::filesystem::path DefaultLocation();

  // Makes a fresh root in dir (which must be missing or empty): facts file,
  // registry with the profile's keys, the drive folders with the usual
  // Windows folders. Throws MachineRootError (unknown profile, dir not empty,
  // I/O failure).
  static std::shared_ptr<MachineRoot> Create(const std::filesystem::path &dir,
                                             std::string_view profile = DefaultProfile());
  // Opens an existing root; throws MachineRootError when dir holds none, or
  // when its facts file or registry is damaged (nothing is changed then).
  static std::shared_ptr<MachineRoot> Open(const std::filesystem::path &dir);
  // Opens dir, creating it with the profile when it holds no root yet.
  static std::shared_ptr<MachineRoot> OpenOrCreate(const std::filesystem::path &dir,
                                                   std::string_view profile = DefaultProfile());

  // The root of this process: the one given to SetCurrent, else the default
  // location (opened, or created on first use). Throws MachineRootError.
  static std::shared_ptr<MachineRoot> Current();
  static void SetCurrent(std::shared_ptr<MachineRoot> root);

  const std::filesystem::path &location() const { return location_; }
  const MachineFacts &facts() const { return facts_; }
  registry::Store &registry() const { return *registry_; }
  std::shared_ptr<registry::Store> registryPtr() const { return registry_; }
  PathMapper &paths() { return *paths_; }
  const PathMapper &paths() const { return *paths_; }

  // Profile-dependent standard folders as Windows paths (no trailing "\").
  std::string WindowsDirectory() const;     // C:\Windows (C:\WINNT on NT4/2000)
  std::string SystemDirectory() const;      // C:\Windows\System32 (System on 9x)
  std::string SystemWow64Directory() const; // C:\Windows\SysWOW64; empty on 32-bit Windows
  std::string ProgramFilesDirectory(bool native64) const;
  std::string CommonFilesDirectory(bool native64) const;
  std::string ProfilesDirectory() const; // C:\Users or C:\Documents and Settings
  std::string UserProfileDirectory() const;
  std::string AllUsersDirectory() const; // C:\ProgramData or ...\All Users
  // The folder of a CSIDL (see System.h) for this root's profile; empty when
  // the profile has none. native64: the 64-bit program files folders.
  std::string SpecialFolder(int csidl, bool native64 = false) const;
  // The temporary folder (no trailing "\").
  std::string TempDirectory() const;
  std::string UserName() const;     // facts, else Linux
  std::string ComputerName() const; // facts, else Linux (upper case, at most 15 characters)

private:
  MachineRoot() = default;
  std::filesystem::path location_;
  MachineFacts facts_;
  std::shared_ptr<registry::Store> registry_;
  std::unique_ptr<PathMapper> paths_;
};

} // namespace win32
