#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Ondrel {

// Type codes of strategy parameters.
enum ParameterType { ptBoolean = 1, ptInteger = 2, ptReal = 3, ptText = 4 };

// One typed, named strategy parameter: a current value, optional lower and
// upper bounds (integer and real parameters) and an optional list of
// alternatives (text parameters, and integer parameters offered as a choice).
class IIndicatorParameter {
public:
  virtual int getType() const = 0;
  virtual const char *getName() const = 0;

  // Current-value holder. A setter of the wrong type throws std::logic_error.
  virtual void setBool(bool value) = 0;
  virtual void setInteger(int value) = 0;
  virtual void setReal(double value) = 0;
  virtual void setText(const char *value) = 0;
  virtual bool getBool() const = 0;
  virtual int getInteger() const = 0;
  virtual double getReal() const = 0;
  virtual const char *getText() const = 0;

  virtual bool hasLowerBound() const = 0;
  virtual bool hasUpperBound() const = 0;
  virtual int getLowerBoundInteger() const = 0;
  virtual double getLowerBoundReal() const = 0;
  virtual int getUpperBoundInteger() const = 0;
  virtual double getUpperBoundReal() const = 0;

  virtual int getAlternativesCount() const = 0;
  // Alternative by number, 0 <= i < getAlternativesCount(); out of range
  // throws std::out_of_range.
  virtual const char *getAlternativeCaption(int i) const = 0;
  virtual int getAlternativeInteger(int i) const = 0;
  virtual const char *getAlternativeText(int i) const = 0;

protected:
  virtual ~IIndicatorParameter() = default;
};

// An ordered set of strategy parameters. Copies made with clone() share
// nothing with the original.
class IIndicatorParameters {
public:
  virtual int size() const = 0;
  virtual IIndicatorParameter *getParameter(int i) = 0;
  virtual const IIndicatorParameter *getParameter(int i) const = 0;
  virtual IIndicatorParameter *getParameter(const char *name) = 0;
  virtual const IIndicatorParameter *getParameter(const char *name) const = 0;
  virtual IIndicatorParameters *clone() const = 0;
  virtual void release() = 0;

protected:
  virtual ~IIndicatorParameters() = default;
};

// The concrete parameter set; strategies describe their parameters with it.
class IndicatorParameters : public IIndicatorParameters {
public:
  static IndicatorParameters *create();

  void addBoolean(const std::string &name, bool value);
  void addInteger(const std::string &name, int value);
  void addInteger(const std::string &name, int value, int lower, int upper);
  void addReal(const std::string &name, double value, double lower, double upper);
  // A text parameter whose value is one of the alternatives (caption, text);
  // the current value is the text of alternative `selected`.
  void addText(const std::string &name, const std::vector<std::pair<std::string, std::string>> &alternatives,
               int selected);
  // An integer parameter offered as a choice of (caption, value).
  void addIntegerChoice(const std::string &name, const std::vector<std::pair<std::string, int>> &alternatives,
                        int selected);

  int size() const override;
  IIndicatorParameter *getParameter(int i) override;
  const IIndicatorParameter *getParameter(int i) const override;
  IIndicatorParameter *getParameter(const char *name) override;
  const IIndicatorParameter *getParameter(const char *name) const override;
  IIndicatorParameters *clone() const override;
  void release() override;

  class Parameter;

private:
  IndicatorParameters() = default;
  ~IndicatorParameters() override;
  void add(Parameter *p);
  std::vector<Parameter *> params_;
};

} // namespace Ondrel
