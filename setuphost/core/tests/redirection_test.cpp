// Plug-in calls on the platform layer: what a plug-in sees of the registry
// view and the file-system redirection in each 64-bit mode, on 64-bit and
// 32-bit machines, and that the engine's own thread is left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Harness.h"
#include "Setuphost/PlatformMachine.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

using namespace setuphost;
namespace fs = std::filesystem;

namespace {

struct Seen {
  std::string Redirection, ViewFlag, System;
};

class PluginSwitches : public ::testing::Test {
protected:
  fs::path Dir;
  std::string Drive;

  void SetUp() override { Dir = Harness::MakeDir(); }
  void TearDown() override {
    win32::MachineRoot::SetCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  void Machine(const std::string &profile, const std::string &tag) {
    auto root = win32::MachineRoot::Create(Dir / tag / "machine", profile);
    win32::MachineRoot::SetCurrent(root);
    const fs::path host = Dir / tag / "host";
    fs::create_directories(host / "setup" / "data");
    fs::create_directories(host / "support");
    std::ofstream(host / "support" / "setup.msi").put('\0');
    for (const char *name : {"plugin.so", "mMSIExec.dll"})
      fs::copy_file(TEST_PLUGIN_PATH, host / "setup" / "data" / name);
    Drive = root->paths().MountHostFolder(host);
  }

  // Runs: a probe in mode "Win32", then the mode word, then a probe of the
  // library; gives what the two calls saw.
  std::pair<Seen, Seen> Probe(const std::string &mode, const std::string &library) {
    TPlatformMachine machine(win32::MachineRoot::Current());
    TRegistryInstallerQuery installer(machine.Registry);
    TModeUI ui;
    TEngine engine;
    engine.ProgramPath = Drive + "setup\\setup.exe";
    engine.ExeDir = Drive + "setup\\";
    engine.BaseName = "setup";
    engine.TempDir = machine.Facts.TempPath();
    engine.SupportDir = Drive + "support\\";
    engine.DataDir = engine.ExeDir + "data\\";
    engine.Silent = true;
    TVariableManager store;
    TVariableContext vars(store);
    vars.Silent = true;
    TSetupLog log;
    const TScriptLists script =
        ScriptFromSource("@plugin Probe\n"
                         "Probe: probe A | plugin.so\n"
                         "Display Dialog: Mode " +
                         mode + " | | TRUE | | | \nProbe: probe B | " + library + "\n");
    TInterpreter interpreter(script, engine, vars, ui, machine.Machine(), installer, log);
    ui.OnMode = [&](const std::string &word) { interpreter.Set64BitMode(word); };
    EXPECT_EQ(interpreter.Run(engine.SupportDir + "setup.msi"), RunOutcome::Completed)
        << interpreter.LastError();
    // the host folder's case follows the profile's ("system32" on XP)
    auto seen = [&](const std::string &p) {
      return Seen{store.Get(p + "_REDIRECTION"), store.Get(p + "_VIEWFLAG"),
                  UpperCase(store.Get(p + "_SYSTEM"))};
    };
    return {seen("A"), seen("B")};
  }
};

struct Case {
  const char *Profile, *Mode, *Library;
  Seen Expected;
};

} // namespace

TEST_F(PluginSwitches, PluginSeesTheSwitchesOfTheMode) {
  const Seen redirected{"on", "512", "SYSWOW64"};
  const Seen native{"off", "256", "SYSTEM32"};
  const Case cases[] = {
      // 64-bit Windows 7
      {"win7", "Win32", "plugin.so", redirected},
      {"win7", "x64", "plugin.so", native},
      {"win7", "ia64", "plugin.so", native},
      // the installer plug-in handles the switches itself from Windows 7 on
      {"win7", "x64", "mMSIExec.dll", redirected},
      // before Windows 7 its worker sees the native folders whatever the mode
      {"vista64", "Win32", "mMSIExec.dll", {"off", "512", "SYSTEM32"}},
      {"vista64", "x64", "plugin.so", native},
      // 32-bit Windows: no view flag, nothing redirected, in every mode
      {"xp", "Win32", "plugin.so", {"on", "0", "SYSTEM32"}},
      {"xp", "x64", "plugin.so", {"on", "0", "SYSTEM32"}},
      {"xp", "x64", "mMSIExec.dll", {"on", "0", "SYSTEM32"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Profile) + " " + c.Mode + " " + c.Library);
    Machine(c.Profile, c.Profile + std::string("-") + c.Mode + "-" + c.Library);
    auto [before, after] = Probe(c.Mode, c.Library);
    const bool windows64 = std::string(c.Profile) != "xp";
    // the first call ran in mode "Win32"
    EXPECT_EQ(before.Redirection, "on");
    EXPECT_EQ(before.ViewFlag, windows64 ? "512" : "0");
    EXPECT_EQ(before.System, windows64 ? "SYSWOW64" : "SYSTEM32");
    EXPECT_EQ(after.Redirection, c.Expected.Redirection);
    EXPECT_EQ(after.ViewFlag, c.Expected.ViewFlag);
    EXPECT_EQ(after.System, c.Expected.System);
    // the engine's thread is back to redirection on and the "Win32" flag
    EXPECT_FALSE(win32::IsFsRedirectionDisabled());
    EXPECT_EQ(win32::ViewFlag(), windows64 ? 0x200u : 0u);
    EXPECT_EQ(win32::Get64BitMode(), c.Mode);
  }
}
