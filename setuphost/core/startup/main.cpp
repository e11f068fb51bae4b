// The setuphost program. It runs against the machine root named by
// SETUPHOST_MACHINE. Until the graphical backend exists every dialog and
// message box goes through the scripted backend: its answers come from the
// file named by SETUPHOST_ANSWERS, and what would have been shown is written
// to the file named by SETUPHOST_UI_RECORD (both optional, host paths).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <sched.h>

#include "Media/Archive.h"
#include "Setuphost/PlatformMachine.h"
#include "Setuphost/Startup.h"
#include "Win32/ElfImage.h"
#include "Win32/MachineRoot.h"
#include "Win32/System.h"

namespace {

std::string ExtractWithArchiveLibrary(const std::string &archive, const std::string &target) {
  setuphost::media::ExtractResult r = setuphost::media::ExtractAll(archive, "", target, {}, 1, 1);
  return r.success ? std::string() : (r.errorText.empty() ? std::string("extraction failed") : r.errorText);
}

} // namespace

int main(int argc, char **argv) {
  // Start-up runs on the first processor only.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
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
    if (programPath.back() != '\\')
      programPath += '\\';
    programPath += part.string();
  }

  setuphost::ui::TScriptedUI ui;
  if (const char *answers = std::getenv("SETUPHOST_ANSWERS")) {
    try {
      ui.LoadAnswers(answers);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "setuphost: %s\n", e.what());
      return 1;
    }
  }
  setuphost::TPlatformMachine machine;
  setuphost::TRegistryInstallerQuery installer(machine);
  setuphost::TStartupServices services;
  services.Machine = &machine;
  services.Installer = &installer;
  services.Ui = &ui;
  services.ProgramPath = programPath;
  services.ProgramHostPath = program.string();
  services.Extract = &ExtractWithArchiveLibrary;
  services.CatalogueLibraryHostPath = (program.parent_path() / "vlm.lib").string();
  services.UserLanguage = machine.UserLanguageName();

  std::vector<std::string> args(argv + 1, argv + argc);
  setuphost::TSetupLog log;
  static setuphost::TVariableManager store; // outlives a plug-in worker given up on
  const int code = setuphost::RunSetup(args, setuphost::RawCommandLine(argc, argv), services, log, store);

  if (const char *record = std::getenv("SETUPHOST_UI_RECORD")) {
    std::ofstream out(record, std::ios::trunc);
    for (const std::string &line : ui.Record())
      out << line << '\n';
  }
  std::fflush(nullptr);
  // A plug-in worker that was given up may still run: end the process now.
  std::_Exit(code);
}
