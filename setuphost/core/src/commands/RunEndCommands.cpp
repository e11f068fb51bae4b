// Ending the run: "Terminate Install", "Terminate with Exit Code", "Reboot
// Computer", "Reboot and Resume".
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"

#include <limits>

namespace setuphost {

std::string ResumeValueName(const std::string &productCode) {
  return productCode.size() >= 9 ? productCode.substr(1, 8) : productCode;
}

namespace {

void TerminateInstall(TCommandContext &c) {
  c.Run.State.Ended = true;
}

void TerminateWithExitCode(TCommandContext &c) {
  const int64_t code = c.Integer(1);
  if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max())
    throw ScriptError("'" + c.Vars().Expand(c.Raw(1)) + "' is not a valid integer value");
  c.Engine().ExitCode = int(code);
  c.Run.State.Ended = true;
}

void RebootComputer(TCommandContext &c) {
  c.Machine().Facts.RequestReboot();
  c.Run.State.Ended = true;
}

// The resume entry: below RunOnce of HKEY_LOCAL_MACHINE (all users) or
// HKEY_CURRENT_USER, named by the first eight digits of the product code,
// holding the launcher's or the program's path and the command line.
void WriteResumeEntry(TRunContext &run) {
  const registry::Root root =
      IsTrue(run.Store.Get(var::AllUsers)) ? registry::Root::LocalMachine : registry::Root::CurrentUser;
  const std::string name = ResumeValueName(run.Store.Get(var::ProductCode));
  std::string data = run.Engine.LauncherPath.empty() ? run.Engine.ProgramPath : run.Engine.LauncherPath;
  if (!run.Engine.CmdLine.empty())
    data += " " + run.Engine.CmdLine;
  WriteRegistryString(run.Machine.Registry, root, key::RunOnce, name, data);
}

void RebootAndResume(TCommandContext &c) {
  WriteResumeEntry(c.Run);
  RebootComputer(c);
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Terminate Install", .Run = TerminateInstall},
    {.Name = "Terminate with Exit Code", .Params = {ExpandedInteger}, .Run = TerminateWithExitCode},
    {.Name = "Reboot Computer", .Run = RebootComputer},
    {.Name = "Reboot and Resume", .Run = RebootAndResume},
};

} // namespace

std::span<const TCommandSpec> RunEndCommands() {
  return kCommands;
}

} // namespace setuphost
