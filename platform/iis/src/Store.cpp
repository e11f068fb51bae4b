/*
 * Keeps each configuration file parsed in a process-wide cache keyed by path, which stays valid
 * while the file's device, inode, size and modification time stay the same. Store::Read and
 * Store::Change first check the guarded folders, then take a shared or exclusive flock on the
 * folder and call Load, which answers from the cache, parses the file, or parses the fresh text
 * when no file exists. Change edits that shared document in place. It then either Saves it
 * (temporary file renamed over the old one, cache refreshed) or Forgets it, so the next Load
 * rereads the disk. The remaining functions are the text helpers declared beside Store.
 */
#include "Store.h"

#include <WinText/Cp1252.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace iis::detail {
namespace fs = std::filesystem;

namespace {

// A parsed file and the identity it had when it was read or written.
struct Cached {
  // Any difference in Dev, Ino, Size or Mtime on the next lstat makes Load parse the file again. A
  // rename by another program brings a new inode; an in-place rewrite brings a new size or time.
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec Mtime{};
  // Load hands this same object to every caller while the identity holds, and Change edits it in
  // place.
  std::shared_ptr<pugi::xml_document> Doc;
};

// Line breaks inside attribute values are kept: the metabase keeps its
// lists that way.
constexpr unsigned kParseFlags =
    (pugi::parse_default | pugi::parse_declaration | pugi::parse_comments) & ~pugi::parse_wconv_attribute;

// Guards gCache only, not the documents in it; access to the file itself is ordered by the folder
// flock.
std::mutex gCacheMutex;
// Keyed by the file path as a string, so two spellings of one path get separate entries.
std::map<std::string, Cached> gCache;

// Nanoseconds are compared too, so two writes within one second differ whenever the file system
// records finer times.
bool SameIdentity(const Cached &c, const struct stat &st) {
  return c.Dev == st.st_dev && c.Ino == st.st_ino && c.Size == st.st_size &&
         c.Mtime.tv_sec == st.st_mtim.tv_sec && c.Mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Callers pass the stat of the bytes actually read or written, so a later lstat matches only the
// same file.
void Remember(Cached &c, const struct stat &st) {
  c.Dev = st.st_dev;
  c.Ino = st.st_ino;
  c.Size = st.st_size;
  c.Mtime = st.st_mtim;
}

// The folder lock: flock on the folder itself, released when closed.
class FolderLock {
public:
  // O_NOFOLLOW makes open fail on a link and O_DIRECTORY on anything that is not a folder; either
  // way Fd_ stays -1. flock blocks until the lock is granted.
  FolderLock(const fs::path &folder, bool exclusive) {
    Fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd_ >= 0 && flock(Fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      close(Fd_);
      Fd_ = -1;
    }
  }
  // Closing the descriptor releases the flock.
  ~FolderLock() {
    if (Fd_ >= 0)
      close(Fd_);
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  bool Held() const { return Fd_ >= 0; }

private:
  int Fd_ = -1;
};

// True when none of the folders is a link and each exists (or was created
// when create is set) as a folder.
bool FoldersSound(const std::vector<fs::path> &folders, bool create) {
  // lstat does not follow links, so a link reports itself and fails S_ISDIR. mkdir makes one level
  // only, so parents must come before children in folders; with a parent missing, mkdir fails and
  // false is returned.
  for (const fs::path &f : folders) {
    struct stat st {};
    if (lstat(f.c_str(), &st) != 0) {
      if (errno != ENOENT || !create || mkdir(f.c_str(), 0755) != 0)
        return false;
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return false;
  }
  return true;
}

// Loops over short writes and retries calls interrupted by a signal.
bool WriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

} // namespace

// File_ is built from Folder_, which is declared first and so already holds the moved path.
Store::Store(fs::path folder, std::vector<fs::path> guarded, std::string name, std::string fresh)
    : Folder_(std::move(folder)), File_(Folder_ / name), Guarded_(std::move(guarded)),
      Fresh_(std::move(fresh)) {}

namespace {

// The parsed document of file (from the cache while the file is the one
// read), or a fresh installation's document when there is no file. Called
// with the folder lock held.
std::shared_ptr<pugi::xml_document> Load(const fs::path &file, const std::string &fresh, bool &fromFresh) {
  // A missing file gives the fresh text. Its cache entry is erased so a document kept for a
  // deleted file is not handed out later; the fresh document itself is not cached.
  fromFresh = false;
  const std::string key = file.string();
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return nullptr;
    auto doc = std::make_shared<pugi::xml_document>();
    if (!doc->load_string(fresh.c_str(), kParseFlags))
      return nullptr;
    fromFresh = true;
    std::lock_guard lock(gCacheMutex);
    gCache.erase(key);
    return doc;
  }
  // A link or a special file is refused rather than read.
  if (!S_ISREG(st.st_mode))
    return nullptr;
  {
    std::lock_guard lock(gCacheMutex);
    auto it = gCache.find(key);
    if (it != gCache.end() && SameIdentity(it->second, st))
      return it->second.Doc;
  }
  // O_NOFOLLOW catches a link swapped in after the lstat above.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat opened {};
  std::string text;
  // The identity kept is from fstat of the open descriptor, so it describes the bytes read. If
  // fstat fails, text stays empty and the parse below fails.
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    text.resize(size_t(opened.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      // Zero means end of file: a file that shrank since fstat is cut to what was read.
      if (n <= 0)
        break;
      done += size_t(n);
    }
    text.resize(done);
  }
  close(fd);
  auto doc = std::make_shared<pugi::xml_document>();
  // A damaged file yields null and leaves the cache as it was, so Change refuses to run on it and
  // never replaces it.
  if (!doc->load_buffer(text.data(), text.size(), kParseFlags))
    return nullptr;
  std::lock_guard lock(gCacheMutex);
  Cached &c = gCache[key];
  Remember(c, opened);
  c.Doc = doc;
  return doc;
}

// The next Load parses the file again, dropping any in-memory edits.
void Forget(const fs::path &file) {
  std::lock_guard lock(gCacheMutex);
  gCache.erase(file.string());
}

// Writes the document under a private name beside file and renames it into
// place (a link in the way is replaced, never followed).
bool Save(const fs::path &file, const std::shared_ptr<pugi::xml_document> &doc) {
  // Written into one string, grown once to the size of the file before.
  struct StringWriter final : pugi::xml_writer {
    std::string Data;
    void write(const void *data, size_t size) override { Data.append(static_cast<const char *>(data), size); }
  } out;
  struct stat before {};
  if (lstat(file.c_str(), &before) == 0)
    out.Data.reserve(size_t(before.st_size) + 4096);
  doc->save(out, "    ", pugi::format_default, pugi::encoding_utf8);
  const std::string &data = out.Data;
  // The temporary file lies in the same folder so that rename stays on one file system and
  // replaces the file in one step. Example: "x.config" becomes ".x.config.XXXXXX".
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file exclusively and readable by the owner only; fchmod then widens it to
  // 0644.
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, data);
  // close is checked because a write error may surface only there.
  ok = close(fd) == 0 && ok;
  // rename replaces the directory entry, so a link at file is replaced, not written through.
  if (ok && rename(tmpl.c_str(), file.c_str()) != 0)
    ok = false;
  if (!ok) {
    // On any failure the temporary file goes and the original stays untouched.
    unlink(tmpl.c_str());
    return false;
  }
  struct stat st {};
  std::lock_guard lock(gCacheMutex);
  // The new file is stat'ed so the next Load hits the cache. If that fails the entry is dropped,
  // yet the write itself has succeeded.
  if (lstat(file.c_str(), &st) != 0) {
    gCache.erase(file.string());
    return true;
  }
  Cached &c = gCache[file.string()];
  Remember(c, st);
  c.Doc = doc;
  return true;
}

} // namespace

bool Store::Read(const std::function<bool(const pugi::xml_document &)> &fn) const {
  // With create false, FoldersSound fails on a missing folder as well as on a link or non-folder.
  // The loop below tells these apart: an existing non-folder (a link included) fails, while
  // missing folders are answered from the fresh text, taking no lock, creating nothing and writing
  // nothing.
  if (!FoldersSound(Guarded_, false)) {
    // No configuration yet: what a fresh installation holds.
    for (const fs::path &f : Guarded_) {
      struct stat st {};
      if (lstat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return false;
    }
    pugi::xml_document doc;
    if (!doc.load_string(Fresh_.c_str(), kParseFlags))
      return false;
    return fn(doc);
  }
  // A shared lock lets readers run together while keeping out Change's exclusive lock.
  FolderLock lock(Folder_, false);
  if (!lock.Held())
    return false;
  bool fresh = false;
  // Load can still hand back the fresh document when the folders exist but the file does not; Read
  // does not need to know which.
  auto doc = Load(File_, Fresh_, fresh);
  return doc && fn(*doc);
}

bool Store::Change(const std::function<bool(pugi::xml_document &)> &fn) {
  // Missing folders are created first, since the lock is taken on Folder_ itself.
  if (!FoldersSound(Guarded_, true))
    return false;
  FolderLock lock(Folder_, true);
  if (!lock.Held())
    return false;
  bool fresh = false;
  auto doc = Load(File_, Fresh_, fresh);
  if (!doc)
    return false;
  // fn has edited the cached document itself, so it is forgotten rather than left with half-done
  // changes.
  if (!fn(*doc)) {
    // What fn changed before it gave up must not be seen again.
    Forget(File_);
    return false;
  }
  // The document in memory now differs from the file that could not be replaced.
  if (!Save(File_, doc)) {
    Forget(File_);
    return false;
  }
  return true;
}

// Each byte becomes a code point and then one to three UTF-8 bytes; code points from the mapping
// are taken to be below 0x10000. Example: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|0x29 = 0xA9.
std::string ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const uint32_t u = wintext::Cp1252ToUnicode(c);
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// The lead byte alone picks the sequence length and continuation bytes are masked, not checked. A
// lead byte with too few bytes left, or a stray continuation byte, becomes '?' and uses one byte.
// Example: 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9.
std::string FromUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t u = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      n = 4;
      u = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
          (text[i + 3] & 0x3Fu);
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      n = 3;
      u = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      n = 2;
      u = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
    } else if (c >= 0x80) {
      u = '?';
    }
    out += wintext::UnicodeToCp1252(u);
    i += n;
  }
  return out;
}

// Only A to Z are folded; bytes above 0x7F must match exactly. Texts of different length never
// match.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = char(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

bool ParseInt(std::string_view text, int64_t &out) {
  const std::string t = Trim(text);
  // More than 20 characters cannot be an int64 even with a sign, so longer texts are refused
  // before scanning.
  if (t.empty() || t.size() > 20)
    return false;
  size_t i = 0;
  bool negative = false;
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    i = 1;
  }
  // A lone sign has no digits.
  if (i == t.size())
    return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9')
      return false;
    // Refuses before the multiply would overflow. Example: after 922337203685477580, a final 7
    // gives exactly INT64_MAX, while 8 exceeds (INT64_MAX-8)/10 and is refused.
    if (v > (INT64_MAX - (t[i] - '0')) / 10)
      return false;
    v = v * 10 + (t[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

bool ParseBool(std::string_view text, bool &out) {
  const std::string t = Trim(text);
  // Text that matches neither list returns false and leaves out untouched.
  if (SameText(t, "true") || t == "-1" || t == "1") {
    out = true;
    return true;
  }
  if (SameText(t, "false") || t == "0") {
    out = false;
    return true;
  }
  return false;
}

// Only space, tab, CR and LF count as blanks.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// Always returns at least one item. Example: "a,,b" gives "a", "", "b"; empty text gives one empty
// string.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t p = text.find(separator, start);
    out.emplace_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos)
      return out;
    start = p + 1;
  }
}

// Example: "\\api\\v1\\" becomes "api/v1"; "a//b" and "a/../b" are refused. Empty text, or slashes
// only, is the site root: true with out empty. out is cleared first, so it is empty after a
// refusal.
bool NormalFolder(std::string_view path, std::string &out) {
  std::string p(path);
  for (char &c : p)
    if (c == '\\')
      c = '/';
  while (!p.empty() && p.front() == '/')
    p.erase(p.begin());
  while (!p.empty() && p.back() == '/')
    p.pop_back();
  out.clear();
  if (p.empty())
    return true;
  for (const std::string &segment : Split(p, '/')) {
    if (segment.empty() || segment == "." || segment == "..")
      return false;
  }
  out = p;
  return true;
}

// Example: " .json=application/json, ,.log" gives (".json","application/json") and (".log","").
// The split is at the first '=', so a type may itself contain '='.
std::vector<std::pair<std::string, std::string>> MimeItems(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const std::string &item : Split(text, ',')) {
    const std::string t = Trim(item);
    if (t.empty())
      continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos)
      items.emplace_back(t, "");
    else
      items.emplace_back(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)));
  }
  return items;
}

} // namespace iis::detail
