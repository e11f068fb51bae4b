#include "Korvo/Korvo.h"

#include <algorithm>
#include <cstring>

namespace {

void putU16(std::string &out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void putU24(std::string &out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  putU16(out, v);
}
void putU32(std::string &out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  putU24(out, v);
}
void putDouble(std::string &out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char b[8];
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
  out.append(b, 8);
}
// AMF3 variable length unsigned 29-bit integer.
bool putU29(std::string &out, uint32_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<char>(0x80 | (v >> 7)));
    out.push_back(static_cast<char>(v & 0x7F));
  } else if (v < 0x200000) {
    out.push_back(static_cast<char>(0x80 | (v >> 14)));
    out.push_back(static_cast<char>(0x80 | ((v >> 7) & 0x7F)));
    out.push_back(static_cast<char>(v & 0x7F));
  } else if (v < 0x20000000) {
    out.push_back(static_cast<char>(0x80 | (v >> 22)));
    out.push_back(static_cast<char>(0x80 | ((v >> 15) & 0x7F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 8) & 0x7F)));
    out.push_back(static_cast<char>(v & 0xFF));
  } else {
    return false;
  }
  return true;
}

// The value behind an argument pointer; false for a null pointer.
template <class T> bool argument(const void *data, T &value) {
  if (!data)
    return false;
  std::memcpy(&value, data, sizeof value);
  return true;
}

// Appends `length` bytes; false for a null pointer with a length.
bool putBytes(std::string &out, const void *data, size_t length) {
  if (!data && length)
    return false;
  out.append(static_cast<const char *>(data), length);
  return true;
}

// Encodes one value of the given kind; false on bad arguments.
bool encodeValue(int kind, const void *data, size_t length, std::string &out) {
  switch (kind) {
  case ZVRT_KIND_NULL:
    out.push_back(0x05);
    return true;
  case ZVRT_KIND_UNDEFINED:
    out.push_back(0x06);
    return true;
  case ZVRT_KIND_NUMBER: {
    int32_t v;
    if (!argument(data, v))
      return false;
    out.push_back(0x00);
    putDouble(out, static_cast<double>(v));
    return true;
  }
  case ZVRT_KIND_DOUBLE: {
    double d;
    if (!argument(data, d))
      return false;
    out.push_back(0x00);
    putDouble(out, d);
    return true;
  }
  case ZVRT_KIND_BOOLEAN: {
    int32_t v;
    if (!argument(data, v))
      return false;
    out.push_back(0x01);
    out.push_back(v ? 1 : 0);
    return true;
  }
  case ZVRT_KIND_STRING:
    if (!data && length)
      return false;
    if (length > 0xFFFF) {
      if (length > ZVRT_MAX_MESSAGE_LENGTH)
        return false;
      out.push_back(0x0C);
      putU32(out, static_cast<uint32_t>(length));
    } else {
      out.push_back(0x02);
      putU16(out, static_cast<uint32_t>(length));
    }
    return putBytes(out, data, length);
  case ZVRT_KIND_PROPERTY:
    if ((!data && length) || length > 0xFFFF)
      return false;
    putU16(out, static_cast<uint32_t>(length));
    return putBytes(out, data, length);
  case ZVRT_KIND_SEPARATOR:
    return true;
  case ZVRT_KIND_AMF3_SWITCH:
    out.push_back(0x11);
    return true;
  case ZVRT_KIND_BYTE_ARRAY:
    if ((!data && length) || length >= 0x10000000)
      return false;
    out.push_back(0x0C);
    putU29(out, static_cast<uint32_t>(length << 1 | 1));
    return putBytes(out, data, length);
  case ZVRT_KIND_AMF3_FORMAT:
    out.push_back(0x00);
    return true;
  case ZVRT_KIND_RAW:
    return putBytes(out, data, length);
  case ZVRT_KIND_OBJECT: {
    auto *c = static_cast<const zvrt_objcntr *>(data);
    if (!c || c->failed)
      return false;
    if (c->strictArray) {
      out.push_back(0x0A);
      putU32(out, c->count);
      out += c->body;
    } else {
      out.push_back(0x03);
      out += c->body;
      out.append("\x00\x00\x09", 3);
    }
    return true;
  }
  default:
    return false;
  }
}

void putBasicHeader(std::string &out, int fmt, uint32_t csid) {
  if (csid < 64) {
    out.push_back(static_cast<char>(fmt << 6 | csid));
  } else if (csid < 320) {
    out.push_back(static_cast<char>(fmt << 6));
    out.push_back(static_cast<char>(csid - 64));
  } else {
    out.push_back(static_cast<char>(fmt << 6 | 1));
    uint32_t v = csid - 64;
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
}

void chunkMessage(zvrt_encoder *enc) {
  const std::string &body = enc->body;
  std::string &out = enc->message;
  const uint32_t len = static_cast<uint32_t>(body.size());
  const bool extended = enc->timestamp >= 0xFFFFFF;
  const uint32_t tsField = extended ? 0xFFFFFF : enc->timestamp;
  size_t chunks = body.empty() ? 1 : (body.size() + enc->chunkSize - 1) / enc->chunkSize;
  out.clear();
  out.reserve(body.size() + 18 + (chunks - 1) * (extended ? 7 : 3));

  putBasicHeader(out, enc->headerType, enc->chunkStream);
  if (enc->headerType <= 2)
    putU24(out, tsField);
  if (enc->headerType <= 1) {
    putU24(out, len);
    out.push_back(static_cast<char>(enc->typeId));
  }
  if (enc->headerType == 0) {
    // The message stream id is the one little-endian field of RTMP.
    uint32_t s = enc->streamId;
    char b[4] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF),
                 static_cast<char>((s >> 16) & 0xFF), static_cast<char>((s >> 24) & 0xFF)};
    out.append(b, 4);
  }
  if (extended)
    putU32(out, enc->timestamp);

  size_t pos = 0;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0) {
      putBasicHeader(out, 3, enc->chunkStream);
      if (extended)
        putU32(out, enc->timestamp);
    }
    size_t n = std::min<size_t>(enc->chunkSize, body.size() - pos);
    out.append(body, pos, n);
    pos += n;
  }
}

} // namespace

int zvrt_rtmp_encode_start(zvrt_encoder *enc, uint32_t chunkSize, uint32_t timestamp) {
  if (!enc)
    return ZVRT_ERROR;
  enc->body.clear();
  enc->message.clear();
  enc->headerType = -1;
  enc->finished = false;
  enc->failed = false;
  enc->timestamp = timestamp;
  if (chunkSize == 0 || chunkSize > 0x7FFFFFFF) {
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
  int type;
  switch (headerSize) {
  case 12:
    type = 0;
    break;
  case 8:
    type = 1;
    break;
  case 4:
    type = 2;
    break;
  case 1:
    type = 3;
    break;
  default:
    type = -1;
  }
  if (type < 0 || chunkStream < 2 || chunkStream > 65599 || enc->finished) {
    enc->failed = true;
    return ZVRT_ERROR;
  }
  enc->headerType = type;
  enc->chunkStream = chunkStream;
  enc->typeId = typeId;
  enc->streamId = streamId;
  enc->body.clear();
  return ZVRT_OK;
}

int zvrt_rtmp_encode_body(int kind, const void *data, size_t length, int flag, zvrt_encoder *enc) {
  if (!enc)
    return ZVRT_ERROR;
  if (enc->failed || enc->finished || enc->headerType < 0 || (flag != ZVRT_MORE && flag != ZVRT_LAST) ||
      !encodeValue(kind, data, length, enc->body) || enc->body.size() > ZVRT_MAX_MESSAGE_LENGTH) {
    enc->failed = true;
    enc->message.clear();
    return ZVRT_ERROR;
  }
  if (flag == ZVRT_LAST) {
    chunkMessage(enc);
    enc->finished = true;
  }
  return ZVRT_OK;
}

const uint8_t *zvrt_rtmp_encoded_message_get(const zvrt_encoder *enc) {
  if (!enc || !enc->finished || enc->failed)
    return nullptr;
  return reinterpret_cast<const uint8_t *>(enc->message.data());
}

size_t zvrt_rtmp_encoded_message_length_get(const zvrt_encoder *enc) {
  if (!enc || !enc->finished || enc->failed)
    return 0;
  return enc->message.size();
}

void zvrt_rtmp_encode_finish(zvrt_encoder *enc) {
  if (!enc)
    return;
  std::string().swap(enc->body);
  std::string().swap(enc->message);
  enc->finished = false;
  enc->headerType = -1;
}

void zvrt_init_objcntr(zvrt_objcntr *cntr, bool strictArray) {
  if (!cntr)
    return;
  cntr->strictArray = strictArray;
  cntr->count = 0;
  cntr->work.clear();
  cntr->body.clear();
  cntr->failed = false;
}

int zvrt_rtmp_encode_obj(int kind, const void *data, size_t length, size_t *outLength, zvrt_objcntr *cntr) {
  if (!cntr)
    return ZVRT_ERROR;
  cntr->work.clear();
  if (kind == ZVRT_KIND_AMF3_FORMAT || !encodeValue(kind, data, length, cntr->work)) {
    cntr->failed = true;
    if (outLength)
      *outLength = 0;
    return ZVRT_ERROR;
  }
  if (outLength)
    *outLength = cntr->work.size();
  if (kind != ZVRT_KIND_PROPERTY)
    ++cntr->count;
  return ZVRT_OK;
}

int zvrt_append_to_objcntr(size_t length, zvrt_objcntr *cntr) {
  if (!cntr || length > cntr->work.size() || cntr->failed)
    return ZVRT_ERROR;
  cntr->body.append(cntr->work, cntr->work.size() - length, length);
  cntr->work.clear();
  if (cntr->body.size() > ZVRT_MAX_MESSAGE_LENGTH) {
    cntr->failed = true;
    return ZVRT_ERROR;
  }
  return ZVRT_OK;
}
