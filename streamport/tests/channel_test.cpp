// Channels against a scripted server: what the inbox thread does with what
// the server pushes, what the outbox sends and in which order, the login
// exchange of the trade channel, the log-off, and the price channels'
// subscription calls.
#include "ScriptedServer.h"

#include "Brisk/Brisk.h"
#include "Ledra/Universal.h"
#include "streamport/PriceChannel.h"
#include "streamport/TradeChannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace testsupport;

namespace {

// Takes what a channel delivers (and destroys it, as the session does).
class Receiver : public IMessageReceiver {
public:
  // Copies the message type and the binary value of field C9000 into one string, then deletes the
  // message, so nothing kept here points into it. A null type or null bytes become empty text;
  // with null bytes the length n is ignored.
  void onMessage(IMessage *m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    const void *bytes = m->getValueBinary("C9000", &n);
    const char *type = m->getMsgType();
    // Example: type "R2Res" with the three payload bytes "abc" is stored as "R2Res:abc", the form
    // the tests compare against.
    messages_.push_back(std::string(type ? type : "") + ":" +
                        std::string(static_cast<const char *>(bytes ? bytes : ""), bytes ? n : 0));
    delete m;
    cv_.notify_all();
  }
  // A null exception is recorded as an empty reason, so every disconnect still adds exactly one
  // entry.
  void onDisconnect(GenericException *e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnects_.push_back(e ? e->getMessage() : "");
    cv_.notify_all();
  }
  // The predicate is checked under the lock before waiting, so messages that arrived before the
  // call count too; false means fewer than n arrived within ms milliseconds.
  bool waitMessages(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages_.size() >= n; });
  }
  bool waitDisconnect(int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !disconnects_.empty(); });
  }
  // Returns a copy taken under the lock, so a test can look at it while the inbox thread keeps
  // appending.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<std::string> disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_, disconnects_;
};

// The whole file as text, or empty when it cannot be opened; the tests read the channel log
// through it after each step.
std::string fileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A compact message of records, each a list of (tag, integer or text).
struct Field {
  // Selects which of number and text is meaningful; compact() reads only that one.
  int tag;
  bool integer;
  int64_t number;
  const char *text;
};
// An integer field; text stays null.
Field I(int tag, int64_t v) {
  return {tag, true, v, nullptr};
}
// A text field; the pointer is kept, not copied, so the string must live until compact() has run.
Field T(int tag, const char *v) {
  return {tag, false, 0, v};
}
// Each pair is a record name and its fields in order. Records are written in the order given, and
// the output is copied out before the writer is released.
std::string compact(std::initializer_list<std::pair<const char *, std::vector<Field>>> records) {
  Brisk::IWriter *w = Brisk::createWriter();
  for (auto &r : records) {
    w->beginRecord(r.first);
    for (const Field &f : r.second) {
      if (f.integer)
        w->addInteger(f.tag, f.number);
      else
        w->addString(f.tag, f.text);
    }
    w->endRecord();
  }
  std::string out;
  w->getOutput(out);
  w->release();
  return out;
}

// The named strings of a compact message's first record, in order.
struct NamedStrings : Brisk::IBuilder {
  std::string record;
  std::vector<std::pair<std::string, std::string>> values;
  void release() override {}
  int id() override { return 0; }
  void onRecordBegin(void *, const char *name, int) override { record = name; }
  void onInteger(void *, int, int64_t) override {}
  void onString(void *, int, const char *) override {}
  void onNamedString(void *, int, const char *name, const char *value) override {
    values.emplace_back(name, value);
  }
};
// The builder lives on this stack frame and is only filled during parse; the parser is released
// before the builder is returned by value.
NamedStrings parseNamed(const uint8_t *bytes, size_t n) {
  NamedStrings b;
  Brisk::IParser *p = Brisk::createParser();
  p->setBuilder(&b);
  p->parse(bytes, n);
  p->release();
  return b;
}

class ChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The log goes to a file in the fixture's temporary folder, which log() reads back.
    Tilvan::createLogger(logger_, 0, dir_.file("channel.log").c_str(), 0);
    Tilvan::setFlushMax(logger_, 0);
  }
  // A trade channel connected to the scripted server, whose connect reply
  // is a chunk size change (consumed by the handshake).
  std::unique_ptr<CRTMP2TradeChannel> connected(std::vector<uint8_t> reply = setChunkSize(128)) {
    // The channel borrows the fixture's receiver, logger and factory; it is returned to the test
    // body and destroyed there, before those members.
    auto channel = std::make_unique<CRTMP2TradeChannel>(&receiver_, &logger_, &factory_);
    // The server is scripted before connect, because connect blocks on the handshake; join() waits
    // until the server has sent its reply.
    server_.serveHandshake(reply);
    channel->connect(server_.url().c_str());
    server_.join();
    return channel;
  }
  std::string log() { return fileText(dir_.file("channel.log")); }

  // Declared first, so the folder exists before SetUp opens the log in it and is removed only
  // after every other member is gone.
  TempDir dir_;
  Tilvan::Logger logger_;
  CMessageFactory factory_;
  Receiver receiver_;
  ScriptedServer server_;
};

TEST_F(ChannelTest, UserControlMessagesAreEchoedByteForByte) {
  auto channel = connected();
  channel->start();
  const uint8_t ping[6] = {0, 6, 0x12, 0x34, 0x56, 0x78}; // Ping Request with a timestamp
  std::vector<uint8_t> message = encodeMessage(2, ZVRT_MSG_USER_CONTROL, {{ZVRT_KIND_RAW, ping, 6}});
  server_.send(message);
  Record echo = server_.readMessage();
  ASSERT_TRUE(echo);
  // The echo must match the pushed message in every byte, not only in type and payload.
  EXPECT_EQ(message, server_.lastBytes());
  channel->close();
  EXPECT_TRUE(receiver_.messages().empty());
}

TEST_F(ChannelTest, ChunkSizeChangeAppliesToWhatFollowsAndMakesNoMessage) {
  auto channel = connected();
  channel->start();
  std::string payload(3000, 'p');
  // The first byte marks the payload's kind; the remaining 2999 bytes are plain filler.
  payload[0] = static_cast<char>(Brisk::KIND_PLAIN);
  // Sent before the command so that the client frames the following message with 4096-byte chunks.
  server_.send(setChunkSize(4096));
  server_.send(dasCommand("resdas", payload, 4096)); // one chunk of 3000 bytes
  ASSERT_TRUE(receiver_.waitMessages(1));
  auto got = receiver_.messages();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("R2Res:" + payload, got[0]);
  // The new size is kept in the channel's chunk table, not only used for the one message.
  EXPECT_EQ(4096u, zvrt_rtmp_chunk_size(channel->channelData().chunkTable));
  EXPECT_TRUE(receiver_.disconnects().empty());
}

TEST_F(ChannelTest, QueuedRequestsGoOutOldestFirst) {
  // Posting before start() leaves the outbox idle, so the order in the queue is the only order
  // there is.
  auto channel = connected();
  // Posted before the outbox runs, so all three wait in the queue.
  for (const char *name : {"First", "Second", "Third"}) {
    UniversalMessage m(nullptr, "RM");
    // The value of field 9028 is what the server later sees as the command name.
    m.setValue("9028", name);
    channel->post(&m);
  }
  EXPECT_EQ(3u, channel->queuedRequests());
  channel->start();
  for (const char *name : {"First", "Second", "Third"}) {
    Record r = server_.readMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(name, zvrt_record_command_name(r.get()));
  }
  channel->close();
}

TEST_F(ChannelTest, APostThatMakesNoRequestIsAWarningOnly) {
  auto channel = connected();
  // Type "rm", unlike "RM", yields no request: post only logs a warning and queues nothing.
  UniversalMessage m(nullptr, "rm");
  channel->post(&m);
  EXPECT_EQ(0u, channel->queuedRequests());
  EXPECT_NE(std::string::npos, log().find("CChannel::post: createRequest returns null"));
}

TEST_F(ChannelTest, TraceDumpsOnlyWhileTraceIsOn) {
  // The false pass runs first because both passes write to the same log file; after a traced run
  // the markers would already be in it.
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    ScriptedServer server;
    Receiver receiver;
    Tilvan::changeLogLevel(logger_, trace ? Tilvan::LEVEL_TRACE : 0);
    CRTMP2TradeChannel channel(&receiver, &logger_, &factory_);
    server.serveHandshake(setChunkSize(128));
    channel.connect(server.url().c_str());
    server.join();
    channel.start();
    UniversalMessage m(nullptr, "RM");
    m.setValue("9028", "Traced");
    channel.post(&m);
    ASSERT_TRUE(server.readMessage());
    // A reply holding nothing but the kind byte, enough for one delivered message and one RECEIVED
    // dump.
    server.send(dasCommand("resdas", std::string(1, static_cast<char>(Brisk::KIND_PLAIN))));
    ASSERT_TRUE(receiver.waitMessages(1));
    channel.close();
    std::string text = log();
    // Streamed text shows the whole log when the check fails.
    EXPECT_EQ(trace, text.find("*** POSTING ***") != std::string::npos) << text;
    EXPECT_EQ(trace, text.find("*** RECEIVED ***") != std::string::npos) << text;
    if (trace) {
      EXPECT_NE(std::string::npos, text.find("field: 9028 = Traced"));
    }
  }
}

// Never started, so no inbox or outbox thread owns the socket; close must still release it, clear
// the URL and let the server see the close.
TEST_F(ChannelTest, ClosingAChannelNeverStartedClosesTheSocket) {
  auto channel = connected();
  EXPECT_FALSE(channel->isStarted());
  channel->close();
  EXPECT_FALSE(channel->hasSocket());
  EXPECT_STREQ("", channel->getUrl());
  EXPECT_TRUE(server_.closedByClient());
}

TEST_F(ChannelTest, ALostConnectionIsReportedByTheInboxThread) {
  auto channel = connected();
  channel->start();
  EXPECT_EQ(server_.url(), channel->getUrl());
  // The server end closes with no message, and the inbox thread turns that into one disconnect
  // with kIoError as its reason.
  server_.closeConnection();
  ASSERT_TRUE(receiver_.waitDisconnect());
  EXPECT_EQ(std::vector<std::string>{CChannel::kIoError}, receiver_.disconnects());
  channel->close();
}

TEST_F(ChannelTest, AMessageOverTheLengthLimitEndsTheConnection) {
  // The large chunk size keeps the oversize message in few chunks; the payload is one byte over
  // the trade limit.
  auto channel = connected(setChunkSize(65536));
  channel->start();
  std::string payload(ChannelLimits::trade().maxMessageBytes + 1, 'x');
  server_.send(dasCommand("resdas", payload, 65536));
  ASSERT_TRUE(receiver_.waitDisconnect());
  EXPECT_TRUE(receiver_.messages().empty());
  EXPECT_NE(std::string::npos, log().find("over the channel's limit")) << log();
}

// Messages within the length limit that would decode into far more than
// their bytes: the codec refuses them on the channel's limits, the
// connection ends with the reason, and nothing reaches the receiver. A
// legitimate message of the same length still gets through.
TEST_F(ChannelTest, MessagesThatDecodeIntoTooMuchEndTheConnection) {
  std::string object = "\x03"; // 100 members, then an array of 41 references: 4,141 values
  for (int i = 0; i < 100; ++i)
    object.append("\x00\x00\x05", 3);
  object.append("\x00\x00\x09\x0a\x00\x00\x00\x29", 8);
  for (int i = 0; i < 41; ++i)
    object.append("\x07\x00\x00", 3);
  // Each case is a raw run of encoded values placed as the fourth item of a msgdas command.
  struct Case {
    const char *name;
    std::string values;
  } cases[] = {
      {"nothing but nulls", std::string(60000, '\x05')},
      {"an object referred to beyond the value count", object},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and receiver per case, so the first case's closed connection does not affect
    // the second.
    ScriptedServer server;
    Receiver receiver;
    CRTMP2TradeChannel channel(&receiver, &logger_, &factory_);
    server.serveHandshake(setChunkSize(4096));
    channel.connect(server.url().c_str());
    server.join();
    channel.start();
    // A compact record as long as the costly message first: it is delivered.
    std::string record(60000, 'r');
    record[0] = static_cast<char>(Brisk::KIND_DAS);
    server.send(dasCommand("msgdas", record, 4096));
    ASSERT_TRUE(receiver.waitMessages(1));
    static const double zero = 0;
    // Built item by item rather than with dasCommand, so the raw values reach the channel exactly
    // as written.
    server.send(encodeMessage(3, ZVRT_MSG_COMMAND_AMF0,
                              {{ZVRT_KIND_STRING, "msgdas", 6},
                               {ZVRT_KIND_DOUBLE, &zero, 0},
                               {ZVRT_KIND_NULL, nullptr, 0},
                               {ZVRT_KIND_RAW, c.values.data(), c.values.size()}},
                              4096));
    ASSERT_TRUE(receiver.waitDisconnect());
    EXPECT_EQ(std::vector<std::string>{"A message holds more values than the channel allows"},
              receiver.disconnects());
    // Only the first record was delivered; the refused message adds nothing.
    EXPECT_EQ(1u, receiver.messages().size());
    channel.close();
  }
}

// ---- login ---------------------------------------------------------------------------

struct LoginCase {
  const char *name;
  std::string response;
  bool succeeds;
  const char *error;
  const char *sessionId;
  const char *priceUrl;
  const char *priceStream;
  int loginNumber;
};

class LoginTest : public ChannelTest, public ::testing::WithParamInterface<LoginCase> {};

// The server thread checks the login request and answers with a decoy, then the real response,
// while login() blocks on the main thread.
TEST_P(LoginTest, TheSecondMessageAfterTheRequestIsTheLoginResponse) {
  const LoginCase &c = GetParam();
  // The connect reply (a chunk size change) is consumed by the handshake;
  // the first message after the login request is not looked at, whatever
  // it holds.
  auto channel = connected();
  // If login read this message it would fail with "decoy" or take session "DECOY"; the expected
  // results show it is skipped.
  std::vector<uint8_t> decoy =
      dasCommand("resdas", compact({{"Response", {I(0, 0), T(1, "decoy")}}, {"LoginResp", {T(4, "DECOY")}}}));
  std::vector<uint8_t> answer = dasCommand("resdas", c.response);
  std::thread server([&] {
    Record request = server_.readMessage();
    // An ASSERT in the lambda returns only from the lambda; the test goes on and join() still
    // runs.
    ASSERT_TRUE(request);
    EXPECT_EQ("reqdas", zvrt_record_command_name(request.get()));
    EXPECT_EQ(4u, zvrt_record_chunk_stream(request.get()));
    size_t n = 0;
    const uint8_t *bytes = zvrt_value_bytes(zvrt_record_first_field(request.get()), &n);
    NamedStrings login = parseNamed(bytes, n);
    EXPECT_EQ("LoginReq", login.record);
    // Order matters: the named strings must come in exactly this sequence, with the fixed UserID,
    // RequestId and SessionId values.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Uid", "carol"},       {"Password", "pw"}, {"ApplicationCode", "APP"}, {"ClientTransport", "C1"},
        {"Connection", "CONN"}, {"UserID", "0"},    {"RequestId", "1"},         {"SessionId", "new-sess"}};
    EXPECT_EQ(expected, login.values);
    server_.send(decoy);
    server_.send(answer);
  });
  std::string error;
  std::string session;
  try {
    session = channel->login("CONN", "carol", "pw", "APP");
  } catch (const AuthenticationException &e) {
    error = e.getMessage();
  }
  server.join();
  if (!c.succeeds) {
    EXPECT_EQ(c.error, error);
    // A failed login leaves no timer registered.
    EXPECT_EQ(0u, TimerService::instance().timerCount());
    return;
  }
  ASSERT_EQ("", error);
  const LoginRecord &r = channel->loginRecord();
  EXPECT_EQ(c.sessionId, session);
  EXPECT_EQ(c.sessionId, r.sessionId);
  EXPECT_EQ(c.priceUrl, r.priceUrl);
  EXPECT_EQ(c.priceStream, r.priceStream);
  EXPECT_EQ(c.loginNumber, r.loginNumber);
  EXPECT_EQ(c.response, r.rawResponse);
  // A successful login registers one timer, and logoff() removes it.
  EXPECT_EQ(1u, TimerService::instance().timerCount());
  channel->logoff();
  EXPECT_EQ(0u, TimerService::instance().timerCount());
}

const std::string kUrl = "rtmp://p/prices";
// In these responses LoginResp tag 0 becomes priceUrl, tag 2 loginNumber and tag 4 the session id;
// tag 20 of the first Instrument record is priceStream, so "first" wins over "second". With no tag
// 2 the number is 20. A Response code of 1 succeeds even with text, while code 0 fails with its
// text, or with an empty one, even when LoginResp follows. No LoginResp record, or bytes that are
// not compact, fail with "Login failed".
INSTANTIATE_TEST_SUITE_P(
    Responses, LoginTest,
    ::testing::Values(
        LoginCase{"LoginResp",
                  compact({{"LoginResp", {T(0, "rtmp://p/prices"), I(2, 5), T(4, "S-1")}},
                           {"Response", {I(0, 1)}},
                           {"Instrument", {T(0, "EUR/USD"), T(20, "first")}},
                           {"Instrument", {T(20, "second")}}}),
                  true, "", "S-1", "rtmp://p/prices", "first", 5},
        LoginCase{"DSLoginResp", compact({{"DSLoginResp", {T(0, "rtmp://q/x"), I(2, 9), T(4, "S-2")}}}), true,
                  "", "S-2", "rtmp://q/x", "", 9},
        LoginCase{"NoLoginNumber", compact({{"LoginResp", {T(4, "S-3")}}, {"Instrument", {T(1, "x")}}}), true,
                  "", "S-3", "", "", 20},
        LoginCase{"ErrorTextOfASuccess",
                  compact({{"Response", {I(0, 1), T(1, "ignored")}}, {"LoginResp", {T(4, "S-4")}}}), true, "",
                  "S-4", "", "", 20},
        LoginCase{"Refused", compact({{"Response", {I(0, 0), T(1, "Account locked")}}}), false,
                  "Account locked", "", "", "", 0},
        LoginCase{"RefusedWithoutText", compact({{"Response", {I(0, 0)}}, {"LoginResp", {T(4, "S-5")}}}),
                  false, "", "", "", "", 0},
        LoginCase{"NoLoginResponseRecord", compact({{"Response", {I(0, 1)}}}), false, "Login failed", "", "",
                  "", 0},
        LoginCase{"NotCompact", std::string("plain text"), false, "Login failed", "", "", "", 0}),
    [](const ::testing::TestParamInfo<LoginCase> &i) { return std::string(i.param.name); });

TEST_F(ChannelTest, LoginWithoutAnAnswerFailsAfterItsTimeOut) {
  auto channel = connected();
  // No answer ever comes; the time-out of 300 must end the wait well within the three seconds
  // checked below.
  channel->setLoginTimeout(300);
  auto start = std::chrono::steady_clock::now();
  try {
    channel->login("CONN", "carol", "pw", "APP");
    // Reached only if login returned instead of throwing.
    FAIL();
  } catch (const AuthenticationException &e) {
    EXPECT_STREQ("Login failed", e.getMessage());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ChannelTest, LogoffSendsAReqdasCallWithAnEmptyByteArray) {
  auto channel = connected();
  std::thread server([&] {
    Record request = server_.readMessage();
    // Any bytes do for the first reply, since login skips it.
    server_.send(dasCommand("resdas", "x"));
    server_.send(dasCommand("resdas", compact({{"LoginResp", {T(4, "S-9")}}})));
  });
  channel->login("C", "u", "p", "A");
  server.join();
  // Started after login, so the outbox is running when logoff posts its request.
  channel->start();
  channel->logoff();
  Record logoff = server_.readMessage();
  ASSERT_TRUE(logoff);
  EXPECT_EQ("reqdas", zvrt_record_command_name(logoff.get()));
  const zvrt_value *bytes = zvrt_record_first_field(logoff.get());
  EXPECT_EQ(ZVRT_TYPE_BYTES, zvrt_rtmp_encoded_message_type_get(bytes));
  // Preset to a nonzero value, so the check proves zvrt_value_bytes wrote a length of zero.
  size_t n = 99;
  zvrt_value_bytes(bytes, &n);
  EXPECT_EQ(0u, n);
  channel->close();
}

TEST_F(ChannelTest, PingsCarryThePingRecordWithTheSessionId) {
  auto channel = connected();
  // A short ping interval, so a ping arrives well within the 3000 given to readMessage.
  channel->setPingInterval(20);
  std::thread server([&] {
    server_.readMessage();
    server_.send(dasCommand("resdas", "x"));
    server_.send(dasCommand("resdas", compact({{"LoginResp", {T(4, "S-77")}}})));
  });
  channel->login("C", "u", "p", "A");
  server.join();
  channel->start();
  Record ping = server_.readMessage(3000);
  ASSERT_TRUE(ping);
  size_t n = 0;
  const uint8_t *bytes = zvrt_value_bytes(zvrt_record_first_field(ping.get()), &n);
  NamedStrings p = parseNamed(bytes, n);
  EXPECT_EQ("Ping", p.record);
  // The session id comes from the login response, and Connection is "none" rather than the "C"
  // passed to login.
  std::vector<std::pair<std::string, std::string>> expected = {{"SessionId", "S-77"}, {"Connection", "none"}};
  EXPECT_EQ(expected, p.values);
  channel->logoff();
  channel->close();
}

// ---- price channels ----------------------------------------------------------------

TEST(PriceChannel, ApplicationIsThePathAfterTheHost) {
  // Scheme and host:port are dropped and the whole remaining path is kept; with no path the result
  // is empty, and without a scheme the first segment is taken as the host.
  EXPECT_EQ("prices/live", CRTMP2PriceChannel::applicationOf("rtmp://host:1935/prices/live"));
  EXPECT_EQ("", CRTMP2PriceChannel::applicationOf("rtmp://host:1935"));
  EXPECT_EQ("a/b", CRTMP2PriceChannel::applicationOf("host/a/b"));
}

TEST_F(ChannelTest, VolumeChannelConnectsWithTheSessionIdAndSubscribes) {
  // The non-empty stream adds a price_stream parameter; the empty one leaves the text ending at
  // the semicolon after user_id.
  for (const char *stream : {"compact", ""}) {
    SCOPED_TRACE(stream);
    ScriptedServer server;
    CZVRTVolumePriceChannel channel(&receiver_, &logger_, &factory_, "SID", "SUB", "USER", stream);
    server.serveHandshake(setChunkSize(128));
    std::string url = server.url("prices/live");
    channel.connect(url.c_str());
    server.join();
    zvrt_record *connect = server.connectCommand();
    ASSERT_NE(nullptr, connect);
    // Item 3 of the connect command carries the session id, and field 0 of the object in item 2 is
    // "app", holding the URL's path.
    ASSERT_EQ(4u, zvrt_record_item_count(connect));
    EXPECT_EQ("SID", zvrt_value_string(zvrt_record_item(connect, 3)));
    const zvrt_value *object = zvrt_record_item(connect, 2);
    EXPECT_EQ("app", rtmp_obj_get_field_name(object, 0));
    EXPECT_EQ("prices/live", zvrt_value_string(rtmp_obj_get_field(object, 0)));
    // Subscribe sends one PriceRequest and unsubscribe two (Stop, then Close), hence three reads.
    channel.subscribe();
    channel.unsubscribe();
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
      Record r = server.readMessage();
      ASSERT_TRUE(r);
      EXPECT_EQ("PriceRequest", zvrt_record_command_name(r.get()));
      texts.push_back(zvrt_value_string(zvrt_record_first_field(r.get())));
    }
    EXPECT_EQ(
        *stream
            ? "Subscribe;system_id=ZVRT;sub_system_id=SUB;session_id=SID;user_id=USER;price_stream=compact"
            : "Subscribe;system_id=ZVRT;sub_system_id=SUB;session_id=SID;user_id=USER;",
        texts[0]);
    EXPECT_EQ("Stop;session_id=SID;", texts[1]);
    EXPECT_EQ("Close;session_id=SID;", texts[2]);
  }
}

TEST_F(ChannelTest, LimeLightChannelSetsTheStreamUpWhenTheSubscriptionIsAnswered) {
  CLLPriceChannel channel(&receiver_, &logger_, &factory_);
  server_.serveHandshake(setChunkSize(128));
  channel.connect(server_.url().c_str());
  server_.join();
  // This channel sends an empty session id in the connect command.
  EXPECT_EQ("", zvrt_value_string(zvrt_record_item(server_.connectCommand(), 3)));
  channel.start();
  Record fc = server_.readMessage();
  ASSERT_TRUE(fc);
  // The subscription call goes out as an AMF3 command, while the server answers below in AMF0.
  EXPECT_EQ(ZVRT_MSG_COMMAND_AMF3, zvrt_record_type_id(fc.get()));
  EXPECT_EQ("FCSubscribe", zvrt_record_command_name(fc.get()));
  EXPECT_EQ("zvrt", zvrt_value_string(zvrt_record_first_field(fc.get())));
  static const double zero = 0;
  // The stream setup begins only after this answer arrives.
  server_.send(encodeMessage(3, ZVRT_MSG_COMMAND_AMF0,
                             {{ZVRT_KIND_STRING, "onFCSubscribe", 13},
                              {ZVRT_KIND_DOUBLE, &zero, 0},
                              {ZVRT_KIND_NULL, nullptr, 0},
                              {ZVRT_KIND_STRING, "ok", 2}}));
  struct Expected {
    const char *name;
    uint32_t stream;
    size_t items;
  };
  // createStream goes on stream 0; the three calls that follow use stream 1, each with its own
  // item count.
  for (Expected e :
       {Expected{"createStream", 0, 3}, {"receiveAudio", 1, 5}, {"receiveVideo", 1, 5}, {"play", 1, 4}}) {
    Record r = server_.readMessage();
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(e.name, zvrt_record_command_name(r.get()));
    EXPECT_EQ(e.stream, zvrt_record_stream_id(r.get()));
    EXPECT_EQ(e.items, zvrt_record_item_count(r.get()));
  }
  // None of these control exchanges reaches the receiver as a message.
  EXPECT_TRUE(receiver_.messages().empty());
  channel.close();
}

} // namespace
