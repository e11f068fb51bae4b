/*
 * Brings a web media block's data into the data folder unless the block's folder already holds the
 * current revision marker: the OFFLINE block is copied from the launcher's data folder, any other
 * comes from an archive beside the launcher or a download, then is extracted. GrabMedia,
 * ExtractMedia and CopyMedia do the work; their waits clear the long-operation mark, which
 * TLongOperation sets again after each. Failures lead to retry dialogs whose choices (resume,
 * proxy, fresh copy) feed the next attempt, while a cancel, a terminated worker or silent mode
 * throws TWebMediaError. Proxy and resume are passed by reference so the outer overload can keep
 * them in the run's web media state.
 */
#include "Media/WebMedia.h"

#include <algorithm>
#include <filesystem>

#include "Media/Download.h"
#include "Media/MediaWorkers.h"
#include "Setuphost/Names.h"
#include "Setuphost/Run.h"
#include "Setuphost/TaskbarBracket.h"

namespace setuphost::media {

namespace fs = std::filesystem;

namespace {

// Texts of the retry dialogs and the progress prefixes.
constexpr const char *kDownloadingPrefix = "Downloading Web Media: ";
constexpr const char *kExtractingPrefix = "Extracting Web Media: ";
constexpr const char *kRetryDownloadCaption = "Retry Download?";
constexpr const char *kRetryExtractCaption = "Retry Extraction?";
constexpr const char *kOk = "OK";
constexpr const char *kCancel = "Cancel";

// The long-operation mark while a fetch runs (the waits for the workers
// clear it when each worker ends; it is set again for the rest of the
// fetch), cleared however the fetch ends.
class TLongOperation {
public:
  explicit TLongOperation(TRunContext &run) : Run_(run) { Run_.Engine.LongOperation = true; }
  ~TLongOperation() { Run_.Engine.LongOperation = false; }
  void Again() { Run_.Engine.LongOperation = true; }

private:
  TRunContext &Run_;
};

// The taskbar button shows the paused state while a retry dialog waits (the
// bracket every engine box is shown in), and what it showed before after.
int ShowRetry(TRunContext &run, ui::RetryRequest &request) {
  // The destructor restores the taskbar state even when showing the dialog throws.
  struct TPaused {
    TRunContext &Run;
    explicit TPaused(TRunContext &r) : Run(r) { TaskbarStateBracket(Run, true, false); }
    ~TPaused() { TaskbarStateBracket(Run, false, false); }
  } paused(run);
  return run.Ui.ShowRetryDialog(request);
}

std::string WithoutSlash(const std::string &folder) {
  // Only one trailing backslash is dropped: "OFFLINE\" becomes "OFFLINE" for the progress prefix.
  return !folder.empty() && folder.back() == '\\' ? folder.substr(0, folder.size() - 1) : folder;
}

bool Cancelled(const TRunContext &run) {
  // The cancel flag lives in the variable store, so a cancel set anywhere during the fetch is seen
  // here.
  return IsTrue(run.Store.Get(var::IsCancelled));
}

// Empties a folder: every file deleted, every sub-folder removed.
void EmptyFolder(IFiles &files, const std::string &folder) {
  files.RemoveTree(folder);
  files.ForceDirectories(folder);
}

// Unlike EmptyFolder the folder is not recreated, so a later fetch finds no block folder and
// starts from scratch.
void EmptyAndRemove(IFiles &files, const std::string &folder) {
  files.RemoveTree(folder);
}

// Media mode 2: the folders fetched into an earlier data folder follow the
// data folder when it moved (ALLUSERS changed the installer cache).
void FollowDataFolder(TRunContext &run, const std::string &dataFolder) {
  TWebMediaBlock &state = run.State.WebMedia;
  IFiles &files = run.Machine.Files;
  // Nothing moves on the first call, when no earlier folder is recorded, or when the folder is
  // unchanged.
  if (!state.PreviousDataFolder.empty() && state.PreviousDataFolder != dataFolder) {
    auto from = files.ToHost(state.PreviousDataFolder);
    if (from) {
      std::vector<std::string> folders;
      std::error_code ec;
      // Only direct sub-folders are collected; files directly in the old data folder stay behind,
      // and links are skipped.
      for (fs::directory_iterator it(*from, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory)
          folders.push_back(it->path().filename().string());
      std::sort(folders.begin(), folders.end());
      files.ForceDirectories(dataFolder);
      auto to = files.ToHost(dataFolder);
      // Sub-folders move in reverse name order; a failed move is not reported and the next is
      // still tried, and if the new folder cannot be mapped none move.
      for (auto it = folders.rbegin(); to && it != folders.rend(); ++it)
        MoveOrCopyTree((fs::path(*from) / *it).string(), (fs::path(*to) / *it).string(), true);
    }
  }
  // Recorded in every case, so the next call compares against this folder.
  state.PreviousDataFolder = dataFolder;
}

// The download loop: true once the archive arrived; throws on a cancel or
// when the user (or silent mode) gives up.
void Download(TRunContext &run, TLongOperation &mark, const std::string &folder, const std::vector<std::string> &urls,
              const std::string &archive, bool &resume, TProxy &proxy, const TFetchOptions &options) {
  // Each pass is one download over all URLs with the current proxy and resume setting; dialog
  // choices change those for the next pass.
  for (;;) {
    web::TGrabMediaInputs in;
    in.Urls = urls;
    in.Target = archive;
    in.ProxyServer = proxy.Server;
    in.ProxyPort = proxy.Port;
    in.ProxyUser = proxy.User;
    in.ProxyPassword = proxy.Password;
    in.Resume = resume;
    in.ProgressPrefix = kDownloadingPrefix + WithoutSlash(folder);
    // options.Grab replaces the real download when set.
    const web::TGrabMediaResult r = options.Grab ? options.Grab(run, in) : web::GrabMedia(run, in);
    mark.Again();
    // A terminated worker or a cancel ends the fetch even when the download itself reported
    // success.
    if (r.Wait.Terminated || Cancelled(run))
      throw TWebMediaError(kDownloadFailed);
    if (r.Result)
      return;
    // Computed before the silent check though only the dialog uses it: the lightweight transport
    // offers resume or a new copy, the other offers proxy settings.
    const bool lightweight = options.Lightweight ? options.Lightweight() : web::LightweightTransport();
    if (run.Engine.Silent)
      throw TWebMediaError(kDownloadFailed);
    ui::RetryRequest dialog;
    dialog.Caption = kRetryDownloadCaption;
    if (lightweight) {
      dialog.Kind = ui::RetryKind::Download;
      dialog.Texts = {"Downloading of installation data from the web has failed. Please make sure you are "
                      "connected to the Internet.",
                      "Would you like to:",
                      "If you choose Cancel, setup will exit. However, you will be able to resume your download "
                      "from where it left off when you re-run setup."};
      dialog.FirstChoice = "Try to &resume the broken download?";
      dialog.SecondChoice = "Download a &new copy of the data instead?";
      dialog.FirstChecked = true;
      dialog.OkText = kOk;
      dialog.CancelText = kCancel;
      // 60000 ms, a one-minute timeout on the dialog.
      dialog.TimeoutMs = 60000;
      if (ShowRetry(run, dialog) == ui::IDCANCEL)
        throw TWebMediaError(kDownloadFailed);
      // Writes through to the caller's resume flag, so the choice also reaches the state kept by
      // the outer overload.
      resume = dialog.FirstChecked;
    } else {
      dialog.Kind = ui::RetryKind::Proxy;
      dialog.Texts = {"Downloading of installation data from the web has failed. Would you like to try again?",
                      "If you choose No, setup will exit. However, you will be able to resume your download from "
                      "where it left off when you re-run setup."};
      dialog.Server = proxy.Server;
      dialog.Port = proxy.Port;
      dialog.User = proxy.User;
      dialog.Password = proxy.Password;
      dialog.OkText = "&Yes";
      dialog.CancelText = "&No";
      if (ShowRetry(run, dialog) == ui::IDNO)
        throw TWebMediaError(kDownloadFailed);
      // The proxy edited in the dialog replaces the caller's, for the next pass and for later
      // fetches.
      proxy = {dialog.Server, dialog.Port, dialog.User, dialog.Password};
    }
  }
}

} // namespace

// Returns 1 on every path that does not throw, whether the block was already present, skipped for
// REMOVE or fetched.
int FetchWebMedia(TRunContext &run, const std::string &folder, const std::vector<std::string> &urls,
                  const std::string &archive, bool &resume, TProxy &proxy, const std::string &password,
                  const TFetchOptions &options) {
  TLongOperation mark(run);
  IFiles &files = run.Machine.Files;
  TVariableManager &store = run.Store;
  std::string dataFolder = WithSlash(store.Get(var::DataDir));
  // In media mode 2 the engine cache replaces the data folder, and folders fetched into an earlier
  // one are moved to it first.
  if (run.Script.MediaMode == 2) {
    dataFolder = WithSlash(store.Get(var::EngineCache));
    FollowDataFolder(run, dataFolder);
  }
  // During a removal nothing is fetched, though the data folder may already have been followed
  // above.
  if (IsTrue(store.Get("REMOVE")))
    return 1;
  const std::string blockFolder = dataFolder + folder;
  // The marker is a file named by the revision code, appended to the block folder path; a block
  // folder without it counts as incomplete and is emptied.
  const std::string marker = blockFolder + store.Get(var::RevisionCode);
  if (files.DirectoryExists(blockFolder)) {
    if (files.FileExists(marker))
      return 1;
    EmptyFolder(files, blockFolder);
  }
  auto complete = [&] {
    files.ForceDirectories(blockFolder);
    // A failed CreateNewFile is accepted when the marker exists anyway; otherwise WriteFile is
    // tried, and its errors are not reported.
    if (!files.CreateNewFile(marker).Ok() && !files.FileExists(marker))
      files.WriteFile(marker, "");
    return 1;
  };

  // The OFFLINE block is never downloaded: its files come from the launcher's data folder through
  // CopyMedia.
  if (folder == "OFFLINE\\") {
    files.ForceDirectories(blockFolder);
    TCopyMediaInputs in;
    in.Source = run.Engine.ExeDir + "data\\";
    in.Destination = dataFolder;
    const TCopyMediaResult r = CopyMedia(run, in);
    mark.Again();
    if (!r.Result) {
      // The partial block folder is removed so a later fetch starts over instead of finding an
      // unmarked folder.
      EmptyAndRemove(files, blockFolder);
      throw TWebMediaError(kCopyFailed);
    }
    return complete();
  }

  TWebMediaBlock &state = run.State.WebMedia;
  std::string launcher = store.Get("SFXPATH");
  if (launcher.empty())
    launcher = store.Get("EXEDIR");
  // An archive of the same name beside the launcher (SFXPATH, else EXEDIR) is used instead of
  // downloading unless the user rejected it earlier; rejected paths are compared upper-cased.
  const std::string localArchive = WithSlash(launcher) + FileNameOf(archive);
  const auto &rejected = state.RejectedLocalArchives;
  const bool local = !FileNameOf(archive).empty() && files.FileExists(localArchive) &&
                     std::find(rejected.begin(), rejected.end(), UpperCase(localArchive)) == rejected.end();
  if (!local)
    Download(run, mark, folder, urls, archive, resume, proxy, options);

  files.ForceDirectories(blockFolder);
  files.ForceDirectories(WithSlash(run.Engine.TempDir) + "qrix\\");
  int badArchives = 0;
  // Each pass extracts once; choosing to extract again loops here with the bad-archive count kept,
  // so once that count has reached the limit, bad-archive failures go straight to the dialog.
  for (;;) {
    TExtractMediaInputs in;
    in.Archive = local ? localArchive : archive;
    in.Target = dataFolder;
    in.Password = password;
    // A local archive is kept after extraction; a downloaded one is deleted.
    in.KeepArchive = local;
    in.ProgressPrefix = kExtractingPrefix + WithoutSlash(folder);
    const TExtractMediaResult r = ExtractMedia(run, in);
    mark.Again();
    if (r.Result && !Cancelled(run))
      return complete();
    // Any failure, including a success seen together with a cancel, removes the block folder
    // before deciding what comes next.
    EmptyAndRemove(files, blockFolder);
    if (r.Wait.Terminated || Cancelled(run))
      throw TWebMediaError(kExtractFailed);
    // Archives that cannot be opened are retried without a dialog: with BadArchiveRetries 3, the
    // first two such failures retry at once and the third shows the dialog.
    if (r.BadArchive && ++badArchives < options.BadArchiveRetries)
      continue;
    ui::RetryRequest dialog;
    dialog.Kind = ui::RetryKind::Extract;
    dialog.Caption = kRetryExtractCaption;
    dialog.Texts = {"Extraction of installation data downloaded from the web has failed. What would you like to do?",
                    "If you choose Cancel, setup will exit. Your existing download data will be preserved."};
    dialog.FirstChoice = "&Download a fresh copy of the installation data.";
    dialog.SecondChoice = "Try to &extract the existing download data again.";
    dialog.FirstChecked = true;
    dialog.OkText = kOk;
    dialog.CancelText = kCancel;
    dialog.TimeoutMs = 60000;
    // Silent mode or Cancel sets IsCancelled, so later steps see the cancel too.
    if (run.Engine.Silent || ShowRetry(run, dialog) == ui::IDCANCEL) {
      run.Vars.SetVariable(var::IsCancelled, "TRUE", "GrabMediaEx Extract Failure Cancel Trickle");
      throw TWebMediaError(kExtractFailed);
    }
    // A fresh copy rejects the local archive for this run or deletes the downloaded one, then
    // starts the fetch over with resume off; the caller's resume flag is left as it was.
    if (dialog.FirstChecked) {
      if (local)
        state.RejectedLocalArchives.push_back(UpperCase(localArchive));
      else
        files.DeleteFile(archive);
      bool freshResume = false;
      return FetchWebMedia(run, folder, urls, archive, freshResume, proxy, password, options);
    }
  }
}

// Fetches with the run's current web media block as input, writing the proxy back to it
// afterwards.
int FetchWebMedia(TRunContext &run, const std::string &folder, const TFetchOptions &options) {
  TWebMediaBlock &block = run.State.WebMedia;
  TProxy proxy{block.ProxyServer, block.ProxyPort, block.ProxyUser, block.ProxyPassword};
  struct TKeep {
    TWebMediaBlock &Block;
    TProxy &Proxy;
    // Runs on return and on a throw, so proxy edits made in a retry dialog are kept either way.
    ~TKeep() {
      Block.ProxyServer = Proxy.Server;
      Block.ProxyPort = Proxy.Port;
      Block.ProxyUser = Proxy.User;
      Block.ProxyPassword = Proxy.Password;
    }
  } keep{block, proxy};
  // Copies: a "Web Media Block" statement cannot run meanwhile, but the
  // fetch must not depend on that.
  const std::vector<std::string> urls = block.Urls;
  const std::string archive = block.Archive, password = block.Password;
  // block.Resume itself is passed, so a resume choice made in a dialog stays in the state.
  return FetchWebMedia(run, folder, urls, archive, block.Resume, proxy, password, options);
}

} // namespace setuphost::media
