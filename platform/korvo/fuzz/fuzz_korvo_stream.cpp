// The receive path checked against itself on arbitrary bytes: the one-pass
// decoder with a reused record against a fresh record given exactly the
// bytes of one message, a prefix one byte short of a message against the
// table it must leave alone, and the sizer fed the bytes piece by piece
// against a look at all of them. The first input byte sets the piece size.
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

// The two values are the same as far as a walk that follows references
// sees them (within a budget of visits).
bool same(const zvrt_value *a, const zvrt_value *b, int depth, size_t &budget) {
  if (budget == 0 || depth > ZVRT_MAX_DEPTH + 1)
    return true;
  --budget;
  size_t na = 0, nb = 0;
  const uint8_t *pa = zvrt_value_bytes(a, &na);
  const uint8_t *pb = zvrt_value_bytes(b, &nb);
  const double da = rtmp_encoded_message_get_double(a), db = rtmp_encoded_message_get_double(b);
  if (zvrt_rtmp_encoded_message_type_get(a) != zvrt_rtmp_encoded_message_type_get(b) || na != nb ||
      (na && std::memcmp(pa, pb, na) != 0) || std::memcmp(&da, &db, sizeof da) != 0 ||
      zvrt_value_bool(a) != zvrt_value_bool(b) || rtmp_obj_get_field_count(a) != rtmp_obj_get_field_count(b))
    return false;
  for (size_t i = 0; i < rtmp_obj_get_field_count(a); ++i)
    if (rtmp_obj_get_field_name(a, i) != rtmp_obj_get_field_name(b, i) ||
        !same(rtmp_obj_get_field(a, i), rtmp_obj_get_field(b, i), depth + 1, budget))
      return false;
  return true;
}

bool sameRecord(const zvrt_record *a, const zvrt_record *b) {
  size_t na = 0, nb = 0;
  const uint8_t *pa = zvrt_record_payload(a, &na);
  const uint8_t *pb = zvrt_record_payload(b, &nb);
  if (zvrt_record_type_id(a) != zvrt_record_type_id(b) ||
      zvrt_record_stream_id(a) != zvrt_record_stream_id(b) ||
      zvrt_record_timestamp(a) != zvrt_record_timestamp(b) ||
      zvrt_record_chunk_stream(a) != zvrt_record_chunk_stream(b) ||
      zvrt_record_class_code(a) != zvrt_record_class_code(b) ||
      zvrt_record_control_value(a) != zvrt_record_control_value(b) || na != nb ||
      (na && std::memcmp(pa, pb, na) != 0) || zvrt_record_item_count(a) != zvrt_record_item_count(b) ||
      zvrt_record_field_count(a) != zvrt_record_field_count(b) ||
      std::strcmp(zvrt_record_error(a), zvrt_record_error(b)) != 0)
    return false;
  size_t budget = 100000;
  for (size_t i = 0; i < zvrt_record_item_count(a); ++i)
    if (!same(zvrt_record_item(a, i), zvrt_record_item(b, i), 0, budget))
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const size_t step = 1 + data[0] % 64;
  ++data;
  --size;
  zvrt_chunk_table *reusedTable = zvrt_rtmp_init(128, nullptr);
  zvrt_chunk_table *freshTable = zvrt_rtmp_init(128, nullptr);
  zvrt_record *reused = zvrt_rtmp_create_request();
  zvrt_sizer *sizer = zvrt_sizer_create();
  size_t pos = 0;
  for (int messages = 0; messages < 256 && pos < size; ++messages) {
    const uint8_t *bytes = data + pos;
    const size_t left = size - pos;
    zvrt_header_info info;
    const int st = zvrt_rtmp_get_header_info(bytes, left, reusedTable, &info);
    check(st == zvrt_rtmp_get_header_info(bytes, left, freshTable, nullptr));

    // Piece by piece, the sizer comes to the same answer.
    int grown = ZVRT_NEED_MORE;
    zvrt_header_info grownInfo;
    for (size_t n = step; grown == ZVRT_NEED_MORE; n += step) {
      grown = zvrt_rtmp_size_message(bytes, n < left ? n : left, reusedTable, sizer, &grownInfo);
      if (n >= left)
        break;
    }
    check(grown == st);

    if (st != ZVRT_OK) {
      check(zvrt_rtmp_decode(bytes, left, reusedTable, reused) == st);
      break;
    }
    check(grownInfo.totalSize == info.totalSize && grownInfo.chunkStream == info.chunkStream);
    check(info.totalSize > 0 && info.totalSize <= left);
    // One byte short: more is needed, and nothing changes.
    check(zvrt_rtmp_decode(bytes, info.totalSize - 1, reusedTable, reused) == ZVRT_NEED_MORE);

    size_t used = 0, freshUsed = 0;
    zvrt_record *fresh = zvrt_rtmp_create_request();
    const int a = zvrt_rtmp_decode(bytes, left, reusedTable, reused, &used);
    const int b = zvrt_rtmp_decode(bytes, info.totalSize, freshTable, fresh, &freshUsed);
    check(a == b && used == info.totalSize && freshUsed == info.totalSize);
    check(sameRecord(reused, fresh));
    zvrt_rtmp_release_request(fresh);
    if (a == ZVRT_OK && zvrt_record_type_id(reused) == ZVRT_MSG_SET_CHUNK_SIZE) {
      check(zvrt_rtmp_change_chunk_size(reusedTable, zvrt_record_chunk_size(reused)) == ZVRT_OK);
      check(zvrt_rtmp_change_chunk_size(freshTable, zvrt_record_chunk_size(reused)) == ZVRT_OK);
    }
    pos += used;
  }
  zvrt_sizer_free(sizer);
  zvrt_rtmp_release_request(reused);
  zvrt_rtmp_free(freshTable);
  zvrt_rtmp_free(reusedTable);
  return 0;
}
