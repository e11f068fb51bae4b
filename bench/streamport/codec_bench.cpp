// The RTMP codec (Korvo) beside a floor: a hand-written, allocation-free
// parser and encoder of exactly the messages measured here, written for this
// measurement only. Both decode the same values from the same bytes and
// encode the same bytes (checked before anything is timed). Printed, in
// messages per second of one core's processor time (median of 5 rounds,
// project and floor measured in turn): framing + AMF decode of call messages and of messages
// carrying objects, AMF decode alone, call encoding, the ratios to the
// floor, and the allocations per message. Allocations are counted by
// replacing malloc and its family in this program, which every operator new
// of the program and of the libraries it loads goes through.
#include "Korvo/Korvo.h"
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// ---- allocation counting ------------------------------------------------------------

extern "C" {
// Declarations of glibc's own allocation entry points, so that the replacements below can forward
// to the real allocator instead of calling themselves.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Number of calls to the replaced allocators since start. free never lowers it, so it counts
// allocation calls rather than live blocks, and figures are always taken as the difference of two
// readings.
unsigned long g_allocations = 0;
} // namespace

extern "C" {
// Because this program defines malloc itself, the libraries it loads use this definition too. Each
// call adds one to the count and hands the request to glibc unchanged.
void *malloc(size_t n) {
  ++g_allocations;
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  ++g_allocations;
  return __libc_calloc(n, size);
}
// Counted on every call, including growth in place, shrinking, and a null pointer that makes it
// act as malloc.
void *realloc(void *p, size_t n) {
  ++g_allocations;
  return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
  ++g_allocations;
  return __libc_memalign(alignment, n);
}
// Goes through the same glibc memalign entry as memalign and posix_memalign, and counts once.
void *aligned_alloc(size_t alignment, size_t n) {
  ++g_allocations;
  return __libc_memalign(alignment, n);
}
// posix_memalign reports failure through its return value rather than errno, and leaves *out
// untouched when memory runs out.
int posix_memalign(void **out, size_t alignment, size_t n) {
  ++g_allocations;
  void *p = __libc_memalign(alignment, n);
  if (!p)
    return 12; // ENOMEM
  *out = p;
  return 0;
}
// Not counted, so that allocationsPer measures how many blocks were requested, not how many
// remain.
void free(void *p) {
  __libc_free(p);
}
}

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the messages ----------------------------------------------------------------------

Bytes finish(zvrt_encoder &enc) {
  // The encoded bytes are copied out before zvrt_rtmp_encode_finish is called, so the returned
  // vector does not depend on the encoder after it is finished.
  Bytes out(zvrt_rtmp_encoded_message_get(&enc),
            zvrt_rtmp_encoded_message_get(&enc) + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  return out;
}

// Each property needs two encode/append pairs: the name, then the value. zvrt_rtmp_encode_obj
// reports the size it wrote in n, and zvrt_append_to_objcntr then commits that many bytes to the
// container.
void addProperty(zvrt_objcntr &obj, const char *name, int kind, const void *data, size_t length) {
  size_t n = 0;
  zvrt_rtmp_encode_obj(ZVRT_KIND_PROPERTY, name, strlen(name), &n, &obj);
  zvrt_append_to_objcntr(n, &obj);
  zvrt_rtmp_encode_obj(kind, data, length, &n, &obj);
  zvrt_append_to_objcntr(n, &obj);
}
void addText(zvrt_objcntr &obj, const char *name, const std::string &text) {
  addProperty(obj, name, ZVRT_KIND_STRING, text.data(), text.size());
}
// As in every DOUBLE encode here, the number is passed by address with length 0.
void addNumber(zvrt_objcntr &obj, const char *name, double d) {
  addProperty(obj, name, ZVRT_KIND_DOUBLE, &d, 0);
}

// Replies that carry objects: the connect `_result` (server properties and
// an information object) and `onStatus` with its information object;
// 112-287 bytes.
std::vector<Bytes> objectMessages() {
  // Even i gives `_result` with transaction 1+i, a properties object and an info object. Odd i
  // gives `onStatus` with transaction 0, a null and an info object, and i%4==1 adds a clientid.
  // For example, i=3 gives the 16-character prefix "Started playing " plus (3*53)%110 = 49 letters
  // 'd', a 65-byte description.
  std::vector<Bytes> out;
  for (int i = 0; i < 64; ++i) {
    zvrt_encoder enc;
    zvrt_rtmp_encode_start(&enc);
    zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, &enc);
    std::string description =
        std::string(i % 2 ? "Started playing " : "Connection succeeded. ") +
        std::string(static_cast<size_t>((i * 53) % 110), static_cast<char>('a' + i % 26));
    if (i % 2 == 0) {
      double txn = 1 + i;
      zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "_result", 7, ZVRT_MORE, &enc);
      zvrt_rtmp_encode_body(ZVRT_KIND_DOUBLE, &txn, 0, ZVRT_MORE, &enc);
      zvrt_objcntr props;
      zvrt_init_objcntr(&props);
      addText(props, "fmsVer", "FMS/3,5,7,7009");
      addNumber(props, "capabilities", 31);
      zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &props, 0, ZVRT_MORE, &enc);
      zvrt_objcntr info;
      zvrt_init_objcntr(&info);
      addText(info, "level", "status");
      addText(info, "code", "NetConnection.Connect.Success");
      addText(info, "description", description);
      zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &info, 0, ZVRT_LAST, &enc);
    } else {
      double zero = 0;
      zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "onStatus", 8, ZVRT_MORE, &enc);
      zvrt_rtmp_encode_body(ZVRT_KIND_DOUBLE, &zero, 0, ZVRT_MORE, &enc);
      zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc);
      zvrt_objcntr info;
      zvrt_init_objcntr(&info);
      addText(info, "level", "status");
      addText(info, "code", "NetStream.Play.Start");
      addText(info, "description", description);
      if (i % 4 == 1)
        addNumber(info, "clientid", 1000 + i);
      zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &info, 0, ZVRT_LAST, &enc);
    }
    out.push_back(finish(enc));
  }
  return out;
}

// Outgoing calls: name, transaction 1, null and a text of 20-200 bytes.
struct Call {
  std::string name;
  std::string argument;
};
std::vector<Call> outgoingCalls() {
  const char *names[] = {"PriceRequest", "Subscribe", "Unsubscribe", "OrderStatus"};
  std::vector<Call> out;
  for (int i = 0; i < 64; ++i) {
    // The argument is cut or padded with 'x' to 20 + (i*29)%181 bytes, so the range is 20-200. For
    // example, i=0 keeps only the first 20 bytes of the 59-byte prefix, and i=10 gives 20+109 =
    // 129 bytes, which is the prefix plus 70 'x'.
    std::string arg =
        "Subscribe;system_id=ZVRT;sub_system_id=1;session_id=S-" + std::to_string(1000 + i) + ";";
    arg.resize(static_cast<size_t>(20 + (i * 29) % 181), 'x');
    out.push_back({names[i % 4], arg});
  }
  return out;
}

// A call as streamport encodes it with the codec: the name, transaction id
// 1, null and the argument; the caller reads and finishes the encoder.
// Inlined into each measured body, as if written there.
[[gnu::always_inline]] inline void projectEncodeCall(zvrt_encoder &enc, const Call &c) {
  // The transaction id is given as an int32 of kind NUMBER. The agreement check in main compares
  // these bytes with the floor's encoding of the double 1.0, so the codec must turn it into the
  // same AMF0 number.
  const int32_t one = 1;
  zvrt_rtmp_encode_start(&enc);
  zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, c.name.data(), c.name.size(), ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, c.argument.data(), c.argument.size(), ZVRT_LAST, &enc);
}

// ---- the floor ----------------------------------------------------------------------------
//
// It parses what these messages hold and nothing else: a type-0 first chunk
// and type-3 continuation chunks of one chunk stream; AMF0 numbers, strings,
// nulls, booleans and objects of such values; an AMF3 string or byte array
// after the AVM+ marker. The payload is copied together out of the chunks,
// and values point into it.

namespace floor_codec {

// For objects, memberBegin/memberCount select a run of Message::members. For strings and byte
// arrays, data points into Message::payload or into the buffer given to values(), so it is valid
// only while that buffer is unchanged.
struct Value {
  uint8_t type; // ZVRT_TYPE_*
  bool boolean;
  uint32_t length;
  double number;
  const uint8_t *data;
  uint32_t memberBegin, memberCount;
};
struct Member {
  const uint8_t *name;
  uint32_t nameLength;
  uint32_t value;
};
// All storage is fixed: 1024 payload bytes, 32 values, 32 members and 16 top-level items. Going
// past any of these limits makes decoding fail rather than allocate. items holds the indices in
// values of the top-level values, in payload order.
struct Message {
  uint8_t typeId;
  uint32_t timestamp, streamId, csid;
  size_t length;
  uint8_t payload[1024];
  Value values[32];
  Member members[32];
  uint32_t valueCount, memberCount;
  uint32_t items[16];
  uint32_t itemCount;
};

inline uint32_t u16(const uint8_t *p) {
  return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t u24(const uint8_t *p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
// AMF0 numbers are big-endian IEEE doubles. The 8 bytes are swapped unconditionally, which gives
// host order on a little-endian machine.
inline double f64(const uint8_t *p) {
  uint64_t b;
  std::memcpy(&b, p, 8);
  b = __builtin_bswap64(b);
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// AMF3 U29 (strings and byte arrays here are always inline).
inline bool u29(const uint8_t *&p, const uint8_t *end, uint32_t &v) {
  // Each of the first three bytes gives 7 bits and continues while its top bit is set; a fourth
  // byte gives all 8 bits. For example, 0x83 0x11 gives (3<<7)|0x11 = 401. The low bit 1 marks an
  // inline value, and 401>>1 = 200 is its length.
  v = 0;
  for (int i = 0; i < 3; ++i) {
    if (p == end)
      return false;
    uint8_t b = *p++;
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80))
      return true;
  }
  if (p == end)
    return false;
  v = v << 8 | *p++;
  return true;
}

// One value without members; its index.
inline long scalar(const uint8_t *&p, const uint8_t *end, Message &m) {
  // Fills the next free slot but commits it by raising valueCount only on success. A failed value
  // therefore leaves the count unchanged, and memberCount is zeroed so that scalars never look
  // like objects.
  if (p == end || m.valueCount == 32)
    return -1;
  Value &v = m.values[m.valueCount];
  v.memberCount = 0;
  switch (*p++) {
  // Number marker: it needs the 8 bytes of the double after the marker.
  case 0x00:
    if (end - p < 8)
      return -1;
    v.type = ZVRT_TYPE_NUMBER;
    v.number = f64(p);
    p += 8;
    break;
  case 0x01:
    if (p == end)
      return -1;
    v.type = ZVRT_TYPE_BOOLEAN;
    v.boolean = *p++ != 0;
    break;
  // AMF0 short string: a big-endian u16 length, which must fit in what remains, then the bytes
  // themselves.
  case 0x02: {
    if (end - p < 2)
      return -1;
    uint32_t n = u16(p);
    p += 2;
    if (static_cast<size_t>(end - p) < n)
      return -1;
    v.type = ZVRT_TYPE_STRING;
    v.data = p;
    v.length = n;
    p += n;
    break;
  }
  // Null has no bytes after its marker.
  case 0x05:
    v.type = ZVRT_TYPE_NULL;
    break;
  // The header must have its low bit set, meaning an inline value; AMF3 references are rejected.
  // Markers other than string (0x06) and byte array (0x0C) fail.
  case 0x11: { // AMF3 string or byte array
    if (p == end)
      return -1;
    uint8_t marker = *p++;
    uint32_t header;
    if ((marker != 0x06 && marker != 0x0C) || !u29(p, end, header) || !(header & 1) ||
        static_cast<size_t>(end - p) < (header >> 1))
      return -1;
    v.type = marker == 0x06 ? ZVRT_TYPE_STRING : ZVRT_TYPE_BYTES;
    v.data = p;
    v.length = header >> 1;
    p += v.length;
    break;
  }
  default:
    return -1;
  }
  return m.valueCount++;
}

// The object's slot is reserved before its members, so the object's index always precedes those of
// its children. Members may only be scalars, so nested objects fail.
inline long value(const uint8_t *&p, const uint8_t *end, Message &m) {
  if (p == end || *p != 0x03)
    return scalar(p, end, m);
  if (m.valueCount == 32)
    return -1;
  ++p;
  const uint32_t index = m.valueCount++;
  Value &obj = m.values[index];
  obj.type = ZVRT_TYPE_OBJECT;
  obj.memberBegin = m.memberCount;
  obj.memberCount = 0;
  for (;;) {
    // At least 3 bytes are needed: the u16 name length plus one more byte. This keeps the read of
    // *p for the 0x09 end marker within range.
    if (end - p < 3)
      return -1;
    uint32_t n = u16(p);
    p += 2;
    if (n == 0 && *p == 0x09) {
      ++p;
      return index;
    }
    if (static_cast<size_t>(end - p) < n || m.memberCount == 32)
      return -1;
    Member &mem = m.members[m.memberCount++];
    mem.name = p;
    mem.nameLength = n;
    p += n;
    long child = scalar(p, end, m);
    if (child < 0)
      return -1;
    mem.value = static_cast<uint32_t>(child);
    ++obj.memberCount;
  }
}

// The AMF0 values of a command payload.
inline bool values(const uint8_t *p, const uint8_t *end, Message &m) {
  // Resetting all three counts lets one Message be reused for each decode. Decoding succeeds only
  // when the values end exactly at `end`, and fails at a 17th top-level item.
  m.valueCount = m.memberCount = m.itemCount = 0;
  while (p != end) {
    long v = value(p, end, m);
    if (v < 0 || m.itemCount == 16)
      return false;
    m.items[m.itemCount++] = static_cast<uint32_t>(v);
  }
  return true;
}

// One message: its bytes consumed, 0 when they are not such a message.
inline size_t frame(const uint8_t *p, size_t n, uint32_t chunkSize, Message &m) {
  // Only a format-0 basic header with a one-byte chunk stream id is accepted. Ids 0 and 1, which
  // select longer header forms, are rejected, and so are an extended timestamp (0xFFFFFF) and a
  // length over the 1024-byte payload buffer.
  if (n < 12 || (p[0] >> 6) != 0)
    return 0;
  m.csid = p[0] & 0x3F;
  m.timestamp = u24(p + 1);
  m.length = u24(p + 4);
  m.typeId = p[7];
  std::memcpy(&m.streamId, p + 8, 4);
  if (m.csid < 2 || m.timestamp == 0xFFFFFF || m.length > sizeof m.payload)
    return 0;
  // Each chunk carries up to chunkSize payload bytes and must be followed by a one-byte type-3
  // header, 0xC0|csid. For example, with length 200 and chunk size 128: bytes 12-139 are copied,
  // byte 140 must be 0xC3 for csid 3, the remaining 72 bytes follow, and 213 is returned.
  size_t pos = 12, copied = 0;
  for (;;) {
    size_t take = std::min<size_t>(chunkSize, m.length - copied);
    if (n - pos < take)
      return 0;
    std::memcpy(m.payload + copied, p + pos, take);
    pos += take;
    copied += take;
    if (copied == m.length)
      return pos;
    if (pos == n || p[pos] != (0xC0 | m.csid))
      return 0;
    ++pos;
  }
}

// frame returns 0 on failure, so values is not run on a payload that was only partly copied.
inline bool decode(const uint8_t *p, size_t n, uint32_t chunkSize, Message &m) {
  return frame(p, n, chunkSize, m) && values(m.payload, m.payload + m.length, m);
}

// Writes a message body into type-0/type-3 chunks as it is produced.
class ChunkWriter {
public:
  // room_ is the number of bytes still free in the current chunk. Nothing is bounds-checked: the
  // caller's buffer must hold 12 header bytes, the body, and one byte for each chunk after the
  // first.
  ChunkWriter(uint8_t *out, uint32_t csid, uint32_t chunkSize)
      : p_(out), csid_(csid), room_(chunkSize), chunk_(chunkSize) {}
  // Format-0 header with timestamp 0 and stream id 0. csid is written without masking, so it must
  // be below 64.
  void header(uint8_t typeId, uint32_t length) {
    p_[0] = static_cast<uint8_t>(csid_);
    p_[1] = p_[2] = p_[3] = 0;
    p_[4] = static_cast<uint8_t>(length >> 16);
    p_[5] = static_cast<uint8_t>(length >> 8);
    p_[6] = static_cast<uint8_t>(length);
    p_[7] = typeId;
    std::memset(p_ + 8, 0, 4);
    p_ += 12;
  }
  // A type-3 header is written only when more bytes follow a full chunk, so a body ending exactly
  // at a chunk boundary gets no trailing header. For example, 130 bytes into a fresh 128-byte
  // chunk: 128 bytes are copied, then 0xC3, then 2 bytes, leaving room_ 126.
  void put(const void *data, size_t n) {
    const uint8_t *s = static_cast<const uint8_t *>(data);
    while (n > room_) {
      std::memcpy(p_, s, room_);
      p_ += room_;
      s += room_;
      n -= room_;
      *p_++ = static_cast<uint8_t>(0xC0 | csid_);
      room_ = chunk_;
    }
    std::memcpy(p_, s, n);
    p_ += n;
    room_ -= n;
  }
  uint8_t *end() const { return p_; }

private:
  uint8_t *p_;
  uint32_t csid_;
  size_t room_, chunk_;
};

// A call: name, transaction id, null, text; the message's length.
inline size_t encodeCall(uint8_t *out, const std::string &name, double txn, const std::string &arg,
                         uint32_t chunkSize) {
  // The parts are: string marker with u16 (3), the name, number marker with double (9), null (1),
  // string marker with u16 (3), and the argument. For example, "Subscribe" with a 20-byte argument
  // gives 3+9+9+1+3+20 = 45.
  const size_t length = 3 + name.size() + 9 + 1 + 3 + arg.size();
  ChunkWriter w(out, 3, chunkSize);
  w.header(ZVRT_MSG_COMMAND_AMF0, static_cast<uint32_t>(length));
  uint8_t item[9];
  item[0] = 0x02;
  item[1] = static_cast<uint8_t>(name.size() >> 8);
  item[2] = static_cast<uint8_t>(name.size());
  w.put(item, 3);
  w.put(name.data(), name.size());
  uint64_t bits;
  std::memcpy(&bits, &txn, 8);
  bits = __builtin_bswap64(bits);
  item[0] = 0x00;
  std::memcpy(item + 1, &bits, 8);
  w.put(item, 9);
  // The null marker and the next string's marker and length share one 4-byte put.
  item[0] = 0x05;
  item[1] = 0x02;
  item[2] = static_cast<uint8_t>(arg.size() >> 8);
  item[3] = static_cast<uint8_t>(arg.size());
  w.put(item, 4);
  w.put(arg.data(), arg.size());
  return static_cast<size_t>(w.end() - out);
}

} // namespace floor_codec

// ---- agreement of project and floor ----------------------------------------------------

bool sameValue(const zvrt_value *v, const floor_codec::Message &m, uint32_t index) {
  // Relies on the floor storing the codec's ZVRT_TYPE_* values. Objects must match member by
  // member, in order, by name and by recursively compared value. Types with no content, such as
  // null, match on type alone.
  const floor_codec::Value &f = m.values[index];
  if (zvrt_rtmp_encoded_message_type_get(v) != f.type)
    return false;
  switch (f.type) {
  case ZVRT_TYPE_NUMBER:
    return rtmp_encoded_message_get_double(v) == f.number;
  case ZVRT_TYPE_BOOLEAN:
    return zvrt_value_bool(v) == f.boolean;
  case ZVRT_TYPE_STRING:
  case ZVRT_TYPE_BYTES: {
    size_t n = 0;
    const uint8_t *p = zvrt_value_bytes(v, &n);
    return n == f.length && std::memcmp(p, f.data, n) == 0;
  }
  case ZVRT_TYPE_OBJECT:
    if (rtmp_obj_get_field_count(v) != f.memberCount)
      return false;
    for (uint32_t i = 0; i < f.memberCount; ++i) {
      const floor_codec::Member &mem = m.members[f.memberBegin + i];
      if (rtmp_obj_get_field_name(v, i) !=
              std::string(reinterpret_cast<const char *>(mem.name), mem.nameLength) ||
          !sameValue(rtmp_obj_get_field(v, i), m, mem.value))
        return false;
    }
    return true;
  default:
    return true;
  }
}

// The message type and the number of top-level items must match before the items are compared
// pairwise.
bool sameDecoding(const zvrt_record *rec, const floor_codec::Message &m) {
  if (zvrt_record_type_id(rec) != m.typeId || zvrt_record_item_count(rec) != m.itemCount)
    return false;
  for (uint32_t i = 0; i < m.itemCount; ++i)
    if (!sameValue(zvrt_record_item(rec, i), m, m.items[i]))
      return false;
  return true;
}

// ---- timing -------------------------------------------------------------------------------

// Messages per second of `body(i)` over `n` calls.
template <class F> double rate(F &&body, long n) {
  // Uses the thread's processor time, so time spent waiting for the CPU while other programs run
  // is not counted.
  double start = cpuSeconds();
  for (long i = 0; i < n; ++i)
    body(i);
  return static_cast<double>(n) / (cpuSeconds() - start);
}

// Calls for about `seconds` of `body`.
template <class F> long calibrate(F &&body, double seconds) {
  // Quadruples n until a run takes more than 0.05 s, then scales n to the target, with at least
  // 1000 calls. For example, 64000 calls in 0.08 s with a target of 0.25 s gives 200000.
  long n = 1000;
  for (;;) {
    double start = cpuSeconds();
    for (long i = 0; i < n; ++i)
      body(i);
    double s = cpuSeconds() - start;
    if (s > 0.05)
      return std::max<long>(1000, static_cast<long>(static_cast<double>(n) * seconds / s));
    n *= 4;
  }
}

// Takes its vector by value, so sorting does not change the caller's. With the 5 rounds used here
// it answers the third-smallest value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char *what;
  double project, floor;
  double goal; // least ratio to the floor; 0: none
};

// Project and floor in turn, `rounds` times; the median of each.
template <class P, class F> Row measure(const char *what, P &&project, F &&floor, double goal) {
  // Each side is calibrated on its own, so both run about 0.25 s per round. The rounds alternate
  // project and floor, so a slow phase of the machine affects both.
  const int rounds = 5;
  long np = calibrate(project, 0.25), nf = calibrate(floor, 0.25);
  std::vector<double> rp, rf;
  for (int r = 0; r < rounds; ++r) {
    rp.push_back(rate(project, np));
    rf.push_back(rate(floor, nf));
  }
  return {what, median(rp), median(rf), goal};
}

// Answers average calls per iteration; the result can be fractional when allocations happen only
// for some messages.
template <class F> double allocationsPer(F &&body, long n) {
  unsigned long before = g_allocations;
  for (long i = 0; i < n; ++i)
    body(i);
  return static_cast<double>(g_allocations - before) / static_cast<double>(n);
}

} // namespace

int main() {
  {
    // Checks that the interposition is working: a heap std::string of 100 characters needs one
    // allocation for the object and one for its buffer, so exactly 2 are expected. If the
    // replacement malloc were not used, the count would stay at 0.
    unsigned long before = g_allocations;
    std::string *s = new std::string(100, 'x');
    delete s;
    if (g_allocations - before != 2) {
      std::fprintf(stderr, "allocation counting does not work (%lu)\n", g_allocations - before);
      return 1;
    }
  }
  const auto calls = receivedCalls();
  const auto objects = objectMessages();
  const auto outgoing = outgoingCalls();
  auto sizes = [](const std::vector<Bytes> &v) {
    size_t lo = SIZE_MAX, hi = 0;
    for (const auto &b : v) {
      lo = std::min(lo, b.size());
      hi = std::max(hi, b.size());
    }
    return std::make_pair(lo, hi);
  };
  std::printf("64 call messages of %zu-%zu bytes, 64 messages with objects of %zu-%zu bytes, "
              "64 outgoing calls; chunk size 128\n",
              sizes(calls).first, sizes(calls).second, sizes(objects).first, sizes(objects).second);

  // The table's chunk size, 128, matches the messages. One record, rec, is reused by every decode,
  // and fm is static, so its several kilobytes of fixed arrays are not in main's stack frame.
  zvrt_chunk_table *table = zvrt_rtmp_init(128, nullptr);
  zvrt_record *rec = zvrt_rtmp_create_request();
  static floor_codec::Message fm;

  // Payloads alone, for AMF decoding without framing.
  std::vector<Bytes> callPayloads, objectPayloads;
  bool agree = true;
  // Besides checking agreement, this pass lets the record and table meet every message once and
  // keeps each decoded payload, which the AMF-alone rows use.
  for (const auto *set : {&calls, &objects}) {
    for (const auto &m : *set) {
      size_t used = 0;
      // A message agrees only when the codec answers ZVRT_OK, uses every byte, and the floor
      // decodes it to the same values.
      agree = agree && zvrt_rtmp_decode(m.data(), m.size(), table, rec, &used) == ZVRT_OK &&
              used == m.size() && floor_codec::decode(m.data(), m.size(), 128, fm) && sameDecoding(rec, fm);
      size_t n = 0;
      const uint8_t *p = zvrt_record_payload(rec, &n);
      (set == &calls ? callPayloads : objectPayloads).emplace_back(p, p + n);
    }
  }
  zvrt_encoder enc;
  // The longest call is 3+12+9+1+3+200 = 228 body bytes, plus a 12-byte header and one
  // continuation byte, so it fits in 1024.
  static uint8_t floorOut[1024];
  for (const auto &c : outgoing) {
    projectEncodeCall(enc, c);
    size_t n = floor_codec::encodeCall(floorOut, c.name, 1, c.argument, 128);
    agree = agree && n == zvrt_rtmp_encoded_message_length_get(&enc) &&
            std::memcmp(floorOut, zvrt_rtmp_encoded_message_get(&enc), n) == 0;
  }
  if (!agree) {
    std::fprintf(stderr, "project and floor do not decode the same values or encode the same bytes\n");
    return 1;
  }
  std::printf("project and floor decode the same values and encode the same bytes\n\n");

  size_t sink = 0;
  // Each factory answers a body taking the round's index i; i & 63 cycles through the 64 messages.
  // Results are added into sink, which is printed at the end, so the work cannot be dropped as
  // unused.
  auto projectDecode = [&](const std::vector<Bytes> &set) {
    return [&, set = &set](long i) {
      const Bytes &m = (*set)[static_cast<size_t>(i) & 63];
      zvrt_rtmp_decode(m.data(), m.size(), table, rec, nullptr);
      sink += zvrt_record_item_count(rec);
    };
  };
  auto floorDecode = [&](const std::vector<Bytes> &set) {
    return [&, set = &set](long i) {
      const Bytes &m = (*set)[static_cast<size_t>(i) & 63];
      floor_codec::decode(m.data(), m.size(), 128, fm);
      sink += fm.itemCount;
    };
  };
  auto projectAmf = [&](const std::vector<Bytes> &set) {
    return [&, set = &set](long i) {
      const Bytes &p = (*set)[static_cast<size_t>(i) & 63];
      zvrt_rtmp_decode_payload(ZVRT_MSG_COMMAND_AMF0, p.data(), p.size(), rec);
      sink += zvrt_record_item_count(rec);
    };
  };
  auto floorAmf = [&](const std::vector<Bytes> &set) {
    return [&, set = &set](long i) {
      const Bytes &p = (*set)[static_cast<size_t>(i) & 63];
      floor_codec::values(p.data(), p.data() + p.size(), fm);
      sink += fm.itemCount;
    };
  };
  // Reads the length and the first encoded byte so that the output of each encode is used.
  auto projectEncode = [&](long i) {
    projectEncodeCall(enc, outgoing[static_cast<size_t>(i) & 63]);
    sink += zvrt_rtmp_encoded_message_length_get(&enc) + *zvrt_rtmp_encoded_message_get(&enc);
  };
  auto floorEncode = [&](long i) {
    const Call &c = outgoing[static_cast<size_t>(i) & 63];
    sink += floor_codec::encodeCall(floorOut, c.name, 1, c.argument, 128) + floorOut[0];
  };

  std::vector<Row> rows;
  // Both decode rows must reach at least 0.3 of the floor's rate, and encoding at least 0.8. A
  // goal of 0 on the AMF-alone rows means they are reported without a goal.
  rows.push_back(measure("framing + AMF decode, calls", projectDecode(calls), floorDecode(calls), 0.3));
  rows.push_back(measure("framing + AMF decode, objects", projectDecode(objects), floorDecode(objects), 0.3));
  rows.push_back(measure("AMF alone, calls", projectAmf(callPayloads), floorAmf(callPayloads), 0));
  rows.push_back(measure("AMF alone, objects", projectAmf(objectPayloads), floorAmf(objectPayloads), 0));
  rows.push_back(measure("call encoding", projectEncode, floorEncode, 0.8));

  std::printf("%-32s %14s %14s %8s\n", "messages per second", "project", "floor", "ratio");
  bool met = true;
  for (const Row &r : rows) {
    // A ratio above 1 means the project is faster than the floor; a goal counts as met when the
    // ratio is at least the goal.
    double ratio = r.project / r.floor;
    std::printf("%-32s %13.2fM %13.2fM %7.2fx", r.what, r.project / 1e6, r.floor / 1e6, ratio);
    if (r.goal > 0) {
      std::printf("  (goal >= %.1fx: %s)", r.goal, ratio >= r.goal ? "met" : "NOT met");
      met = met && ratio >= r.goal;
    }
    std::printf("\n");
  }

  // Allocations, after the record, table and encoder have met every message once.
  const long n = 64 * 1000;
  // Each of the 64 messages is seen 1000 times. Because rec and table have already decoded every
  // message, allocations made only on first use are excluded.
  double decodeCalls = allocationsPer(projectDecode(calls), n);
  double decodeObjects = allocationsPer(projectDecode(objects), n);
  // Creates and releases a record for each message, so these figures include what the record
  // itself costs.
  double freshRecord = allocationsPer(
      [&](long i) {
        const Bytes &m = calls[static_cast<size_t>(i) & 63];
        zvrt_record *r = zvrt_rtmp_create_request();
        zvrt_rtmp_decode(m.data(), m.size(), table, r, nullptr);
        sink += zvrt_record_item_count(r);
        zvrt_rtmp_release_request(r);
      },
      n);
  double encodeReused = allocationsPer(projectEncode, n);
  // A new encoder for each call, finished each time, in contrast to the reused enc above.
  double encodeFresh = allocationsPer(
      [&](long i) {
        zvrt_encoder e;
        projectEncodeCall(e, outgoing[static_cast<size_t>(i) & 63]);
        sink += zvrt_rtmp_encoded_message_length_get(&e);
        zvrt_rtmp_encode_finish(&e);
      },
      n);
  std::printf("\nallocations per message (malloc, calloc, realloc and aligned forms counted)\n");
  std::printf("  decode into a reused record, calls     %6.2f  (goal <= 1: %s)\n", decodeCalls,
              decodeCalls <= 1 ? "met" : "NOT met");
  std::printf("  decode into a reused record, objects   %6.2f  (goal <= 1: %s)\n", decodeObjects,
              decodeObjects <= 1 ? "met" : "NOT met");
  std::printf("  decode into a new record, calls        %6.2f  (the record included)\n", freshRecord);
  std::printf("  call encoding, reused encoder          %6.2f\n", encodeReused);
  std::printf("  call encoding, new encoder             %6.2f\n", encodeFresh);
  std::printf("  floor                                    0.00  (fixed buffers)\n");
  met = met && decodeCalls <= 1 && decodeObjects <= 1;
  std::printf("\n%s (checksum %zu)\n", met ? "all goals met" : "some goals NOT met", sink);

  // Released only after the last body has run, since the lambdas hold rec and table by reference.
  zvrt_rtmp_release_request(rec);
  zvrt_rtmp_free(table);
  return 0;
}
