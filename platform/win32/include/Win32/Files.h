// File and folder operations on Windows paths of a machine root: the free
// functions work on the current root (MachineRoot::Current()), a FileSystem
// on the root it is given. Paths are mapped with PathMapper::ToHost on the
// calling thread, so the thread's redirection state applies.
//
// Like their Windows namesakes the operations answer true/false (or a
// special value) and leave the reason in GetLastError() of the calling
// thread. A path that cannot be mapped (escapes its drive, unknown drive,
// malformed) fails with ERROR_INVALID_NAME or ERROR_ACCESS_DENIED and touches
// nothing.
//
// Attributes: read-only comes from the host file's write permission; hidden,
// system and archive are kept in an extended attribute ("user.win32.attrib")
// where the host file system supports it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_NOT_READY = 21,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_FILE_TOO_LARGE = 223,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_GEN_FAILURE = 31,
};

enum : uint32_t {
  FILE_ATTRIBUTE_READONLY = 0x1,
  FILE_ATTRIBUTE_HIDDEN = 0x2,
  FILE_ATTRIBUTE_SYSTEM = 0x4,
  FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FILE_ATTRIBUTE_ARCHIVE = 0x20,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu,
};

uint32_t GetLastError();
void SetLastError(uint32_t code);
// The system's text of an error code ("Access is denied.").
std::string ErrorText(uint32_t code);

bool FileExists(std::string_view path);      // an existing regular file (not a folder, pipe or device)
bool DirectoryExists(std::string_view path); // an existing folder
bool PathExists(std::string_view path);      // either

uint32_t GetFileAttributes(std::string_view path); // INVALID_FILE_ATTRIBUTES when missing
bool SetFileAttributes(std::string_view path, uint32_t attributes);
std::optional<uint64_t> GetFileSize(std::string_view path);

// Copies a file (data, modification time, attributes). With failIfExists an
// existing destination fails with ERROR_FILE_EXISTS; otherwise it is
// replaced unless it is read-only (ERROR_ACCESS_DENIED). The copy is written
// to a temporary file beside the destination and renamed into place.
bool CopyFile(std::string_view source, std::string_view destination, bool failIfExists);
// Moves a file or folder; fails with ERROR_ALREADY_EXISTS when the
// destination exists unless replaceExisting (files only). Works across host
// file systems (copy, then delete).
bool MoveFile(std::string_view source, std::string_view destination, bool replaceExisting = false);
// Deletes a file; a read-only file fails with ERROR_ACCESS_DENIED. A link
// in the path's last place is deleted itself, wherever it leads.
bool DeleteFile(std::string_view path);
// Creates one folder; ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND
// when its parent is missing.
bool CreateDirectory(std::string_view path);
// Creates a folder with every missing parent; true when it exists afterwards.
bool ForceDirectories(std::string_view path);
// Removes an empty folder.
bool RemoveDirectory(std::string_view path);

struct FindData {
  std::string name;      // long name
  std::string shortName; // 8.3 name (same as name when it already fits)
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0; // FILETIME: 100 ns units since 1601-01-01 UTC
};

// Windows file-name mask match, without regard to case: "*" any run, "?" one
// character (or none at the end of the name), "*.*" everything, a mask
// without a dot matches names with or without an extension as Windows does
// for "*" only.
bool MatchesMask(std::string_view name, std::string_view mask);
// Entries of the folder of pathWithMask whose names match its last component
// ("C:\dir\*.txt"); "." and ".." are never listed; sorted without regard to
// case. Empty (and ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND) when nothing
// matches.
std::vector<FindData> FindFiles(std::string_view pathWithMask);

// One entry of a folder as ListFolder reports it.
struct FolderEntry {
  std::string name;
  bool directory = false; // a folder, or a link to one
  bool link = false;      // a symbolic link (to a folder, a file or nothing)
  bool matches = false;   // the long or the 8.3 name matches the listing's mask
};
// The 8.3 names of a folder's entries, in the order of names (each as
// ShortNameOf gives it), computed in one pass.
std::vector<std::string> ShortNamesOf(const std::vector<std::string> &names);

// Short (8.3) form of an existing path ("C:\PROGRA~1\MYAPP~1.TXT"); empty
// with ERROR_FILE_NOT_FOUND when it does not exist.
std::string GetShortPathName(std::string_view path);
// Long form of an existing path, each component in the case stored on disk;
// empty when it does not exist.
std::string GetLongPathName(std::string_view path);
// The 8.3 name of one entry of a folder (computed the way Windows numbers
// them: NAME~1.EXT, NAME~2.EXT, ... in the order of the long names).
std::string ShortNameOf(const std::vector<std::string> &siblings, const std::string &name);

struct DiskSpace {
  uint64_t freeBytesAvailable = 0; // to the current user
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};
// Space of the host file system behind the path's drive.
std::optional<DiskSpace> GetDiskFreeSpace(std::string_view path);
// The drive type of a path's drive ("C:\", "D:", "\\srv\share" → remote).
uint32_t GetDriveType(std::string_view rootPath);

// Reads and writes whole files (used by tools and commands that read small
// text files). Only regular files are read or written: a pipe, device or
// socket at the path fails with ERROR_ACCESS_DENIED (and is never opened for
// reading), so no call blocks on one. ReadFileText fails on a missing file
// and, with ERROR_FILE_TOO_LARGE, on a file of more than maxBytes;
// ReadFileHead reads at most the first maxBytes.
inline constexpr uint64_t kMaxReadFileBytes = uint64_t(256) << 20;
std::optional<std::string> ReadFileText(std::string_view path, uint64_t maxBytes = kMaxReadFileBytes);
std::optional<std::string> ReadFileHead(std::string_view path, uint64_t maxBytes);
bool WriteFileText(std::string_view path, std::string_view data);

class MachineRoot;

// The operations above, bound to one machine root (the free functions are
// FileSystem(MachineRoot::Current())). Without a root every operation fails
// with ERROR_NOT_READY.
class FileSystem {
public:
  explicit FileSystem(std::shared_ptr<MachineRoot> root) : root_(std::move(root)) {}
  const std::shared_ptr<MachineRoot> &root() const { return root_; }

  bool FileExists(std::string_view path) const;
  bool DirectoryExists(std::string_view path) const;
  bool PathExists(std::string_view path) const;
  uint32_t GetFileAttributes(std::string_view path) const;
  bool SetFileAttributes(std::string_view path, uint32_t attributes) const;
  std::optional<uint64_t> GetFileSize(std::string_view path) const;
  bool CopyFile(std::string_view source, std::string_view destination, bool failIfExists) const;
  bool MoveFile(std::string_view source, std::string_view destination, bool replaceExisting = false) const;
  bool DeleteFile(std::string_view path) const;
  bool CreateDirectory(std::string_view path) const;
  bool ForceDirectories(std::string_view path) const;
  bool RemoveDirectory(std::string_view path) const;
  std::vector<FindData> FindFiles(std::string_view pathWithMask) const;
  // Every entry of a folder but "." and "..", in the order FindFiles lists
  // them, each marked whether it matches mask. A link is listed as itself
  // (its target's kind says whether it counts as a folder; a dangling link
  // is a file). Nothing, with ERROR_PATH_NOT_FOUND or ERROR_ACCESS_DENIED,
  // when the folder cannot be mapped or read.
  std::optional<std::vector<FolderEntry>> ListFolder(std::string_view folder, std::string_view mask) const;
  // Attributes back to normal (writable, no hidden, system or archive bit)
  // for a file or folder; a link is left as it is and nothing behind it is
  // touched.
  bool SetNormalAttributesOfEntry(std::string_view path) const;
  std::string GetShortPathName(std::string_view path) const;
  std::string GetLongPathName(std::string_view path) const;
  std::optional<DiskSpace> GetDiskFreeSpace(std::string_view path) const;
  uint32_t GetDriveType(std::string_view rootPath) const;
  std::optional<std::string> ReadFileText(std::string_view path, uint64_t maxBytes = kMaxReadFileBytes) const;
  std::optional<std::string> ReadFileHead(std::string_view path, uint64_t maxBytes) const;
  bool WriteFileText(std::string_view path, std::string_view data) const;

private:
  std::shared_ptr<MachineRoot> root_;
};

} // namespace win32
