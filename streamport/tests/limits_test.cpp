// A server that sends garbage or messages beyond a channel's limits: the
// session reports the failure once and its heap stays within a bound. The
// heap is followed through the sanitizer's allocation hooks, so this is a
// program of its own.
#include "SessionSupport.h"

#include <gtest/gtest.h>

#include <atomic>

// The sanitizers' allocator interface (the tests always run under one).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                              void (*)(const volatile void *)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void *) __attribute__((weak));
}

using namespace testsupport;
using S = ISessionStatus;

namespace {

std::atomic<bool> tracking{false};
// The server in the same process builds what it sends; that is not the
// session's.
std::thread::id serverThread;
std::atomic<long long> current{0}, peak{0};

void onAlloc(const volatile void *, size_t size) {
  if (!tracking.load(std::memory_order_relaxed) || std::this_thread::get_id() == serverThread)
    return;
  long long now = current.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                  static_cast<long long>(size);
  long long seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void onFree(const volatile void *p) {
  if (!tracking.load(std::memory_order_relaxed) || !p || std::this_thread::get_id() == serverThread)
    return;
  current.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

const bool hooked = __sanitizer_install_malloc_and_free_hooks &&
                    __sanitizer_install_malloc_and_free_hooks(onAlloc, onFree) != 0;

struct Case {
  tradeserver::Fault fault;
  tradeserver::Target target;
  long long maxHeapGrowth; // bytes
};

class HostileServer : public ::testing::TestWithParam<Case> {};

TEST_P(HostileServer, SessionReportsTheFailureOnceAndStaysBounded) {
  if (!hooked)
    GTEST_SKIP() << "needs a sanitizer's allocation hooks (the test builds have them)";
  logFolder();
  const Case c = GetParam();
  int baseline = threadCount();
  tradeserver::Server server(serverOptions());
  ASSERT_EQ("", server.start());
  int serverThreads = threadCount() - baseline;
  {
    SessionHandle s(server.url());
    Recorder r;
    s->setMessageReceiver(&r);
    s->setStatusListener(&r);
    s.open("alice", "secret");
    ASSERT_TRUE(r.waitPrices(3));
    // Only what the session allocates from here on counts.
    serverThread = server.threadId();
    current = 0;
    peak = 0;
    tracking = true;
    server.injectFault(c.fault, c.target);
    EXPECT_TRUE(r.waitStatus(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tracking = false;
    EXPECT_EQ(1u, r.count(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
    EXPECT_LT(peak.load(), c.maxHeapGrowth) << "heap grew by " << peak.load() << " bytes";
    std::printf("    %s on %s: heap grew by at most %lld bytes\n", tradeserver::faultName(c.fault),
                c.target == tradeserver::Target::Trade ? "trade" : "price", peak.load());
    s->close();
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == baseline + serverThreads; }));
}

using F = tradeserver::Fault;
using T = tradeserver::Target;
INSTANTIATE_TEST_SUITE_P(
    Faults, HostileServer,
    // A message of no more than the channel's length limit is collected and
    // then refused; one within it is decoded (the codec's values cost about
    // 100 bytes for each byte of a message of nothing but nulls) and refused
    // for its values.
    ::testing::Values(Case{F::Garbage, T::Trade, 1 << 20}, Case{F::Garbage, T::Price, 1 << 20},
                      Case{F::Oversize, T::Trade, 1 << 20}, Case{F::Oversize, T::Price, 2 << 20},
                      Case{F::Dense, T::Trade, 8 << 20}, Case{F::Dense, T::Price, 8 << 20}),
    [](const ::testing::TestParamInfo<Case> &i) {
      return std::string(tradeserver::faultName(i.param.fault)) +
             (i.param.target == tradeserver::Target::Trade ? "_trade" : "_price");
    });

} // namespace
