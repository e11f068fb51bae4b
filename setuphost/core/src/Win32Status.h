// The status of the last failed operation of the win32 layer on the calling
// thread: its error code turned into an error kind, its text after what.
#pragma once

#include <string>

#include "Setuphost/Status.h"

namespace setuphost {

TStatus LastWin32Error(const std::string &what);

} // namespace setuphost
