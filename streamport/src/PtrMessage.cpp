#include "streamport/PtrMessage.h"

#include <algorithm>
#include <ostream>

// ---- PtrField -----------------------------------------------------------------

PtrField::PtrField(const char *name) : name_(name ? name : "") {}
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

PtrField::PtrField(IField &other) : PtrField(other.getName()) {
  copyFieldValue(other, *this);
}

PtrField::PtrField(const PtrField &other) : PtrField(static_cast<IField &>(const_cast<PtrField &>(other))) {}

PtrField::~PtrField() {
  release();
}

void PtrField::release() {
  text_.clear();
  delete list_;
  list_ = nullptr;
  delete binary_;
  binary_ = nullptr;
  kind_ = TYPE_NULL;
}

void PtrField::setName(const char *name) {
  name_ = name ? name : "";
}

void PtrField::setValue(IFieldGroupList *list) {
  if (!list)
    return;
  auto *copy = new PtrFieldGroupList(*list); // before release: the list may be our own
  release();
  list_ = copy;
  kind_ = TYPE_LIST;
}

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
  if (kind_ == TYPE_STRING) {
    text_.assign(text);
    return;
  }
  std::string copy(text); // before release: the text may be our own
  release();
  text_.swap(copy);
  kind_ = TYPE_STRING;
}

const char *PtrField::getValueString() {
  if (kind_ == TYPE_STRING || kind_ == TYPE_NULL || kind_ == TYPE_BINARY)
    return fieldValueAsString(view(), nullptr, 0);
  if (!buffer_)
    buffer_.reset(new char[kTextBufferSize]);
  return fieldValueAsString(view(), buffer_.get(), kTextBufferSize);
}

void PtrField::setValueLong(int64_t value) {
  release();
  long_ = value;
  kind_ = TYPE_LONG;
}

int64_t PtrField::getValueLong() const {
  return fieldValueAsLong(view());
}

void PtrField::setValueInt(int value) {
  release();
  int_ = value;
  kind_ = TYPE_INT;
}

int PtrField::getValueInt() const {
  return fieldValueAsInt(view());
}

void PtrField::setValueDouble(double value) {
  release();
  double_ = value;
  kind_ = TYPE_DOUBLE;
}

double PtrField::getValueDouble() const {
  return fieldValueAsDouble(view());
}

IFieldGroupList *PtrField::getValueList() const {
  return kind_ == TYPE_LIST ? list_ : nullptr;
}

void PtrField::setValueBinary(const void *bytes, int count) {
  auto *copy = new std::vector<uint8_t>();
  if (bytes && count > 0)
    copy->assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + count);
  release();
  binary_ = copy;
  kind_ = TYPE_BINARY;
}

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
  fields_.reserve(other.fields_.size());
  for (const Entry &e : other.fields_)
    fields_.emplace_back(e.first, new PtrField(*e.second));
}

PtrFieldGroup::PtrFieldGroup(IFieldGroup &other) {
  if (auto *own = dynamic_cast<PtrFieldGroup *>(&other)) {
    fields_.reserve(own->fields_.size());
    for (const Entry &e : own->fields_)
      fields_.emplace_back(e.first, new PtrField(*e.second));
    return;
  }
  for (IField *f = other.getFirst(); f; f = other.getNext())
    putField(f);
}

PtrFieldGroup::~PtrFieldGroup() {
  for (Entry &e : fields_)
    delete e.second;
}

std::vector<PtrFieldGroup::Entry>::iterator PtrFieldGroup::lowerBound(const char *name) {
  return std::lower_bound(fields_.begin(), fields_.end(), name,
                          [](const Entry &e, const char *n) { return e.first.compare(n) < 0; });
}

void PtrFieldGroup::insert(PtrField *field) {
  std::unique_ptr<PtrField> owned(field);
  if (fields_.empty())
    fields_.reserve(4);
  auto at = lowerBound(field->getName());
  if (at != fields_.end() && at->first == field->getName())
    return; // the existing field stays
  const size_t index = static_cast<size_t>(at - fields_.begin());
  const bool onField = cursor_ < fields_.size();
  fields_.emplace(at, field->getName(), field);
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

IField *PtrFieldGroup::getField(const char *name) {
  if (!name)
    return nullptr;
  auto at = lowerBound(name);
  return at != fields_.end() && at->first == name ? at->second : nullptr;
}

IField *PtrFieldGroup::getFirst() {
  cursor_ = 0;
  return fields_.empty() ? nullptr : fields_[0].second;
}

IField *PtrFieldGroup::getNext() {
  if (cursor_ >= fields_.size())
    return nullptr;
  ++cursor_;
  return cursor_ < fields_.size() ? fields_[cursor_].second : nullptr;
}

void PtrFieldGroup::dump(std::ostream &out) {
  // Over the map and the lists' own groups: the dump must not move the
  // cursor of this group or of any list in it. A field's list is always a
  // PtrFieldGroupList (set values are copied, attached ones are ours).
  dumpFieldGroup(fields_.begin(), fields_.end(), out, [](IFieldGroupList &list, std::ostream &o) {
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
  if (auto *msg = dynamic_cast<PtrMessage *>(group)) {
    groups_.push_back(new PtrFieldGroup(msg->group()));
  } else if (auto *g = dynamic_cast<PtrFieldGroup *>(group)) {
    groups_.push_back(new PtrFieldGroup(*g));
  } else {
    throw new AssertExceptionRtmp("PtrFieldGroupList::put: the group is not a PtrFieldGroup or PtrMessage");
  }
}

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
  if (type)
    group_.setValue(TAG_MSGTYPE, type);
}

PtrMessage::~PtrMessage() = default;
