// The archive library "vlm.lib" on libarchive.

#include "Vlm/Vlm.h"

#include "SevenZip.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vlm {

uint64_t ToFileTime(int64_t seconds, long nanoseconds) {
  const int64_t s = seconds + 11644473600LL;
  if (s < 0)
    return 0;
  return static_cast<uint64_t>(s) * 10000000ULL + static_cast<uint64_t>(nanoseconds / 100);
}

// Checks an entry name and turns it into its relative parts; false for a
// name that is absolute, has a drive letter or climbs with "..". A name that
// reduces to nothing (such as "./", which tar writes for the folder it was
// started in) is safe and leaves parts empty: such an entry is skipped.
bool SafeParts(const char *name, std::vector<std::string> &parts) {
  parts.clear();
  if (!name)
    return false;
  if (!*name)
    return true;
  std::string n(name);
  for (char &c : n)
    if (c == '\\')
      c = '/';
  if (n[0] == '/')
    return false;
  if (n.size() >= 2 && n[1] == ':')
    return false;
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos)
      end = n.size();
    std::string part = n.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..")
      return false;
    if (part.find(':') != std::string::npos)
      return false;
    parts.push_back(std::move(part));
  }
  return true;
}

std::string WindowsName(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &p : parts) {
    if (!out.empty())
      out += '\\';
    out += p;
  }
  return out;
}

// Creates the folders of parts[0..count) below base; refuses to pass through
// a symbolic link or a file.
bool MakeFolders(const std::string &base, const std::vector<std::string> &parts, size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return false;
      continue;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
      return false;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return false;
  }
  return true;
}

} // namespace vlm

namespace {

using vlm::MakeFolders;
using vlm::SafeParts;
using vlm::ToFileTime;
using vlm::WindowsName;

thread_local int32_t tLastError = 0;

int32_t Fail(int32_t code) {
  tLastError = code;
  return 0;
}

// Password handling shared by listing and extraction: the password given is
// tried first, then whatever the callback supplies.
struct PasswordState {
  VlmPasswordCallback callback = nullptr;
  char buffer[VLM_PASSWORD_BUFFER_SIZE] = {};
  int asked = 0;
};

const char *PassphraseThunk(struct archive *, void *data) {
  auto *state = static_cast<PasswordState *>(data);
  if (!state->callback || state->asked >= 16)
    return nullptr;
  ++state->asked;
  std::memset(state->buffer, 0, sizeof state->buffer);
  if (!state->callback(state->buffer))
    return nullptr;
  state->buffer[sizeof state->buffer - 1] = 0;
  return state->buffer;
}

struct ArchiveCloser {
  void operator()(struct archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveCloser>;

uint16_t Le16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// A zip archive without entries is nothing but its end-of-central-directory
// record (with its comment, if any). The central-directory reader does not
// find that record at the very start of the file, so such a file is
// recognised here: every count, size and offset zero, and the comment
// reaching exactly to the end of the file.
bool IsEmptyZip(const char *path) {
  constexpr size_t kRecordSize = 22;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  unsigned char record[kRecordSize];
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size >= static_cast<off_t>(kRecordSize) &&
                    ::pread(fd, record, kRecordSize, 0) == static_cast<ssize_t>(kRecordSize);
  ::close(fd);
  if (!read || std::memcmp(record, "PK\005\006", 4) != 0)
    return false;
  // Disk numbers, entry counts, directory size and offset.
  if (std::any_of(record + 4, record + 20, [](unsigned char b) { return b != 0; }))
    return false;
  return static_cast<uint64_t>(st.st_size) == kRecordSize + Le16(record + 20);
}

// A reader that yields no entry, for an empty zip archive.
Reader OpenEmptyZip(const char *path) {
  Reader a(archive_read_new());
  if (!a)
    return nullptr;
  // The streaming zip reader stops at the end-of-central-directory record.
  archive_read_support_format_zip_streamable(a.get());
  if (archive_read_open_filename(a.get(), path, 1 << 16) != ARCHIVE_OK)
    return nullptr;
  return a;
}

Reader OpenReader(const char *path, const char *password, PasswordState &pw) {
  if (IsEmptyZip(path))
    return OpenEmptyZip(path);
  Reader a(archive_read_new());
  if (!a)
    return nullptr;
  archive_read_support_format_7zip(a.get());
  // Zip archives are read through their central directory: one that lacks it
  // is damaged or truncated.
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  if (password && *password)
    archive_read_add_passphrase(a.get(), password);
  archive_read_set_passphrase_callback(a.get(), &pw, PassphraseThunk);
  if (archive_read_open_filename(a.get(), path, 1 << 16) != ARCHIVE_OK)
    return nullptr;
  return a;
}

// Entry names are handed out as UTF-8, the encoding of host file names,
// whatever the locale of the process: libarchive converts names to the
// character set of the thread's locale, so the library's calls run in a
// UTF-8 locale of their own thread.
class Utf8Locale {
public:
  Utf8Locale() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8)
      previous_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_)
      uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale &) = delete;
  Utf8Locale &operator=(const Utf8Locale &) = delete;

private:
  locale_t previous_ = nullptr;
};

const char *EntryName(struct archive_entry *e) {
  const char *utf8 = archive_entry_pathname_utf8(e);
  return utf8 ? utf8 : archive_entry_pathname(e);
}

bool Listable(struct archive_entry *e) {
  const auto type = archive_entry_filetype(e);
  return (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(e) == nullptr;
}

enum class Next { Entry, End, Damaged, Unsafe };

// Reads headers up to the next entry to work on: a file or folder (links are
// passed over) whose name is safe and not empty and, when wanted is given,
// one of the names in it. parts and name receive the entry's name.
Next NextEntry(struct archive *a, struct archive_entry *&e, std::vector<std::string> &parts,
               std::string &name, const std::set<std::string> *wanted) {
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF)
      return Next::End;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Next::Damaged;
    if (!Listable(e))
      continue;
    if (!SafeParts(EntryName(e), parts))
      return Next::Unsafe;
    if (parts.empty())
      continue;
    name = WindowsName(parts);
    if (wanted && !wanted->count(name))
      continue;
    return Next::Entry;
  }
}

int32_t DataError(struct archive *a) {
  const char *msg = archive_error_string(a);
  if (msg && (std::strstr(msg, "assphrase") || std::strstr(msg, "ncrypt") || std::strstr(msg, "assword")))
    return VLM_ERROR_WRONG_PASSWORD;
  return VLM_ERROR_DATA;
}

int32_t CheckArchivePath(const char *archive) {
  if (!archive || !*archive)
    return VLM_ERROR_BAD_ARGUMENT;
  if (std::strpbrk(archive, "*?"))
    return VLM_ERROR_ILLEGAL_PATH;
  struct stat st;
  if (::stat(archive, &st) != 0 || !S_ISREG(st.st_mode))
    return VLM_ERROR_NOT_FOUND;
  return 0;
}

struct ListHandle {
  std::vector<std::string> names;
  std::vector<VlmListEntry> entries;
};

bool WriteAll(int fd, const char *data, size_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The password of a 7z archive that 7-Zip is to open: the one given, else
// the callback's first answer. Empty when there is none (or no program): the
// archive is then read by libarchive, which lists an unencrypted archive and
// refuses an encrypted one.
bool UseSevenZip(const char *archive, const char *password, VlmPasswordCallback callback, std::string &out) {
  out.clear();
  if (!vlm::Is7zFile(archive) || vlm::SevenZipProgram().empty())
    return false;
  if (password && *password) {
    out = password;
  } else if (callback) {
    std::vector<char> buffer(VLM_PASSWORD_BUFFER_SIZE, 0);
    if (callback(buffer.data())) {
      buffer.back() = 0;
      out = buffer.data();
    }
  }
  return !out.empty();
}

} // namespace

extern "C" {

VLM_API int32_t GetLastArchiveError(int32_t) {
  return tLastError;
}

VLM_API uintptr_t OpenListArchive(const char *archive, int32_t, VlmPasswordCallback passwordCallback,
                                  intptr_t, intptr_t, intptr_t, const char *password, VlmListEntry **entries,
                                  int32_t *count) {
  Utf8Locale utf8;
  tLastError = 0;
  if (entries)
    *entries = nullptr;
  if (count)
    *count = 0;
  if (!entries || !count)
    return Fail(VLM_ERROR_BAD_ARGUMENT);
  if (int32_t e = CheckArchivePath(archive))
    return Fail(e);
  std::string sevenZipPassword;
  if (UseSevenZip(archive, password, passwordCallback, sevenZipPassword)) {
    std::vector<vlm::SzEntry> listed;
    if (int32_t error = vlm::SevenZipList(archive, sevenZipPassword, listed))
      return Fail(error);
    auto handle = std::make_unique<ListHandle>();
    for (const auto &l : listed) {
      handle->names.push_back(l.name);
      VlmListEntry entry{};
      entry.size = l.size;
      entry.lastWriteTime = l.fileTime;
      entry.attributes = l.folder ? 0x10u : 0x20u;
      entry.encrypted = l.encrypted ? 1u : 0u;
      handle->entries.push_back(entry);
    }
    for (size_t i = 0; i < handle->entries.size(); ++i)
      handle->entries[i].name = handle->names[i].c_str();
    if (handle->entries.size() > INT32_MAX)
      return Fail(VLM_ERROR_DATA);
    *entries = handle->entries.empty() ? nullptr : handle->entries.data();
    *count = static_cast<int32_t>(handle->entries.size());
    return reinterpret_cast<uintptr_t>(handle.release());
  }
  PasswordState pw;
  pw.callback = passwordCallback;
  Reader a = OpenReader(archive, password, pw);
  if (!a)
    return Fail(VLM_ERROR_CANNOT_OPEN);
  auto handle = std::make_unique<ListHandle>();
  bool passwordChecked = false;
  struct archive_entry *e = nullptr;
  std::vector<std::string> parts;
  std::string name;
  for (Next n; (n = NextEntry(a.get(), e, parts, name, nullptr)) != Next::End;) {
    if (n == Next::Damaged)
      return Fail(VLM_ERROR_CANNOT_OPEN);
    if (n == Next::Unsafe)
      return Fail(VLM_ERROR_ILLEGAL_PATH);
    const bool encrypted = archive_entry_is_encrypted(e);
    // A wrong password must show in the listing: the first encrypted file is
    // decrypted completely (its checksum tells whether the password fits).
    if (encrypted && !passwordChecked && archive_entry_filetype(e) == AE_IFREG) {
      passwordChecked = true;
      const void *buf;
      size_t size;
      la_int64_t offset;
      int d;
      while ((d = archive_read_data_block(a.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      }
      if (d != ARCHIVE_EOF)
        return Fail(VLM_ERROR_CANNOT_OPEN);
    }
    handle->names.push_back(name);
    VlmListEntry entry{};
    entry.size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    entry.lastWriteTime =
        archive_entry_mtime_is_set(e) ? ToFileTime(archive_entry_mtime(e), archive_entry_mtime_nsec(e)) : 0;
    entry.attributes = archive_entry_filetype(e) == AE_IFDIR ? 0x10u : 0x20u;
    entry.encrypted = encrypted ? 1u : 0u;
    handle->entries.push_back(entry);
  }
  for (size_t i = 0; i < handle->entries.size(); ++i)
    handle->entries[i].name = handle->names[i].c_str();
  if (handle->entries.size() > INT32_MAX)
    return Fail(VLM_ERROR_DATA);
  *entries = handle->entries.empty() ? nullptr : handle->entries.data();
  *count = static_cast<int32_t>(handle->entries.size());
  return reinterpret_cast<uintptr_t>(handle.release());
}

VLM_API void CloseListArchive(uintptr_t handle) {
  delete reinterpret_cast<ListHandle *>(handle);
}

VLM_API int32_t ExtractArchive(const char *archive, int32_t, const char *target,
                               const VlmFileSelection *selection, int32_t flatten, const char *password,
                               VlmPasswordCallback passwordCallback, VlmProgressCallback progressCallback,
                               VlmFileCallback fileCallback, VlmOverwriteCallback overwriteCallback) {
  Utf8Locale utf8;
  tLastError = 0;
  if (!target || !*target)
    return Fail(VLM_ERROR_BAD_ARGUMENT);
  if (int32_t e = CheckArchivePath(archive))
    return Fail(e);
  std::set<std::string> wanted;
  const bool all = selection == nullptr;
  if (selection) {
    if (selection->count < 0 || (selection->count > 0 && !selection->names))
      return Fail(VLM_ERROR_BAD_ARGUMENT);
    for (int32_t i = 0; i < selection->count; ++i) {
      if (!selection->names[i])
        continue;
      std::string n(selection->names[i]);
      for (char &c : n)
        if (c == '/')
          c = '\\';
      wanted.insert(n);
    }
  }
  // The target folder, made and resolved once: below it no link is followed.
  {
    std::string t(target);
    std::string partial;
    for (size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || (t[i] == '/' && i > 0)) {
        partial = t.substr(0, i);
        ::mkdir(partial.c_str(), 0777);
      }
    }
  }
  char resolved[PATH_MAX];
  if (!::realpath(target, resolved))
    return Fail(VLM_ERROR_WRITE);
  const std::string base(resolved);
  struct stat bst;
  if (::stat(base.c_str(), &bst) != 0 || !S_ISDIR(bst.st_mode))
    return Fail(VLM_ERROR_WRITE);

  const std::set<std::string> *only = all ? nullptr : &wanted;
  std::string sevenZipPassword;
  if (UseSevenZip(archive, password, passwordCallback, sevenZipPassword)) {
    if (int32_t error = vlm::SevenZipExtract(archive, sevenZipPassword, base, only, flatten != 0, progressCallback,
                                             fileCallback, overwriteCallback))
      return Fail(error);
    return 1;
  }

  PasswordState pw;
  pw.callback = passwordCallback;
  std::vector<std::string> parts;
  std::string name;

  // First pass over the headers: the files to write and their total size.
  uint64_t total = 0;
  int32_t fileCount = 0;
  {
    Reader a = OpenReader(archive, password, pw);
    if (!a)
      return Fail(VLM_ERROR_CANNOT_OPEN);
    struct archive_entry *e;
    for (Next n; (n = NextEntry(a.get(), e, parts, name, only)) != Next::End;) {
      if (n == Next::Damaged)
        return Fail(VLM_ERROR_DATA);
      if (n == Next::Unsafe)
        return Fail(VLM_ERROR_ILLEGAL_PATH);
      if (archive_entry_filetype(e) == AE_IFREG) {
        total += archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
        ++fileCount;
      }
    }
  }

  pw.asked = 0;
  Reader a = OpenReader(archive, password, pw);
  if (!a)
    return Fail(VLM_ERROR_CANNOT_OPEN);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t done = 0;
  int32_t index = 0;
  bool replaceAll = false;
  struct archive_entry *e;
  for (Next n; (n = NextEntry(a.get(), e, parts, name, only)) != Next::End;) {
    if (n == Next::Damaged)
      return Fail(DataError(a.get()));
    if (n == Next::Unsafe)
      return Fail(VLM_ERROR_ILLEGAL_PATH);
    if (flatten) {
      std::string leaf = parts.back();
      parts.assign(1, leaf);
    }
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (!flatten && !MakeFolders(base, parts, parts.size()))
        return Fail(VLM_ERROR_WRITE);
      continue;
    }
    if (!MakeFolders(base, parts, parts.size() - 1))
      return Fail(VLM_ERROR_WRITE);
    std::string path = base;
    for (const auto &p : parts)
      path += "/" + p;
    const uint64_t entrySize =
        archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    const uint64_t entryTime =
        archive_entry_mtime_is_set(e) ? ToFileTime(archive_entry_mtime(e), archive_entry_mtime_nsec(e)) : 0;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        return Fail(VLM_ERROR_WRITE);
      if (!replaceAll && overwriteCallback) {
        const uint64_t oldSize = static_cast<uint64_t>(st.st_size);
        const uint64_t oldTime = ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        int32_t answer = overwriteCallback(
            path.c_str(), static_cast<uint32_t>(oldSize), static_cast<uint32_t>(oldSize >> 32),
            static_cast<uint32_t>(oldTime), static_cast<uint32_t>(oldTime >> 32), name.c_str(),
            static_cast<uint32_t>(entrySize), static_cast<uint32_t>(entrySize >> 32),
            static_cast<uint32_t>(entryTime), static_cast<uint32_t>(entryTime >> 32));
        if (answer == VLM_OVERWRITE_ALL) {
          replaceAll = true;
        } else {
          done += entrySize;
          ++index;
          continue; // keep the existing file; the data is skipped by the next header read
        }
      }
    }
    const std::string tmp = path.substr(0, path.rfind('/') + 1) + ".~vlm" + std::to_string(rng());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
      return Fail(VLM_ERROR_WRITE);
    auto abandon = [&](int32_t code) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(code);
    };
    const void *buf;
    size_t size;
    la_int64_t offset;
    int64_t end = 0;
    int d;
    while ((d = archive_read_data_block(a.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (!WriteAll(fd, static_cast<const char *>(buf), size, offset))
        return abandon(VLM_ERROR_WRITE);
      end = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
      done += size;
      if (progressCallback &&
          !progressCallback(name.c_str(), static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32),
                            static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32)))
        return abandon(VLM_ERROR_CANCELLED);
    }
    if (d != ARCHIVE_EOF)
      return abandon(DataError(a.get()));
    // A file that ends in a hole gets its full length.
    end = std::max<int64_t>(end, static_cast<int64_t>(entrySize));
    if (::ftruncate(fd, end) != 0)
      return abandon(VLM_ERROR_WRITE);
    if (archive_entry_mtime_is_set(e)) {
      struct timespec times[2];
      times[0].tv_sec = archive_entry_mtime(e);
      times[0].tv_nsec = archive_entry_mtime_nsec(e);
      times[1] = times[0];
      ::futimens(fd, times);
    }
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      return Fail(VLM_ERROR_WRITE);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Fail(VLM_ERROR_WRITE);
    }
    if (entrySize == 0 && progressCallback &&
        !progressCallback(name.c_str(), static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32),
                          static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32)))
      return Fail(VLM_ERROR_CANCELLED);
    if (fileCallback)
      fileCallback(index, fileCount);
    ++index;
  }
  return 1;
}

} // extern "C"
