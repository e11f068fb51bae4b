/*
 * Provides the one concrete parameter set: an owning vector of Parameter objects, each a tagged
 * value holder exposing a single type, bounds and alternatives. The add* methods build a
 * Parameter, fill its public fields directly, and hand it to add, which rejects duplicate names.
 * clone deep-copies each Parameter, so the copy and the original can be changed and released
 * independently. Sets are created with create() and destroyed only through release(), because the
 * destructor is private.
 */
#include "Ondrel/Parameters.h"

#include <cstring>
#include <stdexcept>

namespace Ondrel {

class IndicatorParameters::Parameter : public IIndicatorParameter {
public:
  Parameter(int type, std::string name) : type_(type), name_(std::move(name)) {}
  // The default copy duplicates every string and the alternatives vector, which is what makes
  // clone() share nothing.
  Parameter(const Parameter &) = default;
  ~Parameter() override = default;

  int getType() const override { return type_; }
  const char *getName() const override { return name_.c_str(); }

  // Each setter checks the type tag first, so a mismatched call throws without changing the value.
  void setBool(bool value) override {
    expect(ptBoolean, "boolean");
    b_ = value;
  }
  void setInteger(int value) override {
    expect(ptInteger, "integer");
    i_ = value;
  }
  void setReal(double value) override {
    expect(ptReal, "real");
    d_ = value;
  }
  void setText(const char *value) override {
    expect(ptText, "text");
    text_ = value != nullptr ? value : "";
  }
  // The getters do not check the type: reading a parameter of another type returns that field's
  // default (false, 0 or empty).
  bool getBool() const override { return b_; }
  int getInteger() const override { return i_; }
  double getReal() const override { return d_; }
  const char *getText() const override { return text_.c_str(); }

  bool hasLowerBound() const override { return hasLower_; }
  bool hasUpperBound() const override { return hasUpper_; }
  // Bounds are stored as doubles for both integer and real parameters; integer bounds are exact in
  // a double and come back by truncation.
  int getLowerBoundInteger() const override { return static_cast<int>(lower_); }
  double getLowerBoundReal() const override { return lower_; }
  int getUpperBoundInteger() const override { return static_cast<int>(upper_); }
  double getUpperBoundReal() const override { return upper_; }

  int getAlternativesCount() const override { return static_cast<int>(alternatives_.size()); }
  const char *getAlternativeCaption(int i) const override { return alternative(i).caption.c_str(); }
  int getAlternativeInteger(int i) const override { return alternative(i).integer; }
  const char *getAlternativeText(int i) const override { return alternative(i).text.c_str(); }

  // Both bounds are always set together; no path here sets only one of them.
  void setBounds(double lower, double upper) {
    hasLower_ = hasUpper_ = true;
    lower_ = lower;
    upper_ = upper;
  }

  // For text alternatives integer stays 0; for integer choices text holds the value in decimal.
  struct Alternative {
    std::string caption;
    std::string text;
    int integer = 0;
  };

  int type_;
  std::string name_;
  bool b_ = false;
  int i_ = 0;
  double d_ = 0;
  std::string text_;
  bool hasLower_ = false;
  bool hasUpper_ = false;
  double lower_ = 0;
  double upper_ = 0;
  std::vector<Alternative> alternatives_;

private:
  void expect(int type, const char *label) const {
    if (type_ != type) {
      throw std::logic_error("parameter '" + name_ + "' is not of " + label + " type");
    }
  }
  const Alternative &alternative(int i) const {
    if (i < 0 || i >= static_cast<int>(alternatives_.size())) {
      throw std::out_of_range("parameter '" + name_ + "' has no alternative " + std::to_string(i));
    }
    return alternatives_[static_cast<std::size_t>(i)];
  }
};

IndicatorParameters *IndicatorParameters::create() {
  return new IndicatorParameters();
}

IndicatorParameters::~IndicatorParameters() {
  for (Parameter *p : params_) {
    delete p;
  }
}

void IndicatorParameters::release() {
  delete this;
}

// The name is copied before p is deleted because the exception message needs it; on a duplicate p
// is freed here, so callers never own it after the call.
void IndicatorParameters::add(Parameter *p) {
  if (getParameter(p->getName()) != nullptr) {
    std::string name = p->name_;
    delete p;
    throw std::invalid_argument("duplicate parameter name '" + name + "'");
  }
  params_.push_back(p);
}

void IndicatorParameters::addBoolean(const std::string &name, bool value) {
  auto *p = new Parameter(ptBoolean, name);
  p->b_ = value;
  add(p);
}

void IndicatorParameters::addInteger(const std::string &name, int value) {
  auto *p = new Parameter(ptInteger, name);
  p->i_ = value;
  add(p);
}

// The int bounds are widened to double by setBounds; no check is made that value lies within them.
void IndicatorParameters::addInteger(const std::string &name, int value, int lower, int upper) {
  auto *p = new Parameter(ptInteger, name);
  p->i_ = value;
  p->setBounds(lower, upper);
  add(p);
}

void IndicatorParameters::addReal(const std::string &name, double value, double lower, double upper) {
  auto *p = new Parameter(ptReal, name);
  p->d_ = value;
  p->setBounds(lower, upper);
  add(p);
}

// When selected is outside the list, the current text stays empty, which matches none of the
// alternatives unless one of them is empty.
void IndicatorParameters::addText(const std::string &name,
                                  const std::vector<std::pair<std::string, std::string>> &alternatives,
                                  int selected) {
  auto *p = new Parameter(ptText, name);
  for (const auto &[caption, text] : alternatives) {
    p->alternatives_.push_back({caption, text, 0});
  }
  if (selected >= 0 && selected < static_cast<int>(alternatives.size())) {
    p->text_ = alternatives[static_cast<std::size_t>(selected)].second;
  }
  add(p);
}

void IndicatorParameters::addIntegerChoice(const std::string &name,
                                           const std::vector<std::pair<std::string, int>> &alternatives,
                                           int selected) {
  // Stored as an integer parameter, so getInteger gives the chosen value, and Reader checks the
  // value against getAlternativeInteger.
  auto *p = new Parameter(ptInteger, name);
  for (const auto &[caption, value] : alternatives) {
    p->alternatives_.push_back({caption, std::to_string(value), value});
  }
  if (selected >= 0 && selected < static_cast<int>(alternatives.size())) {
    p->i_ = alternatives[static_cast<std::size_t>(selected)].second;
  }
  add(p);
}

int IndicatorParameters::size() const {
  return static_cast<int>(params_.size());
}

IIndicatorParameter *IndicatorParameters::getParameter(int i) {
  return i < 0 || i >= size() ? nullptr : params_[static_cast<std::size_t>(i)];
}

const IIndicatorParameter *IndicatorParameters::getParameter(int i) const {
  return i < 0 || i >= size() ? nullptr : params_[static_cast<std::size_t>(i)];
}

IIndicatorParameter *IndicatorParameters::getParameter(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (Parameter *p : params_) {
    if (p->name_ == name) {
      return p;
    }
  }
  return nullptr;
}

const IIndicatorParameter *IndicatorParameters::getParameter(const char *name) const {
  // Delegates to the non-const lookup; the search does not modify the set.
  return const_cast<IndicatorParameters *>(this)->getParameter(name);
}

IIndicatorParameters *IndicatorParameters::clone() const {
  auto *copy = new IndicatorParameters();
  // If any allocation throws, the partial copy is released, which deletes the Parameters copied so
  // far, and the exception propagates.
  try {
    copy->params_.reserve(params_.size());
    for (const Parameter *p : params_) {
      copy->params_.push_back(new Parameter(*p));
    }
  } catch (...) {
    copy->release();
    throw;
  }
  return copy;
}

} // namespace Ondrel
