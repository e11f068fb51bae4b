/*
 * Tests the emulated Win32 file functions: wildcard masks, short 8.3 names, copying, moving and
 * deleting with their last-error codes, and read-only attributes. They also cover refusal of paths
 * that leave the machine root, folder listings, short and long path forms, and drive types and
 * free space. Most tests create a TestRoot, so Windows paths such as C:\Data land under its drive
 * C folder. Results are checked through the API and also by reading the host files directly.
 */
#include "TestRoot.h"
#include "Win32/Files.h"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace win32;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Files, MasksMatchLikeWindows) {
  struct Case {
    const char *name, *mask;
    bool match;
  } cases[] = {
      {"readme.txt", "*.txt", true},
      {"README.TXT", "*.txt", true},
      {"readme.txt", "*.*", true},
      {"readme", "*.*", true},
      {"readme", "*", true},
      {"readme", "readme.*", true},
      {"a.txt.bak", "*.txt", false},
      {"a.txt.bak", "*.bak", true},
      {"ab.txt", "?b.txt", true},
      {"b.txt", "?b.txt", false},
      {"setup1.ini", "setup?.ini", true},
      {"x.dll", "*.exe", false},
      {"abc", "a*c", true},
      {"abcd", "a*c", false},
      {"", "*", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(Files, ShortNamesAreNumberedInNameOrder) {
  // The three names sharing the first six letters are numbered ~1 to ~3 in name order. A name that
  // is already 8.3 stays as it is. Spaces are dropped and a long extension is cut to three
  // letters.
  const std::vector<std::string> siblings = {"Program Files", "Program Files (x86)", "ProgramData",
                                             "AUTOEXEC.BAT", "longer name.html"};
  EXPECT_EQ(ShortNameOf(siblings, "Program Files"), "PROGRA~1");
  EXPECT_EQ(ShortNameOf(siblings, "Program Files (x86)"), "PROGRA~2");
  EXPECT_EQ(ShortNameOf(siblings, "ProgramData"), "PROGRA~3");
  EXPECT_EQ(ShortNameOf(siblings, "AUTOEXEC.BAT"), "AUTOEXEC.BAT");
  EXPECT_EQ(ShortNameOf(siblings, "longer name.html"), "LONGER~1.HTM");
}

TEST(Files, CopyMoveDeleteAndAttributes) {
  TestRoot t;
  ASSERT_TRUE(ForceDirectories("C:\\Data\\Sub"));
  ASSERT_TRUE(WriteFileText("C:\\Data\\a.txt", "alpha"));
  // Lookups ignore case.
  EXPECT_TRUE(FileExists("c:\\data\\A.TXT"));
  // FileExists is false for a folder.
  EXPECT_FALSE(FileExists("C:\\Data"));
  EXPECT_TRUE(DirectoryExists("C:\\Data"));

  // The last argument refuses to replace an existing target, so the second copy fails on the file
  // the first one made.
  EXPECT_TRUE(CopyFile("C:\\Data\\a.txt", "C:\\Data\\Sub\\b.txt", true));
  EXPECT_EQ(Slurp(t.C("Data/Sub/b.txt")), "alpha");
  EXPECT_FALSE(CopyFile("C:\\Data\\a.txt", "C:\\Data\\Sub\\b.txt", true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(CopyFile("C:\\Data\\missing.txt", "C:\\Data\\c.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing parent folder gives PATH_NOT_FOUND, while a missing source gives FILE_NOT_FOUND.
  EXPECT_FALSE(CopyFile("C:\\Data\\a.txt", "C:\\NoFolder\\c.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Read-only files are neither replaced nor deleted.
  ASSERT_TRUE(SetFileAttributes("C:\\Data\\Sub\\b.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  const uint32_t attrs = GetFileAttributes("C:\\Data\\Sub\\b.txt");
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(CopyFile("C:\\Data\\a.txt", "C:\\Data\\Sub\\b.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFile("C:\\Data\\Sub\\b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributes("C:\\Data\\Sub\\b.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(GetFileAttributes("C:\\Data\\Sub\\b.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(DeleteFile("C:\\Data\\Sub\\b.txt"));
  // A deleted file reports INVALID_FILE_ATTRIBUTES.
  EXPECT_EQ(GetFileAttributes("C:\\Data\\Sub\\b.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(GetFileAttributes("C:\\Data") & FILE_ATTRIBUTE_DIRECTORY);

  // Moving never replaces unless asked to.
  ASSERT_TRUE(WriteFileText("C:\\Data\\c.txt", "gamma"));
  EXPECT_FALSE(MoveFile("C:\\Data\\a.txt", "C:\\Data\\c.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Slurp(t.C("Data/c.txt")), "gamma");
  // The third argument allows replacing the target.
  EXPECT_TRUE(MoveFile("C:\\Data\\a.txt", "C:\\Data\\c.txt", true));
  EXPECT_EQ(Slurp(t.C("Data/c.txt")), "alpha");
  EXPECT_FALSE(FileExists("C:\\Data\\a.txt"));
  // Folders can be moved as well.
  EXPECT_TRUE(MoveFile("C:\\Data\\Sub", "C:\\Moved"));
  EXPECT_TRUE(DirectoryExists("C:\\Moved"));

  EXPECT_FALSE(CreateDirectory("C:\\Data"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // CreateDirectory makes a single level, unlike ForceDirectories.
  EXPECT_FALSE(CreateDirectory("C:\\X\\Y"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(RemoveDirectory("C:\\Data"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Moved holds nothing, since b.txt was deleted before the move.
  EXPECT_TRUE(RemoveDirectory("C:\\Moved"));
}

// A symlink from drive C to a host folder outside the root, and .. steps that climb above drive C,
// must both be refused. Afterwards the host is checked to confirm that nothing outside was changed
// or created.
TEST(Files, PathsOutsideTheRootTouchNothing) {
  TestRoot t;
  fs::create_directories(t.dir / "outside");
  std::ofstream(t.dir / "outside" / "victim.txt") << "safe";
  fs::create_directory_symlink(t.dir / "outside", t.C("link"));
  EXPECT_FALSE(DeleteFile("C:\\link\\victim.txt"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(WriteFileText("C:\\link\\victim.txt", "overwritten"));
  // The .. steps climb out of drive C toward the outside folder.
  EXPECT_FALSE(CopyFile("C:\\Windows\\..\\..\\..\\outside\\victim.txt", "C:\\copy.txt", false));
  EXPECT_FALSE(ForceDirectories("C:\\..\\..\\escape"));
  EXPECT_FALSE(FileExists("C:\\link\\victim.txt"));
  EXPECT_EQ(Slurp(t.dir / "outside" / "victim.txt"), "safe");
  EXPECT_FALSE(fs::exists(t.dir / "escape"));
}

TEST(Files, FindFilesListsMatchesWithShortNames) {
  TestRoot t;
  ASSERT_TRUE(ForceDirectories("C:\\Find\\Sub Folder"));
  for (const char *f : {"b.txt", "A.TXT", "c.log", "long file name.txt"})
    ASSERT_TRUE(WriteFileText(std::string("C:\\Find\\") + f, "12345"));
  // The folder is named in lower case, and results come back in name order.
  auto txt = FindFiles("C:\\find\\*.txt");
  ASSERT_EQ(txt.size(), 3u);
  EXPECT_EQ(txt[0].name, "A.TXT");
  EXPECT_EQ(txt[1].name, "b.txt");
  EXPECT_EQ(txt[2].name, "long file name.txt");
  EXPECT_EQ(txt[2].shortName, "LONGFI~1.TXT");
  EXPECT_EQ(txt[0].size, 5u);
  EXPECT_GT(txt[0].lastWriteTime, 116444736000000000ULL); // after 1970
  // The four files plus the subfolder make five entries.
  auto all = FindFiles("C:\\Find\\*");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const FindData &d) {
    return d.name == "Sub Folder" && (d.attributes & FILE_ATTRIBUTE_DIRECTORY);
  }));
  // A short name given as the pattern finds its file.
  EXPECT_EQ(FindFiles("C:\\Find\\LONGFI~1.TXT").size(), 1u);
  EXPECT_TRUE(FindFiles("C:\\Find\\*.exe").empty());
  // No match in an existing folder sets FILE_NOT_FOUND, and a missing folder sets PATH_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(FindFiles("C:\\NoSuch\\*").empty());
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Files, ShortAndLongPathForms) {
  TestRoot t;
  ASSERT_TRUE(ForceDirectories("C:\\Program Files (x86)\\My Application"));
  ASSERT_TRUE(WriteFileText("C:\\Program Files (x86)\\My Application\\Read Me.txt", "x"));
  // Both conversions accept any case. The short form builds each component from generated names,
  // and the long form restores each component's stored case.
  EXPECT_EQ(GetShortPathName("c:\\program files (x86)\\my application\\read me.txt"),
            "C:\\PROGRA~2\\MYAPPL~1\\README~1.TXT");
  EXPECT_EQ(GetLongPathName("c:\\program files (x86)\\my application\\read me.txt"),
            "C:\\Program Files (x86)\\My Application\\Read Me.txt");
  // A path that does not exist gives an empty string.
  EXPECT_EQ(GetShortPathName("C:\\Program Files (x86)\\nothing"), "");
  EXPECT_EQ(GetLongPathName("C:\\"), "C:\\");
}

TEST(Files, DiskSpaceAndDriveTypes) {
  TestRoot t;
  // A path anywhere on a drive gives that drive's figures.
  auto c = GetDiskFreeSpace("C:\\Windows\\notepad.exe");
  ASSERT_TRUE(c);
  EXPECT_GT(c->totalBytes, 0u);
  EXPECT_LE(c->freeBytesAvailable, c->totalBytes);
  auto d = GetDiskFreeSpace("D:\\");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->freeBytesAvailable, 0u); // a CD-ROM has no free space
  EXPECT_FALSE(GetDiskFreeSpace("Q:\\"));
  EXPECT_EQ(GetDriveType("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveType("d:"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveType("Q:\\"), DRIVE_NO_ROOT_DIR);
  // A UNC path counts as a remote drive.
  EXPECT_EQ(GetDriveType("\\\\srv\\share"), DRIVE_REMOTE);
}

} // namespace
