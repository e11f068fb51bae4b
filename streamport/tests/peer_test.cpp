// A peer nobody here wrote reads what the server and the client exchange:
// tshark captures a session on loopback (a capture filter on the server's
// port) and its RTMP dissector decodes every kind of call and data message
// both sides sent, with the names and values expected.
#include "SessionSupport.h"

#include "Ledra/Universal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

using namespace testsupport;

namespace {

// A TCP connection to the port, closed at once.
void knock(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::close(fd);
}

// tshark writing the packets of one port into a file, from start to stop.
class Capture {
public:
  Capture(const TempDir &dir, int port) : file_(dir.file("session.pcap")), log_(dir.file("tshark.log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE *f = std::freopen(log_.c_str(), "w", stderr);
      (void)f;
      std::string filter = "tcp port " + std::to_string(port);
      ::setenv("HOME", dir.path().c_str(), 1);
      ::execl("/usr/bin/tshark", "tshark", "-n", "-q", "-l", "-i", "lo", "-f", filter.c_str(), "-w",
              file_.c_str(), static_cast<char *>(nullptr));
      std::_Exit(127);
    }
  }
  // Whether tshark has begun capturing: it says so a moment before it
  // does, so connections to the port are made until one shows in the file.
  bool started(int port) {
    if (!eventually([&] { return readFile(log_).find("Capturing on") != std::string::npos || exited(); },
                    20000) ||
        exited())
      return false;
    // The file's headers first, then packets of connections to the port.
    if (!eventually([&] { return fileSize() > 0; }, 20000))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long headers = fileSize();
    return eventually(
        [&] {
          knock(port);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return fileSize() > headers + 100;
        },
        20000);
  }
  // Stops the capture; the file is complete afterwards.
  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Capture() { stop(); }
  const std::string &file() const { return file_; }
  std::string log() const { return readFile(log_); }

private:
  long fileSize() const {
    std::ifstream in(file_, std::ios::ate | std::ios::binary);
    return in ? static_cast<long>(in.tellg()) : 0;
  }
  bool exited() {
    if (pid_ <= 0)
      return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  std::string file_, log_;
  pid_t pid_ = -1;
};

// The dissector's text of each RTMP message: its title (what follows
// "Real Time Messaging Protocol (") and the indented lines below it.
struct Dissected {
  std::string title;
  std::string body;
};
std::vector<Dissected> dissected(const std::string &text) {
  std::vector<Dissected> out;
  std::istringstream in(text);
  std::string line;
  const std::string mark = "Real Time Messaging Protocol (";
  Dissected *current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind(mark, 0) == 0) {
      out.push_back({line.substr(mark.size(), line.size() - mark.size() - 1), ""});
      current = &out.back();
    } else if (!line.empty() && line[0] == ' ' && current) {
      current->body += line + "\n";
    } else {
      current = nullptr;
    }
  }
  return out;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What must be among the dissected messages: a title and lines of its body,
// at least `count` times.
struct Expected {
  std::string title;
  std::vector<std::string> lines;
  size_t count = 1;
};

TEST(Tshark, DecodesEveryCallAndDataMessageOfASession) {
  ASSERT_EQ(0, ::access("/usr/bin/tshark", X_OK))
      << "tshark is not installed (tools/install-deps.sh installs it)";
  logFolder();
  TempDir dir;
  tradeserver::Options o = serverOptions();
  o.tlsPort = -1;
  o.priceStream = "compact";                  // the volume channel gets compact frames
  o.encoding = tradeserver::Encoding::Object; // the stream subscription gets nested values
  o.rate = 50;
  tradeserver::Server server(o);
  ASSERT_EQ("", server.start());
  Capture capture(dir, server.port());
  ASSERT_TRUE(capture.started(server.port())) << capture.log();

  std::string sessionId;
  {
    SessionHandle s(server.url(),
                    {{"PriceChannelType", "LL"}, {CRTMP2TransportSession::kPingIntervalParameter, "50"}});
    Recorder r;
    s->setMessageReceiver(&r);
    sessionId = s.open("alice", "secret");
    ASSERT_TRUE(r.waitPrices(3));
    UniversalMessage call(nullptr, "RM");
    call.setValue("9028", "Quote");
    call.setValue("58", "EUR/USD");
    s->send(&call);
    const std::string order = orderRecord("R-17");
    UniversalMessage compact(nullptr, "R2Req");
    compact.setValueBinary("C9000", order.data(), static_cast<int>(order.size()));
    s->send(&compact);
    ASSERT_TRUE(eventually([&] { return r.others().size() >= 3; }));
    ASSERT_TRUE(eventually([&] { return server.stats().pings >= 1; }));
    size_t before = r.prices();
    s->openLimeLightPriceChannel(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(r.waitPrices(before + 3));
    s->close();
  }
  server.sync();
  // Let the last segments reach the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture.stop();

  std::string text = run("HOME=" + dir.path().string() + " /usr/bin/tshark -n -r " + capture.file() +
                         " -d tcp.port==" + std::to_string(server.port()) + ",rtmpt -V 2>&1");
  std::vector<Dissected> all = dissected(text);
  const std::string url = server.url(), priceUrl = server.url(false, "prices/live");
  const std::vector<Expected> expected = {
      // Trade connection: connect, its result, the chunk size, login and
      // its answers, pings, log-off, host messages and their replies.
      {"AMF0 Command connect('trading')",
       {"Property 'app' String 'trading'", "Property 'tcUrl' String '" + url + "'",
        "Property 'flashVer' String 'WIN 10,0,32,18'", "Property 'objectEncoding' Number 3"},
       2},
      {"AMF0 Command _result('NetConnection.Connect.Success')",
       {"Property 'fmsVer' String 'ZVRT/1,0,0,0'", "Property 'code' String 'NetConnection.Connect.Success'",
        "Property 'objectEncoding' Number 3"},
       3},
      {"Set Chunk Size 4096", {"Type ID: Set Chunk Size (0x01)"}, 3},
      {"AMF0 Command reqdas()",
       {"Chunk Stream ID: 4", "Number 0", "Null", "Switch to AMF3",
        "ByteArray b588" + hex("LoginReq") + "8880038355696485" + hex("alice")}},
      {"AMF0 Command reqdas()", {"ByteArray b584" + hex("Ping"), hex(sessionId)}},
      {"AMF0 Command reqdas()", {"ByteArray b588" + hex("OrderReq"), hex("R-17")}},
      {"AMF0 Command reqdas()", {"ByteArray length: 0"}},
      {"AMF0 Command resdas()",
       {"Number 0", "Null", "ByteArray b589" + hex("LoginResp"), hex(priceUrl.substr(0, 16))}},
      {"AMF0 Command resdas()", {"ByteArray b588" + hex("Response"), hex("accepted"), hex("Ack")}},
      {"AMF0 Command msgdas()", {"ByteArray d58d" + hex("AccountUpdate")}},
      {"AMF0 Command Quote()", {"Number 1", "Null", "String 'EUR/USD'"}},
      {"AMF0 Command _result()", {"Number 1", "String 'accepted Quote'"}},
      // Price connection: connect with the session id, the subscription,
      // compact frames, and the end of the subscription.
      {"AMF0 Command connect('prices/live')",
       {"Property 'app' String 'prices/live'", "Property 'tcUrl' String '" + priceUrl + "'",
        "String '" + sessionId + "'"}},
      {"AMF0 Command PriceRequest()",
       {"String 'Subscribe;system_id=ZVRT;sub_system_id=ZVRT-1;session_id=" + sessionId +
        ";user_id=" + sessionId + ";price_stream=compact'"}},
      {"AMF0 Command PriceRequest()", {"String 'Stop;session_id=" + sessionId + ";'"}},
      {"AMF0 Command PriceRequest()", {"String 'Close;session_id=" + sessionId + ";'"}},
      {"AMF0 Data onPrice()", {"Stream ID: 0", "String 'onPrice'", "Switch to AMF3", "ByteArray 070707"}, 3},
      // The LimeLight channel: stream commands and nested price values.
      {"AMF3 Command FCSubscribe()", {"Type ID: AMF3 Command (0x11)", "Number 0", "Null", "String 'zvrt'"}},
      {"AMF0 Command onFCSubscribe()", {"Property 'code' String 'NetStream.Play.Start'"}},
      {"AMF3 Command createStream()", {"Number 2", "Null"}},
      {"AMF0 Command _result()", {"Number 2", "Null", "Number 1"}},
      {"AMF3 Command receiveAudio()", {"Stream ID: 1", "Number 0", "Boolean true"}},
      // (receiveVideo and play carry shorter headers that keep the stream id)
      {"AMF3 Command receiveVideo()", {"Format: 2", "Number 0", "Boolean true"}},
      {"AMF3 Command play('zvrt')", {"Format: 1", "Number 0", "String 'zvrt'"}},
      // The server's, and its echo.
      {"User Control Message Stream Begin 1",
       {"Type ID: User Control Message (0x04)", "Event type: Stream Begin (0)"},
       2},
      {"AMF0 Data onPrice()",
       {"Stream ID: 1", "Strict array (3 items)", "String 'ZVRT'", "String 'BOOK'", "Strict array (5 items)"},
       3},
      {"AMF0 Data onPrice()", {"Stream ID: 1", "String 'EUR/USD'", "String 'Q1'", "Number 1.08"}},
  };
  std::string titles;
  for (const Dissected &d : all)
    titles += "  " + d.title + "\n";
  for (const Expected &e : expected) {
    size_t found = 0;
    for (const Dissected &d : all) {
      if (d.title != e.title)
        continue;
      bool all_lines = true;
      for (const std::string &l : e.lines)
        all_lines = all_lines && d.body.find(l) != std::string::npos;
      found += all_lines;
    }
    EXPECT_GE(found, e.count) << e.title << " with " << ::testing::PrintToString(e.lines)
                              << " not decoded; messages:\n"
                              << titles;
  }
  if (HasFailure())
    std::printf("%s\n", text.substr(0, 100000).c_str());
}

} // namespace
