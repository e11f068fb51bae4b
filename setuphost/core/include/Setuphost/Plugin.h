// Plug-in statements: a command named in the script's plug-in list calls
// RunTimeExecute of a library from the data folder (parameter 2) with the
// variables and parameter 1, on the plug-in worker (ScriptThread.h), inside
// the redirection guard and with the registry view of the 64-bit mode.
#pragma once

#include <cstddef>

#include "Setuphost/Run.h"

namespace setuphost {

void ExecutePlugin(TRunContext &run, size_t statement);

} // namespace setuphost
