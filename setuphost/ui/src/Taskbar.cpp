/*
 * Maps progress-mode text to taskbar states and states back to short names. TRecordingTaskbar logs
 * each state and progress call as a line of text and keeps the last state, all under one mutex, so
 * tests can read them while other threads keep calling.
 */
#include "SetuphostUi/Taskbar.h"

#include <cctype>

namespace setuphost::ui {

const char *TaskbarStateName(ETaskbarState state) {
  switch (state) {
  case ETaskbarState::Normal:
    return "normal";
  case ETaskbarState::Indeterminate:
    return "indeterminate";
  case ETaskbarState::Error:
    return "error";
  case ETaskbarState::Paused:
    return "paused";
  // Any state not listed above reads as "none".
  default:
    return "none";
  }
}

ETaskbarState TaskbarStateOf(const std::string &progressMode) {
  // The copy is upper-cased byte by byte so the match ignores case. The unsigned char cast keeps
  // negative chars away from toupper.
  std::string m;
  for (char ch : progressMode)
    m += char(std::toupper(static_cast<unsigned char>(ch)));
  if (m == "MARQUEE")
    return ETaskbarState::Indeterminate;
  if (m == "ERROR")
    return ETaskbarState::Error;
  if (m == "PAUSE")
    return ETaskbarState::Paused;
  // Anything unrecognised, including an empty mode, falls back to Normal.
  return ETaskbarState::Normal;
}

// The window handle is ignored, so calls for every window land in one log.
void TRecordingTaskbar::SetState(intptr_t, ETaskbarState state) {
  std::lock_guard<std::mutex> g(Lock_);
  State_ = state;
  Calls_.push_back(std::string("state ") + TaskbarStateName(state));
}

void TRecordingTaskbar::SetProgress(intptr_t, uint64_t position, uint64_t maximum) {
  std::lock_guard<std::mutex> g(Lock_);
  Calls_.push_back("progress " + std::to_string(position) + "/" + std::to_string(maximum));
}

std::vector<std::string> TRecordingTaskbar::Calls() const {
  std::lock_guard<std::mutex> g(Lock_);
  // Returns a copy, so the caller can read it while other threads keep appending.
  return Calls_;
}

ETaskbarState TRecordingTaskbar::State() const {
  std::lock_guard<std::mutex> g(Lock_);
  return State_;
}

void TRecordingTaskbar::Clear() {
  std::lock_guard<std::mutex> g(Lock_);
  Calls_.clear();
}

} // namespace setuphost::ui
