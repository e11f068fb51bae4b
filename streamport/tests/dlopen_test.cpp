// The library as a host loads it: dlopen, getTransportProvider, a session
// that logs in and receives prices, dlclose; many times in one process. The
// library's load and unload work runs every time, no thread is left behind
// and nothing leaks (AddressSanitizer's leak check at exit). This program
// does not link the library.
#include "Ledra/Transport.h"
#include "ServerSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>

using namespace testsupport;

namespace {

using GetProvider = ITransportProvider *(*)();

class Prices : public IMessageReceiver {
public:
  void onMessage(IMessage *m) override {
    if (m->getMsgType() && std::string(m->getMsgType()) == "W2")
      count.fetch_add(1);
  }
  std::atomic<int> count{0};
};

TEST(LoadedLibrary, OpensSessionsAndUnloadsManyTimesLeavingNoThread) {
  tradeserver::Server server(serverOptions());
  ASSERT_EQ("", server.start());
  TempDir dir;
  const int baseline = threadCount();
  const int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    void *library = dlopen(STREAMPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto get = reinterpret_cast<GetProvider>(dlsym(library, "getTransportProvider"));
    ASSERT_NE(nullptr, get);
    ASSERT_NE(nullptr, dlsym(library, "onLoadStreamport"));
    ASSERT_NE(nullptr, dlsym(library, "onUnloadStreamport"));
    ITransportProvider *provider = get();
    ASSERT_NE(nullptr, provider);
    ConnectionManagerEx::registerTransportProvider(provider);
    provider->setLogFile(dir.file("rtmp2_log.txt").c_str());
    ConParams params("rtmp2", server.url(round % 2 == 1).c_str());
    ASSERT_EQ(1, provider->canHandle(&params));
    ITransportSession *session = provider->createSession(&params);
    Prices prices;
    session->setMessageReceiver(&prices);
    const char *id = session->open(nullptr, nullptr, "C", "alice", "secret", "APP", nullptr);
    ASSERT_NE(nullptr, id);
    EXPECT_GT(threadCount(), baseline);
    EXPECT_TRUE(eventually([&] { return prices.count.load() >= 2; }));
    session->close();
    session->release();
    EXPECT_EQ(baseline, threadCount());
    EXPECT_EQ(0, dlclose(library));
    // Unloaded for real: its detach work took the provider off the host's
    // registry, and a new dlopen would load it afresh.
    EXPECT_FALSE(ConnectionManagerEx::isRegistered(provider));
    EXPECT_EQ(nullptr, dlopen(STREAMPORT_LIBRARY, RTLD_NOW | RTLD_NOLOAD));
    EXPECT_EQ(baseline, threadCount());
  }
  server.sync();
  EXPECT_EQ(static_cast<uint64_t>(rounds), server.stats().logins);
  EXPECT_TRUE(eventually([&] { return server.stats().logoffs == static_cast<uint64_t>(rounds); }));
}

} // namespace
