// Program entry of the engine: command line, the script appended to the
// program, the support folder with the unpacked support archive, the
// database check, the dialog preload, the run and the exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Setuphost/Interpreter.h"
#include "Setuphost/Messages.h"

namespace setuphost {

struct TCommandLine {
  bool Silent = false;
  bool Updating = false;
  std::string LogFile, GroupPolicySource, LauncherPath, SourceFolder;
  std::string CmdLine;
  std::vector<std::string> Overrides; // NAME, VALUE, ...
};

// args: arguments 1..N as the system splits them; raw: the raw command line
// (program token first).
TCommandLine ParseCommandLine(const std::vector<std::string> &args, const std::string &raw);
// The raw command line of a POSIX argument vector: each token quoted when it
// holds a blank.
std::string RawCommandLine(int argc, const char *const *argv);

// Exit codes of start-up.
enum class EExitCode : int {
  Success = 0,
  // The machine does not let the engine work: its temporary folder cannot be
  // made or written, no support folder can be created.
  Environment = 1,
  NoScript = 13,
  ResourceNotFound = 14,
  ResourceDecompression = 15,
  DatabaseNotFound = 16,
  CompileFailure = 314,
};
constexpr int ExitCodeOf(EExitCode code) {
  return static_cast<int>(code);
}

// Everything start-up needs from outside the core.
struct TStartupServices {
  TMachine *Machine = nullptr;
  const IInstallerQuery *Installer = nullptr;
  ui::IUserInterface *Ui = nullptr;
  // Engine path of the running program (EXEDIR is its folder).
  std::string ProgramPath;
  // Host path of the running program, for reading its own image.
  std::string ProgramHostPath;
  // Extracts an archive into a folder.
  std::function<TStatus(const std::string &archive, const std::string &target)> Extract;
  // Host path of vlm.lib for the message catalogue (may be empty).
  std::string CatalogueLibraryHostPath;
  std::string UserLanguage = "English";
};

// Runs the whole start-up and the script; answers the process exit code.
int RunSetup(const std::vector<std::string> &args, const std::string &rawCommandLine,
             TStartupServices &services, TSetupLog &log, TVariableManager &store);

} // namespace setuphost
