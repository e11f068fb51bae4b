/*
 * Holds the process-wide installer settings behind one mutex. The machine root is opened lazily on
 * first use, or replaced outright by OpenMachineRoot. The UI, log and dry-run settings are stored
 * and handed out as copies taken under the lock. The atomics declared with them are read and
 * written without the lock.
 */
#include "Service.h"

#include "Win32/MachineRoot.h"

#include <cctype>

namespace msi {

Service &Service::Instance() {
  static Service *service = new Service(); // lives until the process ends
  return *service;
}

std::shared_ptr<win32::MachineRoot> Service::Root() {
  std::lock_guard lock(mutex_);
  // Opening under the lock means concurrent first callers share one root. A later OpenMachineRoot
  // replaces it, while callers already holding the old shared_ptr keep using the old root.
  if (!root_)
    root_ = win32::MachineRoot::OpenOrCreate(win32::MachineRoot::DefaultLocation());
  return root_;
}

void Service::OpenMachineRoot(const std::filesystem::path &dir) {
  // Open runs before the lock is taken, so a throwing Open leaves the current root untouched, and
  // a slow open does not block other settings.
  auto root = win32::MachineRoot::Open(dir);
  std::lock_guard lock(mutex_);
  root_ = std::move(root);
}

bool Service::IsWindowsPath(std::string_view path) {
  // Both "C:foo" and "\\server\share" count as Windows paths; "/tmp/x" does not.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return true;
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

std::filesystem::path Service::HostPath(std::string_view path) {
  if (IsWindowsPath(path))
    return Root()->paths().ToHost(path);
  return std::filesystem::path(std::string(path));
}

UiSettings Service::Ui() {
  std::lock_guard lock(mutex_);
  return ui_;
}

int Service::SetInternalUi(int level) {
  std::lock_guard lock(mutex_);
  int previous = ui_.level;
  // The low four bits hold the level and the higher bits hold flags. A call with NOCHANGE and no
  // flag bits leaves the level alone; any flag bit replaces the whole stored value.
  if ((level & 0xF) != INSTALLUILEVEL_NOCHANGE || (level & ~0xF) != 0)
    ui_.level = level;
  return previous;
}

INSTALLUI_HANDLERA Service::SetExternalUi(INSTALLUI_HANDLERA handler, uint32_t filter, void *context) {
  std::lock_guard lock(mutex_);
  INSTALLUI_HANDLERA previous = ui_.handler;
  ui_.handler = handler;
  // Clearing the handler also resets the filter and context, so Ui() never reports a context
  // without a handler.
  ui_.filter = handler ? filter : 0;
  ui_.context = handler ? context : nullptr;
  return previous;
}

LogSettings Service::Log() {
  std::lock_guard lock(mutex_);
  return log_;
}

void Service::SetLog(LogSettings log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

DryRunSettings Service::DryRun() {
  std::lock_guard lock(mutex_);
  return dryRun_;
}

void Service::SetDryRun(DryRunSettings d) {
  std::lock_guard lock(mutex_);
  dryRun_ = d;
}

} // namespace msi
