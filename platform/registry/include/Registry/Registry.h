// Registry store of a machine root: the five registry roots, keys and typed
// values, kept in one SQLite database file.
//
// Key and value names compare without regard to ASCII case and keep the case
// they were created with. Every change is one atomic, durable SQLite
// transaction; several processes may use the same database file at once.
//
// Views: a 32-bit program on 64-bit Windows sees HKEY_LOCAL_MACHINE\Software
// redirected to HKEY_LOCAL_MACHINE\Software\Wow6432Node unless it opens keys
// with KEY_WOW64_64KEY.
//
// Reads are served from an in-process cache that every writer invalidates
// through a change counter shared by all processes ("<file>-seq", mapped into
// memory). Programs that change the database file by other means are not
// seen until the next change made through this class. A Store opened with Options::wow64 set behaves like
// such a program (the setup engine is one); without it (32-bit Windows) there
// is a single view and the view bits are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

// Root codes as the setup scripts number them.
enum class Root : uint32_t {
  ClassesRoot = 0,   // HKEY_CLASSES_ROOT
  CurrentUser = 1,   // HKEY_CURRENT_USER
  LocalMachine = 2,  // HKEY_LOCAL_MACHINE
  Users = 3,         // HKEY_USERS
  CurrentConfig = 4, // HKEY_CURRENT_CONFIG
};

// The root's own name ("HKEY_LOCAL_MACHINE", ...).
const char *RootName(Root root);

// Value types (numbers as the Windows registry stores them).
enum : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// Access masks of opened keys and their view bits. The store checks no
// rights; only the view bits of a mask change what a key names.
enum : uint32_t {
  KEY_QUERY_VALUE = 0x1,
  KEY_SET_VALUE = 0x2,
  KEY_CREATE_SUB_KEY = 0x4,
  KEY_ENUMERATE_SUB_KEYS = 0x8,
  KEY_READ = 0x20019,
  KEY_WRITE = 0x20006,
  KEY_ALL_ACCESS = 0xF003F,
  KEY_WOW64_64KEY = 0x100,
  KEY_WOW64_32KEY = 0x200,
};

// A typed value: the type number and the raw bytes, exactly as stored. Strings
// are single-byte texts stored with their terminating zero; multi-strings are
// zero-separated and end with two zeros; numbers are little-endian. Values of
// unknown types keep their bytes untouched.
struct Value {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;

  static Value String(std::string_view text);
  static Value ExpandString(std::string_view text);
  static Value MultiString(const std::vector<std::string> &texts);
  static Value Dword(uint32_t number);
  static Value Qword(uint64_t number);
  static Value Binary(std::vector<uint8_t> bytes);
  static Value Raw(uint32_t type, std::vector<uint8_t> bytes);

  // Decoders; empty when the type does not fit. AsString accepts REG_SZ and
  // REG_EXPAND_SZ (text up to the first zero), AsMultiString REG_MULTI_SZ
  // (strings up to the first empty one), AsDword REG_DWORD with 4 bytes,
  // AsQword REG_QWORD with 8 bytes.
  std::optional<std::string> AsString() const;
  std::optional<std::vector<std::string>> AsMultiString() const;
  std::optional<uint32_t> AsDword() const;
  std::optional<uint64_t> AsQword() const;

  bool operator==(const Value &) const = default;
};

// Failures of the store: a database that cannot be opened or is damaged, a
// write to a key that has been deleted, a name that is too long, SQLite
// errors. what() says which file and what went wrong.
class RegistryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Store;

// An open key. Cheap to copy; stays usable while any copy of its Store lives.
// When another handle or process deletes the key, reads find nothing and
// writes throw RegistryError, as with a deleted key on Windows.
class Key {
public:
  Key() = default;

  Root root() const { return root_; }
  // The key's path below its root as stored (after view redirection), with
  // the case of its creation, components joined by "\".
  const std::string &path() const { return path_; }
  // The access mask the key was opened with (view bits are kept for sub-keys).
  uint32_t access() const { return access_; }

  std::optional<Value> QueryValue(std::string_view name) const;
  bool HasValue(std::string_view name) const;
  void SetValue(std::string_view name, const Value &value);
  // False when the value did not exist.
  bool DeleteValue(std::string_view name);
  // Names of sub-keys and values in the case of their creation, sorted
  // without regard to case.
  std::vector<std::string> SubKeyNames() const;
  std::vector<std::string> ValueNames() const;
  // True while the key still exists in the store.
  bool Exists() const;

  std::optional<Key> OpenSubKey(std::string_view subPath) const;
  Key CreateSubKey(std::string_view subPath) const;

private:
  friend class Store;
  std::shared_ptr<Store> store_;
  int64_t id_ = 0;
  Root root_ = Root::CurrentUser;
  std::string path_;
  uint32_t access_ = 0;
};

class Store : public std::enable_shared_from_this<Store> {
public:
  struct Options {
    // The store serves a 32-bit program on 64-bit Windows (see the top).
    bool wow64 = true;
    // Wait this long for another process's write before giving up.
    int busyTimeoutMs = 10000;
    // true: every commit reaches the disk before it returns (synchronous
    // FULL). false: commits stay atomic and survive a crash of the process,
    // but the last ones may be lost when the machine loses power.
    bool durable = true;
  };

  // Opens (creating when missing) the database file. Throws RegistryError when
  // the file is not a registry database or is damaged; a damaged file is left
  // untouched.
  static std::shared_ptr<Store> Open(const std::filesystem::path &file, Options options);
  static std::shared_ptr<Store> Open(const std::filesystem::path &file) { return Open(file, Options{}); }
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  const std::filesystem::path &file() const;
  bool wow64() const;

  // The path a key path is stored under for the given access mask: in the
  // 32-bit view HKLM\Software\X becomes HKLM\Software\Wow6432Node\X.
  std::string RedirectedPath(Root root, std::string_view path, uint32_t access) const;

  // Opens an existing key (no creation); empty when it does not exist.
  std::optional<Key> OpenKey(Root root, std::string_view path, uint32_t access = 0);
  // Opens the key, creating it and every missing parent in one transaction.
  Key CreateKey(Root root, std::string_view path, uint32_t access = 0);
  // Deletes the key with all its sub-keys and values in one transaction.
  // False when the key did not exist. A root itself cannot be deleted.
  bool DeleteTree(Root root, std::string_view path, uint32_t access = 0);
  // Deletes the key only when it has no sub-keys (values go with it). False
  // when it does not exist or has sub-keys.
  bool DeleteKey(Root root, std::string_view path, uint32_t access = 0);

  // Convenience: reads one value; empty when the key or the value is missing.
  std::optional<Value> ReadValue(Root root, std::string_view path, std::string_view name,
                                 uint32_t access = 0);
  // Convenience: creates the key when needed and writes the value.
  void WriteValue(Root root, std::string_view path, std::string_view name, const Value &value,
                  uint32_t access = 0);

  // Runs fn inside one write transaction (all or nothing). Nested calls join
  // the outer transaction.
  template <class Fn> void Transaction(Fn &&fn) {
    Begin();
    try {
      fn();
    } catch (...) {
      Rollback();
      throw;
    }
    Commit();
  }

  struct Impl;

private:
  friend class Key;
  Store();
  // DeleteTree, or DeleteKey when onlyWithoutSubKeys is set.
  bool DeleteKeyAt(Root root, std::string_view path, uint32_t access, bool onlyWithoutSubKeys);
  void Begin();
  void Commit();
  void Rollback();
  std::unique_ptr<Impl> impl_;
};

} // namespace registry
