// The encoder checked by the decoder on arbitrary messages: the input says
// the chunk size, chunk stream and timestamp and then lists body items
// (strings, numbers, nulls, booleans, AMF3 byte arrays, objects); they are
// encoded by an encoder used for every input and by a new one, which must
// give the same bytes, and decoded again, which must give the same values.
#include "Korvo/Korvo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Any false expectation aborts, which the fuzzing engine reports as a crash for this input.
void check(bool ok) {
  if (!ok)
    std::abort();
}

// Reads the input front to back; once it runs out, byte() yields 0 and bytes() yields empty
// strings, so a short input still gives every field a value.
class Input {
public:
  Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint32_t byte() { return p_ == end_ ? 0 : *p_++; }
  uint32_t u16() { return byte() << 8 | byte(); }
  // Up to `n` bytes as they come.
  std::string bytes(size_t n) {
    // Clamps the request to what is left: with 5 bytes left, bytes(300) returns those 5 and leaves
    // the input empty.
    n = n < static_cast<size_t>(end_ - p_) ? n : static_cast<size_t>(end_ - p_);
    std::string out(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return out;
  }

private:
  const uint8_t *p_;
  const uint8_t *end_;
};

// One body item to encode; `number` holds the double, the integer for NUMBER, or 0/1 for BOOLEAN.
struct Item {
  int kind; // ZVRT_KIND_STRING, _DOUBLE, _NUMBER, _NULL, _BOOLEAN, _BYTE_ARRAY, _OBJECT
  std::string text;
  double number = 0;
  std::vector<std::pair<std::string, std::string>> members; // objects: name and text
};

// Encodes the items; ZVRT_OK with the message in `enc`, or the failure.
int encode(zvrt_encoder &enc, uint32_t chunkSize, uint32_t csid, uint32_t timestamp,
           const std::vector<Item> &items) {
  // Every message gets a 12-byte (type 0) header, command type 20 and stream id 7, which the
  // decode check later compares.
  if (zvrt_rtmp_encode_start(&enc, chunkSize, timestamp) != ZVRT_OK ||
      zvrt_rtmp_encode_header(12, csid, ZVRT_MSG_COMMAND_AMF0, 7, &enc) != ZVRT_OK)
    return ZVRT_ERROR;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item &it = items[i];
    // Only the final item carries ZVRT_LAST, which completes and chunks the message; earlier
    // strings, numbers and nulls may be written in place by zvrt_rtmp_encode_body.
    const int flag = i + 1 == items.size() ? ZVRT_LAST : ZVRT_MORE;
    int st = ZVRT_OK;
    switch (it.kind) {
    case ZVRT_KIND_NUMBER: {
      // The same int32 truncation is applied in decodesTo, so both sides agree on the value.
      const int32_t v = static_cast<int32_t>(it.number);
      st = zvrt_rtmp_encode_body(it.kind, &v, 0, flag, &enc);
      break;
    }
    case ZVRT_KIND_BOOLEAN: {
      const int32_t v = it.number != 0;
      st = zvrt_rtmp_encode_body(it.kind, &v, 0, flag, &enc);
      break;
    }
    case ZVRT_KIND_DOUBLE:
      st = zvrt_rtmp_encode_body(it.kind, &it.number, 0, flag, &enc);
      break;
    case ZVRT_KIND_BYTE_ARRAY:
      // The switch marker goes first, always with ZVRT_MORE, so that the byte array that follows
      // is written as an AMF3 value.
      st = zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, &enc);
      if (st == ZVRT_OK)
        st = zvrt_rtmp_encode_body(it.kind, it.text.data(), it.text.size(), flag, &enc);
      break;
    case ZVRT_KIND_OBJECT: {
      zvrt_objcntr obj;
      zvrt_init_objcntr(&obj);
      // Each pair is a name item and a string item; zvrt_rtmp_encode_obj reports each item's
      // length in `n`, and the append then moves that many bytes into the container.
      for (const auto &m : it.members) {
        size_t n = 0;
        zvrt_rtmp_encode_obj(ZVRT_KIND_PROPERTY, m.first.data(), m.first.size(), &n, &obj);
        zvrt_append_to_objcntr(n, &obj);
        zvrt_rtmp_encode_obj(ZVRT_KIND_STRING, m.second.data(), m.second.size(), &n, &obj);
        zvrt_append_to_objcntr(n, &obj);
      }
      st = zvrt_rtmp_encode_body(it.kind, &obj, 0, flag, &enc);
      break;
    }
    default:
      // Reached by STRING and NULL; a null item passes its empty text.
      st = zvrt_rtmp_encode_body(it.kind, it.text.data(), it.text.size(), flag, &enc);
    }
    if (st != ZVRT_OK)
      return st;
  }
  return ZVRT_OK;
}

bool sameText(const zvrt_value *v, const std::string &text) {
  size_t n = 0;
  const uint8_t *p = zvrt_value_bytes(v, &n);
  // The n == 0 test keeps memcmp from being given the value's pointer when there are no bytes.
  return n == text.size() && (n == 0 || std::memcmp(p, text.data(), n) == 0);
}

bool decodesTo(const zvrt_value *v, const Item &it) {
  switch (it.kind) {
  case ZVRT_KIND_STRING:
    return zvrt_rtmp_encoded_message_type_get(v) == ZVRT_TYPE_STRING && sameText(v, it.text);
  case ZVRT_KIND_BYTE_ARRAY:
    return zvrt_rtmp_encoded_message_type_get(v) == ZVRT_TYPE_BYTES && sameText(v, it.text);
  case ZVRT_KIND_NUMBER:
    // Only the value is compared here, not the decoded type.
    return rtmp_encoded_message_get_double(v) == static_cast<int32_t>(it.number);
  case ZVRT_KIND_DOUBLE: {
    const double d = rtmp_encoded_message_get_double(v);
    // Bit patterns are compared, so NaN payloads and -0 must survive the round trip exactly.
    return zvrt_rtmp_encoded_message_type_get(v) == ZVRT_TYPE_NUMBER &&
           std::memcmp(&d, &it.number, sizeof d) == 0;
  }
  case ZVRT_KIND_BOOLEAN:
    return zvrt_rtmp_encoded_message_type_get(v) == ZVRT_TYPE_BOOLEAN &&
           zvrt_value_bool(v) == (it.number != 0);
  case ZVRT_KIND_NULL:
    return zvrt_rtmp_encoded_message_type_get(v) == ZVRT_TYPE_NULL;
  case ZVRT_KIND_OBJECT:
    if (zvrt_rtmp_encoded_message_type_get(v) != ZVRT_TYPE_OBJECT ||
        rtmp_obj_get_field_count(v) != it.members.size())
      return false;
    for (size_t i = 0; i < it.members.size(); ++i)
      if (rtmp_obj_get_field_name(v, i) != it.members[i].first ||
          !sameText(rtmp_obj_get_field(v, i), it.members[i].second))
        return false;
    return true;
  default:
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Static, so it carries its storage from one input to the next; comparing it with a new encoder
  // shows that leftover state never changes the output.
  static zvrt_encoder reused;
  Input in(data, size);
  // chunkSize is 1..65536, and csid 2..65599 (2 plus 0..65597), the full range of chunk stream ids
  // the encoder accepts.
  const uint32_t chunkSize = 1 + in.u16();
  const uint32_t csid = 2 + in.u16() % 65598;
  // An odd first byte gives 0xFFFFFF00..0xFFFFFFFF, past 24 bits, so the extended timestamp is
  // exercised; otherwise 0..65535.
  const uint32_t timestamp = in.byte() & 1 ? 0xFFFFFF00u + in.byte() : in.u16();
  std::vector<Item> items;
  while (!in.empty() && items.size() < 64) {
    Item it;
    const uint32_t what = in.byte();
    // Bit 7 selects a two-byte length; what % 7 then picks the kind.
    const size_t length = what & 0x80 ? in.u16() : in.byte();
    switch (what % 7) {
    case 0:
      it.kind = ZVRT_KIND_STRING;
      it.text = in.bytes(length);
      break;
    case 1: {
      it.kind = ZVRT_KIND_DOUBLE;
      // A short input is zero-padded to the 8 bytes of a double.
      std::string b = in.bytes(8);
      b.resize(8, '\0');
      std::memcpy(&it.number, b.data(), 8);
      break;
    }
    case 2:
      it.kind = ZVRT_KIND_NUMBER;
      // Spreads lengths over negative and positive values: length 0 gives -1000000, length 1 gives
      // -934463.
      it.number = static_cast<int32_t>(length * 65537u - 1000000);
      break;
    case 3:
      it.kind = ZVRT_KIND_NULL;
      break;
    case 4:
      it.kind = ZVRT_KIND_BOOLEAN;
      it.number = length & 1;
      break;
    case 5:
      it.kind = ZVRT_KIND_BYTE_ARRAY;
      it.text = in.bytes(length);
      break;
    default:
      it.kind = ZVRT_KIND_OBJECT;
      // 0..4 members, each with a 1..8-byte name; a name is empty only when the input has run out,
      // and "k" replaces it.
      for (size_t m = 0; m < length % 5; ++m) {
        std::string name = in.bytes(1 + in.byte() % 8);
        it.members.emplace_back(name.empty() ? "k" : name, in.bytes(in.byte()));
      }
    }
    items.push_back(std::move(it));
  }
  if (items.empty())
    return 0;

  zvrt_encoder fresh;
  const int a = encode(reused, chunkSize, csid, timestamp, items);
  const int b = encode(fresh, chunkSize, csid, timestamp, items);
  check(a == b);
  // On failure, the accessors must report no message, since they return data only in the finished
  // state.
  if (a != ZVRT_OK) {
    check(zvrt_rtmp_encoded_message_get(&reused) == nullptr &&
          zvrt_rtmp_encoded_message_length_get(&reused) == 0);
    return 0;
  }
  const size_t length = zvrt_rtmp_encoded_message_length_get(&reused);
  check(length == zvrt_rtmp_encoded_message_length_get(&fresh) &&
        std::memcmp(zvrt_rtmp_encoded_message_get(&reused), zvrt_rtmp_encoded_message_get(&fresh), length) ==
            0);

  // The decoder uses the encoder's chunk size, so it splits continuation chunks where the encoder
  // put them.
  zvrt_chunk_table *table = zvrt_rtmp_init(chunkSize, nullptr);
  zvrt_record *rec = zvrt_rtmp_create_request();
  size_t used = 0;
  zvrt_header_info info;
  // All encoded bytes form exactly one complete message.
  check(zvrt_rtmp_get_header_info(zvrt_rtmp_encoded_message_get(&reused), length, table, &info) == ZVRT_OK &&
        info.totalSize == length);
  check(zvrt_rtmp_decode(zvrt_rtmp_encoded_message_get(&reused), length, table, rec, &used) == ZVRT_OK &&
        used == length);
  // The item count must equal items.size(), so the switch marker written before a byte array must
  // not be decoded as a separate item.
  check(zvrt_record_chunk_stream(rec) == csid && zvrt_record_timestamp(rec) == timestamp &&
        zvrt_record_stream_id(rec) == 7 && zvrt_record_item_count(rec) == items.size());
  for (size_t i = 0; i < items.size(); ++i)
    check(decodesTo(zvrt_record_item(rec, i), items[i]));
  zvrt_rtmp_release_request(rec);
  zvrt_rtmp_free(table);
  // Only the new encoder releases its heap storage; the static one keeps it for the next input.
  zvrt_rtmp_encode_finish(&fresh);
  return 0;
}
