/*
 * Keeps service configuration and recorded run state in the registry, and a machine-wide table of
 * host processes in a text file under the machine root. A service is a key under kServicesKey
 * whose Type value has a driver or Win32 process bit. Its state is a DWORD under kServiceStateKey,
 * and when that is missing the Start value decides it. The process table has one pid, host start
 * time and image path per line; registering and unregistering rewrite it under an exclusive flock,
 * dropping entries whose process is gone.
 */
#include "Win32/Services.h"
#include "Fold.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace win32 {
namespace {

using registry::Root;
using registry::Value;

// Indexed directly by the state value, so the order must follow the state numbers; index 0 is
// never a valid state.
const char *const kStateNames[] = {"",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                   "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};

// A key counts as a service only if Type is a DWORD with a kernel driver, file system driver,
// own-process or shared-process bit.
bool IsService(const registry::Key &key) {
  auto type = key.QueryValue("Type");
  if (!type)
    return false;
  auto n = type->AsDword();
  return n && (*n & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER | SERVICE_WIN32_OWN_PROCESS |
                     SERVICE_WIN32_SHARE_PROCESS)) != 0;
}

bool ValidServiceName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string_view::npos;
}

std::optional<registry::Key> ServiceKey(const MachineRoot &root, std::string_view name) {
  if (!ValidServiceName(name))
    return std::nullopt;
  auto key =
      root.registry().OpenKey(Root::LocalMachine, std::string(kServicesKey) + "\\" + std::string(name));
  if (!key || !IsService(*key))
    return std::nullopt;
  return key;
}

// The whole text must be a decimal uint32; "", "12a" and values that overflow give nullopt.
std::optional<uint32_t> Number(std::string_view text) {
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return std::nullopt;
  return n;
}

// ---- the process table --------------------------------------------------

fs::path TableFile(const MachineRoot &root) {
  return root.location() / "processes";
}

// Held while the table is read and rewritten, across processes.
class TableLock {
public:
  // O_NOFOLLOW refuses a lock file that is a symlink. The flock is released when the destructor
  // closes the descriptor.
  explicit TableLock(const MachineRoot &root) {
    Fd_ =
        ::open((root.location() / "processes.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (Fd_ >= 0)
      ::flock(Fd_, LOCK_EX);
  }
  ~TableLock() {
    if (Fd_ >= 0)
      ::close(Fd_);
  }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

private:
  int Fd_ = -1;
};

// Reads at most 4 MiB (4 << 20); a missing file gives an empty table. Lines without two tabs, with
// a non-numeric pid or start time, or with an empty image path are skipped.
std::vector<MachineProcess> ReadTable(const MachineRoot &root) {
  std::vector<MachineProcess> out;
  auto text = host::ReadRegularFile(TableFile(root), 4 << 20);
  if (!text)
    return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos)
      continue; // not a process line
    auto pid = Number(std::string_view(line).substr(0, a));
    uint64_t start = 0;
    const std::string_view startText = std::string_view(line).substr(a + 1, b - a - 1);
    auto [p, ec] = std::from_chars(startText.data(), startText.data() + startText.size(), start);
    if (!pid || ec != std::errc() || p != startText.data() + startText.size() || b + 1 >= line.size())
      continue;
    out.push_back(MachineProcess{*pid, start, line.substr(b + 1)});
  }
  return out;
}

// Entries with pid 0 always count as alive. Others stay alive only while /proc reports the same
// start time, so a reused pid counts as gone.
bool Alive(const MachineProcess &p) {
  if (p.pid == 0)
    return true;
  auto start = HostProcessStartTime(p.pid);
  return start && *start == p.startTime;
}

// One "pid\tstart\tpath" line per entry; RegisterProcess refuses tabs and line breaks in paths so
// each line parses back the same way.
bool WriteTable(const MachineRoot &root, const std::vector<MachineProcess> &table) {
  std::string text;
  for (const MachineProcess &p : table)
    text += std::to_string(p.pid) + "\t" + std::to_string(p.startTime) + "\t" + p.imagePath + "\n";
  return host::ReplaceFile(TableFile(root), text);
}

// The last component after '\', '/' or ':'; "C:\Apps\tool.exe" gives "tool.exe".
std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace

// Replaces any existing key wholesale in one transaction and clears the recorded state, so
// QueryServiceState falls back to Start. An empty display name becomes the service name.
void CreateService(const MachineRoot &root, const ServiceConfig &config) {
  if (!ValidServiceName(config.name))
    throw std::invalid_argument("not a service name: '" + config.name + "'");
  registry::Store &reg = root.registry();
  const std::string path = std::string(kServicesKey) + "\\" + config.name;
  reg.Transaction([&] {
    reg.DeleteTree(Root::LocalMachine, path);
    registry::Key key = reg.CreateKey(Root::LocalMachine, path);
    key.SetValue("Type", Value::Dword(config.type));
    key.SetValue("Start", Value::Dword(config.start));
    key.SetValue("ErrorControl", Value::Dword(config.errorControl));
    key.SetValue("ImagePath", Value::ExpandString(config.imagePath));
    key.SetValue("DisplayName", Value::String(config.displayName.empty() ? config.name : config.displayName));
    key.SetValue("ObjectName", Value::String(config.objectName));
    // A new service has no state of its own yet.
    if (auto states = reg.OpenKey(Root::LocalMachine, kServiceStateKey))
      states->DeleteValue(config.name);
  });
}

bool SetServiceState(const MachineRoot &root, std::string_view name, uint32_t state) {
  // Returns false and writes nothing for an out-of-range state or a name that is not a service.
  if (state < SERVICE_STOPPED || state > SERVICE_PAUSED || !ServiceKey(root, name))
    return false;
  root.registry().WriteValue(Root::LocalMachine, kServiceStateKey, name, Value::Dword(state));
  return true;
}

std::optional<uint32_t> QueryServiceState(const MachineRoot &root, std::string_view name) {
  auto key = ServiceKey(root, name);
  if (!key)
    return std::nullopt;
  if (auto recorded = root.registry().ReadValue(Root::LocalMachine, kServiceStateKey, name))
    if (auto n = recorded->AsDword())
      return *n;
  // With no recorded state, a Start value up to SERVICE_AUTO_START counts as running. A missing or
  // non-DWORD Start is treated as demand start, which counts as stopped.
  const uint32_t start = key->QueryValue("Start")
                             .value_or(Value::Dword(SERVICE_DEMAND_START))
                             .AsDword()
                             .value_or(SERVICE_DEMAND_START);
  return start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
}

const char *ServiceStateName(uint32_t state) {
  return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED ? kStateNames[state] : "UNKNOWN";
}

uint32_t ParseServiceState(std::string_view text) {
  // A number outside the state range, or unknown text, gives 0; names are compared
  // case-insensitively.
  if (auto n = Number(text))
    return *n >= SERVICE_STOPPED && *n <= SERVICE_PAUSED ? *n : 0;
  for (uint32_t s = SERVICE_STOPPED; s <= SERVICE_PAUSED; ++s)
    if (detail::IEquals(text, kStateNames[s]))
      return s;
  return 0;
}

std::optional<uint64_t> HostProcessStartTime(uint32_t pid) {
  if (pid == 0)
    return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat))
    return std::nullopt;
  // The command name in parentheses may hold blanks: the fields after it
  // are counted from its closing parenthesis (start time is field 22).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first field after ')' is field 3, so these 20 reads leave field holding field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field))
      return std::nullopt;
  uint64_t start = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (ec != std::errc() || p != field.data() + field.size())
    return std::nullopt;
  return start;
}

// Pid 0 is recorded with start time 0 and never checked against /proc. Other pids must be running,
// so that their start time can be recorded. Dead entries are pruned before the new one is
// appended; an existing entry for the same pid is not removed.
bool RegisterProcess(const MachineRoot &root, std::string_view imagePath, uint32_t pid) {
  if (imagePath.empty() || imagePath.find_first_of("\t\r\n") != std::string_view::npos)
    return false;
  MachineProcess process{pid, 0, std::string(imagePath)};
  if (pid != 0) {
    auto start = HostProcessStartTime(pid);
    if (!start)
      return false;
    process.startTime = *start;
  }
  TableLock lock(root);
  std::vector<MachineProcess> table;
  for (MachineProcess &p : ReadTable(root))
    if (Alive(p))
      table.push_back(std::move(p));
  table.push_back(std::move(process));
  return WriteTable(root, table);
}

// A numeric argument matches by pid, and anything else by case-insensitive file name. Dead entries
// are pruned only when something matched, because only then is the table rewritten.
size_t UnregisterProcess(const MachineRoot &root, std::string_view pidOrName) {
  const auto pid = Number(pidOrName);
  TableLock lock(root);
  std::vector<MachineProcess> kept;
  size_t removed = 0;
  for (MachineProcess &p : ReadTable(root)) {
    const bool match = pid ? p.pid == *pid : detail::IEquals(FileNameOf(p.imagePath), pidOrName);
    if (match)
      ++removed;
    else if (Alive(p))
      kept.push_back(std::move(p));
  }
  if (removed)
    WriteTable(root, kept);
  return removed;
}

// Reads without taking the table lock and leaves the file unchanged.
std::vector<MachineProcess> MachineProcesses(const MachineRoot &root) {
  std::vector<MachineProcess> out;
  for (MachineProcess &p : ReadTable(root))
    if (Alive(p))
      out.push_back(std::move(p));
  return out;
}

} // namespace win32
