// INI files as the profile-string reader reads them, and the cache of parsed
// files.
#include "TestRoot.h"
#include "Win32/Files.h"
#include "Win32/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace win32;
namespace fs = std::filesystem;

TEST(Ini, ParseRules) {
  const IniDocument doc =
      IniDocument::Parse("x=none\n[A]\n k = v \n[a]\nk=later\n[B]\nq=\"\"\nr='\"'\nnoeq\n");
  struct Case {
    const char *Section, *Key;
    std::optional<std::string> Value;
  } cases[] = {
      {"A", "K", "v"},   {"a", "k", "v"},         {"B", "q", ""},           {"B", "r", "\""},
      {"B", "noeq", ""}, {"", "x", std::nullopt}, {"C", "k", std::nullopt}, {"A", "missing", std::nullopt},
  };
  for (const Case &c : cases) {
    auto v = doc.Find(c.Section, c.Key);
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.Value)
        << c.Section << "/" << c.Key;
  }
}

// An unchanged file is parsed once and served from the cache; a change of
// content is seen, even when it keeps size and modification time.
TEST(Ini, CacheFollowsTheFile) {
  TestRoot t;
  ClearIniCache();
  FileSystem files(t.root);
  const fs::path host = t.C("app.ini");
  std::ofstream(host) << "[S]\nK=one\n";
  // Old enough to be trusted from the first read on.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, host.c_str(), old, 0);
  ::usleep(60000);
  EXPECT_EQ(GetPrivateProfileString(files, "S", "K", "", 100, "C:\\app.ini"), "one");
  EXPECT_EQ(IniCacheSize(), 1u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(GetPrivateProfileString(files, "s", "k", "", 100, "c:\\APP.INI"), "one");
  EXPECT_EQ(IniCacheSize(), 1u); // names without regard to case

  std::ofstream(host) << "[S]\nK=two\n";
  ::utimensat(AT_FDCWD, host.c_str(), old, 0); // same size, same time: the change time tells
  EXPECT_EQ(GetPrivateProfileString(files, "S", "K", "", 100, "C:\\app.ini"), "two");
  EXPECT_EQ(GetPrivateProfileString(files, "S", "K", "dflt", 100, "C:\\none.ini"), "dflt");
  EXPECT_EQ(GetPrivateProfileString(files, "S", "K", "", 3, "C:\\app.ini"), "tw");
  EXPECT_EQ(GetPrivateProfileString(files, "S", "K", "x", 0, "C:\\app.ini"), "");
  fs::remove(host);
  EXPECT_EQ(GetPrivateProfileString(files, "S", "K", "", 100, "C:\\app.ini"), "");
}
