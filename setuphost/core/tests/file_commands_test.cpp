// The files family: existence, versions, disk space, "Find All Files" on its
// worker and "Delete Files Recursive", on real machine roots.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "CommandCases.h"
#include "Setuphost/FileList.h"
#include "Setuphost/Names.h"

using namespace setuphost;
namespace fs = std::filesystem;

namespace {

void Touch(const fs::path &p, const std::string &data = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The entries of a "Find All Files" list: split at "|" outside quotes, the
// quotes taken off and doubled quotes made single.
std::vector<std::string> SplitList(const std::string &text) {
  std::vector<std::string> out;
  if (text.empty())
    return out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '|') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

} // namespace

TEST(FileCommands, Cases) {
  Harness h;
  const fs::path host = h.Dir / "host";
  Touch(host / "data" / "readme.txt");
  Touch(host / "data" / "plain.bin", "no version here");
  fs::create_directories(host / "data" / "sub");
  const std::string d = h.Drive + "data\\";
  const TCommandCase cases[] = {
      {"an existing file", "Does File/Folder Exist: R | " + d + "readme.txt | TRUE\n", {{"R", "TRUE"}}},
      {"names ignore case", "Does File/Folder Exist: R | " + d + "README.TXT | TRUE\n", {{"R", "TRUE"}}},
      {"a file is no folder and a folder no file",
       "Does File/Folder Exist: A | " + d + "readme.txt | FALSE\nDoes File/Folder Exist: B | " + d +
           "sub | TRUE\nDoes File/Folder Exist: C | " + d + "sub | FALSE\n",
       {{"A", "FALSE"}, {"B", "FALSE"}, {"C", "TRUE"}}},
      {"missing, and a path that would leave the machine",
       "Does File/Folder Exist: A | " + d +
           "none.txt | TRUE\nDoes File/Folder Exist: B | C:\\..\\..\\..\\etc\\passwd | "
           "TRUE\nDoes File/Folder Exist: C | Q:\\x | FALSE\n",
       {{"A", "FALSE"}, {"B", "FALSE"}, {"C", "FALSE"}}},
      {"the path is expanded and doubled backslashes collapse",
       "Set Variable: DIR | " + d + "\nDoes File/Folder Exist: R | $DIR$\\\\readme.txt | TRUE\n",
       {{"R", "TRUE"}}},
      {"a file without version information, and a missing one",
       "Get File Version: " + d + "plain.bin | $V$\nGet File Version: " + d + "none.dll | W\n",
       {{"V", "0.0.0.0"}, {"W", "0.0.0.0"}}},
      {"no version against the text 0 is not newer",
       "Check File Version: R | " + d + "plain.bin | FALSE | | 0\n",
       {{"R", "FALSE"}}},
      {"no version against another file without one",
       "Check File Version: R | " + d + "plain.bin | TRUE | " + d + "readme.txt | 9\n",
       {{"R", "FALSE"}}},
      {"a version text part before a dot must be a number",
       "Check File Version: R | " + d + "plain.bin | FALSE | | 1.x.3\n",
       {},
       "'x' is not a valid integer value"},
      {"disk space of a drive that does not exist is 0",
       "Check Disk Space: $S$ | Q:\\ | TRUE\n",
       {{"S", "0"}}},
      {"Find All Files on a folder that does not exist lists nothing",
       "Find All Files: " + d + "none\\*.* | TRUE | TRUE | L\n",
       {{"L", ""}}},
  };
  RunCases(h, cases);
}

// Both answers of "Check Disk Space" are those of the host file system
// behind the drive.
TEST(FileCommands, DiskSpaceIsTheHostFileSystems) {
  Harness h;
  ASSERT_EQ(h.Run("Check Disk Space: total | " + h.Drive + " | FALSE\nCheck Disk Space: FREE | " + h.Drive +
                  "setup | TRUE\n"),
            RunOutcome::Completed)
      << h.LastError;
  struct statvfs vs;
  ASSERT_EQ(::statvfs((h.Dir / "host").c_str(), &vs), 0);
  EXPECT_EQ(h.Get("TOTAL"), std::to_string(uint64_t(vs.f_blocks) * vs.f_frsize));
  const uint64_t free = std::stoull(h.Get("FREE"));
  const uint64_t hostFree = uint64_t(vs.f_bavail) * vs.f_frsize;
  // Others write to the disk meanwhile: within 64 MiB.
  EXPECT_LT(free > hostFree ? free - hostFree : hostFree - free, uint64_t(64) << 20);
}

// The order of the listing: a folder's contents before its own name, the
// files of a folder after all its subfolders, names sorted as Windows lists
// them; entries with blanks, quotes or "|" quoted.
TEST(FileCommands, FindAllFilesOrderAndQuoting) {
  Harness h;
  const fs::path t = h.Dir / "host" / "d";
  Touch(t / "b.txt");
  Touch(t / "A.txt");
  Touch(t / "skip.dat");
  Touch(t / "x" / "x1.txt");
  Touch(t / "x" / "deep" / "d.txt");
  Touch(t / "My Files" / "m.txt");
  // a name no Windows path can hold: listed (and quoted), but not entered
  Touch(t / "q\"uote" / "inside.txt");
  Touch(t / "empty" / "nothing.dat");
  const std::string d = h.Drive + "d\\";
  ASSERT_EQ(h.Run("Find All Files: " + d +
                  "*.txt | TRUE | TRUE | $ALL$\n"
                  "Find All Files: " +
                  d +
                  "*.txt | TRUE | FALSE | FILES\n"
                  "Find All Files: " +
                  d +
                  "*.txt | FALSE | TRUE | TOP\n"
                  "Find All Files: " +
                  d + "*.txt | FALSE | FALSE | NONE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("ALL"), d + "empty|\"" + d + "My Files\\m.txt\"|\"" + d + "My Files\"|\"" + d +
                              "q\"\"uote\"|" + d + "x\\deep\\d.txt|" + d + "x\\deep|" + d + "x\\x1.txt|" + d +
                              "x|" + d + "A.txt|" + d + "b.txt");
  EXPECT_EQ(SplitList(h.Get("FILES")), (std::vector<std::string>{d + "My Files\\m.txt", d + "x\\deep\\d.txt",
                                                                 d + "x\\x1.txt", d + "A.txt", d + "b.txt"}));
  EXPECT_EQ(SplitList(h.Get("TOP")), (std::vector<std::string>{d + "empty", d + "My Files", d + "q\"uote",
                                                               d + "x", d + "A.txt", d + "b.txt"}));
  EXPECT_EQ(h.Get("NONE"), d + "A.txt|" + d + "b.txt");
}

TEST(FileCommands, FileListText) {
  struct Case {
    std::vector<std::string> Entries;
    const char *Text;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a|b"},
      {{"a b"}, "\"a b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"x|y", "q\"q"}, "\"x|y\"|\"q\"\"q\""},
      {{"a", ""}, "a|"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(FileListText(c.Entries), c.Text);
}

// Links: a link to a folder is listed like a folder but never searched (it
// may lead back into the tree or out of it); a link to a file is a file; a
// dangling link is listed as a file and breaks nothing.
TEST(FileCommands, FindAllFilesAcrossLinks) {
  Harness h;
  const fs::path t = h.Dir / "host" / "d";
  Touch(t / "in" / "a.txt");
  Touch(h.Dir / "outside" / "secret.txt");
  fs::create_directory_symlink(t, t / "in" / "loop");
  fs::create_directory_symlink(h.Dir / "outside", t / "out");
  fs::create_symlink(t / "in" / "a.txt", t / "alias.txt");
  fs::create_symlink(t / "gone", t / "dangling.txt");
  const std::string d = h.Drive + "d\\";
  ASSERT_EQ(h.Run("Find All Files: " + d + "*.* | TRUE | TRUE | L\n"), RunOutcome::Completed) << h.LastError;
  EXPECT_EQ(SplitList(h.Get("L")),
            (std::vector<std::string>{d + "in\\loop", d + "in\\a.txt", d + "in", d + "out", d + "alias.txt",
                                      d + "dangling.txt"}));
}

// A folder that cannot be listed adds nothing and the search goes on.
TEST(FileCommands, UnreadableFolderListsNothing) {
  // The listing itself, with a lister that refuses one folder.
  TFolderLister list = [](const std::string &folder,
                          const std::string &) -> TResult<std::vector<TFolderEntry>> {
    if (folder == "C:\\d\\")
      return std::vector<TFolderEntry>{
          {"locked", true, false, true}, {"open", true, false, true}, {"f.txt", false, false, true}};
    if (folder == "C:\\d\\open\\")
      return std::vector<TFolderEntry>{{"g.txt", false, false, true}};
    return TStatus(EError::AccessDenied, "cannot list " + folder);
  };
  std::vector<std::string> out;
  EXPECT_TRUE(EnumerateFiles(list, "C:\\d\\*.*", true, true, out));
  EXPECT_EQ(out,
            (std::vector<std::string>{"C:\\d\\locked", "C:\\d\\open\\g.txt", "C:\\d\\open", "C:\\d\\f.txt"}));

  // On the machine: a folder without read permission (not for root, whom
  // permissions do not stop).
  if (::geteuid() == 0)
    return;
  Harness h;
  const fs::path t = h.Dir / "host" / "d";
  Touch(t / "locked" / "hidden.txt");
  Touch(t / "z.txt");
  fs::permissions(t / "locked", fs::perms::none);
  ASSERT_EQ(h.Run("Find All Files: " + h.Drive + "d\\*.* | TRUE | FALSE | L\n"), RunOutcome::Completed);
  fs::permissions(t / "locked", fs::perms::owner_all);
  EXPECT_EQ(h.Get("L"), h.Drive + "d\\z.txt");
}

// The listing names the same entries that find(1) finds on the same tree.
TEST(FileCommands, FindAllFilesAgreesWithFind) {
  Harness h;
  const fs::path t = h.Dir / "host" / "tree";
  const char *names[] = {"a.txt",          "B.DAT", "with blank.txt", "semi;colon",
                         "dots.in.name.x", "noext", "UPPER.TXT"};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      for (const char *n : names)
        Touch(t / ("f" + std::to_string(i)) / ("g " + std::to_string(j)) / n);
  for (const char *n : names)
    Touch(t / n);
  ASSERT_EQ(h.Run("Find All Files: " + h.Drive + "tree\\*.* | TRUE | TRUE | L\n"), RunOutcome::Completed);
  std::set<std::string> ours;
  const std::string prefix = h.Drive + "tree\\";
  for (std::string e : SplitList(h.Get("L"))) {
    ASSERT_EQ(e.rfind(prefix, 0), 0u) << e;
    e.erase(0, prefix.size());
    std::replace(e.begin(), e.end(), '\\', '/');
    ours.insert(e);
  }
  std::set<std::string> theirs;
  FILE *p = ::popen(("cd '" + t.string() + "' && find . -mindepth 1 -printf '%P\\n'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n')
      s.pop_back();
    theirs.insert(s);
  }
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(theirs.size(), 4u * 3u * 7u + 4u * 3u + 4u + 7u);
  EXPECT_EQ(ours, theirs);
}

// Progress: every file is reported as the progress text, every folder
// advances the cycle position; the worker keeps the main thread's 64-bit
// mode for itself.
TEST(FileCommands, FindAllFilesReportsProgress) {
  Harness h;
  Touch(h.Dir / "host" / "p" / "s" / "one.txt");
  Touch(h.Dir / "host" / "p" / "two.txt");
  ASSERT_EQ(h.Run("Find All Files: " + h.Drive + "p\\*.txt | TRUE | FALSE | L\n"), RunOutcome::Completed);
  EXPECT_EQ(h.Get(var::ThProgressText), h.Drive + "p\\two.txt");
  // two folders listed: cycle positions 0 and 1
  EXPECT_EQ(h.Get(var::ThProgress), "1");
  EXPECT_EQ(h.Get(var::ThMax), "100");
  EXPECT_EQ(h.Get(var::ThFinished), "TRUE");
}

// A cancel during a search over a large tree stops the worker by itself
// (long before the watchdog would give it up): with ABORTONERROR false the
// part found so far is written and ABORTEDONERROR is set; with it true the
// script ends without the result.
TEST(FileCommands, FindAllFilesCancel) {
  Harness h;
  const fs::path t = h.Dir / "host" / "big";
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j)
      Touch(t / ("d" + std::to_string(i)) / ("f" + std::to_string(j) + ".txt"), "");
  h.Engine.WatchdogMs = 60000; // only a worker that ends by itself lets the statement end in time
  const std::string find = "Find All Files: " + h.Drive + "big\\*.* | TRUE | FALSE | L\n";
  ASSERT_EQ(h.Run("Set Variable: ABORTONERROR | FALSE\n" + find + "Set Variable: AFTER | yes\n", "cancel"),
            RunOutcome::Completed)
      << h.LastError;
  const size_t found = SplitList(h.Get("L")).size();
  EXPECT_GT(found, 0u);
  EXPECT_LT(found, 10000u);
  EXPECT_EQ(h.Get("ABORTEDONERROR"), "TRUE");
  EXPECT_EQ(h.Get("AFTER"), "yes");

  h.Run(find + "Set Variable: AFTER | yes\n", "cancel");
  EXPECT_EQ(h.Get("L"), "");
  EXPECT_EQ(h.Get("AFTER"), "");
}

// Delete Files Recursive empties the folder of the mask, read-only files
// too, keeps the folder itself and removes a link without touching what it
// leads to.
TEST(FileCommands, DeleteFilesRecursive) {
  Harness h;
  const fs::path t = h.Dir / "host" / "d";
  Touch(t / "a.txt");
  Touch(t / "ro.txt");
  fs::permissions(t / "ro.txt", fs::perms::owner_read);
  Touch(t / "sub" / "deep" / "x.bin");
  Touch(t / "sub" / "y.txt");
  Touch(h.Dir / "outside" / "keep.txt");
  fs::permissions(h.Dir / "outside" / "keep.txt", fs::perms::owner_read);
  fs::create_directory_symlink(h.Dir / "outside", t / "sub" / "link");
  fs::create_symlink(h.Dir / "outside" / "keep.txt", t / "filelink.txt");
  ASSERT_EQ(h.Run("Delete Files Recursive: " + h.Drive + "d\\*.*\n"), RunOutcome::Completed) << h.LastError;
  EXPECT_TRUE(fs::is_directory(t));
  EXPECT_TRUE(fs::is_empty(t));
  EXPECT_TRUE(fs::exists(h.Dir / "outside" / "keep.txt"));
  EXPECT_EQ(fs::status(h.Dir / "outside" / "keep.txt").permissions() & fs::perms::owner_write,
            fs::perms::none);
}

// With a mask only the matching files go; folders go once empty, whatever the
// mask, and a folder that keeps other files stays.
TEST(FileCommands, DeleteFilesRecursiveByMask) {
  Harness h;
  const fs::path t = h.Dir / "host" / "d";
  Touch(t / "a.txt");
  Touch(t / "keep.dat");
  Touch(t / "s1" / "b.txt");
  Touch(t / "s2" / "c.txt");
  Touch(t / "s2" / "keep.dat");
  ASSERT_EQ(h.Run("Delete Files Recursive: " + h.Drive + "d\\*.txt\n"), RunOutcome::Completed) << h.LastError;
  EXPECT_FALSE(fs::exists(t / "a.txt"));
  EXPECT_TRUE(fs::exists(t / "keep.dat"));
  EXPECT_FALSE(fs::exists(t / "s1"));
  EXPECT_FALSE(fs::exists(t / "s2" / "c.txt"));
  EXPECT_TRUE(fs::exists(t / "s2" / "keep.dat"));
}

// Versions of real PE images: the system folder of every machine profile
// holds "winver.exe" and "shdocvw.dll" with the profile's versions.
TEST(FileCommands, VersionsOfRealImages) {
  Harness h("xp");
  const std::string sys = "C:\\Windows\\System32\\";
  const TCommandCase cases[] = {
      {"the file version of an image",
       "Get File Version: " + sys + "winver.exe | $W$\nGet File Version: " + sys + "SHDOCVW.DLL | S\n",
       {{"W", "5.1.2600.5512"}, {"S", "6.0.2900.5512"}}},
      {"against version texts",
       "Check File Version: A | " + sys +
           "winver.exe | FALSE | | 5.1\n"
           "Check File Version: B | " +
           sys +
           "winver.exe | FALSE | | 5.1.2600.5512\n"
           "Check File Version: C | " +
           sys +
           "winver.exe | FALSE | | 5.1.2600.5513\n"
           "Check File Version: D | " +
           sys +
           "winver.exe | FALSE | | 5.0.9999\n"
           "Check File Version: E | " +
           sys + "winver.exe | FALSE | | 6\n",
       {{"A", "TRUE"}, {"B", "FALSE"}, {"C", "FALSE"}, {"D", "TRUE"}, {"E", "FALSE"}}},
      {"against another file",
       "Check File Version: A | " + sys + "shdocvw.dll | TRUE | " + sys +
           "winver.exe |\n"
           "Check File Version: B | " +
           sys + "winver.exe | TRUE | " + sys +
           "shdocvw.dll |\n"
           "Check File Version: C | " +
           sys + "winver.exe | TRUE | " + sys + "winver.exe |\n",
       {{"A", "TRUE"}, {"B", "FALSE"}, {"C", "FALSE"}}},
  };
  RunCases(h, cases);
}
