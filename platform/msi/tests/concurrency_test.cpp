// Transactions on several threads at once: the machine lock, the handle
// table and the settings are shared by every thread of a process.
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace msi;
using namespace msitest;

namespace {
const char *kApp = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}";
} // namespace

// Two transactions at once on one root: the second answers 1618 while the
// first holds the root, or waits for it when asked to; neither breaks the other.
TEST(Concurrency, SecondTransactionGets1618OrWaits) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  const std::string tool = m.Stage("peruser");
  std::atomic<int> phase{0};
  Messages first;
  first.answer = [&](const Messages::Entry &e) {
    if (e.kind == INSTALLMESSAGE_ACTIONSTART && e.text.find(": InstallFiles.") != std::string::npos) {
      phase = 1;
      while (phase.load() != 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -2;
  };
  first.Install();
  unsigned firstResult = 0, secondResult = 0;
  std::thread a([&] { firstResult = MsiInstallProductA(app.c_str(), ""); });
  while (phase.load() != 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread b([&] { secondResult = MsiInstallProductA(tool.c_str(), ""); });
  b.join();
  phase = 2;
  a.join();
  EXPECT_EQ(firstResult, ERROR_SUCCESS);
  EXPECT_EQ(secondResult, ERROR_INSTALL_ALREADY_RUNNING);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_DEFAULT);
  EXPECT_EQ(MsiQueryProductStateA("{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0B01}"), INSTALLSTATE_UNKNOWN);

  // With a wait, both run, one after the other.
  MsiSetExternalUIA(nullptr, 0, nullptr);
  MsiServiceSetLockWait(60000);
  unsigned r1 = 1, r2 = 1;
  std::thread c([&] { r1 = MsiInstallProductA(app.c_str(), "REMOVE=ALL"); });
  std::thread d([&] { r2 = MsiInstallProductA(tool.c_str(), ""); });
  c.join();
  d.join();
  MsiServiceSetLockWait(0);
  EXPECT_EQ(r1, ERROR_SUCCESS);
  EXPECT_EQ(r2, ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(MsiQueryProductStateA("{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0B01}"), INSTALLSTATE_DEFAULT);
}

// Another process on the same root meanwhile: it gets 1618 too, and the
// transaction in progress is not disturbed.
TEST(Concurrency, AnotherProcessGets1618) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  const std::string tool = m.Stage("peruser");
  int childStatus = -1;
  Messages messages;
  messages.answer = [&](const Messages::Entry &e) {
    if (e.kind == INSTALLMESSAGE_ACTIONSTART && e.text.find(": InstallFiles.") != std::string::npos &&
        childStatus == -1) {
      pid_t pid = ::fork();
      if (pid == 0) {
        MsiSetExternalUIA(nullptr, 0, nullptr);
        unsigned r = MsiInstallProductA(tool.c_str(), "");
        ::_exit(r == ERROR_INSTALL_ALREADY_RUNNING ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      childStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    }
    return -2;
  };
  messages.Install();
  EXPECT_EQ(MsiInstallProductA(app.c_str(), ""), ERROR_SUCCESS);
  EXPECT_EQ(childStatus, 0);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_DEFAULT);
  EXPECT_EQ(MsiQueryProductStateA("{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0B01}"), INSTALLSTATE_UNKNOWN);
}

// Handles are shared by every thread: databases opened, read and closed on
// many threads at once.
TEST(Concurrency, HandlesOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        MSIHANDLE db = 0, view = 0, rec = 0;
        if (MsiOpenDatabaseA(Package("app").c_str(), nullptr, &db) != ERROR_SUCCESS ||
            MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'",
                                 &view) != ERROR_SUCCESS ||
            MsiViewExecute(view, 0) != ERROR_SUCCESS || MsiViewFetch(view, &rec) != ERROR_SUCCESS) {
          ++failures;
        } else {
          char buf[64];
          uint32_t n = sizeof buf;
          if (MsiRecordGetStringA(rec, 1, buf, &n) != ERROR_SUCCESS || std::string(buf) != kApp)
            ++failures;
        }
        for (MSIHANDLE h : {rec, view, db})
          if (h)
            MsiCloseHandle(h);
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}
