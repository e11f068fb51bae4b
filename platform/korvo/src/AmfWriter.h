#pragma once

// Encoding one item of a message body (an AMF0 value, a property name, an
// AMF3 byte array after the AVM+ marker, or raw bytes) as the bytes that
// lead it, its data and the bytes that end it.

#include "Korvo/Korvo.h"
#include "Korvo/Markers.h"
#include "Korvo/Wire.h"

namespace korvo {

struct Item {
  uint8_t head[9];
  size_t headLength = 0;
  const void *data = nullptr;
  size_t dataLength = 0;
  const uint8_t *tail = nullptr;
  size_t tailLength = 0;

  size_t size() const { return headLength + dataLength + tailLength; }
};

namespace detail {

// AMF3 variable-length unsigned 29-bit integer; v < amf3::kU29Limit.
inline size_t putU29(uint8_t *p, uint32_t v) {
  if (v < 0x80) {
    p[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v < 0x4000) {
    p[0] = static_cast<uint8_t>(0x80 | v >> 7);
    p[1] = static_cast<uint8_t>(v & 0x7F);
    return 2;
  }
  if (v < 0x200000) {
    p[0] = static_cast<uint8_t>(0x80 | v >> 14);
    p[1] = static_cast<uint8_t>(0x80 | (v >> 7 & 0x7F));
    p[2] = static_cast<uint8_t>(v & 0x7F);
    return 3;
  }
  p[0] = static_cast<uint8_t>(0x80 | v >> 22);
  p[1] = static_cast<uint8_t>(0x80 | (v >> 15 & 0x7F));
  p[2] = static_cast<uint8_t>(0x80 | (v >> 8 & 0x7F));
  p[3] = static_cast<uint8_t>(v);
  return 4;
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

// The item of `kind`; false on bad arguments.
inline bool describeItem(int kind, const void *data, size_t length, Item &item) {
  using namespace detail;
  uint8_t *h = item.head;
  switch (kind) {
  case ZVRT_KIND_NULL:
    h[0] = amf0::kNull;
    item.headLength = 1;
    return true;
  case ZVRT_KIND_UNDEFINED:
    h[0] = amf0::kUndefined;
    item.headLength = 1;
    return true;
  case ZVRT_KIND_AMF3_SWITCH:
    h[0] = amf0::kAvmPlus;
    item.headLength = 1;
    return true;
  case ZVRT_KIND_AMF3_FORMAT:
    h[0] = amf3::kFormatByte;
    item.headLength = 1;
    return true;
  case ZVRT_KIND_NUMBER: {
    int32_t v;
    if (!argument(data, v))
      return false;
    h[0] = amf0::kNumber;
    storeDouble(h + 1, v);
    item.headLength = 9;
    return true;
  }
  case ZVRT_KIND_DOUBLE: {
    double d;
    if (!argument(data, d))
      return false;
    h[0] = amf0::kNumber;
    storeDouble(h + 1, d);
    item.headLength = 9;
    return true;
  }
  case ZVRT_KIND_BOOLEAN: {
    int32_t v;
    if (!argument(data, v))
      return false;
    h[0] = amf0::kBoolean;
    h[1] = v ? 1 : 0;
    item.headLength = 2;
    return true;
  }
  case ZVRT_KIND_STRING:
    if ((!data && length) || length > ZVRT_MAX_MESSAGE_LENGTH)
      return false;
    if (length <= amf0::kMaxShortString) {
      h[0] = amf0::kString;
      storeU16(h + 1, static_cast<uint32_t>(length));
      item.headLength = 3;
    } else {
      h[0] = amf0::kLongString;
      storeU32(h + 1, static_cast<uint32_t>(length));
      item.headLength = 5;
    }
    item.data = data;
    item.dataLength = length;
    return true;
  case ZVRT_KIND_PROPERTY:
    if ((!data && length) || length > amf0::kMaxShortString)
      return false;
    storeU16(h, static_cast<uint32_t>(length));
    item.headLength = 2;
    item.data = data;
    item.dataLength = length;
    return true;
  case ZVRT_KIND_SEPARATOR:
    return true;
  case ZVRT_KIND_BYTE_ARRAY:
    if ((!data && length) || length > amf3::kMaxByteArray)
      return false;
    h[0] = amf3::kByteArray;
    item.headLength = 1 + putU29(h + 1, static_cast<uint32_t>(length << 1 | amf3::kInline));
    item.data = data;
    item.dataLength = length;
    return true;
  case ZVRT_KIND_RAW:
    if (!data && length)
      return false;
    item.data = data;
    item.dataLength = length;
    return true;
  case ZVRT_KIND_OBJECT: {
    auto *c = static_cast<const zvrt_objcntr *>(data);
    if (!c || c->failed)
      return false;
    if (c->strictArray) {
      h[0] = amf0::kStrictArray;
      storeU32(h + 1, c->count);
      item.headLength = 5;
    } else {
      h[0] = amf0::kObject;
      item.headLength = 1;
      item.tail = amf0::kEmptyNameAndEnd;
      item.tailLength = sizeof amf0::kEmptyNameAndEnd;
    }
    item.data = c->body.data();
    item.dataLength = c->committed;
    return true;
  }
  default:
    return false;
  }
}

// Appends an item to `out` in one piece; false when memory runs out.
template <size_t N> bool appendItem(const Item &item, SmallBuffer<uint8_t, N> &out) {
  // The data may lie in `out` itself (an object appended to its own
  // container): where it is, is read again after `out` has grown.
  const auto *data = static_cast<const uint8_t *>(item.data);
  const bool own = item.dataLength && data >= out.data() && data < out.data() + out.size();
  const size_t ownOffset = own ? static_cast<size_t>(data - out.data()) : 0;
  uint8_t *p = out.extend(item.size());
  if (!p)
    return false;
  std::memcpy(p, item.head, item.headLength);
  detail::copyBytes(p + item.headLength, own ? out.data() + ownOffset : data, item.dataLength);
  detail::copyBytes(p + item.headLength + item.dataLength, item.tail, item.tailLength);
  return true;
}

// Appends the item of `kind` to `out`; false on bad arguments or when
// memory runs out.
template <size_t N> bool writeItem(int kind, const void *data, size_t length, SmallBuffer<uint8_t, N> &out) {
  Item item;
  return describeItem(kind, data, length, item) && appendItem(item, out);
}

} // namespace korvo
