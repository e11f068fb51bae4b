/*
 * Run-level helpers on one shared context: the window caption, the 64-bit mode kept both in the
 * run state and in the machine's redirection, and a persisted-name list that skips any name
 * SameText already matches.
 */
#include "Setuphost/Run.h"

#include "Setuphost/Names.h"

namespace setuphost {

std::string TRunContext::Caption() const {
  if (IsTrue(Store.Get(var::Logo)))
    return Title;
  return Messages.Caption(Title);
}

void TRunContext::Set64BitMode(EPlatformMode mode) {
  State.Mode64 = mode;
  Machine.Redirection.SetMode(mode);
}

void TRunContext::Persist(const std::string &name) {
  for (const std::string &p : State.Persisted)
    if (SameText(p, name))
      return;
  State.Persisted.push_back(name);
}

// Returns true only when AbortOnError is set, and marks the run ended. Otherwise it records
// AbortedOnError, so a later call shows no second message box.
bool TRunContext::CancelledAfterLongOperation(const char *context) {
  if (!IsTrue(Store.Get(var::AbortedOnError)))
    Ui.MessageBox(Caption(), Messages[Msg::SetupCancelled], ui::Icon::Error, 0);
  if (IsTrue(Store.Get(var::AbortOnError))) {
    State.Ended = true;
    return true;
  }
  Vars.SetVariable(var::AbortedOnError, "TRUE", context);
  return false;
}

} // namespace setuphost
