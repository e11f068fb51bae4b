#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

#include "Registry/Registry.h"
#include "SetupAuthor/Assemble.h"
#include "SetupFixture.h"
#include "Setuphost/PlatformMachine.h"
#include "Setuphost/SetupLog.h"
#include "Setuphost/Startup.h"
#include "TestScript.h"
#include "Win32/MachineRoot.h"

using namespace setuphost;
using namespace setuphost_test;
namespace fs = std::filesystem;

TEST(CommandLine, SwitchesOptionsAndOverrides) {
  TCommandLine c = ParseCommandLine({"/S", "TARGETDIR=C:\\Apps", "x=1=2", "/x=1", "/L=C:\\Logs\\Setup.LOG",
                                     "-p=D:\\Media", "/m=C:\\Launch\\Sfx.exe", "/g=\\\\srv\\gpo\\x.msi"},
                                    "\"C:\\My Setup\\setup.exe\" /S TARGETDIR=C:\\Apps");
  EXPECT_TRUE(c.Silent);
  EXPECT_FALSE(c.Updating);
  EXPECT_EQ(c.Overrides, (std::vector<std::string>{"TARGETDIR", "C:\\Apps", "X", "1=2"}));
  EXPECT_EQ(c.LogFile, "c:\\logs\\setup.log");
  EXPECT_EQ(c.SourceFolder, "d:\\media");
  EXPECT_EQ(c.LauncherPath, "c:\\launch\\sfx.exe");
  EXPECT_EQ(c.GroupPolicySource, "\\\\srv\\gpo\\x.msi");
  EXPECT_EQ(c.CmdLine, "/S TARGETDIR=C:\\Apps");

  EXPECT_TRUE(ParseCommandLine({"-qn"}, "setup -qn").Silent);
  EXPECT_FALSE(ParseCommandLine({"/silent"}, "setup /silent").Silent);
  EXPECT_TRUE(ParseCommandLine({"-UpdateSetup"}, "setup -UpdateSetup").Updating);
  EXPECT_EQ(ParseCommandLine({}, "setup").CmdLine, "");
  EXPECT_EQ(ParseCommandLine({"a"}, "setup a b").CmdLine, "a b");
  // "/l=" on any argument wins over an earlier "-l="
  EXPECT_EQ(ParseCommandLine({"-l=first", "/l=second"}, "").LogFile, "second");
  EXPECT_EQ(RawCommandLine(3, std::vector<const char *>{"/x/my setup", "/s", "A=b c"}.data()),
            "\"/x/my setup\" /s \"A=b c\"");
}

TEST(MessageCatalogue, LanguageBlocks) {
  // A block holds one line per message of the table, in table order; an
  // empty line keeps the text read before.
  auto block = [](std::vector<std::pair<Msg, std::string>> texts) {
    std::vector<std::string> lines(size_t(Msg::Count));
    for (auto &[m, t] : texts)
      lines[size_t(m)] = t;
    std::string out;
    for (const std::string &l : lines)
      out += l + "\n";
    return out;
  };
  const std::string text = block({{Msg::WizardCaption, "W"}, {Msg::Preparing, "P"}, {Msg::InternalUseOnly, "I"},
                                  {Msg::Megabytes, "MB"}}) +
                           "German\n" +
                           block({{Msg::WizardCaption, "Assistent"}, {Msg::InternalUseOnly, "Nur intern"},
                                  {Msg::Bytes, "Byte"}}) +
                           "French\n" + block({{Msg::WizardCaption, "Assistant"}, {Msg::Megabytes, "Mo"}});
  TMessages m;
  m.Load(text, "German");
  EXPECT_EQ(m[Msg::WizardCaption], "Assistent");
  EXPECT_EQ(m[Msg::InternalUseOnly], "Nur intern");
  EXPECT_EQ(m[Msg::Preparing], "P"); // empty lines keep the earlier text
  EXPECT_EQ(m[Msg::Bytes], "Byte");  // the last message of a block belongs to it
  EXPECT_EQ(m[Msg::Megabytes], "MB");
  TMessages english;
  english.Load(text, "English");
  EXPECT_EQ(english[Msg::WizardCaption], "Assistant"); // read to the end
  EXPECT_EQ(english[Msg::Megabytes], "Mo");
}

TEST_F(Setups, ARunWithLogOverridesAndCleanUp) {
  std::ofstream(Dir / "support" / "note.txt") << "support file";
  fs::path setup =
      Build("@title Demo\n"
            "Set Variable: SEEN | [$NAME$][$CMDLINE$][$SILENT$]\n"
            "Set Variable: NAME | changed by script\n" +
            Check("SEEN", "[from command line][/qn \"NAME=from command line\" /l=C:\\Setup.LOG][TRUE]"));
  win32::MachineRoot::Create(Dir / "machine");
  std::ofstream(Dir / "machine" / "drives" / "C" / "setup.log") << "old text";
  SetupRun r = Run(setup, {"/qn", "NAME=from command line", "/l=C:\\Setup.LOG"});
  EXPECT_EQ(r.ExitCode, 50);
  EXPECT_FALSE(Has(r.Record, "messagebox"));
  EXPECT_FALSE(Has(r.Record, "preparing"));
  EXPECT_EQ(r.Log.rfind("<Velmora>\r\n  <SetupSplash>\r\n    <StubSize>\r\n", 0), 0u) << r.Log;
  EXPECT_NE(r.Log.find("  </CachedSupportDir>\r\n</Velmora>\r\n"), std::string::npos);
  // Windows 7 (the default machine) marks the program as a host application
  auto registry = registry::Store::Open(Dir / "machine" / "registry.db");
  EXPECT_TRUE(
      registry->ReadValue(registry::Root::ClassesRoot, "Applications\\setup", "IsHostApp").has_value());
  // the support folder is gone again
  bool leftOver = false;
  for (auto &e : fs::recursive_directory_iterator(Dir / "machine" / "drives"))
    leftOver = leftOver || e.path().filename() == "note.txt";
  EXPECT_FALSE(leftOver);
}

// Host files outside the machine root are reached through one drive letter
// mapped to the host's root folder: the program sees itself there, and a log
// named there lands in the host folder.
TEST_F(Setups, HostFilesThroughTheHostDrive) {
  const fs::path setup = Build("@title Demo\n"
                               "Set Variable: SEEN | $EXEFILE$\n" +
                               Check("SEEN", HostWindowsPath(Dir / "setup" / "setup")));
  const fs::path hostLog = Dir / "host.log";
  SetupRun r = Run(setup, {"/qn", "/l=" + HostWindowsPath(hostLog)});
  EXPECT_EQ(r.ExitCode, 50);
  ASSERT_TRUE(fs::exists(hostLog));
  std::ifstream l(hostLog, std::ios::binary);
  const std::string log =
      DecodeUtf16Le(std::string((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(log.rfind("<Velmora>", 0), 0u) << log;
}

TEST_F(Setups, StartupFailuresAndTheirExitCodes) {
  const std::string src = "Terminate with Exit Code: 3\n";
  {
    // the bare engine carries no script
    fs::create_directories(Dir / "bare");
    fs::path setup = Build(src, Opts(Dir / "bare", true, false, true));
    fs::copy_file(SETUPHOST_PROGRAM, setup, fs::copy_options::overwrite_existing);
    SetupRun r = Run(setup, {});
    EXPECT_EQ(r.ExitCode, 13);
    EXPECT_TRUE(Has(r.Record, "messagebox [error] Velmora Wizard: For internal use only"));
    EXPECT_TRUE(Run(setup, {"/S"}).Record.empty());
  }
  {
    fs::path setup = Build(src, Opts(Dir / "nores", true, false, false));
    SetupRun r = Run(setup, {});
    EXPECT_EQ(r.ExitCode, 14);
    // the script is read by then: its title leads the caption
    EXPECT_TRUE(Has(r.Record, "messagebox [error] Setup - Velmora Wizard: Setup resource not found"));
  }
  {
    fs::path setup = Build(src, Opts(Dir / "badres", true, false, true));
    std::ofstream(Dir / "badres" / "setup.res", std::ios::trunc) << "this is no archive";
    SetupRun r = Run(setup, {});
    EXPECT_EQ(r.ExitCode, 15);
    EXPECT_TRUE(
        Has(r.Record, "messagebox [error] Setup - Velmora Wizard: Setup resource decompression failure"));
  }
  {
    fs::path setup = Build(src, Opts(Dir / "nomsi", false, false, true));
    SetupRun r = Run(setup, {"-s"});
    EXPECT_EQ(r.ExitCode, 16);
    EXPECT_TRUE(r.Record.empty());
    EXPECT_TRUE(
        Has(Run(setup, {}).Record, "messagebox [error] Setup - Velmora Wizard: Setup database not found"));
    // a patch alone is accepted
    fs::path patch = Build(src, Opts(Dir / "patch", false, true, true));
    EXPECT_EQ(Run(patch, {"-s"}).ExitCode, 3);
  }
  {
    fs::path setup = Build("If: X | 5 | | FALSE\n", Opts(Dir / "nocompile", true, false, true));
    SetupRun r = Run(setup, {});
    EXPECT_EQ(r.ExitCode, ExitStatus(314));
    EXPECT_FALSE(Has(r.Record, "messagebox"));
  }
}

TEST_F(Setups, DamagedAppendedScript) {
  fs::path setup = Build("Set Variable: A | 1\nSet Variable: B | 2\n");
  // cut the appended script in the middle of its lists
  const auto size = fs::file_size(setup);
  fs::resize_file(setup, size - 60);
  SetupRun r = Run(setup, {});
  EXPECT_EQ(r.ExitCode, ExitStatus(314));
  EXPECT_TRUE(Has(r.Record, "Setup script is")) << (r.Record.empty() ? "" : r.Record.front());
}

TEST_F(Setups, SupportFolderNumbering) {
  // a failed start leaves its support folder behind; the next run takes vlm2
  fs::path failing = Build("Set Variable: A | 1\n", Opts(Dir / "a", false, false, true));
  EXPECT_EQ(Run(failing, {"/s"}).ExitCode, 16);
  fs::path setup = Build("Display Dialog: Welcome | R | TRUE | | | \n", Opts(Dir / "b", true, false, true));
  SetupRun r = Run(setup, {}, "dialog Welcome NEXT");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(Has(r.Record, "vlm2\\")) << (r.Record.empty() ? "" : r.Record.front());
  EXPECT_TRUE(Has(r.Record, "load dialog 0 "));
  EXPECT_TRUE(Has(r.Record, "Welcome.dfm"));
}

TEST_F(Setups, PluginFromTheDataFolder) {
  fs::create_directories(Dir / "setup" / "data");
  fs::copy_file(TEST_PLUGIN_PATH, Dir / "setup" / "data" / "plugin.so");
  fs::path setup = Build("@plugin Do Work\nSet Variable: RESULT | none\nDo Work: RESULT=42 | plugin.so\n" +
                         Check("RESULT", "42"));
  EXPECT_EQ(Run(setup, {"/s"}).ExitCode, 50);
}

TEST_F(Setups, TruncatedProgramIsNoCrash) {
  // The program file ends inside its own headers: there is no image end to
  // find, so there is no script either.
  auto root = win32::MachineRoot::Create(Dir / "machine");
  win32::MachineRoot::SetCurrent(root);
  fs::create_directories(Dir / "cut");
  {
    std::ifstream in(SETUPHOST_PROGRAM, std::ios::binary);
    std::string head(2000, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    std::ofstream(Dir / "cut" / "setup", std::ios::binary) << head;
  }
  const std::string drive = root->paths().MountHostFolder(Dir / "cut");
  TPlatformMachine platform(root);
  TMachine machine = platform.Machine();
  TRegistryInstallerQuery installer(platform.Registry);
  ui::TScriptedUI ui;
  TStartupServices services;
  services.Machine = &machine;
  services.Installer = &installer;
  services.Ui = &ui;
  services.ProgramPath = drive + "setup";
  services.ProgramHostPath = (Dir / "cut" / "setup").string();
  TSetupLog log;
  TVariableManager store;
  EXPECT_EQ(RunSetup({}, "setup", services, log, store), ExitCodeOf(EExitCode::NoScript));
  EXPECT_TRUE(Has(ui.Record(), "For internal use only"));
  win32::MachineRoot::SetCurrent(nullptr);
}

// The support folder is emptied at the end of a run: a link in it to a folder
// elsewhere on the machine goes, the folder it points to stays untouched.
TEST_F(Setups, RemovingATreeLeavesLinkedFoldersAlone) {
  auto root = win32::MachineRoot::Create(Dir / "machine");
  win32::MachineRoot::SetCurrent(root);
  const fs::path c = Dir / "machine" / "drives" / "C";
  fs::create_directories(c / "Keep" / "inner");
  std::ofstream(c / "Keep" / "inner" / "precious.txt") << "keep me";
  fs::create_directories(c / "Tree" / "sub");
  std::ofstream(c / "Tree" / "sub" / "file.txt") << "remove me";
  fs::create_directory_symlink(c / "Keep", c / "Tree" / "sub" / "link");
  fs::create_symlink(c / "Keep" / "inner" / "precious.txt", c / "Tree" / "file-link.txt");
  fs::create_directories(Dir / "outside");
  std::ofstream(Dir / "outside" / "host.txt") << "not the machine's";
  fs::create_directory_symlink(Dir / "outside", c / "Tree" / "out-link");
  TPlatformMachine machine(root);
  EXPECT_TRUE(machine.Files.RemoveTree("C:\\Tree\\"));
  EXPECT_FALSE(fs::exists(c / "Tree"));
  EXPECT_TRUE(fs::exists(c / "Keep" / "inner" / "precious.txt"));
  EXPECT_TRUE(fs::exists(Dir / "outside" / "host.txt"));
  win32::MachineRoot::SetCurrent(nullptr);
}

// A setup program may serve as the engine of the next build: the script it
// carries is replaced, not followed by the new one.
TEST_F(Setups, RebuildingFromABuiltSetupReplacesItsScript) {
  const fs::path first = Build("Terminate with Exit Code: 7\n", Opts(Dir / "first", true, false, true));
  EXPECT_EQ(Run(first, {"/s"}).ExitCode, 7);
  setupauthor::TAssembleOptions o = Opts(Dir / "second", true, false, true);
  o.Engine = first;
  o.Support = Dir / "support";
  setupauthor::AssembleSetup(ScriptFromSource("Terminate with Exit Code: 9\n"), o);
  EXPECT_EQ(Run(Dir / "second" / "setup", {"/s"}).ExitCode, 9);
  EXPECT_EQ(fs::file_size(Dir / "second" / "setup"),
            fs::file_size(SETUPHOST_PROGRAM) +
                setuphost::WriteScriptText(ScriptFromSource("Terminate with Exit Code: 9\n")).size());
}

// A setup starts with only its companions beside it: the support archive, the
// package and the archive library. Everything else of ours is inside the
// program.
TEST_F(Setups, StartsWithOnlyItsCompanionFiles) {
  const fs::path built = Build("Terminate with Exit Code: 12\n", Opts(Dir / "built", true, false, true));
  fs::create_directories(Dir / "bare");
  for (const char *name : {"setup", "setup.res", "setup.msi", "vlm.lib"})
    fs::copy_file(Dir / "built" / name, Dir / "bare" / name);
  std::vector<std::string> present;
  for (const auto &entry : fs::directory_iterator(Dir / "bare"))
    present.push_back(entry.path().filename().string());
  EXPECT_EQ(present.size(), 4u);
  EXPECT_EQ(Run(Dir / "bare" / "setup", {"/s"}).ExitCode, 12);
}
