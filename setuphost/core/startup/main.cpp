// The setuphost program. It runs against the machine root named by
// SETUPHOST_MACHINE. Dialogs and message boxes go to one of two backends:
// - the scripted one for silent runs (which show nothing), when answers are
//   given (SETUPHOST_ANSWERS names their file), when SETUPHOST_UI=scripted,
//   and when no display is available (said once on the error stream); what
//   would have been shown is written to the file named by
//   SETUPHOST_UI_RECORD (host paths);
// - otherwise the Qt windows of the desktop.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <strings.h>
#include <sched.h>
#include <sys/stat.h>

#include "Media/Archive.h"
#include "SetuphostUi/QtUI.h"
#include "Setuphost/PlatformMachine.h"
#include "Setuphost/Startup.h"
#include "Setuphost/Termination.h"
#include "Win32/ElfImage.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "Win32/System.h"

namespace {

// How long a run has after SIGINT, SIGTERM or SIGHUP to clean up by itself.
constexpr std::chrono::milliseconds kTerminationGrace{3000};

setuphost::TStatus ExtractWithArchiveLibrary(const win32::PathMapper &paths, const std::string &archive,
                                             const std::string &target) {
  // A signal stops the extraction at its next block.
  const setuphost::media::ProgressCallback progress = [](const std::string &, uint64_t, uint64_t) {
    return setuphost::termination::Requested() == 0;
  };
  return setuphost::media::ExtractAll(paths, archive, "", target, progress, 1, 1);
}

// Start-up runs on one processor: the first of those the process may use.
void RunOnFirstProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

enum class EBackend { Scripted, ScriptedForLackOfDisplay, Desktop };

bool IsSwitch(const char *arg, const char *name) {
  if (arg[0] != '/' && arg[0] != '-')
    return false;
  return strcasecmp(arg + 1, name) == 0;
}

// Silent runs show nothing and prepared answers are the scripted backend's;
// anything else goes to the desktop when there is one.
EBackend ChooseBackend(int argc, char **argv, const char *answers) {
  for (int i = 1; i < argc; ++i)
    if (IsSwitch(argv[i], "s") || IsSwitch(argv[i], "qn"))
      return EBackend::Scripted;
  const char *choice = std::getenv("SETUPHOST_UI");
  if (answers || (choice && strcasecmp(choice, "scripted") == 0))
    return EBackend::Scripted;
  return setuphost::ui::QtUI::DisplayAvailable() ? EBackend::Desktop : EBackend::ScriptedForLackOfDisplay;
}

} // namespace

int main(int argc, char **argv) {
  // Before any other thread exists, so that every thread inherits the mask.
  setuphost::termination::InstallSignalThread(kTerminationGrace);
  RunOnFirstProcessor();
  // Start-up moves the appended script through a few buffers of a megabyte or
  // more. Keeping freed blocks in the heap instead of returning each to the
  // system lets the next buffer reuse pages already mapped: fresh pages cost
  // a page fault each, which dominated the time to the first statement.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);

  std::shared_ptr<win32::MachineRoot> root;
  try {
    root = win32::MachineRoot::Current();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "setuphost: cannot open the machine root: %s\n", e.what());
    return 1;
  }
  // Files outside the machine root (the program itself, a log named on the
  // command line) are reached through one drive letter mapped to the host's
  // root folder, so every path the script sees is a Windows path.
  const std::filesystem::path program = win32::RunningProgramPath();
  std::string programPath;
  try {
    programPath = root->paths().MountHostFolder("/");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "setuphost: cannot map the host folder: %s\n", e.what());
    return 1;
  }
  for (const std::filesystem::path &part : program.relative_path()) {
    // A folder whose name a Windows path cannot hold ("v1.0.", "what?") is
    // out of the engine's reach: it would look for its companions elsewhere.
    if (!win32::host::IsWindowsName(part.string())) {
      std::fprintf(stderr,
                   "setuphost: cannot run from %s: the name \"%s\" cannot be part of a Windows path (it ends "
                   "in a dot or a blank, or holds one of \\ : * ? \" < > | or a control character); move or "
                   "rename it\n",
                   program.parent_path().c_str(), part.c_str());
      return setuphost::ExitCodeOf(setuphost::EExitCode::Environment);
    }
    if (programPath.back() != '\\')
      programPath += '\\';
    programPath += part.string();
  }

  setuphost::ui::TScriptedUI scripted;
  std::unique_ptr<setuphost::ui::QtUI> desktop;
  const char *answers = std::getenv("SETUPHOST_ANSWERS");
  switch (ChooseBackend(argc, argv, answers)) {
  case EBackend::Scripted:
    break;
  case EBackend::ScriptedForLackOfDisplay:
    std::fprintf(stderr, "setuphost: no display (QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY name none that "
                         "answers): dialogs and message boxes take their default answers\n");
    break;
  case EBackend::Desktop: {
    setuphost::ui::QtUI::PathMapping paths;
    paths.ToHost = [root](const std::string &windows) {
      auto host = root->paths().TryToHost(windows);
      return host ? host->string() : std::string();
    };
    paths.ToWindows = [root](const std::string &host) { return root->paths().ToWindows(host); };
    desktop = std::make_unique<setuphost::ui::QtUI>(std::move(paths));
    desktop->SetTaskbar(std::make_unique<setuphost::ui::TLauncherEntryTaskbar>());
    break;
  }
  }
  if (answers) {
    try {
      scripted.LoadAnswers(answers);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "setuphost: %s\n", e.what());
      return 1;
    }
  }
  setuphost::ui::IUserInterface &ui = desktop ? static_cast<setuphost::ui::IUserInterface &>(*desktop) : scripted;
  // The machine root is named to the engine explicitly; it is the current
  // root as well, which plug-ins reach through the exported machine layer.
  setuphost::TPlatformMachine platform(root);
  setuphost::TMachine machine = platform.Machine();
  setuphost::TRegistryInstallerQuery installer(platform.Registry);
  setuphost::TStartupServices services;
  services.Machine = &machine;
  services.Installer = &installer;
  services.Ui = &ui;
  services.ProgramPath = programPath;
  services.ProgramHostPath = program.string();
  services.Extract = [&root](const std::string &archive, const std::string &target) {
    return ExtractWithArchiveLibrary(root->paths(), archive, target);
  };
  services.CatalogueLibraryHostPath = (program.parent_path() / "vlm.lib").string();
  services.UserLanguage = platform.Facts.UserLanguageName();

  std::vector<std::string> args(argv + 1, argv + argc);
  setuphost::TSetupLog log;
  static setuphost::TVariableManager store; // outlives a plug-in worker given up on
  int code = 1;
  try {
    code = setuphost::RunSetup(args, setuphost::RawCommandLine(argc, argv), services, log, store);
  } catch (const std::exception &e) {
    // Whatever start-up did not handle ends the run with a word, not a crash.
    std::fprintf(stderr, "setuphost: %s\n", e.what());
  }

  if (const char *record = std::getenv("SETUPHOST_UI_RECORD")) {
    std::string text;
    for (const std::string &line : scripted.Record())
      text += line + '\n';
    struct stat st;
    if (::stat(record, &st) == 0 && !S_ISREG(st.st_mode))
      std::fprintf(stderr, "setuphost: the record file %s is not a regular file\n", record);
    else
      std::ofstream(record, std::ios::trunc) << text;
  }
  // A plug-in worker that was given up may still run: end the process now,
  // by the signal when one asked for the end.
  setuphost::termination::Finish(code);
}
