// Careful operations on host paths, for files and folders that a user can
// reach and plant things in (the machine root, the temporary folder, the
// folder of a setup program):
//   - a read never blocks on a pipe or device and never takes more than the
//     caller allows;
//   - a write never goes through a link planted where the file belongs, and
//     a reader never sees a half-written file;
//   - a tree is removed without ever following a link out of it, whatever
//     names its entries carry;
//   - an instance marker is a file that a running process holds locked, so
//     that a marker left by a process that has ended blocks nobody.
// Failures answer false or an empty optional with the errno value in err.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace win32::host {

// The whole of a regular file (links are followed to it). Fails with ENOENT
// when it is missing, EISDIR for a folder, EINVAL for anything else that is
// not a regular file (pipe, device, socket) and EFBIG when it holds more
// than maxBytes.
std::optional<std::string> ReadRegularFile(const std::filesystem::path &file, uint64_t maxBytes,
                                           int *err = nullptr);
// The first maxBytes of a regular file at most (all of it when shorter);
// fails as ReadRegularFile does, but never with EFBIG.
std::optional<std::string> ReadFileHead(const std::filesystem::path &file, uint64_t maxBytes,
                                        int *err = nullptr);

// Writes all of data to the open file fd, going on after interrupted and
// partial writes; a write that makes no progress fails with ENOSPC.
bool WriteAll(int fd, std::string_view data, int *err = nullptr);

// Puts data into file as a new file: written under a private name beside it
// and renamed into place. A link or anything else at file is replaced, never
// followed; a process that has the old file open keeps reading the old one.
bool ReplaceFile(const std::filesystem::path &file, std::string_view data, int *err = nullptr);

// Removes a folder tree. Links are removed themselves, never followed, so
// nothing outside the tree is touched; folders without write or search
// permission are opened up first. Entry names need not be valid Windows
// names. True when the tree is gone (or was never there).
bool RemoveTree(const std::filesystem::path &folder, int *err = nullptr);

// A marker file that says "a process works with this" for as long as that
// process holds it, and says nothing once the process has ended, however it
// ended. The file keeps the holder's process id as text.
class Marker {
public:
  // Takes the marker at file: nullptr with err EWOULDBLOCK when a live
  // process holds it, nullptr with another errno when it cannot be made (a
  // folder in its place gives EINVAL). A marker left behind by a process that
  // has ended is taken over; a link, pipe or device in its place is removed
  // (never followed or opened) and the marker made anew.
  static std::unique_ptr<Marker> Acquire(const std::filesystem::path &file, int *err = nullptr);
  // Deletes the file and lets go.
  ~Marker();
  Marker(const Marker &) = delete;
  Marker &operator=(const Marker &) = delete;

  const std::filesystem::path &file() const { return file_; }
  // Deletes the file and lets go now (the destructor then does nothing).
  void Release();

private:
  Marker(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
  std::filesystem::path file_;
  int fd_ = -1;
};

// True when name can stand as one component of a Windows path: not empty,
// no control characters, none of \ / : * ? " < > |, and not ending in a dot
// or a blank (Windows drops those, so the name could not be named again).
bool IsWindowsName(std::string_view name);

} // namespace win32::host
