// Downloads a 200 MB file over loopback from nginx, with the setup engine's
// downloader and with the curl program (median of 3 runs each), and then
// through the fault proxy breaking the connection every 20 MB: the file
// must arrive whole by resuming, and the bytes fetched again are counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Media/Download.h"
#include "WebServers.h"

using namespace setuphost::web;
using namespace webtest;

namespace {

// 200 MiB, which is 209,715,200 bytes; the printed MB/s figures divide 200 by the seconds.
constexpr int64_t kSize = 200LL * 1024 * 1024;
// Passed to the fault proxy as its drop interval of 20 MiB.
constexpr int64_t kDropEvery = 20LL * 1024 * 1024;
constexpr int kRuns = 3;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// 64-bit FNV-1a hash over every byte, used to check a downloaded file against the source data.
uint64_t Fnv1a(const std::string &s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s)
    h = (h ^ c) * 1099511628211ULL;
  return h;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main() {
  Nginx server;
  if (std::string e = server.Start(); !e.empty()) {
    std::fprintf(stderr, "nginx: %s\n", e.c_str());
    return 1;
  }
  std::printf("writing a %lld MB file for nginx...\n", (long long)(kSize >> 20));
  std::fflush(stdout);
  const std::string data = RandomBytes(size_t(kSize), 200);
  WriteAll(server.Www() / "big.7zip", data);
  // want is computed once and checked after every download, curl's included.
  const uint64_t want = Fnv1a(data);
  TempFolder local;
  const std::string target = (local.Path() / "big.7zip").string();
  const std::string url = server.Url("/big.7zip");

  std::vector<double> ours, theirs;
  for (int run = 1; run <= kRuns; ++run) {
    // The target is removed and Resume is off, so every timed run fetches the whole file from byte
    // 0.
    fs::remove(target);
    TDownloadRequest q;
    q.Url = url;
    q.Target = target;
    q.Resume = false;
    int64_t reports = 0;
    // Returns true on each call; reports only counts how often progress is reported.
    q.Progress = [&](int, const std::string &) {
      ++reports;
      return true;
    };
    auto start = std::chrono::steady_clock::now();
    const TDownloadResult r = DownloadWebFile(q);
    ours.push_back(Seconds(std::chrono::steady_clock::now() - start));
    if (!r.Ok || Fnv1a(ReadAll(target)) != want) {
      std::fprintf(stderr, "download %d failed: %s\n", run, r.ErrorText.c_str());
      return 1;
    }
    fs::remove(target);
    // -f makes curl exit nonzero on an HTTP error and -s silences it; rc is checked together with
    // the checksum below.
    const std::string cmd = "curl -s -f -o '" + target + "' '" + url + "'";
    start = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    theirs.push_back(Seconds(std::chrono::steady_clock::now() - start));
    if (rc != 0 || Fnv1a(ReadAll(target)) != want) {
      std::fprintf(stderr, "curl run %d failed\n", run);
      return 1;
    }
    std::printf("run %d: downloader %.3f s (%lld progress reports), curl %.3f s\n", run, ours.back(),
                (long long)reports, theirs.back());
    std::fflush(stdout);
  }
  const double a = Median(ours), b = Median(theirs);
  // The ratio is downloader time over curl time, so a value above 1 means the downloader was
  // slower.
  std::printf("200 MB from nginx over loopback, median of %d: downloader %.3f s (%.0f MB/s), curl %.3f s "
              "(%.0f MB/s), ratio %.2f\n",
              kRuns, a, 200 / a, b, 200 / b, a / b);

  FaultProxy proxy;
  if (std::string e = proxy.Start(server.Port(), {"--drop-after", std::to_string(kDropEvery)}); !e.empty()) {
    std::fprintf(stderr, "fault proxy: %s\n", e.c_str());
    return 1;
  }
  fs::remove(target);
  // The same request is repeated on the same target, and each attempt reports in ResumedFrom the
  // byte it started from.
  TDownloadRequest q;
  q.Url = proxy.Url("/big.7zip");
  q.Target = target;
  int attempts = 0;
  int64_t fetched = 0;
  TDownloadResult r;
  const auto start = std::chrono::steady_clock::now();
  // At most 40 attempts are made, and r keeps the last attempt's result.
  while (attempts < 40) {
    ++attempts;
    r = DownloadWebFile(q);
    // fetched sums every attempt's bytes, so fetched minus kSize is the data fetched more than
    // once.
    fetched += r.BytesFetched;
    std::printf("  attempt %d: from byte %lld, %lld bytes, %s\n", attempts, (long long)r.ResumedFrom,
                (long long)r.BytesFetched, r.Ok ? "complete" : r.ErrorText.c_str());
    std::fflush(stdout);
    if (r.Ok)
      break;
  }
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  const bool whole = r.Ok && Fnv1a(ReadAll(target)) == want;
  std::printf("200 MB through the fault proxy dropping every 20 MB: %d attempts, %.3f s, %s, "
              "bytes fetched %lld, fetched again %lld\n",
              attempts, took, whole ? "arrived whole (checksum equal)" : "NOT WHOLE", (long long)fetched,
              (long long)(fetched - kSize));
  // The exit status is 0 only when the last attempt succeeded and the checksum matches.
  return whole ? 0 : 1;
}
