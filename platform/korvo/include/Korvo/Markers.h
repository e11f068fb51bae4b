#pragma once

// The byte values that the RTMP chunk format and the AMF0 and AMF3 value
// formats give a meaning, shared by the readers and the encoder.

#include <cstddef>
#include <cstdint>

namespace korvo {

namespace chunk {
// Message header formats (the top two bits of the basic header).
inline constexpr int kFull = 0;          // timestamp, length, type id, stream id
inline constexpr int kSameStream = 1;    // timestamp delta, length, type id
inline constexpr int kTimestampOnly = 2; // timestamp delta
inline constexpr int kContinuation = 3;  // nothing: everything as before
// Message header bytes after the basic header, by format.
inline constexpr size_t kMessageHeaderBytes[4] = {11, 7, 3, 0};
// Chunk stream ids 0 and 1 in the basic header announce a one- or two-byte
// id that counts from 64.
inline constexpr uint32_t kTwoByteId = 0;
inline constexpr uint32_t kThreeByteId = 1;
inline constexpr uint32_t kFirstLongId = 64;
inline constexpr uint32_t kLastId = 65599;
inline constexpr uint32_t kCsidMask = 0x3F;
// A timestamp field of this value says that four more bytes hold it.
inline constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
// The longest chunk header: three basic header bytes, eleven message header
// bytes and an extended timestamp.
inline constexpr size_t kMaxHeaderBytes = 3 + 11 + 4;
// Header sizes as callers give them (a one-byte basic header counted in),
// by format.
inline constexpr int kHeaderSizes[4] = {12, 8, 4, 1};
// The largest chunk size; sizes with the top bit set are refused.
inline constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;
} // namespace chunk

namespace amf0 {
inline constexpr uint8_t kNumber = 0x00;
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kString = 0x02;
inline constexpr uint8_t kObject = 0x03;
inline constexpr uint8_t kMovieClip = 0x04; // reserved
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kUndefined = 0x06;
inline constexpr uint8_t kReference = 0x07;
inline constexpr uint8_t kEcmaArray = 0x08;
inline constexpr uint8_t kObjectEnd = 0x09;
inline constexpr uint8_t kStrictArray = 0x0A;
inline constexpr uint8_t kDate = 0x0B;
inline constexpr uint8_t kLongString = 0x0C;
inline constexpr uint8_t kUnsupported = 0x0D;
inline constexpr uint8_t kRecordSet = 0x0E; // reserved
inline constexpr uint8_t kXmlDocument = 0x0F;
inline constexpr uint8_t kTypedObject = 0x10;
inline constexpr uint8_t kAvmPlus = 0x11; // the next value is AMF3
// An object ends with an empty member name followed by kObjectEnd.
inline constexpr uint8_t kEmptyNameAndEnd[3] = {0x00, 0x00, kObjectEnd};
inline constexpr uint32_t kMaxShortString = 0xFFFF;
} // namespace amf0

namespace amf3 {
inline constexpr uint8_t kUndefined = 0x00;
inline constexpr uint8_t kNull = 0x01;
inline constexpr uint8_t kFalse = 0x02;
inline constexpr uint8_t kTrue = 0x03;
inline constexpr uint8_t kInteger = 0x04;
inline constexpr uint8_t kDouble = 0x05;
inline constexpr uint8_t kString = 0x06;
inline constexpr uint8_t kXmlDocument = 0x07;
inline constexpr uint8_t kDate = 0x08;
inline constexpr uint8_t kArray = 0x09;
inline constexpr uint8_t kObject = 0x0A;
inline constexpr uint8_t kXml = 0x0B;
inline constexpr uint8_t kByteArray = 0x0C;
// Low bits of the U29 header of strings, objects and other reference types.
inline constexpr uint32_t kInline = 1;         // a value follows (else a reference index)
inline constexpr uint32_t kTraitsInline = 2;   // objects: traits follow (else a traits reference)
inline constexpr uint32_t kExternalizable = 4; // objects: custom serialisation
inline constexpr uint32_t kDynamic = 8;        // objects: name/value pairs after the sealed members
inline constexpr uint32_t kIntegerSignBit = 0x10000000;
inline constexpr uint32_t kU29Limit = 0x20000000;
inline constexpr uint32_t kMaxByteArray = 0x0FFFFFFF; // the length shares a U29 with kInline
// Commands and data messages in AMF3 (types 15 and 17) start with this byte.
inline constexpr uint8_t kFormatByte = 0x00;
} // namespace amf3

} // namespace korvo
