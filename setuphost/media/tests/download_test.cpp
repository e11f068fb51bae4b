// The downloader against real servers on loopback: nginx serving files,
// the fault proxy in front of it breaking, stalling or refusing requests,
// and tinyproxy as the HTTP proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "Media/Download.h"
#include "WebServers.h"

using namespace setuphost::web;
using namespace webtest;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFileSize = 3 * 1024 * 1024 + 777;

// nginx with one file of random bytes, and a folder for the targets.
class Download : public ::testing::Test {
protected:
  Nginx Server;
  TempFolder Local;
  std::string Data = RandomBytes(kFileSize, 22);

  void SetUp() override {
    const std::string error = Server.Start();
    ASSERT_EQ(error, "");
    WriteAll(Server.Www() / "block.7zip", Data);
    WriteAll(Server.Www() / "private" / "block.7zip", Data);
  }
  std::string Target() const { return (Local.Path() / "block.7zip").string(); }
  TDownloadRequest Request(const std::string &url) const {
    TDownloadRequest q;
    q.Url = url;
    q.Target = Target();
    q.TimeoutSeconds = 5;
    return q;
  }
  // The access log lines of requests for path.
  std::vector<std::string> Requests(const std::string &path) const {
    std::vector<std::string> out;
    for (const std::string &line : Server.AccessLog())
      if (line.rfind(path + " ", 0) == 0)
        out.push_back(line);
    return out;
  }
};

} // namespace

TEST(DownloadText, CredentialsInTheUrl) {
  struct Case {
    const char *Url;
    bool Has;
    const char *Requested, *User, *Password;
  } cases[] = {
      {"http://joe:pw@example.com/a/b.7zip", true, "http://example.com/a/b.7zip", "joe", "pw"},
      {"HTTPS://joe:p:w@example.com/x", true, "HTTPS://example.com/x", "joe", "p:w"},
      {"Http://:@example.com/x", true, "Http://example.com/x", "", ""},
      // no colon in the user information
      {"http://joe@example.com/x", false, "http://joe@example.com/x", "", ""},
      // the at sign lies in the path
      {"http://example.com/a:b@c", false, "http://example.com/a:b@c", "", ""},
      {"http://example.com:80/user@x", false, "http://example.com:80/user@x", "", ""},
      // no slash after the host
      {"http://joe:pw@example.com", false, "http://joe:pw@example.com", "", ""},
      // other schemes
      {"ftp://joe:pw@example.com/x", false, "ftp://joe:pw@example.com/x", "", ""},
      {"file://joe:pw@example.com/x", false, "file://joe:pw@example.com/x", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Url);
    const TUrlCredentials r = SplitUrlCredentials(c.Url);
    EXPECT_EQ(r.HasCredentials, c.Has);
    EXPECT_EQ(r.Url, c.Requested);
    EXPECT_EQ(r.User, c.User);
    EXPECT_EQ(r.Password, c.Password);
  }
}

TEST(DownloadText, ProgressTexts) {
  EXPECT_EQ(GroupedDigits(0), "0");
  EXPECT_EQ(GroupedDigits(999), "999");
  EXPECT_EQ(GroupedDigits(1000), "1,000");
  EXPECT_EQ(GroupedDigits(1234567), "1,234,567");
  EXPECT_EQ(GroupedDigits(209715200), "209,715,200");
  const TWebTexts texts;
  EXPECT_EQ(ProgressText(12345, 0, texts), "12,345 bytes received");
  EXPECT_EQ(ProgressPercent(12345, 0), 1);
  EXPECT_EQ(ProgressText(500, 1000, texts), "500 bytes received, 51% complete");
  EXPECT_EQ(ProgressPercent(0, 1000), 1);
  EXPECT_EQ(ProgressPercent(999, 1000), 100);
  EXPECT_EQ(ProgressPercent(1000, 1000), 100);
  // 64-bit sizes do not overflow.
  EXPECT_EQ(ProgressPercent(int64_t(4) << 40, int64_t(8) << 40), 51);
  TWebTexts other;
  other.BytesReceived = "Bytes empfangen";
  other.PercentComplete = "% fertig";
  EXPECT_EQ(ProgressText(2048, 4096, other), "2,048 Bytes empfangen, 51% fertig");
}

TEST_F(Download, WholeFileWithProgress) {
  TDownloadRequest q = Request(Server.Url("/block.7zip"));
  std::vector<std::pair<int, std::string>> steps;
  q.Progress = [&](int percent, const std::string &text) {
    steps.emplace_back(percent, text);
    return true;
  };
  const TDownloadResult r = DownloadWebFile(q);
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_EQ(r.HttpStatus, 200);
  EXPECT_EQ(r.BytesFetched, int64_t(kFileSize));
  EXPECT_TRUE(ReadAll(Target()) == Data);
  ASSERT_FALSE(steps.empty());
  // Each text is "<grouped count> bytes received, <percent>% complete" for
  // a count that grows and the percent reported with it.
  int previous = 0;
  int64_t previousCount = 0;
  for (const auto &[percent, text] : steps) {
    EXPECT_GE(percent, previous);
    EXPECT_GE(percent, 1);
    EXPECT_LE(percent, 100);
    previous = percent;
    const size_t space = text.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    std::string digits = text.substr(0, space);
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    const int64_t count = std::stoll(digits);
    EXPECT_GT(count, previousCount);
    previousCount = count;
    EXPECT_EQ(text, GroupedDigits(count) + " bytes received, " + std::to_string(ProgressPercent(count, kFileSize)) +
                        "% complete");
    EXPECT_EQ(percent, ProgressPercent(count, kFileSize));
  }
  EXPECT_EQ(steps.back().first, 100);
  EXPECT_EQ(steps.back().second, GroupedDigits(kFileSize) + " bytes received, 100% complete");
  EXPECT_FALSE(LightweightTransport());
}

// Resume from what the target holds: the request starts 2048 bytes before
// its end (a damaged tail is fetched again), a target of 2048 bytes or less
// and a download without resume start from byte 0.
TEST_F(Download, ResumeFromThePartialFile) {
  struct Case {
    const char *Name;
    size_t Have;        // bytes of the file the target holds
    bool DamagedTail;   // the last 2048 of them are wrong
    std::string Extra;  // wrong bytes after them
    bool Resume;
    int64_t From;
  } cases[] = {
      {"none", 0, false, "", true, 0},
      {"2048 bytes", 2048, false, "", true, 0},
      {"10000 bytes", 10000, false, "", true, 7952},
      {"damaged tail", 1000000, true, "", true, 1000000 - 2048},
      {"no resume", 1000000, false, std::string(5000000, 'x'), false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    std::string have = Data.substr(0, c.Have);
    if (c.DamagedTail)
      std::fill(have.end() - 2048, have.end(), '\x5a');
    std::error_code ec;
    fs::remove(Target(), ec);
    if (c.Have > 0 || !c.Extra.empty())
      WriteAll(Target(), have + c.Extra);
    TDownloadRequest q = Request(Server.Url("/block.7zip"));
    q.Resume = c.Resume;
    const TDownloadResult r = DownloadWebFile(q);
    ASSERT_TRUE(r.Ok) << r.ErrorText;
    EXPECT_EQ(r.ResumedFrom, c.From);
    EXPECT_EQ(r.BytesFetched, int64_t(kFileSize) - c.From);
    EXPECT_EQ(r.HttpStatus, c.From > 0 ? 206 : 200);
    EXPECT_EQ(r.FinalSize, int64_t(kFileSize));
    EXPECT_TRUE(ReadAll(Target()) == Data);
  }
  // nginx saw the ranges asked for.
  const std::vector<std::string> lines = Requests("/block.7zip");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[2].find("\"bytes=7952-\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("\"-\""), std::string::npos) << lines[4];
}

// A server without byte ranges answers the ranged request with the whole
// file: the target starts again instead of getting the file appended.
TEST_F(Download, ServerWithoutRangesRestartsTheFile) {
  WriteAll(Target(), Data.substr(0, 100000));
  const TDownloadResult r = DownloadWebFile(Request(Server.Url("/norange/block.7zip")));
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_EQ(r.ResumedFrom, 100000 - 2048);
  EXPECT_EQ(r.HttpStatus, 200);
  EXPECT_EQ(r.BytesFetched, int64_t(kFileSize));
  EXPECT_TRUE(ReadAll(Target()) == Data);
  const std::vector<std::string> lines = Requests("/norange/block.7zip");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"bytes=97952-\""), std::string::npos) << lines[0];
}

// A partial file longer than the server's file (the file changed on the
// server) cannot be resumed: the download starts again from byte 0.
TEST_F(Download, PartialFileLongerThanTheServersStartsAgain) {
  WriteAll(Target(), Data + std::string(10000, 'y'));
  const TDownloadResult r = DownloadWebFile(Request(Server.Url("/block.7zip")));
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_EQ(r.ResumedFrom, 0);
  EXPECT_TRUE(ReadAll(Target()) == Data);
}

// Failing answers never become the file: the partial target stays as it was.
TEST_F(Download, FailuresLeaveThePartialFileAlone) {
  FaultProxy p404, p500;
  ASSERT_EQ(p404.Start(Server.Port(), {"--status", "404", "--status-count", "100"}), "");
  ASSERT_EQ(p500.Start(Server.Port(), {"--status", "500", "--status-count", "100"}), "");
  const uint16_t closed = FreePort();
  struct Case {
    const char *Name;
    std::string Url;
    EDownloadError Error;
    long Status;
  } cases[] = {
      {"missing file", Server.Url("/missing.7zip"), EDownloadError::HttpStatus, 404},
      {"proxy 404", p404.Url("/block.7zip"), EDownloadError::HttpStatus, 404},
      {"proxy 500", p500.Url("/block.7zip"), EDownloadError::HttpStatus, 500},
      {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/block.7zip", EDownloadError::Connect, 0},
      {"wrong credentials", "http://setup:wrong@127.0.0.1:" + std::to_string(Server.Port()) +
                                "/private/block.7zip",
       EDownloadError::HttpStatus, 401},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(closed) + "/block.7zip", EDownloadError::BadRequest, 0},
  };
  const std::string partial = Data.substr(0, 50000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(Target(), partial);
    for (bool resume : {true, false}) {
      TDownloadRequest q = Request(c.Url);
      q.Resume = resume;
      int calls = 0;
      q.Progress = [&](int, const std::string &) {
        ++calls;
        return true;
      };
      const TDownloadResult r = DownloadWebFile(q);
      EXPECT_FALSE(r.Ok);
      EXPECT_EQ(r.Error, c.Error) << r.ErrorText;
      EXPECT_EQ(r.HttpStatus, c.Status);
      EXPECT_EQ(calls, 0);
      EXPECT_TRUE(ReadAll(Target()) == partial);
    }
  }
  EXPECT_FALSE(DownloadWebFile(Server.Url("/missing.7zip"), Target(), "", {}, true, "", "", ""));
}

TEST_F(Download, CredentialsFromTheUrl) {
  const TDownloadResult r =
      DownloadWebFile(Request("http://setup:s3cret@127.0.0.1:" + std::to_string(Server.Port()) +
                              "/private/block.7zip"));
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_TRUE(ReadAll(Target()) == Data);
  const std::vector<std::string> lines = Requests("/private/block.7zip");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 200 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"setup\""), std::string::npos) << lines[0];
}

// A connection that breaks every 700 KB: each attempt fails, the next one
// resumes where the last ended, and the file arrives whole without fetching
// again more than the 2048-byte overlap per attempt.
TEST_F(Download, ResumeAfterDropsArrivesWhole) {
  constexpr int64_t kDropEvery = 700000;
  FaultProxy proxy;
  ASSERT_EQ(proxy.Start(Server.Port(), {"--drop-after", std::to_string(kDropEvery)}), "");
  fs::remove(Target());
  int attempts = 0, failures = 0;
  int64_t fetched = 0;
  TDownloadResult r;
  while (attempts < 20) {
    ++attempts;
    r = DownloadWebFile(Request(proxy.Url("/block.7zip")));
    fetched += r.BytesFetched;
    if (r.Ok)
      break;
    ++failures;
    EXPECT_EQ(r.Error, EDownloadError::Transfer) << r.ErrorText;
    EXPECT_GT(r.BytesFetched, 0);
  }
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_TRUE(ReadAll(Target()) == Data);
  // Each connection passes at most 700 KB, headers included.
  EXPECT_GE(failures, int(kFileSize / kDropEvery));
  EXPECT_LE(fetched, int64_t(kFileSize) + 2048 * failures);
  // What went over the wire (headers too) is the file once plus the overlaps.
  std::this_thread::sleep_for(200ms);
  const int64_t passed = proxy.BytesPassedOn();
  EXPECT_GE(passed, int64_t(kFileSize));
  EXPECT_LE(passed, int64_t(kFileSize) + (2048 + 1024) * attempts);
  // Every request after the first asked for a range.
  const std::vector<std::string> lines = Requests("/block.7zip");
  ASSERT_EQ(lines.size(), size_t(attempts));
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("\"bytes="), std::string::npos) << lines[i];
}

// A server that stops sending: the attempt fails after the time-out; with
// no time-out (0) it waits and completes.
TEST_F(Download, StallTimesOut) {
  FaultProxy proxy;
  ASSERT_EQ(proxy.Start(Server.Port(), {"--stall-after", "100000", "--stall-seconds", "3"}), "");
  TDownloadRequest q = Request(proxy.Url("/block.7zip"));
  q.TimeoutSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  TDownloadResult r = DownloadWebFile(q);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, EDownloadError::TimedOut) << r.ErrorText;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2800ms);
  // The next attempt resumes and is stalled as well; without a time-out it
  // waits the stall out.
  q.TimeoutSeconds = 0;
  start = std::chrono::steady_clock::now();
  r = DownloadWebFile(q);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_GT(r.ResumedFrom, 0);
  EXPECT_GE(took, 2500ms);
  EXPECT_TRUE(ReadAll(Target()) == Data);
}

// A cancel from the progress callback stops the download and keeps the
// partial file, which the next attempt resumes.
TEST_F(Download, CancelKeepsThePartialFileForResume) {
  TDownloadRequest q = Request(Server.Url("/slow/block.7zip"));
  q.Progress = [](int percent, const std::string &) { return percent < 20; };
  const auto start = std::chrono::steady_clock::now();
  TDownloadResult r = DownloadWebFile(q);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, EDownloadError::Cancelled);
  const int64_t kept = int64_t(fs::file_size(Target()));
  EXPECT_GT(kept, int64_t(kFileSize) / 6);
  EXPECT_LT(kept, int64_t(kFileSize) / 2);
  EXPECT_TRUE(ReadAll(Target()) == Data.substr(0, size_t(kept)));
  r = DownloadWebFile(Request(Server.Url("/block.7zip")));
  ASSERT_TRUE(r.Ok) << r.ErrorText;
  EXPECT_EQ(r.ResumedFrom, kept - 2048);
  EXPECT_TRUE(ReadAll(Target()) == Data);
}

// Stop asked while no data arrives ends the attempt at once.
TEST_F(Download, StopDuringAStall) {
  FaultProxy proxy;
  ASSERT_EQ(proxy.Start(Server.Port(), {"--stall-after", "0", "--stall-seconds", "20"}), "");
  TDownloadRequest q = Request(proxy.Url("/block.7zip"));
  q.TimeoutSeconds = 0;
  const auto start = std::chrono::steady_clock::now();
  q.KeepGoing = [&] { return std::chrono::steady_clock::now() - start < 500ms; };
  const TDownloadResult r = DownloadWebFile(q);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, EDownloadError::Cancelled);
  EXPECT_LT(took, 1500ms);
}

// tinyproxy as the HTTP proxy: without credentials, with the right ones,
// and refused with a wrong password or none (the proxy's refusal, target untouched).
TEST_F(Download, ThroughAnHttpProxy) {
  TinyProxy open, guarded;
  ASSERT_EQ(open.Start(), "");
  ASSERT_EQ(guarded.Start("proxyuser", "proxypass"), "");
  struct Case {
    const char *Name;
    TinyProxy *Proxy;
    const char *User, *Password;
    bool Ok;
  } cases[] = {
      {"open proxy", &open, "", "", true},
      {"right password", &guarded, "proxyuser", "proxypass", true},
      {"wrong password", &guarded, "proxyuser", "nope", false},
      {"no credentials", &guarded, "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string partial = Data.substr(0, 30000);
    WriteAll(Target(), partial);
    TDownloadRequest q = Request(Server.Url("/block.7zip"));
    q.ProxyServer = "127.0.0.1";
    q.ProxyPort = std::to_string(c.Proxy->Port());
    q.ProxyUser = c.User;
    q.ProxyPassword = c.Password;
    const size_t before = Requests("/block.7zip").size();
    const TDownloadResult r = DownloadWebFile(q);
    EXPECT_EQ(r.Ok, c.Ok) << r.ErrorText;
    const std::vector<std::string> lines = Requests("/block.7zip");
    if (c.Ok) {
      EXPECT_TRUE(ReadAll(Target()) == Data);
      EXPECT_EQ(r.ResumedFrom, 30000 - 2048);
      // The request reached nginx through the proxy.
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find("tinyproxy"), std::string::npos) << lines.back();
    } else {
      EXPECT_EQ(r.Error, EDownloadError::HttpStatus);
      // tinyproxy refuses a plain request with 401, a tunnel with 407.
      EXPECT_TRUE(r.HttpStatus == 401 || r.HttpStatus == 407) << r.HttpStatus;
      EXPECT_TRUE(ReadAll(Target()) == partial);
      EXPECT_EQ(lines.size(), before);
    }
  }
  // The engine's form of the call takes the proxy the same way.
  fs::remove(Target());
  EXPECT_TRUE(DownloadWebFile(Server.Url("/block.7zip"), Target(), "127.0.0.1", {}, true, "proxypass",
                              "proxyuser", std::to_string(guarded.Port())));
  EXPECT_TRUE(ReadAll(Target()) == Data);
  EXPECT_FALSE(DownloadWebFile(Server.Url("/block.7zip"), Target(), "127.0.0.1", {}, false, "bad", "proxyuser",
                               std::to_string(guarded.Port())));
  // A port that is not a number is refused before any request.
  TDownloadRequest q = Request(Server.Url("/block.7zip"));
  q.ProxyServer = "127.0.0.1";
  q.ProxyPort = "80a";
  EXPECT_EQ(DownloadWebFile(q).Error, EDownloadError::BadRequest);
}
