/*
 * Tests for listing and extracting archives. Each test gets a fresh machine root in a temporary
 * folder with a drive C and writes its archives into C:\media with libarchive through MakeArchive.
 * It then calls ListArchive and ExtractAll with Windows-style paths resolved through
 * root_->paths(), and checks the resulting host files under drives/C. Some tests also call the
 * library entry points OpenListArchive, ExtractArchive and GetLastArchiveError directly with host
 * paths. Failures are compared either with the text constants or with "#" followed by a VLM error
 * number.
 */
#include "Media/Archive.h"

#include "Vlm/Vlm.h"
#include "Win32/MachineRoot.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace setuphost::media;
using setuphost::EError;

namespace {

// These pin the size and field offsets of VlmListEntry, so any change to its field order or field
// sizes fails the build instead of the tests.
static_assert(sizeof(VlmListEntry) == 48);
static_assert(offsetof(VlmListEntry, size) == 8);
static_assert(offsetof(VlmListEntry, packedSize) == 16);
static_assert(offsetof(VlmListEntry, lastWriteTime) == 32);
static_assert(offsetof(VlmListEntry, attributes) == 40);

// One archive member. The name uses '/' separators and UTF-8. For a folder, data is ignored and
// the size is written as 0.
struct Entry {
  std::string name;
  std::string data;
  bool folder = false;
};

// Writes `file` with libarchive: "7zip" gives 7z, "tar" gives restricted pax, and any other text
// gives zip. The ASSERTs inside only return from this function on failure, so the calling test
// goes on and fails at its own checks.
void MakeArchive(const fs::path &file, const char *format, const std::vector<Entry> &entries,
                 const char *password = nullptr, const char *encryption = "zipcrypt") {
  // Names are given in UTF-8; the writer converts from the thread's locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without a C.UTF-8 locale the names cannot be stored as UTF-8, so the archive is not written at
  // all.
  ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
  locale_t previous = uselocale(utf8);
  // The destructor runs on every return, including an early return from a failed ASSERT. It puts
  // the thread's previous locale back and frees the UTF-8 locale.
  struct Restore {
    locale_t previous, utf8;
    ~Restore() {
      uselocale(previous);
      freelocale(utf8);
    }
  } restore{previous, utf8};
  struct archive *a = archive_write_new();
  if (std::string(format) == "7zip")
    archive_write_set_format_7zip(a);
  else if (std::string(format) == "tar")
    archive_write_set_format_pax_restricted(a);
  else
    archive_write_set_format_zip(a);
  // The encryption option and the passphrase are set before archive_write_open_filename. The
  // option is named for the zip format, so only zip archives are encrypted this way.
  if (password) {
    ASSERT_EQ(archive_write_set_options(a, (std::string("zip:encryption=") + encryption).c_str()), ARCHIVE_OK)
        << archive_error_string(a);
    ASSERT_EQ(archive_write_set_passphrase(a, password), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto &e : entries) {
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.folder ? 0755 : 0644);
    // The size goes into the header, which is written before any data, so it must be known here.
    archive_entry_set_size(entry, e.folder ? 0 : static_cast<la_int64_t>(e.data.size()));
    // The same fixed modification time (1300000000) is used for every entry;
    // LibraryListingContract checks it as a FILETIME.
    archive_entry_set_mtime(entry, 1300000000, 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Folders and empty files get only a header; that alone is enough for an empty file to be
    // created on extraction.
    if (!e.folder && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the archive's trailing records; before this the file is not a complete archive.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// A missing file reads as "", so comparing with "" does not prove the file exists; that is why
// empty.txt is also checked with fs::exists.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file below dir (relative, generic form), sorted; folders are left out.
std::vector<std::string> FilesBelow(const fs::path &dir) {
  // Iteration errors end the loop quietly, so a folder that does not exist gives an empty list;
  // tests rely on this to show that nothing was written.
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory())
      files.push_back(fs::relative(it->path(), dir).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

// True when any name below dir starts with ".~vlm". A missing dir gives false.
bool HasTemporaryFiles(const fs::path &dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(".~vlm", 0) == 0)
      return true;
  return false;
}

// Every test starts from its own root under a unique /tmp folder. Drive C maps to machine/drives/C
// on the host, held in c_, with C:\media already created.
class ArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/media-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new folder's name afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = win32::MachineRoot::Create(dir_ / "machine", "win7");
    win32::MachineRoot::SetCurrent(root_);
    c_ = root_->location() / "drives" / "C";
    fs::create_directories(c_ / "media");
  }
  void TearDown() override {
    // The current root is cleared before root_ lets go of it, and only then are the files removed.
    win32::MachineRoot::SetCurrent(nullptr);
    root_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_, c_;
  std::shared_ptr<win32::MachineRoot> root_;
  // Standard contents: an explicit folder entry "Dialogs", a file in "Dialogs/Images", which has
  // no entry of its own, a CRLF text file and an empty file.
  const std::vector<Entry> files_ = {
      {"Dialogs", "", true},
      {"Dialogs/Welcome.dfm", "object Welcome"},
      {"Dialogs/Images/logo.bmp", std::string(20000, 'B')},
      {"setup.ini", "[Setup]\r\n"},
      {"empty.txt", ""},
  };
};

// Listing returns backslash names and includes only entries that are in the archive, so "Dialogs"
// appears but "Dialogs\Images" does not. In ExtractAll the last two arguments are the overwrite
// answer and the folder-names flag, here both 1. The target's trailing backslash is accepted.
TEST_F(ArchiveTest, ExtractsSevenZipAndZipWithTheirFolders) {
  for (const char *format : {"7zip", "zip"}) {
    SCOPED_TRACE(format);
    MakeArchive(c_ / "media" / "support.res", format, files_);
    auto list = ListArchive(root_->paths(), "C:\\media\\support.res", "");
    ASSERT_TRUE(list.Ok()) << list.Status().Detail();
    auto names = (*list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Dialogs", "Dialogs\\Images\\logo.bmp", "Dialogs\\Welcome.dfm",
                                               "empty.txt", "setup.ini"}));
    auto result = ExtractAll(root_->paths(), "C:\\media\\support.res", "", "C:\\Temp\\vlm1\\", {}, 1, 1);
    ASSERT_TRUE(result.Ok()) << result.Detail();
    EXPECT_EQ(Slurp(c_ / "Temp/vlm1/Dialogs/Welcome.dfm"), "object Welcome");
    EXPECT_EQ(Slurp(c_ / "Temp/vlm1/Dialogs/Images/logo.bmp"), std::string(20000, 'B'));
    EXPECT_EQ(Slurp(c_ / "Temp/vlm1/setup.ini"), "[Setup]\r\n");
    EXPECT_TRUE(fs::exists(c_ / "Temp/vlm1/empty.txt"));
    EXPECT_EQ(fs::file_size(c_ / "Temp/vlm1/empty.txt"), 0u);
    // No ".~vlm" file is left behind. The target is then removed so the next format starts from an
    // empty folder.
    EXPECT_FALSE(HasTemporaryFiles(c_ / "Temp"));
    fs::remove_all(c_ / "Temp/vlm1");
  }
}

// Names outside ASCII arrive as UTF-8 host names whatever the locale.
TEST_F(ArchiveTest, NonAsciiNamesSurvive) {
  // MakeArchive stores UTF-8 names whatever the test process's own locale is; listing and
  // extracting must give the same characters back.
  for (const char *format : {"7zip", "zip"}) {
    SCOPED_TRACE(format);
    MakeArchive(c_ / "media" / "intl", format, {{"Caf\u00e9/na\u00efve.txt", "accent"}});
    auto list = ListArchive(root_->paths(), "C:\\media\\intl", "");
    ASSERT_TRUE(list.Ok()) << list.Status().Detail();
    EXPECT_EQ((*list), std::vector<std::string>{"Caf\u00e9\\na\u00efve.txt"});
    auto result = ExtractAll(root_->paths(), "C:\\media\\intl", "", "C:\\Intl", {}, 1, 1);
    ASSERT_TRUE(result.Ok()) << result.Detail();
    EXPECT_EQ(Slurp(c_ / "Intl" / "Caf\u00e9" / "na\u00efve.txt"), "accent");
  }
}

// With the folder flag at 0, every file lands directly in the target under its last name
// component, and no subfolder such as Dialogs is created.
TEST_F(ArchiveTest, OptionFlagZeroDropsFolderNames) {
  MakeArchive(c_ / "media" / "a.7z", "7zip", files_);
  auto result = ExtractAll(root_->paths(), "C:\\media\\a.7z", "", "C:\\Flat", {}, 1, 0);
  ASSERT_TRUE(result.Ok()) << result.Detail();
  EXPECT_EQ(Slurp(c_ / "Flat/Welcome.dfm"), "object Welcome");
  EXPECT_TRUE(fs::exists(c_ / "Flat/logo.bmp"));
  EXPECT_FALSE(fs::exists(c_ / "Flat/Dialogs"));
}

// With overwrite answer 0 the existing config.ini keeps "old", while the new other.txt is still
// written. The second run, with answer 1, replaces config.ini.
TEST_F(ArchiveTest, OverwriteAnswerDecidesAboutExistingFiles) {
  MakeArchive(c_ / "media" / "a.zip", "zip", {{"config.ini", "new"}, {"other.txt", "other"}});
  fs::create_directories(c_ / "Out");
  std::ofstream(c_ / "Out/config.ini") << "old";
  auto keep = ExtractAll(root_->paths(), "C:\\media\\a.zip", "", "C:\\Out", {}, 0, 1);
  ASSERT_TRUE(keep.Ok()) << keep.Detail();
  EXPECT_EQ(Slurp(c_ / "Out/config.ini"), "old");
  EXPECT_EQ(Slurp(c_ / "Out/other.txt"), "other");
  auto replace = ExtractAll(root_->paths(), "C:\\media\\a.zip", "", "C:\\Out", {}, 1, 1);
  ASSERT_TRUE(replace.Ok()) << replace.Detail();
  EXPECT_EQ(Slurp(c_ / "Out/config.ini"), "new");
}

// Five files of 300000 bytes give a total of 1500000. The callback must see `done` never decrease,
// `all` equal to that total, a final `done` equal to it, and at least five calls.
TEST_F(ArchiveTest, ProgressReportsEveryByteAndCanStop) {
  std::vector<Entry> big;
  for (int i = 0; i < 5; ++i)
    big.push_back({"f" + std::to_string(i) + ".bin", std::string(300000, static_cast<char>('a' + i))});
  MakeArchive(c_ / "media" / "big.zip", "zip", big);
  uint64_t last = 0, total = 0;
  int calls = 0;
  bool monotonic = true;
  ProgressCallback progress = [&](const std::string &, uint64_t done, uint64_t all) {
    monotonic &= done >= last;
    last = done;
    total = all;
    ++calls;
    return true;
  };
  auto ok = ExtractAll(root_->paths(), "C:\\media\\big.zip", "", "C:\\P", progress, 1, 1);
  ASSERT_TRUE(ok.Ok()) << ok.Detail();
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(total, 1500000u);
  EXPECT_EQ(last, total);
  EXPECT_GE(calls, 5);

  // Stopping half-way: "#" and the number; no partial file is left.
  fs::remove_all(c_ / "P");
  // The callback refuses once done reaches 450000, which lies inside f1 (bytes 300000 to 599999).
  // So f0 is complete and the half-written f1 is removed.
  ProgressCallback stop = [&](const std::string &, uint64_t done, uint64_t) { return done < 450000; };
  auto stopped = ExtractAll(root_->paths(), "C:\\media\\big.zip", "", "C:\\P", stop, 1, 1);
  EXPECT_FALSE(stopped.Ok());
  EXPECT_EQ(stopped.Detail(), "#" + std::to_string(VLM_ERROR_CANCELLED));
  EXPECT_EQ(Slurp(c_ / "P/f0.bin"), big[0].data);
  EXPECT_FALSE(fs::exists(c_ / "P/f1.bin"));
  EXPECT_FALSE(HasTemporaryFiles(c_ / "P"));
}

// Both traditional zip encryption and AES-256 are tried. A wrong password and an empty one fail
// with the same kCannotOpenArchive for listing and for extraction, and Cache2 never gets the file.
TEST_F(ArchiveTest, PasswordProtectedZip) {
  for (const char *encryption : {"zipcrypt", "aes256"}) {
    SCOPED_TRACE(encryption);
    MakeArchive(c_ / "media" / "block.zip", "zip", {{"secret/data.txt", std::string(5000, 's')}}, "s3cret",
                encryption);
    auto good = ExtractAll(root_->paths(), "C:\\media\\block.zip", "s3cret", "C:\\Cache", {}, 1, 1);
    ASSERT_TRUE(good.Ok()) << good.Detail();
    EXPECT_EQ(Slurp(c_ / "Cache/secret/data.txt"), std::string(5000, 's'));
    for (const char *wrong : {"wrong", ""}) {
      auto list = ListArchive(root_->paths(), "C:\\media\\block.zip", wrong);
      EXPECT_FALSE(list.Ok()) << wrong;
      EXPECT_EQ(list.Status().Detail(), kCannotOpenArchive);
      auto bad = ExtractAll(root_->paths(), "C:\\media\\block.zip", wrong, "C:\\Cache2", {}, 1, 1);
      EXPECT_FALSE(bad.Ok());
      EXPECT_EQ(bad.Detail(), kCannotOpenArchive);
    }
    EXPECT_FALSE(fs::exists(c_ / "Cache2/secret/data.txt"));
    fs::remove_all(c_ / "Cache");
  }
}

// Each kind of failure is mapped to its text and kind. A missing file gives kArchiveNotFound and
// FileNotFound, a wildcard gives kIllegalWildcardPath and InvalidName, and 3000 bytes that are no
// archive give kCannotOpenArchive and Damaged. An unknown error number (4711) gives
// kGeneralOpenFailure.
TEST_F(ArchiveTest, ListingFailuresGiveTheirTexts) {
  const auto missing = ListArchive(root_->paths(), "C:\\media\\missing.7z", "");
  EXPECT_EQ(missing.Status().Detail(), kArchiveNotFound);
  EXPECT_EQ(missing.Kind(), EError::FileNotFound);
  const auto wildcard = ListArchive(root_->paths(), "C:\\media\\*.7z", "");
  EXPECT_EQ(wildcard.Status().Detail(), kIllegalWildcardPath);
  EXPECT_EQ(wildcard.Kind(), EError::InvalidName);
  EXPECT_EQ(ExtractAll(root_->paths(), "C:\\media\\missing.7z", "", "C:\\X", {}, 1, 1).Detail(),
            kArchiveNotFound);
  std::ofstream(c_ / "media" / "garbage.7z") << std::string(3000, 'g');
  const auto garbage = ListArchive(root_->paths(), "C:\\media\\garbage.7z", "");
  EXPECT_EQ(garbage.Status().Detail(), kCannotOpenArchive);
  EXPECT_EQ(garbage.Kind(), EError::Damaged);
  EXPECT_EQ(ListErrorText(4711), kGeneralOpenFailure);
  // A path that leaves the drive is an error of its own, nothing is read.
  auto escape = ListArchive(root_->paths(), "C:\\..\\..\\etc\\passwd", "");
  EXPECT_FALSE(escape.Ok());
  EXPECT_FALSE(escape.Status().Detail().empty());
}

// Each archive is cut to half its size, to all but its last 10 bytes and to its first 40 bytes.
// Every cut must fail with a non-empty text and leave no ".~vlm" file.
TEST_F(ArchiveTest, TruncatedArchivesFailCleanly) {
  std::vector<Entry> some;
  for (int i = 0; i < 4; ++i)
    some.push_back({"d/f" + std::to_string(i), std::string(40000, static_cast<char>('0' + i))});
  for (const char *format : {"7zip", "zip"}) {
    SCOPED_TRACE(format);
    MakeArchive(c_ / "media" / "full", format, some);
    const std::string bytes = Slurp(c_ / "media" / "full");
    for (size_t keep : {bytes.size() / 2, bytes.size() - 10, size_t{40}}) {
      std::ofstream(c_ / "media" / "cut", std::ios::binary | std::ios::trunc) << bytes.substr(0, keep);
      auto result = ExtractAll(root_->paths(), "C:\\media\\cut", "", "C:\\T", {}, 1, 1);
      EXPECT_FALSE(result.Ok()) << keep;
      EXPECT_FALSE(result.Detail().empty());
      EXPECT_FALSE(HasTemporaryFiles(c_ / "T"));
    }
    fs::remove_all(c_ / "T");
  }
}

// The names cover a parent step, an absolute path, a nested parent step, a backslash parent step
// and a drive letter. Listing fails with the same text as a wildcard. Extraction writes nothing,
// not even good.txt, which shows the names are checked before any file is written.
TEST_F(ArchiveTest, NamesThatLeaveTheTargetAreRefused) {
  const char *evil[] = {"../evil.txt", "/tmp/absolute-evil.txt", "a/../../evil.txt", "..\\evil.txt",
                        "C:\\evil.txt"};
  for (const char *name : evil) {
    SCOPED_TRACE(name);
    MakeArchive(c_ / "media" / "evil.zip", "zip", {{"good.txt", "fine"}, {name, "pwned"}});
    auto list = ListArchive(root_->paths(), "C:\\media\\evil.zip", "");
    EXPECT_FALSE(list.Ok());
    EXPECT_EQ(list.Status().Detail(), kIllegalWildcardPath);
    auto result = ExtractAll(root_->paths(), "C:\\media\\evil.zip", "", "C:\\Target\\Deep", {}, 1, 1);
    EXPECT_FALSE(result.Ok());
    EXPECT_FALSE(fs::exists(c_ / "Target/evil.txt"));
    EXPECT_FALSE(fs::exists(c_ / "Target/Deep/good.txt")); // nothing at all was written
    EXPECT_FALSE(fs::exists("/tmp/absolute-evil.txt"));
  }
  // The library itself refuses too, whatever selection it is handed.
  MakeArchive(c_ / "media" / "evil.zip", "zip", {{"../evil.txt", "pwned"}});
  // The selection uses the listed backslash form. ExtractArchive returns 0 on failure, and the
  // reason is read afterwards from GetLastArchiveError(0).
  const char *names[] = {"..\\evil.txt"};
  VlmFileSelection selection{names, 1};
  const std::string target = (c_ / "Target" / "Deep").string();
  EXPECT_EQ(ExtractArchive((c_ / "media" / "evil.zip").c_str(), 1, target.c_str(), &selection, 0, "", nullptr,
                           nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastArchiveError(0), VLM_ERROR_ILLEGAL_PATH);
  EXPECT_FALSE(fs::exists(c_ / "Target/evil.txt"));
}

// Target\sub is a host symlink pointing outside the drive. Extracting into it must fail with
// VLM_ERROR_WRITE and leave the outside folder empty.
TEST_F(ArchiveTest, LinksInsideTheTargetAreNotFollowed) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(c_ / "Target");
  fs::create_directory_symlink(dir_ / "outside", c_ / "Target" / "sub");
  MakeArchive(c_ / "media" / "a.zip", "zip", {{"sub/file.txt", "pwned"}});
  auto result = ExtractAll(root_->paths(), "C:\\media\\a.zip", "", "C:\\Target", {}, 1, 1);
  EXPECT_FALSE(result.Ok());
  EXPECT_EQ(result.Detail(), "#" + std::to_string(VLM_ERROR_WRITE));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// Entries come back in archive order. The folder "dir/" has attribute 0x10 and a backslash name,
// and the file size is that of its data.
TEST_F(ArchiveTest, LibraryListingContract) {
  MakeArchive(c_ / "media" / "a.zip", "zip", {{"dir/", "", true}, {"dir/x.txt", "12345"}});
  VlmListEntry *entries = nullptr;
  int32_t count = -1;
  const std::string path = (c_ / "media" / "a.zip").string();
  uintptr_t handle = OpenListArchive(path.c_str(), 0, nullptr, 0, 0, 0, "", &entries, &count);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(entries[1].name, "dir\\x.txt");
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_EQ(entries[0].attributes, 0x10u);
  // 2011-03-13 (1300000000) as FILETIME.
  EXPECT_EQ(entries[1].lastWriteTime, (1300000000ULL + 11644473600ULL) * 10000000ULL);
  CloseListArchive(handle);

  // A null entries pointer is refused with handle 0 and VLM_ERROR_BAD_ARGUMENT.
  EXPECT_EQ(OpenListArchive(path.c_str(), 0, nullptr, 0, 0, 0, "", nullptr, &count), 0u);
  EXPECT_EQ(GetLastArchiveError(0), VLM_ERROR_BAD_ARGUMENT);
  // The error number belongs to the thread.
  int32_t other = -1;
  // Another thread's failure sets only its own error number; the main thread still reads
  // BAD_ARGUMENT afterwards.
  std::thread([&] {
    VlmListEntry *e;
    int32_t n;
    OpenListArchive("/nonexistent.7z", 0, nullptr, 0, 0, 0, "", &e, &n);
    other = GetLastArchiveError(0);
  }).join();
  EXPECT_EQ(other, VLM_ERROR_NOT_FOUND);
  EXPECT_EQ(GetLastArchiveError(0), VLM_ERROR_BAD_ARGUMENT);
}

// The password callback is asked when no password was given.
int32_t AskedPassword(char *buffer) {
  // The static counter lasts for the whole process. Only the first call writes "s3cret" and
  // returns 1; every later call returns 0.
  static int calls = 0;
  if (calls++ > 0)
    return 0;
  std::strcpy(buffer, "s3cret");
  return 1;
}

TEST_F(ArchiveTest, LibraryAsksThePasswordCallback) {
  MakeArchive(c_ / "media" / "p.zip", "zip", {{"x.txt", "hidden"}}, "s3cret");
  VlmListEntry *entries = nullptr;
  int32_t count = 0;
  const std::string path = (c_ / "media" / "p.zip").string();
  // The password is nullptr here, not "", together with a callback, so the library must ask the
  // callback. The entry is then reported as encrypted.
  uintptr_t handle = OpenListArchive(path.c_str(), 0, AskedPassword, 0, 0, 0, nullptr, &entries, &count);
  ASSERT_NE(handle, 0u) << GetLastArchiveError(0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(entries[0].encrypted, 1u);
  CloseListArchive(handle);
}

// An archive without entries lists nothing and extracts without writing a
// file. The empty zip file is only its end-of-central-directory record.
TEST_F(ArchiveTest, EmptyArchivesListAndExtractNothing) {
  // An end-of-central-directory record with a comment: the signature, 16 zero bytes, a
  // little-endian comment length of 7 and then the 7 bytes "comment", 29 bytes in all.
  const std::string zipComment =
      std::string("PK\x05\x06", 4) + std::string(16, '\0') + "\x07" + '\0' + "comment";
  struct Case {
    const char *label;
    const char *format; // written by the archive writer, or null for bytes
    std::string bytes;
  };
  const Case cases[] = {
      {"zip", "zip", {}},
      {"zip with comment", nullptr, zipComment},
      {"7zip", "7zip", {}},
      {"tar", "tar", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = c_ / "media" / "empty.res";
    if (c.format)
      MakeArchive(file, c.format, {});
    else
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    if (c.format && std::string(c.format) == "zip") {
      // A zip written with no entries must be the bare 22-byte end record, so this case tests
      // exactly that form.
      ASSERT_EQ(fs::file_size(file), 22u); // nothing but the end record
    }
    auto list = ListArchive(root_->paths(), "C:\\media\\empty.res", "");
    ASSERT_TRUE(list.Ok()) << list.Status().Detail();
    EXPECT_TRUE((*list).empty());

    VlmListEntry *entries = nullptr;
    int32_t count = -1;
    uintptr_t handle = OpenListArchive(file.c_str(), 0, nullptr, 0, 0, 0, "", &entries, &count);
    ASSERT_NE(handle, 0u) << GetLastArchiveError(0);
    EXPECT_EQ(count, 0);
    CloseListArchive(handle);

    auto result = ExtractAll(root_->paths(), "C:\\media\\empty.res", "", "C:\\Support\\vlm1", {}, 1, 1);
    ASSERT_TRUE(result.Ok()) << result.Detail();
    // FilesBelow leaves folders out, so this checks that no file was written, whether or not the
    // target folder was created.
    EXPECT_EQ(FilesBelow(c_ / "Support"), std::vector<std::string>{});
    // ExtractArchive is called with no selection and the flatten flag at 1; it must return 1,
    // meaning success with nothing to write.
    EXPECT_EQ(ExtractArchive(file.c_str(), 1, (c_ / "Support" / "vlm2").c_str(), nullptr, 1, "", nullptr,
                             nullptr, nullptr, nullptr),
              1)
        << GetLastArchiveError(0);
    EXPECT_EQ(FilesBelow(c_ / "Support"), std::vector<std::string>{});
    fs::remove_all(c_ / "Support");
  }
}

// Files that merely look like an empty zip archive stay refused.
TEST_F(ArchiveTest, DamagedEmptyZipIsRefused) {
  // A bare 22-byte end record: the signature and 18 zero bytes.
  const std::string end = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    const char *label;
    std::string bytes;
  };
  // Each of these cases is refused: 21 bytes instead of 22, junk after the record, and a comment
  // length of 9 with only 5 comment bytes present.
  std::vector<Case> cases = {
      {"cut short", end.substr(0, 21)},
      {"data after the record", end + "junk"},
      {"comment longer than the file", end.substr(0, 20) + "\x09" + '\0' + "short"},
  };
  // Only the low byte of each field is set to 1, so the record claims a disk or directory contents
  // that the file does not have.
  for (size_t field : {4, 6, 8, 10, 12, 16}) { // disks, counts, directory size and offset
    std::string b = end;
    b[field] = '\x01';
    cases.push_back({"non-zero field", b});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(c_ / "media" / "bad.zip", std::ios::binary | std::ios::trunc) << c.bytes;
    auto list = ListArchive(root_->paths(), "C:\\media\\bad.zip", "");
    EXPECT_FALSE(list.Ok());
    EXPECT_EQ(list.Status().Detail(), kCannotOpenArchive);
    EXPECT_FALSE(ExtractAll(root_->paths(), "C:\\media\\bad.zip", "", "C:\\Bad", {}, 1, 1).Ok());
  }
}

// tar and bsdtar archive "." with an entry "./" ahead of the files; names
// that reduce to nothing are skipped, everything else arrives as usual.
TEST_F(ArchiveTest, EntriesNamingTheArchiveFolderItselfAreSkipped) {
  // "./", "." and "./." reduce to nothing and must be skipped, while "./Dialogs/" and the rest
  // lose their "./" prefix. The same holds in tar, zip and 7z.
  const std::vector<Entry> dotted = {
      {"./", "", true},           {".", "", true},
      {"./Dialogs/", "", true},   {"./Dialogs/Welcome.dfm", "object Welcome"},
      {"./setup.ini", "[Setup]"}, {"./.", "", true},
  };
  for (const char *format : {"tar", "zip", "7zip"}) {
    SCOPED_TRACE(format);
    MakeArchive(c_ / "media" / "dot.res", format, dotted);
    auto list = ListArchive(root_->paths(), "C:\\media\\dot.res", "");
    ASSERT_TRUE(list.Ok()) << list.Status().Detail();
    auto names = (*list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Dialogs", "Dialogs\\Welcome.dfm", "setup.ini"}));

    auto result = ExtractAll(root_->paths(), "C:\\media\\dot.res", "", "C:\\Dot", {}, 1, 1);
    ASSERT_TRUE(result.Ok()) << result.Detail();
    EXPECT_EQ(FilesBelow(c_ / "Dot"), (std::vector<std::string>{"Dialogs/Welcome.dfm", "setup.ini"}));
    EXPECT_EQ(Slurp(c_ / "Dot/Dialogs/Welcome.dfm"), "object Welcome");

    // Without folder names, and through the library with no selection.
    auto flat = ExtractAll(root_->paths(), "C:\\media\\dot.res", "", "C:\\Flat", {}, 1, 0);
    ASSERT_TRUE(flat.Ok()) << flat.Detail();
    EXPECT_EQ(FilesBelow(c_ / "Flat"), (std::vector<std::string>{"Welcome.dfm", "setup.ini"}));
    const fs::path direct = c_ / "Direct";
    // Direct library extraction with a null selection must skip the same entries, with folder
    // names kept (0) and dropped (1).
    for (int32_t flatten : {0, 1}) {
      EXPECT_EQ(ExtractArchive((c_ / "media" / "dot.res").c_str(), 1, direct.c_str(), nullptr, flatten, "",
                               nullptr, nullptr, nullptr, nullptr),
                1)
          << GetLastArchiveError(0);
      EXPECT_EQ(FilesBelow(direct), flatten ? (std::vector<std::string>{"Welcome.dfm", "setup.ini"})
                                            : (std::vector<std::string>{"Dialogs/Welcome.dfm", "setup.ini"}));
      fs::remove_all(direct);
    }
    fs::remove_all(c_ / "Dot");
    fs::remove_all(c_ / "Flat");
  }

  // Beside such an entry, names that leave the target are refused as before.
  for (const char *name : {"/", "/.", "./../evil.txt", ".\\..", "C:", "C:\\", "C:."}) {
    SCOPED_TRACE(name);
    MakeArchive(c_ / "media" / "evil.zip", "zip", {{"./", "", true}, {"good.txt", "fine"}, {name, "pwned"}});
    auto list = ListArchive(root_->paths(), "C:\\media\\evil.zip", "");
    EXPECT_FALSE(list.Ok());
    EXPECT_EQ(list.Status().Detail(), kIllegalWildcardPath);
    EXPECT_EQ(ExtractArchive((c_ / "media" / "evil.zip").c_str(), 1, (c_ / "Evil").c_str(), nullptr, 0, "",
                             nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastArchiveError(0), VLM_ERROR_ILLEGAL_PATH);
    EXPECT_EQ(FilesBelow(c_ / "Evil"), std::vector<std::string>{});
  }
}

} // namespace
