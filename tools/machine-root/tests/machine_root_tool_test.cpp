// The machine-root tool sets the scene for setups: services and processes.
#include "Win32/MachineRoot.h"
#include "Win32/Services.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// status holds the tool's exit code, or -1 when it could not be read. out holds stdout and stderr
// together.
struct Result {
  int status;
  std::string out;
};

Result Tool(const std::string &arguments) {
  // The command runs through the shell, so single quotes in the arguments act as shell quoting.
  // "2>&1" lets the tests match error messages in out.
  const std::string command = std::string(MACHINE_ROOT_TOOL) + " " + arguments + " 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  Result r{-1, {}};
  if (!pipe)
    return r;
  char buf[512];
  // The loop reads until fread returns 0, at end of output or on error.
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
    r.out.append(buf, n);
  const int status = ::pclose(pipe);
  // A tool killed by a signal, like a failed popen, yields -1, which matches no expected exit
  // code.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each test gets a fresh temporary folder whose "m" subfolder is initialised with the "xp"
// profile.
class MachineRootTool : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/machine-root-tool-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    Dir = tmpl;
    Root = (Dir / "m").string();
    // A failure here stops the test before its body runs.
    ASSERT_EQ(Tool("init " + Root + " --profile xp").status, 0);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(Dir, ec);
  }
  fs::path Dir;
  std::string Root;
};

TEST_F(MachineRootTool, Services) {
  Result r = Tool("add-service " + Root + " VelmoraAgent --display 'Velmora Agent' --start auto");
  ASSERT_EQ(r.status, 0) << r.out;
  // No --state was given, yet the new service is reported as RUNNING.
  EXPECT_EQ(r.out, "service VelmoraAgent: RUNNING\n");
  r = Tool("add-service " + Root + " Helper --state paused");
  ASSERT_EQ(r.status, 0) << r.out;
  // The name is given in lower case, so the lookup must ignore case.
  EXPECT_EQ(Tool("service-state " + Root + " velmoraagent stop_pending").status, 0);
  r = Tool("services " + Root);
  // Rows come in the order of the registry's subkey names: Helper before VelmoraAgent.
  EXPECT_EQ(r.out, "Helper\tPAUSED\nVelmoraAgent\tSTOP_PENDING\n");

  auto root = win32::MachineRoot::Open(Root);
  EXPECT_EQ(win32::QueryServiceState(*root, "VelmoraAgent"), win32::SERVICE_STOP_PENDING);
  EXPECT_EQ(root->registry().ReadValue(registry::Root::LocalMachine,
                                       std::string(win32::kServicesKey) + "\\VelmoraAgent", "DisplayName"),
            registry::Value::String("Velmora Agent"));

  // Each case must exit nonzero and print the quoted text somewhere in its output.
  struct Bad {
    const char *arguments;
    const char *says;
  } bad[] = {
      {"service-state ROOT Missing running", "no service 'Missing'"},
      {"service-state ROOT Helper asleep", "unknown service state 'asleep'"},
      {"add-service ROOT X --start sometimes", "unknown start type 'sometimes'"},
      {"add-service ROOT X --display", "usage:"},
  };
  for (const Bad &b : bad) {
    std::string arguments = b.arguments;
    // The ROOT placeholder is replaced by this test's root path.
    arguments.replace(arguments.find("ROOT"), 4, Root);
    r = Tool(arguments);
    EXPECT_NE(r.status, 0) << b.arguments;
    EXPECT_NE(r.out.find(b.says), std::string::npos) << r.out;
  }
}

TEST_F(MachineRootTool, Processes) {
  Result r = Tool("register-process " + Root + " 'C:\\Program Files\\Velmora\\agent.exe'");
  ASSERT_EQ(r.status, 0) << r.out;
  // This test program stands for a real one.
  r = Tool("register-process " + Root + " 'C:\\Tools\\tester.exe' --pid " + std::to_string(::getpid()));
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tool("processes " + Root);
  EXPECT_EQ(r.out, "0\tC:\\Program Files\\Velmora\\agent.exe\n" + std::to_string(::getpid()) +
                       "\tC:\\Tools\\tester.exe\n");
  // This pid is expected to belong to no running process, so registration is refused.
  EXPECT_NE(Tool("register-process " + Root + " 'C:\\x.exe' --pid 2147483000").status, 0);
  EXPECT_EQ(Tool("unregister-process " + Root + " AGENT.EXE").status, 0);
  // The first removal took the entry out of the table, so removing it again fails.
  EXPECT_NE(Tool("unregister-process " + Root + " agent.exe").status, 0);
  auto root = win32::MachineRoot::Open(Root);
  const auto table = win32::MachineProcesses(*root);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].imagePath, "C:\\Tools\\tester.exe");
}

} // namespace
