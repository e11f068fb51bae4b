#include "streamport/RTMPSocket.h"

#include "Ledra/Exceptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes to a socket whose peer has gone must not raise SIGPIPE in the host
// process. Plain sends use MSG_NOSIGNAL; TLS writes go through OpenSSL, so
// the signal is blocked on this thread for the call and a pending one is
// consumed.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  sigset_t old_;
  bool wasPending_ = false;
};

std::mutex sslContextMutex;

// The OpenSSL error code of the last read or write of this thread, taken
// right after the call (like errno for plain sockets).
thread_local int lastSslError = SSL_ERROR_NONE;
SSL_CTX *sslContext = nullptr;

} // namespace

// ---- library set-up ---------------------------------------------------------

SSL_CTX *sharedSslContext() {
  std::lock_guard<std::mutex> lock(sslContextMutex);
  return sslContext;
}

extern "C" void onLoadStreamport() {
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::lock_guard<std::mutex> lock(sslContextMutex);
  // An earlier context is freed; connections made with it hold their own
  // reference.
  if (sslContext)
    SSL_CTX_free(sslContext);
  sslContext = ctx;
}

extern "C" void onUnloadStreamport() {
  std::lock_guard<std::mutex> lock(sslContextMutex);
  if (sslContext)
    SSL_CTX_free(sslContext);
  sslContext = nullptr;
}

// ---- readers ----------------------------------------------------------------

bool CHandshakeResponseReader::isComplete(const uint8_t *, uint32_t available, uint32_t *size) {
  if (size)
    *size = kResponseSize;
  return available >= kResponseSize;
}

CRTMPMessageReader::CRTMPMessageReader(CRTMPChannelData *channelData)
    : channelData_(channelData), sizer_(zvrt_sizer_create()) {}

CRTMPMessageReader::~CRTMPMessageReader() {
  zvrt_sizer_free(sizer_);
}

bool CRTMPMessageReader::isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) {
  size_t n = 0;
  int st = channelData_->messageSize(bytes, available, &n, sizer_);
  if (st < 0) {
    if (size)
      *size = kUnsizeable;
    return false;
  }
  if (st == 0)
    return false;
  if (size)
    *size = static_cast<uint32_t>(n);
  return available >= n;
}

// ---- CRTMPSocket ------------------------------------------------------------

CRTMPSocket::CRTMPSocket(CRTMPChannelData *channelData)
    : channelData_(channelData), receiveBuffer_(new uint8_t[kReceiveCapacity]) {}

CRTMPSocket::~CRTMPSocket() {
  CRTMPSocket::close();
}

void CRTMPSocket::logError(const char *format, ...) {
  if (!channelData_ || !channelData_->logger)
    return;
  va_list args;
  va_start(args, format);
  Tilvan::vlog(*channelData_->logger, Tilvan::LEVEL_ERROR, format, args);
  va_end(args);
}

void CRTMPSocket::close() {
  int fd = handle_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

bool CRTMPSocket::create() {
  close();
  handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle_ < 0)
    return false;
  int one = 1;
  setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

int CRTMPSocket::read(void *buffer, int size) {
  for (;;) {
    ssize_t n = ::recv(handle_, buffer, static_cast<size_t>(size), 0);
    if (n < 0 && errno == EINTR)
      continue;
    return static_cast<int>(n);
  }
}

int CRTMPSocket::write(const void *data, int length) {
  for (;;) {
    ssize_t n = ::send(handle_, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    return static_cast<int>(n);
  }
}

bool CRTMPSocket::isWouldBlock(int result) {
  return result == -1 && (errno == EWOULDBLOCK || errno == EAGAIN);
}
bool CRTMPSocket::isWriteWouldBlock(int result) {
  return isWouldBlock(result);
}
bool CRTMPSocket::hasBufferedData() {
  return false;
}

bool CRTMPSocket::setNonBlocking(bool nonBlocking) {
  if (handle_ < 0)
    return false;
  int flags = fcntl(handle_, F_GETFL, 0);
  if (flags < 0)
    return false;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(handle_, F_SETFL, flags) == 0;
}

bool CRTMPSocket::setReceiveTimeout(int milliseconds) {
  if (handle_ < 0)
    return false;
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

namespace {
// Bounds the blocking reads of a socket for as long as it lives.
struct ReceiveTimeout {
  CRTMPSocket &socket;
  ReceiveTimeout(CRTMPSocket &s, int ms) : socket(s) { socket.setReceiveTimeout(ms); }
  ~ReceiveTimeout() { socket.setReceiveTimeout(0); }
};
} // namespace

int CRTMPSocket::connect(const char *url) {
  return connectUrl(url, "rtmp://", 1935);
}

int CRTMPSocket::connectUrl(const char *url, const char *scheme, uint16_t defaultPort) {
  std::string host;
  uint16_t port;
  parseRtmpUrl(url, scheme, defaultPort, host, port);
  if (!create())
    return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    logError("Failed to get name of the host %s [%d]", host.c_str(), rc == EAI_SYSTEM ? errno : rc);
    if (found)
      freeaddrinfo(found);
    return -1;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  freeaddrinfo(found);
  addr.sin_port = htons(port);
  int result;
  do {
    result = ::connect(handle_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    logError("Failed to connect socket [%d]", errno);
    return -1;
  }
  return 0;
}

// ---- CSSLSocket -------------------------------------------------------------

CSSLSocket::~CSSLSocket() {
  closeTls();
}

bool CSSLSocket::create() {
  closeTls();
  if (!CRTMPSocket::create())
    return false;
  SSL_CTX *ctx = sharedSslContext();
  ssl_ = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl_ || SSL_set_fd(ssl_, handle_) != 1) {
    logError("creation of openssl socket failed");
    return false;
  }
  return true;
}

int CSSLSocket::connect(const char *url) {
  if (connectUrl(url, "rtmps://", 443) != 0)
    return -1;
  SigpipeGuard guard;
  ERR_clear_error();
  // A server that never answers must not hold the blocking handshake for ever.
  int rc;
  {
    ReceiveTimeout bound(*this, tlsHandshakeTimeoutMs_);
    rc = SSL_connect(ssl_);
  }
  if (rc != 1) {
    logError("ssl socket connection failed");
    return -1;
  }
  return 0;
}

void CSSLSocket::closeTls() {
  std::lock_guard<std::mutex> lock(sslLock_);
  if (!ssl_)
    return;
  {
    SigpipeGuard guard;
    int rc = SSL_shutdown(ssl_);
    if (rc == 0 && handle_ >= 0) {
      // Wait a bounded time for the server's close notification.
      setReceiveTimeout(2000);
      SSL_shutdown(ssl_);
    }
  }
  SSL_free(ssl_);
  ssl_ = nullptr;
  ERR_clear_error();
}

void CSSLSocket::close() {
  closeTls();
  CRTMPSocket::close();
}

int CSSLSocket::read(void *buffer, int size) {
  std::lock_guard<std::mutex> lock(sslLock_);
  if (!ssl_) {
    lastSslError = SSL_ERROR_SSL;
    return -1;
  }
  ERR_clear_error();
  int n = SSL_read(ssl_, buffer, size);
  lastSslError = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  return n;
}

int CSSLSocket::write(const void *data, int length) {
  std::lock_guard<std::mutex> lock(sslLock_);
  if (!ssl_) {
    lastSslError = SSL_ERROR_SSL;
    return -1;
  }
  SigpipeGuard guard;
  ERR_clear_error();
  int n = SSL_write(ssl_, data, length);
  lastSslError = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  return n;
}

bool CSSLSocket::isWouldBlock(int result) {
  return result <= 0 && lastSslError == SSL_ERROR_WANT_READ;
}

bool CSSLSocket::isWriteWouldBlock(int result) {
  return result <= 0 && (lastSslError == SSL_ERROR_WANT_WRITE || lastSslError == SSL_ERROR_WANT_READ);
}

bool CSSLSocket::hasBufferedData() {
  std::lock_guard<std::mutex> lock(sslLock_);
  return ssl_ && SSL_pending(ssl_) > 0;
}

// ---- URL, factory -----------------------------------------------------------

void parseRtmpUrl(const char *url, const char *scheme, uint16_t defaultPort, std::string &host,
                  uint16_t &port) {
  std::string rest = url ? url : "";
  size_t schemeLength = scheme ? std::strlen(scheme) : 0;
  if (schemeLength && rest.compare(0, schemeLength, scheme) == 0)
    rest.erase(0, schemeLength);
  host = rest.substr(0, rest.find('/'));
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
    host.erase(colon);
  } else {
    port = defaultPort;
  }
}

std::unique_ptr<CRTMPSocket> createSocket(const char *url, CRTMPChannelData *channelData) {
  if (!url)
    return nullptr;
  if (std::strncmp(url, "rtmps://", 8) == 0)
    return std::make_unique<CSSLSocket>(channelData);
  if (std::strncmp(url, "rtmp://", 7) == 0)
    return std::make_unique<CRTMPSocket>(channelData);
  return nullptr;
}

// ---- reading and writing ------------------------------------------------------

namespace {
// Bytes collected for one message at most: the longest message with the
// headers of its smallest chunks, and then some.
constexpr size_t kMaxCollected = 3 * static_cast<size_t>(ZVRT_MAX_MESSAGE_LENGTH);
} // namespace

int readMessage(CRTMPSocket &socket, ISocketReader *reader, std::vector<uint8_t> &message) {
  message.clear();
  std::vector<uint8_t> collected;
  bool haveCollected = false;
  for (;;) {
    int result = 0;
    if (haveCollected || socket.leftover().empty()) {
      result = socket.read(socket.receiveBuffer(), CRTMPSocket::kReceiveCapacity);
      if (result <= 0) {
        if (!socket.isWouldBlock(result))
          return -1;
        if (!collected.empty())
          socket.leftover().swap(collected);
        return 0;
      }
    }
    if (!haveCollected) {
      collected.swap(socket.leftover());
      socket.leftover().clear();
      haveCollected = true;
    }
    if (result > 0)
      collected.insert(collected.end(), socket.receiveBuffer(), socket.receiveBuffer() + result);
    if (collected.size() > kMaxCollected) {
      Tilvan::Logger *logger = socket.channelData() ? socket.channelData()->logger : nullptr;
      if (logger)
        Tilvan::errorMessage(*logger, "Message too long");
      return -1;
    }
    if (!reader) {
      message.swap(collected);
    } else {
      uint32_t size = 0;
      bool complete = reader->isComplete(collected.data(), static_cast<uint32_t>(collected.size()), &size);
      if (!complete) {
        if (size == ISocketReader::kUnsizeable)
          return -1;
        continue;
      }
      // A reader may only cut a message out of the bytes that are there; a
      // size beyond them (or none at all) would hand out bytes that never
      // arrived, or return nothing while the bytes stay for the next call.
      if (size == 0 || size > collected.size()) {
        Tilvan::Logger *logger = socket.channelData() ? socket.channelData()->logger : nullptr;
        if (logger)
          Tilvan::errorMessage(*logger, "Message size %u does not fit the %zu bytes received", size,
                               collected.size());
        return -1;
      }
      if (size < collected.size())
        socket.leftover().assign(collected.begin() + size, collected.end());
      collected.resize(size);
      message.swap(collected);
    }
    Tilvan::Logger *logger = socket.channelData() ? socket.channelData()->logger : nullptr;
    if (logger)
      Tilvan::debugMessage(*logger, "Read %d bytes from client", static_cast<int>(message.size()));
    return 0;
  }
}

int sendAll(CRTMPSocket &socket, const uint8_t *bytes, size_t length, size_t *written, int timeoutMs,
            const std::atomic<bool> *abort) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard<std::mutex> lock(socket.writeLock());
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < length) {
    if (abort && abort->load(std::memory_order_acquire))
      break;
    size_t chunk = std::min<size_t>(length - done, 1u << 30);
    int last = socket.write(bytes + done, static_cast<int>(chunk));
    if (last > 0) {
      done += static_cast<size_t>(last);
      continue;
    }
    const auto now = Clock::now();
    if (!socket.isWriteWouldBlock(last) || now >= deadline)
      break;
    // Wait until the socket takes bytes again, looking at the abort flag and
    // the time at least every 200 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait = static_cast<int>(std::min<long long>(200, std::max<long long>(1, left)));
    if (socket.handle() < 0)
      break;
    pollfd p{socket.handle(), POLLOUT, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno != EINTR)
      break;
  }
  if (written)
    *written = done;
  return done == length ? 0 : -1;
}

namespace {
// Whether bytes that have not been read yet are there or arrive in time.
bool waitForUnread(CRTMPSocket &socket, int milliseconds) {
  if (socket.hasBufferedData())
    return true;
  if (socket.handle() < 0)
    return false;
  pollfd p{socket.handle(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, milliseconds);
  } while (rc < 0 && errno == EINTR);
  return rc == 1;
}
} // namespace

bool waitReadable(CRTMPSocket &socket, int milliseconds) {
  return !socket.leftover().empty() || waitForUnread(socket, milliseconds);
}

// ---- handshake --------------------------------------------------------------

namespace {

// Filler for the even positions of C1: any fixed bytes serve.
struct Filler {
  uint8_t bytes[764];
  constexpr Filler() : bytes() {
    uint32_t v = 0x9E3779B9u;
    for (int i = 0; i < 764; ++i) {
      v ^= v << 13;
      v ^= v >> 17;
      v ^= v << 5;
      bytes[i] = static_cast<uint8_t>(v >> 24);
    }
  }
};
constexpr Filler kFiller;

} // namespace

void buildHandshakeBlock(uint8_t block[1537]) {
  block[0] = 3;
  block[1] = 0x28;
  block[2] = 0x61;
  block[3] = 0x5B;
  block[4] = 0xB8;
  block[5] = block[6] = block[7] = block[8] = 0;
  int32_t x = 184;
  for (int i = 9; i <= 1535; i += 2) {
    x = static_cast<int32_t>(static_cast<uint32_t>(x) * 12111221u + 1u);
    x = x % 256;
    block[i] = static_cast<uint8_t>(x & 0xFF);
  }
  for (int i = 10; i <= 1536; i += 2)
    block[i] = kFiller.bytes[(i - 10) / 2];
}

std::string connectionErrorText(const char *url) {
  char text[1024];
  std::snprintf(
      text, sizeof text,
      "Failed to open a connection to %s.\nThere may be a problem with your network settings or firewall "
      "software which is preventing the connection to the servers.\nCheck it or contact your system "
      "administrator.",
      url ? url : "");
  return text;
}

void handshake(CRTMPSocket &socket, const CRTMPConnectRequest &connectRequest, ISocketReader &replyReader,
               const char *url, int replyTimeoutMs) {
  auto fail = [&]() { throw GenericException(connectionErrorText(url)); };
  // The socket blocks until the channel runs: without a bound, a server that
  // sends part of a reply and then nothing would hold the read for ever.
  ReceiveTimeout receiveTimeout(socket, replyTimeoutMs);
  uint8_t block[1537];
  buildHandshakeBlock(block);
  if (sendAll(socket, block, sizeof block) != 0)
    fail();

  // Reads until the reader has a whole reply. Bytes of an unfinished reply
  // wait as leftover, so only unread bytes are worth waiting for.
  auto readReply = [&](ISocketReader &reader, std::vector<uint8_t> &reply) {
    for (;;) {
      if (readMessage(socket, &reader, reply) != 0)
        fail();
      if (!reply.empty())
        return;
      if (!waitForUnread(socket, replyTimeoutMs))
        fail();
    }
  };

  CHandshakeResponseReader responseReader;
  std::vector<uint8_t> response;
  readReply(responseReader, response);
  if (response.size() != CHandshakeResponseReader::kResponseSize)
    fail();

  // C2 echoes S1, and the connect command follows in the same write.
  std::vector<uint8_t> out(response.begin() + 1, response.begin() + 1537);
  out.insert(out.end(), connectRequest.bytes(), connectRequest.bytes() + connectRequest.length());
  if (sendAll(socket, out.data(), out.size()) != 0)
    fail();

  if (!waitReadable(socket, replyTimeoutMs))
    fail();
  std::vector<uint8_t> reply;
  readReply(replyReader, reply);
  // The reply itself is not needed, but its chunks are decoded so that the
  // receive state stays in step with the server (a chunk size change among
  // them applies to what follows).
  CRTMPChannelData *data = socket.channelData();
  if (data) {
    try {
      auto decoded = decodeResponse(data, reply.data(), reply.size());
      if (decoded->typeId() == ZVRT_MSG_SET_CHUNK_SIZE)
        zvrt_rtmp_change_chunk_size(data->chunkTable, decoded->newChunkSize());
    } catch (const GenericException &) {
      fail();
    }
  }
}
