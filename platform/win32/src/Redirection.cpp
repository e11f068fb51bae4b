#include "Win32/Redirection.h"
#include "Win32/MachineRoot.h"

#include <atomic>
#include <mutex>

namespace win32 {
namespace {

// Per-thread redirection switch: true while switched off.
thread_local bool tRedirectionDisabled = false;

std::mutex gModeMutex;
std::string gMode = "Win32";
std::atomic<uint32_t> gViewFlag{0};
std::atomic<bool> gViewFlagInitialised{false};

// Guard state of the GUI thread.
void *gGuardOld = nullptr;
bool gGuardDisabled = false;

bool ModeIsWin32() {
  std::lock_guard lock(gModeMutex);
  return gMode == "Win32";
}

} // namespace

bool IsWow64Process() {
  try {
    return MachineRoot::Current()->facts().windows64;
  } catch (const std::exception &) {
    return false;
  }
}

bool Wow64DisableWow64FsRedirection(void **oldValue) {
  if (!IsWow64Process())
    return false;
  if (oldValue)
    *oldValue = reinterpret_cast<void *>(static_cast<uintptr_t>(tRedirectionDisabled ? 1 : 0));
  tRedirectionDisabled = true;
  return true;
}

bool Wow64RevertWow64FsRedirection(void *oldValue) {
  if (!IsWow64Process())
    return false;
  tRedirectionDisabled = reinterpret_cast<uintptr_t>(oldValue) != 0;
  return true;
}

bool IsFsRedirectionDisabled() {
  return tRedirectionDisabled;
}

void Set64BitMode(std::string_view word) {
  std::lock_guard lock(gModeMutex);
  gMode = std::string(word);
}

std::string Get64BitMode() {
  std::lock_guard lock(gModeMutex);
  return gMode;
}

uint32_t ComputeViewFlag() {
  uint32_t flag = 0;
  if (IsWow64Process())
    flag = ModeIsWin32() ? uint32_t{registry::KEY_WOW64_32KEY} : uint32_t{registry::KEY_WOW64_64KEY};
  gViewFlag = flag;
  gViewFlagInitialised = true;
  return flag;
}

uint32_t ResetViewFlag() {
  uint32_t flag = IsWow64Process() ? uint32_t{registry::KEY_WOW64_32KEY} : 0u;
  gViewFlag = flag;
  gViewFlagInitialised = true;
  return flag;
}

uint32_t ViewFlag() {
  if (!gViewFlagInitialised)
    return ResetViewFlag();
  return gViewFlag;
}

void EnterGuard() {
  if (gGuardDisabled)
    return; // already entered: keep the value of the first call
  if (IsWow64Process() && !ModeIsWin32()) {
    if (Wow64DisableWow64FsRedirection(&gGuardOld))
      gGuardDisabled = true;
  }
}

void LeaveGuard() {
  if (gGuardDisabled) {
    Wow64RevertWow64FsRedirection(gGuardOld);
    gGuardDisabled = false;
  }
}

TWorkerGuard::TWorkerGuard() {
  if (IsWow64Process() && !ModeIsWin32())
    disabled_ = Wow64DisableWow64FsRedirection(&old_);
}

TWorkerGuard::~TWorkerGuard() {
  // A worker switches back on leaving whatever the GUI thread's state is.
  if (IsWow64Process())
    Wow64RevertWow64FsRedirection(old_);
  (void)disabled_;
}

NativeFileSystemScope::NativeFileSystemScope() : previous_(tRedirectionDisabled) {
  tRedirectionDisabled = true;
}
NativeFileSystemScope::~NativeFileSystemScope() {
  tRedirectionDisabled = previous_;
}

registry::Root RootFromNumber(int64_t number) {
  switch (number) {
  case 0:
    return registry::Root::ClassesRoot;
  case 1:
    return registry::Root::CurrentUser;
  case 2:
    return registry::Root::LocalMachine;
  case 3:
    return registry::Root::Users;
  case 4:
    return registry::Root::CurrentConfig;
  default:
    return registry::Root::CurrentUser;
  }
}

} // namespace win32
