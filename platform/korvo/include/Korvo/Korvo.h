#pragma once

// Korvo: an RTMP codec.
//
// Framing follows the public RTMP specification: chunk basic headers of one,
// two or three bytes, message headers of types 0-3 (11, 7, 3 or 0 bytes,
// "12, 8, 4 and 1 byte headers" counted with a one-byte basic header),
// extended timestamps (also repeated on type-3 continuation chunks), chunk
// size changes, messages split across chunks and chunk streams interleaved.
// Values are AMF0 with AMF3 values reached through the AMF0 switch marker
// (0x11), as in command messages of type 17 and 20.
//
// Receiving works on a per-connection zvrt_chunk_table:
// zvrt_rtmp_get_header_info (or a zvrt_sizer, for bytes that arrive piece by
// piece) looks at received bytes without changing the table and says how
// many of them make up the next complete message (chunks of other chunk
// streams that come before its last chunk included); zvrt_rtmp_decode
// consumes exactly those bytes in one pass, updates the table and fills a
// zvrt_record with the message and its decoded values. A record that is
// decoded into again keeps its storage: once it has held the largest message
// of a connection, decoding allocates nothing.
//
// Bad input never crashes or grows without bound: messages are limited to
// ZVRT_MAX_MESSAGE_LENGTH, partially received messages to
// ZVRT_MAX_PENDING_STREAMS chunk streams, known chunk streams to
// ZVRT_MAX_CHUNK_STREAMS, value nesting to ZVRT_MAX_DEPTH; every count read
// from the input is checked against the bytes that remain. Decoded values
// form a tree that a recursive walk can follow: AMF0 and AMF3 references
// resolve to the value met before, but a reference to a container that is
// still being read (a cycle) is refused, and so are references that would
// take the tree below ZVRT_MAX_DEPTH levels or make it stand for more than
// ZVRT_MAX_VALUES values when every reference is expanded.
//
// A caller that knows what its messages hold can bound what one decode
// builds further with zvrt_record_set_limits: fewer values, and a budget of
// heap bytes for the record's values that grows with the message's length.

#include "Korvo/Markers.h"
#include "Korvo/SmallBuffer.h"
#include "Korvo/Wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tilvan {
class Logger;
}

// The library keeps its own symbols to itself; this interface is what it
// exports.
#pragma GCC visibility push(default)

constexpr uint32_t ZVRT_MAX_MESSAGE_LENGTH = 4u * 1024 * 1024;
constexpr int ZVRT_MAX_PENDING_STREAMS = 16;
constexpr int ZVRT_MAX_CHUNK_STREAMS = 64;
constexpr int ZVRT_MAX_DEPTH = 64;
// As many values as a message without references can hold at most.
constexpr uint32_t ZVRT_MAX_VALUES = ZVRT_MAX_MESSAGE_LENGTH;
constexpr uint32_t ZVRT_DEFAULT_CHUNK_SIZE = 128;

enum zvrt_status { ZVRT_OK = 0, ZVRT_NEED_MORE = 1, ZVRT_ERROR = -1 };

// Continuation flags of encoded body items.
enum zvrt_flag { ZVRT_MORE = 2, ZVRT_LAST = 3 };

// Kinds of values given to the encoder.
enum zvrt_kind {
  ZVRT_KIND_NULL = 0,         // AMF0 null
  ZVRT_KIND_NUMBER = 1,       // data: const int32_t*, AMF0 number
  ZVRT_KIND_DOUBLE = 2,       // data: const double*, AMF0 number
  ZVRT_KIND_STRING = 3,       // data: characters, length; AMF0 string (long string above 65535 bytes)
  ZVRT_KIND_OBJECT = 5,       // data: zvrt_objcntr*; AMF0 object, or strict array for a container made as one
  ZVRT_KIND_UNDEFINED = 6,    // AMF0 undefined
  ZVRT_KIND_PROPERTY = 9,     // data: characters, length; a property name inside an object (no marker)
  ZVRT_KIND_SEPARATOR = 10,   // encodes nothing; separates the connect command's extra argument
  ZVRT_KIND_AMF3_SWITCH = 14, // AMF0 "avmplus object" marker: the next value is AMF3
  ZVRT_KIND_BOOLEAN = 15,     // data: const int32_t*, AMF0 boolean
  ZVRT_KIND_BYTE_ARRAY = 16,  // data: bytes, length; AMF3 ByteArray (after ZVRT_KIND_AMF3_SWITCH)
  ZVRT_KIND_AMF3_FORMAT = 20, // the format byte 0 that starts a command message of type 17
  ZVRT_KIND_RAW = 21,         // data: bytes, length; copied as they are (control message bodies)
};

// Types of decoded values.
enum zvrt_value_type {
  ZVRT_TYPE_NULL = 0, // null or undefined
  ZVRT_TYPE_BOOLEAN = 1,
  ZVRT_TYPE_NUMBER = 2, // AMF0 number, AMF3 integer or double
  ZVRT_TYPE_STRING = 3,
  ZVRT_TYPE_OBJECT = 5, // anonymous or typed object: named members
  ZVRT_TYPE_ARRAY = 7,  // strict or ECMA array; AMF3 array (dense elements first, then named ones)
  ZVRT_TYPE_DATE = 8,   // milliseconds since 1970 as a number
  ZVRT_TYPE_XML = 11,   // text
  ZVRT_TYPE_BYTES = 12, // AMF3 ByteArray
};

// Classification of a received message.
enum zvrt_class {
  ZVRT_CLASS_CONTROL = 9,     // protocol or user control, audio, video...: nothing for an application
  ZVRT_CLASS_EMPTY = 10,      // a command or data message without argument values
  ZVRT_CLASS_DATA = 18,       // a data message (type 15 or 18) with values
  ZVRT_CLASS_CALL = 20,       // a command (type 17 or 20) with argument values; shared object payloads
  ZVRT_CLASS_SUBSCRIBED = 22, // the "onFCSubscribe" command that answers an FCSubscribe
};

// RTMP message type ids.
enum zvrt_type_id {
  ZVRT_MSG_SET_CHUNK_SIZE = 1,
  ZVRT_MSG_ABORT = 2,
  ZVRT_MSG_ACK = 3,
  ZVRT_MSG_USER_CONTROL = 4,
  ZVRT_MSG_WINDOW_ACK_SIZE = 5,
  ZVRT_MSG_SET_PEER_BANDWIDTH = 6,
  ZVRT_MSG_AUDIO = 8,
  ZVRT_MSG_VIDEO = 9,
  ZVRT_MSG_DATA_AMF3 = 15,
  ZVRT_MSG_SHARED_OBJECT_AMF3 = 16,
  ZVRT_MSG_COMMAND_AMF3 = 17,
  ZVRT_MSG_DATA_AMF0 = 18,
  ZVRT_MSG_SHARED_OBJECT_AMF0 = 19,
  ZVRT_MSG_COMMAND_AMF0 = 20,
  ZVRT_MSG_AGGREGATE = 22,
};

// ---- encoding -------------------------------------------------------------

// A property container: the members of an object (or the elements of a
// strict array) being built, one zvrt_rtmp_encode_obj/zvrt_append_to_objcntr
// pair per property name and per value. The item encoded last waits in
// `body` past `committed` until it is appended.
struct zvrt_objcntr {
  bool strictArray = false;
  bool failed = false;
  uint32_t count = 0;   // values appended
  size_t committed = 0; // bytes of `body` that are appended items
  korvo::SmallBuffer<uint8_t, 0> body;
};

// One outgoing message. Its body items are written one after the other
// behind room for the longest chunk header; the last item puts the header
// in front of them and, for a body longer than a chunk, the continuation
// headers between its chunks, in the same buffer. Small messages stay in
// the encoder itself, and a reused encoder keeps its storage, so encoding
// allocates at most when a message outgrows both.
struct zvrt_encoder {
  static constexpr size_t kInlineBytes = 256;
  static constexpr size_t kHeaderRoom = korvo::chunk::kMaxHeaderBytes;
  enum State : uint8_t { kNeedHeader, kBody, kFinished, kFailed };

  uint32_t chunkSize = ZVRT_DEFAULT_CHUNK_SIZE;
  uint32_t timestamp = 0;
  int headerType = -1; // 0..3 once a header was given
  uint32_t chunkStream = 0;
  uint8_t typeId = 0;
  uint32_t streamId = 0;
  uint8_t state = kNeedHeader;
  size_t start = 0; // where the finished message begins in `bytes`
  korvo::SmallBuffer<uint8_t, kInlineBytes> bytes;
};

// Prepares an encoder for one message with the given outgoing chunk size
// (1..0x7FFFFFFF) and timestamp. Returns ZVRT_OK or ZVRT_ERROR.
inline int zvrt_rtmp_encode_start(zvrt_encoder *enc, uint32_t chunkSize = ZVRT_DEFAULT_CHUNK_SIZE,
                                  uint32_t timestamp = 0) {
  if (!enc)
    return ZVRT_ERROR;
  enc->bytes.clear();
  enc->headerType = -1;
  enc->timestamp = timestamp;
  if (chunkSize == 0 || chunkSize > korvo::chunk::kMaxChunkSize) {
    enc->state = zvrt_encoder::kFailed;
    return ZVRT_ERROR;
  }
  enc->chunkSize = chunkSize;
  enc->state = zvrt_encoder::kNeedHeader;
  return ZVRT_OK;
}
// Header of the message: headerSize 12, 8, 4 or 1 (chunk header types 0-3),
// chunk stream id 2..65599. Only noted here; the last item writes it.
inline int zvrt_rtmp_encode_header(int headerSize, uint32_t chunkStream, uint8_t typeId, uint32_t streamId,
                                   zvrt_encoder *enc) {
  if (!enc)
    return ZVRT_ERROR;
  using namespace korvo::chunk;
  int type = kFull;
  while (type <= kContinuation && kHeaderSizes[type] != headerSize)
    ++type;
  if (type > kContinuation || chunkStream < 2 || chunkStream > kLastId ||
      (enc->state != zvrt_encoder::kNeedHeader && enc->state != zvrt_encoder::kBody)) {
    enc->state = zvrt_encoder::kFailed;
    enc->bytes.clear();
    return ZVRT_ERROR;
  }
  enc->headerType = type;
  enc->chunkStream = chunkStream;
  enc->typeId = typeId;
  enc->streamId = streamId;
  static_assert(zvrt_encoder::kInlineBytes > zvrt_encoder::kHeaderRoom);
  enc->bytes.setSize(zvrt_encoder::kHeaderRoom); // the inline storage always has it
  enc->state = zvrt_encoder::kBody;
  return ZVRT_OK;
}
// Appends one body item of any kind; flag ZVRT_LAST completes the message
// and chunks it.
int zvrt_rtmp_encode_item(int kind, const void *data, size_t length, int flag, zvrt_encoder *enc);

namespace korvo {
// Writes a string, number or null in place when the storage has room for
// it; false (nothing written) for other items.
inline bool writeInPlace(int kind, const void *data, size_t length, zvrt_encoder *enc) {
  const size_t size = enc->bytes.size();
  const size_t room = enc->bytes.capacity() - size;
  uint8_t *p = enc->bytes.data() + size;
  if (kind == ZVRT_KIND_STRING && length <= amf0::kMaxShortString && 3 + length <= room &&
      (data || !length)) {
    p[0] = amf0::kString;
    storeU16(p + 1, static_cast<uint32_t>(length));
    if (length)
      std::memcpy(p + 3, data, length);
    enc->bytes.setSize(size + 3 + length);
    return true;
  }
  if (kind == ZVRT_KIND_NUMBER && data && room >= 9) {
    int32_t v;
    std::memcpy(&v, data, sizeof v);
    p[0] = amf0::kNumber;
    storeDouble(p + 1, v);
    enc->bytes.setSize(size + 9);
    return true;
  }
  if (kind == ZVRT_KIND_NULL && room >= 1) {
    p[0] = amf0::kNull;
    enc->bytes.setSize(size + 1);
    return true;
  }
  return false;
}
} // namespace korvo

// The same. Strings, numbers and nulls followed by more items (the first
// items of a call) are written here, so that building a call costs no
// library call for each of them. The body's length is checked by the last
// item.
inline int zvrt_rtmp_encode_body(int kind, const void *data, size_t length, int flag, zvrt_encoder *enc) {
  if (enc && enc->state == zvrt_encoder::kBody && flag == ZVRT_MORE &&
      korvo::writeInPlace(kind, data, length, enc))
    return ZVRT_OK;
  return zvrt_rtmp_encode_item(kind, data, length, flag, enc);
}
// The finished message (null and 0 before the last item or after a failure).
inline const uint8_t *zvrt_rtmp_encoded_message_get(const zvrt_encoder *enc) {
  return enc && enc->state == zvrt_encoder::kFinished ? enc->bytes.data() + enc->start : nullptr;
}
inline size_t zvrt_rtmp_encoded_message_length_get(const zvrt_encoder *enc) {
  return enc && enc->state == zvrt_encoder::kFinished ? enc->bytes.size() - enc->start : 0;
}
// Releases the encoder's heap storage; the encoder can start again.
void zvrt_rtmp_encode_finish(zvrt_encoder *enc);

void zvrt_init_objcntr(zvrt_objcntr *cntr, bool strictArray = false);
// Encodes one item (a property name with ZVRT_KIND_PROPERTY, or a value) into
// the container's work buffer; outLength receives its encoded length.
int zvrt_rtmp_encode_obj(int kind, const void *data, size_t length, size_t *outLength, zvrt_objcntr *cntr);
// Moves the last encoded item (of `length` bytes) into the container.
int zvrt_append_to_objcntr(size_t length, zvrt_objcntr *cntr);

// ---- receiving ------------------------------------------------------------

struct zvrt_chunk_table; // per-connection receive state
struct zvrt_record;      // one decoded message
struct zvrt_value;       // one decoded value inside a record

struct zvrt_header_info {
  uint32_t typeId = 0;
  uint32_t messageLength = 0;
  uint32_t streamId = 0;
  uint32_t timestamp = 0;
  uint32_t chunkStream = 0;
  size_t headerLength = 0; // header bytes of the message's first chunk in these bytes
  size_t totalSize = 0;    // bytes to consume up to the end of the message's last chunk
};

// A receive state with the given incoming chunk size; null on bad size.
zvrt_chunk_table *zvrt_rtmp_init(uint32_t chunkSize, Tilvan::Logger *logger);
void zvrt_rtmp_free(zvrt_chunk_table *table);
// Sets the incoming chunk size; 0 and sizes with the top bit set are refused.
int zvrt_rtmp_change_chunk_size(zvrt_chunk_table *table, uint32_t chunkSize);
uint32_t zvrt_rtmp_chunk_size(const zvrt_chunk_table *table);

// ZVRT_OK with `info` filled when `bytes` hold a complete message,
// ZVRT_NEED_MORE when more bytes are needed, ZVRT_ERROR when they cannot be
// RTMP chunks. The table is not changed.
int zvrt_rtmp_get_header_info(const uint8_t *bytes, size_t length, const zvrt_chunk_table *table,
                              zvrt_header_info *info);

// The same for bytes that arrive piece by piece, in linear time: the sizer
// goes on from where the call before stopped, so each call must be given the
// bytes of the call before with more appended. It starts afresh by itself
// after a complete message or an error, when the table has changed since,
// or when fewer or other first bytes are given.
struct zvrt_sizer;
zvrt_sizer *zvrt_sizer_create();
void zvrt_sizer_free(zvrt_sizer *sizer);
int zvrt_rtmp_size_message(const uint8_t *bytes, size_t length, const zvrt_chunk_table *table,
                           zvrt_sizer *sizer, zvrt_header_info *info);

zvrt_record *zvrt_rtmp_create_request();
void zvrt_rtmp_release_request(zvrt_record *record);

// What one decode into a record may build. A record starts with the
// defaults: ZVRT_MAX_VALUES values and no byte budget.
struct zvrt_decode_limits {
  // Values a message may stand for when every reference in it is expanded
  // (1..ZVRT_MAX_VALUES; a container counts itself and its members).
  uint32_t maxValues = ZVRT_MAX_VALUES;
  // Heap bytes the record may hold for the values of a message (its nodes,
  // member lists and reference tables, as allocated, growth slack
  // included): valueBytes plus valueBytesPerByte for each byte of the
  // message's payload. Both 0: no such budget. The payload's own copy is
  // not counted; the message's length bounds it.
  size_t valueBytes = 0;
  uint32_t valueBytesPerByte = 0;
};
// Sets the limits of the decodes into `record` from now on (null: the
// defaults). A decode that would pass them fails with ZVRT_ERROR and
// zvrt_record_over_limits true; storage an earlier, larger message left in
// the record beyond the budget of the next one is given back before that
// one is decoded, so after any decode the values hold no more than its
// budget. ZVRT_ERROR for a null record or a value count out of range.
int zvrt_record_set_limits(zvrt_record *record, const zvrt_decode_limits *limits);
// True when the last decode into the record failed because the message
// would pass the record's limits (the values or the byte budget).
bool zvrt_record_over_limits(const zvrt_record *record);
// Heap bytes the record holds now: its payload's and its values' storage;
// `valueBytes` (optional) receives the values' part alone.
size_t zvrt_record_storage(const zvrt_record *record, size_t *valueBytes = nullptr);
// Consumes the chunks of the next complete message from `bytes`, updating
// the table, and decodes it into `record` (which is cleared first).
// `consumed` (optional) receives the bytes used. ZVRT_NEED_MORE leaves the
// table unchanged; ZVRT_ERROR means the stream cannot be trusted any more.
int zvrt_rtmp_decode(const uint8_t *bytes, size_t length, zvrt_chunk_table *table, zvrt_record *record,
                     size_t *consumed = nullptr);
// Decodes one message body of the given type, without framing.
int zvrt_rtmp_decode_payload(uint8_t typeId, const uint8_t *payload, size_t length, zvrt_record *record);
// The error text of the last failed decode into this record.
const char *zvrt_record_error(const zvrt_record *record);

uint32_t zvrt_record_type_id(const zvrt_record *record);
uint32_t zvrt_record_stream_id(const zvrt_record *record);
uint32_t zvrt_record_timestamp(const zvrt_record *record);
uint32_t zvrt_record_chunk_stream(const zvrt_record *record);
// New chunk size of a Set Chunk Size message; the value of an
// acknowledgement, window size or peer bandwidth message.
uint32_t zvrt_record_chunk_size(const zvrt_record *record);
uint32_t zvrt_record_control_value(const zvrt_record *record);
int zvrt_record_class_code(const zvrt_record *record);
const uint8_t *zvrt_record_payload(const zvrt_record *record, size_t *length);
// Every value of the body, in order.
size_t zvrt_record_item_count(const zvrt_record *record);
const zvrt_value *zvrt_record_item(const zvrt_record *record, size_t index);
// Command name (item 0 of a command or data message; empty otherwise) and
// transaction id (item 1 of a command).
std::string zvrt_record_command_name(const zvrt_record *record);
double zvrt_record_transaction_id(const zvrt_record *record);
// Fields: the argument values of a command (items after name, transaction
// id and command object), the values after the name of a data message, or
// the whole payload as one byte block for shared object messages.
size_t zvrt_record_field_count(const zvrt_record *record);
const zvrt_value *zvrt_record_field(const zvrt_record *record, size_t index);
const zvrt_value *zvrt_record_first_field(const zvrt_record *record);

// Value accessors. A null value pointer gives ZVRT_TYPE_NULL, 0 and empty.
int zvrt_rtmp_encoded_message_type_get(const zvrt_value *value);
size_t rtmp_obj_get_field_count(const zvrt_value *value);
const zvrt_value *rtmp_obj_get_field(const zvrt_value *value, size_t index);
// Member name of an object or ECMA array element; empty for dense elements.
std::string rtmp_obj_get_field_name(const zvrt_value *value, size_t index);
double rtmp_encoded_message_get_double(const zvrt_value *value);
bool zvrt_value_bool(const zvrt_value *value);
// Characters of a string or XML value, bytes of a byte array, and the raw
// encoding (marker included) of any other value.
const uint8_t *zvrt_value_bytes(const zvrt_value *value, size_t *length);
std::string zvrt_value_string(const zvrt_value *value);

#pragma GCC visibility pop
