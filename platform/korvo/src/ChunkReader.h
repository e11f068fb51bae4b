#pragma once

// Reading one chunk: its basic header and message header, checked against
// and applied to the state of its chunk stream. The sizer runs it on copies
// of that state, the decoder on the table itself.

#include "ChunkTable.h"
#include "Korvo/Markers.h"
#include "Korvo/Wire.h"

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
  StreamHeader *h = lookup(csid);
  if (!h) {
    r.status = ZVRT_ERROR;
    r.error = "too many chunk streams";
    return r;
  }
  const uint8_t *m = p + pos;
  pos += chunk::kMessageHeaderBytes[fmt];
  uint32_t received = h->received;
  uint32_t length = h->length;
  if (fmt != chunk::kContinuation) {
    if (received != 0) {
      r.status = ZVRT_ERROR;
      r.error = "new message header inside an unfinished message";
      return r;
    }
    if (fmt != chunk::kFull && !h->known) {
      r.status = ZVRT_ERROR;
      r.error = "compressed header on an unknown chunk stream";
      return r;
    }
    uint32_t tsField = loadU24(m);
    const bool extended = tsField == chunk::kExtendedTimestamp;
    if (extended) {
      if (avail < pos + 4)
        return r;
      tsField = loadU32(p + pos);
      pos += 4;
    }
    if (fmt <= chunk::kSameStream)
      length = loadU24(m + 3);
    if (length > ZVRT_MAX_MESSAGE_LENGTH) {
      r.status = ZVRT_ERROR;
      r.error = "message too long";
      return r;
    }
    r.payloadLength = std::min(chunkSize, length);
    if (avail - pos < r.payloadLength)
      return r;
    // The whole chunk is there: its header takes effect.
    if (fmt <= chunk::kSameStream) {
      h->length = length;
      h->typeId = m[6];
    }
    if (fmt == chunk::kFull) {
      h->streamId = loadU32Le(m + 7);
      h->timestamp = tsField;
      h->delta = 0;
    } else {
      h->delta = tsField;
      h->timestamp += tsField;
    }
    h->extended = extended;
    h->known = true;
    r.startsMessage = true;
  } else {
    if (!h->known) {
      r.status = ZVRT_ERROR;
      r.error = "compressed header on an unknown chunk stream";
      return r;
    }
    // Continuation chunks repeat the extended timestamp of their stream.
    if (h->extended) {
      if (avail < pos + 4)
        return r;
      pos += 4;
    }
    r.payloadLength = std::min(chunkSize, length - received);
    if (avail - pos < r.payloadLength)
      return r;
    if (received == 0) { // a message with all header fields as before
      h->timestamp += h->delta;
      r.startsMessage = true;
    }
  }
  received += static_cast<uint32_t>(r.payloadLength);
  if (received == length) {
    r.completes = true;
    received = 0;
  }
  h->received = received;
  r.status = ZVRT_OK;
  r.csid = csid;
  r.headerLength = pos;
  return r;
}

} // namespace korvo
