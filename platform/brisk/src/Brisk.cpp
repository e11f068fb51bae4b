/*
 * Implements the stop-bit integer codec, an ordered parameter map, a message writer, a
 * name-dispatching builder and the parser. The writer buffers one record's fields in fields_ and,
 * on endRecord, appends the name, the field count and the fields to out_, writing the kind byte
 * before the first record. The parser checks every length and count against the bytes that remain
 * before reading. It wraps each parse in onMessageBegin and onMessageEnd, with onError in between
 * on failure. The complex builder routes each record by name to builders it owns and releases each
 * of them once.
 */
#include "Brisk/Brisk.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace Brisk {

namespace {
// Reads the 7-bit groups of one integer: their low 64 bits, how many bytes
// they took and the data bits of the first byte (which are bits 63 and up in
// a ten-byte form).
bool readGroups(const uint8_t *&p, const uint8_t *end, uint64_t &value, int maxBytes, int &count,
                uint8_t &first) {
  uint64_t v = 0;
  // No more than ten bytes are read whatever maxBytes is, since ten 7-bit groups already exceed 64
  // bits.
  for (int i = 0; i < maxBytes && i < 10; ++i) {
    if (p >= end)
      return false;
    uint8_t b = *p++;
    if (i == 0)
      first = b & 0x7F;
    // In the ten-byte form the shift drops bits above 63; `first` keeps them so the callers can
    // reject values that overflow.
    v = v << 7 | (b & 0x7F);
    if (b & 0x80) {
      value = v;
      count = i + 1;
      return true;
    }
  }
  // No byte with the stop bit within the limit means failure; `p` has already moved past the bytes
  // read.
  return false;
}
} // namespace

bool readUnsigned(const uint8_t *&p, const uint8_t *end, uint64_t &value, int maxBytes) {
  uint64_t v;
  int count = 0;
  uint8_t first = 0;
  // Ten bytes hold 70 bits: the value fits when only bit 63 of the top
  // seven is used.
  if (!readGroups(p, end, v, maxBytes, count, first) || (count == 10 && first > 1))
    return false;
  value = v;
  return true;
}

bool readSigned(const uint8_t *&p, const uint8_t *end, int64_t &value, int maxBytes) {
  uint64_t v;
  int count = 0;
  uint8_t first = 0;
  // In ten bytes, bits 63 to 69 must all be copies of the sign.
  if (!readGroups(p, end, v, maxBytes, count, first) || (count == 10 && first != 0 && first != 0x7F))
    return false;
  int bits = 7 * count;
  // The sign is bit 6 of the first group. The single byte 0xFE gives first = 0x7E and bits = 7,
  // and filling the bits above 7 with ones gives -2.
  if (bits < 64 && (first & 0x40))
    v |= ~uint64_t(0) << bits; // sign-extend
  value = static_cast<int64_t>(v);
  return true;
}

void writeUnsigned(std::string &out, uint64_t value) {
  char buf[10];
  int n = 0;
  // do-while, so zero still writes one byte, 0x80.
  do {
    buf[n++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value);
  // buf[0] is the least significant group and is written last, so the stop bit lands on the final
  // byte.
  buf[0] = static_cast<char>(buf[0] | 0x80);
  while (n)
    out.push_back(buf[--n]);
}

void writeSigned(std::string &out, int64_t value) {
  char buf[10];
  int n = 0;
  int64_t v = value;
  for (;;) {
    buf[n++] = static_cast<char>(v & 0x7F);
    int64_t rest = v >> 7; // arithmetic shift
    // Stops once the rest is only sign and bit 6 of this group already shows it. For example, -2
    // stops after one byte, 0xFE. 64 has bit 6 set with a rest of 0, so it takes two bytes: 0x00,
    // 0xC0.
    bool signBit = (v & 0x40) != 0;
    if ((rest == 0 && !signBit) || (rest == -1 && signBit))
      break;
    v = rest;
  }
  buf[0] = static_cast<char>(buf[0] | 0x80);
  while (n)
    out.push_back(buf[--n]);
}

bool isDasMsg(uint64_t id) {
  return (id >> 56) == KIND_DAS;
}

namespace {

uint64_t fnv1a(const uint8_t *p, size_t n) {
  // The standard 64-bit FNV-1a offset basis and prime.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

class ParamsMap final : public IParamsMap {
public:
  // A null name is ignored and a null value is stored as empty. An existing name is found by
  // linear search and keeps its position.
  void set(const char *name, const char *value) override {
    if (!name)
      return;
    std::string v = value ? value : "";
    for (auto &kv : items_)
      if (kv.first == name) {
        kv.second = std::move(v);
        return;
      }
    items_.emplace_back(name, std::move(v));
  }
  size_t size() const override { return items_.size(); }
  const char *nameAt(size_t i) const override {
    return i < items_.size() ? items_[i].first.c_str() : nullptr;
  }
  const char *valueAt(size_t i) const override {
    return i < items_.size() ? items_[i].second.c_str() : nullptr;
  }
  void release() override { delete this; }

private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Every block is an unsigned length followed by exactly that many raw bytes.
void putBlock(std::string &out, const char *p, size_t n) {
  writeUnsigned(out, n);
  out.append(p, n);
}

class Writer final : public IWriter {
public:
  // Fails only if the record cannot begin; with no map the record has zero fields.
  bool writeRecord(const char *name, IParamsMap *params, int flags) override {
    if (!beginRecord(name))
      return false;
    if (params)
      for (size_t i = 0; i < params->size(); ++i) {
        if (flags & WITH_NAMES)
          addNamedString(static_cast<int>(i), params->nameAt(i), params->valueAt(i));
        else
          addString(static_cast<int>(i), params->valueAt(i));
      }
    return endRecord();
  }
  bool beginRecord(const char *name) override {
    // Records do not nest: a second beginRecord before endRecord is refused, as is a name longer
    // than the parser accepts.
    if (!name || open_)
      return false;
    size_t n = std::char_traits<char>::length(name);
    if (n > MAX_NAME_LENGTH)
      return false;
    name_.assign(name, n);
    // Clears the previous record's fields, which endRecord has already copied into out_.
    fields_.clear();
    count_ = 0;
    open_ = true;
    return true;
  }
  void addInteger(int tag, int64_t value) override {
    if (!field(tag, FIELD_INTEGER))
      return;
    writeSigned(fields_, value);
  }
  void addString(int tag, const char *value) override {
    if (!field(tag, FIELD_STRING))
      return;
    const char *v = value ? value : "";
    putBlock(fields_, v, std::char_traits<char>::length(v));
  }
  void addNamedString(int tag, const char *name, const char *value) override {
    if (!field(tag, FIELD_NAMED_STRING))
      return;
    const char *nm = name ? name : "";
    const char *v = value ? value : "";
    // Field names are truncated to MAX_NAME_LENGTH so the parser's name limit accepts them; values
    // are not limited.
    putBlock(fields_, nm, std::min(std::char_traits<char>::length(nm), MAX_NAME_LENGTH));
    putBlock(fields_, v, std::char_traits<char>::length(v));
  }
  void addBytes(int tag, const uint8_t *bytes, size_t length) override {
    if (!field(tag, FIELD_BYTES))
      return;
    // A null pointer is written as an empty block whatever length is passed.
    if (!bytes)
      length = 0;
    putBlock(fields_, reinterpret_cast<const char *>(bytes), length);
  }
  void addDecimal(int tag, int64_t exponent, uint64_t mantissa) override {
    if (!field(tag, FIELD_DECIMAL))
      return;
    writeSigned(fields_, exponent);
    writeUnsigned(fields_, mantissa);
  }
  bool endRecord() override {
    if (!open_)
      return false;
    // The kind byte is written only before the first record, which is why getOutput is empty until
    // a record ends.
    if (out_.empty())
      out_.push_back(static_cast<char>(das_ ? KIND_DAS : KIND_PLAIN));
    putBlock(out_, name_.data(), name_.size());
    writeUnsigned(out_, count_);
    out_ += fields_;
    open_ = false;
    return true;
  }
  void setDas(bool das) override {
    // Can be called before or after records are written; once output exists, its first byte is
    // rewritten in place.
    das_ = das;
    if (!out_.empty())
      out_[0] = static_cast<char>(das ? KIND_DAS : KIND_PLAIN);
  }
  void getOutput(std::string &out) const override { out = out_; }
  void release() override { delete this; }

private:
  bool field(int tag, FieldType type) {
    // A field with no open record or with a negative tag is dropped without a trace, and count_
    // stays as it was.
    if (!open_ || tag < 0)
      return false;
    writeUnsigned(fields_, static_cast<uint64_t>(tag));
    fields_.push_back(static_cast<char>(type));
    ++count_;
    return true;
  }

  std::string out_;
  std::string name_;
  std::string fields_;
  uint64_t count_ = 0;
  bool open_ = false;
  bool das_ = false;
};

class ComplexBuilder final : public IComplexBuilder {
public:
  ~ComplexBuilder() override {
    // The set makes sure a builder registered under several names, or also set as default, is
    // released once.
    std::set<IBuilder *> released;
    auto drop = [&](IBuilder *b) {
      if (b && b != this && released.insert(b).second)
        b->release();
    };
    for (auto &kv : byName_)
      drop(kv.second);
    drop(default_);
  }
  void release() override { delete this; }
  int id() override { return 0; }
  void registerBuilder(const char *recordName, IBuilder *builder) override {
    if (!recordName || !builder)
      return;
    // operator[] creates an empty slot for a new name. The replaced builder is released only if
    // nothing else still refers to it.
    IBuilder *&slot = byName_[recordName];
    IBuilder *old = slot;
    slot = builder;
    dropIfUnused(old);
  }
  void setDefaultBuilder(IBuilder *builder) override {
    IBuilder *old = default_;
    default_ = builder;
    dropIfUnused(old);
  }

  void onRecordBegin(void *ctx, const char *name, int count) override {
    // A null name is looked up as the empty name; unmatched names go to the default, which may be
    // null.
    auto it = byName_.find(name ? name : "");
    current_ = it == byName_.end() ? default_ : it->second;
    if (current_)
      current_->onRecordBegin(ctx, name, count);
  }
  void onRecordEnd(void *ctx, const char *name, int count) override {
    if (current_)
      current_->onRecordEnd(ctx, name, count);
    // Cleared so that values arriving outside a record reach no builder.
    current_ = nullptr;
  }
  void onInteger(void *ctx, int tag, int64_t v) override {
    if (current_)
      current_->onInteger(ctx, tag, v);
  }
  void onBytes(void *ctx, int tag, const uint8_t *b, size_t n) override {
    if (current_)
      current_->onBytes(ctx, tag, b, n);
  }
  void onString(void *ctx, int tag, const char *v) override {
    if (current_)
      current_->onString(ctx, tag, v);
  }
  void onNamedString(void *ctx, int tag, const char *name, const char *v) override {
    if (current_)
      current_->onNamedString(ctx, tag, name, v);
  }
  void onDecimal(void *ctx, int tag, int64_t e, uint64_t m) override {
    if (current_)
      current_->onDecimal(ctx, tag, e, m);
  }
  void onMessageBegin() override {
    // Message events go once to each distinct builder, not once per name it is registered under.
    for (IBuilder *b : distinct())
      b->onMessageBegin();
  }
  void onMessageEnd() override {
    for (IBuilder *b : distinct())
      b->onMessageEnd();
  }
  void onError() override {
    for (IBuilder *b : distinct())
      b->onError();
  }

private:
  // Releases a builder that was replaced, once nothing refers to it any more.
  void dropIfUnused(IBuilder *b) {
    // Called after the slot or the default has been updated, so a builder that is still the
    // default, or is registered again, is kept.
    if (!b || b == this || b == default_)
      return;
    for (auto &kv : byName_)
      if (kv.second == b)
        return;
    // Clearing current_ stops later values of the open record from reaching a builder released
    // mid-record.
    if (current_ == b)
      current_ = nullptr;
    b->release();
  }

  std::vector<IBuilder *> distinct() {
    std::vector<IBuilder *> out;
    auto add = [&](IBuilder *b) {
      if (b && b != this && std::find(out.begin(), out.end(), b) == out.end())
        out.push_back(b);
    };
    for (auto &kv : byName_)
      add(kv.second);
    add(default_);
    return out;
  }

  std::map<std::string, IBuilder *> byName_;
  IBuilder *default_ = nullptr;
  IBuilder *current_ = nullptr;
};

class Parser final : public IParser {
public:
  void setBuilder(IBuilder *builder) override { builder_ = builder; }

  bool parse(const uint8_t *bytes, size_t length) override {
    // A null pointer with a nonzero length is refused before onMessageBegin, so the builder sees
    // nothing; null with length 0 parses as an empty message.
    if (!bytes && length)
      return false;
    if (builder_)
      builder_->onMessageBegin();
    bool ok = parseRecords(bytes, bytes + length);
    if (builder_) {
      if (!ok)
        builder_->onError();
      builder_->onMessageEnd();
    }
    return ok;
  }

  uint64_t getId(const uint8_t *bytes, size_t length) override {
    if (!bytes || length < 1 || (bytes[0] != KIND_PLAIN && bytes[0] != KIND_DAS))
      return 0;
    const uint8_t *p = bytes + 1, *end = bytes + length;
    uint64_t nameLen = 0;
    // A kind byte with no record hashes the empty name, which is the offset basis.
    uint64_t hash = fnv1a(nullptr, 0);
    if (p < end) {
      // A valid kind byte followed by a malformed name still gives 0.
      if (!readUnsigned(p, end, nameLen) || nameLen > MAX_NAME_LENGTH || nameLen > uint64_t(end - p))
        return 0;
      hash = fnv1a(p, nameLen);
    }
    return uint64_t(bytes[0]) << 56 | (hash & 0x00FFFFFFFFFFFFFFull);
  }

  void release() override { delete this; }

private:
  bool block(const uint8_t *&p, const uint8_t *end, std::string &out, uint64_t limit) {
    uint64_t n;
    // The length is checked against the remaining bytes before the copy, so no length can make it
    // read past `end`.
    if (!readUnsigned(p, end, n) || n > uint64_t(end - p) || n > limit)
      return false;
    out.assign(reinterpret_cast<const char *>(p), n);
    p += n;
    return true;
  }

  bool parseRecords(const uint8_t *p, const uint8_t *end) {
    // An empty byte string is an empty message, and no record callbacks are made.
    if (p == end)
      return true;
    if (*p != KIND_PLAIN && *p != KIND_DAS)
      return false;
    ++p;
    std::string name, text, fieldName;
    while (p < end) {
      uint64_t count;
      if (!block(p, end, name, MAX_NAME_LENGTH) || !readUnsigned(p, end, count))
        return false;
      // Each field takes at least a tag byte and a type byte, so counts the remaining bytes cannot
      // hold are refused before any callback.
      if (count > uint64_t(end - p) / 2) // every field takes two bytes at least
        return false;
      int n = static_cast<int>(count);
      if (builder_)
        builder_->onRecordBegin(this, name.c_str(), n);
      for (int i = 0; i < n; ++i) {
        uint64_t tag64;
        // The tag must fit in an int, and a type byte must follow it.
        if (!readUnsigned(p, end, tag64) || tag64 > 0x7FFFFFFF || p >= end)
          return false;
        int tag = static_cast<int>(tag64);
        uint8_t type = *p++;
        switch (type) {
        case FIELD_INTEGER: {
          int64_t v;
          if (!readSigned(p, end, v))
            return false;
          if (builder_)
            builder_->onInteger(this, tag, v);
          break;
        }
        case FIELD_STRING:
          // No limit beyond the bytes that remain. `text` is reused, so the pointer passed is
          // valid only during the callback.
          if (!block(p, end, text, UINT64_MAX))
            return false;
          // c_str ends the value at any embedded zero byte; byte fields pass the size instead.
          if (builder_)
            builder_->onString(this, tag, text.c_str());
          break;
        case FIELD_NAMED_STRING:
          if (!block(p, end, fieldName, MAX_NAME_LENGTH) || !block(p, end, text, UINT64_MAX))
            return false;
          if (builder_)
            builder_->onNamedString(this, tag, fieldName.c_str(), text.c_str());
          break;
        case FIELD_BYTES:
          if (!block(p, end, text, UINT64_MAX))
            return false;
          if (builder_)
            builder_->onBytes(this, tag, reinterpret_cast<const uint8_t *>(text.data()), text.size());
          break;
        case FIELD_DECIMAL: {
          int64_t e;
          uint64_t m;
          if (!readSigned(p, end, e) || !readUnsigned(p, end, m))
            return false;
          if (builder_)
            builder_->onDecimal(this, tag, e, m);
          break;
        }
        // An unknown type ends the parse with false after onRecordBegin, so this record gets no
        // onRecordEnd.
        default:
          return false;
        }
      }
      if (builder_)
        builder_->onRecordEnd(this, name.c_str(), n);
    }
    return true;
  }

  IBuilder *builder_ = nullptr;
};

} // namespace

// Each factory returns a new heap object that its release() deletes.
IWriter *createWriter() {
  return new Writer;
}
IParamsMap *createParamsMap() {
  return new ParamsMap;
}
IComplexBuilder *createComplexBuilder() {
  return new ComplexBuilder;
}
IParser *createParser() {
  return new Parser;
}

} // namespace Brisk
