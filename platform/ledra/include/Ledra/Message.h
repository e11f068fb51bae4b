#pragma once

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <limits>

// Ledra's message model: a message is a set of named fields; a field holds
// one value of seven kinds, one of them a list of field groups, so messages
// nest. The virtual functions are declared in their fixed slot order.

class IFieldGroupList;

class IField {
public:
  enum DataType {
    TYPE_NULL = 0,
    TYPE_INT = 1,
    TYPE_STRING = 2,
    TYPE_LIST = 3,
    TYPE_DOUBLE = 4,
    TYPE_LONG = 5,
    TYPE_BINARY = 6
  };

  virtual ~IField() = default;
  virtual int getDataType() const = 0;
  virtual void setName(const char *name) = 0;
  virtual const char *getName() const = 0;
  virtual bool isNullValue() const = 0;
  virtual void setValue(IFieldGroupList *list) = 0;
  virtual void setValue(const char *text) = 0;
  virtual const char *getValueString() = 0;
  virtual void setValueLong(int64_t value) = 0;
  virtual int64_t getValueLong() const = 0;
  virtual void setValueInt(int value) = 0;
  virtual int getValueInt() const = 0;
  virtual void setValueDouble(double value) = 0;
  virtual double getValueDouble() const = 0;
  virtual IFieldGroupList *getValueList() const = 0;
  virtual void setValueBinary(const void *bytes, int count) = 0;
  virtual const void *getValueBinary(int *count) const = 0;
};

// Gives `to` the value of `from`, of whatever kind it is; a null value
// leaves `to` as it is. Lists are handed over as the target's setValue takes
// them (implementations copy them).
void copyFieldValue(IField &from, IField &to);

// A double as an integer of type T, truncated toward zero; values beyond T's
// range saturate instead of overflowing, and NaN gives 0.
template <class T> T truncateToInteger(double d) {
  if (std::isnan(d))
    return 0;
  if (d >= static_cast<double>(std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  if (d <= static_cast<double>(std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  return static_cast<T>(d);
}

class IFieldGroup {
public:
  virtual ~IFieldGroup() = default;
  virtual void setValue(const char *name, IFieldGroupList *list) = 0;
  virtual void setValue(const char *name, const char *text) = 0;
  virtual const char *getValueString(const char *name) = 0;
  virtual IFieldGroupList *getValueList(const char *name) = 0;
  virtual void setValueLong(const char *name, int64_t value) = 0;
  virtual int64_t getValueLong(const char *name) = 0;
  virtual void setValueInt(const char *name, int value) = 0;
  virtual int getValueInt(const char *name) = 0;
  virtual void setValueDouble(const char *name, double value) = 0;
  virtual double getValueDouble(const char *name) = 0;
  virtual void setValueBinary(const char *name, const void *bytes, int count) = 0;
  virtual const void *getValueBinary(const char *name, int *count) = 0;
  virtual void putField(IField *field) = 0;
  virtual IField *getField(const char *name) = 0;
  virtual IField *getFirst() = 0;
  virtual IField *getNext() = 0;
  virtual int size() = 0;
};

class IFieldGroupList {
public:
  virtual ~IFieldGroupList() = default;
  virtual void put(IFieldGroup *group) = 0;
  virtual IFieldGroup *getFirst() = 0;
  virtual IFieldGroup *getNext() = 0;
  virtual int size() = 0;
};

class IMessage : public IFieldGroup {
public:
  // Name of the field that carries the session id of a message.
  static const char *const TAG_SID;
  // Name of the field that carries the message type.
  static const char *const TAG_MSGTYPE;

  virtual const char *getSessionId() = 0;
  virtual const char *getMsgType() = 0;
  virtual bool setSessionId(const char *sessionId) = 0;
  virtual bool setMsgType(const char *type) = 0;
  virtual void printState(std::ostream &out) = 0;
};

// Factory of Ledra's own message objects, as used by a host to build the
// messages it sends.
class IMessageFactory {
public:
  virtual ~IMessageFactory() = default;
  virtual IField *createField() = 0;
  virtual IFieldGroup *createFieldGroup() = 0;
  virtual IFieldGroupList *createFieldGroupList() = 0;
  virtual IMessage *createMessage(const char *sessionId, const char *type) = 0;
  virtual IMessage *createMessage(const char *type) = 0;
};
