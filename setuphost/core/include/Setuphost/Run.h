// One run of a script as its statements see it: the script, the engine's
// process-wide values, the variable store, the user interface, the machine,
// the installer query, the log and the message table, and the state that
// statements share across the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Setuphost/Components.h"
#include "Setuphost/Conditions.h"
#include "Setuphost/Machine.h"
#include "Setuphost/Messages.h"
#include "Setuphost/ScriptText.h"
#include "Setuphost/SetupLog.h"
#include "Setuphost/VariableManager.h"
#include "Setuphost/WebMediaBlock.h"
#include "SetuphostUi/UserInterface.h"

namespace setuphost {

// Process-wide values that start-up fills (engine paths end in "\").
struct TEngine {
  std::string ProgramPath, ExeDir, BaseName, TempDir, SupportDir, DataDir;
  std::string CmdLine, LogFile, GroupPolicySource, LauncherPath, SourceFolder;
  bool Silent = false;
  bool Updating = false;
  int ExitCode = 0;
  // Period of the watchdogs of worker commands after a cancel.
  unsigned WatchdogMs = 5000;
  // Set while a worker command runs (the progress display keeps refreshing
  // itself meanwhile).
  bool LongOperation = false;
};

// The text file that "Read from Text File" keeps open across statements.
struct TOpenTextFile {
  std::string Name;               // as the script named it; empty when none is open
  std::vector<std::string> Lines; // its lines, read when it was opened
  size_t Next = 0;                // the line the next read returns
  void Close() {
    Name.clear();
    Lines.clear();
    Next = 0;
  }
};

// State that statements share across the run.
struct TRunState {
  // Variables saved with the component state (names as first written).
  std::vector<std::string> Persisted;
  EPlatformMode Mode64 = EPlatformMode::Win32;
  // The component table (component commands, dialogs, selection files).
  TComponentTable Components;
  TRandomGenerator Random;
  int DownloadTimeout = 10;
  // The script ends after the statement that set it.
  bool Ended = false;
  // Dialogs: statement indices of the dialog shown last and of a modeless
  // dialog still open; the window of the modeless dialog shown (0: none).
  long CurrentDialog = -1, PreviousDialog = -1;
  intptr_t DialogWindow = 0;
  // Wizard Loop navigation: inside a loop, and the direction the last
  // dialog chose (+1 next, -1 back, 0 cancel).
  bool WizardLoop = false;
  int Direction = 1;
  TOpenTextFile TextFile;
  // The current web media block and the fetch settings of the run.
  TWebMediaBlock WebMedia;
};

class TRunContext {
public:
  TRunContext(const TScriptLists &script, TEngine &engine, TVariableContext &vars, ui::IUserInterface &ui,
              TMachine machine, const IInstallerQuery &installer, TSetupLog &log, TMessages &messages)
      : Script(script), Engine(engine), Vars(vars), Store(vars.Store()), Ui(ui), Machine(machine),
        Installer(installer), Log(log), Messages(messages) {}

  const TScriptLists &Script;
  TEngine &Engine;
  TVariableContext &Vars;
  TVariableManager &Store;
  ui::IUserInterface &Ui;
  TMachine Machine;
  const IInstallerQuery &Installer;
  TSetupLog &Log;
  TMessages &Messages;
  TRunState State;
  // The product title as the run knows it (TITLE before every statement).
  std::string Title;

  // The caption of engine message boxes.
  std::string Caption() const;
  // Selects the 64-bit mode for the engine and the machine's switches.
  void Set64BitMode(EPlatformMode mode);
  // Adds a variable to the persisted list once (names ignore case).
  void Persist(const std::string &name);
  // Statement parameter k (0: the id line).
  std::string Parameter(size_t statement, long k) const { return Script.Parameter(statement, k); }
  // The "Setup cancelled" handling after a long operation was cancelled:
  // the box (unless ABORTEDONERROR), then the end of the script when
  // ABORTONERROR is true (answers true), else ABORTEDONERROR := "TRUE" in
  // the given context.
  bool CancelledAfterLongOperation(const char *context);
};

} // namespace setuphost
