#include "KorvoTestSupport.h"

#include "Korvo/Korvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace korvo_test;

// Published AMF0 encodings: number 1.0, string, null, boolean, object with its
// end marker, and the AMF3 ByteArray reached through the 0x11 switch; wrapped
// in a type-0 chunk header on chunk stream 3 with the little-endian stream id.
TEST(KorvoEncode, CommandBytesAreExact) {
  zvrt_encoder enc;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_start(&enc));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0x01020304, &enc));
  int32_t one = 1, yes = 1;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "connect", 7, ZVRT_MORE, &enc));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, &enc));
  zvrt_objcntr obj;
  zvrt_init_objcntr(&obj);
  size_t n;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_PROPERTY, "app", 3, &n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(ZVRT_KIND_STRING, "tr", 2, &n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &obj));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &obj, 0, ZVRT_MORE, &enc));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_BOOLEAN, &yes, 0, ZVRT_MORE, &enc));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, &enc));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_BYTE_ARRAY, "\x01\x02\x03", 3, ZVRT_LAST, &enc));
  Bytes body = hex("02 0007 636f6e6e656374"             // "connect"
                   "00 3ff0000000000000"                // 1.0
                   "03 0003 617070 02 0002 7472 000009" // {app: "tr"}
                   "05"                                 // null
                   "01 01"                              // true
                   "11 0c 07 010203");                  // AMF3 ByteArray of 3 bytes
  Bytes expected =
      cat({hex("03 000000"), {0, 0, static_cast<uint8_t>(body.size())}, hex("14 04030201"), body});
  EXPECT_EQ(expected, encoded(enc));
  zvrt_rtmp_encode_finish(&enc);
  EXPECT_EQ(0u, zvrt_rtmp_encoded_message_length_get(&enc));
}

TEST(KorvoEncode, HeaderSizesAndChunkStreamIds) {
  struct Case {
    int headerSize;
    uint32_t csid;
    const char *header;
  } cases[] = {
      {12, 3, "03 000000 000001 14 00000000"},
      {8, 3, "43 000000 000001 14"},
      {4, 3, "83 000000"},
      {1, 3, "c3"},
      {1, 64, "c0 00"},
      {1, 320, "c1 0001"},
      {1, 65599, "c1 ffff"},
  };
  for (const auto &c : cases) {
    Bytes msg = message(c.headerSize, c.csid, ZVRT_MSG_COMMAND_AMF0, 0, {0x05});
    EXPECT_EQ(cat({hex(c.header), {0x05}}), msg) << c.headerSize << "/" << c.csid;
  }
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc);
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_encode_header(12, 1, 20, 0, &enc));
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_encode_header(7, 3, 20, 0, &enc));
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_encode_start(&enc, 0));
}

TEST(KorvoEncode, LongMessagesAreChunkedWithExtendedTimestamps) {
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i);
  Bytes msg = message(12, 5, ZVRT_MSG_VIDEO, 1, payload, 128, 0x01000000);
  // 12-byte header + 4 extended timestamp bytes, then two continuation chunks
  // with a one-byte header each repeating the extended timestamp.
  ASSERT_EQ(12u + 4 + 128 + 5 + 128 + 5 + 44, msg.size());
  EXPECT_EQ(hex("05 ffffff 00012c 09 01000000 01000000"), Bytes(msg.begin(), msg.begin() + 16));
  EXPECT_EQ(hex("c5 01000000"), Bytes(msg.begin() + 144, msg.begin() + 149));

  auto table = newTable();
  auto rec = newRecord();
  zvrt_header_info info;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_get_header_info(msg.data(), msg.size(), table.get(), &info));
  EXPECT_EQ(msg.size(), info.totalSize);
  EXPECT_EQ(300u, info.messageLength);
  EXPECT_EQ(0x01000000u, info.timestamp);
  size_t used;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(msg.data(), msg.size(), table.get(), rec.get(), &used));
  EXPECT_EQ(msg.size(), used);
  EXPECT_EQ(payload, payloadOf(rec.get()));
  EXPECT_EQ(0x01000000u, zvrt_record_timestamp(rec.get()));
  EXPECT_EQ(1u, zvrt_record_stream_id(rec.get()));
}

TEST(KorvoDecode, CompressedHeadersReuseTheStreamState) {
  // Type 0, then 1 (new length and type), 2 (delta only), 3 (everything again).
  Bytes stream = cat({hex("04 000010 000002 12 01000000 aabb"), hex("44 000005 000003 14 ccddee"),
                      hex("84 000007 112233"), hex("c4 445566")});
  auto table = newTable();
  auto rec = newRecord();
  struct Expect {
    uint8_t type;
    uint32_t ts;
    Bytes payload;
  } expect[] = {{0x12, 0x10, hex("aabb")},
                {0x14, 0x15, hex("ccddee")},
                {0x14, 0x1c, hex("112233")},
                {0x14, 0x23, hex("445566")}};
  size_t pos = 0;
  for (const auto &e : expect) {
    size_t used;
    // Data messages of type 18 with junk payload fail to decode their values;
    // only the framing is looked at here.
    int st = zvrt_rtmp_decode(stream.data() + pos, stream.size() - pos, table.get(), rec.get(), &used);
    ASSERT_NE(ZVRT_NEED_MORE, st);
    ASSERT_GT(used, 0u);
    pos += used;
    EXPECT_EQ(e.type, zvrt_record_type_id(rec.get()));
    EXPECT_EQ(e.ts, zvrt_record_timestamp(rec.get()));
    EXPECT_EQ(e.payload, payloadOf(rec.get()));
    EXPECT_EQ(1u, zvrt_record_stream_id(rec.get()));
  }
  EXPECT_EQ(stream.size(), pos);
}

TEST(KorvoDecode, ChunkSizeChangesApplyToLaterMessages) {
  Bytes payload(1000, 0x05); // 1000 AMF0 nulls
  Bytes setSize = message(12, 2, ZVRT_MSG_SET_CHUNK_SIZE, 0, hex("00001000"));
  Bytes big = message(12, 3, ZVRT_MSG_DATA_AMF0, 0, payload, 4096);
  Bytes stream = cat({setSize, big});
  auto table = newTable();
  auto rec = newRecord();
  size_t used;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(stream.data(), stream.size(), table.get(), rec.get(), &used));
  EXPECT_EQ(setSize.size(), used);
  ASSERT_EQ(ZVRT_MSG_SET_CHUNK_SIZE, zvrt_record_type_id(rec.get()));
  EXPECT_EQ(4096u, zvrt_record_chunk_size(rec.get()));
  // Read with the old chunk size, the big message cannot be framed correctly.
  zvrt_header_info info;
  EXPECT_NE(ZVRT_OK, zvrt_rtmp_get_header_info(big.data(), big.size(), table.get(), &info) == ZVRT_OK &&
                             info.totalSize == big.size()
                         ? ZVRT_OK
                         : ZVRT_ERROR);
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_change_chunk_size(table.get(), zvrt_record_chunk_size(rec.get())));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(big.data(), big.size(), table.get(), rec.get(), &used));
  EXPECT_EQ(big.size(), used);
  EXPECT_EQ(payload, payloadOf(rec.get()));
  EXPECT_EQ(1000u, zvrt_record_item_count(rec.get()));
}

TEST(KorvoDecode, InterleavedChunkStreamsAndPartialReads) {
  Bytes a(200, 0x05), b(150, 0x06);
  Bytes ma = message(12, 3, ZVRT_MSG_DATA_AMF0, 0, a);
  Bytes mb = message(12, 4, ZVRT_MSG_DATA_AMF0, 0, b);
  // a's first chunk, b's first chunk, a's second (last), b's second (last).
  size_t a1 = 12 + 128, b1 = 12 + 128;
  Bytes stream = cat({Bytes(ma.begin(), ma.begin() + a1), Bytes(mb.begin(), mb.begin() + b1),
                      Bytes(ma.begin() + a1, ma.end()), Bytes(mb.begin() + b1, mb.end())});
  auto table = newTable();
  auto rec = newRecord();
  zvrt_header_info info;
  // Byte by byte, the first message is complete only with a's last chunk.
  size_t firstComplete = 0;
  for (size_t n = 0; n <= stream.size(); ++n) {
    int st = zvrt_rtmp_get_header_info(stream.data(), n, table.get(), &info);
    ASSERT_NE(ZVRT_ERROR, st);
    if (st == ZVRT_OK) {
      firstComplete = n;
      break;
    }
  }
  EXPECT_EQ(a1 + b1 + (ma.size() - a1), firstComplete);
  EXPECT_EQ(3u, info.chunkStream);
  size_t used;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(stream.data(), stream.size(), table.get(), rec.get(), &used));
  EXPECT_EQ(firstComplete, used);
  EXPECT_EQ(a, payloadOf(rec.get()));
  ASSERT_EQ(ZVRT_OK,
            zvrt_rtmp_decode(stream.data() + used, stream.size() - used, table.get(), rec.get(), &used));
  EXPECT_EQ(b, payloadOf(rec.get()));
  EXPECT_EQ(4u, zvrt_record_chunk_stream(rec.get()));
}

TEST(KorvoDecode, CommandValuesAndClassification) {
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc);
  zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, &enc);
  int32_t txn = 4;
  double price = 1.25;
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "_result", 7, ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &txn, 0, ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc);
  zvrt_objcntr arr;
  zvrt_init_objcntr(&arr, true);
  size_t n;
  zvrt_rtmp_encode_obj(ZVRT_KIND_STRING, "EUR/USD", 7, &n, &arr);
  zvrt_append_to_objcntr(n, &arr);
  zvrt_rtmp_encode_obj(ZVRT_KIND_DOUBLE, &price, 0, &n, &arr);
  zvrt_append_to_objcntr(n, &arr);
  zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &arr, 0, ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_BYTE_ARRAY, "\x00\xff", 2, ZVRT_LAST, &enc);
  Bytes msg = encoded(enc);
  auto table = newTable();
  auto rec = newRecord();
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(msg.data(), msg.size(), table.get(), rec.get()));
  EXPECT_EQ("_result", zvrt_record_command_name(rec.get()));
  EXPECT_EQ(4.0, zvrt_record_transaction_id(rec.get()));
  EXPECT_EQ(ZVRT_CLASS_CALL, zvrt_record_class_code(rec.get()));
  ASSERT_EQ(2u, zvrt_record_field_count(rec.get()));
  const zvrt_value *list = zvrt_record_first_field(rec.get());
  ASSERT_EQ(ZVRT_TYPE_ARRAY, zvrt_rtmp_encoded_message_type_get(list));
  ASSERT_EQ(2u, rtmp_obj_get_field_count(list));
  EXPECT_EQ("EUR/USD", zvrt_value_string(rtmp_obj_get_field(list, 0)));
  EXPECT_EQ(1.25, rtmp_encoded_message_get_double(rtmp_obj_get_field(list, 1)));
  const zvrt_value *bytes = zvrt_record_field(rec.get(), 1);
  ASSERT_EQ(ZVRT_TYPE_BYTES, zvrt_rtmp_encoded_message_type_get(bytes));
  size_t len;
  const uint8_t *p = zvrt_value_bytes(bytes, &len);
  EXPECT_EQ(hex("00ff"), Bytes(p, p + len));

  struct Case {
    const char *body;
    int classCode;
  } cases[] = {
      {"02 0008 6f6e425744 6f6e65 00 0000000000000000 05", ZVRT_CLASS_EMPTY}, // onBWDone, 0, null
      {"02 0007 5f726573756c74 00 3ff0000000000000 05 05", ZVRT_CLASS_EMPTY}, // only nulls
      {"02 000d 6f6e464353756273637269 6265 00 0000000000000000 05", ZVRT_CLASS_SUBSCRIBED},
  };
  for (const auto &c : cases) {
    Bytes body = hex(c.body);
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode_payload(ZVRT_MSG_COMMAND_AMF0, body.data(), body.size(), rec.get()))
        << zvrt_record_error(rec.get());
    EXPECT_EQ(c.classCode, zvrt_record_class_code(rec.get())) << c.body;
  }
  Bytes control = hex("00001000");
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode_payload(ZVRT_MSG_WINDOW_ACK_SIZE, control.data(), 4, rec.get()));
  EXPECT_EQ(ZVRT_CLASS_CONTROL, zvrt_record_class_code(rec.get()));
  EXPECT_EQ(4096u, zvrt_record_control_value(rec.get()));
}

// AMF3 integers at the edges of the 1-4 byte forms, as published with the
// format, and an object using traits, string and object references.
TEST(KorvoDecode, Amf3ValuesAndReferences) {
  struct IntCase {
    const char *bytes;
    double value;
  } ints[] = {{"00", 0},
              {"7f", 127},
              {"8100", 128},
              {"ff7f", 16383},
              {"818000", 16384},
              {"ffff7f", 2097151},
              {"80c08000", 2097152},
              {"bfffffff", 268435455},
              {"c0808000", -268435456},
              {"ffffffff", -1}};
  auto rec = newRecord();
  for (const auto &c : ints) {
    Bytes body = cat({hex("11 04"), hex(c.bytes)});
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, body.data(), body.size(), rec.get()));
    ASSERT_EQ(1u, zvrt_record_item_count(rec.get()));
    EXPECT_EQ(c.value, rtmp_encoded_message_get_double(zvrt_record_item(rec.get(), 0))) << c.bytes;
  }

  // [ {a: "x", b: 5, dyn: "x"(ref)}, obj-ref 1 ] as an AMF3 dense array; the
  // object's traits are sealed (a, b) and dynamic.
  Bytes body = hex("11 09 05 01"       // array, 2 dense, no named members
                   "0a 2b 01"          // object: traits inline, dynamic, 2 sealed; class name ""
                   "03 61 03 62"       // sealed names "a", "b"
                   "06 03 78"          // a = "x"
                   "04 05"             // b = 5
                   "07 64 79 6e 06 04" // dyn = string ref 2 ("x")
                   "01"                // end of dynamic members
                   "0a 02");           // object reference 1 (the object)
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, body.data(), body.size(), rec.get()))
      << zvrt_record_error(rec.get());
  const zvrt_value *arr = zvrt_record_item(rec.get(), 0);
  ASSERT_EQ(ZVRT_TYPE_ARRAY, zvrt_rtmp_encoded_message_type_get(arr));
  ASSERT_EQ(2u, rtmp_obj_get_field_count(arr));
  const zvrt_value *obj = rtmp_obj_get_field(arr, 0);
  ASSERT_EQ(ZVRT_TYPE_OBJECT, zvrt_rtmp_encoded_message_type_get(obj));
  ASSERT_EQ(3u, rtmp_obj_get_field_count(obj));
  EXPECT_EQ("a", rtmp_obj_get_field_name(obj, 0));
  EXPECT_EQ("x", zvrt_value_string(rtmp_obj_get_field(obj, 0)));
  EXPECT_EQ(5.0, rtmp_encoded_message_get_double(rtmp_obj_get_field(obj, 1)));
  EXPECT_EQ("dyn", rtmp_obj_get_field_name(obj, 2));
  EXPECT_EQ("x", zvrt_value_string(rtmp_obj_get_field(obj, 2)));
  EXPECT_EQ(obj, rtmp_obj_get_field(arr, 1));

  // An array with named members before its dense ones on the wire lists the
  // dense elements first: [2, 3, k: 1].
  body = hex("11 09 05 03 6b 04 01 01 04 02 04 03");
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, body.data(), body.size(), rec.get()))
      << zvrt_record_error(rec.get());
  arr = zvrt_record_item(rec.get(), 0);
  ASSERT_EQ(3u, rtmp_obj_get_field_count(arr));
  EXPECT_EQ(2.0, rtmp_encoded_message_get_double(rtmp_obj_get_field(arr, 0)));
  EXPECT_EQ(3.0, rtmp_encoded_message_get_double(rtmp_obj_get_field(arr, 1)));
  EXPECT_EQ(1.0, rtmp_encoded_message_get_double(rtmp_obj_get_field(arr, 2)));
  EXPECT_EQ("", rtmp_obj_get_field_name(arr, 0));
  EXPECT_EQ("k", rtmp_obj_get_field_name(arr, 2));
}

// Bad input gives an error (or a wait for more bytes), never a crash.
TEST(KorvoDecode, BadInputIsRefused) {
  struct Case {
    const char *name;
    Bytes stream;
    int status;
  } cases[] = {
      {"truncated header", hex("03 000000 0000"), ZVRT_NEED_MORE},
      {"truncated payload", hex("03 000000 000010 14 00000000 0205"), ZVRT_NEED_MORE},
      {"absurd length", hex("03 000000 ffffff 14 00000000 05"), ZVRT_ERROR},
      {"compressed header first", hex("43 000000 000001 14 05"), ZVRT_ERROR},
      {"type 3 first", hex("c3 05"), ZVRT_ERROR},
      {"chunk size 0", hex("02 000000 000004 01 00000000 00000000"), ZVRT_ERROR},
      {"chunk size 2^31", hex("02 000000 000004 01 00000000 80000000"), ZVRT_ERROR},
      {"short chunk size", hex("02 000000 000002 01 00000000 0010"), ZVRT_ERROR},
      {"unknown AMF0 marker", hex("03 000000 000001 14 00000000 42"), ZVRT_ERROR},
      {"AMF0 string past end", hex("03 000000 000003 14 00000000 02 00ff"), ZVRT_ERROR},
      {"strict array count", hex("03 000000 000005 14 00000000 0a ffffffff"), ZVRT_ERROR},
      {"AMF0 reference", hex("03 000000 000003 14 00000000 07 0000"), ZVRT_ERROR},
      {"AMF3 string reference", hex("03 000000 000003 14 00000000 11 06 00"), ZVRT_ERROR},
      {"AMF3 object reference", hex("03 000000 000003 14 00000000 11 0a 04"), ZVRT_ERROR},
      {"AMF3 traits reference", hex("03 000000 000003 14 00000000 11 0a 01"), ZVRT_ERROR},
      {"AMF3 externalizable", hex("03 000000 000004 14 00000000 11 0a 07 01"), ZVRT_ERROR},
      {"AMF3 dense count", hex("03 000000 000006 14 00000000 11 09 ffffff7f 01"), ZVRT_ERROR},
      {"AMF3 without format byte", hex("03 000000 000001 11 00000000 05"), ZVRT_ERROR},
      {"new header inside a message",
       cat({hex("03 000000 0000c8 12 00000000"), Bytes(128, 5), hex("03 000000 000001 12 00000000 05")}),
       ZVRT_ERROR},
  };
  for (const auto &c : cases) {
    auto table = newTable();
    auto rec = newRecord();
    EXPECT_EQ(c.status, zvrt_rtmp_decode(c.stream.data(), c.stream.size(), table.get(), rec.get())) << c.name;
  }

  // Deep nesting: 200 AMF0 strict arrays inside each other.
  Bytes deep;
  for (int i = 0; i < 200; ++i)
    deep.insert(deep.end(), {0x0A, 0, 0, 0, 1});
  deep.push_back(0x05);
  auto rec = newRecord();
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, deep.data(), deep.size(), rec.get()));
  EXPECT_STREQ("values nested too deeply", zvrt_record_error(rec.get()));

  auto table = newTable();
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_change_chunk_size(table.get(), 0));
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_change_chunk_size(table.get(), 0x80000000u));
  EXPECT_EQ(128u, zvrt_rtmp_chunk_size(table.get()));
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_change_chunk_size(table.get(), 0x7FFFFFFF));
  EXPECT_EQ(nullptr, zvrt_rtmp_init(0, nullptr));
}

TEST(KorvoDecode, UnfinishedMessagesOnTooManyStreamsAreRefused) {
  Bytes stream;
  for (uint32_t csid = 3; csid < 3 + ZVRT_MAX_PENDING_STREAMS + 1; ++csid) {
    Bytes m = message(12, csid, ZVRT_MSG_DATA_AMF0, 0, Bytes(200, 5));
    stream.insert(stream.end(), m.begin(), m.begin() + 12 + 128);
  }
  auto table = newTable();
  zvrt_header_info info;
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_get_header_info(stream.data(), stream.size(), table.get(), &info));
}

namespace {

// Visits every value reachable from `v`, references followed, and gives up
// after `budget` values: how many were visited and how deep it went.
void walk(const zvrt_value *v, int depth, size_t &visited, int &deepest, size_t budget) {
  if (visited >= budget)
    return;
  ++visited;
  deepest = std::max(deepest, depth);
  for (size_t i = 0; i < rtmp_obj_get_field_count(v); ++i)
    walk(rtmp_obj_get_field(v, i), depth + 1, visited, deepest, budget);
}

} // namespace

// References are followed by whoever walks a record (the price decoders
// recurse), so they must not make the values a cycle, a tree deeper than
// ZVRT_MAX_DEPTH or one that grows without bound.
TEST(KorvoDecode, ReferencesCannotMakeCyclesOrUnboundedTrees) {
  auto rec = newRecord();
  auto decode = [&](const Bytes &body) {
    return zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, body.data(), body.size(), rec.get());
  };
  // An AMF0 object whose member refers to the object itself.
  const char *cycle = "reference to a value that is not complete";
  EXPECT_EQ(ZVRT_ERROR, decode(hex("03 0001 61 07 0000 0000 09")));
  EXPECT_STREQ(cycle, zvrt_record_error(rec.get()));
  // The same in AMF3: an anonymous dynamic object, member "a" = object ref 0.
  EXPECT_EQ(ZVRT_ERROR, decode(hex("11 0a 0b 01 03 61 0a 00 01")));
  EXPECT_STREQ(cycle, zvrt_record_error(rec.get()));
  // An AMF3 array whose element refers to the array.
  EXPECT_EQ(ZVRT_ERROR, decode(hex("11 09 03 01 09 00")));
  EXPECT_STREQ(cycle, zvrt_record_error(rec.get()));

  // A chain of AMF3 arrays, each holding the one before twice: a few hundred
  // bytes and 60 levels, but 2^60 values when walked.
  auto u29 = [](uint32_t v) {
    return v < 0x80 ? Bytes{static_cast<uint8_t>(v)}
                    : Bytes{static_cast<uint8_t>(0x80 | v >> 7), static_cast<uint8_t>(v & 0x7F)};
  };
  const uint32_t levels = 60;
  // [a0, a1, ...] with a0 = [null, null] and a(i) = [a(i-1), a(i-1)] by reference
  // (object 0 is the outer array, a(i) is object i + 1).
  Bytes body = cat({hex("11 09"), u29(levels << 1 | 1), hex("01 09 05 01 01 01")});
  for (uint32_t i = 1; i < levels; ++i)
    body = cat({body, hex("09 05 01 09"), u29(i << 1), hex("09"), u29(i << 1)});
  int st = decode(body);
  if (st == ZVRT_OK) {
    size_t visited = 0;
    int deepest = 0;
    walk(zvrt_record_item(rec.get(), 0), 0, visited, deepest, size_t(1) << 24);
    EXPECT_LE(deepest, ZVRT_MAX_DEPTH);
    EXPECT_LT(visited, size_t(1) << 24);
  }
  EXPECT_EQ(ZVRT_ERROR, st);
  EXPECT_STREQ("references stand for too many values", zvrt_record_error(rec.get()));
  // The same with a few levels is fine.
  Bytes small = cat({hex("11 09"), u29(4 << 1 | 1), hex("01 09 05 01 01 01")});
  for (uint32_t i = 1; i < 4; ++i)
    small = cat({small, hex("09 05 01 09"), u29(i << 1), hex("09"), u29(i << 1)});
  EXPECT_EQ(ZVRT_OK, decode(small)) << zvrt_record_error(rec.get());

  // Top-level values that refer to one big object add up as well.
  Bytes many = hex("03");
  for (int i = 0; i < 70000; ++i)
    many.insert(many.end(), {0x00, 0x00, 0x05}); // members with empty names
  many.insert(many.end(), {0x00, 0x00, 0x09});
  for (int i = 0; i < 59; ++i)
    many.insert(many.end(), {0x07, 0x00, 0x00});
  EXPECT_EQ(ZVRT_ERROR, decode(many));
  EXPECT_STREQ("references stand for too many values", zvrt_record_error(rec.get()));
  many.erase(many.end() - 3 * 10, many.end());
  EXPECT_EQ(ZVRT_OK, decode(many)) << zvrt_record_error(rec.get());

  // References to complete values stay usable: the same object twice.
  EXPECT_EQ(ZVRT_OK, decode(hex("11 09 05 01 0a 0b 01 03 61 04 01 01 0a 02")))
      << zvrt_record_error(rec.get());
  const zvrt_value *arr = zvrt_record_item(rec.get(), 0);
  ASSERT_EQ(2u, rtmp_obj_get_field_count(arr));
  EXPECT_EQ(rtmp_obj_get_field(arr, 0), rtmp_obj_get_field(arr, 1));
  EXPECT_EQ(1.0, rtmp_encoded_message_get_double(rtmp_obj_get_field(rtmp_obj_get_field(arr, 1), 0)));
  // AMF0 too: an object, then a reference to it as a second value.
  EXPECT_EQ(ZVRT_OK, decode(hex("03 0001 61 05 0000 09 07 0000"))) << zvrt_record_error(rec.get());
  EXPECT_EQ(zvrt_record_item(rec.get(), 0), zvrt_record_item(rec.get(), 1));

  // A reference may not carry a deep value below a deep position: 40 nested
  // arrays, then 40 more levels around a reference to the innermost.
  Bytes deep = hex("11 09 05 01");
  for (int i = 0; i < 40; ++i)
    deep.insert(deep.end(), {0x09, 0x03, 0x01}); // [ ... ] with one element
  deep.push_back(0x01);                          // innermost: null
  for (int i = 0; i < 40; ++i)
    deep.insert(deep.end(), {0x09, 0x03, 0x01});
  deep.insert(deep.end(), {0x09, 0x02}); // object 1: the outermost of the first 40
  st = decode(deep);
  if (st == ZVRT_OK) {
    size_t visited = 0;
    int deepest = 0;
    walk(zvrt_record_item(rec.get(), 0), 0, visited, deepest, size_t(1) << 24);
    EXPECT_LE(deepest, ZVRT_MAX_DEPTH);
  }
  EXPECT_EQ(ZVRT_ERROR, st);
  EXPECT_STREQ("values nested too deeply", zvrt_record_error(rec.get()));
}

// Bytes that arrive piece by piece are sized as zvrt_rtmp_get_header_info
// sizes them, without replaying the chunks already seen.
TEST(KorvoDecode, SizerGoesOnWhereItStopped) {
  Bytes a(300, 0x05), b(150, 0x06);
  Bytes ma = message(12, 3, ZVRT_MSG_DATA_AMF0, 0, a);
  Bytes mb = message(12, 4, ZVRT_MSG_DATA_AMF0, 0, b);
  size_t a1 = 12 + 128, b1 = 12 + 128;
  // a's first chunk, b's first chunk, the rest of a, the rest of b, a chunk
  // size change and a message in chunks of the new size.
  Bytes setChunk = message(12, 2, ZVRT_MSG_SET_CHUNK_SIZE, 0, hex("00000010"));
  Bytes small = message(12, 5, ZVRT_MSG_DATA_AMF0, 0, Bytes(40, 0x05), 16);
  Bytes stream = cat({Bytes(ma.begin(), ma.begin() + a1), Bytes(mb.begin(), mb.begin() + b1),
                      Bytes(ma.begin() + a1, ma.end()), Bytes(mb.begin() + b1, mb.end()), setChunk});
  struct SizerDeleter {
    void operator()(zvrt_sizer *s) const { zvrt_sizer_free(s); }
  };
  std::unique_ptr<zvrt_sizer, SizerDeleter> sizer(zvrt_sizer_create());
  auto table = newTable();
  auto rec = newRecord();
  size_t pos = 0;
  std::vector<uint32_t> sizedStreams;
  for (int message = 0; message < 4; ++message) {
    if (message == 3)
      stream = cat({stream, small});
    // Grown byte by byte, the sizer and a fresh look agree at every length.
    size_t n = 0;
    int st = ZVRT_NEED_MORE;
    zvrt_header_info grown{}, fresh{};
    while (st == ZVRT_NEED_MORE && pos + n <= stream.size()) {
      st = zvrt_rtmp_size_message(stream.data() + pos, n, table.get(), sizer.get(), &grown);
      ASSERT_EQ(zvrt_rtmp_get_header_info(stream.data() + pos, n, table.get(), &fresh), st) << n;
      ++n;
    }
    ASSERT_EQ(ZVRT_OK, st) << message;
    EXPECT_EQ(fresh.totalSize, grown.totalSize);
    EXPECT_EQ(fresh.chunkStream, grown.chunkStream);
    EXPECT_EQ(fresh.messageLength, grown.messageLength);
    size_t used;
    ASSERT_EQ(ZVRT_OK,
              zvrt_rtmp_decode(stream.data() + pos, stream.size() - pos, table.get(), rec.get(), &used));
    EXPECT_EQ(grown.totalSize, used);
    if (zvrt_record_type_id(rec.get()) == ZVRT_MSG_SET_CHUNK_SIZE) {
      ASSERT_EQ(ZVRT_OK, zvrt_rtmp_change_chunk_size(table.get(), zvrt_record_chunk_size(rec.get())));
    }
    sizedStreams.push_back(grown.chunkStream);
    pos += used;
  }
  EXPECT_EQ((std::vector<uint32_t>{3, 4, 2, 5}), sizedStreams);

  // Chunks that were sized are not parsed again: a header byte changed in
  // them goes unnoticed (the bytes are the same by the contract), where a
  // fresh look refuses it.
  auto fresh = newTable();
  Bytes part(ma.begin(), ma.begin() + a1 + 129 + 5); // two whole chunks of a and some of the third
  ASSERT_EQ(ZVRT_NEED_MORE,
            zvrt_rtmp_size_message(part.data(), part.size(), fresh.get(), sizer.get(), nullptr));
  Bytes changed = ma;
  changed[a1] = 0x03; // the second chunk would open a new message on chunk stream 3
  zvrt_header_info info;
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_get_header_info(changed.data(), changed.size(), fresh.get(), &info));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_size_message(changed.data(), changed.size(), fresh.get(), sizer.get(), &info));
  EXPECT_EQ(ma.size(), info.totalSize);
  // Other first bytes, or fewer bytes, make it start afresh.
  ASSERT_EQ(ZVRT_NEED_MORE,
            zvrt_rtmp_size_message(part.data(), part.size(), fresh.get(), sizer.get(), nullptr));
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_size_message(mb.data(), mb.size(), fresh.get(), sizer.get(), &info));
  EXPECT_EQ(mb.size(), info.totalSize);
  ASSERT_EQ(ZVRT_NEED_MORE,
            zvrt_rtmp_size_message(part.data(), part.size(), fresh.get(), sizer.get(), nullptr));
  EXPECT_EQ(ZVRT_NEED_MORE, zvrt_rtmp_size_message(part.data(), 20, fresh.get(), sizer.get(), nullptr));
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_size_message(ma.data(), ma.size(), fresh.get(), sizer.get(), &info));
  EXPECT_EQ(ma.size(), info.totalSize);
}
