/*
 * Reassembles received RTMP chunks into messages and decodes each message body into a record of
 * AMF values. A table keyed by chunk stream id holds the header fields that compressed chunk
 * headers leave out, and parseChunk applies one chunk to such a header; both the sizer and
 * zvrt_rtmp_decode drive it. Decoding first sizes the next message on copies of the headers, so an
 * incomplete or invalid message leaves the table untouched, and then replays the same chunks on
 * the table itself. decodeBody reads the payload by message type, AmfReader turns AMF0 and AMF3
 * values into a flat node array whose containers index a shared children array, and the accessors
 * read those nodes, taking strings and bytes from the record's payload by offset.
 */
#include "Korvo/Korvo.h"

#include "Tilvan/Logger.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

// ---- receive state ----------------------------------------------------------

namespace {

// The fields of one chunk stream that later chunk headers may omit. parseChunk works on a copy of
// it, so a chunk can be checked in full before it takes effect.
struct StreamHeader {
  bool known = false;
  bool extended = false; // the last header carried an extended timestamp
  uint8_t typeId = 0;
  uint32_t timestamp = 0;
  uint32_t delta = 0;
  uint32_t length = 0;
  uint32_t streamId = 0;
  uint32_t received = 0; // payload bytes of the current message so far; 0 between messages
};

struct StreamState {
  StreamHeader h;
  std::string partial; // payload of a message spread over several chunks
};

} // namespace

// streams is keyed by chunk stream id; its entries are created by the lookup in zvrt_rtmp_decode,
// and no code here removes them.
struct zvrt_chunk_table {
  uint64_t generation = 0; // changes whenever the receive state does
  uint32_t chunkSize = ZVRT_DEFAULT_CHUNK_SIZE;
  Tilvan::Logger *logger = nullptr;
  std::map<uint32_t, StreamState> streams;
};

// One decoded value. number also holds date milliseconds and AMF3 integers; for containers,
// childBegin and childCount index the record's children. The record pointer lets the accessors
// reach the payload and the other nodes.
struct zvrt_value {
  const zvrt_record *record;
  uint8_t type;
  bool boolean;
  // While decoding: whether a container's members are still being read, the
  // levels of the tree below and including this value, and its number of
  // values with references expanded (both as a walk that follows references
  // sees them).
  bool open;
  uint8_t height;
  uint32_t expanded;
  double number;
  uint32_t dataOffset, dataLength; // characters or bytes in the payload
  uint32_t rawOffset, rawLength;   // the whole encoding
  uint32_t childBegin, childCount;
};

namespace {
// A container member: its name as an offset and length in the payload (0, 0 for array elements)
// and the index of its value in nodes.
struct Child {
  uint32_t nameOffset, nameLength;
  uint32_t node;
};
} // namespace

// scratch holds the members of containers still being read; items are the top-level values in
// order, and fields are the items that follow a command's or data message's leading values.
struct zvrt_record {
  uint32_t typeId = 0, streamId = 0, timestamp = 0, chunkStream = 0;
  uint32_t controlValue = 0;
  int classCode = ZVRT_CLASS_CONTROL;
  std::string payload;
  std::vector<zvrt_value> nodes;
  std::vector<Child> children;
  std::vector<Child> scratch;
  std::vector<uint32_t> items;
  std::vector<uint32_t> fields;
  std::string error;

  // std::vector::clear keeps capacity, so a record reused across decode calls mostly avoids
  // reallocating its vectors.
  void clear() {
    typeId = streamId = timestamp = chunkStream = controlValue = 0;
    classCode = ZVRT_CLASS_CONTROL;
    payload.clear();
    nodes.clear();
    children.clear();
    scratch.clear();
    items.clear();
    fields.clear();
    error.clear();
  }
};

zvrt_chunk_table *zvrt_rtmp_init(uint32_t chunkSize, Tilvan::Logger *logger) {
  // Zero and anything above 0x7FFFFFFF are refused; decodeBody puts the same bound on a Set Chunk
  // Size message.
  if (chunkSize == 0 || chunkSize > 0x7FFFFFFF)
    return nullptr;
  auto *t = new zvrt_chunk_table;
  t->chunkSize = chunkSize;
  t->logger = logger;
  return t;
}

void zvrt_rtmp_free(zvrt_chunk_table *table) {
  delete table;
}

int zvrt_rtmp_change_chunk_size(zvrt_chunk_table *table, uint32_t chunkSize) {
  if (!table)
    return ZVRT_ERROR;
  if (chunkSize == 0 || chunkSize > 0x7FFFFFFF) {
    if (table->logger)
      Tilvan::errorMessage(*table->logger, "Refused chunk size %u", chunkSize);
    return ZVRT_ERROR;
  }
  table->chunkSize = chunkSize;
  // A new chunk size changes how later bytes split into chunks, so moving the generation makes a
  // sizer that was resumed with this table restart.
  ++table->generation;
  return ZVRT_OK;
}

uint32_t zvrt_rtmp_chunk_size(const zvrt_chunk_table *table) {
  return table ? table->chunkSize : 0;
}

// ---- chunk framing -------------------------------------------------------------

namespace {

// Big-endian 24-bit field, as RTMP timestamps and lengths are sent.
uint32_t getU24(const uint8_t *p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
uint32_t getU32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | getU24(p + 1);
}

struct ChunkResult {
  int status; // ZVRT_OK, ZVRT_NEED_MORE or ZVRT_ERROR
  uint32_t csid = 0;
  size_t headerLength = 0;
  size_t payloadLength = 0;
  bool startsMessage = false;
  bool completes = false;
  const char *error = nullptr;
};

// Parses the chunk at `p` against the state `h` of its chunk stream (found
// through `lookup`), updating `h` as receiving the chunk would.
template <class Lookup>
ChunkResult parseChunk(const uint8_t *p, size_t avail, uint32_t chunkSize, Lookup &&lookup) {
  // Every early return for short input then reports NEED_MORE without touching the stream's state.
  ChunkResult r;
  r.status = ZVRT_NEED_MORE;
  if (avail < 1)
    return r;
  // The two top bits give the header type: 0 full, 1 same stream id, 2 timestamp only, 3 no
  // message header at all.
  int fmt = p[0] >> 6;
  uint32_t csid = p[0] & 0x3F;
  size_t pos = 1;
  // Id 0 means one more byte, id 1 two more (low byte first), each offset by 64; for example the
  // bytes 0x41 0x10 0x02 name stream 64 + 16 + 512 = 592.
  if (csid == 0) {
    if (avail < 2)
      return r;
    csid = 64 + p[1];
    pos = 2;
  } else if (csid == 1) {
    if (avail < 3)
      return r;
    csid = 64 + p[1] + 256u * p[2];
    pos = 3;
  }
  // Message header bytes for types 0 to 3, before any extended timestamp.
  static const size_t kHeaderBytes[4] = {11, 7, 3, 0};
  if (avail < pos + kHeaderBytes[fmt])
    return r;
  // lookup either creates a table entry (decode) or a copied header (sizer); null means no slot is
  // left for a new chunk stream.
  StreamHeader *hp = lookup(csid);
  if (!hp) {
    r.status = ZVRT_ERROR;
    r.error = "too many chunk streams";
    return r;
  }
  // All changes go to the copy h and are written back only once the whole chunk is present and
  // valid, so NEED_MORE and ERROR returns leave *hp as it was.
  StreamHeader h = *hp;
  const uint8_t *m = p + pos;
  pos += kHeaderBytes[fmt];
  // Types 0 to 2 start a message, which is refused while the stream's previous message still lacks
  // payload.
  if (fmt != 3 && h.received != 0) {
    r.status = ZVRT_ERROR;
    r.error = "new message header inside an unfinished message";
    return r;
  }
  // Compressed headers reuse fields of an earlier header, so they need a type 0 header first.
  if (fmt != 0 && !h.known) {
    r.status = ZVRT_ERROR;
    r.error = "compressed header on an unknown chunk stream";
    return r;
  }
  uint32_t tsField = 0;
  if (fmt <= 2)
    tsField = getU24(m);
  if (fmt <= 1) {
    h.length = getU24(m + 3);
    h.typeId = m[6];
  }
  // The message stream id is the one little-endian field of the header.
  if (fmt == 0)
    h.streamId = uint32_t(m[7]) | uint32_t(m[8]) << 8 | uint32_t(m[9]) << 16 | uint32_t(m[10]) << 24;
  // 0xFFFFFF in the 24-bit field means the real value follows in four bytes after the message
  // header; type 0 carries an absolute timestamp, types 1 and 2 a delta that is added and
  // remembered.
  if (fmt <= 2) {
    h.extended = tsField == 0xFFFFFF;
    if (h.extended) {
      if (avail < pos + 4)
        return r;
      tsField = getU32(p + pos);
      pos += 4;
    }
    if (fmt == 0) {
      h.timestamp = tsField;
      h.delta = 0;
    } else {
      h.delta = tsField;
      h.timestamp += tsField;
    }
  } else if (h.extended) {
    // Type-3 chunks repeat the extended timestamp of their stream.
    if (avail < pos + 4)
      return r;
    pos += 4;
  }
  // A type 3 chunk between messages starts a new message with every field as before and the
  // timestamp moved on by the last delta: with timestamp 1000 and delta 40 it becomes 1040.
  if (h.received == 0) {
    if (fmt == 3)
      h.timestamp += h.delta;
    r.startsMessage = true;
  }
  // The length bound is applied to the header just read, before any payload length is taken from
  // it.
  if (h.length > ZVRT_MAX_MESSAGE_LENGTH) {
    r.status = ZVRT_ERROR;
    r.error = "message too long";
    return r;
  }
  // The chunk carries at most chunkSize bytes of what is left: chunk size 128, length 300, 256
  // received gives n = 44, which completes the message.
  size_t n = std::min<size_t>(chunkSize, h.length - h.received);
  if (avail < pos + n)
    return r;
  h.known = true;
  h.received += static_cast<uint32_t>(n);
  // received goes back to 0, the state that marks a stream as between messages.
  if (h.received == h.length) {
    r.completes = true;
    h.received = 0;
  }
  *hp = h;
  r.status = ZVRT_OK;
  r.csid = csid;
  r.headerLength = pos;
  r.payloadLength = n;
  return r;
}

bool decodeBody(zvrt_record *rec);

} // namespace

// Sizing state: the chunks are replayed on copies of the headers they touch.
// Every chunk stream touched before the first completion holds an
// unfinished message, so few entries are ever needed.
struct zvrt_sizer {
  // firstHeader is the header length of the chunk that started the touched stream's current
  // message, reported as headerLength.
  struct Touched {
    uint32_t csid;
    StreamHeader h;
    size_t firstHeader;
  };
  // lookup refuses a further chunk stream once this many are touched, and scan reports that as an
  // error.
  static constexpr int kMaxTouched = ZVRT_MAX_PENDING_STREAMS + 2;
  // The leading bytes of the buffer are kept so a later call can tell whether it was given the
  // same bytes again.
  static constexpr size_t kHeadBytes = 16;

  const zvrt_chunk_table *table = nullptr; // null: start afresh on the next call
  uint64_t generation = 0;
  size_t pos = 0; // bytes replayed so far
  uint8_t head[kHeadBytes];
  size_t headLength = 0;
  int untouchedPending = 0; // unfinished messages on streams not touched yet
  int touchedPending = 0;   // unfinished messages on touched streams
  int touchedCount = 0;
  Touched touched[kMaxTouched];

  // Starts afresh on t, counting the table's streams that hold an unfinished message; all of them
  // are untouched at first.
  void restart(const zvrt_chunk_table *t) {
    table = t;
    generation = t->generation;
    pos = 0;
    headLength = 0;
    touchedCount = 0;
    touchedPending = 0;
    untouchedPending = 0;
    for (const auto &kv : t->streams)
      if (kv.second.h.received)
        ++untouchedPending;
  }
  Touched *find(uint32_t csid) {
    for (int i = 0; i < touchedCount; ++i)
      if (touched[i].csid == csid)
        return &touched[i];
    return nullptr;
  }
  // A stream's header is copied from the table on its first touch, and a new stream counts against
  // ZVRT_MAX_CHUNK_STREAMS together with the table's streams and those already touched; a null
  // result becomes "too many chunk streams" in parseChunk.
  StreamHeader *lookup(uint32_t csid) {
    if (Touched *t = find(csid))
      return &t->h;
    auto it = table->streams.find(csid);
    if (touchedCount == kMaxTouched ||
        (it == table->streams.end() && table->streams.size() + touchedCount >= ZVRT_MAX_CHUNK_STREAMS))
      return nullptr;
    Touched &t = touched[touchedCount++];
    t.csid = csid;
    t.h = it == table->streams.end() ? StreamHeader{} : it->second.h;
    t.firstHeader = 0;
    // A stream with an unfinished message moves from the untouched to the touched count, so it is
    // never counted twice.
    if (t.h.received) { // now counted among the touched streams
      --untouchedPending;
      ++touchedPending;
    }
    return &t.h;
  }

  // Replays the chunks after `pos` up to the end of the next complete message.
  int scan(const uint8_t *bytes, size_t length, zvrt_header_info *info) {
    auto lookupFn = [this](uint32_t csid) { return lookup(csid); };
    for (;;) {
      // Replay resumes at pos; a chunk that was not complete left no trace, so a later call with
      // more bytes re-reads it from its start.
      ChunkResult r = parseChunk(bytes + pos, length - pos, table->chunkSize, lookupFn);
      if (r.status != ZVRT_OK)
        return r.status;
      // lookup has just added the stream if it was not touched before, so t is never null here.
      Touched *t = find(r.csid);
      if (r.startsMessage)
        t->firstHeader = r.headerLength;
      pos += r.headerLength + r.payloadLength;
      if (r.completes) {
        if (info) {
          info->typeId = t->h.typeId;
          info->messageLength = t->h.length;
          info->streamId = t->h.streamId;
          info->timestamp = t->h.timestamp;
          info->chunkStream = r.csid;
          // headerLength covers only the chunk that started the message, while totalSize counts
          // every byte through its last chunk, interleaved chunks of other streams included.
          info->headerLength = t->firstHeader;
          info->totalSize = pos;
        }
        return ZVRT_OK;
      }
      // Unfinished messages on many chunk streams at once are refused.
      if (r.startsMessage)
        ++touchedPending;
      if (untouchedPending + touchedPending > ZVRT_MAX_PENDING_STREAMS)
        return ZVRT_ERROR;
    }
  }
};

// A one-shot sizer on the stack: it reads copies of the headers, so the table is never changed.
int zvrt_rtmp_get_header_info(const uint8_t *bytes, size_t length, const zvrt_chunk_table *table,
                              zvrt_header_info *info) {
  if (!table || (!bytes && length))
    return ZVRT_ERROR;
  zvrt_sizer sizer;
  sizer.restart(table);
  return sizer.scan(bytes, length, info);
}

zvrt_sizer *zvrt_sizer_create() {
  return new (std::nothrow) zvrt_sizer;
}
void zvrt_sizer_free(zvrt_sizer *sizer) {
  delete sizer;
}

// With a sizer kept across calls, a buffer that only grows is replayed from where the last call
// stopped instead of from its start.
int zvrt_rtmp_size_message(const uint8_t *bytes, size_t length, const zvrt_chunk_table *table,
                           zvrt_sizer *sizer, zvrt_header_info *info) {
  if (!sizer)
    return zvrt_rtmp_get_header_info(bytes, length, table, info);
  if (!table || (!bytes && length))
    return ZVRT_ERROR;
  // The saved state holds only for the same table at the same generation, a buffer at least as
  // long as what was replayed, and the same leading bytes as far as both calls saw them.
  const size_t head = std::min(length, zvrt_sizer::kHeadBytes);
  if (sizer->table != table || sizer->generation != table->generation || length < sizer->pos ||
      std::memcmp(sizer->head, bytes, std::min(head, sizer->headLength)) != 0)
    sizer->restart(table);
  // The saved head grows to kHeadBytes as the buffer does, so later calls compare more of it.
  if (sizer->headLength < head) {
    std::memcpy(sizer->head, bytes, head);
    sizer->headLength = head;
  }
  int st = sizer->scan(bytes, length, info);
  if (st != ZVRT_NEED_MORE)
    sizer->table = nullptr; // the next bytes start another message
  return st;
}

zvrt_record *zvrt_rtmp_create_request() {
  return new (std::nothrow) zvrt_record;
}
void zvrt_rtmp_release_request(zvrt_record *record) {
  delete record;
}

int zvrt_rtmp_decode(const uint8_t *bytes, size_t length, zvrt_chunk_table *table, zvrt_record *record,
                     size_t *consumed) {
  if (consumed)
    *consumed = 0;
  if (!table || !record || (!bytes && length))
    return ZVRT_ERROR;
  record->clear();
  // Check first, so that a partial message leaves the table as it was.
  zvrt_header_info info;
  int st = zvrt_rtmp_get_header_info(bytes, length, table, &info);
  if (st != ZVRT_OK) {
    // Only a fixed reason is recorded here; parseChunk's own error text from the check is not
    // kept.
    record->error = st == ZVRT_NEED_MORE ? "incomplete message" : "malformed chunk stream";
    return st;
  }
  // The generation moves before the table changes, so a kept sizer restarts on its next call.
  ++table->generation;
  // operator[] creates a default entry for an unseen chunk stream; the check above has already
  // bounded how many streams there are.
  auto lookup = [&](uint32_t csid) -> StreamHeader * { return &table->streams[csid].h; };
  size_t pos = 0;
  for (;;) {
    ChunkResult r = parseChunk(bytes + pos, length - pos, table->chunkSize, lookup);
    if (r.status != ZVRT_OK) { // cannot happen after the check above
      record->error = r.error ? r.error : "malformed chunk stream";
      return ZVRT_ERROR;
    }
    StreamState &s = table->streams[r.csid];
    const uint8_t *payload = bytes + pos + r.headerLength;
    pos += r.headerLength + r.payloadLength;
    if (r.completes) {
      // A message held in one chunk goes straight into the record without passing through partial.
      if (r.startsMessage) {
        record->payload.assign(reinterpret_cast<const char *>(payload), r.payloadLength);
      } else {
        s.partial.append(reinterpret_cast<const char *>(payload), r.payloadLength);
        // Swapping hands partial's buffer to the record without copying; swapping with an empty
        // string then frees the buffer the record had before.
        record->payload.swap(s.partial);
        std::string().swap(s.partial);
      }
      record->typeId = s.h.typeId;
      record->streamId = s.h.streamId;
      record->timestamp = s.h.timestamp;
      record->chunkStream = r.csid;
      if (consumed)
        *consumed = pos;
      // An Abort message names, in its first four bytes, a chunk stream whose unfinished message
      // is dropped.
      if (record->typeId == ZVRT_MSG_ABORT && record->payload.size() >= 4) {
        uint32_t aborted = getU32(reinterpret_cast<const uint8_t *>(record->payload.data()));
        auto it = table->streams.find(aborted);
        if (it != table->streams.end()) {
          it->second.h.received = 0;
          std::string().swap(it->second.partial);
        }
      }
      return decodeBody(record) ? ZVRT_OK : ZVRT_ERROR;
    }
    // A new message on this stream discards what partial held; chunks of other streams go to their
    // own partial, ahead of the message that completes.
    if (r.startsMessage)
      s.partial.clear();
    s.partial.append(reinterpret_cast<const char *>(payload), r.payloadLength);
  }
}

// Decodes a payload that was already reassembled, without a chunk table; it is copied into the
// record because values refer to the record's payload by offset.
int zvrt_rtmp_decode_payload(uint8_t typeId, const uint8_t *payload, size_t length, zvrt_record *record) {
  if (!record || (!payload && length))
    return ZVRT_ERROR;
  record->clear();
  if (length > ZVRT_MAX_MESSAGE_LENGTH) {
    record->error = "message too long";
    return ZVRT_ERROR;
  }
  record->typeId = typeId;
  record->payload.assign(reinterpret_cast<const char *>(payload), length);
  return decodeBody(record) ? ZVRT_OK : ZVRT_ERROR;
}

// ---- AMF ------------------------------------------------------------------------

namespace {

// The traits of an AMF3 class: whether it takes dynamic members and the names of its sealed
// members, as offsets and lengths in the payload.
struct Traits {
  bool dynamic = false;
  std::vector<std::pair<uint32_t, uint32_t>> names; // sealed member names in the payload
};

// Reads the values of rec's payload into rec's nodes. AMF0 references count across every value of
// a message, while the AMF3 tables are reset at each AVM+ marker.
class AmfReader {
public:
  explicit AmfReader(zvrt_record *rec)
      : rec_(rec), p_(reinterpret_cast<const uint8_t *>(rec->payload.data())), end_(rec->payload.size()) {}

  // pos is public so decodeValues can start past an AMF3 format byte.
  size_t pos = 0;
  bool atEnd() const { return pos >= end_; }
  // Only the first failure is kept; fail() never overwrites it.
  const char *error = nullptr;

  // Reads one AMF0 value; returns its node index or -1.
  long amf0(int depth) {
    size_t start = 0;
    uint8_t marker = 0;
    if (!readMarker(depth, start, marker))
      return -1;
    switch (marker) {
    case 0x00: { // number
      double d = 0;
      if (!readDouble(d))
        return -1;
      return leaf(ZVRT_TYPE_NUMBER, start, d);
    }
    case 0x01: { // boolean
      if (!need(1))
        return -1;
      // The node is made before its byte is read, so finishRaw fixes the raw length afterwards.
      long n = leaf(ZVRT_TYPE_BOOLEAN, start, 0);
      rec_->nodes[n].boolean = p_[pos++] != 0;
      finishRaw(n, start);
      return n;
    }
    case 0x02:   // string
    case 0x0C:   // long string
    case 0x0F: { // XML document
      uint32_t len = 0;
      // Strings carry a 16-bit length; long strings and XML documents carry a 32-bit one.
      if (marker == 0x02 ? !readU16(len) : !readU32(len))
        return -1;
      if (!need(len))
        return -1;
      long n = leaf(marker == 0x0F ? ZVRT_TYPE_XML : ZVRT_TYPE_STRING, start, 0);
      rec_->nodes[n].dataOffset = static_cast<uint32_t>(pos);
      rec_->nodes[n].dataLength = len;
      pos += len;
      finishRaw(n, start);
      return n;
    }
    case 0x03: // object
    case 0x10: // typed object
    case 0x08: // ECMA array
    {
      if (marker == 0x10) {
        uint32_t len = 0;
        if (!readU16(len) || !need(len))
          return -1;
        // The class name is skipped; a typed object is read as a plain object.
        pos += len; // class name
      }
      if (marker == 0x08) {
        uint32_t ignored = 0;
        // The ECMA array count is read and dropped; members end at an empty name and end marker,
        // as for an object.
        if (!readU32(ignored))
          return -1;
      }
      long n = container(marker == 0x08 ? ZVRT_TYPE_ARRAY : ZVRT_TYPE_OBJECT, start);
      // The container is registered before its members are read, so a reference to it from inside
      // finds it still open and is refused.
      amf0Refs_.push_back(static_cast<uint32_t>(n));
      size_t mark = rec_->scratch.size();
      for (;;) {
        uint32_t nameLen = 0;
        if (!readU16(nameLen) || !need(nameLen))
          return -1;
        uint32_t nameOff = static_cast<uint32_t>(pos);
        pos += nameLen;
        // An empty name followed by 0x09 ends the members; an empty name followed by anything else
        // is read as a member with an empty name.
        if (nameLen == 0) {
          if (!need(1))
            return -1;
          if (p_[pos] == 0x09) {
            ++pos;
            break;
          }
        }
        if (!member(false, depth, nameOff, nameLen))
          return -1;
      }
      return closeContainer(n, mark, start);
    }
    case 0x05: // null
    case 0x06: // undefined
      // Null and undefined both decode to ZVRT_TYPE_NULL.
      return leaf(ZVRT_TYPE_NULL, start, 0);
    case 0x07: { // reference
      uint32_t idx = 0;
      if (!readU16(idx))
        return -1;
      if (idx >= amf0Refs_.size())
        return fail("invalid AMF0 reference");
      // A reference yields the existing node's index, so one node can appear under several
      // parents.
      return reference(amf0Refs_[idx], depth);
    }
    case 0x0A: { // strict array
      uint32_t count = 0;
      if (!readU32(count))
        return -1;
      // Each element takes at least one marker byte, so a count above the bytes left can never be
      // met: with 10 bytes left, a count of 11 is refused before any node is made.
      if (count > end_ - pos)
        return fail("array count beyond the message");
      long n = container(ZVRT_TYPE_ARRAY, start);
      amf0Refs_.push_back(static_cast<uint32_t>(n));
      size_t mark = rec_->scratch.size();
      for (uint32_t i = 0; i < count; ++i)
        if (!member(false, depth, 0, 0))
          return -1;
      return closeContainer(n, mark, start);
    }
    case 0x0B: { // date: milliseconds and a time zone
      double d = 0;
      uint32_t tz = 0;
      // The time zone is read past and dropped; only the milliseconds are kept.
      if (!readDouble(d) || !readU16(tz))
        return -1;
      return leaf(ZVRT_TYPE_DATE, start, d);
    }
    case 0x0D: // unsupported
      // The unsupported marker decodes to a null value rather than an error.
      return leaf(ZVRT_TYPE_NULL, start, 0);
    case 0x11: { // switch to AMF3 for one value, with fresh reference tables
      strings3_.clear();
      objects3_.clear();
      traits3_.clear();
      // The switch counts as a nesting level, so AMF3 values add depth like members do.
      return amf3(depth + 1);
    }
    default:
      return fail("unknown AMF0 marker");
    }
  }

  long amf3(int depth) {
    size_t start = 0;
    uint8_t marker = 0;
    if (!readMarker(depth, start, marker))
      return -1;
    switch (marker) {
    case 0x00: // undefined
    case 0x01: // null
      return leaf(ZVRT_TYPE_NULL, start, 0);
    case 0x02:
    case 0x03: {
      // AMF3 booleans are markers only, with no value byte after them.
      long n = leaf(ZVRT_TYPE_BOOLEAN, start, 0);
      rec_->nodes[n].boolean = marker == 0x03;
      return n;
    }
    case 0x04: { // integer: 29-bit signed
      uint32_t v = 0;
      if (!readU29(v))
        return -1;
      // Bit 28 is the sign of a 29-bit integer: 0x1FFFFFFF gains the three top bits and becomes
      // -1.
      int32_t s = (v & 0x10000000) ? static_cast<int32_t>(v | 0xE0000000u) : static_cast<int32_t>(v);
      return leaf(ZVRT_TYPE_NUMBER, start, s);
    }
    case 0x05: {
      double d = 0;
      if (!readDouble(d))
        return -1;
      return leaf(ZVRT_TYPE_NUMBER, start, d);
    }
    case 0x06: { // string
      uint32_t off = 0, len = 0;
      if (!readString3(off, len))
        return -1;
      long n = leaf(ZVRT_TYPE_STRING, start, 0);
      rec_->nodes[n].dataOffset = off;
      rec_->nodes[n].dataLength = len;
      finishRaw(n, start);
      return n;
    }
    case 0x07:   // XML document
    case 0x0B:   // XML
    case 0x0C: { // ByteArray
      uint32_t v = 0;
      if (long ref = inlineOrReference(v, depth); ref != kInline)
        return ref;
      // The inline header holds the length in its bits above the flag: v = 11 gives 5 bytes.
      uint32_t len = v >> 1;
      if (!need(len))
        return -1;
      long n = leaf(marker == 0x0C ? ZVRT_TYPE_BYTES : ZVRT_TYPE_XML, start, 0);
      rec_->nodes[n].dataOffset = static_cast<uint32_t>(pos);
      rec_->nodes[n].dataLength = len;
      pos += len;
      finishRaw(n, start);
      // Only values read inline enter the object table, after their bytes have been read.
      objects3_.push_back(static_cast<uint32_t>(n));
      return n;
    }
    case 0x08: { // date
      uint32_t v = 0;
      if (long ref = inlineOrReference(v, depth); ref != kInline)
        return ref;
      double d = 0;
      if (!readDouble(d))
        return -1;
      long n = leaf(ZVRT_TYPE_DATE, start, d);
      objects3_.push_back(static_cast<uint32_t>(n));
      return n;
    }
    case 0x09: { // array
      uint32_t v = 0;
      if (long ref = inlineOrReference(v, depth); ref != kInline)
        return ref;
      // Dense count 3 comes from v = 7.
      uint32_t dense = v >> 1;
      long n = container(ZVRT_TYPE_ARRAY, start);
      objects3_.push_back(static_cast<uint32_t>(n));
      size_t mark = rec_->scratch.size();
      // The named part comes first in the stream, up to an empty name, before the dense elements.
      if (!namedMembers(depth))
        return -1;
      const size_t named = rec_->scratch.size() - mark;
      // As for AMF0 strict arrays, each dense element needs at least one byte.
      if (dense > end_ - pos)
        return fail("array count beyond the message");
      for (uint32_t i = 0; i < dense; ++i)
        if (!member(true, depth, 0, 0))
          return -1;
      // Dense elements first, then the named ones.
      std::rotate(rec_->scratch.begin() + static_cast<long>(mark),
                  rec_->scratch.begin() + static_cast<long>(mark + named), rec_->scratch.end());
      return closeContainer(n, mark, start);
    }
    case 0x0A: { // object
      uint32_t v = 0;
      if (long ref = inlineOrReference(v, depth); ref != kInline)
        return ref;
      size_t traitsIndex;
      // Bit 1 clear means a traits reference with its index in v >> 2; set, bit 2 marks
      // externalizable, bit 3 dynamic, and v >> 4 is the sealed count: v = 0x0B is inline,
      // dynamic, with no sealed members.
      if (!(v & 2)) {
        traitsIndex = v >> 2;
        if (traitsIndex >= traits3_.size())
          return fail("invalid AMF3 traits reference");
      } else {
        if (v & 4)
          return fail("externalizable AMF3 objects are not supported");
        Traits t;
        t.dynamic = (v & 8) != 0;
        uint32_t sealed = v >> 4;
        uint32_t off = 0, len = 0;
        // The class name is read only to move past it, though an inline one still enters the
        // string table.
        if (!readString3(off, len)) // class name
          return -1;
        // Each sealed name takes at least one byte, so a count beyond the bytes left is refused
        // before reading names.
        if (sealed > end_ - pos)
          return fail("member count beyond the message");
        for (uint32_t i = 0; i < sealed; ++i) {
          if (!readString3(off, len))
            return -1;
          t.names.emplace_back(off, len);
        }
        traits3_.push_back(std::move(t));
        traitsIndex = traits3_.size() - 1;
      }
      long n = container(ZVRT_TYPE_OBJECT, start);
      objects3_.push_back(static_cast<uint32_t>(n));
      size_t mark = rec_->scratch.size();
      // Copy: the traits table may grow while members are read.
      Traits t = traits3_[traitsIndex];
      // Sealed members come in trait order, each under its trait name, before any dynamic members.
      for (const auto &name : t.names)
        if (!member(true, depth, name.first, name.second))
          return -1;
      if (t.dynamic && !namedMembers(depth))
        return -1;
      return closeContainer(n, mark, start);
    }
    default:
      return fail("unsupported AMF3 marker");
    }
  }

private:
  long fail(const char *why) {
    if (!error)
      error = why;
    return -1;
  }
  // n is compared with the bytes left instead of adding it to pos, so a huge n cannot wrap around.
  bool need(size_t n) {
    if (n > end_ - pos) {
      fail("value runs past the end of the message");
      return false;
    }
    return true;
  }
  bool readU16(uint32_t &v) {
    if (!need(2))
      return false;
    v = uint32_t(p_[pos]) << 8 | p_[pos + 1];
    pos += 2;
    return true;
  }
  bool readU32(uint32_t &v) {
    if (!need(4))
      return false;
    v = getU32(p_ + pos);
    pos += 4;
    return true;
  }
  bool readDouble(double &d) {
    if (!need(8))
      return false;
    // Doubles are big-endian IEEE 754; the bits are assembled and copied into place.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
      bits = bits << 8 | p_[pos + i];
    std::memcpy(&d, &bits, sizeof d);
    pos += 8;
    return true;
  }
  // Up to three bytes give seven bits each while their top bit is set, and a fourth byte gives all
  // eight: 0x81 0x00 reads as 128.
  bool readU29(uint32_t &v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!need(1))
        return false;
      uint8_t b = p_[pos++];
      if (i == 3) {
        v = v << 8 | b;
        return true;
      }
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80))
        return true;
    }
    return true;
  }
  // A clear low bit means a reference to an earlier string by index v >> 1; empty strings are
  // never added to the table, so indexes count only non-empty ones.
  bool readString3(uint32_t &off, uint32_t &len) {
    uint32_t v = 0;
    if (!readU29(v))
      return false;
    if (!(v & 1)) {
      uint32_t idx = v >> 1;
      if (idx >= strings3_.size()) {
        fail("invalid AMF3 string reference");
        return false;
      }
      off = strings3_[idx].first;
      len = strings3_[idx].second;
      return true;
    }
    len = v >> 1;
    if (!need(len))
      return false;
    off = static_cast<uint32_t>(pos);
    pos += len;
    if (len)
      strings3_.emplace_back(off, len);
    return true;
  }
  // The marker that starts a value at `depth`, and where the value starts.
  bool readMarker(int depth, size_t &start, uint8_t &marker) {
    // Depth is checked before anything is read, so a refused value consumes no bytes.
    if (depth > ZVRT_MAX_DEPTH) {
      fail("values nested too deeply");
      return false;
    }
    if (!need(1))
      return false;
    start = pos;
    marker = p_[pos++];
    return true;
  }
  // Reads a member value of a container at `depth` and collects it under
  // its name (offset and length in the payload; 0, 0 for none).
  bool member(bool amf3Value, int depth, uint32_t nameOffset, uint32_t nameLength) {
    long child = amf3Value ? amf3(depth + 1) : amf0(depth + 1);
    if (child < 0)
      return false;
    // Members collect on scratch until their container closes.
    rec_->scratch.push_back({nameOffset, nameLength, static_cast<uint32_t>(child)});
    return true;
  }
  // AMF3 name and value pairs up to an empty name.
  bool namedMembers(int depth) {
    // The empty name that ends the pairs is consumed here.
    for (;;) {
      uint32_t off = 0, len = 0;
      if (!readString3(off, len))
        return false;
      if (len == 0)
        return true;
      if (!member(true, depth, off, len))
        return false;
    }
  }
  // The header of an AMF3 value that may stand for an object met before:
  // that object (or -1 on an error), else kInline with the header's other
  // bits in `v`.
  static constexpr long kInline = -2;
  // kInline is -2 so it cannot be mistaken for -1 (an error) or for any node index.
  long inlineOrReference(uint32_t &v, int depth) {
    if (!readU29(v))
      return -1;
    if (v & 1)
      return kInline;
    if ((v >> 1) >= objects3_.size())
      return fail("invalid AMF3 object reference");
    return reference(objects3_[v >> 1], depth);
  }
  // A value met again at `depth`. A container whose members are still being
  // read would make a cycle; a value whose levels would reach below
  // ZVRT_MAX_DEPTH from here is as deep as nesting that is refused.
  long reference(uint32_t node, int depth) {
    // With depth 3 and a referenced value of height 2, its deepest level would be 4; that must not
    // pass ZVRT_MAX_DEPTH.
    const zvrt_value &v = rec_->nodes[node];
    if (v.open)
      return fail("reference to a value that is not complete");
    if (depth + v.height - 1 > ZVRT_MAX_DEPTH)
      return fail("values nested too deeply");
    return node;
  }
  // rawLength covers the bytes read up to now; callers that read further set it again with
  // finishRaw.
  long leaf(uint8_t type, size_t start, double number) {
    zvrt_value v{};
    v.record = rec_;
    v.type = type;
    v.number = number;
    v.rawOffset = static_cast<uint32_t>(start);
    v.rawLength = static_cast<uint32_t>(pos - start);
    v.height = 1;
    v.expanded = 1;
    rec_->nodes.push_back(v);
    return static_cast<long>(rec_->nodes.size() - 1);
  }
  long container(uint8_t type, size_t start) {
    long n = leaf(type, start, 0);
    rec_->nodes[n].open = true;
    return n;
  }
  void finishRaw(long n, size_t start) { rec_->nodes[n].rawLength = static_cast<uint32_t>(pos - start); }
  // Ends container n with the members collected since `mark`; n, or -1 when
  // it would stand for more values than ZVRT_MAX_VALUES.
  long closeContainer(long n, size_t mark, size_t start) {
    // With members of height 1 and 2 the container has height 3; expanded counts a referenced
    // value each time it appears, so a value of 5 nodes referenced twice adds 10.
    uint32_t height = 1;
    uint64_t expanded = 1;
    for (size_t i = mark; i < rec_->scratch.size(); ++i) {
      const zvrt_value &child = rec_->nodes[rec_->scratch[i].node];
      height = std::max<uint32_t>(height, child.height + 1u);
      expanded += child.expanded;
    }
    if (expanded > ZVRT_MAX_VALUES)
      return fail("references stand for too many values");
    zvrt_value &v = rec_->nodes[n];
    v.open = false;
    v.height = static_cast<uint8_t>(height);
    v.expanded = static_cast<uint32_t>(expanded);
    v.childBegin = static_cast<uint32_t>(rec_->children.size());
    v.childCount = static_cast<uint32_t>(rec_->scratch.size() - mark);
    // Inner containers close first and take their members off scratch, so everything from mark on
    // belongs to this one and lands contiguously in children.
    rec_->children.insert(rec_->children.end(), rec_->scratch.begin() + static_cast<long>(mark),
                          rec_->scratch.end());
    rec_->scratch.resize(mark);
    finishRaw(n, start);
    return n;
  }

  zvrt_record *rec_;
  const uint8_t *p_;
  size_t end_;
  // Every AMF0 object, ECMA array and strict array, in the order they were met, for AMF0
  // references.
  std::vector<uint32_t> amf0Refs_;
  std::vector<std::pair<uint32_t, uint32_t>> strings3_;
  std::vector<uint32_t> objects3_;
  std::vector<Traits> traits3_;
};

bool isNullNode(const zvrt_record *rec, uint32_t n) {
  return rec->nodes[n].type == ZVRT_TYPE_NULL;
}

// Reads top-level AMF0 values until the payload ends; AMF3 values appear only through the AVM+
// marker.
bool decodeValues(zvrt_record *rec, size_t offset) {
  // Typical calls hold a handful of values: one allocation each instead of
  // several regrowths.
  rec->nodes.reserve(16);
  rec->items.reserve(8);
  rec->fields.reserve(8);
  AmfReader reader(rec);
  reader.pos = offset;
  uint64_t expanded = 0;
  while (!reader.atEnd()) {
    long n = reader.amf0(0);
    // The running total over all top-level values is checked before a value is added to items; a
    // failed read goes to the error branch below.
    if (n >= 0 && (expanded += rec->nodes[n].expanded) > ZVRT_MAX_VALUES) {
      rec->error = "references stand for too many values";
      return false;
    }
    if (n < 0) {
      rec->error = reader.error ? reader.error : "malformed value";
      return false;
    }
    rec->items.push_back(static_cast<uint32_t>(n));
  }
  return true;
}

bool decodeBody(zvrt_record *rec) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(rec->payload.data());
  const size_t len = rec->payload.size();
  switch (rec->typeId) {
  case ZVRT_MSG_SET_CHUNK_SIZE: {
    if (len < 4) {
      rec->error = "short Set Chunk Size message";
      return false;
    }
    uint32_t size = getU32(p);
    // The same bound zvrt_rtmp_change_chunk_size enforces, so a valid value can be passed straight
    // to it.
    if (size == 0 || size > 0x7FFFFFFF) {
      rec->error = "invalid chunk size";
      return false;
    }
    rec->controlValue = size;
    return true;
  }
  case ZVRT_MSG_ABORT:
  case ZVRT_MSG_ACK:
  case ZVRT_MSG_WINDOW_ACK_SIZE:
  case ZVRT_MSG_SET_PEER_BANDWIDTH:
    if (len < 4) {
      rec->error = "short control message";
      return false;
    }
    // These control messages carry one big-endian 32-bit value first.
    rec->controlValue = getU32(p);
    return true;
  case ZVRT_MSG_COMMAND_AMF3:
  case ZVRT_MSG_COMMAND_AMF0:
  case ZVRT_MSG_DATA_AMF3:
  case ZVRT_MSG_DATA_AMF0: {
    size_t offset = 0;
    bool amf3 = rec->typeId == ZVRT_MSG_COMMAND_AMF3 || rec->typeId == ZVRT_MSG_DATA_AMF3;
    if (amf3) {
      // AMF3 command and data messages start with a zero format byte that is skipped; the values
      // after it are read as AMF0.
      if (len < 1 || p[0] != 0) {
        rec->error = "AMF3 message without its format byte";
        return false;
      }
      offset = 1;
    }
    if (!decodeValues(rec, offset))
      return false;
    bool command = rec->typeId == ZVRT_MSG_COMMAND_AMF3 || rec->typeId == ZVRT_MSG_COMMAND_AMF0;
    // Commands lead with three items (name, transaction id and command object), data messages with
    // one; the rest become fields.
    size_t first = command ? 3 : 1;
    for (size_t i = first; i < rec->items.size(); ++i)
      rec->fields.push_back(rec->items[i]);
    // A message whose fields are all null, or that has none, counts as empty.
    bool anyValue = false;
    for (uint32_t f : rec->fields)
      anyValue = anyValue || !isNullNode(rec, f);
    // onFCSubscribe is classified first, whatever its fields hold.
    if (command && zvrt_record_command_name(rec) == "onFCSubscribe")
      rec->classCode = ZVRT_CLASS_SUBSCRIBED;
    else if (!anyValue)
      rec->classCode = ZVRT_CLASS_EMPTY;
    else
      rec->classCode = command ? ZVRT_CLASS_CALL : ZVRT_CLASS_DATA;
    return true;
  }
  case ZVRT_MSG_SHARED_OBJECT_AMF0:
  case ZVRT_MSG_SHARED_OBJECT_AMF3: {
    // Shared object payloads are not parsed: one bytes node at offset 0 covers the whole payload.
    zvrt_value v{};
    v.record = rec;
    v.type = ZVRT_TYPE_BYTES;
    v.height = 1;
    v.expanded = 1;
    v.dataLength = v.rawLength = static_cast<uint32_t>(len);
    rec->nodes.push_back(v);
    rec->items.push_back(0);
    rec->fields.push_back(0);
    rec->classCode = len ? ZVRT_CLASS_CALL : ZVRT_CLASS_EMPTY;
    return true;
  }
  default:
    rec->classCode = ZVRT_CLASS_CONTROL;
    return true;
  }
}

} // namespace

// ---- record and value accessors ---------------------------------------------

const char *zvrt_record_error(const zvrt_record *r) {
  // The text lives in the record and lasts until the record is cleared or released.
  return r ? r->error.c_str() : "";
}
uint32_t zvrt_record_type_id(const zvrt_record *r) {
  return r ? r->typeId : 0;
}
uint32_t zvrt_record_stream_id(const zvrt_record *r) {
  return r ? r->streamId : 0;
}
uint32_t zvrt_record_timestamp(const zvrt_record *r) {
  return r ? r->timestamp : 0;
}
uint32_t zvrt_record_chunk_stream(const zvrt_record *r) {
  return r ? r->chunkStream : 0;
}
// Only a Set Chunk Size message yields a size; every other type gives 0.
uint32_t zvrt_record_chunk_size(const zvrt_record *r) {
  return r && r->typeId == ZVRT_MSG_SET_CHUNK_SIZE ? r->controlValue : 0;
}
uint32_t zvrt_record_control_value(const zvrt_record *r) {
  return r ? r->controlValue : 0;
}
int zvrt_record_class_code(const zvrt_record *r) {
  return r ? r->classCode : static_cast<int>(ZVRT_CLASS_CONTROL);
}
const uint8_t *zvrt_record_payload(const zvrt_record *r, size_t *length) {
  if (length)
    *length = r ? r->payload.size() : 0;
  return r ? reinterpret_cast<const uint8_t *>(r->payload.data()) : nullptr;
}
size_t zvrt_record_item_count(const zvrt_record *r) {
  return r ? r->items.size() : 0;
}
const zvrt_value *zvrt_record_item(const zvrt_record *r, size_t i) {
  // items hold node indexes; a missing record or an index past the end gives null.
  return r && i < r->items.size() ? &r->nodes[r->items[i]] : nullptr;
}
std::string zvrt_record_command_name(const zvrt_record *r) {
  const zvrt_value *v = zvrt_record_item(r, 0);
  // An empty string when the first item is missing or is not a string.
  return v && v->type == ZVRT_TYPE_STRING ? zvrt_value_string(v) : std::string();
}
double zvrt_record_transaction_id(const zvrt_record *r) {
  // 0 when there is no second item.
  return rtmp_encoded_message_get_double(zvrt_record_item(r, 1));
}
size_t zvrt_record_field_count(const zvrt_record *r) {
  return r ? r->fields.size() : 0;
}
const zvrt_value *zvrt_record_field(const zvrt_record *r, size_t i) {
  return r && i < r->fields.size() ? &r->nodes[r->fields[i]] : nullptr;
}
const zvrt_value *zvrt_record_first_field(const zvrt_record *r) {
  return zvrt_record_field(r, 0);
}

int zvrt_rtmp_encoded_message_type_get(const zvrt_value *v) {
  return v ? static_cast<int>(v->type) : static_cast<int>(ZVRT_TYPE_NULL);
}
size_t rtmp_obj_get_field_count(const zvrt_value *v) {
  return v ? v->childCount : 0;
}
const zvrt_value *rtmp_obj_get_field(const zvrt_value *v, size_t i) {
  if (!v || i >= v->childCount)
    return nullptr;
  // A member is found through the container's run in children, whose node field indexes nodes.
  return &v->record->nodes[v->record->children[v->childBegin + i].node];
}
std::string rtmp_obj_get_field_name(const zvrt_value *v, size_t i) {
  if (!v || i >= v->childCount)
    return std::string();
  const Child &c = v->record->children[v->childBegin + i];
  // Names are cut from the payload by offset; array elements give an empty name.
  return v->record->payload.substr(c.nameOffset, c.nameLength);
}
// Booleans read as 1 or 0; other non-numbers read as their number field, 0 unless set when
// decoded.
double rtmp_encoded_message_get_double(const zvrt_value *v) {
  if (!v)
    return 0;
  if (v->type == ZVRT_TYPE_BOOLEAN)
    return v->boolean ? 1 : 0;
  return v->number;
}
bool zvrt_value_bool(const zvrt_value *v) {
  if (!v)
    return false;
  return v->type == ZVRT_TYPE_BOOLEAN ? v->boolean : v->number != 0;
}
const uint8_t *zvrt_value_bytes(const zvrt_value *v, size_t *length) {
  if (!v) {
    if (length)
      *length = 0;
    return nullptr;
  }
  const uint8_t *base = reinterpret_cast<const uint8_t *>(v->record->payload.data());
  // Strings, XML and bytes give their data; any other value gives its whole encoding, marker
  // included.
  if (v->type == ZVRT_TYPE_STRING || v->type == ZVRT_TYPE_XML || v->type == ZVRT_TYPE_BYTES) {
    if (length)
      *length = v->dataLength;
    return base + v->dataOffset;
  }
  if (length)
    *length = v->rawLength;
  return base + v->rawOffset;
}
std::string zvrt_value_string(const zvrt_value *v) {
  if (!v || (v->type != ZVRT_TYPE_STRING && v->type != ZVRT_TYPE_XML))
    return std::string();
  // An empty string for anything but strings and XML.
  return v->record->payload.substr(v->dataOffset, v->dataLength);
}
