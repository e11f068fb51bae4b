// The floor of a process start with setuphost's libraries: a program that
// loads the same shared libraries (the archive library vlm.lib with
// libarchive behind it, SQLite, the C++ runtime) and does nothing with them.
#include <sqlite3.h>

#include <string>

#include "Vlm/Vlm.h"

int main(int argc, char **) {
  // Referenced, so that the linker keeps every library; never called.
  if (argc > 100) {
    std::string s = sqlite3_libversion();
    return GetLastArchiveError(0) + int(s.size());
  }
  return 0;
}
