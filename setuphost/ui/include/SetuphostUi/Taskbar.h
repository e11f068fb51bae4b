// The state of the program's taskbar button: normal with a progress value,
// indeterminate, error or paused. The dialog runtime drives it; a desktop
// implementation shows it, the no-op one ignores it and the recording one
// keeps every call for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace setuphost::ui {

enum class ETaskbarState { None, Normal, Indeterminate, Error, Paused };

const char *TaskbarStateName(ETaskbarState state);
// The state a PROGRESSMODE value asks for: "MARQUEE" indeterminate, "ERROR"
// error, "PAUSE" paused, anything else normal (case ignored).
ETaskbarState TaskbarStateOf(const std::string &progressMode);

class ITaskbar {
public:
  virtual ~ITaskbar() = default;
  // window: the dialog window the button belongs to (0: the program's).
  virtual void SetState(intptr_t window, ETaskbarState state) = 0;
  virtual void SetProgress(intptr_t window, uint64_t position, uint64_t maximum) = 0;
};

class TNoTaskbar : public ITaskbar {
public:
  void SetState(intptr_t, ETaskbarState) override {}
  void SetProgress(intptr_t, uint64_t, uint64_t) override {}
};

// Keeps each call as a line: "state <name>" or "progress <position>/<maximum>".
class TRecordingTaskbar : public ITaskbar {
public:
  void SetState(intptr_t window, ETaskbarState state) override;
  void SetProgress(intptr_t window, uint64_t position, uint64_t maximum) override;
  std::vector<std::string> Calls() const;
  ETaskbarState State() const;
  void Clear();

private:
  mutable std::mutex Lock_;
  std::vector<std::string> Calls_;
  ETaskbarState State_ = ETaskbarState::None;
};

} // namespace setuphost::ui
