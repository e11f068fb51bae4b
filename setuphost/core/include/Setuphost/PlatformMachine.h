// The engine's machine on top of the platform layer: the machine root's
// files, registry, special folders and facts.
#pragma once

#include "Setuphost/Machine.h"

namespace setuphost {

class TPlatformMachine : public IMachine {
public:
  std::string ToHost(const std::string &path) const override;
  bool FileExists(const std::string &path) const override;
  bool DirectoryExists(const std::string &path) const override;
  bool ForceDirectories(const std::string &path) override;
  TCreateResult CreateFolder(const std::string &path) override;
  bool CopyFile(const std::string &from, const std::string &to) override;
  bool DeleteFile(const std::string &path) override;
  bool RemoveTree(const std::string &path) override;
  bool MoveFolder(const std::string &from, const std::string &to) override;
  bool IsOnFixedDrive(const std::string &path) const override;
  bool RemoveEmptyFolder(const std::string &path) override;
  std::optional<std::string> ReadFile(const std::string &path) const override;
  std::optional<std::string> ReadFileHead(const std::string &path, size_t maxBytes) const override;
  bool WriteFile(const std::string &path, const std::string &data) override;
  bool ReplaceFile(const std::string &path, const std::string &data) override;
  std::shared_ptr<IHeldMarker> AcquireMarker(const std::string &path, bool &heldElsewhere) override;
  std::string LastErrorText() const override;
  std::vector<std::string> ListFiles(const std::string &folder, const std::string &mask) const override;
  std::string TempPath() const override;
  std::string ProgramFilesFolder() const override;
  std::string DocumentsFolder() const override;
  std::string CommonAppDataFolder() const override;
  std::string LocalAppDataFolder() const override;
  bool IsAdministrator() const override;
  std::string UserLanguageName() const override;
  std::optional<std::string> ReadRegistryString(RegRoot root, const std::string &key,
                                                const std::string &name) const override;
  bool WriteRegistryString(RegRoot root, const std::string &key, const std::string &name,
                           const std::string &value) override;
  bool DeleteRegistryValue(RegRoot root, const std::string &key, const std::string &name) override;
  bool WriteRegistryDword(RegRoot root, const std::string &key, const std::string &name,
                          uint32_t value) override;
  std::pair<uint32_t, uint32_t> WindowsVersion() const override;
  void RequestReboot() override;
  void Set64BitMode(const std::string &word) override;
  uint32_t ComputeViewFlag() override;
  uint32_t ResetViewFlag() override;
  uint32_t ViewFlag() const override;
  void EnterGuard() override;
  void LeaveGuard() override;
  TThreadGuardFactory WorkerGuard(bool always) const override;

  int RebootRequests = 0;
};

} // namespace setuphost
