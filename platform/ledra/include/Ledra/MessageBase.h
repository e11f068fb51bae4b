#pragma once

#include "Ledra/Message.h"

#include <ostream>

// Pieces shared by the implementations of the message model: value
// conversions between the kinds, the typed getters of a group, a message
// made of one group, and the dump text.

// A field's value as the conversions see it: the kind, the integer (int or
// long), the double and the text (string kind only).
struct FieldValueView {
  int kind;
  int64_t integer;
  double real;
  const char *text;
};

// int: the value; string: C atoi (the low 32 bits of the number read);
// double: truncated toward zero, saturating; long: its low 32 bits; else 0.
int fieldValueAsInt(const FieldValueView &value);
// int: sign-extended; string: C _atoi64 (saturating); double: truncated
// toward zero, saturating; long: the value; else 0.
int64_t fieldValueAsLong(const FieldValueView &value);
// int, long: converted; string: C atof; double: the value; else 0.
double fieldValueAsDouble(const FieldValueView &value);
// int "%d", long "%lld", double "%.60f" and list "list" are written into
// `buffer`; a string gives its text; null and binary give null.
const char *fieldValueAsString(const FieldValueView &value, char *buffer, size_t size);
// Room for any value formatted by fieldValueAsString.
constexpr size_t kFieldTextSize = 400;

// A group's typed getters, through getField: an absent name gives 0, 0.0 or
// null. Adds no virtual functions to IFieldGroup's.
class AFieldGroup : public IFieldGroup {
public:
  const char *getValueString(const char *name) override {
    IField *f = getField(name);
    return f ? f->getValueString() : nullptr;
  }
  IFieldGroupList *getValueList(const char *name) override {
    IField *f = getField(name);
    return f ? f->getValueList() : nullptr;
  }
  int64_t getValueLong(const char *name) override {
    IField *f = getField(name);
    return f ? f->getValueLong() : 0;
  }
  int getValueInt(const char *name) override {
    IField *f = getField(name);
    return f ? f->getValueInt() : 0;
  }
  double getValueDouble(const char *name) override {
    IField *f = getField(name);
    return f ? f->getValueDouble() : 0.0;
  }
  const void *getValueBinary(const char *name, int *count) override {
    IField *f = getField(name);
    return f ? f->getValueBinary(count) : nullptr;
  }
};

// Writes the dump of a group whose fields, in name order, are the
// (name, field pointer) pairs of [first, last): "<group>\n", a line
// "field: NAME = VALUE\n" per field of kind int, string, double, long or list
// (after a list's line "<list>\n", the dump of its groups through
// `dumpList`, then "</list>\n"), then "</group>\n". Null and binary values
// are left out. A dump changes nothing: `dumpList` walks the list's own
// groups rather than its getFirst/getNext, which would move the cursor of a
// caller iterating the list.
template <class It, class DumpList>
void dumpFieldGroup(It first, It last, std::ostream &out, DumpList &&dumpList) {
  out << "<group>\n";
  for (; first != last; ++first) {
    IField &f = *first->second;
    int kind = f.getDataType();
    if (kind == IField::TYPE_NULL || kind == IField::TYPE_BINARY)
      continue;
    out << "field: " << f.getName() << " = " << f.getValueString() << "\n";
    if (kind == IField::TYPE_LIST) {
      out << "<list>\n";
      if (IFieldGroupList *list = f.getValueList())
        dumpList(*list, out);
      out << "</list>\n";
    }
  }
  out << "</group>\n";
}

// A message made of one group (of a class with a dump(std::ostream&)): the
// group's operations, the type in the field IMessage::TAG_MSGTYPE, the
// session id in IMessage::TAG_SID and the dump text "<message>\n", the
// group's dump, "</message>\n".
template <class Group> class TGroupMessage : public IMessage {
public:
  void setValue(const char *name, IFieldGroupList *list) override { group_.setValue(name, list); }
  void setValue(const char *name, const char *text) override { group_.setValue(name, text); }
  const char *getValueString(const char *name) override { return group_.getValueString(name); }
  IFieldGroupList *getValueList(const char *name) override { return group_.getValueList(name); }
  void setValueLong(const char *name, int64_t value) override { group_.setValueLong(name, value); }
  int64_t getValueLong(const char *name) override { return group_.getValueLong(name); }
  void setValueInt(const char *name, int value) override { group_.setValueInt(name, value); }
  int getValueInt(const char *name) override { return group_.getValueInt(name); }
  void setValueDouble(const char *name, double value) override { group_.setValueDouble(name, value); }
  double getValueDouble(const char *name) override { return group_.getValueDouble(name); }
  void setValueBinary(const char *name, const void *bytes, int count) override {
    group_.setValueBinary(name, bytes, count);
  }
  const void *getValueBinary(const char *name, int *count) override {
    return group_.getValueBinary(name, count);
  }
  void putField(IField *field) override { group_.putField(field); }
  IField *getField(const char *name) override { return group_.getField(name); }
  IField *getFirst() override { return group_.getFirst(); }
  IField *getNext() override { return group_.getNext(); }
  int size() override { return group_.size(); }

  const char *getSessionId() override { return group_.getValueString(TAG_SID); }
  const char *getMsgType() override { return group_.getValueString(TAG_MSGTYPE); }
  bool setSessionId(const char *sessionId) override {
    group_.setValue(TAG_SID, sessionId);
    return true;
  }
  bool setMsgType(const char *type) override {
    group_.setValue(TAG_MSGTYPE, type);
    return true;
  }
  void printState(std::ostream &out) override {
    out << "<message>\n";
    group_.dump(out);
    out << "</message>\n";
    out.flush();
  }

  Group &group() { return group_; }

protected:
  Group group_;
};
