/*
 * Keeps the WOW64 file-system redirection switch for each thread, and a registry view flag derived
 * from a process-wide mode word. The Wow64 calls and NativeFileSystemScope change the calling
 * thread's switch. EnterGuard and LeaveGuard switch it for one thread and keep the earlier state
 * in globals, while TWorkerGuard does the same for a scope. The view flag is cached in atomics
 * once computed or reset. The mode word is read and written under a mutex.
 */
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
// Cached registry view flag; gViewFlagInitialised tells ViewFlag whether it was filled yet.
std::atomic<uint32_t> gViewFlag{0};
std::atomic<bool> gViewFlagInitialised{false};

// Guard state of the GUI thread.
bool gGuardOld = false; // the thread's switch before the guard
// True while EnterGuard's switch is in force, so a second EnterGuard keeps the first saved state.
bool gGuardDisabled = false;

// Switches redirection of the calling thread off (true) or on; answers the
// previous state.
bool SetFsRedirectionDisabled(bool disabled) {
  const bool previous = tRedirectionDisabled;
  tRedirectionDisabled = disabled;
  return previous;
}

bool ModeIsWin32() {
  std::lock_guard lock(gModeMutex);
  return gMode == "Win32";
}

} // namespace

// Any exception while reading the machine's facts counts as not WOW64.
bool IsWow64Process() {
  try {
    return MachineRoot::Current()->facts().windows64;
  } catch (const std::exception &) {
    return false;
  }
}

// Off WOW64, nothing changes and false is returned. The previous state is stored in the pointer
// value itself as 0 or 1, which Revert reads back.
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
  return ComputeViewFlag(IsWow64Process());
}

// On WOW64, mode "Win32" picks the 32-bit view and any other mode the 64-bit view; otherwise no
// view bit is set. The result also replaces the cached flag.
uint32_t ComputeViewFlag(bool wow64) {
  uint32_t flag = 0;
  if (wow64)
    flag = ModeIsWin32() ? uint32_t{registry::KEY_WOW64_32KEY} : uint32_t{registry::KEY_WOW64_64KEY};
  gViewFlag = flag;
  gViewFlagInitialised = true;
  return flag;
}

uint32_t ResetViewFlag() {
  return ResetViewFlag(IsWow64Process());
}

// Ignores the mode, unlike ComputeViewFlag: on WOW64 it always gives the 32-bit view.
uint32_t ResetViewFlag(bool wow64) {
  uint32_t flag = wow64 ? uint32_t{registry::KEY_WOW64_32KEY} : 0u;
  gViewFlag = flag;
  gViewFlagInitialised = true;
  return flag;
}

// A first call with no earlier Compute or Reset fills the cache through ResetViewFlag.
uint32_t ViewFlag() {
  if (!gViewFlagInitialised)
    return ResetViewFlag();
  return gViewFlag;
}

void EnterGuard() {
  EnterGuard(IsWow64Process());
}

void EnterGuard(bool wow64) {
  if (gGuardDisabled)
    return; // already entered: keep the value of the first call
  // Redirection goes off only on WOW64 with a mode other than "Win32"; otherwise nothing is saved
  // and LeaveGuard does nothing.
  if (wow64 && !ModeIsWin32()) {
    gGuardOld = SetFsRedirectionDisabled(true);
    gGuardDisabled = true;
  }
}

void LeaveGuard() {
  if (gGuardDisabled) {
    SetFsRedirectionDisabled(gGuardOld);
    gGuardDisabled = false;
  }
}

TWorkerGuard::TWorkerGuard() : TWorkerGuard(IsWow64Process()) {}

TWorkerGuard::TWorkerGuard(bool wow64) : wow64_(wow64) {
  if (wow64 && !ModeIsWin32())
    old_ = SetFsRedirectionDisabled(true);
}

TWorkerGuard::~TWorkerGuard() {
  // A worker switches back on leaving whatever the GUI thread's state is.
  if (wow64_)
    SetFsRedirectionDisabled(old_);
}

// Switches redirection off for this thread whatever the WOW64 state, and restores the earlier
// switch on leaving.
NativeFileSystemScope::NativeFileSystemScope() : previous_(tRedirectionDisabled) {
  tRedirectionDisabled = true;
}
NativeFileSystemScope::~NativeFileSystemScope() {
  tRedirectionDisabled = previous_;
}

// Numbers outside 0 to 4 fall back to the current user's root.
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
