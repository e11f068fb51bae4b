// Starting programs and closing other programs' windows: "Run Program"
// (worker TRunApp), "Run Program As" (worker TRunAs), "Run Light Mode Setup",
// "Extract 7Zip Archive" (worker TDirectExtractMedia) and "Terminate
// Program". Programs start through the machine layer's program runner on
// the current machine root.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "Media/Archive.h"
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"
#include "Setuphost/Worker.h"
#include "Setuphost/TaskbarBracket.h"
#include "Win32/ElfImage.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "Win32/Programs.h"

namespace setuphost {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kCancelledExit = -314;
constexpr int32_t kShellFailed = -1;
constexpr int32_t kCreateProcessFailed = -11;
constexpr int kTerminateRounds = 10;

// A program start handed to a program worker.
struct TProgramJob {
  win32::ProgramStart Start;
  bool Wait = false;
  // The start is refused before anything runs (a logon that fails) with
  // this code.
  std::optional<int32_t> Refused;
  // The code when the program cannot be started.
  int32_t StartFailed = kShellFailed;
};

// The exit code the worker hands back; kept by the worker itself, since a
// worker that is given up may outlive the statement.
struct TProgramOutcome {
  std::atomic<int32_t> Exit{0};
};

// The worker command pattern for the program workers. Nothing when the
// script ends here (a cancel with ABORTONERROR, or the process ending).
std::optional<int32_t> RunProgramWorker(TRunContext &run, const TProgramJob &job, const char *cancelContext) {
  auto outcome = std::make_shared<TProgramOutcome>();
  std::shared_ptr<win32::MachineRoot> root = win32::MachineRoot::Current();
  TWorker worker(
      [outcome, job, root](const TWorker::TControl &control) {
        if (job.Refused) {
          outcome->Exit = *job.Refused;
          return;
        }
        win32::StartResult started = win32::StartProgram(*root, job.Start);
        if (!started.program) {
          outcome->Exit = job.StartFailed;
          return;
        }
        if (job.Wait)
          // The wait goes on after a cancel, until the watchdog gives the
          // worker up; the program itself is left running then.
          while (!started.program->Wait(100))
            if (control.GivenUp())
              return;
        outcome->Exit = started.program->ExitCode();
      },
      run.Machine.Redirection.WorkerGuard(false));
  TWorkerWait how;
  how.Watchdog = EWatchdog::Forcible;
  how.CopyDelegateTick = false;
  how.EachRound = [&run] {
    const int64_t position = ToInt64(run.Store.Get(var::Progress)).value_or(0);
    run.Vars.ReportProgress(run.Store.Get(var::ProgressText), 0, 100, position);
    BalloonTimerTick(run);
  };
  const TWorkerOutcome waited = WaitForWorker(run, worker, how);
  if (waited.Terminated)
    return std::nullopt;
  if (waited.Cancelled) {
    if (run.CancelledAfterLongOperation(cancelContext))
      return std::nullopt;
    return kCancelledExit;
  }
  return outcome->Exit.load();
}

// Makes a folder the machine's current one for the life of the object and
// puts the previous one back after.
class TCurrentFolder {
public:
  TCurrentFolder(win32::MachineRoot &root, const std::string &folder) : Root_(root) {
    Previous_ = root.paths().CurrentDirectory();
    try {
      root.paths().SetCurrentDirectory(folder);
      Changed_ = true;
    } catch (const std::exception &) {
      // A folder that does not exist leaves the current one.
    }
  }
  ~TCurrentFolder() {
    if (!Changed_)
      return;
    try {
      Root_.paths().SetCurrentDirectory(Previous_);
    } catch (const std::exception &) {
    }
  }
  TCurrentFolder(const TCurrentFolder &) = delete;
  TCurrentFolder &operator=(const TCurrentFolder &) = delete;

private:
  win32::MachineRoot &Root_;
  std::string Previous_;
  bool Changed_ = false;
};

void RunProgram(TCommandContext &c) {
  const std::string program = c.Text(1);
  const bool hidden = c.Flag(2);
  const std::string arguments = c.Text(3);
  const bool wait = c.Flag(4);
  std::shared_ptr<win32::MachineRoot> root = win32::MachineRoot::Current();
  const std::string folder = FolderOf(program);
  TCurrentFolder current(*root, folder);
  TProgramJob job;
  job.Start.program = program;
  job.Start.arguments = arguments;
  job.Start.folder = WithSlash(folder);
  job.Start.show = hidden ? win32::SW_HIDE : win32::SW_SHOWNORMAL;
  job.Wait = wait;
  const auto exit = RunProgramWorker(c.Run, job, "Cancel at Run-Program Time");
  if (exit)
    c.WriteResult(std::to_string(*exit));
}

int ShowState(int64_t windowCode) {
  switch (windowCode) {
  case 1:
    return win32::SW_HIDE;
  case 2:
    return win32::SW_SHOWMAXIMIZED;
  case 3:
    return win32::SW_SHOWMINIMIZED;
  case 4:
    return win32::SW_SHOWMINNOACTIVE;
  default:
    return win32::SW_SHOWNORMAL;
  }
}

// The environment lines of "Run Program As": split at CR LF; empty lines
// are left out.
std::vector<std::string> EnvironmentLines(const std::string &text) {
  std::vector<std::string> lines;
  const std::string block = TextToNewline(text);
  size_t from = 0;
  for (;;) {
    const size_t end = block.find("\r\n", from);
    std::string line = block.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!line.empty())
      lines.push_back(std::move(line));
    if (end == std::string::npos)
      break;
    from = end + 2;
  }
  return lines;
}

void RunProgramAs(TCommandContext &c) {
  const std::string program = c.Text(1);
  const std::string folder = c.Text(2);
  const std::string arguments = c.Text(3);
  const int64_t windowCode = c.Integer(4);
  const std::string user = c.Text(5);
  const std::string password = c.Text(6);
  const std::string domain = c.Text(7);
  const bool wait = c.Flag(9);
  const std::string environment = c.Text(10);
  std::shared_ptr<win32::MachineRoot> root = win32::MachineRoot::Current();
  std::optional<TCurrentFolder> current;
  if (!folder.empty())
    current.emplace(*root, folder);

  TProgramJob job;
  // The program quoted, then the arguments: the program's own name is its
  // first argument and stays out of the arguments handed on.
  job.Start.program = program;
  job.Start.arguments = arguments;
  job.Start.folder = root->paths().CurrentDirectory();
  job.Start.show = ShowState(windowCode);
  if (!environment.empty())
    job.Start.environment = EnvironmentLines(environment);
  job.Wait = wait;
  job.StartFailed = kCreateProcessFailed;

  const TWindowsVersion version = c.Machine().Facts.Version();
  const TSystemFacts facts = c.Machine().Facts.System();
  if (user == "$QRIX_UAC$") {
    // Un-elevated: with the desktop shell's token, at medium integrity, when
    // the setup runs elevated on Vista or later; otherwise an ordinary start.
    if (version.NtFamily && version.AtLeast(6, 0) && facts.Elevated)
      job.Start.integrity = "medium";
  } else if (!user.empty() && version.NtFamily) {
    // A logon with the account's password, its profile loaded.
    if (win32::CheckLogon(*root, domain, user, password) != win32::LogonResult::Ok)
      job.Refused = kCreateProcessFailed;
    job.Start.account = win32::AccountName(*root, domain, user);
    job.Start.integrity = "medium";
  }
  const auto exit = RunProgramWorker(c.Run, job, "Cancel at Run-As Time");
  current.reset();
  if (exit)
    c.WriteResult(std::to_string(*exit));
}

// Writes the engine's program image (without its appended data) followed by
// the data file into a new file; false when any of it fails.
bool BuildLightSetup(const fs::path &engine, const fs::path &data, const fs::path &target) {
  const std::optional<uint64_t> stub = win32::ElfImageEnd(engine);
  if (!stub)
    return false;
  auto head = win32::host::ReadFileHead(engine, *stub);
  auto content = win32::host::ReadRegularFile(data, uint64_t(1) << 31);
  if (!head || head->size() != *stub || !content)
    return false;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0)
    return false;
  const bool written = win32::host::WriteAll(fd, *head) && win32::host::WriteAll(fd, *content);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(target.c_str());
    return false;
  }
  return true;
}

void RunLightModeSetup(TCommandContext &c) {
  const std::string p = c.Text(1);
  const std::string arguments = c.Text(3);
  const bool wait = c.Flag(4);
  IFiles &files = c.Machine().Files;
  auto hostP = files.ToHost(p);
  auto hostEngine = files.ToHost(c.Engine().ProgramPath);
  std::error_code ec;
  bool built = hostP && hostEngine && fs::is_regular_file(*hostP, ec);
  fs::path to, nox;
  if (built) {
    to = *hostP + ".to";
    nox = *hostP + ".nox";
    built = BuildLightSetup(*hostEngine, *hostP, to);
    if (built) {
      fs::rename(*hostP, nox, ec);
      built = !ec;
      if (!built) {
        ::unlink(to.c_str());
      } else {
        fs::rename(to, *hostP, ec);
        if (ec) {
          fs::rename(nox, *hostP, ec);
          ::unlink(to.c_str());
          built = false;
        }
      }
    }
  }
  if (!built) {
    c.WriteResult("-1");
    return;
  }
  // The archive library goes beside the built program, which cannot start
  // without it. When the program lies in the engine's own folder, the
  // library is already there and is the engine's own: it is neither copied
  // nor deleted after.
  const std::string library = FolderOf(p) + "vlm.lib";
  const std::string engineLibrary = c.Engine().ExeDir + "vlm.lib";
  auto hostLibrary = files.ToHost(library);
  auto hostEngineLibrary = files.ToHost(engineLibrary);
  const bool sameFolder =
      hostLibrary && hostEngineLibrary &&
      fs::weakly_canonical(*hostLibrary, ec) == fs::weakly_canonical(*hostEngineLibrary, ec);
  const bool copied = !sameFolder && files.CopyFile(engineLibrary, library).Ok();

  TProgramJob job;
  job.Start.program = p;
  job.Start.arguments = arguments;
  job.Start.show = win32::SW_SHOWNORMAL;
  job.Start.folder = WithSlash(FolderOf(p));
  job.Wait = wait;
  const auto exit = RunProgramWorker(c.Run, job, "Cancel at Light-Mode Time");

  if (copied)
    files.DeleteFile(library);
  ::unlink(hostP->c_str());
  fs::rename(nox, *hostP, ec);
  if (exit)
    c.WriteResult(std::to_string(*exit));
}

// What the extraction worker hands back.
struct TExtraction {
  std::mutex Lock;
  std::optional<TStatus> Status;
};

void Extract7ZipArchive(TCommandContext &c) {
  TRunContext &run = c.Run;
  const std::string archive = c.Text(1);
  const std::string target = c.Text(2);
  const std::string password = c.Text(4);
  const int overwrite = c.Flag(5) ? 1 : 0;
  const int option = c.Flag(6) ? 1 : 0;
  std::shared_ptr<win32::MachineRoot> root = win32::MachineRoot::Current();
  auto extraction = std::make_shared<TExtraction>();
  TVariableContext *vars = &run.Vars;
  const std::string percent = run.Messages[Msg::PercentComplete];
  TWorker worker(
      [extraction, root, vars, archive, target, password, overwrite, option,
       percent](const TWorker::TControl &control) {
        TStatus status = TStatus::Success();
        std::error_code ec;
        auto hostTarget = root->paths().TryToHost(target);
        if (hostTarget)
          std::filesystem::create_directories(*hostTarget, ec);
        media::ProgressCallback progress = [&](const std::string &name, uint64_t done, uint64_t total) {
          const uint64_t p = total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total + 1);
          control.Report([&] {
            vars->ReportProgress(FileNameOf(name) + ", " + std::to_string(p) + percent, 0, 100,
                                 static_cast<int64_t>(p));
          });
          return !control.StopRequested();
        };
        status = media::ExtractAll(root->paths(), archive, password, target, progress, overwrite, option);
        std::lock_guard g(extraction->Lock);
        extraction->Status = std::move(status);
      },
      run.Machine.Redirection.WorkerGuard(false));
  const TWorkerOutcome outcome = WaitForWorker(run, worker, TWorkerWait{});
  if (outcome.Terminated)
    return;
  if (outcome.Cancelled && run.CancelledAfterLongOperation("Cancel at Extract-7Zip Time"))
    return;
  std::optional<TStatus> status;
  {
    std::lock_guard g(extraction->Lock);
    status = extraction->Status;
  }
  if (!status)
    c.WriteResult(run.Messages[Msg::SetupCancelled]); // given up before it ended
  else
    c.WriteResult(status->Ok() ? std::string("SUCCESS") : status->Detail());
}

void TerminateProgram(TCommandContext &c) {
  const std::string title = c.Text(1);
  const std::string className = c.Text(2);
  if (title.empty() && className.empty())
    return;
  std::shared_ptr<win32::MachineRoot> root = win32::MachineRoot::Current();
  for (int round = 0; round < kTerminateRounds; ++round)
    for (const win32::TopWindow &w : win32::TopWindows(*root))
      if (w.className.find(className) != std::string::npos && w.title.find(title) != std::string::npos) {
        win32::CloseWindow(*root, w);
        break;
      }
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Run Program", .Params = {Path, Flag, Path, Flag, Var}, .Result = 5, .Run = RunProgram},
    {.Name = "Run Program As",
     .Params = {Path, Path, Path, Integer, Path, Path, Path, Var, Flag, Path},
     .Result = 8,
     .Run = RunProgramAs},
    {.Name = "Run Light Mode Setup",
     .Params = {Path, Var, Path, Flag},
     .Result = 2,
     .Run = RunLightModeSetup},
    {.Name = "Extract 7Zip Archive",
     .Params = {Path, Path, Var, Expanded, Flag, Flag},
     .Result = 3,
     .Run = Extract7ZipArchive},
    {.Name = "Terminate Program", .Params = {Path, Path}, .Run = TerminateProgram},
};

} // namespace

std::span<const TCommandSpec> ProgramCommands() {
  return kCommands;
}

} // namespace setuphost
