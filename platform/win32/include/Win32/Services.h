// The machine's services and processes.
//
// Services are kept as Windows keeps them, in the machine's registry below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>, with the
// values Type, Start, ErrorControl, ImagePath, DisplayName and ObjectName. A
// key without a service Type value is not a service. The current state,
// which Windows holds in the memory of its service control manager, is kept
// beside the table: a REG_DWORD named after the service below
// HKEY_LOCAL_MACHINE\SYSTEM\Velmora\ServiceState (SERVICE_STOPPED 1 ...
// SERVICE_PAUSED 7). A service without a recorded state is running when it
// starts with the system (Start 0, 1 or 2) and stopped otherwise.
//
// Processes: the machine's own process table is the text file
// "<root>/processes", one process per line:
//
//   <host pid> <tab> <start time> <tab> <Windows path of the program>
//
// Programs that the engine starts and those registered with "machine-root
// register-process" are listed there. A line with a host pid stands for that
// Linux process and lapses when it ends (the start time, from
// /proc/<pid>/stat, tells a reused pid apart); a line with pid 0 is a process
// of the machine alone that runs until it is unregistered. Together with the
// host's own processes (/proc) they make the process snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class MachineRoot;

inline constexpr const char *kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char *kServiceStateKey = "SYSTEM\\Velmora\\ServiceState";

enum : uint32_t {
  SERVICE_KERNEL_DRIVER = 0x1,
  SERVICE_FILE_SYSTEM_DRIVER = 0x2,
  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_WIN32_SHARE_PROCESS = 0x20,
  SERVICE_INTERACTIVE_PROCESS = 0x100,
};
enum : uint32_t {
  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,
};
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

struct ServiceConfig {
  std::string name;
  std::string displayName; // empty: the name
  std::string imagePath;
  uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start = SERVICE_DEMAND_START;
  uint32_t errorControl = 1; // SERVICE_ERROR_NORMAL
  std::string objectName = "LocalSystem";
};

// Adds or replaces a service's key. Throws registry::RegistryError when the
// registry cannot be written, std::invalid_argument for a name Windows
// refuses (empty, longer than 256 characters, "/" or "\").
void CreateService(const MachineRoot &root, const ServiceConfig &config);
// Records a service's current state (1 ... 7). False when there is no such
// service or the state is out of range.
bool SetServiceState(const MachineRoot &root, std::string_view name, uint32_t state);
// The current state of a service; empty when there is no such service.
std::optional<uint32_t> QueryServiceState(const MachineRoot &root, std::string_view name);
// State names as the service control tools print them ("RUNNING").
const char *ServiceStateName(uint32_t state);
// The state of a name ("running", "RUNNING", "4"); 0 when unknown.
uint32_t ParseServiceState(std::string_view text);

struct MachineProcess {
  uint32_t pid = 0;       // host pid; 0 for a process of the machine alone
  uint64_t startTime = 0; // the host process's start time (clock ticks since boot)
  std::string imagePath;  // Windows path of the program
};

// Adds a process to the machine's table. With pid 0 the process belongs to
// the machine alone; otherwise it is the host process of that pid, which
// must be running. False when it is not, or the table cannot be written.
bool RegisterProcess(const MachineRoot &root, std::string_view imagePath, uint32_t pid);
// Removes the processes whose pid (when the text is a number) or program
// file name (ignoring case) matches; the number removed.
size_t UnregisterProcess(const MachineRoot &root, std::string_view pidOrName);
// The table's processes that still run (lapsed host processes are left out
// and dropped from the file when it is next written).
std::vector<MachineProcess> MachineProcesses(const MachineRoot &root);
// The host process's start time; empty when no such process runs.
std::optional<uint64_t> HostProcessStartTime(uint32_t pid);

} // namespace win32
