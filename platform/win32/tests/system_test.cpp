/*
 * Checks the emulated Windows system calls against machine profiles: version facts, special
 * folders, the temporary folder and the environment, facts taken from Linux, WOW64 view flags and
 * redirection guards, registry root numbers, and where an ELF image ends. Calls such as
 * GetVersionEx and SHGetFolderPath take no root; they answer for the current machine root, which
 * each TestRoot provides and MachineRoot::SetCurrent replaces. Profiles are named by text such as
 * "win98", "xp" or "win7-x86". A TestRoot built without a profile has C:\Users folders and both
 * Program Files folders.
 */
#include "TestRoot.h"
#include "Win32/ElfImage.h"
#include "Win32/Files.h"
#include "Win32/System.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace win32;

namespace {

// Each profile yields its own version, platform, service pack and product type; 2008r2 and win7
// share 6.1 and differ only in product type.
TEST(System, VersionFactsFollowTheProfile) {
  struct Case {
    const char *profile;
    uint32_t major, minor, platform;
    uint16_t sp;
    uint8_t type;
  } cases[] = {
      {"win98", 4, 10, VER_PLATFORM_WIN32_WINDOWS, 0, VER_NT_WORKSTATION},
      {"xp", 5, 1, VER_PLATFORM_WIN32_NT, 3, VER_NT_WORKSTATION},
      {"vista", 6, 0, VER_PLATFORM_WIN32_NT, 2, VER_NT_WORKSTATION},
      {"2008r2", 6, 1, VER_PLATFORM_WIN32_NT, 1, VER_NT_SERVER},
      {"win7", 6, 1, VER_PLATFORM_WIN32_NT, 1, VER_NT_WORKSTATION},
  };
  // The TestRoot is built inside the loop, so each pass reads its own profile, and that root is
  // destroyed before the next pass.
  for (const auto &c : cases) {
    TestRoot t(c.profile);
    OsVersionInfo v = GetVersionEx();
    EXPECT_EQ(v.majorVersion, c.major) << c.profile;
    EXPECT_EQ(v.minorVersion, c.minor) << c.profile;
    EXPECT_EQ(v.platformId, c.platform) << c.profile;
    EXPECT_EQ(v.servicePackMajor, c.sp) << c.profile;
    EXPECT_EQ(v.productType, c.type) << c.profile;
  }
  // Windows 98 SE is told from 98 by the build field.
  {
    TestRoot t("win98se");
    // The same threshold, 67766445, separates the two profiles: win98se must lie above it and
    // win98 at or below it.
    EXPECT_GT(GetVersionEx().buildNumber, 67766445u);
  }
  {
    TestRoot t("win98");
    EXPECT_LE(GetVersionEx().buildNumber, 67766445u);
  }
}

TEST(System, ServicePackIsTheLargestNumberInTheText) {
  TestRoot t;
  struct Case {
    const char *csd;
    uint16_t sp;
  } cases[] = {{"Service Pack 10", 10}, {"Service Pack 1a", 1}, {"", 0}, {"Service Pack 3", 3}};
  for (const auto &c : cases) {
    // The current root's facts are copied with only csdVersion changed, so every other fact stays
    // as the profile has it.
    MachineFacts f = t.root->facts();
    f.csdVersion = c.csd;
    // Each case gets its own folder, named by the expected number; the four numbers differ, so no
    // case overwrites another.
    const fs::path other = t.dir / ("sp" + std::to_string(c.sp));
    fs::create_directories(other);
    std::ofstream(other / "machine.ini") << FormatFacts(f);
    // Making the reopened folder current is what makes GetVersionEx read the edited facts:
    // "Service Pack 1a" gives 1 and an empty text gives 0.
    MachineRoot::SetCurrent(MachineRoot::Open(other));
    EXPECT_EQ(GetVersionEx().servicePackMajor, c.sp) << c.csd;
  }
}

TEST(System, SpecialFoldersPerProfile) {
  {
    // On win7 SHGetFolderPath answers with the 32-bit folders, Program Files (x86) and SysWOW64,
    // while SpecialFolder with true asks for the 64-bit Program Files.
    TestRoot t("win7");
    const std::string u = "C:\\Users\\" + GetUserName();
    EXPECT_EQ(SHGetFolderPath(CSIDL_APPDATA), u + "\\AppData\\Roaming");
    EXPECT_EQ(SHGetFolderPath(CSIDL_PERSONAL), u + "\\Documents");
    EXPECT_EQ(SHGetFolderPath(CSIDL_COMMON_DOCUMENTS), "C:\\Users\\Public\\Documents");
    EXPECT_EQ(SHGetFolderPath(CSIDL_COMMON_PROGRAMS),
              "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
    EXPECT_EQ(SHGetFolderPath(CSIDL_PROGRAM_FILES), "C:\\Program Files (x86)");
    EXPECT_EQ(t.root->SpecialFolder(CSIDL_PROGRAM_FILES, true), "C:\\Program Files");
    EXPECT_EQ(SHGetFolderPath(CSIDL_SYSTEMX86), "C:\\Windows\\SysWOW64");
    EXPECT_EQ(GetSystemWow64Directory(), "C:\\Windows\\SysWOW64");
    // An unknown folder number gives an empty path rather than an error.
    EXPECT_EQ(SHGetFolderPath(9999), "");
    // The common desktop folder is not only named but present on the host.
    EXPECT_TRUE(DirectoryExists(SHGetFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY)));
  }
  {
    TestRoot t("xp");
    const std::string u = "C:\\Documents and Settings\\" + GetUserName();
    EXPECT_EQ(SHGetFolderPath(CSIDL_PERSONAL), u + "\\My Documents");
    EXPECT_EQ(SHGetFolderPath(CSIDL_COMMON_STARTMENU), "C:\\Documents and Settings\\All Users\\Start Menu");
    EXPECT_EQ(GetSystemDirectory(), "C:\\WINDOWS\\system32");
    // xp has no WOW64 system folder, so the path is empty.
    EXPECT_EQ(GetSystemWow64Directory(), "");
    EXPECT_EQ(GetTempPath(), u + "\\Local Settings\\Temp\\");
  }
  {
    TestRoot t("win98");
    EXPECT_EQ(SHGetFolderPath(CSIDL_STARTMENU), "C:\\WINDOWS\\Start Menu");
    // win98 has no profile folder and no CD burning folder; both give empty paths.
    EXPECT_EQ(SHGetFolderPath(CSIDL_PROFILE), "");
    EXPECT_EQ(SHGetFolderPath(CSIDL_CDBURN_AREA), "");
  }
}

// The default profile's temporary folder ends with a backslash, exists on the host, and lies under
// the user's AppData\Local.
TEST(System, TempPathExistsAndEndsWithABackslash) {
  TestRoot t;
  std::string temp = GetTempPath();
  EXPECT_EQ(temp.back(), '\\');
  EXPECT_TRUE(DirectoryExists(temp));
  EXPECT_EQ(temp, "C:\\Users\\" + GetUserName() + "\\AppData\\Local\\Temp\\");
}

TEST(System, EnvironmentHasTheWindowsVariablesAndExpands) {
  TestRoot t;
  // Variable names are looked up without regard to case. ProgramFiles gives the 32-bit folder and
  // ProgramW6432 the 64-bit one.
  EXPECT_EQ(GetEnvironmentVariable("windir"), "C:\\Windows");
  EXPECT_EQ(GetEnvironmentVariable("SYSTEMROOT"), "C:\\Windows");
  EXPECT_EQ(GetEnvironmentVariable("ProgramFiles"), "C:\\Program Files (x86)");
  EXPECT_EQ(GetEnvironmentVariable("ProgramW6432"), "C:\\Program Files");
  EXPECT_EQ(ExpandEnvironmentStrings("%SystemDrive%\\inetpub\\wwwroot"), "C:\\inetpub\\wwwroot");
  // An unknown variable stays as written, percent signs included, and a lone % is left alone.
  EXPECT_EQ(ExpandEnvironmentStrings("%NO_SUCH_VARIABLE_X%"), "%NO_SUCH_VARIABLE_X%");
  EXPECT_EQ(ExpandEnvironmentStrings("100%"), "100%");
  // Two references side by side expand separately, with nothing added between them.
  EXPECT_EQ(ExpandEnvironmentStrings("%windir%%windir%"), "C:\\WindowsC:\\Windows");
  SetEnvironmentVariable("MyVar", "v1");
  EXPECT_EQ(ExpandEnvironmentStrings("[%MYVAR%]"), "[v1]");
  // Passing std::nullopt removes the variable, even though the name is given in a different case
  // from the one set.
  SetEnvironmentVariable("myvar", std::nullopt);
  EXPECT_FALSE(GetEnvironmentVariable("MyVar"));
  // The Linux environment is there too.
  ::setenv("WIN32_TEST_LINUX_VAR", "from-linux", 1);
  // ResetEnvironment rebuilds the Windows environment after the Linux variable is set; the lookup
  // then finds it under a lower-case name.
  ResetEnvironment();
  EXPECT_EQ(GetEnvironmentVariable("win32_test_linux_var"), "from-linux");
  auto block = GetEnvironmentBlock();
  // The block must be ordered by name with ASCII letters folded to lower case, so an upper-case
  // name does not sort ahead of every lower-case one.
  EXPECT_TRUE(std::is_sorted(block.begin(), block.end(), [](const auto &a, const auto &b) {
    std::string x = a.first, y = b.first;
    for (auto &c : x)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto &c : y)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return x < y;
  }));
}

TEST(System, LinuxFacts) {
  TestRoot t;
  // Memory comes from the host, so only a floor of 16 MB is checked.
  EXPECT_GT(GlobalMemoryStatus().totalPhys, 16u * 1024 * 1024);
  EXPECT_FALSE(GetUserName().empty());
  std::string computer = GetComputerName();
  EXPECT_FALSE(computer.empty());
  // The computer name is at most 15 characters and has no lower-case ASCII letters.
  EXPECT_LE(computer.size(), 15u);
  for (char c : computer)
    EXPECT_FALSE(c >= 'a' && c <= 'z');
  const std::string self = RunningProgramPath().filename().string();
  std::string upper = self;
  for (auto &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The program's own file name still matches when upper-cased, so the process check ignores case.
  EXPECT_TRUE(IsProcessRunning(upper)) << self;
  EXPECT_FALSE(IsProcessRunning("no-such-program-here.exe"));
  bool foundSelf = false;
  for (const auto &p : EnumProcesses())
    foundSelf |= p.pid == GetCurrentProcessId() && p.exeFile == self;
  EXPECT_TRUE(foundSelf);
  // Language ids 1031 and 1033 give English names, and VerLanguageName adds the country in
  // parentheses.
  EXPECT_EQ(LanguageEnglishName(1031), "German");
  EXPECT_EQ(LanguageEnglishName(1033), "English");
  EXPECT_EQ(VerLanguageName(1033), "English (United States)");
}

// On win7 the flag is 0x200 in Win32 mode and 0x100 in either 64-bit mode; on win7-x86 and xp it
// is 0 in every listed mode.
TEST(Redirection, ViewFlagFollowsTheModeOnlyUnderWow64) {
  struct Case {
    const char *profile, *mode;
    uint32_t flag;
  } cases[] = {
      {"win7", "Win32", 0x200}, {"win7", "x64", 0x100}, {"win7", "ia64", 0x100},
      {"win7-x86", "Win32", 0}, {"win7-x86", "x64", 0}, {"xp", "ia64", 0},
  };
  for (const auto &c : cases) {
    TestRoot t(c.profile);
    Set64BitMode(c.mode);
    EXPECT_EQ(ComputeViewFlag(), c.flag) << c.profile << " " << c.mode;
    // ViewFlag returns what ComputeViewFlag just worked out for the mode.
    EXPECT_EQ(ViewFlag(), c.flag);
    // ResetViewFlag gives each profile's Win32-mode value, 0x200 on win7 and 0 elsewhere, whatever
    // mode was set.
    EXPECT_EQ(ResetViewFlag(), std::string(c.profile) == "win7" ? 0x200u : 0u);
  }
}

TEST(Redirection, GuardSwitchesOnlyInSixtyFourBitModes) {
  {
    TestRoot t("win7");
    EnterGuard();
    // A fresh win7 root starts in Win32 mode, where entering the guard leaves redirection on.
    EXPECT_FALSE(IsFsRedirectionDisabled()); // mode Win32
    LeaveGuard();
    Set64BitMode("x64");
    EnterGuard();
    // In x64 mode the guard turns redirection off, and C:\Windows\System32 then maps to the
    // System32 folder of the host tree.
    EXPECT_TRUE(IsFsRedirectionDisabled());
    EXPECT_EQ(t.root->paths().ToHost("C:\\Windows\\System32"), t.C("Windows/System32"));
    // A worker keeps its own state and restores it on leaving.
    bool workerDuring = false, workerAfter = true;
    // The state is kept per thread. The worker's TWorkerGuard turns redirection off only for its
    // scope and restores it at scope end, while the main thread's own guard stays in force.
    std::thread([&] {
      {
        TWorkerGuard guard;
        workerDuring = IsFsRedirectionDisabled();
      }
      workerAfter = IsFsRedirectionDisabled();
    }).join();
    EXPECT_TRUE(workerDuring);
    EXPECT_FALSE(workerAfter);
    EXPECT_TRUE(IsFsRedirectionDisabled());
    LeaveGuard();
    // LeaveGuard turns redirection back on for the main thread.
    EXPECT_FALSE(IsFsRedirectionDisabled());
  }
  {
    TestRoot t("vista");
    Set64BitMode("x64");
    EnterGuard();
    // On vista, x64 mode does not make the guard switch.
    EXPECT_FALSE(IsFsRedirectionDisabled());
    LeaveGuard();
  }
}

TEST(Redirection, RootNumbers) {
  using registry::Root;
  // Numbers 0 to 4 map to the five roots in this order.
  EXPECT_EQ(RootFromNumber(0), Root::ClassesRoot);
  EXPECT_EQ(RootFromNumber(1), Root::CurrentUser);
  EXPECT_EQ(RootFromNumber(2), Root::LocalMachine);
  EXPECT_EQ(RootFromNumber(3), Root::Users);
  EXPECT_EQ(RootFromNumber(4), Root::CurrentConfig);
  // A number outside 0 to 4, whether larger or negative, falls back to CurrentUser.
  EXPECT_EQ(RootFromNumber(7), Root::CurrentUser);
  EXPECT_EQ(RootFromNumber(-1), Root::CurrentUser);
}

// ---- ELF image end ------------------------------------------------------

std::vector<uint8_t> Bytes(const fs::path &p) {
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ElfImage, EndOfAnImageAndItsTrailer) {
  char tmpl[] = "/tmp/win32-elf-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new folder's name.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path program = RunningProgramPath();
  const auto size = fs::file_size(program);
  auto end = ElfImageEnd(program);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, size); // a freshly linked program has nothing after its image
  // An empty trailer is still a value, so ReadElfTrailer can tell nothing appended apart from a
  // file it cannot read.
  EXPECT_EQ(ReadElfTrailer(program)->size(), 0u);

  const fs::path copy = dir / "with-trailer";
  fs::copy_file(program, copy);
  // Appending leaves the headers alone, so the image end stays at the old size and the trailer is
  // exactly the appended bytes, CR LF included.
  std::ofstream(copy, std::ios::app | std::ios::binary) << "SCRIPT\r\nline 2\r\n";
  EXPECT_EQ(ElfImageEnd(copy), size);
  auto trailer = ReadElfTrailer(copy);
  ASSERT_TRUE(trailer);
  EXPECT_EQ(std::string(trailer->begin(), trailer->end()), "SCRIPT\r\nline 2\r\n");

  // The archive library carries the message catalogue.
  auto lib = ReadElfTrailer(VLM_LIB_PATH);
  ASSERT_TRUE(lib);
  const auto catalogue = Bytes(VLM_CATALOGUE_PATH);
  EXPECT_EQ(*lib, std::string(catalogue.begin(), catalogue.end()));
  fs::remove_all(dir);
}

TEST(ElfImage, DamagedHeadersGiveNoEnd) {
  const auto program = Bytes(RunningProgramPath());
  // A 64-bit ELF header is 64 bytes, so the cases below can cut at that point and patch fields
  // inside it.
  ASSERT_GT(program.size(), 64u);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  cases.emplace_back("ten bytes", std::vector<uint8_t>(program.begin(), program.begin() + 10));
  // Header tables pointing past the bytes.
  cases.emplace_back("header only", std::vector<uint8_t>(program.begin(), program.begin() + 64));
  cases.emplace_back(
      "cut in the middle",
      std::vector<uint8_t>(program.begin(), program.begin() + std::ptrdiff_t(program.size() / 2)));
  // Byte 1 is part of the ELF magic at the start of the file.
  cases.emplace_back("bad magic", program);
  cases.back().second[1] = 'X';
  cases.emplace_back("section table far away", program);
  // Bytes 0x28 to 0x2F hold the 64-bit section header offset; setting all of them to 0xFF puts it
  // far past the end.
  for (int i = 0; i < 8; ++i)
    cases.back().second[0x28 + i] = 0xFF; // section header offset far beyond any file
  const std::string text = "not an elf file at all";
  cases.emplace_back("text", std::vector<uint8_t>(text.begin(), text.end()));

  char tmpl[] = "/tmp/win32-elf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path file = fs::path(tmpl) / "damaged";
  for (const auto &[name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The in-memory check and both file checks must all give no result.
    EXPECT_FALSE(ElfImageEnd(bytes));
    // The file functions read only the header ranges and must come to the same verdict.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_FALSE(ElfImageEnd(file));
    EXPECT_FALSE(ReadElfTrailer(file));
  }
  fs::remove_all(tmpl);
  // A missing file gives no result instead of throwing.
  EXPECT_FALSE(ElfImageEnd(fs::path("/nonexistent/file")));
  EXPECT_FALSE(ReadElfTrailer(fs::path("/nonexistent/file")));
}

// The facts that Linux has: the user's group mapped from the Linux groups
// (as `id` names them) when the facts file says usergroup=auto, memory as
// /proc/meminfo has it unless the facts name it.
TEST(System, GroupAndMemoryFromLinux) {
  std::string groups;
  {
    FILE *pipe = ::popen("id -Gn", "r");
    ASSERT_NE(pipe, nullptr);
    char buf[1024];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
      groups.append(buf, n);
    ::pclose(pipe);
  }
  // Only the first line of output is kept, padded with a space on each side so member matches
  // whole group names: " adm " is not found inside " admin ".
  groups = " " + groups.substr(0, groups.find('\n')) + " ";
  const auto member = [&](const char *g) { return groups.find(std::string(" ") + g + " ") != std::string::npos; };
  std::string expected = "USER";
  // The order decides. Root, sudo, wheel or admin gives ADMIN before euid 65534 gives GUEST, adm
  // or staff gives POWER only after both checks fail, and anyone else is USER.
  if (::geteuid() == 0 || member("sudo") || member("wheel") || member("admin"))
    expected = "ADMIN";
  else if (::geteuid() == 65534)
    expected = "GUEST";
  else if (member("adm") || member("staff"))
    expected = "POWER";
  EXPECT_EQ(HostUserGroup(), expected);

  TestRoot t("xp");
  // Without usergroup=auto, the profile's own group applies, which is ADMIN for xp.
  EXPECT_EQ(UserGroup(), "ADMIN"); // the profile's
  {
    // The appended lines override the profile's values once the folder is reopened; memory is
    // given in megabytes.
    std::ofstream(t.root->location() / "machine.ini", std::ios::app) << "usergroup=auto\nmemory=31\n";
    auto reopened = MachineRoot::Open(t.root->location());
    MachineRoot::SetCurrent(reopened);
    EXPECT_EQ(UserGroup(), expected);
    // 31 MB is 31 << 20 = 32505856 bytes.
    EXPECT_EQ(GlobalMemoryStatus().totalPhys, uint64_t(31) << 20);
    // Written back, the facts keep both.
    const MachineFacts again = ParseFacts(FormatFacts(reopened->facts()));
    // After a round trip through FormatFacts and ParseFacts, auto is held as an empty group and
    // the memory stays 31.
    EXPECT_EQ(again.userGroup, "");
    EXPECT_EQ(again.memoryMb, 31u);
    // The test root is made current again, so the later checks see the profile without the
    // override.
    MachineRoot::SetCurrent(t.root);
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kb = 0;
  // The first line of /proc/meminfo is MemTotal in kilobytes, hence the factor of 1024 below.
  meminfo >> name >> kb;
  ASSERT_EQ(name, "MemTotal:");
  EXPECT_EQ(HostPhysicalMemory(), kb * 1024);
  // With no memory fact, the reported total is the host's.
  EXPECT_EQ(GlobalMemoryStatus().totalPhys, kb * 1024);
  // Values that are neither a known group nor a number make ParseFacts throw FactsError.
  EXPECT_THROW(ParseFacts("usergroup=SOMETIMES\n"), FactsError);
  EXPECT_THROW(ParseFacts("memory=lots\n"), FactsError);
}

} // namespace
