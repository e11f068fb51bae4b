// The script interpreter: prepares a run (compile check, variables, product
// identity, language), then runs the statements one by one, each through
// the flow control, the command table or a plug-in call, and reports
// run-time errors with their source location. The work itself lives in its
// units: FlowControl.h (what runs next), Bootstrap.h (identity and engine
// cache), Commands.h (the command families), Plugin.h (plug-in calls).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Setuphost/Bootstrap.h"
#include "Setuphost/Compiler.h"
#include "Setuphost/FlowControl.h"
#include "Setuphost/Run.h"

namespace setuphost {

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
               TMachine machine, const IInstallerQuery &installer, TSetupLog &log);

  RunOutcome Run(const std::string &databasePath);

  // The message table; a language's "shared.translations." file replaces it
  // when that language is loaded.
  TMessages Messages;

  const TCompileResult &CompileResult() const { return Compile_; }
  const std::string &LastError() const { return LastError_; }
  const std::vector<std::string> &PersistedVariables() const { return Run_.State.Persisted; }
  std::string Mode64() const { return PlatformModeWord(Run_.State.Mode64); }
  // Selects the 64-bit mode ("Win32", "x64" or "ia64") for the engine and
  // the machine's registry view and redirection switches; another word
  // leaves the mode.
  void Set64BitMode(const std::string &word);
  // The previous build found at start: its selection file (empty when none),
  // what was read of it for an upgrade that loads the old data (LOADOLDDATA),
  // the data folder it names, and the shortcut list beside it.
  const std::string &PreviousDataFile() const { return Boot_.PreviousDataFile(); }
  const TSelectionFile &PreviousSelection() const { return Boot_.PreviousSelection(); }
  const std::string &PreviousDataFolder() const { return Boot_.PreviousDataFolder(); }
  const std::vector<std::string> &ShortcutList() const { return Boot_.ShortcutList(); }
  // Time-out of the web downloader in seconds (QRIX_TIMEOUT).
  int DownloadTimeout() const { return Run_.State.DownloadTimeout; }

private:
  void DefineInitializationVariables();
  bool ChooseLanguage(); // false when the user cancelled
  void LoadTranslations(const std::string &language);
  void BeforeStatement();
  void Execute(size_t i);
  void ExitScript();
  void ReportRuntimeError(size_t i, const std::string &message);

  TRunContext Run_;
  TEngineCache Cache_{Run_};
  TBootstrap Boot_{Run_, Cache_};
  TFlowControl Flow_{Run_};

  TCompileResult Compile_;
  std::string LastError_;
  // The single-instance marker this run holds (see IFiles::AcquireMarker).
  std::shared_ptr<IHeldMarker> Marker_;

  // housekeeping caches
  std::string LoadedLanguage_;
  std::string LastProgressText_;
  int64_t LastProgress_ = 0;
  int64_t LastClockSecond_ = -1;
  std::string Scratch_;
};

} // namespace setuphost
