/*
 * Tests the machine facts format and the machine root on disk. Facts come from named profiles, are
 * written and read back as key=value lines, and a parse error cites its line. Creating a root lays
 * out the profile's Windows folders and a registry; opening refuses damaged or foreign folders and
 * leaves their files untouched. Concurrent first users of OpenOrCreate must end up sharing one
 * root, and the default location comes from an environment variable.
 */
#include "TestRoot.h"
#include "Win32/MachineFacts.h"

#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace win32;
using registry::Root;

namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MachineFacts, EveryProfileSurvivesTheFactsFile) {
  for (const auto &name : ProfileNames()) {
    auto facts = ProfileFacts(name);
    ASSERT_TRUE(facts) << name;
    // Formatting, parsing and formatting again must give the same text, so every field a profile
    // sets is written and read back; the parsed facts also name their profile.
    MachineFacts back = ParseFacts(FormatFacts(*facts));
    EXPECT_EQ(FormatFacts(back), FormatFacts(*facts)) << name;
    EXPECT_EQ(back.profile, name);
  }
  auto def = ProfileFacts(DefaultProfile());
  // The default profile is 64-bit NT 6.1 workstation with Service Pack 1.
  EXPECT_TRUE(def->ntFamily && def->windows64 && def->major == 6 && def->minor == 1);
  EXPECT_EQ(def->csdVersion, "Service Pack 1");
  EXPECT_EQ(def->productType, VER_NT_WORKSTATION);
}

TEST(MachineFacts, LinesOverrideTheProfileTheyName) {
  // The screen line comes before "profile=xp" and still wins, so the profile is applied first and
  // the other lines override it; major is taken from the xp profile.
  MachineFacts f = ParseFacts("# comment\n\nscreen = 768x1024\nprofile=xp\nowner=Jane Doe\n");
  EXPECT_EQ(f.profile, "xp");
  EXPECT_EQ(f.major, 5u);
  EXPECT_EQ(f.screenWidth, 768u);
  EXPECT_EQ(f.screenHeight, 1024u);
  EXPECT_EQ(f.owner, "Jane Doe");
  // Naming a drive replaces the profile's drive table; C: must stay.
  EXPECT_THROW(ParseFacts("drive.E=cdrom:x\n"), FactsError);
  // With C: named alongside, the drive table is accepted and E: takes the type given.
  EXPECT_EQ(ParseFacts("drive.C=fixed:c\ndrive.E=cdrom:/media/cd\n").drives.at('E').type, DRIVE_CDROM);
}

TEST(MachineFacts, MalformedLinesAreRefusedWithTheirLineNumber) {
  const char *bad[] = {
      "version",        "version=six",    "version=6", "platform=OS2", "screen=1024",      "windows64=maybe",
      "language=70000", "profile=win3.1", "colour=32", "iisversion=7", "drive.C=floppy:x", "usergroup=ROOT",
  };
  for (const char *line : bad) {
    try {
      ParseFacts(std::string("owner=x\n") + line + "\n");
      ADD_FAILURE() << "accepted: " << line;
    } catch (const FactsError &e) {
      EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
  }
}

TEST(MachineRoot, CreateLaysOutARoot) {
  TestRoot t("win7");
  const fs::path r = t.root->location();
  EXPECT_TRUE(fs::is_regular_file(r / "machine.ini"));
  EXPECT_TRUE(fs::is_regular_file(r / "registry.db"));
  EXPECT_TRUE(fs::is_directory(t.C("Windows/System32")));
  EXPECT_TRUE(fs::is_directory(t.C("Windows/SysWOW64")));
  EXPECT_TRUE(fs::is_directory(t.C("Program Files (x86)/Common Files")));
  EXPECT_TRUE(fs::is_directory(t.C("Users/" + t.root->UserName() + "/AppData/Roaming")));
  EXPECT_TRUE(fs::is_directory(r / "drives" / "D"));
  // No "machine.building-<pid>" folder may be left next to the root once creation is done.
  EXPECT_FALSE(fs::exists(t.dir / ("machine.building-" + std::to_string(::getpid()))));

  // The registry holds what the engine reads at once.
  auto &reg = t.root->registry();
  // On this profile the 64-bit and 32-bit registry views give different program-files folders.
  EXPECT_EQ(reg.ReadValue(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                          "ProgramFilesDir", registry::KEY_WOW64_64KEY)
                ->AsString(),
            "C:\\Program Files");
  EXPECT_EQ(reg.ReadValue(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                          "ProgramFilesDir", registry::KEY_WOW64_32KEY)
                ->AsString(),
            "C:\\Program Files (x86)");
  EXPECT_EQ(
      reg.ReadValue(Root::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer", "Version")->AsString(),
      t.root->facts().ieVersion);
  EXPECT_EQ(reg.ReadValue(Root::CurrentUser,
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "AppData")
                ->AsString(),
            "C:\\Users\\" + t.root->UserName() + "\\AppData\\Roaming");
}

TEST(MachineRoot, OlderProfilesUseTheirOwnLayout) {
  {
    TestRoot t("xp");
    EXPECT_TRUE(fs::is_directory(t.C("WINDOWS/system32")));
    // The xp layout has no SysWOW64, and its user folders sit under Documents and Settings.
    EXPECT_FALSE(fs::exists(t.C("WINDOWS/SysWOW64")));
    EXPECT_TRUE(fs::is_directory(t.C("Documents and Settings/" + t.root->UserName() + "/My Documents")));
    EXPECT_EQ(
        t.root->registry()
            .ReadValue(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir")
            ->AsString(),
        "C:\\Program Files");
  }
  {
    TestRoot t("win98");
    EXPECT_TRUE(fs::is_directory(t.C("WINDOWS/SYSTEM")));
    EXPECT_TRUE(fs::is_directory(t.C("My Documents")));
  }
}

TEST(MachineRoot, CreateRefusesUnknownProfilesAndUsedFolders) {
  char tmpl[] = "/tmp/win32-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // An unknown profile is refused before the target folder is made; a folder already holding files
  // is refused and its files stay intact, and Open refuses it too since it holds no root.
  EXPECT_THROW(MachineRoot::Create(dir / "a", "win2525"), MachineRootError);
  EXPECT_FALSE(fs::exists(dir / "a"));
  fs::create_directories(dir / "b");
  std::ofstream(dir / "b" / "precious.txt") << "keep me";
  EXPECT_THROW(MachineRoot::Create(dir / "b"), MachineRootError);
  EXPECT_EQ(Slurp(dir / "b" / "precious.txt"), "keep me");
  EXPECT_THROW(MachineRoot::Open(dir / "b"), MachineRootError);
  fs::remove_all(dir);
}

TEST(MachineRoot, DamagedRootsAreReportedAndLeftAlone) {
  char tmpl[] = "/tmp/win32-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  MachineRoot::Create(dir / "m");
  {
    // A registry file overwritten with garbage makes Open throw, and its bytes are left as they
    // were.
    std::ofstream(dir / "m" / "registry.db", std::ios::trunc) << std::string(8192, '#');
    EXPECT_THROW(MachineRoot::Open(dir / "m"), MachineRootError);
    EXPECT_EQ(Slurp(dir / "m" / "registry.db"), std::string(8192, '#'));
  }
  {
    // The registry is still damaged here, so a message naming machine.ini requires the facts file
    // to be reported ahead of the registry.
    std::ofstream(dir / "m" / "machine.ini", std::ios::app) << "nonsense line\n";
    try {
      MachineRoot::Open(dir / "m");
      ADD_FAILURE() << "opened a damaged facts file";
    } catch (const MachineRootError &e) {
      EXPECT_NE(std::string(e.what()).find("machine.ini"), std::string::npos) << e.what();
    }
  }
  fs::remove_all(dir);
}

// Two processes that start on a machine without a root end with one root.
TEST(MachineRoot, ConcurrentFirstUseMakesOneRoot) {
  char tmpl[] = "/tmp/win32-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::vector<pid_t> children;
  // Three forked children race to OpenOrCreate the same missing root, each writing its own value;
  // a child exits with 1 if anything throws.
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        auto root = MachineRoot::OpenOrCreate(dir / "shared");
        root->registry().WriteValue(Root::CurrentUser, "Software\\Race", "p" + std::to_string(i),
                                    registry::Value::Dword(1));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto root = MachineRoot::Open(dir / "shared");
  // All three values must be present, so every child wrote into the one root.
  EXPECT_EQ(root->registry().OpenKey(Root::CurrentUser, "Software\\Race")->ValueNames().size(), 3u);
  for (const auto &entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename(), "shared"); // no half-built folders left
  fs::remove_all(dir);
}

TEST(MachineRoot, DefaultLocationFollowsTheEnvironment) {
  char tmpl[] = "/tmp/win32-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  const char *old = std::getenv("SETUPHOST_MACHINE");
  // The old value is saved and restored at the end so that later tests see the environment as
  // before.
  std::string saved = old ? old : "";
  ::setenv("SETUPHOST_MACHINE", (dir / "env-root").c_str(), 1);
  EXPECT_EQ(MachineRoot::DefaultLocation(), dir / "env-root");
  // Cleared so that Current cannot return a root set earlier and must resolve the location again.
  MachineRoot::SetCurrent(nullptr);
  // First use creates it with the default profile.
  auto current = MachineRoot::Current();
  EXPECT_EQ(current->location(), dir / "env-root");
  EXPECT_EQ(current->facts().profile, "win7");
  EXPECT_TRUE(fs::exists(dir / "env-root" / "machine.ini"));
  // Cleared again before the folder is removed, so no later call is handed a root whose files are
  // gone.
  MachineRoot::SetCurrent(nullptr);
  if (old)
    ::setenv("SETUPHOST_MACHINE", saved.c_str(), 1);
  else
    ::unsetenv("SETUPHOST_MACHINE");
  fs::remove_all(dir);
}

} // namespace
