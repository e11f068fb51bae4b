// Folder listings: order, masks on long and 8.3 names, links; deleting a
// link in the last place of a path.
#include "TestRoot.h"
#include "Win32/Files.h"

#include <fstream>

using namespace win32;
namespace fs = std::filesystem;

// ShortNamesOf computes 8.3 names for a whole list in one pass; each must equal what ShortNameOf
// gives for that name alone against the same list, so names sharing a prefix, and one already in
// 8.3 form, get the same numbering either way.
TEST(Listing, ShortNamesInOnePassMatchOneByOne) {
  const std::vector<std::string> names = {
      "Program Files",     "ProgramData",       "program files (x86)", "a.txt",
      "longfilename.txtx", "longfilename.html", "LONGFI~1.TXT",        "x.y.z"};
  const std::vector<std::string> all = ShortNamesOf(names);
  ASSERT_EQ(all.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(all[i], ShortNameOf(names, names[i])) << names[i];
}

TEST(Listing, OrderKindsAndMasks) {
  TestRoot t;
  FileSystem files(t.root);
  const fs::path d = t.C("d");
  fs::create_directories(d / "Sub");
  for (const char *n : {"b.txt", "A.TXT", "notes.txtx", "c.dat"})
    std::ofstream(d / n) << "x";
  fs::create_directory_symlink(d / "Sub", d / "link");
  fs::create_symlink(d / "nowhere", d / "dangling");
  // Every entry is listed and only those the mask matches are flagged; entries sort by name
  // without regard to case, so "A.TXT" precedes "b.txt" and "Sub" is last. A folder link counts as
  // both folder and link, and a dangling link is still listed.
  auto list = files.ListFolder("C:\\D\\", "*.txt");
  ASSERT_TRUE(list);
  std::vector<std::string> names, matching;
  for (const FolderEntry &e : *list) {
    names.push_back(e.name + (e.directory ? "/" : "") + (e.link ? "@" : ""));
    if (e.matches)
      matching.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "b.txt", "c.dat", "dangling@", "link/@", "notes.txtx",
                                             "Sub/"}));
  // "notes.txtx" is NOTES~1.TXT in 8.3 form, which the mask matches too
  EXPECT_EQ(matching, (std::vector<std::string>{"A.TXT", "b.txt", "notes.txtx"}));
  // A missing folder gives an empty result and sets the last error.
  EXPECT_FALSE(files.ListFolder("C:\\none\\", "*"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Listing, DeleteRemovesALinkThatLeadsOutOfTheDrive) {
  TestRoot t;
  FileSystem files(t.root);
  const fs::path outside = t.dir / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::permissions(outside, fs::perms::owner_read);
  fs::create_symlink(outside, t.C("out.txt"));
  // Resetting attributes and deleting act on the link itself: the outside file stays read-only and
  // in place.
  EXPECT_FALSE(files.FileExists("C:\\out.txt")); // not followed out of the drive
  EXPECT_TRUE(files.SetNormalAttributesOfEntry("C:\\OUT.TXT"));
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(files.DeleteFile("C:\\OUT.TXT"));
  EXPECT_FALSE(fs::is_symlink(t.C("out.txt")));
  EXPECT_TRUE(fs::exists(outside));
}
