// Limits that a caller sets on what one decode into a record may build: a
// value count (references counted as what they stand for) and a byte budget
// for the values that grows with the message's length.
#include "KorvoTestSupport.h"

#include "Korvo/Korvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace korvo_test;

namespace {

Bytes repeat(const Bytes &unit, size_t times) {
  Bytes out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i)
    out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Bodies of AMF0 data messages that are cheap on the wire and costly as
// values, each about `bytes` long.
Bytes nullsOnly(size_t bytes) {
  return Bytes(bytes, 0x05);
}
Bytes arrayOfNulls(size_t bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes - 5);
  return cat({hex("0a"), u32(n), nullsOnly(n)});
}
// Strict arrays of one element nested to 60 levels, over and over.
Bytes nested(size_t bytes) {
  Bytes one = cat({repeat(hex("0a 00000001"), 60), hex("05")});
  return repeat(one, bytes / one.size());
}
// An AMF3 29-bit unsigned integer.
Bytes u29(uint32_t v) {
  if (v < 0x80)
    return {static_cast<uint8_t>(v)};
  if (v < 0x4000)
    return {static_cast<uint8_t>(0x80 | v >> 7), static_cast<uint8_t>(v & 0x7F)};
  return {static_cast<uint8_t>(0x80 | v >> 14), static_cast<uint8_t>(0x80 | (v >> 7 & 0x7F)),
          static_cast<uint8_t>(v & 0x7F)};
}
// An object of 100 members, then a strict array of references to it (three
// bytes each).
Bytes references(size_t bytes) {
  Bytes object = cat({hex("03"), repeat(hex("0000 05"), 100), hex("000009")});
  const uint32_t n = static_cast<uint32_t>((bytes - object.size() - 5) / 3);
  return cat({object, hex("0a"), u32(n), repeat(hex("07 0000"), n)});
}
// An AMF3 array: a long string, then elements that refer to it (two bytes
// each).
Bytes stringReferences(size_t bytes) {
  Bytes text = cat({hex("06 81ff7f"), Bytes(16383, 'x')});
  const uint32_t n = static_cast<uint32_t>((bytes - text.size() - 6) / 2);
  return cat({hex("11 09"), u29((n + 1) << 1 | 1), hex("01"), text, repeat(hex("06 00"), n)});
}

struct Shape {
  const char *name;
  Bytes (*make)(size_t);
};
const Shape kShapes[] = {{"nulls only", nullsOnly},
                         {"array of nulls", arrayOfNulls},
                         {"nested arrays", nested},
                         {"references to one object", references},
                         {"references to one string", stringReferences}};

int decodeData(zvrt_record *rec, const Bytes &body) {
  return zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, body.data(), body.size(), rec);
}

// The heap storage of a record that holds only its values: the payload
// copy's storage is what zvrt_record_storage counts beyond them.
size_t payloadStorage(size_t length, size_t inlineBytes = 384) {
  return length <= inlineBytes ? 0 : std::max<size_t>(length, 2 * inlineBytes);
}

} // namespace

// Without limits a record decodes what it always did, however costly.
TEST(KorvoDecodeLimits, RecordsWithoutLimitsDecodeCostlyMessages) {
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(s.name);
    auto rec = newRecord();
    Bytes body = s.make(60000);
    ASSERT_EQ(ZVRT_OK, decodeData(rec.get(), body)) << zvrt_record_error(rec.get());
    EXPECT_FALSE(zvrt_record_over_limits(rec.get()));
    EXPECT_GT(zvrt_record_storage(rec.get()), body.size()) << "the values cost more than the bytes";
  }
}

// Each costly shape of 60,000 bytes passes a budget of 16 KiB plus one byte
// per byte: it is refused as over the limits, and the record holds no more
// than the budget for its values when it is.
TEST(KorvoDecodeLimits, CostlyMessagesAreRefusedWithinTheByteBudget) {
  zvrt_decode_limits limits;
  limits.valueBytes = 16 * 1024;
  limits.valueBytesPerByte = 1;
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(s.name);
    auto rec = newRecord();
    ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
    Bytes body = s.make(60000);
    EXPECT_EQ(ZVRT_ERROR, decodeData(rec.get(), body));
    EXPECT_TRUE(zvrt_record_over_limits(rec.get()));
    EXPECT_STREQ("the message's values pass the record's byte budget", zvrt_record_error(rec.get()));
    const size_t budget = limits.valueBytes + body.size() * limits.valueBytesPerByte;
    EXPECT_LE(zvrt_record_storage(rec.get()), payloadStorage(body.size()) + budget);
  }
}

// The value count: exactly the limit is decoded, one more is refused, and a
// reference counts as what it stands for.
TEST(KorvoDecodeLimits, ValueCountIncludesContainersAndExpandedReferences) {
  struct Case {
    const char *name;
    Bytes body;
    uint32_t values; // as a walk that follows references counts them
  } cases[] = {
      {"ten nulls", nullsOnly(10), 10},
      {"array of three nulls", hex("0a 00000003 05 05 05"), 4},
      {"object of two members and two references to it", hex("03 0001 61 05 0001 62 05 000009 07 0000 07 0000"),
       9},
      {"AMF3 array holding an array of two and a reference to it", hex("11 09 05 01 09 05 01 01 01 09 02"), 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = newRecord();
    zvrt_decode_limits limits;
    limits.maxValues = c.values;
    ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
    EXPECT_EQ(ZVRT_OK, decodeData(rec.get(), c.body)) << zvrt_record_error(rec.get());
    limits.maxValues = c.values - 1;
    ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
    EXPECT_EQ(ZVRT_ERROR, decodeData(rec.get(), c.body));
    EXPECT_TRUE(zvrt_record_over_limits(rec.get()));
    EXPECT_STREQ("references stand for too many values", zvrt_record_error(rec.get()));
  }
}

// A message that stays within the limits decodes exactly as it does without
// them; a malformed one is not reported as over the limits.
TEST(KorvoDecodeLimits, MessagesWithinTheLimitsDecodeAsWithout) {
  zvrt_decode_limits limits;
  limits.maxValues = 64;
  limits.valueBytes = 4096;
  limits.valueBytesPerByte = 1;
  const Bytes bodies[] = {
      // "_result", 1, {fmsVer: "FMS/3", capabilities: 31}, {level: "status", code: "ok"}
      cat({hex("02 0007"), Bytes{'_', 'r', 'e', 's', 'u', 'l', 't'}, hex("00 3ff0000000000000"),
           hex("03 0006 666d73566572 02 0005 464d532f33 000c 6361706162696c6974696573 00 403f000000000000 000009"),
           hex("03 0005 6c6576656c 02 0006 737461747573 0004 636f6465 02 0002 6f6b 000009")}),
      // "onPrice" and an AMF3 byte array of 40 bytes
      cat({hex("02 0007 6f6e5072696365 11 0c 51"), Bytes(40, 0x81)}),
      // nested strict arrays of strings and numbers, as price values come
      hex("0a 00000001 0a 00000003 02 0004 5a565254 02 0001 31 0a 00000002"
          " 0a 00000005 02 0001 30 00 3ff0000000000000 00 4059000000000000 02 0000 05"
          " 0a 00000005 02 0001 31 00 3ff0000000000000 00 4059000000000000 02 0000 05"),
  };
  for (const Bytes &body : bodies) {
    auto plain = newRecord();
    auto bounded = newRecord();
    ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(bounded.get(), &limits));
    ASSERT_EQ(ZVRT_OK, decodeData(plain.get(), body)) << zvrt_record_error(plain.get());
    ASSERT_EQ(ZVRT_OK, decodeData(bounded.get(), body)) << zvrt_record_error(bounded.get());
    EXPECT_EQ(dump(plain.get()), dump(bounded.get()));
    EXPECT_FALSE(zvrt_record_over_limits(bounded.get()));
  }
  auto rec = newRecord();
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  EXPECT_EQ(ZVRT_ERROR, decodeData(rec.get(), hex("02 0009 61")));
  EXPECT_FALSE(zvrt_record_over_limits(rec.get()));
}

// The budget bounds the storage at every length, and the messages that fit
// are exactly the shorter ones.
TEST(KorvoDecodeLimits, TheBudgetBoundsStorageAtEveryLength) {
  zvrt_decode_limits limits;
  limits.valueBytes = 16 * 1024;
  auto rec = newRecord();
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  size_t fitted = 0;
  bool refused = false;
  for (size_t n = 1; n < 380; ++n) { // the payload stays in the record's own area
    SCOPED_TRACE(n);
    const int st = decodeData(rec.get(), nullsOnly(n));
    EXPECT_LE(zvrt_record_storage(rec.get()), limits.valueBytes);
    if (st == ZVRT_OK) {
      EXPECT_FALSE(refused) << "a longer message fitted after a shorter one was refused";
      fitted = n;
    } else {
      EXPECT_TRUE(zvrt_record_over_limits(rec.get()));
      refused = true;
    }
  }
  EXPECT_GT(fitted, 100u);
  EXPECT_TRUE(refused) << "16 KiB should not hold the values of 379 nulls";
}

// Storage that a larger message left in a record is given back before a
// message with a smaller budget is decoded; a record used again for small
// messages keeps its storage.
TEST(KorvoDecodeLimits, StorageBeyondTheNextBudgetIsGivenBack) {
  zvrt_decode_limits limits;
  limits.valueBytes = 4096;
  limits.valueBytesPerByte = 8;
  auto rec = newRecord();
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  Bytes big = arrayOfNulls(8000);
  ASSERT_EQ(ZVRT_ERROR, decodeData(rec.get(), big)); // 8 bytes a null are not enough
  limits.valueBytesPerByte = 100;
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  ASSERT_EQ(ZVRT_OK, decodeData(rec.get(), big)) << zvrt_record_error(rec.get());
  const size_t large = zvrt_record_storage(rec.get());
  ASSERT_GT(large, 8000u * 8);
  Bytes small = arrayOfNulls(40);
  ASSERT_EQ(ZVRT_OK, decodeData(rec.get(), small)) << zvrt_record_error(rec.get());
  const size_t after = zvrt_record_storage(rec.get());
  EXPECT_LE(after, payloadStorage(big.size()) + limits.valueBytes + small.size() * limits.valueBytesPerByte);
  ASSERT_EQ(ZVRT_OK, decodeData(rec.get(), small));
  EXPECT_EQ(after, zvrt_record_storage(rec.get()));
}

// Framed messages obey the limits as well, and the limits stay with the
// record from one decode to the next.
TEST(KorvoDecodeLimits, FramedDecodesObeyTheRecordsLimits) {
  auto table = newTable();
  auto rec = newRecord();
  zvrt_decode_limits limits;
  limits.maxValues = 100;
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  Bytes ok = message(12, 3, ZVRT_MSG_DATA_AMF0, 1, nullsOnly(100));
  Bytes again = message(1, 3, ZVRT_MSG_DATA_AMF0, 1, nullsOnly(100)); // the same message once more
  size_t consumed = 0;
  ASSERT_EQ(ZVRT_OK, zvrt_rtmp_decode(ok.data(), ok.size(), table.get(), rec.get(), &consumed));
  EXPECT_EQ(100u, zvrt_record_item_count(rec.get()));
  limits.maxValues = 99;
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  EXPECT_EQ(ZVRT_ERROR, zvrt_rtmp_decode(again.data(), again.size(), table.get(), rec.get(), &consumed));
  EXPECT_TRUE(zvrt_record_over_limits(rec.get()));
}

TEST(KorvoDecodeLimits, SettingLimits) {
  auto rec = newRecord();
  zvrt_decode_limits limits;
  EXPECT_EQ(ZVRT_ERROR, zvrt_record_set_limits(nullptr, &limits));
  limits.maxValues = 0;
  EXPECT_EQ(ZVRT_ERROR, zvrt_record_set_limits(rec.get(), &limits));
  limits.maxValues = ZVRT_MAX_VALUES + 1;
  EXPECT_EQ(ZVRT_ERROR, zvrt_record_set_limits(rec.get(), &limits));
  limits.maxValues = 5;
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), &limits));
  EXPECT_EQ(ZVRT_ERROR, decodeData(rec.get(), nullsOnly(6)));
  // Null restores the defaults.
  ASSERT_EQ(ZVRT_OK, zvrt_record_set_limits(rec.get(), nullptr));
  EXPECT_EQ(ZVRT_OK, decodeData(rec.get(), nullsOnly(6)));
  EXPECT_FALSE(zvrt_record_over_limits(nullptr));
  EXPECT_EQ(0u, zvrt_record_storage(nullptr));
}
