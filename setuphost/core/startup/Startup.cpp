#include "Setuphost/Startup.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "Setuphost/Termination.h"

#include "Win32/ElfImage.h"

namespace setuphost {

namespace {

bool IsSwitch(const std::string &arg, const char *name) {
  return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && SameText(arg.substr(1), name);
}

std::string FirstOption(const std::vector<std::string> &args, std::initializer_list<const char *> options) {
  for (const char *option : options)
    for (const std::string &arg : args) {
      std::string lower = LowerCase(arg);
      if (lower.find(option) != std::string::npos)
        return lower.size() > 3 ? lower.substr(3) : std::string();
    }
  return {};
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string> &args, const std::string &raw) {
  TCommandLine c;
  for (const std::string &arg : args) {
    if (IsSwitch(arg, "s") || IsSwitch(arg, "qn"))
      c.Silent = true;
    if (IsSwitch(arg, "update") || IsSwitch(arg, "updatesetup"))
      c.Updating = true;
  }
  // The log and the source folder: "/x=" is tried on every argument before "-x=".
  c.GroupPolicySource = FirstOption(args, {"/g="});
  c.LauncherPath = FirstOption(args, {"/m="});
  c.LogFile = FirstOption(args, {"/l=", "-l="});
  c.SourceFolder = FirstOption(args, {"/p=", "-p="});
  for (const std::string &arg : args) {
    if (arg.empty() || arg[0] == '/' || arg[0] == '-')
      continue;
    size_t eq = arg.find('=');
    if (eq == std::string::npos)
      continue;
    c.Overrides.push_back(UpperCase(arg.substr(0, eq)));
    c.Overrides.push_back(arg.substr(eq + 1));
  }
  if (!raw.empty() && raw[0] == '"') {
    std::string rest = raw.substr(1);
    size_t q = rest.find('"');
    c.CmdLine =
        q == std::string::npos ? std::string() : (q + 2 <= rest.size() ? rest.substr(q + 2) : std::string());
  } else {
    size_t sp = raw.find(' ');
    c.CmdLine = sp == std::string::npos ? std::string() : raw.substr(sp + 1);
  }
  return c;
}

std::string RawCommandLine(int argc, const char *const *argv) {
  std::string raw;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (i)
      raw += ' ';
    if (a.find(' ') != std::string::npos)
      raw += '"' + a + '"';
    else
      raw += a;
  }
  return raw;
}

namespace {

// Removes the support folder when the run is over: emptied up to three times
// (a file still held by a program that is ending may go at the next try).
void RemoveSupportFolder(IFiles &files, const std::string &folder) {
  for (int attempt = 0; attempt < 3 && files.DirectoryExists(folder); ++attempt)
    files.RemoveTree(folder);
  termination::UntrackFolder(files.ToHost(folder).ValueOr(std::string()));
}

} // namespace

int RunSetup(const std::vector<std::string> &args, const std::string &rawCommandLine,
             TStartupServices &services, TSetupLog &log, TVariableManager &store) {
  TMachine &machine = *services.Machine;
  IFiles &files = machine.Files;
  ui::IUserInterface &ui = *services.Ui;
  TEngine engine;
  TMessages messages;

  // Program identity and folders.
  engine.ProgramPath = services.ProgramPath;
  engine.ExeDir = FolderOf(engine.ProgramPath);
  {
    std::string file = FileNameOf(engine.ProgramPath);
    size_t dot = file.rfind('.');
    engine.BaseName = dot == std::string::npos ? file : file.substr(0, dot);
  }
  engine.TempDir = machine.Facts.TempPath();
  // A temporary folder that cannot be made is reported once the command line
  // says whether the run is silent.
  std::string tempFailure;
  if (TStatus made = files.ForceDirectories(engine.TempDir); !made)
    tempFailure = "Setup cannot create the temporary folder " + engine.TempDir + ": " + made.Text();
  // System adjustments; failures are ignored.
  const TWindowsVersion version = machine.Facts.Version();
  if (version.AtLeast(6, 1)) {
    const std::string key = "Applications\\" + FileNameOf(engine.ProgramPath);
    // Written once per program name: an unchanged value is not written again.
    if (ReadRegistryString(machine.Registry, registry::Root::ClassesRoot, key, "IsHostApp") !=
        std::optional<std::string>(""))
      WriteRegistryString(machine.Registry, registry::Root::ClassesRoot, key, "IsHostApp", "");
  }
  if (version.Major == 6 && version.Minor == 0)
    machine.Registry.WriteValue(
        registry::Root::CurrentUser,
        "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
        "Assistant\\Persisted",
        engine.ProgramPath, registry::Value::Dword(32), registry::KEY_WRITE);

  // The message catalogue after the image of vlm.lib. It passes through
  // lang.loc in the temporary folder under a private name first, so that two
  // setups starting at once never read each other's half-written file.
  if (!services.CatalogueLibraryHostPath.empty() && tempFailure.empty()) {
    auto trailer = win32::ReadElfTrailer(services.CatalogueLibraryHostPath);
    if (trailer && !trailer->empty()) {
      const std::string loc = engine.TempDir + "lang.loc";
      if (files.ReplaceFile(loc, *trailer)) {
        messages.Load(*trailer, services.UserLanguage);
        files.DeleteFile(loc);
      }
    }
  }

  const std::string resourceArchive = engine.ExeDir + engine.BaseName + ".res";
  TCommandLine cmd = ParseCommandLine(args, rawCommandLine);
  engine.CmdLine = cmd.CmdLine;
  engine.Silent = cmd.Silent;
  engine.Updating = cmd.Updating;
  engine.LogFile = cmd.LogFile;
  engine.GroupPolicySource = cmd.GroupPolicySource;
  engine.LauncherPath = cmd.LauncherPath;
  engine.SourceFolder = cmd.SourceFolder;
  if (!engine.LogFile.empty())
    log.SetFile(files.ToHost(engine.LogFile).ValueOr(std::string()));

  // The product title leads the caption once the script has been read.
  std::string title;
  auto fail = [&](Msg m, int code) {
    if (!engine.Silent)
      ui.MessageBox(messages.Caption(title), messages[m], ui::Icon::Error, 0);
    engine.ExitCode = code;
    return engine.ExitCode;
  };
  // A machine the engine cannot work on (its temporary folder cannot be
  // made or written, no support folder can be created): said on the error
  // stream and, unless silent, in a box; the run ends with exit code 1.
  auto failEnvironment = [&](const std::string &text) {
    std::fprintf(stderr, "setuphost: %s\n", text.c_str());
    log.Line("    <EnvironmentError>" + text + "</EnvironmentError>");
    if (!engine.Silent)
      ui.MessageBox(messages.Caption(title), text, ui::Icon::Error, 0);
    engine.ExitCode = ExitCodeOf(EExitCode::Environment);
    return engine.ExitCode;
  };

  log.Line("<Velmora>");
  log.Line("  <SetupSplash>");
  if (!tempFailure.empty())
    return failEnvironment(tempFailure);
  const bool windows = !engine.Silent && !engine.Updating;
  if (windows) {
    if (files.FileExists(engine.ExeDir + "setup.bmp"))
      ui.ShowSplash(engine.ExeDir + "setup.bmp");
    ui.ShowPreparing(messages[Msg::WizardCaption], messages[Msg::Preparing]);
  }

  log.Line("    <StubSize>");
  auto appended = win32::ReadElfTrailer(services.ProgramHostPath);
  if (!appended || appended->empty())
    return fail(Msg::InternalUseOnly, ExitCodeOf(EExitCode::NoScript));
  log.Line("    </StubSize>");
  log.Line("    <StubData>");
  // The script text is copied to vlm.tmp in the temporary folder, as a new
  // file under a private name renamed into place: setups started together
  // each read the text of their own program, never the file of another.
  const std::string tmp = engine.TempDir + "vlm.tmp";
  if (TStatus written = files.ReplaceFile(tmp, *appended); !written)
    return failEnvironment("Setup cannot write to the temporary folder " + engine.TempDir + ": " +
                           written.Text());
  log.Line("    </StubData>");
  log.Line("    <GlobalLists>");
  TScriptLists script;
  try {
    script = LoadScriptText(std::move(*appended));
  } catch (const ScriptLoadError &e) {
    files.DeleteFile(tmp);
    if (!engine.Silent)
      ui.MessageBox(messages[Msg::WizardCaption], e.what(), ui::Icon::Error, 0);
    log.Line("    <ScriptError>" + std::string(e.what()) + "</ScriptError>");
    return ExitCodeOf(EExitCode::CompileFailure);
  }
  files.DeleteFile(tmp);
  appended.reset();
  title = script.ProductTitle;
  log.Line("    </GlobalLists>");

  log.Line("    <SupportDir>");
  // The first free name, claimed by creating it: a name another setup (or
  // anything else) holds is never taken.
  for (int n = 1;; ++n) {
    const std::string candidate = engine.TempDir + "vlm" + std::to_string(n);
    const TStatus made = files.CreateFolder(candidate);
    if (made) {
      engine.SupportDir = candidate + "\\";
      break;
    }
    if (made.Kind() != EError::AlreadyExists || n == 100000)
      return failEnvironment("Setup cannot create its support folder in " + engine.TempDir + ": " +
                             made.Text());
  }
  const std::string hostSupport = files.ToHost(engine.SupportDir).ValueOr(std::string());
  termination::TrackFolder(hostSupport);
  // A start that fails leaves its support folder behind; it is no longer the
  // run's to clean up on a signal.
  struct TUntrack {
    std::string Folder;
    ~TUntrack() { termination::UntrackFolder(Folder); }
  } untrack{hostSupport};
  log.Line("    </SupportDir>");

  // From here on a failure that is no start-up failure of the engine's own
  // (an exception of the machine layer) still removes the support folder.
  try {
    log.Line("    <ExtractArchive>");
    if (!files.FileExists(resourceArchive))
      return fail(Msg::ResourceNotFound, ExitCodeOf(EExitCode::ResourceNotFound));
    const TStatus extracted = services.Extract ? services.Extract(resourceArchive, engine.SupportDir)
                                               : TStatus(EError::Unsupported, "no archive library");
    if (termination::Requested()) {
      RemoveSupportFolder(files, engine.SupportDir);
      return 128 + termination::Requested();
    }
    if (!extracted) {
      log.Line("    <ArchiveError>" + extracted.Text() + "</ArchiveError>");
      return fail(Msg::ResourceDecompression, ExitCodeOf(EExitCode::ResourceDecompression));
    }
    log.Line("    </ExtractArchive>");
    log.Line("    <ExtractResource>");
    const std::string msi = engine.ExeDir + engine.BaseName + ".msi";
    const std::string msp = engine.ExeDir + engine.BaseName + ".msp";
    if (!files.FileExists(msi) && !files.FileExists(msp))
      return fail(Msg::DatabaseNotFound, ExitCodeOf(EExitCode::DatabaseNotFound));
    log.Line("    </ExtractResource>");
    log.Line("    <ResourcePath>");
    // A package that is there but cannot be copied is as good as missing.
    if (files.FileExists(msi) && !files.CopyFile(msi, engine.SupportDir + engine.BaseName + ".msi"))
      return fail(Msg::DatabaseNotFound, ExitCodeOf(EExitCode::DatabaseNotFound));
    if (files.FileExists(msp) && !files.CopyFile(msp, engine.SupportDir + engine.BaseName + ".msp"))
      return fail(Msg::DatabaseNotFound, ExitCodeOf(EExitCode::DatabaseNotFound));
    log.Line("    </ResourcePath>");
    engine.DataDir = engine.ExeDir + "data\\";

    log.Line("    <Dialogs>");
    std::vector<size_t> dialogs;
    for (size_t i = 0; i < script.StatementCount(); ++i)
      if (script.Commands[i] == "Display Dialog" && !script.IsCommentedOut(i))
        dialogs.push_back(i);
    if (windows)
      ui.SetPreparingProgress(0, int(dialogs.size()), 1);
    ui.SetSupportFolder(engine.SupportDir);
    int position = 1;
    for (size_t i : dialogs) {
      ui.LoadDialog(engine.SupportDir + script.Parameter(i, 1) + ".dfm", long(i));
      if (windows)
        ui.SetPreparingProgress(0, int(dialogs.size()), ++position);
    }
    log.Line("    </Dialogs>");
    if (windows)
      ui.HideStartupWindows();
    log.Line("  </SetupSplash>");

    log.Line("  <RunScript>");
    TVariableContext vars(store);
    vars.Silent = engine.Silent;
    vars.Overrides = cmd.Overrides;
    TInterpreter interpreter(script, engine, vars, ui, machine, *services.Installer, log);
    interpreter.Messages = messages;
    RunOutcome outcome = interpreter.Run(engine.SupportDir + engine.BaseName + ".msi");
    if (outcome == RunOutcome::CompileFailed) {
      RemoveSupportFolder(files, engine.SupportDir);
      return ExitCodeOf(EExitCode::CompileFailure);
    }
    if (outcome == RunOutcome::Terminated) {
      log.Line("  </RunScript>");
      log.Line("  <Terminated>" + std::to_string(termination::Requested()) + "</Terminated>");
      RemoveSupportFolder(files, engine.SupportDir);
      log.Line("</Velmora>");
      return 128 + termination::Requested();
    }
    if (outcome == RunOutcome::MediaRemoved) {
      script = TScriptLists();
      RemoveSupportFolder(files, engine.SupportDir);
      for (const char *tag :
           {"  </RunScript>", "  <Free>", "  </Free>", "  <CachedSupportDir>", "  </CachedSupportDir>",
            "  <RemovableMediaPrematureEject>", "  </RemovableMediaPrematureEject>", "</Velmora>"})
        log.Line(tag);
      return engine.ExitCode;
    }
    log.Line("  </RunScript>");
    log.Line("  <Free>");
    script = TScriptLists();
    log.Line("  </Free>");
    log.Line("  <CachedSupportDir>");
    RemoveSupportFolder(files, engine.SupportDir);
    log.Line("  </CachedSupportDir>");
    log.Line("</Velmora>");
    return engine.ExitCode;
  } catch (const std::exception &e) {
    RemoveSupportFolder(files, engine.SupportDir);
    return failEnvironment(std::string("Setup stopped: ") + e.what());
  }
}

} // namespace setuphost
