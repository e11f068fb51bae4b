/*
 * Google Test cases for the registry store: value encoding, persistence across reopening, case
 * handling, key creation, listing and deletion, wow64 redirection, transactions, refusal of
 * damaged, foreign or linked files, and cache coherence and crash safety across threads and
 * processes. Each fixture test gets a fresh temporary folder with a registry.db path in it and
 * opens stores with the wow64 option set, or cleared when a test asks. Process tests fork children
 * that open their own stores on the same file and report failure through their exit status.
 */
#include "Registry/Registry.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace registry;

namespace {

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters and creates the folder, so each test starts with no
    // database and no side files.
    char tmpl[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "registry.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // wow64 defaults to on, so HKLM\\Software paths are redirected unless a test passes false or
  // KEY_WOW64_64KEY.
  std::shared_ptr<Store> Open(bool wow64 = true) {
    Store::Options o;
    o.wow64 = wow64;
    return Store::Open(file_, o);
  }

  fs::path dir_, file_;
};

// Reads a whole file as bytes so a test can prove a refused file was left exactly as it was found.
std::string FileBytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RegistryValue, EncodesAndDecodesEachType) {
  EXPECT_EQ(Value::String("abc").data, (std::vector<uint8_t>{'a', 'b', 'c', 0}));
  EXPECT_EQ(Value::String("abc").AsString(), "abc");
  EXPECT_EQ(Value::ExpandString("%TEMP%").type, REG_EXPAND_SZ);
  EXPECT_EQ(Value::ExpandString("%TEMP%").AsString(), "%TEMP%");
  EXPECT_EQ(Value::MultiString({"a", "bc"}).data, (std::vector<uint8_t>{'a', 0, 'b', 'c', 0, 0}));
  EXPECT_EQ(Value::MultiString({"a", "bc"}).AsMultiString(), (std::vector<std::string>{"a", "bc"}));
  // An empty list is stored as one NUL, which the decoder reads as the end of an empty list.
  EXPECT_EQ(Value::MultiString({}).AsMultiString(), std::vector<std::string>{});
  EXPECT_EQ(Value::Dword(0x12345678).data, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(Value::Dword(0xFFFFFFFF).AsDword(), 0xFFFFFFFFu);
  EXPECT_EQ(Value::Qword(0x0102030405060708ULL).AsQword(), 0x0102030405060708ULL);
  EXPECT_EQ(Value::Binary({1, 2}).type, REG_BINARY);
  // Decoders refuse types that do not fit.
  EXPECT_FALSE(Value::Dword(1).AsString());
  EXPECT_FALSE(Value::String("1").AsDword());
  EXPECT_FALSE(Value::Raw(REG_DWORD, {1, 2}).AsDword());
  // A multi-string stops at its first empty string.
  EXPECT_EQ(Value::Raw(REG_MULTI_SZ, {'a', 0, 0, 'b', 0, 0}).AsMultiString(), std::vector<std::string>{"a"});
}

TEST_F(RegistryTest, EveryTypeSurvivesReopening) {
  // Covers the empty default value name, an empty binary value that is bound with zero length, and
  // a type number with no constructor of its own, kept through Raw.
  const std::vector<std::pair<std::string, Value>> values = {
      {"s", Value::String("text")},
      {"e", Value::ExpandString("%SystemRoot%\\x")},
      {"m", Value::MultiString({"one", "two"})},
      {"d", Value::Dword(42)},
      {"q", Value::Qword(1ULL << 40)},
      {"b", Value::Binary({0, 1, 2, 255})},
      {"empty", Value::Binary({})},
      {"odd", Value::Raw(0x7777, {9, 8, 7})},
      {"", Value::String("default value")},
  };
  {
    // The scope closes the first store, so the second Open reads everything back from the file.
    auto store = Open();
    Key key = store->CreateKey(Root::CurrentUser, "Software\\Types");
    for (const auto &[name, v] : values)
      key.SetValue(name, v);
  }
  auto store = Open();
  auto key = store->OpenKey(Root::CurrentUser, "Software\\Types");
  ASSERT_TRUE(key);
  for (const auto &[name, v] : values) {
    auto got = key->QueryValue(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, v) << name;
  }
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCase) {
  auto store = Open();
  Key key = store->CreateKey(Root::LocalMachine, "System\\MyApp\\Settings");
  key.SetValue("InstallDir", Value::String("C:\\A"));
  // The lookup ignores case, but path() returns the stored spelling.
  auto again = store->OpenKey(Root::LocalMachine, "SYSTEM\\myapp\\SETTINGS");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), "System\\MyApp\\Settings");
  EXPECT_EQ(again->QueryValue("INSTALLDIR")->AsString(), "C:\\A");
  // Writing under another case replaces the value and keeps the first name.
  again->SetValue("installdir", Value::String("C:\\B"));
  // The update matched the existing row, so the name keeps its first spelling.
  EXPECT_EQ(key.ValueNames(), std::vector<std::string>{"InstallDir"});
  EXPECT_EQ(key.QueryValue("InstallDir")->AsString(), "C:\\B");
  // Creating under another case opens the existing key.
  store->CreateKey(Root::LocalMachine, "SYSTEM\\MYAPP\\settings\\Sub");
  // The differently cased path reused the existing keys, so "System" still has only one child.
  EXPECT_EQ(store->OpenKey(Root::LocalMachine, "System")->SubKeyNames(), std::vector<std::string>{"MyApp"});
  // Roots are separate trees.
  EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "System\\MyApp"));
}

TEST_F(RegistryTest, OpenCreateEnumerateDelete) {
  auto store = Open();
  EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\Missing"));
  EXPECT_FALSE(store->ReadValue(Root::CurrentUser, "Software\\Missing", "x"));
  // Opening does not create.
  EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\Missing"));

  Key a = store->CreateKey(Root::CurrentUser, "Software\\Vendor\\b");
  store->CreateKey(Root::CurrentUser, "Software\\Vendor\\A\\Deep");
  store->CreateKey(Root::CurrentUser, "Software\\Vendor\\c");
  a.SetValue("z", Value::Dword(1));
  a.SetValue("Y", Value::Dword(2));
  auto vendor = store->OpenKey(Root::CurrentUser, "Software\\Vendor");
  ASSERT_TRUE(vendor);
  // Sub-key names come back sorted without regard to case.
  EXPECT_EQ(vendor->SubKeyNames(), (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_EQ(a.ValueNames(), (std::vector<std::string>{"Y", "z"}));

  // "Z" removes "z"; the second call finds nothing and returns false.
  EXPECT_TRUE(a.DeleteValue("Z"));
  EXPECT_FALSE(a.DeleteValue("z"));
  EXPECT_EQ(a.ValueNames(), std::vector<std::string>{"Y"});

  // A key with sub-keys is not deleted alone.
  EXPECT_FALSE(store->DeleteKey(Root::CurrentUser, "Software\\Vendor\\A"));
  EXPECT_TRUE(store->DeleteKey(Root::CurrentUser, "Software\\Vendor\\A\\Deep"));
  // DeleteTree takes "Vendor" with "b", "c" and their values; the second call finds no key and
  // returns false.
  EXPECT_TRUE(store->DeleteTree(Root::CurrentUser, "software\\vendor"));
  EXPECT_FALSE(store->DeleteTree(Root::CurrentUser, "software\\vendor"));
  EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\Vendor\\b"));
  EXPECT_TRUE(store->OpenKey(Root::CurrentUser, "Software"));
  // An empty path would name the root, which is refused with an exception rather than returning
  // false.
  EXPECT_THROW(store->DeleteTree(Root::CurrentUser, ""), RegistryError);
  // One segment of 256 characters exceeds the 255-character key limit.
  EXPECT_THROW(store->CreateKey(Root::CurrentUser, std::string(256, 'k')), RegistryError);
}

TEST_F(RegistryTest, HandleOfADeletedKeyReadsNothingAndRefusesWrites) {
  auto store = Open();
  Key key = store->CreateKey(Root::CurrentUser, "Software\\Gone");
  key.SetValue("v", Value::Dword(1));
  ASSERT_TRUE(store->DeleteTree(Root::CurrentUser, "Software\\Gone"));
  EXPECT_FALSE(key.Exists());
  EXPECT_FALSE(key.QueryValue("v"));
  // The write is refused because the key's row is gone.
  EXPECT_THROW(key.SetValue("v", Value::Dword(2)), RegistryError);
  // A new key of the same name is a different key.
  store->CreateKey(Root::CurrentUser, "Software\\Gone");
  // The new key has a fresh id, so the old handle still points at no row and keeps failing.
  EXPECT_THROW(key.SetValue("v", Value::Dword(2)), RegistryError);
  EXPECT_FALSE(store->ReadValue(Root::CurrentUser, "Software\\Gone", "v"));
}

TEST_F(RegistryTest, ThirtyTwoBitViewOfLocalMachineSoftwareIsRedirected) {
  auto store = Open(/*wow64=*/true);
  // Without an access flag the write goes to Software\\Wow6432Node\\Vendor; with KEY_WOW64_64KEY
  // it goes to Software\\Vendor itself.
  store->WriteValue(Root::LocalMachine, "Software\\Vendor", "bits", Value::String("32"));
  store->WriteValue(Root::LocalMachine, "Software\\Vendor", "bits", Value::String("64"), KEY_WOW64_64KEY);
  EXPECT_EQ(store->ReadValue(Root::LocalMachine, "Software\\Vendor", "bits")->AsString(), "32");
  EXPECT_EQ(store->ReadValue(Root::LocalMachine, "Software\\Vendor", "bits", KEY_WOW64_32KEY)->AsString(),
            "32");
  EXPECT_EQ(store->ReadValue(Root::LocalMachine, "Software\\Vendor", "bits", KEY_WOW64_64KEY)->AsString(),
            "64");
  // The 64-bit view sees the 32-bit keys below Wow6432Node.
  EXPECT_EQ(store->ReadValue(Root::LocalMachine, "Software\\Wow6432Node\\Vendor", "bits", KEY_WOW64_64KEY)
                ->AsString(),
            "32");
  // "SOFTWARE" is matched without case, and the path reports the stored spellings plus the
  // inserted Wow6432Node.
  EXPECT_EQ(store->OpenKey(Root::LocalMachine, "SOFTWARE\\Vendor")->path(), "Software\\Wow6432Node\\Vendor");
  // Other roots and other HKLM keys are shared by both views.
  store->WriteValue(Root::CurrentUser, "Software\\Vendor", "v", Value::Dword(1));
  EXPECT_TRUE(store->ReadValue(Root::CurrentUser, "Software\\Vendor", "v", KEY_WOW64_64KEY));
  store->WriteValue(Root::LocalMachine, "System\\Vendor", "v", Value::Dword(1));
  EXPECT_TRUE(store->ReadValue(Root::LocalMachine, "System\\Vendor", "v", KEY_WOW64_64KEY));
  // A sub-key opened from a 64-bit view handle stays in that view.
  auto software64 = store->OpenKey(Root::LocalMachine, "Software", KEY_WOW64_64KEY);
  ASSERT_TRUE(software64);
  EXPECT_EQ(software64->OpenSubKey("Vendor")->QueryValue("bits")->AsString(), "64");
}

TEST_F(RegistryTest, WithoutWow64TheViewBitsChangeNothing) {
  auto store = Open(/*wow64=*/false);
  // With wow64 off the view flags are ignored, so both calls use the same key and Wow6432Node is
  // never created.
  store->WriteValue(Root::LocalMachine, "Software\\Vendor", "v", Value::Dword(7), KEY_WOW64_32KEY);
  EXPECT_EQ(store->ReadValue(Root::LocalMachine, "Software\\Vendor", "v", KEY_WOW64_64KEY)->AsDword(), 7u);
  EXPECT_FALSE(store->OpenKey(Root::LocalMachine, "Software\\Wow6432Node"));
}

TEST_F(RegistryTest, TransactionIsAllOrNothing) {
  auto store = Open();
  // The exception passes through Transaction, and the test then expects neither the key nor the
  // value to remain.
  EXPECT_THROW(store->Transaction([&] {
    store->WriteValue(Root::CurrentUser, "Software\\T", "a", Value::Dword(1));
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\T"));
  store->Transaction([&] {
    store->WriteValue(Root::CurrentUser, "Software\\T", "a", Value::Dword(1));
    store->WriteValue(Root::CurrentUser, "Software\\T", "b", Value::Dword(2));
  });
  // Both writes in one transaction arrive together.
  EXPECT_EQ(store->OpenKey(Root::CurrentUser, "Software\\T")->ValueNames().size(), 2u);
}

// Keys created or deleted inside a transaction are seen by the lookups that
// follow in the same transaction, also after a lookup of the old state.
TEST_F(RegistryTest, LookupsInsideATransactionSeeItsKeyChanges) {
  auto store = Open();
  store->WriteValue(Root::CurrentUser, "Software\\Old", "v", Value::Dword(1));
  store->Transaction([&] {
    // This miss is cached, so the next lookup returning the new key depends on the bump in
    // InsertChild clearing that cache.
    EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\New"));
    store->CreateKey(Root::CurrentUser, "Software\\New");
    EXPECT_TRUE(store->OpenKey(Root::CurrentUser, "Software\\New"));

    ASSERT_TRUE(store->ReadValue(Root::CurrentUser, "Software\\Old", "v"));
    EXPECT_TRUE(store->DeleteTree(Root::CurrentUser, "Software\\Old"));
    EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\Old"));
    // The value lookup was cached before the delete; DeleteSubtree's bump makes it miss now.
    EXPECT_FALSE(store->ReadValue(Root::CurrentUser, "Software\\Old", "v"));

    store->CreateKey(Root::CurrentUser, "Software\\Leaf");
    ASSERT_TRUE(store->OpenKey(Root::CurrentUser, "Software\\Leaf"));
    EXPECT_TRUE(store->DeleteKey(Root::CurrentUser, "Software\\Leaf"));
    EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\Leaf"));
  });
  EXPECT_TRUE(store->OpenKey(Root::CurrentUser, "Software\\New"));
  EXPECT_FALSE(store->OpenKey(Root::CurrentUser, "Software\\Old"));
}

TEST_F(RegistryTest, RefusesFilesThatAreNoRegistryAndLeavesThemAlone) {
  {
    // Plain text of 5000 bytes is not an SQLite database, so quick_check fails before anything
    // could be written.
    std::ofstream out(file_, std::ios::binary);
    out << std::string(5000, 'x');
  }
  const std::string before = FileBytes(file_);
  // The file is refused, and the comparison below checks that it was not rewritten in the attempt.
  EXPECT_THROW(Open(), RegistryError);
  EXPECT_EQ(FileBytes(file_), before);

  // An SQLite database of something else.
  fs::remove(file_);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE other(x); INSERT INTO other VALUES(1);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  try {
    Open();
    FAIL() << "opened a foreign database";
  } catch (const RegistryError &e) {
    EXPECT_NE(std::string(e.what()).find("not a registry database"), std::string::npos) << e.what();
  }
}

TEST_F(RegistryTest, DamagedPagesAreReportedNotOverwritten) {
  {
    auto store = Open();
    Key key = store->CreateKey(Root::CurrentUser, "Software\\Big");
    store->Transaction([&] {
      // 2000 values of 100 bytes fill many pages, so the scribble below lands on data pages;
      // closing the store folds the log into the file first.
      for (int i = 0; i < 2000; ++i)
        key.SetValue("value" + std::to_string(i), Value::String(std::string(100, 'v')));
    });
  }
  // Scribble over the middle of the database (past the header page).
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    // With SQLite's default page size of 4096 bytes this overwrites four pages starting at the
    // fourth, leaving the header page intact.
    f.seekp(4096 * 3);
    const std::string junk(4096 * 4, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string before = FileBytes(file_);
  EXPECT_THROW(Open(), RegistryError);
  EXPECT_EQ(FileBytes(file_), before);
}

// The same with a write-ahead log beside the damaged file: neither the file
// nor its log may be folded into each other or deleted.
TEST_F(RegistryTest, DamagedFileWithItsLogIsLeftAsFound) {
  {
    auto store = Open();
    Key key = store->CreateKey(Root::CurrentUser, "Software\\Big");
    store->Transaction([&] {
      for (int i = 0; i < 2000; ++i)
        key.SetValue("value" + std::to_string(i), Value::String(std::string(100, 'v')));
    });
  }
  // Changes that stay in the log: a writer that ended without folding it in.
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    // With no checkpoint on close, this update stays in the -wal file beside the database.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE vals SET data = x'41424300' WHERE lname = 'value7'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const fs::path wal = file_.string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 3);
    const std::string junk(4096 * 4, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string before = FileBytes(file_), beforeWal = FileBytes(wal);
  EXPECT_THROW(Open(), RegistryError);
  // Open turns off checkpoints on close before its check, so neither the damaged file nor its log
  // is changed when it gives up.
  EXPECT_TRUE(FileBytes(file_) == before) << "the damaged file was changed";
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_TRUE(FileBytes(wal) == beforeWal) << "its log was changed";
}

// The database and its side files must be files of the folder itself: a
// link planted in the place of any of them (whether it leads to a file or to
// nothing), or a pipe, is refused, and nothing it leads to is created or
// written.
TEST_F(RegistryTest, LinksAndPipesInPlaceOfItsFilesAreRefused) {
  { Open()->CreateKey(Root::CurrentUser, "Software\\Kept"); }
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  for (const std::string suffix : {"", "-seq", "-wal", "-shm", "-journal"}) {
    for (const std::string kind : {"link to a file", "link to nothing", "pipe"}) {
      SCOPED_TRACE("registry.db" + suffix + " as a " + kind);
      const fs::path side = file_.string() + suffix;
      const fs::path saved = dir_ / "saved";
      // After a clean close the -wal, -shm and -journal files may not exist; existed records
      // whether there is anything to move aside and restore.
      const bool existed = fs::exists(side);
      if (existed)
        fs::rename(side, saved);
      const fs::path target = outside / ("target" + suffix);
      fs::remove(target);
      if (kind == "link to a file") {
        std::ofstream(target, std::ios::binary) << "12345678";
        fs::create_symlink(target, side);
      } else if (kind == "link to nothing") {
        fs::create_symlink(target, side);
      } else {
        ASSERT_EQ(::mkfifo(side.c_str(), 0644), 0);
      }
      // Either the lstat check in Open, the NOFOLLOW open flags or the counter's fstat check must
      // refuse every combination.
      EXPECT_THROW(Open(), RegistryError);
      if (kind == "link to a file")
        EXPECT_EQ(FileBytes(target), "12345678");
      else
        EXPECT_FALSE(fs::exists(target));
      fs::remove(side);
      if (existed)
        fs::rename(saved, side);
    }
  }
  // Once each planted entry is removed and the real files restored, the store opens again with its
  // data.
  EXPECT_TRUE(Open()->OpenKey(Root::CurrentUser, "Software\\Kept").has_value());
}

// Reads come from a cache; a change through another connection (here: a
// second store on the same file, and another process) is seen at once.
TEST_F(RegistryTest, CachedReadsSeeChangesOfOtherConnections) {
  auto reader = Open();
  // Two stores in one process map the same counter file shared, so a bump through one is seen at
  // once by the other.
  auto writer = Open();
  writer->WriteValue(Root::CurrentUser, "Software\\Cache", "v", Value::Dword(1));
  auto key = reader->OpenKey(Root::CurrentUser, "Software\\Cache");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->QueryValue("v")->AsDword(), 1u);
  // The second read is served from the reader's cache.
  EXPECT_EQ(key->QueryValue("v")->AsDword(), 1u);
  writer->WriteValue(Root::CurrentUser, "Software\\Cache", "v", Value::Dword(2));
  EXPECT_EQ(key->QueryValue("v")->AsDword(), 2u);
  // This miss is cached in the reader and must be dropped when the writer creates the key.
  EXPECT_FALSE(reader->OpenKey(Root::CurrentUser, "Software\\Cache\\Later"));
  writer->CreateKey(Root::CurrentUser, "Software\\Cache\\Later");
  EXPECT_TRUE(reader->OpenKey(Root::CurrentUser, "Software\\Cache\\Later"));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    try {
      // The forked child opens its own stores and bumps the same counter file, so the parent's
      // caches go stale without any call in the parent.
      Open()->WriteValue(Root::CurrentUser, "Software\\Cache", "v", Value::Dword(3));
      Open()->DeleteTree(Root::CurrentUser, "Software\\Cache\\Later");
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child exits with 1 if any call threw, so a failed write fails the test here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(key->QueryValue("v")->AsDword(), 3u);
  EXPECT_FALSE(reader->OpenKey(Root::CurrentUser, "Software\\Cache\\Later"));
  // A rolled-back change is not served from the cache either.
  EXPECT_THROW(reader->Transaction([&] {
    key->SetValue("v", Value::Dword(99));
    // Inside the transaction the connection sees its own uncommitted value.
    EXPECT_EQ(key->QueryValue("v")->AsDword(), 99u);
    throw std::runtime_error("undo");
  }),
               std::runtime_error);
  // Rollback bumps the counter, so the 99 cached during the transaction is not served.
  EXPECT_EQ(key->QueryValue("v")->AsDword(), 3u);
}

// Several processes write to the same store at once; every write arrives.
TEST_F(RegistryTest, ConcurrentProcessesLoseNothing) {
  { Open(); } // create the schema first
  constexpr int kProcesses = 3, kWrites = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        auto store = Open();
        for (int i = 0; i < kWrites; ++i) {
          // Each name is unique per process and write, so 3 processes × 150 writes must leave 450
          // values spread over the 5 sub-keys.
          store->WriteValue(Root::CurrentUser, "Software\\Shared\\Sub" + std::to_string(i % 5),
                            "p" + std::to_string(p) + "_" + std::to_string(i),
                            Value::Dword(static_cast<uint32_t>(i)));
        }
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
  auto store = Open();
  size_t total = 0;
  for (int s = 0; s < 5; ++s)
    total +=
        store->OpenKey(Root::CurrentUser, "Software\\Shared\\Sub" + std::to_string(s))->ValueNames().size();
  EXPECT_EQ(total, static_cast<size_t>(kProcesses * kWrites));
}

// Threads of one process share a store.
TEST_F(RegistryTest, ConcurrentThreadsLoseNothing) {
  // The threads share one store and one connection; the store's recursive mutex serialises them,
  // since the connection is opened without SQLite's own mutex.
  auto store = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        store->WriteValue(Root::CurrentUser, "Software\\Threads",
                          "t" + std::to_string(t) + "_" + std::to_string(i),
                          Value::Dword(static_cast<uint32_t>(i)));
        // Reads mixed in with the writes go through the caches that the writes keep invalidating.
        store->ReadValue(Root::CurrentUser, "Software\\Threads", "t0_0");
      }
    });
  }
  for (auto &th : threads)
    th.join();
  // 4 threads × 100 writes each gives 400 distinct names.
  EXPECT_EQ(store->OpenKey(Root::CurrentUser, "Software\\Threads")->ValueNames().size(), 400u);
}

// A process killed while it writes leaves a store that opens and holds
// whole transactions only.
TEST_F(RegistryTest, WriterKilledMidWriteLeavesAConsistentStore) {
  { Open(); }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Open();
    // The child writes pairs until it is killed and never leaves this loop on its own.
    for (int i = 0;; ++i) {
      store->Transaction([&] {
        store->WriteValue(Root::CurrentUser, "Software\\Pairs", "a" + std::to_string(i), Value::Dword(1));
        store->WriteValue(Root::CurrentUser, "Software\\Pairs", "b" + std::to_string(i), Value::Dword(1));
      });
    }
  }
  // Let it write for a while, then cut it off.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto store = Open();
  auto key = store->OpenKey(Root::CurrentUser, "Software\\Pairs");
  ASSERT_TRUE(key);
  auto names = key->ValueNames();
  ASSERT_FALSE(names.empty());
  size_t as = 0;
  for (const auto &n : names) {
    // Names start with 'a' or 'b'; only 'a' names are counted, and each must have its 'b' partner
    // from the same transaction.
    if (n[0] != 'a')
      continue;
    ++as;
    EXPECT_TRUE(key->HasValue("b" + n.substr(1))) << n;
  }
  // Every name has its partner, so the total is exactly twice the count of 'a' names.
  EXPECT_EQ(names.size(), 2 * as);
  // And it takes writes again.
  key->SetValue("after", Value::Dword(1));
  EXPECT_TRUE(key->HasValue("after"));
}

} // namespace
