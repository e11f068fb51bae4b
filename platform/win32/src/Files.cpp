/*
 * Carries out Windows file operations on a machine root. Each Windows path is mapped to a host
 * path through the root's paths(), POSIX or std::filesystem calls do the work, and every failure
 * stores a Windows error code in a per-thread last error that GetLastError returns. Read-only
 * comes from the owner's write bit; hidden, system and archive are kept as one byte in an extended
 * attribute. Short 8.3 names are never stored: they are derived from the case-insensitively sorted
 * long names of a folder. FileSystem methods act on the root they hold, and the free functions at
 * the end build one on the current root for each call.
 */
#include "Win32/Files.h"
#include "Fold.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <random>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace win32 {
namespace {

// Per thread, so failures on one thread never overwrite the code another thread is about to read.
thread_local uint32_t tLastError = ERROR_SUCCESS;
constexpr const char *kAttrName = "user.win32.attrib";
// Read-only is taken from mode bits and the directory flag from the file type, so only these three
// bits are kept in the extended attribute.
constexpr uint32_t kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

using detail::Fold;
char Up(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Always returns false, so a failing path can return Fail(code) directly.
bool Fail(uint32_t code) {
  tLastError = code;
  return false;
}

// Errno values without their own case become ERROR_GEN_FAILURE. EISDIR counts as access denied, as
// Windows answers when a folder is opened as a file.
uint32_t FromErrno(int e) {
  switch (e) {
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
    return ERROR_ACCESS_DENIED;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case ENOSPC:
    return ERROR_DISK_FULL;
  case ENAMETOOLONG:
    return ERROR_INVALID_NAME;
  default:
    return ERROR_GEN_FAILURE;
  }
}

bool FailErrno(int e) {
  return Fail(FromErrno(e));
}

// With no current root (Current throws), the result is null, which Map later reports as
// ERROR_NOT_READY.
std::shared_ptr<MachineRoot> Root() {
  try {
    return MachineRoot::Current();
  } catch (const std::exception &) {
    return nullptr;
  }
}

// Returns nothing with ERROR_NOT_READY for a null root, and with ERROR_INVALID_NAME when the path
// cannot be mapped.
std::optional<fs::path> Map(const MachineRoot *root, std::string_view path) {
  if (!root) {
    Fail(ERROR_NOT_READY);
    return std::nullopt;
  }
  try {
    return root->paths().ToHost(path);
  } catch (const PathError &) {
    Fail(ERROR_INVALID_NAME);
    return std::nullopt;
  }
}

// The host path of a folder entry that is acted on as itself, never through
// it: its folder is mapped (links there checked as always), its name is
// looked up in that folder without regard to case and not followed, so a
// link in the last place may be removed even where it leads.
std::optional<fs::path> MapEntry(const MachineRoot *root, std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  // Trailing backslashes are dropped, except for the one in a drive root such as "C:\". For
  // example, "C:\Dir\Link\" becomes "C:\Dir\Link" with the name "Link".
  while (s.size() > 3 && s.back() == '\\')
    s.pop_back();
  const size_t cut = s.rfind('\\');
  const std::string name = cut == std::string::npos ? "" : s.substr(cut + 1);
  // Roots, "." and "..", and names that hold a colon are mapped as a whole, with links followed as
  // usual.
  if (name.empty() || name == "." || name == ".." || s.find(':', cut) != std::string::npos)
    return Map(root, path);
  auto folder = Map(root, s.substr(0, cut + 1));
  if (!folder)
    return std::nullopt;
  return ResolveCaseInsensitive(*folder, {name});
}

// A missing parent folder makes Windows answer "path not found".
bool FailMissing(const fs::path &host) {
  struct stat st;
  // Checks the parent folder so the error can tell a missing folder apart from a missing file.
  if (::stat(host.parent_path().c_str(), &st) != 0)
    return Fail(ERROR_PATH_NOT_FOUND);
  return Fail(ERROR_FILE_NOT_FOUND);
}

uint32_t StoredBits(const fs::path &host) {
  uint8_t b = 0;
  ssize_t n = ::getxattr(host.c_str(), kAttrName, &b, 1);
  // A file without the attribute, or on a file system without extended attributes, reads as
  // archive alone.
  return n == 1 ? (b & kStoredBits) : FILE_ATTRIBUTE_ARCHIVE;
}

void StoreBits(const fs::path &host, uint32_t bits) {
  uint8_t b = static_cast<uint8_t>(bits & kStoredBits);
  ::setxattr(host.c_str(), kAttrName, &b, 1, 0); // unsupported file systems keep only read-only
}

uint64_t FileTime(const struct stat &st) {
  // Converts Unix seconds and nanoseconds to the Windows count of 100-nanosecond units from its
  // own epoch. For example, an mtime of 0 becomes 116444736000000000.
  const int64_t secs = st.st_mtim.tv_sec + 11644473600LL;
  return static_cast<uint64_t>(secs) * 10000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec / 100);
}

uint32_t AttributesOf(const fs::path &host, const struct stat &st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
    // Folders take only hidden and system from the stored bits, never archive.
    a |= StoredBits(host) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  } else {
    a |= StoredBits(host);
  }
  if (!(st.st_mode & S_IWUSR))
    a |= FILE_ATTRIBUTE_READONLY;
  // A file with no attribute bits at all is reported as FILE_ATTRIBUTE_NORMAL.
  if (a == 0)
    a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

bool ValidShortChar(char c) {
  // Bytes of 128 and above count as valid, so code-page letters may stay in a short name.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 128;
}

// Checks the 8.3 form only, not case. For example, "README.TXT" and "readme.txt" pass, while
// "readme.text", "a.b.c" and "name." do not.
bool IsShortName(const std::string &name) {
  if (name == "." || name == "..")
    return true;
  auto dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
    return false;
  if (dot != std::string::npos && ext.empty())
    return false;
  for (char c : base + ext)
    if (!ValidShortChar(c))
      return false;
  return true;
}

// The NAME~ and EXT parts a long name gets its short name from.
std::pair<std::string, std::string> ShortParts(const std::string &name) {
  // The last dot splits the name; a name that starts with its only dot, such as ".profile", is all
  // base. Spaces and dots are dropped, invalid characters become "_", letters are upper-cased, and
  // base and extension are cut to 6 and 3 characters. For example, "My Long Document.html" gives
  // ("MYLONG", "HTM").
  auto dot = name.rfind('.');
  std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  auto clean = [](const std::string &s, size_t max) {
    std::string out;
    for (char c : s) {
      if (c == ' ' || c == '.')
        continue;
      out += ValidShortChar(c) ? Up(c) : '_';
      if (out.size() == max)
        break;
    }
    return out;
  };
  return {clean(base, 6), clean(ext, 3)};
}

bool LessNoCase(const std::string &a, const std::string &b) {
  return wintext::Less(a, b);
}

// Here "?" matches one character and "*" any run of characters. When a literal fails, the last "*"
// is made to cover one more character and the match resumes from there. For example, "a*c" against
// "abbc" backtracks twice and then matches.
bool MaskMatch(std::string_view n, std::string_view m) {
  // Iterative wildcard match with backtracking over the last "*".
  size_t i = 0, j = 0, star = std::string_view::npos, mark = 0;
  while (i < n.size()) {
    if (j < m.size() && (m[j] == '?' || Fold(m[j]) == Fold(n[i]))) {
      ++i;
      ++j;
    } else if (j < m.size() && m[j] == '*') {
      star = j++;
      mark = i;
    } else if (star != std::string_view::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  // Trailing "*" and "?" also match nothing, so "abc?" matches "abc".
  while (j < m.size() && (m[j] == '*' || m[j] == '?'))
    ++j;
  return j == m.size();
}

// Copies to a randomly named ".~copy" file in the destination folder, gives it the source's times,
// mode and stored attribute bits, and then renames it over the destination. The destination
// therefore changes in one step. Folder listings skip ".~copy" names.
bool CopyFileHost(const fs::path &src, const fs::path &dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0)
    return FailErrno(errno);
  if (S_ISDIR(st.st_mode))
    return Fail(ERROR_ACCESS_DENIED);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = dst.parent_path() / (".~copy" + std::to_string(rng()));
  std::error_code ec;
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return FailErrno(ec.value());
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  ::chmod(tmp.c_str(), st.st_mode & 07777);
  StoreBits(tmp, StoredBits(src));
  // If the rename fails, the temporary copy is removed and the rename's errno is reported.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    fs::remove(tmp, ec);
    return FailErrno(e);
  }
  return true;
}

} // namespace

uint32_t GetLastError() {
  return tLastError;
}
void SetLastError(uint32_t code) {
  tLastError = code;
}

// Unlisted codes give "Error <n>.".
std::string ErrorText(uint32_t code) {
  switch (code) {
  case ERROR_SUCCESS:
    return "The operation completed successfully.";
  case ERROR_FILE_NOT_FOUND:
    return "The system cannot find the file specified.";
  case ERROR_PATH_NOT_FOUND:
    return "The system cannot find the path specified.";
  case ERROR_ACCESS_DENIED:
    return "Access is denied.";
  case ERROR_NOT_READY:
    return "The device is not ready.";
  case ERROR_GEN_FAILURE:
    return "A device attached to the system is not functioning.";
  case ERROR_FILE_EXISTS:
    return "The file exists.";
  case ERROR_INVALID_PARAMETER:
    return "The parameter is incorrect.";
  case ERROR_DISK_FULL:
    return "There is not enough space on the disk.";
  case ERROR_INVALID_NAME:
    return "The filename, directory name, or volume label syntax is incorrect.";
  case ERROR_DIR_NOT_EMPTY:
    return "The directory is not empty.";
  case ERROR_ALREADY_EXISTS:
    return "Cannot create a file when that file already exists.";
  case ERROR_FILE_TOO_LARGE:
    return "The file size exceeds the limit allowed and cannot be saved.";
  default:
    return "Error " + std::to_string(code) + ".";
  }
}

namespace {
// The status of what a path names (links followed); nothing, with the last
// error set, when the path cannot be mapped or names nothing.
std::optional<struct stat> StatOf(const MachineRoot *root, std::string_view path) {
  auto host = Map(root, path);
  if (!host)
    return std::nullopt;
  struct stat st;
  if (::stat(host->c_str(), &st) != 0) {
    FailErrno(errno);
    return std::nullopt;
  }
  return st;
}
} // namespace

bool FileSystem::FileExists(std::string_view path) const {
  auto st = StatOf(root_.get(), path);
  if (!st)
    return false;
  if (S_ISREG(st->st_mode))
    return true;
  // A folder is no file; nor is a pipe, device or socket, which no Windows
  // path names.
  return Fail(S_ISDIR(st->st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
}

bool FileSystem::DirectoryExists(std::string_view path) const {
  auto st = StatOf(root_.get(), path);
  if (!st)
    return false;
  // A path that names a file is not a folder, so it fails with ERROR_PATH_NOT_FOUND.
  return S_ISDIR(st->st_mode) ? true : Fail(ERROR_PATH_NOT_FOUND);
}

bool FileSystem::PathExists(std::string_view path) const {
  return StatOf(root_.get(), path).has_value();
}

uint32_t FileSystem::GetFileAttributes(std::string_view path) const {
  auto host = Map(root_.get(), path);
  struct stat st;
  if (!host)
    return INVALID_FILE_ATTRIBUTES;
  if (::stat(host->c_str(), &st) != 0) {
    FailMissing(*host);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(*host, st);
}

bool FileSystem::SetFileAttributes(std::string_view path, uint32_t attributes) const {
  auto host = Map(root_.get(), path);
  struct stat st;
  if (!host)
    return false;
  if (::stat(host->c_str(), &st) != 0)
    return FailMissing(*host);
  // FILE_ATTRIBUTE_NORMAL anywhere in the mask counts as no attributes at all.
  if (attributes & FILE_ATTRIBUTE_NORMAL)
    attributes = 0;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears every write bit; clearing it restores only the owner's write bit.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  else
    mode |= S_IWUSR;
  // The mode of a folder is left alone, so read-only is never applied to a folder through chmod,
  // but the stored bits are still written.
  if (!S_ISDIR(st.st_mode) && ::chmod(host->c_str(), mode) != 0)
    return FailErrno(errno);
  StoreBits(*host, attributes);
  return true;
}

std::optional<uint64_t> FileSystem::GetFileSize(std::string_view path) const {
  auto host = Map(root_.get(), path);
  struct stat st;
  if (!host)
    return std::nullopt;
  // A folder has no file size here; FailMissing then reports file not found, or path not found.
  if (::stat(host->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    FailMissing(*host);
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

bool FileSystem::CopyFile(std::string_view source, std::string_view destination, bool failIfExists) const {
  auto src = Map(root_.get(), source);
  if (!src)
    return false;
  auto dst = Map(root_.get(), destination);
  if (!dst)
    return false;
  struct stat st;
  if (::stat(src->c_str(), &st) != 0)
    return FailMissing(*src);
  struct stat dt;
  // An existing destination fails with ERROR_FILE_EXISTS when failIfExists is set, and is refused
  // when it is a folder or read-only. It is also refused when it is the source itself (same device
  // and inode, reached perhaps through another name), because copying would destroy the source.
  if (::stat(dst->c_str(), &dt) == 0) {
    if (failIfExists)
      return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(dt.st_mode) || !(dt.st_mode & S_IWUSR))
      return Fail(ERROR_ACCESS_DENIED);
    if (dt.st_dev == st.st_dev && dt.st_ino == st.st_ino)
      return Fail(ERROR_ACCESS_DENIED); // a file cannot be copied onto itself
  } else if (::stat(dst->parent_path().c_str(), &dt) != 0) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  return CopyFileHost(*src, *dst);
}

bool FileSystem::MoveFile(std::string_view source, std::string_view destination, bool replaceExisting) const {
  auto src = Map(root_.get(), source);
  if (!src)
    return false;
  auto dst = Map(root_.get(), destination);
  if (!dst)
    return false;
  struct stat st, dt;
  // lstat is used so that a link is moved as itself.
  if (::lstat(src->c_str(), &st) != 0)
    return FailMissing(*src);
  if (::lstat(dst->c_str(), &dt) == 0) {
    // A destination that is the source itself (same device and inode) is no obstacle, so the
    // rename goes ahead.
    const bool same = dt.st_dev == st.st_dev && dt.st_ino == st.st_ino;
    if (!same) {
      // Folders never replace anything and are never replaced, even with replaceExisting set.
      if (!replaceExisting || S_ISDIR(st.st_mode) || S_ISDIR(dt.st_mode))
        return Fail(ERROR_ALREADY_EXISTS);
      if (!(dt.st_mode & S_IWUSR))
        return Fail(ERROR_ACCESS_DENIED);
    }
  } else if (::stat(dst->parent_path().c_str(), &dt) != 0) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if (::rename(src->c_str(), dst->c_str()) == 0)
    return true;
  // Only EXDEV (the paths are on different file systems) falls back to copying.
  if (errno != EXDEV)
    return FailErrno(errno);
  // Another host file system: copy, then remove the source.
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // A folder is copied recursively and the source is removed only after the whole copy
    // succeeded; a partial copy is removed.
    fs::copy(*src, *dst, fs::copy_options::recursive, ec);
    if (ec) {
      fs::remove_all(*dst, ec);
      return Fail(ERROR_GEN_FAILURE);
    }
    fs::remove_all(*src, ec);
    return true;
  }
  if (!CopyFileHost(*src, *dst))
    return false;
  fs::remove(*src, ec);
  return true;
}

bool FileSystem::DeleteFile(std::string_view path) const {
  // MapEntry is used, so a link in the last place is deleted itself rather than its target.
  auto host = MapEntry(root_.get(), path);
  struct stat st;
  if (!host)
    return false;
  if (::lstat(host->c_str(), &st) != 0)
    return FailMissing(*host);
  // Folders are refused, and so are read-only files. A link is deleted whatever its mode.
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)))
    return Fail(ERROR_ACCESS_DENIED);
  return ::unlink(host->c_str()) == 0 ? true : FailErrno(errno);
}

bool FileSystem::CreateDirectory(std::string_view path) const {
  auto host = Map(root_.get(), path);
  if (!host)
    return false;
  if (::mkdir(host->c_str(), 0777) == 0)
    return true;
  // ENOENT means a missing parent folder, which is path not found; an existing entry gives
  // ERROR_ALREADY_EXISTS through FromErrno.
  return errno == ENOENT ? Fail(ERROR_PATH_NOT_FOUND) : FailErrno(errno);
}

bool FileSystem::ForceDirectories(std::string_view path) const {
  auto host = Map(root_.get(), path);
  if (!host)
    return false;
  std::error_code ec;
  fs::create_directories(*host, ec);
  std::error_code statEc;
  // Success is judged by the result: a folder that exists afterwards counts, even when
  // create_directories reported an error.
  if (fs::is_directory(*host, statEc))
    return true;
  return ec ? FailErrno(ec.value()) : Fail(ERROR_ACCESS_DENIED);
}

bool FileSystem::RemoveDirectory(std::string_view path) const {
  auto host = Map(root_.get(), path);
  if (!host)
    return false;
  // rmdir removes only an empty folder; a non-empty one gives ERROR_DIR_NOT_EMPTY through
  // FromErrno.
  return ::rmdir(host->c_str()) == 0 ? true : FailErrno(errno);
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  // "*" and "*.*" match every name, including names without a dot.
  if (mask == "*" || mask == "*.*")
    return true;
  if (MaskMatch(name, mask))
    return true;
  // "name.*" also finds "name" without an extension.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
    return MaskMatch(name, mask.substr(0, mask.size() - 2));
  return false;
}

// Numbers a long name by its place among the sorted siblings that are not themselves short and
// share its short stem. For example, "Program Data" and "Program Files" both give "PROGRA", so
// they become "PROGRA~1" and "PROGRA~2". A name that is not among the siblings gets the number
// after the last one.
std::string ShortNameOf(const std::vector<std::string> &siblings, const std::string &name) {
  if (IsShortName(name))
    return name;
  auto [base, ext] = ShortParts(name);
  // Numbering follows the sorted long names that share the short stem.
  std::vector<std::string> same;
  for (const auto &s : siblings) {
    if (IsShortName(s))
      continue;
    if (ShortParts(s) == std::make_pair(base, ext))
      same.push_back(s);
  }
  std::sort(same.begin(), same.end(), LessNoCase);
  size_t index = 1;
  for (const auto &s : same) {
    if (s == name)
      break;
    ++index;
  }
  std::string number = "~" + std::to_string(index);
  // The stem is shortened so that stem and number fit in 8 characters; with "~10", 5 characters of
  // the stem remain.
  std::string stem = base.substr(0, std::min(base.size(), 8 - number.size()));
  return stem + number + (ext.empty() ? "" : "." + ext);
}

// Gives every name the same result as ShortNameOf with all the names as siblings, in one pass:
// names are grouped by their short parts, and each group is numbered in case-insensitive order.
std::vector<std::string> ShortNamesOf(const std::vector<std::string> &names) {
  std::vector<std::string> out(names.size());
  // Long names that share a stem are numbered in the order of their long
  // names, as ShortNameOf does for one of them.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < names.size(); ++i) {
    if (IsShortName(names[i]))
      out[i] = names[i];
    else
      groups[ShortParts(names[i])].push_back(i);
  }
  for (auto &[parts, members] : groups) {
    std::sort(members.begin(), members.end(), [&](size_t a, size_t b) { return LessNoCase(names[a], names[b]); });
    for (size_t k = 0; k < members.size(); ++k) {
      const std::string number = "~" + std::to_string(k + 1);
      const std::string &base = parts.first;
      out[members[k]] = base.substr(0, std::min(base.size(), 8 - number.size())) + number +
                        (parts.second.empty() ? "" : "." + parts.second);
    }
  }
  return out;
}

std::vector<FindData> FileSystem::FindFiles(std::string_view pathWithMask) const {
  std::vector<FindData> out;
  std::string s(pathWithMask);
  std::replace(s.begin(), s.end(), '/', '\\');
  auto slash = s.rfind('\\');
  std::string folder, mask;
  // Without a backslash, "C:*.txt" searches "C:" for "*.txt", and a bare mask searches ".".
  if (slash == std::string::npos) {
    if (s.size() >= 2 && s[1] == ':') {
      folder = s.substr(0, 2);
      mask = s.substr(2);
    } else {
      folder = ".";
      mask = s;
    }
  } else {
    folder = s.substr(0, slash + 1);
    mask = s.substr(slash + 1);
  }
  if (mask.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return out;
  }
  auto host = Map(root_.get(), folder);
  if (!host)
    return out;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(*host, ec), end;
  if (ec) {
    Fail(ERROR_PATH_NOT_FOUND);
    return out;
  }
  // An error while iterating ends the listing with the names read so far.
  for (; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(), LessNoCase);
  // Short names are derived from the whole sorted listing, so they match the ones GetShortPathName
  // gives.
  const std::vector<std::string> shortNames = ShortNamesOf(names);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &n = names[i];
    if (n.rfind(".~copy", 0) == 0)
      continue; // a copy in progress
    const std::string &shortName = shortNames[i];
    // An entry is found when either its long name or its short name matches the mask.
    if (!MatchesMask(n, mask) && !MatchesMask(shortName, mask))
      continue;
    struct stat st;
    fs::path p = *host / n;
    if (::stat(p.c_str(), &st) != 0)
      continue; // dangling link or vanished meanwhile
    FindData d;
    d.name = n;
    d.shortName = shortName;
    d.attributes = AttributesOf(p, st);
    d.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.lastWriteTime = FileTime(st);
    out.push_back(std::move(d));
  }
  // An empty result, whatever its cause, leaves ERROR_FILE_NOT_FOUND.
  if (out.empty())
    Fail(ERROR_FILE_NOT_FOUND);
  return out;
}

// Lists every entry, except "." and ".." and copies in progress, in case-insensitive order, and
// marks each one as matching the mask or not. File types come from readdir, with fstatat used only
// for unknown types and links. Short names are made only once some long name fails to match.
std::optional<std::vector<FolderEntry>> FileSystem::ListFolder(std::string_view folder,
                                                               std::string_view mask) const {
  auto host = Map(root_.get(), folder);
  if (!host)
    return std::nullopt;
  DIR *dir = ::opendir(host->c_str());
  if (!dir) {
    const int e = errno;
    Fail(e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  struct Raw {
    std::string key; // the name folded, which orders as LessNoCase does
    std::string name;
    unsigned char type;
  };
  std::vector<Raw> raw;
  raw.reserve(256);
  errno = 0;
  while (const dirent *d = ::readdir(dir)) {
    const char *n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
      continue;
    if (std::string_view(n).rfind(".~copy", 0) == 0)
      continue; // a copy in progress
    Raw r{n, n, d->d_type};
    for (char &c : r.key)
      c = Fold(c);
    raw.push_back(std::move(r));
  }
  ::closedir(dir);
  // The folded key orders as LessNoCase does, so index i here lines up with index i of
  // ShortNamesOf below.
  std::sort(raw.begin(), raw.end(), [](const Raw &a, const Raw &b) { return a.key < b.key; });

  std::vector<FolderEntry> out(raw.size());
  const bool everything = mask == "*" || mask == "*.*";
  std::vector<std::string> shortNames; // made when a long name does not match
  int dirFd = -1;
  for (size_t i = 0; i < raw.size(); ++i) {
    FolderEntry &e = out[i];
    e.name = std::move(raw[i].name);
    unsigned char type = raw[i].type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      if (dirFd < 0)
        dirFd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (type == DT_UNKNOWN && dirFd >= 0 && ::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      if (type == DT_LNK) {
        e.link = true;
        // Whether a link is a folder is decided by following it; a dangling link is not a folder.
        e.directory = dirFd >= 0 && ::fstatat(dirFd, e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
    }
    if (type == DT_DIR)
      e.directory = true;
  }
  if (dirFd >= 0)
    ::close(dirFd);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].matches = everything || MatchesMask(out[i].name, mask);
    if (!out[i].matches) {
      if (shortNames.empty()) {
        std::vector<std::string> names;
        names.reserve(out.size());
        for (const FolderEntry &e : out)
          names.push_back(e.name);
        shortNames = ShortNamesOf(names);
      }
      // A short name equal to the long name was already tested, so it is not tested again.
      out[i].matches = shortNames[i] != out[i].name && MatchesMask(shortNames[i], mask);
    }
  }
  return out;
}

bool FileSystem::SetNormalAttributesOfEntry(std::string_view path) const {
  auto host = MapEntry(root_.get(), path);
  if (!host)
    return false;
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0)
    return FailMissing(*host);
  // Links are left as they are, so their targets are never changed.
  if (S_ISLNK(st.st_mode))
    return true; // the link itself has no attributes of its own here
  if (!S_ISDIR(st.st_mode) && ::fchmodat(AT_FDCWD, host->c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0)
    return FailErrno(errno);
  ::lsetxattr(host->c_str(), kAttrName, "\0", 1, 0);
  return true;
}

namespace {

// Splits a normalised Windows path into its head ("C:" or "\\srv\share") and
// components.
std::pair<std::string, std::vector<std::string>> SplitNormal(const std::string &normal) {
  // For example, "\\srv\share\a\b" gives head "\\srv\share" and parts {a, b}, and "C:\a\b" gives
  // head "C:" with the parts starting at index 3. "C:\" gives no parts.
  std::vector<std::string> parts;
  std::string head;
  size_t start;
  if (normal.rfind("\\\\", 0) == 0) {
    size_t a = normal.find('\\', 2);
    size_t b = a == std::string::npos ? std::string::npos : normal.find('\\', a + 1);
    head = normal.substr(0, b);
    start = b == std::string::npos ? normal.size() : b + 1;
  } else {
    head = normal.substr(0, 2);
    start = 3;
  }
  while (start < normal.size()) {
    size_t e = normal.find('\\', start);
    if (e == std::string::npos)
      e = normal.size();
    parts.push_back(normal.substr(start, e - start));
    start = e + 1;
  }
  return {head, parts};
}

// Normalises and maps the path, requires that it exists, and then rebuilds it from the names as
// stored on the host (their case as on disk), or from the short name of each name among its host
// siblings. A drive root comes back as "C:\".
std::string PathForm(const MachineRoot *root, std::string_view path, bool shortForm) {
  if (!root) {
    Fail(ERROR_NOT_READY);
    return {};
  }
  std::string normal;
  fs::path host;
  try {
    normal = root->paths().Normalize(path);
    host = root->paths().ToHost(normal);
  } catch (const PathError &) {
    Fail(ERROR_INVALID_NAME);
    return {};
  }
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    FailMissing(host);
    return {};
  }
  auto [head, parts] = SplitNormal(normal);
  // Walk the host path backwards: its last components are the stored names.
  std::vector<fs::path> hostParts;
  // Relies on the last host components lining up one to one with the Windows components.
  for (fs::path p = host; hostParts.size() < parts.size(); p = p.parent_path())
    hostParts.insert(hostParts.begin(), p);
  std::string out = head;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string stored = hostParts[i].filename().string();
    std::string shown = stored;
    if (shortForm) {
      std::vector<std::string> siblings;
      std::error_code ec;
      for (fs::directory_iterator it(hostParts[i].parent_path(), ec), end; !ec && it != end; it.increment(ec))
        siblings.push_back(it->path().filename().string());
      shown = ShortNameOf(siblings, stored);
    }
    out += "\\" + shown;
  }
  if (parts.empty())
    out += "\\";
  return out;
}

} // namespace

std::string FileSystem::GetShortPathName(std::string_view path) const {
  return PathForm(root_.get(), path, true);
}
std::string FileSystem::GetLongPathName(std::string_view path) const {
  return PathForm(root_.get(), path, false);
}

std::optional<DiskSpace> FileSystem::GetDiskFreeSpace(std::string_view path) const {
  const MachineRoot *root = root_.get();
  if (!root) {
    Fail(ERROR_NOT_READY);
    return std::nullopt;
  }
  std::string normal;
  try {
    normal = root->paths().Normalize(path);
  } catch (const PathError &) {
    Fail(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  auto [head, parts] = SplitNormal(normal);
  // statvfs is asked about the root of the drive or share, not about the folder itself.
  auto host = Map(root_.get(), head + "\\");
  if (!host)
    return std::nullopt;
  struct statvfs vs;
  if (::statvfs(host->c_str(), &vs) != 0) {
    Fail(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  DiskSpace d;
  d.totalBytes = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
  d.totalFreeBytes = static_cast<uint64_t>(vs.f_bfree) * vs.f_frsize;
  // f_bavail is the space left to unprivileged users, f_bfree includes reserved blocks; both count
  // in fragment units (f_frsize).
  d.freeBytesAvailable = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
  if (head.size() == 2 && root->paths().GetDriveType(head[0]) == DRIVE_CDROM)
    d.totalFreeBytes = d.freeBytesAvailable = 0; // read-only media
  return d;
}

uint32_t FileSystem::GetDriveType(std::string_view rootPath) const {
  const MachineRoot *root = root_.get();
  // Unlike the other methods, a missing root sets no last error here.
  if (!root)
    return DRIVE_UNKNOWN;
  std::string s(rootPath);
  std::replace(s.begin(), s.end(), '/', '\\');
  // A UNC path is always remote. Any "X:" start takes the type the root gives that drive letter,
  // and anything else, such as "C" alone, is DRIVE_NO_ROOT_DIR.
  if (s.rfind("\\\\", 0) == 0)
    return DRIVE_REMOTE;
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])))
    return root->paths().GetDriveType(s[0]);
  return DRIVE_NO_ROOT_DIR;
}

namespace {
// The last error for a failed careful read of host.
void FailRead(const fs::path &host, int err) {
  // A missing file or folder gives file or path not found, EFBIG gives ERROR_FILE_TOO_LARGE, and
  // EISDIR or EINVAL give access denied.
  if (err == ENOENT || err == ENOTDIR)
    FailMissing(host);
  else if (err == EFBIG)
    Fail(ERROR_FILE_TOO_LARGE);
  else if (err == EISDIR || err == EINVAL)
    Fail(ERROR_ACCESS_DENIED);
  else
    FailErrno(err);
}
} // namespace

std::optional<std::string> FileSystem::ReadFileText(std::string_view path, uint64_t maxBytes) const {
  auto host = Map(root_.get(), path);
  if (!host)
    return std::nullopt;
  int err = 0;
  auto text = host::ReadRegularFile(*host, maxBytes, &err);
  if (!text)
    FailRead(*host, err);
  return text;
}

std::optional<std::string> FileSystem::ReadFileHead(std::string_view path, uint64_t maxBytes) const {
  auto host = Map(root_.get(), path);
  if (!host)
    return std::nullopt;
  int err = 0;
  auto text = host::ReadFileHead(*host, maxBytes, &err);
  if (!text)
    FailRead(*host, err);
  return text;
}

bool FileSystem::WriteFileText(std::string_view path, std::string_view data) const {
  auto host = Map(root_.get(), path);
  if (!host)
    return false;
  struct stat st;
  // Only a regular, owner-writable file may be replaced; a pipe would block the write.
  if (::stat(host->c_str(), &st) == 0) {
    // Only a file can be written: a pipe would block, a device is not ours.
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))
      return Fail(ERROR_ACCESS_DENIED);
  }
  // O_NONBLOCK keeps the open from blocking on a pipe that appeared after the stat; the fstat
  // below then rejects anything that is not a regular file.
  const int fd =
      ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0)
    return errno == ENOENT ? FailMissing(*host) : FailErrno(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ERROR_ACCESS_DENIED);
  }
  int err = 0;
  if (!host::WriteAll(fd, data, &err)) {
    ::close(fd);
    return FailErrno(err);
  }
  return ::close(fd) == 0 ? true : FailErrno(errno);
}

// ---- the operations on the current machine root ---------------------------

namespace {
// Builds a new FileSystem on the current root for every call. With no root, each operation that
// maps a path fails with ERROR_NOT_READY.
FileSystem CurrentFiles() {
  return FileSystem(Root());
}
} // namespace

bool FileExists(std::string_view path) {
  return CurrentFiles().FileExists(path);
}
bool DirectoryExists(std::string_view path) {
  return CurrentFiles().DirectoryExists(path);
}
bool PathExists(std::string_view path) {
  return CurrentFiles().PathExists(path);
}
uint32_t GetFileAttributes(std::string_view path) {
  return CurrentFiles().GetFileAttributes(path);
}
bool SetFileAttributes(std::string_view path, uint32_t attributes) {
  return CurrentFiles().SetFileAttributes(path, attributes);
}
std::optional<uint64_t> GetFileSize(std::string_view path) {
  return CurrentFiles().GetFileSize(path);
}
bool CopyFile(std::string_view source, std::string_view destination, bool failIfExists) {
  return CurrentFiles().CopyFile(source, destination, failIfExists);
}
bool MoveFile(std::string_view source, std::string_view destination, bool replaceExisting) {
  return CurrentFiles().MoveFile(source, destination, replaceExisting);
}
bool DeleteFile(std::string_view path) {
  return CurrentFiles().DeleteFile(path);
}
bool CreateDirectory(std::string_view path) {
  return CurrentFiles().CreateDirectory(path);
}
bool ForceDirectories(std::string_view path) {
  return CurrentFiles().ForceDirectories(path);
}
bool RemoveDirectory(std::string_view path) {
  return CurrentFiles().RemoveDirectory(path);
}
std::vector<FindData> FindFiles(std::string_view pathWithMask) {
  return CurrentFiles().FindFiles(pathWithMask);
}
std::string GetShortPathName(std::string_view path) {
  return CurrentFiles().GetShortPathName(path);
}
std::string GetLongPathName(std::string_view path) {
  return CurrentFiles().GetLongPathName(path);
}
std::optional<DiskSpace> GetDiskFreeSpace(std::string_view path) {
  return CurrentFiles().GetDiskFreeSpace(path);
}
uint32_t GetDriveType(std::string_view rootPath) {
  return CurrentFiles().GetDriveType(rootPath);
}
std::optional<std::string> ReadFileText(std::string_view path, uint64_t maxBytes) {
  return CurrentFiles().ReadFileText(path, maxBytes);
}
std::optional<std::string> ReadFileHead(std::string_view path, uint64_t maxBytes) {
  return CurrentFiles().ReadFileHead(path, maxBytes);
}
bool WriteFileText(std::string_view path, std::string_view data) {
  return CurrentFiles().WriteFileText(path, data);
}

} // namespace win32
