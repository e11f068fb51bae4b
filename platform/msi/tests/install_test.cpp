// Installing and removing wixl-built packages on fresh machine roots: what
// lands where, and a removal that leaves the root as it was.
#include "TestSupport.h"

#include "ShellLink.h"

#include "Registry/Registry.h"
#include "Win32/MachineRoot.h"

#include <fstream>

using namespace msi;
using namespace msitest;
using registry::Root;

namespace {

// The product codes the packages are built with, used to query their registration.
const char *kApp = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}";
const char *kUserTool = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0B01}";

// Reads the 64-bit registry view unless another access flag is given.
std::optional<registry::Value> Reg(const Machine &m, Root root, const std::string &key,
                                   const std::string &name, uint32_t access = registry::KEY_WOW64_64KEY) {
  return m.root()->registry().ReadValue(root, key, name, access);
}

// Any failure becomes "<error>", so a comparison shows the failure instead of reading an unfilled
// buffer.
std::string ProductInfo(const char *product, const char *attribute) {
  char buf[512];
  uint32_t n = sizeof buf;
  if (MsiGetProductInfoA(product, attribute, buf, &n) != ERROR_SUCCESS)
    return "<error>";
  return buf;
}

} // namespace

TEST(Install, PerMachinePackagePutsEverythingInPlaceAndRemovesToTheSameRoot) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  // This snapshot is compared after the removal; an empty Diff means the root is back to how it
  // was.
  Snapshot before = Take(m);
  Messages messages;
  // Called before any install, so that the INFO texts checked after the removal are collected.
  messages.Install();
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);

  // Files: 32-bit package on 64-bit Windows goes to Program Files (x86).
  const std::string dir = "C:\\Program Files (x86)\\Tarnhold\\Velmora\\";
  EXPECT_EQ(ReadAll(m.Host(dir + "app.exe")), "Velmora application 1.0\n");
  EXPECT_EQ(ReadAll(m.Host(dir + "svc.exe")), "Velmora service 1.0\n");
  EXPECT_EQ(ReadAll(m.Host(dir + "docs\\readme.txt")), "Read me first.\n");
  EXPECT_EQ(ReadAll(m.Host(dir + "docs\\guide.txt")), "The user guide.\n");
  EXPECT_FALSE(fs::exists(m.Host(dir + "extra"))) << "the Extras feature is above INSTALLLEVEL";
  EXPECT_TRUE(fs::is_directory(m.Host(dir + "cache"))) << "CreateFolder";
  EXPECT_TRUE(fs::is_directory(m.Host(dir + "userdata"))) << "a folder set by a type 35 custom action";

  // Registry values in the 32-bit view, with their types.
  const uint32_t v32 = registry::KEY_WOW64_32KEY;
  const std::string key = "Software\\Tarnhold\\Velmora";
  EXPECT_EQ(Reg(m, Root::LocalMachine, key, "InstallDir", v32), registry::Value::String(dir));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key, "Count", v32), registry::Value::Dword(42));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key + "\\Default", "", v32), registry::Value::String("default 1.0.0"));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key, "DataPath", v32),
            registry::Value::ExpandString("%ProgramData%\\Velmora"));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key, "Blob", v32), registry::Value::Binary({1, 2, 10, 11}));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key, "Names", v32),
            registry::Value::MultiString({"one", "two", "three"}));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key, "Id", v32),
            registry::Value::String("{12345678-ABCD-4000-8000-0123456789AB}"));
  EXPECT_EQ(Reg(m, Root::LocalMachine, key + "\\Config", "Mode", v32), registry::Value::String("abc-x"))
      << "a property set by a type 51 custom action";
  // The 32-bit values are also found under Wow6432Node in the 64-bit view, which shows they went
  // through the 32-bit redirection.
  EXPECT_TRUE(Reg(m, Root::LocalMachine, "SOFTWARE\\Wow6432Node\\Tarnhold\\Velmora", "Count"));
  EXPECT_EQ(Reg(m, Root::CurrentUser, key, "menu"), registry::Value::Dword(1));

  // INI entries, in the install folder and in the Windows folder.
  std::string ini = ReadAll(m.Host(dir + "velmora.ini"));
  EXPECT_NE(ini.find("[Paths]\r\nInstall=" + dir + "\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Mode=abc-x\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Plugins=core\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ReadAll(m.Host("C:\\Windows\\velmora.ini")), "[Velmora]\r\nVersion=1.0.0\r\n");

  // Environment variables where Windows keeps them.
  const std::string env = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  EXPECT_EQ(Reg(m, Root::LocalMachine, env, "VELMORA_HOME"), registry::Value::String(dir));
  EXPECT_EQ(Reg(m, Root::LocalMachine, env, "PATH"), registry::Value::String(dir));
  EXPECT_EQ(Reg(m, Root::CurrentUser, "Environment", "VELMORA_USER"),
            registry::Value::String(m.root()->UserName()));

  // The service in the machine's service table.
  const std::string svc = "SYSTEM\\CurrentControlSet\\Services\\VelmoraSvc";
  EXPECT_EQ(Reg(m, Root::LocalMachine, svc, "ImagePath"),
            registry::Value::ExpandString("\"" + dir + "svc.exe\" -service"));
  EXPECT_EQ(Reg(m, Root::LocalMachine, svc, "Start"), registry::Value::Dword(2));
  EXPECT_EQ(Reg(m, Root::LocalMachine, svc, "Type"), registry::Value::Dword(16));
  EXPECT_EQ(Reg(m, Root::LocalMachine, svc, "DisplayName"), registry::Value::String("Velmora Service"));
  EXPECT_EQ(Reg(m, Root::LocalMachine, svc, "ObjectName"), registry::Value::String("LocalSystem"));

  // The shortcut, in the all-users start menu.
  fs::path lnk =
      m.Host("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Velmora\\Velmora App.lnk");
  auto link = ReadShellLink(ReadAll(lnk));
  ASSERT_TRUE(link) << lnk;
  EXPECT_EQ(link->target, dir + "app.exe");
  EXPECT_EQ(link->arguments, "--start");
  EXPECT_EQ(link->description, "Starts Velmora");
  // The working folder is the install folder without its trailing backslash.
  EXPECT_EQ(link->workingDir, dir.substr(0, dir.size() - 1));

  // Registration where Windows keeps it.
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_DEFAULT);
  EXPECT_EQ(ProductInfo(kApp, "VersionString"), "1.0.0");
  EXPECT_EQ(ProductInfo(kApp, "ProductName"), "Velmora Test App");
  EXPECT_EQ(ProductInfo(kApp, "Publisher"), "Tarnhold");
  EXPECT_EQ(ProductInfo(kApp, "HelpLink"), "http://help.example/velmora");
  EXPECT_EQ(ProductInfo(kApp, "PackageName"), "app.msi");
  const std::string local = ProductInfo(kApp, "LocalPackage");
  // rfind with position 0 checks only for a prefix: the cached package lies under the Windows
  // Installer folder.
  EXPECT_EQ(local.rfind("C:\\Windows\\Installer\\", 0), 0u) << local;
  // The cached copy has the same bytes as the built package.
  EXPECT_EQ(ReadAll(m.Host(local)), ReadAll(Package("app"))) << "the cached package";
  EXPECT_EQ(Reg(m, Root::LocalMachine,
                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kApp),
                "DisplayName"),
            registry::Value::String("Velmora Test App"));
  // The key uses the packed form of kApp: the first three groups reversed character by character,
  // and each following pair of characters swapped, so 7E1A52C0 becomes 0C25A1E7.
  EXPECT_TRUE(
      Reg(m, Root::ClassesRoot, "Installer\\Products\\0C25A1E7D1B455C4A963D2C0E6F1A010", "ProductName"));
  EXPECT_EQ(MsiQueryFeatureStateA(kApp, "Main"), INSTALLSTATE_LOCAL);
  EXPECT_EQ(MsiQueryFeatureStateA(kApp, "Extras"), INSTALLSTATE_ABSENT);
  char buf[64];
  // On a fresh root the product is the only one registered, so index 1 has none.
  EXPECT_EQ(MsiEnumProductsA(0, buf), ERROR_SUCCESS);
  EXPECT_STREQ(buf, kApp);
  EXPECT_EQ(MsiEnumProductsA(1, buf), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(fs::exists(m.Host("C:\\Config.Msi"))) << "rollback files are gone after the commit";

  // A file the application made meanwhile goes with the removal (RemoveFile).
  std::ofstream(m.Host(dir + "run.log")) << "log";
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
  // The empty Diff also shows that the run.log file made after the install went with the removal.
  EXPECT_EQ(Diff(before, Take(m)), std::vector<std::string>{});
  auto infos = messages.Texts(INSTALLMESSAGE_INFO);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "Product: Velmora Test App -- Removal completed successfully.");
}

TEST(Install, PerUserPackageGoesToTheUsersFolders) {
  Machine m("win7");
  const std::string package = m.Stage("peruser");
  Snapshot before = Take(m);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  const std::string user = m.root()->UserProfileDirectory();
  // A per-user package installs into the user's local application data, not into Program Files.
  const std::string dir = user + "\\AppData\\Local\\Velmora User Tool\\";
  EXPECT_EQ(ReadAll(m.Host(dir + "usertool.exe")), "Velmora user tool\n");
  EXPECT_EQ(Reg(m, Root::CurrentUser, "Software\\Tarnhold\\UserTool", "Path"), registry::Value::String(dir));
  auto link = ReadShellLink(ReadAll(m.Host(user + "\\Desktop\\Velmora Tool.lnk")));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, dir + "usertool.exe");
  EXPECT_EQ(MsiQueryProductStateA(kUserTool), INSTALLSTATE_DEFAULT);
  // Per-user registration: HKCU's uninstall entry and published keys.
  EXPECT_TRUE(Reg(m, Root::CurrentUser,
                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kUserTool),
                  "DisplayName"));
  // The uninstall entry is written only in HKCU, not in HKLM.
  EXPECT_FALSE(Reg(m, Root::LocalMachine,
                   "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kUserTool),
                   "DisplayName"));
  EXPECT_TRUE(m.root()->registry().OpenKey(Root::CurrentUser, "Software\\Microsoft\\Installer\\Products"));
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  EXPECT_EQ(Diff(before, Take(m)), std::vector<std::string>{});
}

TEST(Install, FeatureConditionsAndSelection) {
  struct Case {
    const char *commandLine;
    bool docs, extras;
  } cases[] = {
      {"", true, false},
      {"INSTALLEXTRAS=1", true, true},
      {"NODOCS=1", false, false},
      {"ADDLOCAL=Main", false, false},
      {"ADDLOCAL=ALL", true, true},
      {"ADDLOCAL=Main,Extras", false, true},
  };
  // Each case gets a fresh machine, so no feature state carries over from an earlier case. Naming
  // features in ADDLOCAL replaces the default selection, so with Main alone the Documentation
  // files are absent; ALL selects every feature, Extras included.
  for (const auto &c : cases) {
    Machine m("win7");
    const std::string package = m.Stage("app");
    ASSERT_EQ(MsiInstallProductA(package.c_str(), c.commandLine), ERROR_SUCCESS) << c.commandLine;
    const std::string dir = "C:\\Program Files (x86)\\Tarnhold\\Velmora\\";
    EXPECT_TRUE(fs::exists(m.Host(dir + "app.exe"))) << c.commandLine;
    EXPECT_EQ(fs::exists(m.Host(dir + "docs\\readme.txt")), c.docs) << c.commandLine;
    EXPECT_EQ(fs::exists(m.Host(dir + "extra\\optional.dll")), c.extras) << c.commandLine;
    EXPECT_EQ(MsiQueryFeatureStateA(kApp, "Extras"), c.extras ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT);
  }
}

// Folders that only hold other folders of the product go with them.
TEST(Install, RemovalTakesFoldersWithoutFilesOfTheirOwn) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  Snapshot before = Take(m);
  // Only Documentation is installed, so the parent folders hold nothing but the docs folder; the
  // empty Diff shows the removal takes them too.
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "ADDLOCAL=Documentation"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(m.Host("C:\\Program Files (x86)\\Tarnhold\\Velmora\\docs\\guide.txt")));
  EXPECT_FALSE(fs::exists(m.Host("C:\\Program Files (x86)\\Tarnhold\\Velmora\\app.exe")));
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  EXPECT_EQ(Diff(before, Take(m)), std::vector<std::string>{});
}

TEST(Install, MaintenanceAddsAndRemovesFeatures) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  const std::string dir = "C:\\Program Files (x86)\\Tarnhold\\Velmora\\";
  Snapshot before = Take(m);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  // A second install of an installed product with ADDLOCAL adds Extras to the existing
  // installation.
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "ADDLOCAL=Extras"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(m.Host(dir + "extra\\optional.dll")));
  EXPECT_TRUE(fs::exists(m.Host(dir + "docs\\readme.txt"))) << "features not named keep their state";
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=Documentation"), ERROR_SUCCESS);
  // Removing Documentation takes its folder but leaves the Main files.
  EXPECT_FALSE(fs::exists(m.Host(dir + "docs")));
  EXPECT_TRUE(fs::exists(m.Host(dir + "app.exe")));
  EXPECT_EQ(MsiQueryFeatureStateA(kApp, "Documentation"), INSTALLSTATE_ABSENT);
  // Setting the whole product absent removes what is left, so the root matches the first snapshot.
  ASSERT_EQ(MsiConfigureProductExA(kApp, 0, INSTALLSTATE_ABSENT, ""), ERROR_SUCCESS);
  EXPECT_EQ(Diff(before, Take(m)), std::vector<std::string>{});
}

TEST(Install, RepairRestoresFilesAndValues) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  const std::string dir = "C:\\Program Files (x86)\\Tarnhold\\Velmora\\";
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  fs::remove(m.Host(dir + "app.exe"));
  // These three damages are undone by the reinstall below: a deleted file, changed contents, and a
  // changed registry value.
  std::ofstream(m.Host(dir + "docs\\guide.txt"), std::ios::trunc) << "damaged";
  m.root()->registry().WriteValue(Root::LocalMachine, "Software\\Tarnhold\\Velmora", "Count",
                                  registry::Value::Dword(7), registry::KEY_WOW64_32KEY);
  std::ofstream(m.Host(dir + "docs\\readme.txt"), std::ios::trunc)
      << "Read me first!\n"; // same size, other bytes
  ASSERT_EQ(MsiReinstallProductA(kApp, 0x2 | 0x4 | 0x80 | 0x100 | 0x200), ERROR_SUCCESS); // "omus" + p
  EXPECT_EQ(ReadAll(m.Host(dir + "app.exe")), "Velmora application 1.0\n");
  EXPECT_EQ(ReadAll(m.Host(dir + "docs\\guide.txt")), "The user guide.\n");
  EXPECT_EQ(ReadAll(m.Host(dir + "docs\\readme.txt")), "Read me first.\n") << "the hash tells the change";
  EXPECT_EQ(Reg(m, Root::LocalMachine, "Software\\Tarnhold\\Velmora", "Count", registry::KEY_WOW64_32KEY),
            registry::Value::Dword(42));
  // The engine's maintenance command line.
  fs::remove(m.Host(dir + "svc.exe"));
  // The same repair given through REINSTALL and REINSTALLMODE properties on the command line
  // restores the deleted service file.
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REINSTALL=ALL REINSTALLMODE=vomus"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(m.Host(dir + "svc.exe")));
}

TEST(Install, EngineCommandLine) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  fs::create_directories(m.Host("C:\\Setups\\data"));
  const std::string cmd =
      "ALLUSERS=1 ARPSYSTEMCOMPONENT=1 ARPNOREMOVE=1 ARPNOMODIFY=1 ARPNOREPAIR=1 "
      "ARPINSTALLLOCATION=\"C:\\Program Files\\Velmora Test\" ADDLOCAL=ALL SRCDIR=C:\\Setups\\data\\ "
      "SOURCELIST=\"C:\\Setups\\data\\;C:\\Setup\\\" MEDIAPACKAGEPATH=\\Setups\\ REBOOT=R ";
  // The ARP properties come out as values of the uninstall entry, and ARPINSTALLLOCATION also as
  // the InstallLocation product info.
  ASSERT_EQ(MsiInstallProductA(package.c_str(), cmd.c_str()), ERROR_SUCCESS);
  const std::string arp = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kApp);
  EXPECT_EQ(Reg(m, Root::LocalMachine, arp, "SystemComponent"), registry::Value::Dword(1));
  EXPECT_EQ(Reg(m, Root::LocalMachine, arp, "NoRemove"), registry::Value::Dword(1));
  EXPECT_EQ(Reg(m, Root::LocalMachine, arp, "InstallLocation"),
            registry::Value::String("C:\\Program Files\\Velmora Test"));
  EXPECT_EQ(ProductInfo(kApp, "InstallLocation"), "C:\\Program Files\\Velmora Test");
  // The uninstall the engine composes: REMOVE=ALL and ALLUSERS twice.
  ASSERT_EQ(MsiInstallProductA(package.c_str(),
                               "REMOVE=ALL ALLUSERS=1 REMOVE=ALL SRCDIR=C:\\Setups\\data\\ REBOOT=R "),
            ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
}

TEST(Install, CommandLineErrors) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  // A name with no '=', an unclosed quote, an empty name and a name with a hyphen are all rejected
  // before the package is used.
  for (const char *bad : {"NOEQUALS", "A=\"unterminated", "=value", "BAD-NAME=1"})
    EXPECT_EQ(MsiInstallProductA(package.c_str(), bad), ERROR_INVALID_COMMAND_LINE) << bad;
  EXPECT_EQ(MsiInstallProductA("C:\\Setup\\missing.msi", ""), ERROR_INSTALL_PACKAGE_OPEN_FAILED);
  EXPECT_EQ(MsiQueryProductStateA("not a guid"), INSTALLSTATE_INVALIDARG);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
  char buf[8];
  uint32_t n = sizeof buf;
  // Before any install, product info for a known-format code answers ERROR_UNKNOWN_PRODUCT.
  EXPECT_EQ(MsiGetProductInfoA(kApp, "VersionString", buf, &n), ERROR_UNKNOWN_PRODUCT);
  // An unknown feature in ADDLOCAL fails the install, and the next plain install still succeeds.
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "ADDLOCAL=NoSuchFeature"), ERROR_INSTALL_FAILURE);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  n = sizeof buf;
  EXPECT_EQ(MsiGetProductInfoA(kApp, "NoSuchAttribute", buf, &n), ERROR_UNKNOWN_PROPERTY);
  n = 3;
  // A capacity of 3 cannot hold "1.0.0"; n comes back as 5, its length without the zero.
  EXPECT_EQ(MsiGetProductInfoA(kApp, "VersionString", buf, &n), ERROR_MORE_DATA);
  EXPECT_EQ(n, 5u);
}
