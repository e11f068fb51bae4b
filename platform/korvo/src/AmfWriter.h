#pragma once

// Encoding one item of a message body (an AMF0 value, a property name, an
// AMF3 byte array after the AVM+ marker, or raw bytes) at the end of a
// buffer, each written in place with its length known up front.

#include "Korvo/Korvo.h"
#include "Markers.h"
#include "Wire.h"

namespace korvo {

namespace detail {

// AMF3 variable-length unsigned 29-bit integer; v < amf3::kU29Limit.
inline size_t u29Length(uint32_t v) {
  return v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : 4;
}
inline uint8_t *putU29(uint8_t *p, uint32_t v) {
  if (v < 0x80) {
    *p++ = static_cast<uint8_t>(v);
  } else if (v < 0x4000) {
    *p++ = static_cast<uint8_t>(0x80 | v >> 7);
    *p++ = static_cast<uint8_t>(v & 0x7F);
  } else if (v < 0x200000) {
    *p++ = static_cast<uint8_t>(0x80 | v >> 14);
    *p++ = static_cast<uint8_t>(0x80 | (v >> 7 & 0x7F));
    *p++ = static_cast<uint8_t>(v & 0x7F);
  } else {
    *p++ = static_cast<uint8_t>(0x80 | v >> 22);
    *p++ = static_cast<uint8_t>(0x80 | (v >> 15 & 0x7F));
    *p++ = static_cast<uint8_t>(0x80 | (v >> 8 & 0x7F));
    *p++ = static_cast<uint8_t>(v);
  }
  return p;
}

// The value behind an argument pointer; false for a null pointer.
template <class T> bool argument(const void *data, T &value) {
  if (!data)
    return false;
  std::memcpy(&value, data, sizeof value);
  return true;
}

inline void copyBytes(uint8_t *p, const void *data, size_t length) {
  if (length)
    std::memcpy(p, data, length);
}

} // namespace detail

// Appends the item of `kind` to `out`; false on bad arguments or when
// memory runs out.
template <size_t N> bool writeItem(int kind, const void *data, size_t length, SmallBuffer<uint8_t, N> &out) {
  using namespace detail;
  uint8_t *p;
  switch (kind) {
  case ZVRT_KIND_NULL:
  case ZVRT_KIND_UNDEFINED:
  case ZVRT_KIND_AMF3_SWITCH:
  case ZVRT_KIND_AMF3_FORMAT: {
    if (!(p = out.push()))
      return false;
    *p = kind == ZVRT_KIND_NULL        ? amf0::kNull
         : kind == ZVRT_KIND_UNDEFINED ? amf0::kUndefined
         : kind == ZVRT_KIND_AMF3_SWITCH ? amf0::kAvmPlus
                                         : amf3::kFormatByte;
    return true;
  }
  case ZVRT_KIND_NUMBER:
  case ZVRT_KIND_DOUBLE: {
    double d;
    if (kind == ZVRT_KIND_NUMBER) {
      int32_t v;
      if (!argument(data, v))
        return false;
      d = v;
    } else if (!argument(data, d)) {
      return false;
    }
    if (!(p = out.extend(9)))
      return false;
    p[0] = amf0::kNumber;
    storeDouble(p + 1, d);
    return true;
  }
  case ZVRT_KIND_BOOLEAN: {
    int32_t v;
    if (!argument(data, v) || !(p = out.extend(2)))
      return false;
    p[0] = amf0::kBoolean;
    p[1] = v ? 1 : 0;
    return true;
  }
  case ZVRT_KIND_STRING:
    if (!data && length)
      return false;
    if (length <= amf0::kMaxShortString) {
      if (!(p = out.extend(3 + length)))
        return false;
      p[0] = amf0::kString;
      storeU16(p + 1, static_cast<uint32_t>(length));
      copyBytes(p + 3, data, length);
      return true;
    }
    if (length > ZVRT_MAX_MESSAGE_LENGTH || !(p = out.extend(5 + length)))
      return false;
    p[0] = amf0::kLongString;
    storeU32(p + 1, static_cast<uint32_t>(length));
    copyBytes(p + 5, data, length);
    return true;
  case ZVRT_KIND_PROPERTY:
    if ((!data && length) || length > amf0::kMaxShortString || !(p = out.extend(2 + length)))
      return false;
    storeU16(p, static_cast<uint32_t>(length));
    copyBytes(p + 2, data, length);
    return true;
  case ZVRT_KIND_SEPARATOR:
    return true;
  case ZVRT_KIND_BYTE_ARRAY: {
    if ((!data && length) || length > amf3::kMaxByteArray)
      return false;
    const uint32_t header = static_cast<uint32_t>(length << 1 | amf3::kInline);
    if (!(p = out.extend(1 + u29Length(header) + length)))
      return false;
    *p++ = amf3::kByteArray;
    copyBytes(putU29(p, header), data, length);
    return true;
  }
  case ZVRT_KIND_RAW:
    return (data || !length) && out.append(static_cast<const uint8_t *>(data), length);
  case ZVRT_KIND_OBJECT: {
    auto *c = static_cast<const zvrt_objcntr *>(data);
    if (!c || c->failed)
      return false;
    if (c->strictArray) {
      if (!(p = out.extend(5 + c->committed)))
        return false;
      p[0] = amf0::kStrictArray;
      storeU32(p + 1, c->count);
      copyBytes(p + 5, c->body.data(), c->committed);
    } else {
      if (!(p = out.extend(1 + c->committed + sizeof amf0::kEmptyNameAndEnd)))
        return false;
      p[0] = amf0::kObject;
      copyBytes(p + 1, c->body.data(), c->committed);
      std::memcpy(p + 1 + c->committed, amf0::kEmptyNameAndEnd, sizeof amf0::kEmptyNameAndEnd);
    }
    return true;
  }
  default:
    return false;
  }
}

} // namespace korvo
