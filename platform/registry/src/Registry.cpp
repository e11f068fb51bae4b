/*
 * Keeps a Windows-style registry in an SQLite database: keys form a tree in the keys table, where
 * each row names its parent and carries a lower-cased copy of its name for case-insensitive
 * lookup, and values live in the vals table under their key's row id. Store::Open checks the file,
 * creates the schema or refuses the file, and then prepares the statements that Impl's helpers and
 * the Key methods step while holding the store's recursive mutex. A Key handle holds a shared
 * pointer to its Store and the key's row id, so once that row is deleted the handle reads nothing
 * and refuses writes. Key and value lookups are cached per store and dropped whenever a change
 * counter moves; the counter is mapped from a side file shared by every process using the
 * database, and each write bumps it before and after.
 */
#include "Registry/Registry.h"
#include "WinText/Ascii.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace registry {
namespace {

// Limits checked on input: SplitPath enforces the key limit on each path segment, and
// Key::SetValue enforces the value-name limit on the whole name.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
// Written into the meta table of a new database and compared on every later open; any other value,
// or a missing one, makes Open refuse the file.
constexpr const char *kFormat = "setuphost-registry-1";

using wintext::Equal;

// Empty segments are skipped, so leading, trailing or doubled backslashes vanish: "\\A\\\\B\\"
// gives ["A","B"], and "" gives no parts, which callers read as the root itself.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs while start <= size so that the segment running to the end of the path is seen;
  // after it, start becomes size+1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start) {
      std::string part(path.substr(start, end - start));
      if (part.size() > kMaxKeyNameLength)
        throw RegistryError("registry key name longer than 255 characters: " + part.substr(0, 40) + "...");
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

// Inverse of SplitPath for non-empty parts; an empty vector yields "", the path of a root.
std::string JoinPath(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &p : parts) {
    if (!out.empty())
      out += '\\';
    out += p;
  }
  return out;
}

// Little-endian, lowest byte first: 0x12345678 with 4 bytes appends 78 56 34 12.
void AppendLe(std::vector<uint8_t> &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Adds one to the enum value to get the row id of the root among the five rows Open seeds with ids
// 1 to 5 and parent 0.
int64_t RootId(Root root) {
  return static_cast<int64_t>(root) + 1;
}

} // namespace

const char *RootName(Root root) {
  switch (root) {
  case Root::ClassesRoot:
    return "HKEY_CLASSES_ROOT";
  case Root::CurrentUser:
    return "HKEY_CURRENT_USER";
  case Root::LocalMachine:
    return "HKEY_LOCAL_MACHINE";
  case Root::Users:
    return "HKEY_USERS";
  case Root::CurrentConfig:
    return "HKEY_CURRENT_CONFIG";
  }
  // Reached only for a Root value outside the five listed cases.
  return "HKEY_CURRENT_USER";
}

// ---- Value -------------------------------------------------------------

Value Value::String(std::string_view text) {
  Value v;
  v.type = REG_SZ;
  // Registry strings carry their terminating NUL, so "abc" is stored as four bytes.
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

Value Value::ExpandString(std::string_view text) {
  Value v = String(text);
  v.type = REG_EXPAND_SZ;
  return v;
}

// Each string is NUL-terminated and one more NUL ends the list, so {"a","bc"} becomes a 0 b c 0 0
// and an empty list becomes a single 0.
Value Value::MultiString(const std::vector<std::string> &texts) {
  Value v;
  v.type = REG_MULTI_SZ;
  for (const auto &t : texts) {
    v.data.insert(v.data.end(), t.begin(), t.end());
    v.data.push_back(0);
  }
  v.data.push_back(0);
  return v;
}

Value Value::Dword(uint32_t number) {
  Value v;
  v.type = REG_DWORD;
  AppendLe(v.data, number, 4);
  return v;
}

Value Value::Qword(uint64_t number) {
  Value v;
  v.type = REG_QWORD;
  AppendLe(v.data, number, 8);
  return v;
}

Value Value::Binary(std::vector<uint8_t> bytes) {
  return Raw(REG_BINARY, std::move(bytes));
}

Value Value::Raw(uint32_t type, std::vector<uint8_t> bytes) {
  Value v;
  v.type = type;
  v.data = std::move(bytes);
  return v;
}

// Returns the bytes up to the first NUL, or all bytes when there is none; the other string types
// are refused so that binary data is never read as text.
std::optional<std::string> Value::AsString() const {
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return std::nullopt;
  auto end = std::find(data.begin(), data.end(), uint8_t{0});
  return std::string(data.begin(), end);
}

std::optional<std::vector<std::string>> Value::AsMultiString() const {
  if (type != REG_MULTI_SZ)
    return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < data.size()) {
    size_t j = i;
    while (j < data.size() && data[j] != 0)
      ++j;
    // Because an empty string marks the end, a list that holds an empty string loses it and
    // everything after it; data without a final NUL still yields its last string, since j stops at
    // the end.
    if (j == i)
      break; // empty string ends the list
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i),
                     data.begin() + static_cast<std::ptrdiff_t>(j));
    i = j + 1;
  }
  return out;
}

std::optional<uint32_t> Value::AsDword() const {
  // Anything but exactly four bytes is refused rather than padded or cut, as with Raw(REG_DWORD,
  // {1, 2}).
  if (type != REG_DWORD || data.size() != 4)
    return std::nullopt;
  uint32_t v = 0;
  // Reads from the highest byte down, undoing AppendLe: 78 56 34 12 rebuilds 0x12345678.
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | data[static_cast<size_t>(i)];
  return v;
}

std::optional<uint64_t> Value::AsQword() const {
  if (type != REG_QWORD || data.size() != 8)
    return std::nullopt;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | data[static_cast<size_t>(i)];
  return v;
}

// ---- Store implementation ----------------------------------------------

struct Store::Impl {
  std::filesystem::path file;
  Options options;
  sqlite3 *db = nullptr;
  std::recursive_mutex mutex;
  // Only the outermost Begin issues BEGIN and only the matching Commit or Rollback ends it; nested
  // calls just count.
  int depth = 0; // nesting of Transaction()

  // Change counter shared with every process using the file; the caches are
  // valid while it keeps the value they were filled under.
  uint64_t *sequence = nullptr;
  // Starts at a value the counter will not hold on the first check, so the first SyncCache clears
  // the empty caches and adopts the current count.
  uint64_t cacheTag = ~uint64_t{0};
  // Keyed by the 8 raw bytes of the key id followed by the lower-cased value name; an empty
  // optional caches a value that was not found.
  std::unordered_map<std::string, std::optional<Value>> valueCache;
  // Keyed by a digit for the root followed by the lower-cased path segments; the entry holds the
  // key id and its stored-case path, or nothing when the key is missing.
  std::unordered_map<std::string, std::optional<std::pair<int64_t, std::string>>> keyCache;

  // Maps the change counter. Like the database, the counter file must be a
  // file of the machine root itself: a link planted in its place is not
  // followed (its target would be written to), nor is a pipe or device used.
  void MapSequence() {
    std::string name = file.string() + "-seq";
    // O_NONBLOCK keeps the open from hanging on a pipe planted at this name; the fstat check below
    // then refuses it.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
      const int e = errno;
      Fail("cannot open the change counter " + name + ": " +
           (e == ELOOP ? "it is a link" : std::strerror(e)));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      Fail("the change counter " + name + " is not a regular file");
    }
    // A new or short file is grown to 8 zero bytes before mapping; if that fails the counter stays
    // unmapped and the caches remain unused.
    if (st.st_size < static_cast<off_t>(sizeof(uint64_t)) && ::ftruncate(fd, sizeof(uint64_t)) != 0) {
      ::close(fd);
      return;
    }
    void *p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    // A failed mmap leaves sequence null, which turns caching off: SyncCache returns false and
    // every read goes to the database.
    if (p != MAP_FAILED)
      sequence = static_cast<uint64_t *>(p);
  }

  // Called before and after every change.
  void Bump() {
    if (sequence)
      std::atomic_ref<uint64_t>(*sequence).fetch_add(1, std::memory_order_acq_rel);
  }

  // True when the caches may be used; drops them when another change came.
  bool SyncCache() {
    if (!sequence)
      return false;
    const uint64_t now = std::atomic_ref<uint64_t>(*sequence).load(std::memory_order_acquire);
    // Caches are also dropped once they hold more than 200000 entries combined, which bounds their
    // memory.
    if (now != cacheTag || valueCache.size() + keyCache.size() > 200000) {
      valueCache.clear();
      keyCache.clear();
      cacheTag = now;
    }
    return true;
  }

  sqlite3_stmt *findChild = nullptr;
  sqlite3_stmt *insertChild = nullptr;
  sqlite3_stmt *queryValue = nullptr;
  sqlite3_stmt *setValue = nullptr;
  sqlite3_stmt *deleteValue = nullptr;
  sqlite3_stmt *keyExists = nullptr;
  sqlite3_stmt *childNames = nullptr;
  sqlite3_stmt *valueNames = nullptr;
  sqlite3_stmt *childCount = nullptr;
  sqlite3_stmt *deleteSubtreeValues = nullptr;
  sqlite3_stmt *deleteSubtreeKeys = nullptr;

  // When SQLite has an error pending, its message is appended, so callers need only name the
  // operation that failed.
  [[noreturn]] void Fail(const std::string &what) const {
    std::string msg = "registry " + file.string() + ": " + what;
    if (db && sqlite3_errcode(db) != SQLITE_OK)
      msg += std::string(": ") + sqlite3_errmsg(db);
    throw RegistryError(msg);
  }

  // Used for statements that need no binding; the error text from sqlite3_exec is freed with
  // sqlite3_free before the exception is thrown.
  void Exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw RegistryError("registry " + file.string() + ": " + msg);
    }
  }

  sqlite3_stmt *Prepare(const char *sql) {
    sqlite3_stmt *st = nullptr;
    // SQLITE_PREPARE_PERSISTENT hints that these statements live as long as the store; each is
    // finalized in ~Impl.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      Fail("cannot prepare statement");
    return st;
  }

  ~Impl() {
    if (sequence)
      ::munmap(sequence, sizeof(uint64_t));
    // Finalizing a null statement is a no-op, so this also works when Open failed before every
    // statement was prepared.
    for (sqlite3_stmt *st : {findChild, insertChild, queryValue, setValue, deleteValue, keyExists, childNames,
                             valueNames, childCount, deleteSubtreeValues, deleteSubtreeKeys})
      sqlite3_finalize(st);
    if (db)
      sqlite3_close(db);
  }

  // Finds a child key; returns its id and stored name.
  std::optional<std::pair<int64_t, std::string>> FindChild(int64_t parent, std::string_view name) {
    // The match runs on the lname column; the stored name keeps the case it was first created
    // with, and that is what is returned.
    std::string lname = wintext::ToLower(name);
    sqlite3_stmt *st = findChild;
    sqlite3_bind_int64(st, 1, parent);
    // SQLITE_STATIC is enough because lname outlives the step, and the statement is reset before
    // this function returns.
    sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    std::optional<std::pair<int64_t, std::string>> out;
    if (rc == SQLITE_ROW) {
      const char *stored = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
      out.emplace(sqlite3_column_int64(st, 0), stored ? stored : "");
    }
    // The statement is reset before the error is checked, so a failed step does not leave it busy
    // for the next caller.
    sqlite3_reset(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      Fail("cannot read key");
    return out;
  }

  int64_t InsertChild(int64_t parent, const std::string &name) {
    std::string lname = wintext::ToLower(name);
    sqlite3_stmt *st = insertChild;
    sqlite3_bind_int64(st, 1, parent);
    sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE)
      Fail("cannot create key");
    // Lookups cached earlier in the same transaction are stale now.
    Bump();
    // The keys table uses AUTOINCREMENT, so a new key never reuses the id of a deleted one, and a
    // Key handle to a deleted key cannot attach to a later key of the same name.
    return sqlite3_last_insert_rowid(db);
  }

  // Deletes a key with its sub-keys and all their values.
  void DeleteSubtree(int64_t id) {
    // Values go first: both statements find the subtree by walking keys from the given id, so
    // deleting the keys first would leave their values unreachable.
    for (sqlite3_stmt *st : {deleteSubtreeValues, deleteSubtreeKeys}) {
      sqlite3_bind_int64(st, 1, id);
      int rc = sqlite3_step(st);
      sqlite3_reset(st);
      if (rc != SQLITE_DONE)
        Fail("cannot delete key");
    }
    Bump();
  }

  bool KeyExists(int64_t id) {
    sqlite3_bind_int64(keyExists, 1, id);
    int rc = sqlite3_step(keyExists);
    sqlite3_reset(keyExists);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      Fail("cannot read key");
    return rc == SQLITE_ROW;
  }

  // Walks a path; returns the id and the stored path of the key.
  std::optional<std::pair<int64_t, std::string>> Resolve(Root root, const std::vector<std::string> &parts) {
    int64_t id = RootId(root);
    std::vector<std::string> stored;
    for (const auto &p : parts) {
      auto child = FindChild(id, p);
      if (!child)
        return std::nullopt;
      id = child->first;
      stored.push_back(std::move(child->second));
    }
    return std::make_pair(id, JoinPath(stored));
  }

  // Steps a one-column name query for the given id; the result is sorted with wintext::Less, which
  // the tests expect to order "A", "b", "c" regardless of case.
  std::vector<std::string> Names(sqlite3_stmt *st, int64_t id) {
    std::vector<std::string> out;
    sqlite3_bind_int64(st, 1, id);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
      out.emplace_back(text ? text : "");
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE)
      Fail("cannot list names");
    std::sort(out.begin(), out.end(), wintext::Less);
    return out;
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

const std::filesystem::path &Store::file() const {
  return impl_->file;
}
bool Store::wow64() const {
  return impl_->options.wow64;
}

// The constructor is private to the class, so Open wraps it in a shared_ptr itself; OpenKey and
// CreateKey later rely on shared_from_this.
std::shared_ptr<Store> Store::Open(const std::filesystem::path &file, Options options) {
  std::shared_ptr<Store> store(new Store());
  Impl &d = *store->impl_;
  d.file = file;
  d.options = options;
  // The database and its side files belong to the machine root: a link in
  // their place would make the store write wherever it points, a pipe would
  // hang the first read. Either is refused, and SQLite is told not to follow
  // links either (it would otherwise resolve one to its target).
  for (const char *suffix : {"", "-wal", "-shm", "-journal", "-seq"}) {
    // A side file that does not exist yet passes, because lstat fails on it; only an existing
    // non-regular entry is refused.
    const std::string side = file.string() + suffix;
    struct stat st;
    if (::lstat(side.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw RegistryError("registry " + file.string() + ": " + side + " is " +
                          (S_ISLNK(st.st_mode) ? "a link" : "not a regular file") + "; refused");
  }
  int rc = sqlite3_open_v2(
      file.c_str(), &d.db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK)
    d.Fail("cannot open database");
  sqlite3_extended_result_codes(d.db, 1);
  // Lets concurrent writers from other processes wait up to this long for the lock instead of
  // failing at once with a busy error.
  sqlite3_busy_timeout(d.db, options.busyTimeoutMs);
  // Until the file has been found sound, closing must not fold the
  // write-ahead log into it: a damaged file stays exactly as it was found.
  sqlite3_db_config(d.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  try {
    // A damaged database must be noticed before anything is written to it:
    // the check only reads (setting the journal mode may write the header).
    // A file that is no database fails here too.
    {
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(d.db, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK)
        d.Fail("database is damaged");
      std::string result;
      int r = sqlite3_step(st);
      if (r == SQLITE_ROW) {
        const char *t = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        result = t ? t : "";
      }
      sqlite3_finalize(st);
      // quick_check reports a sound file as a single row "ok"; any other first row, or no row, is
      // treated as damage.
      if (r != SQLITE_ROW || result != "ok")
        throw RegistryError("registry " + file.string() + ": database is damaged (" +
                            (result.empty() ? std::string(sqlite3_errmsg(d.db)) : result) + ")");
    }
    d.Exec("PRAGMA journal_mode=WAL");
    d.Exec(options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    // From here on the file has been found sound, so closing may again fold the write-ahead log
    // into it.
    sqlite3_db_config(d.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // IMMEDIATE takes the write lock before the schema is inspected, so two processes opening a
    // new file at once cannot both create the tables.
    d.Exec("BEGIN IMMEDIATE");
    try {
      // A database that holds tables but not ours is refused.
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(d.db,
                             "SELECT (SELECT count(*) FROM sqlite_master),"
                             " (SELECT count(*) FROM sqlite_master WHERE name='meta' AND type='table')",
                             -1, &st, nullptr) != SQLITE_OK)
        d.Fail("cannot read schema");
      sqlite3_step(st);
      int64_t tables = sqlite3_column_int64(st, 0);
      int64_t meta = sqlite3_column_int64(st, 1);
      sqlite3_finalize(st);
      // sqlite_master lists indexes as well as tables, so any schema object at all marks the file
      // as used.
      if (tables > 0) {
        std::string format;
        if (meta) {
          sqlite3_stmt *q = nullptr;
          sqlite3_prepare_v2(d.db, "SELECT value FROM meta WHERE name='format'", -1, &q, nullptr);
          if (q && sqlite3_step(q) == SQLITE_ROW) {
            const char *t = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
            format = t ? t : "";
          }
          sqlite3_finalize(q);
        }
        if (format != kFormat)
          throw RegistryError("registry " + file.string() + ": not a registry database");
      } else {
        // Schema for a new file: keys are unique per parent and lower-cased name, values are keyed
        // by key id and lower-cased name, and the five roots are seeded with parent 0.
        d.Exec("CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
               " lname TEXT NOT NULL, name TEXT NOT NULL);"
               "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, lname);"
               "CREATE TABLE vals(key INTEGER NOT NULL, lname TEXT NOT NULL, name TEXT NOT NULL,"
               " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, lname)) WITHOUT ROWID;"
               "INSERT INTO meta VALUES('format', 'setuphost-registry-1');"
               "INSERT INTO keys(id, parent, lname, name) VALUES"
               " (1, 0, 'hkey_classes_root', 'HKEY_CLASSES_ROOT'),"
               " (2, 0, 'hkey_current_user', 'HKEY_CURRENT_USER'),"
               " (3, 0, 'hkey_local_machine', 'HKEY_LOCAL_MACHINE'),"
               " (4, 0, 'hkey_users', 'HKEY_USERS'),"
               " (5, 0, 'hkey_current_config', 'HKEY_CURRENT_CONFIG');");
      }
      d.Exec("COMMIT");
    } catch (...) {
      sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const RegistryError &) {
    throw;
  }
  // The counter is mapped only after the schema check has succeeded, and a failure to map it only
  // turns the caches off.
  d.MapSequence();
  d.findChild = d.Prepare("SELECT id, name FROM keys WHERE parent=?1 AND lname=?2");
  d.insertChild = d.Prepare("INSERT INTO keys(parent, lname, name) VALUES(?1, ?2, ?3)");
  d.queryValue = d.Prepare("SELECT type, data FROM vals WHERE key=?1 AND lname=?2");
  // The WHERE EXISTS makes a write to a deleted key insert nothing, which SetValue detects through
  // sqlite3_changes; a conflict updates only type and data, so the first spelling of the name is
  // kept.
  d.setValue = d.Prepare("INSERT INTO vals(key, lname, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5"
                         " WHERE EXISTS(SELECT 1 FROM keys WHERE id=?1)"
                         " ON CONFLICT(key, lname) DO UPDATE SET type=excluded.type, data=excluded.data");
  d.deleteValue = d.Prepare("DELETE FROM vals WHERE key=?1 AND lname=?2");
  d.keyExists = d.Prepare("SELECT 1 FROM keys WHERE id=?1");
  d.childNames = d.Prepare("SELECT name FROM keys WHERE parent=?1");
  d.valueNames = d.Prepare("SELECT name FROM vals WHERE key=?1");
  d.childCount = d.Prepare("SELECT count(*) FROM keys WHERE parent=?1");
  d.deleteSubtreeValues = d.Prepare(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM vals WHERE key IN sub");
  d.deleteSubtreeKeys = d.Prepare(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM keys WHERE id IN sub");
  return store;
}

// Leaves the mutex locked, so the thread that opens a transaction keeps the store to itself until
// the matching Commit or Rollback unlocks it.
void Store::Begin() {
  impl_->mutex.lock();
  if (impl_->depth++ == 0) {
    try {
      impl_->Exec("BEGIN IMMEDIATE");
      impl_->Bump();
    } catch (...) {
      // Undoes the depth count and the lock, so a failed BEGIN leaves the store as if Begin had
      // not been called.
      --impl_->depth;
      impl_->mutex.unlock();
      throw;
    }
  }
}

void Store::Commit() {
  // A nested Commit only unlocks; the outer transaction decides what is written.
  if (--impl_->depth == 0) {
    try {
      impl_->Exec("COMMIT");
      impl_->Bump();
    } catch (...) {
      // A failed COMMIT is rolled back and the counter bumped, so caches filled during the
      // transaction are not reused afterwards.
      sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
      impl_->Bump();
      impl_->mutex.unlock();
      throw;
    }
  }
  impl_->mutex.unlock();
}

void Store::Rollback() {
  // Rolling back a nested level only counts down, so the outer transaction is rolled back too only
  // when its own Rollback comes.
  if (--impl_->depth == 0) {
    sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    impl_->Bump();
  }
  impl_->mutex.unlock();
}

std::string Store::RedirectedPath(Root root, std::string_view path, uint32_t access) const {
  auto parts = SplitPath(path);
  // Applies only to HKLM in a wow64 store without KEY_WOW64_64KEY: "Software\\Vendor" becomes
  // "Software\\Wow6432Node\\Vendor", while a path already naming Wow6432Node second, such as the
  // stored path of a key opened this way, is left alone.
  if (impl_->options.wow64 && root == Root::LocalMachine && !(access & KEY_WOW64_64KEY) && !parts.empty() &&
      Equal(parts[0], "software") && (parts.size() < 2 || !Equal(parts[1], "wow6432node")))
    parts.insert(parts.begin() + 1, "Wow6432Node");
  return JoinPath(parts);
}

std::optional<Key> Store::OpenKey(Root root, std::string_view path, uint32_t access) {
  auto parts = SplitPath(RedirectedPath(root, path, access));
  std::lock_guard lock(impl_->mutex);
  std::optional<std::pair<int64_t, std::string>> found;
  if (impl_->SyncCache()) {
    // A root with enum value 2 and the path "Software\\X" gives the cache key "2\\software\\x".
    std::string cacheKey(1, static_cast<char>('0' + static_cast<int>(root)));
    for (const auto &p : parts)
      cacheKey += '\\' + wintext::ToLower(p);
    auto it = impl_->keyCache.find(cacheKey);
    if (it != impl_->keyCache.end()) {
      found = it->second;
    } else {
      // A missing key is cached as well, so repeated probes for it skip the database until the
      // counter moves.
      found = impl_->Resolve(root, parts);
      impl_->keyCache.emplace(std::move(cacheKey), found);
    }
  } else {
    found = impl_->Resolve(root, parts);
  }
  if (!found)
    return std::nullopt;
  Key key;
  // The handle keeps the store alive as long as it exists.
  key.store_ = shared_from_this();
  key.id_ = found->first;
  key.root_ = root;
  key.path_ = std::move(found->second);
  key.access_ = access;
  return key;
}

Key Store::CreateKey(Root root, std::string_view path, uint32_t access) {
  auto parts = SplitPath(RedirectedPath(root, path, access));
  Key key;
  // Every missing level is inserted inside one transaction, so either the whole path is created or
  // none of it is.
  Transaction([&] {
    int64_t id = RootId(root);
    std::vector<std::string> stored;
    for (const auto &p : parts) {
      auto child = impl_->FindChild(id, p);
      if (child) {
        id = child->first;
        stored.push_back(std::move(child->second));
      } else {
        id = impl_->InsertChild(id, p);
        // A new segment keeps the case the caller gave; an existing one keeps its stored case.
        stored.push_back(p);
      }
    }
    key.id_ = id;
    key.path_ = JoinPath(stored);
  });
  key.store_ = shared_from_this();
  key.root_ = root;
  key.access_ = access;
  return key;
}

bool Store::DeleteTree(Root root, std::string_view path, uint32_t access) {
  return DeleteKeyAt(root, path, access, false);
}

bool Store::DeleteKey(Root root, std::string_view path, uint32_t access) {
  return DeleteKeyAt(root, path, access, true);
}

bool Store::DeleteKeyAt(Root root, std::string_view path, uint32_t access, bool onlyWithoutSubKeys) {
  auto parts = SplitPath(RedirectedPath(root, path, access));
  // An empty path, after redirection, would name a root.
  if (parts.empty())
    throw RegistryError(std::string("a registry root cannot be deleted: ") + RootName(root));
  bool deleted = false;
  Transaction([&] {
    auto found = impl_->Resolve(root, parts);
    if (!found)
      return;
    if (onlyWithoutSubKeys) {
      sqlite3_bind_int64(impl_->childCount, 1, found->first);
      int rc = sqlite3_step(impl_->childCount);
      // count(*) always yields one row, so rc is SQLITE_ROW unless the read failed.
      int64_t children = sqlite3_column_int64(impl_->childCount, 0);
      sqlite3_reset(impl_->childCount);
      if (rc != SQLITE_ROW)
        impl_->Fail("cannot read key");
      if (children > 0)
        return;
    }
    impl_->DeleteSubtree(found->first);
    deleted = true;
  });
  return deleted;
}

std::optional<Value> Store::ReadValue(Root root, std::string_view path, std::string_view name,
                                      uint32_t access) {
  auto key = OpenKey(root, path, access);
  if (!key)
    return std::nullopt;
  return key->QueryValue(name);
}

void Store::WriteValue(Root root, std::string_view path, std::string_view name, const Value &value,
                       uint32_t access) {
  // Runs inside a transaction, so a failed SetValue also undoes any keys that CreateKey added.
  Transaction([&] { CreateKey(root, path, access).SetValue(name, value); });
}

// ---- Key -----------------------------------------------------------------

std::optional<Value> Key::QueryValue(std::string_view name) const {
  if (!store_)
    return std::nullopt;
  Store::Impl &d = *store_->impl_;
  std::string lname = wintext::ToLower(name);
  std::lock_guard lock(d.mutex);
  std::string cacheKey;
  const bool cached = d.SyncCache();
  if (cached) {
    // The id's raw bytes have fixed width, so the id part and the name part of the key cannot run
    // into each other.
    cacheKey.assign(reinterpret_cast<const char *>(&id_), sizeof id_);
    cacheKey += lname;
    auto it = d.valueCache.find(cacheKey);
    if (it != d.valueCache.end())
      return it->second;
  }
  sqlite3_stmt *st = d.queryValue;
  sqlite3_bind_int64(st, 1, id_);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st);
  std::optional<Value> out;
  if (rc == SQLITE_ROW) {
    Value v;
    v.type = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    const auto *bytes = static_cast<const uint8_t *>(sqlite3_column_blob(st, 1));
    int n = sqlite3_column_bytes(st, 1);
    // A zero-length blob comes back as a null pointer, so an empty value keeps empty data.
    if (bytes && n > 0)
      v.data.assign(bytes, bytes + n);
    out = std::move(v);
  }
  sqlite3_reset(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    d.Fail("cannot read value");
  if (cached)
    d.valueCache.emplace(std::move(cacheKey), out);
  return out;
}

bool Key::HasValue(std::string_view name) const {
  return QueryValue(name).has_value();
}

void Key::SetValue(std::string_view name, const Value &value) {
  if (!store_)
    throw RegistryError("registry key is not open");
  // Only the value name is checked here; a key path is checked by SplitPath when the key is opened
  // or created.
  if (name.size() > kMaxValueNameLength)
    throw RegistryError("registry value name longer than 16383 characters");
  Store::Impl &d = *store_->impl_;
  std::string lname = wintext::ToLower(name);
  std::lock_guard lock(d.mutex);
  sqlite3_stmt *st = d.setValue;
  // The counter is bumped before the write, and BumpAfter bumps it again when the scope ends, even
  // when the write throws.
  d.Bump();
  struct BumpAfter {
    Store::Impl &d;
    ~BumpAfter() { d.Bump(); }
  } after{d};
  sqlite3_bind_int64(st, 1, id_);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 4, value.type);
  static const uint8_t empty = 0;
  // SQLite binds a null blob pointer as SQL NULL, which the NOT NULL data column would refuse, so
  // an empty value points at a byte and binds zero length.
  sqlite3_bind_blob(st, 5, value.data.empty() ? &empty : value.data.data(),
                    static_cast<int>(value.data.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  // Clears the bindings that point into this call's locals and the caller's value.
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE)
    d.Fail("cannot write value");
  // No change means the EXISTS guard found no key row, because the key was deleted after this
  // handle was opened.
  if (sqlite3_changes(d.db) == 0)
    throw RegistryError("registry key " + std::string(RootName(root_)) + "\\" + path_ + " has been deleted");
}

bool Key::DeleteValue(std::string_view name) {
  if (!store_)
    return false;
  Store::Impl &d = *store_->impl_;
  std::string lname = wintext::ToLower(name);
  std::lock_guard lock(d.mutex);
  sqlite3_stmt *st = d.deleteValue;
  d.Bump();
  struct BumpAfter {
    Store::Impl &d;
    ~BumpAfter() { d.Bump(); }
  } after{d};
  sqlite3_bind_int64(st, 1, id_);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE)
    d.Fail("cannot delete value");
  // True only when a value of that name, compared without case, was there.
  return sqlite3_changes(d.db) > 0;
}

std::vector<std::string> Key::SubKeyNames() const {
  if (!store_)
    return {};
  std::lock_guard lock(store_->impl_->mutex);
  return store_->impl_->Names(store_->impl_->childNames, id_);
}

std::vector<std::string> Key::ValueNames() const {
  if (!store_)
    return {};
  std::lock_guard lock(store_->impl_->mutex);
  return store_->impl_->Names(store_->impl_->valueNames, id_);
}

bool Key::Exists() const {
  if (!store_)
    return false;
  std::lock_guard lock(store_->impl_->mutex);
  return store_->impl_->KeyExists(id_);
}

std::optional<Key> Key::OpenSubKey(std::string_view subPath) const {
  if (!store_)
    return std::nullopt;
  // Builds on the stored path of this key, so with a handle opened through redirection the path
  // already names Wow6432Node and is not redirected again.
  std::string full = path_;
  if (!full.empty())
    full += '\\';
  full += subPath;
  // Passes this key's access bits on, so a sub-key stays in the same view as its parent.
  return store_->OpenKey(root_, full, access_);
}

Key Key::CreateSubKey(std::string_view subPath) const {
  if (!store_)
    throw RegistryError("registry key is not open");
  std::string full = path_;
  if (!full.empty())
    full += '\\';
  full += subPath;
  return store_->CreateKey(root_, full, access_);
}

} // namespace registry
