// Decoding within limits checked against decoding without them, on
// arbitrary bodies: the first four input bytes choose the value count and
// the byte budget, the rest is a command or data body. A record with limits
// never holds more than the budget for its values, refuses exactly when the
// values pass a limit (any other failure is the same failure without
// limits), and what it decodes is what a record without limits decodes.
// The limited record is used again for a second, shorter body, so storage
// left by the first must be given back when the second's budget is lower,
// and a message is refused only when it does not fit the budget from
// scratch.
#include "Korvo/Korvo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

// Counts the values of a tree as a walk that follows references sees them,
// up to `cap`.
size_t countValues(const zvrt_value *v, size_t cap, size_t count = 0) {
  if (++count > cap)
    return count;
  for (size_t i = 0; i < rtmp_obj_get_field_count(v) && count <= cap; ++i)
    count = countValues(rtmp_obj_get_field(v, i), cap, count);
  return count;
}

// The two values are the same as far as a walk that follows references sees
// them (within a budget of visits).
bool same(const zvrt_value *a, const zvrt_value *b, size_t &budget) {
  if (budget == 0)
    return true;
  --budget;
  size_t na = 0, nb = 0;
  const uint8_t *pa = zvrt_value_bytes(a, &na);
  const uint8_t *pb = zvrt_value_bytes(b, &nb);
  const double da = rtmp_encoded_message_get_double(a), db = rtmp_encoded_message_get_double(b);
  if (zvrt_rtmp_encoded_message_type_get(a) != zvrt_rtmp_encoded_message_type_get(b) || na != nb ||
      (na && std::memcmp(pa, pb, na) != 0) || std::memcmp(&da, &db, sizeof da) != 0 ||
      rtmp_obj_get_field_count(a) != rtmp_obj_get_field_count(b))
    return false;
  for (size_t i = 0; i < rtmp_obj_get_field_count(a); ++i)
    if (rtmp_obj_get_field_name(a, i) != rtmp_obj_get_field_name(b, i) ||
        !same(rtmp_obj_get_field(a, i), rtmp_obj_get_field(b, i), budget))
      return false;
  return true;
}

// The heap storage of a fresh record's payload copy of `length` bytes.
size_t payloadStorage(size_t length) {
  return length <= 384 ? 0 : (length > 768 ? length : 768);
}

void compare(uint8_t typeId, const uint8_t *body, size_t length, const zvrt_decode_limits &limits,
             zvrt_record *limited) {
  zvrt_record *plain = zvrt_rtmp_create_request();
  zvrt_record *fresh = zvrt_rtmp_create_request();
  check(zvrt_record_set_limits(fresh, &limits) == ZVRT_OK);
  const int stPlain = zvrt_rtmp_decode_payload(typeId, body, length, plain);
  const int stFresh = zvrt_rtmp_decode_payload(typeId, body, length, fresh);
  const int stLimited = zvrt_rtmp_decode_payload(typeId, body, length, limited);
  // A reused record refuses only what a fresh one refuses.
  if (stLimited != ZVRT_OK)
    check(stFresh == stLimited && zvrt_record_over_limits(limited) == zvrt_record_over_limits(fresh));
  size_t valueBytes = 0;
  zvrt_record_storage(limited, &valueBytes);
  if (limits.valueBytes || limits.valueBytesPerByte)
    check(valueBytes <= limits.valueBytes + length * limits.valueBytesPerByte);

  const bool bounded = limits.valueBytes || limits.valueBytesPerByte;
  const size_t budget = limits.valueBytes + length * limits.valueBytesPerByte;
  if (bounded)
    check(zvrt_record_storage(fresh) <= payloadStorage(length) + budget);

  if (stFresh == ZVRT_OK) {
    // What fits the limits decodes as without them.
    check(stPlain == ZVRT_OK);
    check(zvrt_record_item_count(fresh) == zvrt_record_item_count(plain));
    check(zvrt_record_class_code(fresh) == zvrt_record_class_code(plain));
    size_t visits = 1 << 16;
    for (size_t i = 0; i < zvrt_record_item_count(plain); ++i)
      check(same(zvrt_record_item(plain, i), zvrt_record_item(fresh, i), visits));
  } else if (!zvrt_record_over_limits(fresh)) {
    // Not the limits: the same failure without them.
    check(stPlain == ZVRT_ERROR);
    check(std::strcmp(zvrt_record_error(plain), zvrt_record_error(fresh)) == 0);
  } else if (stPlain == ZVRT_OK && !bounded) {
    // Only the value count can have refused it: the message has more.
    size_t total = 0;
    for (size_t i = 0; i < zvrt_record_item_count(plain) && total <= limits.maxValues; ++i)
      total += countValues(zvrt_record_item(plain, i), limits.maxValues);
    check(total > limits.maxValues);
  }
  zvrt_rtmp_release_request(fresh);
  zvrt_rtmp_release_request(plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4)
    return 0;
  zvrt_decode_limits limits;
  limits.maxValues = 1 + (uint32_t(data[0]) << 4 | data[1] >> 4); // 1..4096
  limits.valueBytes = size_t(data[1] & 0x0F) << 10;               // 0..15 KiB
  limits.valueBytesPerByte = data[2] & 0x7F;                      // 0..127
  const uint8_t typeId = (data[2] & 0x80) ? ZVRT_MSG_COMMAND_AMF3 : ZVRT_MSG_DATA_AMF0;
  const size_t split = data[3];
  data += 4;
  size -= 4;
  zvrt_record *limited = zvrt_rtmp_create_request();
  check(zvrt_record_set_limits(limited, &limits) == ZVRT_OK);
  compare(typeId, data, size, limits, limited);
  // A shorter body (the first `split` bytes) into the same record.
  if (split < size)
    compare(typeId, data, split, limits, limited);
  zvrt_rtmp_release_request(limited);
  return 0;
}
