// The downloader of web media: one URL into one file, over HTTP or HTTPS
// (libcurl), with resume of a partial file by byte range, an optional HTTP
// proxy, credentials written into the URL, a receive time-out, progress
// texts and cancel through the progress callback.
//
// One transport does the work of both the URL-moniker transport and the
// HTTP client the engine was designed with. The lightweight flag that
// callers read to choose their retry dialog is kept: it starts set and the
// first download clears it for the rest of the process, because the
// URL-moniker functions are never available here. From then on callers
// behave as with the HTTP client (proxy retry dialog, resume always on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace setuphost::web {

// Called on the downloading thread for every progress step: percent is
// between 1 and 100; true goes on, false cancels the download.
using WebProgressCallback = std::function<bool(int percent, const std::string &text)>;

// The progress texts (the engine's message table gives the translated ones).
struct TWebTexts {
  std::string BytesReceived = "bytes received";
  std::string PercentComplete = "% complete";
};

// Why an attempt failed.
enum class EDownloadError {
  None,
  BadRequest,   // empty URL or target, a URL libcurl refuses, an unusable proxy port
  Connect,      // no connection to the server or the proxy (refused, unknown host)
  HttpStatus,   // the server (or the proxy) answered 400 or more
  TimedOut,     // nothing received for the download time-out
  Transfer,     // the connection broke before the whole body arrived
  Cancelled,    // the progress callback (or Stop) asked to stop
  File,         // the target could not be opened or written
  RangeMismatch // a partial answer that does not start where the resume asked
};

struct TDownloadRequest {
  std::string Url;
  std::string Target; // host path of the file to write
  // HTTP proxy: server name or address, port (empty: "80"), and Basic
  // credentials (empty user: none). An empty server means no proxy.
  std::string ProxyServer, ProxyPort, ProxyUser, ProxyPassword;
  // Resume an existing target: the request starts 2048 bytes before its end
  // (a possibly damaged tail is fetched again). Without resume, or when the
  // target has 2048 bytes or less, the file starts again from byte 0.
  bool Resume = true;
  // Seconds without any data after which the attempt fails (also the
  // connection time-out); 0 leaves libcurl's defaults alone.
  int TimeoutSeconds = 10;
  WebProgressCallback Progress;
  // Polled while the transfer waits for data (at least every 100 ms); false
  // stops the attempt as a cancel does. May be empty.
  std::function<bool()> KeepGoing;
  TWebTexts Texts;
};

struct TDownloadResult {
  bool Ok = false;
  EDownloadError Error = EDownloadError::None;
  long HttpStatus = 0;      // the final answer's status (0: none)
  std::string ErrorText;    // what went wrong, for logs
  int64_t ResumedFrom = 0;  // the byte the request asked to start at
  int64_t BytesFetched = 0; // body bytes received by this attempt
  int64_t FinalSize = 0;    // size of the target afterwards
};

// One attempt to download request.Url into request.Target. The target is
// touched only once the server has answered with a success: a failing URL
// (404, 500, refused, proxy refusal) leaves a partial file as it was. A
// server that answers a ranged request with the whole file (200) makes the
// file start again from byte 0. Thread-safe; attempts share nothing.
TDownloadResult DownloadWebFile(const TDownloadRequest &request);

// The engine's form of the call: one attempt with the process-wide download
// time-out; true when the file arrived whole.
bool DownloadWebFile(const std::string &url, const std::string &target, const std::string &proxyServer,
                     const WebProgressCallback &callback, bool resume, const std::string &proxyPassword,
                     const std::string &proxyUser, const std::string &proxyPort);

// The process-wide download time-out in seconds ("Set Variable" of
// QRIX_TIMEOUT; 10 at start, 0 leaves the system's setting alone).
void SetDownloadTimeout(int seconds);
int DownloadTimeout();

// The lightweight flag: set until the first download clears it (see above).
bool LightweightTransport();

// Credentials written into a URL: only "http://" and "https://" URLs (any
// case) whose part after "://" holds "user:password@" before its first "/"
// carry them; the URL is then requested without them.
struct TUrlCredentials {
  std::string Url; // the URL to request
  bool HasCredentials = false;
  std::string User, Password;
};
TUrlCredentials SplitUrlCredentials(const std::string &url);

// The download's progress text: the byte count grouped by thousands, the
// "bytes received" text and, when the total is known, the percentage.
std::string ProgressText(int64_t received, int64_t total, const TWebTexts &texts);
// 1 when the total is unknown, else received * 100 / total + 1, at most 100.
int ProgressPercent(int64_t received, int64_t total);
// 1234567 -> "1,234,567".
std::string GroupedDigits(int64_t n);

} // namespace setuphost::web
