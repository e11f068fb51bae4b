/*
 * Stores message fields as tagged values and groups them into nested, deep-copied trees. Each
 * PtrField holds a name plus one value (text, 32- or 64-bit integer, double, owned byte vector or
 * owned group list), chosen by kind_. PtrFieldGroup owns its fields in a vector kept sorted by
 * name, finds them by binary search and walks them with a cursor through getFirst/getNext.
 * PtrFieldGroupList owns a vector of groups with its own cursor. Set calls copy their input, while
 * attach calls take ownership of existing objects; PtrMessage wraps a group that carries its type
 * under TAG_MSGTYPE.
 */
#include "streamport/PtrMessage.h"

#include <algorithm>
#include <cstring>
#include <ostream>

// ---- PtrField -----------------------------------------------------------------

PtrField::PtrField(const char *name) : name_(name ? name : ""), integer_(0) {}
PtrField::PtrField(const char *name, const char *text) : PtrField(name) {
  setValue(text);
}
PtrField::PtrField(const char *name, int value) : PtrField(name) {
  setValueInt(value);
}
PtrField::PtrField(const char *name, int64_t value) : PtrField(name) {
  setValueLong(value);
}
PtrField::PtrField(const char *name, double value) : PtrField(name) {
  setValueDouble(value);
}
PtrField::PtrField(const char *name, IFieldGroupList *list) : PtrField(name) {
  setValue(list);
}

// The name is set first by delegation, then copyFieldValue fills the value through the IField
// interface, so any IField implementation can be copied.
PtrField::PtrField(IField &other) : PtrField(other.getName()) {
  copyFieldValue(other, *this);
}

// Routes through the IField constructor so both copy paths share one deep copy; the const_cast is
// needed only because that constructor takes a non-const IField.
PtrField::PtrField(const PtrField &other) : PtrField(static_cast<IField &>(const_cast<PtrField &>(other))) {}

PtrField::~PtrField() {
  release();
}

// Frees only what the current kind owns (the list or the byte vector) and leaves the field as
// TYPE_NULL; every setter calls this before storing the new value and kind.
void PtrField::release() {
  text_.clear();
  if (kind_ == TYPE_LIST)
    delete list_;
  else if (kind_ == TYPE_BINARY)
    delete binary_;
  integer_ = 0;
  kind_ = TYPE_NULL;
}

void PtrField::setName(const char *name) {
  name_ = name ? name : "";
}

// A null list leaves the field unchanged rather than clearing it.
void PtrField::setValue(IFieldGroupList *list) {
  if (!list)
    return;
  auto *copy = new PtrFieldGroupList(*list); // before release: the list may be our own
  release();
  list_ = copy;
  kind_ = TYPE_LIST;
}

// Ownership passes to the field without a copy, so the caller must not delete the list afterwards.
void PtrField::attachList(PtrFieldGroupList *list) {
  if (!list)
    return;
  release();
  list_ = list;
  kind_ = TYPE_LIST;
}

void PtrField::setValue(const char *text) {
  if (!text)
    return;
  // Already a string: the text is reassigned in place and nothing is released.
  if (kind_ == TYPE_STRING) {
    text_.assign(text);
    return;
  }
  std::string copy(text); // before release: the text may be our own
  release();
  text_.swap(copy);
  kind_ = TYPE_STRING;
}

// Strings, nulls and byte arrays are rendered by fieldValueAsString with no scratch buffer. Other
// kinds are formatted into a stack buffer and copied into text_, so the returned pointer stays
// valid until the field next changes.
const char *PtrField::getValueString() {
  if (kind_ == TYPE_STRING || kind_ == TYPE_NULL || kind_ == TYPE_BINARY)
    return fieldValueAsString(view(), nullptr, 0);
  char formatted[kTextBufferSize];
  const char *text = fieldValueAsString(view(), formatted, sizeof formatted);
  text_.assign(text ? text : "");
  return text_.c_str();
}

void PtrField::setValueLong(int64_t value) {
  release();
  integer_ = value;
  kind_ = TYPE_LONG;
}

// Conversion between kinds is left to fieldValueAsLong on view(); the int and double getters work
// the same way.
int64_t PtrField::getValueLong() const {
  return fieldValueAsLong(view());
}

void PtrField::setValueInt(int value) {
  release();
  integer_ = value;
  kind_ = TYPE_INT;
}

int PtrField::getValueInt() const {
  return fieldValueAsInt(view());
}

void PtrField::setValueDouble(double value) {
  release();
  real_ = value;
  kind_ = TYPE_DOUBLE;
}

double PtrField::getValueDouble() const {
  return fieldValueAsDouble(view());
}

// No conversion: every kind other than a list yields null.
IFieldGroupList *PtrField::getValueList() const {
  return kind_ == TYPE_LIST ? list_ : nullptr;
}

// The new vector is filled before release so the bytes may point into this field's own array. Null
// bytes or a count of zero or less still give TYPE_BINARY, holding an empty array.
void PtrField::setValueBinary(const void *bytes, int count) {
  auto *copy = new std::vector<uint8_t>();
  if (bytes && count > 0)
    copy->assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + count);
  release();
  binary_ = copy;
  kind_ = TYPE_BINARY;
}

// count is written only for a byte array; for any other kind it is left as it was.
const void *PtrField::getValueBinary(int *count) const {
  if (kind_ != TYPE_BINARY)
    return nullptr;
  if (count)
    *count = static_cast<int>(binary_->size());
  // An empty array has bytes too (none): null would read as "no byte array".
  static const uint8_t kNoBytes = 0;
  return binary_->empty() ? &kNoBytes : binary_->data();
}

// ---- PtrFieldGroup ------------------------------------------------------------

PtrFieldGroup::PtrFieldGroup(const PtrFieldGroup &other) {
  // The source vector is already sorted by name, so the clones are appended in order without going
  // through insert.
  fields_.reserve(other.fields_.size());
  for (PtrField *f : other.fields_)
    fields_.push_back(new PtrField(*f));
}

PtrFieldGroup::PtrFieldGroup(IFieldGroup &other) {
  // The fast path copies the sorted vector directly. Other implementations are walked with their
  // own cursor, which this moves, and each field goes through putField, so they end up sorted and
  // a later field with a repeated name is dropped.
  if (auto *own = dynamic_cast<PtrFieldGroup *>(&other)) {
    fields_.reserve(own->fields_.size());
    for (PtrField *f : own->fields_)
      fields_.push_back(new PtrField(*f));
    return;
  }
  for (IField *f = other.getFirst(); f; f = other.getNext())
    putField(f);
}

PtrFieldGroup::~PtrFieldGroup() {
  for (PtrField *f : fields_)
    delete f;
}

std::vector<PtrField *>::iterator PtrFieldGroup::lowerBound(const char *name) {
  // Binary search by strcmp, valid only because insert keeps fields_ sorted by name.
  return std::lower_bound(fields_.begin(), fields_.end(), name,
                          [](const PtrField *f, const char *n) { return std::strcmp(f->getName(), n) < 0; });
}

void PtrFieldGroup::insert(PtrField *field) {
  // The unique_ptr deletes the new field if it is not stored, so insert always takes ownership.
  std::unique_ptr<PtrField> owned(field);
  if (fields_.empty())
    fields_.reserve(4);
  auto at = lowerBound(field->getName());
  if (at != fields_.end() && std::strcmp((*at)->getName(), field->getName()) == 0)
    return; // the existing field stays
  const size_t index = static_cast<size_t>(at - fields_.begin());
  // Example: fields a, c with the cursor on c (index 1); inserting b lands at index 1, which is
  // not past the cursor, so the cursor moves to 2 and still points at c. A cursor already past the
  // end is left alone.
  const bool onField = cursor_ < fields_.size();
  fields_.insert(at, field);
  owned.release();
  // The cursor stays on the field it was on.
  if (onField && index <= cursor_)
    ++cursor_;
}

void PtrFieldGroup::setValue(const char *name, IFieldGroupList *list) {
  insert(new PtrField(name, list));
}
void PtrFieldGroup::setValue(const char *name, const char *text) {
  insert(new PtrField(name, text));
}
void PtrFieldGroup::setValueLong(const char *name, int64_t value) {
  insert(new PtrField(name, value));
}
void PtrFieldGroup::setValueInt(const char *name, int value) {
  insert(new PtrField(name, value));
}
void PtrFieldGroup::setValueDouble(const char *name, double value) {
  insert(new PtrField(name, value));
}
void PtrFieldGroup::setValueBinary(const char *name, const void *bytes, int count) {
  auto *f = new PtrField(name);
  f->setValueBinary(bytes, count);
  insert(f);
}

// The list passes to the new field; if the name already exists, insert deletes that field and the
// list with it.
void PtrFieldGroup::attachList(const char *name, PtrFieldGroupList *list) {
  if (!list)
    return;
  auto *f = new PtrField(name);
  f->attachList(list);
  insert(f);
}

void PtrFieldGroup::putField(IField *field) {
  if (field)
    insert(new PtrField(*field));
}

// A null name finds nothing; a found field is still owned by the group.
IField *PtrFieldGroup::getField(const char *name) {
  if (!name)
    return nullptr;
  auto at = lowerBound(name);
  return at != fields_.end() && std::strcmp((*at)->getName(), name) == 0 ? *at : nullptr;
}

IField *PtrFieldGroup::getFirst() {
  cursor_ = 0;
  return fields_.empty() ? nullptr : fields_[0];
}

IField *PtrFieldGroup::getNext() {
  // Once the cursor reaches the end it stays there, and further calls keep returning null until
  // getFirst.
  if (cursor_ >= fields_.size())
    return nullptr;
  ++cursor_;
  return cursor_ < fields_.size() ? fields_[cursor_] : nullptr;
}

namespace {
// The fields of a group as the (name, field) pairs that the dump reads.
class NamedFields {
public:
  // Adapts a vector iterator to the ->first / ->second shape of a map iterator; operator->
  // refreshes pair_ from the current field on each call.
  explicit NamedFields(std::vector<PtrField *>::const_iterator at) : at_(at) {}
  struct Pair {
    const char *first;
    PtrField *second;
  };
  const Pair *operator->() {
    pair_ = {(*at_)->getName(), *at_};
    return &pair_;
  }
  NamedFields &operator++() {
    ++at_;
    return *this;
  }
  bool operator!=(const NamedFields &other) const { return at_ != other.at_; }

private:
  std::vector<PtrField *>::const_iterator at_;
  Pair pair_{};
};
} // namespace

void PtrFieldGroup::dump(std::ostream &out) {
  // Over the map and the lists' own groups: the dump must not move the
  // cursor of this group or of any list in it. A field's list is always a
  // PtrFieldGroupList (set values are copied, attached ones are ours).
  dumpFieldGroup(NamedFields(fields_.cbegin()), NamedFields(fields_.cend()), out, [](IFieldGroupList &list, std::ostream &o) {
    static_cast<PtrFieldGroupList &>(list).dump(o);
  });
}

// ---- PtrFieldGroupList --------------------------------------------------------

PtrFieldGroupList::PtrFieldGroupList(const PtrFieldGroupList &other) {
  groups_.reserve(other.groups_.size());
  for (PtrFieldGroup *g : other.groups_)
    groups_.push_back(new PtrFieldGroup(*g));
}

PtrFieldGroupList::PtrFieldGroupList(IFieldGroupList &other) {
  // Same two paths as the group copy: the fast path copies the vector, any other list is walked
  // with its own cursor and each group is copied through the IFieldGroup constructor.
  if (auto *own = dynamic_cast<PtrFieldGroupList *>(&other)) {
    for (PtrFieldGroup *g : own->groups_)
      groups_.push_back(new PtrFieldGroup(*g));
    return;
  }
  for (IFieldGroup *g = other.getFirst(); g; g = other.getNext())
    groups_.push_back(new PtrFieldGroup(*g));
}

PtrFieldGroupList::~PtrFieldGroupList() {
  for (PtrFieldGroup *g : groups_)
    delete g;
}

void PtrFieldGroupList::put(IFieldGroup *group) {
  if (!group)
    return;
  // A PtrMessage contributes a copy of its inner group; any other IFieldGroup implementation
  // raises AssertExceptionRtmp.
  if (auto *msg = dynamic_cast<PtrMessage *>(group)) {
    groups_.push_back(new PtrFieldGroup(msg->group()));
  } else if (auto *g = dynamic_cast<PtrFieldGroup *>(group)) {
    groups_.push_back(new PtrFieldGroup(*g));
  } else {
    throw new AssertExceptionRtmp("PtrFieldGroupList::put: the group is not a PtrFieldGroup or PtrMessage");
  }
}

// Takes ownership of the group without copying it.
void PtrFieldGroupList::attach(PtrFieldGroup *group) {
  if (group)
    groups_.push_back(group);
}

void PtrFieldGroupList::dump(std::ostream &out) {
  for (PtrFieldGroup *g : groups_)
    g->dump(out);
}

IFieldGroup *PtrFieldGroupList::getFirst() {
  cursor_ = 0;
  return groups_.empty() ? nullptr : groups_[0];
}

IFieldGroup *PtrFieldGroupList::getNext() {
  if (cursor_ >= groups_.size())
    return nullptr;
  ++cursor_;
  return cursor_ < groups_.size() ? groups_[cursor_] : nullptr;
}

// ---- PtrMessage ---------------------------------------------------------------

PtrMessage::PtrMessage(const char *type) {
  // A null type yields a message with no type field.
  if (type)
    group_.setValue(TAG_MSGTYPE, type);
}

PtrMessage::~PtrMessage() = default;
