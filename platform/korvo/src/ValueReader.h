#pragma once

// What the AMF0 and AMF3 readers share: a cursor over the record's payload
// and the building of nodes in place, with the checks that keep the values
// a bounded tree (nesting depth, no reference into a container that is still
// open, a limit on the values that references stand for).

#include "Korvo/Markers.h"
#include "Korvo/Wire.h"
#include "Record.h"

namespace korvo {

class ValueReader {
public:
  ValueReader(zvrt_record &record, size_t offset)
      : rec(record), base(record.payload.data()), cur(base + offset), end(base + record.payload.size()) {}

  zvrt_record &rec;
  const uint8_t *const base;
  const uint8_t *cur;
  const uint8_t *const end;
  const char *error = nullptr;
  // The value read last as a walk that follows references sees it: the
  // values it stands for and its levels (1 and 1 for a scalar).
  uint32_t expanded = 0;
  uint32_t height = 0;

  long fail(const char *why) {
    if (!error)
      error = why;
    return -1;
  }
  long tooManyValues() {
    rec.overLimits = true;
    return fail(kTooManyValues);
  }
  size_t left() const { return static_cast<size_t>(end - cur); }
  bool need(size_t n) {
    if (n > left()) {
      fail("value runs past the end of the message");
      return false;
    }
    return true;
  }
  uint32_t offsetOf(const uint8_t *p) const { return static_cast<uint32_t>(p - base); }

  // The marker of a value at `depth`.
  bool readMarker(int depth, uint8_t &marker) {
    if (depth > ZVRT_MAX_DEPTH) {
      fail("values nested too deeply");
      return false;
    }
    if (!need(1))
      return false;
    marker = *cur++;
    return true;
  }
  bool readU16(uint32_t &v) {
    if (!need(2))
      return false;
    v = loadU16(cur);
    cur += 2;
    return true;
  }
  bool readU32(uint32_t &v) {
    if (!need(4))
      return false;
    v = loadU32(cur);
    cur += 4;
    return true;
  }
  bool readDouble(double &d) {
    if (!need(8))
      return false;
    d = loadDouble(cur);
    cur += 8;
    return true;
  }
  // AMF3 variable-length unsigned 29-bit integer: up to three bytes of 7
  // bits with a continuation bit, then a whole byte.
  bool readU29(uint32_t &v) {
    v = 0;
    for (int i = 0; i < 3; ++i) {
      if (!need(1))
        return false;
      uint8_t b = *cur++;
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80))
        return true;
    }
    if (!need(1))
      return false;
    v = v << 8 | *cur++;
    return true;
  }

  // A new node for a value that started at `start`, filled in place; null
  // when memory runs out.
  zvrt_value *node(uint8_t type, const uint8_t *start) {
    // Every node is a value of the tree at least once, so more nodes than
    // the values allowed need not be made before the message is refused.
    if (rec.nodes.size() >= rec.limits.maxValues) {
      tooManyValues();
      return nullptr;
    }
    nodeIndex_ = static_cast<long>(rec.nodes.size());
    zvrt_value *v = rec.nodes.push();
    if (!v) {
      fail(kOutOfMemory);
      return nullptr;
    }
    v->record = &rec;
    v->number = 0;
    v->dataOffset = 0;
    v->dataLength = 0;
    v->rawOffset = offsetOf(start);
    v->rawLength = 0;
    v->memberBegin = 0;
    v->memberCount = 0;
    v->expanded = 1;
    v->type = type;
    v->boolean = false;
    v->open = false;
    v->height = 1;
    return v;
  }
  // Ends the scalar whose node was made last, now that its bytes have all
  // been read: its index.
  long finish(zvrt_value *v) {
    v->rawLength = offsetOf(cur) - v->rawOffset;
    expanded = 1;
    height = 1;
    return nodeIndex_;
  }
  // A value with characters or bytes: `length` of them at the cursor.
  long withData(uint8_t type, const uint8_t *start, uint32_t length) {
    if (!need(length))
      return -1;
    zvrt_value *v = node(type, start);
    if (!v)
      return -1;
    v->dataOffset = offsetOf(cur);
    v->dataLength = length;
    cur += length;
    return finish(v);
  }
  long number(uint8_t type, const uint8_t *start, double d) {
    zvrt_value *v = node(type, start);
    if (!v)
      return -1;
    v->number = d;
    return finish(v);
  }

  // A container being read: where its members start among the open ones,
  // and the levels and values its members make so far.
  struct Open {
    size_t mark = 0;
    uint32_t height = 1;
    uint64_t expanded = 1;
  };

  // Opens a container: the members added until it closes are its own.
  long openContainer(uint8_t type, const uint8_t *start, Open &open) {
    zvrt_value *v = node(type, start);
    if (!v)
      return -1;
    v->open = true;
    open.mark = rec.openMembers.size();
    return nodeIndex_;
  }
  // Adds the value read last (node `child`) as a member of `open`.
  bool addMember(long child, uint32_t nameOffset, uint32_t nameLength, Open &open) {
    Member *m = rec.openMembers.push();
    if (!m) {
      fail(kOutOfMemory);
      return false;
    }
    m->nameOffset = nameOffset;
    m->nameLength = nameLength;
    m->node = static_cast<uint32_t>(child);
    open.height = height + 1u > open.height ? height + 1u : open.height;
    open.expanded += expanded;
    return true;
  }
  // Ends container n; n, or -1 when it would stand for more values than
  // the record's limits allow.
  long closeContainer(long n, const Open &open) {
    if (open.expanded > rec.limits.maxValues)
      return tooManyValues();
    const size_t count = rec.openMembers.size() - open.mark;
    zvrt_value &v = rec.nodes[static_cast<size_t>(n)];
    v.open = false;
    v.height = static_cast<uint8_t>(open.height);
    v.expanded = static_cast<uint32_t>(open.expanded);
    v.memberBegin = static_cast<uint32_t>(rec.members.size());
    v.memberCount = static_cast<uint32_t>(count);
    v.rawLength = offsetOf(cur) - v.rawOffset;
    if (!rec.members.append(rec.openMembers.data() + open.mark, count))
      return fail(kOutOfMemory);
    rec.openMembers.truncate(open.mark);
    height = v.height;
    expanded = v.expanded;
    return n;
  }
  // A value met again at `depth`. A container whose members are still being
  // read would make a cycle; a value whose levels would reach below
  // ZVRT_MAX_DEPTH from here is as deep as nesting that is refused.
  long reference(uint32_t node, int depth) {
    const zvrt_value &v = rec.nodes[node];
    if (v.open)
      return fail("reference to a value that is not complete");
    if (depth + v.height - 1 > ZVRT_MAX_DEPTH)
      return fail("values nested too deeply");
    height = v.height;
    expanded = v.expanded;
    return node;
  }
  // Notes a value that later references may name.
  bool remember(SmallBuffer<uint32_t, 8> &table, long n) {
    uint32_t *slot = table.push();
    if (!slot) {
      fail(kOutOfMemory);
      return false;
    }
    *slot = static_cast<uint32_t>(n);
    return true;
  }

private:
  long nodeIndex_ = -1; // of the node made last
};

// One value at `depth`: its node index, or -1 with the reader's error set.
long readAmf0(ValueReader &r, int depth);
long readAmf3(ValueReader &r, int depth);

// Every AMF0 value of the payload from `offset` on, as the record's items.
bool readAmf0Values(zvrt_record &rec, size_t offset);

} // namespace korvo
