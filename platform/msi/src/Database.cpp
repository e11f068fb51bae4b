/*
 * Wraps libmsi for the installer. Database opens a file with library flags chosen by its Mode.
 * Query compiles SQL, runs it with an optional Record of parameters and fetches rows, turning each
 * field into a Field variant by the first letter of its column type. Query, SummaryInfo and most
 * Database methods hold the database's recursive mutex around their libmsi calls. Library failures
 * become DbError through Throw, which frees the GError and maps its code to an installer result
 * code. StreamData holds a stream field either as a GInputStream read on demand or as bytes
 * already in memory, and ReadTable with Row gives access to whole tables by column name.
 */
#include "Database.h"

#include "Msi/Msi.h"
#include "Util.h"

#include <gio/gio.h>
#include <libmsi.h>

#include <algorithm>
#include <cstring>

namespace msi {
namespace {

// Only errors of the libmsi result domain are mapped. A null error, another domain or an unlisted
// code all give ERROR_FUNCTION_FAILED, and the library's not-found code becomes
// ERROR_FILE_NOT_FOUND.
unsigned CodeOf(const GError *error) {
  if (!error)
    return ERROR_FUNCTION_FAILED;
  if (error->domain == LIBMSI_RESULT_ERROR) {
    switch (error->code) {
    case LIBMSI_RESULT_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case LIBMSI_RESULT_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case LIBMSI_RESULT_NOT_ENOUGH_MEMORY:
    case LIBMSI_RESULT_OUTOFMEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case LIBMSI_RESULT_INVALID_DATA:
      return ERROR_INVALID_DATA;
    case LIBMSI_RESULT_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case LIBMSI_RESULT_OPEN_FAILED:
      return ERROR_OPEN_FAILED;
    case LIBMSI_RESULT_CALL_NOT_IMPLEMENTED:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case LIBMSI_RESULT_MORE_DATA:
      return ERROR_MORE_DATA;
    case LIBMSI_RESULT_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case LIBMSI_RESULT_BAD_QUERY_SYNTAX:
      return ERROR_BAD_QUERY_SYNTAX;
    case LIBMSI_RESULT_INVALID_FIELD:
      return ERROR_INVALID_FIELD;
    case LIBMSI_RESULT_INVALID_TABLE:
      return ERROR_INVALID_TABLE;
    case LIBMSI_RESULT_DATATYPE_MISMATCH:
    case LIBMSI_RESULT_INVALID_DATATYPE:
      return ERROR_DATATYPE_MISMATCH;
    default:
      return ERROR_FUNCTION_FAILED;
    }
  }
  return ERROR_FUNCTION_FAILED;
}

// Takes ownership of the error and frees it before throwing, so callers must not use it
// afterwards. The message reads "context: library message", or "context: failed" when there is
// none.
[[noreturn]] void Throw(GError *error, const std::string &context) {
  unsigned code = CodeOf(error);
  std::string what = context + ": " + (error && error->message ? error->message : "failed");
  if (error)
    g_error_free(error);
  throw DbError(code, what);
}

// Builds a new libmsi record with the same field count, owned by the caller. Field 0 is not copied
// and null fields are left unset. A stream field is copied whole: Bytes() reads a lazy stream to
// the end, and the copy belongs to the memory stream, which frees it with g_free.
LibmsiRecord *ToLibmsi(const Record &r) {
  LibmsiRecord *rec = libmsi_record_new(static_cast<guint>(r.Count()));
  for (size_t i = 1; i <= r.Count(); ++i) {
    const Field &f = r.fields[i];
    if (auto *n = std::get_if<int>(&f.value)) {
      libmsi_record_set_int(rec, static_cast<guint>(i), *n);
    } else if (auto *s = std::get_if<std::string>(&f.value)) {
      libmsi_record_set_string(rec, static_cast<guint>(i), s->c_str());
    } else if (auto *st = std::get_if<std::shared_ptr<StreamData>>(&f.value)) {
      const auto &bytes = (*st)->Bytes();
      GInputStream *in = g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()),
                                                             static_cast<gssize>(bytes.size()), g_free);
      GError *error = nullptr;
      // On failure both the stream and the half-built record are released before Throw, because
      // the record never reaches the caller.
      if (!libmsi_record_set_stream(rec, static_cast<guint>(i), in, bytes.size(), nullptr, &error)) {
        g_object_unref(in);
        g_object_unref(rec);
        Throw(error, "stream parameter");
      }
      g_object_unref(in);
    }
  }
  return rec;
}

} // namespace

// ---- StreamData, Field, Record ------------------------------------------------

StreamData::StreamData(GInputStream *in) : in_(in) {
  // The extra reference keeps the stream alive after the library record it came from is released,
  // as Fetch does right after building this object.
  if (in_)
    g_object_ref(in_);
}

StreamData::~StreamData() {
  if (in_)
    g_object_unref(in_);
}

// Once the bytes are loaded, or when there is no stream, reads are served from bytes_ at
// position_; otherwise they go straight to the stream and only position_ moves. Example: 10 bytes
// cached at position 8, size 5 gives n = min(5, 10 - 8) = 2.
size_t StreamData::Read(uint8_t *out, size_t size) {
  if (loaded_ || !in_) {
    // Here Bytes() only sets loaded_, because loaded_ or a null stream makes it return at once.
    Bytes();
    // The inner min keeps a position past the end from underflowing the unsigned subtraction; such
    // a read returns 0.
    size_t n = std::min(size, bytes_.size() - std::min(position_, bytes_.size()));
    if (n)
      std::memcpy(out, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  GError *error = nullptr;
  gssize n = g_input_stream_read(in_, out, size, nullptr, &error);
  if (n < 0)
    Throw(error, "stream read");
  position_ += static_cast<size_t>(n);
  return static_cast<size_t>(n);
}

// Returns the same stream object with one more reference, so the rewind is seen by every holder. A
// stream that cannot seek is returned where it stands, and seek errors are ignored.
GInputStream *StreamData::RewoundInput() {
  if (!in_)
    return nullptr;
  g_object_ref(in_);
  if (G_IS_SEEKABLE(in_))
    g_seekable_seek(G_SEEKABLE(in_), 0, G_SEEK_SET, nullptr, nullptr);
  return in_;
}

// Reads the whole stream from its start into bytes_ in 64 KiB chunks and caches it for later calls
// and for Read. If a read fails, Throw propagates with loaded_ still false, so the next call
// clears and starts over.
const std::vector<uint8_t> &StreamData::Bytes() {
  if (loaded_ || !in_) {
    loaded_ = true;
    return bytes_;
  }
  if (G_IS_SEEKABLE(in_))
    g_seekable_seek(G_SEEKABLE(in_), 0, G_SEEK_SET, nullptr, nullptr);
  bytes_.clear();
  uint8_t buf[65536];
  for (;;) {
    GError *error = nullptr;
    gssize n = g_input_stream_read(in_, buf, sizeof buf, nullptr, &error);
    if (n < 0)
      Throw(error, "stream read");
    if (n == 0)
      break;
    bytes_.insert(bytes_.end(), buf, buf + n);
  }
  loaded_ = true;
  return bytes_;
}

// An empty string counts as null; any int, including MSI_NULL_INTEGER, and any stream do not.
bool Field::IsNull() const {
  if (std::holds_alternative<std::monostate>(value))
    return true;
  if (auto *s = std::get_if<std::string>(&value))
    return s->empty();
  return false;
}

std::string Field::AsString() const {
  if (auto *n = std::get_if<int>(&value))
    return *n == MSI_NULL_INTEGER ? std::string() : std::to_string(*n);
  if (auto *s = std::get_if<std::string>(&value))
    return *s;
  return {};
}

int Field::AsInteger() const {
  if (auto *n = std::get_if<int>(&value))
    return *n;
  // A string counts only if ParseInteger accepts it and the value fits in 32 bits; anything else
  // gives MSI_NULL_INTEGER.
  if (auto *s = std::get_if<std::string>(&value)) {
    auto v = ParseInteger(*s);
    if (v && *v >= INT32_MIN && *v <= INT32_MAX)
      return static_cast<int>(*v);
  }
  return MSI_NULL_INTEGER;
}

const Field &Record::At(size_t i) const {
  static const Field null;
  // Indices past the end read a shared static null field, so String, Integer and IsNull return
  // null values for any index above Count() instead of failing.
  return i < fields.size() ? fields[i] : null;
}

void Record::SetString(size_t i, std::string s) {
  // Setters grow the record: setting field 5 on Record() gives Count() 5, with fields 1 to 4 null.
  if (i >= fields.size())
    fields.resize(i + 1);
  fields[i].value = std::move(s);
}

void Record::SetInteger(size_t i, int v) {
  if (i >= fields.size())
    fields.resize(i + 1);
  // MSI_NULL_INTEGER is stored as null, so IsNull is true for it afterwards.
  if (v == MSI_NULL_INTEGER)
    fields[i].value = std::monostate{};
  else
    fields[i].value = v;
}

void Record::SetNull(size_t i) {
  // Never grows the record; a field past the end already reads as null through At.
  if (i < fields.size())
    fields[i].value = std::monostate{};
}

// ---- Query ------------------------------------------------------------------

Query::Query(std::shared_ptr<Database> db, const std::string &sql) : db_(std::move(db)) {
  std::lock_guard lock(db_->mutex());
  GError *error = nullptr;
  // Compiled under the database lock; a syntax error throws with the SQL text in the message.
  query_ = libmsi_query_new(db_->raw(), sql.c_str(), &error);
  if (!query_)
    Throw(error, "query \"" + sql + "\"");
}

Query::~Query() {
  // Holding db_ as a shared_ptr keeps the database alive until this query is closed and released.
  std::lock_guard lock(db_->mutex());
  if (query_) {
    libmsi_query_close(query_, nullptr);
    g_object_unref(query_);
  }
}

void Query::Execute(const Record *params) {
  std::lock_guard lock(db_->mutex());
  LibmsiRecord *rec = params ? ToLibmsi(*params) : nullptr;
  GError *error = nullptr;
  // The temporary parameter record is released whether or not execution succeeds, before any
  // throw.
  gboolean ok = libmsi_query_execute(query_, rec, &error);
  if (rec)
    g_object_unref(rec);
  if (!ok)
    Throw(error, "execute");
}

// Runs under the caller's database lock. Names and then types are loaded once; a failure for
// either list is swallowed and leaves it empty, and columnsLoaded_ is set first so it is not
// retried.
void Query::LoadColumns() {
  if (columnsLoaded_)
    return;
  columnsLoaded_ = true;
  for (auto [info, out] :
       {std::pair{LIBMSI_COL_INFO_NAMES, &names_}, std::pair{LIBMSI_COL_INFO_TYPES, &types_}}) {
    GError *error = nullptr;
    LibmsiRecord *rec = libmsi_query_get_column_info(query_, info, &error);
    if (!rec) {
      if (error)
        g_error_free(error);
      continue;
    }
    guint n = libmsi_record_get_field_count(rec);
    for (guint i = 1; i <= n; ++i) {
      gchar *s = libmsi_record_get_string(rec, i);
      out->emplace_back(s ? s : "");
      g_free(s);
    }
    g_object_unref(rec);
  }
}

const std::vector<std::string> &Query::ColumnNames() {
  std::lock_guard lock(db_->mutex());
  LoadColumns();
  return names_;
}

const std::vector<std::string> &Query::ColumnTypes() {
  std::lock_guard lock(db_->mutex());
  LoadColumns();
  return types_;
}

std::optional<Record> Query::Fetch() {
  std::lock_guard lock(db_->mutex());
  LoadColumns();
  GError *error = nullptr;
  LibmsiRecord *rec = libmsi_query_fetch(query_, &error);
  if (!rec) {
    if (error)
      Throw(error, "fetch");
    return std::nullopt; // the end of the rows
  }
  guint n = libmsi_record_get_field_count(rec);
  Record r(n);
  for (guint i = 1; i <= n; ++i) {
    // Library nulls stay monostate in the Record.
    if (libmsi_record_is_null(rec, i))
      continue;
    // The lowercased first letter of the column type picks the conversion: "I2" gives 'i' and an
    // int, "v0" a stream, "s72" or a missing type a string.
    char kind = i - 1 < types_.size() && !types_[i - 1].empty()
                    ? static_cast<char>(std::tolower(types_[i - 1][0]))
                    : 's';
    if (kind == 'i' || kind == 'j') {
      r.fields[i].value = libmsi_record_get_int(rec, i);
    } else if (kind == 'v' || kind == 'o') {
      GInputStream *in = libmsi_record_get_stream(rec, i);
      r.fields[i].value = std::make_shared<StreamData>(in);
      // StreamData took its own reference, so this one is dropped.
      if (in)
        g_object_unref(in);
    } else {
      gchar *s = libmsi_record_get_string(rec, i);
      r.fields[i].value = std::string(s ? s : "");
      g_free(s);
    }
  }
  g_object_unref(rec);
  return r;
}

void Query::Close() {
  std::lock_guard lock(db_->mutex());
  // Closes the library query but keeps the object, which the destructor closes again and releases.
  if (query_)
    libmsi_query_close(query_, nullptr);
}

// ---- Database -----------------------------------------------------------------

std::shared_ptr<Database> Database::Open(const std::string &hostPath, Mode mode,
                                         const std::string &persistPath) {
  guint flags = 0;
  switch (mode) {
  case Mode::ReadOnly:
    flags = LIBMSI_DB_FLAGS_READONLY;
    break;
  case Mode::Transact:
    flags = LIBMSI_DB_FLAGS_TRANSACT;
    break;
  case Mode::Direct:
    flags = 0;
    break;
  case Mode::Create:
    // Create writes through a transaction and CreateDirect does not; Patch opens read-only with
    // the patch flag, and readOnly() treats it as read-only too.
    flags = LIBMSI_DB_FLAGS_CREATE | LIBMSI_DB_FLAGS_TRANSACT;
    break;
  case Mode::CreateDirect:
    flags = LIBMSI_DB_FLAGS_CREATE;
    break;
  case Mode::Patch:
    flags = LIBMSI_DB_FLAGS_READONLY | LIBMSI_DB_FLAGS_PATCH;
    break;
  }
  GError *error = nullptr;
  LibmsiDatabase *db = libmsi_database_new(hostPath.c_str(), flags,
                                           persistPath.empty() ? nullptr : persistPath.c_str(), &error);
  if (!db)
    Throw(error, "cannot open " + hostPath);
  // The constructor is private, so make_shared cannot be used; this shared_ptr still lets
  // shared_from_this work.
  auto d = std::shared_ptr<Database>(new Database());
  d->db_ = db;
  d->path_ = hostPath;
  d->mode_ = mode;
  return d;
}

Database::~Database() {
  if (db_)
    g_object_unref(db_);
}

// The database must be owned by a shared_ptr. All rows are read at once, while stream fields stay
// lazy StreamData over library streams.
std::vector<Record> Database::Select(const std::string &sql, const Record *params) {
  Query q(shared_from_this(), sql);
  q.Execute(params);
  std::vector<Record> rows;
  while (auto r = q.Fetch())
    rows.push_back(std::move(*r));
  return rows;
}

void Database::Exec(const std::string &sql, const Record *params) {
  Query q(shared_from_this(), sql);
  q.Execute(params);
  // Set after any Exec that succeeds, whatever the statement does; a failed Exec throws first and
  // leaves the flag as it was.
  dirty_ = true;
}

bool Database::HasTable(const std::string &table) {
  Record params(1);
  // The table name goes in as a parameter, so a quote inside it does not break the SQL.
  params.SetString(1, table);
  return !Select("SELECT `Name` FROM `_Tables` WHERE `Name` = ?", &params).empty();
}

std::vector<std::string> Database::PrimaryKeys(const std::string &table) {
  std::lock_guard lock(mutex_);
  GError *error = nullptr;
  LibmsiRecord *rec = libmsi_database_get_primary_keys(db_, table.c_str(), &error);
  if (!rec)
    Throw(error, "primary keys of " + table);
  std::vector<std::string> keys;
  guint n = libmsi_record_get_field_count(rec);
  for (guint i = 1; i <= n; ++i) {
    gchar *s = libmsi_record_get_string(rec, i);
    keys.emplace_back(s ? s : "");
    g_free(s);
  }
  g_object_unref(rec);
  return keys;
}

std::vector<std::pair<std::string, std::string>> Database::Columns(const std::string &table) {
  // Nothing is executed: names and types come from the compiled query, and a column with no type
  // falls back to "s0".
  Query q(shared_from_this(), "SELECT * FROM `" + table + "`");
  const auto &names = q.ColumnNames();
  const auto &types = q.ColumnTypes();
  std::vector<std::pair<std::string, std::string>> cols;
  for (size_t i = 0; i < names.size(); ++i)
    cols.emplace_back(names[i], i < types.size() ? types[i] : "s0");
  return cols;
}

std::vector<std::string> Database::Tables() {
  std::vector<std::string> names;
  for (const auto &r : Select("SELECT `Name` FROM `_Tables`"))
    names.push_back(r.String(1));
  return names;
}

std::shared_ptr<StreamData> Database::OpenStream(const std::string &name) {
  Record params(1);
  params.SetString(1, name);
  Query q(shared_from_this(), "SELECT `Name`, `Data` FROM `_Streams` WHERE `Name` = ?");
  q.Execute(&params);
  auto r = q.Fetch();
  if (!r)
    return nullptr;
  // Field 2 is Data; a missing name or a Data value that is not a stream gives null.
  if (auto *s = std::get_if<std::shared_ptr<StreamData>>(&r->fields[2].value))
    return *s;
  return nullptr;
}

std::vector<std::string> Database::StreamNames() {
  std::vector<std::string> names;
  for (const auto &r : Select("SELECT `Name` FROM `_Streams`"))
    names.push_back(r.String(1));
  return names;
}

void Database::Commit() {
  std::lock_guard lock(mutex_);
  // Read-only and Patch databases return without committing and keep their dirty flag; after a
  // commit the flag is cleared only on success.
  if (readOnly())
    return;
  GError *error = nullptr;
  if (!libmsi_database_commit(db_, &error))
    Throw(error, "commit of " + path_);
  dirty_ = false;
}

void Database::ApplyTransform(const std::string &hostPath) {
  std::lock_guard lock(mutex_);
  GError *error = nullptr;
  // Every library failure becomes ERROR_INSTALL_TRANSFORM_FAILURE, and the library's own code and
  // message are dropped.
  if (!libmsi_database_apply_transform(db_, hostPath.c_str(), &error)) {
    if (error)
      g_error_free(error);
    throw DbError(ERROR_INSTALL_TRANSFORM_FAILURE, "cannot apply transform " + hostPath);
  }
  dirty_ = true;
}

// ---- SummaryInfo --------------------------------------------------------------

SummaryInfo::SummaryInfo(std::shared_ptr<Database> db, unsigned updateCount)
    : db_(std::move(db)), updateCount_(db_->readOnly() ? 0 : updateCount) {
  // For a read-only database updateCount_ is already 0 here, so writable() is false whatever the
  // caller asked.
  std::lock_guard lock(db_->mutex());
  GError *error = nullptr;
  si_ = libmsi_summary_info_new(db_->raw(), updateCount_, &error);
  if (!si_)
    Throw(error, "summary information");
}

SummaryInfo::~SummaryInfo() {
  if (si_)
    g_object_unref(si_);
}

SummaryInfo::Property SummaryInfo::Get(unsigned id) {
  std::lock_guard lock(db_->mutex());
  Property p;
  GError *error = nullptr;
  auto prop = static_cast<LibmsiProperty>(id);
  LibmsiPropertyType t = libmsi_summary_info_get_property_type(si_, prop, &error);
  // A property whose type cannot be read gives type 0 with zero and empty values.
  if (error) {
    g_error_free(error);
    return p;
  }
  switch (t) {
  case LIBMSI_PROPERTY_TYPE_INT:
    // The codepage is reported as VT_I2 and every other integer as VT_I4; library types not listed
    // give VT_EMPTY.
    p.type = id == PID_CODEPAGE ? VT_I2 : VT_I4;
    p.integer = libmsi_summary_info_get_int(si_, prop, nullptr);
    break;
  case LIBMSI_PROPERTY_TYPE_STRING: {
    p.type = VT_LPSTR;
    const gchar *s = libmsi_summary_info_get_string(si_, prop, nullptr);
    p.text = s ? s : "";
    break;
  }
  case LIBMSI_PROPERTY_TYPE_FILETIME:
    p.type = VT_FILETIME;
    p.filetime = libmsi_summary_info_get_filetime(si_, prop, nullptr);
    break;
  default:
    p.type = VT_EMPTY;
    break;
  }
  return p;
}

void SummaryInfo::SetString(unsigned id, const std::string &value) {
  std::lock_guard lock(db_->mutex());
  GError *error = nullptr;
  if (!libmsi_summary_info_set_string(si_, static_cast<LibmsiProperty>(id), value.c_str(), &error))
    Throw(error, "summary property " + std::to_string(id));
}

void SummaryInfo::SetInteger(unsigned id, int value) {
  std::lock_guard lock(db_->mutex());
  GError *error = nullptr;
  if (!libmsi_summary_info_set_int(si_, static_cast<LibmsiProperty>(id), value, &error))
    Throw(error, "summary property " + std::to_string(id));
}

void SummaryInfo::SetFiletime(unsigned id, uint64_t value) {
  std::lock_guard lock(db_->mutex());
  GError *error = nullptr;
  if (!libmsi_summary_info_set_filetime(si_, static_cast<LibmsiProperty>(id), value, &error))
    Throw(error, "summary property " + std::to_string(id));
}

unsigned SummaryInfo::Count() {
  std::lock_guard lock(db_->mutex());
  GArray *props = libmsi_summary_info_get_properties(si_);
  // The count is the length of the library's property array, or 0 when it returns none.
  unsigned n = props ? props->len : 0;
  if (props)
    g_array_unref(props);
  return n;
}

void SummaryInfo::Persist() {
  std::lock_guard lock(db_->mutex());
  GError *error = nullptr;
  if (!libmsi_summary_info_persist(si_, &error))
    Throw(error, "summary information persist");
  // Marked dirty only after a successful persist, so dirty() then reports the change.
  db_->MarkDirty();
}

// ---- rows -----------------------------------------------------------------------

namespace {
// Returns a 1-based index matching Record field numbers, or 0 when the column is absent.
size_t IndexOf(const std::vector<std::string> &names, const char *column) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == column)
      return i + 1;
  return 0;
}
} // namespace

std::string Row::Str(const char *column) const {
  size_t i = IndexOf(*names, column);
  // A missing column reads like a null field: "" here, MSI_NULL_INTEGER from Int, 0 from IntOrZero
  // and true from Null.
  return i ? record.String(i) : std::string();
}

int Row::Int(const char *column) const {
  size_t i = IndexOf(*names, column);
  return i ? record.Integer(i) : MSI_NULL_INTEGER;
}

int Row::IntOrZero(const char *column) const {
  size_t i = IndexOf(*names, column);
  // Null is tested first because Integer would give MSI_NULL_INTEGER for a null field rather than
  // 0.
  return i && !record.IsNull(i) ? record.Integer(i) : 0;
}

bool Row::Null(const char *column) const {
  size_t i = IndexOf(*names, column);
  return i ? record.IsNull(i) : true;
}

std::vector<Row> ReadTable(Database &db, const std::string &table) {
  std::vector<Row> rows;
  // A missing table gives an empty vector instead of a query error.
  if (!db.HasTable(table))
    return rows;
  Query q(db.shared_from_this(), "SELECT * FROM `" + table + "`");
  q.Execute();
  // Every row shares this one copy of the column names.
  auto names = std::make_shared<const std::vector<std::string>>(q.ColumnNames());
  while (auto r = q.Fetch())
    rows.push_back(Row{names, std::move(*r)});
  return rows;
}

std::string SqlQuote(const std::string &text) {
  return "'" + text + "'";
}

} // namespace msi
