// AMF3 values, reached from AMF0 through the AVM+ marker: strings, objects
// and traits may be sent once and named by reference afterwards.
#include "ValueReader.h"

#include <algorithm>

namespace korvo {

namespace {

// A string, or a reference to one read before (the empty string is never
// remembered): where its characters are in the payload.
bool readString(ValueReader &r, Span &s) {
  // Low bit clear means the upper bits index the string table; set means they give the length of
  // inline characters. Example: header 0x0B is an inline string of 5 bytes, and 0x04 is a
  // reference to string 2.
  uint32_t v = 0;
  if (!r.readU29(v))
    return false;
  if (!(v & amf3::kInline)) {
    uint32_t index = v >> 1;
    if (index >= r.rec.amf3Strings.size()) {
      r.fail("invalid AMF3 string reference");
      return false;
    }
    s = r.rec.amf3Strings[index];
    return true;
  }
  s.length = v >> 1;
  if (!r.need(s.length))
    return false;
  s.offset = r.offsetOf(r.cur);
  r.cur += s.length;
  // Empty strings are not pushed, so reference indexes count only non-empty strings.
  if (s.length) {
    Span *kept = r.rec.amf3Strings.push();
    if (!kept) {
      r.fail(kOutOfMemory);
      return false;
    }
    *kept = s;
  }
  return true;
}

bool member(ValueReader &r, int depth, Span name, ValueReader::Open &open) {
  long child = readAmf3(r, depth + 1);
  return child >= 0 && r.addMember(child, name.offset, name.length, open);
}

// Name and value pairs up to an empty name.
bool readNamedMembers(ValueReader &r, int depth, ValueReader::Open &open) {
  // The empty name that ends the list is not added as a member.
  for (;;) {
    Span name{};
    if (!readString(r, name))
      return false;
    if (name.length == 0)
      return true;
    if (!member(r, depth, name, open))
      return false;
  }
}

// The U29 header of a value that may stand for an object met before:
// kInlineValue with the header's other bits in `v`, else that object (or
// -1 on an error).
constexpr long kInlineValue = -2;
// kInlineValue is -2, so callers can tell it apart from the error value -1.
long inlineOrReference(ValueReader &r, uint32_t &v, int depth) {
  if (!r.readU29(v))
    return -1;
  if (v & amf3::kInline)
    return kInlineValue;
  // Objects, arrays, dates, XML and byte arrays are all remembered in amf3Objects and share this
  // one index space.
  if ((v >> 1) >= r.rec.amf3Objects.size())
    return r.fail("invalid AMF3 object reference");
  return r.reference(r.rec.amf3Objects[v >> 1], depth);
}

// The traits of an object whose header is `v`: their index in the table.
long readTraits(ValueReader &r, uint32_t v) {
  // Bit 0 marks an inline value and bit 1 marks inline traits, so a traits index starts at bit 2.
  // Example: header 0x05 is an inline object that uses traits 1.
  if (!(v & amf3::kTraitsInline)) {
    uint32_t index = v >> 2;
    if (index >= r.rec.amf3Traits.size())
      return r.fail("invalid AMF3 traits reference");
    return index;
  }
  if (v & amf3::kExternalizable)
    return r.fail("externalizable AMF3 objects are not supported");
  // The class name is read so the cursor moves past it and it can enter the string table, but it
  // is not kept.
  Span className{};
  if (!readString(r, className))
    return -1;
  // Example: header 0x1B has inline traits, is not externalizable, is dynamic, and has 27 >> 4 = 1
  // sealed member.
  const uint32_t sealed = v >> 4;
  if (sealed > r.left())
    return r.fail("member count beyond the message");
  // Sealed names are appended to one flat list, and each Traits entry keeps its start and count in
  // that list.
  const uint32_t nameBegin = static_cast<uint32_t>(r.rec.amf3TraitNames.size());
  for (uint32_t i = 0; i < sealed; ++i) {
    Span name{};
    if (!readString(r, name))
      return -1;
    Span *kept = r.rec.amf3TraitNames.push();
    if (!kept)
      return r.fail(kOutOfMemory);
    *kept = name;
  }
  Traits *t = r.rec.amf3Traits.push();
  if (!t)
    return r.fail(kOutOfMemory);
  t->dynamic = (v & amf3::kDynamic) != 0;
  t->nameBegin = nameBegin;
  t->nameCount = sealed;
  return static_cast<long>(r.rec.amf3Traits.size() - 1);
}

long readObject(ValueReader &r, const uint8_t *start, int depth) {
  uint32_t v = 0;
  if (long ref = inlineOrReference(r, v, depth); ref != kInlineValue)
    return ref;
  long traitsIndex = readTraits(r, v);
  if (traitsIndex < 0)
    return -1;
  ValueReader::Open open;
  long n = r.openContainer(ZVRT_TYPE_OBJECT, start, open);
  if (n < 0 || !r.remember(r.rec.amf3Objects, n))
    return -1;
  // By value: the tables may grow while the members are read.
  const Traits t = r.rec.amf3Traits[static_cast<size_t>(traitsIndex)];
  // Sealed member values arrive in the same order as the trait names.
  for (uint32_t i = 0; i < t.nameCount; ++i)
    if (!member(r, depth, r.rec.amf3TraitNames[t.nameBegin + i], open))
      return -1;
  if (t.dynamic && !readNamedMembers(r, depth, open))
    return -1;
  return r.closeContainer(n, open);
}

long readArray(ValueReader &r, const uint8_t *start, int depth) {
  uint32_t v = 0;
  if (long ref = inlineOrReference(r, v, depth); ref != kInlineValue)
    return ref;
  // The upper bits give the dense element count.
  const uint32_t dense = v >> 1;
  ValueReader::Open open;
  long n = r.openContainer(ZVRT_TYPE_ARRAY, start, open);
  if (n < 0 || !r.remember(r.rec.amf3Objects, n))
    return -1;
  // The named part comes first on the wire, ended by an empty name, and the dense elements follow
  // it.
  if (!readNamedMembers(r, depth, open))
    return -1;
  // The named members are counted as those added since open.mark.
  const size_t named = r.rec.openMembers.size() - open.mark;
  if (dense > r.left())
    return r.fail("array count beyond the message");
  for (uint32_t i = 0; i < dense; ++i)
    if (!member(r, depth, Span{0, 0}, open))
      return -1;
  // Dense elements first, then the named ones.
  Member *m = r.rec.openMembers.data();
  // Example: two named and three dense members [n0 n1 d0 d1 d2] become [d0 d1 d2 n0 n1].
  std::rotate(m + open.mark, m + open.mark + named, m + r.rec.openMembers.size());
  return r.closeContainer(n, open);
}

} // namespace

long readAmf3(ValueReader &r, int depth) {
  const uint8_t *start = r.cur;
  uint8_t marker = 0;
  if (!r.readMarker(depth, marker))
    return -1;
  switch (marker) {
  case amf3::kUndefined:
  case amf3::kNull: {
    zvrt_value *v = r.node(ZVRT_TYPE_NULL, start);
    return v ? r.finish(v) : -1;
  }
  case amf3::kFalse:
  case amf3::kTrue: {
    zvrt_value *v = r.node(ZVRT_TYPE_BOOLEAN, start);
    if (!v)
      return -1;
    v->boolean = marker == amf3::kTrue;
    return r.finish(v);
  }
  case amf3::kInteger: { // 29 bits, two's complement
    uint32_t u = 0;
    if (!r.readU29(u))
      return -1;
    // Bit 28 is the sign, so a negative value is widened by setting the top three bits. Example:
    // 0x1FFFFFFF becomes -1.
    int32_t s = (u & amf3::kIntegerSignBit) ? static_cast<int32_t>(u | ~(amf3::kU29Limit - 1))
                                            : static_cast<int32_t>(u);
    return r.number(ZVRT_TYPE_NUMBER, start, s);
  }
  case amf3::kDouble: {
    double d = 0;
    if (!r.readDouble(d))
      return -1;
    return r.number(ZVRT_TYPE_NUMBER, start, d);
  }
  case amf3::kString: {
    Span s{};
    if (!readString(r, s))
      return -1;
    zvrt_value *v = r.node(ZVRT_TYPE_STRING, start);
    if (!v)
      return -1;
    v->dataOffset = s.offset;
    v->dataLength = s.length;
    return r.finish(v);
  }
  case amf3::kXmlDocument:
  case amf3::kXml:
  case amf3::kByteArray: {
    uint32_t v = 0;
    if (long ref = inlineOrReference(r, v, depth); ref != kInlineValue)
      return ref;
    // XML and XML documents both become XML nodes, and the length is in the upper bits of the
    // header. The node is remembered after its data is read.
    long n = r.withData(marker == amf3::kByteArray ? ZVRT_TYPE_BYTES : ZVRT_TYPE_XML, start, v >> 1);
    return n >= 0 && r.remember(r.rec.amf3Objects, n) ? n : -1;
  }
  case amf3::kDate: {
    uint32_t v = 0;
    // The header's upper bits carry nothing for a date and the double follows directly.
    if (long ref = inlineOrReference(r, v, depth); ref != kInlineValue)
      return ref;
    double ms = 0;
    if (!r.readDouble(ms))
      return -1;
    long n = r.number(ZVRT_TYPE_DATE, start, ms);
    return n >= 0 && r.remember(r.rec.amf3Objects, n) ? n : -1;
  }
  case amf3::kArray:
    return readArray(r, start, depth);
  case amf3::kObject:
    return readObject(r, start, depth);
  default:
    // Any marker above kByteArray ends up here.
    return r.fail("unsupported AMF3 marker");
  }
}

} // namespace korvo
