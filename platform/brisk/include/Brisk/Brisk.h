#pragma once

// Brisk: compact records.
//
// Byte format of a message (all integers are stop-bit encoded: 7 data bits
// per byte, most significant group first, bit 7 set on the last byte; the
// signed form is the two's complement of 7 bits per byte, so 0xFE is -2):
//
//   message := kind record*
//   kind    := 0xB5 (request or response) | 0xD5 (message pushed by a server)
//   record  := unsigned nameLength, name bytes, unsigned fieldCount, field*
//   field   := unsigned tag, type byte, value
//     type 1: signed integer (up to 64 bits)
//     type 2: string: unsigned length, bytes
//     type 3: named string: unsigned nameLength, name, unsigned length, bytes
//     type 4: bytes: unsigned length, bytes
//     type 5: decimal: signed exponent, unsigned mantissa; value = mantissa * 10^exponent
//
// An empty byte string is an empty message. Names are at most 1024 bytes;
// every length and count is checked against the bytes that remain.
//
// The 64-bit id of a message is its kind byte in the top 8 bits and the
// FNV-1a hash of its first record's name in the lower 56 bits (0 when the
// bytes are not a message); isDasMsg tells pushed messages by the kind.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brisk {

constexpr uint8_t KIND_PLAIN = 0xB5;
constexpr uint8_t KIND_DAS = 0xD5;
constexpr size_t MAX_NAME_LENGTH = 1024;

enum FieldType {
  FIELD_INTEGER = 1,
  FIELD_STRING = 2,
  FIELD_NAMED_STRING = 3,
  FIELD_BYTES = 4,
  FIELD_DECIMAL = 5
};

// Receives the values of parsed records. `context` is the parser.
class IBuilder {
public:
  virtual ~IBuilder() = default;
  virtual void release() = 0;
  virtual int id() = 0;
  virtual void onInteger(void *context, int tag, int64_t value) = 0;
  virtual void onBytes(void *, int, const uint8_t *, size_t) {}
  virtual void onString(void *context, int tag, const char *value) = 0;
  virtual void onRecordBegin(void *, const char *, int) {}
  // Named strings reach onString too unless this is overridden.
  virtual void onNamedString(void *context, int tag, const char *, const char *value) {
    onString(context, tag, value);
  }
  virtual void onRecordEnd(void *, const char *, int) {}
  virtual void onDecimal(void *, int, int64_t, uint64_t) {}
  virtual void onMessageBegin() {}
  virtual void onMessageEnd() {}
  virtual void onError() {}
};

// Dispatches each record to the builder registered under its name, or to
// the default builder. It owns the builders given to it and releases each
// once: when it is released, or when a builder that was replaced is no longer
// registered anywhere.
class IComplexBuilder : public IBuilder {
public:
  virtual void registerBuilder(const char *recordName, IBuilder *builder) = 0;
  virtual void setDefaultBuilder(IBuilder *builder) = 0;
};

class IParser {
public:
  virtual void setBuilder(IBuilder *builder) = 0;
  // Calls the builder for every record and value; false when the bytes are
  // not a well-formed message (the values before the fault were delivered).
  virtual bool parse(const uint8_t *bytes, size_t length) = 0;
  virtual uint64_t getId(const uint8_t *bytes, size_t length) = 0;
  virtual void release() = 0;

protected:
  virtual ~IParser() = default;
};

// Parameters in the order they were first set; setting a name again
// replaces its value in place.
class IParamsMap {
public:
  virtual void set(const char *name, const char *value) = 0;
  virtual size_t size() const = 0;
  virtual const char *nameAt(size_t index) const = 0;
  virtual const char *valueAt(size_t index) const = 0;
  virtual void release() = 0;

protected:
  virtual ~IParamsMap() = default;
};

class IWriter {
public:
  enum { WITH_NAMES = 1 };
  // A record named `name` with one string field per parameter, tags 0, 1, ...
  // in parameter order; with WITH_NAMES the parameter names are written too.
  virtual bool writeRecord(const char *name, IParamsMap *params, int flags) = 0;
  // Field by field: beginRecord, add..., endRecord.
  virtual bool beginRecord(const char *name) = 0;
  virtual void addInteger(int tag, int64_t value) = 0;
  virtual void addString(int tag, const char *value) = 0;
  virtual void addNamedString(int tag, const char *name, const char *value) = 0;
  virtual void addBytes(int tag, const uint8_t *bytes, size_t length) = 0;
  virtual void addDecimal(int tag, int64_t exponent, uint64_t mantissa) = 0;
  virtual bool endRecord() = 0;
  // The message kind (KIND_PLAIN unless set).
  virtual void setDas(bool das) = 0;
  // The message written so far; empty when no record was written.
  virtual void getOutput(std::string &out) const = 0;
  virtual void release() = 0;

protected:
  virtual ~IWriter() = default;
};

IWriter *createWriter();
IParamsMap *createParamsMap();
IComplexBuilder *createComplexBuilder();
IParser *createParser();
bool isDasMsg(uint64_t id);

// Stop-bit integers, also used by other compact formats. The readers advance
// `p` and fail (false) on a missing last byte, more than maxBytes (at most 10)
// bytes, or a value that does not fit in 64 bits.
bool readUnsigned(const uint8_t *&p, const uint8_t *end, uint64_t &value, int maxBytes = 10);
bool readSigned(const uint8_t *&p, const uint8_t *end, int64_t &value, int maxBytes = 10);
void writeUnsigned(std::string &out, uint64_t value);
void writeSigned(std::string &out, int64_t value);

} // namespace Brisk
