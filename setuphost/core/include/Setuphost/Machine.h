// What the engine core needs of the machine it installs on: files and
// folders by the engine's own (Windows-style) paths, a few special folders
// and facts, the registry values the run reads and writes, and the installed
// product state. The program fills it from the platform layer; tests use the
// host implementation below, which works on plain host paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Setuphost/Termination.h"

namespace setuphost {

enum class RegRoot { CurrentUser, LocalMachine, ClassesRoot };

// Held by a worker thread while it works for a command; made and released on
// that thread (file-system redirection is a per-thread setting).
using TThreadGuard = std::shared_ptr<void>;
// Makes the guard on the calling (worker) thread. It must not refer to the
// machine object: a worker that was given up may outlive it.
using TThreadGuardFactory = std::function<TThreadGuard()>;

class IMachine {
public:
  virtual ~IMachine() = default;

  // The host path behind an engine path (for dlopen and archive calls).
  virtual std::string ToHost(const std::string &path) const = 0;
  virtual bool FileExists(const std::string &path) const = 0;
  virtual bool DirectoryExists(const std::string &path) const = 0;
  virtual bool ForceDirectories(const std::string &path) = 0;
  // Creates one folder whose parent exists. Exists when something (a
  // folder, a file, a link) already has the name: the caller then knows the
  // folder is not its own.
  enum class TCreateResult { Created, Exists, Failed };
  virtual TCreateResult CreateFolder(const std::string &path) = 0;
  virtual bool CopyFile(const std::string &from, const std::string &to) = 0;
  virtual bool DeleteFile(const std::string &path) = 0;
  // Empties and removes a folder tree; read-only files are made writable.
  // Links in it go by themselves, never followed; entries whose names no
  // Windows path can express go too.
  virtual bool RemoveTree(const std::string &path) = 0;
  // True when the path lies on a fixed (not removable, optical or network) drive.
  virtual bool IsOnFixedDrive(const std::string &path) const = 0;
  // Moves a folder with its contents (the target's parent is created).
  virtual bool MoveFolder(const std::string &from, const std::string &to) = 0;
  // Removes a folder only when it is empty.
  virtual bool RemoveEmptyFolder(const std::string &path) = 0;
  // A regular file whole; nothing for a missing file, a folder, a pipe or
  // device (never opened) or a file too large to read whole.
  virtual std::optional<std::string> ReadFile(const std::string &path) const = 0;
  // At most the first maxBytes of a regular file.
  virtual std::optional<std::string> ReadFileHead(const std::string &path, size_t maxBytes) const = 0;
  virtual bool WriteFile(const std::string &path, const std::string &data) = 0;
  // Puts data in path's place as a new file, written under a private name
  // beside it and renamed there: a link in the way is replaced, not followed,
  // and another process that has the old file open keeps the old one.
  virtual bool ReplaceFile(const std::string &path, const std::string &data) = 0;
  // Takes the instance marker file at path for this process. Nothing, with
  // heldElsewhere set, while a running process holds it; nothing without
  // when it cannot be made. A marker left by a process that has ended is
  // taken over. The marker's file goes when it is released.
  virtual std::shared_ptr<IHeldMarker> AcquireMarker(const std::string &path, bool &heldElsewhere) = 0;
  // What went wrong in the last failed file operation of this thread.
  virtual std::string LastErrorText() const = 0;
  // File names (no folders) in a folder matching a mask with "*" and "?".
  virtual std::vector<std::string> ListFiles(const std::string &folder, const std::string &mask) const = 0;

  // Folders with a trailing "\".
  virtual std::string TempPath() const = 0;
  virtual std::string ProgramFilesFolder() const = 0;
  virtual std::string DocumentsFolder() const = 0;
  virtual std::string CommonAppDataFolder() const = 0;
  virtual std::string LocalAppDataFolder() const = 0;
  virtual bool IsAdministrator() const = 0;
  // English name of the user's default UI language ("English", "German").
  virtual std::string UserLanguageName() const = 0;

  virtual std::optional<std::string> ReadRegistryString(RegRoot root, const std::string &key,
                                                        const std::string &name) const = 0;
  virtual bool WriteRegistryString(RegRoot root, const std::string &key, const std::string &name,
                                   const std::string &value) = 0;
  virtual bool DeleteRegistryValue(RegRoot root, const std::string &key, const std::string &name) = 0;
  virtual bool WriteRegistryDword(RegRoot root, const std::string &key, const std::string &name,
                                  uint32_t value) = 0;
  // Major and minor version of the system (6.1: Windows 7).
  virtual std::pair<uint32_t, uint32_t> WindowsVersion() const = 0;

  // Asks the system to restart.
  virtual void RequestReboot() = 0;

  // The 64-bit switches. The mode is the engine-wide word "Win32", "x64" or
  // "ia64"; the registry view flag and the file-system redirection guard
  // follow from it on 64-bit Windows.
  virtual void Set64BitMode(const std::string &word) = 0;
  // Sets the view flag from the mode; ResetViewFlag sets its "Win32" value.
  virtual uint32_t ComputeViewFlag() = 0;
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

// Installed-product queries of the installer.
class IInstallerQuery {
public:
  virtual ~IInstallerQuery() = default;
  // 5 when installed, -1 when unknown.
  virtual int ProductState(const std::string &productCode) const = 0;
  // The revision (package) code of the installed product; empty when unknown.
  virtual std::string ProductRevision(const std::string &productCode) const = 0;
};

// Reads the product registration from the machine's registry: the product is
// installed when "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\" +
// product code carries a "PackageCode" value (its revision).
class TRegistryInstallerQuery : public IInstallerQuery {
public:
  explicit TRegistryInstallerQuery(const IMachine &machine) : Machine_(machine) {}
  int ProductState(const std::string &productCode) const override;
  std::string ProductRevision(const std::string &productCode) const override;
  static std::string RegistrationKey(const std::string &productCode);

private:
  const IMachine &Machine_;
};

// Host file system with "\" read as "/", and an in-memory registry.
class THostMachine : public IMachine {
public:
  // base: the folder that stands for the machine's drive (temp, program
  // files and application data folders live below it).
  explicit THostMachine(std::string base);

  std::string ToHost(const std::string &path) const override;
  bool FileExists(const std::string &path) const override;
  bool DirectoryExists(const std::string &path) const override;
  bool ForceDirectories(const std::string &path) override;
  TCreateResult CreateFolder(const std::string &path) override;
  bool CopyFile(const std::string &from, const std::string &to) override;
  bool DeleteFile(const std::string &path) override;
  bool RemoveTree(const std::string &path) override;
  bool MoveFolder(const std::string &from, const std::string &to) override;
  bool RemoveEmptyFolder(const std::string &path) override;
  bool IsOnFixedDrive(const std::string &) const override { return FixedDrive; }
  std::optional<std::string> ReadFile(const std::string &path) const override;
  std::optional<std::string> ReadFileHead(const std::string &path, size_t maxBytes) const override;
  bool WriteFile(const std::string &path, const std::string &data) override;
  bool ReplaceFile(const std::string &path, const std::string &data) override;
  std::shared_ptr<IHeldMarker> AcquireMarker(const std::string &path, bool &heldElsewhere) override;
  std::string LastErrorText() const override;
  std::vector<std::string> ListFiles(const std::string &folder, const std::string &mask) const override;

  bool FixedDrive = true;
  std::string TempPath() const override { return Base_ + "Temp\\"; }
  std::string ProgramFilesFolder() const override { return Base_ + "Program Files\\"; }
  std::string DocumentsFolder() const override { return Base_ + "Users\\user\\Documents\\"; }
  std::string CommonAppDataFolder() const override { return Base_ + "ProgramData\\"; }
  std::string LocalAppDataFolder() const override { return Base_ + "Users\\user\\AppData\\Local\\"; }
  bool IsAdministrator() const override { return Administrator; }
  std::string UserLanguageName() const override { return UserLanguage; }

  std::optional<std::string> ReadRegistryString(RegRoot root, const std::string &key,
                                                const std::string &name) const override;
  bool WriteRegistryString(RegRoot root, const std::string &key, const std::string &name,
                           const std::string &value) override;
  bool DeleteRegistryValue(RegRoot root, const std::string &key, const std::string &name) override;
  bool WriteRegistryDword(RegRoot root, const std::string &key, const std::string &name,
                          uint32_t value) override {
    return WriteRegistryString(root, key, name, std::to_string(value));
  }
  std::pair<uint32_t, uint32_t> WindowsVersion() const override { return Version; }
  void RequestReboot() override { ++RebootRequests; }
  std::pair<uint32_t, uint32_t> Version{6, 1};

  void Set64BitMode(const std::string &word) override { Mode64 = word; }
  uint32_t ComputeViewFlag() override;
  uint32_t ResetViewFlag() override;
  uint32_t ViewFlag() const override { return ViewFlag_; }
  void EnterGuard() override;
  void LeaveGuard() override;
  TThreadGuardFactory WorkerGuard(bool always) const override;
  // True while the calling thread has redirection switched off.
  static bool RedirectionDisabledOnThisThread();

  // 64-bit Windows (the engine then runs under WOW64).
  bool Windows64 = false;
  std::string Mode64 = "Win32";
  // Main-thread guard entered and not yet left; times it was entered.
  bool GuardEntered = false;
  int GuardEntries = 0;
  // Worker guards that switched redirection off (shared: a worker given up
  // may outlive the machine).
  std::shared_ptr<std::atomic<int>> WorkerGuardsMade = std::make_shared<std::atomic<int>>(0);

  bool Administrator = true;
  std::string UserLanguage = "English";
  int RebootRequests = 0;

private:
  static std::string RegKey(RegRoot root, const std::string &key, const std::string &name);
  std::string Base_;
  std::map<std::string, std::string> Registry_;
  uint32_t ViewFlag_ = 0;
  bool GuardOld_ = false;
};

bool MatchesMask(const std::string &name, const std::string &mask);

// The instance marker at a host path (see IMachine::AcquireMarker); err has
// the errno value of a failure.
std::shared_ptr<IHeldMarker> AcquireHostMarker(const std::string &hostPath, bool &heldElsewhere, int &err);

} // namespace setuphost
