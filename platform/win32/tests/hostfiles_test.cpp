/*
 * Tests the host-side helpers that act directly on the host file system. They cover bounded reads
 * of regular files, replacing a file without writing through a link, and removing a tree without
 * following links. They also cover an exclusive marker file held by one process, and the name
 * checks for Windows path components and user names. The fixture gives each test a fresh temporary
 * folder and deletes it afterwards.
 */
#include "Win32/HostFiles.h"
#include "Win32/MachineFacts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace win32;

namespace {

class HostFiles : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/win32-hostfiles-XXXXXX";
    // A failed assertion in SetUp stops the test before it runs without a folder.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(HostFiles, ReadsOnlyRegularFilesAndNoMoreThanAllowed) {
  // The text is 17 bytes long, which the limit checks at the end of the test rely on.
  std::ofstream(dir_ / "small") << "three\nlines\nhere\n";
  ::mkfifo((dir_ / "pipe").c_str(), 0644);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink(dir_ / "small", dir_ / "link");
  std::ofstream(dir_ / "sparse");
  // The file is resized to 1 GiB without being written, so it is large but cheap to make. Against
  // the 1 MiB limit below it is refused with EFBIG.
  fs::resize_file(dir_ / "sparse", uint64_t(1) << 30);
  fs::create_directories(dir_ / "folder");

  int err = 0;
  // The error pointer is optional, as later calls show.
  EXPECT_EQ(host::ReadRegularFile(dir_ / "small", 100, &err), "three\nlines\nhere\n");
  EXPECT_EQ(host::ReadRegularFile(dir_ / "link", 100, &err), "three\nlines\nhere\n"); // links lead to it
  struct Case {
    const char *name;
    int err;
  };
  // A pipe and a link to a device are refused as not regular files rather than read. A folder
  // gives EISDIR.
  for (const Case &c : {Case{"pipe", EINVAL}, Case{"zero", EINVAL}, Case{"folder", EISDIR},
                        Case{"missing", ENOENT}, Case{"sparse", EFBIG}}) {
    SCOPED_TRACE(c.name);
    err = 0;
    EXPECT_FALSE(host::ReadRegularFile(dir_ / c.name, 1 << 20, &err));
    EXPECT_EQ(err, c.err);
  }
  // ReadFileHead returns up to the limit from the start instead of refusing a larger file, but it
  // still refuses a pipe.
  EXPECT_EQ(host::ReadFileHead(dir_ / "small", 5), "three");
  EXPECT_EQ(host::ReadFileHead(dir_ / "sparse", 4096)->size(), 4096u);
  EXPECT_FALSE(host::ReadFileHead(dir_ / "pipe", 4096));
  // a file that holds exactly the limit is read
  EXPECT_EQ(host::ReadRegularFile(dir_ / "small", 17), "three\nlines\nhere\n");
  // One byte under the file's size is enough to fail.
  EXPECT_FALSE(host::ReadRegularFile(dir_ / "small", 16, &err));
}

TEST_F(HostFiles, ReplacingAFileNeverWritesThroughALink) {
  std::ofstream(dir_ / "precious") << "keep";
  fs::create_symlink(dir_ / "precious", dir_ / "target");
  // The link named target is replaced by a regular file rather than written through, so the file
  // it pointed to keeps its text.
  ASSERT_TRUE(host::ReplaceFile(dir_ / "target", "new text"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "target"));
  EXPECT_EQ(Slurp(dir_ / "target"), "new text");
  EXPECT_EQ(Slurp(dir_ / "precious"), "keep");
  // A reader of the old file keeps the old file.
  std::ifstream old(dir_ / "target");
  ASSERT_TRUE(host::ReplaceFile(dir_ / "target", "newer"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()), "new text");
  // nothing private is left beside it
  size_t entries = 0;
  // Only precious and target remain, so neither replace leaves a temporary file behind.
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
    ++entries;
  EXPECT_EQ(entries, 2u);
  int err = 0;
  // When the parent folder is missing, err is set to ENOENT.
  EXPECT_FALSE(host::ReplaceFile(dir_ / "missing-folder" / "x", "x", &err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(HostFiles, RemovingATreeFollowsNoLinkAndTakesEveryName) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "a" / "b");
  fs::create_directories(dir_ / "outside" / "inner");
  std::ofstream(dir_ / "outside" / "inner" / "keep.txt") << "keep";
  // Names that Windows could not hold must still be removed.
  for (const std::string &name :
       std::vector<std::string>{"trailing.", "trailing ", "x*y", "q?", "pipe|", "back\\slash", "ctl\x01"})
    std::ofstream(tree / "a" / name) << name;
  // Links to a folder outside, to a file outside and to nowhere are removed as links, and what
  // they point to stays.
  fs::create_directory_symlink(dir_ / "outside", tree / "a" / "b" / "out");
  fs::create_symlink(dir_ / "outside" / "inner" / "keep.txt", tree / "file-link");
  fs::create_symlink(dir_ / "nowhere", tree / "dangling");
  ::mkfifo((tree / "pipe").c_str(), 0644);
  // folders without permissions are opened up
  fs::create_directories(tree / "shut" / "inside");
  std::ofstream(tree / "shut" / "inside" / "f") << "f";
  // The inner folder has no permissions and its parent cannot be written to, so removal has to
  // change the modes first.
  fs::permissions(tree / "shut" / "inside", fs::perms::none);
  fs::permissions(tree / "shut", fs::perms::owner_read | fs::perms::owner_exec);

  // A trailing slash on the path is accepted.
  EXPECT_TRUE(host::RemoveTree(tree.string() + "/"));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(Slurp(dir_ / "outside" / "inner" / "keep.txt"), "keep");
  // A tree that no longer exists counts as removed.
  EXPECT_TRUE(host::RemoveTree(tree)); // already gone
  // a link in the tree's own place goes by itself
  fs::create_directory_symlink(dir_ / "outside", dir_ / "link-tree");
  // Only the link is removed, and the folder it points to is left intact.
  EXPECT_TRUE(host::RemoveTree(dir_ / "link-tree"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "inner" / "keep.txt"));
}

// The marker belongs to the process holding it; its end, however it comes,
// frees it for the next.
TEST_F(HostFiles, MarkerIsHeldWhileItsProcessLives) {
  const fs::path file = dir_ / "product.vlm";
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // The child takes the marker and reports y or n through one pipe. It then waits on the other
  // pipe, so the parent can test the marker while it is held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto marker = host::Marker::Acquire(file);
    char c = marker ? 'y' : 'n';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1); // hold until told
    ::_exit(0);                       // dies without releasing
  }
  char held = 0;
  ASSERT_EQ(::read(toParent[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  int err = 0;
  // While the live child holds the marker, a second acquire fails with EWOULDBLOCK. The file holds
  // the holder's pid followed by a newline.
  EXPECT_FALSE(host::Marker::Acquire(file, &err));
  EXPECT_EQ(err, EWOULDBLOCK);
  EXPECT_EQ(Slurp(file), std::to_string(child) + "\n");
  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // After the child exits without releasing, the file is still there but can be acquired again.
  ASSERT_TRUE(fs::exists(file)); // left behind by the ended process
  {
    auto marker = host::Marker::Acquire(file, &err);
    ASSERT_TRUE(marker);
    EXPECT_EQ(Slurp(file), std::to_string(::getpid()) + "\n");
  }
  // Leaving the scope destroys the marker, which deletes the file.
  EXPECT_FALSE(fs::exists(file)); // released with the holder
  // A link or pipe put in its place is removed, not followed.
  std::ofstream(dir_ / "precious") << "keep";
  fs::create_symlink(dir_ / "precious", file);
  EXPECT_TRUE(host::Marker::Acquire(file));
  EXPECT_EQ(Slurp(dir_ / "precious"), "keep");
  ::mkfifo(file.c_str(), 0644);
  EXPECT_TRUE(host::Marker::Acquire(file));
  // A folder at the marker's path is not cleared away, and the acquire gives EINVAL.
  fs::create_directories(file);
  EXPECT_FALSE(host::Marker::Acquire(file, &err));
  EXPECT_EQ(err, EINVAL);
}

TEST(WindowsNames, WhatAComponentOfAWindowsPathCanBe) {
  for (const char *good : {"setup", "v1.0", "My Setup", "a.b.c", "[x]", "~tmp"})
    EXPECT_TRUE(host::IsWindowsName(good)) << good;
  for (const std::string &bad : std::vector<std::string>{"", "v1.0.", "trailing ", "what?", "a:b", "x|y", "q\"",
                                                         "lt<", "gt>", "st*r", "back\\slash", "sl/ash", "ctl\x01"})
    EXPECT_FALSE(host::IsWindowsName(bad)) << bad;
}

TEST(UserNames, WhatCanNameAnAccountAndItsProfile) {
  for (const char *good : {"root", "Jane Doe", "j.doe", "user-1"})
    EXPECT_TRUE(IsValidUserName(good)) << good;
  // A user name may have at most 64 characters: 65 fails and 64 passes.
  for (const std::string &bad :
       {std::string(), std::string(65, 'u'), std::string(300, 'u'), std::string("a/b"), std::string("a\\b"),
        std::string("dots."), std::string("x:y"), std::string("q?"), std::string("tab\t"),
        std::string("a[b]"), std::string("a;b"), std::string("a=b"), std::string("a,b"), std::string("a+b")})
    EXPECT_FALSE(IsValidUserName(bad)) << bad;
  EXPECT_TRUE(IsValidUserName(std::string(64, 'u')));
  // The facts file refuses one, naming its line.
  try {
    ParseFacts("profile=win7\nusername=" + std::string(300, 'u') + "\n");
    FAIL() << "an overlong user name was taken";
  } catch (const FactsError &e) {
    EXPECT_NE(std::string(e.what()).find("line 2: username"), std::string::npos) << e.what();
  }
}
