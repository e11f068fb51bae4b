// machine-root: creates and inspects machine roots of the setup engine.
//
//   machine-root init <dir> [--profile <name>]   make a fresh root
//   machine-root profiles                         list the profiles
//   machine-root show [<dir>]                     facts and drives of a root
//   machine-root path [<dir>] <windows path>      the host path behind a Windows path
//   machine-root add-service <dir> <name> [--display <text>] [--image <path>]
//                [--start boot|system|auto|demand|disabled] [--state <state>]
//                                                 add (or replace) a service
//   machine-root service-state <dir> <name> <state>
//                                                 set a service's current state: stopped,
//                                                 start_pending, stop_pending, running,
//                                                 continue_pending, pause_pending, paused
//   machine-root services <dir>                   the services and their states
//   machine-root register-process <dir> <windows path> [--pid <n>]
//                                                 add a process to the machine's table (with a
//                                                 host pid it lasts as long as that process)
//   machine-root unregister-process <dir> <file name | pid>
//   machine-root processes <dir>                  the machine's own processes
//
// Without <dir>, show and path use the root the engine would use
// (SETUPHOST_MACHINE or the default below the user's data folder).

#include "Win32/MachineRoot.h"
#include "Win32/Services.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the synopsis to stderr and returns 2. That keeps a malformed command line apart from a
// failed operation, which Fail reports with 1.
int Usage() {
  std::fprintf(stderr, "usage: machine-root init <dir> [--profile <name>]\n"
                       "       machine-root profiles\n"
                       "       machine-root show [<dir>]\n"
                       "       machine-root path [<dir>] <windows path>\n"
                       "       machine-root add-service <dir> <name> [--display <text>] [--image <path>]\n"
                       "                    [--start boot|system|auto|demand|disabled] [--state <state>]\n"
                       "       machine-root service-state <dir> <name> <state>\n"
                       "       machine-root services <dir>\n"
                       "       machine-root register-process <dir> <windows path> [--pid <n>]\n"
                       "       machine-root unregister-process <dir> <file name | pid>\n"
                       "       machine-root processes <dir>\n");
  return 2;
}

int Fail(const std::string &what) {
  std::fprintf(stderr, "machine-root: %s\n", what.c_str());
  return 1;
}

// A service's start type by name; -1 for an unknown name.
int StartType(const std::string &name) {
  // The position in this array is the start type returned and stored in config.start, so the order
  // matters: "boot" gives 0 and "disabled" gives 4.
  const char *names[] = {"boot", "system", "auto", "demand", "disabled"};
  for (int i = 0; i < 5; ++i)
    if (name == names[i])
      return i;
  return -1;
}

// args[0] is the command, args[1] the root folder and args[2] the service name. Everything after
// that must be option and value pairs.
int AddService(const std::vector<std::string> &args) {
  if (args.size() < 3)
    return Usage();
  auto root = win32::MachineRoot::Open(args[1]);
  win32::ServiceConfig config;
  config.name = args[2];
  // Zero means no --state was given. ParseServiceState also returns zero for an unknown name, so
  // zero also marks a rejected state.
  uint32_t state = 0;
  for (size_t i = 3; i < args.size(); ++i) {
    // Every option takes a value. An option given as the last argument, such as a bare
    // "--display", is a usage error.
    if (i + 1 >= args.size())
      return Usage();
    // The value is taken by advancing i here, so the loop's own ++i moves past the whole pair.
    const std::string &option = args[i], &value = args[++i];
    if (option == "--display") {
      config.displayName = value;
    } else if (option == "--image") {
      config.imagePath = value;
    } else if (option == "--start") {
      const int start = StartType(value);
      if (start < 0)
        return Fail("unknown start type '" + value + "'");
      config.start = uint32_t(start);
    } else if (option == "--state") {
      state = win32::ParseServiceState(value);
      if (!state)
        return Fail("unknown service state '" + value + "'");
    } else {
      return Usage();
    }
  }
  // Without --image the path is built from the name: service "Foo" gets
  // C:\Windows\System32\Foo.exe.
  if (config.imagePath.empty())
    config.imagePath = "C:\\Windows\\System32\\" + config.name + ".exe";
  // The state is set only after the service exists, and only when --state was given. The printed
  // state is queried afresh, so without --state it shows whatever state the service has after
  // creation.
  win32::CreateService(*root, config);
  if (state)
    win32::SetServiceState(*root, config.name, state);
  std::printf("service %s: %s\n", config.name.c_str(),
              win32::ServiceStateName(*win32::QueryServiceState(*root, config.name)));
  return 0;
}

// Exactly four arguments are accepted. The state is parsed before the root is touched, so an
// unknown state fails without any change.
int ServiceState(const std::vector<std::string> &args) {
  if (args.size() != 4)
    return Usage();
  auto root = win32::MachineRoot::Open(args[1]);
  const uint32_t state = win32::ParseServiceState(args[3]);
  if (!state)
    return Fail("unknown service state '" + args[3] + "'");
  // A false result is reported as a missing service. The test shows that a lower-case name still
  // reaches a service created in mixed case.
  if (!win32::SetServiceState(*root, args[2], state))
    return Fail("no service '" + args[2] + "' on this machine");
  // The printed state is the requested one and the name is shown as typed; neither is read back.
  std::printf("service %s: %s\n", args[2].c_str(), win32::ServiceStateName(state));
  return 0;
}

int Services(const std::vector<std::string> &args) {
  if (args.size() != 2)
    return Usage();
  auto root = win32::MachineRoot::Open(args[1]);
  // The services are the subkeys of the services key in the machine's LocalMachine registry. A
  // missing key lists nothing and still exits 0.
  auto key = root->registry().OpenKey(registry::Root::LocalMachine, win32::kServicesKey);
  if (key)
    for (const std::string &name : key->SubKeyNames())
      if (auto state = win32::QueryServiceState(*root, name))
        std::printf("%s\t%s\n", name.c_str(), win32::ServiceStateName(*state));
  return 0;
}

int RegisterProcess(const std::vector<std::string> &args) {
  // Either three arguments, or five where args[3] is "--pid" and args[4] is the number.
  if (args.size() != 3 && args.size() != 5)
    return Usage();
  auto root = win32::MachineRoot::Open(args[1]);
  uint32_t pid = 0;
  if (args.size() == 5) {
    if (args[3] != "--pid")
      return Usage();
    // The whole string must parse as a 32-bit unsigned number. "12x", an overflowing value and 0
    // are all refused, because pid 0 means "no host process".
    auto [p, ec] = std::from_chars(args[4].data(), args[4].data() + args[4].size(), pid);
    if (ec != std::errc() || p != args[4].data() + args[4].size() || pid == 0)
      return Fail("not a process id: '" + args[4] + "'");
  }
  if (!win32::RegisterProcess(*root, args[2], pid))
    return Fail(pid ? "no running process " + args[4] : "cannot register '" + args[2] + "'");
  // The temporary built here lives until the end of the full expression, so its c_str stays valid
  // while printf runs.
  std::printf("registered %s%s\n", args[2].c_str(), pid ? (" as process " + args[4]).c_str() : "");
  return 0;
}

int UnregisterProcess(const std::vector<std::string> &args) {
  if (args.size() != 3)
    return Usage();
  auto root = win32::MachineRoot::Open(args[1]);
  // The argument may be a file name or a pid, and the count of removed entries is returned. Zero
  // counts as a failure, and the test shows names match regardless of case.
  const size_t removed = win32::UnregisterProcess(*root, args[2]);
  if (!removed)
    return Fail("no process '" + args[2] + "' in the machine's table");
  std::printf("unregistered %zu process%s\n", removed, removed == 1 ? "" : "es");
  return 0;
}

int Processes(const std::vector<std::string> &args) {
  if (args.size() != 2)
    return Usage();
  auto root = win32::MachineRoot::Open(args[1]);
  // Each row is "pid<TAB>image path". Entries registered without --pid show pid 0.
  for (const win32::MachineProcess &p : win32::MachineProcesses(*root))
    std::printf("%u\t%s\n", p.pid, p.imagePath.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // argv[0], the program name, is dropped, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return Usage();
  // Exceptions thrown by the machine-root library while opening, creating or reading a root are
  // caught below and become status 1.
  try {
    const std::string command = args[0];
    // "profiles" is accepted only on its own. Extra arguments fall through to Usage at the end.
    if (command == "profiles" && args.size() == 1) {
      for (const auto &name : win32::ProfileNames())
        std::printf("%s%s\n", name.c_str(), name == win32::DefaultProfile() ? " (default)" : "");
      return 0;
    }
    if (command == "init") {
      std::string dir, profile = win32::DefaultProfile();
      // "--profile" takes the next argument. The first argument not starting with "--" is the
      // folder, and anything else is a usage error. A trailing "--profile" fails both tests, so it
      // ends in Usage.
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
      // An explicit folder must already hold a root. The default location is created if needed, so
      // "show" alone can make a new root.
      auto root = args.size() == 2 ? win32::MachineRoot::Open(args[1])
                                   : win32::MachineRoot::OpenOrCreate(win32::MachineRoot::DefaultLocation());
      std::printf("root: %s\n%s", root->location().c_str(), win32::FormatFacts(root->facts()).c_str());
      // Each drive letter is printed with the host folder it maps to.
      for (char letter : root->paths().DriveLetters())
        std::printf("%c: -> %s\n", letter, root->paths().DriveFolder(letter)->c_str());
      return 0;
    }
    if (command == "path" && (args.size() == 2 || args.size() == 3)) {
      // In both forms the Windows path is the last argument, so args.back() serves either count.
      auto root = args.size() == 3 ? win32::MachineRoot::Open(args[1])
                                   : win32::MachineRoot::OpenOrCreate(win32::MachineRoot::DefaultLocation());
      std::printf("%s\n", root->paths().ToHost(args.back()).c_str());
      return 0;
    }
    // The remaining commands check their own argument counts.
    if (command == "add-service")
      return AddService(args);
    if (command == "service-state")
      return ServiceState(args);
    if (command == "services")
      return Services(args);
    if (command == "register-process")
      return RegisterProcess(args);
    if (command == "unregister-process")
      return UnregisterProcess(args);
    if (command == "processes")
      return Processes(args);
    return Usage();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "machine-root: %s\n", e.what());
    return 1;
  }
}
