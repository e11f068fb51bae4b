// tradehost: a host of the streamport library, as a trading application
// uses it. It loads the library with dlopen, obtains the provider through
// getTransportProvider, opens a session, prints the login, keeps a table of
// quotes (refreshed in place on a terminal, one line per quote otherwise),
// sends a quote request and an order and prints the replies, and closes
// cleanly on Ctrl-C or after --seconds.

#include "Brisk/Brisk.h"
#include "Ledra/Transport.h"
#include "Ledra/Universal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "usage: tradehost [options]\n"
    "  --url URL            trade server (default rtmp://127.0.0.1:1935/trading; rtmps:// for TLS)\n"
    "  --user NAME          user name (default demo)\n"
    "  --password TEXT      password (default demo)\n"
    "  --connection NAME    connection (sub-system) id (default DEMO)\n"
    "  --app CODE           application code (default tradehost)\n"
    "  --seconds N          close after N seconds (default: run until Ctrl-C)\n"
    "  --library FILE       the streamport library (default: libstreamport.so beside this program)\n"
    "  --log FILE           the library's log file (default rtmp2_log.txt)\n"
    "  --trace              trace the messages in the log\n"
    "  --param NAME=VALUE   an optional connection parameter (PriceChannelType=LL, PingIntervalMs=...)\n"
    "  --plain              plain lines even on a terminal\n";

// Only the signal handler sets this. It is atomic so the main loop sees the change.
std::atomic<bool> stopRequested{false};
void onSignal(int) {
  stopRequested = true;
}

const char *statusName(int code) {
  static const char *names[] = {"UNKNOWN",       "CONNECTING",   "READY", "SENDING",
                                "DISCONNECTING", "DISCONNECTED", "ERROR", "SHUTDOWN"};
  // Codes outside 0..7 print as "?".
  return code >= 0 && code < 8 ? names[code] : "?";
}
const char *messageName(int id) {
  static const char *names[] = {"CONNECTING", "CONNECTED",     "SENDINGREQUEST", "REQSENT",
                                "REQFAILED",  "DISCONNECTING", "SESSNCLOSED",    "LOGINFAILED"};
  // Ids 100..107 map by offset. For example, 102 gives names[2], "SENDINGREQUEST". Any other id
  // gives "UNKNOWN".
  return id >= 100 && id < 108 ? names[id - 100] : "UNKNOWN";
}

// The records of a compact message as text: Name(tag=value, ...) ...
class RecordText : public Brisk::IBuilder {
public:
  void release() override {}
  int id() override { return 0; }
  // Each record adds a space after any earlier text, then its name and "(". Resetting first_ keeps
  // a comma off the record's first field. The result looks like OrderReq(0:RequestId="R1",
  // 1:Symbol="EUR/USD").
  void onRecordBegin(void *, const char *name, int) override {
    text += (text.empty() ? "" : " ") + std::string(name) + "(";
    first_ = true;
  }
  void onRecordEnd(void *, const char *, int) override { text += ")"; }
  void onInteger(void *, int tag, int64_t v) override { field(tag, std::to_string(v)); }
  void onString(void *, int tag, const char *v) override { field(tag, std::string("\"") + v + "\""); }
  void onNamedString(void *, int tag, const char *name, const char *v) override {
    field(tag, std::string(name) + "=\"" + v + "\"");
  }
  void onDecimal(void *, int tag, int64_t e, uint64_t m) override {
    // The mantissa and exponent are printed as given, not evaluated. For example, m 12345 and e -2
    // give "12345e-2".
    field(tag, std::to_string(m) + "e" + std::to_string(e));
  }
  std::string text;

private:
  void field(int tag, const std::string &v) {
    text += (first_ ? "" : ", ") + std::to_string(tag) + ":" + v;
    first_ = false;
  }
  bool first_ = true;
};

std::string compactText(const void *bytes, int length) {
  RecordText t;
  Brisk::IParser *p = Brisk::createParser();
  p->setBuilder(&t);
  // The parser is released before the result is checked, on both paths.
  bool ok = p->parse(static_cast<const uint8_t *>(bytes), static_cast<size_t>(length));
  p->release();
  // The records are used only if parsing succeeded and produced at least one record. Otherwise the
  // bytes fall through to the text or hex forms below.
  if (ok && !t.text.empty())
    return t.text;
  // Not compact records: a text, or the bytes in hexadecimal.
  const auto *b = static_cast<const unsigned char *>(bytes);
  // Printable means every byte lies in 0x20..0x7E. A zero-length buffer counts as printable and
  // yields "".
  bool printable = true;
  for (int i = 0; i < length; ++i)
    printable = printable && b[i] >= 0x20 && b[i] < 0x7F;
  if (printable)
    return std::string("\"") + std::string(static_cast<const char *>(bytes), static_cast<size_t>(length)) +
           "\"";
  std::string hex = std::to_string(length) + " bytes:";
  char byte[4];
  // At most the first 24 bytes are shown. For example, 30 bytes give "30 bytes:" followed by 24
  // hex pairs and " ...".
  for (int i = 0; i < length && i < 24; ++i) {
    std::snprintf(byte, sizeof byte, " %02x", b[i]);
    hex += byte;
  }
  return hex + (length > 24 ? " ..." : "");
}

// Instrument ids and symbols from the login response's "Instrument" records.
class Instruments : public Brisk::IBuilder {
public:
  void release() override {}
  int id() override { return 0; }
  void onRecordBegin(void *, const char *name, int) override {
    // Every record start resets the id and symbol. Only records named Instrument collect values.
    inRecord_ = std::strcmp(name, "Instrument") == 0;
    symbol_.clear();
    id_ = 0;
  }
  void onRecordEnd(void *, const char *, int) override {
    // An entry is stored only for a positive id. A later record with the same id replaces the
    // symbol.
    if (inRecord_ && id_ > 0)
      symbols[id_] = symbol_;
  }
  void onInteger(void *, int tag, int64_t v) override {
    if (inRecord_ && tag == 1)
      id_ = v;
  }
  void onString(void *, int tag, const char *v) override {
    if (inRecord_ && tag == 0)
      symbol_ = v;
  }
  std::map<int64_t, std::string> symbols;

private:
  bool inRecord_ = false;
  std::string symbol_;
  int64_t id_ = 0;
};

// The sequence stays -1 until a price message supplies one. updates counts the instrument entries
// seen for the symbol.
struct Quote {
  double bid = 0, ask = 0, bidSize = 0, askSize = 0;
  long long sequence = -1;
  unsigned long updates = 0;
};

// The host's receiver and status listener: copies what it keeps during the
// call, as a receiver must.
class Host : public IMessageReceiver, public ISessionStatusListener {
public:
  // When lines is true, onPrices also formats one text line per quote update for plain output.
  explicit Host(bool lines) : lines_(lines) {}

  void onMessage(IMessage *m) override {
    const char *type = m->getMsgType();
    // Messages of type W2 are prices. Any other message becomes a reply line, with its binary
    // C9000 field rendered by compactText or shown as "(no data)".
    if (type && std::strcmp(type, "W2") == 0) {
      onPrices(m);
      return;
    }
    int n = 0;
    const void *bytes = m->getValueBinary("C9000", &n);
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::string(type ? type : "?") + " " + (bytes ? compactText(bytes, n) : "(no data)"));
  }

  void onSessionStatusChanged(ISessionStatus *s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // This stores the status and message names, for example "READY/CONNECTED".
    statuses_.push_back(std::string(statusName(s->getStatusCode())) + "/" +
                        messageName(s->getStatusMessageID()));
  }

  void setSymbols(std::map<int64_t, std::string> symbols) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is taken by value and moved in under the lock, so price lookups never see it half
    // replaced.
    symbols_ = std::move(symbols);
  }

  // Takes the lines of replies and statuses that came since the last call.
  std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // All statuses are listed before all replies, so their relative arrival order within one
    // interval is not kept.
    for (auto &s : statuses_)
      out.push_back("status: " + s);
    for (auto &r : replies_)
      out.push_back("reply:  " + r);
    statuses_.clear();
    replies_.clear();
    return out;
  }
  std::vector<std::string> takeQuoteLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Swapping hands over the buffered lines and leaves the buffer empty.
    out.swap(quoteLines_);
    return out;
  }
  std::map<std::string, Quote> table() {
    std::lock_guard<std::mutex> lock(mutex_);
    // This returns a copy, so the screen draws without holding the lock while callbacks continue.
    return quotes_;
  }
  unsigned long priceMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return priceMessages_;
  }

private:
  void onPrices(IMessage *m) {
    // The lock is held for the whole walk. The message holds list 268 of requests, and each
    // request has an optional text sequence in 262 and an instrument list in 9084.
    std::lock_guard<std::mutex> lock(mutex_);
    ++priceMessages_;
    IFieldGroupList *requests = m->getValueList("268");
    if (!requests)
      return;
    for (IFieldGroup *r = requests->getFirst(); r; r = requests->getNext()) {
      long long sequence = -1;
      // A missing or empty 262 keeps sequence at -1.
      if (const char *text = r->getValueString("262"); text && *text)
        sequence = std::atoll(text);
      IFieldGroupList *instruments = r->getValueList("9084");
      if (!instruments)
        continue;
      for (IFieldGroup *i = instruments->getFirst(); i; i = instruments->getNext()) {
        std::string symbol;
        // The symbol comes from 55. Otherwise the id in 9000 is looked up in the login symbols,
        // and an unknown id becomes "#<id>". An entry with neither field is filed under the empty
        // symbol.
        if (const char *s = i->getValueString("55"))
          symbol = s;
        else if (i->getField("9000")) {
          auto it = symbols_.find(i->getValueInt("9000"));
          symbol = it != symbols_.end() ? it->second : "#" + std::to_string(i->getValueInt("9000"));
        }
        // An H field overrides the sequence, passed through uint32_t so it lands in 0..4294967295.
        // The new value also carries over to later instruments of the same request that lack H.
        if (IField *h = i->getField("H"))
          sequence = static_cast<uint32_t>(h->getValueInt());
        // operator[] creates a default Quote the first time a symbol appears.
        Quote &q = quotes_[symbol];
        q.sequence = sequence;
        ++q.updates;
        IFieldGroupList *sides = i->getValueList("9085");
        // Entries of type "0" set the bid price (270) and size (9088), and type "1" sets the ask.
        // Other types are ignored. A side absent from this message keeps its earlier values.
        for (IFieldGroup *s = sides ? sides->getFirst() : nullptr; s; s = sides->getNext()) {
          IFieldGroupList *entries = s->getValueList("9087");
          for (IFieldGroup *e = entries ? entries->getFirst() : nullptr; e; e = entries->getNext()) {
            const char *type = e->getValueString("269");
            if (type && std::strcmp(type, "0") == 0) {
              q.bid = e->getValueDouble("270");
              q.bidSize = e->getValueDouble("9088");
            } else if (type && std::strcmp(type, "1") == 0) {
              q.ask = e->getValueDouble("270");
              q.askSize = e->getValueDouble("9088");
            }
          }
        }
        // Lines are buffered until takeQuoteLines collects them.
        if (lines_) {
          char line[256];
          std::snprintf(line, sizeof line, "quote:  %-8s bid %-10.5f ask %-10.5f sizes %.0f/%.0f  seq %lld",
                        symbol.c_str(), q.bid, q.ask, q.bidSize, q.askSize, q.sequence);
          quoteLines_.push_back(line);
        }
      }
    }
  }

  const bool lines_;
  std::mutex mutex_;
  std::map<int64_t, std::string> symbols_;
  std::map<std::string, Quote> quotes_;
  std::vector<std::string> statuses_, replies_, quoteLines_;
  unsigned long priceMessages_ = 0;
};

// The table, drawn over itself on a terminal.
class Screen {
public:
  void draw(const std::map<std::string, Quote> &table, unsigned long messages, double seconds) {
    std::string out;
    if (drawn_)
      out += "\x1b[" + std::to_string(drawn_) + "A";
    char line[256];
    std::snprintf(line, sizeof line, "\x1b[2K%-9s %12s %12s %8s %10s %10s %8s %8s\n", "symbol", "bid", "ask",
                  "spread", "bid size", "ask size", "updates", "seq");
    out += line;
    for (auto &[symbol, q] : table) {
      std::snprintf(line, sizeof line, "\x1b[2K%-9s %12.5f %12.5f %8.5f %10.0f %10.0f %8lu %8lld\n",
                    symbol.c_str(), q.bid, q.ask, q.ask - q.bid, q.bidSize, q.askSize, q.updates, q.sequence);
      out += line;
    }
    std::snprintf(line, sizeof line, "\x1b[2K%lu price messages in %.1f s (Ctrl-C closes)\n", messages,
                  seconds);
    out += line;
    // The drawing has a header, one row per symbol and a footer. For example, 3 symbols give 5
    // lines for the next draw to move over.
    drawn_ = static_cast<int>(table.size()) + 2;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }
  // Lines printed above the table from now on.
  void above(const std::vector<std::string> &lines) {
    // With nothing to print, the table stays where it is.
    if (lines.empty())
      return;
    // This moves to the table's first line and erases to the end of the screen. Setting drawn_ to
    // 0 makes the next draw start below the new lines instead of moving over them.
    if (drawn_)
      std::printf("\x1b[%dA\x1b[J", drawn_);
    drawn_ = 0;
    for (auto &l : lines)
      std::printf("%s\n", l.c_str());
  }

private:
  int drawn_ = 0;
};

std::string besideProgram(const char *argv0, const char *name) {
  char path[4096];
  // readlink does not terminate the buffer, so n is used as the length. If it fails, argv0 is used
  // instead.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  // For example, "/opt/trade/tradehost" gives "/opt/trade/libstreamport.so", and a name without a
  // slash gives "./libstreamport.so".
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

} // namespace

int main(int argc, char **argv) {
  std::string url = "rtmp://127.0.0.1:1935/trading", user = "demo", password = "demo", connection = "DEMO",
              app = "tradehost", library, logFile;
  double seconds = 0;
  bool trace = false, plain = false;
  std::vector<std::pair<std::string, std::string>> params;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value prints usage and exits the process with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tradehost: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--url") {
      url = next();
    } else if (a == "--user") {
      user = next();
    } else if (a == "--password") {
      password = next();
    } else if (a == "--connection") {
      connection = next();
    } else if (a == "--app") {
      app = next();
    } else if (a == "--seconds") {
      std::string v = next();
      char *end = nullptr;
      seconds = std::strtod(v.c_str(), &end);
      // Trailing characters and negative values are rejected. 0 means no time limit, because the
      // loop only checks the limit when seconds > 0.
      if (*end || seconds < 0) {
        std::fprintf(stderr, "tradehost: bad number of seconds: %s\n", v.c_str());
        return 2;
      }
    } else if (a == "--library") {
      library = next();
    } else if (a == "--log") {
      logFile = next();
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--param") {
      std::string v = next();
      size_t eq = v.find('=');
      // Only an empty name is rejected. The value is everything after the first '=', may itself
      // contain '=' and may be empty, as in "PingIntervalMs=500".
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "tradehost: --param needs NAME=VALUE\n");
        return 2;
      }
      params.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      std::fprintf(stderr, "tradehost: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (library.empty())
    library = besideProgram(argv[0], "libstreamport.so");

  // The handler only sets the flag. The struct is zeroed, so no flags are set for SIGINT or
  // SIGTERM.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // RTLD_NOW resolves all of the library's symbols at load time, so unresolved ones fail here
  // rather than later. RTLD_LOCAL keeps its symbols out of the global namespace.
  void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "tradehost: cannot load %s: %s\n", library.c_str(), dlerror());
    return 3;
  }
  auto getProvider = reinterpret_cast<ITransportProvider *(*)()>(dlsym(handle, "getTransportProvider"));
  if (!getProvider) {
    std::fprintf(stderr, "tradehost: %s has no getTransportProvider\n", library.c_str());
    dlclose(handle);
    return 3;
  }
  ITransportProvider *provider = getProvider();
  // The provider is started and its logging configured before it is registered with the connection
  // manager.
  provider->start(0);
  if (!logFile.empty())
    provider->setLogFile(logFile.c_str());
  provider->setTraceEnabled(trace ? 1 : 0);
  ConnectionManagerEx::registerTransportProvider(provider);

  // The table is drawn in place only when stdout is a terminal and --plain was not given.
  const bool terminal = !plain && ::isatty(STDOUT_FILENO);
  ConParams conParams("rtmp2", url.c_str());
  for (auto &p : params)
    conParams.setOptionalParameter(p.first.c_str(), p.second.c_str());
  // The provider may refuse the URL and parameters. The program then unloads the library and exits
  // with 2.
  if (!provider->canHandle(&conParams)) {
    std::fprintf(stderr, "tradehost: the provider does not handle these parameters\n");
    dlclose(handle);
    return 2;
  }
  std::printf("library: %s (provider \"rtmp2\")\n", library.c_str());
  std::printf("opening: %s as %s\n", url.c_str(), user.c_str());
  std::fflush(stdout);

  int status = 0;
  // The host buffers quote lines exactly when the table is not being drawn.
  Host host(!terminal);
  ITransportSession *session = provider->createSession(&conParams);
  // The receiver and listener are attached before open, so callbacks raised during open are
  // captured.
  session->setMessageReceiver(&host);
  session->setStatusListener(&host);
  try {
    // open throws GenericException on failure, which the handler below catches. The returned
    // session id is printed with the login line.
    const char *id = session->open(nullptr, nullptr, connection.c_str(), user.c_str(), password.c_str(),
                                   app.c_str(), nullptr);
    for (auto &e : host.takeEvents())
      std::printf("%s\n", e.c_str());
    int length = 0;
    // The login response is parsed only for its Instrument records, to map instrument ids to
    // symbols.
    const void *response = session->getLoginResponse(0, &length);
    Instruments instruments;
    Brisk::IParser *parser = Brisk::createParser();
    parser->setBuilder(&instruments);
    parser->parse(static_cast<const uint8_t *>(response), static_cast<size_t>(length));
    parser->release();
    // Until this call, price entries that carry only an id print as "#<id>".
    host.setSymbols(instruments.symbols);
    std::printf("login:   session %s, login number %d, %zu instruments, login response of %d bytes\n", id,
                session->getLoginNumber(), instruments.symbols.size(), length);
    // The price channel is opened only when a PriceChannelType parameter was passed.
    if (std::find_if(params.begin(), params.end(), [](auto &p) { return p.first == "PriceChannelType"; }) !=
        params.end())
      session->openLimeLightPriceChannel(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    // A quote request as a plain call, and an order as a compact request.
    UniversalMessage quote(nullptr, "RM");
    quote.setValue("9028", "Quote");
    quote.setValue("58", "EUR/USD");
    std::printf("send:    %s (call Quote EUR/USD)\n", session->send(&quote));
    // The session allocates this id. It stays in use until the second send line prints it, then
    // goes back through freeString.
    char *requestId = session->newRequestId();
    Brisk::IWriter *w = Brisk::createWriter();
    w->beginRecord("OrderReq");
    w->addNamedString(0, "RequestId", requestId);
    w->addNamedString(1, "Symbol", "EUR/USD");
    w->addNamedString(2, "Side", "Buy");
    w->addNamedString(3, "Amount", "100000");
    w->endRecord();
    std::string order;
    w->getOutput(order);
    w->release();
    UniversalMessage compact(nullptr, "R2Req");
    // The compact bytes travel in the same binary field C9000 that onMessage renders for replies.
    compact.setValueBinary("C9000", order.data(), static_cast<int>(order.size()));
    std::printf("send:    %s (order %s)\n", session->send(&compact), requestId);
    session->freeString(requestId);
    std::fflush(stdout);

    Screen screen;
    const auto start = std::chrono::steady_clock::now();
    // The loop polls every 100 ms and ends on a signal or once the time limit has passed.
    while (!stopRequested) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (seconds > 0 && elapsed >= seconds)
        break;
      std::vector<std::string> events = host.takeEvents();
      // On a terminal, new events print above the table and the table is redrawn. In plain mode,
      // events print first, then the buffered quote lines.
      if (terminal) {
        screen.above(events);
        screen.draw(host.table(), host.priceMessages(), elapsed);
      } else {
        for (auto &l : events)
          std::printf("%s\n", l.c_str());
        for (auto &l : host.takeQuoteLines())
          std::printf("%s\n", l.c_str());
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (terminal)
      screen.above(host.takeEvents());
    std::printf("closing: %s after %lu price messages\n", stopRequested ? "Ctrl-C" : "time is up",
                host.priceMessages());
  } catch (const GenericException &e) {
    // Events gathered up to the failure are printed first, so the statuses leading to it are
    // visible.
    for (auto &ev : host.takeEvents())
      std::printf("%s\n", ev.c_str());
    std::fprintf(stderr, "tradehost: open failed: %s\n", e.getMessage());
    status = 1;
  }
  // The session is closed on both the success and failure paths, and events raised by closing are
  // printed. The session is released before the provider shuts down, and the library is unloaded
  // last because these objects' code lives in it.
  session->close();
  for (auto &e : host.takeEvents())
    std::printf("%s\n", e.c_str());
  session->release();
  provider->shutdown();
  dlclose(handle);
  std::printf("closed\n");
  return status;
}
