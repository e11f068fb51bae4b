// The transaction: a failure at any change, a cancel, a dead process, a
// second transaction, and damaged or hostile packages all leave the machine
// root as it was.
#include "TestSupport.h"

#include "Win32/MachineRoot.h"

#include <atomic>
#include <fstream>
#include <thread>

using namespace msi;
using namespace msitest;

namespace {

const char *kApp = "{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}";

void Write(const fs::path &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void Sql(const std::string &package, const std::vector<std::string> &statements) {
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseA(package.c_str(), reinterpret_cast<const char *>(MSIDBOPEN_DIRECT), &db),
            ERROR_SUCCESS);
  for (const auto &sql : statements) {
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewA(db, sql.c_str(), &view), ERROR_SUCCESS) << sql;
    ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS) << sql;
    MsiCloseHandle(view);
  }
  ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
  MsiCloseHandle(db);
}

} // namespace

// Every change of an installation, and of a removal, fails once in turn; each
// time the root ends exactly as it was before the transaction.
TEST(Transaction, FailureAtEveryChangeRollsBack) {
  Machine m("win7", true);
  const std::string package = m.Stage("app");
  Snapshot fresh = Take(m);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "INSTALLEXTRAS=1"), ERROR_SUCCESS);
  const unsigned installChanges = MsiServiceLastChangeCount();
  Snapshot installed = Take(m);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  const unsigned removeChanges = MsiServiceLastChangeCount();
  ASSERT_EQ(Diff(fresh, Take(m)), std::vector<std::string>{});
  ASSERT_GT(installChanges, 40u);
  ASSERT_GT(removeChanges, 40u);

  for (unsigned n = 1; n <= installChanges; ++n) {
    MsiServiceSetFaultInjection(n, 0);
    ASSERT_EQ(MsiInstallProductA(package.c_str(), "INSTALLEXTRAS=1"), ERROR_INSTALL_FAILURE)
        << "change " << n;
    ASSERT_EQ(Diff(fresh, Take(m)), std::vector<std::string>{}) << "install, failure at change " << n;
  }
  MsiServiceSetFaultInjection(0, 0);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "INSTALLEXTRAS=1"), ERROR_SUCCESS);
  installed = Take(m);
  for (unsigned n = 1; n <= removeChanges; ++n) {
    MsiServiceSetFaultInjection(n, 0);
    ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_INSTALL_FAILURE) << "change " << n;
    ASSERT_EQ(Diff(installed, Take(m)), std::vector<std::string>{}) << "removal, failure at change " << n;
  }
  MsiServiceSetFaultInjection(0, 0);
}

// A process that dies in the middle leaves its journal; the next transaction
// on the root rolls it back first.
TEST(Transaction, JournalOfADeadProcessIsRolledBackByTheNext) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  Snapshot fresh = Take(m);
  for (unsigned n : {5u, 23u, 60u}) {
    MsiServiceSetFaultInjection(n, 1);
    ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_INSTALL_FAILURE);
    MsiServiceSetFaultInjection(0, 0);
    EXPECT_FALSE(Diff(fresh, Take(m)).empty()) << "the dead transaction's changes are still there";
    EXPECT_TRUE(fs::exists(m.Host("C:\\Config.Msi")));
    // Any transaction recovers first: here a query-free no-op removal of an unknown product.
    EXPECT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
    EXPECT_EQ(Diff(fresh, Take(m)), std::vector<std::string>{}) << "after a death at change " << n;
  }
}

TEST(Transaction, CancelDuringFileCopyRollsBack) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  Snapshot fresh = Take(m);
  Messages messages;
  int copied = 0;
  bool inFiles = false;
  messages.answer = [&](const Messages::Entry &e) {
    if (e.kind == INSTALLMESSAGE_ACTIONSTART)
      inFiles = e.text.find(": InstallFiles.") != std::string::npos;
    if (inFiles && e.kind == INSTALLMESSAGE_ACTIONDATA && ++copied == 3)
      return IDCANCEL;
    return -2;
  };
  messages.Install();
  EXPECT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_INSTALL_USEREXIT);
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(Diff(fresh, Take(m)), std::vector<std::string>{});
  EXPECT_EQ(MsiQueryProductStateA(kApp), INSTALLSTATE_UNKNOWN);
  // The rollback is announced, and the product message says it failed.
  bool rollback = false;
  for (const auto &t : messages.Texts(INSTALLMESSAGE_ACTIONSTART))
    rollback = rollback || t.find(": Rollback. ") != std::string::npos;
  EXPECT_TRUE(rollback);
  EXPECT_EQ(messages.Texts(INSTALLMESSAGE_INFO).back(), "Product: Velmora Test App -- Installation failed.");
}

TEST(Transaction, DamagedAndHostilePackagesChangeNothing) {
  Machine m("win7");
  Snapshot fresh = Take(m);
  const std::string app = m.Stage("app");
  fs::path host = m.Host(app);

  // Not a database at all, and a truncated one.
  fs::create_directories(m.Host("C:\\Bad"));
  Write(m.Host("C:\\Bad\\text.msi"), "just text");
  EXPECT_EQ(MsiInstallProductA("C:\\Bad\\text.msi", ""), ERROR_INSTALL_PACKAGE_INVALID);
  std::string bytes = ReadAll(host);
  Write(m.Host("C:\\Bad\\half.msi"), bytes.substr(0, bytes.size() / 3));
  unsigned half = MsiInstallProductA("C:\\Bad\\half.msi", "");
  EXPECT_TRUE(half == ERROR_INSTALL_PACKAGE_INVALID || half == ERROR_INSTALL_FAILURE) << half;

  // File and folder names that climb out of their folder.
  const char *names[] = {"..\\..\\..\\..\\..\\..\\evil.txt", "evil|..\\evil.txt", "sub\\evil.txt",
                         "C:evil.txt"};
  for (const char *name : names) {
    fs::copy_file(host, m.Host("C:\\Bad\\name.msi"), fs::copy_options::overwrite_existing);
    Sql(m.dir().string() + "/drives/C/Bad/name.msi",
        {std::string("UPDATE `File` SET `FileName`='") + name + "' WHERE `File`='AppExe'"});
    Messages messages;
    messages.Install();
    EXPECT_EQ(MsiInstallProductA("C:\\Bad\\name.msi", ""), ERROR_INSTALL_FAILURE) << name;
    auto errors = messages.Texts(INSTALLMESSAGE_ERROR);
    ASSERT_FALSE(errors.empty()) << name;
    EXPECT_EQ(errors.back().rfind("Error 1324. ", 0), 0u) << errors.back();
  }
  fs::copy_file(host, m.Host("C:\\Bad\\dir.msi"), fs::copy_options::overwrite_existing);
  Sql(m.dir().string() + "/drives/C/Bad/dir.msi",
      {"UPDATE `Directory` SET `DefaultDir`='..' WHERE `Directory`='CompanyDir'"});
  EXPECT_EQ(MsiInstallProductA("C:\\Bad\\dir.msi", ""), ERROR_INSTALL_FAILURE);
  // A folder given on the command line that climbs above the drive.
  EXPECT_EQ(MsiInstallProductA(app.c_str(), "INSTALLDIR=C:\\..\\..\\outside"), ERROR_INSTALL_FAILURE);
  EXPECT_FALSE(fs::exists(m.dir() / "outside"));
  EXPECT_FALSE(fs::exists(m.dir().parent_path() / "outside"));

  // A cabinet whose file sizes lie: the package's File table promises more.
  fs::copy_file(host, m.Host("C:\\Bad\\size.msi"), fs::copy_options::overwrite_existing);
  Sql(m.dir().string() + "/drives/C/Bad/size.msi",
      {"UPDATE `File` SET `FileSize`=999999 WHERE `File`='Readme'"});
  Messages messages;
  messages.Install();
  EXPECT_EQ(MsiInstallProductA("C:\\Bad\\size.msi", ""), ERROR_INSTALL_FAILURE);
  ASSERT_FALSE(messages.Texts(INSTALLMESSAGE_ERROR).empty());
  EXPECT_EQ(messages.Texts(INSTALLMESSAGE_ERROR).back().rfind("Error 1335. The cabinet file 'app.cab'", 0),
            0u)
      << messages.Texts(INSTALLMESSAGE_ERROR).back();

  // None of it left anything outside C:\Bad (the packages written above).
  Snapshot after = Take(m);
  std::vector<std::string> diff;
  for (const auto &d : Diff(fresh, after))
    if (d.find("C/Bad") == std::string::npos && d.find("C/Setup") == std::string::npos)
      diff.push_back(d);
  EXPECT_EQ(diff, std::vector<std::string>{});
}

// A cabinet that lies about a file's size in its own header.
TEST(Transaction, CabinetHeaderThatLiesIsRefused) {
  Machine m("win7");
  Snapshot fresh = Take(m);
  const std::string app = m.Stage("app");
  // The embedded cabinet, taken out, changed and put back.
  TempDir temp;
  ASSERT_EQ(RunCommand("cd '" + temp.path().string() + "' && msiextract -C x '" + Package("app").string() +
                       "' >/dev/null 2>&1; msidump -s -d '" + temp.path().string() + "' '" +
                       Package("app").string() + "' >/dev/null 2>&1; ls '" + temp.path().string() +
                       "/_Streams'"),
            0);
  fs::path cab = temp.path() / "_Streams" / "app.cab";
  std::string bytes = ReadAll(cab);
  ASSERT_GT(bytes.size(), 64u);
  // CFHEADER (36 bytes) + CFFOLDER (8): the first CFFILE starts there; its
  // first field is the uncompressed size.
  size_t file = 36 + 8;
  bytes[file] = static_cast<char>(0xFF);
  bytes[file + 1] = static_cast<char>(0xFF);
  bytes[file + 2] = static_cast<char>(0x7F);
  Write(cab, bytes);
  fs::copy_file(m.Host(app), m.Host("C:\\Setup\\lie.msi"));
  ASSERT_EQ(RunCommand("msibuild '" + m.Host("C:\\Setup\\lie.msi").string() + "' -a app.cab '" +
                       cab.string() + "'"),
            0);
  EXPECT_EQ(MsiInstallProductA("C:\\Setup\\lie.msi", ""), ERROR_INSTALL_FAILURE);
  std::vector<std::string> diff;
  for (const auto &d : Diff(fresh, Take(m)))
    if (d.find("C/Setup") == std::string::npos)
      diff.push_back(d);
  EXPECT_EQ(diff, std::vector<std::string>{});
}
