#pragma once

#include "Ledra/MessageBase.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Ledra's own implementation of the message model. Setting a field that
// already exists replaces its value. Lists and groups copy what is put into
// them through the interfaces, so any implementation of the model can be
// stored.

class UniversalFieldGroupList;

class UniversalField : public IField {
public:
  UniversalField() = default;
  explicit UniversalField(const char *name);
  explicit UniversalField(IField &other); // copy through the interface
  ~UniversalField() override;

  int getDataType() const override { return kind_; }
  void setName(const char *name) override { name_ = name ? name : ""; }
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

private:
  FieldValueView view() const {
    return {kind_, integer_, real_, kind_ == TYPE_STRING ? text_.c_str() : nullptr};
  }
  void clear();
  std::string name_;
  int kind_ = TYPE_NULL;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string text_; // string or binary bytes
  std::unique_ptr<UniversalFieldGroupList> list_;
  std::string formatted_;
};

class UniversalFieldGroup : public AFieldGroup {
public:
  UniversalFieldGroup() = default;
  explicit UniversalFieldGroup(IFieldGroup &other); // deep copy through the interface
  ~UniversalFieldGroup() override;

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

  void dump(std::ostream &out);

private:
  UniversalField &slot(const char *name);
  std::map<std::string, std::unique_ptr<UniversalField>> fields_;
  std::map<std::string, std::unique_ptr<UniversalField>>::iterator cursor_ = fields_.end();
};

class UniversalFieldGroupList : public IFieldGroupList {
public:
  UniversalFieldGroupList() = default;
  explicit UniversalFieldGroupList(IFieldGroupList &other);
  ~UniversalFieldGroupList() override;
  void put(IFieldGroup *group) override;
  IFieldGroup *getFirst() override;
  IFieldGroup *getNext() override;
  int size() override { return static_cast<int>(groups_.size()); }

  // The dump of every group in order; the cursor stays where it is.
  void dump(std::ostream &out);

private:
  std::vector<std::unique_ptr<UniversalFieldGroup>> groups_;
  size_t cursor_ = 0;
};

class UniversalMessage : public TGroupMessage<UniversalFieldGroup> {
public:
  // Either text may be null.
  UniversalMessage(const char *sessionId, const char *type);
  ~UniversalMessage() override;
};
