/*
 * Runs one setup script from start to finish. Run resets the run state, compiles the script, seeds
 * the variable store, runs the bootstrap and builds flow control. Unless the database is missing
 * or the single-instance marker cannot be taken, it then defines the initialization variables,
 * picks a language and applies overrides. Each statement is fetched from TFlowControl and
 * dispatched to a command, a plug-in or flow control. Before each statement, BeforeStatement
 * copies script-set variables such as SILENT, TITLE, LOGGED and LANGUAGE back into the engine, and
 * ExitScript releases what the run holds.
 */
#include "Setuphost/Interpreter.h"

#include <ctime>
#include <stdexcept>

#include "Setuphost/Names.h"
#include "Setuphost/Plugin.h"

namespace setuphost {

namespace {

std::string ChangeExtension(const std::string &path, const std::string &ext) {
  std::string name = FileNameOf(path);
  size_t dot = name.rfind('.');
  // Only the file name's last dot counts, so dots in folder names stay: "C:\x\db.msi" gives
  // "C:\x\db.msp", and "C:\a.b\db" gives "C:\a.b\db.msp".
  std::string base = dot == std::string::npos ? path : path.substr(0, path.size() - (name.size() - dot));
  return base + ext;
}

// "C:\src\setup.vsrc*40" -> file name without folder and extension, line.
void SplitSource(const std::string &source, std::string &file, long &line) {
  size_t star = source.rfind('*');
  std::string path = star == std::string::npos ? source : source.substr(0, star);
  line = star == std::string::npos ? 0 : ToInt32(source.substr(star + 1)).value_or(0);
  file = FileNameOf(path);
  size_t dot = file.rfind('.');
  if (dot != std::string::npos)
    file.erase(dot);
}

} // namespace

TInterpreter::TInterpreter(const TScriptLists &script, TEngine &engine, TVariableContext &vars,
                           ui::IUserInterface &ui, TMachine machine, const IInstallerQuery &installer,
                           TSetupLog &log)
    : Run_(script, engine, vars, ui, machine, installer, log, Messages) {}

void TInterpreter::Set64BitMode(const std::string &word) {
  if (auto mode = ParsePlatformMode(word))
    Run_.Set64BitMode(*mode);
}

RunOutcome TInterpreter::Run(const std::string &databasePath) {
  TRunContext &run = Run_;
  TVariableManager &store = run.Store;
  TVariableContext &vars = run.Vars;
  IFiles &files = run.Machine.Files;
  TSetupLog &log = run.Log;
  run.Log.Line("    <Variables>");
  // Every run starts from a fresh run state in Win32 mode.
  run.State = TRunState();
  Boot_.ClearPreviousBuild();
  run.Set64BitMode(EPlatformMode::Win32);
  run.Machine.Redirection.ResetViewFlag();
  log.Line("    </Variables>");

  log.Line("    <CompileScript>");
  vars.CompilerVariables = run.Script.CompilerVariables;
  Compile_ = Compile(run.Script, vars);
  // A failed compile ends the run before the store is cleared or anything is bootstrapped.
  if (!Compile_.Ok())
    return RunOutcome::CompileFailed;
  log.Line("    </CompileScript>");

  // The store is cleared only after compiling, then refilled with progress, cancel and tick
  // values.
  store.Clear();
  const std::string tick = std::to_string(TickCount());
  store.Put(var::ThProgress, "0");
  store.Put(var::ThMax, "100");
  store.Put(var::ThMin, "0");
  store.Put(var::ThProgressText, "");
  store.Put(var::ThFinished, "FALSE");
  store.Put(var::ThCancelled, "FALSE");
  store.Put(var::IsCancelled, "FALSE");
  store.Put(var::LastDelegateTick, tick);
  store.Put(var::LastActiveTick, tick);
  run.Title = run.Script.ProductTitle;
  const bool admin = run.Machine.Facts.IsAdministrator();
  vars.DefineVariable(var::TargetDir, Boot_.DefaultProductFolder(admin), context::PreInitialization);
  vars.DefineVariable(var::StartMenu, run.Title, context::PreInitialization);
  vars.DefineVariable(var::AllUsers, TruthText(admin), context::PreInitialization);

  log.Line("    <BootStrap>");
  Boot_.Run();
  log.Line("    </BootStrap>");

  Flow_.Build();

  // If neither the database nor a patch beside it exists, nothing runs, and no marker or
  // initialization variable is created.
  if (!files.FileExists(databasePath) && !files.FileExists(ChangeExtension(databasePath, ".msp")))
    return RunOutcome::NotRun;

  if (vars.CompilerVariable("#SINGLEINSTANCE#") == "TRUE") {
    // The marker says "running" only while a live process holds it: two
    // setups started at once cannot both take it, and one left by a setup
    // that was killed blocks nobody.
    auto marker = files.AcquireMarker(run.Engine.TempDir + Boot_.RevisionCode() + ".vlm");
    if (!marker)
      return RunOutcome::NotRun;
    Marker_ = *marker;
    termination::TrackMarker(Marker_);
  }

  log.Line("    <qrix>");
  DefineInitializationVariables();

  // Any resume entry for this product is removed from RunOnce, for both the current user and the
  // machine, before the script starts.
  const std::string resumeName = ResumeValueName(Boot_.ProductCode());
  run.Machine.Registry.DeleteValue(registry::Root::CurrentUser, key::RunOnce, resumeName,
                                   registry::KEY_WRITE);
  run.Machine.Registry.DeleteValue(registry::Root::LocalMachine, key::RunOnce, resumeName,
                                   registry::KEY_WRITE);

  // ChooseLanguage returns false only when the language dialog was cancelled.
  if (!ChooseLanguage()) {
    ExitScript();
    return RunOutcome::Cancelled;
  }

  // Overrides come as name/value pairs, and a trailing unpaired name is ignored. They are defined
  // after initialization and language, so they replace those values.
  for (size_t k = 0; k + 1 < vars.Overrides.size(); k += 2)
    vars.DefineVariable(vars.Overrides[k], vars.Overrides[k + 1], context::Override);

  // Statements.
  while (!run.State.Ended) {
    if (Flow_.AtEnd())
      break;
    // State is refreshed before the fetch, so variables changed by the previous statement take
    // effect now.
    BeforeStatement();
    const std::optional<size_t> fetched = Flow_.Fetch();
    // Nullopt means the wizard loop just ended; the loop checks AtEnd again without running a
    // statement.
    if (!fetched)
      continue;
    const size_t i = *fetched;
    if (run.Script.IsCommentedOut(i) || Flow_.Kind(i) == EStatement::Ignore)
      continue;
    if (termination::Requested()) {
      log.Line("    <Terminated>");
      ExitScript();
      return RunOutcome::Terminated;
    }
    Scratch_.clear();
    store.Read(var::IsCancelled, Scratch_);
    // ABORT mirrors the cancel flag as TRUE or FALSE and is written only when it changes.
    const char *abort = TruthText(IsTrue(Scratch_));
    if (!store.Holds(var::Abort, abort))
      vars.SetVariable(var::Abort, abort, context::CancelState);
    if (run.State.DialogWindow != 0) {
      std::string text = store.Get(var::ProgressText);
      int64_t progress = ToInt64(store.Get(var::Progress)).value_or(0);
      // Progress is pushed to the dialog only when its text or value has changed since the last
      // report.
      if (text != LastProgressText_ || progress != LastProgress_) {
        LastProgressText_ = text;
        LastProgress_ = progress;
        vars.ReportProgress(text, 0, 100, progress);
        run.Ui.ProcessMessages();
      }
    }
    Flow_.BeginStatement();
    try {
      Execute(i);
    } catch (const std::exception &e) {
      // ReportRuntimeError already calls ExitScript, so the run returns straight away.
      ReportRuntimeError(i, e.what());
      return RunOutcome::RuntimeError;
    }
  }
  ExitScript();
  // Setup started from removable media that is gone now cannot return to
  // its folder; start-up ends the process at once.
  if (!IsOnFixedDrive(files, run.Engine.ExeDir) && !files.DirectoryExists(run.Engine.ExeDir))
    return RunOutcome::MediaRemoved;
  return RunOutcome::Completed;
}

void TInterpreter::Execute(size_t i) {
  switch (Flow_.Kind(i)) {
  case EStatement::Other:
  case EStatement::Ignore:
    return; // any other command does nothing here
  case EStatement::Command:
    // Build stores a command spec for every statement it classifies as Command.
    RunCommand(Run_, *Flow_.Command(i), i);
    return;
  case EStatement::Plugin:
    ExecutePlugin(Run_, i);
    return;
  default:
    Flow_.Execute(i);
    return;
  }
}

void TInterpreter::DefineInitializationVariables() {
  TRunContext &run = Run_;
  TEngine &engine = run.Engine;
  auto def = [&](const char *name, const std::string &value) {
    run.Vars.DefineVariable(name, value, context::Initialization);
  };
  def(var::Timeout, "10");
  def(var::CompressCache, "TRUE");
  def("QRIX_DISABLE_ROLLBACK", "FALSE");
  def("QRIX_DISABLE_VISTA_RESTART_MANAGER", "FALSE");
  def("IISHOST", "localhost");
  // An OVERRIDECACHE value already in the store is kept.
  if (!run.Store.Exists(var::OverrideCache))
    def(var::OverrideCache, "");
  def(var::Logo, "");
  for (const char *name : {"SELECTED", var::WindowHandle, var::Progress})
    def(name, "0");
  def("EXEFILE", engine.ProgramPath);
  def("EXEDIR", engine.ExeDir);
  for (const char *name : {var::ProgressText, "PROGRESSMODE", "LASTERROR", "COPYWEBLOCK"})
    def(name, "");
  def(var::Abort, "FALSE");
  for (const char *name : {"LICENSE", "REBOOTCOMPUTER", "MINIMUM", "PERSONALIZED", "REPAIR", "REMOVE",
                           "ADVERTISE", var::AbortedOnError, "SAVEDATA"})
    def(name, "FALSE");
  for (const char *name : {"RUNAPP", "COMPLETE", "MODIFY", var::AbortOnError})
    def(name, "TRUE");
  // Windows 9x keeps the registered owner below Windows\CurrentVersion.
  const std::string ownerKey =
      run.Machine.Facts.Version().NtFamily ? key::WindowsNtCurrentVersion : key::WindowsCurrentVersion;
  IRegistry &registry = run.Machine.Registry;
  def("USERNAME",
      ReadRegistryString(registry, registry::Root::LocalMachine, ownerKey, "RegisteredOwner").value_or(""));
  def("USERCOMPANY",
      ReadRegistryString(registry, registry::Root::LocalMachine, ownerKey, "RegisteredOrganization")
          .value_or(""));
  def("WIZARD", "NEXT");
  def("VERSION", run.Script.ProductVersion);
  def(var::Silent, TruthText(engine.Silent));
  def(var::Logged, engine.LogFile);
  def(var::CmdLine, engine.CmdLine);
  def("REBOOTNOW", "OK");
  def("SFXPATH", FolderOf(engine.LauncherPath));
  def("SFXFILE", FileNameOf(engine.LauncherPath));
  def("GPOPATH", FolderOf(engine.GroupPolicySource));
  def("NEWLINE", "\r\n");
  def("ROOTDIR", engine.ExeDir);
  def("COMPANY", run.Script.Company);
  def(var::TempDir, engine.TempDir);
  def(var::SupportDir, engine.SupportDir);
  def("MSIFILE", engine.SupportDir + engine.BaseName + ".msi");
  def(var::Language, "");
  def(var::Title, run.Title);
  // -1 matches no time value, so the BeforeStatement call below writes DATE and TIME at once.
  LastClockSecond_ = -1;
  BeforeStatement(); // DATE and TIME
}

bool TInterpreter::ChooseLanguage() {
  TRunContext &run = Run_;
  IFiles &files = run.Machine.Files;
  const std::string support = run.Engine.SupportDir;
  std::string language;
  // Languages are offered only when the product's .mtx file exists; otherwise LANGUAGE is set
  // empty.
  if (files.FileExists(support + run.Title + ".mtx")) {
    std::vector<std::string> languages;
    // Each translations.<language> file in the support folder names one language. The map and
    // original files, and any name containing "shared", are skipped.
    for (const std::string &name : files.ListFiles(support, "translations.*")) {
      if (SameText(name, "translations.Map") || SameText(name, "translations.Original") ||
          FindText(name, "shared") != std::string::npos)
        continue;
      languages.push_back(name.substr(std::string("translations.").size()));
    }
    for (const std::string &l : languages)
      if (SameText(l, run.Script.DefaultLanguage))
        language = l;
    const bool maintenance = IsTrue(run.Store.Get(var::Maintenance));
    const bool patch = files.FileExists(support + run.Engine.BaseName + ".msp");
    // The dialog appears only when the script asks for it, outside maintenance and patching, and
    // never in a silent run, which keeps the matching default if there is one.
    if (!languages.empty() && run.Script.OfferLanguageDialog == "TRUE" && !maintenance && !patch) {
      std::string preselect = language.empty() ? run.Script.DefaultLanguage : language;
      // The user's own language, when listed, takes precedence over the default as the
      // preselection.
      for (const std::string &l : languages)
        if (SameText(l, run.Machine.Facts.UserLanguageName()))
          preselect = l;
      if (!run.Engine.Silent) {
        auto chosen = run.Ui.ChooseLanguage("Select Setup Language", languages, preselect);
        if (!chosen)
          return false;
        language = *chosen;
      }
    }
    // Maintenance and patch runs reuse the language on the first line of the cached .lan file.
    if (maintenance || patch) {
      auto lan = files.ReadFile(run.Store.Get(var::EngineCache) + run.Engine.BaseName + ".lan");
      if (lan) {
        auto lines = SplitLines(*lan);
        if (!lines.empty())
          language = lines[0];
      }
    }
  }
  run.Vars.SetVariable(var::Language, language, "Language");
  return true;
}

void TInterpreter::LoadTranslations(const std::string &language) {
  TRunContext &run = Run_;
  const std::string support = run.Engine.SupportDir;
  auto lines = [&](const std::string &path) {
    // A missing file reads as an empty list.
    return SplitLines(run.Machine.Files.ReadFile(path).ValueOr(""));
  };
  run.Vars.TranslationMap = lines(support + "translations.Map");
  run.Vars.TranslationText = lines(support + "translations." + language);
  run.Vars.TranslationOriginal = lines(support + "translations.Original");
  // The dialog of each entry; without the file no entry belongs to a dialog.
  run.Vars.TranslationDialogs = lines(support + run.Title + ".mtx");
  if (auto shared = run.Machine.Files.ReadFile(support + "shared.translations." + language))
    Messages.Load(*shared, language);
}

void TInterpreter::BeforeStatement() {
  TRunContext &run = Run_;
  TVariableManager &store = run.Store;
  TEngine &engine = run.Engine;
  // Window messages are processed whenever the next statement index is a multiple of 314, index 0
  // included.
  if (Flow_.NextIndex() % 314 == 0)
    run.Ui.ProcessMessages();
  // When the script changes LOGGED, the log moves to the new file's host path; an empty value
  // passes an empty path.
  if (!store.Holds(var::Logged, engine.LogFile)) {
    const std::string logged = store.Get(var::Logged);
    engine.LogFile = logged;
    run.Log.SetFile(logged.empty() ? std::string() : run.Machine.Files.ToHost(logged).ValueOr(std::string()));
  }
  Scratch_.clear();
  store.Read(var::Silent, Scratch_);
  // SILENT and TITLE are re-read before every statement, so the script can change them at any
  // point.
  engine.Silent = IsTrue(Scratch_);
  run.Vars.Silent = engine.Silent;
  run.Title.clear();
  store.Read(var::Title, run.Title);
  // A changed OVERRIDECACHE relocates the cache and reruns the bootstrap; an emptied one drops the
  // applied override.
  if (!store.Holds(var::OverrideCache, Cache_.AppliedOverride())) {
    const std::string target = store.Get(var::OverrideCache);
    if (!target.empty())
      Cache_.Relocate(target, [this] {
        // The product folder, start menu and all-users choice the user may
        // have made already stay as they are.
        Boot_.Run(false);
      });
    else
      Cache_.ClearAppliedOverride();
  }
  // Date and time change at most once a second.
  const std::time_t now = std::time(nullptr);
  if (now != LastClockSecond_) {
    LastClockSecond_ = now;
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[32], time[32];
    std::strftime(date, sizeof date, "%m/%d/%Y", &tm);
    std::strftime(time, sizeof time, "%I:%M:%S %p", &tm);
    store.Put(var::Date, date);
    store.Put(var::Time, time);
  }
  // Translations reload only when LANGUAGE changes to a non-empty value; clearing it keeps those
  // already loaded.
  if (!store.Holds(var::Language, LoadedLanguage_)) {
    const std::string language = store.Get(var::Language);
    if (!language.empty()) {
      LoadedLanguage_ = language;
      LoadTranslations(language);
    }
  }
  Cache_.Compute();
}

void TInterpreter::ReportRuntimeError(size_t i, const std::string &message) {
  TRunContext &run = Run_;
  std::string file;
  long line = 0;
  SplitSource(i < run.Script.Sources.size() ? run.Script.Sources[i] : std::string(), file, line);
  LastError_ = Messages[Msg::RuntimeError] + "\r\n\r\nSource File: " + file +
               "\r\nLine Number: " + std::to_string(line + 1) + "\r\n\r\n" + message;
  if (!run.Engine.Silent)
    run.Ui.MessageBox(run.Caption(), LastError_, ui::Icon::Error, 0);
  run.Log.Line("    <RuntimeError>" + NewlineToText(LastError_) + "</RuntimeError>");
  // A run stopped by an error must not look like a successful one.
  if (run.Engine.ExitCode == 0)
    run.Engine.ExitCode = 1;
  ExitScript();
}

void TInterpreter::ExitScript() {
  TRunContext &run = Run_;
  run.Log.Line("    </qrix>");
  run.Log.Line("    <ExitScript>");
  // Marker_ is reset after release, so a later ExitScript does not release it again.
  if (Marker_) {
    Marker_->Release();
    termination::UntrackMarker(Marker_);
    Marker_.reset();
  }
  run.State.TextFile.Close();
  // A negative PreviousDialog means no dialog is open.
  if (run.State.PreviousDialog >= 0)
    run.Ui.CloseDialog(run.State.PreviousDialog);
  run.State.PreviousDialog = -1;
  run.Log.Line("    </ExitScript>");
}

} // namespace setuphost
