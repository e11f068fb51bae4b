#include "Win32/Programs.h"

#include "Fold.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "Win32/Services.h"
#include "Win32/System.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace win32 {
namespace {

// Uppercases byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching toupper
// as negative values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Keeps the part after the last backslash, slash or colon, so "C:\\app\\Tool.exe" gives
// "Tool.exe"; a path with none of these comes back whole.
std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Only the last extension goes, so "a.tar.gz" gives "a.tar"; a dot at position 0 is kept, so
// ".profile" stays as it is.
std::string WithoutExtension(const std::string &name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Blanks in place of the characters that would break a record line.
std::string OneField(std::string s) {
  for (char &c : s)
    if (c == '\t' || c == '\r' || c == '\n')
      c = ' ';
  return s;
}

// Held while a file of the root is read and rewritten, across processes.
class FileLock {
public:
  // flock blocks until other holders let go, and the lock lasts until the destructor closes the
  // descriptor; O_NOFOLLOW makes the open fail on a symlink in place of the lock file.
  explicit FileLock(const fs::path &file) {
    Fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd_ >= 0)
      ::flock(Fd_, LOCK_EX);
  }
  ~FileLock() {
    if (Fd_ >= 0)
      ::close(Fd_);
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

private:
  int Fd_ = -1;
};

// ---- accounts ---------------------------------------------------------------

fs::path AccountsFile(const MachineRoot &root) {
  return root.location() / "accounts";
}

// Reads "account<TAB>hash" lines, and everything after the first tab is the hash. A line with no
// tab, or with the tab first or last, is dropped. A missing file gives an empty list.
std::vector<std::pair<std::string, std::string>> ReadAccounts(const MachineRoot &root) {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = host::ReadRegularFile(AccountsFile(root), 1 << 20);
  if (!text)
    return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && tab > 0 && tab + 1 < line.size())
      out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Uses the reentrant crypt_r with a fresh zeroed crypt_data on the heap. The setting is either a
// new salt or a stored hash; a stored hash's salt part makes crypt_r rebuild the same hash. A null
// result, or one starting with crypt's '*' failure marker, gives nullopt.
std::optional<std::string> Crypt(std::string_view password, const std::string &setting) {
  auto data = std::make_unique<crypt_data>();
  data->initialized = 0;
  const char *hash = crypt_r(std::string(password).c_str(), setting.c_str(), data.get());
  if (!hash || hash[0] == '*')
    return std::nullopt;
  return std::string(hash);
}

// Builds a "$6$" (SHA-512 crypt) setting with 16 salt characters, each picked from the
// 64-character crypt alphabet by rd() % 64.
std::string NewSalt() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
  std::random_device rd;
  std::string salt = "$6$";
  for (int i = 0; i < 16; ++i)
    salt += kChars[rd() % 64];
  return salt + "$";
}

// ---- the record of started programs ---------------------------------------

fs::path RunsFile(const MachineRoot &root) {
  return root.location() / "program-runs";
}

// Writes one line of seven tab-separated fields in the order ProgramRuns reads them. OneField
// keeps the text fields free of tabs and line breaks so the count holds. O_APPEND puts each record
// at the end even with several writers. If the file can't be opened, the record is dropped
// silently.
void AppendRun(const MachineRoot &root, const ProgramRun &run) {
  const std::string line = std::to_string(run.pid) + "\t" + OneField(run.account) + "\t" +
                           OneField(run.integrity) + "\t" + std::to_string(run.show) + "\t" +
                           OneField(run.folder) + "\t" + OneField(run.program) + "\t" +
                           OneField(run.arguments) + "\n";
  const int fd = ::open(RunsFile(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return;
  host::WriteAll(fd, line);
  ::close(fd);
}

// ---- Windows programs' sidecar ----------------------------------------------

struct Sidecar {
  int32_t exit = 0;
  std::optional<double> seconds = 0.0; // empty: forever
  std::optional<std::string> title, className;
};

// Reads "<program>.run" as name=value lines and drops a trailing CR, so CRLF files work. Unknown
// names and lines without '=' are ignored, and a later line overrides an earlier one. A missing
// file leaves the defaults: exit 0 and 0 seconds.
Sidecar ReadSidecar(const fs::path &program) {
  Sidecar s;
  auto text = host::ReadRegularFile(program.string() + ".run", 64 << 10);
  if (!text)
    return s;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "exit") {
      long long n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number passes through uint32_t, so codes above INT32_MAX wrap as a 32-bit code would:
      // "4294967295" gives -1. Trailing text or an out-of-range number leaves exit unchanged.
      if (ec == std::errc() && p == value.data() + value.size())
        s.exit = static_cast<int32_t>(static_cast<uint32_t>(n));
    } else if (name == "seconds") {
      if (value == "forever") {
        s.seconds.reset();
      } else {
        try {
          size_t used = 0;
          const double d = std::stod(value, &used);
          // Only a whole, finite, non-negative number is taken; "1.5s" or "-2" keep the earlier
          // value, and stod's exceptions are swallowed the same way.
          if (used == value.size() && std::isfinite(d) && d >= 0)
            s.seconds = d;
        } catch (const std::exception &) {
        }
      }
    } else if (name == "title") {
      s.title = value;
    } else if (name == "class") {
      s.className = value;
    }
  }
  return s;
}

enum class Kind { None, Host, Windows };

// "MZ" marks a Windows image whether or not the file is executable. An ELF header or "#!" counts
// as a host program only if the caller may execute it. Anything else, or a file that can't be
// read, is not a program.
Kind KindOf(const fs::path &file) {
  auto head = host::ReadFileHead(file, 4);
  if (!head)
    return Kind::None;
  if (head->rfind("MZ", 0) == 0)
    return Kind::Windows;
  if (head->rfind("\x7f"
                  "ELF",
                  0) == 0 ||
      head->rfind("#!", 0) == 0)
    return ::access(file.c_str(), X_OK) == 0 ? Kind::Host : Kind::None;
  return Kind::None;
}

// The strings are copied because posix_spawn wants mutable char pointers; argv and envp point into
// these copies. The child changes into folder before exec; posix_spawn_file_actions_addchdir_np is
// a glibc extension. With quiet, standard input, output and error go to /dev/null.
std::optional<pid_t> Spawn(const std::string &path, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, const fs::path &folder, bool quiet) {
  std::vector<char *> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (std::string &s : a)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string &s : e)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (quiet)
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal handling and no blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::nullopt;
  return pid;
}

std::string ReadProcFile(uint32_t pid, const char *name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The command name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or spaces, so
// parsing starts after the last ')'. The next fields are the state letter, then the parent pid.
std::optional<uint32_t> ParentPid(uint32_t pid) {
  const std::string stat = ReadProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  uint32_t ppid = 0;
  if (!(fields >> state >> ppid))
    return std::nullopt;
  return ppid;
}

} // namespace

// ---- accounts ---------------------------------------------------------------

std::string AccountName(const MachineRoot &root, std::string_view domain, std::string_view name) {
  // An empty domain or "." means this computer. The domain is uppercased but the name is kept as
  // given: ("", "alice") on computer "box" gives "BOX\\alice".
  const std::string d = domain.empty() || domain == "." ? root.ComputerName() : std::string(domain);
  return Upper(d) + "\\" + std::string(name);
}

bool AddAccount(const MachineRoot &root, std::string_view domain, std::string_view name,
                std::string_view password) {
  // A backslash in the domain would make the account name ambiguous, and a tab or line break would
  // break the accounts file.
  if (!IsValidUserName(name) || domain.find_first_of("\\\t\r\n") != std::string_view::npos)
    return false;
  auto hash = Crypt(password, NewSalt());
  if (!hash)
    return false;
  const std::string account = AccountName(root, domain, name);
  // Hashing runs before the lock is taken. The read and the rewrite both happen under the lock, so
  // two adds from different processes can't drop each other's lines.
  FileLock lock(root.location() / "accounts.lock");
  std::string text;
  // Any entry matching case-insensitively is dropped, so adding an existing account replaces its
  // hash and moves it to the end.
  for (const auto &[who, h] : ReadAccounts(root))
    if (!detail::IEquals(who, account))
      text += who + "\t" + h + "\n";
  text += account + "\t" + *hash + "\n";
  return host::ReplaceFile(AccountsFile(root), text);
}

LogonResult CheckLogon(const MachineRoot &root, std::string_view domain, std::string_view name,
                       std::string_view password) {
  // Only the first matching entry decides. Rehashing with the stored hash as setting reuses its
  // salt, so equal strings mean the password matches.
  const std::string account = AccountName(root, domain, name);
  for (const auto &[who, hash] : ReadAccounts(root)) {
    if (!detail::IEquals(who, account))
      continue;
    auto again = Crypt(password, hash);
    return again && *again == hash ? LogonResult::Ok : LogonResult::WrongPassword;
  }
  return LogonResult::NoSuchAccount;
}

// ---- programs ---------------------------------------------------------------

std::vector<std::string> SplitCommandLine(std::string_view line) {
  // Splits by Windows command-line rules; only space and tab separate arguments. Backslashes are
  // literal unless a quote follows them. Then 2n backslashes give n and the quote toggles quoting,
  // while 2n+1 give n and a literal quote; a\\\"b gives a\"b. A quoted empty pair "" yields an
  // empty argument.
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= n)
      break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t'))
        break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A doubled quote inside quotes stands for one.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// Each failure returns a result with only failure set. Exceptions from Normalize or TryToHost are
// swallowed and reported as NotFound, or as NoFolder for the folder.
StartResult StartProgram(const MachineRoot &root, const ProgramStart &start) {
  StartResult result;
  std::string program;
  std::optional<fs::path> hostProgram;
  try {
    program = root.paths().Normalize(start.program);
    hostProgram = root.paths().TryToHost(program);
  } catch (const std::exception &) {
  }
  std::error_code ec;
  if (!hostProgram || !fs::is_regular_file(*hostProgram, ec)) {
    result.failure = StartFailure::NotFound;
    return result;
  }
  const Kind kind = KindOf(*hostProgram);
  if (kind == Kind::None) {
    result.failure = StartFailure::NotAProgram;
    return result;
  }
  // An empty folder means the machine's current directory, normalised like the program path.
  std::string folder = start.folder.empty() ? root.paths().CurrentDirectory() : start.folder;
  std::optional<fs::path> hostFolder;
  try {
    folder = root.paths().Normalize(folder);
    hostFolder = root.paths().TryToHost(folder);
  } catch (const std::exception &) {
  }
  if (!hostFolder || !fs::is_directory(*hostFolder, ec)) {
    result.failure = StartFailure::NoFolder;
    return result;
  }

  // A given environment is passed unchanged; otherwise the current block is turned into name=value
  // strings.
  std::vector<std::string> env;
  if (start.environment)
    env = *start.environment;
  else
    for (const auto &[name, value] : GetEnvironmentBlock())
      env.push_back(name + "=" + value);

  std::optional<pid_t> pid;
  int32_t standInExit = 0;
  // The image itself is not run. A silenced /bin/sleep stands in for it for the sidecar's seconds
  // with three decimals (2.5 gives "2.500"), or "infinity" for forever. The sidecar's exit code is
  // kept for Reap.
  if (kind == Kind::Windows) {
    const Sidecar sidecar = ReadSidecar(*hostProgram);
    standInExit = sidecar.exit;
    std::string time = "infinity";
    if (sidecar.seconds) {
      std::ostringstream s;
      s.precision(3);
      s << std::fixed << *sidecar.seconds;
      time = s.str();
    }
    pid = Spawn("/bin/sleep", {"sleep", time}, env, *hostFolder, true);
  } else {
    // argv[0] is the program's host path, followed by the arguments split by Windows rules; output
    // is silenced only for SW_HIDE.
    std::vector<std::string> args = SplitCommandLine(start.arguments);
    args.insert(args.begin(), hostProgram->string());
    pid = Spawn(hostProgram->string(), args, env, *hostFolder, start.show == SW_HIDE);
  }
  if (!pid) {
    result.failure = StartFailure::SpawnFailed;
    return result;
  }
  // A program that has ended already is not registered: it no longer runs.
  RegisterProcess(root, program, static_cast<uint32_t>(*pid));
  ProgramRun run;
  run.pid = static_cast<uint32_t>(*pid);
  // The account defaults to this user on this computer. The integrity defaults to "high" or
  // "medium" by whether the machine runs elevated.
  run.account = start.account.empty() ? AccountName(root, "", root.UserName()) : start.account;
  run.integrity = !start.integrity.empty() ? start.integrity : root.facts().elevated ? "high" : "medium";
  run.show = start.show;
  run.folder = folder;
  run.program = program;
  run.arguments = start.arguments;
  AppendRun(root, run);
  result.program = std::make_unique<Program>(run.pid, kind == Kind::Windows, standInExit);
  return result;
}

Program::~Program() {
  if (ended_)
    return;
  // Collected by a thread of its own so that no zombie is left behind.
  std::thread([pid = pid_] { ::waitpid(static_cast<pid_t>(pid), nullptr, 0); }).detach();
}

// Returns true once the process has ended; exit_ is set at the first successful wait and later
// calls return at once. block picks a blocking wait; otherwise WNOHANG makes a running process
// answer false. Waits cut short by EINTR are retried.
bool Program::Reap(bool block) {
  if (ended_)
    return true;
  int status = 0;
  pid_t r;
  do
    r = ::waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0)
    return false;
  ended_ = true;
  if (r < 0)
    exit_ = terminatedWith_.value_or(-1); // collected elsewhere: the code is lost
  else if (terminatedWith_)
    exit_ = *terminatedWith_;
  else if (WIFEXITED(status))
    exit_ = standIn_ ? standInExit_ : WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    // A stand-in asked to close ends as its program would, with its own code.
    exit_ = standIn_ && WTERMSIG(status) == SIGTERM ? standInExit_ : 128 + WTERMSIG(status);
  return true;
}

// Polls Reap every 5 ms until the deadline; a ms of 0 still checks once. Returns whether the
// process has ended.
bool Program::Wait(unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (Reap(false))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int32_t Program::ExitCode() {
  Reap(false);
  return ended_ ? exit_ : STILL_ACTIVE;
}

// An ended process is left alone. The code is stored before SIGKILL, so the blocking Reap that
// follows reports it instead of 137.
void Program::Terminate(int32_t code) {
  if (Reap(false))
    return;
  terminatedWith_ = code;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  Reap(true);
}

// A line must split into exactly seven tab fields, or it is skipped. A pid or show field that
// doesn't parse leaves that field at its default.
std::vector<ProgramRun> ProgramRuns(const MachineRoot &root) {
  std::vector<ProgramRun> out;
  auto text = host::ReadRegularFile(RunsFile(root), 16 << 20);
  if (!text)
    return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t from = 0;
    for (;;) {
      const size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos)
        break;
      from = tab + 1;
    }
    if (f.size() != 7)
      continue;
    ProgramRun r;
    std::from_chars(f[0].data(), f[0].data() + f[0].size(), r.pid);
    r.account = f[1];
    r.integrity = f[2];
    std::from_chars(f[3].data(), f[3].data() + f[3].size(), r.show);
    r.folder = f[4];
    r.program = f[5];
    r.arguments = f[6];
    out.push_back(std::move(r));
  }
  return out;
}

// ---- windows ----------------------------------------------------------------

std::vector<TopWindow> TopWindows(const MachineRoot &root) {
  // Machine processes come first, walking the table from its last entry. Title and class come from
  // the image's sidecar, or else from the file name without extension: "C:\\app\\Tool.exe" gives
  // "Tool". Their nonzero pids are kept so the host scan skips them.
  std::vector<TopWindow> out;
  std::set<uint32_t> machinePids;
  std::vector<MachineProcess> table = MachineProcesses(root);
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    TopWindow w;
    w.pid = it->pid;
    w.imagePath = it->imagePath;
    const std::string base = WithoutExtension(FileNameOf(it->imagePath));
    Sidecar sidecar;
    if (auto hostPath = root.paths().TryToHost(it->imagePath))
      sidecar = ReadSidecar(*hostPath);
    w.title = sidecar.title.value_or(base);
    w.className = sidecar.className.value_or(base);
    if (w.pid)
      machinePids.insert(w.pid);
    out.push_back(std::move(w));
  }

  // This process and its ancestors are never offered.
  std::set<uint32_t> own;
  // Climbs the parent chain until pid 1 or 0, an unreadable parent, or a pid already seen.
  for (std::optional<uint32_t> p = static_cast<uint32_t>(::getpid()); p && *p > 1 && own.insert(*p).second;)
    p = ParentPid(*p);
  struct HostWindow {
    uint64_t start;
    TopWindow window;
  };
  std::vector<HostWindow> hosts;
  // Only numeric /proc entries owned by this user count. An entry that vanishes mid-scan fails
  // stat or gives an empty cmdline and is skipped.
  if (DIR *d = ::opendir("/proc")) {
    while (dirent *e = ::readdir(d)) {
      uint32_t pid = 0;
      const std::string_view name = e->d_name;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc() || p != name.data() + name.size() || own.count(pid) || machinePids.count(pid))
        continue;
      struct stat st;
      if (::stat(("/proc/" + std::string(name)).c_str(), &st) != 0 || st.st_uid != ::getuid())
        continue;
      std::string cmdline = ReadProcFile(pid, "cmdline");
      if (cmdline.empty())
        continue; // a kernel thread, or a process that has just ended
      // cmdline separates arguments with NULs; trailing NULs go and the rest become spaces, so
      // "ls\0-l\0" reads "ls -l".
      while (!cmdline.empty() && cmdline.back() == '\0')
        cmdline.pop_back();
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      std::string comm = ReadProcFile(pid, "comm");
      while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
      // A process without a known start time is left out, since the sort needs one.
      auto start = HostProcessStartTime(pid);
      if (!start)
        continue;
      hosts.push_back({*start, TopWindow{pid, "", cmdline, comm}});
    }
    ::closedir(d);
  }
  // Newest host process first; equal start times put the higher pid first.
  std::stable_sort(hosts.begin(), hosts.end(), [](const HostWindow &a, const HostWindow &b) {
    return a.start != b.start ? a.start > b.start : a.window.pid > b.window.pid;
  });
  for (HostWindow &h : hosts)
    out.push_back(std::move(h.window));
  return out;
}

void CloseWindow(const MachineRoot &root, const TopWindow &window) {
  if (window.pid != 0)
    ::kill(static_cast<pid_t>(window.pid), SIGTERM);
  else
    UnregisterProcess(root, FileNameOf(window.imagePath));
}

} // namespace win32
