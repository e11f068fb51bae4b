#include "Ledra/Universal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>

const char *const IMessage::TAG_SID = "SID";
const char *const IMessage::TAG_MSGTYPE = "35";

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
  auto copy = std::make_unique<UniversalFieldGroupList>(*list);
  clear();
  list_ = std::move(copy);
  kind_ = TYPE_LIST;
}

void UniversalField::setValue(const char *text) {
  if (!text)
    return;
  std::string copy(text);
  clear();
  text_ = std::move(copy);
  kind_ = TYPE_STRING;
}

const char *UniversalField::getValueString() {
  char buf[400];
  switch (kind_) {
  case TYPE_INT:
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(integer_));
    break;
  case TYPE_STRING:
    return text_.c_str();
  case TYPE_LIST:
    return "list";
  case TYPE_DOUBLE:
    std::snprintf(buf, sizeof buf, "%.60f", real_);
    break;
  case TYPE_LONG:
    std::snprintf(buf, sizeof buf, "%" PRId64, integer_);
    break;
  default:
    return nullptr;
  }
  formatted_ = buf;
  return formatted_.c_str();
}

void UniversalField::setValueLong(int64_t value) {
  clear();
  integer_ = value;
  kind_ = TYPE_LONG;
}

int64_t UniversalField::getValueLong() const {
  switch (kind_) {
  case TYPE_INT:
  case TYPE_LONG:
    return integer_;
  case TYPE_STRING:
    return std::strtoll(text_.c_str(), nullptr, 10);
  case TYPE_DOUBLE:
    return truncateToInteger<int64_t>(real_);
  default:
    return 0;
  }
}

void UniversalField::setValueInt(int value) {
  clear();
  integer_ = value;
  kind_ = TYPE_INT;
}

int UniversalField::getValueInt() const {
  if (kind_ == TYPE_DOUBLE)
    return truncateToInteger<int32_t>(real_);
  return static_cast<int>(static_cast<uint32_t>(getValueLong()));
}

void UniversalField::setValueDouble(double value) {
  clear();
  real_ = value;
  kind_ = TYPE_DOUBLE;
}

double UniversalField::getValueDouble() const {
  switch (kind_) {
  case TYPE_INT:
  case TYPE_LONG:
    return static_cast<double>(integer_);
  case TYPE_STRING:
    return std::atof(text_.c_str());
  case TYPE_DOUBLE:
    return real_;
  default:
    return 0;
  }
}

IFieldGroupList *UniversalField::getValueList() const {
  return kind_ == TYPE_LIST ? list_.get() : nullptr;
}

void UniversalField::setValueBinary(const void *bytes, int count) {
  std::string copy;
  if (bytes && count > 0)
    copy.assign(static_cast<const char *>(bytes), static_cast<size_t>(count));
  clear();
  text_ = std::move(copy);
  kind_ = TYPE_BINARY;
}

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

UniversalField &UniversalFieldGroup::slot(const char *name) {
  auto &p = fields_[name ? name : ""];
  if (!p)
    p = std::make_unique<UniversalField>(name);
  return *p;
}

void UniversalFieldGroup::setValue(const char *name, IFieldGroupList *list) {
  if (list)
    slot(name).setValue(list);
}
void UniversalFieldGroup::setValue(const char *name, const char *text) {
  if (text)
    slot(name).setValue(text);
}
const char *UniversalFieldGroup::getValueString(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueString() : nullptr;
}
IFieldGroupList *UniversalFieldGroup::getValueList(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueList() : nullptr;
}
void UniversalFieldGroup::setValueLong(const char *name, int64_t value) {
  slot(name).setValueLong(value);
}
int64_t UniversalFieldGroup::getValueLong(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueLong() : 0;
}
void UniversalFieldGroup::setValueInt(const char *name, int value) {
  slot(name).setValueInt(value);
}
int UniversalFieldGroup::getValueInt(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueInt() : 0;
}
void UniversalFieldGroup::setValueDouble(const char *name, double value) {
  slot(name).setValueDouble(value);
}
double UniversalFieldGroup::getValueDouble(const char *name) {
  IField *f = getField(name);
  return f ? f->getValueDouble() : 0.0;
}
void UniversalFieldGroup::setValueBinary(const char *name, const void *bytes, int count) {
  slot(name).setValueBinary(bytes, count);
}
const void *UniversalFieldGroup::getValueBinary(const char *name, int *count) {
  IField *f = getField(name);
  return f ? f->getValueBinary(count) : nullptr;
}
void UniversalFieldGroup::putField(IField *field) {
  if (!field)
    return;
  auto copy = std::make_unique<UniversalField>(*field);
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
  if (sessionId)
    group_.setValue(TAG_SID, sessionId);
  if (type)
    group_.setValue(TAG_MSGTYPE, type);
}
UniversalMessage::~UniversalMessage() = default;

bool UniversalMessage::setSessionId(const char *sessionId) {
  group_.setValue(TAG_SID, sessionId);
  return true;
}
bool UniversalMessage::setMsgType(const char *type) {
  group_.setValue(TAG_MSGTYPE, type);
  return true;
}

namespace {
void dumpGroup(IFieldGroup &group, std::ostream &out) {
  out << "<group>\n";
  for (IField *f = group.getFirst(); f; f = group.getNext()) {
    int kind = f->getDataType();
    if (kind == IField::TYPE_NULL || kind == IField::TYPE_BINARY)
      continue;
    out << "field: " << f->getName() << " = " << f->getValueString() << "\n";
    if (kind == IField::TYPE_LIST) {
      out << "<list>\n";
      IFieldGroupList *list = f->getValueList();
      for (IFieldGroup *g = list->getFirst(); g; g = list->getNext())
        dumpGroup(*g, out);
      out << "</list>\n";
    }
  }
  out << "</group>\n";
}
} // namespace

void UniversalMessage::printState(std::ostream &out) {
  out << "<message>\n";
  dumpGroup(group_, out);
  out << "</message>\n";
  out.flush();
}
