// The URL-list download worker on a real machine root: the URLs are tried
// in order until one delivers, progress reaches the store with its prefix,
// and a cancel ends the worker within the watchdog period and leaves the
// partial archive for the next run to resume.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Harness.h"
#include "Media/Download.h"
#include "Media/GrabMedia.h"
#include "Setuphost/Names.h"
#include "WebServers.h"

using namespace setuphost;
using namespace setuphost::web;
using namespace webtest;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFileSize = 2 * 1024 * 1024 + 4321;

class GrabMediaTest : public ::testing::Test {
protected:
  Nginx Server;
  Harness H;
  TMessages Messages;
  TRunContext Run{H.Script, H.Engine, H.Vars, H.Ui, H.Machine, H.Installer, H.Log, Messages};
  std::string Data = RandomBytes(kFileSize, 7);

  void SetUp() override {
    ASSERT_EQ(Server.Start(), "");
    WriteAll(Server.Www() / "block.7zip", Data);
    H.Engine.WatchdogMs = 1000;
    H.Store.Put(var::IsCancelled, "FALSE");
    H.Store.Put(var::LastDelegateTick, "0");
    H.Store.Put(var::LastActiveTick, "0");
    Run.State.DownloadTimeout = 5;
  }
  // The archive in a folder that does not exist yet.
  std::string Target() const { return H.Drive + "cache\\{rev}\\web\\block.7zip"; }
  fs::path HostTarget() const { return H.Dir / "host" / "cache" / "{rev}" / "web" / "block.7zip"; }
  size_t RequestsFor(const std::string &path) const {
    size_t n = 0;
    for (const std::string &line : Server.AccessLog())
      n += line.rfind(path + " ", 0) == 0;
    return n;
  }
};

} // namespace

// Refused, 404 and 500 are failures of their URL; the first URL that
// delivers ends the list and later URLs are not contacted.
TEST_F(GrabMediaTest, TriesTheUrlsInOrder) {
  FaultProxy p404, p500;
  ASSERT_EQ(p404.Start(Server.Port(), {"--status", "404", "--status-count", "10"}), "");
  ASSERT_EQ(p500.Start(Server.Port(), {"--status", "500", "--status-count", "10"}), "");
  TGrabMediaInputs in;
  in.Urls = {"http://127.0.0.1:" + std::to_string(FreePort()) + "/block.7zip", p404.Url("/block.7zip"),
             p500.Url("/block.7zip"), Server.Url("/missing.7zip"), Server.Url("/block.7zip"),
             Server.Url("/never.7zip")};
  in.Target = Target();
  in.ProgressPrefix = "Downloading Web Media: web";
  const TGrabMediaResult r = GrabMedia(Run, in);
  EXPECT_TRUE(r.Result);
  EXPECT_FALSE(r.Wait.Cancelled);
  EXPECT_EQ(r.UrlsTried, 5);
  EXPECT_TRUE(ReadAll(HostTarget()) == Data);
  EXPECT_EQ(RequestsFor("/missing.7zip"), 1u);
  EXPECT_EQ(RequestsFor("/block.7zip"), 1u);
  EXPECT_EQ(RequestsFor("/never.7zip"), 0u);
  EXPECT_EQ(H.Store.Get(var::ThFinished), "TRUE");
  // The last report: the prefix, a carriage return and the download's text.
  EXPECT_EQ(H.Store.Get("QRIX_thProgressText"),
            "Downloading Web Media: web\r" + GroupedDigits(kFileSize) + " bytes received, 100% complete");
  EXPECT_EQ(H.Store.Get("QRIX_thProgress"), "100");
  EXPECT_EQ(H.Store.Get("QRIX_thMax"), "100");
}

TEST_F(GrabMediaTest, NoUrlDelivers) {
  TGrabMediaInputs in;
  in.Urls = {Server.Url("/missing.7zip"), "http://127.0.0.1:" + std::to_string(FreePort()) + "/x"};
  in.Target = Target();
  TGrabMediaResult r = GrabMedia(Run, in);
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(r.UrlsTried, 2);
  EXPECT_FALSE(fs::exists(HostTarget()));
  // No URL at all, and no target: nothing to do, no success.
  in.Urls.clear();
  r = GrabMedia(Run, in);
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(r.UrlsTried, 0);
  in.Urls = {Server.Url("/block.7zip")};
  in.Target.clear();
  r = GrabMedia(Run, in);
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(RequestsFor("/block.7zip"), 0u);
}

// A cancel during the download ends the worker by itself well within the
// watchdog period; the partial archive stays and the next run resumes it.
TEST_F(GrabMediaTest, CancelLeavesAPartialArchiveThatTheNextRunResumes) {
  TGrabMediaInputs in;
  in.Urls = {Server.Url("/slow/block.7zip")};
  in.Target = Target();
  std::atomic<int64_t> cancelledAt{0};
  std::chrono::steady_clock::time_point cancelTime;
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto size = fs::file_size(HostTarget(), ec);
      if (!ec && size > 400000) {
        cancelTime = std::chrono::steady_clock::now();
        cancelledAt = int64_t(size);
        H.Store.Put(var::IsCancelled, "TRUE");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  TGrabMediaResult r = GrabMedia(Run, in);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_GT(cancelledAt.load(), 0);
  EXPECT_FALSE(r.Result);
  EXPECT_TRUE(r.Wait.Cancelled);
  EXPECT_FALSE(r.Wait.GivenUp);
  EXPECT_LT(ended - cancelTime, std::chrono::milliseconds(H.Engine.WatchdogMs));
  const int64_t kept = int64_t(fs::file_size(HostTarget()));
  EXPECT_GE(kept, cancelledAt.load());
  EXPECT_LT(kept, int64_t(kFileSize));
  EXPECT_TRUE(ReadAll(HostTarget()) == Data.substr(0, size_t(kept)));

  // The next run resumes at the overlap before the end of what it kept.
  H.Store.Put(var::IsCancelled, "FALSE");
  in.Urls = {Server.Url("/block.7zip")};
  r = GrabMedia(Run, in);
  EXPECT_TRUE(r.Result);
  EXPECT_TRUE(ReadAll(HostTarget()) == Data);
  const std::vector<std::string> log = Server.AccessLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("\"bytes=" + std::to_string(kept - 2048) + "-\""), std::string::npos) << log.back();
}

// A cancel while the server sends nothing: the worker still ends by itself
// before the watchdog gives it up.
TEST_F(GrabMediaTest, CancelDuringAStall) {
  FaultProxy proxy;
  ASSERT_EQ(proxy.Start(Server.Port(), {"--stall-after", "1000", "--stall-seconds", "30"}), "");
  Run.State.DownloadTimeout = 0;
  TGrabMediaInputs in;
  in.Urls = {proxy.Url("/block.7zip")};
  in.Target = Target();
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    H.Store.Put(var::IsCancelled, "TRUE");
  });
  const auto start = std::chrono::steady_clock::now();
  const TGrabMediaResult r = GrabMedia(Run, in);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_FALSE(r.Result);
  EXPECT_TRUE(r.Wait.Cancelled);
  EXPECT_FALSE(r.Wait.GivenUp);
  EXPECT_LT(took, 500ms + std::chrono::milliseconds(H.Engine.WatchdogMs));
}
