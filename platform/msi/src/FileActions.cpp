// Files and folders: InstallFiles (from cabinets or uncompressed sources),
// RemoveFiles, CreateFolders, RemoveFolders, DuplicateFiles.
#include "Actions.h"
#include "Registration.h"
#include "Session.h"
#include "Util.h"

#include "Win32/Files.h"
#include "Win32/MachineRoot.h"
#include "Win32/Paths.h"

#include <gio/gio.h>
#include <libgcab.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace msi {
namespace {

// Carries out the file and folder actions of an installer session. Each action reads its tables
// from s.db() and the session's file, component and media rows, decides per row from the
// component's install or remove state, and makes every change through s.tx() inside WithRetry, so
// a failure becomes a retry-or-cancel error message. InstallFiles first picks the files whose
// targets need writing and creates their folders. It then walks the media in order, copying loose
// files from the source roots and extracting the rest from each medium's cabinet through libgcab
// into the staging folder. RemoveFiles deletes by RemoveFile masks, then by component, then prunes
// emptied folders deepest first, a pruning that RemoveFolders shares.
constexpr int kFileReadOnly = 0x1;
// File attribute bits; the explicit noncompressed and compressed bits override the package default
// in Compressed.
constexpr int kFileNoncompressed = 0x2000;
constexpr int kFileCompressed = 0x4000;

// Hashes the file with MD5 and writes the 16-byte digest as four signed 32-bit integers, each read
// little-endian from four bytes and followed by ';'. This is the shape FileHashes builds from
// MsiFileHash rows, so the two strings compare directly. Bytes 01 00 00 00 give "1;". A file that
// cannot be opened gives an empty string, which never equals the four-part string of a row.
std::string Md5Parts(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return {};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  }
  unsigned char md[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string parts;
  for (int i = 0; i < 4; ++i) {
    int32_t v = static_cast<int32_t>(
        static_cast<uint32_t>(md[i * 4]) | (static_cast<uint32_t>(md[i * 4 + 1]) << 8) |
        (static_cast<uint32_t>(md[i * 4 + 2]) << 16) | (static_cast<uint32_t>(md[i * 4 + 3]) << 24));
    parts += std::to_string(v) + ";";
  }
  return parts;
}

// Whether a file must be copied over what the target holds now
// (REINSTALLMODE: a = always, p = only when missing, otherwise when missing
// or different from the package's file by size or hash).
bool NeedsCopy(Session &s, const FileRow &f, const fs::path &target,
               const std::map<std::string, std::string> &hashes) {
  // A missing target is always copied, before any component or mode rule is looked at.
  Transaction &tx = s.tx();
  if (!tx.IsFile(target))
    return true;
  const ComponentRow *c = s.Component(f.component);
  // A never-overwrite component keeps its existing key file whatever REINSTALLMODE says.
  if (c && (c->attributes & kCompNeverOverwrite) && c->keyPath == f.key)
    return false;
  std::string mode = s.Get("REINSTALLMODE");
  // With no REINSTALLMODE the default "omus" applies; it has neither 'a' nor 'p', so the size and
  // hash checks below decide.
  if (mode.empty())
    mode = "omus";
  mode = Lower(mode);
  if (mode.find('a') != std::string::npos)
    return true;
  // 'p' alone keeps any existing file, but together with one of o, e, d or c the size and hash
  // checks still run.
  if (mode.find('p') != std::string::npos && mode.find_first_of("oedc") == std::string::npos)
    return false;
  std::error_code ec;
  // A size that differs or cannot be read forces a copy. Equal sizes fall through to the hash, and
  // with no MsiFileHash row the existing file is kept.
  if (fs::file_size(target, ec) != f.size || ec)
    return true;
  auto h = hashes.find(f.key);
  if (h != hashes.end())
    return Md5Parts(target) != h->second;
  return false;
}

// The file's own noncompressed bit is checked first, then its compressed bit; only when neither is
// set does the 2 bit of the session's wordCount decide.
bool Compressed(Session &s, const FileRow &f) {
  if (f.attributes & kFileNoncompressed)
    return false;
  if (f.attributes & kFileCompressed)
    return true;
  return (s.wordCount & 2) != 0;
}

// Sets mode 0444 on a placed file when its attributes ask for it. This is skipped in a dry run,
// where nothing was written, and the chmod result is not checked.
void ReadOnlyIfAsked(const fs::path &target, const FileRow &f, Session &s) {
  if (!(f.attributes & kFileReadOnly) || s.tx().dryRun())
    return;
  ::chmod(target.c_str(), 0444);
}

// A file row paired with its host-side target; file points into s.files, so that map must outlive
// every Placement.
struct Placement {
  const FileRow *file;
  fs::path target;
};

// Sends ActionData with the name in field 1, the size in field 6 and the folder in field 9,
// matching the InstallFiles template, and advances progress by the file's size in bytes. The
// folder keeps its trailing backslash: "C:\App\a.dll" gives "C:\App\". A target with no backslash
// gives an empty folder, because npos plus one wraps to zero.
void ReportFile(Session &s, const FileRow &f, const std::string &target) {
  s.ActionData(
      {f.name, "", "", "", "", std::to_string(f.size), "", "", target.substr(0, target.rfind('\\') + 1)});
  s.ProgressTicks(f.size);
}

// Runs fn; a failing change is reported as the message numbered number, and
// the user may retry it.
template <class Fn> void WithRetry(Session &s, int number, const std::vector<std::string> &args, Fn &&fn) {
  // Only ChangeError is caught; other exceptions pass straight through. The failure text is
  // appended as the last message argument. Any answer other than retry, or a retry after a
  // thousand earlier ones, ends in InstallFailure.
  for (int attempt = 0;; ++attempt) {
    try {
      fn();
      return;
    } catch (const ChangeError &e) {
      std::vector<std::string> a = args;
      a.push_back(e.what());
      int answer = s.ReportError(number, a, MB_RETRYCANCEL);
      if (answer == IDRETRY && attempt < 1000)
        continue;
      throw InstallFailure(e.what());
    }
  }
}

// ---- cabinets ------------------------------------------------------------------------

struct CabinetRun {
  Session *session = nullptr;
  // Files still wanted from this cabinet, keyed by file key; the key is matched against the names
  // stored in the cabinet.
  std::map<std::string, Placement> wanted; // by file key
  // Keys actually met in the cabinet, so that wanted files that never appear can be reported
  // afterwards.
  std::set<std::string> seen;
  fs::path staging;
  // The file the callback last let through, with its staged path. It is placed only when the next
  // callback, or the end of extraction, shows that libgcab has finished writing it.
  std::optional<std::pair<Placement, fs::path>> pending;
  // An exception raised inside the C callback, kept here and rethrown once the cabinet objects are
  // released.
  std::exception_ptr error;
  GCancellable *cancel = nullptr;
  std::string cabinet;
  // Counter for staging names: the first file is staged as "x1", the next as "x2", so names never
  // collide within one run.
  size_t index = 0;
  bool dryRun = false; // the files are listed, not extracted

  // Moves the previously staged file to its target. pending is cleared before placing, so a throw
  // from the size check or the placement cannot make the same file be placed twice.
  void PlacePending() {
    if (!pending)
      return;
    auto [p, staged] = *pending;
    pending.reset();
    std::error_code ec;
    // In a dry run nothing was extracted, so the row's own size is taken and the check always
    // passes.
    uint64_t size = dryRun ? p.file->size : fs::file_size(staged, ec);
    if (ec || size != p.file->size)
      session->Fail(1335, {cabinet});
    const std::string target = session->Windows(p.target);
    ReportFile(*session, *p.file, target);
    WithRetry(*session, 1310, {"", target}, [&] { session->tx().PlaceFile(staged, p.target, size); });
    ReadOnlyIfAsked(p.target, *p.file, *session);
  }

  // libgcab's per-file callback: returning TRUE asks it to extract the file under the name set
  // here, and FALSE skips the file. It first places the file staged by the previous call, then
  // checks the stored size against the row and records this file as pending. An exception cannot
  // cross the C library, so it is stored and the extraction is cancelled.
  static gboolean OnFile(GCabFile *file, gpointer data) {
    auto *run = static_cast<CabinetRun *>(data);
    try {
      run->PlacePending();
      const char *name = gcab_file_get_name(file);
      auto it = name ? run->wanted.find(name) : run->wanted.end();
      if (it == run->wanted.end())
        return FALSE;
      // A size in the cabinet that differs from the File row is reported as a broken cabinet
      // (1335).
      if (gcab_file_get_size(file) != it->second.file->size)
        run->session->Fail(1335, {run->cabinet});
      run->seen.insert(it->first);
      std::string extractName = "x" + std::to_string(++run->index);
      gcab_file_set_extract_name(file, extractName.c_str());
      run->pending = std::make_pair(it->second, run->staging / extractName);
      // A dry run still records the file as seen and pending, so PlacePending and the missing-file
      // check run as usual.
      return run->dryRun ? FALSE : TRUE;
    } catch (...) {
      run->error = std::current_exception();
      g_cancellable_cancel(run->cancel);
      return FALSE;
    }
  }
};

std::vector<fs::path> SourceRoots(Session &s);

// Extracts the wanted files of one medium's cabinet and places each of them. A cabinet name
// starting with '#' names a stream in the package database; any other name is formatted and looked
// up as a file. A cabinet that cannot be opened gives 1311, a failed load or extraction gives
// 1335, and a wanted file absent from the cabinet gives 1334.
void ExtractCabinet(Session &s, const MediaRow &m, std::map<std::string, Placement> wanted) {
  CabinetRun run;
  run.session = &s;
  run.wanted = std::move(wanted);
  run.cabinet = !m.cabinet.empty() && m.cabinet[0] == '#' ? m.cabinet.substr(1) : m.cabinet;
  run.staging = s.tx().StagingDir();
  run.dryRun = s.tx().dryRun();
  GInputStream *input = nullptr;
  std::shared_ptr<StreamData> stream;
  GFile *external = nullptr;
  if (!m.cabinet.empty() && m.cabinet[0] == '#') {
    stream = s.db().OpenStream(m.cabinet.substr(1));
    input = stream ? stream->RewoundInput() : nullptr;
    if (!input)
      s.Fail(1311, {m.cabinet.substr(1)});
  } else {
    // The cabinet beside the package, else in one of the product's sources.
    const auto parts = Split(s.Format(m.cabinet), '\\');
    // Default path when no source root holds the cabinet, so the error then names a path below the
    // package's own folder.
    fs::path path = win32::ResolveCaseInsensitive(s.SourceRoot(), parts);
    for (const auto &root : SourceRoots(s)) {
      fs::path candidate = win32::ResolveCaseInsensitive(root, parts);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        path = candidate;
        break;
      }
    }
    external = g_file_new_for_path(path.c_str());
    input = G_INPUT_STREAM(g_file_read(external, nullptr, nullptr));
    if (!input) {
      g_object_unref(external);
      s.Fail(1311, {s.Windows(path)});
    }
  }
  GCabCabinet *cab = gcab_cabinet_new();
  run.cancel = g_cancellable_new();
  GError *error = nullptr;
  // The GError is only freed; success is judged from ok and run.error after every object has been
  // released.
  bool ok = gcab_cabinet_load(cab, input, nullptr, &error);
  if (ok) {
    GFile *dir = g_file_new_for_path(run.staging.c_str());
    ok = gcab_cabinet_extract(cab, dir, &CabinetRun::OnFile, nullptr, &run, run.cancel, &error);
    g_object_unref(dir);
  }
  if (error)
    g_error_free(error);
  g_object_unref(run.cancel);
  g_object_unref(cab);
  g_object_unref(input);
  if (external)
    g_object_unref(external);
  // A stored callback exception takes priority over the generic 1335 and is rethrown only after
  // all GObjects are released.
  if (run.error)
    std::rethrow_exception(run.error);
  if (!ok)
    s.Fail(1335, {run.cabinet});
  // The last file has no following callback, so it is placed here, once extraction has returned.
  run.PlacePending();
  for (const auto &[key, p] : run.wanted)
    if (!run.seen.count(key))
      s.Fail(1334, {key, run.cabinet});
}

// ---- uncompressed sources -----------------------------------------------------------

// Where sources are looked for: the package's folder, the folders of
// SOURCELIST, and the network sources registered for the product.
std::vector<fs::path> SourceRoots(Session &s) {
  // The package's own folder is always first, so the list is never empty and FindSource can name
  // its expected path below that folder.
  std::vector<fs::path> roots = {s.SourceRoot()};
  // Trims each entry, skips empty ones, maps Windows-style paths to host paths, and silently drops
  // an entry whose mapping throws.
  auto add = [&](const std::string &folder) {
    std::string e = Trim(folder);
    if (e.empty())
      return;
    try {
      roots.push_back(Service::IsWindowsPath(e) ? s.Host(e) : fs::path(e));
    } catch (const std::exception &) {
    }
  };
  for (const auto &extra : Split(s.Get("SOURCELIST"), ';'))
    add(extra);
  // Network sources are the string values under the product's SourceList\Net key in its published
  // Products registration, read from the 64-bit view; values of other types are ignored.
  auto [root, key] = PublishedKey(s.perMachine(), "Products", PackGuid(s.productCode()));
  const std::string net = key + "\\SourceList\\Net";
  for (const auto &name : s.tx().ValueNames(root, net, registry::KEY_WOW64_64KEY))
    if (auto v = s.tx().ReadValue(root, net, name, registry::KEY_WOW64_64KEY); v && v->AsString())
      add(*v->AsString());
  return roots;
}

// The file's source below one of roots (as SourceRoots answers them).
fs::path FindSource(Session &s, const std::vector<fs::path> &roots, const FileRow &f) {
  // Builds the relative path from the source path of the component's directory, dropping the empty
  // pieces left by doubled or trailing backslashes, then adds the file name. Each root is tried
  // with case-insensitive matching.
  const ComponentRow *c = s.Component(f.component);
  std::vector<std::string> parts;
  for (auto &p : Split(s.SourcePath(c->directory), '\\'))
    if (!p.empty())
      parts.push_back(p);
  parts.push_back(f.name);
  for (int attempt = 0;; ++attempt) {
    for (const auto &root : roots) {
      fs::path p = win32::ResolveCaseInsensitive(root, parts);
      std::error_code ec;
      if (fs::is_regular_file(p, ec))
        return p;
    }
    // When no root holds the file, a resolve-source message goes out and error 1308 offers a
    // retry; each retry searches all roots again.
    s.messenger().Send(INSTALLMESSAGE_RESOLVESOURCE, "");
    fs::path expected = roots[0];
    for (const auto &p : parts)
      expected /= p;
    int answer = s.ReportError(1308, {s.Windows(expected)}, MB_RETRYCANCEL);
    if (answer != IDRETRY || attempt >= 1000)
      throw InstallFailure("source file not found: " + expected.string());
  }
}

} // namespace

// ---- actions -----------------------------------------------------------------------

namespace {

// Maps each file key to "p1;p2;p3;p4;", the same format Md5Parts produces.
std::map<std::string, std::string> FileHashes(Session &s) {
  std::map<std::string, std::string> hashes;
  for (const auto &r : ReadTable(s.db(), "MsiFileHash")) {
    std::string parts;
    for (const char *c : {"HashPart1", "HashPart2", "HashPart3", "HashPart4"})
      parts += std::to_string(r.Int(c)) + ";";
    hashes[r.Str("File_")] = parts;
  }
  return hashes;
}

// Lists the files of components being installed whose targets NeedsCopy says must be written,
// sorted by sequence so they can be split across media in order. InstallFilesTicks and
// InstallFilesAction both build their lists here, so the progress total follows the same selection
// rule as the copying.
std::vector<Placement> FilesToInstall(Session &s) {
  std::vector<Placement> out;
  auto hashes = FileHashes(s);
  for (const auto &[key, f] : s.files) {
    const ComponentRow *c = s.Component(f.component);
    if (!c || !s.Installing(*c))
      continue;
    fs::path target = s.Host(s.FileTarget(f));
    if (NeedsCopy(s, f, target, hashes))
      out.push_back({&f, target});
  }
  std::sort(out.begin(), out.end(),
            [](const Placement &a, const Placement &b) { return a.file->sequence < b.file->sequence; });
  return out;
}

} // namespace

// InstallFiles progress is counted in bytes, the same unit ReportFile advances by.
uint64_t InstallFilesTicks(Session &s) {
  uint64_t t = 0;
  for (const auto &p : FilesToInstall(s))
    t += p.file->size;
  return t;
}

void InstallFilesAction(Session &s) {
  s.ActionStart("InstallFiles", "Copying new files", "File: [1],  Directory: [9],  Size: [6]");
  s.messenger().ProgressActionInfo(0);
  auto todo = FilesToInstall(s);
  if (todo.empty())
    return;
  // Folders first, so that every file can go straight to its place.
  std::set<std::string> dirs;
  // Each distinct parent folder is created once, deduplicated by its path string.
  for (const auto &p : todo)
    dirs.insert(p.target.parent_path().string());
  for (const auto &d : dirs)
    WithRetry(s, 1310, {"", s.Windows(d)}, [&] { s.tx().CreateDirectories(d); });
  // By media, in sequence order.
  std::vector<fs::path> sourceRoots; // read once, when the first loose file needs them
  // i carries over from one medium to the next: each medium takes the following files up to its
  // lastSequence, so s.media must be ordered by rising lastSequence. With media ending at 10 and
  // 20, files of sequence 3, 12 and 25 go to the first medium, the second, and none; 25 then fails
  // with 1334 below.
  size_t i = 0;
  for (const auto &m : s.media) {
    std::map<std::string, Placement> fromCabinet;
    std::vector<Placement> loose;
    for (; i < todo.size() && todo[i].file->sequence <= m.lastSequence; ++i) {
      // A compressed file on a medium without a cabinet is copied as a loose file instead.
      if (Compressed(s, *todo[i].file) && !m.cabinet.empty())
        fromCabinet.emplace(todo[i].file->key, todo[i]);
      else
        loose.push_back(todo[i]);
    }
    // The loose files of a medium are copied before its cabinet is extracted.
    for (const auto &p : loose) {
      // SOURCELIST and the registry are read only when a loose file first needs them. The result
      // always holds the package root, so it is never read a second time.
      if (sourceRoots.empty())
        sourceRoots = SourceRoots(s);
      fs::path source = FindSource(s, sourceRoots, *p.file);
      const std::string target = s.Windows(p.target);
      ReportFile(s, *p.file, target);
      WithRetry(s, 1310, {"", target}, [&] { s.tx().CopyFile(source, p.target); });
      ReadOnlyIfAsked(p.target, *p.file, s);
    }
    if (!fromCabinet.empty())
      ExtractCabinet(s, m, std::move(fromCabinet));
  }
  if (i < todo.size())
    s.Fail(1334,
           {todo[i].file->key, "(no media for sequence " + std::to_string(todo[i].file->sequence) + ")"});
}

namespace {

// One RemoveFile row. fileName holds the long form of the name or mask; an empty one makes the row
// a folder entry, which RemoveFoldersAction handles.
struct RemoveFileRow {
  std::string key, component, fileName, dirProperty;
  int mode = 0;
};

std::vector<RemoveFileRow> RemoveFileRows(Session &s) {
  std::vector<RemoveFileRow> rows;
  for (const auto &r : ReadTable(s.db(), "RemoveFile"))
    rows.push_back({r.Str("FileKey"), r.Str("Component_"), LongName(r.Str("FileName")), r.Str("DirProperty"),
                    r.IntOrZero("InstallMode")});
  return rows;
}

// Whether a RemoveFile row applies in this session (1 on install, 2 on removal, 3 both).
bool Applies(Session &s, const RemoveFileRow &r) {
  const ComponentRow *c = s.Component(r.component);
  if (!c)
    return false;
  // Install mode 3 matches in either state, because the two bits are tested separately.
  return ((r.mode & 1) && s.Installing(*c)) || ((r.mode & 2) && s.Removing(*c));
}

// Components shared elsewhere or marked permanent keep their files and folders in component-based
// removal; RemoveFile rows do not consult this check.
bool KeepsResources(const ComponentRow &c) {
  return c.sharedElsewhere || (c.attributes & kCompPermanent);
}

} // namespace

// One item of progress for each file that the component pass of RemoveFilesAction may delete.
uint64_t RemoveFilesTicks(Session &s) {
  uint64_t n = 0;
  for (const auto &[key, f] : s.files)
    if (const ComponentRow *c = s.Component(f.component); c && s.Removing(*c) && !KeepsResources(*c))
      ++n;
  return n * kItemTicks;
}

// Runs in three passes: RemoveFile masks, then the files of removed components, then pruning of
// those components' folders.
void RemoveFilesAction(Session &s) {
  s.ActionStart("RemoveFiles", "Removing files", "File: [1], Directory: [9]");
  s.messenger().ProgressActionInfo(kItemTicks);
  Transaction &tx = s.tx();
  for (const auto &r : RemoveFileRows(s)) {
    if (!Applies(s, r) || r.fileName.empty())
      continue;
    // DirProperty names a property whose value is the folder. Rows whose property is empty, or
    // whose folder is missing, are skipped.
    std::string dir = s.Get(r.dirProperty);
    if (dir.empty())
      continue;
    fs::path host = s.Host(dir);
    if (!tx.IsDirectory(host))
      continue;
    for (const auto &name : tx.List(host)) {
      // Only regular files whose names match the row's wildcard mask are deleted; subfolders are
      // left alone.
      if (!win32::MatchesMask(name, r.fileName) || !tx.IsFile(host / name))
        continue;
      s.ActionData({name, "", "", "", "", "", "", "", dir});
      WithRetry(s, 1310, {"", s.Windows(host / name)}, [&] { tx.DeleteFile(host / name); });
    }
  }
  // The files of removed components, by folder: a folder that holds
  // nothing else goes in one change.
  std::map<std::string, std::vector<const FileRow *>> byFolder;
  for (const auto &[key, f] : s.files) {
    const ComponentRow *c = s.Component(f.component);
    if (!c || !s.Removing(*c) || KeepsResources(*c))
      continue;
    byFolder[s.TargetPath(c->directory)].push_back(&f);
  }
  for (const auto &[folder, list] : byFolder) {
    fs::path host = s.Host(folder);
    bool whole = false;
    // A whole-folder delete needs a folder that is not a system folder, exists, is non-empty, and
    // holds only files whose lowercase names are among the component files. A folder holding a.dll
    // and b.txt while A.DLL and B.TXT are removed qualifies. An extra user.cfg sends it to
    // per-file deletion.
    if (!s.systemFolders().count(Lower(folder)) && tx.IsDirectory(host)) {
      std::set<std::string> ours;
      for (const FileRow *f : list)
        ours.insert(Lower(f->name));
      auto present = tx.List(host);
      whole = !present.empty() && std::all_of(present.begin(), present.end(), [&](const std::string &n) {
        return ours.count(Lower(n)) && tx.IsFile(host / n);
      });
    }
    for (const FileRow *f : list)
      s.ActionData({f->name, "", "", "", "", "", "", "", folder});
    if (whole) {
      WithRetry(s, 1310, {"", folder}, [&] { tx.DeleteFolderOfFiles(host); });
      continue;
    }
    for (const FileRow *f : list) {
      // The folder key from TargetPath is joined to the file name directly, so it is expected to
      // end in a backslash.
      const std::string target = folder + f->name;
      WithRetry(s, 1310, {"", target}, [&] { tx.DeleteFile(s.Host(target)); });
    }
  }
  // The folders of removed components go when the files leave them empty.
  std::set<std::string> dirs;
  for (const auto &[id, c] : s.components)
    if (s.Removing(c) && !KeepsResources(c) && !s.TargetPath(c.directory).empty())
      dirs.insert(s.TargetPath(c.directory));
  // Sorting by descending length puts subfolders before their parents, so a parent is looked at
  // only after its children are gone.
  std::vector<std::string> ordered(dirs.begin(), dirs.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  for (const auto &d : ordered)
    PruneFolders(s, d);
}

// Removes the folder, then each empty ancestor in turn. It stops at the first folder that is a
// system folder or still holds something, or at a drive root of three characters or fewer such as
// "C:\". A folder that is already absent does not stop the climb.
void PruneFolders(Session &s, const std::string &windowsDir) {
  std::string dir = windowsDir;
  if (!dir.empty() && dir.back() != '\\')
    dir += '\\';
  while (dir.size() > 3 && !s.systemFolders().count(Lower(dir))) {
    // A folder already gone (moved away whole) lets its parent be looked at.
    fs::path host = s.Host(dir);
    if (s.tx().IsDirectory(host) && !s.tx().RemoveDirectoryIfEmpty(host))
      return;
    // Drops the trailing backslash, then cuts after the previous one, so "C:\A\B\" becomes
    // "C:\A\".
    dir.pop_back();
    dir = dir.substr(0, dir.rfind('\\') + 1);
  }
}

// Creates the directory of each CreateFolder row whose component is being installed, along with
// any missing intermediate folders; rows whose directory resolves to an empty path are skipped.
void CreateFoldersAction(Session &s) {
  s.ActionStart("CreateFolders", "Creating folders", "Folder: [1]");
  s.messenger().ProgressActionInfo(kItemTicks);
  for (const auto &r : ReadTable(s.db(), "CreateFolder")) {
    const ComponentRow *c = s.Component(r.Str("Component_"));
    if (!c || !s.Installing(*c))
      continue;
    const std::string dir = s.TargetPath(r.Str("Directory_"));
    if (dir.empty())
      continue;
    s.ActionData({dir});
    WithRetry(s, 1310, {"", dir}, [&] { s.tx().CreateDirectories(s.Host(dir)); });
  }
}

// Gathers candidate folders from RemoveFile folder rows (empty file name) that apply, and from the
// CreateFolder rows and component directories of removed components that are not kept. Each
// candidate is pruned deepest first. ActionData is sent only for a folder that exists and is
// empty, though PruneFolders may still remove emptied ancestors of the others.
void RemoveFoldersAction(Session &s) {
  s.ActionStart("RemoveFolders", "Removing folders", "Folder: [1]");
  std::set<std::string> candidates;
  for (const auto &r : RemoveFileRows(s))
    if (Applies(s, r) && r.fileName.empty() && !s.Get(r.dirProperty).empty())
      candidates.insert(s.Get(r.dirProperty));
  for (const auto &r : ReadTable(s.db(), "CreateFolder")) {
    const ComponentRow *c = s.Component(r.Str("Component_"));
    if (c && s.Removing(*c) && !KeepsResources(*c))
      candidates.insert(s.TargetPath(r.Str("Directory_")));
  }
  for (const auto &[id, c] : s.components)
    if (s.Removing(c) && !KeepsResources(c))
      candidates.insert(s.TargetPath(c.directory));
  // Deepest first, so that parents empty out before they are looked at.
  std::vector<std::string> ordered(candidates.begin(), candidates.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  for (const auto &dir : ordered) {
    // Empty TargetPath values can enter the set from CreateFolder rows and components, and are
    // skipped here.
    if (dir.empty())
      continue;
    if (s.tx().IsDirectory(s.Host(dir)) && s.tx().List(s.Host(dir)).empty())
      s.ActionData({dir});
    PruneFolders(s, dir);
  }
}

// Copies or deletes the extra copies listed in DuplicateFile, depending on remove. The copy source
// is the file's installed target. DestFolder names a property that holds the folder; when it is
// null, the component's directory is used. Rows with an unknown component or file, an empty
// folder, or a name that is not a plain file name are skipped.
void DuplicateFilesAction(Session &s, bool remove) {
  if (!s.db().HasTable("DuplicateFile"))
    return;
  s.ActionStart(remove ? "RemoveDuplicateFiles" : "DuplicateFiles",
                remove ? "Removing duplicated files" : "Creating duplicate files",
                "File: [1],  Directory: [9],  Size: [6]");
  for (const auto &r : ReadTable(s.db(), "DuplicateFile")) {
    const ComponentRow *c = s.Component(r.Str("Component_"));
    auto f = s.files.find(r.Str("File_"));
    if (!c || f == s.files.end())
      continue;
    std::string dir = r.Null("DestFolder") ? s.TargetPath(c->directory) : s.Get(r.Str("DestFolder"));
    std::string name = r.Null("DestName") ? f->second.name : LongName(r.Str("DestName"));
    if (dir.empty() || !IsPlainName(name))
      continue;
    if (dir.back() != '\\')
      dir += '\\';
    fs::path target = s.Host(dir + name);
    if (!remove && s.Installing(*c)) {
      s.ActionData({name, "", "", "", "", std::to_string(f->second.size), "", "", dir});
      s.tx().CreateDirectories(target.parent_path());
      fs::path source = s.Host(s.FileTarget(f->second));
      WithRetry(s, 1310, {"", dir + name}, [&] { s.tx().CopyFile(source, target); });
    } else if (remove && s.Removing(*c) && !KeepsResources(*c)) {
      s.ActionData({name, "", "", "", "", "", "", "", dir});
      WithRetry(s, 1310, {"", dir + name}, [&] { s.tx().DeleteFile(target); });
    }
  }
}

} // namespace msi
