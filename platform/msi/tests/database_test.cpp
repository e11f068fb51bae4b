// The database functions on packages built by wixl, checked against
// msitools' own reader (msiinfo) where the change must reach the file.
#include "TestSupport.h"

#include <cstring>

using namespace msi;
using namespace msitest;

namespace {

// Reads a record field as text in two calls. The first call, with a null buffer, only sets size to
// the length without the terminating zero. The buffer is then made one longer, and that larger
// capacity is passed because capacity counts the zero. The second call sets size back to the
// length, and resize drops the zero. For "1.0.0": size 5, buffer 6, capacity 6, and the result has
// 5 characters.
std::string GetString(MSIHANDLE rec, unsigned field) {
  uint32_t size = 0;
  EXPECT_EQ(MsiRecordGetStringA(rec, field, nullptr, &size), ERROR_SUCCESS);
  std::string s(size + 1, '\0');
  size += 1;
  EXPECT_EQ(MsiRecordGetStringA(rec, field, s.data(), &size), ERROR_SUCCESS);
  s.resize(size);
  return s;
}

// The rows of a query as "a|b|c" lines.
std::vector<std::string> Rows(MSIHANDLE db, const std::string &sql) {
  MSIHANDLE view = 0;
  EXPECT_EQ(MsiDatabaseOpenViewA(db, sql.c_str(), &view), ERROR_SUCCESS) << sql;
  EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  std::vector<std::string> rows;
  MSIHANDLE rec = 0;
  while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
    std::string line;
    for (unsigned i = 1; i <= MsiRecordGetFieldCount(rec); ++i)
      line += (i > 1 ? "|" : "") + GetString(rec, i);
    rows.push_back(line);
    MsiCloseHandle(rec);
  }
  MsiViewClose(view);
  MsiCloseHandle(view);
  return rows;
}

// ASSERT_EQ in a void helper returns only from this helper, so a query that fails to open skips
// the execute but the calling test goes on.
void Exec(MSIHANDLE db, const std::string &sql) {
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewA(db, sql.c_str(), &view), ERROR_SUCCESS) << sql;
  EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS) << sql;
  MsiViewClose(view);
  MsiCloseHandle(view);
}

} // namespace

TEST(Database, QueriesWithParametersAndHiddenKeys) {
  MSIHANDLE db = 0;
  // The open mode is passed as a small constant cast to a pointer in the persist argument, the
  // usual convention of this API.
  ASSERT_EQ(MsiOpenDatabaseA(Package("app").c_str(), reinterpret_cast<const char *>(MSIDBOPEN_READONLY), &db),
            ERROR_SUCCESS);
  MSIHANDLE view = 0;
  // The ? marker is bound at execute time from field 1 of the parameter record.
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property` = ?", &view),
            ERROR_SUCCESS);
  MSIHANDLE params = MsiCreateRecord(1);
  MsiRecordSetStringA(params, 1, "ProductVersion");
  ASSERT_EQ(MsiViewExecute(view, params), ERROR_SUCCESS);
  MSIHANDLE rec = 0;
  ASSERT_EQ(MsiViewFetch(view, &rec), ERROR_SUCCESS);
  // Only the selected column is seen, though the key is fetched for updates.
  EXPECT_EQ(MsiRecordGetFieldCount(rec), 1u);
  EXPECT_EQ(GetString(rec, 1), "1.0.0");
  MSIHANDLE names = 0;
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_NAMES, &names), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordGetFieldCount(names), 1u);
  EXPECT_EQ(GetString(names, 1), "Value");
  MSIHANDLE more = 0;
  // After the last row a fetch answers ERROR_NO_MORE_ITEMS and leaves the out handle at 0, which
  // the next line checks.
  EXPECT_EQ(MsiViewFetch(view, &more), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(more, 0u);
  // The database is closed last, after every handle taken from it; closing it again then fails, so
  // a closed handle cannot be reused.
  for (MSIHANDLE h : {names, rec, params, view, db})
    EXPECT_EQ(MsiCloseHandle(h), ERROR_SUCCESS);
  EXPECT_EQ(MsiCloseHandle(db), ERROR_INVALID_HANDLE);

  // Opened again with no persist mode, for read-only queries.
  ASSERT_EQ(MsiOpenDatabaseA(Package("app").c_str(), nullptr, &db), ERROR_SUCCESS);
  // Only the two Docs files match, ordered by Sequence: 3 before 4.
  EXPECT_EQ(Rows(db, "SELECT `File`, `FileName`, `Sequence` FROM `File` WHERE `Component_` = 'Docs' ORDER BY "
                     "`Sequence`"),
            (std::vector<std::string>{"Readme|readme.txt|3", "Guide|guide.txt|4"}));
  EXPECT_EQ(Rows(db, "SELECT `Feature_`, `Level` FROM `Condition` ORDER BY `Level`"),
            (std::vector<std::string>{"Documentation|0", "Extras|1"}));
  MsiCloseHandle(db);
}

TEST(Database, ErrorsAndBufferRules) {
  MSIHANDLE db = 0;
  TempDir temp;
  // A path that does not exist and a file that is not a compound file both answer
  // ERROR_OPEN_FAILED, and a failed open leaves db at 0.
  EXPECT_EQ(MsiOpenDatabaseA((temp / "missing.msi").c_str(), nullptr, &db), ERROR_OPEN_FAILED);
  {
    FILE *f = std::fopen((temp / "broken.msi").c_str(), "wb");
    std::fputs("this is not a compound file", f);
    std::fclose(f);
  }
  EXPECT_EQ(MsiOpenDatabaseA((temp / "broken.msi").c_str(), nullptr, &db), ERROR_OPEN_FAILED);
  EXPECT_EQ(db, 0u);
  ASSERT_EQ(MsiOpenDatabaseA(Package("app").c_str(), nullptr, &db), ERROR_SUCCESS);
  MSIHANDLE view = 0;
  EXPECT_EQ(MsiDatabaseOpenViewA(db, "SELEKT nothing", &view), ERROR_BAD_QUERY_SYNTAX);
  // Only a failure is required for an unknown table; the exact code is not pinned.
  EXPECT_NE(MsiDatabaseOpenViewA(db, "SELECT `x` FROM `NoSuchTable`", &view), ERROR_SUCCESS);
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Property` FROM `Property`", &view), ERROR_SUCCESS);
  MSIHANDLE rec = 0;
  // A view opened but never executed has no rows to fetch.
  EXPECT_EQ(MsiViewFetch(view, &rec), ERROR_FUNCTION_FAILED) << "fetch before execute";
  // An arbitrary number that was never handed out as a handle.
  EXPECT_EQ(MsiViewFetch(987654, &rec), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiViewExecute(db, 0), ERROR_INVALID_HANDLE) << "a database handle is not a view";
  MsiCloseHandle(view);
  MsiCloseHandle(db);

  // Out-buffers: size in characters with the zero; too small answers
  // ERROR_MORE_DATA with the length, a null buffer only sizes.
  MSIHANDLE r = MsiCreateRecord(2);
  MsiRecordSetStringA(r, 1, "velmora");
  MsiRecordSetInteger(r, 2, -42);
  struct Case {
    uint32_t capacity;
    unsigned result;
    const char *text;
  } cases[] = {{8, ERROR_SUCCESS, "velmora"}, {7, ERROR_MORE_DATA, "velmor"}, {1, ERROR_MORE_DATA, ""}};
  for (const auto &c : cases) {
    char buf[16];
    // Filling with 'X' first shows that the zero terminator was written by the call and not left
    // over in the buffer.
    std::memset(buf, 'X', sizeof buf);
    uint32_t n = c.capacity;
    EXPECT_EQ(MsiRecordGetStringA(r, 1, buf, &n), c.result) << c.capacity;
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(buf, c.text);
  }
  // An integer field reads as its text, a string field reads as MSI_NULL_INTEGER, and a field
  // number past the record's count reads as empty text.
  EXPECT_EQ(GetString(r, 2), "-42");
  EXPECT_EQ(MsiRecordGetInteger(r, 2), -42);
  EXPECT_EQ(MsiRecordGetInteger(r, 1), MSI_NULL_INTEGER);
  EXPECT_EQ(GetString(r, 9), "") << "a field beyond the record reads as empty";
  // Setting field 3 fails because the record was created with only 2 fields.
  EXPECT_EQ(MsiRecordSetStringA(r, 3, "x"), ERROR_INVALID_PARAMETER);
  // Field 0 was never set and counts as null; setting a field to an empty string also makes it
  // null.
  EXPECT_TRUE(MsiRecordIsNull(r, 0));
  MsiRecordSetStringA(r, 1, "");
  EXPECT_TRUE(MsiRecordIsNull(r, 1));
  MsiCloseHandle(r);
}

// The preparation the setup engine makes on its package before a
// transaction: properties inserted or updated, new component ids, the
// 64-bit attribute, the template and the word count; msiinfo must see them.
TEST(Database, DirectModeChangesReachTheFile) {
  TempDir temp;
  fs::path copy = temp / "prepared.msi";
  // The test works on a copy, so the built package stays as it was for the other tests.
  fs::copy_file(Package("app"), copy);
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseA(copy.c_str(), reinterpret_cast<const char *>(MSIDBOPEN_DIRECT), &db),
            ERROR_SUCCESS);
  // MYPROP already exists in the package and NEWPROP does not, so the insert fails only for
  // MYPROP. The update then runs for both and leaves each with the wanted value.
  for (auto [name, value] : {std::pair{"MYPROP", "changed"}, std::pair{"NEWPROP", "its $QUOTE$ new"}}) {
    // An insert fails for an existing property; the update then sets it.
    MSIHANDLE view = 0;
    std::string insert = std::string("INSERT INTO `Property` ( `Property` , `Value` ) VALUES ( '") + name +
                         "' , '" + value + "' )";
    std::string update =
        std::string("UPDATE `Property` SET `Value`='") + value + "' WHERE `Property`='" + name + "'";
    ASSERT_EQ(MsiDatabaseOpenViewA(db, insert.c_str(), &view), ERROR_SUCCESS);
    unsigned inserted = MsiViewExecute(view, 0);
    // This holds when the insert succeeds exactly for the property that was missing.
    EXPECT_EQ(inserted == ERROR_SUCCESS, std::string(name) == "NEWPROP");
    MsiCloseHandle(view);
    Exec(db, update);
  }
  std::vector<std::string> ids;
  {
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `ComponentId` FROM `Component`", &view), ERROR_SUCCESS);
    ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    MSIHANDLE rec = 0;
    int n = 0;
    while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
      // The row counter is appended as the id's last digits, so each component gets its own id,
      // and ids keeps them for the check against the export.
      std::string id = "{00000000-0000-4000-8000-00000000000" + std::to_string(n++) + "}";
      MsiRecordSetStringA(rec, 1, id.c_str());
      // The update writes back through the row's key, which the view fetched even though only
      // ComponentId was selected.
      EXPECT_EQ(MsiViewModify(view, MSIMODIFY_UPDATE, rec), ERROR_SUCCESS);
      ids.push_back(id);
      MsiCloseHandle(rec);
    }
    MsiCloseHandle(view);
  }
  {
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Attributes` FROM `Component`", &view), ERROR_SUCCESS);
    ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    MSIHANDLE rec = 0;
    while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
      // OR keeps the attribute bits already set: 0 becomes 256 and 4 becomes 260, the values
      // looked for in the export.
      MsiRecordSetInteger(rec, 1, MsiRecordGetInteger(rec, 1) | 0x100);
      EXPECT_EQ(MsiViewModify(view, MSIMODIFY_UPDATE, rec), ERROR_SUCCESS);
      MsiCloseHandle(rec);
    }
    MsiCloseHandle(view);
  }
  MSIHANDLE si = 0;
  // Opened with room for up to 5 changed properties; three are set below.
  ASSERT_EQ(MsiGetSummaryInformationA(db, nullptr, 5, &si), ERROR_SUCCESS);
  char buf[260];
  uint32_t n = sizeof buf;
  unsigned type = 0;
  // Reads the template as it came from the build before overwriting it.
  ASSERT_EQ(MsiSummaryInfoGetPropertyA(si, PID_TEMPLATE, &type, nullptr, nullptr, buf, &n), ERROR_SUCCESS);
  EXPECT_EQ(type, VT_LPSTR);
  EXPECT_STREQ(buf, "Intel;1033");
  EXPECT_EQ(MsiSummaryInfoSetPropertyA(si, PID_TEMPLATE, VT_LPSTR, 0, nullptr, "x64;1033"), ERROR_SUCCESS);
  // An integer property takes its value in the integer argument, with no text.
  EXPECT_EQ(MsiSummaryInfoSetPropertyA(si, PID_WORDCOUNT, VT_I4, 8, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(MsiSummaryInfoSetPropertyA(si, PID_REVNUMBER, VT_LPSTR, 0, nullptr,
                                       "{11111111-2222-4333-8444-555555555555}"),
            ERROR_SUCCESS);
  // The summary stream is persisted first and the database is committed after it; only then is the
  // handle closed and the file read by the external tool.
  EXPECT_EQ(MsiSummaryInfoPersist(si), ERROR_SUCCESS);
  MsiCloseHandle(si);
  ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
  MsiCloseHandle(db);

  std::string out;
  // RunCommand gives the exit status and puts the tool's output in out; the export lists each row
  // as tab-separated values.
  ASSERT_EQ(RunCommand("msiinfo export '" + copy.string() + "' Property", &out), 0);
  EXPECT_NE(out.find("MYPROP\tchanged"), std::string::npos) << out;
  EXPECT_NE(out.find("NEWPROP\tits $QUOTE$ new"), std::string::npos) << out;
  ASSERT_EQ(RunCommand("msiinfo export '" + copy.string() + "' Component", &out), 0);
  for (const auto &id : ids)
    EXPECT_NE(out.find(id), std::string::npos) << out;
  EXPECT_NE(out.find("\t256\t"), std::string::npos) << out; // 0 | 0x100
  EXPECT_NE(out.find("\t260\t"), std::string::npos) << out; // 4 | 0x100
  ASSERT_EQ(RunCommand("msiinfo suminfo '" + copy.string() + "'", &out), 0);
  EXPECT_NE(out.find("Template: x64;1033"), std::string::npos) << out;
  EXPECT_NE(out.find("{11111111-2222-4333-8444-555555555555}"), std::string::npos) << out;
  // msiinfo reports the word count under the label "Source".
  EXPECT_NE(out.find("Source: 8"), std::string::npos) << out;
}

// In transact mode a change is visible through the same handle, but closing without
// MsiDatabaseCommit discards it. Reopening shows the packaged value "abc".
TEST(Database, TransactModeWithoutCommitLeavesTheFile) {
  TempDir temp;
  fs::path copy = temp / "t.msi";
  fs::copy_file(Package("app"), copy);
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseA(copy.c_str(), reinterpret_cast<const char *>(MSIDBOPEN_TRANSACT), &db),
            ERROR_SUCCESS);
  Exec(db, "UPDATE `Property` SET `Value`='gone' WHERE `Property`='MYPROP'");
  EXPECT_EQ(Rows(db, "SELECT `Value` FROM `Property` WHERE `Property`='MYPROP'"),
            std::vector<std::string>{"gone"});
  MsiCloseHandle(db);
  ASSERT_EQ(MsiOpenDatabaseA(copy.c_str(), nullptr, &db), ERROR_SUCCESS);
  EXPECT_EQ(Rows(db, "SELECT `Value` FROM `Property` WHERE `Property`='MYPROP'"),
            std::vector<std::string>{"abc"});
  MsiCloseHandle(db);
}

// A second insert of the same key fails. A merge fails while the stored row differs from the
// record, here in Value "1" against "2". An assign overwrites the row, and a delete removes it by
// its key, so the last query finds no rows.
TEST(Database, ModifyInsertDeleteAndAssign) {
  TempDir temp;
  fs::path copy = temp / "m.msi";
  fs::copy_file(Package("app"), copy);
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseA(copy.c_str(), reinterpret_cast<const char *>(MSIDBOPEN_DIRECT), &db),
            ERROR_SUCCESS);
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Property`, `Value` FROM `Property`", &view), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  MSIHANDLE rec = MsiCreateRecord(2);
  MsiRecordSetStringA(rec, 1, "ADDED");
  MsiRecordSetStringA(rec, 2, "1");
  EXPECT_EQ(MsiViewModify(view, MSIMODIFY_INSERT, rec), ERROR_SUCCESS);
  EXPECT_EQ(MsiViewModify(view, MSIMODIFY_INSERT, rec), ERROR_FUNCTION_FAILED) << "duplicate key";
  MsiRecordSetStringA(rec, 2, "2");
  EXPECT_EQ(MsiViewModify(view, MSIMODIFY_MERGE, rec), ERROR_FUNCTION_FAILED) << "merge of a differing row";
  EXPECT_EQ(MsiViewModify(view, MSIMODIFY_ASSIGN, rec), ERROR_SUCCESS);
  EXPECT_EQ(Rows(db, "SELECT `Value` FROM `Property` WHERE `Property`='ADDED'"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(MsiViewModify(view, MSIMODIFY_DELETE, rec), ERROR_SUCCESS);
  EXPECT_TRUE(Rows(db, "SELECT `Value` FROM `Property` WHERE `Property`='ADDED'").empty());
  MsiCloseHandle(rec);
  MsiCloseHandle(view);
  MsiCloseHandle(db);
}
