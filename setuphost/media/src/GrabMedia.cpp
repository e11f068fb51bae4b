#include "Media/GrabMedia.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Media/Download.h"
#include "Setuphost/Run.h"
#include "Setuphost/Text.h"

namespace setuphost::web {

namespace {

// What the work hands back; it outlives a worker that was given up.
struct TGrabShared {
  std::mutex Lock;
  bool Result = false;
  int UrlsTried = 0;
};

// Progress reports reach the store at most this often (the display and the
// watchdog look far less often); a new percent is always reported.
constexpr uint64_t kReportEveryMs = 50;

} // namespace

TGrabMediaResult GrabMedia(TRunContext &run, const TGrabMediaInputs &in) {
  TGrabMediaResult r;
  if (in.Target.empty())
    return r;
  const TResult<std::string> host = run.Machine.Files.ToHost(in.Target);
  if (!host)
    return r;
  const std::string folder = FolderOf(in.Target);
  if (!folder.empty() && !run.Machine.Files.ForceDirectories(folder))
    return r;

  auto shared = std::make_shared<TGrabShared>();
  TVariableContext *vars = &run.Vars;
  TDownloadRequest base;
  base.Target = *host;
  base.ProxyServer = in.ProxyServer;
  base.ProxyPort = in.ProxyPort;
  base.ProxyUser = in.ProxyUser;
  base.ProxyPassword = in.ProxyPassword;
  base.Resume = in.Resume;
  base.TimeoutSeconds = run.State.DownloadTimeout;
  base.Texts.PercentComplete = run.Messages[Msg::PercentComplete];
  TWorker worker(
      [shared, vars, base, urls = in.Urls, prefix = in.ProgressPrefix](const TWorker::TControl &control) {
        bool ok = false;
        int tried = 0;
        int lastPercent = -1;
        uint64_t lastReport = 0;
        for (const std::string &url : urls) {
          if (control.StopRequested())
            break;
          ++tried;
          TDownloadRequest q = base;
          q.Url = url;
          // The step held back last is reported after the attempt, so the
          // store ends with the attempt's last text.
          std::optional<std::pair<int, std::string>> heldBack;
          auto report = [&](int percent, const std::string &text) {
            const std::string shown = prefix + "\r" + text;
            control.Report([&] { vars->ReportProgress(shown, 0, 100, percent); });
          };
          q.Progress = [&](int percent, const std::string &text) {
            const uint64_t now = TickCount();
            if (percent != lastPercent || now - lastReport >= kReportEveryMs) {
              lastPercent = percent;
              lastReport = now;
              heldBack.reset();
              report(percent, text);
            } else {
              heldBack.emplace(percent, text);
            }
            return !control.StopRequested();
          };
          q.KeepGoing = [&] { return !control.StopRequested(); };
          try {
            ok = DownloadWebFile(q).Ok;
          } catch (...) {
            // An attempt that raises counts as a failed one.
            ok = false;
          }
          if (heldBack)
            report(heldBack->first, heldBack->second);
          if (ok)
            break;
        }
        std::lock_guard g(shared->Lock);
        shared->Result = ok;
        shared->UrlsTried = tried;
      },
      run.Machine.Redirection.WorkerGuard(false));
  r.Wait = WaitForWorker(run, worker, TWorkerWait{});
  if (!r.Wait.GivenUp && !r.Wait.Terminated) {
    std::lock_guard g(shared->Lock);
    r.Result = shared->Result;
    r.UrlsTried = shared->UrlsTried;
  }
  return r;
}

} // namespace setuphost::web
