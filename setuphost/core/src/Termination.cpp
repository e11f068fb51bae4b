/*
 * Handles ending the process on SIGINT, SIGTERM or SIGHUP. InstallSignalThread blocks these
 * signals in the calling thread, so threads it creates afterwards inherit the mask, and starts a
 * detached thread that waits for one. That thread records the signal with Request and gives the
 * run a grace period. Folders and held markers, registered under one lock, are cleaned up either
 * by Finish or by the signal thread when the grace runs out or a second signal arrives. The
 * process then ends by the first signal.
 */
#include "Setuphost/Termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Win32/HostFiles.h"

namespace setuphost::termination {
namespace {

// The first requested signal, or 0 when none has been requested.
std::atomic<int> gRequested{0};

struct Tracked {
  std::mutex Lock;
  std::vector<std::string> Folders;
  std::vector<std::weak_ptr<IHeldMarker>> Markers;
  bool Finishing = false; // the run came back and ends the process itself
};

Tracked &State() {
  static Tracked *t = new Tracked; // never destroyed: the signal thread may outlive main's statics
  return *t;
}

// The caller must hold t.Lock. Markers that no longer exist are skipped.
void CleanUpLocked(Tracked &t) {
  for (const std::string &folder : t.Folders)
    win32::host::RemoveTree(folder);
  t.Folders.clear();
  for (const auto &weak : t.Markers)
    if (auto marker = weak.lock())
      marker->Release();
  t.Markers.clear();
}

// Restores the default action, unblocks the signal and raises it, so the exit status shows death
// by that signal. _Exit with 128 + sig is the fallback if the process survives.
[[noreturn]] void EndBySignal(int sig) {
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

sigset_t Handled() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void WaitForSignals(std::chrono::milliseconds grace) {
  const sigset_t set = Handled();
  int sig = 0;
  // sigwait returns nonzero only on error, so it is simply retried.
  while (sigwait(&set, &sig) != 0) {
  }
  Request(sig);
  // The run has the grace time to clean up and come back; a second signal
  // cuts it short.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      std::lock_guard lock(State().Lock);
      if (State().Finishing)
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(State().Lock);
      // Finishing is checked again under the lock, because Finish may have set it since the last
      // check, and in that case Finish owns the cleanup.
      if (State().Finishing)
        break;
      CleanUpLocked(State());
      EndBySignal(sig);
    }
    timespec slice{0, 50 * 1000 * 1000};
    // Waits up to 50 ms for a second signal. The process then ends with the first signal's number.
    if (sigtimedwait(&set, nullptr, &slice) > 0) {
      std::lock_guard lock(State().Lock);
      if (!State().Finishing) {
        CleanUpLocked(State());
        EndBySignal(sig);
      }
    }
  }
  // Finish ends the process by the signal; nothing is left to do here.
  for (;;)
    ::pause();
}

} // namespace

int Requested() {
  return gRequested.load(std::memory_order_acquire);
}

// Only the first request sticks: the exchange from 0 fails once a signal is recorded, until Reset.
void Request(int signal) {
  int expected = 0;
  gRequested.compare_exchange_strong(expected, signal, std::memory_order_acq_rel);
}

void Reset() {
  gRequested.store(0, std::memory_order_release);
}

void TrackFolder(const std::string &hostFolder) {
  std::lock_guard lock(State().Lock);
  State().Folders.push_back(hostFolder);
}

void UntrackFolder(const std::string &hostFolder) {
  std::lock_guard lock(State().Lock);
  auto &f = State().Folders;
  f.erase(std::remove(f.begin(), f.end(), hostFolder), f.end());
}

void TrackMarker(const std::shared_ptr<IHeldMarker> &marker) {
  std::lock_guard lock(State().Lock);
  State().Markers.push_back(marker);
}

void UntrackMarker(const std::shared_ptr<IHeldMarker> &marker) {
  std::lock_guard lock(State().Lock);
  auto &m = State().Markers;
  m.erase(std::remove_if(m.begin(), m.end(),
                         [&](const std::weak_ptr<IHeldMarker> &w) {
                           auto held = w.lock();
                           return !held || held == marker;
                         }),
          m.end());
}

void CleanUpTracked() {
  std::lock_guard lock(State().Lock);
  CleanUpLocked(State());
}

void InstallSignalThread(std::chrono::milliseconds grace) {
  const sigset_t set = Handled();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForSignals, grace).detach();
}

// With a signal recorded, cleans up and ends the process by that signal. Otherwise flushes output
// and exits with code, without running static destructors.
void Finish(int code) {
  const int sig = Requested();
  if (sig) {
    {
      std::lock_guard lock(State().Lock);
      // Set under the lock, so the signal thread, which checks it under the same lock, never
      // cleans up or ends the process at the same time.
      State().Finishing = true;
      CleanUpLocked(State());
    }
    EndBySignal(sig);
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

} // namespace setuphost::termination
