/*
 * Makes and applies patches in this installer's own format. CreatePatch compares an old and a new
 * package of the same product and writes a database holding only new or differing rows, an
 * embedded cabinet of the changed files with a Media row pointing at it, and a PatchMetadata table
 * with the format tag and the new package code. ReadPatchInfo checks that format and reads the
 * target product codes, patch code and name. BuildPatchedPackage copies the base package, lays the
 * patch's rows and streams over it by primary key and stamps the new package code.
 */
#include "Patch.h"

#include "Database.h"
#include "Msi/Msi.h"
#include "Util.h"

#include "Win32/Paths.h"

#include <gio/gio.h>
#include <libgcab.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace msi {
namespace {

// Written to PatchMetadata by CreatePatch; ReadPatchInfo rejects any other PatchFormat.
const char *kFormat = "msiservice-rows-1";

// Every rejection of a patch file leaves through this one error code.
[[noreturn]] void Invalid(const std::string &why) {
  throw DbError(ERROR_PATCH_PACKAGE_INVALID, why);
}

// "s72" -> "CHAR(72) NOT NULL", "L0" -> "LONGCHAR LOCALIZABLE", ...
std::string ColumnSql(const std::string &name, const std::string &type) {
  // An empty type becomes a nullable zero-length CHAR.
  if (type.empty())
    return "`" + name + "` CHAR(0)";
  const char kind = static_cast<char>(std::tolower(type[0]));
  // An upper-case letter marks a nullable column and the digits give the size, e.g. "I2" is a
  // nullable SHORT, "i4" a LONG NOT NULL and "s0" a LONGCHAR NOT NULL.
  const bool nullable = std::isupper(static_cast<unsigned char>(type[0]));
  const int size = std::atoi(type.c_str() + 1);
  std::string sql = "`" + name + "` ";
  switch (kind) {
  case 's':
  case 'l':
    sql += size ? "CHAR(" + std::to_string(size) + ")" : "LONGCHAR";
    break;
  case 'i':
    sql += size == 2 ? "SHORT" : "LONG";
    break;
  case 'v':
    sql += "OBJECT";
    break;
  default:
    sql += "CHAR(0)";
  }
  if (!nullable)
    sql += " NOT NULL";
  // Only 'l' columns are localizable.
  if (kind == 'l')
    sql += " LOCALIZABLE";
  return sql;
}

// Rebuilds a schema from another database's types and key order, e.g. A s72 and B I2 keyed on A
// give CREATE TABLE `T` (`A` CHAR(72) NOT NULL, `B` SHORT PRIMARY KEY `A`).
void CreateTableLike(Database &from, Database &to, const std::string &table) {
  auto cols = from.Columns(table);
  auto keys = from.PrimaryKeys(table);
  std::string sql = "CREATE TABLE `" + table + "` (";
  for (size_t i = 0; i < cols.size(); ++i)
    sql += (i ? ", " : "") + ColumnSql(cols[i].first, cols[i].second);
  sql += " PRIMARY KEY ";
  for (size_t i = 0; i < keys.size(); ++i)
    sql += (i ? ", `" : "`") + keys[i] + "`";
  sql += ")";
  to.Exec(sql);
}

std::string FieldText(const Field &f) {
  // Streams compare by their bytes, and null gets a control-character marker so a null and an
  // empty string compare as different.
  if (auto *s = std::get_if<std::shared_ptr<StreamData>>(&f.value)) {
    const auto &b = (*s)->Bytes();
    return "stream:" + std::string(b.begin(), b.end());
  }
  if (f.IsNull())
    return "\x01null";
  return f.AsString();
}

std::string KeyOf(const Record &r, const std::vector<size_t> &keyColumns) {
  // Each value ends in the 0x1F separator, so keys ("a","bc") and ("ab","c") stay distinct.
  std::string k;
  for (size_t c : keyColumns)
    k += r.String(c) + "\x1F";
  return k;
}

struct TableRows {
  std::vector<std::string> columns;
  // Record field numbers in primary key order, usable directly with At and String.
  std::vector<size_t> keyColumns; // 1-based
  std::vector<Record> rows;
};

TableRows Load(Database &db, const std::string &table) {
  TableRows t;
  auto cols = db.Columns(table);
  for (const auto &c : cols)
    t.columns.push_back(c.first);
  for (const auto &k : db.PrimaryKeys(table))
    for (size_t i = 0; i < t.columns.size(); ++i)
      if (t.columns[i] == k)
        t.keyColumns.push_back(i + 1);
  t.rows = db.Select("SELECT * FROM `" + table + "`");
  return t;
}

void Insert(Database &db, const std::string &table, const std::vector<std::string> &columns,
            const Record &row) {
  std::string sql = "INSERT INTO `" + table + "` (";
  std::string marks;
  Record params(columns.size());
  size_t n = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Null fields are left out so the column takes null, and kept fields are renumbered from 1 to
    // match the ? marks, e.g. A, B, C with B null give (`A`, `C`) VALUES (?, ?) with A in field 1
    // and C in field 2.
    if (row.At(i + 1).IsNull() && !std::holds_alternative<int>(row.At(i + 1).value))
      continue; // null stays null
    sql += (n ? ", `" : "`") + columns[i] + "`";
    marks += n ? ", ?" : "?";
    params.fields[++n] = row.At(i + 1);
  }
  // Drops the unused trailing slots so the record holds exactly n parameters.
  params.fields.resize(n + 1);
  sql += ") VALUES (" + marks + ")";
  db.Exec(sql, &params);
}

void DeleteByKey(Database &db, const std::string &table, const TableRows &t, const Record &row) {
  // Matches every key column of t with the row's values; a row absent from the table deletes
  // nothing.
  std::string sql = "DELETE FROM `" + table + "` WHERE ";
  Record params(t.keyColumns.size());
  for (size_t i = 0; i < t.keyColumns.size(); ++i) {
    sql += (i ? " AND `" : "`") + t.columns[t.keyColumns[i] - 1] + "` = ?";
    params.fields[i + 1] = row.At(t.keyColumns[i]);
  }
  db.Exec(sql, &params);
}

bool IsSystemStream(const std::string &name) {
  // Empty names, names starting with a control character, and the summary and signature streams
  // are never copied between packages.
  return name.empty() || static_cast<unsigned char>(name[0]) < 0x20 || name == "SummaryInformation" ||
         name == "DigitalSignature" || name == "MsiDigitalSignatureEx";
}

// ---- files of a package --------------------------------------------------------------

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp replaces the X's with a unique name and creates the folder; the destructor removes
    // it with its contents, ignoring errors, also when unwinding from an exception.
    char tmpl[] = "/tmp/msiservice-patch-XXXXXX";
    if (!::mkdtemp(tmpl))
      throw DbError(ERROR_FUNCTION_FAILED, "cannot make a temporary folder");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of a package by file key: extracted from its cabinets into dir,
// or found in the source tree beside it.
std::map<std::string, fs::path> PackageFiles(Database &db, const fs::path &packageDir,
                                             const fs::path &sourceDir, const fs::path &dir) {
  std::map<std::string, fs::path> out;
  for (const auto &m : ReadTable(db, "Media")) {
    std::string cabinet = m.Str("Cabinet");
    if (cabinet.empty())
      continue;
    GInputStream *input = nullptr;
    std::shared_ptr<StreamData> stream;
    // '#' names a stream inside the package, anything else a backslash path beside the package
    // matched case-insensitively; a cabinet that cannot be opened is skipped.
    if (cabinet[0] == '#') {
      stream = db.OpenStream(cabinet.substr(1));
      input = stream ? stream->RewoundInput() : nullptr;
      if (!input)
        continue;
    } else {
      fs::path p = win32::ResolveCaseInsensitive(packageDir, Split(cabinet, '\\'));
      GFile *f = g_file_new_for_path(p.c_str());
      input = G_INPUT_STREAM(g_file_read(f, nullptr, nullptr));
      g_object_unref(f);
      if (!input)
        continue;
    }
    // Each disk extracts into its own folder, e.g. DiskId 2 into dir/cab2.
    fs::path target = dir / ("cab" + std::to_string(m.Int("DiskId")));
    fs::create_directories(target);
    GCabCabinet *cab = gcab_cabinet_new();
    GFile *folder = g_file_new_for_path(target.c_str());
    if (gcab_cabinet_load(cab, input, nullptr, nullptr))
      gcab_cabinet_extract(cab, folder, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_object_unref(folder);
    g_object_unref(cab);
    g_object_unref(input);
    // Extracted file names become the map's keys; a later disk with the same name overwrites an
    // earlier entry.
    for (auto it = fs::directory_iterator(target); it != fs::directory_iterator(); ++it)
      out[it->path().filename().string()] = it->path();
  }
  // Uncompressed files (not found in a cabinet) from the source tree.
  std::map<std::string, std::pair<std::string, std::string>> dirs; // id -> parent, source name
  for (const auto &r : ReadTable(db, "Directory")) {
    std::string def = r.Str("DefaultDir");
    // For a "target:source" DefaultDir only the part after the colon names the source folder.
    size_t colon = def.find(':');
    dirs[r.Str("Directory")] = {r.Str("Directory_Parent"),
                                LongName(colon == std::string::npos ? def : def.substr(colon + 1))};
  }
  std::function<std::vector<std::string>(const std::string &, int)> sourcePath = [&](const std::string &id,
                                                                                     int depth) {
    std::vector<std::string> parts;
    auto it = dirs.find(id);
    // A missing id, a root (empty or self parent) or depth over 64 adds no folders, which also
    // ends loops in the parent chain; "." adds none of its own. E.g. App under a root yields
    // {"App"}, so a.txt resolves to sourceDir/App/a.txt.
    if (it == dirs.end() || depth > 64 || it->second.first.empty() || it->second.first == id)
      return parts;
    parts = sourcePath(it->second.first, depth + 1);
    if (it->second.second != ".")
      parts.push_back(it->second.second);
    return parts;
  };
  std::map<std::string, std::string> componentDir;
  for (const auto &r : ReadTable(db, "Component"))
    componentDir[r.Str("Component")] = r.Str("Directory_");
  for (const auto &r : ReadTable(db, "File")) {
    const std::string key = r.Str("File");
    // Cabinet copies win over the source tree; a file found in neither is left out of the map.
    if (out.count(key))
      continue;
    auto parts = sourcePath(componentDir[r.Str("Component_")], 0);
    parts.push_back(LongName(r.Str("FileName")));
    fs::path p = win32::ResolveCaseInsensitive(sourceDir, parts);
    std::error_code ec;
    if (fs::is_regular_file(p, ec))
      out[key] = p;
  }
  return out;
}

} // namespace

PatchInfo ReadPatchInfo(const fs::path &patch) {
  std::shared_ptr<Database> db;
  try {
    // A package that cannot be opened is reported as an invalid patch.
    db = Database::Open(patch.string(), Database::Mode::ReadOnly);
  } catch (const DbError &e) {
    Invalid(e.what());
  }
  PatchInfo info;
  SummaryInfo si(db, 0);
  // Only semicolon-separated entries that are GUIDs are kept, upper-cased.
  for (auto &t : Split(si.Get(PID_TEMPLATE).text, ';'))
    if (IsGuid(Trim(t)))
      info.targets.push_back(Upper(Trim(t)));
  std::string rev = si.Get(PID_REVNUMBER).text;
  // The first 38 characters, the length of a braced GUID.
  info.patchCode = Upper(rev.substr(0, 38));
  info.displayName = si.Get(PID_SUBJECT).text;
  std::string format;
  for (const auto &r : ReadTable(*db, "PatchMetadata")) {
    if (r.Str("Property") == "PatchFormat")
      format = r.Str("Value");
    else if (r.Str("Property") == "NewPackageCode")
      info.newPackageCode = Upper(r.Str("Value"));
    else if (r.Str("Property") == "DisplayName" && info.displayName.empty())
      info.displayName = r.Str("Value");
  }
  // A patch needs this format tag, at least one target and a GUID patch code.
  if (format != kFormat || info.targets.empty() || !IsGuid(info.patchCode))
    Invalid("not a patch of this installer's format: " + patch.string());
  return info;
}

void BuildPatchedPackage(const fs::path &base, const fs::path &patch, const fs::path &out) {
  // The patch is checked before the copy, so an invalid patch never touches out.
  PatchInfo info = ReadPatchInfo(patch);
  std::error_code ec;
  fs::copy_file(base, out, fs::copy_options::overwrite_existing, ec);
  if (ec)
    throw DbError(ERROR_FUNCTION_FAILED, "cannot copy " + base.string() + ": " + ec.message());
  auto target = Database::Open(out.string(), Database::Mode::Direct);
  auto source = Database::Open(patch.string(), Database::Mode::ReadOnly);
  for (const auto &table : source->Tables()) {
    // System tables starting with '_' and the metadata table are skipped; streams follow below.
    if (table.empty() || table[0] == '_' || table == "PatchMetadata")
      continue;
    if (!target->HasTable(table))
      CreateTableLike(*source, *target, table);
    TableRows rows = Load(*source, table);
    TableRows existing;
    existing.columns = rows.columns;
    // Counts how many of the target's key columns appear among the patch's columns; a count unlike
    // the patch's own key count rejects the patch.
    for (const auto &k : target->PrimaryKeys(table))
      for (size_t i = 0; i < rows.columns.size(); ++i)
        if (rows.columns[i] == k)
          existing.keyColumns.push_back(i + 1);
    if (existing.keyColumns.size() != rows.keyColumns.size())
      Invalid("the patch's table " + table + " does not fit the package");
    for (const auto &row : rows.rows) {
      // Delete then insert replaces a row with the same key or adds a new one; base rows the patch
      // does not list stay.
      DeleteByKey(*target, table, rows, row);
      Insert(*target, table, rows.columns, row);
    }
  }
  for (const auto &name : source->StreamNames()) {
    if (IsSystemStream(name))
      continue;
    auto stream = source->OpenStream(name);
    if (!stream)
      continue;
    Record params(2);
    params.SetString(1, name);
    params.fields[2].value = std::make_shared<StreamData>(stream->Bytes());
    Record key(1);
    key.SetString(1, name);
    // A stream of the same name is deleted first so the patch's copy replaces it.
    if (!target->Select("SELECT `Name` FROM `_Streams` WHERE `Name` = ?", &key).empty())
      target->Exec("DELETE FROM `_Streams` WHERE `Name` = ?", &key);
    target->Exec("INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", &params);
  }
  {
    SummaryInfo si(target, 5);
    // Uses the patch's NewPackageCode, or a fresh GUID when that is not a GUID.
    si.SetString(PID_REVNUMBER, IsGuid(info.newPackageCode) ? info.newPackageCode : NewGuid());
    si.Persist();
  }
  target->Commit();
}

void CreatePatch(const fs::path &oldPackage, const fs::path &newPackage, const fs::path &newSourceDir,
                 const fs::path &out) {
  auto older = Database::Open(oldPackage.string(), Database::Mode::ReadOnly);
  auto newer = Database::Open(newPackage.string(), Database::Mode::ReadOnly);
  std::error_code ec;
  // Removing out first lets CreateDirect start from an empty database.
  fs::remove(out, ec);
  auto patch = Database::Open(out.string(), Database::Mode::CreateDirect);

  auto property = [](Database &db, const char *name) {
    Record p(1);
    p.SetString(1, name);
    auto rows = db.Select("SELECT `Value` FROM `Property` WHERE `Property` = ?", &p);
    // An absent property reads as "".
    return rows.empty() ? std::string() : rows[0].String(1);
  };
  const std::string productCode = Upper(property(*older, "ProductCode"));
  // The old code must be a GUID and match the new one case-insensitively.
  if (!IsGuid(productCode) || !IEquals(productCode, property(*newer, "ProductCode")))
    throw DbError(ERROR_INVALID_PARAMETER, "both packages must have the same product code");

  // New and changed files, by content.
  TempFolder temp;
  fs::create_directories(temp.path / "old");
  fs::create_directories(temp.path / "new");
  // Old files come from the old package's folder only; new ones may come from a separate source
  // tree.
  auto oldFiles = PackageFiles(*older, oldPackage.parent_path(), oldPackage.parent_path(), temp.path / "old");
  auto newFiles =
      PackageFiles(*newer, newPackage.parent_path(),
                   newSourceDir.empty() ? newPackage.parent_path() : newSourceDir, temp.path / "new");
  TableRows oldFileRows = Load(*older, "File");
  std::map<std::string, Record> oldByKey;
  int lastSequence = 0;
  for (const auto &r : oldFileRows.rows) {
    oldByKey[r.String(1)] = r;
    // Field 8 of a File row is taken as its sequence; new sequences start after the highest of
    // these and of every Media LastSequence, and the new disk after the highest DiskId.
    lastSequence = std::max(lastSequence, r.Integer(8));
  }
  int lastDisk = 0;
  for (const auto &m : ReadTable(*older, "Media")) {
    lastDisk = std::max(lastDisk, m.Int("DiskId"));
    lastSequence = std::max(lastSequence, m.Int("LastSequence"));
  }

  std::set<std::string> changedFiles;
  TableRows newFileRows = Load(*newer, "File");
  // Every new file must be found; it counts as changed when the old package lacks it or its bytes
  // differ.
  for (const auto &r : newFileRows.rows) {
    const std::string key = r.String(1);
    auto nf = newFiles.find(key);
    if (nf == newFiles.end())
      throw DbError(ERROR_FILE_NOT_FOUND, "the new package's file " + key + " was not found");
    auto of = oldFiles.find(key);
    if (of == oldFiles.end() || ReadFile(of->second) != ReadFile(nf->second))
      changedFiles.insert(key);
  }

  for (const auto &table : newer->Tables()) {
    // Media is written only together with the patch cabinet.
    if (table.empty() || table[0] == '_' || table == "Media")
      continue;
    TableRows rows = Load(*newer, table);
    // File rows are compared without their sequence numbers, which move
    // when files are added; a changed file is found by its content.
    size_t ignored = 0;
    if (table == "File")
      for (size_t i = 0; i < rows.columns.size(); ++i)
        if (rows.columns[i] == "Sequence")
          ignored = i + 1;
    // Every field but the ignored Sequence, each ended by 0x1E.
    auto text = [&](const Record &r) {
      std::string all;
      for (size_t i = 1; i <= r.Count(); ++i)
        if (i != ignored)
          all += FieldText(r.At(i)) + "\x1E";
      return all;
    };
    std::map<std::string, std::string> oldRows;
    if (older->HasTable(table)) {
      TableRows o = Load(*older, table);
      for (const auto &r : o.rows)
        oldRows[KeyOf(r, rows.keyColumns)] = text(r);
    }
    std::vector<Record> changed;
    for (auto row : rows.rows) {
      std::string all = text(row);
      auto it = oldRows.find(KeyOf(row, rows.keyColumns));
      bool differs = it == oldRows.end() || it->second != all;
      // A File row whose content changed goes in even when its fields are equal.
      if (table == "File" && changedFiles.count(row.String(1)))
        differs = true;
      if (!differs)
        continue;
      if (table == "File") {
        // The new file comes from the patch's cabinet.
        row.SetInteger(8, 0); // numbered below
        int attributes = row.IsNull(7) ? 0 : row.Integer(7);
        // Clears 0x2000 and sets 0x4000, e.g. 0x2001 becomes 0x4001 and null becomes 0x4000; a
        // file whose row changed but not its bytes still goes into the cabinet.
        row.SetInteger(7, (attributes & ~0x2000) | 0x4000);
        if (!changedFiles.count(row.String(1)))
          changedFiles.insert(row.String(1));
      }
      changed.push_back(std::move(row));
    }
    if (changed.empty())
      continue;
    // A table reaches the patch only when it has changed rows.
    CreateTableLike(*newer, *patch, table);
    if (table == "File") {
      // Key order equals the cabinet's order, since changedFiles is a std::set of the same keys;
      // with lastSequence 12, files a and b get 13 and 14.
      std::sort(changed.begin(), changed.end(),
                [](const Record &a, const Record &b) { return a.String(1) < b.String(1); });
      int seq = lastSequence;
      for (auto &row : changed)
        row.SetInteger(8, ++seq);
    }
    for (const auto &row : changed)
      Insert(*patch, table, rows.columns, row);
  }

  if (!changedFiles.empty()) {
    // The cabinet with the new files, named by file key.
    GCabCabinet *cab = gcab_cabinet_new();
    GCabFolder *folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
    std::vector<std::string> keys(changedFiles.begin(), changedFiles.end());
    for (const auto &key : keys) {
      GFile *f = g_file_new_for_path(newFiles[key].c_str());
      // Entries are named by file key, which is how PackageFiles maps extracted files back to
      // keys.
      GCabFile *cf = gcab_file_new_with_file(key.c_str(), f);
      gcab_folder_add_file(folder, cf, FALSE, nullptr, nullptr);
      g_object_unref(cf);
      g_object_unref(f);
    }
    gcab_cabinet_add_folder(cab, folder, nullptr);
    fs::path cabPath = temp.path / "PATCH.cab";
    GFile *outFile = g_file_new_for_path(cabPath.c_str());
    GFileOutputStream *os = g_file_replace(outFile, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr);
    // The cabinet is written to the temporary folder, then read back whole into the PATCH.cab
    // stream.
    bool ok = os && gcab_cabinet_write_simple(cab, G_OUTPUT_STREAM(os), nullptr, nullptr, nullptr, nullptr);
    if (os) {
      g_output_stream_close(G_OUTPUT_STREAM(os), nullptr, nullptr);
      g_object_unref(os);
    }
    g_object_unref(outFile);
    g_object_unref(folder);
    g_object_unref(cab);
    if (!ok)
      throw DbError(ERROR_FUNCTION_FAILED, "cannot write the patch cabinet");
    std::string bytes = ReadFile(cabPath);
    Record params(2);
    params.SetString(1, "PATCH.cab");
    params.fields[2].value = std::make_shared<StreamData>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    patch->Exec("INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", &params);
    CreateTableLike(*newer, *patch, "Media");
    TableRows media = Load(*newer, "Media");
    // Only DiskId, LastSequence and Cabinet are set and Insert omits the null rest; with lastDisk
    // 1, lastSequence 12 and two files the row is 2, 14, "#PATCH.cab".
    Record row(media.columns.size());
    for (size_t i = 0; i < media.columns.size(); ++i) {
      if (media.columns[i] == "DiskId")
        row.SetInteger(i + 1, lastDisk + 1);
      else if (media.columns[i] == "LastSequence")
        row.SetInteger(i + 1, lastSequence + static_cast<int>(changedFiles.size()));
      else if (media.columns[i] == "Cabinet")
        row.SetString(i + 1, "#PATCH.cab");
    }
    Insert(*patch, "Media", media.columns, row);
  }

  const std::string name =
      "Patch of " + property(*newer, "ProductName") + " to " + property(*newer, "ProductVersion");
  patch->Exec(
      "CREATE TABLE `PatchMetadata` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR PRIMARY KEY `Property`)");
  std::string oldPackageCode, newPackageCode;
  {
    SummaryInfo o(older, 0), n(newer, 0);
    oldPackageCode = o.Get(PID_REVNUMBER).text.substr(0, 38);
    newPackageCode = n.Get(PID_REVNUMBER).text.substr(0, 38);
  }
  // A fresh GUID replaces a new package code that is not a GUID or equals the old one, so the
  // patched package does not keep its target's code.
  if (!IsGuid(newPackageCode) || IEquals(newPackageCode, oldPackageCode))
    newPackageCode = NewGuid();
  for (auto [k, v] : {std::pair<std::string, std::string>{"PatchFormat", kFormat},
                      {"DisplayName", name},
                      {"TargetProductVersion", property(*older, "ProductVersion")},
                      {"TargetPackageCode", oldPackageCode},
                      {"NewPackageCode", newPackageCode}}) {
    Record p(2);
    p.SetString(1, k);
    p.SetString(2, v);
    patch->Exec("INSERT INTO `PatchMetadata` (`Property`, `Value`) VALUES (?, ?)", &p);
  }
  {
    SummaryInfo si(patch, 20);
    si.SetString(PID_TITLE, "Patch");
    si.SetString(PID_SUBJECT, name);
    si.SetString(PID_AUTHOR, property(*newer, "Manufacturer"));
    // ReadPatchInfo reads the template as the target list and the revision number as the patch
    // code.
    si.SetString(PID_TEMPLATE, productCode);
    si.SetString(PID_REVNUMBER, NewGuid());
    si.SetInteger(PID_PAGECOUNT, 200);
    si.SetInteger(PID_WORDCOUNT, 2);
    si.Persist();
  }
  patch->Commit();
}

} // namespace msi
