/*
 * Tests for the RTMP side of streamport: building requests, decoding responses, the message
 * factory's mapping, URL parsing and socket choice, the handshake, and socket reads and writes.
 * Requests made by the build functions are decoded back with the zvrt codec at a 128-byte chunk
 * size so their items can be checked. Socket tests connect a CRTMPSocket to a local
 * testsupport::Listener and write raw bytes from the accepted server end. readMessage then asks an
 * ISocketReader where each message ends, and bytes past that end stay in the socket's leftover for
 * the next read. CRTMPChannelData carries the logger and the chunk table that the reader, the
 * decoder and the handshake share.
 */
#include "streamport/MessageFactory.h"
#include "streamport/PtrMessage.h"
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include "Brisk/Brisk.h"
#include "Ledra/Exceptions.h"
#include "Ledra/Universal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using testsupport::Listener;
using testsupport::TempDir;

namespace {

struct RecordDeleter {
  // Lets a Record free its zvrt_record through zvrt_rtmp_release_request.
  void operator()(zvrt_record *r) const { zvrt_rtmp_release_request(r); }
};
using Record = std::unique_ptr<zvrt_record, RecordDeleter>;

// Decodes the body of an encoded request (chunked at 128 bytes).
Record decodeRequest(const CRTMPRequest &req) {
  // A new chunk table on every call keeps the decode independent of any CRTMPChannelData table.
  zvrt_chunk_table *table = zvrt_rtmp_init(128, nullptr);
  Record rec(zvrt_rtmp_create_request());
  size_t used = 0;
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_decode(req.bytes(), req.length(), table, rec.get(), &used))
      << zvrt_record_error(rec.get());
  // The request must be exactly one message, with no trailing bytes.
  EXPECT_EQ(req.length(), used);
  zvrt_rtmp_free(table);
  return rec;
}

std::string text(const zvrt_value *v) {
  return zvrt_value_string(v);
}
double number(const zvrt_value *v) {
  return rtmp_encoded_message_get_double(v);
}

// An encoded command message as a server would send it.
std::vector<uint8_t> serverCommand(const char *name, double txn, const uint8_t *bytes, size_t n,
                                   uint8_t csid = 3) {
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc);
  // The message uses chunk stream csid, 3 by default.
  zvrt_rtmp_encode_header(12, csid, ZVRT_MSG_COMMAND_AMF0, 0, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, name, strlen(name), ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_DOUBLE, &txn, 0, ZVRT_MORE, &enc);
  // The null item ends the message unless a byte array follows. In that case an AMF3 switch marker
  // and the bytes come after it.
  zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, bytes ? ZVRT_MORE : ZVRT_LAST, &enc);
  if (bytes) {
    zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_BYTE_ARRAY, bytes, n, ZVRT_LAST, &enc);
  }
  // The encoded bytes are copied out of the encoder before zvrt_rtmp_encode_finish ends it.
  std::vector<uint8_t> out(zvrt_rtmp_encoded_message_get(&enc),
                           zvrt_rtmp_encoded_message_get(&enc) + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  return out;
}

} // namespace

TEST(RTMPRequests, ConnectCommandCarriesElevenPropertiesInOrder) {
  CRTMPChannelData data(nullptr);
  // The request is built once without the optional extra argument and once with it.
  for (const char *extra : {static_cast<const char *>(nullptr), "SESSION-1"}) {
    auto req = buildConnectRequest(&data, "trading", "rtmp://127.0.0.1:1935/trading", extra);
    ASSERT_GT(req->length(), 128u + 12); // chunked: the object is longer than one chunk
    EXPECT_EQ(0x03, req->bytes()[0]);    // type-0 header on chunk stream 3
    // In a 12-byte type-0 header, byte 7 is the message type id.
    EXPECT_EQ(ZVRT_MSG_COMMAND_AMF0, req->bytes()[7]);
    Record rec = decodeRequest(*req);
    // The items are the command name, the transaction id and the command object, plus the extra
    // string when one is given.
    ASSERT_EQ(extra ? 4u : 3u, zvrt_record_item_count(rec.get()));
    EXPECT_EQ("connect", zvrt_record_command_name(rec.get()));
    EXPECT_EQ(1.0, zvrt_record_transaction_id(rec.get()));
    const zvrt_value *obj = zvrt_record_item(rec.get(), 2);
    ASSERT_EQ(ZVRT_TYPE_OBJECT, zvrt_rtmp_encoded_message_type_get(obj));
    struct Prop {
      const char *name;
      const char *text;
      double number;
    } props[] = {{"app", "trading", 0},
                 {"flashVer", "WIN 10,0,32,18", 0},
                 {"swfUrl", "/export/home/zvrt/projects/bin/rtmpClient", 0},
                 {"tcUrl", "rtmp://127.0.0.1:1935/trading", 0},
                 {"fpad", nullptr, 0},
                 {"capabilities", nullptr, 15},
                 {"audioCodecs", nullptr, 3191},
                 {"videoCodecs", nullptr, 252},
                 {"videoFunction", nullptr, 1},
                 {"pageUrl", "/export/home/zvrt/projects/bin/rtmpClient", 0},
                 {"objectEncoding", nullptr, 3}};
    // The object must hold exactly these 11 properties in this order. Text properties are compared
    // as strings, the others as numbers.
    ASSERT_EQ(11u, rtmp_obj_get_field_count(obj));
    for (size_t i = 0; i < 11; ++i) {
      EXPECT_EQ(props[i].name, rtmp_obj_get_field_name(obj, i));
      const zvrt_value *v = rtmp_obj_get_field(obj, i);
      if (props[i].text) {
        EXPECT_EQ(props[i].text, text(v)) << props[i].name;
      } else {
        EXPECT_EQ(ZVRT_TYPE_NUMBER, zvrt_rtmp_encoded_message_type_get(v)) << props[i].name;
        EXPECT_EQ(props[i].number, number(v)) << props[i].name;
      }
    }
    if (extra) {
      EXPECT_EQ("SESSION-1", text(zvrt_record_item(rec.get(), 3)));
    }
  }
}

TEST(RTMPRequests, CallAndReqdasItems) {
  CRTMPChannelData data(nullptr);
  // With no argument the call has three items, and the third is null.
  auto bare = buildCallRequest(&data, "createStream", nullptr, 0);
  Record rec = decodeRequest(*bare);
  ASSERT_EQ(3u, zvrt_record_item_count(rec.get()));
  EXPECT_EQ("createStream", zvrt_record_command_name(rec.get()));
  EXPECT_EQ(1.0, zvrt_record_transaction_id(rec.get()));
  EXPECT_EQ(ZVRT_TYPE_NULL, zvrt_rtmp_encoded_message_type_get(zvrt_record_item(rec.get(), 2)));

  // 18 is the length of "Stop;session_id=S;", which becomes a fourth string item.
  auto withArg = buildCallRequest(&data, "PriceRequest", "Stop;session_id=S;", 18);
  rec = decodeRequest(*withArg);
  ASSERT_EQ(4u, zvrt_record_item_count(rec.get()));
  EXPECT_EQ("Stop;session_id=S;", text(zvrt_record_item(rec.get(), 3)));

  const uint8_t payload[] = {0xB5, 1, 2, 3};
  auto reqdas = buildReqdasRequest(&data, payload, sizeof payload);
  EXPECT_EQ(0x04, reqdas->bytes()[0]); // chunk stream 4
  rec = decodeRequest(*reqdas);
  ASSERT_EQ(4u, zvrt_record_item_count(rec.get()));
  EXPECT_EQ("reqdas", zvrt_record_command_name(rec.get()));
  // reqdas uses transaction id 0, while connect and the calls use 1.
  EXPECT_EQ(0.0, zvrt_record_transaction_id(rec.get()));
  const zvrt_value *bytes = zvrt_record_item(rec.get(), 3);
  ASSERT_EQ(ZVRT_TYPE_BYTES, zvrt_rtmp_encoded_message_type_get(bytes));
  size_t n;
  const uint8_t *p = zvrt_value_bytes(bytes, &n);
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), std::vector<uint8_t>(p, p + n));

  // Even an empty payload gives a byte-array item, of length 0.
  auto empty = buildReqdasRequest(&data, nullptr, 0);
  rec = decodeRequest(*empty);
  zvrt_value_bytes(zvrt_record_item(rec.get(), 3), &n);
  EXPECT_EQ(ZVRT_TYPE_BYTES, zvrt_rtmp_encoded_message_type_get(zvrt_record_item(rec.get(), 3)));
  EXPECT_EQ(0u, n);
}

TEST(RTMPResponses, DecodeAndFactoryMessages) {
  TempDir dir;
  Tilvan::Logger logger;
  // The logger writes to a file in a temporary directory so the test can search it afterwards.
  Tilvan::createLogger(logger, 0, dir.file("log.txt").c_str(), 0);
  CRTMPChannelData data(&logger);
  CMessageFactory factory;
  std::vector<IMessage *> out;

  // A compact payload pushed by the server becomes "R2Mes", a reply "R2Res".
  for (bool das : {true, false}) {
    Brisk::IWriter *w = Brisk::createWriter();
    w->setDas(das);
    w->beginRecord("Quote");
    w->addString(1, "EUR/USD");
    w->endRecord();
    std::string payload;
    // getOutput copies the record into payload before the writer is released.
    w->getOutput(payload);
    w->release();
    auto bytes =
        serverCommand("reqdas", 0, reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
    auto response = decodeResponse(&data, bytes.data(), bytes.size());
    EXPECT_EQ(ZVRT_CLASS_CALL, response->classCode());
    // decode fills out with one PtrMessage that holds the raw payload under C9000.
    ASSERT_EQ(1, factory.decode(response.get(), out));
    std::unique_ptr<IMessage> msg(out[0]);
    EXPECT_STREQ(das ? "R2Mes" : "R2Res", msg->getMsgType());
    EXPECT_NE(nullptr, dynamic_cast<PtrMessage *>(msg.get()));
    int count = 0;
    const void *got = msg->getValueBinary("C9000", &count);
    ASSERT_EQ(static_cast<int>(payload.size()), count);
    EXPECT_EQ(0, memcmp(payload.data(), got, payload.size()));
  }

  // Nothing for a reply without data (class 10) or a control message (9).
  auto noData = serverCommand("_result", 2, nullptr, 0);
  auto r1 = decodeResponse(&data, noData.data(), noData.size());
  EXPECT_EQ(ZVRT_CLASS_EMPTY, r1->classCode());
  out.push_back(nullptr); // emptied by decode
  // decode clears out and adds nothing, so out is empty afterwards.
  EXPECT_EQ(0, factory.decode(r1.get(), out));
  EXPECT_TRUE(out.empty());
  const uint8_t ack[] = {0x02, 0, 0, 0, 0, 0, 4, 0x05, 0, 0, 0, 0, 0, 0x26, 0x25, 0xA0};
  auto r2 = decodeResponse(&data, ack, sizeof ack);
  EXPECT_EQ(ZVRT_CLASS_CONTROL, r2->classCode());
  // A control message also decodes to no messages.
  EXPECT_EQ(0, factory.decode(r2.get(), out));

  // Undecodable bytes: "Out of memory" after the error line in the log.
  const uint8_t junk[] = {0x03, 0, 0, 0, 0, 0, 1, 0x14, 0, 0, 0, 0, 0x42};
  try {
    decodeResponse(&data, junk, sizeof junk);
    FAIL() << "no exception";
  } catch (const GenericException &e) {
    EXPECT_STREQ("Out of memory", e.getMessage());
  }
  const uint8_t partial[] = {0x03, 0, 0};
  // A buffer that holds only part of a header throws as well.
  EXPECT_THROW(decodeResponse(&data, partial, sizeof partial), GenericException);
  // The logger is deleted before the file is read back.
  Tilvan::deleteLogger(logger);
  std::ifstream in(dir.file("log.txt"));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(std::string::npos, log.str().find("Failed to decode the message"));
}

TEST(RTMPResponses, FactoryRequestsByMessageType) {
  CRTMPChannelData data(nullptr);
  CMessageFactory factory;
  struct Case {
    const char *what;
    const char *type;
    const char *name;     // field 9028
    const char *argument; // field 58
    const char *binary;   // field C9000
    const char *command;  // expected; null: no request
    size_t items;
  } cases[] = {
      {"RM without name", "RM", nullptr, "Order;1", nullptr, "Send", 4},
      {"RM with empty name", "RM", "", nullptr, nullptr, "Send", 3},
      {"RM with name", "RM", "NewOrder", "x", nullptr, "NewOrder", 4},
      {"R2Req without bytes", "R2Req", nullptr, nullptr, nullptr, "reqdas", 4},
      {"R2Mes with bytes", "R2Mes", nullptr, nullptr, "\xB5zz", "reqdas", 4},
      {"lower case", "rm", nullptr, "x", nullptr, nullptr, 0},
      {"other", "W2", nullptr, nullptr, nullptr, nullptr, 0},
      {"no type", nullptr, nullptr, nullptr, nullptr, nullptr, 0},
  };
  // Each case builds a message, fills in the optional fields and checks the request the factory
  // makes from it. For RM the command is "Send" unless field 9028 holds a non-empty name, and
  // field 58 becomes item 3. R2Req and R2Mes become reqdas with the C9000 bytes, which are empty
  // when that field is unset. The type must match exactly, so "rm" gives no request.
  for (const auto &c : cases) {
    std::unique_ptr<IMessage> msg(factory.createMessage(c.type));
    // createMessage always returns a UniversalMessage, whereas decoded messages are PtrMessages.
    EXPECT_NE(nullptr, dynamic_cast<UniversalMessage *>(msg.get()));
    if (c.name)
      msg->setValue("9028", c.name);
    if (c.argument)
      msg->setValue("58", c.argument);
    if (c.binary)
      msg->setValueBinary("C9000", c.binary, static_cast<int>(strlen(c.binary)));
    auto req = factory.createRequest(&data, msg.get());
    if (!c.command) {
      EXPECT_EQ(nullptr, req) << c.what;
      continue;
    }
    ASSERT_NE(nullptr, req) << c.what;
    Record rec = decodeRequest(*req);
    EXPECT_EQ(c.command, zvrt_record_command_name(rec.get())) << c.what;
    EXPECT_EQ(c.items, zvrt_record_item_count(rec.get())) << c.what;
    // Only RM cases carry an argument item, at index 3.
    if (c.argument && std::string(c.type) == "RM") {
      EXPECT_EQ(c.argument, text(zvrt_record_item(rec.get(), 3)));
    }
    if (std::string(c.command) == "reqdas") {
      size_t n;
      const uint8_t *p = zvrt_value_bytes(zvrt_record_item(rec.get(), 3), &n);
      EXPECT_EQ(c.binary ? std::string(c.binary) : std::string(),
                std::string(reinterpret_cast<const char *>(p), n));
    }
  }
  // A null message gives no request.
  EXPECT_EQ(nullptr, factory.createRequest(&data, nullptr));
  // In this two-argument form the session id comes first and the type second.
  std::unique_ptr<IMessage> two(factory.createMessage("S", "RM"));
  EXPECT_STREQ("S", two->getSessionId());
  std::unique_ptr<IField> f(factory.createField());
  std::unique_ptr<IFieldGroup> g(factory.createFieldGroup());
  std::unique_ptr<IFieldGroupList> l(factory.createFieldGroupList());
  EXPECT_EQ(0, l->size());
}

TEST(RTMPSocketUrl, SchemesAndPorts) {
  struct Case {
    const char *url;
    bool tls;
    const char *host;
    uint16_t port;
  } cases[] = {
      {"rtmp://trade.example/trading", false, "trade.example", 1935},
      {"rtmps://trade.example/trading", true, "trade.example", 443},
      {"rtmp://127.0.0.1:8080/x", false, "127.0.0.1", 8080},
      {"rtmps://h:abc/x", true, "h", 0},
      {"rtmp://h:70000", false, "h", static_cast<uint16_t>(70000)},
      {"rtmp://h:12z/p:9", false, "h", 12},
      {"rtmp://", false, "", 1935},
  };
  CRTMPChannelData data(nullptr);
  for (const auto &c : cases) {
    std::string host;
    uint16_t port;
    // The scheme prefix and the default port passed in match the URL's scheme.
    parseRtmpUrl(c.url, c.tls ? "rtmps://" : "rtmp://", c.tls ? 443 : 1935, host, port);
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    auto socket = createSocket(c.url, &data);
    ASSERT_NE(nullptr, socket);
    // createSocket returns a CSSLSocket exactly for rtmps URLs.
    EXPECT_EQ(c.tls, dynamic_cast<CSSLSocket *>(socket.get()) != nullptr) << c.url;
  }
  // Upper-case, unknown or empty schemes give no socket, and so does a null URL.
  for (const char *bad : {"RTMP://h/x", "RTMPS://h/x", "http://h/", "rtmpt://h", ""})
    EXPECT_EQ(nullptr, createSocket(bad, &data)) << bad;
  EXPECT_EQ(nullptr, createSocket(nullptr, &data));
}

TEST(RTMPHandshake, BlockBytes) {
  uint8_t block[1537];
  // The block is 1537 bytes, and the bytes checked sit at fixed offsets.
  buildHandshakeBlock(block);
  EXPECT_EQ(3, block[0]);
  EXPECT_EQ((std::vector<uint8_t>{0x28, 0x61, 0x5B, 0xB8, 0, 0, 0, 0}),
            std::vector<uint8_t>(block + 1, block + 9));
  EXPECT_EQ((std::vector<uint8_t>{25, 110, 71, 116, 5}),
            (std::vector<uint8_t>{block[9], block[11], block[13], block[15], block[17]}));
  uint8_t again[1537];
  buildHandshakeBlock(again);
  // Two calls give the same bytes, so the block can be rebuilt later to check what the client
  // sent.
  EXPECT_EQ(0, memcmp(block, again, sizeof block));
}

namespace {

// A socket connected to a listener, with the accepted server end.
struct Connected {
  Listener listener;
  CRTMPChannelData data{nullptr};
  std::unique_ptr<CRTMPSocket> socket;
  int server = -1;
  // Each instance listens on its own port, connects the client socket to it and accepts the server
  // end. Only the server descriptor is closed in the destructor; the socket's unique_ptr owns the
  // client end.
  Connected() {
    std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/app";
    socket = createSocket(url.c_str(), &data);
    EXPECT_EQ(0, socket->connect(url.c_str()));
    server = listener.accept();
  }
  ~Connected() {
    if (server >= 0)
      ::close(server);
  }
};

// Complete when a 4-byte big-endian length prefix and its bytes are there;
// a prefix of 0xFFFFFFFF cannot be sized.
class LengthReader : public ISocketReader {
public:
  // With fewer than 4 bytes, size is left unset. Otherwise size is the 4-byte prefix plus the body
  // length: "first" has prefix 5, so size is 9.
  bool isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) override {
    ++calls;
    if (available < 4)
      return false;
    uint32_t n = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    if (n == 0xFFFFFFFF) {
      *size = kUnsizeable;
      return false;
    }
    *size = n + 4;
    return available >= n + 4;
  }
  int calls = 0;
};

// Builds a body with a 4-byte big-endian length prefix: "first" becomes 00 00 00 05 followed by
// "first".
std::string framed(const std::string &body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + body;
}

} // namespace

TEST(RTMPSocketIo, LeftoverSplitReadsAndWouldBlock) {
  Connected c;
  LengthReader reader;
  std::vector<uint8_t> msg;

  // Two messages in one write: the second is served from the leftover.
  std::string two = framed("first") + framed("second!");
  ASSERT_TRUE(testsupport::writeAll(c.server, two.data(), two.size()));
  ::shutdown(c.server, SHUT_WR); // any further network read would see the end
  // Both messages arrive in one read. The first is returned, and the second stays in the leftover.
  ASSERT_EQ(0, readMessage(*c.socket, &reader, msg));
  EXPECT_EQ(framed("first"), std::string(msg.begin(), msg.end()));
  // The leftover counts as readable, even with a timeout of 0.
  EXPECT_TRUE(waitReadable(*c.socket, 0));
  ASSERT_EQ(0, readMessage(*c.socket, &reader, msg));
  EXPECT_EQ(framed("second!"), std::string(msg.begin(), msg.end()));
  // With the leftover used up and the peer's write side shut, the read fails with -1.
  EXPECT_EQ(-1, readMessage(*c.socket, &reader, msg)); // now the closed connection

  // A message split over several writes, and a non-blocking socket that has
  // nothing (complete) yet.
  Connected d;
  ASSERT_TRUE(d.socket->setNonBlocking(true));
  // On a non-blocking socket with nothing to read, readMessage returns 0 and an empty message.
  EXPECT_EQ(0, readMessage(*d.socket, &reader, msg));
  EXPECT_TRUE(msg.empty());
  EXPECT_FALSE(waitReadable(*d.socket, 20));
  std::string big = framed(std::string(20000, 'x'));
  // Only 10 of the 20004 framed bytes are sent: enough for the prefix but not for the whole
  // message.
  ASSERT_TRUE(testsupport::writeAll(d.server, big.data(), 10));
  ASSERT_TRUE(waitReadable(*d.socket, 5000));
  EXPECT_EQ(0, readMessage(*d.socket, &reader, msg));
  EXPECT_TRUE(msg.empty());
  EXPECT_EQ(10u, d.socket->leftover().size()); // collected bytes kept for later
  ASSERT_TRUE(testsupport::writeAll(d.server, big.data() + 10, big.size() - 10));
  std::string got;
  // Up to 200 waits of 100 ms each, until the whole message has been collected.
  for (int i = 0; i < 200 && msg.empty(); ++i) {
    waitReadable(*d.socket, 100);
    ASSERT_EQ(0, readMessage(*d.socket, &reader, msg));
  }
  EXPECT_EQ(big, std::string(msg.begin(), msg.end()));

  // Bytes the reader cannot size end the read with an error.
  std::string bad = "\xff\xff\xff\xffjunk";
  ASSERT_TRUE(testsupport::writeAll(d.server, bad.data(), bad.size()));
  ASSERT_TRUE(waitReadable(*d.socket, 5000));
  EXPECT_EQ(-1, readMessage(*d.socket, &reader, msg));
}

namespace {
// Calls every message complete, with a size it was given: a reader that does
// not keep to the bytes it is shown.
class FixedSizeReader : public ISocketReader {
public:
  explicit FixedSizeReader(uint32_t size) : size_(size) {}
  // Ignores the bytes and always claims a complete message of the fixed size.
  bool isComplete(const uint8_t *, uint32_t, uint32_t *size) override {
    *size = size_;
    return true;
  }

private:
  uint32_t size_;
};
} // namespace

// A reader's size is only taken within the bytes received: a size beyond
// them, or 0, fails the read with a logged error instead of handing out
// bytes that never arrived (or nothing, for ever).
TEST(RTMPSocketIo, ReaderSizeBeyondTheBytesReceived) {
  const std::string sent = "0123456789";
  struct Case {
    uint32_t size;
    int status;
    std::string message, leftover;
  } cases[] = {
      {10, 0, sent, ""},
      {4, 0, "0123", "456789"},
      {1, 0, "0", "123456789"},
      {11, -1, "", ""},
      {4096, -1, "", ""},
      {ISocketReader::kUnsizeable - 1, -1, "", ""},
      {ISocketReader::kUnsizeable, -1, "", ""},
      {0, -1, "", ""},
  };
  for (const auto &c : cases) {
    TempDir dir;
    Tilvan::Logger logger;
    Tilvan::createLogger(logger, 0, dir.file("log.txt").c_str(), 0);
    {
      Connected conn;
      conn.data.logger = &logger;
      ASSERT_TRUE(testsupport::writeAll(conn.server, sent.data(), sent.size()));
      ::shutdown(conn.server, SHUT_WR); // one read gets all ten bytes
      FixedSizeReader reader(c.size);
      // msg starts as "old", so every case also shows that readMessage replaced or cleared it.
      std::vector<uint8_t> msg{'o', 'l', 'd'};
      EXPECT_EQ(c.status, readMessage(*conn.socket, &reader, msg)) << c.size;
      EXPECT_EQ(c.message, std::string(msg.begin(), msg.end())) << c.size;
      EXPECT_EQ(c.leftover, std::string(conn.socket->leftover().begin(), conn.socket->leftover().end()))
          << c.size;
    }
    Tilvan::deleteLogger(logger);
    std::ifstream in(dir.file("log.txt"));
    std::stringstream log;
    log << in.rdbuf();
    std::string line = "Message size " + std::to_string(c.size) + " does not fit the 10 bytes received";
    // The size error appears in the log exactly when the read failed.
    EXPECT_EQ(c.status != 0, log.str().find(line) != std::string::npos) << c.size << ": " << log.str();
  }
}

TEST(RTMPSocketIo, SendAllWritesEverything) {
  Connected c;
  ASSERT_TRUE(c.socket->setNonBlocking(true));
  // 4 << 20 is 4194304 bytes. The drain thread has to keep reading for sendAll to finish.
  std::string payload(4 << 20, 'p'); // more than the socket buffers hold
  std::string received;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    // recv returns 0 once the client closes, which ends the drain loop.
    while ((n = ::recv(c.server, buf, sizeof buf, 0)) > 0)
      received.append(buf, static_cast<size_t>(n));
  });
  size_t written = 0;
  EXPECT_EQ(0,
            sendAll(*c.socket, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &written));
  EXPECT_EQ(payload.size(), written);
  c.socket->close();
  drain.join();
  EXPECT_EQ(payload.size(), received.size());
  // After close, sendAll fails. This call uses the form without the written count.
  EXPECT_EQ(-1, sendAll(*c.socket, reinterpret_cast<const uint8_t *>("x"), 1));
}

TEST(RTMPSocketIo, ConnectFailuresAreLogged) {
  TempDir dir;
  Tilvan::Logger logger;
  Tilvan::createLogger(logger, 0, dir.file("log.txt").c_str(), 0);
  CRTMPChannelData data(&logger);
  // No listener is on this port, so the connect is refused.
  uint16_t port = testsupport::freePort(); // nothing listens there now
  std::string url = "rtmp://127.0.0.1:" + std::to_string(port);
  auto socket = createSocket(url.c_str(), &data);
  EXPECT_EQ(-1, socket->connect(url.c_str()));
  // The .invalid top-level domain is reserved and never resolves, so the name lookup fails.
  auto unknown = createSocket("rtmp://no-such-host.invalid/x", &data);
  EXPECT_EQ(-1, unknown->connect("rtmp://no-such-host.invalid/x"));

  // A server that accepts the connection but never answers the TLS
  // handshake: connect gives up after the handshake time. The server keeps
  // the connection open until then (or, should connect wait for ever, 30 s).
  Listener silent;
  std::atomic<bool> clientDone{false}, serverGaveUp{false};
  std::thread server([&] {
    int fd = silent.accept();
    // Up to 3000 steps of 10 ms (30 s) while the client is still connecting. serverGaveUp records
    // whether that limit ran out first.
    for (int i = 0; i < 3000 && !clientDone.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    serverGaveUp.store(!clientDone.load());
    ::close(fd);
  });
  std::string tlsUrl = "rtmps://127.0.0.1:" + std::to_string(silent.port()) + "/trading";
  auto tls = createSocket(tlsUrl.c_str(), &data);
  // The TLS handshake time is set to 300 ms.
  static_cast<CSSLSocket &>(*tls).setTlsHandshakeTimeout(300);
  EXPECT_EQ(-1, tls->connect(tlsUrl.c_str()));
  clientDone.store(true);
  server.join();
  EXPECT_FALSE(serverGaveUp.load()) << "the TLS handshake ended only when the server closed the connection";
  Tilvan::deleteLogger(logger);
  std::ifstream in(dir.file("log.txt"));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(std::string::npos, log.str().find("Failed to connect socket [111]")) << log.str();
  EXPECT_NE(std::string::npos, log.str().find("Failed to get name of the host no-such-host.invalid"))
      << log.str();
  EXPECT_NE(std::string::npos, log.str().find("ssl socket connection failed")) << log.str();
}

TEST(RTMPHandshake, AgainstAScriptedServer) {
  // What the server does: answer fully, hang up after C0+C1, or stop sending
  // (with the connection open) halfway through S0+S1+S2 or through its first
  // message.
  enum Server { kReplies, kHangsUp, kStallsInHandshake, kStallsInReply };
  for (Server mode : {kReplies, kHangsUp, kStallsInHandshake, kStallsInReply}) {
    SCOPED_TRACE(mode);
    Listener listener;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/trading";
    // C0+C1 is 1537 bytes, and C2 and S1 are 1536 each. S1 is filled with i * 7 mod 256, so C2 can
    // be checked against it.
    std::vector<uint8_t> c0c1(1537), c2(1536), s1(1536);
    for (size_t i = 0; i < s1.size(); ++i)
      s1[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> connectBytes;
    CRTMPChannelData data(nullptr);
    auto request = buildConnectRequest(&data, "trading", url.c_str(), nullptr);
    std::atomic<bool> clientDone{false}, serverGaveUp{false};
    // A stalled server keeps the connection open until the client is done
    // (or, should the client wait for ever, for 30 s).
    auto stall = [&] {
      for (int i = 0; i < 3000 && !clientDone.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      serverGaveUp.store(!clientDone.load());
    };
    std::thread server([&] {
      int fd = listener.accept();
      testsupport::readExactly(fd, c0c1.data(), c0c1.size());
      if (mode == kHangsUp) {
        ::close(fd);
        return;
      }
      std::vector<uint8_t> s012 = {3};
      s012.insert(s012.end(), s1.begin(), s1.end());
      // S0+S1+S2 is 1 + 1536 + 1536 = 3073 bytes, and S2 is C1 without its leading byte.
      s012.insert(s012.end(), c0c1.begin() + 1, c0c1.end()); // S2 echoes C1
      // In two pieces: the client must wait for all 3073 bytes.
      testsupport::writeAll(fd, s012.data(), 1000);
      if (mode == kStallsInHandshake) {
        stall();
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      testsupport::writeAll(fd, s012.data() + 1000, s012.size() - 1000);
      testsupport::readExactly(fd, c2.data(), c2.size());
      connectBytes.resize(request->length());
      testsupport::readExactly(fd, connectBytes.data(), connectBytes.size());
      // First server message: Set Chunk Size 4096, then a long reply at that size.
      const uint8_t setChunk[] = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0x10, 0};
      if (mode == kStallsInReply) {
        // Only 10 of the 16 bytes are sent, so the first message is never complete.
        testsupport::writeAll(fd, setChunk, 10);
        stall();
        ::close(fd);
        return;
      }
      testsupport::writeAll(fd, setChunk, sizeof setChunk);
      std::vector<uint8_t> reply(500, 0x05);
      std::vector<uint8_t> msg = {0x03, 0, 0, 0, 0, 0x01, 0xF4, 0x12, 0, 0, 0, 0};
      msg.insert(msg.end(), reply.begin(), reply.end());
      testsupport::writeAll(fd, msg.data(), msg.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
    });
    auto socket = createSocket(url.c_str(), &data);
    ASSERT_EQ(0, socket->connect(url.c_str()));
    CRTMPMessageReader reader(&data);
    if (mode != kReplies) {
      try {
        // A short 300 ms timeout. Each failing mode must throw the connection error text instead
        // of waiting.
        handshake(*socket, *request, reader, url.c_str(), 300);
        ADD_FAILURE() << "no exception";
      } catch (const GenericException &e) {
        EXPECT_EQ(connectionErrorText(url.c_str()), e.getMessage());
        EXPECT_EQ(
            0u,
            std::string(e.getMessage()).find("Failed to open a connection to " + url + ".\nThere may be"));
      }
      clientDone.store(true);
      server.join();
      EXPECT_FALSE(serverGaveUp.load()) << "the handshake ended only when the server closed the connection";
      continue;
    }
    // The full exchange completes within 2000 ms.
    ASSERT_NO_THROW(handshake(*socket, *request, reader, url.c_str(), 2000));
    server.join();
    uint8_t expected[1537];
    buildHandshakeBlock(expected);
    // The client's C0+C1 matches the block buildHandshakeBlock produces.
    EXPECT_EQ(0, memcmp(expected, c0c1.data(), sizeof expected));
    // C2 echoes the server's S1.
    EXPECT_EQ(s1, c2);
    EXPECT_EQ(std::vector<uint8_t>(request->bytes(), request->bytes() + request->length()), connectBytes);
    EXPECT_EQ(4096u, zvrt_rtmp_chunk_size(data.chunkTable)); // applied from the consumed reply
    std::vector<uint8_t> next;
    // The handshake consumed only the chunk-size message, so the reply that followed can still be
    // read here.
    ASSERT_EQ(0, readMessage(*socket, &reader, next));
    auto response = decodeResponse(&data, next.data(), next.size());
    EXPECT_EQ(500u, zvrt_record_item_count(response->record));
  }
}

// Hostile server bytes end the read or the decode with an error; nothing is
// collected without bound.
TEST(RTMPSocketIo, HostileServerBytes) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool readFails; // else: read succeeds and decoding throws
  } cases[] = {
      {"absurd length", {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 0, 0, 0, 0, 0x05}, true},
      {"compressed header first", {0x43, 0, 0, 0, 0, 0, 1, 0x14, 0x05}, true},
      {"chunk size 0", {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"chunk size 2^31", {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x80, 0, 0, 0}, false},
  };
  for (const auto &c : cases) {
    Connected conn;
    ASSERT_TRUE(testsupport::writeAll(conn.server, c.bytes.data(), c.bytes.size()));
    CRTMPMessageReader reader(&conn.data);
    std::vector<uint8_t> msg;
    int st = readMessage(*conn.socket, &reader, msg);
    if (c.readFails) {
      EXPECT_EQ(-1, st) << c.what;
      continue;
    }
    ASSERT_EQ(0, st) << c.what;
    EXPECT_THROW(decodeResponse(&conn.data, msg.data(), msg.size()), GenericException) << c.what;
    // The bad chunk size is refused, so the table keeps its 128-byte chunk size.
    EXPECT_EQ(128u, zvrt_rtmp_chunk_size(conn.data.chunkTable)) << c.what;
  }
}

// A long message in small chunks arrives over many reads; the reader sizes
// each piece once (a changed header byte among the pieces it has sized goes
// unnoticed, where sizing everything again would refuse it).
TEST(RTMPSocketIo, LongMessageInSmallChunks) {
  Connected c;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_change_chunk_size(c.data.chunkTable, 1));
  std::string payload(256 * 1024, 'q');
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc, 1);
  zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_DATA_AMF0, 0, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, payload.data(), payload.size(), ZVRT_LAST, &enc);
  std::vector<uint8_t> wire(zvrt_rtmp_encoded_message_get(&enc),
                            zvrt_rtmp_encoded_message_get(&enc) + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  std::thread server([&] { testsupport::writeAll(c.server, wire.data(), wire.size()); });
  ASSERT_TRUE(c.socket->setNonBlocking(true));
  CRTMPMessageReader reader(&c.data);
  std::vector<uint8_t> msg;
  // Reads until the message is complete, or until 5 s pass with nothing readable.
  while (msg.empty() && waitReadable(*c.socket, 5000))
    ASSERT_EQ(0, readMessage(*c.socket, &reader, msg));
  server.join();
  ASSERT_EQ(wire, msg);
  auto response = decodeResponse(&c.data, msg.data(), msg.size());
  EXPECT_EQ(payload, zvrt_value_string(zvrt_record_item(response->record, 0)));

  // The next message: sized from its first 1000 bytes, then whole with a
  // chunk header among those bytes changed.
  zvrt_rtmp_encode_start(&enc, 1);
  zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_DATA_AMF0, 0, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_RAW, payload.data(), 4000, ZVRT_LAST, &enc);
  std::vector<uint8_t> next(zvrt_rtmp_encoded_message_get(&enc),
                            zvrt_rtmp_encoded_message_get(&enc) + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  uint32_t size = 0;
  // The first 1000 bytes are not enough to complete the message, but the reader can already size
  // it.
  EXPECT_FALSE(reader.isComplete(next.data(), 1000, &size));
  EXPECT_NE(ISocketReader::kUnsizeable, size);
  ASSERT_EQ(0xC3, next[501]);
  // The test treats byte 501 as a chunk header inside the message that has already been sized.
  next[501] = 0x03; // a type-0 header inside the unfinished message
  CRTMPMessageReader other(&c.data);
  // A fresh reader examines every byte, so it cannot size the changed bytes.
  EXPECT_FALSE(other.isComplete(next.data(), static_cast<uint32_t>(next.size()), &size));
  EXPECT_EQ(ISocketReader::kUnsizeable, size);
  // The reader that sized the first 1000 bytes does not examine them again, so it accepts the
  // whole message.
  EXPECT_TRUE(reader.isComplete(next.data(), static_cast<uint32_t>(next.size()), &size));
  EXPECT_EQ(next.size(), size);
}
