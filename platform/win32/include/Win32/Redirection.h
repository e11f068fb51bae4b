// The 64-bit switches of the setup engine: the engine-wide 64-bit mode, the
// registry view flag derived from it, and the file-system redirection guard.
//
// The engine is a 32-bit program: on 64-bit Windows (the machine facts say
// so) it runs under WOW64. There every registry command adds the view flag
// to its access mask, and guarded commands switch file-system redirection
// off for their thread so that <Windows>\System32 is the native folder.
// Redirection is a per-thread setting; worker threads keep their own state.
#pragma once

#include "Registry/Registry.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

// ---- the system calls -----------------------------------------------------

// True when the engine runs under WOW64: the current machine root has
// 64-bit Windows.
bool IsWow64Process();

// Switch redirection off for the calling thread; oldValue receives the
// previous state. False (nothing changes) when not under WOW64.
bool Wow64DisableWow64FsRedirection(void **oldValue);
// Restore the state kept by Wow64DisableWow64FsRedirection on this thread.
bool Wow64RevertWow64FsRedirection(void *oldValue);
// True while redirection is switched off on the calling thread.
bool IsFsRedirectionDisabled();

// ---- the engine's switches ------------------------------------------------

// The engine-wide platform word: "Win32" (at start), "x64" or "ia64".
void Set64BitMode(std::string_view word);
std::string Get64BitMode();

// Registry view flag: 0 when not WOW64; KEY_WOW64_32KEY (0x200) under WOW64
// in mode "Win32"; KEY_WOW64_64KEY (0x100) in any other mode.
uint32_t ComputeViewFlag();
// Sets the flag back to its "Win32" value (0x200 under WOW64, else 0).
uint32_t ResetViewFlag();
// The same for a caller that names its machine (wow64: the machine has
// 64-bit Windows) instead of the current root.
uint32_t ComputeViewFlag(bool wow64);
uint32_t ResetViewFlag(bool wow64);
// The current flag (to add to the access mask of opened keys).
uint32_t ViewFlag();

// Guard of the GUI thread: EnterGuard switches redirection off when under
// WOW64 and the mode is not "Win32"; LeaveGuard switches it back when
// EnterGuard did. Call both on the same thread.
void EnterGuard();
void LeaveGuard();
// EnterGuard for a caller that names its machine.
void EnterGuard(bool wow64);

// Guard for a worker thread: constructed on the worker, it enters the guard
// for that thread under the same conditions; the destructor switches
// redirection back without looking at the GUI thread's state.
class TWorkerGuard {
public:
  TWorkerGuard();
  // For a worker whose machine is named (wow64: 64-bit Windows).
  explicit TWorkerGuard(bool wow64);
  ~TWorkerGuard();
  TWorkerGuard(const TWorkerGuard &) = delete;
  TWorkerGuard &operator=(const TWorkerGuard &) = delete;

private:
  bool wow64_ = false;
  bool old_ = false; // the thread's switch before the guard (off while not entered)
};

// Switches redirection off for the calling thread for its lifetime, whatever
// machine is current (for tools and layer code that must see the native
// folders).
class NativeFileSystemScope {
public:
  NativeFileSystemScope();
  ~NativeFileSystemScope();
  NativeFileSystemScope(const NativeFileSystemScope &) = delete;
  NativeFileSystemScope &operator=(const NativeFileSystemScope &) = delete;

private:
  bool previous_;
};

// Root number of a script → root: 0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER,
// 2 HKEY_LOCAL_MACHINE, 3 HKEY_USERS, 4 HKEY_CURRENT_CONFIG; any other
// number gives HKEY_CURRENT_USER.
registry::Root RootFromNumber(int64_t number);

} // namespace win32
