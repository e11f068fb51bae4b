// Exported database, view, record and summary-information functions.
#include "ApiGuard.h"
#include "ApiObjects.h"
#include "Service.h"
#include "Util.h"

#include <cctype>
#include <cstring>

using namespace msi;

namespace msi {

namespace {

// One lexical piece of a query. begin and end are offsets into the query text, so the text after a
// token can be cut out unchanged.
struct Token {
  std::string text; // identifier without backquotes, or the punctuation
  size_t begin = 0, end = 0;
  // Set for backquoted identifiers, so a quoted `SELECT` or `FROM` is never taken as a keyword.
  bool quoted = false;
};

// Splits a query into backquoted identifiers, single-quoted literals (kept with their quotes),
// words made of letters, digits, '_' and '.', and single punctuation characters; whitespace only
// separates them. "SELECT `A`,B.C" gives SELECT, A (quoted), "," and "B.C". An unterminated quote
// returns an empty vector, which ParseSelect treats as a query it does not recognise.
std::vector<Token> Tokenize(const std::string &sql) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Token t;
    t.begin = i;
    if (c == '`') {
      size_t close = sql.find('`', i + 1);
      if (close == std::string::npos)
        return {};
      t.text = sql.substr(i + 1, close - i - 1);
      t.quoted = true;
      i = close + 1;
    } else if (c == '\'') {
      size_t close = sql.find('\'', i + 1);
      if (close == std::string::npos)
        return {};
      t.text = sql.substr(i, close - i + 1);
      i = close + 1;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      size_t j = i;
      while (j < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '.'))
        ++j;
      t.text = sql.substr(i, j - i);
      i = j;
    } else {
      t.text = std::string(1, c);
      ++i;
    }
    t.end = i;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool Keyword(const Token &t, const char *word) {
  return !t.quoted && IEquals(t.text, word);
}

} // namespace

// Recognises only "SELECT [DISTINCT] columns FROM table", optionally followed by WHERE or ORDER.
// Anything else returns a shape with an empty table, which callers take to mean the query was not
// understood.
SelectShape ParseSelect(const std::string &sql) {
  SelectShape shape;
  auto tokens = Tokenize(sql);
  size_t i = 0;
  if (tokens.empty() || !Keyword(tokens[0], "SELECT"))
    return shape;
  ++i;
  if (i < tokens.size() && Keyword(tokens[i], "DISTINCT")) {
    shape.distinct = true;
    ++i;
  }
  std::vector<std::string> columns;
  bool star = false;
  for (;;) {
    if (i >= tokens.size())
      return shape;
    // A "*" item sets star. A list mixing "*" and names is accepted, and both are recorded.
    if (tokens[i].text == "*" && !tokens[i].quoted) {
      star = true;
    } else if (std::isalnum(static_cast<unsigned char>(tokens[i].text[0])) || tokens[i].quoted ||
               tokens[i].text[0] == '_') {
      std::string name = tokens[i].text;
      // A qualified name keeps only its column, so "T.Name" becomes "Name". A backquoted name is
      // kept whole, dots included.
      if (auto dot = name.rfind('.'); dot != std::string::npos && !tokens[i].quoted)
        name = name.substr(dot + 1);
      columns.push_back(name);
    } else {
      return shape;
    }
    ++i;
    // A comma continues the list, and the first item not followed by one ends it.
    if (i < tokens.size() && tokens[i].text == ",") {
      ++i;
      continue;
    }
    break;
  }
  // FROM must follow the column list, and a table name must follow FROM.
  if (i >= tokens.size() || !Keyword(tokens[i], "FROM") || ++i >= tokens.size())
    return shape;
  const Token &table = tokens[i++];
  if (!table.quoted && !std::isalpha(static_cast<unsigned char>(table.text[0])) && table.text[0] != '_')
    return shape;
  // Any other token after the table, such as "," or JOIN, means a query this shape cannot
  // describe.
  if (i < tokens.size() && !Keyword(tokens[i], "WHERE") && !Keyword(tokens[i], "ORDER"))
    return shape; // a join or something else
  // The shape is filled only here, so every earlier return leaves the table empty. "SELECT A FROM
  // T WHERE B=1" gives columns {A}, table T and rest "WHERE B=1".
  shape.star = star;
  shape.columns = std::move(columns);
  shape.table = table.text;
  // rest is cut from the original text at the token's offset, so the literals and spacing of the
  // WHERE or ORDER clause stay as the caller wrote them.
  shape.rest = i < tokens.size() ? sql.substr(tokens[i].begin) : std::string();
  return shape;
}

} // namespace msi

namespace {

// Backquotes a name so that table and column names that are also keywords still parse.
std::string Quote(const std::string &name) {
  return "`" + name + "`";
}

// Prepares the view's query: a single-table SELECT also selects the table's
// key columns (first, hidden from the caller) so that fetched records can be
// changed through MsiViewModify.
void PrepareView(ViewObject &v) {
  // With key K, "SELECT A FROM T WHERE B=1" is rewritten as "SELECT `K`, `A` FROM `T` WHERE B=1",
  // with hiddenKeys set to 1.
  SelectShape shape = ParseSelect(v.sql);
  // DISTINCT queries are run as written because added key columns would change which rows count as
  // duplicates; tables starting with "_" are also run as written.
  if (!shape.table.empty() && !shape.distinct && !IStartsWith(shape.table, "_")) {
    try {
      auto keys = v.db->PrimaryKeys(shape.table);
      std::vector<std::string> columns = shape.columns;
      // "*" is expanded to the table's column names, so v.columns lists every selected column by
      // name; KeyValues, InsertRow and UpdateRow need those names.
      if (shape.star) {
        columns.clear();
        for (const auto &c : v.db->Columns(shape.table))
          columns.push_back(c.first);
      }
      std::string sql = "SELECT ";
      for (const auto &k : keys)
        sql += Quote(k) + ", ";
      for (size_t i = 0; i < columns.size(); ++i)
        sql += (i ? ", " : "") + Quote(columns[i]);
      sql += " FROM " + Quote(shape.table) + (shape.rest.empty() ? "" : " " + shape.rest);
      v.query = std::make_unique<Query>(v.db, sql);
      v.table = shape.table;
      v.keyNames = keys;
      v.columns = columns;
      // hiddenKeys tells MsiViewFetch and ColumnsRecord how many leading columns to strip before
      // the caller sees a record.
      v.hiddenKeys = keys.size();
      return;
    } catch (const DbError &) {
      // Not a table with keys after all: run the query as written.
    }
  }
  // With no table recorded, MsiViewModify refuses every mode for this view.
  v.query = std::make_unique<Query>(v.db, v.sql);
  v.table.clear();
  v.keyNames.clear();
  v.columns.clear();
  v.hiddenKeys = 0;
}

unsigned int RecordString(MSIHANDLE hRecord, unsigned int field, char *buf, uint32_t *pcch) {
  auto r = Handles().Get<RecordObject>(hRecord);
  if (!r)
    return ERROR_INVALID_HANDLE;
  // The record's mutex is held while CopyOut copies the string and reports its size through pcch,
  // so a concurrent setter cannot change the field during the copy.
  std::lock_guard lock(r->mutex);
  return CopyOut(r->record.String(field), buf, pcch);
}

Record ColumnsRecord(ViewObject &v, bool types) {
  const auto &all = types ? v.query->ColumnTypes() : v.query->ColumnNames();
  // std::min keeps the count from wrapping below zero if the query has fewer columns than hidden
  // keys. For example, the names K, A, B with one hidden key give a two-field record A, B.
  Record r(all.size() - std::min(all.size(), v.hiddenKeys));
  for (size_t i = v.hiddenKeys; i < all.size(); ++i)
    r.SetString(i - v.hiddenKeys + 1, all[i]);
  return r;
}

// The key values of a record for the view's table: the fetched ones, or the
// record's own fields where it selects the key columns.
std::optional<std::vector<Field>> KeyValues(ViewObject &v, RecordObject &r, bool preferFetched) {
  // The fetched keys are used only for a record fetched from this view whose key count still
  // matches. Otherwise each key must be one of the view's selected columns and is read from the
  // field at its 1-based position; with columns A, K and key K, field 2 is read. A key the view
  // does not select makes the result empty.
  if (preferFetched && r.view == &v && r.keyValues.size() == v.keyNames.size())
    return r.keyValues;
  std::vector<Field> keys;
  for (const auto &k : v.keyNames) {
    size_t index = 0;
    for (size_t i = 0; i < v.columns.size(); ++i)
      if (v.columns[i] == k)
        index = i + 1;
    if (!index)
      return std::nullopt;
    keys.push_back(r.record.At(index));
  }
  return keys;
}

// Builds "`K1` = ? AND `K2` = ?", one placeholder per key in keyNames order, so parameters must
// follow that order.
std::string KeyCondition(const ViewObject &v) {
  std::string where;
  for (size_t i = 0; i < v.keyNames.size(); ++i)
    where += (i ? " AND " : "") + Quote(v.keyNames[i]) + " = ?";
  return where;
}

// Looks the row up by its keys and selects the view's columns in view order, so *current lines up
// field for field with the caller's record. Only the first matching row is kept.
bool RowExists(ViewObject &v, const std::vector<Field> &keys, Record *current) {
  Record params(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    params.fields[i + 1] = keys[i];
  std::string sql = "SELECT ";
  for (size_t i = 0; i < v.columns.size(); ++i)
    sql += (i ? ", " : "") + Quote(v.columns[i]);
  sql += " FROM " + Quote(v.table) + " WHERE " + KeyCondition(v);
  auto rows = v.db->Select(sql, &params);
  if (rows.empty())
    return false;
  if (current)
    *current = std::move(rows[0]);
  return true;
}

// Writes only the view's columns, taken from record fields 1 to n; columns the view does not
// select are left for the table to fill.
void InsertRow(ViewObject &v, const Record &rec) {
  std::string sql = "INSERT INTO " + Quote(v.table) + " (";
  std::string marks;
  Record params(v.columns.size());
  for (size_t i = 0; i < v.columns.size(); ++i) {
    sql += (i ? ", " : "") + Quote(v.columns[i]);
    marks += i ? ", ?" : "?";
    params.fields[i + 1] = rec.At(i + 1);
  }
  sql += ") VALUES (" + marks + ")";
  v.db->Exec(sql, &params);
}

void DeleteRow(ViewObject &v, const std::vector<Field> &keys) {
  Record params(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    params.fields[i + 1] = keys[i];
  v.db->Exec("DELETE FROM " + Quote(v.table) + " WHERE " + KeyCondition(v), &params);
}

// Sets every selected non-key column from the record and locates the row by its keys. The
// parameters hold the values first and the keys after them, because the SET placeholders come
// before the WHERE ones. A view that selects only key columns has nothing to set and runs no
// statement.
void UpdateRow(ViewObject &v, const std::vector<Field> &keys, const Record &rec) {
  std::string sets;
  std::vector<Field> values;
  for (size_t i = 0; i < v.columns.size(); ++i) {
    bool isKey = false;
    for (const auto &k : v.keyNames)
      isKey = isKey || k == v.columns[i];
    if (isKey)
      continue;
    sets += (sets.empty() ? "" : ", ") + Quote(v.columns[i]) + " = ?";
    values.push_back(rec.At(i + 1));
  }
  if (sets.empty())
    return;
  Record params(values.size() + keys.size());
  size_t n = 1;
  for (auto &f : values)
    params.fields[n++] = f;
  for (auto &f : keys)
    params.fields[n++] = f;
  v.db->Exec("UPDATE " + Quote(v.table) + " SET " + sets + " WHERE " + KeyCondition(v), &params);
}

// Keys are compared as strings, so an integer 5 and a string "5" count as the same key.
bool SameKeys(const std::vector<Field> &a, const std::vector<Field> &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].AsString() != b[i].AsString())
      return false;
  return true;
}

} // namespace

extern "C" {

unsigned int MsiCloseHandle(MSIHANDLE hAny) {
  return Guard([&] { return Handles().Close(hAny) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; });
}

unsigned int MsiCloseAllHandles() {
  return Guard([&] { return Handles().CloseAll(); });
}

unsigned int MsiOpenDatabaseA(const char *szDatabasePath, const char *szPersist, MSIHANDLE *phDatabase) {
  return Guard([&]() -> unsigned {
    if (!szDatabasePath || !phDatabase)
      return ERROR_INVALID_PARAMETER;
    *phDatabase = 0;
    // szPersist is either one of the small predefined mode constants cast to a pointer or a real
    // path; values below 64 are taken as constants. The output handle has already been zeroed, so
    // every failure below leaves 0 in it.
    const auto persistValue = reinterpret_cast<uintptr_t>(szPersist);
    Database::Mode mode = Database::Mode::ReadOnly;
    std::string persistPath;
    if (persistValue < 64) {
      // The patch flag is stripped before the mode is matched, and it only changes the read-only
      // case: MSIDBOPEN_READONLY with MSIDBOPEN_PATCHFILE opens in Patch mode.
      const bool patch = (persistValue & MSIDBOPEN_PATCHFILE) != 0;
      switch (persistValue & ~uintptr_t{MSIDBOPEN_PATCHFILE}) {
      case MSIDBOPEN_READONLY:
        mode = patch ? Database::Mode::Patch : Database::Mode::ReadOnly;
        break;
      case MSIDBOPEN_TRANSACT:
        mode = Database::Mode::Transact;
        break;
      case MSIDBOPEN_DIRECT:
        mode = Database::Mode::Direct;
        break;
      case MSIDBOPEN_CREATE:
        mode = Database::Mode::Create;
        break;
      case MSIDBOPEN_CREATEDIRECT:
        mode = Database::Mode::CreateDirect;
        break;
      default:
        return ERROR_INVALID_PARAMETER;
      }
    } else {
      // A real path names the output database, and the source is then opened in transacted mode.
      mode = Database::Mode::Transact;
      persistPath = Service::Instance().HostPath(szPersist).string();
    }
    const std::string path = Service::Instance().HostPath(szDatabasePath).string();
    std::error_code ec;
    // Only the create modes may name a file that does not exist yet. The other modes fail with
    // ERROR_OPEN_FAILED before Database::Open runs.
    if (mode != Database::Mode::Create && mode != Database::Mode::CreateDirect &&
        !std::filesystem::is_regular_file(path, ec))
      return ERROR_OPEN_FAILED;
    std::shared_ptr<Database> db;
    try {
      // A file that exists but cannot be opened as a database also reports ERROR_OPEN_FAILED.
      db = Database::Open(path, mode, persistPath);
    } catch (const DbError &) {
      return ERROR_OPEN_FAILED;
    }
    auto object = std::make_shared<DatabaseObject>();
    object->db = std::move(db);
    *phDatabase = Handles().Add(object);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiDatabaseCommit(MSIHANDLE hDatabase) {
  return Guard([&]() -> unsigned {
    auto d = Handles().Get<DatabaseObject>(hDatabase);
    if (!d)
      return ERROR_INVALID_HANDLE;
    d->db->Commit();
    return ERROR_SUCCESS;
  });
}

unsigned int MsiDatabaseOpenViewA(MSIHANDLE hDatabase, const char *szQuery, MSIHANDLE *phView) {
  return Guard([&]() -> unsigned {
    if (!szQuery || !phView)
      return ERROR_INVALID_PARAMETER;
    *phView = 0;
    auto d = Handles().Get<DatabaseObject>(hDatabase);
    if (!d)
      return ERROR_INVALID_HANDLE;
    auto v = std::make_shared<ViewObject>();
    v->db = d->db;
    v->sql = szQuery;
    try {
      PrepareView(*v);
    } catch (const DbError &e) {
      // Unknown-table and unknown-column codes from PrepareView pass through to the caller, while
      // any other DbError becomes ERROR_BAD_QUERY_SYNTAX.
      return e.code() == ERROR_INVALID_TABLE || e.code() == ERROR_INVALID_FIELD ? e.code()
                                                                                : ERROR_BAD_QUERY_SYNTAX;
    }
    *phView = Handles().Add(v);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiDatabaseGetPrimaryKeysA(MSIHANDLE hDatabase, const char *szTableName, MSIHANDLE *phRecord) {
  return Guard([&]() -> unsigned {
    if (!szTableName || !phRecord)
      return ERROR_INVALID_PARAMETER;
    *phRecord = 0;
    auto d = Handles().Get<DatabaseObject>(hDatabase);
    if (!d)
      return ERROR_INVALID_HANDLE;
    if (!d->db->HasTable(szTableName))
      return ERROR_INVALID_TABLE;
    // The returned record holds the table name in field 0 and the key names in order in fields 1
    // to n.
    auto keys = d->db->PrimaryKeys(szTableName);
    auto r = std::make_shared<RecordObject>();
    r->record = Record(keys.size());
    r->record.SetString(0, szTableName);
    for (size_t i = 0; i < keys.size(); ++i)
      r->record.SetString(i + 1, keys[i]);
    *phRecord = Handles().Add(r);
    return ERROR_SUCCESS;
  });
}

// Not wrapped in Guard. Returns 1 when the table exists, 2 when it does not, and 3 on a bad
// handle, a null name or any exception.
int MsiDatabaseIsTablePersistentA(MSIHANDLE hDatabase, const char *szTableName) {
  try {
    auto d = Handles().Get<DatabaseObject>(hDatabase);
    if (!d || !szTableName)
      return 3; // MSICONDITION_ERROR
    return d->db->HasTable(szTableName) ? 1 : 2;
  } catch (...) {
    return 3;
  }
}

// The transform path is mapped to the host before it is applied, and the error-condition argument
// is ignored.
unsigned int MsiDatabaseApplyTransformA(MSIHANDLE hDatabase, const char *szTransformFile, int) {
  return Guard([&]() -> unsigned {
    if (!szTransformFile)
      return ERROR_INVALID_PARAMETER;
    auto d = Handles().Get<DatabaseObject>(hDatabase);
    if (!d)
      return ERROR_INVALID_HANDLE;
    d->db->ApplyTransform(Service::Instance().HostPath(szTransformFile).string());
    return ERROR_SUCCESS;
  });
}

unsigned int MsiViewExecute(MSIHANDLE hView, MSIHANDLE hRecord) {
  return Guard([&]() -> unsigned {
    auto v = Handles().Get<ViewObject>(hView);
    if (!v)
      return ERROR_INVALID_HANDLE;
    std::shared_ptr<RecordObject> params;
    if (hRecord) {
      params = Handles().Get<RecordObject>(hRecord);
      if (!params)
        return ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock(v->mutex);
    // Re-executing a view closes its earlier results first, so fetching starts again from the
    // first row.
    if (v->executed)
      v->query->Close();
    if (params) {
      // The view's mutex is held while the parameter record's mutex is taken.
      std::lock_guard plock(params->mutex);
      v->query->Execute(&params->record);
    } else {
      v->query->Execute();
    }
    v->executed = true;
    // Any statement that does not start with SELECT after trimming marks the database dirty, since
    // it may have changed rows.
    if (!IStartsWith(Trim(v->sql), "SELECT"))
      v->db->MarkDirty();
    return ERROR_SUCCESS;
  });
}

unsigned int MsiViewFetch(MSIHANDLE hView, MSIHANDLE *phRecord) {
  return Guard([&]() -> unsigned {
    if (!phRecord)
      return ERROR_INVALID_PARAMETER;
    *phRecord = 0;
    auto v = Handles().Get<ViewObject>(hView);
    if (!v)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(v->mutex);
    // Fetching before MsiViewExecute, or after MsiViewClose, fails instead of returning no rows.
    if (!v->executed)
      return ERROR_FUNCTION_FAILED;
    auto rec = v->query->Fetch();
    if (!rec)
      return ERROR_NO_MORE_ITEMS;
    auto r = std::make_shared<RecordObject>();
    const size_t hidden = v->hiddenKeys;
    // Strips the hidden keys: with one hidden key, fields K, A, B become a record A, B, and K is
    // kept in keyValues.
    r->record = Record(rec->Count() - std::min(rec->Count(), hidden));
    for (size_t i = hidden + 1; i <= rec->Count(); ++i)
      r->record.fields[i - hidden] = rec->fields[i];
    if (hidden) {
      r->table = v->table;
      r->keyNames = v->keyNames;
      for (size_t i = 1; i <= hidden; ++i)
        r->keyValues.push_back(rec->fields[i]);
      // The record remembers the view by its address, and MsiViewModify compares that address to
      // recognise records fetched from this view. A record fetched with no hidden keys stays
      // unbound, so UPDATE refuses it.
      r->view = v.get();
    }
    *phRecord = Handles().Add(r);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiViewModify(MSIHANDLE hView, int eModifyMode, MSIHANDLE hRecord) {
  return Guard([&]() -> unsigned {
    auto v = Handles().Get<ViewObject>(hView);
    auto r = Handles().Get<RecordObject>(hRecord);
    if (!v || !r)
      return ERROR_INVALID_HANDLE;
    // std::scoped_lock takes both mutexes with deadlock avoidance, so another thread locking them
    // in the other order cannot deadlock with this call.
    std::scoped_lock lock(v->mutex, r->mutex);
    // Views that run as written, with no recorded table, and views on read-only databases refuse
    // every mode.
    if (v->table.empty() || v->db->readOnly())
      return ERROR_FUNCTION_FAILED;
    try {
      switch (eModifyMode) {
      case MSIMODIFY_UPDATE: {
        // UPDATE needs a record fetched or sought through this view, because the row is located by
        // the keys stored at that time. If the view also selects the key columns, edited key
        // fields make the update fail.
        if (r->view != v.get())
          return ERROR_FUNCTION_FAILED;
        auto own = KeyValues(*v, *r, false);
        if (own && !SameKeys(*own, r->keyValues))
          return ERROR_FUNCTION_FAILED; // keys cannot change through an update
        UpdateRow(*v, r->keyValues, r->record);
        return ERROR_SUCCESS;
      }
      case MSIMODIFY_INSERT:
      case MSIMODIFY_INSERT_TEMPORARY: {
        // INSERT takes the keys from the record's own fields, so the view must select every key
        // column. An existing row with those keys makes the call fail instead of being
        // overwritten, and temporary inserts are written the same way as permanent ones.
        auto keys = KeyValues(*v, *r, false);
        if (!keys)
          return ERROR_FUNCTION_FAILED;
        if (RowExists(*v, *keys, nullptr))
          return ERROR_FUNCTION_FAILED;
        InsertRow(*v, r->record);
        return ERROR_SUCCESS;
      }
      case MSIMODIFY_ASSIGN:
      case MSIMODIFY_REPLACE: {
        auto keys = KeyValues(*v, *r, false);
        if (!keys)
          return ERROR_FUNCTION_FAILED;
        // REPLACE of a record fetched from this view first deletes the row it came from, so edited
        // key fields move the row rather than leaving the old one behind; ASSIGN never deletes.
        // Then the row at the record's keys is updated if it exists and inserted otherwise.
        if (eModifyMode == MSIMODIFY_REPLACE && r->view == v.get() && !r->keyValues.empty())
          DeleteRow(*v, r->keyValues);
        if (RowExists(*v, *keys, nullptr))
          UpdateRow(*v, *keys, r->record);
        else
          InsertRow(*v, r->record);
        return ERROR_SUCCESS;
      }
      case MSIMODIFY_MERGE: {
        auto keys = KeyValues(*v, *r, false);
        if (!keys)
          return ERROR_FUNCTION_FAILED;
        Record current;
        // MERGE inserts a missing row. An existing row must match the record in every selected
        // column, compared as strings, or the call fails without changing anything.
        if (!RowExists(*v, *keys, &current)) {
          InsertRow(*v, r->record);
          return ERROR_SUCCESS;
        }
        for (size_t i = 1; i <= v->columns.size(); ++i)
          if (current.String(i) != r->record.String(i))
            return ERROR_FUNCTION_FAILED;
        return ERROR_SUCCESS;
      }
      case MSIMODIFY_DELETE: {
        // DELETE prefers the fetched keys, so a record whose key fields were edited still deletes
        // the row it was read from.
        auto keys = KeyValues(*v, *r, true);
        if (!keys)
          return ERROR_FUNCTION_FAILED;
        DeleteRow(*v, *keys);
        return ERROR_SUCCESS;
      }
      case MSIMODIFY_SEEK:
      case MSIMODIFY_REFRESH: {
        // SEEK finds the row by the record's own key fields, while REFRESH prefers the fetched
        // keys and rereads the row the record came from. Either way the record is replaced by the
        // stored values and bound to this view, so a later UPDATE or DELETE works on it.
        auto keys = KeyValues(*v, *r, eModifyMode == MSIMODIFY_REFRESH);
        if (!keys)
          return ERROR_FUNCTION_FAILED;
        Record current;
        if (!RowExists(*v, *keys, &current))
          return ERROR_FUNCTION_FAILED;
        r->record = Record(v->columns.size());
        for (size_t i = 1; i <= v->columns.size(); ++i)
          r->record.fields[i] = current.fields[i];
        r->view = v.get();
        r->table = v->table;
        r->keyNames = v->keyNames;
        r->keyValues = *keys;
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_INVALID_PARAMETER;
      }
    } catch (const DbError &) {
      return ERROR_FUNCTION_FAILED;
    }
  });
}

unsigned int MsiViewGetColumnInfo(MSIHANDLE hView, int eColumnInfo, MSIHANDLE *phRecord) {
  return Guard([&]() -> unsigned {
    if (!phRecord)
      return ERROR_INVALID_PARAMETER;
    *phRecord = 0;
    // Only column names and column types can be asked for.
    if (eColumnInfo != MSICOLINFO_NAMES && eColumnInfo != MSICOLINFO_TYPES)
      return ERROR_INVALID_PARAMETER;
    auto v = Handles().Get<ViewObject>(hView);
    if (!v)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(v->mutex);
    auto r = std::make_shared<RecordObject>();
    r->record = ColumnsRecord(*v, eColumnInfo == MSICOLINFO_TYPES);
    *phRecord = Handles().Add(r);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiViewClose(MSIHANDLE hView) {
  return Guard([&]() -> unsigned {
    auto v = Handles().Get<ViewObject>(hView);
    if (!v)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(v->mutex);
    // Closing a view that is not executing fails. After a close, MsiViewFetch fails until the next
    // MsiViewExecute.
    if (!v->executed)
      return ERROR_FUNCTION_FAILED;
    v->query->Close();
    v->executed = false;
    return ERROR_SUCCESS;
  });
}

MSIHANDLE MsiCreateRecord(unsigned int cParams) {
  try {
    // Records hold at most 65535 fields. Any failure, including allocation, returns handle 0.
    if (cParams > 65535)
      return 0;
    auto r = std::make_shared<RecordObject>();
    r->record = Record(cParams);
    return Handles().Add(r);
  } catch (...) {
    return 0;
  }
}

unsigned int MsiRecordGetFieldCount(MSIHANDLE hRecord) {
  auto r = Handles().Get<RecordObject>(hRecord);
  // An invalid handle returns -1 converted to unsigned, which is the largest unsigned int.
  if (!r)
    return static_cast<unsigned int>(-1);
  std::lock_guard lock(r->mutex);
  return static_cast<unsigned int>(r->record.Count());
}

int MsiRecordIsNull(MSIHANDLE hRecord, unsigned int iField) {
  auto r = Handles().Get<RecordObject>(hRecord);
  if (!r)
    return 0;
  std::lock_guard lock(r->mutex);
  // A field past the end counts as null, while an invalid handle returns 0, meaning not null.
  return iField > r->record.Count() ? 1 : (r->record.IsNull(iField) ? 1 : 0);
}

unsigned int MsiRecordDataSize(MSIHANDLE hRecord, unsigned int iField) {
  auto r = Handles().Get<RecordObject>(hRecord);
  if (!r)
    return 0;
  std::lock_guard lock(r->mutex);
  const Field &f = r->record.At(iField);
  // Integers report sizeof(int), streams their byte count, and every other field the length of its
  // string form.
  if (std::holds_alternative<int>(f.value))
    return sizeof(int);
  if (auto *s = std::get_if<std::shared_ptr<StreamData>>(&f.value))
    return static_cast<unsigned int>((*s)->Bytes().size());
  return static_cast<unsigned int>(f.AsString().size());
}

int MsiRecordGetInteger(MSIHANDLE hRecord, unsigned int iField) {
  auto r = Handles().Get<RecordObject>(hRecord);
  if (!r)
    return MSI_NULL_INTEGER;
  std::lock_guard lock(r->mutex);
  return r->record.Integer(iField);
}

unsigned int MsiRecordSetInteger(MSIHANDLE hRecord, unsigned int iField, int iValue) {
  return Guard([&]() -> unsigned {
    auto r = Handles().Get<RecordObject>(hRecord);
    if (!r)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(r->mutex);
    // Field 0 may be set; any index above the count is rejected.
    if (iField > r->record.Count())
      return ERROR_INVALID_PARAMETER;
    r->record.SetInteger(iField, iValue);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiRecordGetStringA(MSIHANDLE hRecord, unsigned int iField, char *szValueBuf,
                                 uint32_t *pcchValueBuf) {
  return Guard([&] { return RecordString(hRecord, iField, szValueBuf, pcchValueBuf); });
}

unsigned int MsiRecordSetStringA(MSIHANDLE hRecord, unsigned int iField, const char *szValue) {
  return Guard([&]() -> unsigned {
    auto r = Handles().Get<RecordObject>(hRecord);
    if (!r)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(r->mutex);
    if (iField > r->record.Count())
      return ERROR_INVALID_PARAMETER;
    // A null or empty string stores null, so reading the field back gives null rather than an
    // empty string.
    if (!szValue || !*szValue)
      r->record.SetNull(iField);
    else
      r->record.SetString(iField, szValue);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiRecordSetStreamA(MSIHANDLE hRecord, unsigned int iField, const char *szFilePath) {
  return Guard([&]() -> unsigned {
    auto r = Handles().Get<RecordObject>(hRecord);
    if (!r)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(r->mutex);
    // Streams cannot be stored in field 0.
    if (iField == 0 || iField > r->record.Count())
      return ERROR_INVALID_PARAMETER;
    if (!szFilePath) {
      auto *s = std::get_if<std::shared_ptr<StreamData>>(&r->record.fields[iField].value);
      // With no path, the field must already hold a stream, otherwise the call fails with
      // ERROR_INVALID_PARAMETER.
      if (!s)
        return ERROR_INVALID_PARAMETER;
      // Rewinds the stream.
      r->record.fields[iField].value = std::make_shared<StreamData>((*s)->Bytes());
      return ERROR_SUCCESS;
    }
    std::error_code ec;
    auto path = Service::Instance().HostPath(szFilePath);
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
      return ERROR_FILE_NOT_FOUND;
    // The whole file is read into memory. If fread returns fewer bytes than the size reported
    // earlier, the stream is cut to the bytes actually read.
    std::vector<uint8_t> bytes(size);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
      return ERROR_FILE_NOT_FOUND;
    size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    bytes.resize(n);
    r->record.fields[iField].value = std::make_shared<StreamData>(std::move(bytes));
    return ERROR_SUCCESS;
  });
}

unsigned int MsiRecordReadStream(MSIHANDLE hRecord, unsigned int iField, char *szDataBuf,
                                 uint32_t *pcbDataBuf) {
  return Guard([&]() -> unsigned {
    if (!pcbDataBuf)
      return ERROR_INVALID_PARAMETER;
    auto r = Handles().Get<RecordObject>(hRecord);
    if (!r)
      return ERROR_INVALID_HANDLE;
    std::lock_guard lock(r->mutex);
    auto *s = std::get_if<std::shared_ptr<StreamData>>(&r->record.At(iField).value);
    // Any field that is not a stream, a null field included, gives ERROR_INVALID_DATATYPE.
    if (!s)
      return ERROR_INVALID_DATATYPE;
    // A null buffer asks for the stream's total size without reading. Otherwise *pcbDataBuf goes
    // in as the buffer size and comes back as the count that Read returned.
    if (!szDataBuf) {
      *pcbDataBuf = static_cast<uint32_t>((*s)->Bytes().size());
      return ERROR_SUCCESS;
    }
    *pcbDataBuf = static_cast<uint32_t>((*s)->Read(reinterpret_cast<uint8_t *>(szDataBuf), *pcbDataBuf));
    return ERROR_SUCCESS;
  });
}

unsigned int MsiRecordClearData(MSIHANDLE hRecord) {
  auto r = Handles().Get<RecordObject>(hRecord);
  if (!r)
    return ERROR_INVALID_HANDLE;
  std::lock_guard lock(r->mutex);
  // Every field, field 0 included, becomes null, and the field count stays the same.
  for (auto &f : r->record.fields)
    f.value = std::monostate{};
  return ERROR_SUCCESS;
}

unsigned int MsiGetSummaryInformationA(MSIHANDLE hDatabase, const char *szDatabasePath,
                                       unsigned int uiUpdateCount, MSIHANDLE *phSummaryInfo) {
  return Guard([&]() -> unsigned {
    if (!phSummaryInfo)
      return ERROR_INVALID_PARAMETER;
    *phSummaryInfo = 0;
    auto object = std::make_shared<SummaryObject>();
    // With a database handle, the summary shares that open database and leaves committing to the
    // caller. With only a path, the database is opened here, writable in direct mode when
    // uiUpdateCount is nonzero, and owned, so MsiSummaryInfoPersist commits it.
    if (hDatabase) {
      auto d = Handles().Get<DatabaseObject>(hDatabase);
      if (!d)
        return ERROR_INVALID_HANDLE;
      object->info = std::make_shared<SummaryInfo>(d->db, uiUpdateCount);
    } else {
      if (!szDatabasePath)
        return ERROR_INVALID_PARAMETER;
      const std::string path = Service::Instance().HostPath(szDatabasePath).string();
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec))
        return ERROR_OPEN_FAILED;
      std::shared_ptr<Database> db;
      try {
        db = Database::Open(path, uiUpdateCount ? Database::Mode::Direct : Database::Mode::ReadOnly);
      } catch (const DbError &) {
        // A file that exists but cannot be opened as a database is reported as an invalid package.
        return ERROR_INSTALL_PACKAGE_INVALID;
      }
      object->info = std::make_shared<SummaryInfo>(db, uiUpdateCount);
      object->ownsDatabase = true;
    }
    *phSummaryInfo = Handles().Add(object);
    return ERROR_SUCCESS;
  });
}

unsigned int MsiSummaryInfoGetPropertyCount(MSIHANDLE hSummaryInfo, unsigned int *puiPropertyCount) {
  return Guard([&]() -> unsigned {
    auto s = Handles().Get<SummaryObject>(hSummaryInfo);
    if (!s)
      return ERROR_INVALID_HANDLE;
    // A null count pointer is accepted, and nothing is written.
    if (puiPropertyCount)
      *puiPropertyCount = s->info->Count();
    return ERROR_SUCCESS;
  });
}

unsigned int MsiSummaryInfoGetPropertyA(MSIHANDLE hSummaryInfo, unsigned int uiProperty,
                                        unsigned int *puiDataType, int *piValue, MSIFILETIME *pftValue,
                                        char *szValueBuf, uint32_t *pcchValueBuf) {
  return Guard([&]() -> unsigned {
    auto s = Handles().Get<SummaryObject>(hSummaryInfo);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (uiProperty > PID_SECURITY)
      return ERROR_UNKNOWN_PROPERTY;
    // For known ids the type is reported even when no value pointer is given for it.
    auto p = s->info->Get(uiProperty);
    if (puiDataType)
      *puiDataType = p.type;
    switch (p.type) {
    case VT_I2:
    case VT_I4:
      if (piValue)
        *piValue = p.integer;
      return ERROR_SUCCESS;
    case VT_FILETIME:
      if (pftValue) {
        // The 64-bit FILETIME is split into two halves: 0x0000000100000002 gives low 2 and high 1.
        pftValue->dwLowDateTime = static_cast<uint32_t>(p.filetime);
        pftValue->dwHighDateTime = static_cast<uint32_t>(p.filetime >> 32);
      }
      return ERROR_SUCCESS;
    case VT_LPSTR:
      return CopyOut(p.text, szValueBuf, pcchValueBuf);
    // Any other type returns success with only *puiDataType written.
    default:
      return ERROR_SUCCESS;
    }
  });
}

unsigned int MsiSummaryInfoSetPropertyA(MSIHANDLE hSummaryInfo, unsigned int uiProperty,
                                        unsigned int uiDataType, int iValue, MSIFILETIME *pftValue,
                                        const char *szValue) {
  return Guard([&]() -> unsigned {
    auto s = Handles().Get<SummaryObject>(hSummaryInfo);
    if (!s)
      return ERROR_INVALID_HANDLE;
    // A summary that is not writable refuses every change.
    if (!s->info->writable())
      return ERROR_FUNCTION_FAILED;
    if (uiProperty == 0 || uiProperty == 17 || uiProperty > PID_SECURITY)
      return ERROR_UNKNOWN_PROPERTY;
    switch (uiDataType) {
    case VT_I2:
    case VT_I4:
      s->info->SetInteger(uiProperty, iValue);
      return ERROR_SUCCESS;
    case VT_LPSTR:
      if (!szValue)
        return ERROR_INVALID_PARAMETER;
      s->info->SetString(uiProperty, szValue);
      return ERROR_SUCCESS;
    case VT_FILETIME:
      if (!pftValue)
        return ERROR_INVALID_PARAMETER;
      // The two 32-bit halves are joined back into one 64-bit value, with the high half shifted up
      // 32 bits.
      s->info->SetFiletime(uiProperty,
                           (static_cast<uint64_t>(pftValue->dwHighDateTime) << 32) | pftValue->dwLowDateTime);
      return ERROR_SUCCESS;
    default:
      // Types other than integer, string and filetime are rejected as a mismatch.
      return ERROR_DATATYPE_MISMATCH;
    }
  });
}

unsigned int MsiSummaryInfoPersist(MSIHANDLE hSummaryInfo) {
  return Guard([&]() -> unsigned {
    auto s = Handles().Get<SummaryObject>(hSummaryInfo);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (!s->info->writable())
      return ERROR_FUNCTION_FAILED;
    // Only a database that this summary opened itself is committed here. A summary obtained
    // through a database handle still needs MsiDatabaseCommit for its changes to be saved.
    s->info->Persist();
    if (s->ownsDatabase)
      s->info->database()->Commit();
    return ERROR_SUCCESS;
  });
}

} // extern "C"
