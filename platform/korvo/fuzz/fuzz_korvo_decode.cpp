// Feeds arbitrary bytes to the RTMP receive path: framing with chunk size
// changes as a channel applies them, then the same bytes as command bodies.
#include "Korvo/Korvo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Walks a value as the price decoders do, following references: the tree
// must stay within the decoder's limits of depth and size.
void walk(const zvrt_value *v, int depth, size_t &visited) {
  if (depth > ZVRT_MAX_DEPTH + 1 || ++visited > ZVRT_MAX_VALUES)
    std::abort();
  size_t length;
  (void)zvrt_value_bytes(v, &length);
  for (size_t i = 0; i < rtmp_obj_get_field_count(v); ++i) {
    (void)rtmp_obj_get_field_name(v, i);
    walk(rtmp_obj_get_field(v, i), depth + 1, visited);
  }
}

void walkRecord(const zvrt_record *rec) {
  size_t visited = 0;
  for (size_t i = 0; i < zvrt_record_item_count(rec); ++i)
    walk(zvrt_record_item(rec, i), 0, visited);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zvrt_chunk_table *table = zvrt_rtmp_init(128, nullptr);
  zvrt_record *rec = zvrt_rtmp_create_request();
  size_t pos = 0;
  while (pos < size) {
    zvrt_header_info info;
    if (zvrt_rtmp_get_header_info(data + pos, size - pos, table, &info) != ZVRT_OK)
      break;
    size_t used = 0;
    if (zvrt_rtmp_decode(data + pos, size - pos, table, rec, &used) != ZVRT_OK || used != info.totalSize)
      break;
    pos += used;
    if (zvrt_record_type_id(rec) == ZVRT_MSG_SET_CHUNK_SIZE)
      zvrt_rtmp_change_chunk_size(table, zvrt_record_chunk_size(rec));
    walkRecord(rec);
  }
  if (zvrt_rtmp_decode_payload(ZVRT_MSG_COMMAND_AMF0, data, size, rec) == ZVRT_OK)
    walkRecord(rec);
  if (zvrt_rtmp_decode_payload(ZVRT_MSG_COMMAND_AMF3, data, size, rec) == ZVRT_OK)
    walkRecord(rec);
  zvrt_rtmp_release_request(rec);
  zvrt_rtmp_free(table);
  return 0;
}
