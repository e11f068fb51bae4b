// Encoding outgoing messages: body items are written after room for the
// longest chunk header, and the last item puts the header in front and the
// continuation headers between the chunks, in the same buffer.
#include "AmfWriter.h"

#include <algorithm>

using korvo::chunk::kMaxHeaderBytes;

namespace {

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

bool failEncoder(zvrt_encoder *enc) {
  enc->failed = true;
  enc->bytes.clear();
  enc->start = 0;
  return false;
}

// Puts the headers around the body that follows the header room.
bool chunkMessage(zvrt_encoder *enc) {
  using namespace korvo::chunk;
  const size_t length = enc->bytes.size() - kMaxHeaderBytes;
  const bool extended = enc->timestamp >= kExtendedTimestamp;
  const uint32_t tsField = extended ? kExtendedTimestamp : enc->timestamp;

  uint8_t header[kMaxHeaderBytes];
  size_t h = putBasicHeader(header, enc->headerType, enc->chunkStream);
  if (enc->headerType <= kTimestampOnly) {
    korvo::storeU24(header + h, tsField);
    h += 3;
  }
  if (enc->headerType <= kSameStream) {
    korvo::storeU24(header + h, static_cast<uint32_t>(length));
    header[h + 3] = enc->typeId;
    h += 4;
  }
  if (enc->headerType == kFull) {
    korvo::storeU32Le(header + h, enc->streamId);
    h += 4;
  }
  if (extended) {
    korvo::storeU32(header + h, enc->timestamp);
    h += 4;
  }
  enc->start = kMaxHeaderBytes - h;
  std::memcpy(enc->bytes.data() + enc->start, header, h);

  const size_t chunkSize = enc->chunkSize;
  if (length <= chunkSize)
    return true;
  // Continuation chunks: a type-3 header, repeating an extended timestamp.
  uint8_t cont[3 + 4];
  size_t c = putBasicHeader(cont, kContinuation, enc->chunkStream);
  if (extended) {
    korvo::storeU32(cont + c, enc->timestamp);
    c += 4;
  }
  const size_t chunks = (length + chunkSize - 1) / chunkSize;
  if (!enc->bytes.extend((chunks - 1) * c))
    return false;
  // From the last chunk back, each moves up by the headers in front of it.
  uint8_t *body = enc->bytes.data() + kMaxHeaderBytes;
  for (size_t i = chunks - 1; i > 0; --i) {
    const size_t from = i * chunkSize;
    uint8_t *to = body + from + i * c;
    std::memmove(to, body + from, std::min(chunkSize, length - from));
    std::memcpy(to - c, cont, c);
  }
  return true;
}

} // namespace

int zvrt_rtmp_encode_start(zvrt_encoder *enc, uint32_t chunkSize, uint32_t timestamp) {
  if (!enc)
    return ZVRT_ERROR;
  enc->bytes.clear();
  enc->start = 0;
  enc->headerType = -1;
  enc->finished = false;
  enc->failed = false;
  enc->timestamp = timestamp;
  if (chunkSize == 0 || chunkSize > korvo::chunk::kMaxChunkSize) {
    enc->failed = true;
    return ZVRT_ERROR;
  }
  enc->chunkSize = chunkSize;
  return ZVRT_OK;
}

int zvrt_rtmp_encode_header(int headerSize, uint32_t chunkStream, uint8_t typeId, uint32_t streamId,
                            zvrt_encoder *enc) {
  if (!enc)
    return ZVRT_ERROR;
  const int *sizes = korvo::chunk::kHeaderSizes;
  const int type = static_cast<int>(std::find(sizes, sizes + 4, headerSize) - sizes);
  if (type == 4 || chunkStream < 2 || chunkStream > korvo::chunk::kLastId || enc->finished) {
    enc->failed = true;
    return ZVRT_ERROR;
  }
  enc->headerType = type;
  enc->chunkStream = chunkStream;
  enc->typeId = typeId;
  enc->streamId = streamId;
  enc->bytes.clear();
  if (!enc->bytes.extend(kMaxHeaderBytes)) { // room for the header
    enc->failed = true;
    return ZVRT_ERROR;
  }
  return ZVRT_OK;
}

int zvrt_rtmp_encode_body(int kind, const void *data, size_t length, int flag, zvrt_encoder *enc) {
  if (!enc)
    return ZVRT_ERROR;
  if (enc->failed || enc->finished || enc->headerType < 0 || (flag != ZVRT_MORE && flag != ZVRT_LAST) ||
      !korvo::writeItem(kind, data, length, enc->bytes) ||
      enc->bytes.size() - kMaxHeaderBytes > ZVRT_MAX_MESSAGE_LENGTH) {
    failEncoder(enc);
    return ZVRT_ERROR;
  }
  if (flag == ZVRT_LAST) {
    if (!chunkMessage(enc)) {
      failEncoder(enc);
      return ZVRT_ERROR;
    }
    enc->finished = true;
  }
  return ZVRT_OK;
}

const uint8_t *zvrt_rtmp_encoded_message_get(const zvrt_encoder *enc) {
  if (!enc || !enc->finished || enc->failed)
    return nullptr;
  return enc->bytes.data() + enc->start;
}

size_t zvrt_rtmp_encoded_message_length_get(const zvrt_encoder *enc) {
  if (!enc || !enc->finished || enc->failed)
    return 0;
  return enc->bytes.size() - enc->start;
}

void zvrt_rtmp_encode_finish(zvrt_encoder *enc) {
  if (!enc)
    return;
  enc->bytes.release();
  enc->start = 0;
  enc->finished = false;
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
