// The script interpreter: prepares a run (compile check, variables, product
// identity, language), executes the statements with structured flow control,
// drives the wizard dialogs and plug-in calls, reports run-time errors with
// their source location and ends the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Setuphost/Compiler.h"
#include "Setuphost/Conditions.h"
#include "Setuphost/Machine.h"
#include "Setuphost/Messages.h"
#include "Setuphost/ScriptText.h"
#include "Setuphost/SelectionFile.h"
#include "Setuphost/SetupLog.h"
#include "Setuphost/VariableManager.h"
#include "SetuphostUi/UserInterface.h"

namespace setuphost {

// Process-wide values that start-up fills (engine paths end in "\").
struct TEngine {
  std::string ProgramPath, ExeDir, BaseName, TempDir, SupportDir, DataDir;
  std::string CmdLine, LogFile, GroupPolicySource, LauncherPath, SourceFolder;
  bool Silent = false;
  bool Updating = false;
  int ExitCode = 0;
  // Period of the plug-in liveness watchdog after a cancel.
  unsigned WatchdogMs = 5000;
};

enum class RunOutcome {
  Completed,     // the script ended (last statement, Terminate, reboot)
  CompileFailed, // the caller ends the process with exit code 314
  NotRun,        // no database, or another instance is running
  Cancelled,     // the language dialog was cancelled
  RuntimeError,  // a statement raised an error
  MediaRemoved,  // the program's removable media went away during the run
  Terminated,    // a signal asked the process to end (see Termination.h)
};

class TInterpreter {
public:
  TInterpreter(const TScriptLists &script, TEngine &engine, TVariableContext &vars, ui::IUserInterface &ui,
               IMachine &machine, const IInstallerQuery &installer, TSetupLog &log);

  RunOutcome Run(const std::string &databasePath);

  // The message table; a language's "shared.translations." file replaces it
  // when that language is loaded.
  TMessages Messages;

  const TCompileResult &CompileResult() const { return Compile_; }
  const std::string &LastError() const { return LastError_; }
  const std::vector<std::string> &PersistedVariables() const { return Persisted_; }
  const std::string &Mode64() const { return Mode64_; }
  // Selects the 64-bit mode ("Win32", "x64" or "ia64") for the engine and
  // the machine's registry view and redirection switches.
  void Set64BitMode(const std::string &word);
  // The previous build found at start: its selection file (empty when none),
  // what was read of it for an upgrade that loads the old data (LOADOLDDATA),
  // the data folder it names, and the shortcut list beside it.
  const std::string &PreviousDataFile() const { return PreviousDataFile_; }
  const TSelectionFile &PreviousSelection() const { return PreviousSelection_; }
  const std::string &PreviousDataFolder() const { return PreviousDataFolder_; }
  const std::vector<std::string> &ShortcutList() const { return ShortcutList_; }
  // Time-out of the web downloader in seconds (QRIX_TIMEOUT).
  int DownloadTimeout() const { return DownloadTimeout_; }

private:
  // Command of each statement, decoded once per run.
  enum class Cmd : uint8_t {
    Other,
    If,
    ElseIf,
    Else,
    End,
    WizardLoop,
    GoTo,
    Label,
    NoOp,
    Ignore,
    TerminateInstall,
    TerminateWithExitCode,
    RebootComputer,
    RebootAndResume,
    SetVariable,
    LocalizationVariable,
    EvaluateExpression,
    Mathematics,
    DisplayDialog,
    HideDialog,
    Plugin
  };

  std::string DefaultProductFolder(bool admin) const;
  void Bootstrap(bool resetDefaults = true);
  void LoadPreviousBuild(bool needsUpgrade);
  // Adds a variable to the persisted list once (names ignore case).
  void Persist(const std::string &name);
  void ComputeEngineCache();
  void RelocateEngineCache(const std::string &target);
  void DefineInitializationVariables();
  bool ChooseLanguage(); // false when the user cancelled
  void LoadTranslations(const std::string &language);
  void BeforeStatement();
  void Execute(size_t i);
  bool ExecuteFlowControl(size_t i);
  void ExecuteDisplayDialog(size_t i, bool inWizardLoop);
  void ExecutePlugin(size_t i);
  void ExitScript();
  void ReportRuntimeError(size_t i, const std::string &message);
  bool StatementIsDialogSkipped(size_t i) const;
  std::string P(size_t i, long k) const { return Script_.Parameter(i, k); }
  std::string Caption() const;
  void Set(const std::string &name, const std::string &value, const char *context);
  void BuildBlocks();
  size_t NextBranch(size_t i) const;
  size_t BlockEnd(size_t i) const;
  void WriteResumeEntry();
  bool IsCommand(size_t i, const char *name) const { return Script_.Commands[i] == name; }

  const TScriptLists &Script_;
  TEngine &Engine_;
  TVariableContext &Vars_;
  TVariableManager &Store_;
  ui::IUserInterface &Ui_;
  IMachine &Machine_;
  const IInstallerQuery &Installer_;
  TSetupLog &Log_;

  TCompileResult Compile_;
  std::string LastError_;
  std::vector<std::string> Persisted_;
  std::string PreviousDataFile_, PreviousDataFolder_;
  TSelectionFile PreviousSelection_;
  std::vector<std::string> ShortcutList_;
  std::string Mode64_ = "Win32";
  TRandomGenerator Random_;
  int DownloadTimeout_ = 10;

  // identity
  std::string ProductCode_, RevisionCode_, Title_;
  bool HasInstanceFile_ = false;
  // The single-instance marker this run holds (see IMachine::AcquireMarker).
  std::shared_ptr<IHeldMarker> Marker_;

  // flow control
  size_t Next_ = 0;
  long Taken_ = 0;
  bool Ended_ = false;
  bool WizardLoop_ = false;
  int Direction_ = 1;
  size_t WizardStart_ = 0, WizardPos_ = 0;
  bool Resume_ = false;  // set for the statement that navigation reaches next
  bool Resumed_ = false; // the flag as it applies to the statement running
  std::vector<std::pair<std::string, size_t>> Labels_;
  // per statement: next Else / Else If / End of its block at the same
  // level, and the block's End (N when open)
  std::vector<size_t> NextBranch_, BlockEnd_;
  std::vector<Cmd> Codes_;

  // dialogs
  long CurrentDialog_ = -1, PreviousDialog_ = -1;
  intptr_t DialogWindow_ = 0;

  // housekeeping caches
  std::string LoadedLanguage_;
  std::string AppliedOverride_;
  std::string LastProgressText_;
  int64_t LastProgress_ = 0;
  int64_t LastClockSecond_ = -1;
  std::string CacheKey_, CacheRoot_;
  std::string CachedOverride_, CachedProduct_, CachedRevision_, CachedAllUsers_;
  bool CacheValid_ = false;
  std::string Scratch_;
};

} // namespace setuphost
