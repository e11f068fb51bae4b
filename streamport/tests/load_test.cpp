// Many sessions against one server: 200 open at once, each subscribed to
// prices, with no price message lost or out of order, threads and heap in
// proportion to the sessions, and all closed cleanly; and one session
// opened and closed in a loop (AddressSanitizer's leak check at exit covers
// what a loop could leak). The benchmark bench_streamport_session runs the
// longer versions.
#include "SessionSupport.h"

#include <gtest/gtest.h>

#include <atomic>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

using namespace testsupport;
using S = ISessionStatus;

namespace {

long long heapBytes() {
  return __sanitizer_get_current_allocated_bytes
             ? static_cast<long long>(__sanitizer_get_current_allocated_bytes())
             : -1;
}

TEST(Load, TwoHundredSessionsReceiveEveryPriceInOrder) {
  logFolder();
  tradeserver::Options o = serverOptions();
  o.rate = 40;
  tradeserver::Server server(o);
  ASSERT_EQ("", server.start());
  const int withServer = threadCount();
  const long long heapBefore = heapBytes();
  const int sessions = 200;
  std::vector<std::unique_ptr<SessionHandle>> handles;
  std::vector<std::unique_ptr<Recorder>> recorders;
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&](const char *what) {
    auto t = std::chrono::steady_clock::now();
    std::printf("    %s: %.1f s\n", what, std::chrono::duration<double>(t - t0).count());
    t0 = t;
  };
  for (int i = 0; i < sessions; ++i) {
    handles.push_back(std::make_unique<SessionHandle>(server.url(i % 4 == 0)));
    recorders.push_back(std::make_unique<Recorder>());
    (*handles.back())->setMessageReceiver(recorders.back().get());
    (*handles.back())->setStatusListener(recorders.back().get());
    ASSERT_NE(nullptr, handles.back()->open(i % 2 ? "alice" : "bob", i % 2 ? "secret" : "hunter2")) << i;
  }
  lap("opened");
  // Four channel threads a session and the one timer thread.
  EXPECT_EQ(withServer + 4 * sessions + 1, threadCount());
  for (int i = 0; i < sessions; ++i)
    ASSERT_TRUE(recorders[i]->waitPrices(20, 30000)) << "session " << i << ": " << recorders[i]->prices();
  lap("20 prices each");
  const long long heapOpen = heapBytes();
  for (int i = 0; i < sessions; ++i) {
    auto seq = recorders[i]->sequences();
    EXPECT_TRUE(inOrder(seq)) << "session " << i << " lost or reordered a price";
  }
  if (heapBefore >= 0) {
    long long perSession = (heapOpen - heapBefore) / sessions;
    std::printf("    heap per open session: %lld bytes\n", perSession);
    EXPECT_LT(perSession, 512 * 1024);
  }
  for (int i = 0; i < sessions; ++i) {
    (*handles[i])->close();
    EXPECT_EQ(S::MSGCODE_SESSNCLOSED, recorders[i]->statuses().back().message);
    EXPECT_EQ(0u, recorders[i]->count(S::STATUSCODE_ERROR, S::MSGCODE_REQFAILED));
    EXPECT_TRUE(inOrder(recorders[i]->sequences()));
  }
  lap("closed");
  EXPECT_TRUE(eventually([&] { return threadCount() == withServer; }));
  EXPECT_EQ(static_cast<uint64_t>(sessions), server.stats().logins);
  EXPECT_TRUE(eventually([&] {
    tradeserver::Stats st = server.stats();
    return st.closes == static_cast<uint64_t>(sessions) && st.logoffs == static_cast<uint64_t>(sessions);
  }));
}

TEST(Load, ASessionOpenedAndClosedInALoop) {
  logFolder();
  tradeserver::Server server(serverOptions());
  ASSERT_EQ("", server.start());
  const int withServer = threadCount();
  SessionHandle s(server.url());
  // Counts without keeping anything, so that the heap measures the session.
  struct Counter : ISessionStatusListener {
    std::atomic<size_t> connected{0}, closed{0};
    void onSessionStatusChanged(ISessionStatus *st) override {
      connected += st->getStatusMessageID() == S::MSGCODE_CONNECTED;
      closed += st->getStatusMessageID() == S::MSGCODE_SESSNCLOSED;
    }
  } r;
  s->setStatusListener(&r);
  const int loops = 1000;
  long long heapAfterFirst = -1;
  for (int i = 0; i < loops; ++i) {
    ASSERT_NE(nullptr, s.open("alice", "secret")) << i;
    s->close();
    if (i == 9)
      heapAfterFirst = heapBytes();
  }
  EXPECT_EQ(withServer, threadCount());
  EXPECT_EQ(static_cast<size_t>(loops), r.connected.load());
  EXPECT_EQ(static_cast<size_t>(loops), r.closed.load());
  if (heapAfterFirst >= 0) {
    // Nothing piles up from one loop to the next.
    long long growth = heapBytes() - heapAfterFirst;
    std::printf("    heap growth over %d loops: %lld bytes\n", loops - 10, growth);
    EXPECT_LT(growth, 16 * 1024);
  }
  server.sync();
  EXPECT_EQ(static_cast<uint64_t>(loops), server.stats().logins);
}

} // namespace
