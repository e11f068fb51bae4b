#pragma once

// A trade and price server for streamport: RTMP and RTMPS on loopback (or
// any address), connect, compact logins checked against a user table,
// pings and log-offs, price subscriptions through "PriceRequest" calls and
// through the stream commands (FCSubscribe, createStream, play), and price
// data pushed from a seeded random walk per instrument in both encodings,
// every price message with a sequence number. It can be told to drop,
// stall or send garbage on its connections, for failure tests.
//
// One thread serves every connection (epoll); the Server object may be used
// from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tradeserver {

struct User {
  std::string name;
  std::string password;
  int loginNumber = 20;
};

// The user table: one user a line, "name password [login-number]"; blank
// lines and lines starting with "#" are skipped. Empty when read, else why
// not (with the line number).
std::string parseUsers(const std::string &text, std::vector<User> &users);
std::string loadUsers(const std::string &path, std::vector<User> &users);

// Price data encodings, chosen per subscription by its price stream name.
enum class Encoding { Compact, Object };
const char *encodingName(Encoding e);

// What the server can be told to do to its connections.
enum class Fault {
  None,
  Drop,     // close the connection at once
  Stall,    // stop reading and writing on it (the socket stays open)
  Garbage,  // send bytes that are no RTMP chunks
  Oversize, // send a well-formed message of 1 MiB (beyond a channel's limits)
  Dense,    // send a message of 60,000 null values in an array (within the length limits)
  // Messages within the length limits (about 60,000 bytes on a trade
  // connection, 120,000 on a price connection) that cost far more than
  // their bytes when decoded:
  Nulls,      // nothing but null values after the command or data name
  Deep,       // strict arrays nested 60 deep, over and over
  References, // a value sent once and referred to many times: on a price
              // connection an instrument with a 30,000-character symbol,
              // 2,000 times; on a trade connection an object of 100 members
  // A message of a legitimate form with one long text: a 60,000-byte compact
  // record in a "msgdas" call (trade), a quote whose symbol has 60,000
  // characters (price).
  LongString,
};
enum class Target { Trade, Price, All };
const char *faultName(Fault f);
bool parseFault(const std::string &text, Fault &fault);
bool parseTarget(const std::string &text, Target &target);

struct Options {
  std::string bindAddress = "127.0.0.1";
  int port = 0;     // RTMP: 0 any free port, -1 none
  int tlsPort = -1; // RTMPS: 0 any free port, -1 none
  // PEM files of the TLS certificate and key; without them a self-signed
  // certificate for "localhost" is made at start.
  std::string certFile, keyFile;
  std::vector<User> users;
  // The price server named in login responses; empty: this server's
  // application "prices/live" on the listener the login came through.
  std::string priceUrl;
  // The price stream named in login responses: "compact" or "object"
  // selects the encoding of a subscription; other names get `encoding`.
  std::string priceStream = "compact";
  Encoding encoding = Encoding::Compact;
  double rate = 10;         // price messages a second per subscription
  int framesPerMessage = 1; // compact frames put in one RTMP message
  uint64_t seed = 1;
  std::vector<std::string> instruments; // empty: a default set of currency pairs
  uint32_t chunkSize = 4096;            // the server's outgoing chunk size
  // A fault for every connection of a kind, `faultAfterMs` after it logged
  // in (trade) or subscribed (price).
  Fault fault = Fault::None;
  Target faultTarget = Target::All;
  int faultAfterMs = 0;
  // Called on the server's thread for every price message put on a
  // connection, with the session id ("" for stream subscriptions) and its
  // sequence number.
  std::function<void(const std::string &sessionId, uint64_t sequence)> onPriceQueued;
  // One line per event on stderr.
  bool verbose = false;
};

struct Stats {
  uint64_t connections = 0;
  uint64_t openConnections = 0;
  uint64_t logins = 0;
  uint64_t loginFailures = 0;
  uint64_t pings = 0;
  uint64_t logoffs = 0;
  uint64_t requests = 0; // compact requests other than login, ping and log-off
  uint64_t calls = 0;    // plain calls (names other than the known commands)
  uint64_t subscribes = 0, stops = 0, closes = 0;
  uint64_t streamSubscribes = 0; // FCSubscribe
  uint64_t plays = 0;
  uint64_t echoes = 0; // User Control messages sent back by clients
  uint64_t priceMessages = 0;
  uint64_t faults = 0;
  uint64_t faultBytes = 0; // bytes the faults put on connections
};

class Server {
public:
  explicit Server(Options options);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds, listens and starts the server's thread. Empty when running, else
  // why not.
  std::string start();
  // Closes every connection and ends the thread.
  void stop();

  int port() const;
  int tlsPort() const;
  // "rtmp://<address>:<port>/<application>" (or rtmps).
  std::string url(bool tls = false, const char *application = "trading") const;

  Stats stats() const;
  // Applies a fault to the current connections of a kind, now.
  void injectFault(Fault fault, Target target);
  void setRate(double perSecond);
  // Waits until the server has handled everything asked of it so far.
  void sync();
  // The thread that serves the connections (while running).
  std::thread::id threadId() const;

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace tradeserver
