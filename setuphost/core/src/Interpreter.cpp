#include "Setuphost/Interpreter.h"

#include <ctime>
#include <stdexcept>
#include <unordered_map>

#include "Setuphost/ScriptThread.h"

namespace setuphost {

namespace {

const char *const IdentCacheKey = "SOFTWARE\\Tarnhold\\Velmora\\Ident.Cache\\";
const char *const RunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\";

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '\\')
    s += '\\';
  return s;
}

std::string ChangeExtension(const std::string &path, const std::string &ext) {
  std::string name = FileNameOf(path);
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? path : path.substr(0, path.size() - (name.size() - dot));
  return base + ext;
}

// The value below RunOnce that resumes a product's setup after a reboot:
// the eight characters after the opening brace of its product code.
std::string ResumeValueName(const std::string &productCode) {
  return productCode.size() >= 9 ? productCode.substr(1, 8) : productCode;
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
                           ui::IUserInterface &ui, IMachine &machine, const IInstallerQuery &installer,
                           TSetupLog &log)
    : Script_(script), Engine_(engine), Vars_(vars), Store_(vars.Store()), Ui_(ui), Machine_(machine),
      Installer_(installer), Log_(log) {}

void TInterpreter::Set(const std::string &name, const std::string &value, const char *context) {
  Vars_.SetVariable(name, value, context);
}

std::string TInterpreter::Caption() const {
  if (IsTrue(Store_.Get("QRIXLOGO")))
    return Title_;
  return Messages.Caption(Title_);
}

void TInterpreter::Set64BitMode(const std::string &word) {
  Mode64_ = word;
  Machine_.Set64BitMode(word);
}

void TInterpreter::BuildBlocks() {
  const size_t n = Script_.StatementCount();
  static const std::pair<const char *, Cmd> names[] = {
      {"If", Cmd::If},
      {"Else If", Cmd::ElseIf},
      {"Else", Cmd::Else},
      {"End", Cmd::End},
      {"Wizard Loop", Cmd::WizardLoop},
      {"GoTo Label", Cmd::GoTo},
      {"Label", Cmd::Label},
      {"Comment", Cmd::NoOp},
      {"Code Folding Region", Cmd::NoOp},
      {"Compiler Variable End", Cmd::NoOp},
      {"Ignore", Cmd::Ignore},
      {"Terminate Install", Cmd::TerminateInstall},
      {"Terminate with Exit Code", Cmd::TerminateWithExitCode},
      {"Reboot Computer", Cmd::RebootComputer},
      {"Reboot and Resume", Cmd::RebootAndResume},
      {"Set Variable", Cmd::SetVariable},
      {"Localization Variable", Cmd::LocalizationVariable},
      {"Evaluate Expression", Cmd::EvaluateExpression},
      {"Mathematics", Cmd::Mathematics},
      {"Display Dialog", Cmd::DisplayDialog},
      {"Hide Dialog", Cmd::HideDialog}};
  // One look-up per statement: command names first, then the plug-in
  // commands (a plug-in cannot take over a command name).
  std::unordered_map<std::string_view, Cmd> codes;
  for (const std::string &plugin : Script_.Plugins)
    codes[plugin] = Cmd::Plugin;
  for (const auto &entry : names)
    codes[entry.first] = entry.second;
  Codes_.assign(n, Cmd::Other);
  for (size_t i = 0; i < n; ++i) {
    auto it = codes.find(Script_.Commands[i]);
    if (it != codes.end())
      Codes_[i] = it->second;
  }
  NextBranch_.assign(n, n);
  BlockEnd_.assign(n, n);
  // Open blocks with the positions of their members (If, Else If, Else).
  std::vector<std::vector<size_t>> open;
  for (size_t i = 0; i < n; ++i) {
    if (Script_.IsCommentedOut(i))
      continue;
    const std::string &c = Script_.Commands[i];
    if (c == "If" || c == "Wizard Loop") {
      open.push_back({i});
    } else if ((c == "Else" || c == "Else If") && !open.empty()) {
      NextBranch_[open.back().back()] = i;
      open.back().push_back(i);
    } else if (c == "End" && !open.empty()) {
      NextBranch_[open.back().back()] = i;
      for (size_t member : open.back())
        BlockEnd_[member] = i;
      BlockEnd_[i] = open.back().front(); // an End points back to its opener
      open.pop_back();
    }
  }
}

size_t TInterpreter::NextBranch(size_t i) const {
  return i < NextBranch_.size() ? NextBranch_[i] : Script_.StatementCount();
}
size_t TInterpreter::BlockEnd(size_t i) const {
  return i < BlockEnd_.size() ? BlockEnd_[i] : Script_.StatementCount();
}

RunOutcome TInterpreter::Run(const std::string &databasePath) {
  const size_t n = Script_.StatementCount();
  Log_.Line("    <Variables>");
  Next_ = 0;
  Taken_ = 0;
  Ended_ = false;
  WizardLoop_ = false;
  Resume_ = false;
  Labels_.clear();
  Persisted_.clear();
  ShortcutList_.clear();
  Set64BitMode("Win32");
  Machine_.ResetViewFlag();
  CurrentDialog_ = PreviousDialog_ = -1;
  DialogWindow_ = 0;
  Log_.Line("    </Variables>");

  Log_.Line("    <CompileScript>");
  Vars_.CompilerVariables = Script_.CompilerVariables;
  Compile_ = Compile(Script_, Vars_);
  if (!Compile_.Ok())
    return RunOutcome::CompileFailed;
  Log_.Line("    </CompileScript>");

  Store_.Clear();
  const std::string tick = std::to_string(TickCount());
  Store_.Put("QRIX_thProgress", "0");
  Store_.Put("QRIX_thMax", "100");
  Store_.Put("QRIX_thMin", "0");
  Store_.Put("QRIX_thProgressText", "");
  Store_.Put("QRIX_thFinished", "FALSE");
  Store_.Put("QRIX_thCancelled", "FALSE");
  Store_.Put("QRIX_IsCancelled", "FALSE");
  Store_.Put("QRIX_LastDelegateTick", tick);
  Store_.Put("QRIX_LastActiveTick", tick);
  Title_ = Script_.ProductTitle;
  const bool admin = Machine_.IsAdministrator();
  Vars_.DefineVariable("TARGETDIR", DefaultProductFolder(admin), "Pre-Initialization");
  Vars_.DefineVariable("STARTMENU", Title_, "Pre-Initialization");
  Vars_.DefineVariable("ALLUSERS", TruthText(admin), "Pre-Initialization");

  Log_.Line("    <BootStrap>");
  Bootstrap();
  Log_.Line("    </BootStrap>");

  for (size_t i = 0; i < n; ++i)
    if (IsCommand(i, "Label") && !Script_.IsCommentedOut(i))
      Labels_.emplace_back(UpperCase(P(i, 1)), i);
  BuildBlocks();

  if (!Machine_.FileExists(databasePath) && !Machine_.FileExists(ChangeExtension(databasePath, ".msp")))
    return RunOutcome::NotRun;

  if (Vars_.CompilerVariable("#SINGLEINSTANCE#") == "TRUE") {
    // The marker says "running" only while a live process holds it: two
    // setups started at once cannot both take it, and one left by a setup
    // that was killed blocks nobody.
    bool heldElsewhere = false;
    Marker_ = Machine_.AcquireMarker(Engine_.TempDir + RevisionCode_ + ".vlm", heldElsewhere);
    if (!Marker_)
      return RunOutcome::NotRun;
    termination::TrackMarker(Marker_);
  }

  Log_.Line("    <qrix>");
  DefineInitializationVariables();

  const std::string resumeName = ResumeValueName(ProductCode_);
  Machine_.DeleteRegistryValue(RegRoot::CurrentUser, RunOnceKey, resumeName);
  Machine_.DeleteRegistryValue(RegRoot::LocalMachine, RunOnceKey, resumeName);

  if (!ChooseLanguage()) {
    ExitScript();
    return RunOutcome::Cancelled;
  }

  for (size_t k = 0; k + 1 < Vars_.Overrides.size(); k += 2)
    Vars_.DefineVariable(Vars_.Overrides[k], Vars_.Overrides[k + 1], "Inject Override Command Line");

  // Statements.
  while (!Ended_) {
    if (!WizardLoop_ && Next_ >= n)
      break;
    BeforeStatement();
    size_t i;
    if (WizardLoop_) {
      const size_t end = BlockEnd(WizardStart_);
      if (Direction_ == 0) {
        WizardLoop_ = false;
        Resume_ = true;
        Next_ = end;
        continue;
      }
      size_t pos = WizardPos_;
      bool found = false;
      for (;;) {
        if ((Direction_ < 0 && pos == 0) || pos + 1 > n)
          break;
        pos = Direction_ > 0 ? pos + 1 : pos - 1;
        if (pos >= n || pos == end || pos == WizardStart_)
          break;
        if (Script_.IsCommentedOut(pos))
          continue;
        if (IsCommand(pos, "Display Dialog")) {
          found = true;
          break;
        }
      }
      if (!found) {
        WizardLoop_ = false;
        Next_ = end + 1;
        continue;
      }
      WizardPos_ = pos;
      i = pos;
    } else {
      i = Next_++;
    }
    if (Script_.IsCommentedOut(i) || Codes_[i] == Cmd::Ignore)
      continue;
    if (termination::Requested()) {
      Log_.Line("    <Terminated>");
      ExitScript();
      return RunOutcome::Terminated;
    }
    Scratch_.clear();
    Store_.Read("QRIX_IsCancelled", Scratch_);
    const char *abort = TruthText(IsTrue(Scratch_));
    if (!Store_.Holds("ABORT", abort))
      Vars_.SetVariable("ABORT", abort, "Cancel State");
    if (DialogWindow_ != 0) {
      std::string text = Store_.Get("PROGRESSTEXT");
      int64_t progress = ToInt64(Store_.Get("PROGRESS")).value_or(0);
      if (text != LastProgressText_ || progress != LastProgress_) {
        LastProgressText_ = text;
        LastProgress_ = progress;
        Vars_.ReportProgress(text, 0, 100, progress);
        Ui_.ProcessMessages();
      }
    }
    Resumed_ = Resume_;
    Resume_ = false;
    try {
      Execute(i);
    } catch (const std::exception &e) {
      ReportRuntimeError(i, e.what());
      return RunOutcome::RuntimeError;
    }
  }
  ExitScript();
  // Setup started from removable media that is gone now cannot return to
  // its folder; start-up ends the process at once.
  if (!Machine_.IsOnFixedDrive(Engine_.ExeDir) && !Machine_.DirectoryExists(Engine_.ExeDir))
    return RunOutcome::MediaRemoved;
  return RunOutcome::Completed;
}

std::string TInterpreter::DefaultProductFolder(bool admin) const {
  // Below Program Files for an administrator, else beside the user's documents.
  if (admin)
    return Machine_.ProgramFilesFolder() + Title_ + "\\";
  const std::string docs = Machine_.DocumentsFolder();
  return FolderOf(docs.substr(0, docs.empty() ? 0 : docs.size() - 1)) + Title_ + "\\";
}

void TInterpreter::Bootstrap(bool resetDefaults) {
  ProductCode_ = Script_.ProductCode;
  RevisionCode_ = Script_.RevisionCode;
  const std::string instance = Engine_.ExeDir + "instance.dat";
  HasInstanceFile_ = false;
  if (Machine_.FileExists(instance)) {
    HasInstanceFile_ = true;
    // Three short lines are all it can hold; what follows them is not read.
    std::vector<std::string> lines = SplitLines(Machine_.ReadFileHead(instance, 64 * 1024).value_or(""));
    if (lines.size() > 0)
      ProductCode_ = lines[0];
    if (lines.size() > 1)
      RevisionCode_ = lines[1];
    if (lines.size() > 2)
      Title_ = lines[2];
  }
  Set("PRODUCTCODE", ProductCode_, "Bootstrap");
  Set("REVISIONCODE", RevisionCode_, "Bootstrap");
  CacheValid_ = false;
  ComputeEngineCache();
  Set("DATADIR", Script_.MediaMode == 2 ? Store_.Get("ENGINECACHE") : Engine_.ExeDir + "data\\", "Bootstrap");

  bool needsUpgrade = false, installed = false;
  try {
    installed = Installer_.ProductState(ProductCode_) == 5;
    needsUpgrade = installed && Installer_.ProductRevision(ProductCode_) != RevisionCode_;
  } catch (...) {
    installed = needsUpgrade = false;
  }
  const bool maintenance = !needsUpgrade && installed;
  Set("NEEDSUPGRADE", TruthText(needsUpgrade), "Bootstrap");
  Set("MAINTENANCE", TruthText(maintenance), "Bootstrap");
  if (!maintenance && resetDefaults) {
    const bool admin = Machine_.IsAdministrator();
    Set("TARGETDIR", DefaultProductFolder(admin), "Bootstrap");
    Set("STARTMENU", Title_, "Bootstrap");
    Set("ALLUSERS", TruthText(admin), "Bootstrap");
  }
  // Bootstrapping again (the engine cache moved) keeps what the first pass
  // took from the previous build and the choices made since.
  if (resetDefaults)
    LoadPreviousBuild(needsUpgrade);
  Set("NEWINSTANCE", TruthText(!HasInstanceFile_ && (maintenance || needsUpgrade)), "Bootstrap");
}

void TInterpreter::LoadPreviousBuild(bool needsUpgrade) {
  PreviousDataFile_.clear();
  PreviousDataFolder_.clear();
  PreviousSelection_ = TSelectionFile();
  // The installer cache of the build registered for this product.
  std::optional<std::string> folder =
      Machine_.ReadRegistryString(RegRoot::LocalMachine, IdentCacheKey + ProductCode_, "");
  if (!folder || folder->empty())
    folder = Machine_.ReadRegistryString(RegRoot::CurrentUser, IdentCacheKey + ProductCode_, "");
  if (!folder || folder->empty() || !Machine_.DirectoryExists(WithSlash(*folder)))
    return;
  const std::string dir = WithSlash(*folder);
  // Its selection file: the only data file there, or else the first one
  // that has the rest of a cached build beside it.
  std::vector<std::string> candidates;
  for (const std::string &name : Machine_.ListFiles(dir, "*.dat"))
    if (!SameText(name, "instance.dat"))
      candidates.push_back(name);
  std::string chosen;
  if (candidates.size() == 1) {
    chosen = candidates[0];
  } else {
    for (const std::string &name : candidates) {
      const std::string base = dir + name.substr(0, name.size() - 4);
      bool complete = true;
      for (const char *ext : {".exe", ".res", ".msi", ".par"})
        complete = complete && Machine_.FileExists(base + ext);
      if (complete) {
        chosen = name;
        break;
      }
    }
  }
  if (chosen.empty())
    return;
  PreviousDataFile_ = dir + chosen;
  const std::string base = dir + chosen.substr(0, chosen.size() - 4);
  if (auto shortcuts = Machine_.ReadFile(base + ".lnk"))
    ShortcutList_ = SplitLines(*shortcuts);

  // An upgrade takes the old build's choices over when the script asks so.
  if (!needsUpgrade || Vars_.CompilerVariable("#LOADOLDDATA#") != "TRUE")
    return;
  auto text = Machine_.ReadFile(PreviousDataFile_);
  if (!text)
    return;
  PreviousSelection_ = ParseSelectionFile(*text);
  // The component sections wait for the component table; the old sizes are
  // never used (the new build's sizes stay).
  const TSelectionFile &f = PreviousSelection_;
  static const char *const headNames[] = {"TARGETDIR", "ALLUSERS", "STARTMENU"};
  for (size_t k = 0; k < 3 && k < f.Head.size(); ++k)
    Vars_.DefineVariable(headNames[k], f.Head[k], "LoadComponents");
  if (f.Head.size() > 3)
    PreviousDataFolder_ = f.Head[3];
  for (size_t k = 0; k < f.Pairs.size(); ++k) {
    const auto &[name, value] = f.Pairs[k];
    if (SameText(name, "QRIX64WOW")) {
      // a damaged mode word leaves the mode as it is
      const std::string mode = Canonical64BitMode(value);
      if (!mode.empty())
        Set64BitMode(mode);
      // the pair after the mode is a plain value, not a persisted variable
      if (++k < f.Pairs.size())
        Vars_.DefineVariable(f.Pairs[k].first, f.Pairs[k].second, "LoadComponents");
      continue;
    }
    if (name.empty())
      continue;
    Persist(name);
    Vars_.DefineVariable(name, value, "LoadComponents");
  }
}

void TInterpreter::Persist(const std::string &name) {
  for (const std::string &p : Persisted_)
    if (SameText(p, name))
      return;
  Persisted_.push_back(name);
}

void TInterpreter::ComputeEngineCache() {
  // The root is looked up again only when one of its inputs changed.
  if (CacheValid_ && Store_.Holds("OVERRIDECACHE", CachedOverride_) &&
      Store_.Holds("PRODUCTCODE", CachedProduct_) && Store_.Holds("REVISIONCODE", CachedRevision_) &&
      Store_.Holds("ALLUSERS", CachedAllUsers_)) {
    if (!Store_.Holds("ENGINECACHE", CacheRoot_))
      Store_.Put("ENGINECACHE", CacheRoot_);
    if (!Store_.Holds("UNINSTALLLINK", CacheKey_))
      Store_.Put("UNINSTALLLINK", CacheKey_);
    return;
  }
  const std::string overrideCache = Store_.Get("OVERRIDECACHE");
  const std::string productCode = Store_.Get("PRODUCTCODE");
  const std::string revision = Store_.Get("REVISIONCODE");
  const std::string allUsers = Store_.Get("ALLUSERS");
  CachedOverride_ = overrideCache;
  CachedProduct_ = productCode;
  CachedRevision_ = revision;
  CachedAllUsers_ = allUsers;
  CacheValid_ = true;
  {
    std::string root;
    if (!overrideCache.empty()) {
      root = WithSlash(overrideCache);
    } else {
      std::optional<std::string> known =
          Machine_.ReadRegistryString(RegRoot::LocalMachine, IdentCacheKey + productCode, "");
      if (!known)
        known = Machine_.ReadRegistryString(RegRoot::CurrentUser, IdentCacheKey + productCode, "");
      if (known) {
        std::string path = *known;
        while (!path.empty() && path.back() == '\\')
          path.pop_back();
        if (!path.empty() && SameText(FileNameOf(path), revision))
          root = FolderOf(path);
      }
      if (root.empty())
        root = IsTrue(allUsers) ? Machine_.CommonAppDataFolder() : Machine_.LocalAppDataFolder();
    }
    CacheRoot_ = WithSlash(root) + revision + "\\";
  }
  CacheKey_ = CacheRoot_ + FileNameOf(Engine_.ProgramPath); // the uninstall link
  Store_.Put("ENGINECACHE", CacheRoot_);
  Store_.Put("UNINSTALLLINK", CacheKey_);
}

void TInterpreter::RelocateEngineCache(const std::string &target) {
  const std::string folder = WithSlash(target);
  const std::string revision = Store_.Get("REVISIONCODE");
  // The cache as it is now, from the root that applied before the change.
  const std::string old = CacheValid_ ? CacheRoot_ : Store_.Get("ENGINECACHE");
  const std::string moved = folder + revision + "\\";
  bool ok = true;
  if (!old.empty() && !SameText(old, moved) && Machine_.DirectoryExists(old))
    ok = Machine_.MoveFolder(old, moved);
  if (!ok) {
    Vars_.SetVariable("OVERRIDECACHE", "", "Failed Cache Override");
    AppliedOverride_.clear();
    CacheValid_ = false;
    return;
  }
  const std::string previousOverride = AppliedOverride_;
  Vars_.SetVariable("OVERRIDECACHE", folder, "Inject Override Command Line");
  AppliedOverride_ = folder;
  // The product folder, start menu and all-users choice the user may have
  // made already stay as they are.
  Bootstrap(false);
  // Remove the folders the move left empty, deepest first: the old cache
  // folder and the root of an earlier relocation (never a system folder).
  if (Machine_.DirectoryExists(old))
    Machine_.RemoveEmptyFolder(old);
  if (!previousOverride.empty() && !SameText(previousOverride, folder) &&
      Machine_.DirectoryExists(previousOverride))
    Machine_.RemoveEmptyFolder(previousOverride);
}

void TInterpreter::DefineInitializationVariables() {
  auto def = [&](const char *name, const std::string &value) {
    Vars_.DefineVariable(name, value, "Initialization");
  };
  def("QRIX_TIMEOUT", "10");
  def("QRIX_COMPRESS_INSTALLER_CACHE", "TRUE");
  def("QRIX_DISABLE_ROLLBACK", "FALSE");
  def("QRIX_DISABLE_VISTA_RESTART_MANAGER", "FALSE");
  def("IISHOST", "localhost");
  if (!Store_.Exists("OVERRIDECACHE"))
    def("OVERRIDECACHE", "");
  def("QRIXLOGO", "");
  for (const char *name : {"SELECTED", "WINDOWHANDLE", "PROGRESS"})
    def(name, "0");
  def("EXEFILE", Engine_.ProgramPath);
  def("EXEDIR", Engine_.ExeDir);
  for (const char *name : {"PROGRESSTEXT", "PROGRESSMODE", "LASTERROR", "COPYWEBLOCK"})
    def(name, "");
  def("ABORT", "FALSE");
  for (const char *name : {"LICENSE", "REBOOTCOMPUTER", "MINIMUM", "PERSONALIZED", "REPAIR", "REMOVE",
                           "ADVERTISE", "ABORTEDONERROR", "SAVEDATA"})
    def(name, "FALSE");
  for (const char *name : {"RUNAPP", "COMPLETE", "MODIFY", "ABORTONERROR"})
    def(name, "TRUE");
  const std::string ntKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
  def("USERNAME", Machine_.ReadRegistryString(RegRoot::LocalMachine, ntKey, "RegisteredOwner").value_or(""));
  def("USERCOMPANY",
      Machine_.ReadRegistryString(RegRoot::LocalMachine, ntKey, "RegisteredOrganization").value_or(""));
  def("WIZARD", "NEXT");
  def("VERSION", Script_.ProductVersion);
  def("SILENT", TruthText(Engine_.Silent));
  def("LOGGED", Engine_.LogFile);
  def("CMDLINE", Engine_.CmdLine);
  def("REBOOTNOW", "OK");
  def("SFXPATH", FolderOf(Engine_.LauncherPath));
  def("SFXFILE", FileNameOf(Engine_.LauncherPath));
  def("GPOPATH", FolderOf(Engine_.GroupPolicySource));
  def("NEWLINE", "\r\n");
  def("ROOTDIR", Engine_.ExeDir);
  def("COMPANY", Script_.Company);
  def("TEMPDIR", Engine_.TempDir);
  def("SUPPORTDIR", Engine_.SupportDir);
  def("MSIFILE", Engine_.SupportDir + Engine_.BaseName + ".msi");
  def("LANGUAGE", "");
  def("TITLE", Title_);
  LastClockSecond_ = -1;
  BeforeStatement(); // DATE and TIME
}

bool TInterpreter::ChooseLanguage() {
  const std::string support = Engine_.SupportDir;
  std::string language;
  if (Machine_.FileExists(support + Title_ + ".mtx")) {
    std::vector<std::string> languages;
    for (const std::string &name : Machine_.ListFiles(support, "translations.*")) {
      if (SameText(name, "translations.Map") || SameText(name, "translations.Original") ||
          FindText(name, "shared") != std::string::npos)
        continue;
      languages.push_back(name.substr(std::string("translations.").size()));
    }
    for (const std::string &l : languages)
      if (SameText(l, Script_.DefaultLanguage))
        language = l;
    const bool maintenance = IsTrue(Store_.Get("MAINTENANCE"));
    const bool patch = Machine_.FileExists(support + Engine_.BaseName + ".msp");
    if (!languages.empty() && Script_.OfferLanguageDialog == "TRUE" && !maintenance && !patch) {
      std::string preselect = language.empty() ? Script_.DefaultLanguage : language;
      for (const std::string &l : languages)
        if (SameText(l, Machine_.UserLanguageName()))
          preselect = l;
      if (!Engine_.Silent) {
        auto chosen = Ui_.ChooseLanguage("Select Setup Language", languages, preselect);
        if (!chosen)
          return false;
        language = *chosen;
      }
    }
    if (maintenance || patch) {
      auto lan = Machine_.ReadFile(Store_.Get("ENGINECACHE") + Engine_.BaseName + ".lan");
      if (lan) {
        auto lines = SplitLines(*lan);
        if (!lines.empty())
          language = lines[0];
      }
    }
  }
  Set("LANGUAGE", language, "Language");
  return true;
}

void TInterpreter::LoadTranslations(const std::string &language) {
  const std::string support = Engine_.SupportDir;
  auto lines = [&](const std::string &path) { return SplitLines(Machine_.ReadFile(path).value_or("")); };
  Vars_.TranslationMap = lines(support + "translations.Map");
  Vars_.TranslationText = lines(support + "translations." + language);
  Vars_.TranslationOriginal = lines(support + "translations.Original");
  // The dialog of each entry; without the file no entry belongs to a dialog.
  Vars_.TranslationDialogs = lines(support + Title_ + ".mtx");
  if (auto shared = Machine_.ReadFile(support + "shared.translations." + language))
    Messages.Load(*shared, language);
}

void TInterpreter::BeforeStatement() {
  if (Next_ % 314 == 0)
    Ui_.ProcessMessages();
  if (!Store_.Holds("LOGGED", Engine_.LogFile)) {
    const std::string logged = Store_.Get("LOGGED");
    Engine_.LogFile = logged;
    Log_.SetFile(logged.empty() ? std::string() : Machine_.ToHost(logged));
  }
  Scratch_.clear();
  Store_.Read("SILENT", Scratch_);
  Engine_.Silent = IsTrue(Scratch_);
  Vars_.Silent = Engine_.Silent;
  Title_.clear();
  Store_.Read("TITLE", Title_);
  if (!Store_.Holds("OVERRIDECACHE", AppliedOverride_)) {
    const std::string target = Store_.Get("OVERRIDECACHE");
    if (!target.empty())
      RelocateEngineCache(target);
    else
      AppliedOverride_.clear();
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
    Store_.Put("DATE", date);
    Store_.Put("TIME", time);
  }
  if (!Store_.Holds("LANGUAGE", LoadedLanguage_)) {
    const std::string language = Store_.Get("LANGUAGE");
    if (!language.empty()) {
      LoadedLanguage_ = language;
      LoadTranslations(language);
    }
  }
  ComputeEngineCache();
}

void TInterpreter::ReportRuntimeError(size_t i, const std::string &message) {
  std::string file;
  long line = 0;
  SplitSource(i < Script_.Sources.size() ? Script_.Sources[i] : std::string(), file, line);
  LastError_ = Messages[Msg::RuntimeError] + "\r\n\r\nSource File: " + file +
               "\r\nLine Number: " + std::to_string(line + 1) + "\r\n\r\n" + message;
  if (!Engine_.Silent)
    Ui_.MessageBox(Caption(), LastError_, ui::Icon::Error, 0);
  Log_.Line("    <RuntimeError>" + NewlineToText(LastError_) + "</RuntimeError>");
  // A run stopped by an error must not look like a successful one.
  if (Engine_.ExitCode == 0)
    Engine_.ExitCode = 1;
  ExitScript();
}

void TInterpreter::ExitScript() {
  Log_.Line("    </qrix>");
  Log_.Line("    <ExitScript>");
  if (Marker_) {
    Marker_->Release();
    termination::UntrackMarker(Marker_);
    Marker_.reset();
  }
  if (PreviousDialog_ >= 0)
    Ui_.CloseDialog(PreviousDialog_);
  PreviousDialog_ = -1;
  Log_.Line("    </ExitScript>");
}

bool TInterpreter::StatementIsDialogSkipped(size_t i) const {
  const std::string p4 = P(i, 4);
  if (p4.empty())
    return false;
  return IsTrue(Store_.Get(VariableName(p4))) == IsTrue(P(i, 6));
}

void TInterpreter::ExecuteDisplayDialog(size_t i, bool inWizardLoop) {
  if (StatementIsDialogSkipped(i))
    return;
  CurrentDialog_ = long(i);
  if (PreviousDialog_ >= 0 && PreviousDialog_ != CurrentDialog_)
    Ui_.CloseDialog(PreviousDialog_);
  PreviousDialog_ = -1;
  const bool modal = inWizardLoop || IsTrue(P(i, 3));
  ui::DialogResult r = Ui_.ShowDialog(P(i, 1), long(i), modal);
  if (inWizardLoop) {
    PreviousDialog_ = long(i);
  } else if (modal) {
    DialogWindow_ = 0;
    Set("WINDOWHANDLE", "0", "Display Dialog");
  } else {
    DialogWindow_ = r.Window;
    PreviousDialog_ = long(i);
    Set("WINDOWHANDLE", std::to_string(r.Window), "Display Dialog");
    r.Code = 0;
  }
  const std::string target = P(i, 2);
  if (!target.empty()) {
    const std::string name = UpperCase(target);
    Vars_.Declare(name);
    std::string value;
    switch (r.Code) {
    case 0:
      value = "NOTMODAL";
      break;
    case 2:
      value = "CANCEL";
      break;
    case 6:
      value = "NEXT";
      break;
    case 7:
      value = "BACK";
      break;
    case 8:
      value = UpperCase(r.Text);
      break;
    default:
      value = std::to_string(r.Code);
    }
    Set(name, value, "Display Dialog");
  }
  if (inWizardLoop) {
    if (r.Code == 6)
      Direction_ = 1;
    else if (r.Code == 7)
      Direction_ = -1;
    else if (r.Code == 2)
      Direction_ = 0;
  }
}

bool TInterpreter::ExecuteFlowControl(size_t i) {
  const Cmd code = Codes_[i];
  const size_t n = Script_.StatementCount();
  auto evaluate = [&]() {
    TCondition cond{P(i, 1), P(i, 2), P(i, 3), P(i, 4)};
    if (!Store_.Get("LANGUAGE").empty()) {
      cond.Variable = Vars_.Translate(Script_.Ids[i], 1, cond.Variable);
      cond.Value = Vars_.Translate(Script_.Ids[i], 2, cond.Value);
    }
    return EvaluateCondition(cond, Vars_);
  };
  auto skipFalse = [&]() {
    size_t j = NextBranch(i);
    if (j >= n) {
      Next_ = n;
      return;
    }
    const std::string &cj = Script_.Commands[j];
    if (cj == "Else") {
      ++Taken_;
      Next_ = j + 1;
    } else if (cj == "Else If") {
      Next_ = j;
      Resume_ = true;
      return;
    } else {
      Next_ = j + 1;
    }
  };
  auto endBranch = [&]() {
    size_t end = BlockEnd(i);
    Next_ = end >= n ? n : end + 1;
    if (Taken_ > 0)
      --Taken_;
  };
  if (code == Cmd::If || code == Cmd::ElseIf) {
    // An Else If reached from a running branch ends that branch.
    if (code == Cmd::ElseIf && Taken_ > 0 && !Resumed_) {
      endBranch();
      return true;
    }
    if (evaluate())
      ++Taken_;
    else
      skipFalse();
    return true;
  }
  if (code == Cmd::Else) {
    endBranch();
    return true;
  }
  if (code == Cmd::End) {
    const size_t opener = BlockEnd(i);
    if (!Resumed_ && opener < n && Script_.Commands[opener] == "If" && Taken_ > 0)
      --Taken_;
    return true;
  }
  if (code == Cmd::WizardLoop) {
    WizardLoop_ = true;
    Direction_ = 1;
    WizardStart_ = WizardPos_ = i;
    return true;
  }
  if (code == Cmd::GoTo) {
    const std::string name = UpperCase(P(i, 1));
    for (const auto &label : Labels_)
      if (label.first == name) {
        Next_ = label.second;
        Taken_ = 0;
        Resume_ = false;
        WizardLoop_ = false;
        Direction_ = 1;
        return true;
      }
    throw ScriptError("LABEL undefined: " + P(i, 1));
  }
  if (code == Cmd::Label || code == Cmd::NoOp)
    return true;
  if (code == Cmd::TerminateInstall) {
    Ended_ = true;
    return true;
  }
  if (code == Cmd::TerminateWithExitCode) {
    const std::string text = Vars_.Expand(P(i, 1));
    auto code = ToInt32(text);
    if (!code)
      throw ScriptError("'" + text + "' is not a valid integer value");
    Engine_.ExitCode = *code;
    Ended_ = true;
    return true;
  }
  if (code == Cmd::RebootComputer) {
    Machine_.RequestReboot();
    Ended_ = true;
    return true;
  }
  if (code == Cmd::RebootAndResume) {
    WriteResumeEntry();
    Machine_.RequestReboot();
    Ended_ = true;
    return true;
  }
  return false;
}

void TInterpreter::WriteResumeEntry() {
  const RegRoot root = IsTrue(Store_.Get("ALLUSERS")) ? RegRoot::LocalMachine : RegRoot::CurrentUser;
  const std::string name = ResumeValueName(Store_.Get("PRODUCTCODE"));
  std::string data = Engine_.LauncherPath.empty() ? Engine_.ProgramPath : Engine_.LauncherPath;
  if (!Engine_.CmdLine.empty())
    data += " " + Engine_.CmdLine;
  Machine_.WriteRegistryString(root, RunOnceKey, name, data);
}

void TInterpreter::Execute(size_t i) {
  const Cmd code = Codes_[i];
  if (code == Cmd::Other)
    return; // any other command does nothing here
  if (ExecuteFlowControl(i))
    return;
  const std::string &id = Script_.Ids[i];
  if (code == Cmd::SetVariable) {
    const std::string value = Vars_.PrepareText(id, 1, P(i, 2));
    std::string target = P(i, 1);
    bool persisted = false;
    size_t marker = target.find("$QRIX$QRIX$");
    if (marker != std::string::npos) {
      persisted = target.substr(marker + 11) == "TRUE";
      target.erase(marker);
    }
    const std::string name = VariableName(target);
    Vars_.Declare(UpperCase(name));
    Set(name, value, "Set Variable Action");
    if (persisted)
      Persist(name);
    if (SameText(name, "ABORT")) {
      Set("QRIX_IsCancelled", value, "Set Variable Tricke");
    } else if (SameText(name, "QRIX_TIMEOUT")) {
      DownloadTimeout_ = ToInt32(value).value_or(10);
    } else if (SameText(name, "PROGRESS") || SameText(name, "PROGRESSTEXT")) {
      const std::string progress = Store_.Get("PROGRESS");
      auto position = ToInt32(progress);
      if (!position)
        throw ScriptError("'" + progress + "' is not a valid integer value");
      Ui_.UpdateProgress(Store_.Get("PROGRESSTEXT"), *position);
    }
    return;
  }
  if (code == Cmd::LocalizationVariable) {
    const std::string name = VariableName(P(i, 1));
    Vars_.Declare(UpperCase(name));
    std::string value = P(i, 2);
    if (!Store_.Get("LANGUAGE").empty())
      value = Vars_.Translate("CODEGEAR$" + name + "$CODEGEAR", 1, value);
    Set(name, Vars_.Expand(value), "Localization Variable Action");
    return;
  }
  if (code == Cmd::EvaluateExpression) {
    const std::string result = EvaluateExpression(Store_.ExpandQuoted(P(i, 1)));
    const std::string name = P(i, 2);
    Vars_.Declare(UpperCase(name));
    Set(name, result, "Evaluate Expression Action");
    return;
  }
  if (code == Cmd::Mathematics) {
    const std::string name = P(i, 4);
    Vars_.Declare(UpperCase(name));
    const std::string result = Arithmetic(P(i, 3), Vars_.Expand(P(i, 1)), Vars_.Expand(P(i, 2)), Random_);
    Set(name, result, "Mathematics Action");
    return;
  }
  if (code == Cmd::DisplayDialog) {
    ExecuteDisplayDialog(i, WizardLoop_);
    return;
  }
  if (code == Cmd::HideDialog) {
    if (CurrentDialog_ >= 0)
      Ui_.HideDialog(CurrentDialog_);
    PreviousDialog_ = CurrentDialog_;
    DialogWindow_ = 0;
    Set("WINDOWHANDLE", "0", "Hide Dialog");
    return;
  }
  if (code == Cmd::Plugin)
    ExecutePlugin(i);
}

void TInterpreter::ExecutePlugin(size_t i) {
  const std::string media = i < Script_.MediaFolders.size() ? Script_.MediaFolders[i] : std::string();
  std::string folder = Script_.MediaMode == 2 ? Store_.Get("ENGINECACHE") : Store_.Get("DATADIR");
  std::string library = folder + media + P(i, 2);
  if (!Machine_.FileExists(library)) {
    const std::string productFile = Store_.Get("PRODUCTCODE");
    while (!Engine_.Silent) {
      auto chosen = Ui_.BrowseForFolder("Please locate your original setup sources to continue operation");
      if (!chosen)
        break;
      std::string dir = WithSlash(*chosen);
      if (Machine_.FileExists(dir + productFile)) {
        folder = dir;
      } else if (Machine_.FileExists(dir + "data\\" + productFile)) {
        folder = dir + "data\\";
      } else {
        continue;
      }
      Set("DATADIR", folder, "Source Location");
      library = folder + media + P(i, 2);
      break;
    }
    if (!Machine_.FileExists(library)) {
      if (IsTrue(Store_.Get("ABORTONERROR")))
        throw ScriptError("Original setup sources required to complete operation, sources not found");
      Ui_.MessageBox(Caption(),
                     "Unable to load plug-in library. Please rebuild your project and make sure all required "
                     "plug-ins are installed.\r\rAction skipped",
                     ui::Icon::Error, 0);
      Ended_ = true;
      return;
    }
  }

  // The plug-in sees the registry view and the file system of the 64-bit
  // mode. The installer plug-in takes care of that itself from Windows 7 on;
  // on older systems its worker switches redirection off around the call.
  const bool msiExec = SameText(FileNameOf(P(i, 2)), "mMSIExec.dll");
  const bool windows7 = Machine_.WindowsVersion() >= std::pair<uint32_t, uint32_t>{6, 1};
  const bool guarded = !(msiExec && windows7);
  // Left on every way out: finished, failed, given up, cancelled, raised.
  struct TSwitches {
    IMachine &M;
    bool On;
    ~TSwitches() {
      if (On) {
        M.ResetViewFlag();
        M.LeaveGuard();
      }
    }
  } switches{Machine_, guarded};
  TThreadGuardFactory workerGuard;
  if (guarded) {
    Machine_.EnterGuard();
    Machine_.ComputeViewFlag();
    workerGuard = Machine_.WorkerGuard(msiExec);
  }
  TScriptThread worker(Machine_.ToHost(library), Vars_.ExportCommaText(), P(i, 1), DialogWindow_, Vars_,
                       std::move(workerGuard));
  Store_.Put("QRIX_thFinished", "FALSE");
  worker.Start();
  bool cancelling = false;
  uint64_t watchdogStart = 0;
  while (!worker.WaitFinished(20)) {
    if (termination::Requested()) {
      // The process is ending: the call is given up at once (its library
      // stays loaded), the run stops before the next statement.
      worker.Abandon();
      break;
    }
    if (!Engine_.Silent) {
      Ui_.ProcessMessages();
      if (Ui_.PollCancel())
        Store_.Put("QRIX_IsCancelled", "TRUE");
    }
    if (!cancelling && IsTrue(Store_.Get("QRIX_IsCancelled"))) {
      cancelling = true;
      Store_.Put("QRIX_LastActiveTick", Store_.Get("QRIX_LastDelegateTick"));
      worker.Terminate();
      watchdogStart = TickCount();
    }
    if (cancelling && TickCount() - watchdogStart >= Engine_.WatchdogMs) {
      const std::string delegateTick = Store_.Get("QRIX_LastDelegateTick");
      if (delegateTick != Store_.Get("QRIX_LastActiveTick")) {
        Store_.Put("QRIX_LastActiveTick", delegateTick);
        watchdogStart = TickCount();
      } else {
        worker.Abandon();
      }
    }
  }
  Store_.Put("QRIX_thFinished", "TRUE");
  if (termination::Requested())
    return;
  // A cancel set before the call (Set Variable of ABORT) counts as well.
  cancelling = cancelling || IsTrue(Store_.Get("QRIX_IsCancelled"));
  if (cancelling) {
    if (!IsTrue(Store_.Get("ABORTEDONERROR")))
      Ui_.MessageBox(Caption(), Messages[Msg::SetupCancelled], ui::Icon::Error, 0);
    if (IsTrue(Store_.Get("ABORTONERROR"))) {
      Ended_ = true;
      return;
    }
  }
  const std::string result = worker.Result();
  if (result.empty()) {
    if (IsTrue(Store_.Get("ABORTONERROR")))
      throw ScriptError(Messages[Msg::GeneralFailure]);
  } else {
    Vars_.ImportCommaText(result);
  }
  // The variable set handed back was exported before the cancel; the cancel
  // must survive its import.
  if (cancelling) {
    Store_.Put("QRIX_IsCancelled", "TRUE");
    Set("ABORTEDONERROR", "TRUE", "Cancel at Plug-In Time");
  }
}

} // namespace setuphost
