// What the command line says, turned into the library's objects: parameter
// ranges, fixed values, criteria, and the texts the tool shows for them.
#pragma once

#include "optimizer/Criteria.h"
#include "optimizer/Interfaces.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Ondrel {
class IIndicatorParameter;
class IIndicatorParameters;
class IStrategy;
} // namespace Ondrel

namespace optimizer {
class StrategyOptimizableParameter;
class StrategyOptimizableParameters;
} // namespace optimizer

namespace optimize {

// Bad input: the text names the problem in one line.
class InputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "NAME=TEXT" into its two sides; InputError naming `what` otherwise.
std::pair<std::string, std::string> splitAssignment(const std::string &text, const char *what);

// Strict number reading: the whole text must be the number.
bool parseInt(const std::string &text, int &out);
bool parseReal(const std::string &text, double &out);

// The parameter to optimize over `range` for the strategy parameter
// `target`:
//   integer or real   "min:max:step" (step 1 when left out)
//   boolean           "bool" (both values)
//   text, or integer offered as a choice
//                     "all", or choices by caption or value, comma-separated
// The library's own range checks apply; their message comes back as an
// InputError naming the parameter.
optimizer::StrategyOptimizableParameter *makeParameter(Ondrel::IIndicatorParameter *target,
                                                       const std::string &range);

// Writes a fixed value (a number, true/false, or a choice by caption or
// value) into `target`; InputError when it does not fit.
void setValue(Ondrel::IIndicatorParameter *target, const std::string &value);

// The value with that index, as the tool shows it.
std::string valueText(optimizer::StrategyOptimizableParameter *parameter, unsigned index);
// Whether the parameter's values are numbers (for chart axes).
bool isNumeric(optimizer::StrategyOptimizableParameter *parameter);
double numericValue(optimizer::StrategyOptimizableParameter *parameter, unsigned index);

// One line per parameter of a strategy: name, kind, default, bounds, choices.
std::string describeParameters(const Ondrel::IIndicatorParameters &parameters);
// "min:max:step" of a range parameter, or the list of its values.
std::string describeRange(optimizer::StrategyOptimizableParameter *parameter);

struct CriterionName {
  const char *name;
  optimizer::OptimizerCriteriaType type;
  const char *meaning;
};
const std::vector<CriterionName> &criterionNames();
// InputError for an unknown name.
optimizer::OptimizerCriteriaType criterionByName(const std::string &name);
const char *criterionMeaning(optimizer::OptimizerCriteriaType type);

// "12,345" style grouping for counts.
std::string grouped(double count);
// "1:05:07", "4:09", "0:03".
std::string clockText(double seconds);

} // namespace optimize
