// Conditions of If / Else If, the expression language of
// "Evaluate Expression", version comparison and "Mathematics".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Setuphost/VariableManager.h"

namespace setuphost {

// The four parameters of an If or Else If, after translation.
struct TCondition {
  std::string Variable; // bare or between "$" signs
  std::string Operator; // "0" .. "6"
  std::string Value;
  std::string Negate; // "TRUE" negates
};

bool EvaluateCondition(const TCondition &c, const TVariableContext &vars);
// "TRUE", "FALSE" or "ERROR".
std::string EvaluateExpression(std::string_view text);
// True when a is strictly greater than b. Raises ScriptError for a
// non-numeric part before the last ".".
bool VersionGreater(std::string_view a, std::string_view b);

// The generator of Mathematics codes 13-15.
struct TRandomGenerator {
  int32_t Multiplier = 0;
  int32_t Increment = 0;
  int32_t State = 0;
};

// Mathematics: A and B are the expanded operands, code the raw operation
// code. Raises ScriptError for bad operands, codes or division by zero.
std::string Arithmetic(std::string_view code, std::string_view a, std::string_view b, TRandomGenerator &gen);

} // namespace setuphost
