// Decoding walks the chunks once, changing the chunk table as it goes: what
// it changed must be put back when the message is not complete or the
// chunks are not valid, chunks of other streams must keep their bytes, and
// a record decoded into again must give what a fresh one gives.
#include "KorvoTestSupport.h"

#include "Korvo/Korvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace korvo_test;

namespace {

// The chunks of a message encoded with a type-0 header and chunk size 128.
std::vector<Bytes> chunksOf(const Bytes &msg) {
  std::vector<Bytes> out;
  size_t pos = 0;
  size_t header = 12;
  while (pos < msg.size()) {
    size_t n = std::min<size_t>(header + 128, msg.size() - pos);
    out.emplace_back(msg.begin() + static_cast<long>(pos), msg.begin() + static_cast<long>(pos + n));
    pos += n;
    header = 1;
  }
  return out;
}

Bytes payloadBytes(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

struct Decoded {
  int status;
  uint32_t csid;
  Bytes payload;
  size_t used;
};

Decoded decodeOne(const Bytes &stream, size_t pos, zvrt_chunk_table *table, zvrt_record *rec) {
  size_t used = 0;
  int st = zvrt_rtmp_decode(stream.data() + pos, stream.size() - pos, table, rec, &used);
  return {st, zvrt_record_chunk_stream(rec), payloadOf(rec), used};
}

} // namespace

// Chunks of several streams in different orders: every message comes out
// when its last chunk is read, whole, whichever stream came first; and
// every shorter prefix of the bytes waits for more without changing what
// the next decode sees.
TEST(KorvoChunkReader, InterleavedMessagesComeOutWholeInTheOrderTheyComplete) {
  // Audio messages: their payload is kept as it is.
  const Bytes a = payloadBytes(300, 1), b = payloadBytes(60, 2), c = payloadBytes(200, 3);
  const std::vector<std::pair<uint32_t, Bytes>> messages = {{3, a}, {4, b}, {5, c}};
  std::vector<std::vector<Bytes>> chunks;
  for (const auto &m : messages)
    chunks.push_back(chunksOf(message(12, m.first, ZVRT_MSG_AUDIO, 1, m.second)));
  ASSERT_EQ(3u, chunks[0].size());
  ASSERT_EQ(1u, chunks[1].size());
  ASSERT_EQ(2u, chunks[2].size());

  struct Case {
    const char *what;
    std::vector<std::pair<int, int>> order; // (message, chunk)
  } cases[] = {
      {"one after the other", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {2, 0}, {2, 1}}},
      {"a short message inside a long one", {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {2, 0}, {2, 1}}},
      {"the second stream completes first", {{0, 0}, {2, 0}, {2, 1}, {0, 1}, {0, 2}, {1, 0}}},
      {"all three interleaved", {{0, 0}, {2, 0}, {0, 1}, {1, 0}, {2, 1}, {0, 2}}},
      {"a continued message first", {{2, 0}, {0, 0}, {2, 1}, {0, 1}, {1, 0}, {0, 2}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream;
    std::vector<size_t> lastChunkEnd(messages.size());
    for (auto [m, k] : c.order) {
      stream.insert(stream.end(), chunks[m][k].begin(), chunks[m][k].end());
      if (k + 1 == static_cast<int>(chunks[m].size()))
        lastChunkEnd[m] = stream.size();
    }
    std::vector<size_t> expected = {0, 1, 2};
    std::sort(expected.begin(), expected.end(),
              [&](size_t x, size_t y) { return lastChunkEnd[x] < lastChunkEnd[y]; });

    auto table = newTable();
    auto rec = newRecord();
    size_t pos = 0;
    for (size_t m : expected) {
      for (size_t n = 0; pos + n < lastChunkEnd[m]; ++n)
        ASSERT_EQ(ZVRT_NEED_MORE, zvrt_rtmp_decode(stream.data() + pos, n, table.get(), rec.get())) << n;
      Decoded d = decodeOne(stream, pos, table.get(), rec.get());
      ASSERT_EQ(ZVRT_OK, d.status) << zvrt_record_error(rec.get());
      EXPECT_EQ(messages[m].first, d.csid);
      EXPECT_EQ(messages[m].second, d.payload);
      EXPECT_EQ(lastChunkEnd[m], pos + d.used);
      pos += d.used;
    }
    EXPECT_EQ(stream.size(), pos);
  }
}

// Chunks that turn out not to be valid leave the table as it was: the
// message that was under way goes on, and a stream first met among the
// refused chunks stays unknown.
TEST(KorvoChunkReader, RefusedChunksLeaveTheTableAsItWas) {
  const Bytes a = payloadBytes(300, 4);
  const std::vector<Bytes> aChunks = chunksOf(message(12, 3, ZVRT_MSG_AUDIO, 1, a));
  const Bytes b = message(12, 4, ZVRT_MSG_AUDIO, 1, payloadBytes(10, 5));
  const Bytes newStream = chunksOf(message(12, 6, ZVRT_MSG_AUDIO, 1, payloadBytes(200, 6)))[0];
  struct Case {
    const char *what;
    Bytes bad;
    const char *error;
  } cases[] = {
      {"a new header inside the unfinished message", hex("03 000000 000001 08 01000000 aa"),
       "new message header inside an unfinished message"},
      {"a compressed header on an unknown stream", cat({newStream, hex("47 000000 000001 08 aa")}),
       "compressed header on an unknown chunk stream"},
      {"an absurd length", cat({newStream, hex("08 000000 7fffff 08 01000000 aa")}), "message too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto table = newTable();
    auto rec = newRecord();
    // a's first chunk and the whole of b: b comes out, a is under way.
    Bytes start = cat({aChunks[0], b});
    Decoded d = decodeOne(start, 0, table.get(), rec.get());
    ASSERT_EQ(ZVRT_OK, d.status);
    ASSERT_EQ(4u, d.csid);
    EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_decode(c.bad.data(), c.bad.size(), table.get(), rec.get()));
    EXPECT_STREQ(c.error, zvrt_record_error(rec.get()));
    // Stream 6 is still unknown: a compressed header on it is refused.
    Bytes compressed = hex("86 000000 aa");
    EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_decode(compressed.data(), compressed.size(), table.get(), rec.get()));
    Bytes rest = cat({aChunks[1], aChunks[2]});
    d = decodeOne(rest, 0, table.get(), rec.get());
    ASSERT_EQ(ZVRT_OK, d.status) << zvrt_record_error(rec.get());
    EXPECT_EQ(3u, d.csid);
    EXPECT_EQ(a, d.payload);
  }
}

// An Abort message ends the unfinished message of the stream it names: a
// new message may start there, and the stream no longer counts among the
// streams with unfinished messages.
TEST(KorvoChunkReader, AbortEndsTheUnfinishedMessage) {
  struct Case {
    const char *what;
    uint8_t controlType;
    int next; // status of the message after it
  } cases[] = {
      {"abort", ZVRT_MSG_ABORT, ZVRT_OK},
      {"acknowledgement", ZVRT_MSG_ACK, ZVRT_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Unfinished messages on as many streams as are allowed, then the
    // control message naming stream 3.
    Bytes stream;
    for (uint32_t csid = 3; csid < 3 + ZVRT_MAX_PENDING_STREAMS; ++csid) {
      Bytes first = chunksOf(message(12, csid, ZVRT_MSG_AUDIO, 1, payloadBytes(200, 7)))[0];
      stream.insert(stream.end(), first.begin(), first.end());
    }
    stream = cat({stream, message(12, 2, c.controlType, 0, hex("00000003"))});
    auto table = newTable();
    auto rec = newRecord();
    Decoded d = decodeOne(stream, 0, table.get(), rec.get());
    ASSERT_EQ(ZVRT_OK, d.status) << zvrt_record_error(rec.get());
    EXPECT_EQ(c.controlType, zvrt_record_type_id(rec.get()));
    // One more unfinished message on a new stream, then a whole message
    // with a new header on stream 3.
    Bytes next = cat({chunksOf(message(12, 40, ZVRT_MSG_AUDIO, 1, payloadBytes(200, 8)))[0],
                      message(12, 3, ZVRT_MSG_AUDIO, 1, payloadBytes(20, 9))});
    d = decodeOne(next, 0, table.get(), rec.get());
    EXPECT_EQ(c.next, d.status) << zvrt_record_error(rec.get());
    if (c.next == ZVRT_OK) {
      EXPECT_EQ(3u, d.csid);
      EXPECT_EQ(payloadBytes(20, 9), d.payload);
    }
  }
}

namespace {

Bytes command(std::initializer_list<Bytes> items, uint8_t type = ZVRT_MSG_COMMAND_AMF0, uint32_t csid = 3) {
  return message(12, csid, type, 0, cat(items));
}
Bytes str(const std::string &s) {
  Bytes out = {0x02, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

} // namespace

// One record decoded into again and again gives what a new record gives
// for every message, whatever the message before it held: references,
// fields, errors and classification do not carry over.
TEST(KorvoChunkReader, AReusedRecordDecodesAsAFreshOne) {
  const Bytes number = hex("00 3ff0000000000000"), null = hex("05");
  const std::vector<Bytes> stream = {
      command({str("_result"), number, hex("03 0001 61 02 0001 78 000009"),
               hex("03 0004 636f6465 02 0002 6f6b 000009"), hex("07 0000")}),
      command({str("r"), number, null, hex("07 0000")}), // no object to refer to in this message
      command({str("onPrice"), number, null, hex("11 0c 07 b5 0102")}),
      command({str("x"), number, null, hex("11 09 05 01 0a 0b 01 03 61 04 01 01 0a 02")}),
      command({str("onFCSubscribe"), number, null}),
      command({str("y"), hex("42")}), // an unknown marker: an error
      command({str("z"), number, null, str(std::string(3000, 'q'))}),
      message(12, 2, ZVRT_MSG_WINDOW_ACK_SIZE, 0, hex("00001000")),
      message(12, 2, ZVRT_MSG_SET_CHUNK_SIZE, 0, hex("00000080")),
      message(12, 5, ZVRT_MSG_SHARED_OBJECT_AMF0, 1, hex("0102030405")),
      command({hex("00"), str("onData"), hex("11 06 07 61 62 63")}, ZVRT_MSG_DATA_AMF3),
      command({str("onPrice"), number, null, hex("11 0c 05 b5 01")}),
      command({str("_error"), number, null}),
  };
  auto reusedTable = newTable(), freshTable = newTable();
  auto reused = newRecord();
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < stream.size(); ++i) {
      auto fresh = newRecord();
      int a = zvrt_rtmp_decode(stream[i].data(), stream[i].size(), reusedTable.get(), reused.get());
      int b = zvrt_rtmp_decode(stream[i].data(), stream[i].size(), freshTable.get(), fresh.get());
      ASSERT_EQ(b, a) << i;
      EXPECT_STREQ(zvrt_record_error(fresh.get()), zvrt_record_error(reused.get())) << i;
      EXPECT_EQ(dump(fresh.get()), dump(reused.get())) << i;
      // The same payloads without framing.
      size_t n;
      const uint8_t *p = zvrt_record_payload(fresh.get(), &n);
      Bytes payload(p, p + n);
      auto other = newRecord();
      a = zvrt_rtmp_decode_payload(static_cast<uint8_t>(zvrt_record_type_id(fresh.get())), payload.data(),
                                   payload.size(), reused.get());
      b = zvrt_rtmp_decode_payload(static_cast<uint8_t>(zvrt_record_type_id(fresh.get())), payload.data(),
                                   payload.size(), other.get());
      ASSERT_EQ(b, a) << i;
      EXPECT_EQ(dump(other.get()), dump(reused.get())) << i;
    }
  }
  // The error of the unknown marker was reported, and later messages
  // decoded without it.
  ASSERT_EQ(ZVRT_ERROR, zvrt_rtmp_decode_payload(ZVRT_MSG_COMMAND_AMF0, hex("42").data(), 1, reused.get()));
  EXPECT_STREQ("unknown AMF0 marker", zvrt_record_error(reused.get()));
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode_payload(ZVRT_MSG_COMMAND_AMF0, hex("05").data(), 1, reused.get()));
  EXPECT_STREQ("", zvrt_record_error(reused.get()));
}
