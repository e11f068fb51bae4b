// Builds setups with the authoring tool and runs them as separate processes
// against a fresh machine root of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "SetupAuthor/Assemble.h"
#include "Setuphost/SetupLog.h"
#include "TestScript.h"

extern char **environ;

namespace setuphost_test {

namespace fs = std::filesystem;

struct SetupRun {
  int ExitCode = -1;   // the exit code, 1000 + the signal when a signal ended it, -1 when it hung
  std::vector<std::string> Record;
  std::string Log;     // the setup log at C:\setup.log, decoded
  std::string Errors;  // what the program wrote to its error stream
};

// A started setup process.
struct SetupProcess {
  pid_t Pid = -1;
  fs::path ErrorsFile;
};

class Setups : public ::testing::Test {
protected:
  fs::path Dir;
  // Extra environment entries (NAME=VALUE) for the next runs.
  std::vector<std::string> Environment;
  // Runs that have not ended after this long are killed and fail the test.
  std::chrono::seconds Patience{60};

  void SetUp() override {
    std::random_device rd;
    Dir = fs::temp_directory_path() / ("setuphost-startup-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(Dir / "support");
  }
  void TearDown() override {
    std::error_code ec;
    // Folders made read-only by a test go too.
    for (auto it = fs::recursive_directory_iterator(Dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink(ec) && it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Dir, ec);
  }

  fs::path Build(const std::string &source, setupauthor::TAssembleOptions options = {}) {
    options.Engine = SETUPHOST_PROGRAM;
    if (options.Out.empty())
      options.Out = Dir / "setup";
    if (options.Support.empty())
      options.Support = Dir / "support";
    setupauthor::AssembleSetup(ScriptFromSource(source), options);
    return options.Out / options.Name;
  }

  fs::path Machine() const { return Dir / "machine"; }

  SetupProcess Start(const fs::path &program, std::vector<std::string> args, const std::string &answers = "",
                     const std::function<void(posix_spawnattr_t &)> &attributes = {}) {
    const fs::path answersFile = Dir / "answers.txt";
    std::ofstream(answersFile) << answers;
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("SETUPHOST_", 0) == 0 || v.rfind("TMP=", 0) == 0 || v.rfind("TEMP=", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("SETUPHOST_MACHINE=" + Machine().string());
    env.push_back("SETUPHOST_ANSWERS=" + answersFile.string());
    env.push_back("SETUPHOST_UI_RECORD=" + (Dir / "record.txt").string());
    for (const std::string &e : Environment)
      env.push_back(e);
    args.insert(args.begin(), program.string());
    std::vector<char *> argv, envp;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    SetupProcess p;
    static int serial = 0;
    p.ErrorsFile = Dir / ("errors-" + std::to_string(++serial) + ".txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, p.ErrorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (attributes)
      attributes(attr);
    if (posix_spawn(&p.Pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
      p.Pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return p;
  }

  // Waits for a started setup; a run that outlives Patience is killed.
  SetupRun Wait(const SetupProcess &p) {
    SetupRun r;
    if (p.Pid < 0)
      return r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    for (;;) {
      const pid_t done = waitpid(p.Pid, &status, WNOHANG);
      if (done == p.Pid)
        break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(p.Pid, SIGKILL);
        waitpid(p.Pid, &status, 0);
        ADD_FAILURE() << "the setup did not end within " << Patience.count() << " s";
        r.ExitCode = -1;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    std::ifstream in(Dir / "record.txt");
    for (std::string line; std::getline(in, line);)
      r.Record.push_back(line);
    const fs::path log = Machine() / "drives" / "C" / "setup.log";
    std::error_code ec;
    if (fs::is_regular_file(log, ec)) {
      std::ifstream l(log, std::ios::binary);
      r.Log = setuphost::DecodeUtf16Le(
          std::string((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>()));
    }
    std::ifstream e(p.ErrorsFile);
    r.Errors.assign((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    return r;
  }

  SetupRun Run(const fs::path &program, std::vector<std::string> args, const std::string &answers = "") {
    return Wait(Start(program, std::move(args), answers));
  }

  static bool Has(const std::vector<std::string> &record, const std::string &text) {
    for (const std::string &line : record)
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
};

// A process exit status keeps the low 8 bits of the exit code.
inline int ExitStatus(int code) {
  return code & 0xFF;
}

inline setupauthor::TAssembleOptions Opts(const fs::path &out, bool msi, bool msp, bool res) {
  setupauthor::TAssembleOptions o;
  o.Out = out;
  o.WithMsi = msi;
  o.WithMsp = msp;
  o.WithRes = res;
  return o;
}

// The Windows path of a host file on a fresh machine root, whose first free
// drive letter (Z:) maps the host's root folder.
inline std::string HostWindowsPath(const fs::path &hostPath) {
  std::string out = "Z:";
  for (const fs::path &part : fs::absolute(hostPath).relative_path())
    out += "\\" + part.string();
  return out;
}

// Ends with exit code 50 when the condition holds, 51 otherwise.
inline std::string Check(const std::string &variable, const std::string &value) {
  return "If: " + variable + " | 0 | " + value +
         " | FALSE\nTerminate with Exit Code: 50\nEnd\n"
         "Terminate with Exit Code: 51\n";
}

} // namespace setuphost_test
