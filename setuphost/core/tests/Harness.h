// A fresh engine for one interpreter test: a temporary machine folder, a
// setup folder with its database, the scripted user interface and a log.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "Setuphost/Interpreter.h"
#include "TestScript.h"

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

struct Harness {
  std::filesystem::path Dir;
  setuphost::THostMachine Machine;
  setuphost::TEngine Engine;
  setuphost::TVariableManager Store;
  setuphost::TVariableContext Vars{Store};
  TModeUI Ui;
  setuphost::TRegistryInstallerQuery Installer{Machine};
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

  Harness() : Dir(MakeDir()), Machine(Dir.string() + "/machine/") {
    std::filesystem::create_directories(Dir / "setup" / "data");
    std::filesystem::create_directories(Dir / "support");
    std::filesystem::create_directories(Dir / "machine" / "Temp");
    Engine.ProgramPath = Dir.string() + "/setup/setup.exe";
    Engine.ExeDir = Dir.string() + "/setup\\";
    Engine.BaseName = "setup";
    Engine.TempDir = Machine.TempPath();
    Engine.SupportDir = Dir.string() + "/support\\";
    Engine.DataDir = Engine.ExeDir + "data\\";
    Engine.WatchdogMs = 200;
    std::ofstream(Dir / "support" / "setup.msi").put('\0');
  }
  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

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
};
