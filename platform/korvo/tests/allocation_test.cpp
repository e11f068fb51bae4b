// Records, tables and encoders that are used again keep their storage: once
// they have met a connection's messages, decoding and encoding allocate
// nothing. Counted by replacing operator new in this program, which the
// codec's storage goes through.
#include "KorvoTestSupport.h"

#include "Korvo/Korvo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {
unsigned long g_allocations = 0;
// Bytes allocated and not yet freed, as the allocator counts them.
long long g_liveBytes = 0;

void *counted(void *p) {
  if (p) {
    ++g_allocations;
    g_liveBytes += static_cast<long long>(malloc_usable_size(p));
  }
  return p;
}
void release(void *p) {
  if (p)
    g_liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
} // namespace

void *operator new(size_t n) {
  if (void *p = counted(std::malloc(n ? n : 1)))
    return p;
  throw std::bad_alloc();
}
void *operator new[](size_t n) {
  return operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return counted(std::malloc(n ? n : 1));
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept {
  return operator new(n, t);
}
// Kept out of line: inlined, free() next to the operator new at the call
// site reads to the compiler as a mismatched pair.
[[gnu::noinline]] void operator delete(void *p) noexcept {
  release(p);
}
[[gnu::noinline]] void operator delete[](void *p) noexcept {
  release(p);
}
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept {
  release(p);
}
[[gnu::noinline]] void operator delete[](void *p, size_t) noexcept {
  release(p);
}
[[gnu::noinline]] void operator delete(void *p, const std::nothrow_t &) noexcept {
  release(p);
}
[[gnu::noinline]] void operator delete[](void *p, const std::nothrow_t &) noexcept {
  release(p);
}

using namespace korvo_test;

namespace {

// Calls and replies as a trade or price server sends them, some longer
// than a chunk, some with objects, AMF3 values and control messages among
// them.
std::vector<Bytes> serverMessages() {
  std::vector<Bytes> out;
  for (int i = 0; i < 16; ++i) {
    std::string text(static_cast<size_t>(40 + i * 23), static_cast<char>('a' + i));
    Bytes body = cat({hex("02 0007 6f6e5072696365 00 3ff0000000000000 05"),
                      {0x02, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())},
                      Bytes(text.begin(), text.end())});
    out.push_back(message(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, body));
    out.push_back(
        message(12, 3, ZVRT_MSG_COMMAND_AMF0, 0,
                hex("02 0008 6f6e537461747573 00 0000000000000000 05"
                    "03 0005 6c6576656c 02 0006 737461747573 0004 636f6465 02 0003 616263 000009")));
    out.push_back(message(12, 4, ZVRT_MSG_COMMAND_AMF0, 0,
                          hex("02 0006 726571646173 00 0000000000000000 05 11 0c 0b b5 01 02 03 04")));
    out.push_back(message(12, 2, ZVRT_MSG_ACK, 0, hex("00001000")));
  }
  return out;
}

} // namespace

TEST(KorvoAllocations, AReusedRecordAndTableDecodeWithoutAllocating) {
  const auto messages = serverMessages();
  auto table = newTable();
  auto rec = newRecord();
  for (int pass = 0; pass < 2; ++pass) {
    const unsigned long before = g_allocations;
    for (const auto &m : messages) {
      size_t used = 0;
      ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(m.data(), m.size(), table.get(), rec.get(), &used))
          << zvrt_record_error(rec.get());
      ASSERT_EQ(m.size(), used);
    }
    if (pass == 1) {
      EXPECT_EQ(0u, g_allocations - before);
    }
  }
  // A new record allocates itself and nothing more for such messages.
  const unsigned long before = g_allocations;
  zvrt_record *fresh = zvrt_rtmp_create_request();
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(messages[1].data(), messages[1].size(), table.get(), fresh));
  EXPECT_EQ(1u, g_allocations - before);
  zvrt_rtmp_release_request(fresh);
}

TEST(KorvoAllocations, CallsAreEncodedWithoutAllocating) {
  const std::string argument = "Subscribe;system_id=ZVRT;sub_system_id=1;session_id=S-1234;user_id=S-1234;";
  const int32_t one = 1;
  auto encodeCall = [&](zvrt_encoder &enc) {
    zvrt_rtmp_encode_start(&enc);
    zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "PriceRequest", 12, ZVRT_MORE, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc);
    return zvrt_rtmp_encode_body(ZVRT_KIND_STRING, argument.data(), argument.size(), ZVRT_LAST, &enc);
  };
  unsigned long before = g_allocations;
  {
    zvrt_encoder fresh; // a small call fits the encoder itself
    ASSERT_EQ(ZVRT_OK, encodeCall(fresh));
    zvrt_rtmp_encode_finish(&fresh);
  }
  EXPECT_EQ(0u, g_allocations - before);

  zvrt_encoder reused;
  const std::string big(2000, 'x'); // once a long message, on the heap
  zvrt_rtmp_encode_start(&reused);
  zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_DATA_AMF0, 0, &reused);
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_STRING, big.data(), big.size(), ZVRT_LAST, &reused));
  before = g_allocations;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(ZVRT_OK, encodeCall(reused));
    zvrt_rtmp_encode_start(&reused);
    zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_DATA_AMF0, 0, &reused);
    ASSERT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_STRING, big.data(), big.size(), ZVRT_LAST, &reused));
  }
  EXPECT_EQ(0u, g_allocations - before);
  zvrt_rtmp_encode_finish(&reused);
}

// What zvrt_record_storage reports is what the record's decodes really left
// on the heap (the allocator may round each block up a little), and a byte
// budget bounds it.
TEST(KorvoAllocations, RecordStorageIsWhatTheRecordHoldsOnTheHeap) {
  const auto messages = serverMessages();
  Bytes nulls(60000, 0x05);
  nulls[0] = 0x0a; // a strict array of 59,995 nulls
  nulls[1] = nulls[2] = 0;
  nulls[3] = 59995 >> 8;
  nulls[4] = 59995 & 0xFF;
  struct Case {
    const char *name;
    Bytes body;
    uint8_t typeId;
    size_t valueBytes;
    uint32_t perByte;
  } cases[] = {
      {"a reply with objects", {}, ZVRT_MSG_COMMAND_AMF0, 0, 0},
      {"an array of nulls without a budget", nulls, ZVRT_MSG_DATA_AMF0, 0, 0},
      {"an array of nulls over a budget", nulls, ZVRT_MSG_DATA_AMF0, 16384, 1},
  };
  cases[0].body = Bytes(messages[1].begin() + 12, messages[1].end());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = newRecord();
    zvrt_decode_limits limits;
    limits.valueBytes = c.valueBytes;
    limits.valueBytesPerByte = c.perByte;
    ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
    const long long before = g_liveBytes;
    const unsigned long allocations = g_allocations;
    const int st = zvrt_rtmp_decode_payload(c.typeId, c.body.data(), c.body.size(), rec.get());
    EXPECT_EQ(c.valueBytes ? ZVRT_ERROR : ZVRT_OK, st) << zvrt_record_error(rec.get());
    const long long grown = g_liveBytes - before;
    const long long storage = static_cast<long long>(zvrt_record_storage(rec.get()));
    EXPECT_LE(storage, grown);
    EXPECT_LE(grown, storage + 32 * static_cast<long long>(g_allocations - allocations));
    if (c.valueBytes) {
      EXPECT_LE(storage, static_cast<long long>(c.body.size() + c.valueBytes + c.body.size() * c.perByte));
    }
  }
}
