#include "Win32/Ini.h"

#include <sys/stat.h>
#include <time.h>

#include <list>
#include <mutex>

#include "Win32/Files.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/TextFile.h"

namespace win32 {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// What tells an unchanged file: the same file, size and change times. A
// file changed within the last moments may still change without its times
// moving on (they advance in clock ticks), so its parse is not trusted
// until it is older than that.
struct Identity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{}, CTime{};
  bool operator==(const Identity &o) const {
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
           MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec &&
           CTime.tv_nsec == o.CTime.tv_nsec;
  }
};

Identity IdentityOf(const struct stat &st) {
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

int64_t Nanos(const timespec &t) {
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Timestamps of files advance by the kernel's clock tick (10 ms at most).
constexpr int64_t kRacyNanos = 50'000'000;

struct Entry {
  std::weak_ptr<const MachineRoot> Root;
  const MachineRoot *RootAddress = nullptr;
  std::string Host;
  Identity Id;
  bool Trusted = false; // older than the racy window when parsed
  std::shared_ptr<const IniDocument> Doc;
};

// By machine root, redirection state and Windows path (case folded).
class Cache {
public:
  static constexpr size_t kMaxEntries = 64;

  // The value of section/key in the file; nothing when the file cannot be
  // read or has no such value.
  std::optional<std::string> Value(const FileSystem &files, std::string_view fileName,
                                   std::string_view section, std::string_view key) {
    const MachineRoot *root = files.root().get();
    if (!root)
      return std::nullopt;
    // The key is built in a buffer of the thread: no allocation per read.
    thread_local std::string name;
    name.assign(reinterpret_cast<const char *>(&root), sizeof root);
    name += IsFsRedirectionDisabled() ? 'n' : 'r';
    for (char c : fileName)
      name += wintext::Upper(c);
    {
      std::lock_guard g(Lock_);
      auto it = Entries_.find(name);
      if (it != Entries_.end() && it->second.Trusted && it->second.RootAddress == root &&
          !it->second.Root.expired()) {
        struct stat st;
        if (::stat(it->second.Host.c_str(), &st) == 0 && IdentityOf(st) == it->second.Id)
          return Find(*it->second.Doc, section, key);
      }
    }
    auto doc = Load(files, fileName, name);
    if (!doc)
      return std::nullopt;
    return Find(*doc, section, key);
  }

  size_t Size() {
    std::lock_guard g(Lock_);
    return Entries_.size();
  }
  void Clear() {
    std::lock_guard g(Lock_);
    Entries_.clear();
  }

private:
  static std::optional<std::string> Find(const IniDocument &doc, std::string_view section,
                                         std::string_view key) {
    auto v = doc.Find(section, key);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }

  std::shared_ptr<const IniDocument> Load(const FileSystem &files, std::string_view fileName,
                                          const std::string &key) {
    const MachineRoot *root = files.root().get();
    // Map and read anew: the mapping checks that no link leads out of the
    // drive, the read takes regular files only.
    auto host = root->paths().TryToHost(fileName);
    if (!host)
      return nullptr;
    struct stat before;
    if (::stat(host->c_str(), &before) != 0 || !S_ISREG(before.st_mode))
      return nullptr;
    auto bytes = host::ReadRegularFile(*host, kMaxReadFileBytes);
    if (!bytes)
      return nullptr;
    auto doc = std::make_shared<const IniDocument>(IniDocument::Parse(*bytes));
    struct stat after;
    if (::stat(host->c_str(), &after) != 0)
      return doc;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Entry e;
    e.Root = files.root();
    e.RootAddress = root;
    e.Host = host->string();
    e.Id = IdentityOf(after);
    // Changed while read, or too recently to tell a later change apart.
    e.Trusted = IdentityOf(before) == e.Id &&
                Nanos(now) - std::max(Nanos(after.st_mtim), Nanos(after.st_ctim)) > kRacyNanos;
    e.Doc = doc;
    std::lock_guard g(Lock_);
    if (Entries_.size() >= kMaxEntries && !Entries_.count(key))
      Entries_.clear();
    Entries_[key] = std::move(e);
    return doc;
  }

  std::mutex Lock_;
  std::unordered_map<std::string, Entry> Entries_;
};

Cache &TheCache() {
  static Cache *cache = new Cache; // used until the process ends
  return *cache;
}

} // namespace

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  const std::string text = DecodeText(bytes);
  Keys *current = nullptr; // lines before the first section belong to none
  bool firstOfName = false;
  for (const std::string &raw : SplitTextLines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';')
      continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      const size_t close = line.find(']');
      const std::string name(Trim(close == std::string_view::npos ? line : line.substr(0, close)));
      auto [it, inserted] = doc.sections_.try_emplace(name);
      current = &it->second;
      // Only the first section of a name is read.
      firstOfName = inserted;
      continue;
    }
    if (!current || !firstOfName)
      continue;
    const size_t eq = line.find('=');
    const std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The caller sees the value as a C string: it ends at a NUL.
    value = value.substr(0, value.find('\0'));
    current->try_emplace(std::string(key), value);
  }
  return doc;
}

std::optional<std::string_view> IniDocument::Find(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end())
    return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end())
    return std::nullopt;
  return std::string_view(k->second);
}

std::string GetPrivateProfileString(const FileSystem &files, std::string_view section, std::string_view key,
                                    std::string_view defaultValue, uint32_t bufferSize,
                                    std::string_view fileName) {
  if (bufferSize == 0)
    return {};
  // A bare file name is looked for in the Windows folder.
  std::string named;
  if (files.root() && fileName.find_first_of("\\/:") == std::string_view::npos) {
    named = files.root()->WindowsDirectory() + "\\" + std::string(fileName);
    fileName = named;
  }
  std::optional<std::string> found = TheCache().Value(files, fileName, Trim(section), Trim(key));
  SetLastError(found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  std::string value = found ? std::move(*found) : std::string(defaultValue);
  if (value.size() > bufferSize - 1)
    value.resize(bufferSize - 1);
  return value;
}

size_t IniCacheSize() {
  return TheCache().Size();
}

void ClearIniCache() {
  TheCache().Clear();
}

} // namespace win32
