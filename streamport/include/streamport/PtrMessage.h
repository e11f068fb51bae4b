#pragma once

#include "Ledra/Exceptions.h"
#include "Ledra/MessageBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The message objects that streamport hands to its host: an implementation
// of Ledra's message model. A set of a field that already exists keeps the
// existing field; lists and groups hold deep copies of what is put into them,
// except where a decoder attaches a freshly built list (attach*), which then
// belongs to its new owner.

class PtrFieldGroupList;

// Thrown (by pointer) when a list is given a group of a foreign class.
class AssertExceptionRtmp : public GenericException {
public:
  using GenericException::GenericException;
};

class PtrField : public IField {
public:
  explicit PtrField(const char *name);
  PtrField(const char *name, const char *text);
  PtrField(const char *name, int value);
  PtrField(const char *name, int64_t value);
  PtrField(const char *name, double value);
  PtrField(const char *name, IFieldGroupList *list);
  // Copy of another field (of any implementation): its name, kind and value.
  explicit PtrField(IField &other);
  PtrField(const PtrField &other);
  PtrField &operator=(const PtrField &) = delete;
  ~PtrField() override;

  int getDataType() const override { return kind_; }
  void setName(const char *name) override;
  const char *getName() const override { return name_.c_str(); }
  bool isNullValue() const override { return kind_ == TYPE_NULL; }
  void setValue(IFieldGroupList *list) override;
  void setValue(const char *text) override;
  const char *getValueString() override;
  void setValueLong(int64_t value) override;
  int64_t getValueLong() const override;
  void setValueInt(int value) override;
  int getValueInt() const override;
  void setValueDouble(double value) override;
  double getValueDouble() const override;
  IFieldGroupList *getValueList() const override;
  void setValueBinary(const void *bytes, int count) override;
  const void *getValueBinary(int *count) const override;

  // Takes ownership of a list without copying it; null does nothing.
  void attachList(PtrFieldGroupList *list);

  // Room for any double formatted with 60 decimals.
  static constexpr size_t kTextBufferSize = kFieldTextSize;

private:
  FieldValueView view() const {
    return {kind_, kind_ == TYPE_INT || kind_ == TYPE_LONG ? integer_ : 0, kind_ == TYPE_DOUBLE ? real_ : 0,
            kind_ == TYPE_STRING ? text_.c_str() : nullptr};
  }
  void release();

  // A field holds one value at a time, so the storage of each kind is
  // shared: the price decoders make many fields. A number's text is made
  // in `text_` by the first getValueString that asks for it.
  std::string name_;
  std::string text_; // kind string; the formatted value of a number or list
  union {
    int64_t integer_; // kinds int and long
    double real_;
    PtrFieldGroupList *list_;
    std::vector<uint8_t> *binary_;
  };
  int kind_ = TYPE_NULL;
};

class PtrFieldGroup : public AFieldGroup {
public:
  PtrFieldGroup() = default;
  PtrFieldGroup(const PtrFieldGroup &other);
  // Deep copy of a group of any implementation.
  explicit PtrFieldGroup(IFieldGroup &other);
  PtrFieldGroup &operator=(const PtrFieldGroup &) = delete;
  ~PtrFieldGroup() override;

  void setValue(const char *name, IFieldGroupList *list) override;
  void setValue(const char *name, const char *text) override;
  void setValueLong(const char *name, int64_t value) override;
  void setValueInt(const char *name, int value) override;
  void setValueDouble(const char *name, double value) override;
  void setValueBinary(const char *name, const void *bytes, int count) override;
  void putField(IField *field) override;
  IField *getField(const char *name) override;
  IField *getFirst() override;
  IField *getNext() override;
  int size() override { return static_cast<int>(fields_.size()); }

  // Takes ownership of `list` as the value of a new field `name`; when the
  // name exists the list is destroyed. Null does nothing.
  void attachList(const char *name, PtrFieldGroupList *list);
  void dump(std::ostream &out);

private:
  // Inserts a new field unless its name exists; takes ownership either way.
  void insert(PtrField *field);

  // The fields in the byte order of their names: a group holds a few, so a
  // sorted array costs one allocation where a tree costs one for every
  // field. A field is found by the name it has, so a field in a group is
  // not to be renamed.
  std::vector<PtrField *>::iterator lowerBound(const char *name);
  std::vector<PtrField *> fields_;
  size_t cursor_ = SIZE_MAX; // past the end until getFirst
};

class PtrFieldGroupList : public IFieldGroupList {
public:
  PtrFieldGroupList() = default;
  PtrFieldGroupList(const PtrFieldGroupList &other);
  // Deep copy of a list of any implementation (groups copied through the
  // interface).
  explicit PtrFieldGroupList(IFieldGroupList &other);
  PtrFieldGroupList &operator=(const PtrFieldGroupList &) = delete;
  ~PtrFieldGroupList() override;

  // Appends a deep copy of a PtrFieldGroup or of a PtrMessage's fields; null
  // does nothing; any other class throws an AssertExceptionRtmp by pointer.
  void put(IFieldGroup *group) override;
  IFieldGroup *getFirst() override;
  IFieldGroup *getNext() override;
  int size() override { return static_cast<int>(groups_.size()); }

  // Takes ownership of a group without copying it; null does nothing.
  void attach(PtrFieldGroup *group);
  // The dump of every group in order; the cursor stays where it is.
  void dump(std::ostream &out);

private:
  std::vector<PtrFieldGroup *> groups_;
  size_t cursor_ = 0;
};

class PtrMessage : public TGroupMessage<PtrFieldGroup> {
public:
  explicit PtrMessage(const char *type = nullptr);
  ~PtrMessage() override;
};
