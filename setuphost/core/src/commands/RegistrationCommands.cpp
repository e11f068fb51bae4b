// Registering code with the system when a statement runs: "Register
// Library" (type libraries, COM server programs, libraries with
// registration entry points) and the .NET commands, which start the
// framework's own tools (ngen, installutil, regasm, gacutil) of the
// machine's Windows folder, hidden, wait for them and fall back from the
// newest framework version to older ones while a tool fails.
//
// Programs start when their file is a Linux executable (the tools the
// machine layer installs are); any other file cannot start and counts as
// exit code -1, as a program that cannot be started does.
#include "Setuphost/Commands.h"
#include "Setuphost/Text.h"

#include "Win32/ElfImage.h"
#include "Win32/MachineRoot.h"
#include "Win32/Programs.h"
#include "Win32/Registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char **environ;

namespace setuphost {
namespace {

namespace fs = std::filesystem;

// The machine root of the run: the program makes it the current one, which
// keeps it alive while statements run.
win32::MachineRoot &Root() {
  return *win32::MachineRoot::Current();
}

const char *const kFrameworks[] = {"v4.0.30319", "v2.0.50727", "v1.1.4322"};

std::pair<std::string, std::string> SplitBar(const std::string &text) {
  const size_t bar = text.find('|');
  if (bar == std::string::npos)
    return {text, std::string()};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

// True when the host file is a Linux executable.
bool IsHostExecutable(const fs::path &file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || ::access(file.c_str(), X_OK) != 0)
    return false;
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::string_view(magic, 4) == "\x7F"
                                                           "ELF";
}

// Starts a program of the machine with its arguments in a folder; the
// machine's root is handed on in SETUPHOST_MACHINE. Its pid, or -1.
pid_t StartProgram(const std::string &program, const std::vector<std::string> &arguments,
                   const std::string &folder) {
  win32::MachineRoot &machine = Root();
  const auto host = machine.paths().TryToHost(program);
  if (!host || !IsHostExecutable(*host))
    return -1;
  std::optional<fs::path> cwd;
  if (!folder.empty()) {
    cwd = machine.paths().TryToHost(folder);
    std::error_code ec;
    if (!cwd || !fs::is_directory(*cwd, ec))
      cwd.reset();
  }
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::string_view(*e).rfind("SETUPHOST_MACHINE=", 0) != 0)
      env.emplace_back(*e);
  env.push_back("SETUPHOST_MACHINE=" + machine.location().string());
  std::vector<std::string> args{host->string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv, envp;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Hidden: the program's output goes nowhere.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (cwd)
    posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, host->c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts a program, waits for it while the user interface keeps working
// (a second at a time) and answers its exit code; -1 when it cannot start.
int RunAndWait(const TCommandContext &c, const std::string &program, const std::string &arguments,
               const std::string &folder) {
  const pid_t pid = StartProgram(program, win32::SplitCommandLine(arguments), folder);
  if (pid < 0)
    return -1;
  int status = 0;
  for (;;) {
    c.Run.Ui.ProcessMessages();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done == pid)
      break;
    if (done < 0)
      return -1;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string FrameworkTool(const TCommandContext &c, const char *version, const char *tool) {
  return c.Machine().Facts.WindowsFolder() + "Microsoft.NET\\Framework\\" + version + "\\" + tool;
}

// Runs the tool of each framework version in turn until one answers 0.
int RunFrameworkTool(const TCommandContext &c, const char *tool, const std::string &arguments,
                     const std::string &folder, const std::string &oldestArguments) {
  int code = -1;
  for (const char *version : kFrameworks) {
    const bool oldest = std::string_view(version) == kFrameworks[2];
    code = RunAndWait(c, FrameworkTool(c, version, tool), oldest ? oldestArguments : arguments, folder);
    if (code == 0)
      break;
  }
  return code;
}

std::string Quoted(const std::string &text) {
  return "\"" + text + "\"";
}

// ---- the .NET commands ----------------------------------------------------

void GenerateNativeImages(TCommandContext &c) {
  const auto [rawPath, flag] = SplitBar(c.Text(1));
  const bool install = IsTrue(flag.empty() ? "TRUE" : flag);
  const std::string path = c.Vars().Expand(rawPath);
  const std::string action = install ? "install" : "uninstall";
  RunFrameworkTool(c, "ngen.exe", action + " " + Quoted(path), FolderOf(path),
                   std::string(install ? "" : "/delete") + " " + Quoted(path));
}

void RunInstallerClass(TCommandContext &c) {
  const std::string path = c.Vars().Expand(c.Text(1));
  const std::string arguments = std::string(c.Flag(2) ? "" : "/u") + " " + Quoted(path);
  RunFrameworkTool(c, "installutil.exe", arguments, FolderOf(path), arguments);
}

// The text after a key ("Version=") up to the next comma; empty when the
// key is missing.
std::string DisplayNamePart(const std::string &name, const std::string &key, bool toEnd) {
  const size_t at = FindText(name, key);
  if (at == std::string::npos)
    return std::string();
  const size_t from = at + key.size();
  const size_t comma = toEnd ? std::string::npos : name.find(',', from);
  return name.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
}

void RegisterAssembly(TCommandContext &c) {
  const auto [rawPath, rest] = SplitBar(c.Text(1));
  const auto [registerText, codeBaseText] = SplitBar(rest.empty() ? std::string("TRUE") : rest);
  const bool reg = IsTrue(registerText);
  const bool codeBase = IsTrue(codeBaseText.empty() ? "FALSE" : codeBaseText);
  std::string options = reg ? "/tlb" : "/tlb /unregister";
  if (codeBase)
    options += " /codebase";
  std::string path = c.Vars().Expand(rawPath);
  if (FolderOf(path).empty()) {
    // A display name: look for the assembly in the global assembly cache.
    const std::string name = path.substr(0, path.find(','));
    const std::string token = DisplayNamePart(path, "PublicKeyToken=", true);
    const std::string version = DisplayNamePart(path, "Version=", false);
    for (const char *cache : {"GAC_MSIL\\", "GAC_32\\", "GAC_64\\", "GAC\\"}) {
      const std::string candidate = c.Machine().Facts.WindowsFolder() + "assembly\\" + cache + name + "\\" +
                                    version + "__" + token + "\\" + name + ".dll";
      if (c.Machine().Files.FileExists(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  const std::string arguments = options + " " + Quoted(path) + " /silent";
  RunFrameworkTool(c, "regasm.exe", arguments, FolderOf(path), arguments);
}

// ---- Register Library -----------------------------------------------------

bool RegisterByExtension(TCommandContext &c, const std::string &file, bool reg) {
  win32::MachineRoot &machine = Root();
  const auto host = machine.paths().TryToHost(file);
  if (!host)
    return false;
  std::error_code ec;
  const std::string extension = UpperCase(fs::path(FileNameOf(file)).extension().string());
  const uint32_t view = c.Machine().Redirection.ViewFlag();
  if (extension == ".TLB") {
    // Type libraries are not read on this machine (see the README).
    return false;
  }
  if (extension == ".EXE") {
    // Started and left running; true once it has started. A thread of its
    // own collects its exit.
    const pid_t pid = StartProgram(file, {reg ? "/regserver" : "/unregserver"}, FolderOf(file));
    if (pid < 0)
      return false;
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return true;
  }
  if (!fs::is_regular_file(*host, ec))
    return false;
  std::ifstream in(*host, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  if (in.gcount() == 4 && std::string_view(magic, 4) == "\x7F"
                                                        "ELF")
    return win32::RegisterSharedLibrary(machine.registry(), host->string(), machine.paths().Normalize(file),
                                        reg, view) == win32::LibraryRegistration::Done;
  if (in.gcount() >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
    // A Windows library registers through the registrar script it carries.
    fs::path script = host->string() + ".rgs";
    if (!fs::is_regular_file(script, ec))
      return false;
    std::ifstream s(script, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    try {
      win32::RunRegistrationScript(machine.registry(), text, reg, machine.paths().Normalize(file), view);
    } catch (const win32::RegistrationScriptError &) {
      return false;
    }
    return true;
  }
  return false;
}

void RegisterLibrary(TCommandContext &c) {
  const std::string file = c.Text(1);
  const bool reg = c.Flag(2);
  win32::PathMapper &paths = Root().paths();
  const std::string previous = paths.CurrentDirectory();
  bool ok = false;
  try {
    const std::string folder = FolderOf(file);
    if (!folder.empty())
      paths.SetCurrentDirectory(folder);
    ok = RegisterByExtension(c, file, reg);
  } catch (const std::exception &) {
    ok = false; // the command never raises; its outcome is the result
  }
  try {
    paths.SetCurrentDirectory(previous);
  } catch (const std::exception &) {
  }
  if (!c.Raw(3).empty())
    c.WriteResult(ok ? "TRUE" : "FALSE");
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Register Library",
     .Params = {Path, Flag, Var},
     .Result = 3,
     .Guarded = true,
     .Run = RegisterLibrary},
    {.Name = "Generate Native Images", .Params = {Raw}, .Guarded = true, .Run = GenerateNativeImages},
    {.Name = "Run .NET Installer Class", .Params = {Raw, Flag}, .Guarded = true, .Run = RunInstallerClass},
    {.Name = "Register Assembly", .Params = {Raw}, .Guarded = true, .Run = RegisterAssembly},
};

} // namespace

std::span<const TCommandSpec> RegistrationCommands() {
  return kCommands;
}

} // namespace setuphost
