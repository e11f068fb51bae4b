/*
 * Makes file and registry changes undoable. Each change first passes Step, which counts it, may
 * inject a fault and reports it. It then gets a journal line describing its undo, and only then is
 * made; an old file or folder is moved into a numbered backup rather than deleted. Journal lines
 * are kept in memory for Rollback and in an <id>.rbs file under Config.Msi for Recover after a
 * crash or Abandon; the backup folder shares the journal's name without the extension. In a dry
 * run nothing is written: the overlay maps record what would exist, and the query methods read
 * through them. Commit, Rollback or Abandon ends a transaction, otherwise the destructor rolls it
 * back.
 */
#include "Transaction.h"

#include "Util.h"
#include "Win32/MachineRoot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Journal lines: kind, then three tab-separated fields (escaped):
//   D <folder>                     folder created       undo: remove it when empty
//   d <folder>                     folder removed       undo: create it
//   F <file>                       file created         undo: delete it
//   R <file> <backup>              file moved away      undo: move the backup back
//   M <folder> <backup>            folder moved away    undo: move the backup back
//   V <reg key> <name> <old>       value changed        undo: write old ("-": delete)
//   K <reg key>                    key created          undo: delete it when empty
//   k <reg key>                    key deleted          undo: create it
// Registry keys are "<root number>:<path as stored>" (after view redirection).

namespace msi {
namespace {

// Process-wide counter. Together with the pid and a GUID fragment, it keeps transaction ids
// distinct within one process.
std::atomic<uint64_t> gSequence{0};

// Percent-encodes '%' and the separators, so a field never splits a journal line. For example,
// "a\tb%" becomes "a%09b%25". Encoding '%' itself keeps Unescape unambiguous.
std::string Escape(const std::string &s) {
  std::string r;
  for (char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      r += buf;
    } else {
      r += c;
    }
  }
  return r;
}

// Turns each %XX back into its byte. A '%' without two characters after it is copied as is.
std::string Unescape(const std::string &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      r += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

// "-" stands for an absent value. Otherwise the result is the type number, a colon, and lowercase
// hex of the data; for example, type 3 with bytes 0A FF gives "3:0aff".
std::string EncodeValue(const std::optional<registry::Value> &v) {
  if (!v)
    return "-";
  std::string r = std::to_string(v->type) + ":";
  static const char *hex = "0123456789abcdef";
  for (uint8_t b : v->data) {
    r += hex[b >> 4];
    r += hex[b & 15];
  }
  return r;
}

// Reverses EncodeValue. A trailing odd hex digit is ignored.
std::optional<registry::Value> DecodeValue(const std::string &s) {
  if (s == "-")
    return std::nullopt;
  size_t colon = s.find(':');
  registry::Value v;
  v.type = static_cast<uint32_t>(std::strtoul(s.substr(0, colon).c_str(), nullptr, 10));
  for (size_t i = colon + 1; i + 1 < s.size(); i += 2)
    v.data.push_back(static_cast<uint8_t>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16)));
  return v;
}

// Splits "<root number>:<path>" at the first colon. Colons later in the path stay in the path,
// because the number has none.
std::pair<registry::Root, std::string> SplitRegKey(const std::string &a) {
  size_t colon = a.find(':');
  return {static_cast<registry::Root>(std::strtoul(a.substr(0, colon).c_str(), nullptr, 10)),
          a.substr(colon + 1)};
}

constexpr uint32_t kRaw = registry::KEY_WOW64_64KEY; // stored paths are never redirected again

// Tries rename first. Only a cross-device error falls back to copying and then removing the
// source. Any other failure throws ChangeError.
void MoveOrCopy(const fs::path &from, const fs::path &to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec)
    return;
  if (ec != std::errc::cross_device_link)
    throw ChangeError("cannot move " + from.string() + " to " + to.string() + ": " + ec.message());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec)
    throw ChangeError("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
  fs::remove(from, ec);
}

// The undo of one entry; every step may run again without harm.
void UndoEntry(char kind, const std::string &a, const std::string &b, const std::string &c,
               registry::Store &store) {
  std::error_code ec;
  switch (kind) {
  // Removed only while it is still an empty folder, so anything placed in it later survives the
  // undo.
  case 'D':
    if (fs::is_directory(fs::symlink_status(a, ec)) && fs::is_empty(a, ec))
      fs::remove(a, ec);
    break;
  case 'd':
    fs::create_directory(a, ec);
    break;
  // Removes a file or symlink. A folder now at that path is left alone.
  case 'F':
    if (fs::is_regular_file(fs::symlink_status(a, ec)) || fs::is_symlink(fs::symlink_status(a, ec)))
      fs::remove(a, ec);
    break;
  // Acts only while the backup exists, so a second run after a completed restore does nothing. A
  // folder now standing at the path is deleted whole before the backup moves back.
  case 'R':
    if (fs::exists(fs::symlink_status(b, ec))) {
      if (fs::is_directory(fs::symlink_status(a, ec)))
        fs::remove_all(a, ec);
      MoveOrCopy(b, a);
    }
    break;
  // Only an empty folder gives way. If anything else now occupies the path, the backup stays where
  // it is.
  case 'M':
    if (fs::exists(fs::symlink_status(b, ec))) {
      if (fs::is_directory(fs::symlink_status(a, ec)) && fs::is_empty(a, ec))
        fs::remove(a, ec);
      if (!fs::exists(fs::symlink_status(a, ec)))
        MoveOrCopy(b, a);
    }
    break;
  // Writes the old value back. For "-", the value did not exist before, so it is deleted if the
  // key is there.
  case 'V': {
    auto [root, path] = SplitRegKey(a);
    auto old = DecodeValue(c);
    if (old) {
      store.WriteValue(root, path, b, *old, kRaw);
    } else if (auto key = store.OpenKey(root, path, kRaw)) {
      key->DeleteValue(b);
    }
    break;
  }
  // Deleted only while it has no values and no subkeys. Anything added later keeps the key alive.
  case 'K': {
    auto [root, path] = SplitRegKey(a);
    if (auto key = store.OpenKey(root, path, kRaw);
        key && key->ValueNames().empty() && key->SubKeyNames().empty())
      store.DeleteKey(root, path, kRaw);
    break;
  }
  // Recreates the key empty. Its values come back from its 'V' lines, which DeleteTree wrote
  // before this line and which reverse undo therefore runs after it.
  case 'k': {
    auto [root, path] = SplitRegKey(a);
    store.CreateKey(root, path, kRaw);
    break;
  }
  default:
    break;
  }
}

} // namespace

// Text for step descriptions. Strings are quoted, numbers are decimal, multi-strings are quoted
// and comma-joined, and other types become uppercase hex with the type number. A failed conversion
// shows as empty text or 0.
std::string DescribeValue(const registry::Value &v) {
  using namespace registry;
  switch (v.type) {
  case REG_SZ:
    return "\"" + v.AsString().value_or("") + "\" (REG_SZ)";
  case REG_EXPAND_SZ:
    return "\"" + v.AsString().value_or("") + "\" (REG_EXPAND_SZ)";
  case REG_DWORD:
    return std::to_string(v.AsDword().value_or(0)) + " (REG_DWORD)";
  case REG_QWORD:
    return std::to_string(v.AsQword().value_or(0)) + " (REG_QWORD)";
  case REG_MULTI_SZ: {
    std::string r;
    if (auto items = v.AsMultiString())
      for (const auto &s : *items)
        r += (r.empty() ? "\"" : ", \"") + s + "\"";
    return r + " (REG_MULTI_SZ)";
  }
  default: {
    std::string r;
    char buf[4];
    for (uint8_t b : v.data) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      r += buf;
    }
    return r + " (type " + std::to_string(v.type) + ")";
  }
  }
}

// ---- MachineLock ------------------------------------------------------------------

bool MachineLock::Acquire(const fs::path &rootDir, uint32_t waitMs) {
  // The lock lives in installer.lock under rootDir and is held through this descriptor until the
  // destructor.
  fd_ = ::open((rootDir / "installer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0)
    return false;
  // Polls a non-blocking flock every 20 ms until the deadline. With waitMs 0 it tries once. Any
  // error other than EWOULDBLOCK or EINTR gives up at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
      return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd_);
  // Reset so the destructor does not unlock or close anything.
  fd_ = -1;
  return false;
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// ---- Transaction ------------------------------------------------------------------

Transaction::Transaction(std::shared_ptr<win32::MachineRoot> root, Options options)
    : root_(std::move(root)), options_(std::move(options)) {
  // Nothing is created here; EnsureJournal makes the folders on the first real change. Recover
  // relies on the backup folder being the journal's path without ".rbs".
  folder_ = root_->paths().DriveFolder('C').value_or(root_->location()) / "Config.Msi";
  std::string id =
      std::to_string(::getpid()) + "-" + std::to_string(++gSequence) + "-" + PackGuid(NewGuid()).substr(0, 8);
  journalPath_ = folder_ / (id + ".rbs");
  backupDir_ = folder_ / id;
  stagingDir_ = backupDir_ / "staging";
}

// An unfinished transaction is undone. Errors are swallowed because a destructor must not throw.
Transaction::~Transaction() {
  if (!finished_) {
    try {
      Rollback();
    } catch (...) {
    }
  }
}

// A Windows-style path for messages, falling back to the host path.
std::string Transaction::Windows(const fs::path &host) const {
  return root_->paths().ToWindows(host).value_or(host.string());
}

// Opens the journal only once and only for real runs. O_APPEND makes every write land at the end
// of the file.
void Transaction::EnsureJournal() {
  if (options_.dryRun || journalFd_ >= 0)
    return;
  std::error_code ec;
  fs::create_directories(backupDir_, ec);
  if (ec)
    throw ChangeError("cannot create " + backupDir_.string() + ": " + ec.message());
  journalFd_ = ::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (journalFd_ < 0)
    throw ChangeError("cannot write the rollback journal " + journalPath_.string() + ": " +
                      std::strerror(errno));
}

// Runs before each change is journalled or made. failAt is 1-based: failAt 3 throws on the third
// change, before it touches anything.
void Transaction::Step(const std::string &description) {
  ++changes_;
  if (options_.failAt && changes_ == options_.failAt)
    throw InjectedFault(options_.abandonOnFault);
  if (options_.dryRun && options_.report)
    options_.report(description);
  if (onChange)
    onChange(description);
}

// entries_ feeds Rollback, and the file feeds Recover. Every caller journals before making its
// change, so a crash in between leaves an undo that does nothing.
void Transaction::Journal(const Entry &e) {
  if (options_.dryRun)
    return;
  EnsureJournal();
  pendingJournal_ +=
      std::string(1, e.kind) + "\t" + Escape(e.a) + "\t" + Escape(e.b) + "\t" + Escape(e.c) + "\n";
  entries_.push_back(e);
  // A file change is visible at once: its line goes out first. Registry
  // changes of a batch wait for the batch's commit.
  if (!batching_ || (e.kind != 'V' && e.kind != 'K' && e.kind != 'k'))
    FlushJournal();
}

// On a short write this throws and keeps the pending text, so a later flush can try again.
void Transaction::FlushJournal() {
  if (pendingJournal_.empty() || journalFd_ < 0)
    return;
  // A process that dies after this loses no line of a change it made.
  if (::write(journalFd_, pendingJournal_.data(), pendingJournal_.size()) !=
      static_cast<ssize_t>(pendingJournal_.size()))
    throw ChangeError("cannot write the rollback journal: " + std::string(std::strerror(errno)));
  pendingJournal_.clear();
}

// Backups are named 1, 2, … from the backups_ counter, which staging names also use, so no name
// repeats within a transaction.
fs::path Transaction::Backup() {
  EnsureJournal();
  return backupDir_ / std::to_string(++backups_);
}

// Staging lives inside the backup folder, so Close and Recover remove it along with the backups.
fs::path Transaction::StagingDir() {
  if (options_.dryRun)
    return stagingDir_; // a dry run writes nothing: the folder is never made
  EnsureJournal();
  std::error_code ec;
  fs::create_directories(stagingDir_, ec);
  return stagingDir_;
}

bool Transaction::Exists(const fs::path &p) const {
  return IsFile(p) || IsDirectory(p);
}

// In a dry run an overlay entry for the path decides. A folder recorded as present hides a real
// file of that name. A symlink counts as a file whatever it points to.
bool Transaction::IsFile(const fs::path &p) const {
  if (options_.dryRun) {
    auto it = overlayFiles_.find(p.string());
    if (it != overlayFiles_.end())
      return it->second;
    auto d = overlayDirs_.find(p.string());
    if (d != overlayDirs_.end() && d->second)
      return false;
  }
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return fs::is_regular_file(st) || fs::is_symlink(st);
}

// Mirrors IsFile, with the overlay maps swapped.
bool Transaction::IsDirectory(const fs::path &p) const {
  if (options_.dryRun) {
    auto it = overlayDirs_.find(p.string());
    if (it != overlayDirs_.end())
      return it->second;
    auto f = overlayFiles_.find(p.string());
    if (f != overlayFiles_.end() && f->second)
      return false;
  }
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Real entries are merged with overlay entries whose parent equals dir exactly; present entries
// add a name and absent ones remove it. The set returns the names sorted and without duplicates.
std::vector<std::string> Transaction::List(const fs::path &dir) const {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.insert(it->path().filename().string());
  if (options_.dryRun) {
    for (const auto *overlay : {&overlayFiles_, &overlayDirs_}) {
      for (const auto &[path, exists] : *overlay) {
        fs::path p(path);
        if (p.parent_path() != dir)
          continue;
        if (exists)
          names.insert(p.filename().string());
        else
          names.erase(p.filename().string());
      }
    }
  }
  return {names.begin(), names.end()};
}

// createdDirs_ skips folders this transaction already made.
void Transaction::CreateDirectories(const fs::path &dir) {
  if (createdDirs_.count(dir.string()))
    return;
  std::vector<fs::path> missing;
  // Walks upward until an existing folder or the root. A file in the way throws before any change
  // is made. For C/a/b/c with only C/a present, missing is [c, b].
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (IsDirectory(p))
      break;
    if (IsFile(p))
      throw ChangeError("cannot create the folder " + Windows(p) + ": a file has that name");
    missing.push_back(p);
  }
  // Creates from the top down, b before c in the example, each with its own step and 'D' line.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Step("create folder " + Windows(*it));
    if (options_.dryRun) {
      overlayDirs_[it->string()] = true;
      continue;
    }
    Journal({'D', it->string(), "", ""});
    std::error_code ec;
    if (!fs::create_directory(*it, ec) && ec)
      throw ChangeError("cannot create the folder " + Windows(*it) + ": " + ec.message());
  }
  createdDirs_.insert(dir.string());
}

// The check goes through List, so a dry run sees folders emptied by earlier steps. Erasing from
// createdDirs_ lets a later CreateDirectories make the folder again.
bool Transaction::RemoveDirectoryIfEmpty(const fs::path &dir) {
  if (!IsDirectory(dir) || !List(dir).empty())
    return false;
  Step("remove folder " + Windows(dir));
  createdDirs_.erase(dir.string());
  if (options_.dryRun) {
    overlayDirs_[dir.string()] = false;
    return true;
  }
  Journal({'d', dir.string(), "", ""});
  std::error_code ec;
  fs::remove(dir, ec);
  if (ec)
    throw ChangeError("cannot remove the folder " + Windows(dir) + ": " + ec.message());
  return true;
}

// An existing target is moved to a backup and journalled 'R'; a new one is journalled 'F'. Then
// the staged file moves in. In a dry run the staged file was never written, and only the overlay
// changes.
void Transaction::PlaceFile(const fs::path &staged, const fs::path &target, uint64_t size) {
  const bool exists = IsFile(target);
  if (IsDirectory(target))
    throw ChangeError("cannot create the file " + Windows(target) + ": a folder has that name");
  Step(std::string(exists ? "replace file " : "install file ") + Windows(target) + " (" +
       std::to_string(size) + " bytes)");
  if (options_.dryRun) {
    overlayFiles_[target.string()] = true;
    return;
  }
  if (exists) {
    fs::path backup = Backup();
    Journal({'R', target.string(), backup.string(), ""});
    MoveOrCopy(target, backup);
  } else {
    Journal({'F', target.string(), "", ""});
  }
  MoveOrCopy(staged, target);
}

void Transaction::CopyFile(const fs::path &source, const fs::path &target) {
  std::error_code ec;
  // Read first for the step description. A dry run still needs the source to exist.
  uint64_t size = fs::file_size(source, ec);
  if (ec)
    throw ChangeError("cannot read " + source.string() + ": " + ec.message());
  // Copying into staging first means the target is only ever swapped in by a move.
  fs::path staged = StagingDir() / ("copy-" + std::to_string(++backups_));
  if (!options_.dryRun) {
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw ChangeError("cannot copy " + source.string() + ": " + ec.message());
  }
  PlaceFile(staged, target, size);
}

void Transaction::WriteFile(const fs::path &target, const std::string &content) {
  fs::path staged = StagingDir() / ("write-" + std::to_string(++backups_));
  if (!options_.dryRun) {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the check catches write errors that appear only on flush.
    out.close();
    if (!out)
      throw ChangeError("cannot write " + staged.string());
  }
  PlaceFile(staged, target, content.size());
}

// A missing file is not a change, so no step is counted. A present file is moved to a backup, not
// deleted, so 'R' can move it back.
void Transaction::DeleteFile(const fs::path &target) {
  if (!IsFile(target))
    return;
  Step("delete file " + Windows(target));
  if (options_.dryRun) {
    overlayFiles_[target.string()] = false;
    return;
  }
  fs::path backup = Backup();
  Journal({'R', target.string(), backup.string(), ""});
  MoveOrCopy(target, backup);
}

// Refuses, with no change, if any entry is not a file. The whole folder is renamed into a backup
// in one step. Unlike files, there is no copy fallback, so any rename error throws.
bool Transaction::DeleteFolderOfFiles(const fs::path &dir) {
  if (!IsDirectory(dir))
    return false;
  auto names = List(dir);
  for (const auto &n : names)
    if (!IsFile(dir / n))
      return false;
  Step("delete folder " + Windows(dir) + " with its " + std::to_string(names.size()) + " files");
  createdDirs_.erase(dir.string());
  if (options_.dryRun) {
    for (const auto &n : names)
      overlayFiles_[(dir / n).string()] = false;
    overlayDirs_[dir.string()] = false;
    return true;
  }
  fs::path backup = Backup();
  Journal({'M', dir.string(), backup.string(), ""});
  std::error_code ec;
  fs::rename(dir, backup, ec);
  if (ec)
    throw ChangeError("cannot remove the folder " + Windows(dir) + ": " + ec.message());
  return true;
}

// ---- registry -----------------------------------------------------------------

std::string Transaction::StoredPath(registry::Root root, const std::string &key, uint32_t access) const {
  // "<root number>:<redirected path>" is the form used in journal lines, overlays and the key
  // cache. The view redirection is applied once here, and every later raw access uses the result.
  return std::to_string(static_cast<unsigned>(root)) + ":" +
         root_->registry().RedirectedPath(root, key, access);
}

std::vector<std::string> Transaction::MissingKeys(registry::Root root, const std::string &key,
                                                  uint32_t access) const {
  std::vector<std::string> missing;
  const std::string prefix = std::to_string(static_cast<unsigned>(root)) + ":";
  std::string path = root_->registry().RedirectedPath(root, key, access);
  // Collects absent keys deepest first, stopping at the first existing ancestor or the top
  // component. For Software\A\B with only Software present, the result is [n:Software\A\B,
  // n:Software\A].
  while (!path.empty() && !KeyExists(root, path, kRaw)) {
    missing.push_back(prefix + path);
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
      break;
    path.resize(slash);
  }
  return missing;
}

std::string Transaction::RegName(registry::Root root, const std::string &key, uint32_t access) const {
  // A display name only, never used as a lookup key.
  return std::string(registry::RootName(root)) + "\\" + root_->registry().RedirectedPath(root, key, access);
}

std::optional<registry::Value> Transaction::ReadValue(registry::Root root, const std::string &key,
                                                      const std::string &name, uint32_t access) const {
  // Overlay keys are lowercased "<stored>\t<name>", so lookups ignore case. A nullopt entry means
  // deleted, and a key marked absent hides all its values.
  if (options_.dryRun) {
    auto it = overlayValues_.find(Lower(StoredPath(root, key, access) + "\t" + name));
    if (it != overlayValues_.end())
      return it->second;
    auto k = overlayKeys_.find(Lower(StoredPath(root, key, access)));
    if (k != overlayKeys_.end() && !k->second)
      return std::nullopt;
  }
  return root_->registry().ReadValue(root, key, name, access);
}

bool Transaction::KeyExists(registry::Root root, const std::string &key, uint32_t access) const {
  if (options_.dryRun) {
    auto k = overlayKeys_.find(Lower(StoredPath(root, key, access)));
    if (k != overlayKeys_.end())
      return k->second;
  }
  return root_->registry().OpenKey(root, key, access).has_value();
}

std::vector<std::string> Transaction::SubKeys(registry::Root root, const std::string &key,
                                              uint32_t access) const {
  std::set<std::string> names;
  if (auto k = root_->registry().OpenKey(root, key, access))
    for (auto &n : k->SubKeyNames())
      names.insert(n);
  if (options_.dryRun) {
    std::string prefix = Lower(StoredPath(root, key, access)) + "\\";
    for (const auto &[path, exists] : overlayKeys_) {
      // Only direct children count, so there must be no further backslash after the prefix. Real
      // names are matched case-insensitively; absent ones are dropped and new ones added.
      if (path.compare(0, prefix.size(), prefix) != 0 || path.find('\\', prefix.size()) != std::string::npos)
        continue;
      std::string child = path.substr(prefix.size());
      bool found = false;
      for (auto it = names.begin(); it != names.end(); ++it) {
        if (IEquals(*it, child)) {
          found = true;
          if (!exists) {
            names.erase(it);
          }
          break;
        }
      }
      if (!found && exists)
        names.insert(child);
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> Transaction::ValueNames(registry::Root root, const std::string &key,
                                                 uint32_t access) const {
  std::vector<std::string> names;
  if (auto k = root_->registry().OpenKey(root, key, access))
    names = k->ValueNames();
  if (options_.dryRun) {
    // Passing real names through ReadValue drops those deleted in the overlay or under a deleted
    // key. Then values set in the overlay and not already listed are added.
    std::vector<std::string> r;
    for (const auto &n : names)
      if (ReadValue(root, key, n, access))
        r.push_back(n);
    std::string prefix = Lower(StoredPath(root, key, access)) + "\t";
    for (const auto &[path, value] : overlayValues_) {
      if (path.compare(0, prefix.size(), prefix) == 0 && value) {
        std::string n = path.substr(prefix.size());
        bool found = false;
        for (const auto &x : r)
          found = found || IEquals(x, n);
        if (!found)
          r.push_back(n);
      }
    }
    return r;
  }
  return names;
}

// Open keys are cached by lowercase stored path. A cached key that has since vanished is dropped,
// and the caller reopens it.
registry::Key *Transaction::CachedKey(const std::string &stored) {
  auto it = keys_.find(Lower(stored));
  if (it == keys_.end())
    return nullptr;
  if (!it->second.Exists()) {
    keys_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void Transaction::ForgetKeys(const std::string &storedPrefix) {
  const std::string prefix = Lower(storedPrefix);
  for (auto it = keys_.begin(); it != keys_.end();) {
    // Matches the key and everything beneath it. The added backslash keeps a sibling like Foo2
    // from matching Foo.
    if (it->first == prefix || it->first.compare(0, prefix.size() + 1, prefix + "\\") == 0)
      it = keys_.erase(it);
    else
      ++it;
  }
}

void Transaction::SetValue(registry::Root root, const std::string &key, const std::string &name,
                           const registry::Value &value, uint32_t access) {
  Step("set registry value " + RegName(root, key, access) + "\\" + (name.empty() ? "(Default)" : name) +
       " = " + DescribeValue(value));
  const std::string stored = StoredPath(root, key, access);
  if (!options_.dryRun) {
    // Fast path for a key this transaction already holds: journal the old value, then set it.
    if (registry::Key *k = CachedKey(stored)) {
      auto old = k->QueryValue(name);
      Journal({'V', stored, name, EncodeValue(old)});
      k->SetValue(name, value);
      return;
    }
  }
  const std::vector<std::string> missing = MissingKeys(root, key, access);
  auto old = ReadValue(root, key, name, access);
  if (options_.dryRun) {
    for (const auto &m : missing)
      overlayKeys_[Lower(m)] = true;
    overlayValues_[Lower(stored + "\t" + name)] = value;
    return;
  }
  // K lines go top-down, then the V line. The reverse undo therefore restores the value first and
  // then deletes the keys, deepest first, while they are empty.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    Journal({'K', *it, "", ""});
  Journal({'V', stored, name, EncodeValue(old)});
  // Creates the key from the stored path with raw access, so it is not redirected a second time.
  registry::Key k = root_->registry().CreateKey(root, SplitRegKey(stored).second, kRaw);
  k.SetValue(name, value);
  keys_[Lower(stored)] = k;
}

bool Transaction::DeleteValue(registry::Root root, const std::string &key, const std::string &name,
                              uint32_t access) {
  const std::string stored = StoredPath(root, key, access);
  std::optional<registry::Value> old;
  registry::Key *k = nullptr;
  if (options_.dryRun) {
    old = ReadValue(root, key, name, access);
  } else {
    // The key is opened with raw access on the stored path and cached for later calls. A missing
    // key or value returns false without a step.
    k = CachedKey(stored);
    if (!k) {
      auto opened = root_->registry().OpenKey(root, SplitRegKey(stored).second, kRaw);
      if (!opened)
        return false;
      k = &(keys_[Lower(stored)] = *opened);
    }
    old = k->QueryValue(name);
  }
  if (!old)
    return false;
  Step("delete registry value " + RegName(root, key, access) + "\\" + (name.empty() ? "(Default)" : name));
  if (options_.dryRun) {
    overlayValues_[Lower(stored + "\t" + name)] = std::nullopt;
    return true;
  }
  Journal({'V', stored, name, EncodeValue(old)});
  k->DeleteValue(name);
  return true;
}

void Transaction::CreateKey(registry::Root root, const std::string &key, uint32_t access) {
  if (KeyExists(root, key, access))
    return;
  Step("create registry key " + RegName(root, key, access));
  const std::vector<std::string> missing = MissingKeys(root, key, access);
  // missing is deepest first, so walking it backwards journals the topmost missing key first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (options_.dryRun)
      overlayKeys_[Lower(*it)] = true;
    else
      Journal({'K', *it, "", ""});
  }
  if (!options_.dryRun)
    root_->registry().CreateKey(root, SplitRegKey(StoredPath(root, key, access)).second, kRaw);
}

bool Transaction::DeleteTree(registry::Root root, const std::string &key, uint32_t access) {
  if (!KeyExists(root, key, access))
    return false;
  Step("delete registry key " + RegName(root, key, access));
  const std::string stored = StoredPath(root, key, access);
  const std::string path = SplitRegKey(stored).second;
  // Journals every value and key below, deepest first, then deletes the tree.
  std::function<void(const std::string &)> walk = [&](const std::string &p) {
    for (const auto &sub : SubKeys(root, p, kRaw))
      walk(p + "\\" + sub);
    const std::string a = std::to_string(static_cast<unsigned>(root)) + ":" + p;
    for (const auto &n : ValueNames(root, p, kRaw)) {
      if (options_.dryRun)
        overlayValues_[Lower(a + "\t" + n)] = std::nullopt;
      else
        Journal({'V', a, n, EncodeValue(ReadValue(root, p, n, kRaw))});
    }
    if (options_.dryRun)
      overlayKeys_[Lower(a)] = false;
    else
      Journal({'k', a, "", ""});
  };
  walk(path);
  if (!options_.dryRun) {
    // Cached handles under the tree are dropped before the keys go away.
    ForgetKeys(stored);
    root_->registry().DeleteTree(root, path, kRaw);
  }
  return true;
}

bool Transaction::DeleteKeyIfEmpty(registry::Root root, const std::string &key, uint32_t access) {
  // Both the subkey and the value checks see the dry-run overlay.
  if (!KeyExists(root, key, access) || !SubKeys(root, key, access).empty() ||
      !ValueNames(root, key, access).empty())
    return false;
  Step("delete registry key " + RegName(root, key, access));
  const std::string stored = StoredPath(root, key, access);
  if (options_.dryRun) {
    overlayKeys_[Lower(stored)] = false;
    return true;
  }
  Journal({'k', stored, "", ""});
  // Dropping the cache keeps CachedKey from handing out a deleted key.
  ForgetKeys(stored);
  root_->registry().DeleteKey(root, SplitRegKey(stored).second, kRaw);
  return true;
}

// Nested calls and dry runs just run fn. Otherwise fn runs inside one registry transaction, and
// registry lines are held in pendingJournal_ until just before it commits.
void Transaction::RegistryBatch(const std::function<void()> &fn) {
  if (options_.dryRun || batching_) {
    fn();
    return;
  }
  batching_ = true;
  try {
    root_->registry().Transaction([&] {
      fn();
      FlushJournal(); // before the commit makes the changes durable
    });
  } catch (...) {
    batching_ = false;
    // The batch's changes were never committed; their lines are kept for
    // the rollback (undoing them changes nothing).
    try {
      FlushJournal();
    } catch (...) {
    }
    throw;
  }
  // Reset on both paths, so a later call is not taken for a nested one.
  batching_ = false;
}

// ---- the end ----------------------------------------------------------------------

void Transaction::Close() {
  // Setting finished_ stops the destructor from rolling back. Backups, staging, the journal and an
  // empty Config.Msi are removed. After that the changes can no longer be undone.
  finished_ = true;
  if (journalFd_ >= 0) {
    ::close(journalFd_);
    journalFd_ = -1;
  }
  std::error_code ec;
  if (options_.dryRun)
    return;
  fs::remove_all(backupDir_, ec);
  fs::remove(journalPath_, ec);
  if (fs::is_directory(folder_, ec) && fs::is_empty(folder_, ec))
    fs::remove(folder_, ec);
}

void Transaction::Commit() {
  Close();
}

// Undoes the newest change first. A failing undo is recorded as "<kind> <path>: <message>" and
// does not stop the loop. Close then removes the journal and the backups.
std::vector<std::string> Transaction::Rollback() {
  std::vector<std::string> failures;
  if (!options_.dryRun) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      try {
        UndoEntry(it->kind, it->a, it->b, it->c, root_->registry());
      } catch (const std::exception &e) {
        failures.push_back(std::string(1, it->kind) + " " + it->a + ": " + e.what());
      }
    }
  }
  entries_.clear();
  Close();
  return failures;
}

// Leaves the journal and backups on disk, so a later Recover undoes the changes. finished_ keeps
// the destructor from rolling back.
void Transaction::Abandon() {
  finished_ = true;
  if (journalFd_ >= 0) {
    ::close(journalFd_);
    journalFd_ = -1;
  }
}

void Transaction::Recover(const win32::MachineRoot &root) {
  fs::path folder = root.paths().DriveFolder('C').value_or(root.location()) / "Config.Msi";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return;
  std::vector<fs::path> journals;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".rbs")
      journals.push_back(it->path());
  // Each journal is undone newest line first, with failures ignored. Then its backup folder, the
  // journal path without ".rbs", and the journal itself are removed.
  for (const auto &journal : journals) {
    std::ifstream in(journal);
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
      // A well-formed line has a one-character kind and exactly three fields after it.
      auto fields = Split(line, '\t');
      if (fields.size() != 4 || fields[0].size() != 1)
        continue; // a torn last line: its change never started
      for (auto &f : fields)
        f = Unescape(f);
      lines.push_back(std::move(fields));
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      try {
        UndoEntry((*it)[0][0], (*it)[1], (*it)[2], (*it)[3], root.registry());
      } catch (...) {
        // Keep going: as much as can be undone is undone.
      }
    }
    fs::path backups = journal;
    backups.replace_extension();
    fs::remove_all(backups, ec);
    fs::remove(journal, ec);
  }
  // Leftovers without a journal (staging of a transaction that never
  // changed anything).
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code ec2;
    fs::remove_all(it->path(), ec2);
  }
  // The folder is removed only when nothing at all remains in it.
  if (fs::is_empty(folder, ec))
    fs::remove(folder, ec);
}

} // namespace msi
