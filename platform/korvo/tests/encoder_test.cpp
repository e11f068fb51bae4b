// The encoder writes the body first and the headers last: the chunk layout
// must be the one RTMP prescribes for every header type, chunk stream id,
// chunk size and timestamp, for an encoder used once or reused; refused
// items must leave nothing to send.
#include "KorvoTestSupport.h"

#include "Korvo/Korvo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvo_test;

namespace {

Bytes basicHeader(int fmt, uint32_t csid) {
  if (csid < 64)
    return {static_cast<uint8_t>(fmt << 6 | csid)};
  if (csid < 320)
    return {static_cast<uint8_t>(fmt << 6), static_cast<uint8_t>(csid - 64)};
  return {static_cast<uint8_t>(fmt << 6 | 1), static_cast<uint8_t>((csid - 64) & 0xFF),
          static_cast<uint8_t>((csid - 64) >> 8)};
}

void put(Bytes &out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The message as the chunk format describes it, written out plainly.
Bytes chunked(int fmt, uint32_t csid, uint8_t type, uint32_t msid, uint32_t ts, const Bytes &body,
              uint32_t chunkSize) {
  const bool extended = ts >= 0xFFFFFF;
  Bytes out = basicHeader(fmt, csid);
  if (fmt <= 2)
    put(out, extended ? 0xFFFFFF : ts, 3);
  if (fmt <= 1) {
    put(out, static_cast<uint32_t>(body.size()), 3);
    out.push_back(type);
  }
  if (fmt == 0)
    out.insert(out.end(), {static_cast<uint8_t>(msid), static_cast<uint8_t>(msid >> 8),
                           static_cast<uint8_t>(msid >> 16), static_cast<uint8_t>(msid >> 24)});
  if (extended)
    put(out, ts, 4);
  for (size_t pos = 0; pos < body.size(); pos += chunkSize) {
    if (pos > 0) {
      Bytes h = basicHeader(3, csid);
      out.insert(out.end(), h.begin(), h.end());
      if (extended)
        put(out, ts, 4);
    }
    size_t n = std::min<size_t>(chunkSize, body.size() - pos);
    out.insert(out.end(), body.begin() + static_cast<long>(pos), body.begin() + static_cast<long>(pos + n));
  }
  return out;
}

Bytes amfString(const std::string &s) {
  Bytes out = {0x02};
  put(out, static_cast<uint32_t>(s.size()), 2);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A call whose body has `length` bytes: name, 1, null and a text, or with
// `textFirst` the text, 1 and null.
struct Call {
  std::string name = "call";
  std::string text;
  bool textFirst = false;

  Bytes body() const {
    Bytes number = hex("00 3ff0000000000000"), null = hex("05");
    return textFirst ? cat({amfString(text), number, null})
                     : cat({amfString(name), number, null, amfString(text)});
  }
  void encode(zvrt_encoder &enc) const {
    const int32_t one = 1;
    if (textFirst) {
      EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_STRING, text.data(), text.size(), ZVRT_MORE, &enc));
      EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, &enc));
      EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &enc));
      return;
    }
    EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_STRING, name.data(), name.size(), ZVRT_MORE, &enc));
    EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, &enc));
    EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc));
    EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_STRING, text.data(), text.size(), ZVRT_LAST, &enc));
  }
};

Call callOfLength(size_t length, bool textFirst) {
  Call c;
  c.textFirst = textFirst;
  size_t fixed = textFirst ? 3 + 9 + 1 : 3 + c.name.size() + 9 + 1 + 3;
  c.text = std::string(length - fixed, 't');
  for (size_t i = 0; i < c.text.size(); ++i)
    c.text[i] = static_cast<char>('a' + i % 26);
  return c;
}

} // namespace

TEST(KorvoEncoder, ChunkLayoutForEveryHeaderChunkSizeAndTimestamp) {
  struct Case {
    uint32_t chunkSize;
    uint32_t csid;
    int headerSize;
    uint32_t timestamp;
    size_t bodyLength;
    bool textFirst;
  } cases[] = {
      {128, 3, 12, 0, 128, false},         // exactly one chunk
      {128, 3, 12, 0, 129, false},         // one byte in a second chunk
      {128, 3, 12, 0, 128 * 3 + 5, false}, // several chunks
      {128, 64, 8, 5, 300, false},         // two-byte basic headers
      {128, 319, 4, 7, 200, false},        // the last two-byte id
      {128, 320, 1, 0, 200, false},        // three-byte basic headers
      {128, 65599, 12, 0, 260, true},      // the last id
      {128, 3, 12, 0x1000000, 300, false}, // extended timestamps on every chunk
      {1, 3, 12, 0xFFFFFF, 40, false},     // chunk size 1, the first extended timestamp
      {60, 10, 12, 0, 1000, true},         // more than the encoder holds inline, text first
      {4096, 3, 12, 0, 3000, false},       // one large chunk
      {128, 3, 12, 0, 20, false},          // an empty text
  };
  zvrt_encoder reused;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunkSize << "/" << c.csid << "/" << c.headerSize << "/"
                                    << c.timestamp << "/" << c.bodyLength);
    Call call = callOfLength(c.bodyLength, c.textFirst);
    Bytes body = call.body();
    ASSERT_EQ(c.bodyLength, body.size());
    const int fmt = c.headerSize == 12 ? 0 : c.headerSize == 8 ? 1 : c.headerSize == 4 ? 2 : 3;
    Bytes expected = chunked(fmt, c.csid, ZVRT_MSG_COMMAND_AMF0, 0x01020304, c.timestamp, body, c.chunkSize);

    zvrt_encoder fresh;
    for (zvrt_encoder *enc : {&reused, &fresh}) {
      ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_start(enc, c.chunkSize, c.timestamp));
      ASSERT_EQ(ZVRT_OK,
                zvrt_rtmp_encode_header(c.headerSize, c.csid, ZVRT_MSG_COMMAND_AMF0, 0x01020304, enc));
      call.encode(*enc);
      EXPECT_EQ(expected, encoded(*enc));
    }
    zvrt_rtmp_encode_finish(&fresh);

    if (fmt == 0) { // decodable on its own
      auto table = newTable(c.chunkSize);
      auto rec = newRecord();
      Bytes msg = encoded(reused);
      size_t used = 0;
      ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(msg.data(), msg.size(), table.get(), rec.get(), &used))
          << zvrt_record_error(rec.get());
      EXPECT_EQ(msg.size(), used);
      EXPECT_EQ(body, payloadOf(rec.get()));
      EXPECT_EQ(c.timestamp, zvrt_record_timestamp(rec.get()));
      EXPECT_EQ(0x01020304u, zvrt_record_stream_id(rec.get()));
    }
  }
  zvrt_rtmp_encode_finish(&reused);
  EXPECT_EQ(nullptr, zvrt_rtmp_encoded_message_get(&reused));
}

// A refused step leaves nothing to send and refuses the items after it,
// until the encoder starts again.
TEST(KorvoEncoder, RefusedStepsLeaveNothingToSend) {
  const int32_t one = 1;
  const std::string big(65535, 'b');
  struct Case {
    const char *what;
    std::function<int(zvrt_encoder &)> steps; // the status of the last step
  } cases[] = {
      {"an item before the header",
       [&](zvrt_encoder &e) { return zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &e); }},
      {"an unknown kind",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         zvrt_rtmp_encode_body(99, nullptr, 0, ZVRT_MORE, &e);
         return zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &e);
       }},
      {"an unknown flag",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         return zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, 7, &e);
       }},
      {"characters missing",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         return zvrt_rtmp_encode_body(ZVRT_KIND_STRING, nullptr, 5, ZVRT_LAST, &e);
       }},
      {"a number missing",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         return zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, nullptr, 0, ZVRT_LAST, &e);
       }},
      {"a body longer than a message may be",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         for (size_t n = 0; n * (big.size() + 3) <= ZVRT_MAX_MESSAGE_LENGTH; ++n)
           zvrt_rtmp_encode_body(ZVRT_KIND_STRING, big.data(), big.size(), ZVRT_MORE, &e);
         return zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &e);
       }},
      {"a header after the last item",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_LAST, &e);
         return zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
       }},
      {"an item after the last item",
       [&](zvrt_encoder &e) {
         zvrt_rtmp_encode_header(12, 3, 20, 0, &e);
         zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_LAST, &e);
         return zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &e);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zvrt_encoder enc;
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_start(&enc));
    EXPECT_EQ(ZVRT_ERROR, c.steps(enc));
    EXPECT_EQ(nullptr, zvrt_rtmp_encoded_message_get(&enc));
    EXPECT_EQ(0u, zvrt_rtmp_encoded_message_length_get(&enc));
    EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &enc));
    // Started again, the same encoder works.
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_start(&enc));
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_header(12, 3, 20, 0, &enc));
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_LAST, &enc));
    EXPECT_EQ(hex("03 000000 000001 14 00000000 05"), encoded(enc));
    zvrt_rtmp_encode_finish(&enc);
  }
}

// A property container appends the last `length` bytes of the item encoded
// last, as the connect command's object is built; objects and strict arrays
// carry what was appended.
TEST(KorvoEncoder, PropertyContainersAppendTheEndOfTheLastItem) {
  zvrt_objcntr obj;
  zvrt_init_objcntr(&obj);
  size_t n = 0;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_PROPERTY, "key", 3, &n, &obj));
  EXPECT_EQ(5u, n);
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_STRING, "value", 5, &n, &obj));
  EXPECT_EQ(8u, n);
  EXPECT_EQ(ZVRT_ERROR, zvrt_append_to_objcntr(n + 1, &obj)); // more than the item
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &obj));
  // Only the tail of an item: the last three bytes of "02 0002 6869" (that
  // is "02 6869").
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_PROPERTY, "zz", 2, &n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_STRING, "hi", 2, &n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(3, &obj));

  zvrt_objcntr arr;
  zvrt_init_objcntr(&arr, true);
  const int32_t yes = 1;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_BOOLEAN, &yes, 0, &n, &arr));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &arr));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_NULL, nullptr, 0, &n, &arr));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &arr));
  // A container nested in another.
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_OBJECT, &obj, 0, &n, &arr));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &arr));

  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc);
  zvrt_rtmp_encode_header(4, 3, 20, 0, &enc);
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &arr, 0, ZVRT_LAST, &enc));
  Bytes object = hex("03 0003 6b6579 02 0005 76616c7565 0002 7a7a 026869 000009");
  Bytes body = cat({hex("0a 00000003 0101 05"), object});
  EXPECT_EQ(cat({hex("83 000000"), body}), encoded(enc));

  // An encoding that failed makes the container refuse to be appended.
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_encode_obj(ZVRT_KIND_AMF3_FORMAT, nullptr, 0, &n, &obj));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(ZVRT_ERROR, zvrt_append_to_objcntr(0, &obj));
  zvrt_rtmp_encode_start(&enc);
  zvrt_rtmp_encode_header(4, 3, 20, 0, &enc);
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &obj, 0, ZVRT_LAST, &enc));
}
