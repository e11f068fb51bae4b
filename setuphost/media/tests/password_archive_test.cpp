// Password-protected 7z archives (AES, made by Debian's 7-Zip) through the
// archive library: listing checks the password, extraction places the files,
// and nothing is ever written outside the target folder.
#include "Media/Archive.h"

#include "Vlm/Vlm.h"
#include "Win32/MachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace setuphost::media;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, because the
// failed stream yields no characters.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects every non-folder entry as a path relative to dir with '/' separators, sorted so that
// comparisons against expected_ do not depend on directory order. A missing dir sets ec at
// construction, and the result is empty.
std::vector<std::string> FilesBelow(const fs::path &dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory())
      files.push_back(fs::relative(it->path(), dir).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

// rfind with position 0 only tests whether the name starts with ".~vlm", so any file or folder
// with that prefix, at any depth, counts.
bool HasTemporaryFiles(const fs::path &dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(".~vlm", 0) == 0)
      return true;
  return false;
}

// Wraps s in single quotes for the shell, and each embedded quote becomes '\'' (close, escaped
// quote, reopen); for example it's turns into 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class PasswordArchiveTest : public ::testing::Test {
protected:
  // Each test gets its own mkdtemp folder and a machine root made current, so "C:\..." paths map
  // to machine/drives/C. The three source files hold 14, 200000 and 9 bytes, and the progress
  // total checks these sizes.
  void SetUp() override {
    char tmpl[] = "/tmp/media-pw-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = win32::MachineRoot::Create(dir_ / "machine", "win7");
    win32::MachineRoot::SetCurrent(root_);
    c_ = root_->location() / "drives" / "C";
    fs::create_directories(c_ / "media");
    src_ = dir_ / "src";
    fs::create_directories(src_ / "Dialogs" / "Images");
    std::ofstream(src_ / "Dialogs" / "Welcome.dfm") << "object Welcome";
    std::ofstream(src_ / "Dialogs" / "Images" / "logo.bmp") << std::string(200000, 'B');
    std::ofstream(src_ / "setup.ini") << "[Setup]\r\n";
  }
  // The current root is cleared before the shared pointer is reset, so no global reference
  // outlives the root or its folder.
  void TearDown() override {
    win32::MachineRoot::SetCurrent(nullptr);
    root_.reset();
    fs::remove_all(dir_);
  }

  // Runs 7zz in the source folder: "a <archive> <options> <names>".
  void Make(const fs::path &archive, const std::string &options, const std::string &names) {
    // The cd makes 7zz store names relative to src_, such as "Dialogs/Welcome.dfm". Only the
    // archive path is quoted, so names may carry several shell words; a nonzero exit fails the
    // test and shows the command.
    const std::string cmd = "cd " + Quote(src_.string()) + " && 7zz a -bd -bso0 -bsp0 " + options + " " +
                            Quote(archive.string()) + " " + names + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  fs::path dir_, c_, src_;
  std::shared_ptr<win32::MachineRoot> root_;
  // Already in sorted byte order, matching what FilesBelow returns.
  const std::vector<std::string> expected_ = {"Dialogs/Images/logo.bmp", "Dialogs/Welcome.dfm", "setup.ini"};
};

// Encrypted data, with and without encrypted names.
const char *const kEncryptions[] = {"-psecret", "-psecret -mhe=on"};

// Both encryptions run in one fixture, so the previous target and archive are removed first; "7zz
// a" adds to an existing archive instead of replacing it.
TEST_F(PasswordArchiveTest, RightPasswordExtractsEverything) {
  for (const char *options : kEncryptions) {
    SCOPED_TRACE(options);
    fs::remove_all(c_ / "Target");
    fs::remove(c_ / "media" / "block.7zip");
    Make(c_ / "media" / "block.7zip", options, "Dialogs setup.ini");
    // The listing also names folders and uses backslashes, so it is sorted before the comparison.
    auto list = ListArchive(root_->paths(), "C:\\media\\block.7zip", "secret");
    ASSERT_TRUE(list.Ok()) << list.Status().Detail();
    std::vector<std::string> names = *list;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Dialogs", "Dialogs\\Images", "Dialogs\\Images\\logo.bmp",
                                               "Dialogs\\Welcome.dfm", "setup.ini"}));
    uint64_t lastDone = 0, lastTotal = 0;
    // Requires that done never falls, and keeps the last total for the sum checked below.
    ProgressCallback progress = [&](const std::string &, uint64_t done, uint64_t total) {
      EXPECT_GE(done, lastDone);
      lastDone = done;
      lastTotal = total;
      return true;
    };
    // The first of the two trailing numbers is the overwrite answer, as OverwriteAnswerDecides
    // shows.
    auto result = ExtractAll(root_->paths(), "C:\\media\\block.7zip", "secret", "C:\\Target", progress, 1, 1);
    ASSERT_TRUE(result.Ok()) << result.Detail();
    EXPECT_EQ(FilesBelow(c_ / "Target"), expected_);
    EXPECT_EQ(Slurp(c_ / "Target" / "Dialogs" / "Images" / "logo.bmp"), std::string(200000, 'B'));
    EXPECT_EQ(Slurp(c_ / "Target" / "setup.ini"), "[Setup]\r\n");
    // The total counts file contents only: 200000 + 14 + 9 = 200023 bytes.
    EXPECT_EQ(lastTotal, 200000u + 14u + 9u);
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_FALSE(HasTemporaryFiles(c_ / "Target"));
  }
}

// A wrong or missing password fails in the listing with the text that marks
// a bad archive, and the extraction writes nothing.
TEST_F(PasswordArchiveTest, WrongOrMissingPasswordCannotOpen) {
  for (const char *options : kEncryptions) {
    // The empty string tests the case with no password at all.
    for (const char *password : {"wrong", ""}) {
      SCOPED_TRACE(std::string(options) + " / '" + password + "'");
      fs::remove_all(c_ / "Target");
      fs::remove(c_ / "media" / "block.7zip");
      Make(c_ / "media" / "block.7zip", options, "Dialogs setup.ini");
      auto list = ListArchive(root_->paths(), "C:\\media\\block.7zip", password);
      ASSERT_FALSE(list.Ok());
      EXPECT_EQ(list.Status().Detail(), kCannotOpenArchive);
      auto result = ExtractAll(root_->paths(), "C:\\media\\block.7zip", password, "C:\\Target", {}, 1, 1);
      EXPECT_FALSE(result.Ok());
      EXPECT_EQ(result.Detail(), kCannotOpenArchive);
      EXPECT_TRUE(FilesBelow(c_ / "Target").empty());
    }
  }
}

TEST_F(PasswordArchiveTest, TruncatedArchiveCannotOpen) {
  for (const char *options : kEncryptions) {
    SCOPED_TRACE(options);
    fs::remove_all(c_ / "Target");
    Make(dir_ / "whole.7zip", options, "Dialogs setup.ini");
    const std::string whole = Slurp(dir_ / "whole.7zip");
    // Cuts the archive in half, and also drops only its last 10 bytes. The whole archive sits in
    // dir_, outside drive C, so only the cut copy is reachable.
    for (size_t keep : {whole.size() / 2, whole.size() - 10}) {
      // The stream truncates, so the second cut fully replaces the first.
      std::ofstream(c_ / "media" / "cut.7zip", std::ios::binary) << whole.substr(0, keep);
      auto result = ExtractAll(root_->paths(), "C:\\media\\cut.7zip", "secret", "C:\\Target", {}, 1, 1);
      EXPECT_FALSE(result.Ok());
      EXPECT_EQ(result.Detail(), kCannotOpenArchive);
      EXPECT_TRUE(FilesBelow(c_ / "Target").empty());
    }
  }
}

// Names that climb out, absolute names, and files stored below a link are
// refused before anything is extracted.
TEST_F(PasswordArchiveTest, NamesThatLeaveTheTargetAreRefused) {
  // evil.txt must exist while 7zz packs it. It is deleted afterwards, so any file that later
  // appears in "outside" was written by the extraction.
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "evil.txt") << "pwned";
  struct Case {
    std::string what, names;
  } cases[] = {
      {"climbing name", "setup.ini ../outside/evil.txt"},
      {"absolute name", "setup.ini " + Quote((dir_ / "outside" / "evil.txt").string())},
      {"file below a link", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(src_ / "escape");
    // create_directory_symlink fails if the name exists, so the old link is removed first.
    // remove_all on a link removes the link, not its target.
    fs::create_directory_symlink(dir_ / "outside", src_ / "escape");
    fs::remove(c_ / "media" / "evil.7zip");
    fs::remove_all(c_ / "Target");
    if (!c.names.empty()) {
      // -spf keeps "../" and absolute names as given, and -snl stores the link as a link instead
      // of following it.
      Make(c_ / "media" / "evil.7zip", "-psecret -spf -snl", c.names);
    } else {
      // The link "escape" first, then a real folder of that name with the
      // file: the archive holds both entries.
      Make(c_ / "media" / "evil.7zip", "-psecret -snl", "setup.ini escape");
      fs::remove(src_ / "escape");
      fs::create_directories(src_ / "escape");
      std::ofstream(src_ / "escape" / "evil.txt") << "pwned";
      // This second run adds to the same archive, which then holds the link and a file beneath a
      // folder of the same name.
      Make(c_ / "media" / "evil.7zip", "-psecret", "escape/evil.txt");
      fs::remove_all(src_ / "escape");
    }
    fs::remove(dir_ / "outside" / "evil.txt");
    auto list = ListArchive(root_->paths(), "C:\\media\\evil.7zip", "secret");
    ASSERT_FALSE(list.Ok());
    EXPECT_EQ(list.Status().Detail(), kIllegalWildcardPath);
    // The nested target "C:\Target\Deep" lets the check on Target also catch a write one level
    // above the requested folder.
    auto result = ExtractAll(root_->paths(), "C:\\media\\evil.7zip", "secret", "C:\\Target\\Deep", {}, 1, 1);
    EXPECT_FALSE(result.Ok());
    EXPECT_TRUE(FilesBelow(c_ / "Target").empty());
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    // Puts evil.txt back so that the next case can pack it.
    std::ofstream(dir_ / "outside" / "evil.txt") << "pwned";
  }
}

// A link entry alone is passed over: it is neither listed nor written.
TEST_F(PasswordArchiveTest, LinkEntriesArePassedOver) {
  // The link points outside the tree. Success means it is neither listed nor recreated, while
  // setup.ini is still extracted.
  fs::create_symlink("/etc/passwd", src_ / "passwd");
  Make(c_ / "media" / "links.7zip", "-psecret -snl", "setup.ini passwd");
  auto list = ListArchive(root_->paths(), "C:\\media\\links.7zip", "secret");
  ASSERT_TRUE(list.Ok()) << list.Status().Detail();
  EXPECT_EQ(*list, std::vector<std::string>{"setup.ini"});
  auto result = ExtractAll(root_->paths(), "C:\\media\\links.7zip", "secret", "C:\\Target", {}, 1, 1);
  ASSERT_TRUE(result.Ok()) << result.Detail();
  EXPECT_EQ(FilesBelow(c_ / "Target"), std::vector<std::string>{"setup.ini"});
  EXPECT_FALSE(fs::is_symlink(c_ / "Target" / "passwd"));
}

// Stopping from the progress callback ends the program and leaves no
// private folder behind.
TEST_F(PasswordArchiveTest, ProgressCanStopTheExtraction) {
  // 64 MiB with fast compression keeps the extraction busy long enough for the callback to be
  // reached before it ends.
  std::ofstream(src_ / "big.bin", std::ios::binary) << std::string(64 << 20, 'x');
  Make(c_ / "media" / "big.7zip", "-psecret -mx1", "big.bin setup.ini");
  int calls = 0;
  ProgressCallback stop = [&](const std::string &, uint64_t, uint64_t) {
    ++calls;
    return false;
  };
  auto result = ExtractAll(root_->paths(), "C:\\media\\big.7zip", "secret", "C:\\Target", stop, 1, 1);
  EXPECT_FALSE(result.Ok());
  // The cancel comes back as "#" followed by the numeric cancel code.
  EXPECT_EQ(result.Detail(), "#" + std::to_string(VLM_ERROR_CANCELLED));
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(FilesBelow(c_ / "Target").empty());
  EXPECT_FALSE(HasTemporaryFiles(c_ / "Target"));
}

// The library takes the password from its callback when none is given, and
// the flatten flag drops folder names.
TEST_F(PasswordArchiveTest, LibraryPasswordCallbackAndFlatten) {
  Make(c_ / "media" / "block.7zip", "-psecret -mhe=on", "Dialogs setup.ini");
  const std::string archive = (c_ / "media" / "block.7zip").string();
  const std::string target = (c_ / "Flat").string();
  // The counter is static because the callback must convert to a plain function pointer, so it
  // cannot capture; it is reset to zero before each run.
  static int asked;
  asked = 0;
  auto callback = [](char *buffer) -> int32_t {
    ++asked;
    std::strcpy(buffer, "secret");
    return 1;
  };
  const int32_t ok = ExtractArchive(archive.c_str(), 1, target.c_str(), nullptr, 1, "", callback, nullptr,
                                    nullptr, nullptr);
  ASSERT_NE(ok, 0) << GetLastArchiveError(0);
  EXPECT_EQ(asked, 1);
  // Folder parts are dropped. In byte order "Welcome.dfm" sorts before "logo.bmp" because
  // uppercase letters come first.
  EXPECT_EQ(FilesBelow(c_ / "Flat"), (std::vector<std::string>{"Welcome.dfm", "logo.bmp", "setup.ini"}));
}

// An existing file is kept or replaced as the overwrite answer says.
TEST_F(PasswordArchiveTest, OverwriteAnswerDecides) {
  Make(c_ / "media" / "block.7zip", "-psecret", "setup.ini");
  // Answer 0 must keep the existing "old" content, and answer 1 must replace it.
  for (int answer : {0, 1}) {
    SCOPED_TRACE(answer);
    fs::create_directories(c_ / "Target");
    // The file is rewritten on each pass, so the second pass starts from "old" again.
    std::ofstream(c_ / "Target" / "setup.ini") << "old";
    auto result = ExtractAll(root_->paths(), "C:\\media\\block.7zip", "secret", "C:\\Target", {}, answer, 1);
    ASSERT_TRUE(result.Ok()) << result.Detail();
    EXPECT_EQ(Slurp(c_ / "Target" / "setup.ini"), answer ? "[Setup]\r\n" : "old");
  }
}

} // namespace
