// Records: what the body of each message type becomes, and the accessors of
// records and values.
#include "Record.h"

#include "Korvo/Markers.h"
#include "Korvo/Wire.h"
#include "ValueReader.h"

#include <cstring>

namespace korvo {

namespace {

constexpr char kSubscribedCommand[] = "onFCSubscribe";

// Only the AMF0 and AMF3 command type ids count; data and shared object messages do not.
bool isCommand(uint32_t typeId) {
  return typeId == ZVRT_MSG_COMMAND_AMF0 || typeId == ZVRT_MSG_COMMAND_AMF3;
}

// Matches only when the first item is a string of exactly `length` bytes, so a longer name that
// merely starts with `name` does not match; a record with no items never matches.
bool commandNameIs(const zvrt_record &rec, const char *name, size_t length) {
  if (rec.items.empty())
    return false;
  const zvrt_value &v = rec.nodes[rec.items[0]];
  return v.type == ZVRT_TYPE_STRING && v.dataLength == length &&
         std::memcmp(rec.payload.data() + v.dataOffset, name, length) == 0;
}

bool decodeValues(zvrt_record &rec) {
  // AMF3 commands and data messages are still read by the AMF0 value reader, only after skipping
  // their leading format byte.
  const bool amf3 = rec.typeId == ZVRT_MSG_COMMAND_AMF3 || rec.typeId == ZVRT_MSG_DATA_AMF3;
  size_t offset = 0;
  if (amf3) {
    if (rec.payload.empty() || rec.payload[0] != amf3::kFormatByte) {
      rec.error = "AMF3 message without its format byte";
      return false;
    }
    offset = 1;
  }
  if (!readAmf0Values(rec, offset))
    return false;
  // A command's fields follow its name, transaction id and command object;
  // a data message's follow its name.
  const bool command = isCommand(rec.typeId);
  // Clamped so a short message gets no fields rather than an index past the items: a command with
  // items [name, id] gets fieldBegin 2 and zero fields, while one with [name, id, object, arg]
  // gets fieldBegin 3 and one field.
  const size_t first = command ? 3 : 1;
  rec.fieldBegin = static_cast<uint32_t>(first < rec.items.size() ? first : rec.items.size());
  // Stops at the first field that is not null; a message whose fields are all null, or that has
  // none, is classed as empty below.
  bool anyValue = false;
  for (size_t i = rec.fieldBegin; i < rec.items.size() && !anyValue; ++i)
    anyValue = rec.nodes[rec.items[i]].type != ZVRT_TYPE_NULL;
  // The subscribe reply is checked first, so it keeps its own class even when all its fields are
  // null.
  if (command && commandNameIs(rec, kSubscribedCommand, sizeof kSubscribedCommand - 1))
    rec.classCode = ZVRT_CLASS_SUBSCRIBED;
  else if (!anyValue)
    rec.classCode = ZVRT_CLASS_EMPTY;
  else
    rec.classCode = command ? ZVRT_CLASS_CALL : ZVRT_CLASS_DATA;
  return true;
}

// Shared object messages are handed on whole, as one byte block.
bool wholePayload(zvrt_record &rec) {
  // Both pushes happen before either result is checked, so a failure of either one is reported as
  // out of memory.
  zvrt_value *v = rec.nodes.push();
  uint32_t *item = rec.items.push();
  if (!v || !item) {
    rec.error = kOutOfMemory;
    return false;
  }
  *v = zvrt_value{};
  v->record = &rec;
  v->type = ZVRT_TYPE_BYTES;
  v->height = 1;
  v->expanded = 1;
  // The single node spans the whole payload; its dataOffset stays 0 from the zeroed value, so
  // zvrt_value_bytes returns the payload start.
  v->dataLength = v->rawLength = static_cast<uint32_t>(rec.payload.size());
  *item = 0;
  // An empty shared object payload is classed as empty, any other as a call.
  rec.classCode = rec.payload.empty() ? ZVRT_CLASS_EMPTY : ZVRT_CLASS_CALL;
  return true;
}

bool decodeByType(zvrt_record &rec) {
  const uint8_t *p = rec.payload.data();
  const size_t length = rec.payload.size();
  switch (rec.typeId) {
  case ZVRT_MSG_SET_CHUNK_SIZE: {
    if (length < 4) {
      rec.error = "short Set Chunk Size message";
      return false;
    }
    // Only the first four bytes are read; longer payloads are accepted and the rest ignored.
    uint32_t size = loadU32(p);
    // Zero and anything above kMaxChunkSize are refused, so controlValue for this type is always
    // in 1..kMaxChunkSize.
    if (size == 0 || size > chunk::kMaxChunkSize) {
      rec.error = "invalid chunk size";
      return false;
    }
    rec.controlValue = size;
    return true;
  }
  case ZVRT_MSG_ABORT:
  case ZVRT_MSG_ACK:
  case ZVRT_MSG_WINDOW_ACK_SIZE:
  case ZVRT_MSG_SET_PEER_BANDWIDTH:
    // All four types carry one 4-byte value; bytes beyond the first four are not read.
    if (length < 4) {
      rec.error = "short control message";
      return false;
    }
    rec.controlValue = loadU32(p);
    return true;
  case ZVRT_MSG_COMMAND_AMF3:
  case ZVRT_MSG_COMMAND_AMF0:
  case ZVRT_MSG_DATA_AMF3:
  case ZVRT_MSG_DATA_AMF0:
    return decodeValues(rec);
  case ZVRT_MSG_SHARED_OBJECT_AMF0:
  case ZVRT_MSG_SHARED_OBJECT_AMF3:
    return wholePayload(rec);
  // Any other type id decodes no values and is classed as control, with its payload still
  // reachable through zvrt_record_payload.
  default:
    rec.classCode = ZVRT_CLASS_CONTROL;
    return true;
  }
}

} // namespace

bool decodeBody(zvrt_record &rec) {
  // The values of this message get its budget; storage an earlier message
  // left beyond it goes back first.
  const size_t budget = rec.valueBudget(rec.payload.size());
  // Buffers holding more than this message's budget are released before decoding, so one large
  // message does not keep its storage for later small ones.
  if (rec.valueStorage.held > budget)
    rec.forEachValueBuffer([](auto &b) { b.release(); });
  rec.valueStorage.limit = budget;
  rec.valueStorage.refused = false;
  // Remembers whether storage left by an earlier message is in use, which decides below whether a
  // refusal may be retried.
  const bool reused = rec.valueStorage.held != 0;
  if (decodeByType(rec))
    return true;
  // Retried once from empty buffers: a message is refused as over budget only if it fails the
  // budget from scratch too.
  if (rec.valueStorage.refused && reused) {
    // Storage laid out for an earlier message may leave too little room
    // where this one needs it: a message is refused only when it does not
    // fit the budget from scratch.
    rec.forEachValueBuffer([](auto &b) { b.release(); });
    rec.clearValues();
    rec.valueStorage.refused = false;
    if (decodeByType(rec))
      return true;
  }
  // Failures that were not budget refusals keep the error set by the decoder and leave overLimits
  // false.
  if (rec.valueStorage.refused) {
    rec.error = kOverBudget;
    rec.overLimits = true;
  }
  return false;
}

} // namespace korvo

zvrt_record *zvrt_rtmp_create_request() {
  // Returns null instead of throwing when allocation fails.
  return new (std::nothrow) zvrt_record;
}

void zvrt_rtmp_release_request(zvrt_record *record) {
  delete record;
}

int zvrt_rtmp_decode_payload(uint8_t typeId, const uint8_t *payload, size_t length, zvrt_record *record) {
  // A null payload is allowed only with length 0.
  if (!record || (!payload && length))
    return ZVRT_ERROR;
  // Reset comes before the length check, so a rejected call leaves no fields of the previous
  // message behind.
  record->reset();
  if (length > ZVRT_MAX_MESSAGE_LENGTH) {
    record->error = "message too long";
    return ZVRT_ERROR;
  }
  record->typeId = typeId;
  if (!record->payload.assign(payload, length)) {
    record->error = korvo::kOutOfMemory;
    return ZVRT_ERROR;
  }
  return korvo::decodeBody(*record) ? ZVRT_OK : ZVRT_ERROR;
}

int zvrt_record_set_limits(zvrt_record *record, const zvrt_decode_limits *limits) {
  if (!record)
    return ZVRT_ERROR;
  // A null pointer stands for value-initialised limits; either way maxValues must be in
  // 1..ZVRT_MAX_VALUES, and on refusal the record's limits stay as they were.
  zvrt_decode_limits l = limits ? *limits : zvrt_decode_limits{};
  if (l.maxValues == 0 || l.maxValues > ZVRT_MAX_VALUES)
    return ZVRT_ERROR;
  record->limits = l;
  return ZVRT_OK;
}

bool zvrt_record_over_limits(const zvrt_record *r) {
  // True only after decodeBody refused a message for exceeding its value budget.
  return r && r->overLimits;
}

size_t zvrt_record_storage(const zvrt_record *r, size_t *valueBytes) {
  if (valueBytes)
    *valueBytes = r ? r->valueStorage.held : 0;
  // Total is payload heap bytes plus value storage; valueBytes receives the value share alone, and
  // a null record gives 0 for both.
  return r ? r->payload.heapBytes() + r->valueStorage.held : 0;
}

// ---- record accessors ----------------------------------------------------------

const char *zvrt_record_error(const zvrt_record *r) {
  return r ? r->error : "";
}
uint32_t zvrt_record_type_id(const zvrt_record *r) {
  return r ? r->typeId : 0;
}
uint32_t zvrt_record_stream_id(const zvrt_record *r) {
  return r ? r->streamId : 0;
}
uint32_t zvrt_record_timestamp(const zvrt_record *r) {
  return r ? r->timestamp : 0;
}
uint32_t zvrt_record_chunk_stream(const zvrt_record *r) {
  return r ? r->chunkStream : 0;
}
uint32_t zvrt_record_chunk_size(const zvrt_record *r) {
  // Zero unless the record is a Set Chunk Size message, whereas zvrt_record_control_value returns
  // controlValue for any type.
  return r && r->typeId == ZVRT_MSG_SET_CHUNK_SIZE ? r->controlValue : 0;
}
uint32_t zvrt_record_control_value(const zvrt_record *r) {
  return r ? r->controlValue : 0;
}
int zvrt_record_class_code(const zvrt_record *r) {
  // A null record reads as the control class.
  return r ? r->classCode : static_cast<int>(ZVRT_CLASS_CONTROL);
}
const uint8_t *zvrt_record_payload(const zvrt_record *r, size_t *length) {
  if (length)
    *length = r ? r->payload.size() : 0;
  return r ? r->payload.data() : nullptr;
}
size_t zvrt_record_item_count(const zvrt_record *r) {
  return r ? r->items.size() : 0;
}
const zvrt_value *zvrt_record_item(const zvrt_record *r, size_t i) {
  // Item indices go through `items` into `nodes`; an out-of-range index gives null.
  return r && i < r->items.size() ? &r->nodes[r->items[i]] : nullptr;
}
std::string zvrt_record_command_name(const zvrt_record *r) {
  const zvrt_value *v = zvrt_record_item(r, 0);
  // Empty when the first item is missing or not a string.
  return v && v->type == ZVRT_TYPE_STRING ? zvrt_value_string(v) : std::string();
}
double zvrt_record_transaction_id(const zvrt_record *r) {
  // The second item; a missing one gives 0 and a boolean gives 1 or 0 through the double accessor.
  return rtmp_encoded_message_get_double(zvrt_record_item(r, 1));
}
size_t zvrt_record_field_count(const zvrt_record *r) {
  // Relies on fieldBegin not exceeding the item count, e.g. 4 items with fieldBegin 3 give one
  // field.
  return r ? r->items.size() - r->fieldBegin : 0;
}
const zvrt_value *zvrt_record_field(const zvrt_record *r, size_t i) {
  return r && i < r->items.size() - r->fieldBegin ? &r->nodes[r->items[r->fieldBegin + i]] : nullptr;
}
const zvrt_value *zvrt_record_first_field(const zvrt_record *r) {
  return zvrt_record_field(r, 0);
}

// ---- value accessors -------------------------------------------------------------

int zvrt_rtmp_encoded_message_type_get(const zvrt_value *v) {
  return v ? static_cast<int>(v->type) : static_cast<int>(ZVRT_TYPE_NULL);
}
size_t rtmp_obj_get_field_count(const zvrt_value *v) {
  return v ? v->memberCount : 0;
}
const zvrt_value *rtmp_obj_get_field(const zvrt_value *v, size_t i) {
  if (!v || i >= v->memberCount)
    return nullptr;
  // An object's members are a contiguous run in the record's member table starting at memberBegin,
  // each naming its node.
  return &v->record->nodes[v->record->members[v->memberBegin + i].node];
}
std::string rtmp_obj_get_field_name(const zvrt_value *v, size_t i) {
  if (!v || i >= v->memberCount)
    return std::string();
  const korvo::Member &m = v->record->members[v->memberBegin + i];
  // Names are read in place from the payload and are not NUL-terminated, so their stored length
  // bounds the copy.
  return std::string(reinterpret_cast<const char *>(v->record->payload.data()) + m.nameOffset, m.nameLength);
}
double rtmp_encoded_message_get_double(const zvrt_value *v) {
  if (!v)
    return 0;
  // Booleans read as 1 or 0; any other type returns whatever its number field holds.
  if (v->type == ZVRT_TYPE_BOOLEAN)
    return v->boolean ? 1 : 0;
  return v->number;
}
bool zvrt_value_bool(const zvrt_value *v) {
  if (!v)
    return false;
  return v->type == ZVRT_TYPE_BOOLEAN ? v->boolean : v->number != 0;
}
const uint8_t *zvrt_value_bytes(const zvrt_value *v, size_t *length) {
  if (!v) {
    if (length)
      *length = 0;
    return nullptr;
  }
  const uint8_t *base = v->record->payload.data();
  // String, XML and byte values return their content range; every other type returns its raw
  // encoded range within the payload.
  if (v->type == ZVRT_TYPE_STRING || v->type == ZVRT_TYPE_XML || v->type == ZVRT_TYPE_BYTES) {
    if (length)
      *length = v->dataLength;
    return base + v->dataOffset;
  }
  if (length)
    *length = v->rawLength;
  return base + v->rawOffset;
}
std::string zvrt_value_string(const zvrt_value *v) {
  // Byte values give an empty string here; zvrt_value_bytes returns their content.
  if (!v || (v->type != ZVRT_TYPE_STRING && v->type != ZVRT_TYPE_XML))
    return std::string();
  return std::string(reinterpret_cast<const char *>(v->record->payload.data()) + v->dataOffset,
                     v->dataLength);
}
