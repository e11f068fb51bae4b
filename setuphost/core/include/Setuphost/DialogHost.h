// The engine's side of the wizard dialogs: the run's variables, translations,
// messages, component table and machine paths, as the dialog runtime asks
// for them.
#pragma once

#include "SetuphostUi/DialogHost.h"

namespace setuphost {

class TRunContext;

// The dialog host of a run. One host serves the process; it follows the run
// it was last asked for (runs do not overlap).
ui::IDialogHost &EngineDialogHost(TRunContext &run);

} // namespace setuphost
