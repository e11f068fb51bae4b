// Dialogs: "Display Dialog" and "Hide Dialog".
#include "Setuphost/Commands.h"
#include "Setuphost/DialogHost.h"
#include "Setuphost/Names.h"

namespace setuphost {
namespace {

// The word a dialog's result is written as.
std::string ResultWord(const ui::DialogResult &r) {
  // Word returns the dialog's own text in upper case, so "finish" is written as "FINISH". A code
  // not listed here is written as its number.
  switch (r.Code) {
  case ui::DialogCode::NotModal:
    return "NOTMODAL";
  case ui::DialogCode::Cancel:
    return "CANCEL";
  case ui::DialogCode::Next:
    return "NEXT";
  case ui::DialogCode::Back:
    return "BACK";
  case ui::DialogCode::Word:
    return UpperCase(r.Text);
  }
  return std::to_string(int(r.Code));
}

void DisplayDialog(TCommandContext &c) {
  TRunContext &run = c.Run;
  TRunState &state = run.State;
  // Passed over when the truth of the skip variable equals the skip value.
  if (!c.Raw(4).empty() && IsTrue(run.Store.Get(c.VariableName(4))) == c.Flag(6))
    return;
  // Parameters: 1 is the dialog, 2 the result variable, 3 the modal flag, 4 the skip variable and
  // 6 the skip value.
  const bool inWizardLoop = state.WizardLoop;
  const long i = long(c.Statement);
  // The dialogs read and write this run's variables and component table.
  run.Ui.SetDialogHost(&EngineDialogHost(run));
  state.CurrentDialog = i;
  // A dialog left open by a different Display Dialog statement is closed first. A value of -1
  // means no such dialog.
  if (state.PreviousDialog >= 0 && state.PreviousDialog != state.CurrentDialog)
    run.Ui.CloseDialog(state.PreviousDialog);
  state.PreviousDialog = -1;
  // Inside a wizard loop the dialog is always modal, whatever flag 3 says.
  const bool modal = inWizardLoop || c.Flag(3);
  ui::DialogResult r = run.Ui.ShowDialog(c.Raw(1), i, modal);
  if (inWizardLoop) {
    state.PreviousDialog = i;
  } else if (modal) {
    state.DialogWindow = 0;
    run.Vars.SetVariable(var::WindowHandle, "0", "Display Dialog");
  } else {
    // A modeless dialog publishes its window handle, and its result is always NOTMODAL, whatever
    // ShowDialog returned.
    state.DialogWindow = r.Window;
    state.PreviousDialog = i;
    run.Vars.SetVariable(var::WindowHandle, std::to_string(r.Window), "Display Dialog");
    r.Code = ui::DialogCode::NotModal;
  }
  c.Write(2, ResultWord(r), "Display Dialog");
  // Next sets the wizard direction to 1, Back to -1 and Cancel to 0. Any other word leaves the
  // direction unchanged.
  if (inWizardLoop) {
    if (r.Code == ui::DialogCode::Next)
      state.Direction = 1;
    else if (r.Code == ui::DialogCode::Back)
      state.Direction = -1;
    else if (r.Code == ui::DialogCode::Cancel)
      state.Direction = 0;
  }
}

void HideDialog(TCommandContext &c) {
  TRunState &state = c.Run.State;
  c.Run.Ui.SetDialogHost(&EngineDialogHost(c.Run));
  if (state.CurrentDialog >= 0)
    c.Run.Ui.HideDialog(state.CurrentDialog);
  // The hidden dialog becomes the previous one, so a later Display Dialog of another statement
  // closes it.
  state.PreviousDialog = state.CurrentDialog;
  state.DialogWindow = 0;
  c.Run.Vars.SetVariable(var::WindowHandle, "0", "Hide Dialog");
}

using enum EWay;
// Parameter 5 of "Display Dialog" is not read.
const TCommandSpec kCommands[] = {
    {.Name = "Display Dialog",
     .Params = {Raw, Var, Flag, VarDollars, None, Flag},
     .Result = 2,
     .Run = DisplayDialog},
    {.Name = "Hide Dialog", .Run = HideDialog},
};

} // namespace

std::span<const TCommandSpec> DialogCommands() {
  return kCommands;
}

} // namespace setuphost
