// Sessions against the trade and price server on loopback, both in this
// process: price messages a second from the server to the host's receiver
// (compact frames and the object form), the delay from the server's send to
// the receiver call at 10,000 messages a second, the login round trip over
// RTMP and RTMPS, and the load and soak runs (200 sessions with prices,
// 1,000 opens and closes of one session).
//
//   bench_streamport_session [seconds-per-measurement [part]]
// where part is one of throughput, delay, login, load (default: all).

#include "TradeServer/TradeServer.h"
#include "bench_support.h"
#include "streamport/TransportSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Counts the entries of /proc/self/task, one per thread of this process, skipping "." and ".."
// (any name starting with a dot). It returns 0 where that directory cannot be opened, so the
// thread figures below read 0 off Linux.
int threadCount() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The second field of /proc/self/statm is the resident size in pages, scaled here to KiB; with
// 4096-byte pages the factor is 4. A missing or unparsable file gives 0.
long residentKiB() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Both listeners get port 0, and every caller takes the address from server.url() afterwards. The
// single user's name and password match the credentials that Session::open and loginRoundTrip
// send.
tradeserver::Options options() {
  tradeserver::Options o;
  o.port = 0;
  o.tlsPort = 0;
  o.users = {{"bench", "bench", 20}};
  return o;
}

// The sequence number of a price message ("262" or "H"), -1 without one.
long long sequenceOf(IMessage *m) {
  IFieldGroupList *requests = m->getValueList("268");
  // A message without a "268" list, or with an empty one, yields -1, which Receiver counts as out
  // of order.
  if (!requests || !requests->size())
    return -1;
  IFieldGroup *r = requests->getFirst();
  const char *text = r->getValueString("262");
  if (text && *text)
    return std::atoll(text);
  IFieldGroupList *instruments = r->getValueList("9084");
  IField *h = instruments && instruments->size() ? instruments->getFirst()->getField("H") : nullptr;
  // The "H" value goes through uint32_t, so a negative int reads as a large positive sequence; for
  // example -1 becomes 4294967295 rather than -1.
  return h ? static_cast<uint32_t>(h->getValueInt()) : -1;
}

// Counts price messages, checks their order and notes when each arrived.
class Receiver : public IMessageReceiver {
public:
  // The arrival table is optional; only delay passes one, indexed by sequence number.
  explicit Receiver(std::vector<std::atomic<int64_t>> *arrivals = nullptr) : arrivals_(arrivals) {}
  void onMessage(IMessage *m) override {
    const char *type = m->getMsgType();
    if (!type || type[0] != 'W')
      return;
    long long seq = sequenceOf(m);
    // Only sequence numbers 1 to size-1 are stamped, so the -1 of an unnumbered message and any
    // number past the table are skipped.
    if (arrivals_ && seq > 0 && static_cast<size_t>(seq) < arrivals_->size())
      (*arrivals_)[seq].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // last_ starts at 0, so the first message must carry sequence 1. A gap, a repeat or an
    // unnumbered message each counts once, and the next message is then judged against the new
    // last_.
    if (seq != last_ + 1)
      outOfOrder_.fetch_add(1, std::memory_order_relaxed);
    last_ = seq;
    // The processor time is sampled on the 1st, 257th, 513th... message, so threadCpu can lag the
    // real figure by up to 255 messages.
    if ((count_.fetch_add(1, std::memory_order_relaxed) & 255) == 0) {
      cpu_.store(cpuSeconds(), std::memory_order_relaxed);
    }
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // Processor time of the thread that calls the receiver (the price
  // channel's inbox thread), read on that thread at its latest call.
  double threadCpu() const { return cpu_.load(std::memory_order_relaxed); }
  uint64_t outOfOrder() const { return outOfOrder_.load(std::memory_order_relaxed); }

private:
  std::vector<std::atomic<int64_t>> *arrivals_;
  long long last_ = 0;
  std::atomic<uint64_t> count_{0}, outOfOrder_{0};
  std::atomic<double> cpu_{0};
};

// Owns one transport session created by the provider for an "rtmp2" URL and released on
// destruction. open() turns a GenericException into a printed line and false.
struct Session {
  CRTMP2TransportSession *s;
  explicit Session(const std::string &url) {
    ConParams params("rtmp2", url.c_str());
    s = static_cast<CRTMP2TransportSession *>(streamportProvider().createSession(&params));
  }
  ~Session() { s->release(); }
  bool open() {
    try {
      s->open(nullptr, nullptr, "BENCH", "bench", "bench", "BENCH", nullptr);
      return true;
    } catch (const GenericException &e) {
      std::fprintf(stderr, "open failed: %s\n", e.getMessage());
      return false;
    }
  }
};

// The server sends as fast as the client takes messages. The first 500 ms after login are left
// uncounted, and only the change in message count and receiver-thread processor time over the
// window is reported.
void throughput(const char *name, tradeserver::Encoding encoding, int framesPerMessage, double measure) {
  tradeserver::Options o = options();
  o.priceStream = tradeserver::encodingName(encoding);
  o.rate = 1e9; // as fast as the client takes them
  o.framesPerMessage = framesPerMessage;
  tradeserver::Server server(o);
  // A non-empty string from start() ends the measurement without output.
  if (!server.start().empty())
    return;
  Session session(server.url());
  Receiver receiver;
  session.s->setMessageReceiver(&receiver);
  if (!session.open())
    return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t before = receiver.count();
  double cpuBefore = receiver.threadCpu();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(measure));
  uint64_t got = receiver.count() - before;
  double wall = seconds(Clock::now() - start);
  double inboxCpu = receiver.threadCpu() - cpuBefore;
  session.s->close();
  std::printf("  %-38s %8.0f/s  %9.0f per second of the receiving thread's processor time "
              "(%llu in %.1f s, %.0f%% busy, %llu out of order)\n",
              name, static_cast<double>(got) / wall, static_cast<double>(got) / inboxCpu,
              static_cast<unsigned long long>(got), wall, 100 * inboxCpu / wall,
              static_cast<unsigned long long>(receiver.outOfOrder()));
}

void delay(const char *name, tradeserver::Encoding encoding, double measure) {
  const double rate = 10000;
  // Leaves room for every sequence number the server can queue in the measure + 0.5 s run, plus
  // slack; a 3 s measure gives 10000 * 5 + 16 = 50016 slots.
  const size_t capacity = static_cast<size_t>(rate * (measure + 2)) + 16;
  std::vector<std::atomic<int64_t>> sent(capacity), arrived(capacity);
  tradeserver::Options o = options();
  o.priceStream = tradeserver::encodingName(encoding);
  o.rate = rate;
  o.framesPerMessage = 1;
  // The server stamps each sequence number as it queues the price, and Receiver stamps the same
  // index on arrival. Both use steady_clock ticks, so their difference is the delay.
  o.onPriceQueued = [&](const std::string &, uint64_t seq) {
    if (seq < sent.size())
      sent[seq].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  };
  tradeserver::Server server(o);
  if (!server.start().empty())
    return;
  Session session(server.url());
  Receiver receiver(&arrived);
  session.s->setMessageReceiver(&receiver);
  if (!session.open())
    return;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(measure + 0.5));
  double wall = seconds(Clock::now() - start);
  // Closing the session and stopping the server first ends both writers before the tables are
  // read.
  session.s->close();
  server.stop();
  std::vector<double> us;
  // The warm-up skips sequence numbers up to 5000 (10,000/s times 0.5 s).
  for (size_t i = 1 + static_cast<size_t>(rate * 0.5); i < capacity; ++i) { // half a second of warm-up
    int64_t s = sent[i].load(), a = arrived[i].load();
    // A zero stamp means the slot was never written, so only messages both sent and received in
    // the run are used.
    if (s && a)
      us.push_back(static_cast<double>(a - s) / 1000.0);
  }
  if (us.empty())
    return;
  std::sort(us.begin(), us.end());
  // The 99th percentile is the element at size*99/100; 20,000 samples give index 19,800. The rate
  // counts every received message, warm-up included.
  std::printf("  %-34s median %7.1f us, 99th percentile %7.1f us, max %8.1f us  (%zu messages, %.0f/s)\n",
              name, us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size(),
              static_cast<double>(receiver.count()) / wall);
}

void loginRoundTrip(const char *name, bool tls, int rounds) {
  tradeserver::Server server(options());
  if (!server.start().empty())
    return;
  CMessageFactory factory;
  std::vector<double> us, opens;
  // Each round builds a fresh trade channel. Only login() is timed; connect and logoff fall
  // outside the interval.
  for (int i = 0; i < rounds; ++i) {
    CRTMP2TradeChannel channel(nullptr, streamportProvider().logger(), &factory);
    channel.connect(server.url(tls).c_str());
    auto t = Clock::now();
    channel.login("BENCH", "bench", "bench", "BENCH");
    us.push_back(seconds(Clock::now() - t) * 1e6);
    channel.logoff();
  }
  // A quarter as many full session opens (50 for 200 rounds) time connection plus login together.
  // One failed open ends the function without output.
  for (int i = 0; i < rounds / 4; ++i) {
    Session session(server.url(tls));
    auto t = Clock::now();
    if (!session.open())
      return;
    opens.push_back(seconds(Clock::now() - t) * 1e6);
    session.s->close();
  }
  std::sort(us.begin(), us.end());
  std::sort(opens.begin(), opens.end());
  std::printf("  %-34s median %7.1f us (99th percentile %7.1f us); a whole open %8.1f us\n", name,
              us[us.size() / 2], us[us.size() * 99 / 100], opens[opens.size() / 2]);
}

void manySessions(int count, double measure) {
  tradeserver::Options o = options();
  o.rate = 100;
  tradeserver::Server server(o);
  if (!server.start().empty())
    return;
  const int threadsBefore = threadCount();
  const long rssBefore = residentKiB();
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::unique_ptr<Receiver>> receivers;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Every fourth session (i = 0, 4, 8, ...) uses the TLS address, so 200 sessions put 50 on
    // RTMPS and 150 on RTMP.
    sessions.push_back(std::make_unique<Session>(server.url(i % 4 == 0)));
    receivers.push_back(std::make_unique<Receiver>());
    sessions.back()->s->setMessageReceiver(receivers.back().get());
    if (!sessions.back()->open())
      return;
  }
  double opening = seconds(Clock::now() - start);
  const int threadsOpen = threadCount();
  std::this_thread::sleep_for(std::chrono::duration<double>(measure));
  uint64_t total = 0, disorder = 0;
  // The counts are read before closing, so they cover the opening time plus the measure window.
  for (auto &r : receivers) {
    total += r->count();
    disorder += r->outOfOrder();
  }
  const long rssOpen = residentKiB();
  start = Clock::now();
  for (auto &s : sessions)
    s->s->close();
  double closing = seconds(Clock::now() - start);
  // Destroying the sessions here, before the function ends, lets every receiver outlive the
  // session that calls it.
  sessions.clear();
  std::printf("  %d sessions: opened in %.2f s, closed in %.2f s; %llu price messages, %llu out of order; "
              "%d threads while open (%d before); resident memory +%ld KiB (%ld KiB a session)\n",
              count, opening, closing, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(disorder), threadsOpen, threadsBefore, rssOpen - rssBefore,
              (rssOpen - rssBefore) / count);
}

// One Session object is opened and closed repeatedly. The memory baseline is taken after the 50th
// cycle, so the printed change covers only the later cycles, and the thread count at the end shows
// whether cycles leave threads behind.
void openCloseLoop(int loops) {
  tradeserver::Server server(options());
  if (!server.start().empty())
    return;
  const int threadsBefore = threadCount();
  Session session(server.url());
  long rssAfterWarmup = 0;
  auto start = Clock::now();
  for (int i = 0; i < loops; ++i) {
    if (!session.open())
      return;
    session.s->close();
    if (i == 49)
      rssAfterWarmup = residentKiB();
    if ((i + 1) % 250 == 0)
      std::fprintf(stderr, "    %d of %d\n", i + 1, loops);
  }
  double took = seconds(Clock::now() - start);
  std::printf("  %d opens and closes of one session: %.2f s (%.2f ms each); threads %d before, %d after; "
              "resident memory %+ld KiB after the first 50\n",
              loops, took, took * 1000 / loops, threadsBefore, threadCount(), residentKiB() - rssAfterWarmup);
}

} // namespace

int main(int argc, char **argv) {
  // An unparsable argument gives 0 from atof and, like any value not above zero, falls back to 3 s
  // per measurement.
  double measure = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (measure <= 0)
    measure = 3.0;
  const std::string part = argc > 2 ? argv[2] : "";
  // No part runs everything; a name matching none of the four runs nothing.
  auto wanted = [&](const char *name) { return part.empty() || part == name; };
  char log[] = "/tmp/bench-streamport-XXXXXX";
  // mkdtemp fills in the XXXXXX of log in place, and the streamport log goes into that folder.
  if (mkdtemp(log))
    streamportProvider().setLogFile((std::string(log) + "/rtmp2_log.txt").c_str());
  // Line buffering makes each result appear as soon as it is printed, even when stdout is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::printf("streamport sessions on loopback, server in this process (%u cores)\n",
              std::thread::hardware_concurrency());
  if (wanted("throughput")) {
    std::printf("price messages from the server to the host's receiver (goal: 200,000/s compact)\n");
    throughput("compact frames, 50 in an RTMP message", tradeserver::Encoding::Compact, 50, measure);
    throughput("compact frames, 1 in an RTMP message", tradeserver::Encoding::Compact, 1, measure);
    throughput("object form", tradeserver::Encoding::Object, 1, measure);
  }
  if (wanted("delay")) {
    std::printf(
        "delay from the server's send to the receiver call at 10,000 messages/s (goal: median < 1 ms)\n");
    delay("compact frames", tradeserver::Encoding::Compact, measure);
    delay("object form", tradeserver::Encoding::Object, measure);
  }
  if (wanted("login")) {
    std::printf("login round trip (goal: median < 2 ms over RTMP, < 5 ms over RTMPS)\n");
    loginRoundTrip("RTMP", false, 200);
    loginRoundTrip("RTMPS", true, 200);
  }
  if (wanted("load")) {
    std::printf("load and soak\n");
    manySessions(200, measure);
    openCloseLoop(1000);
  }
  if (log[0])
    std::system((std::string("rm -rf ") + log).c_str());
  return 0;
}
