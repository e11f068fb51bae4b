// Scheduled tasks of the machine, kept as Windows keeps them from Vista on:
//
//   C:\Windows\System32\Tasks\<name>   the task, a Task Scheduler 1.2 XML
//                                       document (UTF-16LE with its byte-order mark)
//   HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Schedule\TaskCache
//     Tree\<name>          Id = the task's GUID, Index = 3
//     Tasks\<GUID>         Path = URI = "\<name>", Author, Date, Description
//     Boot|Logon|Plain\<GUID>   the list the scheduler starts the task from
//
// (the native System32 folder and the 64-bit registry view, whatever the
// caller's redirection). A task is described the way a Task Scheduler 1.0
// program sets it up: program, arguments, working folder, flags, one
// trigger and an account.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace win32 {

class MachineRoot;

inline constexpr const char *kTaskCacheKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache";
inline constexpr const char *kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// Failures with their HRESULT (0x80070002: no such task; 0x8007007B: a name a
// task cannot have; 0x80070035: another computer).
class TaskError : public std::runtime_error {
public:
  TaskError(uint32_t hresult, const std::string &what) : std::runtime_error(what), hresult_(hresult) {}
  uint32_t hresult() const { return hresult_; }

private:
  uint32_t hresult_;
};

// Task flags (TASK_FLAG_*).
enum : uint32_t {
  TASK_FLAG_INTERACTIVE = 0x1,
  TASK_FLAG_START_ONLY_IF_IDLE = 0x10,
  TASK_FLAG_RESTART_ON_IDLE_RESUME = 0x800,
};
// Trigger types (TASK_TRIGGER_TYPE).
enum : uint32_t {
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
  TASK_EVENT_TRIGGER_AT_LOGON = 7,
};
// Days of the week (TASK_SUNDAY ... TASK_SATURDAY).
enum : uint16_t {
  TASK_SUNDAY = 0x1,
  TASK_MONDAY = 0x2,
  TASK_TUESDAY = 0x4,
  TASK_WEDNESDAY = 0x8,
  TASK_THURSDAY = 0x10,
  TASK_FRIDAY = 0x20,
  TASK_SATURDAY = 0x40,
};

struct TaskTrigger {
  uint32_t type = TASK_TIME_TRIGGER_DAILY;
  uint16_t interval = 1;   // days or weeks
  uint16_t daysOfWeek = 0; // weekly triggers
  // The first start, local time.
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0;
};

struct TaskDefinition {
  std::string program, arguments, workingDirectory;
  uint32_t flags = 0;
  TaskTrigger trigger;
  std::string account; // empty: the local system account
  bool hasPassword = false;
  std::string author; // "<COMPUTER>\<user>"
};

// True when the machine's system has a task scheduler (Windows 98 and
// later, NT 5.0 and later).
bool TaskSchedulerAvailable(const MachineRoot &root);

// Creates or replaces a task (a replaced task keeps its GUID). Throws
// TaskError for a name that is empty or holds \ / : * ? " < > |, or
// that is "." or "..".
void SaveTask(MachineRoot &root, std::string_view name, const TaskDefinition &task);
// Deletes the task's file and its cache entries; TaskError 0x80070002 when
// there is no such task.
void DeleteTask(MachineRoot &root, std::string_view name);
// The host file of a task (whether or not it exists).
std::string TaskFile(const MachineRoot &root, std::string_view name);
// The XML document of a definition, UTF-8 (what SaveTask writes in UTF-16).
std::string TaskXml(std::string_view name, const TaskDefinition &task, const std::string &registrationDate);
// The GUID of an existing task ("{...}"); empty when there is none.
std::optional<std::string> TaskGuid(const MachineRoot &root, std::string_view name);

} // namespace win32
