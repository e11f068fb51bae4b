// One installer transaction on a machine root: every change to files,
// folders and registry goes through here, is journalled first, and is undone
// exactly (in reverse order) on a failure or a cancel.
//
// The journal is a text file, one line per change, in the hidden folder
// "Config.Msi" of drive C: (where Windows keeps its rollback files); files
// that are replaced or deleted are moved beside it first. Every undo step can
// run twice without harm, so a journal left behind by a process that died is
// rolled back by the next transaction on the root (Recover).
//
// A dry run makes no change: each change is reported as a line of text and
// remembered, so that later steps see the machine as it would be.
#pragma once

#include "Registry/Registry.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace win32 {
class MachineRoot;
}

namespace msi {

namespace fs = std::filesystem;

// Thrown by a change the test hook told to fail.
struct InjectedFault : std::runtime_error {
  explicit InjectedFault(bool abandonJournal)
      : std::runtime_error("injected failure"), abandon(abandonJournal) {}
  bool abandon;
};

// A change that could not be made (the text says what and why).
struct ChangeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The machine-wide installer lock of a machine root (a lock file in the
// root). Held for the whole transaction; other processes and other threads
// see it busy.
class MachineLock {
public:
  // Waits up to waitMs for the lock; false when it stays busy.
  bool Acquire(const fs::path &rootDir, uint32_t waitMs);
  ~MachineLock();

private:
  int fd_ = -1;
};

class Transaction {
public:
  struct Options {
    bool dryRun = false;
    std::function<void(const std::string &)> report; // dry-run lines
    uint32_t failAt = 0;                             // 1-based change number that fails; 0 never
    bool abandonOnFault = false;
  };

  Transaction(std::shared_ptr<win32::MachineRoot> root, Options options);
  ~Transaction(); // rolls back when neither Commit nor Rollback ran
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // Rolls back every journal that a dead process left on the root. Call
  // with the machine lock held, before a new transaction starts.
  static void Recover(const win32::MachineRoot &root);

  bool dryRun() const { return options_.dryRun; }
  uint32_t changes() const { return changes_; }
  const win32::MachineRoot &root() const { return *root_; }

  // ---- files and folders (host paths inside the machine root) ----
  bool Exists(const fs::path &p) const;
  bool IsDirectory(const fs::path &p) const;
  bool IsFile(const fs::path &p) const;
  // Entries of a folder as the transaction sees it (names only).
  std::vector<std::string> List(const fs::path &dir) const;
  // Creates the folder and every missing parent.
  void CreateDirectories(const fs::path &dir);
  // Removes an empty folder; false when it is not empty or missing.
  bool RemoveDirectoryIfEmpty(const fs::path &dir);
  // Moves a file of ours (extracted or written into StagingDir) to target,
  // replacing what is there.
  void PlaceFile(const fs::path &staged, const fs::path &target, uint64_t size);
  // Copies source (anywhere readable) to target.
  void CopyFile(const fs::path &source, const fs::path &target);
  void WriteFile(const fs::path &target, const std::string &content);
  void DeleteFile(const fs::path &target);
  // Deletes a folder with the files in it (no sub-folders) in one change:
  // it is moved beside the journal as a whole. False (nothing done) when it
  // holds anything but files.
  bool DeleteFolderOfFiles(const fs::path &dir);
  // A folder for files that PlaceFile will move into place.
  fs::path StagingDir();

  // ---- registry (paths as the caller names them; access: view bits) ----
  std::optional<registry::Value> ReadValue(registry::Root root, const std::string &key,
                                           const std::string &name, uint32_t access) const;
  bool KeyExists(registry::Root root, const std::string &key, uint32_t access) const;
  std::vector<std::string> SubKeys(registry::Root root, const std::string &key, uint32_t access) const;
  std::vector<std::string> ValueNames(registry::Root root, const std::string &key, uint32_t access) const;
  void SetValue(registry::Root root, const std::string &key, const std::string &name,
                const registry::Value &value, uint32_t access);
  // False when the value did not exist.
  bool DeleteValue(registry::Root root, const std::string &key, const std::string &name, uint32_t access);
  void CreateKey(registry::Root root, const std::string &key, uint32_t access);
  // Deletes the key with everything below it.
  bool DeleteTree(registry::Root root, const std::string &key, uint32_t access);
  // Deletes the key when it has neither values nor sub-keys; answers whether it did.
  bool DeleteKeyIfEmpty(registry::Root root, const std::string &key, uint32_t access);
  // Runs fn with registry changes gathered into one database transaction
  // (much faster for many values; the journal is still written per change).
  void RegistryBatch(const std::function<void()> &fn);

  void Commit();
  // Undoes every change; answers the undo steps that failed (as text).
  std::vector<std::string> Rollback();
  // Leaves the journal as a dead process would (test hook).
  void Abandon();

  // Called for each change with a short description (progress, logs).
  std::function<void(const std::string &)> onChange;

private:
  struct Entry {
    char kind;
    std::string a, b, c; // meaning per kind (see Transaction.cpp)
  };
  void Step(const std::string &description);
  // Writes the entry to the journal file before the change is made. Inside
  // a registry batch the lines are gathered and written before the batch
  // commits (its changes are not visible before that).
  void Journal(const Entry &e);
  void FlushJournal();
  void Undo(const Entry &e);
  fs::path Backup();
  std::string Windows(const fs::path &host) const;
  std::string StoredPath(registry::Root root, const std::string &key, uint32_t access) const;
  std::string RegName(registry::Root root, const std::string &key, uint32_t access) const;
  // The stored paths of the key and of each missing parent, deepest first
  // (empty when the key exists).
  std::vector<std::string> MissingKeys(registry::Root root, const std::string &key, uint32_t access) const;
  void EnsureJournal();
  void Close();

  std::shared_ptr<win32::MachineRoot> root_;
  Options options_;
  uint32_t changes_ = 0;
  std::vector<Entry> entries_;
  fs::path folder_; // Config.Msi
  fs::path journalPath_, backupDir_, stagingDir_;
  int journalFd_ = -1;
  std::string pendingJournal_;
  bool batching_ = false;
  uint64_t backups_ = 0;
  bool finished_ = false;
  std::set<std::string> createdDirs_; // cache: folders known to exist
  // Keys this transaction opened or created, by lower-case stored path: a
  // value is then read and written by the key, without walking its path.
  std::map<std::string, registry::Key> keys_;
  registry::Key *CachedKey(const std::string &stored);
  void ForgetKeys(const std::string &storedPrefix);

  // Dry run: what the transaction would have changed.
  std::map<std::string, bool> overlayFiles_; // host path -> exists
  std::map<std::string, bool> overlayDirs_;  // host path -> exists
  std::map<std::string, std::optional<registry::Value>> overlayValues_;
  std::map<std::string, bool> overlayKeys_;
};

// Text form of a registry value (as the dry run and the log print it).
std::string DescribeValue(const registry::Value &v);

} // namespace msi
