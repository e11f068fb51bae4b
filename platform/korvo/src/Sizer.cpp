// Sizing received bytes: how many of them make up the next complete
// message, found by replaying the chunks on copies of the headers they
// touch, so that the table stays as it is.
#include "ChunkReader.h"

#include <cstring>

using korvo::StreamHeader;

struct zvrt_sizer {
  // Every chunk stream touched before the first completion holds an
  // unfinished message, so few entries are ever needed.
  static constexpr int kMaxTouched = ZVRT_MAX_PENDING_STREAMS + 2;
  static constexpr size_t kHeadBytes = 16;

  struct Touched {
    uint32_t csid;
    bool added; // a stream the table does not know yet
    StreamHeader h;
    size_t firstHeader; // header bytes of the first chunk of its message
  };

  const zvrt_chunk_table *table = nullptr; // null: start afresh on the next call
  uint64_t generation = 0;
  size_t pos = 0; // bytes replayed so far
  uint8_t head[kHeadBytes];
  size_t headLength = 0;
  int pending = 0; // unfinished messages, in the table and started since
  int added = 0;   // touched streams that the table does not know
  int touchedCount = 0;
  Touched touched[kMaxTouched];

  void restart(const zvrt_chunk_table *t) {
    table = t;
    generation = t->generation;
    pos = 0;
    headLength = 0;
    touchedCount = 0;
    added = 0;
    pending = t->pending;
  }
  Touched *find(uint32_t csid) {
    for (int i = 0; i < touchedCount; ++i)
      if (touched[i].csid == csid)
        return &touched[i];
    return nullptr;
  }
  StreamHeader *lookup(uint32_t csid) {
    if (Touched *t = find(csid))
      return &t->h;
    const int slot = table->find(csid);
    if (touchedCount == kMaxTouched || (slot < 0 && table->count + added >= ZVRT_MAX_CHUNK_STREAMS))
      return nullptr;
    Touched &t = touched[touchedCount++];
    t.csid = csid;
    t.added = slot < 0;
    t.h = slot < 0 ? StreamHeader{} : table->streams[slot].h;
    t.firstHeader = 0;
    added += t.added;
    return &t.h;
  }

  // Replays the chunks after `pos` up to the end of the next complete message.
  int scan(const uint8_t *bytes, size_t length, zvrt_header_info *info) {
    auto lookupFn = [this](uint32_t csid) { return lookup(csid); };
    for (;;) {
      korvo::ChunkResult r = korvo::readChunk(bytes + pos, length - pos, table->chunkSize, lookupFn);
      if (r.status != ZVRT_OK)
        return r.status;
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
          info->headerLength = t->firstHeader;
          info->totalSize = pos;
        }
        return ZVRT_OK;
      }
      // Unfinished messages on many chunk streams at once are refused.
      if (r.startsMessage && ++pending > ZVRT_MAX_PENDING_STREAMS)
        return ZVRT_ERROR;
    }
  }
};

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

int zvrt_rtmp_size_message(const uint8_t *bytes, size_t length, const zvrt_chunk_table *table,
                           zvrt_sizer *sizer, zvrt_header_info *info) {
  if (!sizer)
    return zvrt_rtmp_get_header_info(bytes, length, table, info);
  if (!table || (!bytes && length))
    return ZVRT_ERROR;
  const size_t head = std::min(length, zvrt_sizer::kHeadBytes);
  if (sizer->table != table || sizer->generation != table->generation || length < sizer->pos ||
      std::memcmp(sizer->head, bytes, std::min(head, sizer->headLength)) != 0)
    sizer->restart(table);
  if (sizer->headLength < head) {
    std::memcpy(sizer->head, bytes, head);
    sizer->headLength = head;
  }
  int st = sizer->scan(bytes, length, info);
  if (st != ZVRT_NEED_MORE)
    sizer->table = nullptr; // the next bytes start another message
  return st;
}
