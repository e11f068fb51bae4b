// Patches, uncompressed sources, 64-bit packages, shell links read by a
// peer, sessions on packages, and the library as the engine loads it.
#include "TestSupport.h"

#include "ShellLink.h"

#include "Registry/Registry.h"
#include "Win32/MachineRoot.h"

#include <dlfcn.h>

#include <fstream>
#include <sstream>

using namespace msi;
using namespace msitest;
using registry::Root;

namespace {

// Product code of the package staged as "app"; Info, the queries, the enumerations and the
// source-list calls all name the product by it.
const char *kApp = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}";
// Install folder of that package on the 64-bit "win7" machine, with a trailing backslash so file
// names can be appended directly; the 32-bit package lands under "Program Files (x86)", as the
// Platform test shows.
const std::string kDir = "C:\\Program Files (x86)\\Tarnhold\\Velmora\\";

// Returns the product property as text, or "<error>" for any failure, including a value that does
// not fit the 512-byte buffer.
std::string Info(const char *attribute) {
  char buf[512];
  uint32_t n = sizeof buf;
  return MsiGetProductInfoA(kApp, attribute, buf, &n) == ERROR_SUCCESS ? buf : "<error>";
}

} // namespace

// Snapshot `fresh` is taken before any install, so the final diff shows whether the patch, the
// install and the removal together left anything behind.
TEST(Patch, CreatedFromTwoBuildsAppliesAndRemovesCleanly) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  Snapshot fresh = Take(m);
  TempDir temp;
  const fs::path patch = temp / "app-1.1.msp";
  // Both builds are read from their host paths through Package, and the patch is written to a host
  // temp folder, not into the machine root.
  ASSERT_EQ(MsiServiceCreatePatchA(Package("app").c_str(), Package("app2").c_str(), nullptr, patch.c_str()),
            ERROR_SUCCESS);
  // The patch is an installer database that msitools read.
  std::string out;
  // Rows of the exported File table are tab separated; the last field checked is FileSize: 35 is
  // the length of "Velmora application 1.1 with fixes\n" and 21 that of "What changed in 1.1.\n",
  // the contents checked after the patch is applied.
  ASSERT_EQ(RunCommand("msiinfo export '" + patch.string() + "' File", &out), 0);
  EXPECT_NE(out.find("AppExe\tMainExe\tapp.exe\t35"), std::string::npos) << out;
  EXPECT_NE(out.find("Changes\tMainExe\tchanges.txt\t21"), std::string::npos) << out;
  // Readme is the same in both builds, so the patch carries no row for it.
  EXPECT_EQ(out.find("Readme"), std::string::npos) << "unchanged files stay out: " << out;
  ASSERT_EQ(RunCommand("msiinfo suminfo '" + patch.string() + "'", &out), 0);
  // The patch's Template field names the product code it targets.
  EXPECT_NE(out.find(std::string("Template: ") + kApp), std::string::npos) << out;

  // Not installed yet: the patch has no target.
  fs::create_directories(m.Host("C:\\Patches"));
  // The patch is copied into the machine's C: drive because MsiApplyPatchA takes Windows paths
  // inside the root.
  fs::copy_file(patch, m.Host("C:\\Patches\\app-1.1.msp"));
  // The product is not installed yet, so no target matches the Template code.
  EXPECT_EQ(MsiApplyPatchA("C:\\Patches\\app-1.1.msp", nullptr, 0, ""), ERROR_PATCH_TARGET_NOT_FOUND);

  ASSERT_EQ(MsiInstallProductA(app.c_str(), ""), ERROR_SUCCESS);
  Snapshot installed = Take(m);
  EXPECT_EQ(Info("VersionString"), "1.0.0");
  // ADDLOCAL=ALL goes with the patch, so the optional feature's file is installed too, as checked
  // below.
  ASSERT_EQ(MsiApplyPatchA("C:\\Patches\\app-1.1.msp", nullptr, 0, "ADDLOCAL=ALL "), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(m.Host(kDir + "app.exe")), "Velmora application 1.1 with fixes\n");
  EXPECT_EQ(ReadAll(m.Host(kDir + "changes.txt")), "What changed in 1.1.\n");
  EXPECT_EQ(ReadAll(m.Host(kDir + "extra\\optional.dll")), "optional library\n")
      << "ADDLOCAL=ALL came with it";
  // The registry value is read through the 32-bit view, where this package writes; 43 is the value
  // after the patch.
  EXPECT_EQ(m.root()->registry().ReadValue(Root::LocalMachine, "Software\\Tarnhold\\Velmora", "Count",
                                           registry::KEY_WOW64_32KEY),
            registry::Value::Dword(43));
  EXPECT_EQ(Info("VersionString"), "1.1.0");
  char code[39];
  // 39 bytes hold a 38-character braced GUID and its terminator; index 0 succeeding and index 1
  // running out means exactly one patch is registered.
  ASSERT_EQ(MsiEnumPatchesA(kApp, 0, code, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(MsiEnumPatchesA(kApp, 1, code, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // The cached package now carries the patch: a repair restores 1.1 files.
  fs::remove(m.Host(kDir + "changes.txt"));
  // Repair by product code, after changes.txt was deleted; restoring the 1.1 contents shows the
  // repair drew on the patched cached package.
  ASSERT_EQ(MsiReinstallProductA(kApp, 0x2 | 0x4 | 0x80 | 0x100 | 0x200), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(m.Host(kDir + "changes.txt")), "What changed in 1.1.\n");
  // A patch that is not one of ours.
  EXPECT_EQ(MsiApplyPatchA(app.c_str(), nullptr, 0, ""), ERROR_PATCH_PACKAGE_INVALID);
  EXPECT_EQ(MsiApplyPatchA("C:\\Patches\\missing.msp", nullptr, 0, ""), ERROR_PATCH_PACKAGE_OPEN_FAILED);

  // The engine removes with its original package: the cached one knows the patch.
  ASSERT_EQ(MsiInstallProductA(app.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  // The C:\Patches folder was created by this test and remains, so its entries are taken out of
  // the diff; diff entries use forward-slash host paths such as "C/Patches".
  std::vector<std::string> diff;
  for (const auto &d : Diff(fresh, Take(m)))
    if (d.find("C/Patches") == std::string::npos)
      diff.push_back(d);
  EXPECT_EQ(diff, std::vector<std::string>{});
}

// The engine's packages keep their files uncompressed beside the package
// (word count 8), in the folders of the Directory table's source names.
TEST(Sources, UncompressedFilesFromTheSourceTree) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  MSIHANDLE si = 0;
  ASSERT_EQ(MsiGetSummaryInformationA(0, app.c_str(), 5, &si), ERROR_SUCCESS);
  // A word count of 8 marks the package's files as uncompressed beside it, so they are looked up
  // in the source tree built below instead of in a cabinet.
  ASSERT_EQ(MsiSummaryInfoSetPropertyA(si, PID_WORDCOUNT, VT_I4, 8, nullptr, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(MsiSummaryInfoPersist(si), ERROR_SUCCESS);
  MsiCloseHandle(si);
  const fs::path source = m.Host("C:\\Setup");
  fs::create_directories(source / "Tarnhold" / "Velmora" / "docs");
  std::ofstream(source / "Tarnhold" / "Velmora" / "app.exe") << "Velmora application 1.0\n";
  // The name is upper case here and read back as svc.exe, so source files are matched without
  // regard to case.
  std::ofstream(source / "Tarnhold" / "Velmora" / "SVC.EXE") << "Velmora service 1.0\n"; // any case
  std::ofstream(source / "Tarnhold" / "Velmora" / "docs" / "readme.txt") << "Read me first.\n";
  // guide.txt is missing: the installation asks for it and fails on "cancel".
  Messages messages;
  // Registers the message handler; the failure below comes from the handler answering the request
  // for the missing guide.txt.
  messages.Install();
  EXPECT_EQ(MsiInstallProductA(app.c_str(), ""), ERROR_INSTALL_FAILURE);
  ASSERT_FALSE(messages.Texts(INSTALLMESSAGE_ERROR).empty());
  // The last error carries the full source path built from C:\Setup plus the Directory source
  // names, and the installer's wording with two spaces after the path.
  EXPECT_EQ(messages.Texts(INSTALLMESSAGE_ERROR).back(),
            "Error 1308. Source file not found: C:\\Setup\\Tarnhold\\Velmora\\docs\\guide.txt.  Verify that "
            "the file "
            "exists and that you can access it.");
  // Before failing, the installer asked for the source to be resolved.
  EXPECT_FALSE(messages.Texts(INSTALLMESSAGE_RESOLVESOURCE).empty());
  // Found in a folder of SOURCELIST.
  fs::create_directories(m.Host("C:\\Other\\Tarnhold\\Velmora\\docs"));
  std::ofstream(m.Host("C:\\Other\\Tarnhold\\Velmora\\docs\\guide.txt")) << "The user guide.\n";
  // The first folder of the list does not exist; guide.txt is found in the second, under the same
  // Tarnhold\Velmora\docs tree.
  ASSERT_EQ(MsiInstallProductA(app.c_str(), "SOURCELIST=\"C:\\Nowhere\\;C:\\Other\\\""), ERROR_SUCCESS);
  // Read back under a lower-case name although the source file is SVC.EXE.
  EXPECT_EQ(ReadAll(m.Host(kDir + "svc.exe")), "Velmora service 1.0\n");
  EXPECT_EQ(ReadAll(m.Host(kDir + "docs\\guide.txt")), "The user guide.\n");
  // Adding a feature by product code runs from the cached package; its
  // files come from the product's registered source (C:\Setup\).
  fs::create_directories(source / "Tarnhold" / "Velmora" / "extra");
  std::ofstream(source / "Tarnhold" / "Velmora" / "extra" / "optional.dll") << "optional library\n";
  // Configured by product code, with no package path, so the run uses the cached package, while
  // optional.dll comes from C:\Setup.
  ASSERT_EQ(MsiConfigureProductExA(kApp, 0, INSTALLSTATE_LOCAL, ""), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(m.Host(kDir + "extra\\optional.dll")), "optional library\n");
  // Neither the SOURCELIST folder nor the cache replaces the registered source: both values stay
  // C:\Setup\.
  EXPECT_EQ(Info("InstallSource"), "C:\\Setup\\") << "the cache is not a source";
  EXPECT_EQ(Info("LastUsedSource"), "C:\\Setup\\");
}

// Each block has its own Machine, so the 64-bit and the 32-bit machine do not share state.
TEST(Platform, SixtyFourBitPackage) {
  {
    Machine m("win7");
    const std::string pkg = m.Stage("x64");
    Snapshot fresh = Take(m);
    ASSERT_EQ(MsiInstallProductA(pkg.c_str(), ""), ERROR_SUCCESS);
    // The package's 64-bit component goes to Program Files and its 32-bit component to Program
    // Files (x86).
    EXPECT_TRUE(fs::exists(m.Host("C:\\Program Files\\Velmora64\\app.exe")));
    EXPECT_TRUE(fs::exists(m.Host("C:\\Program Files (x86)\\Velmora32\\svc.exe")));
    // The 64-bit component writes the native view, the 32-bit one Wow6432Node.
    EXPECT_EQ(m.root()->registry().ReadValue(Root::LocalMachine, "SOFTWARE\\Tarnhold\\Velmora64", "Bits",
                                             registry::KEY_WOW64_64KEY),
              registry::Value::Dword(64));
    // The same key path read through the 32-bit view gives a different value from the native view,
    // so each component wrote its own view.
    EXPECT_EQ(m.root()->registry().ReadValue(Root::LocalMachine, "SOFTWARE\\Tarnhold\\Velmora64", "Bits",
                                             registry::KEY_WOW64_32KEY),
              registry::Value::Dword(32));
    ASSERT_EQ(MsiInstallProductA(pkg.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
    // The removal takes away both views' values and both folders.
    EXPECT_EQ(Diff(fresh, Take(m)), std::vector<std::string>{});
  }
  {
    Machine m("win7-x86");
    const std::string pkg = m.Stage("x64");
    // A 64-bit package is refused on a 32-bit machine before it changes anything.
    EXPECT_EQ(MsiInstallProductA(pkg.c_str(), ""), ERROR_INSTALL_PLATFORM_UNSUPPORTED);
    // A 32-bit package on 32-bit Windows goes to "Program Files".
    const std::string app = m.Stage("app");
    ASSERT_EQ(MsiInstallProductA(app.c_str(), ""), ERROR_SUCCESS);
    // On 32-bit Windows there is no "(x86)" folder, so the path differs from kDir.
    EXPECT_TRUE(fs::exists(m.Host("C:\\Program Files\\Tarnhold\\Velmora\\app.exe")));
  }
}

TEST(Products, AnotherBuildOfAnInstalledProductIsRefused) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  ASSERT_EQ(MsiInstallProductA(app.c_str(), ""), ERROR_SUCCESS);
  // The copy keeps the product code but gets a new package code, written below through
  // PID_REVNUMBER.
  fs::copy_file(m.Host(app), m.Host("C:\\Setup\\rebuilt.msi"));
  MSIHANDLE si = 0;
  ASSERT_EQ(MsiGetSummaryInformationA(0, "C:\\Setup\\rebuilt.msi", 5, &si), ERROR_SUCCESS);
  ASSERT_EQ(MsiSummaryInfoSetPropertyA(si, PID_REVNUMBER, VT_LPSTR, 0, nullptr,
                                       "{00000000-1111-4222-8333-444444444444}"),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiSummaryInfoPersist(si), ERROR_SUCCESS);
  MsiCloseHandle(si);
  // Same product, different package code: a plain install is refused with ERROR_PRODUCT_VERSION.
  EXPECT_EQ(MsiInstallProductA("C:\\Setup\\rebuilt.msi", ""), ERROR_PRODUCT_VERSION);
  // Reinstalling with "v" takes the new build and caches it.
  ASSERT_EQ(MsiInstallProductA("C:\\Setup\\rebuilt.msi", "REINSTALL=ALL REINSTALLMODE=vomus"), ERROR_SUCCESS);
  EXPECT_EQ(Info("PackageCode"), "{00000000-1111-4222-8333-444444444444}");
  // And a removal with the old build's package still works.
  EXPECT_EQ(MsiInstallProductA(app.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
}

TEST(Products, SourceListAndAdvertising) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  // Before install or advertisement the product is unknown, so no source can be added.
  EXPECT_EQ(MsiSourceListAddSourceA(kApp, nullptr, 0, "C:\\Alt\\"), ERROR_UNKNOWN_PRODUCT);
  ASSERT_EQ(MsiInstallProductA(app.c_str(), "ADVERTISE=ALL"), ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_ADVERTISED);
  // Advertising registers the product without copying any file.
  EXPECT_FALSE(fs::exists(m.Host(kDir + "app.exe")));
  // Given without a trailing backslash; it is stored as "C:\Alt\" (entry 2 below), and adding it
  // again with the backslash creates no third entry.
  EXPECT_EQ(MsiSourceListAddSourceA(kApp, nullptr, 0, "C:\\Alt"), ERROR_SUCCESS);
  EXPECT_EQ(MsiSourceListAddSourceA(kApp, nullptr, 0, "C:\\Alt\\"), ERROR_SUCCESS)
      << "a known source is kept once";
  // The key uses the packed form of kApp: the first three groups are reversed character by
  // character (7E1A52C0 becomes 0C25A1E7, 4B1D becomes D1B4, 4C55 becomes 55C4) and the rest swaps
  // each pair of characters (9A36 becomes A963).
  const std::string net = "Installer\\Products\\0C25A1E7D1B455C4A963D2C0E6F1A010\\SourceList\\Net";
  // Entry 1 is the source the product was advertised from.
  EXPECT_EQ(m.root()->registry().ReadValue(Root::ClassesRoot, net, "1"),
            registry::Value::ExpandString("C:\\Setup\\"));
  EXPECT_EQ(m.root()->registry().ReadValue(Root::ClassesRoot, net, "2"),
            registry::Value::ExpandString("C:\\Alt\\"));
  // A missing value tests false.
  EXPECT_FALSE(m.root()->registry().ReadValue(Root::ClassesRoot, net, "3"));
  // Installing the advertised product.
  ASSERT_EQ(MsiInstallProductA(app.c_str(), "ADDLOCAL=ALL ADVERTISE=\"\""), ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_DEFAULT);
  EXPECT_TRUE(fs::exists(m.Host(kDir + "app.exe")));
}

TEST(ShellLinks, ReadByLiblnk) {
  TempDir temp;
  ShellLink link;
  link.target = "C:\\Program Files (x86)\\Tarnhold\\Velmora\\app.exe";
  link.arguments = "--start \"with space\"";
  // A single byte 0x80; lnkinfo prints it in UTF-8 as E2 82 AC, which is the form looked for
  // below.
  link.description = "Starts Velmora \x80 now"; // the euro sign of code page 1252
  link.workingDir = "C:\\Program Files (x86)\\Tarnhold\\Velmora";
  link.iconLocation = "C:\\Windows\\Installer\\{X}\\icon.exe";
  link.iconIndex = 2;
  link.showCommand = 3;
  // fileSize is written but not compared after reading back.
  link.fileSize = 24;
  std::string bytes = WriteShellLink(link);
  auto back = ReadShellLink(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, link.target);
  EXPECT_EQ(back->arguments, link.arguments);
  EXPECT_EQ(back->description, link.description);
  EXPECT_EQ(back->workingDir, link.workingDir);
  EXPECT_EQ(back->iconLocation, link.iconLocation);
  EXPECT_EQ(back->iconIndex, 2);
  EXPECT_EQ(back->showCommand, 3u);
  EXPECT_FALSE(ReadShellLink("not a link"));
  // A link cut to its first 90 bytes has to be rejected, not read as a partial link.
  EXPECT_FALSE(ReadShellLink(bytes.substr(0, 90)));

  // Written before the tool check, so the round trip above is tested even where lnkinfo is absent.
  std::ofstream(temp / "x.lnk", std::ios::binary) << bytes;
  std::string out;
  // `command -v` fails when lnkinfo is not on the path; the test is then skipped, not failed.
  if (RunCommand("command -v lnkinfo >/dev/null") != 0)
    GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  // stderr is merged into `out` so that a failure message is shown with the assertion.
  ASSERT_EQ(RunCommand("lnkinfo '" + (temp / "x.lnk").string() + "' 2>&1", &out), 0) << out;
  for (const char *expected : {"Local path", "C:\\Program Files (x86)\\Tarnhold\\Velmora\\app.exe",
                               "Command line arguments", "--start \"with space\"", "Working directory",
                               "Icon location", "Description", "Starts Velmora \xE2\x82\xAC now"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

TEST(Sessions, OpenPackageSetPropertyDoAction) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  MSIHANDLE h = 0;
  ASSERT_EQ(MsiOpenPackageA(app.c_str(), &h), ERROR_SUCCESS);
  char buf[256];
  uint32_t n = sizeof buf;
  ASSERT_EQ(MsiGetPropertyA(h, "ProductName", buf, &n), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "Velmora Test App");
  // The return values are the condition results: 1 for true, 3 for a malformed expression and 2
  // for an empty one.
  EXPECT_EQ(MsiEvaluateConditionA(h, "VersionNT >= 601"), 1);
  EXPECT_EQ(MsiEvaluateConditionA(h, "VersionNT >="), 3);
  EXPECT_EQ(MsiEvaluateConditionA(h, ""), 2);
  n = sizeof buf;
  // Target folders are only resolved by costing, so the query fails until CostInitialize and
  // CostFinalize have run, in that order.
  EXPECT_EQ(MsiGetTargetPathA(h, "INSTALLDIR", buf, &n), ERROR_DIRECTORY) << "before costing";
  ASSERT_EQ(MsiDoActionA(h, "CostInitialize"), ERROR_SUCCESS);
  ASSERT_EQ(MsiDoActionA(h, "CostFinalize"), ERROR_SUCCESS);
  n = sizeof buf;
  ASSERT_EQ(MsiGetTargetPathA(h, "INSTALLDIR", buf, &n), ERROR_SUCCESS);
  EXPECT_STREQ(buf, kDir.c_str());
  // An action in no table and no built-in set fails the session's action call.
  EXPECT_EQ(MsiDoActionA(h, "NoSuchAction"), ERROR_INSTALL_FAILURE);
  MSIHANDLE rec = MsiCreateRecord(1);
  // Field 0 holds the template: [1] is replaced by field 1 and the bracketed names by session
  // properties, INSTALLDIR being the path resolved by costing.
  MsiRecordSetStringA(rec, 0, "[ProductName] [1] in [INSTALLDIR]");
  MsiRecordSetStringA(rec, 1, "goes");
  n = sizeof buf;
  ASSERT_EQ(MsiFormatRecordA(h, rec, buf, &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf), "Velmora Test App goes in " + kDir);
  MsiCloseHandle(rec);
  // The session is closed before the install so that MsiInstallProductA runs on its own.
  MsiCloseHandle(h);

  // A removal the way the engine does it on Windows 9x: properties, then INSTALL.
  ASSERT_EQ(MsiInstallProductA(app.c_str(), ""), ERROR_SUCCESS);
  ASSERT_EQ(MsiOpenPackageA(app.c_str(), &h), ERROR_SUCCESS);
  // The product is installed now, so a new session on the same package starts in maintenance mode.
  EXPECT_EQ(MsiGetMode(h, MSIRUNMODE_MAINTENANCE), 1);
  ASSERT_EQ(MsiSetPropertyA(h, "REMOVE", "ALL"), ERROR_SUCCESS);
  ASSERT_EQ(MsiSetPropertyA(h, "REBOOT", "R"), ERROR_SUCCESS);
  // The INSTALL action runs the sequence with the properties set above, and REMOVE=ALL turns it
  // into the removal.
  ASSERT_EQ(MsiDoActionA(h, "INSTALL"), ERROR_SUCCESS);
  // No action scheduled a reboot, so REBOOT=R leaves nothing pending at the end.
  EXPECT_EQ(MsiGetMode(h, MSIRUNMODE_REBOOTATEND), 0);
  MsiCloseHandle(h);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
  // The handle was closed above, so it is no longer valid.
  EXPECT_EQ(MsiSetPropertyA(h, "X", "1"), ERROR_INVALID_HANDLE);
}

// The library as the engine loads it: only the installer's functions are
// exported, and they work through dlsym.
TEST(Library, ExportsOnlyTheInstallerFunctions) {
  std::string out;
  // Lists only the symbols the library defines in its dynamic table; the name is the last word of
  // each line.
  ASSERT_EQ(RunCommand("nm -D --defined-only '" + std::string(MSI_SERVICE_LIBRARY) + "'", &out), 0);
  std::istringstream lines(out);
  std::string line;
  int exported = 0;
  while (std::getline(lines, line)) {
    std::string name = line.substr(line.rfind(' ') + 1);
    // rfind with position 0 is a prefix test: every exported name, the MsiService ones included,
    // starts with "Msi".
    EXPECT_EQ(name.rfind("Msi", 0), 0u) << name;
    ++exported;
  }
  // The count guards against an empty or unreadable listing passing the prefix check.
  EXPECT_GT(exported, 40);
  void *lib = ::dlopen(MSI_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char *name : {"MsiOpenDatabaseA",
                           "MsiDatabaseOpenViewA",
                           "MsiViewExecute",
                           "MsiViewFetch",
                           "MsiViewModify",
                           "MsiViewClose",
                           "MsiDatabaseCommit",
                           "MsiCloseHandle",
                           "MsiRecordGetInteger",
                           "MsiRecordSetInteger",
                           "MsiRecordSetStringA",
                           "MsiGetSummaryInformationA",
                           "MsiSummaryInfoGetPropertyA",
                           "MsiSummaryInfoSetPropertyA",
                           "MsiSummaryInfoPersist",
                           "MsiQueryProductStateA",
                           "MsiGetProductInfoA",
                           "MsiEnableLogA",
                           "MsiSetInternalUI",
                           "MsiSetExternalUIA",
                           "MsiInstallProductA",
                           "MsiApplyPatchA",
                           "MsiSourceListAddSourceA",
                           "MsiOpenPackageA",
                           "MsiSetPropertyA",
                           "MsiDoActionA",
                           "MsiGetMode"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  Machine m("win7");
  const std::string app = m.Stage("app");
  // The loaded copy has its own state: it is told the machine root too.
  auto open = reinterpret_cast<unsigned (*)(const char *)>(::dlsym(lib, "MsiServiceOpenMachineRoot"));
  auto install =
      reinterpret_cast<unsigned (*)(const char *, const char *)>(::dlsym(lib, "MsiInstallProductA"));
  auto state = reinterpret_cast<int (*)(const char *)>(::dlsym(lib, "MsiQueryProductStateA"));
  // The library is given the machine's host folder, which it needs before the install below.
  ASSERT_EQ(open(m.dir().c_str()), ERROR_SUCCESS);
  EXPECT_EQ(install(app.c_str(), ""), ERROR_SUCCESS);
  EXPECT_EQ(state(kApp), INSTALLSTATE_DEFAULT);
  // The functions linked into the test read the state the loaded library wrote, since both use the
  // same machine root.
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_DEFAULT) << "the same machine seen from this copy";
  // The library stays loaded: its process-wide state lives until the end.
}

// A package that schedules a reboot: 3010 when the command line suppresses
// the restart (REBOOT=R, as the engine passes it), 1641 when the installer
// would have restarted the machine itself.
TEST(Products, ScheduledRebootResultCodes) {
  Machine m("win7");
  const std::string app = m.Stage("app");
  MSIHANDLE db = 0;
  // The open mode is passed in the pointer argument, as the API's persist modes are.
  ASSERT_EQ(MsiOpenDatabaseA(app.c_str(), reinterpret_cast<const char *>(MSIDBOPEN_DIRECT), &db),
            ERROR_SUCCESS);
  MSIHANDLE view = 0;
  // Adds ScheduleReboot to the execute sequence at 6500, so every later run of this package
  // schedules a reboot.
  ASSERT_EQ(MsiDatabaseOpenViewA(
                db,
                "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('ScheduleReboot', 6500)",
                &view),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  MsiCloseHandle(view);
  // Without the commit the inserted row would not reach the package file.
  ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
  MsiCloseHandle(db);
  EXPECT_EQ(MsiInstallProductA(app.c_str(), "REBOOT=R"), ERROR_SUCCESS_REBOOT_REQUIRED);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_DEFAULT);
  // The removal has no REBOOT=R, so it reports 1641, the reboot the installer would have started,
  // and the product is still removed.
  EXPECT_EQ(MsiInstallProductA(app.c_str(), "REMOVE=ALL"), ERROR_SUCCESS_REBOOT_INITIATED);
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
  MSIHANDLE h = 0;
  ASSERT_EQ(MsiOpenPackageA(app.c_str(), &h), ERROR_SUCCESS);
  // The result is not checked; the mode query below shows that with ReallySuppress the scheduled
  // reboot stays pending and INSTALL still succeeds.
  MsiSetPropertyA(h, "REBOOT", "ReallySuppress");
  EXPECT_EQ(MsiDoActionA(h, "INSTALL"), ERROR_SUCCESS);
  EXPECT_EQ(MsiGetMode(h, MSIRUNMODE_REBOOTATEND), 1);
  MsiCloseHandle(h);
}
