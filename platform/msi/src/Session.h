// An installer session on one package: its properties, folders, features
// and components, the sequence of actions and the transaction they run in.
#pragma once

#include "Database.h"
#include "Format.h"
#include "Messages.h"
#include "Transaction.h"

#include "Registry/Registry.h"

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

struct DirectoryRow {
  std::string id, parent, targetName, sourceName; // names: long forms, "." for the parent itself
  std::string target;                             // resolved Windows path with a trailing "\"
  std::string source;                             // path relative to SourceDir, "\"-terminated or empty
};

struct FeatureRow {
  std::string id, parent, title, description, directory;
  int display = 0, level = 1, attributes = 0;
  int installed = INSTALLSTATE_ABSENT; // before this session
  int action = INSTALLSTATE_UNKNOWN;   // what this session does (UNKNOWN: nothing)
  bool reinstall = false;
  std::vector<std::string> components;
};

struct ComponentRow {
  std::string id, guid, directory, condition, keyPath;
  int attributes = 0;
  int installed = INSTALLSTATE_ABSENT;
  int action = INSTALLSTATE_UNKNOWN;
  bool reinstall = false;
  bool sharedElsewhere = false; // another product has it: removal leaves its resources
  std::vector<std::string> features;
};

struct FileRow {
  std::string key, component, name, shortName, version, language;
  uint64_t size = 0;
  int attributes = 0, sequence = 0;
};

struct MediaRow {
  int diskId = 0, lastSequence = 0;
  std::string cabinet, volumeLabel, source;
};

// Component attribute bits.
enum : int {
  kCompSourceOnly = 0x1,
  kCompOptional = 0x2,
  kCompRegistryKeyPath = 0x4,
  kCompSharedDllRefCount = 0x8,
  kCompPermanent = 0x10,
  kCompOdbcKeyPath = 0x20,
  kCompTransitive = 0x40,
  kCompNeverOverwrite = 0x80,
  kComp64Bit = 0x100,
  kCompDisableRegistryReflection = 0x200,
  kCompUninstallOnSupersedence = 0x400,
  kCompShared = 0x800,
};

class Session : public Resolver {
public:
  Session(std::shared_ptr<win32::MachineRoot> root, std::shared_ptr<Database> db, Messenger &messenger);
  ~Session() override;

  // ---- set-up ----
  // The package file (host path) and, when it lies in the machine, its
  // Windows path; the folder it is in is the source.
  void SetPackage(const fs::path &hostPath, const std::string &windowsPath);
  // Loads the tables and sets the machine and package properties, then the
  // given properties on top (command line).
  void Initialize(const std::map<std::string, std::string> &commandLine);

  // ---- properties ----
  std::optional<std::string> Property(const std::string &name) override;
  std::string Get(const std::string &name) const;
  void Set(const std::string &name, const std::string &value); // empty removes
  const std::map<std::string, std::string> &properties() const { return properties_; }
  std::string Format(const std::string &text, const Record *record = nullptr) {
    return FormatText(text, *this, record);
  }
  bool Condition(const std::string &condition); // empty is true; a malformed one fails the installation

  // ---- Resolver ----
  std::optional<std::string> Environment(const std::string &name) override;
  std::string FilePath(const std::string &fileKey, bool shortPath) override;
  std::string ComponentFolder(const std::string &component) override;
  int ComponentAction(const std::string &component) override;
  int ComponentInstalled(const std::string &component) override;
  int FeatureAction(const std::string &feature) override;
  int FeatureInstalled(const std::string &feature) override;

  // ---- running ----
  // Runs an action: a standard action, a custom action, or a sequence
  // ("INSTALL" runs the execute sequence). Answers ERROR_SUCCESS,
  // ERROR_INSTALL_USEREXIT, ERROR_INSTALL_FAILURE or ERROR_FUNCTION_NOT_CALLED.
  unsigned DoAction(const std::string &action);
  // The whole installation: the execute sequence in one transaction,
  // including the final result code (reboot codes, messages).
  unsigned Install();

  // Reports an error numbered in the message table; answers the user's answer.
  int ReportError(int number, const std::vector<std::string> &args, unsigned buttons = MB_OK);
  [[noreturn]] void Fail(int number, const std::vector<std::string> &args);

  // ---- state used by the actions ----
  win32::MachineRoot &root() const { return *root_; }
  std::shared_ptr<win32::MachineRoot> rootPtr() const { return root_; }
  Database &db() const { return *db_; }
  std::shared_ptr<Database> dbPtr() const { return db_; }
  Messenger &messenger() { return messenger_; }
  Transaction &tx();
  bool hasTransaction() const { return tx_ != nullptr; }

  std::map<std::string, DirectoryRow> directories;
  std::map<std::string, FeatureRow> features;
  std::map<std::string, ComponentRow> components;
  std::map<std::string, FileRow> files;
  std::vector<MediaRow> media;

  bool perMachine() const;
  bool windows64() const;
  const std::string &productCode() const { return productCode_; }
  const std::string &packageCode() const { return packageCode_; }
  const std::string &userSid() const { return userSid_; }
  // "S-1-5-18" for a per-machine installation, the user's SID otherwise.
  std::string contextSid() const { return perMachine() ? "S-1-5-18" : userSid_; }
  bool installedBefore() const { return installedBefore_; }
  bool removingProduct() const; // nothing stays installed after this session
  bool maintenance() const { return installedBefore_; }

  // The target folder of a Directory row (Windows path, trailing "\").
  std::string TargetPath(const std::string &directory) const;
  void SetTargetPath(const std::string &directory, const std::string &path);
  // Host path of a Windows path of the machine (no file-system redirection:
  // the installer names SysWOW64 itself).
  fs::path Host(const std::string &windowsPath) const;
  std::string Windows(const fs::path &host) const;
  // The source folder (host) and the relative source path of a directory.
  fs::path SourceRoot() const { return sourceRoot_; }
  std::string SourcePath(const std::string &directory) const;
  // The file's installed location.
  std::string FileTarget(const FileRow &f) const;
  // Registry view bits for a component.
  uint32_t Access(const ComponentRow &c) const;
  // Registry root of a Registry-table root number (-1 follows ALLUSERS).
  // HKCR of a per-user installation goes below HKCU\Software\Classes (prefix).
  std::pair<registry::Root, std::string> RegistryRoot(int root) const;

  // A patch being applied (its code, file and name), registered at the end.
  std::string patchCode, patchDisplayName;
  fs::path patchFile;
  int wordCount = 0; // summary word count: 1 short names, 2 compressed, 4 administrative image
  bool rebootAtEnd = false;
  bool rebootNow = false;
  bool scheduledReboot = false;

  // Standard-action plumbing.
  void ActionStart(const std::string &action, const std::string &description, const std::string &templ = {});
  void ActionData(const std::vector<std::string> &fields); // formatted with the action's template
  void ProgressTicks(uint64_t ticks);
  // Ticks the execution phase will report, by action (for the progress total).
  std::function<uint64_t(const std::string &)> estimate;

  // Costing results.
  void CostInitialize();
  void CostFinalize();
  bool costed() const { return costed_; }

  // Component-level helpers.
  bool Installing(const ComponentRow &c) const {
    return c.action == INSTALLSTATE_LOCAL || c.action == INSTALLSTATE_SOURCE;
  }
  bool Removing(const ComponentRow &c) const { return c.action == INSTALLSTATE_ABSENT; }
  const ComponentRow *Component(const std::string &id) const;

  // Folders the package's standard properties name (never removed as empty).
  const std::set<std::string> &systemFolders() const { return systemFolders_; }

  // The transaction (created at InstallInitialize, or by Install()).
  void BeginTransaction();
  void CommitTransaction();

  // Feature selection from the properties (ADDLOCAL, REMOVE, REINSTALL, ...).
  void SelectFeatures();
  void ComputeComponentStates();

  // The command line as given (for the log).
  void SetCommandLineText(const std::string &text) { commandLineText_ = text; }
  // The actions of the running sequence, in order.
  const std::vector<std::string> &sequence() const { return sequence_; }

  // Registration data of the product before this session (read at Initialize).
  std::string localPackage; // cached package (Windows path) of an installed product
  std::map<std::string, std::string> installedFeatures; // feature -> value as registered

private:
  void LoadTables();
  void SetMachineProperties();
  void SetFolderProperties();
  void ResolveDirectories();
  void ReadInstalledState();
  unsigned RunSequence(const std::string &table);
  void RunAction(const std::string &action);
  bool RunCustomAction(const std::string &action);

  std::shared_ptr<win32::MachineRoot> root_;
  std::shared_ptr<Database> db_;
  Messenger &messenger_;
  std::unique_ptr<Transaction> tx_;
  std::map<std::string, std::string> properties_;
  std::map<std::string, std::string> actionTexts_;     // action -> description
  std::map<std::string, std::string> actionTemplates_; // action -> template
  std::map<std::string, std::string> errors_;          // Error table
  std::string productCode_, packageCode_, userSid_;
  fs::path packageHost_, sourceRoot_;
  bool installedBefore_ = false;
  bool costed_ = false;
  bool committed_ = false;
  std::set<std::string> systemFolders_;
  std::set<std::string> commandLineProperties_;
  std::string actionTemplate_, commandLineText_;
  std::vector<std::string> sequence_;
  friend struct SessionAccess;
};

// Parses a command line of PROPERTY=VALUE pairs ("quoted values", "" for a
// doubled quote inside). Throws InstallFailure(ERROR_INVALID_COMMAND_LINE).
std::map<std::string, std::string> ParseCommandLine(const std::string &commandLine);

// The user's security identifier on a machine root (stable per root).
std::string UserSid(const win32::MachineRoot &root);

} // namespace msi
