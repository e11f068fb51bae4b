// Process-wide settings of the installer service: the machine root, the user
// interface and log settings, dry run and test hooks.
#pragma once

#include "Msi/Msi.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace win32 {
class MachineRoot;
}

namespace msi {

struct UiSettings {
  int level = INSTALLUILEVEL_DEFAULT;
  INSTALLUI_HANDLERA handler = nullptr;
  uint32_t filter = 0;
  void *context = nullptr;
};

struct LogSettings {
  uint32_t mode = 0;
  std::string file; // host path; empty: no log
  uint32_t attributes = 0;
};

struct DryRunSettings {
  bool enabled = false;
  MSISERVICE_DRYRUN_CALLBACK callback = nullptr;
  void *context = nullptr;
};

class Service {
public:
  static Service &Instance();

  // The machine root: the one opened by OpenMachineRoot, else
  // SETUPHOST_MACHINE, else the win32 layer's default location.
  std::shared_ptr<win32::MachineRoot> Root();
  void OpenMachineRoot(const std::filesystem::path &dir); // throws MachineRootError

  // A package or log path as a host path: drive and UNC paths through the
  // machine root, anything else as a host path.
  std::filesystem::path HostPath(std::string_view path);
  static bool IsWindowsPath(std::string_view path);

  UiSettings Ui();
  int SetInternalUi(int level);
  INSTALLUI_HANDLERA SetExternalUi(INSTALLUI_HANDLERA handler, uint32_t filter, void *context);
  LogSettings Log();
  void SetLog(LogSettings log);
  DryRunSettings DryRun();
  void SetDryRun(DryRunSettings d);

  uint32_t lockWaitMs() const { return lockWaitMs_.load(); }
  void setLockWaitMs(uint32_t ms) { lockWaitMs_ = ms; }
  uint32_t failAtChange() const { return failAt_.load(); }
  bool abandonOnFault() const { return abandon_.load(); }
  void SetFault(uint32_t n, bool abandon) {
    failAt_ = n;
    abandon_ = abandon;
  }
  uint32_t lastChangeCount() const { return lastChanges_.load(); }
  void setLastChangeCount(uint32_t n) { lastChanges_ = n; }

private:
  std::mutex mutex_;
  std::shared_ptr<win32::MachineRoot> root_;
  UiSettings ui_;
  LogSettings log_;
  DryRunSettings dryRun_;
  std::atomic<uint32_t> lockWaitMs_{0}, failAt_{0}, lastChanges_{0};
  std::atomic<bool> abandon_{false};
};

} // namespace msi
