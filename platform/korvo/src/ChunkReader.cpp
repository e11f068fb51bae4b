// Decoding received chunks: one pass over the chunks of the next complete
// message, changing the table as it goes and putting it back as it was when
// the message turns out not to be complete (or the chunks not valid).
#include "ChunkReader.h"

#include "Record.h"

#include <cstring>
#include <type_traits>

using korvo::StreamHeader;
using korvo::StreamState;

namespace {

// The state of the table before a decode call: the streams it had then, and
// the headers of those that the call has changed.
class Undo {
public:
  explicit Undo(zvrt_chunk_table &t) : table_(t), count_(t.count), pending_(t.pending) {}

  // Notes the state of `slot` before its first change in this call.
  void save(int slot) {
    const uint64_t bit = uint64_t(1) << slot;
    if (slot >= count_ || (savedMask_ & bit))
      return;
    savedMask_ |= bit;
    savedSlots_[savedCount_] = static_cast<uint8_t>(slot);
    std::memcpy(savedHeaders_ + savedCount_ * sizeof(StreamHeader), &table_.streams[slot].h,
                sizeof(StreamHeader));
    ++savedCount_;
  }
  void restore() {
    for (int i = 0; i < savedCount_; ++i) {
      StreamState &s = table_.streams[savedSlots_[i]];
      std::memcpy(&s.h, savedHeaders_ + i * sizeof(StreamHeader), sizeof(StreamHeader));
      s.partial.truncate(s.h.received);
    }
    table_.dropAfter(count_);
    table_.pending = pending_;
  }

private:
  zvrt_chunk_table &table_;
  const int count_;
  const int pending_;
  uint64_t savedMask_ = 0;
  int savedCount_ = 0;
  // Left uninitialised: a decode call usually saves one header.
  uint8_t savedSlots_[ZVRT_MAX_CHUNK_STREAMS];
  alignas(StreamHeader) unsigned char savedHeaders_[ZVRT_MAX_CHUNK_STREAMS * sizeof(StreamHeader)];
  static_assert(std::is_trivially_copyable_v<StreamHeader>);
  static_assert(ZVRT_MAX_CHUNK_STREAMS <= 64, "one bit per stream in savedMask_");
};

int fail(Undo &undo, zvrt_record *record, int status, const char *error) {
  undo.restore();
  record->error = error;
  return status;
}

} // namespace

int zvrt_rtmp_decode(const uint8_t *bytes, size_t length, zvrt_chunk_table *table, zvrt_record *record,
                     size_t *consumed) {
  if (consumed)
    *consumed = 0;
  if (!table || !record || (!bytes && length))
    return ZVRT_ERROR;
  record->reset();
  Undo undo(*table);
  int slot = -1; // of the chunk being read
  auto lookup = [&](uint32_t csid) -> StreamHeader * {
    slot = table->find(csid);
    if (slot < 0)
      slot = table->add(csid); // taken back by restore() when the call fails
    if (slot < 0)
      return nullptr;
    undo.save(slot);
    return &table->streams[slot].h;
  };
  // The payload of the message that the first chunk starts goes straight
  // into the record: usually that message is the one completed. Chunks of
  // other streams go to the payload those streams have collected.
  int lead = -1;
  size_t pos = 0;
  for (;;) {
    korvo::ChunkResult r = korvo::readChunk(bytes + pos, length - pos, table->chunkSize, lookup);
    if (r.status == ZVRT_NEED_MORE)
      return fail(undo, record, ZVRT_NEED_MORE, "incomplete message");
    if (r.status != ZVRT_OK)
      return fail(undo, record, ZVRT_ERROR, r.error ? r.error : "malformed chunk stream");
    const uint8_t *payload = bytes + pos + r.headerLength;
    StreamState &s = table->streams[slot];
    if (pos == 0 && r.startsMessage) {
      lead = slot;
      // Room for the whole message, as far as these bytes can hold it.
      if (!record->payload.reserve(std::min<size_t>(s.h.length, length - r.headerLength)))
        return fail(undo, record, ZVRT_ERROR, korvo::kOutOfMemory);
    }
    pos += r.headerLength + r.payloadLength;
    if (!(slot == lead ? record->payload.append(payload, r.payloadLength)
                       : s.partial.append(payload, r.payloadLength)))
      return fail(undo, record, ZVRT_ERROR, korvo::kOutOfMemory);
    if (r.completes) {
      if (slot != lead) {
        // The message of another stream is complete first: the lead keeps
        // what it has so far with its stream.
        if (lead >= 0 && !table->streams[lead].partial.assign(record->payload.data(), record->payload.size()))
          return fail(undo, record, ZVRT_ERROR, korvo::kOutOfMemory);
        if (!record->payload.assign(s.partial.data(), s.partial.size()))
          return fail(undo, record, ZVRT_ERROR, korvo::kOutOfMemory);
        s.partial.clear();
      }
      if (!r.startsMessage)
        --table->pending;
      break;
    }
    // Unfinished messages on many chunk streams at once are refused.
    if (r.startsMessage && ++table->pending > ZVRT_MAX_PENDING_STREAMS)
      return fail(undo, record, ZVRT_ERROR, "unfinished messages on too many chunk streams");
  }

  ++table->generation;
  const StreamState &s = table->streams[slot];
  record->typeId = s.h.typeId;
  record->streamId = s.h.streamId;
  record->timestamp = s.h.timestamp;
  record->chunkStream = s.csid;
  if (consumed)
    *consumed = pos;
  if (record->typeId == ZVRT_MSG_ABORT && record->payload.size() >= 4) {
    int aborted = table->find(korvo::loadU32(record->payload.data()));
    if (aborted >= 0 && table->streams[aborted].h.received != 0) {
      table->streams[aborted].h.received = 0;
      table->streams[aborted].partial.clear();
      --table->pending;
    }
  }
  return korvo::decodeBody(*record) ? ZVRT_OK : ZVRT_ERROR;
}
