/*
 * Tests how PathMapper turns Windows paths into host paths under the machine root and back. It
 * covers normalization of separators, dots, drive-relative and UNC forms, refusal of malformed
 * paths and of paths that would leave the root, and case-insensitive matching of existing
 * components. It also covers the current directory, drives mounted at run time, and System32
 * redirection kept per thread. Each test builds its own TestRoot and takes the mapper from it.
 */
#include "TestRoot.h"
#include "Win32/Paths.h"

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace win32;

namespace {

TEST(Paths, NormalizeTable) {
  TestRoot t;
  PathMapper &p = t.root->paths();
  // The relative rows depend on this folder: "System32\\drivers" and "C:Fonts" resolve under
  // C:\Windows, "..\\Users" climbs from it to C:\Users, and "\\Temp" takes only its drive; "D:x"
  // has no current folder and resolves from the root of D:.
  p.SetCurrentDirectory("C:\\Windows");
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"C:\\a\\b", "C:\\a\\b"},
      {"c:/a/b/", "C:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\", "C:\\"},
      {"C:\\a\\\\b", "C:\\a\\b"},
      {"C:\\name.  \\x", "C:\\name\\x"},
      {"System32\\drivers", "C:\\Windows\\System32\\drivers"},
      {"..\\Users", "C:\\Users"},
      {"\\Temp", "C:\\Temp"},
      {"C:Fonts", "C:\\Windows\\Fonts"},
      {"D:x", "D:\\x"},
      {"\\\\Server\\Share\\dir\\..\\f.txt", "\\\\Server\\Share\\f.txt"},
      {"//server/share", "\\\\server\\share"},
      {"\\\\?\\C:\\long", "C:\\long"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(p.Normalize(c.in), c.out) << c.in;
}

// Each path must both make ToHost throw PathError and give TryToHost an empty result, so the two
// entry points refuse the same set: empty input, climbing above a drive or share root, unknown
// drives, wildcard, pipe and quote characters, a server without a share, and device paths.
TEST(Paths, BadPathsAreRefused) {
  TestRoot t;
  const PathMapper &p = t.root->paths();
  const char *bad[] = {
      "",
      "C:\\..",
      "C:\\a\\..\\..\\etc",
      "..\\..\\..",
      "Q:\\nothing",
      "C:\\a*b",
      "C:\\a?",
      "C:\\a|b",
      "C:\\a\"b",
      "\\\\server",
      "\\\\server\\..\\x",
      "\\\\.\\PhysicalDrive0",
      "\\\\srv\\share\\..\\..\\x",
      // a server named ".." would climb out of the UNC folder into the root
      "\\\\..\\registry.db",
      "\\\\..\\drives\\x",
      "//../machine.ini",
  };
  for (const char *b : bad) {
    EXPECT_THROW(p.ToHost(b), PathError) << b;
    EXPECT_FALSE(p.TryToHost(b)) << b;
  }
}

TEST(Paths, ExistingComponentsMatchWithoutCaseNewOnesKeepTheirs) {
  TestRoot t;
  const PathMapper &p = t.root->paths();
  EXPECT_EQ(p.ToHost("c:\\WINDOWS\\fonts\\NewDir\\File.TXT"), t.C("Windows/Fonts/NewDir/File.TXT"));
  EXPECT_EQ(p.ToHost("C:\\program files (X86)"), t.C("Program Files (x86)"));
  EXPECT_EQ(p.ToHost("C:\\"), t.C());
  // Drives other than C: live under drives/<letter> of the root, and UNC paths under
  // unc/<server>/<share>.
  EXPECT_EQ(p.ToHost("D:\\setup.exe"), t.root->location() / "drives" / "D" / "setup.exe");
  EXPECT_EQ(p.ToHost("\\\\srv\\Share\\a"), t.root->location() / "unc" / "srv" / "Share" / "a");
  // Once differently cased server and share folders exist on the host, the same Windows path
  // resolves to them.
  fs::create_directories(t.root->location() / "unc" / "SRV" / "share");
  EXPECT_EQ(p.ToHost("\\\\srv\\Share\\a"), t.root->location() / "unc" / "SRV" / "share" / "a");
  // And back.
  EXPECT_EQ(p.ToWindows(t.C("Windows/Fonts")), "C:\\Windows\\Fonts");
  EXPECT_EQ(p.ToWindows(t.C()), "C:\\");
  EXPECT_EQ(p.ToWindows(t.root->location() / "unc" / "SRV" / "share" / "x"), "\\\\SRV\\share\\x");
  // A host path outside every mapped folder has no Windows form.
  EXPECT_FALSE(p.ToWindows("/etc/passwd"));
}

// A link is followed while it stays inside the drive; one leading outside is refused, whether it
// is passed through as a folder or is the last component.
TEST(Paths, LinksOutOfTheDriveAreRefused) {
  TestRoot t;
  const PathMapper &p = t.root->paths();
  fs::create_directories(t.dir / "outside");
  fs::create_directory_symlink(t.dir / "outside", t.C("escape"));
  fs::create_symlink("../../../outside/file", t.C("relative-escape"));
  fs::create_directory_symlink(t.C("Windows"), t.C("inside"));
  EXPECT_THROW(p.ToHost("C:\\escape\\file.txt"), PathError);
  EXPECT_THROW(p.ToHost("C:\\ESCAPE"), PathError);
  EXPECT_THROW(p.ToHost("C:\\relative-escape"), PathError); // dangling, would still write outside
  EXPECT_EQ(p.ToHost("C:\\inside\\Fonts"), t.C("inside/Fonts"));
}

TEST(Paths, CurrentDirectoryMustExist) {
  TestRoot t;
  PathMapper &p = t.root->paths();
  EXPECT_EQ(p.CurrentDirectory(), "C:\\");
  EXPECT_THROW(p.SetCurrentDirectory("C:\\NoSuchFolder"), PathError);
  p.SetCurrentDirectory("c:\\windows\\");
  EXPECT_EQ(p.CurrentDirectory(), "C:\\windows");
  EXPECT_EQ(p.ToHost("Fonts"), t.C("Windows/Fonts"));
}

TEST(Paths, DrivesCanBeMountedAtRunTime) {
  TestRoot t;
  PathMapper &p = t.root->paths();
  fs::create_directories(t.dir / "media");
  // In this profile D: is a CD-ROM drive and an unused letter reports no root; Z: is the letter
  // handed out by the first mount here, and mounting a missing host folder throws.
  EXPECT_EQ(p.GetDriveType('d'), DRIVE_CDROM);
  EXPECT_EQ(p.GetDriveType('Q'), DRIVE_NO_ROOT_DIR);
  const std::string z = p.MountHostFolder(t.dir / "media");
  EXPECT_EQ(z, "Z:\\");
  EXPECT_EQ(p.MountHostFolder(t.dir / "media"), "Z:\\"); // the same folder keeps its letter
  EXPECT_EQ(p.ToHost("Z:\\setup.res"), t.dir / "media" / "setup.res");
  EXPECT_EQ(p.ToWindows(t.dir / "media" / "a.msi"), "Z:\\a.msi");
  EXPECT_THROW(p.MountDrive('E', t.dir / "missing"), PathError);
}

// System32 of a 64-bit machine is the 32-bit folder unless the thread has
// switched redirection off; the switch belongs to the thread.
TEST(Paths, SystemFolderRedirectionIsPerThread) {
  TestRoot t("win7");
  const PathMapper &p = t.root->paths();
  // This profile is 64-bit, so System32 goes to SysWOW64, but the drivers\etc path stays in
  // System32.
  EXPECT_EQ(p.ToHost("C:\\Windows\\System32\\x.dll"), t.C("Windows/SysWOW64/x.dll"));
  EXPECT_EQ(p.ToHost("C:\\Windows\\System32\\drivers\\etc\\hosts"),
            t.C("Windows/System32/drivers/etc/hosts"));
  // Only the exact component System32 is redirected.
  EXPECT_EQ(p.ToHost("C:\\Windows\\System32Foo"), t.C("Windows/System32Foo"));
  void *old = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(p.ToHost("C:\\Windows\\System32\\x.dll"), t.C("Windows/System32/x.dll"));
  fs::path other;
  // Another thread still sees redirection on, because disabling it affected only the calling
  // thread.
  std::thread([&] { other = p.ToHost("C:\\Windows\\System32\\x.dll"); }).join();
  EXPECT_EQ(other, t.C("Windows/SysWOW64/x.dll"));
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
  EXPECT_EQ(p.ToHost("C:\\Windows\\System32\\x.dll"), t.C("Windows/SysWOW64/x.dll"));
}

// The 32-bit profile has no SysWOW64 mapping, and the disable call fails.
TEST(Paths, NoRedirectionOn32BitWindows) {
  TestRoot t("win7-x86");
  EXPECT_EQ(t.root->paths().ToHost("C:\\Windows\\System32\\x.dll"), t.C("Windows/System32/x.dll"));
  void *old = nullptr;
  EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
}

} // namespace
