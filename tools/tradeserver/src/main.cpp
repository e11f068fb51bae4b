// tradeserver: the trade and price server as a program. Runs until Ctrl-C
// (or SIGTERM) and then prints what it served.

#include "TradeServer/TradeServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>

namespace {

// kUsage is printed to stdout on --help and appended to stderr for an unknown option or a missing
// value. The program test looks for "--fault-after-ms" in it, so the option names listed here are
// checked.
const char kUsage[] =
    "usage: tradeserver [options]\n"
    "  --port N               RTMP port (default 1935; 0 picks a free one; -1 none)\n"
    "  --tls-port N           RTMPS port (default 1936; 0 picks a free one; -1 none)\n"
    "  --bind ADDRESS         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --users FILE           user table: \"name password [login-number]\" a line\n"
    "  --user NAME:PASSWORD   one more user\n"
    "  --cert FILE --key FILE TLS certificate and key (PEM); default: self-signed for localhost\n"
    "  --price-url URL        price server named in login responses (default: this server)\n"
    "  --price-stream NAME    price stream named in login responses: compact (default) or object\n"
    "  --encoding E           encoding of other streams: compact (default) or object\n"
    "  --rate N               price messages a second per subscription (default 10)\n"
    "  --frames-per-message N compact frames in one RTMP message (default 1)\n"
    "  --seed N               seed of the price walks (default 1)\n"
    "  --instruments A,B,...  instrument symbols (default: eight currency pairs)\n"
    "  --chunk-size N         outgoing chunk size (default 4096)\n"
    "  --fault F              drop, stall, garbage, oversize, dense, nulls, deep, references or\n"
    "                         long-string, on every connection ...\n"
    "  --fault-on T           ... of kind trade, price or all (default all) ...\n"
    "  --fault-after-ms N     ... N ms after its login or subscription (default 0)\n"
    "  --ports-file FILE      write \"rtmp <port>\" and \"rtmps <port>\" there once listening\n"
    "  --verbose              one line per event on stderr\n";

// Accepts only a whole base-10 integer. It returns false for empty text, for trailing characters
// (for "12x", end stops at 'x') and for values out of range of long long.
bool number(const char *text, long long &out) {
  char *end = nullptr;
  // errno is cleared first because strtoll sets it only on overflow; a stale value from earlier
  // would reject a good number.
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return end && *end == '\0' && end != text && errno == 0;
}

// Same whole-text check as number, for a decimal value such as "2.5" or "1e1".
bool realNumber(const char *text, double &out) {
  char *end = nullptr;
  out = std::strtod(text, &end);
  return end && *end == '\0' && end != text;
}

} // namespace

// Parses the options into Options, starts the Server, reports its listeners, optionally writes the
// ports file, then blocks until SIGINT or SIGTERM and prints the stats. The exit status is 0 for
// --help or a normal stop, 2 for a bad command line or user file, and 1 when the server cannot
// start.
int main(int argc, char **argv) {
  tradeserver::Options opt;
  // As the usage text states, -1 turns a listener off and 0 lets the system pick a free port.
  opt.port = 1935;
  opt.tlsPort = 1936;
  std::string portsFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the option's value and advances i past it, so the loop never reads a value as an
    // option. With nothing left, it prints the usage and exits with status 2.
    auto next = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tradeserver: %s needs %s\n%s", a.c_str(), what, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // Never returns: it exits with status 2, so code after a bad(v) call runs only for accepted
    // values.
    auto bad = [&](const char *value) {
      std::fprintf(stderr, "tradeserver: bad value for %s: %s\n", a.c_str(), value);
      std::exit(2);
    };
    long long n;
    double d;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port" || a == "--tls-port" || a == "--frames-per-message" || a == "--chunk-size" ||
               a == "--fault-after-ms" || a == "--seed") {
      // All six integer options share one parse; each has its own range check below. --seed takes
      // any long long, and a negative seed wraps when converted, e.g. -1 becomes 2^64-1.
      const char *v = next("a number");
      if (!number(v, n))
        bad(v);
      if (a == "--port" || a == "--tls-port") {
        // -1 and 0 are allowed alongside real ports, so "70000" is the kind of value rejected here
        // (the program test uses it).
        if (n < -1 || n > 65535)
          bad(v);
        (a == "--port" ? opt.port : opt.tlsPort) = static_cast<int>(n);
      } else if (a == "--frames-per-message") {
        if (n < 1 || n > 10000)
          bad(v);
        opt.framesPerMessage = static_cast<int>(n);
      } else if (a == "--chunk-size") {
        if (n < 128 || n > 65536)
          bad(v);
        opt.chunkSize = static_cast<uint32_t>(n);
      } else if (a == "--fault-after-ms") {
        if (n < 0)
          bad(v);
        opt.faultAfterMs = static_cast<int>(n);
      } else {
        opt.seed = static_cast<uint64_t>(n);
      }
    } else if (a == "--rate") {
      const char *v = next("a number");
      // The rate must be positive; "--rate 0" is rejected with status 2.
      if (!realNumber(v, d) || d <= 0)
        bad(v);
      opt.rate = d;
    } else if (a == "--bind") {
      opt.bindAddress = next("an address");
    } else if (a == "--users") {
      // loadUsers appends to opt.users, so several --users files and --user options accumulate in
      // command-line order. A non-empty result is the error, printed as is.
      std::string error = tradeserver::loadUsers(next("a file"), opt.users);
      if (!error.empty()) {
        std::fprintf(stderr, "tradeserver: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--user") {
      std::string v = next("NAME:PASSWORD");
      size_t colon = v.find(':');
      // The name must be non-empty. The password is everything after the first colon, so "ann:a:b"
      // gives name "ann" and password "a:b".
      if (colon == std::string::npos || colon == 0)
        bad(v.c_str());
      // 20 is the login number, the same default the user-table test expects for a line without
      // one.
      opt.users.push_back({v.substr(0, colon), v.substr(colon + 1), 20});
    } else if (a == "--cert") {
      opt.certFile = next("a file");
    } else if (a == "--key") {
      opt.keyFile = next("a file");
    } else if (a == "--price-url") {
      opt.priceUrl = next("a URL");
    } else if (a == "--price-stream") {
      opt.priceStream = next("a name");
    } else if (a == "--encoding") {
      std::string v = next("compact or object");
      if (v == "compact")
        opt.encoding = tradeserver::Encoding::Compact;
      else if (v == "object")
        opt.encoding = tradeserver::Encoding::Object;
      else
        bad(v.c_str());
    } else if (a == "--instruments") {
      // Splits on commas and skips empty pieces, so "A,,B," yields A and B; each --instruments
      // appends to the list.
      std::stringstream list(next("a list"));
      std::string s;
      while (std::getline(list, s, ','))
        if (!s.empty())
          opt.instruments.push_back(s);
    } else if (a == "--fault") {
      const char *v = next("a fault");
      if (!tradeserver::parseFault(v, opt.fault))
        bad(v);
    } else if (a == "--fault-on") {
      const char *v = next("trade, price or all");
      if (!tradeserver::parseTarget(v, opt.faultTarget))
        bad(v);
    } else if (a == "--ports-file") {
      portsFile = next("a file");
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else {
      std::fprintf(stderr, "tradeserver: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Only a warning: the server still starts, but no login can succeed.
  if (opt.users.empty())
    std::fprintf(stderr, "tradeserver: no users (--users FILE or --user NAME:PASSWORD): every login fails\n");

  // The server's thread inherits the blocked signals; this thread waits for
  // them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before the Server is built and started, so a signal arriving at any time stays
  // pending for sigwait instead of ending the process by its default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tradeserver::Server server(opt);
  // A non-empty string is the failure, e.g. a port already taken or both ports off (see the
  // tests).
  std::string error = server.start();
  if (!error.empty()) {
    std::fprintf(stderr, "tradeserver: %s\n", error.c_str());
    return 1;
  }
  // A negative port means that listener is off, so its line is skipped.
  if (server.port() >= 0)
    std::printf("tradeserver: RTMP  on %s\n", server.url(false).c_str());
  if (server.tlsPort() >= 0)
    std::printf("tradeserver: RTMPS on %s\n", server.url(true).c_str());
  // The fault part is empty unless a fault was chosen, e.g. ", fault drop".
  std::printf("tradeserver: %zu users, price stream \"%s\", %g price messages a second%s%s\n",
              opt.users.size(), opt.priceStream.c_str(), opt.rate,
              opt.fault == tradeserver::Fault::None ? "" : ", fault ",
              opt.fault == tradeserver::Fault::None ? "" : tradeserver::faultName(opt.fault));
  // Flushes so that a parent reading stdout through a pipe sees these lines before the process
  // blocks in sigwait.
  std::fflush(stdout);
  if (!portsFile.empty()) {
    // Writes to a temporary name and then renames it, so a reader polling for the ports file never
    // sees it half-written.
    std::string tmp = portsFile + ".tmp";
    {
      // The inner block closes the stream, flushing its contents, before the rename.
      std::ofstream out(tmp);
      // Ports are read after start(), so with --port 0 the file holds the port actually chosen.
      out << "rtmp " << server.port() << "\nrtmps " << server.tlsPort() << "\n";
    }
    std::rename(tmp.c_str(), portsFile.c_str());
  }
  int sig = 0;
  // Blocks until one of the two masked signals arrives. sig records which one for the final
  // report.
  sigwait(&stopSignals, &sig);
  server.stop();
  // Stats are taken after stop(), so the counts are final; subscribes and plays are reported
  // together as subscriptions.
  tradeserver::Stats s = server.stats();
  std::printf(
      "tradeserver: stopped (%s): %llu connections, %llu logins, %llu refused, %llu pings, %llu log-offs, "
      "%llu requests, %llu calls, %llu subscriptions, %llu price messages\n",
      sig == SIGINT ? "SIGINT" : "SIGTERM", static_cast<unsigned long long>(s.connections),
      static_cast<unsigned long long>(s.logins), static_cast<unsigned long long>(s.loginFailures),
      static_cast<unsigned long long>(s.pings), static_cast<unsigned long long>(s.logoffs),
      static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.calls),
      static_cast<unsigned long long>(s.subscribes + s.plays),
      static_cast<unsigned long long>(s.priceMessages));
  return 0;
}
