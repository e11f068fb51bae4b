// Sessions against the trade and price server: login, prices in both
// encodings over RTMP and RTMPS, host messages, and the statuses and
// failures a host sees.
#include "SessionSupport.h"

#include "Ledra/Universal.h"

#include <gtest/gtest.h>

using namespace testsupport;
using S = ISessionStatus;

namespace {

// Fixture that records the process thread count before a server or session exists and again after
// the server starts. Later thread checks can then tell threads a session left behind from the
// server's own.
class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    // logFolder() runs before the baseline is taken, so any thread it starts is part of the
    // baseline.
    logFolder();
    baseline_ = threadCount();
  }
  // Takes the options by value so each test can change fields of serverOptions() first. start()
  // must return an empty string. serverThreads_ is the number of threads the start added.
  void startServer(tradeserver::Options o = serverOptions()) {
    server_ = std::make_unique<tradeserver::Server>(std::move(o));
    ASSERT_EQ("", server_->start());
    serverThreads_ = threadCount() - baseline_;
  }
  // Every thread the session made has ended.
  void expectNoSessionThreads() {
    // The target is baseline plus server threads. For example, with a baseline of 3 and a server
    // that adds 2, the check waits until the count is back to 5; any session thread still alive
    // keeps it above that.
    EXPECT_TRUE(eventually([&] { return threadCount() == baseline_ + serverThreads_; }, 5000))
        << threadCount() << " threads, expected " << baseline_ + serverThreads_;
  }
  bool hasStatus(Recorder &r, int code, int message) { return r.count(code, message) > 0; }

  int baseline_ = 0, serverThreads_ = 0;
  std::unique_ptr<tradeserver::Server> server_;
};

// Test parameter: tls picks the RTMPS or plain URL from the server. stream is copied into the
// server's priceStream option, and its first letter names the test instance.
struct Transport {
  bool tls;
  const char *stream;
};

class SessionPrices : public SessionTest, public ::testing::WithParamInterface<Transport> {};

// One full session: login, at least 30 prices in sequence order, host messages, a clean close, and
// the server's counters and thread count afterwards.
TEST_P(SessionPrices, LogsInReceivesPricesInOrderAndClosesCleanly) {
  tradeserver::Options o = serverOptions();
  o.priceStream = GetParam().stream;
  o.framesPerMessage = 3;
  startServer(o);
  SessionHandle s(server_->url(GetParam().tls));
  Recorder r;
  s->setMessageReceiver(&r);
  s->setStatusListener(&r);
  // open returns the session id. It must be non-null, start with 'S' and match getSessionId().
  const char *id = s.open("alice", "secret");
  ASSERT_NE(nullptr, id);
  EXPECT_EQ('S', id[0]);
  EXPECT_STREQ(id, s->getSessionId());
  // The login number is checked per user; the host-message test expects 7 for its user.
  EXPECT_EQ(42, s->getLoginNumber());
  int length = -1;
  // length starts at -1, so a call that never wrote it would fail the size check below.
  EXPECT_NE(nullptr, s->getLoginResponse(0, &length));
  EXPECT_GT(length, 20);
  ASSERT_TRUE(r.waitPrices(30)) << r.prices() << " prices";
  EXPECT_TRUE(inOrder(r.sequences()));
  std::string dump = r.firstPrice();
  // The first price is checked through its text dump, looking for two field lines that must appear
  // in both encodings.
  EXPECT_NE(std::string::npos, dump.find("field: 270 = 1.08")) << dump;
  EXPECT_NE(std::string::npos, dump.find("field: 269 = 1")) << dump;
  s->close();
  auto statuses = r.statuses();
  // Only the ends of the status list are fixed. It begins CONNECTING, then READY/CONNECTED, and
  // ends DISCONNECTING, then SESSNCLOSED; the statuses in between may vary.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(S::STATUSCODE_CONNECTING, statuses[0].code);
  EXPECT_EQ(S::STATUSCODE_READY, statuses[1].code);
  EXPECT_EQ(S::MSGCODE_CONNECTED, statuses[1].message);
  EXPECT_EQ(S::MSGCODE_DISCONNECTING, statuses[statuses.size() - 2].message);
  EXPECT_EQ(S::MSGCODE_SESSNCLOSED, statuses.back().message);
  // After close the session id is cleared to null.
  EXPECT_EQ(nullptr, s->getSessionId());
  // sync() comes before stats() so the counts include the session's stop and close. logoffs is
  // polled separately because it is only required to reach 1 eventually.
  server_->sync();
  tradeserver::Stats st = server_->stats();
  EXPECT_EQ(1u, st.logins);
  EXPECT_EQ(1u, st.subscribes);
  EXPECT_EQ(1u, st.stops);
  EXPECT_EQ(1u, st.closes);
  EXPECT_TRUE(eventually([&] { return server_->stats().logoffs == 1; }));
  // The pushed message after the login reached the host as "R2Mes".
  bool pushed = false;
  // rfind with position 0 is a prefix test: only messages beginning with "R2Mes:" count.
  for (const std::string &m : r.others())
    pushed |= m.rfind("R2Mes:", 0) == 0;
  EXPECT_TRUE(pushed);
  expectNoSessionThreads();
}

// Four instances cover both transports with both price encodings. The name function turns, for
// example, Transport{true, "object"} into "RtmpsObject".
INSTANTIATE_TEST_SUITE_P(Encodings, SessionPrices,
                         ::testing::Values(Transport{false, "compact"}, Transport{false, "object"},
                                           Transport{true, "compact"}, Transport{true, "object"}),
                         [](const ::testing::TestParamInfo<Transport> &i) {
                           return std::string(i.param.tls ? "Rtmps" : "Rtmp") +
                                  (i.param.stream[0] == 'c' ? "Compact" : "Object");
                         });

TEST_F(SessionTest, HostMessagesReachTheServerAndItsRepliesTheHost) {
  startServer();
  SessionHandle s(server_->url());
  Recorder r;
  s->setMessageReceiver(&r);
  s.open("bob", "hunter2");
  EXPECT_EQ(7, s->getLoginNumber());

  // A plain call ("RM") and a compact request ("R2Req").
  UniversalMessage call(nullptr, "RM");
  call.setValue("9028", "Quote");
  call.setValue("58", "EUR/USD");
  const std::string order = orderRecord("R-17");
  UniversalMessage compact(nullptr, "R2Req");
  compact.setValueBinary("C9000", order.data(), static_cast<int>(order.size()));
  // The status listener is attached only after open, so the recorded statuses come from the two
  // sends alone: two per send, SENDINGREQUEST then REQSENT.
  s->setStatusListener(&r);
  // send returns this text instead of waiting for the server, so the server counters are polled
  // below.
  EXPECT_STREQ("Posted to queue", s->send(&call));
  EXPECT_STREQ("Posted to queue", s->send(&compact));
  auto statuses = r.statuses();
  ASSERT_EQ(4u, statuses.size());
  EXPECT_EQ(S::MSGCODE_SENDINGREQUEST, statuses[0].message);
  EXPECT_EQ(S::MSGCODE_REQSENT, statuses[1].message);
  EXPECT_TRUE(eventually([&] { return server_->stats().calls == 1 && server_->stats().requests == 1; }));
  // Both replies arrive in the order of the requests.
  ASSERT_TRUE(eventually([&] { return r.others().size() >= 3; }));
  auto others = r.others();
  EXPECT_EQ("R2Res:accepted Quote", others[1]);
  EXPECT_EQ(0, others[2].rfind("R2Res:", 0));
  EXPECT_NE(std::string::npos, others[2].find("R-17")) << others[2];
  s->close();
  expectNoSessionThreads();
}

// Sending before open throws GenericException and reports exactly one ERROR/REQFAILED status.
TEST_F(SessionTest, SendingOnASessionThatIsNotOpenFails) {
  startServer();
  SessionHandle s(server_->url());
  Recorder r;
  s->setStatusListener(&r);
  UniversalMessage call(nullptr, "RM");
  EXPECT_THROW(s->send(&call), GenericException);
  EXPECT_EQ(1u, r.count(S::STATUSCODE_ERROR, S::MSGCODE_REQFAILED));
}

TEST_F(SessionTest, WrongPasswordFailsWithTheServersTextAndLeavesNothingBehind) {
  startServer();
  SessionHandle s(server_->url());
  Recorder r;
  s->setStatusListener(&r);
  // The AuthenticationException clause is placed first, so that if that type derives from
  // GenericException it is still caught and reported as a failure instead of passing through the
  // GenericException clause.
  try {
    s.open("alice", "wrong");
    FAIL() << "open succeeded";
  } catch (const AuthenticationException &) {
    FAIL() << "the host gets a GenericException, not the login's own exception";
  } catch (const GenericException &e) {
    EXPECT_STREQ("Invalid user name or password", e.getMessage());
  }
  auto statuses = r.statuses();
  // A failed login yields exactly two statuses. Afterwards the id, both channels and the login
  // number are reset, and the timer thread is not running.
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(S::STATUSCODE_CONNECTING, statuses[0].code);
  EXPECT_EQ(S::STATUSCODE_ERROR, statuses[1].code);
  EXPECT_EQ(S::MSGCODE_REQFAILED, statuses[1].message);
  EXPECT_EQ(nullptr, s->getSessionId());
  EXPECT_EQ(nullptr, s->tradeChannel());
  EXPECT_EQ(nullptr, s->priceChannel());
  EXPECT_EQ(0, s->getLoginNumber());
  EXPECT_EQ(1u, server_->stats().loginFailures);
  EXPECT_FALSE(TimerService::instance().threadRunning());
  expectNoSessionThreads();
  // The same session logs in afterwards.
  EXPECT_NE(nullptr, s.open("alice", "secret"));
  s->close();
}

TEST_F(SessionTest, UnreachablePriceServerLeavesTradingUsable) {
  tradeserver::Options o = serverOptions();
  // The price URL points at a port from freePort(), which the test server does not serve.
  o.priceUrl = "rtmp://127.0.0.1:" + std::to_string(freePort()) + "/prices";
  startServer(o);
  SessionHandle s(server_->url());
  Recorder r;
  s->setMessageReceiver(&r);
  s->setStatusListener(&r);
  ASSERT_NE(nullptr, s.open("alice", "secret"));
  auto statuses = r.statuses();
  // Exactly three statuses: the middle one is SHUTDOWN/LOGINFAILED for the price side, then
  // READY/CONNECTED. open still succeeds and trading calls still reach the server.
  ASSERT_EQ(3u, statuses.size());
  EXPECT_EQ(S::STATUSCODE_SHUTDOWN, statuses[1].code);
  EXPECT_EQ(S::MSGCODE_LOGINFAILED, statuses[1].message);
  EXPECT_EQ(S::STATUSCODE_READY, statuses[2].code);
  EXPECT_EQ(S::MSGCODE_CONNECTED, statuses[2].message);
  EXPECT_EQ(nullptr, s->priceChannel());
  UniversalMessage call(nullptr, "RM");
  call.setValue("9028", "Balance");
  s->send(&call);
  EXPECT_TRUE(eventually([&] { return server_->stats().calls == 1; }));
  s->close();
  expectNoSessionThreads();
}

TEST_F(SessionTest, DroppedConnectionIsReportedOnceAndCloseStaysClean) {
  startServer();
  // The ping interval is passed as a string transport parameter; 20 makes pings frequent enough to
  // keep failing during the 200 ms wait below.
  SessionHandle s(server_->url(), {{CRTMP2TransportSession::kPingIntervalParameter, "20"}});
  Recorder r;
  s->setMessageReceiver(&r);
  s->setStatusListener(&r);
  s.open("alice", "secret");
  ASSERT_TRUE(r.waitPrices(5));
  server_->injectFault(tradeserver::Fault::Drop, tradeserver::Target::All);
  ASSERT_TRUE(r.waitStatus(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
  // Pings keep failing on the outbox meanwhile; the host hears of it once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Exactly one DISCONNECTED/SESSNCLOSED has been reported while the pings fail. The explicit
  // close adds a second, which brings the count to 2.
  EXPECT_EQ(1u, r.count(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
  EXPECT_TRUE(inOrder(r.sequences()));
  s->close();
  EXPECT_EQ(2u, r.count(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
  EXPECT_EQ(S::MSGCODE_SESSNCLOSED, r.statuses().back().message);
  expectNoSessionThreads();
}

TEST_F(SessionTest, StalledServerStillGetsPingsQueuedAndCloseDoesNotHang) {
  startServer();
  SessionHandle s(server_->url(), {{CRTMP2TransportSession::kPingIntervalParameter, "20"}});
  Recorder r;
  s->setMessageReceiver(&r);
  s.open("alice", "secret");
  server_->injectFault(tradeserver::Fault::Stall, tradeserver::Target::All);
  // Fill what the connection can hold, so that the outbox waits on a
  // socket that takes nothing.
  std::string big(200 * 1024, 'x');
  UniversalMessage bulk(nullptr, "R2Req");
  bulk.setValueBinary("C9000", big.data(), static_cast<int>(big.size()));
  for (int i = 0; i < 100; ++i)
    s->send(&bulk);
  CRTMP2TradeChannel *trade = s->tradeChannel();
  ASSERT_NE(nullptr, trade);
  // More than 10 queued requests shows the outbox is blocked. pingsQueued must still grow by 5
  // within 3000 ms, and close must finish in under 8 s despite the blocked socket.
  EXPECT_TRUE(eventually([&] { return trade->queuedRequests() > 10; }));
  uint64_t before = trade->pingsQueued();
  EXPECT_TRUE(eventually([&] { return trade->pingsQueued() >= before + 5; }, 3000));
  auto start = std::chrono::steady_clock::now();
  s->close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(8));
  expectNoSessionThreads();
}

TEST_F(SessionTest, TwoSessionsShareOneTimerThreadThatEndsWithTheLast) {
  startServer();
  TimerService &timers = TimerService::instance();
  ASSERT_FALSE(timers.threadRunning());
  // threadStarts is a running total, so the check compares against the value taken here. Two
  // sessions must start the shared timer thread exactly once.
  uint64_t starts = timers.threadStarts();
  SessionHandle a(server_->url()), b(server_->url(true));
  a.open("alice", "secret");
  // Taken after the first session is open, so the difference below counts only the second
  // session's threads.
  int withOne = threadCount();
  b.open("bob", "hunter2");
  EXPECT_TRUE(timers.threadRunning());
  EXPECT_EQ(2u, timers.timerCount());
  EXPECT_EQ(starts + 1, timers.threadStarts());
  // The second session added its four channel threads and no timer thread.
  EXPECT_EQ(withOne + 4, threadCount());
  a->close();
  // After the first close the timer thread keeps running for the other session. It stops with the
  // last close, when timerCount drops to 0.
  EXPECT_TRUE(timers.threadRunning());
  b->close();
  EXPECT_FALSE(timers.threadRunning());
  EXPECT_EQ(0u, timers.timerCount());
  expectNoSessionThreads();
}

TEST_F(SessionTest, PingsReachTheServerAtTheirInterval) {
  startServer();
  SessionHandle s(server_->url(), {{CRTMP2TransportSession::kPingIntervalParameter, "30"}});
  s.open("alice", "secret");
  // With a 30 ms interval the server must count at least 3 pings within the 5000 limit.
  EXPECT_TRUE(eventually([&] { return server_->stats().pings >= 3; }, 5000));
  s->close();
}

TEST_F(SessionTest, LimeLightChannelSubscribesWithTheStreamCommands) {
  startServer();
  // Four channel types, including the empty string. Only "ll" and "LimeLight", compared
  // case-insensitively, make openLimeLightPriceChannel replace the price channel with a
  // CLLPriceChannel. Any other type leaves the existing channel in place.
  for (const char *type : {"ll", "LimeLight", "ZVRTV", ""}) {
    SCOPED_TRACE(type);
    SessionHandle s(server_->url(), {{"PriceChannelType", type}});
    Recorder r;
    s->setMessageReceiver(&r);
    s->setStatusListener(&r);
    s.open("alice", "secret");
    CRTMP2PriceChannel *volume = s->priceChannel();
    const bool limeLight = strcasecmp(type, "ll") == 0 || strcasecmp(type, "limelight") == 0;
    uint64_t plays = server_->stats().plays;
    // Called with every argument null; the channel settings come from the session's parameters.
    s->openLimeLightPriceChannel(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (limeLight) {
      EXPECT_NE(volume, s->priceChannel());
      EXPECT_NE(nullptr, dynamic_cast<CLLPriceChannel *>(s->priceChannel()));
      EXPECT_TRUE(eventually([&] { return server_->stats().plays == plays + 1; }));
      // The server's Stream Begin came back byte for byte.
      EXPECT_TRUE(eventually([&] { return server_->stats().echoes >= 1; }));
      size_t before = r.prices();
      // Prices must keep coming on the new channel: 10 more than were counted before the switch.
      EXPECT_TRUE(r.waitPrices(before + 10));
    } else {
      EXPECT_EQ(volume, s->priceChannel());
    }
    // In none of the four cases may the switch report a price login failure.
    EXPECT_EQ(0u, r.count(S::STATUSCODE_SHUTDOWN, S::MSGCODE_LOGINFAILED));
    s->close();
  }
  expectNoSessionThreads();
}

TEST_F(SessionTest, RequestIdsBeforeAndAfterLogin) {
  startServer();
  SessionHandle s(server_->url());
  // Before login, request ids start with "NewSession-". freeString must also accept null.
  char *id = s->newRequestId();
  EXPECT_EQ(0, std::string(id).rfind("NewSession-", 0)) << id;
  s->freeString(id);
  s->freeString(nullptr);
  std::string session = s.open("alice", "secret");
  id = s->newRequestId();
  // After login, ids are the session id, a dash and a counter that starts at 1.
  EXPECT_EQ(session + "-1", id);
  s->freeString(id);
  // After setRequestCounter(134217711) the next id ends in 134217712, and the one after that
  // starts over at 1.
  s->setRequestCounter(134217711);
  id = s->newRequestId();
  EXPECT_EQ(session + "-134217712", id);
  s->freeString(id);
  id = s->newRequestId();
  EXPECT_EQ(session + "-1", id);
  s->freeString(id);
  s->close();
}

TEST_F(SessionTest, CloseOfASessionNeverOpenedChangesNothing) {
  startServer();
  SessionHandle s(server_->url());
  Recorder r;
  s->setStatusListener(&r);
  // Closing a session that was never opened reports no status, and the server sees no connection.
  s->close();
  EXPECT_TRUE(r.statuses().empty());
  EXPECT_EQ(0u, server_->stats().connections);
}

TEST_F(SessionTest, TerminateClearsTheReceiverFirst) {
  startServer();
  SessionHandle s(server_->url());
  Recorder r;
  s->setMessageReceiver(&r);
  s->setStatusListener(&r);
  s.open("alice", "secret");
  ASSERT_TRUE(r.waitPrices(3));
  // After terminate the price count is read once and must stay unchanged for 100 ms. The statuses
  // of the close still reach the listener.
  s->terminate();
  size_t seen = r.prices();
  EXPECT_TRUE(s->isTerminated());
  // Statuses of the close still reached the listener; no message after.
  EXPECT_EQ(S::MSGCODE_SESSNCLOSED, r.statuses().back().message);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen, r.prices());
}

// canHandle returns 1 only for the protocol name "RTMP2", in any case. A null pointer, empty
// parameters or plain "rtmp" give 0.
TEST(Provider, CanHandleOnlyRtmp2Parameters) {
  CRTMP2TransportProvider &p = streamportProvider();
  ConParams empty, upper("RTMP2", "rtmp://h/trading"), lower("rtmp2", "rtmp://h/trading"),
      other("rtmp", "rtmp://h/trading");
  EXPECT_EQ(0, p.canHandle(nullptr));
  EXPECT_EQ(0, p.canHandle(&empty));
  EXPECT_EQ(1, p.canHandle(&upper));
  EXPECT_EQ(1, p.canHandle(&lower));
  EXPECT_EQ(0, p.canHandle(&other));
  EXPECT_EQ(&p, getTransportProvider());
  EXPECT_EQ(1, p.start(0));
  EXPECT_EQ(1, p.isStarted());
}

TEST(Provider, PropertiesAndParameters) {
  // No server is started and the session is never opened; every check here reads local state.
  SessionHandle s("rtmp://127.0.0.1:1/trading");
  EXPECT_EQ(nullptr, s->getProperty("color"));
  s->setProperty("color", "red");
  // A second setProperty replaces the first value.
  s->setProperty("color", "blue");
  EXPECT_STREQ("blue", s->getProperty("color"));
  EXPECT_EQ("rtmp://127.0.0.1:1/trading", s->getConParams()->url);
  EXPECT_EQ(&streamportProvider(), s->getTransportProvider());
  // With no login response, getLoginResponse returns null and leaves length untouched, so it stays
  // at -5.
  int length = -5;
  EXPECT_EQ(nullptr, s->getLoginResponse(0, &length));
  EXPECT_EQ(-5, length);
  // getStatus returns an object the caller deletes. The status changes from UNKNOWN to CONNECTING
  // after getTradingSessions, whose returned array has one entry followed by a null.
  ISessionStatus *status = s->getStatus();
  EXPECT_EQ(S::STATUSCODE_UNKNOWN, status->getStatusCode());
  delete status;
  TradingSessionDesc **sessions = s->getTradingSessions(nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, sessions[0]);
  EXPECT_EQ(nullptr, sessions[1]);
  status = s->getStatus();
  EXPECT_EQ(S::STATUSCODE_CONNECTING, status->getStatusCode());
  delete status;
}

TEST(Provider, UnreachableTradeServerFailsWithTheConnectionText) {
  logFolder();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(freePort()) + "/trading";
  SessionHandle s(url);
  try {
    s.open("alice", "secret");
    FAIL();
  } catch (const GenericException &e) {
    // The exception text must begin with "Failed to open a connection to ", the URL, a period and
    // a newline.
    EXPECT_EQ(0, std::string(e.getMessage()).rfind("Failed to open a connection to " + url + ".\n", 0))
        << e.getMessage();
  }
}

} // namespace
