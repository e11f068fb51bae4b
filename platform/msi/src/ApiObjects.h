// The objects behind database, view, record and summary handles.
#pragma once

#include "Database.h"
#include "Handles.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace msi {

class Session;

struct DatabaseObject : HandleObject {
  std::shared_ptr<Database> db;
};

struct RecordObject : HandleObject {
  std::mutex mutex;
  Record record;
  // Where a fetched record came from, for MsiViewModify.
  std::string table;
  std::vector<std::string> keyNames;
  std::vector<Field> keyValues;
  const void *view = nullptr;
};

struct ViewObject : HandleObject {
  std::mutex mutex;
  std::shared_ptr<Database> db;
  std::string sql;
  std::unique_ptr<Query> query;
  // A SELECT over one table: the table, its key columns and the selected
  // columns (the query then selects the key columns first).
  std::string table;
  std::vector<std::string> keyNames;
  std::vector<std::string> columns;
  size_t hiddenKeys = 0;
  bool executed = false;
};

struct SummaryObject : HandleObject {
  std::shared_ptr<SummaryInfo> info;
  bool ownsDatabase = false; // opened by path: Persist also commits the file
};

struct SessionObject : HandleObject {
  std::shared_ptr<Session> session;
};

// Shape of "SELECT [DISTINCT] columns FROM table [WHERE ...]": empty
// table when the query is not a single-table SELECT.
struct SelectShape {
  bool distinct = false;
  bool star = false;
  std::vector<std::string> columns;
  std::string table;
  std::string rest; // the text after the table name
};
SelectShape ParseSelect(const std::string &sql);

} // namespace msi
