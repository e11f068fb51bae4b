// Sessions against the trade and price server: login, prices in both
// encodings over RTMP and RTMPS, host messages, and the statuses and
// failures a host sees.
#include "SessionSupport.h"

#include "Brisk/Brisk.h"
#include "Ledra/Universal.h"

#include <gtest/gtest.h>

using namespace testsupport;
using S = ISessionStatus;

namespace {

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    logFolder();
    baseline_ = threadCount();
  }
  void startServer(tradeserver::Options o = serverOptions()) {
    server_ = std::make_unique<tradeserver::Server>(std::move(o));
    ASSERT_EQ("", server_->start());
    serverThreads_ = threadCount() - baseline_;
  }
  // Every thread the session made has ended.
  void expectNoSessionThreads() {
    EXPECT_TRUE(eventually([&] { return threadCount() == baseline_ + serverThreads_; }, 5000))
        << threadCount() << " threads, expected " << baseline_ + serverThreads_;
  }
  bool hasStatus(Recorder &r, int code, int message) { return r.count(code, message) > 0; }

  int baseline_ = 0, serverThreads_ = 0;
  std::unique_ptr<tradeserver::Server> server_;
};

struct Transport {
  bool tls;
  const char *stream;
};

class SessionPrices : public SessionTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(SessionPrices, LogsInReceivesPricesInOrderAndClosesCleanly) {
  tradeserver::Options o = serverOptions();
  o.priceStream = GetParam().stream;
  o.framesPerMessage = 3;
  startServer(o);
  SessionHandle s(server_->url(GetParam().tls));
  Recorder r;
  s->setMessageReceiver(&r);
  s->setStatusListener(&r);
  const char *id = s.open("alice", "secret");
  ASSERT_NE(nullptr, id);
  EXPECT_EQ('S', id[0]);
  EXPECT_STREQ(id, s->getSessionId());
  EXPECT_EQ(42, s->getLoginNumber());
  int length = -1;
  EXPECT_NE(nullptr, s->getLoginResponse(0, &length));
  EXPECT_GT(length, 20);
  ASSERT_TRUE(r.waitPrices(30)) << r.prices() << " prices";
  EXPECT_TRUE(inOrder(r.sequences()));
  std::string dump = r.firstPrice();
  EXPECT_NE(std::string::npos, dump.find("field: 270 = 1.08")) << dump;
  EXPECT_NE(std::string::npos, dump.find("field: 269 = 1")) << dump;
  s->close();
  auto statuses = r.statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(S::STATUSCODE_CONNECTING, statuses[0].code);
  EXPECT_EQ(S::STATUSCODE_READY, statuses[1].code);
  EXPECT_EQ(S::MSGCODE_CONNECTED, statuses[1].message);
  EXPECT_EQ(S::MSGCODE_DISCONNECTING, statuses[statuses.size() - 2].message);
  EXPECT_EQ(S::MSGCODE_SESSNCLOSED, statuses.back().message);
  EXPECT_EQ(nullptr, s->getSessionId());
  server_->sync();
  tradeserver::Stats st = server_->stats();
  EXPECT_EQ(1u, st.logins);
  EXPECT_EQ(1u, st.subscribes);
  EXPECT_EQ(1u, st.stops);
  EXPECT_EQ(1u, st.closes);
  EXPECT_TRUE(eventually([&] { return server_->stats().logoffs == 1; }));
  // The pushed message after the login reached the host as "R2Mes".
  bool pushed = false;
  for (const std::string &m : r.others())
    pushed |= m.rfind("R2Mes:", 0) == 0;
  EXPECT_TRUE(pushed);
  expectNoSessionThreads();
}

INSTANTIATE_TEST_SUITE_P(Encodings, SessionPrices,
                         ::testing::Values(Transport{false, "compact"}, Transport{false, "object"},
                                           Transport{true, "compact"}, Transport{true, "object"}),
                         [](const ::testing::TestParamInfo<Transport> &i) {
                           return std::string(i.param.tls ? "Rtmps" : "Rtmp") +
                                  (i.param.stream[0] == 'c' ? "Compact" : "Object");
                         });

} // namespace
