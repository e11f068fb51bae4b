// The download worker of web media blocks: tries a list of URLs in order
// until one downloads the block's archive, on a worker thread while the
// main thread keeps the wizard alive.
#pragma once

#include <string>
#include <vector>

#include "Setuphost/Worker.h"

namespace setuphost {
class TRunContext;
}

namespace setuphost::web {

struct TGrabMediaInputs {
  std::vector<std::string> Urls;
  std::string Target; // engine (Windows) path of the archive
  std::string ProxyServer, ProxyPort, ProxyUser, ProxyPassword;
  bool Resume = true;
  // Shown before each progress text, separated by a carriage return.
  std::string ProgressPrefix;
};

struct TGrabMediaResult {
  bool Result = false;  // one URL delivered the whole file
  TWorkerOutcome Wait;  // cancel, watchdog and termination of the wait
  int UrlsTried = 0;    // how many URLs were contacted
};

// Runs the download worker to its end (WaitForWorker with the liveness
// watchdog: after a cancel, a worker that stops reporting progress for one
// watchdog period is given up). The time-out is the run's download time-out
// (QRIX_TIMEOUT). An empty target, or a target the machine cannot map,
// fails without a download. The progress goes through ReportProgress as
// prefix + "\r" + the download's text, with the percent as position of 100.
// The caller handles a cancel (the result is then false).
TGrabMediaResult GrabMedia(TRunContext &run, const TGrabMediaInputs &inputs);

} // namespace setuphost::web
