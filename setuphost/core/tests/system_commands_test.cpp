// System queries against real machine roots of the profiles: every setting
// code and the system names, folders, processes, services and installed
// products.
#include "CommandCases.h"

#include "Setuphost/Names.h"
#include "Win32/Files.h"
#include "Win32/Services.h"

#include <pwd.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace setuphost;

namespace {

// Setting codes 0 through 81 are asked; the FactsOfTheMachineFile cases show that code 82 and
// beyond answer an empty text.
constexpr int kCodes = 82;

// One script asks every setting code and both forms of the system level.
std::string EveryCodeScript() {
  // Code N writes variable SN, so the answers can be read back by index; the two level questions
  // come last and fill OSNAME and SPLEVEL.
  std::string s;
  for (int code = 0; code < kCodes; ++code)
    s += "Get System Settings: S" + std::to_string(code) + " | " + std::to_string(code) + "\n";
  s += "Get OS or SP Level: OSNAME | TRUE\nGet OS or SP Level: SPLEVEL | FALSE\n";
  return s;
}

// Answers that come from the Linux machine behind the root.
struct THostFacts {
  // Total RAM in bytes; it stays zero if sysinfo fails, and then codes 1 to 7 expect FALSE.
  uint64_t Memory = 0;
  std::string User, Computer, Arch;
  bool VMware = false, VirtualPc = false;
};

// Gives an empty string when the file is missing or unreadable, so the virtual machine checks then
// read as false.
std::string FirstLine(const char *file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

THostFacts HostFacts() {
  THostFacts h;
  struct sysinfo si {};
  if (sysinfo(&si) == 0)
    h.Memory = uint64_t(si.totalram) * si.mem_unit;
  if (passwd *pw = getpwuid(geteuid()))
    h.User = pw->pw_name;
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
  // when gethostname truncates it.
  gethostname(host, sizeof host - 1);
  // Keeps the part before the first dot, upper-cases it and cuts it to 15 characters:
  // "build-server-number-7" gives "BUILD-SERVER-NU", as in the machine file case.
  h.Computer = UpperCase(std::string(host).substr(0, std::string(host).find('.'))).substr(0, 15);
  utsname u{};
  uname(&u);
  // Only x86_64 and ia64 are named; any other uname machine, such as aarch64, expects UNKNOWN.
  h.Arch = std::string(u.machine) == "x86_64" ? "AMD64"
           : std::string(u.machine) == "ia64" ? "IA64"
                                              : "UNKNOWN";
  // rfind at position 0 is a starts-with test on the DMI vendor line.
  h.VMware = FirstLine("/sys/class/dmi/id/sys_vendor").rfind("VMware", 0) == 0;
  // Virtual PC needs both the vendor line and the product line to match exactly.
  h.VirtualPc = FirstLine("/sys/class/dmi/id/sys_vendor") == "Microsoft Corporation" &&
                FirstLine("/sys/class/dmi/id/product_name") == "Virtual Machine";
  return h;
}

// The expected answers of a profile: the true/false codes by groups, the
// texts, and the system level.
struct TProfileAnswers {
  // The name of the machine profile that Harness loads.
  const char *Profile;
  // Each flag text holds one T or F per code, starting at the first code of its group, so its
  // length must equal the group's width.
  const char *Screen;  // codes 8 ... 12
  const char *Depth;   // 13 ... 16
  const char *Family;  // 17, 18
  const char *Version; // 19 ... 26
  const char *Pack;    // 27 ... 32
  const char *Shdocvw; // 37 ... 52
  const char *Web;     // 53 ... 58
  const char *Misc;    // 65 ... 69
  const char *Browser; // 72, 73
  const char *Late;    // 76 ... 81
  // Name and ServicePack are the expected OSNAME and SPLEVEL; Anonymous is the expected answer of
  // code 59.
  const char *Name, *ServicePack, *Anonymous;
  // Decides code 75: 64-bit profiles report the host architecture, the others X86.
  bool Windows64;
};

// clang-format off
const TProfileAnswers kAnswers[] = {
  {"win98",    "TFFFF", "TTFF", "TF", "TTFFTFFF", "FFFFFF", "FFFFFFFFFFTTTTTT", "FFFFFF", "FFFFF", "FF", "FFFFFF", "98",     "0", "",     false},
  {"win98se",  "TTFFF", "TTFF", "TF", "TTTFTFFF", "FFFFFF", "FFFFFFFFTTTTTTTT", "FFFFFF", "FFFFF", "FF", "FFFFFF", "98SE",   "0", "",     false},
  {"xp",       "TTFFF", "TTTT", "FT", "TTTTTTTF", "TTTFFF", "TTTTTTTTTTTTTTTT", "FFFFFF", "FFFFF", "TF", "FFTFFF", "XP",     "3", "",     false},
  {"xp64",     "TTTFF", "TTTT", "FT", "TTTTTTTT", "TTFFFF", "TTTTTTTTTTTTTTTT", "FFFFFF", "TFFFF", "TF", "FFTFFF", "2003",   "2", "",     true},
  {"vista",    "TTTFF", "TTTT", "FT", "TTTTTTTT", "TTFFFF", "TTTTTTTTTTTTTTTT", "FFFFFF", "FFFFT", "TF", "FTFFFF", "VISTA",  "2", "",     false},
  {"vista64",  "TTTFF", "TTTT", "FT", "TTTTTTTT", "TTFFFF", "TTTTTTTTTTTTTTTT", "FFFFFF", "TFFFT", "TF", "FTFFFF", "VISTA",  "2", "",     true},
  {"2008",     "TTTFF", "TTTT", "FT", "TTTTTTTT", "TTFFFF", "TTTTTTTTTTTTTTTT", "TTTTTT", "TFFTT", "TT", "TTFFFF", "2008",   "2", "IUSR", true},
  {"win7-x86", "TTTFF", "TTTT", "FT", "TTTTTTTT", "TFFFFF", "TTTTTTTTTTTTTTTT", "FFFFFF", "FFFFT", "TF", "FTTTFF", "SEVEN",  "1", "",     false},
  {"win7",     "TTTFF", "TTTT", "FT", "TTTTTTTT", "TFFFFF", "TTTTTTTTTTTTTTTT", "FFFFFF", "TFFFT", "TF", "FTTTFF", "SEVEN",  "1", "",     true},
  {"2008r2",   "TTTFF", "TTTT", "FT", "TTTTTTTT", "TFFFFF", "TTTTTTTTTTTTTTTT", "TTTTTT", "TFFTT", "TT", "TTTTTT", "2008R2", "1", "IUSR", true},
};
// clang-format on

std::string Truth(char c) {
  // Any character but 'T' gives FALSE.
  return c == 'T' ? "TRUE" : "FALSE";
}

// Every code's answer for a profile (host facts filled in).
std::vector<std::string> Expected(const TProfileAnswers &a, const THostFacts &host) {
  // Unwritten slots would stay empty; the assignments below fill each of the 82 codes once.
  std::vector<std::string> e(kCodes);
  // Writes one answer per character of flags, up to its terminating zero, starting at code first.
  auto put = [&](int first, const char *flags) {
    for (int i = 0; flags[i]; ++i)
      e[size_t(first + i)] = Truth(flags[i]);
  };
  // The default facts of the profiles answer TRUE here; the machine file cases turn it FALSE for a
  // power user, a guest and a non-elevated Vista administrator.
  e[0] = "TRUE";
  for (int code = 1; code <= 7; ++code)
    e[size_t(code)] = Truth(host.Memory >= ((uint64_t(32) << (code - 1)) - 2) * 1048576 ? 'T' : 'F');
  put(8, a.Screen);
  put(13, a.Depth);
  put(17, a.Family);
  put(19, a.Version);
  put(27, a.Pack);
  // Codes 33 to 36 expect the same fixed texts on each profile, with code 36 empty;
  // FilesAndRegistryDecide shows them following winver.exe and the registry instead.
  e[33] = "1033";
  e[34] = "English (United States)";
  e[35] = "Velmora User";
  e[36] = "";
  put(37, a.Shdocvw);
  put(53, a.Web);
  e[59] = a.Anonymous;
  e[60] = host.User;
  e[61] = host.Computer;
  // The second Family flag is code 18, which the NT 4 case answers TRUE; only profiles with it set
  // expect code 62 to repeat the computer name.
  const bool nt = a.Family[1] == 'T';
  e[62] = nt ? host.Computer : "";
  e[63] = "ADMIN";
  // Code 64 reports the screen DPI; with dpi=0 in the machine file it gives -1 instead.
  e[64] = "96";
  put(65, a.Misc);
  // Codes 70, 71 and 74 come from the host's DMI files rather than from the profile, so the same
  // table holds on a virtual host.
  e[70] = Truth(host.VMware ? 'T' : 'F');
  e[71] = Truth(host.VirtualPc ? 'T' : 'F');
  put(72, a.Browser);
  e[74] = Truth(host.VMware || host.VirtualPc ? 'T' : 'F');
  // 64-bit profiles take the host architecture from uname; 32-bit ones expect X86 whatever the
  // host is.
  e[75] = a.Windows64 ? host.Arch : "X86";
  put(76, a.Late);
  return e;
}

} // namespace

// One script against each profile gives the answers of the tables.
TEST(SystemCommands, EverySettingCodeOnEveryProfile) {
  // Host facts are read once and shared by all profiles, as HostFacts takes nothing from the
  // profile.
  const THostFacts host = HostFacts();
  const std::string script = EveryCodeScript();
  for (const TProfileAnswers &a : kAnswers) {
    // Puts the profile name into each failure message below.
    SCOPED_TRACE(a.Profile);
    // A fresh harness per profile, so no variable or machine state carries over from one profile
    // to the next.
    Harness h(a.Profile);
    // A failed run ends the test, since its variables would hold nothing to compare.
    ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
    const std::vector<std::string> expected = Expected(a, host);
    for (int code = 0; code < kCodes; ++code)
      EXPECT_EQ(h.Get("S" + std::to_string(code)), expected[size_t(code)]) << "code " << code;
    EXPECT_EQ(h.Get("OSNAME"), a.Name);
    EXPECT_EQ(h.Get("SPLEVEL"), a.ServicePack);
  }
}

// Facts that the machine file changes, and the edge cases of the tables.
TEST(SystemCommands, FactsOfTheMachineFile) {
  // osName and servicePack stay null when a case does not check OSNAME or SPLEVEL.
  struct Case {
    const char *name;
    const char *profile;
    std::string facts;
    std::vector<std::pair<int, std::string>> answers;
    const char *osName = nullptr;
    const char *servicePack = nullptr;
  } cases[] = {
      {"31 MB pass the 30 MB threshold", "xp", "memory=31", {{1, "TRUE"}, {2, "FALSE"}}},
      {"code 7 needs 2046 MB", "xp", "memory=2045", {{6, "TRUE"}, {7, "FALSE"}}},
      {"2046 MB are enough", "xp", "memory=2046", {{7, "TRUE"}}},
      {"a portrait screen", "xp", "screen=768x1024", {{8, "TRUE"}, {9, "TRUE"}, {10, "FALSE"}}},
      {"Service Pack 10", "xp", "csdversion=Service Pack 10", {{32, "TRUE"}}, nullptr, "10"},
      {"Service Pack 1a", "xp", "csdversion=Service Pack 1a", {{27, "TRUE"}, {28, "FALSE"}}, nullptr, "1"},
      {"no service pack", "xp", "csdversion=", {{27, "FALSE"}}, nullptr, "0"},
      {"Windows 2008 without a service pack is Vista's name",
       "2008",
       "csdversion=",
       {{76, "FALSE"}},
       "VISTA"},
      {"an unknown version", "xp", "version=5.3.1", {{25, "TRUE"}}, "UNKNOWN"},
      {"Windows 95", "win95", "", {{17, "TRUE"}, {19, "TRUE"}, {20, "FALSE"}, {63, "ADMIN"}}, "95"},
      {"Windows ME", "winme", "", {{22, "TRUE"}, {24, "FALSE"}}, "ME"},
      {"NT 4", "nt4", "", {{18, "TRUE"}, {19, "TRUE"}, {22, "FALSE"}}, "NT4"},
      {"Windows 2000", "win2000", "", {{24, "TRUE"}, {25, "FALSE"}}, "2000"},
      {"no DPI known", "xp", "dpi=0", {{64, "-1"}}},
      {"120 DPI", "xp", "dpi=120", {{64, "120"}}},
      {"a tablet", "xp", "tabletpc=true", {{66, "TRUE"}}},
      {"a media center", "xp", "mediacenter=true", {{67, "TRUE"}}},
      {"a power user", "xp", "usergroup=POWER", {{0, "FALSE"}, {63, "POWER"}}},
      {"a guest", "xp", "usergroup=GUEST", {{0, "FALSE"}, {63, "GUEST"}}},
      {"an administrator not elevated on Vista",
       "vista",
       "elevated=false",
       {{0, "FALSE"}, {63, "USER"}, {77, "FALSE"}}},
      {"an administrator not elevated on XP is one", "xp", "elevated=false", {{0, "TRUE"}, {63, "ADMIN"}}},
      {"the user and computer of the file",
       "xp",
       "username=alice\ncomputername=build-server-number-7",
       {{60, "alice"}, {61, "BUILD-SERVER-NU"}, {62, "BUILD-SERVER-NU"}}},
      {"IIS 6 names its anonymous user after the computer",
       "2003",
       "computername=web1",
       {{53, "TRUE"}, {73, "FALSE"}, {59, "IUSR_WEB1"}}},
      {"codes without a question answer nothing", "xp", "", {{82, ""}, {-1, ""}, {1000, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.profile, c.facts);
    std::string script;
    for (const auto &[code, answer] : c.answers)
      script += "Set Variable: R" + std::to_string(code + 10) + " | x\nGet System Settings: R" +
                std::to_string(code + 10) + " | " + std::to_string(code) + "\n";
    // The level questions run in each case, but only cases that set osName or servicePack compare
    // them.
    script += "Get OS or SP Level: OSNAME | TRUE\nGet OS or SP Level: SPLEVEL | FALSE\n";
    ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
    for (const auto &[code, answer] : c.answers)
      EXPECT_EQ(h.Get("R" + std::to_string(code + 10)), answer) << "code " << code;
    if (c.osName) {
      EXPECT_EQ(h.Get("OSNAME"), c.osName);
    }
    if (c.servicePack) {
      EXPECT_EQ(h.Get("SPLEVEL"), c.servicePack);
    }
  }
}

// The answers that come from files and the registry follow them.
TEST(SystemCommands, FilesAndRegistryDecide) {
  Harness h("xp");
  // The system folder is joined directly with file names, so it carries its trailing separator.
  const std::string system = h.Platform.Facts.SystemFolder();
  // Another language in winver.exe: the translation's language word patched.
  std::string winver = h.ReadFile(system + "winver.exe");
  const std::string english("\x09\x04\xB0\x04", 4), german("\x07\x04\xB0\x04", 4);
  // The last occurrence is patched; the replacement has the same length, so the file keeps its
  // size and layout.
  const size_t at = winver.rfind(english);
  ASSERT_NE(at, std::string::npos);
  winver.replace(at, 4, german);
  h.WriteFile(system + "winver.exe", winver);
  // A browser too old for code 72, a web server 5.1.
  h.WriteRegistry(registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer", "Version",
                  "6.0.2900.5512");
  // Version 5.1 makes code 54 TRUE and code 53 FALSE, as checked below.
  h.Platform.Registry.WriteValue(registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\InetStp", "MajorVersion",
                                 registry::Value::Dword(5), registry::KEY_WRITE);
  h.Platform.Registry.WriteValue(registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\InetStp", "MinorVersion",
                                 registry::Value::Dword(1), registry::KEY_WRITE);
  // The registered owner and organization as Windows keeps them.
  h.WriteRegistry(registry::Root::LocalMachine, key::WindowsNtCurrentVersion, "RegisteredOwner",
                  "Jo Example");
  h.WriteRegistry(registry::Root::LocalMachine, key::WindowsNtCurrentVersion, "RegisteredOrganization",
                  "Example Ltd");
  ASSERT_EQ(
      h.Run(
          "Get System Settings: OWNER | 35\nGet System Settings: ORG | 36\n"
          "Get System Settings: LANG | 33\nGet System Settings: LANGNAME | 34\n"
          "Get System Settings: IE7 | 72\nGet System Settings: IIS51 | 54\nGet System Settings: IIS6 | 53\n"),
      RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("OWNER"), "Jo Example");
  EXPECT_EQ(h.Get("ORG"), "Example Ltd");
  // The language comes from the patched winver.exe, which gives 1031 and its name.
  EXPECT_EQ(h.Get("LANG"), "1031");
  EXPECT_EQ(h.Get("LANGNAME"), "German (Germany)");
  EXPECT_EQ(h.Get("IE7"), "FALSE");
  EXPECT_EQ(h.Get("IIS51"), "TRUE");
  EXPECT_EQ(h.Get("IIS6"), "FALSE");

  // Without shdocvw.dll the version is 0.0.0.0; without winver.exe no language.
  h.Platform.Files.DeleteFile(system + "shdocvw.dll");
  h.Platform.Files.DeleteFile(system + "winver.exe");
  ASSERT_EQ(h.Run("Get System Settings: OLDEST | 52\nGet System Settings: LANG | 33\n"),
            RunOutcome::Completed);
  EXPECT_EQ(h.Get("OLDEST"), "FALSE");
  EXPECT_EQ(h.Get("LANG"), "");

  // A browser version with a part that is no number stops the run.
  h.WriteRegistry(registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer", "Version",
                  "8.x.1.2");
  // The run ends with a runtime error rather than reading the bad part as some number.
  EXPECT_EQ(h.Run("Get System Settings: IE8 | 78\n"), RunOutcome::RuntimeError);
  EXPECT_NE(h.LastError.find("'x' is not a valid integer value"), std::string::npos) << h.LastError;
}

// On 64-bit Windows the 32-bit engine reads the 32-bit system files and
// registry unless the 64-bit mode says otherwise.
TEST(SystemCommands, ViewsOfA64BitMachine) {
  Harness h("win7");
  const std::string sys32 = "C:\\Windows\\System32\\";
  {
    // Only the native shdocvw.dll is old.
    win32::NativeFileSystemScope native;
    // Inside the scope the file system addresses the native System32, so only the 64-bit
    // shdocvw.dll goes, while the 32-bit copy the engine reads by default stays.
    ASSERT_TRUE(win32::FileSystem(h.Root).DeleteFile(sys32 + "shdocvw.dll"));
  }
  // KEY_WOW64_64KEY writes only the 64-bit view, so the 32-bit answers keep the profile's browser
  // version.
  h.Platform.Registry.WriteValue(registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer",
                                 "Version", registry::Value::String("7.0.5000.0"),
                                 registry::KEY_WRITE | registry::KEY_WOW64_64KEY);
  ASSERT_EQ(h.Run("Get System Settings: IE32 | 72\nGet System Settings: SH32 | 52\n"
                  "Set 64 Bit Mode: | | TRUE\n"
                  "Get System Settings: IE64 | 72\nGet System Settings: SH64 | 52\n"),
            RunOutcome::Completed)
      << h.LastError;
  // Before Set 64 Bit Mode the answers come from the 32-bit files and registry; after it they come
  // from the native ones, where the written browser version and the missing shdocvw.dll make both
  // answers FALSE.
  EXPECT_EQ(h.Get("IE32"), "TRUE");
  EXPECT_EQ(h.Get("SH32"), "TRUE");
  EXPECT_EQ(h.Get("IE64"), "FALSE");
  EXPECT_EQ(h.Get("SH64"), "FALSE");
}

TEST(SystemCommands, BadCodesAreRunTimeErrors) {
  const TCommandCase cases[] = {
      {"a setting code that is no number",
       "Get System Settings: R | seven\n",
       {},
       "'seven' is not a valid integer value"},
      {"a folder code that is no number",
       "Get Folder Location: R | 2a | TRUE\n",
       {},
       "'2a' is not a valid integer value"},
      {"an empty setting code", "Get System Settings: R |\n", {}, "'' is not a valid integer value"},
  };
  Harness h;
  RunCases(h, cases);
  // The error names the statement's source file and line.
  ASSERT_EQ(h.Run("Set Variable: A | 1\nGet System Settings: R | x1\n"), RunOutcome::RuntimeError);
  EXPECT_NE(h.LastError.find("Source File: test"), std::string::npos) << h.LastError;
  EXPECT_NE(h.LastError.find("Line Number: 2\r\n"), std::string::npos) << h.LastError;
}

TEST(SystemCommands, FolderLocations) {
  Harness h("win7");
  // The profile's user name goes into the per-user paths, so the expected paths are built from it.
  const std::string u = "C:\\Users\\" + h.Root->UserName();
  const std::string roam = u + "\\AppData\\Roaming\\Microsoft\\Windows\\";
  const std::string all = "C:\\ProgramData\\Microsoft\\Windows\\";
  struct Case {
    int code;
    std::string allUsers, user;
  } cases[] = {
      {0, u + "\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files\\", ""},
      {1, roam + "Cookies\\", ""},
      {2, "C:\\Users\\Public\\Documents\\", u + "\\Documents\\"},
      {3, u + "\\Favorites\\", u + "\\Favorites\\"},
      {4, "C:\\Users\\Public\\Music\\", u + "\\Music\\"},
      {5, "C:\\Users\\Public\\Pictures\\", u + "\\Pictures\\"},
      {6, "C:\\Users\\Public\\Videos\\", u + "\\Videos\\"},
      {7, roam + "Network Shortcuts\\", ""},
      {8, roam + "Printer Shortcuts\\", ""},
      {9, "C:\\", ""},
      {10, "D:\\", ""},
      {11, all + "Start Menu\\Programs\\Administrative Tools\\",
       roam + "Start Menu\\Programs\\Administrative Tools\\"},
      {12, all + "Start Menu\\", roam + "Start Menu\\"},
      {13, all + "Start Menu\\Programs\\Startup\\", roam + "Start Menu\\Programs\\Startup\\"},
      {14, all + "Start Menu\\Programs\\", roam + "Start Menu\\Programs\\"},
      {15, "C:\\ProgramData\\", u + "\\AppData\\Roaming\\"},
      {16, u + "\\AppData\\Local\\Microsoft\\Windows\\Burn\\Burn\\", ""},
      {17, "C:\\Users\\Public\\Desktop\\", u + "\\Desktop\\"},
      {18, "C:\\Windows\\Fonts\\", ""},
      {19, "C:\\Users\\", u + "\\"},
      {20, "C:\\Program Files (x86)\\Common Files\\", "C:\\Program Files (x86)\\"},
      {21, roam + "Recent\\", ""},
      {22, roam + "SendTo\\", ""},
      {23, "C:\\Windows\\SysWOW64\\", ""},
      {24, roam + "Templates\\", ""},
      {25, "C:\\Windows\\", ""},
      {26, u + "\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\", ""},
      {27, "", ""}, // no web server
      {28, u + "\\AppData\\Local\\", ""},
      {29, "", ""},
      {-1, "", ""},
  };
  std::string script;
  for (const Case &c : cases) {
    // Code + 10 keeps the names valid for code -1; A takes the all-users answer (flag TRUE) and U
    // the per-user one.
    const std::string n = std::to_string(c.code + 10);
    script += "Get Folder Location: A" + n + " | " + std::to_string(c.code) + " | TRUE\n";
    script += "Get Folder Location: U" + n + " | " + std::to_string(c.code) + " | FALSE\n";
  }
  ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    const std::string n = std::to_string(c.code + 10);
    EXPECT_EQ(h.Get("A" + n), c.allUsers);
    // Codes with one folder give it whatever the flag says.
    EXPECT_EQ(h.Get("U" + n), c.user.empty() ? c.allUsers : c.user);
  }
}

TEST(SystemCommands, FolderLocationsFollowThe64BitMode) {
  // The same three questions run before and after Set 64 Bit Mode, so one script shows both views.
  const char *script =
      "Get Folder Location: COMMON | 20 | TRUE\nGet Folder Location: PROGRAMS | 20 | FALSE\n"
      "Get Folder Location: SYSTEM | 23 | FALSE\n"
      "Set 64 Bit Mode: | | TRUE\n"
      "Get Folder Location: COMMON64 | 20 | TRUE\nGet Folder Location: PROGRAMS64 | 20 | FALSE\n"
      "Get Folder Location: SYSTEM64 | 23 | FALSE\n";
  {
    Harness h("win7");
    ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("COMMON"), "C:\\Program Files (x86)\\Common Files\\");
    EXPECT_EQ(h.Get("PROGRAMS"), "C:\\Program Files (x86)\\");
    EXPECT_EQ(h.Get("SYSTEM"), "C:\\Windows\\SysWOW64\\");
    EXPECT_EQ(h.Get("COMMON64"), "C:\\Program Files\\Common Files\\");
    EXPECT_EQ(h.Get("PROGRAMS64"), "C:\\Program Files\\");
    EXPECT_EQ(h.Get("SYSTEM64"), "C:\\Windows\\System32\\");
  }
  {
    // 32-bit Windows knows one of each.
    Harness h("xp");
    ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("COMMON"), "C:\\Program Files\\Common Files\\");
    // On xp the 64-bit mode changes nothing: PROGRAMS64 and SYSTEM64 equal the 32-bit answers.
    EXPECT_EQ(h.Get("PROGRAMS64"), "C:\\Program Files\\");
    // The xp profile's folder is spelled C:\WINDOWS\system32, and the answer keeps that spelling
    // letter for letter.
    EXPECT_EQ(h.Get("SYSTEM"), "C:\\WINDOWS\\system32\\");
    EXPECT_EQ(h.Get("SYSTEM64"), "C:\\WINDOWS\\system32\\");
  }
}

TEST(SystemCommands, WebRootFolder) {
  Harness h("2008r2");
  ASSERT_EQ(h.Run("Get Folder Location: WWW | 27 | FALSE\n"), RunOutcome::Completed) << h.LastError;
  EXPECT_EQ(h.Get("WWW"), "C:\\inetpub\\wwwroot\\");
  // Without PathWWWRoot the virtual roots of the service name it, cut at
  // the first comma (in the 32-bit view).
  ASSERT_TRUE(h.Platform.Registry
                  .DeleteValue(registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\InetStp", "PathWWWRoot",
                               registry::KEY_WRITE | registry::KEY_WOW64_32KEY)
                  .Ok());
  // The data "D:\web,,201" is cut at its first comma to D:\web, and the answer gains a trailing
  // backslash.
  h.WriteRegistry(registry::Root::LocalMachine,
                  "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots", "/,",
                  "D:\\web,,201");
  ASSERT_EQ(h.Run("Get Folder Location: WWW | 27 | FALSE\n"), RunOutcome::Completed) << h.LastError;
  EXPECT_EQ(h.Get("WWW"), "D:\\web\\");
}

TEST(SystemCommands, CheckProcess) {
  Harness h;
  // agent.exe is registered with id 0 and counts as running until it is unregistered, as the
  // second set of cases shows.
  ASSERT_TRUE(win32::RegisterProcess(*h.Root, "C:\\Tools\\Agent.exe", 0));
  // A real program of the host, under its Linux name.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, _exit after a failed exec skips the exit handlers inherited from the test
  // process; 127 marks the failed exec.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // The name waiter.exe is tied to the child's real pid, so it counts as running only while that
  // process lives.
  ASSERT_TRUE(win32::RegisterProcess(*h.Root, "C:\\Tools\\waiter.exe", uint32_t(child)));
  // agent.exe and AGENT.EXE both find the same entry, so names match regardless of case, and $N$
  // expands to the host name sleep.
  const char *script =
      "Check Process: agent.exe | AGENT\nCheck Process: AGENT.EXE | AGENT2\n"
      "Set Variable: N | sleep\nCheck Process: $N$ | SLEEP\nCheck Process: waiter.exe | WAITER\n"
      "Check Process: nothing-runs-by-this-name.exe | NONE\n";
  const TCommandCase running[] = {
      {"while they run",
       script,
       {{"AGENT", "TRUE"}, {"AGENT2", "TRUE"}, {"SLEEP", "TRUE"}, {"WAITER", "TRUE"}, {"NONE", "FALSE"}}}};
  RunCases(h, running);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the child is killed and reaped and agent.exe is unregistered, both checks must turn
  // FALSE.
  win32::UnregisterProcess(*h.Root, "agent.exe");
  const TCommandCase ended[] = {{"after they ended", script, {{"AGENT", "FALSE"}, {"WAITER", "FALSE"}}}};
  RunCases(h, ended);
}

TEST(SystemCommands, CheckService) {
  // The computer name setup-box lets the \\SETUP-BOX case address this machine.
  Harness h("xp", "computername=setup-box");
  win32::ServiceConfig spooler;
  spooler.name = "Spooler";
  spooler.start = win32::SERVICE_AUTO_START;
  // Spooler is set to start automatically, and the check reports it as RUNNING without any
  // SetServiceState.
  win32::CreateService(*h.Root, spooler);
  win32::ServiceConfig agent;
  agent.name = "Agent";
  win32::CreateService(*h.Root, agent);
  // The index is the service state number; index 0 is unused because the loop starts at 1.
  const char *names[] = {"",        "STOPPED",          "STARTING",      "STOPPING",
                         "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  for (uint32_t state = 1; state <= 7; ++state) {
    SCOPED_TRACE(state);
    // The check asks for agent while the service is named Agent, so service names match regardless
    // of case.
    ASSERT_TRUE(win32::SetServiceState(*h.Root, "Agent", state));
    ASSERT_EQ(h.Run("Check Service: agent | | R\n"), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("R"), names[state]);
  }
  const TCommandCase cases[] = {
      {"a service that starts with the system", "Check Service: Spooler | | R\n", {{"R", "RUNNING"}}},
      {"no such service", "Check Service: Missing | | R\n", {{"R", "NOTINSTALLED"}}},
      {"this computer by name", "Check Service: Spooler | \\\\SETUP-BOX | R\n", {{"R", "RUNNING"}}},
      {"this computer as localhost", "Check Service: Spooler | localhost | R\n", {{"R", "RUNNING"}}},
      {"a computer that refuses the connection",
       "Check Service: Spooler | \\\\OTHER | R\n",
       {{"R", "NOTINSTALLED"}}},
      {"names are expanded", "Set Variable: S | Spooler\nCheck Service: $S$ | | R\n", {{"R", "RUNNING"}}},
  };
  RunCases(h, cases);
}

TEST(SystemCommands, IsMsiSetupInstalled) {
  Harness h;
  const std::string code = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}";
  // The product code is used as the key name under the uninstall root; the PackageCode value
  // written there is enough for the product to be found.
  h.WriteRegistry(registry::Root::LocalMachine, std::string(key::Uninstall) + code, "PackageCode", "{REV}");
  // The empty-code case presets R to x, so its FALSE shows that the command wrote an answer.
  const TCommandCase cases[] = {
      {"an installed product", "Is MSI Setup Installed: " + code + " | R\n", {{"R", "TRUE"}}},
      {"the code from a variable",
       "Set Variable: P | " + code + "\nIs MSI Setup Installed: $P$ | R\n",
       {{"R", "TRUE"}}},
      {"another product",
       "Is MSI Setup Installed: {00000000-0000-0000-0000-000000000000} | R\n",
       {{"R", "FALSE"}}},
      {"no code", "Set Variable: R | x\nIs MSI Setup Installed: | R\n", {{"R", "FALSE"}}},
  };
  RunCases(h, cases);
}
