// Ending a run on SIGINT, SIGTERM or SIGHUP.
//
// The program blocks these signals in every thread and waits for them on a
// thread of its own (InstallSignalThread). When one arrives the run is asked
// to end: the interpreter stops before its next statement and gives up a
// worker it waits for, extraction stops at its next block, and start-up
// removes the support folder and lets go of the instance marker as after any
// run. The process then ends by the same signal (Finish), so that whoever
// started it sees how it ended. A run that has not come back within the grace
// time (a plug-in stuck in a call, a window that does not close) is cleaned up
// from the signal thread, which then ends the process itself.
//
// Programs started by the engine must get the default signal mask back
// (posix_spawnattr_setsigmask): they inherit the blocked set otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace setuphost {

// Something held for the run that another process would otherwise be left
// to see: an instance marker. Release may be called from any thread, more
// than once.
class IHeldMarker {
public:
  virtual ~IHeldMarker() = default;
  virtual void Release() = 0;
};

namespace termination {

// The signal that asked the run to end; 0 while none has.
int Requested();
// Asks the run to end as the signal would (tests and the signal thread).
void Request(int signal);
// Forgets a request (tests).
void Reset();

// What the clean-up removes when the run cannot do it itself: folders (host
// paths) and markers. Untrack when the run has cleaned up.
void TrackFolder(const std::string &hostFolder);
void UntrackFolder(const std::string &hostFolder);
void TrackMarker(const std::shared_ptr<IHeldMarker> &marker);
void UntrackMarker(const std::shared_ptr<IHeldMarker> &marker);
// Removes every tracked folder and releases every tracked marker.
void CleanUpTracked();

// Blocks the signals in the calling thread (call it from main before any
// other thread exists, so that every thread inherits the mask) and starts
// the thread that waits for them.
void InstallSignalThread(std::chrono::milliseconds grace);

// Ends the process: by the signal when one asked the run to end (after the
// run has cleaned up), else with exit code code.
[[noreturn]] void Finish(int code);

} // namespace termination
} // namespace setuphost
