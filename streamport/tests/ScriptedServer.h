#pragma once

// An RTMP server in a test, driven step by step: it accepts one connection,
// shakes hands, reads the connect command and sends the test's reply; the
// test then sends bytes and reads the client's messages itself.

#include "Korvo/Korvo.h"
#include "TestSupport.h"

#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordDeleter {
  void operator()(zvrt_record *r) const { zvrt_rtmp_release_request(r); }
};
using Record = std::unique_ptr<zvrt_record, RecordDeleter>;

// One encoded message with the given items (the last one is flagged last).
struct EncodedItem {
  int kind;
  const void *data;
  size_t length;
};
inline std::vector<uint8_t> encodeMessage(uint32_t chunkStream, uint8_t type, std::vector<EncodedItem> items,
                                          uint32_t chunkSize = ZVRT_DEFAULT_CHUNK_SIZE,
                                          uint32_t streamId = 0) {
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc, chunkSize);
  zvrt_rtmp_encode_header(12, chunkStream, type, streamId, &enc);
  for (size_t i = 0; i < items.size(); ++i)
    zvrt_rtmp_encode_body(items[i].kind, items[i].data, items[i].length,
                          i + 1 == items.size() ? ZVRT_LAST : ZVRT_MORE, &enc);
  const uint8_t *p = zvrt_rtmp_encoded_message_get(&enc);
  std::vector<uint8_t> out(p, p + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  return out;
}

// A command "name", transaction 0, null, then an AMF3 byte array of `bytes`.
inline std::vector<uint8_t> dasCommand(const char *name, const std::string &bytes,
                                       uint32_t chunkSize = ZVRT_DEFAULT_CHUNK_SIZE) {
  static const double zero = 0;
  return encodeMessage(3, ZVRT_MSG_COMMAND_AMF0,
                       {{ZVRT_KIND_STRING, name, std::strlen(name)},
                        {ZVRT_KIND_DOUBLE, &zero, 0},
                        {ZVRT_KIND_NULL, nullptr, 0},
                        {ZVRT_KIND_AMF3_SWITCH, nullptr, 0},
                        {ZVRT_KIND_BYTE_ARRAY, bytes.data(), bytes.size()}},
                       chunkSize);
}

inline std::vector<uint8_t> setChunkSize(uint32_t size) {
  uint8_t body[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                     static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  return encodeMessage(2, ZVRT_MSG_SET_CHUNK_SIZE, {{ZVRT_KIND_RAW, body, 4}});
}

class ScriptedServer {
public:
  ScriptedServer() : table_(zvrt_rtmp_init(ZVRT_DEFAULT_CHUNK_SIZE, nullptr)) {}
  ~ScriptedServer() {
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      ::close(fd_);
    zvrt_rtmp_free(table_);
  }
  std::string url(const char *app = "trading") const {
    return "rtmp://127.0.0.1:" + std::to_string(listener_.port()) + "/" + app;
  }

  // Serves the handshake on a thread of its own (the client's connect
  // blocks until it is done); `reply` follows the connect command.
  void serveHandshake(std::vector<uint8_t> reply) {
    thread_ = std::thread([this, reply] {
      fd_ = listener_.accept();
      std::vector<uint8_t> c0c1(1537);
      if (!readExactly(fd_, c0c1.data(), c0c1.size()))
        return;
      std::vector<uint8_t> s(3073, 0);
      s[0] = 3;
      std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1537);
      writeAll(fd_, s.data(), s.size());
      std::vector<uint8_t> c2(1536);
      readExactly(fd_, c2.data(), c2.size());
      connect_ = readMessage(5000);
      writeAll(fd_, reply.data(), reply.size());
    });
  }
  // Waits for the handshake thread.
  void join() {
    if (thread_.joinable())
      thread_.join();
  }
  zvrt_record *connectCommand() { return connect_.get(); }

  void send(const std::vector<uint8_t> &bytes) { writeAll(fd_, bytes.data(), bytes.size()); }

  // The client's next message, or null when none comes in time.
  Record readMessage(int timeoutMs = 5000) {
    Record rec(zvrt_rtmp_create_request());
    for (;;) {
      size_t used = 0;
      if (!buffer_.empty()) {
        int st = zvrt_rtmp_decode(buffer_.data(), buffer_.size(), table_, rec.get(), &used);
        if (st == ZVRT_OK) {
          lastBytes_.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(used));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(used));
          return rec;
        }
        if (st == ZVRT_ERROR)
          return nullptr;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1)
        return nullptr;
      uint8_t chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0)
        return nullptr;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }
  // The bytes of the message read last.
  const std::vector<uint8_t> &lastBytes() const { return lastBytes_; }
  // Whether the client closed the connection within the time.
  bool closedByClient(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK) == 0;
  }
  int fd() const { return fd_; }
  void closeConnection() {
    ::close(fd_);
    fd_ = -1;
  }

private:
  Listener listener_;
  std::thread thread_;
  int fd_ = -1;
  zvrt_chunk_table *table_;
  std::vector<uint8_t> buffer_, lastBytes_;
  Record connect_;
};

} // namespace testsupport
