// A fresh machine root in a temporary folder, made current for the test.
#pragma once

#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// Creates a machine root in a new temporary folder, makes it current and sets the "Win32" mode.
// The destructor clears the current root, sets the mode again, drops the root and deletes the
// folder, ignoring any removal error.
class TestRoot {
public:
  explicit TestRoot(const char *profile = "win7") {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/win32-test-XXXXXX";
    if (!::mkdtemp(tmpl))
      throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    root = win32::MachineRoot::Create(dir / "machine", profile);
    win32::MachineRoot::SetCurrent(root);
    win32::Set64BitMode("Win32");
  }
  ~TestRoot() {
    win32::MachineRoot::SetCurrent(nullptr);
    win32::Set64BitMode("Win32");
    root.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Host path of drive C inside the root, with relative appended when it is given.
  std::filesystem::path C(const std::string &relative = "") const {
    return relative.empty() ? root->location() / "drives" / "C"
                            : root->location() / "drives" / "C" / relative;
  }

  std::filesystem::path dir;
  std::shared_ptr<win32::MachineRoot> root;
};
