/*
 * Each optimizable parameter maps a zero-based index to one value of an indicator parameter. A
 * bool has two values. An integer or double range steps from min to max. A list kind picks entries
 * from the parameter's alternatives. Constructors validate the range or list, and
 * assignIndicatorParameter checks the target's type and the index before writing the value.
 * StrategyOptimizableParameters owns a set of these parameters and matches them to other parameter
 * sets by the name of the bound indicator parameter. The free functions at the end treat the set
 * as a mixed-radix number in which parameter 0 is the lowest digit.
 */
#include "optimizer/OptimizableParameters.h"
#include "optimizer/Exceptions.h"
#include "optimizer/Messages.h"

#include "Ondrel/Parameters.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

namespace optimizer {

namespace {

// Asserts that target is non-null, then compares its type with expected. A mismatch throws with
// the parameter's name and the label, such as "Integer".
void checkType(const Ondrel::IIndicatorParameter *target, int expected, const char *label) {
  assertCondition(target != nullptr);
  if (target->getType() != expected) {
    throw AssertException(formatMessage(msgParameterTypeMismatch, target->getName(), label));
  }
}

// Valid indexes are 0 to count-1. An index equal to count is already out of range.
void checkIndex(const Ondrel::IIndicatorParameter *target, unsigned index, unsigned count) {
  if (index >= count) {
    throw AssertException(formatMessage(msgValueOutOfRange, target->getName()));
  }
}

// Too many values to count in 32 bits (or not a finite range at all).
void checkCount(double count) {
  // The count is passed as a double so it can be tested before the constructors cast it to
  // unsigned. Converting a double outside unsigned's range is undefined, so this check must come
  // first.
  assertCondition(std::isfinite(count) && count <= static_cast<double>(std::numeric_limits<unsigned>::max()),
                  "Optimizable parameter range has too many values");
}

// For example, min 1, max 10, step 3 gives "Min = 1, Max = 10, Step = 3".
template <typename T> std::string rangeText(T min, T max, T step) {
  std::ostringstream out;
  out << "Min = " << min << ", Max = " << max << ", Step = " << step;
  return out.str();
}

// The checks of a range kind, in order, with their messages.
template <typename T> void checkRange(T min, T max, T step) {
  using Wide = std::conditional_t<std::is_integral_v<T>, long long, T>;
  // For integer T, the difference is taken in long long so max - min cannot overflow int. For
  // example, INT_MIN to INT_MAX gives 4294967295. For double, Wide is double itself. The order
  // matters: once min < max holds, the difference in the third check is positive.
  assertCondition(min < max, getMessage(msgMaxNotAboveMin));
  assertCondition(step > 0, getMessage(msgStepNotPositive));
  assertCondition(static_cast<Wide>(step) <= static_cast<Wide>(max) - static_cast<Wide>(min),
                  getMessage(msgStepTooLarge));
}

} // namespace

// ---- Bool ------------------------------------------------------------------

BoolOptimizableParameter::BoolOptimizableParameter(Ondrel::IIndicatorParameter *parameter)
    : StrategyOptimizableParameter(parameter) {}

// The type is checked before the index, so a target of the wrong kind reports the type error even
// when the index is also bad.
void BoolOptimizableParameter::assignIndicatorParameter(unsigned index,
                                                        Ondrel::IIndicatorParameter *target) const {
  checkType(target, Ondrel::ptBoolean, "Boolean");
  checkIndex(target, index, combinationsCount());
  target->setBool(getValue(index));
}

std::string BoolOptimizableParameter::toString() {
  return "true, false";
}

StrategyOptimizableParameter *BoolOptimizableParameter::clone(Ondrel::IIndicatorParameter *parameter) const {
  return new BoolOptimizableParameter(parameter);
}

// ---- Integer ---------------------------------------------------------------

IntegerOptimizableParameter::IntegerOptimizableParameter(int min, int max, int step,
                                                         Ondrel::IIndicatorParameter *parameter)
    : StrategyOptimizableParameter(parameter), min_(min), max_(max), step_(step), count_(0) {
  checkRange(min, max, step);
  // The count is computed in double so max - min cannot overflow int. For example, 1..10 step 3
  // gives trunc(9/3)+1 = 4 values (1, 4, 7, 10). Step 4 gives trunc(2.25)+1 = 3 values (1, 5, 9),
  // and max is never reached.
  const double count = std::trunc((static_cast<double>(max) - static_cast<double>(min)) / step) + 1;
  checkCount(count);
  count_ = static_cast<unsigned>(count);
}

void IntegerOptimizableParameter::assignIndicatorParameter(unsigned index,
                                                           Ondrel::IIndicatorParameter *target) const {
  checkType(target, Ondrel::ptInteger, "Integer");
  checkIndex(target, index, count_);
  target->setInteger(getValue(index));
}

std::string IntegerOptimizableParameter::toString() {
  return rangeText(min_, max_, step_);
}

StrategyOptimizableParameter *
IntegerOptimizableParameter::clone(Ondrel::IIndicatorParameter *parameter) const {
  return new IntegerOptimizableParameter(min_, max_, step_, parameter);
}

// Only the range is compared. The count follows from it, and the bound indicator parameter is not
// compared.
bool IntegerOptimizableParameter::isEqual(const IntegerOptimizableParameter &other) const {
  return min_ == other.min_ && max_ == other.max_ && step_ == other.step_;
}

// ---- Double ----------------------------------------------------------------

DoubleOptimizableParameter::DoubleOptimizableParameter(double min, double max, double step,
                                                       Ondrel::IIndicatorParameter *parameter)
    : StrategyOptimizableParameter(parameter), min_(min), max_(max), step_(step), count_(0) {
  checkRange(min, max, step);
  // The added 1e-9 absorbs a quotient that rounds just below a whole number. For example, 0..0.3
  // step 0.1 gives 0.3/0.1 = 2.9999999999999996, and floor(3.999999999... + 1e-9) = 4 values.
  // Without the tolerance the count would be 3.
  const double count = std::floor((max - min) / step + 1.000000001);
  checkCount(count);
  count_ = static_cast<unsigned>(count);
}

// The value is min + step*index, except that the last index is snapped to max when it lies within
// step*1e-9 below it. For example, 0..0.3 step 0.1 at index 3 gives 0.30000000000000004, which
// returns 0.3 exactly. For 0..1 step 0.3 the last value, 0.9, is not near 1, so it is returned as
// is.
double DoubleOptimizableParameter::getValue(unsigned index) const {
  const double value = min_ + step_ * index;
  if (index + 1 == count_ && value >= max_ - step_ * 1e-9) {
    return max_;
  }
  return value;
}

// The same check-then-set order as the other kinds. The written value comes from getValue, so the
// last index yields max itself.
void DoubleOptimizableParameter::assignIndicatorParameter(unsigned index,
                                                          Ondrel::IIndicatorParameter *target) const {
  checkType(target, Ondrel::ptReal, "Double");
  checkIndex(target, index, count_);
  target->setReal(getValue(index));
}

std::string DoubleOptimizableParameter::toString() {
  return rangeText(min_, max_, step_);
}

StrategyOptimizableParameter *
DoubleOptimizableParameter::clone(Ondrel::IIndicatorParameter *parameter) const {
  return new DoubleOptimizableParameter(min_, max_, step_, parameter);
}

// Each field is compared within an absolute 1e-9, not a relative tolerance. Very large ranges that
// differ only by rounding still compare unequal.
bool DoubleOptimizableParameter::isEqual(const DoubleOptimizableParameter &other) const {
  return std::fabs(min_ - other.min_) < 1e-9 && std::fabs(max_ - other.max_) < 1e-9 &&
         std::fabs(step_ - other.step_) < 1e-9;
}

// ---- List kinds ------------------------------------------------------------

AlternativesOptimizableParameter::AlternativesOptimizableParameter(const std::vector<int> &list,
                                                                   Ondrel::IIndicatorParameter *parameter)
    : StrategyOptimizableParameter(parameter), list_(list) {
  // At least two entries are required. Each entry is an index into the bound parameter's
  // alternatives. Entries are checked against that parameter only when one is bound, and a null
  // parameter leaves them unchecked.
  assertCondition(list_.size() >= 2, getMessage(msgListTooShort));
  if (parameter != nullptr) {
    for (int entry : list_) {
      assertCondition(entry >= 0 && entry < parameter->getAlternativesCount());
    }
  }
}

// The target may be a different parameter from the bound one, such as a same-named parameter in a
// copied set. The entry is therefore checked again against the target's own alternatives. The
// return value is the alternative's index, not its value, and the index check takes the place of
// checkIndex.
int AlternativesOptimizableParameter::targetAlternative(unsigned index,
                                                        const Ondrel::IIndicatorParameter *target) const {
  if (target->getAlternativesCount() <= 1) {
    throw AssertException(getMessage(msgStringNotSupported));
  }
  assertCondition(index < list_.size());
  const int entry = list_[index];
  assertCondition(entry >= 0 && entry < target->getAlternativesCount());
  return entry;
}

// Requires a bound parameter. The display getValue methods read alternatives from that parameter
// rather than from a target.
int AlternativesOptimizableParameter::boundAlternative(unsigned index) const {
  assertCondition(parameter_ != nullptr && index < list_.size());
  return list_[index];
}

// Entries are joined with ", ". An entry that is out of range, or any entry when no parameter is
// bound, contributes an empty string but keeps its separator. For example, list {0, 5} with three
// alternatives gives the text of alternative 0 followed by ", ".
std::string AlternativesOptimizableParameter::joinAlternatives(bool captions) const {
  std::string out;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    if (parameter_ != nullptr && list_[i] >= 0 && list_[i] < parameter_->getAlternativesCount()) {
      out +=
          captions ? parameter_->getAlternativeCaption(list_[i]) : parameter_->getAlternativeText(list_[i]);
    }
  }
  return out;
}

// Writes the text of the chosen alternative into the target. Range checking of index happens
// inside targetAlternative.
void ListOptimizableParameter::assignIndicatorParameter(unsigned index,
                                                        Ondrel::IIndicatorParameter *target) const {
  checkType(target, Ondrel::ptText, "String");
  target->setText(target->getAlternativeText(targetAlternative(index, target)));
}

// Shows the entry as the bound parameter's alternative text.
// ListIntegerOptimizableParameter::getValue shows the caption instead.
std::string ListOptimizableParameter::getValue(unsigned index) const {
  const int entry = boundAlternative(index); // checks parameter_ first
  return parameter_->getAlternativeText(entry);
}

// The list is copied and the constructor re-validates each entry against the new parameter, so a
// target with fewer alternatives makes the clone throw.
StrategyOptimizableParameter *ListOptimizableParameter::clone(Ondrel::IIndicatorParameter *parameter) const {
  return new ListOptimizableParameter(list_, parameter);
}

// An integer-typed parameter with alternatives receives the integer value of the chosen
// alternative, not the alternative's index.
void ListIntegerOptimizableParameter::assignIndicatorParameter(unsigned index,
                                                               Ondrel::IIndicatorParameter *target) const {
  checkType(target, Ondrel::ptInteger, "Integer");
  target->setInteger(target->getAlternativeInteger(targetAlternative(index, target)));
}

std::string ListIntegerOptimizableParameter::getValue(unsigned index) const {
  const int entry = boundAlternative(index); // checks parameter_ first
  return parameter_->getAlternativeCaption(entry);
}

StrategyOptimizableParameter *
ListIntegerOptimizableParameter::clone(Ondrel::IIndicatorParameter *parameter) const {
  return new ListIntegerOptimizableParameter(list_, parameter);
}

// ---- factory ---------------------------------------------------------------

StrategyOptimizableParameter *
OptimizableParameterFactory::createBoolOptParameter(Ondrel::IIndicatorParameter *p) {
  // Each create method returns a new object owned by the caller. It is freed with release, or by
  // the StrategyOptimizableParameters it is added to.
  return new BoolOptimizableParameter(p);
}
StrategyOptimizableParameter *
OptimizableParameterFactory::createIntOptParameter(int min, int max, int step,
                                                   Ondrel::IIndicatorParameter *p) {
  return new IntegerOptimizableParameter(min, max, step, p);
}
StrategyOptimizableParameter *
OptimizableParameterFactory::createDoubleOptParameter(double min, double max, double step,
                                                      Ondrel::IIndicatorParameter *p) {
  return new DoubleOptimizableParameter(min, max, step, p);
}
StrategyOptimizableParameter *
OptimizableParameterFactory::createListOptParameter(const std::vector<int> &list,
                                                    Ondrel::IIndicatorParameter *p) {
  return new ListOptimizableParameter(list, p);
}
StrategyOptimizableParameter *
OptimizableParameterFactory::createListIntegerOptParameter(const std::vector<int> &list,
                                                           Ondrel::IIndicatorParameter *p) {
  return new ListIntegerOptimizableParameter(list, p);
}
void OptimizableParameterFactory::release(StrategyOptimizableParameter *parameter) {
  delete parameter;
}

// ---- the set ---------------------------------------------------------------

StrategyOptimizableParameters *StrategyOptimizableParameters::create() {
  return new StrategyOptimizableParameters();
}

// The set owns every parameter passed to add and deletes them all here.
StrategyOptimizableParameters::~StrategyOptimizableParameters() {
  for (StrategyOptimizableParameter *p : parameters_) {
    delete p;
  }
}

// Deletes the set itself, so the set must be heap-allocated, as create does.
void StrategyOptimizableParameters::release() {
  delete this;
}

// Null is ignored. The set takes ownership, and duplicates are not checked here.
void StrategyOptimizableParameters::add(StrategyOptimizableParameter *parameter) {
  if (parameter != nullptr) {
    parameters_.push_back(parameter);
  }
}

int StrategyOptimizableParameters::size() const {
  return static_cast<int>(parameters_.size());
}

IOptimizableParameter *StrategyOptimizableParameters::getParameter(int i) {
  return getStrategyParameter(i);
}

StrategyOptimizableParameter *StrategyOptimizableParameters::getStrategyParameter(int i) const {
  // Any index outside 0..size()-1 yields nullptr instead of throwing.
  return i < 0 || i >= size() ? nullptr : parameters_[static_cast<std::size_t>(i)];
}

// Returns the first parameter whose bound indicator parameter has this name. Parameters without a
// bound one are skipped.
StrategyOptimizableParameter *StrategyOptimizableParameters::getParameter(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (StrategyOptimizableParameter *p : parameters_) {
    if (p->getIndicatorParameter() != nullptr &&
        std::strcmp(p->getIndicatorParameter()->getName(), name) == 0) {
      return p;
    }
  }
  return nullptr;
}

// values[i] is the index for parameter i. A null target or a size mismatch does nothing.
// Assignment stops at the first parameter not found in target, so earlier ones are already
// written. An exception from an assignment likewise leaves the earlier ones set.
void StrategyOptimizableParameters::fillIndicatorParameters(Ondrel::IIndicatorParameters *target,
                                                            const std::vector<unsigned> &values) {
  if (target == nullptr || values.size() != parameters_.size()) {
    return;
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Ondrel::IIndicatorParameter *bound = parameters_[i]->getIndicatorParameter();
    Ondrel::IIndicatorParameter *found = bound != nullptr ? target->getParameter(bound->getName()) : nullptr;
    if (found == nullptr) {
      return;
    }
    parameters_[i]->assignIndicatorParameter(values[i], found);
  }
}

// Rebinds each parameter to the same-named parameter of target. A null target yields an empty set.
// A missing name or an exception releases the partial copy, so the caller never receives a
// half-built set.
StrategyOptimizableParameters *StrategyOptimizableParameters::clone(Ondrel::IIndicatorParameters *target) {
  StrategyOptimizableParameters *copy = create();
  if (target == nullptr) {
    return copy;
  }
  try {
    for (StrategyOptimizableParameter *p : parameters_) {
      const Ondrel::IIndicatorParameter *bound = p->getIndicatorParameter();
      Ondrel::IIndicatorParameter *found =
          bound != nullptr ? target->getParameter(bound->getName()) : nullptr;
      if (found == nullptr) {
        copy->release();
        return nullptr;
      }
      copy->add(p->clone(found));
    }
  } catch (...) {
    copy->release();
    throw;
  }
  return copy;
}

// Parameters are matched by name, not position, so the same parameters in another order compare
// equal. The type check before the switch lets each static_cast reach the right kind. A bool has
// no range, so a name match is enough.
bool StrategyOptimizableParameters::isEqual(StrategyOptimizableParameters *other) {
  if (other == nullptr || other->size() != size()) {
    return false;
  }
  for (StrategyOptimizableParameter *p : parameters_) {
    const Ondrel::IIndicatorParameter *bound = p->getIndicatorParameter();
    StrategyOptimizableParameter *q = bound != nullptr ? other->getParameter(bound->getName()) : nullptr;
    if (q == nullptr || q->getType() != p->getType()) {
      return false;
    }
    bool equal = false;
    switch (p->getType()) {
    case optBool:
      equal = true;
      break;
    case optInteger:
      equal = static_cast<IntegerOptimizableParameter *>(p)->isEqual(
          *static_cast<IntegerOptimizableParameter *>(q));
      break;
    case optDouble:
      equal = static_cast<DoubleOptimizableParameter *>(p)->isEqual(
          *static_cast<DoubleOptimizableParameter *>(q));
      break;
    case optList:
      equal =
          static_cast<ListOptimizableParameter *>(p)->isEqual(*static_cast<ListOptimizableParameter *>(q));
      break;
    case optListInteger:
      equal = static_cast<ListIntegerOptimizableParameter *>(p)->isEqual(
          *static_cast<ListIntegerOptimizableParameter *>(q));
      break;
    default:
      // A type outside the known kinds cannot be compared, so it throws rather than returning
      // false.
      throw AssertException(kUnknownParameterTypeCompare);
    }
    if (!equal) {
      return false;
    }
  }
  return true;
}

// ---- index space -----------------------------------------------------------

double totalCombinations(IOptimizableParameters *parameters) {
  // An empty or null set has 0 combinations, not 1. The product is taken in double so large spaces
  // do not overflow, but it is exact only up to 2^53.
  if (parameters == nullptr || parameters->size() == 0) {
    return 0;
  }
  double total = 1;
  for (int i = 0; i < parameters->size(); ++i) {
    total *= parameters->getParameter(i)->combinationsCount();
  }
  return total;
}

// Works like an odometer in which values[0] turns fastest. For example, counts {2,3} step
// {0,0}→{1,0}→{0,1}→…→{1,2}. After the last combination every digit wraps to 0 and the result is
// false.
bool nextCombination(IOptimizableParameters *parameters, IndexVector &values) {
  assertCondition(parameters != nullptr && values.size() == static_cast<std::size_t>(parameters->size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] + 1 < parameters->getParameter(static_cast<int>(i))->combinationsCount()) {
      ++values[i];
      return true;
    }
    values[i] = 0;
  }
  return values.empty();
}

// The inverse of the odometer order. For example, counts {2,3} and number 5 give digit0 = 5%2 = 1,
// then x = 2, then digit1 = 2%3 = 2, so the result is {1,2}.
IndexVector linearToIndex(IOptimizableParameters *parameters, double number) {
  assertCondition(parameters != nullptr);
  const int n = parameters->size();
  IndexVector values(static_cast<std::size_t>(n), 0);
  if (n == 0) {
    return values;
  }
  const double total = totalCombinations(parameters);
  assertCondition(number >= 0 && number < total);
  // While every number of the space is an exact double, whole-number
  // division gives each digit exactly. The rounding formula below misplaces
  // numbers just under a multiple of a place value above 1e9.
  if (total <= 9007199254740992.0) { // 2^53
    // The cast drops any fractional part of number.
    std::uint64_t x = static_cast<std::uint64_t>(number);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t count = parameters->getParameter(i)->combinationsCount();
      values[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(x % count);
      x /= count;
    }
    return values;
  }
  // place[i] is the product of the counts before parameter i. For counts {2,3}, place is {1,2}.
  std::vector<double> place(static_cast<std::size_t>(n));
  place[0] = 1;
  for (int i = 1; i < n; ++i) {
    place[static_cast<std::size_t>(i)] =
        place[static_cast<std::size_t>(i - 1)] * parameters->getParameter(i - 1)->combinationsCount();
  }
  double x = std::floor(number);
  // Digits are taken from the highest place down. The 1e-9 lifts a quotient that rounded just
  // below a whole number, and the clamp keeps a drifted digit within 0..count-1.
  for (int i = n - 1; i >= 0; --i) {
    const double p = place[static_cast<std::size_t>(i)];
    double idx = std::floor(x / p + 1e-9);
    const double last = parameters->getParameter(i)->combinationsCount() - 1.0;
    idx = std::min(std::max(idx, 0.0), last);
    values[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(idx);
    x = std::max(0.0, std::floor(x - idx * p + 1e-9));
  }
  return values;
}

} // namespace optimizer
