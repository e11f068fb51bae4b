/*
 * Downloads one URL into one file with libcurl. DownloadWebFile checks the request and splits
 * credentials out of the URL. It picks a resume offset from the existing file's size and runs
 * Attempt, retrying once from byte 0 after a 416 answer. Attempt sets up an easy handle and drives
 * it through a multi handle in a polling loop, so KeepGoing and the receive time-out are checked
 * between waits of at most 100 ms. It then turns libcurl's result into an EDownloadError.
 * TTransfer holds the state of one attempt, fed by the header and write callbacks: it tracks
 * Content-Range, and it opens and cuts the target only once the answer shows a success status.
 */
#include "Media/Download.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace setuphost::web {

namespace {

// Process-wide settings are atomics, so any thread may set or read them while downloads run
// elsewhere.
std::atomic<int> GDownloadTimeout{10};
std::atomic<bool> GLightweight{true};

// The request starts this many bytes before the end of a partial file, so
// that a possibly damaged tail is fetched again.
constexpr int64_t kResumeOverlap = 2048;
using Clock = std::chrono::steady_clock;
constexpr const char *kAgent = "Mozilla/3.0 (compatible)";
constexpr const char *kAccept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

// curl_global_init must run before any handle is made and is not itself thread-safe; call_once
// makes the first download do it exactly once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only s is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(const std::string &s, const char *prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
      return false;
  return true;
}

// Accepts optional surrounding white space and decimal digits only, so a sign such as "-1" gives
// nullopt. More than 18 digits are refused, which keeps v * 10 + digit within int64_t.
std::optional<int64_t> ParseInt(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  if (s.empty() || s.size() > 18)
    return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A missing file or a non-regular one, such as a directory, counts as size 0, so no resume is
// attempted for it.
int64_t FileSize(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return st.st_size;
}

// One transfer: the headers of the answer being received, and the target
// file once the answer has been found good.
struct TTransfer {
  const TDownloadRequest *Request = nullptr;
  // For example, a 10000-byte partial file with resume gives an Offset of 7952.
  int64_t Offset = 0; // the byte the range asks for (0: no range)
  int Fd = -1;
  bool Started = false;  // the answer was judged (first body byte or end)
  // Starts at the body's first byte in the file, so after a resume from 7952 it counts on from
  // 7952, not from 0.
  int64_t Received = 0;  // position in the file: start of the body + bytes so far
  // Compared with Received at the end of the attempt; 0 skips that completeness check.
  int64_t Total = 0;     // expected final size; 0: unknown
  int64_t Fetched = 0;
  long Status = 0;
  std::optional<int64_t> RangeStart, RangeTotal; // Content-Range of the answer
  EDownloadError Error = EDownloadError::None;
  std::string ErrorText;
  // Set again by every header line and body chunk; the receive time-out in Attempt is measured
  // from it.
  Clock::time_point LastData = Clock::now(); // the request, or the last bytes received

  ~TTransfer() {
    if (Fd >= 0)
      ::close(Fd);
  }

  void Fail(EDownloadError e, std::string text) {
    // The first failure wins. A later one, such as the write error libcurl reports after a cancel,
    // does not hide the real cause.
    if (Error == EDownloadError::None) {
      Error = e;
      ErrorText = std::move(text);
    }
  }

  // The answer's status line and headers; a new status line (a redirect, a
  // proxy's answer, "100 Continue") starts them again.
  void Header(std::string_view line) {
    LastData = Clock::now();
    // A new status line clears the range, so only the Content-Range of the final answer after
    // redirects counts.
    if (line.rfind("HTTP/", 0) == 0) {
      RangeStart.reset();
      RangeTotal.reset();
      return;
    }
    static constexpr std::string_view kRange = "content-range:";
    if (line.size() < kRange.size())
      return;
    std::string lower(line.substr(0, kRange.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower != kRange)
      return;
    // "bytes <first>-<last>/<total or *>"
    std::string_view v = line.substr(kRange.size());
    const size_t bytes = v.find("bytes");
    const size_t dash = v.find('-');
    const size_t slash = v.find('/');
    if (bytes == std::string_view::npos || dash == std::string_view::npos || dash < bytes)
      return;
    // For example "Content-Range: bytes 4096-9999/10000" gives RangeStart 4096 and RangeTotal
    // 10000. A total of "*" fails ParseInt and stays empty.
    RangeStart = ParseInt(v.substr(bytes + 5, dash - bytes - 5));
    if (slash != std::string_view::npos)
      RangeTotal = ParseInt(v.substr(slash + 1));
  }

  // Judges the answer before anything is written: only a success opens the
  // target. False stops the transfer.
  bool Start(CURL *curl) {
    Started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &Status);
    // Any answer outside 2xx fails here, before the target is opened, so a partial file is left as
    // it was.
    if (Status < 200 || Status > 299) {
      Fail(EDownloadError::HttpStatus, "HTTP status " + std::to_string(Status));
      return false;
    }
    int64_t start = 0;
    if (Status == 206) {
      // A 206 must start exactly at the byte asked for; writing a body that starts elsewhere at
      // Offset would misplace its bytes.
      if (!RangeStart || *RangeStart != Offset) {
        Fail(EDownloadError::RangeMismatch, "the partial answer does not start at byte " + std::to_string(Offset));
        return false;
      }
      start = Offset;
      // The range total is the whole file's size, which is what Received reaches at the end of a
      // complete resumed body.
      Total = RangeTotal.value_or(0);
    } else {
      // The whole file (a server without ranges answers so to a ranged
      // request): the file starts again.
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // Any other 2xx answer rewrites from byte 0. A missing Content-Length gives Total 0, so no
      // completeness check is made.
      Total = length >= 0 ? length : 0;
    }
    // No O_TRUNC here: ftruncate to start cuts the file at the resume point. For example a
    // 10000-byte file is cut to 7952 and the new body is appended, or it is emptied when start is
    // 0.
    Fd = ::open(Request->Target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (Fd < 0 || ::ftruncate(Fd, start) != 0 || ::lseek(Fd, start, SEEK_SET) != start) {
      Fail(EDownloadError::File, "cannot write " + Request->Target + ": " + std::strerror(errno));
      return false;
    }
    Received = start;
    return true;
  }

  bool Write(CURL *curl, const char *data, size_t size) {
    LastData = Clock::now();
    if (!Started && !Start(curl))
      return false;
    // Loops over short writes and retries after EINTR, so the whole chunk is written or the
    // attempt fails.
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(Fd, data + done, size - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        Fail(EDownloadError::File, "cannot write " + Request->Target + ": " + std::strerror(errno));
        return false;
      }
      done += size_t(n);
    }
    Received += int64_t(size);
    Fetched += int64_t(size);
    // Progress is reported once per received chunk. A false answer records Cancelled, and
    // returning false makes OnWrite answer 0, which makes libcurl stop the transfer.
    if (Request->Progress &&
        !Request->Progress(ProgressPercent(Received, Total), ProgressText(Received, Total, Request->Texts))) {
      Fail(EDownloadError::Cancelled, "cancelled");
      return false;
    }
    return true;
  }
};

size_t OnHeader(char *data, size_t size, size_t count, void *user) {
  std::string_view line(data, size * count);
  // libcurl hands over header lines with their CRLF, which is stripped before parsing. The full
  // size is still returned so the transfer goes on.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  static_cast<TTransfer *>(user)->Header(line);
  return size * count;
}

// The write callback needs the easy handle as well, because Start reads the response code from it.
struct TWriteContext {
  TTransfer *Transfer;
  CURL *Curl;
};

size_t OnWrite(char *data, size_t size, size_t count, void *user) {
  auto *c = static_cast<TWriteContext *>(user);
  // A 0 answer makes libcurl fail with a write error. TTransfer's own error has already been
  // recorded by then, and it is the one reported.
  return c->Transfer->Write(c->Curl, data, size * count) ? size * count : 0;
}

struct TCurlDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct TMultiDeleter {
  void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
struct TSlistDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// One request from offset (0: no range). The transfer runs in a multi
// handle so that KeepGoing is polled while no data arrives.
TDownloadResult Attempt(const TDownloadRequest &q, const TUrlCredentials &url, int64_t offset, long proxyPort) {
  TDownloadResult r;
  r.ResumedFrom = offset;
  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  std::unique_ptr<CURLM, TMultiDeleter> multi(curl_multi_init());
  if (!curl || !multi) {
    r.Error = EDownloadError::BadRequest;
    r.ErrorText = "libcurl could not start";
    return r;
  }
  TTransfer t;
  t.Request = &q;
  t.Offset = offset;
  TWriteContext wc{&t, curl.get()};
  // The header list must outlive the transfer; the unique_ptr frees it only when Attempt returns.
  std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, kAccept));
  CURL *h = curl.get();
  // When libcurl fills this buffer it supplies the detailed error text used below, in place of the
  // generic curl_easy_strerror text.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.Url.c_str());
  // Both the first request and every redirect are limited to HTTP and HTTPS.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which is needed when downloads
  // run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &wc);
  if (url.HasCredentials) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, url.User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, url.Password.c_str());
  }
  // Only the proxy given is used; the environment's proxy variables are not.
  curl_easy_setopt(h, CURLOPT_PROXY, q.ProxyServer.c_str());
  if (!q.ProxyServer.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    curl_easy_setopt(h, CURLOPT_PROXYPORT, proxyPort);
    if (!q.ProxyUser.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, q.ProxyUser.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, q.ProxyPassword.c_str());
    }
  }
  // The receive time-out is kept here (libcurl's low-speed check averages
  // over several seconds): the attempt fails once nothing has arrived for
  // that long, from the request on.
  if (q.TimeoutSeconds > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(q.TimeoutSeconds));
  // For example offset 7952 asks for "7952-", an open-ended range to the end of the file.
  const std::string range = std::to_string(offset) + "-";
  if (offset > 0)
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());

  curl_multi_add_handle(multi.get(), h);
  CURLcode code = CURLE_OK;
  bool stopped = false;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      t.Fail(EDownloadError::Transfer, curl_multi_strerror(mc));
      break;
    }
    // Once no transfer runs, the finished message gives the easy handle's result code.
    if (running == 0) {
      int left = 0;
      while (CURLMsg *m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE)
          code = m->data.result;
      break;
    }
    if (q.KeepGoing && !q.KeepGoing()) {
      stopped = true;
      break;
    }
    // The gap is measured from the request or the last data received, so a slow but steady
    // download never times out.
    if (q.TimeoutSeconds > 0 && Clock::now() - t.LastData >= std::chrono::seconds(q.TimeoutSeconds)) {
      t.Fail(EDownloadError::TimedOut,
             "nothing received for " + std::to_string(q.TimeoutSeconds) + " seconds");
      break;
    }
    // Waits at most 100 ms for activity, which bounds how long a KeepGoing refusal or a time-out
    // goes unnoticed.
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);

  if (stopped)
    t.Fail(EDownloadError::Cancelled, "cancelled");
  long connectCode = 0;
  // For a proxy tunnel, this is the proxy's answer to CONNECT, read before the error is
  // classified.
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (t.Status == 0)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.Status);
  // An answer with no body never reached Write. It is judged here, so a 200 with an empty body
  // cuts the target to 0 bytes and a 404 leaves it alone.
  if (code == CURLE_OK && t.Error == EDownloadError::None && !t.Started)
    t.Start(h); // an answer without a body: judged (and the file cut) now
  // libcurl's code is mapped only when TTransfer recorded nothing, so a cancel or file error is
  // never shown as a write error.
  if (t.Error == EDownloadError::None && code != CURLE_OK) {
    const std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      t.Fail(EDownloadError::TimedOut, text);
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      t.Fail(EDownloadError::Connect, text);
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      t.Fail(EDownloadError::BadRequest, text);
      break;
    default:
      // A proxy that refused the tunnel answers with its own status.
      if (connectCode >= 400) {
        t.Status = connectCode;
        t.Fail(EDownloadError::HttpStatus, "proxy status " + std::to_string(connectCode));
      } else {
        t.Fail(EDownloadError::Transfer, text);
      }
    }
  }
  // For example, a Total of 10000 with 9000 bytes received fails even though libcurl saw no error.
  if (t.Error == EDownloadError::None && t.Total > 0 && t.Received != t.Total)
    t.Fail(EDownloadError::Transfer, "the answer ended after " + std::to_string(t.Received) + " of " +
                                         std::to_string(t.Total) + " bytes");
  if (t.Fd >= 0) {
    // close can be the first place a delayed write error shows, so its failure also fails the
    // attempt.
    if (::close(t.Fd) != 0)
      t.Fail(EDownloadError::File, "cannot write " + q.Target + ": " + std::strerror(errno));
    t.Fd = -1;
  }
  r.Error = t.Error;
  r.ErrorText = t.ErrorText;
  r.Ok = t.Error == EDownloadError::None;
  r.HttpStatus = t.Status;
  r.BytesFetched = t.Fetched;
  return r;
}

} // namespace

TUrlCredentials SplitUrlCredentials(const std::string &url) {
  TUrlCredentials c;
  c.Url = url;
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
    return c;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return c;
  const std::string rest = url.substr(scheme + 3);
  const size_t at = rest.find('@'), colon = rest.find(':'), slash = rest.find('/');
  if (at == std::string::npos || colon == std::string::npos || slash == std::string::npos)
    return c;
  // The first colon must come before the first "@", and that before the first "/". The user
  // therefore has no colon, while the password may hold one.
  if (!(colon < at && at < slash))
    return c;
  const std::string userInfo = rest.substr(0, at);
  const size_t sep = userInfo.find(':');
  c.HasCredentials = true;
  c.User = userInfo.substr(0, sep);
  c.Password = userInfo.substr(sep + 1);
  c.Url = url.substr(0, scheme + 3) + rest.substr(at + 1);
  return c;
}

std::string GroupedDigits(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    // A comma goes in front of every digit with a multiple of three digits after it: for 1234567
    // (7 digits), before the 2 and the 5.
    if (i > 0 && (len - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

int ProgressPercent(int64_t received, int64_t total) {
  if (total <= 0)
    return 1;
  // Splitting the division keeps received * 100 from overflowing. For example 50 of 200 gives 0 +
  // 25 + 1 = 26, and 200 of 200 gives 101, clamped to 100.
  const int64_t p = received / total * 100 + (received % total) * 100 / total + 1;
  return int(std::clamp<int64_t>(p, 1, 100));
}

// For example 1234567 of 2000000 gives "1,234,567 bytes received, 62% complete".
std::string ProgressText(int64_t received, int64_t total, const TWebTexts &texts) {
  std::string text = GroupedDigits(received) + " " + texts.BytesReceived;
  if (total > 0)
    text += ", " + std::to_string(ProgressPercent(received, total)) + texts.PercentComplete;
  return text;
}

void SetDownloadTimeout(int seconds) {
  GDownloadTimeout = seconds;
}

int DownloadTimeout() {
  return GDownloadTimeout;
}

bool LightweightTransport() {
  return GLightweight;
}

TDownloadResult DownloadWebFile(const TDownloadRequest &q) {
  // The URL-moniker transport is never available: the first call clears the
  // flag and every download goes through the HTTP transport.
  GLightweight = false;
  GlobalInit();
  TDownloadResult r;
  if (q.Url.empty() || q.Target.empty()) {
    r.Error = EDownloadError::BadRequest;
    r.ErrorText = q.Url.empty() ? "no URL" : "no target";
    return r;
  }
  long proxyPort = 80;
  // The port is read only when a proxy server is given; an empty port keeps 80, and anything
  // outside 1 to 65535 refuses the request.
  if (!q.ProxyServer.empty() && !q.ProxyPort.empty()) {
    const std::optional<int64_t> port = ParseInt(q.ProxyPort);
    if (!port || *port < 1 || *port > 65535) {
      r.Error = EDownloadError::BadRequest;
      r.ErrorText = "bad proxy port " + q.ProxyPort;
      return r;
    }
    proxyPort = long(*port);
  }
  const TUrlCredentials url = SplitUrlCredentials(q.Url);
  const int64_t size = FileSize(q.Target);
  // A 10000-byte file resumes from 7952. A file of 2048 bytes or less, or a request without
  // resume, starts from 0.
  const int64_t offset = q.Resume && size > kResumeOverlap ? size - kResumeOverlap : 0;
  r = Attempt(q, url, offset, proxyPort);
  // A partial file longer than the server's file cannot be resumed: it
  // starts again from byte 0.
  if (!r.Ok && r.Error == EDownloadError::HttpStatus && r.HttpStatus == 416 && offset > 0)
    r = Attempt(q, url, 0, proxyPort);
  // Measured after the last attempt whatever its outcome, so a failed attempt reports the size it
  // left behind.
  r.FinalSize = FileSize(q.Target);
  return r;
}

bool DownloadWebFile(const std::string &url, const std::string &target, const std::string &proxyServer,
                     const WebProgressCallback &callback, bool resume, const std::string &proxyPassword,
                     const std::string &proxyUser, const std::string &proxyPort) {
  TDownloadRequest q;
  q.Url = url;
  q.Target = target;
  q.ProxyServer = proxyServer;
  q.ProxyPort = proxyPort;
  q.ProxyUser = proxyUser;
  q.ProxyPassword = proxyPassword;
  q.Resume = resume;
  // The engine form takes the process-wide time-out and sets no KeepGoing, so only the progress
  // callback can cancel it.
  q.TimeoutSeconds = DownloadTimeout();
  q.Progress = callback;
  return DownloadWebFile(q).Ok;
}

} // namespace setuphost::web
