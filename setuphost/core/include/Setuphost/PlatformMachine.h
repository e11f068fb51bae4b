// The engine's machine on top of the platform layer: files, registry, facts
// and the 64-bit switches of one machine root, which the caller names.
//
// The root's registry, paths and facts are reached through that root alone.
// What Windows keeps per process stays the platform layer's: the
// environment block, the per-thread redirection switch and the engine-wide
// 64-bit mode word, which plug-ins read through the program's exported
// layer. The program makes its root the current one (MachineRoot::SetCurrent)
// as well, so that both agree.
#pragma once

#include <memory>

#include "Setuphost/Machine.h"

namespace win32 {
// Only the pointer type is needed here, so the platform layer's header stays out of every file
// that includes this one.
class MachineRoot;
}

namespace setuphost {

// Each of the four platform classes keeps its own shared pointer to the same root, so the root
// lives as long as the longest-lived holder, whichever object that is.
class TPlatformFiles : public IFiles {
public:
  // The pointer is taken by value and moved into place, so a caller handing over a temporary costs
  // no extra reference count; explicit keeps a bare shared pointer from turning into a file layer
  // by implicit conversion.
  explicit TPlatformFiles(std::shared_ptr<win32::MachineRoot> root) : Root_(std::move(root)) {}

  TResult<std::string> ToHost(const std::string &path) const override;
  bool FileExists(const std::string &path) const override;
  bool DirectoryExists(const std::string &path) const override;
  TStatus ForceDirectories(const std::string &path) override;
  TStatus CreateFolder(const std::string &path) override;
  TStatus CopyFile(const std::string &from, const std::string &to) override;
  TStatus DeleteFile(const std::string &path) override;
  TStatus RemoveTree(const std::string &path) override;
  TStatus MoveFolder(const std::string &from, const std::string &to) override;
  TStatus RemoveEmptyFolder(const std::string &path) override;
  EDriveType DriveType(const std::string &path) const override;
  TResult<std::string> ReadFile(const std::string &path) const override;
  TResult<std::string> ReadFileHead(const std::string &path, size_t maxBytes) const override;
  TStatus WriteFile(const std::string &path, const std::string &data) override;
  TStatus ReplaceFile(const std::string &path, const std::string &data) override;
  TResult<std::shared_ptr<IHeldMarker>> AcquireMarker(const std::string &path) override;
  std::vector<std::string> ListFiles(const std::string &folder, const std::string &mask) const override;
  std::string ShortPathName(const std::string &path) const override;
  std::string LongPathName(const std::string &path) const override;
  TStatus CreateNewFile(const std::string &path) override;

  TResult<TDiskSpace> DiskSpace(const std::string &path) const override;
  TFolderLister FolderLister() const override;
  TStatus SetNormalAttributes(const std::string &path) override;
  std::string IniString(const std::string &file, const std::string &section, const std::string &key,
                        uint32_t bufferSize) const override;
  TResult<std::vector<std::string>> ReadTextLines(const std::string &path) const override;
  TStatus AddTextLines(const std::string &path, const std::vector<std::string> &lines, bool atTop) override;
  TResult<TVersion> FileVersion(const std::string &path) const override;

protected:
  // Protected rather than private, unlike the other three classes, so a class derived from the
  // file layer can reach the root directly.
  std::shared_ptr<win32::MachineRoot> Root_;
};

class TPlatformRegistry : public IRegistry {
public:
  explicit TPlatformRegistry(std::shared_ptr<win32::MachineRoot> root) : Root_(std::move(root)) {}

  TResult<registry::Value> ReadValue(registry::Root root, const std::string &key, const std::string &name,
                                     uint32_t access) const override;
  TStatus WriteValue(registry::Root root, const std::string &key, const std::string &name,
                     const registry::Value &value, uint32_t access) override;
  TStatus DeleteValue(registry::Root root, const std::string &key, const std::string &name,
                      uint32_t access) override;

private:
  std::shared_ptr<win32::MachineRoot> Root_;
};

class TPlatformFacts : public IFacts {
public:
  explicit TPlatformFacts(std::shared_ptr<win32::MachineRoot> root) : Root_(std::move(root)) {}

  TWindowsVersion Version() const override;
  bool Windows64() const override;
  bool IsAdministrator() const override;
  std::string UserLanguageName() const override;
  std::string TempPath() const override;
  std::string SpecialFolder(int csidl) const override;
  void RequestReboot() override;
  TSystemFacts System() const override;
  std::string WindowsFolder() const override;
  std::string SystemFolder() const override;
  std::string SystemWow64Folder() const override;
  std::string LanguageName(uint16_t languageId) const override;
  std::string FirstCdRomDrive() const override;
  std::string ExpandEnvironment(const std::string &text) const override;
  std::vector<std::pair<std::string, std::string>> EnvironmentBlock() const override;
  bool ProcessRunning(const std::string &exeFileName) const override;
  // An empty optional is the case the marker helpers turn into "NOTINSTALLED".
  std::optional<EServiceState> ServiceState(const std::string &computer, const std::string &service) const override;

  // Reboots asked for by this machine object.
  int RebootRequests = 0;

private:
  std::shared_ptr<win32::MachineRoot> Root_;
};

class TPlatformRedirection : public IRedirection {
public:
  explicit TPlatformRedirection(std::shared_ptr<win32::MachineRoot> root) : Root_(std::move(root)) {}

  void SetMode(EPlatformMode mode) override;
  EPlatformMode Mode() const override;
  uint32_t ComputeViewFlag() override;
  uint32_t ResetViewFlag() override;
  uint32_t ViewFlag() const override;
  void EnterGuard() override;
  void LeaveGuard() override;
  // The returned factory is the kind that TScriptThread calls on its worker thread before the
  // plug-in library is loaded, and whose result it releases there once the library is freed.
  TThreadGuardFactory WorkerGuard(bool always) const override;

private:
  bool Wow64() const;
  std::shared_ptr<win32::MachineRoot> Root_;
};

// All four on one root.
class TPlatformMachine {
public:
  explicit TPlatformMachine(std::shared_ptr<win32::MachineRoot> root);

  // Returns a reference to the stored pointer without touching the count; the reference is valid
  // only while this object lives.
  const std::shared_ptr<win32::MachineRoot> &Root() const { return Root_; }
  // Builds a new machine value on every call from this object's four members, passed in the order
  // files, registry, facts, redirection, which must keep matching the order TMachine takes them.
  TMachine Machine() { return TMachine{Files, Registry, Facts, Redirection}; }

  TPlatformFiles Files;
  TPlatformRegistry Registry;
  TPlatformFacts Facts;
  TPlatformRedirection Redirection;

private:
  // Holds the same root as the four layers, so Root() can answer without asking any one of them.
  std::shared_ptr<win32::MachineRoot> Root_;
};

} // namespace setuphost
