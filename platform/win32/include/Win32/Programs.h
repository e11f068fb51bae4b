// Starting programs on the machine, and the machine's user accounts.
//
// A program is named by its Windows path on the machine root. What runs:
//   - a host program (an ELF image or a "#!" script with execute permission)
//     runs for real, in the working folder, with the arguments split as
//     Windows splits a command line, the environment given or the layer's
//     own, and its standard streams closed to /dev/null when hidden;
//   - a Windows program (an image starting with "MZ") runs as a stand-in:
//     a host process that lives as long as the program's sidecar file
//     "<program>.run" says, beside the program, with the exit code it names:
//
//         exit=<code>          the exit code (decimal, may be negative); 0 when missing
//         seconds=<time>       how long it runs (decimal, "0.5"); "forever"; 0 when missing
//         title=<text>         the title of its main window (default: the file name
//                              without its extension)
//         class=<text>         the class of its main window (default: the same)
//
// Either way the process is registered in the machine's process table
// (Services.h) under the program's Windows path while it runs, and every
// start is appended to the record "<root>/program-runs", one line per start:
//
//   <host pid> <tab> <account> <tab> <integrity> <tab> <show state> <tab>
//   <working folder> <tab> <program> <tab> <arguments>
//
// Accounts: "<root>/accounts" holds one account per line,
// "<DOMAIN>\<name>" <tab> <crypt(3) SHA-512 hash of the password>. Domain
// and name are compared without regard to case; an empty domain or "." is
// the machine's computer name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class MachineRoot;

// ---- accounts ---------------------------------------------------------------
// Adds an account or sets its password. False for a name that is not a valid
// user name (MachineFacts.h) or when the file cannot be written.
bool AddAccount(const MachineRoot &root, std::string_view domain, std::string_view name,
                std::string_view password);
enum class LogonResult { Ok, NoSuchAccount, WrongPassword };
LogonResult CheckLogon(const MachineRoot &root, std::string_view domain, std::string_view name,
                       std::string_view password);
// "DOMAIN\name" as the record writes an account (domain upper-cased; an empty
// domain or "." the computer name).
std::string AccountName(const MachineRoot &root, std::string_view domain, std::string_view name);

// ---- starting programs ------------------------------------------------------
// Show states of a started program's window.
enum ShowState : int {
  SW_HIDE = 0,
  SW_SHOWNORMAL = 1,
  SW_SHOWMINIMIZED = 2,
  SW_SHOWMAXIMIZED = 3,
  SW_SHOWMINNOACTIVE = 7,
};
inline constexpr int32_t STILL_ACTIVE = 259;

struct ProgramStart {
  std::string program;   // Windows path
  std::string arguments; // the command line after the program
  std::string folder;    // working folder (Windows path); empty: the machine's current folder
  int show = SW_SHOWNORMAL;
  std::string account;   // recorded as who runs it; empty: the machine's user
  std::string integrity; // recorded; empty: "high" when the facts say elevated, else "medium"
  // NAME=VALUE lines of the environment block; without them, the layer's
  // environment (System.h).
  std::optional<std::vector<std::string>> environment;
};

enum class StartFailure { None, NotFound, NotAProgram, NoFolder, SpawnFailed };

// A started program.
class Program {
public:
  Program(uint32_t pid, bool standIn, int32_t standInExit)
      : pid_(pid), standIn_(standIn), standInExit_(standInExit) {}
  // A program still running is left to run; its end is collected in the
  // background.
  ~Program();
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  uint32_t pid() const { return pid_; }
  // Waits up to ms for the end; true when it has ended.
  bool Wait(unsigned ms);
  // The exit code once ended, STILL_ACTIVE before. A host program ended by a
  // signal gives 128 + the signal number; one ended by Terminate the code
  // given there.
  int32_t ExitCode();
  // Ends the program with this exit code.
  void Terminate(int32_t code);

private:
  bool Reap(bool block);
  uint32_t pid_;
  bool standIn_;
  int32_t standInExit_;
  bool ended_ = false;
  int32_t exit_ = STILL_ACTIVE;
  std::optional<int32_t> terminatedWith_;
};

struct StartResult {
  std::unique_ptr<Program> program; // set when started
  StartFailure failure = StartFailure::None;
};
StartResult StartProgram(const MachineRoot &root, const ProgramStart &start);

// The arguments of a Windows command line, split as the C runtime does:
// blanks separate, double quotes group, 2n backslashes before a quote give n
// and the quote counts, 2n+1 give n and a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

struct ProgramRun {
  uint32_t pid = 0;
  std::string account, integrity;
  int show = 0;
  std::string folder, program, arguments;
};
// The record of started programs, oldest first.
std::vector<ProgramRun> ProgramRuns(const MachineRoot &root);

// ---- windows of running programs -------------------------------------------
// A top-level window as the machine shows it: one for each running program of
// the machine's process table (title and class from the sidecar or the file
// name), then one for each host process of this Linux user except this
// process and its ancestors (title: its command line; class: its command
// name), the most recently started first.
struct TopWindow {
  uint32_t pid = 0;      // host pid; 0 for a process of the machine alone
  std::string imagePath; // Windows path for a machine process
  std::string title, className;
};
std::vector<TopWindow> TopWindows(const MachineRoot &root);
// Asks the window's program to close: a host process gets SIGTERM, a
// process of the machine alone leaves the process table.
void CloseWindow(const MachineRoot &root, const TopWindow &window);

} // namespace win32
