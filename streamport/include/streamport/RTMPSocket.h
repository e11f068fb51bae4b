#pragma once

#include "streamport/RTMPMessages.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Says whether the collected bytes hold a whole message and how long it is.
class ISocketReader {
public:
  // The size a reader gives for bytes that cannot be sized; readMessage
  // then fails instead of collecting further.
  static constexpr uint32_t kUnsizeable = 0xFFFFFFFFu;
  virtual bool isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) = 0;

protected:
  ~ISocketReader() = default;
};

// Reads S0+S1+S2 of the handshake: complete at 3073 bytes.
class CHandshakeResponseReader : public ISocketReader {
public:
  static constexpr uint32_t kResponseSize = 3073;
  bool isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) override;
};

// Reads one RTMP message, sized through the channel data's chunk table. The
// bytes that readMessage collects only grow until a message is complete, so
// the reader goes on sizing where it stopped: a long message in small chunks
// costs time in proportion to its length, not to its length squared.
class CRTMPMessageReader : public ISocketReader {
public:
  explicit CRTMPMessageReader(CRTMPChannelData *channelData);
  CRTMPMessageReader(const CRTMPMessageReader &) = delete;
  CRTMPMessageReader &operator=(const CRTMPMessageReader &) = delete;
  ~CRTMPMessageReader();
  bool isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) override;

private:
  CRTMPChannelData *channelData_;
  zvrt_sizer *sizer_;
};

// A TCP connection to an RTMP server. Bytes received beyond a message stay
// on the socket (leftover) and are returned first by the next read.
class CRTMPSocket {
public:
  static constexpr int kReceiveCapacity = 8192;

  explicit CRTMPSocket(CRTMPChannelData *channelData);
  CRTMPSocket(const CRTMPSocket &) = delete;
  CRTMPSocket &operator=(const CRTMPSocket &) = delete;
  virtual ~CRTMPSocket();

  // "rtmp://host[:port][/path]", default port 1935. 0 or -1.
  virtual int connect(const char *url);
  virtual void close();
  virtual int read(void *buffer, int size);
  virtual int write(const void *data, int length);
  // Whether a read result means "nothing there yet" on a non-blocking socket.
  virtual bool isWouldBlock(int result);
  virtual bool create();
  // Whether a write result means "try again later".
  virtual bool isWriteWouldBlock(int result);
  // Received bytes held below the socket (TLS records already read).
  virtual bool hasBufferedData();

  int handle() const { return handle_; }
  bool setNonBlocking(bool nonBlocking);
  // Bounds a read of the blocking socket: after `milliseconds` without data
  // it returns as a read that would block. 0 waits without bound.
  bool setReceiveTimeout(int milliseconds);
  CRTMPChannelData *channelData() const { return channelData_; }

  uint8_t *receiveBuffer() { return receiveBuffer_.get(); }
  std::vector<uint8_t> &leftover() { return leftover_; }
  // Held by sendAll for a whole message, so that messages written by
  // several threads never interleave on the connection.
  std::mutex &writeLock() { return writeLock_; }

protected:
  int connectUrl(const char *url, const char *scheme, uint16_t defaultPort);
  void logError(const char *format, ...) __attribute__((format(printf, 2, 3)));

  CRTMPChannelData *channelData_;
  std::atomic<int> handle_{-1}; // -1 while no socket exists
  std::unique_ptr<uint8_t[]> receiveBuffer_;
  int receiveCapacity_ = kReceiveCapacity;
  std::vector<uint8_t> leftover_;
  std::mutex writeLock_;
};

// The same over TLS ("rtmps://", default port 443), with the library's
// shared client context and no certificate verification.
class CSSLSocket : public CRTMPSocket {
public:
  using CRTMPSocket::CRTMPSocket;
  ~CSSLSocket() override;

  int connect(const char *url) override;
  void close() override;
  int read(void *buffer, int size) override;
  int write(const void *data, int length) override;
  bool isWouldBlock(int result) override;
  bool create() override;
  bool isWriteWouldBlock(int result) override;
  bool hasBufferedData() override;

  // How long the TLS handshake of connect waits for the server's next bytes
  // before it fails.
  static constexpr int kDefaultTlsHandshakeTimeoutMs = 60000;
  void setTlsHandshakeTimeout(int milliseconds) { tlsHandshakeTimeoutMs_ = milliseconds; }

private:
  void closeTls();
  SSL *ssl_ = nullptr;
  int tlsHandshakeTimeoutMs_ = kDefaultTlsHandshakeTimeoutMs;
  // One TLS connection object must not be used by two threads at once: reads
  // (under the channel lock) and writes (from other threads) are serialised
  // here, each call together with its error query. Reads that would block
  // return at once on the non-blocking socket of a running channel, so the
  // lock is held only briefly.
  std::mutex sslLock_;
};

// Host and port of an "rtmp://" or "rtmps://" URL: the host part runs to the
// first "/" after the scheme; ":" in it starts the port (a C atoi of the
// rest, so letters give 0, truncated to 16 bits).
void parseRtmpUrl(const char *url, const char *scheme, uint16_t defaultPort, std::string &host,
                  uint16_t &port);

// A socket for the URL's scheme ("rtmps://" or "rtmp://", exact case), or
// null for any other URL.
std::unique_ptr<CRTMPSocket> createSocket(const char *url, CRTMPChannelData *channelData);

// Reads until the reader says a message is complete (without a reader: the
// bytes of one read). Returns -1 on a read error, a closed connection, or
// bytes the reader cannot size, or a complete message whose size the
// reader gives as 0 or as more than the bytes received; 0 otherwise, with `message` empty when
// nothing complete arrived before the socket would block.
int readMessage(CRTMPSocket &socket, ISocketReader *reader, std::vector<uint8_t> &message);
// How long sendAll goes on trying while the socket would block.
constexpr int kSendTimeoutMs = 60000;
// Writes all bytes. While the socket would block it waits until it can be
// written again (checking at least every 200 ms), for at most `timeoutMs`
// in all, and gives up at once when `abort` is set. Returns 0 or -1;
// `written` receives the bytes written.
int sendAll(CRTMPSocket &socket, const uint8_t *bytes, size_t length, size_t *written = nullptr,
            int timeoutMs = kSendTimeoutMs, const std::atomic<bool> *abort = nullptr);
// True when bytes are waiting (leftover or buffered) or arrive within the
// time.
bool waitReadable(CRTMPSocket &socket, int milliseconds);

// The 1537-byte C0+C1 block, the same on every connection.
void buildHandshakeBlock(uint8_t block[1537]);
// The RTMP handshake right after connecting, followed by the connect
// command; the server's first message after it is read and consumed.
// Throws GenericException with the connection error text for `url`, also
// when the server stops sending for `replyTimeoutMs` before its replies are
// complete.
void handshake(CRTMPSocket &socket, const CRTMPConnectRequest &connectRequest, ISocketReader &replyReader,
               const char *url, int replyTimeoutMs = 300000);
// The connection error text for a URL.
std::string connectionErrorText(const char *url);

// The shared TLS client context (null before the library set it up).
SSL_CTX *sharedSslContext();

extern "C" {
// Initialise the TLS library and (re)create the shared client context.
__attribute__((visibility("default"))) void onLoadStreamport();
// Free the shared client context.
__attribute__((visibility("default"))) void onUnloadStreamport();
}
