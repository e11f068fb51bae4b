// Helpers of the installer service tests: test packages, temporary folders,
// machine roots and their snapshots, running peer tools.
#pragma once

#include "Msi/Msi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace win32 {
class MachineRoot;
}

namespace msitest {

namespace fs = std::filesystem;

// A package built from tests/packages at build time.
fs::path Package(const std::string &name);

// A temporary folder removed with the object.
class TempDir {
public:
  // base: where the folder is made (/tmp when empty).
  explicit TempDir(const fs::path &base = {});
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  fs::path operator/(const std::string &name) const { return path_ / name; }

private:
  fs::path path_;
};

// A fresh machine root selected for the installer service.
class Machine {
public:
  // inMemory: the root lives in /dev/shm where it exists (for tests that
  // make hundreds of transactions; durable registry writes cost nothing there).
  explicit Machine(const char *profile = "win7", bool inMemory = false);
  ~Machine();
  const fs::path &dir() const { return dir_; }
  std::shared_ptr<win32::MachineRoot> root() const { return root_; }
  // The host path of a Windows path of the machine (no redirection).
  fs::path Host(const std::string &windowsPath) const;
  // Copies a test package into the machine (C:\Setup\<name>.msi) and answers
  // its Windows path.
  std::string Stage(const std::string &name) const;

private:
  TempDir temp_;
  fs::path dir_;
  std::shared_ptr<win32::MachineRoot> root_;
};

// Everything a machine root holds, as comparable text: every file and folder
// below the drives (with file contents), and every registry key and value.
struct Snapshot {
  std::map<std::string, std::string> files;    // relative path -> content ("<dir>" for folders)
  std::map<std::string, std::string> registry; // key path or key path + "\\:" + value name -> value
};
Snapshot Take(const Machine &machine);
// Lines that differ between two snapshots ("+ x", "- x", "~ x"), empty when equal.
std::vector<std::string> Diff(const Snapshot &before, const Snapshot &after);

// The whole content of a file (empty when it cannot be read).
std::string ReadAll(const fs::path &p);

// Runs a shell command, answers its exit status and standard output.
int RunCommand(const std::string &command, std::string *output = nullptr);

// Records every message the installer sends to the external handler.
struct Messages {
  struct Entry {
    unsigned kind; // INSTALLMESSAGE_* (top byte)
    unsigned flags;
    std::string text;
  };
  std::vector<Entry> entries;
  // Answer for a message: return -2 to use the default (1 for most kinds).
  std::function<int(const Entry &)> answer;
  Messages() = default;
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;
  ~Messages(); // the handler goes with the object
  std::vector<std::string> Texts(unsigned kind) const;
  void Install(uint32_t filter = 0x7FFFFFFF);
  static int Handler(void *context, unsigned int type, const char *message);
};

} // namespace msitest
