/*
 * Implements a self-contained field model. UniversalField holds one typed value: an int, long,
 * double, string, binary bytes or a deep-copied group list. It converts between types through the
 * shared fieldValueAs* helpers, which read its state through view(). UniversalFieldGroup keys
 * fields by name, creating a field on first set and replacing its value on later sets, while
 * UniversalFieldGroupList keeps groups in insertion order. Copying from any IField, IFieldGroup or
 * IFieldGroupList is deep, rebuilding lists group by group and groups field by field. Both
 * containers walk with one member cursor, so getFirst must come before getNext, and
 * UniversalMessage is a group seeded with the session id and message type tags.
 */
#include "Ledra/Universal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>

const char *const IMessage::TAG_SID = "SID";
const char *const IMessage::TAG_MSGTYPE = "35";

// The switch on the source's kind gives the destination a value of the same kind; the binary case
// gets its byte count back through `count`. A null or unlisted kind leaves `to` unchanged.
void copyFieldValue(IField &from, IField &to) {
  switch (from.getDataType()) {
  case IField::TYPE_INT:
    to.setValueInt(from.getValueInt());
    break;
  case IField::TYPE_STRING:
    to.setValue(from.getValueString());
    break;
  case IField::TYPE_LIST:
    to.setValue(from.getValueList());
    break;
  case IField::TYPE_DOUBLE:
    to.setValueDouble(from.getValueDouble());
    break;
  case IField::TYPE_LONG:
    to.setValueLong(from.getValueLong());
    break;
  case IField::TYPE_BINARY: {
    int count = 0;
    const void *bytes = from.getValueBinary(&count);
    to.setValueBinary(bytes, count);
    break;
  }
  default:
    break;
  }
}

// ---- UniversalField ---------------------------------------------------------

UniversalField::UniversalField(const char *name) : name_(name ? name : "") {}

// A null name becomes the empty name, then the value is copied by kind.
UniversalField::UniversalField(IField &other) : name_(other.getName() ? other.getName() : "") {
  copyFieldValue(other, *this);
}

UniversalField::~UniversalField() = default;

void UniversalField::clear() {
  kind_ = TYPE_NULL;
  integer_ = 0;
  real_ = 0;
  text_.clear();
  list_.reset();
}

void UniversalField::setValue(IFieldGroupList *list) {
  if (!list)
    return;
  // The copy is built before clear(), so passing this field's own list still works; clearing first
  // would free the source. A null list leaves the value unchanged.
  auto copy = std::make_unique<UniversalFieldGroupList>(*list);
  clear();
  list_ = std::move(copy);
  kind_ = TYPE_LIST;
}

void UniversalField::setValue(const char *text) {
  if (!text)
    return;
  // Copying before clear() keeps the call valid when `text` points into this field's own text_.
  std::string copy(text);
  clear();
  text_ = std::move(copy);
  kind_ = TYPE_STRING;
}

// Strings come back as the stored text itself. Other kinds are formatted into the stack buffer and
// then kept in formatted_ so the pointer outlives the call; for example, long 4294967301 gives
// "4294967301". Binary and unset fields give nullptr.
const char *UniversalField::getValueString() {
  char buf[kFieldTextSize];
  const char *text = fieldValueAsString(view(), buf, sizeof buf);
  if (text != buf)
    return text;
  formatted_ = buf;
  return formatted_.c_str();
}

void UniversalField::setValueLong(int64_t value) {
  clear();
  integer_ = value;
  kind_ = TYPE_LONG;
}

int64_t UniversalField::getValueLong() const {
  return fieldValueAsLong(view());
}

void UniversalField::setValueInt(int value) {
  clear();
  integer_ = value;
  kind_ = TYPE_INT;
}

int UniversalField::getValueInt() const {
  return fieldValueAsInt(view());
}

void UniversalField::setValueDouble(double value) {
  clear();
  real_ = value;
  kind_ = TYPE_DOUBLE;
}

double UniversalField::getValueDouble() const {
  return fieldValueAsDouble(view());
}

IFieldGroupList *UniversalField::getValueList() const {
  return kind_ == TYPE_LIST ? list_.get() : nullptr;
}

// Null bytes or a count of 0 or less store an empty binary value, not an unset field.
void UniversalField::setValueBinary(const void *bytes, int count) {
  std::string copy;
  if (bytes && count > 0)
    copy.assign(static_cast<const char *>(bytes), static_cast<size_t>(count));
  clear();
  text_ = std::move(copy);
  kind_ = TYPE_BINARY;
}

// `count` is written only when the field is binary and `count` is non-null.
const void *UniversalField::getValueBinary(int *count) const {
  if (kind_ != TYPE_BINARY)
    return nullptr;
  if (count)
    *count = static_cast<int>(text_.size());
  return text_.data();
}

// ---- UniversalFieldGroup ----------------------------------------------------

UniversalFieldGroup::UniversalFieldGroup(IFieldGroup &other) {
  for (IField *f = other.getFirst(); f; f = other.getNext())
    putField(f);
}

UniversalFieldGroup::~UniversalFieldGroup() = default;

// A new name inserts an empty pointer, which is filled here; a null name uses the empty key.
UniversalField &UniversalFieldGroup::slot(const char *name) {
  auto &p = fields_[name ? name : ""];
  if (!p)
    p = std::make_unique<UniversalField>(name);
  return *p;
}

// A null list or text creates no field and leaves any existing one untouched.
void UniversalFieldGroup::setValue(const char *name, IFieldGroupList *list) {
  if (list)
    slot(name).setValue(list);
}
void UniversalFieldGroup::setValue(const char *name, const char *text) {
  if (text)
    slot(name).setValue(text);
}
void UniversalFieldGroup::setValueLong(const char *name, int64_t value) {
  slot(name).setValueLong(value);
}
void UniversalFieldGroup::setValueInt(const char *name, int value) {
  slot(name).setValueInt(value);
}
void UniversalFieldGroup::setValueDouble(const char *name, double value) {
  slot(name).setValueDouble(value);
}
void UniversalFieldGroup::setValueBinary(const char *name, const void *bytes, int count) {
  slot(name).setValueBinary(bytes, count);
}
void UniversalFieldGroup::putField(IField *field) {
  if (!field)
    return;
  auto copy = std::make_unique<UniversalField>(*field);
  // A field of the same name is replaced.
  fields_[copy->getName()] = std::move(copy);
}
IField *UniversalFieldGroup::getField(const char *name) {
  if (!name)
    return nullptr;
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second.get();
}
IField *UniversalFieldGroup::getFirst() {
  cursor_ = fields_.begin();
  return cursor_ == fields_.end() ? nullptr : cursor_->second.get();
}
// Once at the end, later calls keep returning nullptr without moving the cursor.
IField *UniversalFieldGroup::getNext() {
  if (cursor_ == fields_.end())
    return nullptr;
  ++cursor_;
  return cursor_ == fields_.end() ? nullptr : cursor_->second.get();
}

// ---- UniversalFieldGroupList ------------------------------------------------

UniversalFieldGroupList::UniversalFieldGroupList(IFieldGroupList &other) {
  for (IFieldGroup *g = other.getFirst(); g; g = other.getNext())
    put(g);
}
UniversalFieldGroupList::~UniversalFieldGroupList() = default;
void UniversalFieldGroupList::put(IFieldGroup *group) {
  // Null groups are skipped, and the copy means later edits to the source group do not show here.
  if (group)
    groups_.push_back(std::make_unique<UniversalFieldGroup>(*group));
}
IFieldGroup *UniversalFieldGroupList::getFirst() {
  cursor_ = 0;
  return groups_.empty() ? nullptr : groups_[0].get();
}
IFieldGroup *UniversalFieldGroupList::getNext() {
  if (cursor_ >= groups_.size())
    return nullptr;
  ++cursor_;
  return cursor_ < groups_.size() ? groups_[cursor_].get() : nullptr;
}

// ---- UniversalMessage -------------------------------------------------------

UniversalMessage::UniversalMessage(const char *sessionId, const char *type) {
  // A null argument leaves that tag unset.
  if (sessionId)
    group_.setValue(TAG_SID, sessionId);
  if (type)
    group_.setValue(TAG_MSGTYPE, type);
}
UniversalMessage::~UniversalMessage() = default;

// The dump walks begin() to end() rather than the cursor, so a caller's walk through
// getFirst/getNext goes on where it was.
void UniversalFieldGroup::dump(std::ostream &out) {
  // A field's list is always one of ours (setValue copies foreign lists).
  dumpFieldGroup(fields_.begin(), fields_.end(), out, [](IFieldGroupList &list, std::ostream &o) {
    static_cast<UniversalFieldGroupList &>(list).dump(o);
  });
}

void UniversalFieldGroupList::dump(std::ostream &out) {
  for (const auto &g : groups_)
    g->dump(out);
}

// ---- conversions shared by the field implementations --------------------------

int fieldValueAsInt(const FieldValueView &v) {
  // Doubles are clamped straight to the 32-bit range. Other kinds go through the long value and
  // keep its low 32 bits, so (1 << 32) + 5 gives 5.
  if (v.kind == IField::TYPE_DOUBLE)
    return truncateToInteger<int32_t>(v.real);
  return static_cast<int>(static_cast<uint32_t>(fieldValueAsLong(v)));
}

int64_t fieldValueAsLong(const FieldValueView &v) {
  switch (v.kind) {
  case IField::TYPE_INT:
  case IField::TYPE_LONG:
    return v.integer;
  case IField::TYPE_STRING:
    // Only leading digits count: "42abc" gives 42, and text with no digits gives 0.
    return std::strtoll(v.text, nullptr, 10);
  case IField::TYPE_DOUBLE:
    // The tests expect 1e300 to give INT64_MAX, NaN to give 0 and -2.75 to give -2.
    return truncateToInteger<int64_t>(v.real);
  default:
    return 0;
  }
}

double fieldValueAsDouble(const FieldValueView &v) {
  switch (v.kind) {
  case IField::TYPE_INT:
  case IField::TYPE_LONG:
    return static_cast<double>(v.integer);
  case IField::TYPE_STRING:
    return std::atof(v.text);
  case IField::TYPE_DOUBLE:
    return v.real;
  default:
    return 0;
  }
}

const char *fieldValueAsString(const FieldValueView &v, char *buffer, size_t size) {
  switch (v.kind) {
  case IField::TYPE_INT:
    std::snprintf(buffer, size, "%d", static_cast<int>(v.integer));
    return buffer;
  case IField::TYPE_STRING:
    return v.text;
  case IField::TYPE_LIST:
    std::snprintf(buffer, size, "list");
    return buffer;
  case IField::TYPE_DOUBLE:
    // snprintf truncates the 60-decimal text to `size` and always terminates it.
    std::snprintf(buffer, size, "%.60f", v.real);
    return buffer;
  case IField::TYPE_LONG:
    std::snprintf(buffer, size, "%" PRId64, v.integer);
    return buffer;
  default:
    // Binary and unset fields have no text form.
    return nullptr;
  }
}
