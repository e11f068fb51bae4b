// AMF0 values: the value format of command and data messages of types 18
// and 20, from which the AVM+ marker switches to AMF3 for one value.
#include "ValueReader.h"

namespace korvo {

namespace {

// Name and value pairs up to an empty name followed by the end marker.
long readMembers(ValueReader &r, long n, ValueReader::Open &open, int depth) {
  // A zero-length name ends the object only when kObjectEnd follows it; otherwise the next value
  // is added as a member with an empty name.
  for (;;) {
    uint32_t nameLength = 0;
    if (!r.readU16(nameLength) || !r.need(nameLength))
      return -1;
    // The name is passed on as an offset and length into the payload, taken before the cursor
    // moves past it.
    const uint32_t nameOffset = r.offsetOf(r.cur);
    r.cur += nameLength;
    if (nameLength == 0) {
      if (!r.need(1))
        return -1;
      if (*r.cur == amf0::kObjectEnd) {
        ++r.cur;
        return r.closeContainer(n, open);
      }
    }
    long child = readAmf0(r, depth + 1);
    if (child < 0 || !r.addMember(child, nameOffset, nameLength, open))
      return -1;
  }
}

// Objects, typed objects and ECMA arrays.
[[gnu::noinline]] long readObject(ValueReader &r, const uint8_t *start, uint8_t marker, int depth) {
  // The class name is skipped, so a typed object reads as a plain object.
  if (marker == amf0::kTypedObject) {
    uint32_t classNameLength = 0;
    if (!r.readU16(classNameLength) || !r.need(classNameLength))
      return -1;
    r.cur += classNameLength;
  }
  if (marker == amf0::kEcmaArray) {
    // Read only to move past it and then ignored.
    uint32_t countHint = 0; // the members end with the end marker all the same
    if (!r.readU32(countHint))
      return -1;
  }
  ValueReader::Open open;
  long n = r.openContainer(marker == amf0::kEcmaArray ? ZVRT_TYPE_ARRAY : ZVRT_TYPE_OBJECT, start, open);
  // The container is remembered before its members are read, so a reference inside its own members
  // can already name it. Indexes follow the order in which containers are opened.
  if (n < 0 || !r.remember(r.rec.amf0Objects, n))
    return -1;
  return readMembers(r, n, open, depth);
}

[[gnu::noinline]] long readStrictArray(ValueReader &r, const uint8_t *start, int depth) {
  uint32_t count = 0;
  if (!r.readU32(count))
    return -1;
  // Each element needs at least its marker byte, so a count above left() is refused before the
  // loop could run that many times.
  if (count > r.left())
    return r.fail("array count beyond the message");
  ValueReader::Open open;
  long n = r.openContainer(ZVRT_TYPE_ARRAY, start, open);
  if (n < 0 || !r.remember(r.rec.amf0Objects, n))
    return -1;
  for (uint32_t i = 0; i < count; ++i) {
    long child = readAmf0(r, depth + 1);
    // Elements carry no name, so offset and length are both zero.
    if (child < 0 || !r.addMember(child, 0, 0, open))
      return -1;
  }
  return r.closeContainer(n, open);
}

[[gnu::noinline]] long readAvmPlus(ValueReader &r, int depth) {
  // One AMF3 value, with reference tables of its own.
  r.rec.amf3Objects.clear();
  r.rec.amf3Strings.clear();
  r.rec.amf3Traits.clear();
  r.rec.amf3TraitNames.clear();
  return readAmf3(r, depth + 1);
}

// One value. Scalars are read here, containers by the functions above.
[[gnu::always_inline]] inline long readValue(ValueReader &r, int depth) {
  // Taken before the marker, so each node records where its whole value begins.
  const uint8_t *start = r.cur;
  uint8_t marker = 0;
  if (!r.readMarker(depth, marker))
    return -1;
  switch (marker) {
  case amf0::kNumber: {
    double d = 0;
    if (!r.readDouble(d))
      return -1;
    return r.number(ZVRT_TYPE_NUMBER, start, d);
  }
  case amf0::kBoolean: {
    if (!r.need(1))
      return -1;
    zvrt_value *v = r.node(ZVRT_TYPE_BOOLEAN, start);
    if (!v)
      return -1;
    // Any nonzero byte counts as true.
    v->boolean = *r.cur++ != 0;
    return r.finish(v);
  }
  case amf0::kString: {
    uint32_t length = 0;
    if (!r.readU16(length))
      return -1;
    return r.withData(ZVRT_TYPE_STRING, start, length);
  }
  case amf0::kLongString:
  case amf0::kXmlDocument: {
    uint32_t length = 0;
    if (!r.readU32(length))
      return -1;
    return r.withData(marker == amf0::kXmlDocument ? ZVRT_TYPE_XML : ZVRT_TYPE_STRING, start, length);
  }
  case amf0::kObject:
  case amf0::kTypedObject:
  case amf0::kEcmaArray:
    return readObject(r, start, marker, depth);
  case amf0::kNull:
  case amf0::kUndefined:
  case amf0::kUnsupported: {
    zvrt_value *v = r.node(ZVRT_TYPE_NULL, start);
    return v ? r.finish(v) : -1;
  }
  case amf0::kReference: {
    uint32_t index = 0;
    if (!r.readU16(index))
      return -1;
    // Example: after two containers have been opened, indexes 0 and 1 are valid and index 2 fails.
    if (index >= r.rec.amf0Objects.size())
      return r.fail("invalid AMF0 reference");
    return r.reference(r.rec.amf0Objects[index], depth);
  }
  case amf0::kStrictArray:
    return readStrictArray(r, start, depth);
  // The time zone is read only to move past it.
  case amf0::kDate: { // milliseconds and a time zone that is not used
    double ms = 0;
    uint32_t zone = 0;
    if (!r.readDouble(ms) || !r.readU16(zone))
      return -1;
    return r.number(ZVRT_TYPE_DATE, start, ms);
  }
  case amf0::kAvmPlus:
    return readAvmPlus(r, depth);
  default:
    return r.fail("unknown AMF0 marker");
  }
}

} // namespace

long readAmf0(ValueReader &r, int depth) {
  return readValue(r, depth);
}

bool readAmf0Values(zvrt_record &rec, size_t offset) {
  ValueReader r(rec, offset);
  uint64_t expanded = 0;
  // Top-level values are read until the cursor reaches the end, and each root node index is pushed
  // to rec.items.
  while (r.cur < r.end) {
    long n = readValue(r, 0);
    if (n < 0) {
      // Falls back to a generic message when the reader set none.
      rec.error = r.error ? r.error : "malformed value";
      return false;
    }
    // The running total of r.expanded is checked against limits.maxValues after every top-level
    // value.
    if ((expanded += r.expanded) > rec.limits.maxValues) {
      r.tooManyValues();
      rec.error = r.error;
      return false;
    }
    uint32_t *item = rec.items.push();
    if (!item) {
      rec.error = kOutOfMemory;
      return false;
    }
    *item = static_cast<uint32_t>(n);
  }
  return true;
}

} // namespace korvo
