/*
 * Runs the RTMP/RTMPS trade and price server on one epoll thread, with the public Server methods
 * handing work to that thread as queued commands. Each accepted socket becomes a Connection that
 * moves through the TLS handshake, the RTMP C0/C1 and C2 handshakes, and then decoded RTMP
 * records, which onCommand dispatches. A trade connection connects, logs in with a compact
 * "reqdas" record and gets a session. A price connection connects with that session id and
 * subscribes, after which tick() paces the price messages from each connection's own PriceFeed.
 * Stats are shared under statsLock, commands under commandLock. Faults are armed per connection or
 * injected immediately through a posted command.
 */
#include "TradeServer/TradeServer.h"

#include "Brisk/Brisk.h"
#include "Korvo/Korvo.h"
#include "Korvo/Wire.h"
#include "PriceFeed.h"
#include "Tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sstream>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tradeserver {

// ---- small helpers ------------------------------------------------------------------

std::string parseUsers(const std::string &text, std::vector<User> &users) {
  // Lines are numbered from 1 for the error text. A line whose first word starts with "#" is
  // skipped. Users parsed before an error stay in `users`. If a name appears twice, onLogin uses
  // the later entry.
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    User u;
    if (!(words >> u.name) || u.name[0] == '#')
      continue;
    if (!(words >> u.password))
      return "line " + std::to_string(number) + ": a user needs a password";
    std::string login;
    if (words >> login) {
      char *end = nullptr;
      // The whole word must be a base-10 integer from 0 to 2147483647; "20x" and "-1" are both
      // refused.
      long v = std::strtol(login.c_str(), &end, 10);
      if (*end || v < 0 || v > 0x7FFFFFFF)
        return "line " + std::to_string(number) + ": the login number is not a number: " + login;
      u.loginNumber = static_cast<int>(v);
    }
    std::string extra;
    if (words >> extra)
      return "line " + std::to_string(number) + ": unexpected text: " + extra;
    users.push_back(u);
  }
  return "";
}

// The error from parseUsers is prefixed with the path, so the message names both the file and the
// line.
std::string loadUsers(const std::string &path, std::vector<User> &users) {
  std::ifstream in(path);
  if (!in)
    return "cannot read " + path;
  std::stringstream text;
  text << in.rdbuf();
  std::string error = parseUsers(text.str(), users);
  return error.empty() ? error : path + ": " + error;
}

const char *encodingName(Encoding e) {
  return e == Encoding::Compact ? "compact" : "object";
}

const char *faultName(Fault f) {
  switch (f) {
  case Fault::None:
    return "none";
  case Fault::Drop:
    return "drop";
  case Fault::Stall:
    return "stall";
  case Fault::Garbage:
    return "garbage";
  case Fault::Oversize:
    return "oversize";
  case Fault::Dense:
    return "dense";
  case Fault::Nulls:
    return "nulls";
  case Fault::Deep:
    return "deep";
  case Fault::References:
    return "references";
  case Fault::LongString:
    return "long-string";
  }
  return "?";
}

// Accepts exactly the names faultName returns, so the two functions stay in step. For example,
// "long-string" parses and "longstring" does not.
bool parseFault(const std::string &text, Fault &fault) {
  for (Fault f : {Fault::None, Fault::Drop, Fault::Stall, Fault::Garbage, Fault::Oversize, Fault::Dense,
                  Fault::Nulls, Fault::Deep, Fault::References, Fault::LongString})
    if (text == faultName(f)) {
      fault = f;
      return true;
    }
  return false;
}

bool parseTarget(const std::string &text, Target &target) {
  if (text == "trade")
    target = Target::Trade;
  else if (text == "price")
    target = Target::Price;
  else if (text == "all")
    target = Target::All;
  else
    return false;
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// The epoll ids 1 to 3 mark the wake eventfd and the two listeners. Connection ids start at 16, so
// they never collide with those three.
constexpr size_t kMaxInput = 8u << 20;   // a client that sends more without a message is closed
constexpr size_t kPricePause = 1u << 20; // no price data is added while more waits to be sent
constexpr uint64_t kWakeId = 1, kPlainId = 2, kTlsId = 3, kFirstConnection = 16;
// RTMP chunk stream ids: control messages go on 2, commands on 3 and price data on 5.
constexpr int kControlStream = 2, kCommandStream = 3, kDataStream = 5;

enum class Kind { Unknown, Trade, Price, Stream };
enum class Stage { Tls, C0C1, C2, Rtmp };

// Uses wall-clock time, not the steady clock, because it is the send time written into price
// messages.
double wallMs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// Owns its socket, SSL object, chunk table and decode record, and frees them in the destructor
// when the loop erases it. Bytes before inOff have been consumed and bytes before outOff have been
// sent.
struct Connection {
  uint64_t id = 0;
  int fd = -1;
  SSL *ssl = nullptr;
  bool viaTls = false;
  Stage stage = Stage::C0C1;
  uint32_t events = 0;
  bool registered = false;
  bool dead = false;
  std::vector<uint8_t> in;
  size_t inOff = 0;
  std::vector<uint8_t> out;
  size_t outOff = 0;
  // Never reset, so the difference taken before and after a fault gives the bytes that fault
  // added.
  uint64_t queued = 0; // bytes ever put into `out`
  zvrt_chunk_table *table = nullptr;
  zvrt_record *record = nullptr;
  // The chunk size this connection encodes with. It changes only after the server's own
  // set-chunk-size message has been queued.
  uint32_t outChunk = ZVRT_DEFAULT_CHUNK_SIZE;

  Kind kind = Kind::Unknown;
  std::string sessionId;
  bool subscribed = false;
  Encoding encoding = Encoding::Compact;
  // 0 for subscriptions made through PriceRequest, 1 for a subscription made by play.
  uint32_t streamId = 0;
  std::unique_ptr<PriceFeed> feed;
  uint64_t sequence = 0;
  // Price messages owed but not yet sent, as a fraction; tick() adds to it over time and spends it
  // one frame at a time.
  double due = 0;
  Clock::time_point lastTick;
  bool stalled = false;
  // The client is gone: nothing more is written, what it sent is still read.
  bool writeFailed = false;
  bool faultArmed = false;
  Clock::time_point faultAt;

  size_t pending() const { return out.size() - outOff; }
  ~Connection() {
    if (ssl)
      SSL_free(ssl);
    if (fd >= 0)
      ::close(fd);
    zvrt_rtmp_free(table);
    zvrt_rtmp_release_request(record);
  }
};

struct SessionState {
  std::string user;
  bool loggedOff = false;
};

// One item of an outgoing message.
struct Item {
  int kind;
  const void *data;
  size_t length;
};
// An Item only points at its value, so the string, double or container must stay alive until send
// has encoded it.
Item str(const std::string &s) {
  return {ZVRT_KIND_STRING, s.data(), s.size()};
}
Item num(const double &d) {
  return {ZVRT_KIND_DOUBLE, &d, 0};
}
Item null() {
  return {ZVRT_KIND_NULL, nullptr, 0};
}
Item object(const zvrt_objcntr &c) {
  return {ZVRT_KIND_OBJECT, &c, 0};
}

// An object of named properties.
class Properties {
public:
  // An encode that fails is skipped, leaving that property out of the object.
  Properties() { zvrt_init_objcntr(&c_); }
  Properties &text(const char *name, const std::string &value) {
    add(ZVRT_KIND_PROPERTY, name, std::strlen(name));
    add(ZVRT_KIND_STRING, value.data(), value.size());
    return *this;
  }
  Properties &number(const char *name, double value) {
    add(ZVRT_KIND_PROPERTY, name, std::strlen(name));
    add(ZVRT_KIND_DOUBLE, &value, 0);
    return *this;
  }
  const zvrt_objcntr &container() const { return c_; }

private:
  void add(int kind, const void *data, size_t length) {
    size_t n = 0;
    if (zvrt_rtmp_encode_obj(kind, data, length, &n, &c_) == ZVRT_OK)
      zvrt_append_to_objcntr(n, &c_);
  }
  zvrt_objcntr c_;
};

// Collects the named strings of a compact request's first record.
class RequestReader : public Brisk::IBuilder {
public:
  void release() override {}
  int id() override { return 0; }
  void onRecordBegin(void *, const char *name, int) override {
    if (++records_ == 1)
      name_ = name;
  }
  void onInteger(void *, int, int64_t) override {}
  void onString(void *, int, const char *) override {}
  void onNamedString(void *, int, const char *name, const char *value) override {
    if (records_ == 1)
      values_[name] = value;
  }
  std::string name_;
  std::map<std::string, std::string> values_;

private:
  int records_ = 0;
};

// A missing key yields an empty string, which callers treat as absent.
std::string value(const std::map<std::string, std::string> &m, const char *key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// "Verb;key=value;key=value;" into the verb and the pairs.
std::string parseRequestText(const std::string &text, std::map<std::string, std::string> &pairs) {
  std::string verb;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first)
      verb = part;
    else if (!part.empty()) {
      size_t eq = part.find('=');
      pairs[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
    }
    first = false;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return verb;
}

} // namespace

// ---- the server ---------------------------------------------------------------------

class Server::Impl {
public:
  // Fills in the default instruments here so that the Instrument records of a login and every
  // PriceFeed use the same list and ids. framesPerMessage is raised to at least 1 so the compact
  // path always sends at least one frame per message.
  explicit Impl(Options o) : opt(std::move(o)), rate(opt.rate), scratch(64 * 1024) {
    if (opt.instruments.empty())
      opt.instruments = defaultInstruments();
    if (opt.framesPerMessage < 1)
      opt.framesPerMessage = 1;
  }
  ~Impl() { stop(); }

  std::string start();
  void stop();
  void post(std::function<void()> command);

  Options opt;
  double rate;
  int plainPort = -1, tlsPortNumber = -1;
  // Mutable so that the const stats() can lock it from any thread.
  mutable std::mutex statsLock;
  Stats stats;

private:
  template <class F> void count(F f) {
    std::lock_guard<std::mutex> lock(statsLock);
    f(stats);
  }
  // Lines longer than 1023 characters are cut off by vsnprintf.
  void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
  int listenOn(int port, int &boundPort, std::string &error);
  void loop();
  void accept(int listenFd, bool tls);
  void onEvent(Connection &c, uint32_t events);
  void readInput(Connection &c);
  void process(Connection &c);
  void onRecord(Connection &c);
  void onCommand(Connection &c, const std::string &name, double txn);
  void onConnect(Connection &c, double txn);
  void onReqdas(Connection &c);
  void onLogin(Connection &c, const std::map<std::string, std::string> &values);
  void onPriceRequest(Connection &c, const std::string &text);
  void subscribe(Connection &c, Encoding encoding, uint32_t streamId);
  void flush(Connection &c);
  void stopWriting(Connection &c, const char *why);
  void updateEvents(Connection &c);
  void closeConnection(Connection &c, const char *why);
  void tick(Clock::time_point now);
  void emitPrices(Connection &c, int frames);
  void applyFault(Connection &c, Fault fault);
  void arm(Connection &c, Target kind);

public:
  void faultNow(Fault fault, Target target);

private:
  void send(Connection &c, int chunkStream, uint8_t type, uint32_t stream, std::initializer_list<Item> items);
  void sendControl(Connection &c, uint8_t type, const uint8_t *body, size_t length);
  void sendDas(Connection &c, const char *name, const std::string &payload);
  void put(Connection &c, const uint8_t *bytes, size_t length) {
    c.out.insert(c.out.end(), bytes, bytes + length);
    c.queued += length;
  }
  // The values of a costly fault message for a connection of this kind.
  std::string costlyValues(const Connection &c, Fault fault);

  std::string priceUrlFor(const Connection &c) const;

public:
  std::thread thread;

private:
  int epfd = -1, plainFd = -1, tlsFd = -1, wakeFd = -1;
  SSL_CTX *ctx = nullptr;
  std::atomic<bool> running{false};
  std::mutex commandLock;
  std::vector<std::function<void()>> commands;
  std::map<uint64_t, std::unique_ptr<Connection>> connections;
  uint64_t nextId = kFirstConnection;
  std::map<std::string, SessionState> sessions;
  uint64_t sessionCounter = 0;
  std::mt19937_64 rng{0x5eed};
  bool stopped = true; // under commandLock: commands run at once
  std::vector<uint8_t> scratch;
};

void Server::Impl::log(const char *format, ...) {
  if (!opt.verbose)
    return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[tradeserver] %s\n", line);
}

// IPv4 only. With port 0 the kernel picks a free port, and getsockname reads it back into
// boundPort for url() and login responses.
int Server::Impl::listenOn(int port, int &boundPort, std::string &error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, opt.bindAddress.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + opt.bindAddress;
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    error = "cannot listen on " + opt.bindAddress + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  boundPort = ntohs(addr.sin_port);
  return fd;
}

// Returns at the first failure, leaving anything already opened for stop() to release;
// Server::start calls it. The TLS context is made only when an RTMPS port is asked for.
std::string Server::Impl::start() {
  std::string error;
  if (opt.port < 0 && opt.tlsPort < 0)
    return "neither an RTMP nor an RTMPS port";
  if (opt.tlsPort >= 0) {
    ctx = makeServerContext(opt.certFile, opt.keyFile, error);
    if (!ctx)
      return error;
  }
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd < 0 || wakeFd < 0)
    return std::string("epoll: ") + std::strerror(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev);
  if (opt.port >= 0) {
    plainFd = listenOn(opt.port, plainPort, error);
    if (plainFd < 0)
      return error;
    ev.data.u64 = kPlainId;
    epoll_ctl(epfd, EPOLL_CTL_ADD, plainFd, &ev);
  }
  if (opt.tlsPort >= 0) {
    tlsFd = listenOn(opt.tlsPort, tlsPortNumber, error);
    if (tlsFd < 0)
      return error;
    ev.data.u64 = kTlsId;
    epoll_ctl(epfd, EPOLL_CTL_ADD, tlsFd, &ev);
  }
  // running is set before the thread starts so its loop does not exit at once. After stopped is
  // cleared, post() queues commands for the thread instead of running them on the caller.
  running = true;
  {
    std::lock_guard<std::mutex> lock(commandLock);
    stopped = false;
  }
  thread = std::thread([this] { loop(); });
  log("listening: RTMP port %d, RTMPS port %d", plainPort, tlsPortNumber);
  return "";
}

// exchange makes only the first stop write to the eventfd, which ends epoll_wait early.
// Connections are cleared only after the join, because until then the loop thread still uses them.
void Server::Impl::stop() {
  if (running.exchange(false)) {
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd, &one, sizeof one);
    (void)w;
  }
  if (thread.joinable())
    thread.join();
  connections.clear();
  for (int *fd : {&plainFd, &tlsFd, &wakeFd, &epfd})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (ctx) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  // Commands that came while the thread ended run here, on nothing.
  std::vector<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> lock(commandLock);
    stopped = true;
    late.swap(commands);
  }
  for (auto &c : late)
    c();
}

// While stopped, the command runs at once on the caller's thread, so sync() and injectFault return
// even when the server is not running. Otherwise the eventfd write wakes epoll_wait, so the
// command runs within one pass.
void Server::Impl::post(std::function<void()> command) {
  {
    std::unique_lock<std::mutex> lock(commandLock);
    if (stopped) {
      lock.unlock();
      command();
      return;
    }
    commands.push_back(std::move(command));
  }
  uint64_t one = 1;
  ssize_t w = ::write(wakeFd, &one, sizeof one);
  (void)w;
}

void Server::Impl::loop() {
  // TLS writes go through OpenSSL, which writes without MSG_NOSIGNAL: a
  // client that has gone would raise SIGPIPE in the whole process. On this
  // thread the signal stays blocked, so a lost client is a failed write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  epoll_event events[64];
  while (running) {
    bool pushing = false;
    // With nothing to do the loop wakes every 200 ms, or earlier when an armed fault falls due.
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(200);
    for (auto &kv : connections) {
      Connection &c = *kv.second;
      if (c.subscribed && !c.stalled)
        pushing = true;
      if (c.faultArmed && c.faultAt < next)
        next = c.faultAt;
    }
    int timeout =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    // With at least one active subscription the wait is at most 1 ms, which lets tick() pace
    // prices finely.
    if (pushing)
      timeout = std::min(timeout, 1);
    int n = ::epoll_wait(epfd, events, 64, std::max(0, timeout));
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        ssize_t r = ::read(wakeFd, &v, sizeof v);
        (void)r;
      } else if (id == kPlainId) {
        accept(plainFd, false);
      } else if (id == kTlsId) {
        accept(tlsFd, true);
      } else {
        auto it = connections.find(id);
        if (it != connections.end() && !it->second->dead)
          onEvent(*it->second, events[i].events);
      }
    }
    // Commands run after the socket events and before tick(), so a fault posted by injectFault
    // applies within the same pass.
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> lock(commandLock);
      todo.swap(commands);
    }
    for (auto &command : todo)
      command();
    tick(Clock::now());
    // Connections are only marked dead during a pass and erased here, which keeps every reference
    // taken during the pass valid; the destructor closes the socket.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->second->dead) {
        it = connections.erase(it);
        count([](Stats &s) { --s.openConnections; });
      } else {
        ++it;
      }
    }
  }
}

// Accepts until accept4 fails, usually with EAGAIN, so one readiness event takes in the whole
// backlog.
void Server::Impl::accept(int listenFd, bool tls) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;
    int one = 1;
    // TCP_NODELAY sends small command replies without Nagle's delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = nextId++;
    c->fd = fd;
    c->viaTls = tls;
    c->table = zvrt_rtmp_init(ZVRT_DEFAULT_CHUNK_SIZE, nullptr);
    c->record = zvrt_rtmp_create_request();
    if (tls) {
      c->ssl = SSL_new(ctx);
      if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1)
        continue; // the connection closes with c
      SSL_set_accept_state(c->ssl);
      c->stage = Stage::Tls;
    }
    Connection &ref = *c;
    connections.emplace(c->id, std::move(c));
    count([](Stats &s) {
      ++s.connections;
      ++s.openConnections;
    });
    updateEvents(ref);
    log("connection %llu accepted (%s)", static_cast<unsigned long long>(ref.id), tls ? "RTMPS" : "RTMP");
  }
}

// A stalled connection asks for no events, so only hang-ups and errors, which epoll always
// reports, still arrive. EPOLLOUT is requested only while output is waiting, to avoid a busy loop.
void Server::Impl::updateEvents(Connection &c) {
  uint32_t want = 0;
  if (!c.stalled) {
    want = EPOLLIN;
    if (c.pending())
      want |= EPOLLOUT;
  }
  if (c.registered && c.events == want)
    return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(epfd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
  c.registered = true;
  c.events = want;
}

// Idempotent. It only deregisters and marks the connection; the loop frees it. Closing a trade
// connection also ends its session, so a later Subscribe naming that session is refused.
void Server::Impl::closeConnection(Connection &c, const char *why) {
  if (c.dead)
    return;
  log("connection %llu closed: %s", static_cast<unsigned long long>(c.id), why);
  epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
  // A session ends with its trade connection.
  if (c.kind == Kind::Trade)
    sessions.erase(c.sessionId);
  c.dead = true;
  c.subscribed = false;
}

// A stalled connection is neither read nor written, but a hang-up still closes it.
void Server::Impl::onEvent(Connection &c, uint32_t events) {
  if (c.stalled) {
    if (events & (EPOLLHUP | EPOLLERR))
      closeConnection(c, "peer gone while stalled");
    return;
  }
  // Hang-ups and errors also go through readInput, where recv or SSL_read returns the failure and
  // closes the connection.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
    readInput(c);
  if (!c.dead && (events & EPOLLOUT))
    flush(c);
  if (!c.dead)
    updateEvents(c);
}

// The TLS handshake is driven from here; WANT_READ and WANT_WRITE mean wait for the next event.
// After the handshake the loop reads until the socket would block, processing after each read, and
// stops early once the connection is closed or stalled.
void Server::Impl::readInput(Connection &c) {
  if (c.stage == Stage::Tls) {
    ERR_clear_error();
    int rc = SSL_accept(c.ssl);
    if (rc != 1) {
      int e = SSL_get_error(c.ssl, rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        closeConnection(c, "TLS handshake failed");
      return;
    }
    c.stage = Stage::C0C1;
  }
  for (;;) {
    int n;
    if (c.ssl) {
      ERR_clear_error();
      n = SSL_read(c.ssl, scratch.data(), static_cast<int>(scratch.size()));
      if (n <= 0) {
        int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
          break;
        closeConnection(c, e == SSL_ERROR_ZERO_RETURN ? "closed by the client" : "TLS read failed");
        return;
      }
    } else {
      ssize_t r = ::recv(c.fd, scratch.data(), scratch.size(), 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0) {
        closeConnection(c, r == 0 ? "closed by the client" : "read failed");
        return;
      }
      n = static_cast<int>(r);
    }
    c.in.insert(c.in.end(), scratch.data(), scratch.data() + n);
    // Counts only unconsumed bytes, so a client streaming complete messages is never closed by
    // this limit.
    if (c.in.size() - c.inOff > kMaxInput) {
      closeConnection(c, "too much input without a message");
      return;
    }
    process(c);
    if (c.dead || c.stalled)
      return;
  }
}

// C0 and C1 must both arrive (1 + 1536 bytes) before replying. The reply is S0, S1 and S2, 3073
// bytes. C2 is 1536 bytes, skipped unread. After that each loop decodes one record and handles it
// until more input is needed.
void Server::Impl::process(Connection &c) {
  for (;;) {
    size_t avail = c.in.size() - c.inOff;
    const uint8_t *p = c.in.data() + c.inOff;
    if (c.stage == Stage::C0C1) {
      if (avail < 1537)
        break;
      if (p[0] != 3) {
        closeConnection(c, "not RTMP version 3");
        return;
      }
      std::vector<uint8_t> reply(3073);
      reply[0] = 3;
      // Bytes 1 to 8 of S1 stay zero and the rest is random.
      for (size_t i = 9; i < 1537; ++i)
        reply[i] = static_cast<uint8_t>(rng());
      std::memcpy(reply.data() + 1537, p + 1, 1536); // S2 echoes C1
      put(c, reply.data(), reply.size());
      c.inOff += 1537;
      c.stage = Stage::C2;
      // Flushed at once, because the client waits for S0 to S2 before it sends C2.
      flush(c);
      continue;
    }
    if (c.stage == Stage::C2) {
      if (avail < 1536)
        break;
      c.inOff += 1536;
      c.stage = Stage::Rtmp;
      continue;
    }
    size_t used = 0;
    int st = zvrt_rtmp_decode(p, avail, c.table, c.record, &used);
    if (st == ZVRT_NEED_MORE)
      break;
    if (st != ZVRT_OK) {
      log("undecodable input: %s", zvrt_record_error(c.record));
      closeConnection(c, "undecodable input");
      return;
    }
    c.inOff += used;
    onRecord(c);
    if (c.dead || c.stalled)
      return;
  }
  // The buffer is cleared when fully consumed, and trimmed only after 64 KiB are consumed, so a
  // partly read message does not cause a copy on every read.
  if (c.inOff == c.in.size()) {
    c.in.clear();
    c.inOff = 0;
  } else if (c.inOff > 65536) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(c.inOff));
    c.inOff = 0;
  }
}

// A peer's chunk size change applies to this connection's decode table, which affects only what is
// read. Messages other than commands, set-chunk-size and user control are ignored.
void Server::Impl::onRecord(Connection &c) {
  const uint32_t type = zvrt_record_type_id(c.record);
  if (type == ZVRT_MSG_SET_CHUNK_SIZE) {
    zvrt_rtmp_change_chunk_size(c.table, zvrt_record_chunk_size(c.record));
    return;
  }
  if (type == ZVRT_MSG_USER_CONTROL) {
    count([](Stats &s) { ++s.echoes; });
    return;
  }
  if (type != ZVRT_MSG_COMMAND_AMF0 && type != ZVRT_MSG_COMMAND_AMF3)
    return;
  onCommand(c, zvrt_record_command_name(c.record), zvrt_record_transaction_id(c.record));
}

void Server::Impl::onCommand(Connection &c, const std::string &name, double txn) {
  if (name == "connect") {
    onConnect(c, txn);
  } else if (name == "reqdas") {
    onReqdas(c);
  } else if (name == "PriceRequest") {
    onPriceRequest(c, zvrt_value_string(zvrt_record_first_field(c.record)));
  } else if (name == "FCSubscribe") {
    count([](Stats &s) { ++s.streamSubscribes; });
    Properties info;
    info.text("code", "NetStream.Play.Start").text("description", "zvrt");
    const double zero = 0;
    // Answers FCSubscribe with transaction 0; it does not subscribe. Prices start only with play.
    send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0,
         {str("onFCSubscribe"), num(zero), null(), object(info.container())});
  } else if (name == "createStream") {
    // Every createStream gets stream 1, the stream id that play subscribes on.
    const double stream = 1;
    send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0, {str("_result"), num(txn), null(), num(stream)});
  } else if (name == "receiveAudio" || name == "receiveVideo") {
    // Nothing to send: the stream carries data messages only.
  } else if (name == "play") {
    count([](Stats &s) { ++s.plays; });
    const uint8_t begin[6] = {0, 0, 0, 0, 0, 1}; // Stream Begin, stream 1
    sendControl(c, ZVRT_MSG_USER_CONTROL, begin, sizeof begin);
    c.kind = Kind::Stream;
    // play always uses the configured encoding; the stream name is not read.
    subscribe(c, opt.encoding, 1);
  } else {
    // Any other command name gets a "_result" naming the call, so a client's test calls always get
    // an answer.
    count([](Stats &s) { ++s.calls; });
    std::string argument = zvrt_value_string(zvrt_record_first_field(c.record));
    log("call %s (%s)", name.c_str(), argument.c_str());
    send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0,
         {str("_result"), num(txn), null(), str("accepted " + name)});
  }
}

// The application name is read from the command object (item 2). A fourth item, taken as a session
// id, makes this a price connection for any known application, including "trading". Without a
// session id, only "trading" is accepted: "prices/live" alone is rejected.
void Server::Impl::onConnect(Connection &c, double txn) {
  const zvrt_value *command = zvrt_record_item(c.record, 2);
  std::string app;
  for (size_t i = 0; i < rtmp_obj_get_field_count(command); ++i)
    if (rtmp_obj_get_field_name(command, i) == "app")
      app = zvrt_value_string(rtmp_obj_get_field(command, i));
  const bool extra = zvrt_record_item_count(c.record) >= 4;
  std::string sessionId = extra ? zvrt_value_string(zvrt_record_item(c.record, 3)) : std::string();
  log("connect app=%s%s%s", app.c_str(), extra ? " session=" : "", sessionId.c_str());
  const bool known = app == "trading" || app.rfind("prices", 0) == 0;
  if (!known || (!extra && app != "trading")) {
    Properties info;
    info.text("level", "error")
        .text("code", "NetConnection.Connect.Rejected")
        .text("description", "unknown application " + app);
    send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0,
         {str("_error"), num(txn), null(), object(info.container())});
    return;
  }
  Properties props, info;
  props.text("fmsVer", "ZVRT/1,0,0,0").number("capabilities", 31);
  info.text("level", "status")
      .text("code", "NetConnection.Connect.Success")
      .text("description", "Connection succeeded.")
      .number("objectEncoding", 3);
  uint8_t size[4];
  korvo::storeU32(size, opt.chunkSize);
  auto result = [&] {
    send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0,
         {str("_result"), num(txn), object(props.container()), object(info.container())});
  };
  auto chunkSize = [&] {
    sendControl(c, ZVRT_MSG_SET_CHUNK_SIZE, size, 4);
    // The chunk size message is encoded with the old size; only the messages queued after it use
    // the new one.
    c.outChunk = opt.chunkSize;
  };
  // A client reads one message after its connect command and, on a trade
  // connection, one more before the login response: the chunk size change
  // comes first there. A price connection hands what follows the first
  // message to its reader, which applies a chunk size change and has no use
  // for the result.
  if (extra) {
    c.kind = Kind::Price;
    c.sessionId = sessionId;
    result();
    chunkSize();
  } else {
    c.kind = Kind::Trade;
    chunkSize();
    result();
  }
}

// A first field that is not a byte array, or an empty one, counts as a log-off. A compact request
// that fails to parse gets no reply. A LogoffReq marks the session without closing any connection,
// so only new subscriptions to it are refused.
void Server::Impl::onReqdas(Connection &c) {
  size_t length = 0;
  const zvrt_value *field = zvrt_record_first_field(c.record);
  const uint8_t *bytes = zvrt_rtmp_encoded_message_type_get(field) == ZVRT_TYPE_BYTES
                             ? zvrt_value_bytes(field, &length)
                             : nullptr;
  if (!bytes || length == 0) {
    count([](Stats &s) { ++s.logoffs; });
    auto it = sessions.find(c.sessionId);
    if (it != sessions.end())
      it->second.loggedOff = true;
    log("log-off of %s", c.sessionId.c_str());
    return;
  }
  RequestReader reader;
  Brisk::IParser *parser = Brisk::createParser();
  parser->setBuilder(&reader);
  bool ok = parser->parse(bytes, length);
  parser->release();
  if (!ok) {
    log("a compact request that cannot be parsed (%zu bytes)", length);
    return;
  }
  if (reader.name_ == "LoginReq") {
    onLogin(c, reader.values_);
  } else if (reader.name_ == "Ping") {
    count([](Stats &s) { ++s.pings; });
  } else if (reader.name_ == "LogoffReq") {
    count([](Stats &s) { ++s.logoffs; });
    auto it = sessions.find(c.sessionId);
    if (it != sessions.end())
      it->second.loggedOff = true;
  } else {
    // Any other compact request is acknowledged with a Response plus an Ack echoing its name and
    // RequestId.
    count([](Stats &s) { ++s.requests; });
    Brisk::IWriter *w = Brisk::createWriter();
    w->beginRecord("Response");
    w->addInteger(0, 1);
    w->addString(1, "accepted");
    w->endRecord();
    w->beginRecord("Ack");
    w->addString(0, reader.name_.c_str());
    w->addString(1, value(reader.values_, "RequestId").c_str());
    w->endRecord();
    std::string payload;
    w->getOutput(payload);
    w->release();
    sendDas(c, "resdas", payload);
  }
}

// Without a configured URL, the price URL uses the bind address and the port of the listener the
// login came through, so an RTMPS login is sent to the RTMPS port.
std::string Server::Impl::priceUrlFor(const Connection &c) const {
  if (!opt.priceUrl.empty())
    return opt.priceUrl;
  const int p = c.viaTls ? tlsPortNumber : plainPort;
  return std::string(c.viaTls ? "rtmps://" : "rtmp://") + opt.bindAddress + ":" + std::to_string(p) +
         "/prices/live";
}

// If several users share a name, the last one in the table is used. A refused login leaves
// sessionId empty, so it gets no AccountUpdate and starts no fault timer. Session ids look like
// "S1-" followed by six hex digits; the counter makes them unique.
void Server::Impl::onLogin(Connection &c, const std::map<std::string, std::string> &values) {
  const std::string name = value(values, "Uid"), password = value(values, "Password");
  const User *user = nullptr;
  for (const User &u : opt.users)
    if (u.name == name)
      user = &u;
  Brisk::IWriter *w = Brisk::createWriter();
  if (!user || user->password != password) {
    count([](Stats &s) { ++s.loginFailures; });
    log("login of %s refused", name.c_str());
    w->beginRecord("Response");
    w->addInteger(0, 0);
    w->addString(1, "Invalid user name or password");
    w->endRecord();
  } else {
    std::uniform_int_distribution<uint32_t> tag(0, 0xFFFFFF);
    char id[64];
    std::snprintf(id, sizeof id, "S%llu-%06x", static_cast<unsigned long long>(++sessionCounter), tag(rng));
    sessions[id] = SessionState{name, false};
    c.kind = Kind::Trade;
    c.sessionId = id;
    count([](Stats &s) { ++s.logins; });
    log("login of %s: session %s (connection %s)", name.c_str(), id, value(values, "Connection").c_str());
    w->beginRecord("LoginResp");
    w->addString(0, priceUrlFor(c).c_str());
    w->addInteger(2, user->loginNumber);
    w->addString(4, id);
    w->endRecord();
    w->beginRecord("Response");
    w->addInteger(0, 1);
    w->addString(1, "");
    w->endRecord();
    for (size_t i = 0; i < opt.instruments.size(); ++i) {
      w->beginRecord("Instrument");
      w->addString(0, opt.instruments[i].c_str());
      // Instrument ids are the 1-based positions in the list, matching the ids PriceFeed gives the
      // same list.
      w->addInteger(1, static_cast<int64_t>(i + 1));
      w->addString(20, opt.priceStream.c_str());
      w->endRecord();
    }
    arm(c, Target::Trade);
  }
  std::string payload;
  w->getOutput(payload);
  w->release();
  sendDas(c, "resdas", payload);
  // sessionId is also set by an earlier successful login, so a failed login on a connection that
  // had logged in still gets an AccountUpdate.
  if (!c.sessionId.empty()) {
    // A message pushed by the server (kind 0xD5) follows every login.
    Brisk::IWriter *push = Brisk::createWriter();
    push->setDas(true);
    push->beginRecord("AccountUpdate");
    push->addString(0, c.sessionId.c_str());
    push->addDecimal(1, -2, 1000000);
    push->endRecord();
    std::string update;
    push->getOutput(update);
    push->release();
    sendDas(c, "msgdas", update);
  }
}

// Subscribe is refused without a reply when its session is unknown or has logged off. Stop and
// Close only pause sending; the feed stays until the next Subscribe replaces it. Other verbs are
// ignored.
void Server::Impl::onPriceRequest(Connection &c, const std::string &text) {
  std::map<std::string, std::string> pairs;
  std::string verb = parseRequestText(text, pairs);
  std::string session = value(pairs, "session_id");
  log("PriceRequest %s", text.c_str());
  if (verb == "Subscribe") {
    auto it = sessions.find(session);
    if (it == sessions.end() || it->second.loggedOff) {
      log("subscription of an unknown session %s refused", session.c_str());
      return;
    }
    count([](Stats &s) { ++s.subscribes; });
    std::string stream = value(pairs, "price_stream");
    // Example: price_stream=object selects object frames; "live" or a missing stream name selects
    // opt.encoding.
    Encoding e = stream == "compact"  ? Encoding::Compact
                 : stream == "object" ? Encoding::Object
                                      : opt.encoding;
    c.kind = Kind::Price;
    c.sessionId = session;
    subscribe(c, e, 0);
  } else if (verb == "Stop") {
    count([](Stats &s) { ++s.stops; });
    c.subscribed = false;
  } else if (verb == "Close") {
    count([](Stats &s) { ++s.closes; });
    c.subscribed = false;
  }
}

// Each subscription gets a new feed from the same seed, with the sequence reset, so every
// subscriber sees the same quotes numbered from 1. A resubscription starts over.
void Server::Impl::subscribe(Connection &c, Encoding encoding, uint32_t streamId) {
  c.subscribed = true;
  c.encoding = encoding;
  c.streamId = streamId;
  c.feed = std::make_unique<PriceFeed>(opt.instruments, opt.seed);
  c.sequence = 0;
  c.due = 0;
  c.lastTick = Clock::now();
  arm(c, Target::Price);
}

// Arming again moves the fault time to faultAfterMs from now. A price connection on a logged-in
// trade connection is armed under both kinds.
void Server::Impl::arm(Connection &c, Target kind) {
  if (opt.fault == Fault::None || (opt.faultTarget != Target::All && opt.faultTarget != kind))
    return;
  c.faultArmed = true;
  c.faultAt = Clock::now() + std::chrono::milliseconds(opt.faultAfterMs);
}

// Connections still in a handshake are skipped. Target::Price matches both PriceRequest and play
// subscriptions, and Target::All also matches connections that have not logged in or subscribed
// yet.
void Server::Impl::faultNow(Fault fault, Target target) {
  for (auto &kv : connections) {
    Connection &c = *kv.second;
    if (c.dead || c.stage != Stage::Rtmp)
      continue;
    bool match = target == Target::All || (target == Target::Trade && c.kind == Kind::Trade) ||
                 (target == Target::Price && (c.kind == Kind::Price || c.kind == Kind::Stream));
    if (match)
      applyFault(c, fault);
  }
}

void Server::Impl::tick(Clock::time_point now) {
  for (auto &kv : connections) {
    Connection &c = *kv.second;
    if (c.dead)
      continue;
    // A due fault replaces this tick's prices for that connection.
    if (c.faultArmed && now >= c.faultAt) {
      c.faultArmed = false;
      applyFault(c, opt.fault);
      continue;
    }
    if (!c.subscribed || c.stalled || c.writeFailed)
      continue;
    double seconds = std::chrono::duration<double>(now - c.lastTick).count();
    c.lastTick = now;
    const int perMessage = c.encoding == Encoding::Compact ? opt.framesPerMessage : 1;
    // What was not sent while the client was slow is not made up later.
    c.due = std::min(c.due + rate * seconds, std::max(rate * 0.05, 2.0 * perMessage));
    bool added = false;
    // Adding stops while more than 1 MiB of output waits; the unspent amount stays within the cap
    // for the next tick.
    while (c.due >= 1 && c.pending() < kPricePause) {
      // Example: with 4 frames per message and 2.7 due, this sends 2 frames and leaves 0.7.
      int frames = static_cast<int>(std::min<double>(perMessage, c.due));
      emitPrices(c, frames);
      c.due -= frames;
      added = true;
    }
    if (added) {
      flush(c);
      if (!c.dead)
        updateEvents(c);
    }
  }
}

// In compact form, the frames share one message and one send time. In object form, each frame is
// its own message. The count added to priceMessages is frames, not RTMP messages.
void Server::Impl::emitPrices(Connection &c, int frames) {
  const double now = wallMs();
  static const std::string onPrice = "onPrice";
  if (c.encoding == Encoding::Compact) {
    std::string block;
    startCompactBlock(block);
    for (int i = 0; i < frames; ++i) {
      const Quote &q = c.feed->next();
      uint64_t seq = ++c.sequence;
      // Every 16th sequence number carries the "FAST" condition, so clients see both forms of the
      // condition field.
      appendCompactFrame(block, q, seq, static_cast<uint64_t>(now), seq % 16 == 0 ? "FAST" : nullptr);
      if (opt.onPriceQueued)
        opt.onPriceQueued(c.sessionId, seq);
    }
    send(c, kDataStream, ZVRT_MSG_DATA_AMF0, c.streamId,
         {str(onPrice),
          {ZVRT_KIND_AMF3_SWITCH, nullptr, 0},
          {ZVRT_KIND_BYTE_ARRAY, block.data(), block.size()}});
  } else {
    for (int i = 0; i < frames; ++i) {
      const Quote &q = c.feed->next();
      uint64_t seq = ++c.sequence;
      zvrt_objcntr top;
      zvrt_init_objcntr(&top, true);
      buildObjectValue(top, q, seq, now);
      if (opt.onPriceQueued)
        opt.onPriceQueued(c.sessionId, seq);
      send(c, kDataStream, ZVRT_MSG_DATA_AMF0, c.streamId, {str(onPrice), object(top)});
    }
  }
  count([frames](Stats &s) { s.priceMessages += static_cast<uint64_t>(frames); });
}

namespace {

// AMF0 pieces of the fault messages.
void putU16(std::string &out, size_t v) {
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void putU32(std::string &out, size_t v) {
  putU16(out, v >> 16);
  putU16(out, v);
}
void strictArray(std::string &out, size_t count) {
  out.push_back(0x0A);
  putU32(out, count);
}
void amfString(std::string &out, const std::string &text) {
  out.push_back(0x02);
  putU16(out, text.size());
  out += text;
}
void amfNumber(std::string &out, double d) {
  uint8_t b[8];
  korvo::storeDouble(b, d);
  out.append(reinterpret_cast<const char *>(b), 8);
}
// A price element of the object form with one instrument (AMF0 object 3
// of the message) whose symbol is `symbol`, its instrument list holding
// `references` more references to it.
std::string priceElement(const std::string &symbol, size_t references) {
  // Written byte by byte instead of through the encoder, so the repeated entries at the end can be
  // written as written here.
  std::string out;
  strictArray(out, 1); // the top value: one element
  strictArray(out, 3);
  amfString(out, "ZVRT");
  amfString(out, "1");
  strictArray(out, 1 + references);
  strictArray(out, 6); // the instrument
  amfString(out, symbol);
  out.push_back(0x00);
  amfNumber(out, 1);
  amfString(out, "Q1");
  out.push_back(0x05);
  out.push_back(0x00);
  amfNumber(out, 0);
  strictArray(out, 1); // its sides
  strictArray(out, 2);
  amfString(out, "BOOK");
  strictArray(out, 1);
  strictArray(out, 5);
  amfString(out, "0");
  out.push_back(0x00);
  amfNumber(out, 1.5);
  out.push_back(0x00);
  amfNumber(out, 100);
  amfString(out, "");
  out.push_back(0x05);
  for (size_t i = 0; i < references; ++i)
    out.append("\x07\x00\x03", 3);
  return out;
}

} // namespace

// The limit is 60,000 bytes on trade connections and 120,000 elsewhere. Deep repeats a 301-byte
// unit (60 headers of 5 bytes plus one byte): 199 units on trade and 398 on price. References on
// trade writes a 304-byte head, a 5-byte array header and n = (60000 - 304 - 5) / 3 = 19,897
// three-byte entries, exactly 60,000 bytes. Faults without a case here yield an empty string.
std::string Server::Impl::costlyValues(const Connection &c, Fault fault) {
  const bool trade = c.kind == Kind::Trade;
  const size_t bytes = trade ? 60000 : 120000;
  std::string out;
  switch (fault) {
  case Fault::Nulls:
    out.assign(bytes, '\x05');
    break;
  case Fault::Deep: {
    std::string one;
    for (int i = 0; i < 60; ++i)
      strictArray(one, 1);
    one.push_back(0x05);
    while (out.size() + one.size() <= bytes)
      out += one;
    break;
  }
  case Fault::References:
    if (trade) {
      out.push_back(0x03);
      for (int i = 0; i < 100; ++i)
        out.append("\x00\x00\x05", 3);
      out.append("\x00\x00\x09", 3);
      const size_t n = (bytes - out.size() - 5) / 3;
      strictArray(out, n);
      for (size_t i = 0; i < n; ++i)
        out.append("\x07\x00\x00", 3);
    } else {
      out = priceElement(std::string(30000, 'S'), 2000);
    }
    break;
  case Fault::LongString:
    out = priceElement(std::string(60000, 'S'), 0);
    break;
  default:
    break;
  }
  return out;
}

// Every call counts as a fault, including None. Drop and Stall return early and add nothing to
// faultBytes. The other faults queue their message, record the bytes added and flush.
void Server::Impl::applyFault(Connection &c, Fault fault) {
  count([](Stats &s) { ++s.faults; });
  const uint64_t queuedBefore = c.queued;
  log("fault %s on connection %llu", faultName(fault), static_cast<unsigned long long>(c.id));
  switch (fault) {
  case Fault::None:
    return;
  case Fault::Drop:
    closeConnection(c, "dropped on purpose");
    return;
  case Fault::Stall:
    c.stalled = true;
    // With no events requested, whatever is still in `out` stays unsent and input stays unread.
    updateEvents(c);
    return;
  case Fault::Garbage: {
    // A chunk header announcing a 16 MiB message (beyond any RTMP reader's
    // limit), then noise.
    const uint8_t header[12] = {0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 0, 0, 0, 0};
    put(c, header, sizeof header);
    uint8_t noise[256];
    for (uint8_t &b : noise)
      b = static_cast<uint8_t>(rng());
    put(c, noise, sizeof noise);
    break;
  }
  case Fault::Oversize: {
    // One MiB of zero bytes whose first byte is the compact-message kind, sent as a compact
    // message on trade connections or as compact price data elsewhere.
    std::string payload(1u << 20, '\0');
    payload[0] = static_cast<char>(Brisk::KIND_DAS);
    if (c.kind == Kind::Trade)
      sendDas(c, "msgdas", payload);
    else
      send(c, kDataStream, ZVRT_MSG_DATA_AMF0, c.streamId,
           {str("onPrice"),
            {ZVRT_KIND_AMF3_SWITCH, nullptr, 0},
            {ZVRT_KIND_BYTE_ARRAY, payload.data(), payload.size()}});
    break;
  }
  case Fault::Dense: {
    zvrt_objcntr nulls;
    zvrt_init_objcntr(&nulls, true);
    for (int i = 0; i < 60000; ++i) {
      size_t n = 0;
      zvrt_rtmp_encode_obj(ZVRT_KIND_NULL, nullptr, 0, &n, &nulls);
      zvrt_append_to_objcntr(n, &nulls);
    }
    const double zero = 0;
    if (c.kind == Kind::Trade)
      send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0, {str("msgdas"), num(zero), null(), object(nulls)});
    else
      send(c, kDataStream, ZVRT_MSG_DATA_AMF0, c.streamId, {str("onPrice"), object(nulls)});
    break;
  }
  case Fault::LongString:
    if (c.kind == Kind::Trade) {
      std::string payload(60000, 'x');
      payload[0] = static_cast<char>(Brisk::KIND_DAS);
      sendDas(c, "msgdas", payload);
      break;
    }
    // On price connections the long symbol goes through costlyValues as an encoded price element.
    [[fallthrough]];
  case Fault::Nulls:
  case Fault::Deep:
  case Fault::References: {
    const std::string values = costlyValues(c, fault);
    // Raw bytes are copied into the body as they are, so the hand-written values reach the client
    // unchanged.
    const Item raw{ZVRT_KIND_RAW, values.data(), values.size()};
    const double zero = 0;
    if (c.kind == Kind::Trade)
      send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0, {str("msgdas"), num(zero), null(), raw});
    else
      send(c, kDataStream, ZVRT_MSG_DATA_AMF0, c.streamId, {str("onPrice"), raw});
    break;
  }
  }
  count([&](Stats &s) { s.faultBytes += c.queued - queuedBefore; });
  flush(c);
  if (!c.dead)
    updateEvents(c);
}

// If any step fails, the message is not queued and only a log line records it. The last item is
// marked as the end of the body. Each send flushes at once, so small replies leave immediately.
void Server::Impl::send(Connection &c, int chunkStream, uint8_t type, uint32_t stream,
                        std::initializer_list<Item> items) {
  zvrt_encoder enc;
  bool ok = zvrt_rtmp_encode_start(&enc, c.outChunk) == ZVRT_OK &&
            zvrt_rtmp_encode_header(12, static_cast<uint32_t>(chunkStream), type, stream, &enc) == ZVRT_OK;
  size_t i = 0;
  for (const Item &item : items) {
    if (!ok)
      break;
    ok = zvrt_rtmp_encode_body(item.kind, item.data, item.length, ++i == items.size() ? ZVRT_LAST : ZVRT_MORE,
                               &enc) == ZVRT_OK;
  }
  if (ok) {
    const uint8_t *bytes = zvrt_rtmp_encoded_message_get(&enc);
    put(c, bytes, zvrt_rtmp_encoded_message_length_get(&enc));
  } else {
    log("a message could not be encoded");
  }
  zvrt_rtmp_encode_finish(&enc);
  flush(c);
}

// Sent on the control chunk stream with message stream 0. If encoding fails, nothing is queued.
void Server::Impl::sendControl(Connection &c, uint8_t type, const uint8_t *body, size_t length) {
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc, c.outChunk);
  zvrt_rtmp_encode_header(12, kControlStream, type, 0, &enc);
  if (zvrt_rtmp_encode_body(ZVRT_KIND_RAW, body, length, ZVRT_LAST, &enc) == ZVRT_OK) {
    const uint8_t *bytes = zvrt_rtmp_encoded_message_get(&enc);
    put(c, bytes, zvrt_rtmp_encoded_message_length_get(&enc));
  }
  zvrt_rtmp_encode_finish(&enc);
  flush(c);
}

// Each compact payload goes out as a command with transaction 0, then a switch to AMF3, then the
// bytes as one byte array.
void Server::Impl::sendDas(Connection &c, const char *name, const std::string &payload) {
  const double zero = 0;
  send(c, kCommandStream, ZVRT_MSG_COMMAND_AMF0, 0,
       {str(name),
        num(zero),
        null(),
        {ZVRT_KIND_AMF3_SWITCH, nullptr, 0},
        {ZVRT_KIND_BYTE_ARRAY, payload.data(), payload.size()}});
}

// A write fails once the client has gone, but what it sent before it went
// (a price stop, a log-off) may still wait unread. The connection writes
// nothing more and closes when its input ends, which the broken socket
// reports at once.
void Server::Impl::stopWriting(Connection &c, const char *why) {
  log("connection %llu: %s; reading what is left", static_cast<unsigned long long>(c.id), why);
  c.writeFailed = true;
  c.out.clear();
  c.outOff = 0;
}

// Writes until the socket would block, at most 1 MiB per call. Whatever is left waits for
// EPOLLOUT. After a failed write, output is discarded; a stalled or dead connection keeps it. The
// sent prefix is dropped once it passes 1 MiB, or the buffer is cleared when everything is sent.
void Server::Impl::flush(Connection &c) {
  if (c.writeFailed) {
    c.out.clear();
    c.outOff = 0;
    return;
  }
  if (c.stalled || c.dead)
    return;
  while (c.pending()) {
    const uint8_t *p = c.out.data() + c.outOff;
    size_t n = std::min<size_t>(c.pending(), 1u << 20);
    long written;
    if (c.ssl) {
      if (c.stage == Stage::Tls)
        return;
      ERR_clear_error();
      int w = SSL_write(c.ssl, p, static_cast<int>(n));
      if (w <= 0) {
        int e = SSL_get_error(c.ssl, w);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
          break;
        stopWriting(c, "TLS write failed");
        return;
      }
      written = w;
    } else {
      // MSG_NOSIGNAL keeps a vanished plain client from raising SIGPIPE; TLS writes rely on the
      // signal mask set in loop().
      ssize_t w = ::send(c.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        stopWriting(c, "write failed");
        return;
      }
      written = w;
    }
    c.outOff += static_cast<size_t>(written);
  }
  if (c.outOff == c.out.size()) {
    c.out.clear();
    c.outOff = 0;
  } else if (c.outOff > (1u << 20)) {
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(c.outOff));
    c.outOff = 0;
  }
}

// ---- Server -------------------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Impl's destructor calls stop() again, which does nothing the second time.
Server::~Server() {
  stop();
}

// A failed start releases whatever the attempt opened, so the object can be destroyed or started
// again.
std::string Server::start() {
  std::string error = impl_->start();
  if (!error.empty())
    impl_->stop();
  return error;
}

void Server::stop() {
  impl_->stop();
}

int Server::port() const {
  return impl_->plainPort;
}
int Server::tlsPort() const {
  return impl_->tlsPortNumber;
}

// A null application leaves the URL ending in "/".
std::string Server::url(bool tls, const char *application) const {
  return std::string(tls ? "rtmps://" : "rtmp://") + impl_->opt.bindAddress + ":" +
         std::to_string(tls ? impl_->tlsPortNumber : impl_->plainPort) + "/" +
         (application ? application : "");
}

Stats Server::stats() const {
  std::lock_guard<std::mutex> lock(impl_->statsLock);
  return impl_->stats;
}

// Returns only after the fault has been applied, because sync waits for the posted command.
void Server::injectFault(Fault fault, Target target) {
  Impl *impl = impl_.get();
  impl->post([impl, fault, target] { impl->faultNow(fault, target); });
  sync();
}

// Not waited for; it takes effect from the next tick and applies to every subscription.
void Server::setRate(double perSecond) {
  Impl *impl = impl_.get();
  impl->post([impl, perSecond] { impl->rate = perSecond; });
}

// Returns a default id when no thread is running.
std::thread::id Server::threadId() const {
  return impl_->thread.get_id();
}

// Commands run in the order they were posted, so the promise is set only after everything posted
// before it has run.
void Server::sync() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  impl_->post([done] { done->set_value(); });
  f.wait();
}

} // namespace tradeserver
