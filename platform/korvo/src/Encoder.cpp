// Encoding outgoing messages: body items are written one after the other
// behind room for the longest chunk header, and the last item puts the
// header in front and the continuation headers between the chunks, in the
// same buffer.
#include "AmfWriter.h"

#include <algorithm>

using korvo::Item;
using korvo::chunk::kMaxHeaderBytes;

namespace {

size_t basicHeaderLength(uint32_t csid) {
  using namespace korvo::chunk;
  return csid < kFirstLongId ? 1 : csid - kFirstLongId < 256 ? 2 : 3;
}

size_t putBasicHeader(uint8_t *p, int fmt, uint32_t csid) {
  using namespace korvo::chunk;
  if (csid < kFirstLongId) {
    p[0] = static_cast<uint8_t>(fmt << 6 | csid);
    return 1;
  }
  const uint32_t v = csid - kFirstLongId;
  if (v < 256) {
    p[0] = static_cast<uint8_t>(fmt << 6 | kTwoByteId);
    p[1] = static_cast<uint8_t>(v);
    return 2;
  }
  p[0] = static_cast<uint8_t>(fmt << 6 | kThreeByteId);
  p[1] = static_cast<uint8_t>(v & 0xFF);
  p[2] = static_cast<uint8_t>(v >> 8);
  return 3;
}

[[gnu::noinline]] int refuse(zvrt_encoder *enc) {
  enc->state = zvrt_encoder::kFailed;
  enc->bytes.clear();
  return ZVRT_ERROR;
}

// Any item that the short ways in zvrt_rtmp_encode_body do not take: items
// of other kinds and items that need more storage.
[[gnu::noinline]] int putItem(zvrt_encoder *enc, int kind, const void *data, size_t length) {
  Item item;
  const size_t body = enc->bytes.size() - kMaxHeaderBytes;
  if (!korvo::describeItem(kind, data, length, item) || body > ZVRT_MAX_MESSAGE_LENGTH ||
      item.size() > ZVRT_MAX_MESSAGE_LENGTH - body || !korvo::appendItem(item, enc->bytes))
    return refuse(enc);
  return ZVRT_OK;
}

// Puts the headers around the body: the first chunk's header in front of
// it, continuation headers between its chunks.
[[gnu::noinline]] int finishMessage(zvrt_encoder *enc) {
  using namespace korvo::chunk;
  const size_t length = enc->bytes.size() - kMaxHeaderBytes;
  if (length > ZVRT_MAX_MESSAGE_LENGTH) // a reused encoder's storage can hold more
    return refuse(enc);
  const int type = enc->headerType;
  const uint32_t csid = enc->chunkStream;
  const bool extended = enc->timestamp >= kExtendedTimestamp;
  const size_t basic = basicHeaderLength(csid);
  enc->start = kMaxHeaderBytes - (basic + kMessageHeaderBytes[type] + (extended ? 4 : 0));
  uint8_t *p = enc->bytes.data() + enc->start;
  p += putBasicHeader(p, type, csid);
  if (type <= kTimestampOnly) {
    korvo::storeU24(p, extended ? kExtendedTimestamp : enc->timestamp);
    p += 3;
  }
  if (type <= kSameStream) {
    korvo::storeU24(p, static_cast<uint32_t>(length));
    p[3] = enc->typeId;
    p += 4;
  }
  if (type == kFull) {
    korvo::storeU32Le(p, enc->streamId);
    p += 4;
  }
  if (extended)
    korvo::storeU32(p, enc->timestamp);
  enc->state = zvrt_encoder::kFinished;

  const size_t chunkSize = enc->chunkSize;
  if (length <= chunkSize)
    return ZVRT_OK;
  // Continuation chunks: a type-3 header, repeating an extended timestamp.
  // Counted by steps rather than by a division, which costs more for the
  // few chunks of a usual message.
  const size_t c = basic + (extended ? 4 : 0);
  size_t last = chunkSize, headers = 1; // where the last chunk starts, and the headers before it
  for (; length - last > chunkSize; last += chunkSize)
    ++headers;
  if (!enc->bytes.extend(headers * c))
    return refuse(enc);
  // From the last chunk back, each moves up by the headers in front of it.
  uint8_t *body = enc->bytes.data() + kMaxHeaderBytes;
  size_t n = length - last;
  for (size_t from = last; headers > 0; --headers, from -= chunkSize, n = chunkSize) {
    uint8_t *to = body + from + headers * c;
    std::memmove(to, body + from, n);
    uint8_t *header = to - c;
    putBasicHeader(header, kContinuation, csid);
    if (extended)
      korvo::storeU32(header + basic, enc->timestamp);
  }
  return ZVRT_OK;
}

} // namespace

int zvrt_rtmp_encode_item(int kind, const void *data, size_t length, int flag, zvrt_encoder *enc) {
  if (!enc)
    return ZVRT_ERROR;
  if (enc->state != zvrt_encoder::kBody || (flag != ZVRT_MORE && flag != ZVRT_LAST))
    return refuse(enc);
  if (!korvo::writeInPlace(kind, data, length, enc) && putItem(enc, kind, data, length) != ZVRT_OK)
    return ZVRT_ERROR;
  return flag == ZVRT_LAST ? finishMessage(enc) : ZVRT_OK;
}

void zvrt_rtmp_encode_finish(zvrt_encoder *enc) {
  if (!enc)
    return;
  enc->bytes.release();
  enc->start = 0;
  enc->state = zvrt_encoder::kNeedHeader;
  enc->headerType = -1;
}

// ---- property containers ---------------------------------------------------------

void zvrt_init_objcntr(zvrt_objcntr *cntr, bool strictArray) {
  if (!cntr)
    return;
  cntr->strictArray = strictArray;
  cntr->failed = false;
  cntr->count = 0;
  cntr->committed = 0;
  cntr->body.clear();
}

int zvrt_rtmp_encode_obj(int kind, const void *data, size_t length, size_t *outLength, zvrt_objcntr *cntr) {
  if (!cntr)
    return ZVRT_ERROR;
  cntr->body.truncate(cntr->committed);
  if (kind == ZVRT_KIND_AMF3_FORMAT || !korvo::writeItem(kind, data, length, cntr->body)) {
    cntr->body.truncate(cntr->committed);
    cntr->failed = true;
    if (outLength)
      *outLength = 0;
    return ZVRT_ERROR;
  }
  if (outLength)
    *outLength = cntr->body.size() - cntr->committed;
  if (kind != ZVRT_KIND_PROPERTY)
    ++cntr->count;
  return ZVRT_OK;
}

int zvrt_append_to_objcntr(size_t length, zvrt_objcntr *cntr) {
  if (!cntr)
    return ZVRT_ERROR;
  const size_t work = cntr->body.size() - cntr->committed;
  if (length > work || cntr->failed)
    return ZVRT_ERROR;
  // The last `length` bytes of the item encoded last.
  uint8_t *item = cntr->body.data() + cntr->committed;
  if (length < work)
    std::memmove(item, item + (work - length), length);
  cntr->committed += length;
  cntr->body.truncate(cntr->committed);
  if (cntr->committed > ZVRT_MAX_MESSAGE_LENGTH) {
    cntr->failed = true;
    return ZVRT_ERROR;
  }
  return ZVRT_OK;
}
