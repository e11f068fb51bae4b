/*
 * Moves, copies and extracts installation media on worker threads while the engine waits, reports
 * progress and can stop them. ExtractMedia unpacks an archive into a temporary folder, moves the
 * files the script lists for that block to their target folders, then moves what remains of the
 * block's folder under the target; CopyMedia places the files of an "offline" and a "mergemod"
 * folder under a destination. Each worker writes its outcome into a TShared under its lock, and
 * the caller reads it only when WaitForWorker reports the worker was neither given up nor
 * terminated. Windows paths are mapped to host paths through the machine root before any file
 * system call.
 */
#include "Media/MediaWorkers.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "Media/Archive.h"
#include "Setuphost/Names.h"
#include "Setuphost/Run.h"
#include "Win32/MachineRoot.h"

namespace setuphost::media {

namespace fs = std::filesystem;

namespace {

// What a worker hands back; it keeps it itself, since a worker that is given
// up may outlive the statement.
struct TShared {
  // Guards the three result fields, which the worker writes and the waiting thread reads.
  std::mutex Lock;
  bool Result = false;
  // Set only when extraction fails with kCannotOpenArchive, so the caller can tell an archive that
  // would not open from other failures.
  bool BadArchive = false;
  std::string Error;
};

// Empty when the Windows path has no host counterpart; every caller treats that as a failure to
// map.
std::optional<fs::path> Host(const win32::MachineRoot &root, const std::string &windowsPath) {
  return root.paths().TryToHost(windowsPath);
}

bool Exists(const fs::path &p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as existing; an error
  // reading the status counts as missing.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Makes a file writable and deletes it; a missing file is fine.
bool DeleteFileForced(const fs::path &p) {
  std::error_code ec;
  // A missing file, or one whose status cannot be read, reports success; a directory is refused
  // rather than removed.
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found)
    return true;
  if (st.type() == fs::file_type::directory)
    return false;
  // Owner write permission is added first so a read-only file can be removed; nofollow changes the
  // link itself, not its target.
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  return fs::remove(p, ec) && !ec;
}

// Moves a file, across file systems too (copy, then delete).
bool MoveFileHost(const fs::path &from, const fs::path &to) {
  std::error_code ec;
  // A plain rename is tried first; only a cross-device failure falls back to copying, so any other
  // error fails at once.
  fs::rename(from, to, ec);
  if (!ec)
    return true;
  if (ec != std::errc::cross_device_link)
    return false;
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec)
    return false;
  // If removing the source fails after the copy, the copy stays and the result reports failure.
  return fs::remove(from, ec);
}

// Regular files below root, relative, in listing order (folders first, each
// folder's names sorted). Links are neither listed nor followed.
void ListFilesBelow(const fs::path &root, const fs::path &relative, std::vector<fs::path> &out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A folder that cannot be opened, or an error partway through, just ends that folder's listing
  // without reporting failure.
  for (fs::directory_iterator it(root / relative, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  // Sorting by file name makes the order independent of the order the file system returns entries
  // in.
  std::sort(entries.begin(), entries.end(),
            [](const auto &a, const auto &b) { return a.path().filename() < b.path().filename(); });
  for (const auto &e : entries) {
    // symlink_status keeps links out: a link to a folder is neither recursed into nor listed, and
    // other non-regular entries are skipped too.
    const auto type = e.symlink_status(ec).type();
    if (type == fs::file_type::directory)
      ListFilesBelow(root, relative / e.path().filename(), out);
    else if (type == fs::file_type::regular)
      out.push_back(relative / e.path().filename());
  }
}

// A folder below base made of the parts of relative, refusing links on the way.
bool MakeFoldersBelow(const fs::path &base, const fs::path &relative) {
  fs::path p = base;
  std::error_code ec;
  // The base itself is created without the link check; only the parts of relative below it are
  // checked.
  fs::create_directories(base, ec);
  for (const auto &part : relative) {
    p /= part;
    const auto st = fs::symlink_status(p, ec);
    // An existing real folder is reused; anything else at that name, a link included, makes the
    // whole call fail.
    if (st.type() == fs::file_type::directory)
      continue;
    if (st.type() != fs::file_type::not_found)
      return false;
    // create_directory returns false without an error when the folder already exists, which is
    // accepted.
    if (!fs::create_directory(p, ec) && ec)
      return false;
  }
  return true;
}

// Copies source over destination when destination names a drive and the two
// sizes differ (a missing file counts as size 0).
void CopyIfDifferent(const win32::MachineRoot &root, const std::string &source, const std::string &destination) {
  // Only paths such as "D:\web\x.exe", with a letter and colon first, qualify; a UNC path like
  // "\\server\share" returns here.
  if (destination.size() < 2 || destination[1] != ':')
    return;
  auto from = Host(root, source);
  auto to = Host(root, destination);
  if (!from || !to)
    return;
  std::error_code ec;
  // Only sizes are compared: a 1000-byte source and a 1000-byte destination with different
  // contents are left alone.
  const uintmax_t a = fs::is_regular_file(*from, ec) ? fs::file_size(*from, ec) : 0;
  const uintmax_t b = fs::is_regular_file(*to, ec) ? fs::file_size(*to, ec) : 0;
  if (a == b)
    return;
  fs::create_directories(to->parent_path(), ec);
  // Copy errors are ignored; the function reports nothing.
  fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
}

std::string Percent(uint64_t done, uint64_t total) {
  // Adds one and caps at 100, so a started file shows at least 1: for total 200, done 0 gives 1,
  // done 100 gives 51, done 199 gives 100; a zero total gives 1.
  const uint64_t p = total == 0 ? 1 : std::min<uint64_t>(100, done * 100 / total + 1);
  return std::to_string(p);
}

std::string FileNameWithoutExtension(const std::string &path) {
  std::string name = FileNameOf(path);
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "block.part1.zip" gives "block.part1"; a name without a dot is
  // returned whole.
  return dot == std::string::npos ? name : name.substr(0, dot);
}

} // namespace

// Moves or copies every regular file below source to the same relative place below destination,
// returning false at the first file or folder it cannot place; links in source are not carried
// over, and links in the destination's folders fail the call.
bool MoveOrCopyTree(const std::string &source, const std::string &destination, bool move) {
  const fs::path src(source), dst(destination);
  std::error_code ec;
  if (fs::symlink_status(src, ec).type() != fs::file_type::directory)
    return false;
  std::vector<fs::path> files;
  ListFilesBelow(src, {}, files);
  if (!MakeFoldersBelow(dst, {}))
    return false;
  for (const fs::path &rel : files) {
    if (!MakeFoldersBelow(dst, rel.parent_path()))
      return false;
    const fs::path to = dst / rel;
    if (move) {
      // The old destination file is removed first so the rename replaces it; a folder at the
      // destination stops the whole tree.
      if (!DeleteFileForced(to) || !MoveFileHost(src / rel, to))
        return false;
    } else {
      // A link at the destination is removed first so the copy writes a new file instead of
      // writing through the link.
      if (fs::symlink_status(to, ec).type() == fs::file_type::symlink && !DeleteFileForced(to))
        return false;
      if (!fs::copy_file(src / rel, to, fs::copy_options::overwrite_existing, ec) || ec)
        return false;
    }
  }
  if (move) {
    // The emptied tree goes (files left behind by a concurrent writer are
    // tried again).
    for (int round = 0; round < 3 && Exists(src); ++round) {
      // Owner permissions are added on the top folder only before each attempt; remove_all errors
      // go unreported and the result stays true even if the folder remains.
      fs::permissions(src, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(src, ec);
    }
  }
  return true;
}

// Runs the extraction on a worker and waits for it; Error holds the reason when the worker failed
// or was given up.
TExtractMediaResult ExtractMedia(TRunContext &run, const TExtractMediaInputs &in) {
  TExtractMediaResult out;
  auto root = win32::MachineRoot::Current();
  if (!root) {
    out.Error = "no machine root";
    return out;
  }
  // Everything the worker reads from the run is taken here, on the main
  // thread.
  const std::string temp = WithSlash(run.Engine.TempDir.empty() ? run.Machine.Facts.TempPath() : run.Engine.TempDir) + "qrix\\";
  const std::string copyWebBlock = run.Store.Get("COPYWEBLOCK");
  const std::string block = FileNameWithoutExtension(in.Archive);
  struct TFileEntry {
    std::string Relative, TargetKey;
  };
  std::vector<TFileEntry> table;
  const auto &files = run.Script.Files;
  // run.Script.Files is read as triples of block name, path relative to the block's folder and
  // target sub-folder key; only triples whose name matches by SameText are kept, and a trailing
  // incomplete triple is dropped (with 7 entries, triples start at 0 and 3).
  for (size_t i = 0; i + 2 < files.size(); i += 3)
    if (SameText(files[i], block))
      table.push_back({files[i + 1], files[i + 2]});
  const std::string percentText = run.Messages[Msg::PercentComplete];
  auto shared = std::make_shared<TShared>();
  TVariableContext *vars = &run.Vars;
  TWorker worker(
      [=](const TWorker::TControl &control) {
        auto fail = [&](const std::string &why) {
          std::lock_guard g(shared->Lock);
          shared->Result = false;
          shared->Error = why;
        };
        auto tempHost = Host(*root, temp);
        auto targetHost = Host(*root, in.Target);
        auto archiveHost = Host(*root, in.Archive);
        // All three must map to host paths before anything is created.
        if (!tempHost || !targetHost || !archiveHost)
          return fail("cannot map the archive, target or temporary folder");
        std::error_code ec;
        fs::create_directories(*targetHost, ec);
        fs::create_directories(*tempHost, ec);
        ProgressCallback progress = [&](const std::string &file, uint64_t done, uint64_t total) {
          const std::string pct = Percent(done, total);
          control.Report([&] {
            vars->ReportProgress(in.ProgressPrefix + "\r" + file + ", " + pct + percentText, 0, 100,
                                 std::stoll(pct));
          });
          // The callback's result turns false once a stop has been requested.
          return !control.StopRequested();
        };
        TStatus extracted = ExtractAll(root->paths(), in.Archive, in.Password, temp, progress, 1, 1);
        if (!extracted.Ok()) {
          std::lock_guard g(shared->Lock);
          shared->Error = extracted.Detail();
          // Only this exact detail marks a bad archive; any other failure leaves BadArchive false,
          // and Result stays false either way.
          shared->BadArchive = extracted.Detail() == kCannotOpenArchive;
        } else {
          bool ok = true;
          std::string why;
          // The archive goes to the COPYWEBLOCK folder before it may be deleted below, so the copy
          // still has a source.
          if (!copyWebBlock.empty())
            CopyIfDifferent(*root, in.Archive, WithSlash(copyWebBlock) + FileNameOf(in.Archive));
          // A downloaded archive is deleted once extracted, while a local one (KeepArchive) stays;
          // removal errors are ignored.
          if (!in.KeepArchive)
            fs::remove(*archiveHost, ec);
          // Single files to their target folders; a file listed twice is
          // copied back from where it went the first time.
          std::vector<std::pair<fs::path, fs::path>> moved;
          for (const TFileEntry &f : table) {
            if (control.StopRequested()) {
              ok = false;
              why = "stopped";
              break;
            }
            const std::string folder = WithSlash(in.Target + f.TargetKey);
            auto destFolder = Host(*root, folder);
            auto dest = Host(*root, folder + FileNameOf(f.Relative));
            auto source = Host(*root, temp + block + "\\" + f.Relative);
            if (!destFolder || !dest || !source) {
              ok = false;
              why = "cannot map " + f.Relative;
              break;
            }
            fs::create_directories(*destFolder, ec);
            // Any file already at the destination is removed so the move can take its place.
            DeleteFileForced(*dest);
            // A path listed twice was moved away the first time, so it is copied back from its
            // first destination: with a.dll listed for two keys, the second entry copies the first
            // key's a.dll back into temp and moves it to the second.
            if (!Exists(*source)) {
              for (const auto &[from, to] : moved)
                if (from == *source) {
                  fs::copy_file(to, *source, fs::copy_options::overwrite_existing, ec);
                  break;
                }
            }
            if (!MoveFileHost(*source, *dest)) {
              ok = false;
              why = "cannot place " + f.Relative;
              break;
            }
            moved.emplace_back(*source, *dest);
          }
          // What stays of the block's folder in temp after the single files left goes to
          // Target\block, merged over what is there; no such folder is not an error.
          auto blockHost = Host(*root, WithSlash(in.Target) + block);
          if (ok && Exists(*tempHost / block) &&
              (!blockHost || !MoveOrCopyTree((*tempHost / block).string(), blockHost->string(), true))) {
            ok = false;
            why = "cannot move the block's folder";
          }
          std::lock_guard g(shared->Lock);
          shared->Result = ok;
          shared->Error = why;
        }
        // The temporary folder goes only when it is empty.
        fs::remove(*tempHost, ec);
      },
      run.Machine.Redirection.WorkerGuard(false));
  out.Wait = WaitForWorker(run, worker, TWorkerWait{});
  // A worker that was given up may still be running and writing shared, so its fields are not
  // read.
  if (out.Wait.GivenUp || out.Wait.Terminated) {
    out.Error = "the extraction was given up";
    return out;
  }
  std::lock_guard g(shared->Lock);
  out.Result = shared->Result;
  out.BadArchive = shared->BadArchive;
  out.Error = shared->Error;
  return out;
}

TCopyMediaResult CopyMedia(TRunContext &run, const TCopyMediaInputs &in) {
  TCopyMediaResult out;
  auto root = win32::MachineRoot::Current();
  if (!root) {
    out.Error = "no machine root";
    return out;
  }
  // Files are copied, leaving the sources, only when #CACHESOURCES# is TRUE in media mode 2;
  // otherwise they are moved, with a copy when the move fails.
  const bool copy = SameText(run.Vars.CompilerVariable("#CACHESOURCES#"), "TRUE") && run.Script.MediaMode == 2;
  const std::string copyWebBlock = run.Store.Get("COPYWEBLOCK");
  // The launcher's full path, sent to the COPYWEBLOCK folder after a successful copy.
  const std::string program = run.Store.Get("SFXPATH") + run.Store.Get("SFXFILE");
  const std::string percentText = run.Messages[Msg::PercentComplete];
  auto shared = std::make_shared<TShared>();
  TVariableContext *vars = &run.Vars;
  TWorker worker(
      [=](const TWorker::TControl &control) {
        auto fail = [&](const std::string &why) {
          std::lock_guard g(shared->Lock);
          shared->Result = false;
          shared->Error = why;
        };
        // Reports zero under the $IGNORE$ text before anything is listed.
        control.Report([&] { vars->ReportProgress("$IGNORE$", 0, 100, 0); });
        std::string source = WithSlash(in.Source);
        auto exists = [&](const std::string &windowsPath) {
          auto h = Host(*root, windowsPath);
          return h && Exists(*h);
        };
        // With neither an offline nor a mergemod folder in the source, the trailing backslash is
        // cut so FolderOf takes the folder above it, and that folder is searched instead.
        if (!exists(source + "offline") && !exists(source + "mergemod"))
          source = FolderOf(source.substr(0, source.size() - 1));
        struct TItem {
          fs::path From, To;
          std::string Name;
        };
        std::vector<TItem> items;
        auto destination = Host(*root, in.Destination);
        if (!destination)
          return fail("cannot map " + in.Destination);
        // All files are listed and mapped before any is placed, so a path that cannot be mapped
        // fails the call with nothing moved.
        for (const char *sub : {"offline", "mergemod"}) {
          auto folder = Host(*root, source + sub);
          if (!folder || !Exists(*folder))
            continue;
          std::vector<fs::path> files;
          ListFilesBelow(*folder, {}, files);
          // The destination is named as Windows names it: an "OFFLINE"
          // folder already there takes the "offline" files.
          const std::string base = WithSlash(in.Destination) + (std::string(sub) == "offline" ? "offline\\" : "");
          for (const fs::path &rel : files) {
            std::string windowsRel = rel.string();
            std::replace(windowsRel.begin(), windowsRel.end(), '/', '\\');
            auto to = Host(*root, base + windowsRel);
            if (!to)
              return fail("cannot map " + base + windowsRel);
            items.push_back({*folder / rel, *to, rel.filename().string()});
          }
        }
        const size_t n = items.size();
        for (size_t i = 0; i < n; ++i) {
          // Percent of files started, plus one: with 4 files the steps are 1, 26, 51 and 76.
          const std::string pct = std::to_string(std::min<size_t>(100, i * 100 / n + 1));
          // Two reports per file: a percent under $IGNORE$, then the file's name with the percent
          // text.
          control.Report([&] {
            vars->ReportProgress("$IGNORE$", 0, 100, std::stoll(pct));
            vars->ReportProgress(items[i].Name + ", " + pct + percentText, 0, 100, std::stoll(pct));
          });
          if (control.StopRequested())
            return fail("stopped");
          const TItem &item = items[i];
          std::error_code ec;
          fs::create_directories(item.To.parent_path(), ec);
          if (fs::symlink_status(item.To.parent_path(), ec).type() != fs::file_type::directory)
            return fail("cannot create the folder of " + item.To.string());
          // A file already at the destination is kept as it is; skip_existing holds the copies to
          // that too.
          if (!Exists(item.To)) {
            if (copy) {
              fs::copy_file(item.From, item.To, fs::copy_options::skip_existing, ec);
            } else if (!MoveFileHost(item.From, item.To)) {
              fs::copy_file(item.From, item.To, fs::copy_options::skip_existing, ec);
            }
          }
          // Success is judged only by the destination existing afterwards, whichever way it got
          // there.
          if (!Exists(item.To))
            return fail("cannot place " + item.To.string());
        }
        // The launcher goes to COPYWEBLOCK only when both values are set, and then only if sizes
        // differ.
        if (!copyWebBlock.empty() && !program.empty())
          CopyIfDifferent(*root, program, WithSlash(copyWebBlock) + FileNameOf(program));
        std::lock_guard g(shared->Lock);
        shared->Result = true;
      },
      run.Machine.Redirection.WorkerGuard(false));
  out.Wait = WaitForWorker(run, worker, TWorkerWait{});
  if (out.Wait.GivenUp || out.Wait.Terminated) {
    out.Error = "the copy was given up";
    return out;
  }
  std::lock_guard g(shared->Lock);
  out.Result = shared->Result;
  out.Error = shared->Error;
  return out;
}

} // namespace setuphost::media
