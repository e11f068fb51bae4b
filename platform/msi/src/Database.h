// Installer databases on libmsi: open, query with the installer's SQL,
// change, commit; summary information; records as the API hands them out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

typedef struct _LibmsiDatabase LibmsiDatabase;
typedef struct _LibmsiQuery LibmsiQuery;
typedef struct _LibmsiRecord LibmsiRecord;
typedef struct _LibmsiSummaryInfo LibmsiSummaryInfo;
typedef struct _GInputStream GInputStream;

namespace msi {

// A failure of the database library with the installer's result code.
class DbError : public std::runtime_error {
public:
  DbError(unsigned int code, const std::string &what) : std::runtime_error(what), code_(code) {}
  unsigned int code() const { return code_; }

private:
  unsigned int code_;
};

// A stream field: read lazily from the database, or bytes set by the caller.
class StreamData {
public:
  explicit StreamData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), loaded_(true) {}
  // Takes a reference of the input stream.
  explicit StreamData(GInputStream *in);
  ~StreamData();
  StreamData(const StreamData &) = delete;
  StreamData &operator=(const StreamData &) = delete;
  // Reads up to size bytes from the current position.
  size_t Read(uint8_t *out, size_t size);
  // Every byte (from the start).
  const std::vector<uint8_t> &Bytes();
  // A new reference of the input stream, rewound to its start (the caller
  // unrefs it); null when the data is not read from a stream.
  GInputStream *RewoundInput();

private:
  GInputStream *in_ = nullptr;
  std::vector<uint8_t> bytes_;
  bool loaded_ = false;
  size_t position_ = 0;
};

struct Field {
  std::variant<std::monostate, int, std::string, std::shared_ptr<StreamData>> value;

  bool IsNull() const;
  std::string AsString() const; // integers in decimal; null and streams ""
  int AsInteger() const;        // MSI_NULL_INTEGER when null or not a number
};

// Fields 0 (the format template) .. count.
struct Record {
  std::vector<Field> fields;
  explicit Record(size_t count = 0) : fields(count + 1) {}
  size_t Count() const { return fields.size() - 1; }
  const Field &At(size_t i) const;
  std::string String(size_t i) const { return At(i).AsString(); }
  int Integer(size_t i) const { return At(i).AsInteger(); }
  bool IsNull(size_t i) const { return At(i).IsNull(); }
  void SetString(size_t i, std::string s);
  void SetInteger(size_t i, int v);
  void SetNull(size_t i);
};

class Database;

// One executed query. Not thread-safe on its own; the database lock is taken
// for each call into the library.
class Query {
public:
  Query(std::shared_ptr<Database> db, const std::string &sql);
  ~Query();
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;

  void Execute(const Record *params = nullptr);
  std::optional<Record> Fetch();
  void Close();
  const std::vector<std::string> &ColumnNames();
  const std::vector<std::string> &ColumnTypes(); // "s72", "I2", "v0", ...

private:
  void LoadColumns();
  std::shared_ptr<Database> db_;
  LibmsiQuery *query_ = nullptr;
  std::vector<std::string> names_, types_;
  bool columnsLoaded_ = false;
};

class Database : public std::enable_shared_from_this<Database> {
public:
  enum class Mode { ReadOnly, Transact, Direct, Create, CreateDirect, Patch };

  // hostPath: the file; persistPath: where Commit writes (empty: the file
  // itself). Throws DbError (ERROR_OPEN_FAILED, ERROR_INSTALL_PACKAGE_INVALID, ...).
  static std::shared_ptr<Database> Open(const std::string &hostPath, Mode mode,
                                        const std::string &persistPath = {});
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  LibmsiDatabase *raw() const { return db_; }
  std::recursive_mutex &mutex() { return mutex_; }
  const std::string &path() const { return path_; }
  Mode mode() const { return mode_; }
  bool readOnly() const { return mode_ == Mode::ReadOnly || mode_ == Mode::Patch; }

  // Every row of a query (each record with the query's fields).
  std::vector<Record> Select(const std::string &sql, const Record *params = nullptr);
  void Exec(const std::string &sql, const Record *params = nullptr);
  bool HasTable(const std::string &table);
  std::vector<std::string> PrimaryKeys(const std::string &table);
  // Column names and types of a table, in order.
  std::vector<std::pair<std::string, std::string>> Columns(const std::string &table);
  std::vector<std::string> Tables();
  // A stream of the _Streams table; null when missing.
  std::shared_ptr<StreamData> OpenStream(const std::string &name);
  std::vector<std::string> StreamNames();
  void Commit();
  void ApplyTransform(const std::string &hostPath);
  // Set when the database was changed through the API since the last commit.
  void MarkDirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }

private:
  Database() = default;
  LibmsiDatabase *db_ = nullptr;
  std::recursive_mutex mutex_;
  std::string path_;
  Mode mode_ = Mode::ReadOnly;
  bool dirty_ = false;
};

// Summary information of a database (or of a file opened for it alone).
class SummaryInfo {
public:
  // updateCount 0: read-only.
  SummaryInfo(std::shared_ptr<Database> db, unsigned updateCount);
  ~SummaryInfo();
  SummaryInfo(const SummaryInfo &) = delete;
  SummaryInfo &operator=(const SummaryInfo &) = delete;

  struct Property {
    unsigned type = 0; // VT_*
    int integer = 0;
    uint64_t filetime = 0;
    std::string text;
  };
  Property Get(unsigned id);
  void SetString(unsigned id, const std::string &value);
  void SetInteger(unsigned id, int value);
  void SetFiletime(unsigned id, uint64_t value);
  unsigned Count();
  void Persist();
  bool writable() const { return updateCount_ > 0; }
  std::shared_ptr<Database> database() const { return db_; }

private:
  std::shared_ptr<Database> db_;
  LibmsiSummaryInfo *si_ = nullptr;
  unsigned updateCount_ = 0;
};

// Row access by column name for the tables the installer reads.
struct Row {
  std::shared_ptr<const std::vector<std::string>> names;
  Record record;
  std::string Str(const char *column) const;
  int Int(const char *column) const;       // MSI_NULL_INTEGER when null
  int IntOrZero(const char *column) const; // 0 when null
  bool Null(const char *column) const;
};
// Every row of a table; empty when the table does not exist.
std::vector<Row> ReadTable(Database &db, const std::string &table);

// Quotes a text for the installer's SQL ('...' with no escapes: a quote
// inside cannot be written, so such texts go through record parameters).
std::string SqlQuote(const std::string &text);

} // namespace msi
