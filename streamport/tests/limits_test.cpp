// A server that sends garbage, messages beyond a channel's limits or
// messages that cost far more decoded than sent: the session reports the
// failure once (or delivers a message of a legitimate form) and its heap
// grows by no more than a few times the bytes the server sent. The heap is
// followed through the sanitizer's allocation hooks, so this is a program
// of its own.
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

// How much the session's heap may grow for the bytes a hostile server sends
// it: a few times those bytes, plus a fixed allowance for what the channels
// may build out of any one message (the codec's values and the price
// fields of a small message) and for the session's own bookkeeping.
constexpr long long kTimesSent = 4;
constexpr long long kAllowance = 192 * 1024;

struct Case {
  tradeserver::Fault fault;
  tradeserver::Target target;
  // The session refuses the message and reports the lost connection;
  // otherwise it is delivered (a message of a legitimate form).
  bool refused;
};

class HostileServer : public ::testing::TestWithParam<Case> {};

TEST_P(HostileServer, SessionStaysWithinAFewTimesTheBytesSent) {
  if (!hooked)
    GTEST_SKIP() << "needs a sanitizer's allocation hooks (the test builds have them)";
  logFolder();
  const Case c = GetParam();
  const bool trade = c.target == tradeserver::Target::Trade;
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
    if (c.refused) {
      EXPECT_TRUE(r.waitStatus(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (trade) {
      EXPECT_TRUE(eventually([&] {
        for (const std::string &m : r.others())
          if (m.size() >= 60000)
            return true;
        return false;
      }));
    } else {
      EXPECT_TRUE(eventually([&] { return r.longestSymbol() >= 60000; }));
    }
    tracking = false;
    EXPECT_EQ(c.refused ? 1u : 0u, r.count(S::STATUSCODE_DISCONNECTED, S::MSGCODE_SESSNCLOSED));
    const long long sent = static_cast<long long>(server.stats().faultBytes);
    ASSERT_GT(sent, 0);
    EXPECT_LE(peak.load(), kTimesSent * sent + kAllowance)
        << "heap grew by " << peak.load() << " bytes for " << sent << " bytes sent";
    std::printf("    %s on %s: %lld bytes sent, heap grew by at most %lld bytes (%.2f times)\n",
                tradeserver::faultName(c.fault), trade ? "trade" : "price", sent, peak.load(),
                static_cast<double>(peak.load()) / static_cast<double>(sent));
    s->close();
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == baseline + serverThreads; }));
}

using F = tradeserver::Fault;
using T = tradeserver::Target;
INSTANTIATE_TEST_SUITE_P(
    Faults, HostileServer,
    // Bytes that are no message and a message over the length limit are
    // refused as they are collected; messages within it that decode into
    // far more than their bytes are refused by the codec's limits or the
    // price decoder's; a long text in a legitimate form is delivered.
    ::testing::Values(Case{F::Garbage, T::Trade, true}, Case{F::Garbage, T::Price, true},
                      Case{F::Oversize, T::Trade, true}, Case{F::Oversize, T::Price, true},
                      Case{F::Dense, T::Trade, true}, Case{F::Dense, T::Price, true},
                      Case{F::Nulls, T::Trade, true}, Case{F::Nulls, T::Price, true},
                      Case{F::Deep, T::Trade, true}, Case{F::Deep, T::Price, true},
                      Case{F::References, T::Trade, true}, Case{F::References, T::Price, true},
                      Case{F::LongString, T::Trade, false}, Case{F::LongString, T::Price, false}),
    [](const ::testing::TestParamInfo<Case> &i) {
      std::string name = tradeserver::faultName(i.param.fault);
      for (char &ch : name)
        if (ch == '-')
          ch = '_';
      return name + (i.param.target == tradeserver::Target::Trade ? "_trade" : "_price");
    });

} // namespace
