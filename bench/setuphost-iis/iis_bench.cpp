// Figures of the IIS commands, printed in one run: 1,000 "Create Virtual
// Folder" statements into one site, run by the engine on a machine root of
// an IIS 6 profile (2003, MetaBase.xml) and of an IIS 7.5 profile (2008r2,
// applicationHost.config) (goal: under 1 s each), with the number of times
// the configuration file was written (goal: once per statement or fewer),
// counted by inotify; and the same 1,000 folders made through the
// configuration layer alone.
// Usage: bench_setuphost_iis [folders]
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Iis/WebServer.h"
#include "SetupAuthor/SourceCompiler.h"
#include "Setuphost/Interpreter.h"
#include "Setuphost/PlatformMachine.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Processor time of the process so far, in seconds: the figure that does
// not grow with the machine's load.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

setuphost::TScriptLists Compile(const std::string &text) {
  setupauthor::TSource s;
  s.Text = text;
  return setupauthor::CompileSource(s);
}

struct Bench {
  fs::path Dir;
  std::shared_ptr<win32::MachineRoot> Root;
  std::string Drive;
  setuphost::TPlatformMachine Platform;

  static fs::path MakeDir() {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("bench-iis-" + std::to_string(rd()));
    fs::create_directories(d / "host" / "support");
    std::ofstream(d / "host" / "support" / "setup.msi").put('\0');
    return d;
  }
  explicit Bench(const char *profile)
      : Dir(MakeDir()), Root(win32::MachineRoot::Create(Dir / "machine", profile)), Platform(Root) {
    win32::MachineRoot::SetCurrent(Root);
    win32::Set64BitMode("Win32");
    win32::ResetViewFlag(Root->facts().windows64);
    Drive = Root->paths().MountHostFolder(Dir / "host");
  }
  ~Bench() {
    win32::MachineRoot::SetCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // The host folder of <System32>\inetsrv (the native one).
  fs::path Inetsrv() {
    void *old = nullptr;
    const bool off = win32::Wow64DisableWow64FsRedirection(&old);
    auto host = Platform.Files.ToHost(Platform.Facts.SystemFolder() + "inetsrv");
    if (off)
      win32::Wow64RevertWow64FsRedirection(old);
    return host.ValueOr(std::string());
  }

  // Seconds the script took; negative when it failed.
  double Run(const setuphost::TScriptLists &script) {
    setuphost::TEngine engine;
    engine.ExeDir = Drive;
    engine.SupportDir = Drive + "support\\";
    engine.TempDir = Platform.Facts.TempPath();
    engine.Silent = true;
    setuphost::TVariableManager store;
    setuphost::TVariableContext vars(store);
    vars.Silent = true;
    setuphost::ui::TScriptedUI ui;
    setuphost::TRegistryInstallerQuery installer(Platform.Registry);
    setuphost::TSetupLog log;
    setuphost::TInterpreter interpreter(script, engine, vars, ui, Platform.Machine(), installer, log);
    auto t0 = Clock::now();
    auto outcome = interpreter.Run(engine.SupportDir + "setup.msi");
    const double s = Since(t0);
    if (outcome != setuphost::RunOutcome::Completed) {
      std::printf("run failed: %s\n", interpreter.LastError().c_str());
      return -1;
    }
    return s;
  }
};

// Counts the files renamed into a folder under a name while it watches.
struct RenameCounter {
  int Fd = -1;
  std::string Name;
  RenameCounter(const fs::path &folder, std::string name) : Name(std::move(name)) {
    Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Fd >= 0 && inotify_add_watch(Fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      close(Fd);
      Fd = -1;
    }
  }
  ~RenameCounter() {
    if (Fd >= 0)
      close(Fd);
  }
  // Writes so far; -1 when the queue overflowed or could not be watched.
  long Count() {
    if (Fd < 0)
      return -1;
    long n = 0;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t got = read(Fd, buf, sizeof buf);
      if (got <= 0)
        return n;
      for (char *p = buf; p < buf + got;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        if (e->mask & IN_Q_OVERFLOW)
          return -1;
        // A write in place (close after writing) or a rename into place.
        if (e->len && Name == e->name)
          ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
};

void Profile(const char *profile, bool iis7, int folders) {
  Bench b(profile);
  const std::string site =
      "Create IIS Site: Bench | 5 | | | 8080 | | 120 | TRUE | TRUE | FALSE | FALSE | TRUE | TRUE | 0 | 1\n"
      "Create Virtual Folder: | C:\\bench | FALSE | TRUE | FALSE | FALSE | TRUE | FALSE | 2\\| | 1\\|0 | "
      "TRUE | "
      "| | TRUE | FALSE | FALSE | | 5\n";
  if (b.Run(Compile(site)) < 0)
    return;
  std::string text;
  for (int i = 0; i < folders; ++i)
    text += "Create Virtual Folder: folder" + std::to_string(i) + " | C:\\bench\\folder" + std::to_string(i) +
            " | FALSE | TRUE | FALSE | FALSE | TRUE | FALSE | 0\\| | 1\\|0 | TRUE | default.htm | | TRUE | "
            "FALSE | "
            "FALSE | | 5\n";
  const auto script = Compile(text);
  const fs::path folder = iis7 ? b.Inetsrv() / "config" : b.Inetsrv();
  const std::string file = iis7 ? iis::kApplicationHostFile : iis::kMetabaseFile;
  RenameCounter writes(folder, file);
  const double cpu0 = CpuSeconds();
  const double s = b.Run(script);
  const double cpu = CpuSeconds() - cpu0;
  const long count = writes.Count();
  std::error_code ec;
  const auto size = fs::file_size(folder / file, ec);
  std::printf("%-22s %d x Create Virtual Folder: %8.3f s (cpu %.3f s; goal under 1 s), file written %ld times "
              "(goal at most %d), %s %.0f KiB at the end\n",
              iis7 ? "IIS 7.5 (2008r2)" : "IIS 6.0 (2003)", folders, s, cpu, count, folders, file.c_str(),
              double(size) / 1024);
  std::fflush(stdout);
}

void Layer(bool iis7, int folders) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("bench-iis-layer-" + std::to_string(rd()));
  fs::create_directories(dir);
  auto server = iis::Open(dir / "inetsrv", iis7 ? 75 : 60, "BENCH");
  iis::SiteSpec site;
  site.Name = "Bench";
  site.Number = "5";
  site.Port = "8080";
  server->CreateSite(site);
  iis::FolderSpec f;
  f.Site = 5;
  f.PhysicalPath = "C:\\bench";
  f.Isolation = 2;
  server->CreateFolder(f);
  f.Isolation = 0;
  int failed = 0;
  const double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < folders; ++i) {
    f.Path = "folder" + std::to_string(i);
    f.PhysicalPath = "C:\\bench\\folder" + std::to_string(i);
    failed += !server->CreateFolder(f);
  }
  const double s = Since(t0);
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%-22s %d folders through the layer alone: %8.3f s (cpu %.3f s, %d failed)\n",
              iis7 ? "IIS 7.5 layer" : "IIS 6.0 layer", folders, s, cpu, failed);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

} // namespace

int main(int argc, char **argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
  Profile("2003", false, folders);
  Profile("2008r2", true, folders);
  Layer(false, folders);
  Layer(true, folders);
  return 0;
}
