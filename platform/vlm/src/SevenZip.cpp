// Password-protected 7z archives through the 7-Zip program (see SevenZip.h).

#include "SevenZip.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

extern char **environ;

namespace vlm {
namespace {

// What a run of the program left.
struct RunResult {
  bool started = false;
  bool stopped = false; // the progress callback asked to stop
  int status = -1;      // exit code; -1 when it did not exit normally
  std::string out, err;
};

// Called with what the program printed on its standard output so far; false
// stops it.
using OutputSink = bool (*)(void *context, std::string &out);

void CloseFd(int &fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// The child's environment: the caller's, with a UTF-8 locale (names come and
// go as UTF-8, the encoding of host file names) and times printed in UTC.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LC_") || v.starts_with("LANG=") || v.starts_with("LANGUAGE=") || v.starts_with("TZ="))
      continue;
    env.emplace_back(v);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  env.emplace_back("TZ=UTC");
  return env;
}

// Runs the program with args; input goes to its standard input, which is then
// closed. sink (when set) sees the standard output as it arrives.
RunResult RunProgram(const std::vector<std::string> &args, const std::string &input, OutputSink sink,
                     void *context) {
  RunResult r;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    for (int *p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever the host set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char *> argv, envp;
  std::vector<std::string> a = args;
  for (auto &s : a)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto &s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, a[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (spawned != 0) {
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    return r;
  }
  r.started = true;
  // The password is a line; a child that exits before reading it must not
  // end this process with SIGPIPE.
  {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const std::string line = input + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(in[1], line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      off += static_cast<size_t>(n);
    }
    CloseFd(in[1]);
    // Drop a SIGPIPE this write raised before unblocking.
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  char buffer[16384];
  while (out[0] >= 0 || err[0] >= 0) {
    struct pollfd fds[2];
    nfds_t n = 0;
    if (out[0] >= 0)
      fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0)
      fds[n++] = {err[0], POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      const bool isOut = fds[k].fd == out[0];
      if (got <= 0) {
        CloseFd(isOut ? out[0] : err[0]);
        continue;
      }
      if (isOut) {
        r.out.append(buffer, static_cast<size_t>(got));
        if (sink && !r.stopped && !sink(context, r.out)) {
          r.stopped = true;
          ::kill(pid, SIGKILL); // our own child, by its id
        }
      } else if (r.err.size() < (1u << 20)) {
        r.err.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  CloseFd(out[0]);
  CloseFd(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool Contains(const std::string &s, const char *what) {
  return s.find(what) != std::string::npos;
}

// A name the listing can carry: no control characters (a line break would
// let one name pose as several entries).
bool PrintableName(const std::string &name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// "2026-12-13 01:02:56.2995762" (UTC) as a FILETIME; 0 when unreadable.
uint64_t ParseTime(const std::string &text) {
  std::tm tm{};
  const char *rest = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest)
    return 0;
  long nanoseconds = 0;
  if (*rest == '.') {
    long scale = 100000000;
    for (++rest; *rest >= '0' && *rest <= '9' && scale > 0; ++rest, scale /= 10)
      nanoseconds += (*rest - '0') * scale;
  }
  return ToFileTime(static_cast<int64_t>(::timegm(&tm)), nanoseconds);
}

struct RawEntry {
  std::string path, attributes, size, modified, block;
  bool encrypted = false;
};

// The blocks of "7zz l -slt -ba": "Key = value" lines, a blank line between
// entries.
std::vector<RawEntry> ParseListing(const std::string &text) {
  std::vector<RawEntry> entries;
  RawEntry current;
  bool open = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t eq = line.find(" = ");
    const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 3);
    if (key == "Path") {
      if (open)
        entries.push_back(current);
      current = RawEntry{};
      current.path = value;
      open = true;
    } else if (!open) {
      continue;
    } else if (key == "Attributes") {
      current.attributes = value;
    } else if (key == "Size") {
      current.size = value;
    } else if (key == "Modified") {
      current.modified = value;
    } else if (key == "Block") {
      current.block = value;
    } else if (key == "Encrypted") {
      current.encrypted = value == "+";
    }
  }
  if (open)
    entries.push_back(current);
  return entries;
}

enum class Kind { File, Folder, Link };

// Attributes print as "D drwxr-xr-x", "A -rw-r--r--", "A lrwxrwxrwx", or
// Windows letters alone ("D", "A", "RHA").
Kind KindOf(const std::string &attributes) {
  const size_t sp = attributes.find(' ');
  if (sp != std::string::npos && sp + 1 < attributes.size()) {
    const char type = attributes[sp + 1];
    if (type == 'l')
      return Kind::Link;
    if (type == 'd')
      return Kind::Folder;
    if (type != '-')
      return Kind::Link; // devices, pipes, sockets: never written
    return Kind::File;
  }
  const std::string letters = attributes.substr(0, sp);
  return letters.find('D') != std::string::npos ? Kind::Folder : Kind::File;
}

std::vector<std::string> BaseArgs(const char *command) {
  // -spd: names are names, not wildcards; -bd/-bso/-bse: nothing interactive.
  return {SevenZipProgram(), command, "-spd", "-bb0"};
}

// Removes a folder tree without following links.
void RemoveTree(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (struct dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
          names.push_back(n);
      }
      ::closedir(d);
      for (const auto &n : names)
        RemoveTree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// The files and folders below root, depth first; links and anything that is
// neither file nor folder are left out.
void Walk(const std::string &root, const std::vector<std::string> &prefix,
          std::vector<std::pair<std::vector<std::string>, bool>> &out) {
  std::string dir = root;
  for (const auto &p : prefix)
    dir += "/" + p;
  DIR *d = ::opendir(dir.c_str());
  if (!d)
    return;
  std::vector<std::string> names;
  while (struct dirent *e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..")
      names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0)
      continue;
    std::vector<std::string> parts = prefix;
    parts.push_back(n);
    if (S_ISDIR(st.st_mode)) {
      out.emplace_back(parts, true);
      Walk(root, parts, out);
    } else if (S_ISREG(st.st_mode)) {
      out.emplace_back(parts, false);
    }
  }
}

// Progress of an extraction: "-bsp1" prints percentages between backspaces
// ("  42% 3 - name").
struct ProgressState {
  VlmProgressCallback callback = nullptr;
  uint64_t total = 0;
  size_t parsed = 0;
  int lastPercent = -1;
};

bool ProgressSink(void *context, std::string &out) {
  auto *p = static_cast<ProgressState *>(context);
  bool go = true;
  // Whole updates only: each ends where the program starts erasing it.
  size_t end = out.find_last_of('\b');
  if (end == std::string::npos || end < p->parsed) {
    return true;
  }
  std::string chunk = out.substr(p->parsed, end - p->parsed);
  p->parsed = end;
  for (char &c : chunk)
    if (c == '\b' || c == '\r' || c == '\n')
      c = '\n';
  size_t start = 0;
  while (start < chunk.size() && go) {
    size_t stop = chunk.find('\n', start);
    if (stop == std::string::npos)
      stop = chunk.size();
    std::string piece = chunk.substr(start, stop - start);
    start = stop + 1;
    const size_t pct = piece.find('%');
    if (pct == std::string::npos)
      continue;
    size_t b = pct;
    while (b > 0 && piece[b - 1] >= '0' && piece[b - 1] <= '9')
      --b;
    if (b == pct)
      continue;
    const int percent = std::min(100, std::atoi(piece.substr(b, pct - b).c_str()));
    std::string name;
    const size_t dash = piece.find(" - ", pct);
    if (dash != std::string::npos)
      name = piece.substr(dash + 3);
    while (!name.empty() && name.back() == ' ')
      name.pop_back();
    if (percent == p->lastPercent)
      continue;
    p->lastPercent = percent;
    const uint64_t done = p->total / 100 * static_cast<uint64_t>(percent) +
                          p->total % 100 * static_cast<uint64_t>(percent) / 100;
    if (p->callback &&
        !p->callback(name.c_str(), static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32),
                     static_cast<uint32_t>(p->total), static_cast<uint32_t>(p->total >> 32)))
      go = false;
  }
  // Keep the buffer small: what was parsed is not needed again.
  if (p->parsed > (1u << 16)) {
    out.erase(0, p->parsed);
    p->parsed = 0;
  }
  return go;
}

int32_t ExtractionError(const RunResult &r) {
  if (Contains(r.err, "Wrong password"))
    return VLM_ERROR_WRONG_PASSWORD;
  if (Contains(r.err, "Cannot open the file as") || Contains(r.err, "Cannot open encrypted archive"))
    return VLM_ERROR_CANNOT_OPEN;
  if (Contains(r.err, "Can not open output file") || Contains(r.err, "No space") ||
      Contains(r.err, "Permission denied") || Contains(r.err, "Cannot create"))
    return VLM_ERROR_WRITE;
  return VLM_ERROR_DATA;
}

} // namespace

bool Is7zFile(const char *path) {
  static const unsigned char signature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  unsigned char head[6];
  const bool ok = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                  std::memcmp(head, signature, sizeof head) == 0;
  ::close(fd);
  return ok;
}

const std::string &SevenZipProgram() {
  static const std::string program = [] {
    for (const char *p : {"/usr/bin/7zz", "/usr/local/bin/7zz", "/bin/7zz"})
      if (::access(p, X_OK) == 0)
        return std::string(p);
    return std::string();
  }();
  return program;
}

int32_t SevenZipList(const char *archive, const std::string &password, std::vector<SzEntry> &out,
                     bool checkPassword) {
  out.clear();
  std::vector<std::string> args = BaseArgs("l");
  for (const char *s : {"-slt", "-ba", "-bso1", "-bse2", "-bsp0", "--"})
    args.emplace_back(s);
  args.emplace_back(archive);
  RunResult r = RunProgram(args, password, nullptr, nullptr);
  if (!r.started || r.status != 0)
    return VLM_ERROR_CANNOT_OPEN;
  // Encrypted names are read with the password: a listing that asked for it
  // has checked it already.
  const bool namesEncrypted = r.out.find("Enter password") != std::string::npos;
  std::vector<std::string> linkNames;
  std::vector<std::pair<std::vector<std::string>, SzEntry>> listed;
  // The cheapest file to test the password with: the smallest of the files
  // that start a solid block (a later file needs the ones before it decoded).
  std::string testName;
  uint64_t testSize = 0;
  std::set<std::string> blocksSeen;
  for (const RawEntry &e : ParseListing(r.out)) {
    std::vector<std::string> parts;
    if (!PrintableName(e.path) || !SafeParts(e.path.c_str(), parts))
      return VLM_ERROR_ILLEGAL_PATH;
    if (parts.empty())
      continue;
    const Kind kind = KindOf(e.attributes);
    const std::string name = WindowsName(parts);
    if (kind == Kind::Link) {
      linkNames.push_back(name);
      continue;
    }
    SzEntry entry;
    entry.name = name;
    entry.folder = kind == Kind::Folder;
    entry.size = entry.folder ? 0 : std::strtoull(e.size.c_str(), nullptr, 10);
    entry.fileTime = ParseTime(e.modified);
    entry.encrypted = e.encrypted;
    if (e.encrypted && !entry.folder && blocksSeen.insert(e.block).second && e.path[0] != '@' &&
        (testName.empty() || entry.size < testSize)) {
      testName = e.path;
      testSize = entry.size;
    }
    listed.emplace_back(parts, entry);
  }
  // A file below a link entry would be written wherever the link leads.
  for (const std::string &link : linkNames)
    for (const auto &[parts, entry] : listed)
      if (entry.name.size() > link.size() && entry.name.compare(0, link.size(), link) == 0 &&
          entry.name[link.size()] == '\\')
        return VLM_ERROR_ILLEGAL_PATH;
  // The password must fit: an encrypted file is decrypted and checked.
  if (checkPassword && !namesEncrypted && !testName.empty()) {
    std::vector<std::string> test = BaseArgs("t");
    for (const char *s : {"-bso0", "-bse2", "-bsp0", "--"})
      test.emplace_back(s);
    test.emplace_back(archive);
    test.push_back(testName);
    RunResult t = RunProgram(test, password, nullptr, nullptr);
    if (!t.started || t.status != 0)
      return VLM_ERROR_CANNOT_OPEN;
  }
  for (auto &l : listed)
    out.push_back(std::move(l.second));
  return 0;
}

int32_t SevenZipExtract(const char *archive, const std::string &password, const std::string &base,
                        const std::set<std::string> *wanted, bool flatten, VlmProgressCallback progress,
                        VlmFileCallback fileCallback, VlmOverwriteCallback overwriteCallback) {
  // The password was checked by the caller's listing; a wrong one fails the
  // extraction itself.
  std::vector<SzEntry> listed;
  if (int32_t error = SevenZipList(archive, password, listed, false))
    return error;
  ProgressState state;
  state.callback = progress;
  int32_t fileCount = 0;
  for (const SzEntry &e : listed)
    if (!e.folder && (!wanted || wanted->count(e.name))) {
      state.total += e.size;
      ++fileCount;
    }

  // A private folder inside the target: the program writes only there.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string work;
  for (int attempt = 0; attempt < 16 && work.empty(); ++attempt) {
    const std::string candidate = base + "/.~vlm7z" + std::to_string(rng());
    if (::mkdir(candidate.c_str(), 0700) == 0)
      work = candidate;
  }
  if (work.empty())
    return VLM_ERROR_WRITE;
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemoveTree(path); }
  } cleanup{work};

  std::vector<std::string> args = BaseArgs("x");
  for (const char *s : {"-y", "-bso0", "-bse2", "-bsp1"})
    args.emplace_back(s);
  args.push_back("-o" + work);
  args.emplace_back("--");
  args.emplace_back(archive);
  RunResult r = RunProgram(args, password, ProgressSink, &state);
  if (!r.started)
    return VLM_ERROR_CANNOT_OPEN;
  if (r.stopped)
    return VLM_ERROR_CANCELLED;
  if (r.status != 0)
    return ExtractionError(r);

  std::vector<std::pair<std::vector<std::string>, bool>> found;
  Walk(work, {}, found);
  int32_t index = 0;
  bool replaceAll = false;
  for (auto &[parts, folder] : found) {
    const std::string name = WindowsName(parts);
    if (wanted && !wanted->count(name))
      continue;
    std::string from = work;
    for (const auto &p : parts)
      from += "/" + p;
    std::vector<std::string> to = parts;
    if (flatten) {
      if (folder)
        continue;
      to.assign(1, parts.back());
    }
    if (folder) {
      if (!MakeFolders(base, to, to.size()))
        return VLM_ERROR_WRITE;
      continue;
    }
    if (!MakeFolders(base, to, to.size() - 1))
      return VLM_ERROR_WRITE;
    std::string path = base;
    for (const auto &p : to)
      path += "/" + p;
    struct stat src;
    if (::lstat(from.c_str(), &src) != 0)
      return VLM_ERROR_WRITE;
    const uint64_t size = static_cast<uint64_t>(src.st_size);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        return VLM_ERROR_WRITE;
      if (!replaceAll && overwriteCallback) {
        const uint64_t oldSize = static_cast<uint64_t>(st.st_size);
        const uint64_t oldTime = ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        const uint64_t newTime = ToFileTime(src.st_mtim.tv_sec, src.st_mtim.tv_nsec);
        const int32_t answer = overwriteCallback(
            path.c_str(), static_cast<uint32_t>(oldSize), static_cast<uint32_t>(oldSize >> 32),
            static_cast<uint32_t>(oldTime), static_cast<uint32_t>(oldTime >> 32), name.c_str(),
            static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(newTime),
            static_cast<uint32_t>(newTime >> 32));
        if (answer != VLM_OVERWRITE_ALL) {
          ++index;
          continue;
        }
        replaceAll = true;
      }
    }
    // rename replaces a link in the file's place; it never follows it.
    if (::rename(from.c_str(), path.c_str()) != 0)
      return VLM_ERROR_WRITE;
    if (fileCallback)
      fileCallback(index, fileCount);
    ++index;
  }
  if (progress && state.total > 0 && state.lastPercent != 100) {
    const uint64_t total = state.total;
    if (!progress("", static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32),
                  static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32)))
      return VLM_ERROR_CANCELLED;
  }
  return 0;
}

} // namespace vlm
