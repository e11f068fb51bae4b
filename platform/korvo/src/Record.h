#pragma once

// A decoded message: its header fields, its payload, and its values as a
// flat tree of nodes (zvrt_value) with the members of every container in
// one array. All of it lives in buffers that the record keeps from one
// message to the next.

#include "Korvo/Korvo.h"
#include "Korvo/SmallBuffer.h"

struct zvrt_value {
  const zvrt_record *record;
  double number;                   // numbers and dates
  uint32_t dataOffset, dataLength; // characters or bytes in the payload
  uint32_t rawOffset, rawLength;   // the whole encoding
  uint32_t memberBegin, memberCount;
  // The number of values this one stands for when every reference below it
  // is expanded, and the levels of the tree below and including it (both as
  // a walk that follows references sees them).
  uint32_t expanded;
  uint8_t type;
  bool boolean;
  bool open; // a container whose members are still being read
  uint8_t height;
};

namespace korvo {

// A member of a container: its name in the payload (0, 0 for none) and the
// node of its value.
struct Member {
  uint32_t nameOffset, nameLength;
  uint32_t node;
};

struct Span {
  uint32_t offset, length;
};

// AMF3 traits: whether members follow the sealed ones, and the sealed
// member names (traitNames[nameBegin, nameBegin + nameCount)).
struct Traits {
  bool dynamic;
  uint32_t nameBegin, nameCount;
};

constexpr const char *kOutOfMemory = "out of memory";
constexpr const char *kTooManyValues = "references stand for too many values";
constexpr const char *kOverBudget = "the message's values pass the record's byte budget";

} // namespace korvo

struct zvrt_record {
  uint32_t typeId = 0, streamId = 0, timestamp = 0, chunkStream = 0;
  uint32_t controlValue = 0;
  int classCode = ZVRT_CLASS_CONTROL;
  uint32_t fieldBegin = 0; // items[fieldBegin, items.size()) are the fields
  const char *error = "";
  bool overLimits = false; // the last decode failed on the limits below

  zvrt_decode_limits limits;
  // The heap storage of the value buffers below (all but the payload);
  // declared before them, which give their storage back to it when they go.
  korvo::Allowance valueStorage;

  korvo::SmallBuffer<uint8_t, 384> payload;
  korvo::SmallBuffer<zvrt_value, 16> nodes;
  korvo::SmallBuffer<uint32_t, 16> items; // top-level values in order
  korvo::SmallBuffer<korvo::Member, 16> members;
  // Members of the containers being read, moved to `members` when their
  // container closes (members of nested containers come in between).
  korvo::SmallBuffer<korvo::Member, 16> openMembers;
  // Reference tables of the values being read.
  korvo::SmallBuffer<uint32_t, 8> amf0Objects;
  korvo::SmallBuffer<uint32_t, 8> amf3Objects;
  korvo::SmallBuffer<korvo::Span, 8> amf3Strings;
  korvo::SmallBuffer<korvo::Traits, 4> amf3Traits;
  korvo::SmallBuffer<korvo::Span, 8> amf3TraitNames;

  zvrt_record() noexcept {
    forEachValueBuffer([this](auto &b) { b.meter(&valueStorage); });
  }
  zvrt_record(const zvrt_record &) = delete;
  zvrt_record &operator=(const zvrt_record &) = delete;

  template <class F> void forEachValueBuffer(F &&f) {
    f(nodes);
    f(items);
    f(members);
    f(openMembers);
    f(amf0Objects);
    f(amf3Objects);
    f(amf3Strings);
    f(amf3Traits);
    f(amf3TraitNames);
  }

  // The bytes the values of a payload of `length` bytes may hold.
  size_t valueBudget(size_t length) const {
    if (limits.valueBytes == 0 && limits.valueBytesPerByte == 0)
      return SIZE_MAX;
    const uint64_t perByte = uint64_t(limits.valueBytesPerByte) * length;
    return perByte > SIZE_MAX - limits.valueBytes ? SIZE_MAX : limits.valueBytes + static_cast<size_t>(perByte);
  }

  void reset() {
    typeId = streamId = timestamp = chunkStream = controlValue = 0;
    payload.clear();
    clearValues();
  }
  // Forgets the values decoded from the payload, keeping their storage.
  void clearValues() {
    classCode = ZVRT_CLASS_CONTROL;
    fieldBegin = 0;
    error = "";
    overLimits = false;
    nodes.clear();
    items.clear();
    members.clear();
    openMembers.clear();
    amf0Objects.clear();
    amf3Objects.clear();
    amf3Strings.clear();
    amf3Traits.clear();
    amf3TraitNames.clear();
  }
};

namespace korvo {

// Decodes the values of the record's payload as its type id says and
// classifies the message; false with the record's error set when the
// payload cannot be decoded.
bool decodeBody(zvrt_record &rec);

} // namespace korvo
