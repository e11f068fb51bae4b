#pragma once

// Reading one chunk: its basic header and message header, checked against
// and applied to the state of its chunk stream. The sizer runs it on copies
// of that state, the decoder on the table itself.

#include "ChunkTable.h"
#include "Markers.h"
#include "Wire.h"

#include <algorithm>

namespace korvo {

struct ChunkResult {
  int status = ZVRT_NEED_MORE; // ZVRT_OK, ZVRT_NEED_MORE or ZVRT_ERROR
  uint32_t csid = 0;
  size_t headerLength = 0;
  size_t payloadLength = 0;
  bool startsMessage = false;
  bool completes = false;
  const char *error = nullptr;
};

// Reads the chunk at `p` (`avail` bytes there). `lookup(csid)` gives the
// state of its chunk stream (null: too many chunk streams); the state is
// changed as receiving the chunk changes it, and only when the whole chunk
// is there and valid.
template <class Lookup>
inline ChunkResult readChunk(const uint8_t *p, size_t avail, uint32_t chunkSize, Lookup &&lookup) {
  ChunkResult r;
  if (avail < 1)
    return r;
  const int fmt = p[0] >> 6;
  uint32_t csid = p[0] & chunk::kCsidMask;
  size_t pos = 1;
  if (csid == chunk::kTwoByteId) {
    if (avail < 2)
      return r;
    csid = chunk::kFirstLongId + p[1];
    pos = 2;
  } else if (csid == chunk::kThreeByteId) {
    if (avail < 3)
      return r;
    csid = chunk::kFirstLongId + p[1] + 256u * p[2];
    pos = 3;
  }
  if (avail < pos + chunk::kMessageHeaderBytes[fmt])
    return r;
  StreamHeader *hp = lookup(csid);
  if (!hp) {
    r.status = ZVRT_ERROR;
    r.error = "too many chunk streams";
    return r;
  }
  StreamHeader h = *hp;
  const uint8_t *m = p + pos;
  pos += chunk::kMessageHeaderBytes[fmt];
  if (fmt != chunk::kContinuation && h.received != 0) {
    r.status = ZVRT_ERROR;
    r.error = "new message header inside an unfinished message";
    return r;
  }
  if (fmt != chunk::kFull && !h.known) {
    r.status = ZVRT_ERROR;
    r.error = "compressed header on an unknown chunk stream";
    return r;
  }
  if (fmt != chunk::kContinuation) {
    uint32_t tsField = loadU24(m);
    if (fmt <= chunk::kSameStream) {
      h.length = loadU24(m + 3);
      h.typeId = m[6];
    }
    if (fmt == chunk::kFull)
      h.streamId = loadU32Le(m + 7);
    h.extended = tsField == chunk::kExtendedTimestamp;
    if (h.extended) {
      if (avail < pos + 4)
        return r;
      tsField = loadU32(p + pos);
      pos += 4;
    }
    if (fmt == chunk::kFull) {
      h.timestamp = tsField;
      h.delta = 0;
    } else {
      h.delta = tsField;
      h.timestamp += tsField;
    }
  } else if (h.extended) {
    // Continuation chunks repeat the extended timestamp of their stream.
    if (avail < pos + 4)
      return r;
    pos += 4;
  }
  if (h.received == 0) {
    if (fmt == chunk::kContinuation)
      h.timestamp += h.delta;
    r.startsMessage = true;
  }
  if (h.length > ZVRT_MAX_MESSAGE_LENGTH) {
    r.status = ZVRT_ERROR;
    r.error = "message too long";
    return r;
  }
  const size_t n = std::min<size_t>(chunkSize, h.length - h.received);
  if (avail - pos < n)
    return r;
  h.known = true;
  h.received += static_cast<uint32_t>(n);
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

} // namespace korvo
