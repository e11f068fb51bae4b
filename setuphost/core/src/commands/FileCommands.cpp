// Files: "Does File/Folder Exist", "Get File Version", "Check File Version",
// "Check Disk Space", "Find All Files" (on a worker), "Delete Files
// Recursive", and the file listing they share.
#include <algorithm>
#include <mutex>
#include <optional>

#include "Setuphost/Commands.h"
#include "Setuphost/FileList.h"
#include "Setuphost/Markers.h"
#include "Setuphost/Names.h"
#include "Setuphost/VersionText.h"
#include "Setuphost/Worker.h"

namespace setuphost {

namespace {

struct TLister {
  const TFolderLister &List;
  const TFileListHooks &Hooks;
  std::vector<std::string> &Out;
  int Cycle = -1;

  bool Stopped() const { return Hooks.Stop && Hooks.Stop(); }

  // False when stopped.
  bool Run(const std::string &pathAndMask, bool sub, bool names) {
    Cycle = Cycle >= 100 ? 0 : Cycle + 1;
    if (Hooks.OnFolder)
      Hooks.OnFolder(Cycle);
    const std::string folder = FolderOf(pathAndMask);
    const std::string mask = FileNameOf(pathAndMask);
    auto entries = List(folder, mask);
    if (!entries)
      return true; // a folder that cannot be read lists nothing
    for (const TFolderEntry &e : *entries) {
      if (!e.Folder)
        continue;
      if (sub && !e.Link) {
        if (!Run(folder + e.Name + "\\" + mask, true, names))
          return false;
        if (Stopped())
          return false;
      }
      if (names)
        Out.push_back(folder + e.Name);
    }
    for (const TFolderEntry &e : *entries) {
      if (e.Folder || !e.Matches)
        continue;
      std::string path = folder + e.Name;
      if (Hooks.OnFile)
        Hooks.OnFile(path);
      Out.push_back(std::move(path));
      if (Stopped())
        return false;
    }
    return true;
  }
};

} // namespace

bool EnumerateFiles(const TFolderLister &list, const std::string &pathAndMask, bool subfolders,
                    bool folderNames, std::vector<std::string> &out, const TFileListHooks &hooks) {
  TLister lister{list, hooks, out};
  return lister.Run(pathAndMask, subfolders, folderNames);
}

std::string FileListText(const std::vector<std::string> &entries) {
  if (entries.size() == 1 && entries[0].empty())
    return "\"\"";
  size_t size = entries.size();
  for (const std::string &e : entries)
    size += e.size() + 2;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i)
      out += '|';
    const std::string &e = entries[i];
    const bool quote = std::any_of(e.begin(), e.end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '|';
    });
    if (!quote) {
      out += e;
      continue;
    }
    out += '"';
    // Runs up to each double quote, which is doubled.
    size_t from = 0;
    for (size_t q = e.find('"'); q != std::string::npos; q = e.find('"', from)) {
      out.append(e, from, q + 1 - from);
      out += '"';
      from = q + 1;
    }
    out.append(e, from, std::string::npos);
    out += '"';
  }
  return out;
}

namespace {

// The version of a file; 0.0.0.0 without version information or file.
TVersion VersionOf(const IFiles &files, const std::string &path) {
  return files.FileVersion(path).ValueOr(TVersion{});
}

void DoesFileExist(TCommandContext &c) {
  const IFiles &files = c.Machine().Files;
  const std::string path = c.Text(2);
  c.WriteResult(marker::Truth(c.Flag(3) ? files.FileExists(path) : files.DirectoryExists(path)));
}

void GetFileVersion(TCommandContext &c) {
  c.WriteResult(VersionOf(c.Machine().Files, c.Text(1)).Text());
}

void CheckFileVersion(TCommandContext &c) {
  const IFiles &files = c.Machine().Files;
  const TVersion version = VersionOf(files, c.Text(2));
  const TVersion reference = c.Flag(3) ? VersionOf(files, c.Text(4)) : ReadVersionText(c.Text(5));
  c.WriteResult(marker::Truth(version > reference));
}

void CheckDiskSpace(TCommandContext &c) {
  auto space = c.Machine().Files.DiskSpace(c.Text(2));
  TResult<uint64_t> bytes = space ? TResult<uint64_t>(c.Flag(3) ? space->FreeToUser : space->Total)
                                  : TResult<uint64_t>(space.Status());
  c.WriteResult(marker::NumberOrZero(bytes));
}

// What the search worker hands back when it ends; it keeps it itself, since
// a worker that is given up may outlive the statement (whose list then stays
// empty).
struct TSearch {
  std::mutex Lock;
  std::vector<std::string> List;
};

void FindAllFiles(TCommandContext &c) {
  TRunContext &run = c.Run;
  const std::string mask = c.Text(1);
  const bool subfolders = c.Flag(2);
  const bool folderNames = c.Flag(3);
  auto search = std::make_shared<TSearch>();
  TVariableContext *vars = &run.Vars;
  TWorker worker(
      [search, vars, mask, subfolders, folderNames,
       list = run.Machine.Files.FolderLister()](const TWorker::TControl &control) {
        TFileListHooks hooks;
        // Reports go through the worker, which drops them once it has been
        // given up (the store may be gone by then).
        hooks.OnFolder = [&](int cycle) {
          control.Report([&] { vars->ReportProgress("$IGNORE$", 0, 100, cycle); });
        };
        // The file being looked at is the progress text. Reports come at
        // most once per tick of the clock (the display and the watchdog look
        // far less often); the last file is always reported.
        std::vector<std::string> found;
        uint64_t reported = 0;
        std::optional<size_t> pending;
        hooks.OnFile = [&](const std::string &path) {
          const uint64_t now = TickCount();
          if (now == reported) {
            pending = found.size(); // the index this path is about to get
            return;
          }
          reported = now;
          pending.reset();
          control.Report([&] { vars->ReportProgress(path, 0, 0, -1); });
        };
        hooks.Stop = [&] { return control.StopRequested(); };
        EnumerateFiles(list, mask, subfolders, folderNames, found, hooks);
        if (pending && *pending < found.size())
          control.Report([&] { vars->ReportProgress(found[*pending], 0, 0, -1); });
        std::lock_guard g(search->Lock);
        search->List = std::move(found);
      },
      run.Machine.Redirection.WorkerGuard(false));
  const TWorkerOutcome outcome = WaitForWorker(run, worker, TWorkerWait{});
  if (outcome.Terminated)
    return;
  if (outcome.Cancelled && run.CancelledAfterLongOperation("Cancel at Find-Files Time"))
    return;
  std::vector<std::string> list;
  {
    std::lock_guard g(search->Lock);
    list.swap(search->List);
  }
  c.WriteResult(FileListText(list));
}

void DeleteFilesRecursive(TCommandContext &c) {
  IFiles &files = c.Machine().Files;
  const TFolderLister list = files.FolderLister();
  const std::string mask = c.Text(1);
  std::vector<std::string> entries;
  EnumerateFiles(list, mask, true, true, entries);
  for (;;) {
    const size_t n = entries.size();
    // Files and links go first (a link by itself, never what it leads to),
    // then the folders that are empty by then, deepest first.
    for (size_t i = n; i-- > 0;) {
      files.SetNormalAttributes(entries[i]);
      files.DeleteFile(entries[i]);
    }
    for (size_t i = n; i-- > 0;)
      files.RemoveEmptyFolder(entries[i]);
    std::vector<std::string> again;
    EnumerateFiles(list, mask, true, true, again);
    if (again.size() == n)
      break;
    entries = std::move(again);
  }
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Does File/Folder Exist",
     .Params = {Var, Path, Flag},
     .Result = 1,
     .Guarded = true,
     .Run = DoesFileExist},
    {.Name = "Get File Version",
     .Params = {Path, VarDollars},
     .Result = 2,
     .Guarded = true,
     .Run = GetFileVersion},
    {.Name = "Check File Version",
     .Params = {Var, Path, Flag, Path, Expanded},
     .Result = 1,
     .Guarded = true,
     .Run = CheckFileVersion},
    {.Name = "Check Disk Space",
     .Params = {VarDollars, Path, Flag},
     .Result = 1,
     .Guarded = true,
     .Run = CheckDiskSpace},
    {.Name = "Find All Files",
     .Params = {Path, Flag, Flag, VarDollars},
     .Result = 4,
     .Guarded = true,
     .Run = FindAllFiles},
    {.Name = "Delete Files Recursive", .Params = {Path}, .Guarded = true, .Run = DeleteFilesRecursive},
};

} // namespace

std::span<const TCommandSpec> FileCommands() {
  return kCommands;
}

} // namespace setuphost
