#include "Ledra/Exceptions.h"
#include "Ledra/Session.h"
#include "Ledra/Thread.h"
#include "Ledra/Transport.h"
#include "Ledra/Universal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <poll.h>
#include <sstream>

TEST(LedraUniversal, FieldsConvertAndReplace) {
  UniversalMessage msg(nullptr, "RM");
  EXPECT_STREQ("RM", msg.getMsgType());
  EXPECT_EQ(nullptr, msg.getSessionId());
  msg.setMsgType("R2Req");
  EXPECT_STREQ("R2Req", msg.getMsgType()); // Ledra's groups replace values
  msg.setSessionId("s-1");
  EXPECT_STREQ("s-1", msg.getValueString(IMessage::TAG_SID));
  msg.setValueInt("1", -7);
  msg.setValueDouble("2", 2.75);
  msg.setValueLong("3", (int64_t(1) << 32) + 5);
  msg.setValue("4", "42abc");
  const unsigned char bytes[] = {0, 1, 2, 255};
  msg.setValueBinary("5", bytes, 4);
  EXPECT_EQ(-7, msg.getValueInt("1"));
  EXPECT_EQ(2, msg.getValueInt("2"));
  EXPECT_EQ(5, msg.getValueInt("3"));
  EXPECT_EQ(42, msg.getValueInt("4"));
  EXPECT_STREQ("4294967301", msg.getValueString("3"));
  int count = 0;
  const void *got = msg.getValueBinary("5", &count);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(4, count);
  EXPECT_EQ(0, memcmp(bytes, got, 4));
  EXPECT_EQ(nullptr, msg.getValueString("5"));
  EXPECT_EQ(nullptr, msg.getValueString("missing"));
  EXPECT_EQ(0, msg.getValueInt("missing"));
}

TEST(LedraUniversal, DoublesBeyondTheIntegerRangeSaturate) {
  struct Case {
    double value;
    int asInt;
    int64_t asLong;
  };
  const Case cases[] = {
      {1e300, INT32_MAX, INT64_MAX},  {-1e300, INT32_MIN, INT64_MIN}, {3e9, INT32_MAX, 3000000000},
      {-3e9, INT32_MIN, -3000000000}, {std::nan(""), 0, 0},           {-2.75, -2, -2},
  };
  for (const Case &c : cases) {
    UniversalField f("d");
    f.setValueDouble(c.value);
    EXPECT_EQ(c.asInt, f.getValueInt()) << c.value;
    EXPECT_EQ(c.asLong, f.getValueLong()) << c.value;
  }
}

TEST(LedraUniversal, ListsAreDeepCopies) {
  UniversalFieldGroup inner;
  inner.setValue("55", "EUR/USD");
  UniversalFieldGroupList list;
  list.put(&inner);
  list.put(nullptr);
  inner.setValue("55", "changed");
  UniversalMessage msg(nullptr, "W2");
  msg.setValue("268", &list);
  IFieldGroupList *stored = msg.getValueList("268");
  ASSERT_NE(nullptr, stored);
  ASSERT_EQ(1, stored->size());
  EXPECT_STREQ("EUR/USD", stored->getFirst()->getValueString("55"));
  EXPECT_EQ(nullptr, stored->getNext());

  std::ostringstream out;
  msg.printState(out);
  EXPECT_EQ("<message>\n<group>\nfield: 268 = list\n<list>\n<group>\nfield: 55 = EUR/USD\n</group>\n</list>\n"
            "field: 35 = W2\n</group>\n</message>\n",
            out.str());
}

namespace {
// What a walk step gave: a value of the group, or "(end)".
std::string valueOf(IFieldGroup *group, const char *name) {
  if (!group)
    return "(end)";
  const char *value = group->getValueString(name);
  return value ? value : "(none)";
}
} // namespace

// A dump is a read: a caller in the middle of walking a list, and a list
// nested in it, goes on where it was.
TEST(LedraUniversal, DumpLeavesListCursorsWhereTheyWere) {
  UniversalFieldGroupList entries;
  for (const char *id : {"a", "b", "c"}) {
    UniversalFieldGroup entry;
    entry.setValue("id", id);
    UniversalFieldGroupList inner;
    for (const char *sub : {"1", "2", "3"}) {
      UniversalFieldGroup level;
      level.setValue("sub", (std::string(id) + sub).c_str());
      inner.put(&level);
    }
    entry.setValue("inner", &inner);
    entries.put(&entry);
  }
  UniversalMessage msg(nullptr, "W");
  msg.setValue("268", &entries);

  IFieldGroupList *list = msg.getValueList("268");
  ASSERT_NE(nullptr, list);
  EXPECT_EQ("a", valueOf(list->getFirst(), "id"));
  IFieldGroup *b = list->getNext();
  ASSERT_NE(nullptr, b);
  IFieldGroupList *inner = b->getValueList("inner");
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ("b1", valueOf(inner->getFirst(), "sub"));

  std::ostringstream out;
  msg.printState(out);
  EXPECT_NE(std::string::npos, out.str().find("field: sub = c3\n</group>\n</list>\n")) << out.str();

  EXPECT_EQ("b2", valueOf(inner->getNext(), "sub"));
  EXPECT_EQ("c", valueOf(list->getNext(), "id"));
  EXPECT_EQ(nullptr, list->getNext());
}

TEST(LedraSession, ConParamsAndStatus) {
  ConParams empty;
  EXPECT_TRUE(empty.isEmpty());
  ConParams p("rtmp2", "rtmp://127.0.0.1/trading");
  p.setOptionalParameter("PriceChannelType", "LL");
  ConParams copy(p);
  EXPECT_FALSE(copy.isEmpty());
  EXPECT_EQ("rtmp2", copy.protocolName);
  EXPECT_STREQ("LL", copy.getOptionalParameter("PriceChannelType", ""));
  EXPECT_STREQ("dflt", copy.getOptionalParameter("Other", "dflt"));

  GenericSessionStatus status;
  status.setStatusCode(ISessionStatus::STATUSCODE_READY);
  status.setStatusMessageID(ISessionStatus::MSGCODE_CONNECTED);
  GenericSessionStatus same(status);
  EXPECT_EQ(ISessionStatus::STATUSCODE_READY, same.getStatusCode());
  EXPECT_EQ(ISessionStatus::MSGCODE_CONNECTED, same.getStatusMessageID());

  try {
    throw AuthenticationException("Login failed");
  } catch (const GenericException &e) {
    EXPECT_STREQ("Login failed", e.getMessage());
  }
}

namespace {
struct Counted : IAddReference {
  static inline int destroyed = 0;
  ~Counted() override { ++destroyed; }
};
class Provider : public ITransportProvider {
public:
  int start(int) override { return 1; }
  int shutdown() override { return 0; }
  int isStarted() override { return 0; }
  const char *getName() override { return ""; }
  void setLogFile(const char *) override {}
  void setTraceEnabled(int) override {}
  void setName(const char *) override {}
  bool isTraceEnabled() override { return false; }
  int canHandle(ConParams *) override { return 0; }
  ITransportSession *createSession(ConParams *) override { return nullptr; }
};
} // namespace

TEST(LedraTransport, ReferenceCountAndProviderRegistry) {
  auto *obj = new TThreadSafeAddReferenceImpl<Counted>();
  EXPECT_EQ(2, obj->addRef());
  EXPECT_EQ(1, obj->release());
  EXPECT_EQ(0, Counted::destroyed);
  EXPECT_EQ(0, obj->release());
  EXPECT_EQ(1, Counted::destroyed);

  Provider provider;
  EXPECT_FALSE(ConnectionManagerEx::unloadTransportProvider(&provider));
  ConnectionManagerEx::registerTransportProvider(&provider);
  EXPECT_TRUE(ConnectionManagerEx::isRegistered(&provider));
  EXPECT_TRUE(ConnectionManagerEx::unloadTransportProvider(&provider));
  EXPECT_FALSE(ConnectionManagerEx::isRegistered(&provider));
  EXPECT_FALSE(ConnectionManagerEx::unloadTransportProvider(nullptr));
}

namespace {
class Ticker : public CThread {
public:
  ~Ticker() override { stop(); }
  int run() override {
    while (!waitForStop(1))
      ticks.fetch_add(1);
    return 0;
  }
  std::atomic<int> ticks{0};
};
} // namespace

TEST(LedraThread, StopEventEndsRunAndStopWaits) {
  Ticker t;
  EXPECT_TRUE(t.join(10)); // never started
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  while (t.ticks.load() < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(t.join(5));
  t.stop();
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.isStopping());
  EXPECT_TRUE(t.join(0));
  // A stopped thread object can run again.
  int before = t.ticks.load();
  ASSERT_TRUE(t.start());
  while (t.ticks.load() < before + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t.stop();
  EXPECT_FALSE(t.isRunning());
}

namespace {
// Records the id it sees from run() and, once the stop event is set, calls
// start() or stop() on itself, as a thread that tries to restart or end
// itself while its owner is stopping it.
class SelfCaller : public CThread {
public:
  enum Call { NONE, START, STOP };
  explicit SelfCaller(Call call) : call_(call) {}
  ~SelfCaller() override { stop(); }
  int run() override {
    seen = getThreadId();
    own = std::this_thread::get_id();
    waiting.store(true);
    waitForStop(600000);
    if (call_ == START)
      startResult = start() ? 1 : 0;
    else if (call_ == STOP)
      stop();
    return 0;
  }
  // Written by run(), read after it has been joined.
  std::thread::id seen, own;
  int startResult = -1;
  std::atomic<bool> waiting{false};

private:
  const Call call_;
};
} // namespace

// getThreadId() is read from the thread itself and from another thread
// while the owner starts and joins it again and again.
TEST(LedraThread, ThreadIdWhileTheThreadStartsAndJoins) {
  SelfCaller t(SelfCaller::NONE);
  EXPECT_EQ(std::thread::id(), t.getThreadId());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::thread::id id = t.getThreadId();
      EXPECT_NE(std::this_thread::get_id(), id);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(t.start());
    std::thread::id afterStart = t.getThreadId();
    t.stop();
    EXPECT_EQ(t.own, t.seen) << i;
    EXPECT_EQ(t.own, afterStart) << i;
    EXPECT_EQ(std::thread::id(), t.getThreadId()) << i;
  }
  while (reads.load() == 0)
    std::this_thread::yield();
  done.store(true);
  reader.join();
}

// start() or stop() called from run() while the owner is in stop(), joining
// that very thread: neither waits for the owner; start() answers false.
TEST(LedraThread, RunCallsStartOrStopWhileTheOwnerStopsIt) {
  struct Case {
    const char *what;
    SelfCaller::Call call;
    int startResult;
  } cases[] = {{"start", SelfCaller::START, 0}, {"stop", SelfCaller::STOP, -1}};
  for (const auto &c : cases) {
    for (int i = 0; i < 20; ++i) {
      SelfCaller t(c.call);
      ASSERT_TRUE(t.start());
      while (!t.waiting.load())
        std::this_thread::yield();
      t.stop(); // returns only once run() has
      EXPECT_FALSE(t.isRunning()) << c.what;
      EXPECT_EQ(c.startResult, t.startResult) << c.what;
      EXPECT_EQ(t.own, t.seen) << c.what;
    }
  }
}

namespace {
// Waits on the stop descriptor with poll(), as a socket thread would.
class Poller : public CThread {
public:
  ~Poller() override { stop(); }
  int run() override {
    pollfd p{stopEventHandle(), POLLIN, 0};
    int rc = ::poll(&p, 1, 10000);
    woke.store(rc == 1 && (p.revents & POLLIN));
    return 0;
  }
  std::atomic<bool> woke{false};
};
} // namespace

namespace {
// Leaves the stopping to ~CThread, the safety net for a derived class that
// does not stop in its own destructor.
class UnstoppedPoller : public CThread {
public:
  UnstoppedPoller(std::atomic<bool> &polling, std::atomic<bool> &woke) : polling_(polling), woke_(woke) {}
  int run() override {
    // The derived part is destroyed before ~CThread signals the stop event,
    // so nothing of this object is touched once the poll has begun.
    std::atomic<bool> &woke = woke_;
    pollfd p{stopEventHandle(), POLLIN, 0};
    polling_.store(true);
    int rc = ::poll(&p, 1, 10000);
    woke.store(rc == 1 && (p.revents & POLLIN));
    return 0;
  }

private:
  std::atomic<bool> &polling_;
  std::atomic<bool> &woke_;
};
} // namespace

TEST(LedraThread, DestructorWakesAThreadPollingTheStopEvent) {
  std::atomic<bool> polling{false}, woke{false};
  {
    UnstoppedPoller t(polling, woke);
    ASSERT_TRUE(t.start());
    while (!polling.load()) // run() must have begun before the object goes
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(woke.load());
}

TEST(LedraThread, StopEventHandleWakesPoll) {
  Poller t;
  ASSERT_GE(t.stopEventHandle(), 0);
  ASSERT_TRUE(t.start());
  auto begin = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_TRUE(t.woke.load());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

namespace {
// Ends its own life on its thread, as a channel does whose last reference
// goes while its reader thread delivers a message.
class SelfDeleting : public CThread {
public:
  explicit SelfDeleting(std::atomic<bool> &done) : done_(done) {}
  ~SelfDeleting() override { stop(); }
  int run() override {
    std::atomic<bool> &done = done_;
    delete this;
    done.store(true);
    return 0;
  }

private:
  std::atomic<bool> &done_;
};
} // namespace

TEST(LedraThread, AThreadObjectMayBeDestroyedByItsOwnThread) {
  std::atomic<bool> done{false};
  auto *t = new SelfDeleting(done);
  ASSERT_TRUE(t->start());
  while (!done.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread finishes on its own; give it the moment it needs to do so
  // while the process is still here to notice a use of the freed object.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
