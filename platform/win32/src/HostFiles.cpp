#include "Win32/HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace win32::host {
namespace {

bool Fail(int *err, int code) {
  if (err)
    *err = code;
  return false;
}

// Opens a regular file for reading without blocking on what is not one: the
// path is checked before the open (so no device is ever opened) and the
// open file again after it (the path may have changed in between).
int OpenRegular(const fs::path &file, struct stat &st, int *err) {
  int code = 0;
  if (::stat(file.c_str(), &st) != 0)
    code = errno;
  else if (S_ISDIR(st.st_mode))
    code = EISDIR;
  else if (!S_ISREG(st.st_mode))
    code = EINVAL;
  if (code) {
    Fail(err, code);
    return -1;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Fail(err, errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Fail(err, EINVAL);
    return -1;
  }
  return fd;
}

// Reads up to limit bytes; sets more when the file holds further bytes.
bool ReadUpTo(int fd, uint64_t sizeHint, uint64_t limit, std::string &out, bool &more, int *err) {
  out.resize(static_cast<size_t>(std::min(sizeHint, limit)));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) {
        char probe;
        ssize_t n;
        do
          n = ::read(fd, &probe, 1);
        while (n < 0 && errno == EINTR);
        more = n > 0;
        return true;
      }
      // The file grew since its size was taken.
      out.resize(static_cast<size_t>(std::min<uint64_t>(limit, out.size() + 65536)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(err, errno);
    }
    if (n == 0) {
      out.resize(got);
      more = false;
      return true;
    }
    got += static_cast<size_t>(n);
  }
}

std::optional<std::string> Read(const fs::path &file, uint64_t maxBytes, bool head, int *err) {
  struct stat st;
  const int fd = OpenRegular(file, st, err);
  if (fd < 0)
    return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!head && size > maxBytes) {
    ::close(fd);
    Fail(err, EFBIG);
    return std::nullopt;
  }
  std::string text;
  bool more = false;
  const bool ok = ReadUpTo(fd, size, maxBytes, text, more, err);
  ::close(fd);
  if (!ok)
    return std::nullopt;
  if (more && !head) {
    Fail(err, EFBIG);
    return std::nullopt;
  }
  return text;
}

std::string PrivateName(const fs::path &file) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".~" + file.filename().string().substr(0, 64) + "." + std::to_string(::getpid()) + "." +
         std::to_string(rng());
}

// Gives the caller search, read and write permission on a folder it owns,
// reached through a descriptor that cannot have been swapped for a link.
bool OpenUp(int fd, const struct stat &st) {
  return ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Opens the folder name below parent without following a link; folders
// without read or search permission are opened up first.
int OpenFolder(int parent, const char *name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES)
    return fd;
  // A descriptor of the folder itself, which needs no permission on it.
  const int path = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0)
    return -1;
  struct stat st;
  if (::fstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(path);
    ::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
  ::close(path);
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool RemoveEntry(int dirFd, const char *name, bool folder, bool &openedUp) {
  const int flags = folder ? AT_REMOVEDIR : 0;
  if (::unlinkat(dirFd, name, flags) == 0 || errno == ENOENT)
    return true;
  if ((errno == EACCES || errno == EPERM) && !openedUp) {
    struct stat st;
    if (::fstat(dirFd, &st) == 0 && OpenUp(dirFd, st)) {
      openedUp = true;
      return ::unlinkat(dirFd, name, flags) == 0 || errno == ENOENT;
    }
  }
  return false;
}

// Empties the folder open as dirFd.
bool RemoveChildren(int dirFd, int *err) {
  std::vector<std::string> names;
  {
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
      return Fail(err, errno);
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
      ::close(listFd);
      return Fail(err, errno);
    }
    ::rewinddir(dir);
    while (const dirent *e = ::readdir(dir)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..")
        names.emplace_back(n);
    }
    ::closedir(dir);
  }
  bool ok = true, openedUp = false;
  for (const std::string &name : names) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue; // gone meanwhile
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
      const int child = OpenFolder(dirFd, name.c_str());
      if (child < 0) {
        ok = Fail(err, errno);
        continue;
      }
      const bool emptied = RemoveChildren(child, err);
      ::close(child);
      if (!emptied) {
        ok = false;
        continue;
      }
    }
    if (!RemoveEntry(dirFd, name.c_str(), folder, openedUp))
      ok = Fail(err, errno);
  }
  return ok;
}

} // namespace

std::optional<std::string> ReadRegularFile(const fs::path &file, uint64_t maxBytes, int *err) {
  return Read(file, maxBytes, false, err);
}

std::optional<std::string> ReadFileHead(const fs::path &file, uint64_t maxBytes, int *err) {
  return Read(file, maxBytes, true, err);
}

bool WriteAll(int fd, std::string_view data, int *err) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return Fail(err, n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReplaceFile(const fs::path &file, std::string_view data, int *err) {
  const fs::path tmp = file.parent_path() / PrivateName(file);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return Fail(err, errno);
  int e = 0;
  if (!WriteAll(fd, data, &e)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(err, e);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(err, e);
  }
  return true;
}

bool RemoveTree(const fs::path &given, int *err) {
  fs::path folder = given;
  while (!folder.has_filename() && folder.has_relative_path())
    folder = folder.parent_path(); // "dir/" names dir
  if (!folder.has_filename())
    return Fail(err, EINVAL); // never a root
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0)
    return errno == ENOENT ? true : Fail(err, errno);
  if (!S_ISDIR(st.st_mode)) // a link or a file in the folder's place goes by itself
    return ::unlink(folder.c_str()) == 0 || errno == ENOENT ? true : Fail(err, errno);
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0)
    return Fail(err, errno);
  const std::string name = folder.filename().string();
  bool ok = false;
  const int fd = OpenFolder(parentFd, name.c_str());
  if (fd < 0) {
    Fail(err, errno);
  } else {
    ok = RemoveChildren(fd, err);
    ::close(fd);
    if (ok && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      ok = Fail(err, errno);
  }
  ::close(parentFd);
  return ok;
}

std::unique_ptr<Marker> Marker::Acquire(const fs::path &file, int *err) {
  // The holder before us may delete the file between our open and our lock:
  // then the lock is on a file nobody sees, and we try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A link, pipe or device in the marker's place is nobody's marker: it is
    // removed, never followed or opened.
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode) || (::unlink(file.c_str()) != 0 && errno != ENOENT)) {
        Fail(err, EINVAL);
        return nullptr;
      }
      continue;
    }
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO)
        continue; // put there since the look: removed on the next round
      Fail(err, errno);
      return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      Fail(err, e == EWOULDBLOCK ? EWOULDBLOCK : e);
      return nullptr;
    }
    struct stat now;
    if (::lstat(file.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      ::close(fd);
      continue;
    }
    // The holder's process id, for people who look; only the lock counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0)
      (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return std::unique_ptr<Marker>(new Marker(file, fd));
  }
  Fail(err, EAGAIN);
  return nullptr;
}

void Marker::Release() {
  if (fd_ < 0)
    return;
  // Deleted while still held, so that nobody takes the file in between.
  ::unlink(file_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Marker::~Marker() {
  Release();
}

bool IsWindowsName(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ')
    return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32)
      return false;
    switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return false;
    default:
      break;
    }
  }
  return true;
}

} // namespace win32::host
