// Variables and text: "Set Variable", "Localization Variable".
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"

namespace setuphost {
namespace {

void SetVariable(TCommandContext &c) {
  TRunContext &run = c.Run;
  const std::string value = c.Text(2);
  // "NAME$QRIX$QRIX$TRUE" also puts the variable on the persisted list.
  std::string target = c.Raw(1);
  bool persisted = false;
  const size_t marker = target.find("$QRIX$QRIX$");
  if (marker != std::string::npos) {
    persisted = target.substr(marker + 11) == "TRUE";
    target.erase(marker);
  }
  const std::string name = VariableName(target);
  run.Vars.Declare(UpperCase(name));
  run.Vars.SetVariable(name, value, "Set Variable Action");
  if (persisted)
    run.Persist(name);
  // Names the engine reads back at once.
  if (SameText(name, var::Abort)) {
    run.Vars.SetVariable(var::IsCancelled, value, "Set Variable Tricke");
  } else if (SameText(name, var::Timeout)) {
    run.State.DownloadTimeout = ToInt32(value).value_or(10);
  } else if (SameText(name, var::Progress) || SameText(name, var::ProgressText)) {
    const std::string progress = run.Store.Get(var::Progress);
    auto position = ToInt32(progress);
    if (!position)
      throw ScriptError("'" + progress + "' is not a valid integer value");
    run.Ui.UpdateProgress(run.Store.Get(var::ProgressText), *position);
  }
}

void LocalizationVariable(TCommandContext &c) {
  TRunContext &run = c.Run;
  const std::string name = c.VariableName(1);
  std::string value = c.Raw(2);
  // The key of a localization variable is its name, not the statement id.
  if (!run.Store.Get(var::Language).empty())
    value = run.Vars.Translate("CODEGEAR$" + name + "$CODEGEAR", 1, value);
  c.Write(1, run.Vars.Expand(value));
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Set Variable", .Params = {VarDollars, Text1}, .Result = 1, .Run = SetVariable},
    {.Name = "Localization Variable", .Params = {VarDollars, Raw}, .Result = 1, .Run = LocalizationVariable},
};

} // namespace

std::span<const TCommandSpec> VariableCommands() {
  return kCommands;
}

} // namespace setuphost
