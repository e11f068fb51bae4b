// A fresh engine for one interpreter test on a real machine root in a
// temporary folder: the root (the current one while the test runs, for the
// plug-ins), a host folder mounted as a drive that holds the setup folder
// and its support folder, the scripted user interface and a log.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "Setuphost/Interpreter.h"
#include "Setuphost/PlatformMachine.h"
#include "TestScript.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

// The scripted user interface; a dialog named "Mode <word>" stands in for
// the command that selects the 64-bit mode and hands the word to OnMode.
struct TModeUI : setuphost::ui::TScriptedUI {
  std::function<void(const std::string &)> OnMode;
  setuphost::ui::DialogResult ShowDialog(const std::string &name, long statementIndex, bool modal) override {
    if (OnMode && name.rfind("Mode ", 0) == 0)
      OnMode(name.substr(5));
    return TScriptedUI::ShowDialog(name, statementIndex, modal);
  }
};

// The machine's redirection switches, counting what they did: how often the
// main thread's guard switched redirection off, whether it is entered now,
// and how many worker guards switched redirection off on their thread.
struct TCountingRedirection : setuphost::IRedirection {
  setuphost::IRedirection &Inner;
  int GuardEntries = 0;
  bool GuardEntered = false;
  // shared: a worker given up may outlive the harness
  std::shared_ptr<std::atomic<int>> WorkerGuardsMade = std::make_shared<std::atomic<int>>(0);

  explicit TCountingRedirection(setuphost::IRedirection &inner) : Inner(inner) {}
  void SetMode(setuphost::EPlatformMode mode) override { Inner.SetMode(mode); }
  setuphost::EPlatformMode Mode() const override { return Inner.Mode(); }
  uint32_t ComputeViewFlag() override { return Inner.ComputeViewFlag(); }
  uint32_t ResetViewFlag() override { return Inner.ResetViewFlag(); }
  uint32_t ViewFlag() const override { return Inner.ViewFlag(); }
  void EnterGuard() override {
    const bool before = win32::IsFsRedirectionDisabled();
    Inner.EnterGuard();
    if (!before && win32::IsFsRedirectionDisabled()) {
      ++GuardEntries;
      GuardEntered = true;
    }
  }
  void LeaveGuard() override {
    Inner.LeaveGuard();
    GuardEntered = false;
  }
  setuphost::TThreadGuardFactory WorkerGuard(bool always) const override {
    return [inner = Inner.WorkerGuard(always), made = WorkerGuardsMade]() -> setuphost::TThreadGuard {
      const bool before = win32::IsFsRedirectionDisabled();
      setuphost::TThreadGuard guard = inner();
      if (!before && win32::IsFsRedirectionDisabled())
        ++*made;
      return guard;
    };
  }
};

struct Harness {
  std::filesystem::path Dir;
  std::shared_ptr<win32::MachineRoot> Root;
  // The host folder Dir/host as a drive of the machine ("Z:\").
  std::string Drive;
  setuphost::TPlatformMachine Platform;
  TCountingRedirection Redirection{Platform.Redirection};
  setuphost::TMachine Machine{Platform.Files, Platform.Registry, Platform.Facts, Redirection};
  setuphost::TEngine Engine;
  setuphost::TVariableManager Store;
  setuphost::TVariableContext Vars{Store};
  TModeUI Ui;
  setuphost::TRegistryInstallerQuery Installer{Platform.Registry};
  setuphost::TSetupLog Log;
  setuphost::TScriptLists Script;
  std::string LastError;
  std::vector<std::string> Persisted;
  std::string PreviousDataFile, PreviousDataFolder, Mode64;
  setuphost::TSelectionFile PreviousSelection;
  std::vector<std::string> Shortcuts;
  int DownloadTimeout = 0;

  static std::filesystem::path MakeDir() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("setuphost-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
  }

  // A root of the profile, made current; facts lines (machine.ini) given
  // replace the profile's.
  static std::shared_ptr<win32::MachineRoot> MakeRoot(const std::filesystem::path &dir,
                                                      const std::string &profile,
                                                      const std::string &facts = "") {
    auto root = win32::MachineRoot::Create(dir / "machine", profile);
    if (!facts.empty()) {
      std::ofstream(dir / "machine" / "machine.ini", std::ios::app) << facts << "\n";
      root = win32::MachineRoot::Open(dir / "machine");
    }
    win32::MachineRoot::SetCurrent(root);
    win32::Set64BitMode("Win32");
    win32::ResetViewFlag(root->facts().windows64);
    return root;
  }

  // The profile's facts: "win7-x86" (32-bit Windows 7, an administrator) when
  // no other is named.
  explicit Harness(const std::string &profile = "win7-x86", const std::string &facts = "")
      : Dir(MakeDir()), Root(MakeRoot(Dir, profile, facts)), Platform(Root) {
    std::filesystem::create_directories(Dir / "host" / "setup" / "data");
    std::filesystem::create_directories(Dir / "host" / "support");
    Drive = Root->paths().MountHostFolder(Dir / "host");
    Engine.ProgramPath = Drive + "setup\\setup.exe";
    Engine.ExeDir = Drive + "setup\\";
    Engine.BaseName = "setup";
    Engine.TempDir = Platform.Facts.TempPath();
    Engine.SupportDir = Drive + "support\\";
    Engine.DataDir = Engine.ExeDir + "data\\";
    Engine.WatchdogMs = 200;
    std::ofstream(Dir / "host" / "support" / "setup.msi").put('\0');
  }
  ~Harness() {
    win32::MachineRoot::SetCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  // The drive that holds the setup folder becomes a drive of this type.
  void SetupDriveType(win32::DriveType type) { Root->paths().MountDrive(Drive[0], Dir / "host", type); }

  setuphost::RunOutcome Run(const std::string &source, const std::string &answers = "") {
    Script = ScriptFromSource(source);
    return RunScript(answers);
  }

  setuphost::RunOutcome RunScript(const std::string &answers = "") {
    if (!answers.empty())
      Ui.AddAnswers(answers);
    Vars.Silent = Engine.Silent;
    setuphost::TInterpreter interpreter(Script, Engine, Vars, Ui, Machine, Installer, Log);
    Ui.OnMode = [&](const std::string &word) { interpreter.Set64BitMode(word); };
    setuphost::RunOutcome outcome = interpreter.Run(Engine.SupportDir + "setup.msi");
    LastError = interpreter.LastError();
    Persisted = interpreter.PersistedVariables();
    PreviousDataFile = interpreter.PreviousDataFile();
    PreviousDataFolder = interpreter.PreviousDataFolder();
    PreviousSelection = interpreter.PreviousSelection();
    Shortcuts = interpreter.ShortcutList();
    Mode64 = interpreter.Mode64();
    Ui.OnMode = nullptr;
    DownloadTimeout = interpreter.DownloadTimeout();
    return outcome;
  }

  std::string Get(const std::string &name) const { return Store.Get(name); }

  // Shortcuts into the machine for the tests.
  void WriteFile(const std::string &path, const std::string &data) {
    Platform.Files.ForceDirectories(setuphost::FolderOf(path));
    Platform.Files.WriteFile(path, data);
  }
  std::string ReadFile(const std::string &path) const { return Platform.Files.ReadFile(path).ValueOr(""); }
  std::optional<std::string> ReadRegistry(registry::Root root, const std::string &key,
                                          const std::string &name) {
    return setuphost::ReadRegistryString(Platform.Registry, root, key, name);
  }
  void WriteRegistry(registry::Root root, const std::string &key, const std::string &name,
                     const std::string &value) {
    setuphost::WriteRegistryString(Platform.Registry, root, key, name, value);
  }
  std::string CommonAppDataFolder() const {
    return Platform.Facts.SpecialFolder(setuphost::csidl::CommonAppData);
  }
  std::string ProgramFilesFolder() const {
    return Platform.Facts.SpecialFolder(setuphost::csidl::ProgramFiles);
  }
};
