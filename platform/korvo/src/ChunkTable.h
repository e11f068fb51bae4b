#pragma once

// The receive state of one connection: the incoming chunk size and, for
// every chunk stream met so far, the header fields that later chunks may
// leave out and how far its current message has come.

#include "Korvo/Korvo.h"
#include "Korvo/SmallBuffer.h"

namespace korvo {

struct StreamHeader {
  bool known = false;    // a full header has been received
  bool extended = false; // the last header carried an extended timestamp
  uint8_t typeId = 0;
  uint32_t timestamp = 0;
  uint32_t delta = 0;
  uint32_t length = 0;
  uint32_t streamId = 0;
  uint32_t received = 0; // payload bytes of the current message so far; 0 between messages
};

struct StreamState {
  uint32_t csid = 0;
  StreamHeader h;
  // The payload received so far (h.received bytes) of a message whose
  // chunks were consumed by earlier decode calls, interleaved with the
  // message those calls returned.
  SmallBuffer<uint8_t, 0> partial;
};

} // namespace korvo

struct zvrt_chunk_table {
  static constexpr uint8_t kNoSlot = 0xFF;
  static constexpr uint32_t kShortIds = 64;

  zvrt_chunk_table();

  uint64_t generation = 0; // changes whenever the receive state does
  uint32_t chunkSize = ZVRT_DEFAULT_CHUNK_SIZE;
  Tilvan::Logger *logger = nullptr;
  int pending = 0; // streams with an unfinished message
  int count = 0;   // streams[0, count) are in use, in the order they were met
  uint8_t slotOfShortId[kShortIds];
  korvo::StreamState streams[ZVRT_MAX_CHUNK_STREAMS];

  // The slot of a chunk stream, or -1 when it was not met yet.
  int find(uint32_t csid) const {
    if (csid < kShortIds)
      return slotOfShortId[csid] == kNoSlot ? -1 : slotOfShortId[csid];
    for (int i = 0; i < count; ++i)
      if (streams[i].csid == csid)
        return i;
    return -1;
  }
  // A fresh slot for a chunk stream not met yet; -1 when all are taken.
  int add(uint32_t csid) {
    if (count == ZVRT_MAX_CHUNK_STREAMS)
      return -1;
    korvo::StreamState &s = streams[count];
    s.csid = csid;
    s.h = korvo::StreamHeader{};
    s.partial.clear();
    if (csid < kShortIds)
      slotOfShortId[csid] = static_cast<uint8_t>(count);
    return count++;
  }
  // Forgets the streams added after the first `keep`.
  void dropAfter(int keep) {
    while (count > keep) {
      --count;
      if (streams[count].csid < kShortIds)
        slotOfShortId[streams[count].csid] = kNoSlot;
    }
  }
};
