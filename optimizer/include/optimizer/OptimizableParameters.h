#pragma once

#include "optimizer/Interfaces.h"

#include <string>
#include <vector>

namespace Ondrel {
class IIndicatorParameter;
class IIndicatorParameters;
} // namespace Ondrel

namespace optimizer {

enum eOptimizableParameterType {
  optBool = 0,
  optInteger = 1,
  optListInteger = 2,
  optDouble = 3,
  optList = 4
};

class IOptimizableParameter {
public:
  virtual ~IOptimizableParameter() = default;
  // Number of values; at least 2 for every valid parameter.
  virtual unsigned combinationsCount() const = 0;
};

// A parameter bound to one strategy parameter (not owned).
class StrategyOptimizableParameter : public IOptimizableParameter {
public:
  explicit StrategyOptimizableParameter(Ondrel::IIndicatorParameter *parameter) : parameter_(parameter) {}
  // Writes the value with that index into `target`. AssertException on a
  // type mismatch (1032) or an index out of range.
  virtual void assignIndicatorParameter(unsigned index, Ondrel::IIndicatorParameter *target) const = 0;
  virtual std::string toString() = 0;
  virtual StrategyOptimizableParameter *clone(Ondrel::IIndicatorParameter *parameter) const = 0;
  virtual eOptimizableParameterType getType() = 0;
  Ondrel::IIndicatorParameter *getIndicatorParameter() const { return parameter_; }

protected:
  Ondrel::IIndicatorParameter *parameter_;
};

class BoolOptimizableParameter : public StrategyOptimizableParameter {
public:
  explicit BoolOptimizableParameter(Ondrel::IIndicatorParameter *parameter);
  BoolOptimizableParameter(const BoolOptimizableParameter &) = default;
  unsigned combinationsCount() const override { return 2; }
  void assignIndicatorParameter(unsigned index, Ondrel::IIndicatorParameter *target) const override;
  std::string toString() override;
  StrategyOptimizableParameter *clone(Ondrel::IIndicatorParameter *parameter) const override;
  eOptimizableParameterType getType() override { return optBool; }
  bool getValue(unsigned index) const { return index != 0; }
};

class IntegerOptimizableParameter : public StrategyOptimizableParameter {
public:
  // AssertException 1014 (min >= max), 1013 (step <= 0), 1015 (step > max - min).
  IntegerOptimizableParameter(int min, int max, int step, Ondrel::IIndicatorParameter *parameter);
  IntegerOptimizableParameter(const IntegerOptimizableParameter &) = default;
  unsigned combinationsCount() const override { return count_; }
  void assignIndicatorParameter(unsigned index, Ondrel::IIndicatorParameter *target) const override;
  std::string toString() override;
  StrategyOptimizableParameter *clone(Ondrel::IIndicatorParameter *parameter) const override;
  eOptimizableParameterType getType() override { return optInteger; }
  int getValue(unsigned index) const {
    return static_cast<int>(min_ + static_cast<long long>(step_) * index);
  }
  int getMin() const { return min_; }
  int getMax() const { return max_; }
  int getStep() const { return step_; }
  bool isEqual(const IntegerOptimizableParameter &other) const;

private:
  int min_, max_, step_;
  unsigned count_;
};

class DoubleOptimizableParameter : public StrategyOptimizableParameter {
public:
  DoubleOptimizableParameter(double min, double max, double step, Ondrel::IIndicatorParameter *parameter);
  DoubleOptimizableParameter(const DoubleOptimizableParameter &) = default;
  unsigned combinationsCount() const override { return count_; }
  void assignIndicatorParameter(unsigned index, Ondrel::IIndicatorParameter *target) const override;
  std::string toString() override;
  StrategyOptimizableParameter *clone(Ondrel::IIndicatorParameter *parameter) const override;
  eOptimizableParameterType getType() override { return optDouble; }
  // min + step x index; the last value is max itself when the range ends on
  // it within the count's tolerance (the sum may round past max).
  double getValue(unsigned index) const;
  double getMin() const { return min_; }
  double getMax() const { return max_; }
  double getStep() const { return step_; }
  bool isEqual(const DoubleOptimizableParameter &other) const;

private:
  double min_, max_, step_;
  unsigned count_;
};

// What both list kinds share: a list of alternative numbers of the bound
// strategy parameter, one value per entry.
class AlternativesOptimizableParameter : public StrategyOptimizableParameter {
public:
  unsigned combinationsCount() const override { return static_cast<unsigned>(list_.size()); }
  const std::vector<int> &getList() const { return list_; }

protected:
  // AssertException 1023 for fewer than 2 entries; an entry that is not an
  // alternative of `parameter` fails too.
  AlternativesOptimizableParameter(const std::vector<int> &list, Ondrel::IIndicatorParameter *parameter);
  AlternativesOptimizableParameter(const AlternativesOptimizableParameter &) = default;
  // The alternative number for `index` in `target`, after the checks every
  // list kind makes before writing.
  int targetAlternative(unsigned index, const Ondrel::IIndicatorParameter *target) const;
  // The alternative number for `index` in the bound parameter.
  int boundAlternative(unsigned index) const;
  // The captions (else the texts) of the listed alternatives, joined by ", ".
  std::string joinAlternatives(bool captions) const;

  std::vector<int> list_;
};

// A text parameter optimized over some of its alternatives.
class ListOptimizableParameter : public AlternativesOptimizableParameter {
public:
  ListOptimizableParameter(const std::vector<int> &list, Ondrel::IIndicatorParameter *parameter)
      : AlternativesOptimizableParameter(list, parameter) {}
  ListOptimizableParameter(const ListOptimizableParameter &) = default;
  void assignIndicatorParameter(unsigned index, Ondrel::IIndicatorParameter *target) const override;
  std::string toString() override { return joinAlternatives(false); }
  StrategyOptimizableParameter *clone(Ondrel::IIndicatorParameter *parameter) const override;
  eOptimizableParameterType getType() override { return optList; }
  // The text value of alternative list[index].
  std::string getValue(unsigned index) const;
  bool isEqual(const ListOptimizableParameter &other) const { return list_ == other.list_; }
};

// An integer parameter offered as a choice, optimized over some of its
// alternatives.
class ListIntegerOptimizableParameter : public AlternativesOptimizableParameter {
public:
  ListIntegerOptimizableParameter(const std::vector<int> &list, Ondrel::IIndicatorParameter *parameter)
      : AlternativesOptimizableParameter(list, parameter) {}
  ListIntegerOptimizableParameter(const ListIntegerOptimizableParameter &) = default;
  void assignIndicatorParameter(unsigned index, Ondrel::IIndicatorParameter *target) const override;
  std::string toString() override { return joinAlternatives(true); }
  StrategyOptimizableParameter *clone(Ondrel::IIndicatorParameter *parameter) const override;
  eOptimizableParameterType getType() override { return optListInteger; }
  // The caption of alternative list[index].
  std::string getValue(unsigned index) const;
  bool isEqual(const ListIntegerOptimizableParameter &other) const { return list_ == other.list_; }
};

class OptimizableParameterFactory {
public:
  static StrategyOptimizableParameter *createBoolOptParameter(Ondrel::IIndicatorParameter *parameter);
  static StrategyOptimizableParameter *createIntOptParameter(int min, int max, int step,
                                                             Ondrel::IIndicatorParameter *parameter);
  static StrategyOptimizableParameter *createDoubleOptParameter(double min, double max, double step,
                                                                Ondrel::IIndicatorParameter *parameter);
  static StrategyOptimizableParameter *createListOptParameter(const std::vector<int> &list,
                                                              Ondrel::IIndicatorParameter *parameter);
  static StrategyOptimizableParameter *createListIntegerOptParameter(const std::vector<int> &list,
                                                                     Ondrel::IIndicatorParameter *parameter);
  static void release(StrategyOptimizableParameter *parameter);
};

class IOptimizableParameters {
public:
  virtual int size() const = 0;
  virtual IOptimizableParameter *getParameter(int i) = 0;
  virtual void release() = 0;

protected:
  virtual ~IOptimizableParameters() = default;
};

// An ordered set that owns its parameters.
class StrategyOptimizableParameters : public IOptimizableParameters {
public:
  static StrategyOptimizableParameters *create();
  void release() override;
  // Appends and takes ownership (null is ignored).
  void add(StrategyOptimizableParameter *parameter);
  int size() const override;
  IOptimizableParameter *getParameter(int i) override;
  StrategyOptimizableParameter *getStrategyParameter(int i) const;
  StrategyOptimizableParameter *getParameter(const char *name);
  // Writes values[i] of every parameter into the same-named parameter of
  // `target`; nothing when the number of values differs from size(); stops
  // at the first name not found.
  void fillIndicatorParameters(Ondrel::IIndicatorParameters *target, const std::vector<unsigned> &values);
  // A copy bound to the same-named parameters of `target`; null when a name
  // is missing; an empty set for a null target.
  StrategyOptimizableParameters *clone(Ondrel::IIndicatorParameters *target);
  bool isEqual(StrategyOptimizableParameters *other);

  StrategyOptimizableParameters(const StrategyOptimizableParameters &) = delete;
  StrategyOptimizableParameters &operator=(const StrategyOptimizableParameters &) = delete;

protected:
  StrategyOptimizableParameters() = default;
  ~StrategyOptimizableParameters() override;

private:
  std::vector<StrategyOptimizableParameter *> parameters_;
};

// Index-space primitives. Counts are doubles.
double totalCombinations(IOptimizableParameters *parameters);
// Odometer step, parameter 0 fastest; false (and all zeros) after the last
// combination; true for an empty set.
bool nextCombination(IOptimizableParameters *parameters, IndexVector &values);
// The index vector of a linear combination number (the odometer's order).
IndexVector linearToIndex(IOptimizableParameters *parameters, double number);

} // namespace optimizer
