// machine-root: creates and inspects machine roots of the setup engine.
//
//   machine-root init <dir> [--profile <name>]   make a fresh root
//   machine-root profiles                         list the profiles
//   machine-root show [<dir>]                     facts and drives of a root
//   machine-root path [<dir>] <windows path>      the host path behind a Windows path
//
// Without <dir>, show and path use the root the engine would use
// (SETUPHOST_MACHINE or the default below the user's data folder).

#include "Win32/MachineRoot.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: machine-root init <dir> [--profile <name>]\n"
                       "       machine-root profiles\n"
                       "       machine-root show [<dir>]\n"
                       "       machine-root path [<dir>] <windows path>\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return Usage();
  try {
    const std::string command = args[0];
    if (command == "profiles" && args.size() == 1) {
      for (const auto &name : win32::ProfileNames())
        std::printf("%s%s\n", name.c_str(), name == win32::DefaultProfile() ? " (default)" : "");
      return 0;
    }
    if (command == "init") {
      std::string dir, profile = win32::DefaultProfile();
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--profile" && i + 1 < args.size())
          profile = args[++i];
        else if (dir.empty() && args[i].rfind("--", 0) != 0)
          dir = args[i];
        else
          return Usage();
      }
      if (dir.empty())
        return Usage();
      auto root = win32::MachineRoot::Create(dir, profile);
      std::printf("created machine root %s (profile %s)\n", root->location().c_str(), profile.c_str());
      return 0;
    }
    if (command == "show" && args.size() <= 2) {
      auto root = args.size() == 2 ? win32::MachineRoot::Open(args[1])
                                   : win32::MachineRoot::OpenOrCreate(win32::MachineRoot::DefaultLocation());
      std::printf("root: %s\n%s", root->location().c_str(), win32::FormatFacts(root->facts()).c_str());
      for (char letter : root->paths().DriveLetters())
        std::printf("%c: -> %s\n", letter, root->paths().DriveFolder(letter)->c_str());
      return 0;
    }
    if (command == "path" && (args.size() == 2 || args.size() == 3)) {
      auto root = args.size() == 3 ? win32::MachineRoot::Open(args[1])
                                   : win32::MachineRoot::OpenOrCreate(win32::MachineRoot::DefaultLocation());
      std::printf("%s\n", root->paths().ToHost(args.back()).c_str());
      return 0;
    }
    return Usage();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "machine-root: %s\n", e.what());
    return 1;
  }
}
