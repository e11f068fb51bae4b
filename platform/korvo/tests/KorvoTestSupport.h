/*
 * Gives tests a compact way to build input bytes and to compare a whole decode against one string.
 * Bytes come from hex text, joined runs, or a payload chunked into a full message by the encoder.
 * Tables and records are held by unique_ptr handles whose deleters call the codec's own free
 * functions. A decoded record renders as a header line, then one line per item and one per field.
 */
#pragma once

// Helpers of the Korvo tests: bytes written as hex, messages chunked by the
// encoder, owning handles of tables and records, and a text form of a
// decoded record for comparisons.

#include "Korvo/Korvo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace korvo_test {

using Bytes = std::vector<uint8_t>;

// Reads hex digits in pairs and skips every other character, so spaces may separate bytes; a last
// unpaired digit is dropped, e.g. "0a 1" gives {0x0a}.
inline Bytes hex(const char *text) {
  Bytes out;
  int nibble = -1;
  for (const char *p = text; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9')
      v = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      v = *p - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit of a pair is the high nibble: "3f" gives 3 << 4 | 15 = 0x3f.
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the encoder's bytes into a vector the caller owns.
inline Bytes encoded(const zvrt_encoder &enc) {
  const uint8_t *p = zvrt_rtmp_encoded_message_get(&enc);
  return Bytes(p, p + zvrt_rtmp_encoded_message_length_get(&enc));
}

struct TableDeleter {
  void operator()(zvrt_chunk_table *t) const { zvrt_rtmp_free(t); }
};
struct RecordDeleter {
  void operator()(zvrt_record *r) const { zvrt_rtmp_release_request(r); }
};
using Table = std::unique_ptr<zvrt_chunk_table, TableDeleter>;
using Record = std::unique_ptr<zvrt_record, RecordDeleter>;

inline Table newTable(uint32_t chunkSize = 128) {
  return Table(zvrt_rtmp_init(chunkSize, nullptr));
}
inline Record newRecord() {
  return Record(zvrt_rtmp_create_request());
}

// A message of `type` with the given payload, chunked by the encoder.
inline Bytes message(int headerSize, uint32_t csid, uint8_t type, uint32_t msid, const Bytes &payload,
                     uint32_t chunkSize = 128, uint32_t timestamp = 0) {
  zvrt_encoder enc;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_start(&enc, chunkSize, timestamp));
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_header(headerSize, csid, type, msid, &enc));
  EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_body(ZVRT_KIND_RAW, payload.data(), payload.size(), ZVRT_LAST, &enc));
  // Taken while the encoder still holds the message, before zvrt_rtmp_encode_finish ends it.
  Bytes out = encoded(enc);
  zvrt_rtmp_encode_finish(&enc);
  return out;
}

inline Bytes payloadOf(const zvrt_record *r) {
  size_t len;
  const uint8_t *p = zvrt_record_payload(r, &len);
  return Bytes(p, p + len);
}

// A value as text: its type and contents, members with their names.
inline std::string dump(const zvrt_value *v) {
  std::string out = std::to_string(zvrt_rtmp_encoded_message_type_get(v)) + ":";
  size_t n = 0;
  const uint8_t *p = zvrt_value_bytes(v, &n);
  out.append(reinterpret_cast<const char *>(p), n);
  char number[64];
  // The number and the boolean are always printed, e.g. "/1/0" for a number 1 whose boolean is
  // false.
  std::snprintf(number, sizeof number, "/%g/%d", rtmp_encoded_message_get_double(v),
                zvrt_value_bool(v) ? 1 : 0);
  out += number;
  // Members appear only when there are some, each as name=value followed by a comma, nesting
  // braces for containers within containers.
  if (size_t count = rtmp_obj_get_field_count(v)) {
    out += "{";
    for (size_t i = 0; i < count; ++i)
      out += rtmp_obj_get_field_name(v, i) + "=" + dump(rtmp_obj_get_field(v, i)) + ",";
    out += "}";
  }
  return out;
}

// A decoded record as text: header fields, classification, every value and
// which of them are fields.
inline std::string dump(const zvrt_record *r) {
  // The payload shows only as its length, so two records with different payload bytes of the same
  // size print alike here.
  std::string out =
      "type " + std::to_string(zvrt_record_type_id(r)) + " stream " +
      std::to_string(zvrt_record_stream_id(r)) + " time " + std::to_string(zvrt_record_timestamp(r)) +
      " csid " + std::to_string(zvrt_record_chunk_stream(r)) + " class " +
      std::to_string(zvrt_record_class_code(r)) + " control " + std::to_string(zvrt_record_control_value(r)) +
      " payload " + std::to_string(payloadOf(r).size()) + " name " + zvrt_record_command_name(r) + "\n";
  for (size_t i = 0; i < zvrt_record_item_count(r); ++i)
    out += "item " + dump(zvrt_record_item(r, i)) + "\n";
  for (size_t i = 0; i < zvrt_record_field_count(r); ++i)
    out += "field " + dump(zvrt_record_field(r, i)) + "\n";
  return out;
}

} // namespace korvo_test
