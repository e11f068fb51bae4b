#include "streamport/PtrMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace {

// C's atoi and _atoi64 without their undefined overflow: out-of-range text
// saturates as strtoll does; atoi keeps the low 32 bits of that.
int64_t parseLong(const char *text) {
  return std::strtoll(text, nullptr, 10);
}
int32_t parseInt(const char *text) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::strtol(text, nullptr, 10))));
}

} // namespace

// ---- PtrField -----------------------------------------------------------------

PtrField::PtrField(const char *name) : name_(name ? name : "") {
  buffer_[0] = 0;
}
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
  delete text_;
  text_ = nullptr;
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
  auto *copy = new std::string(text);
  release();
  text_ = copy;
  kind_ = TYPE_STRING;
}

const char *PtrField::getValueString() {
  switch (kind_) {
  case TYPE_INT:
    std::snprintf(buffer_, sizeof buffer_, "%d", int_);
    return buffer_;
  case TYPE_STRING:
    return text_->c_str();
  case TYPE_LIST:
    std::snprintf(buffer_, sizeof buffer_, "list");
    return buffer_;
  case TYPE_DOUBLE:
    std::snprintf(buffer_, sizeof buffer_, "%.60f", double_);
    return buffer_;
  case TYPE_LONG:
    std::snprintf(buffer_, sizeof buffer_, "%" PRId64, long_);
    return buffer_;
  default:
    return nullptr;
  }
}

void PtrField::setValueLong(int64_t value) {
  release();
  long_ = value;
  kind_ = TYPE_LONG;
}

int64_t PtrField::getValueLong() const {
  switch (kind_) {
  case TYPE_INT:
    return int_;
  case TYPE_STRING:
    return parseLong(text_->c_str());
  case TYPE_DOUBLE:
    return truncateToInteger<int64_t>(double_);
  case TYPE_LONG:
    return long_;
  default:
    return 0;
  }
}

void PtrField::setValueInt(int value) {
  release();
  int_ = value;
  kind_ = TYPE_INT;
}

int PtrField::getValueInt() const {
  switch (kind_) {
  case TYPE_INT:
    return int_;
  case TYPE_STRING:
    return parseInt(text_->c_str());
  case TYPE_DOUBLE:
    return truncateToInteger<int32_t>(double_);
  case TYPE_LONG:
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(long_)));
  default:
    return 0;
  }
}

void PtrField::setValueDouble(double value) {
  release();
  double_ = value;
  kind_ = TYPE_DOUBLE;
}

double PtrField::getValueDouble() const {
  switch (kind_) {
  case TYPE_INT:
    return int_;
  case TYPE_STRING:
    return std::atof(text_->c_str());
  case TYPE_DOUBLE:
    return double_;
  case TYPE_LONG:
    return static_cast<double>(long_);
  default:
    return 0;
  }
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
  for (const auto &kv : other.fields_)
    fields_.emplace(kv.first, new PtrField(*kv.second));
}

PtrFieldGroup::PtrFieldGroup(IFieldGroup &other) {
  if (auto *own = dynamic_cast<PtrFieldGroup *>(&other)) {
    for (const auto &kv : own->fields_)
      fields_.emplace(kv.first, new PtrField(*kv.second));
    return;
  }
  for (IField *f = other.getFirst(); f; f = other.getNext())
    putField(f);
}

PtrFieldGroup::~PtrFieldGroup() {
  for (auto &kv : fields_)
    delete kv.second;
}

void PtrFieldGroup::insert(PtrField *field) {
  std::unique_ptr<PtrField> owned(field);
  auto result = fields_.emplace(field->getName(), field);
  if (result.second)
    owned.release();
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

const char *PtrFieldGroup::getValueString(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueString() : nullptr;
}
IFieldGroupList *PtrFieldGroup::getValueList(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueList() : nullptr;
}
int64_t PtrFieldGroup::getValueLong(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueLong() : 0;
}
int PtrFieldGroup::getValueInt(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueInt() : 0;
}
double PtrFieldGroup::getValueDouble(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueDouble() : 0.0;
}
const void *PtrFieldGroup::getValueBinary(const char *name, int *count) {
  IField *f = getField(name);
  return f ? f->getValueBinary(count) : nullptr;
}

void PtrFieldGroup::putField(IField *field) {
  if (field)
    insert(new PtrField(*field));
}

IField *PtrFieldGroup::getField(const char *name) {
  if (!name)
    return nullptr;
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

IField *PtrFieldGroup::getFirst() {
  cursor_ = fields_.begin();
  return cursor_ == fields_.end() ? nullptr : cursor_->second;
}

IField *PtrFieldGroup::getNext() {
  if (cursor_ == fields_.end())
    return nullptr;
  ++cursor_;
  return cursor_ == fields_.end() ? nullptr : cursor_->second;
}

void PtrFieldGroup::dump(std::ostream &out) {
  out << "<group>\n";
  // Iterate the map itself: the dump must not move the group's cursor.
  for (auto &kv : fields_) {
    PtrField *f = kv.second;
    int kind = f->getDataType();
    if (kind == IField::TYPE_NULL || kind == IField::TYPE_BINARY)
      continue;
    out << "field: " << f->getName() << " = " << f->getValueString() << "\n";
    if (kind == IField::TYPE_LIST) {
      out << "<list>\n";
      auto *list = static_cast<PtrFieldGroupList *>(f->getValueList());
      for (IFieldGroup *g = list->getFirst(); g; g = list->getNext())
        static_cast<PtrFieldGroup *>(g)->dump(out);
      out << "</list>\n";
    }
  }
  out << "</group>\n";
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

const char *PtrMessage::getSessionId() {
  return group_.getValueString(TAG_SID);
}
const char *PtrMessage::getMsgType() {
  return group_.getValueString(TAG_MSGTYPE);
}
bool PtrMessage::setSessionId(const char *sessionId) {
  group_.setValue(TAG_SID, sessionId);
  return true;
}
bool PtrMessage::setMsgType(const char *type) {
  group_.setValue(TAG_MSGTYPE, type);
  return true;
}

void PtrMessage::printState(std::ostream &out) {
  out << "<message>\n";
  group_.dump(out);
  out << "</message>\n";
  out.flush();
}
