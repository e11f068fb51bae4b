/*
 * Exception types of the optimizer, the assertion helper, and a catalogue of numbered message
 * texts with a formatter. assertCondition throws AssertException, a std::logic_error, with the
 * given text. OptimizerException keeps its own copy of the message and returns it from what().
 * formatMessage looks up a pattern by id and fills in up to two %s slots.
 */
#include "optimizer/Exceptions.h"
#include "optimizer/Messages.h"

#include <cstring>
#include <utility>

AssertException::AssertException(const std::string &message) : std::logic_error(message) {}
AssertException::~AssertException() = default;
const char *AssertException::what() const noexcept {
  return std::logic_error::what();
}
const char *AssertException::className() const {
  return "AssertException";
}
const wchar_t *AssertException::classNameW() const {
  return L"AssertException";
}

namespace optimizer {

const char *const kAssertionFailedText = "Internal check failed";

OptimizerException::OptimizerException(const std::string &message) : message_(message) {}
OptimizerException::OptimizerException(const OptimizerException &other) = default;
OptimizerException &OptimizerException::operator=(const OptimizerException &other) = default;
OptimizerException::~OptimizerException() = default;
const char *OptimizerException::what() const noexcept {
  return message_.c_str();
}

OptimizerCriticalException::OptimizerCriticalException(const std::string &message)
    : OptimizerException(message) {}
OptimizerCriticalException::OptimizerCriticalException(const OptimizerCriticalException &other) = default;
OptimizerCriticalException &
OptimizerCriticalException::operator=(const OptimizerCriticalException &other) = default;
OptimizerCriticalException::~OptimizerCriticalException() = default;

void assertCondition(bool condition, const char *message) {
  if (!condition) {
    // A null or empty text falls back to the fixed default, so the exception never carries an
    // empty message.
    throw AssertException(message != nullptr && *message != '\0' ? message : kAssertionFailedText);
  }
}

namespace {

struct Entry {
  int id;
  const char *text;
};

// The ids are not contiguous and are searched linearly, so a new entry only needs a unique id.
const Entry kCatalogue[] = {
    {1001, "Mutation level value out of range."},
    {1002, "Selection rate value out of range."},
    {1003,
     "Passed opimizable parameter type is not supported. Supported types: integer, double, boolean, lists"},
    {1005, "Optimizer could not optimize string - type. Strings with alternative are supported only"},
    {1007, "Couldn't return strategies. OptimizerRunner is not initialized"},
    {1013, "Parameter step value is negative or equal zero"},
    {1014, "Optimizable parameter Max value is less or equal Min value"},
    {1015, "Step is greater than Max,Min difference"},
    {1016, "Optimizable Min value is out of range of indicator parameter range [min; max]"},
    {1017, "Optimizable Max value is out of range of indicator parameter range [min; max]"},
    {1018, "Optimizer is not initialized. Exit"},
    {1019, "Passed optimizable parameter with NULL IIndicatorParameter pointer"},
    {1020, "Attempt to optimize IIndicatoParameter twice"},
    {1021, "Could not initialize Optimizer. It has already started"},
    {1022, "Could not add minute source to the history loader core"},
    {1023, "Could not optimize list. List size must be greater than two"},
    {1024, "Could not create backtest account. Cause: %s"},
    {1025, "Could not add instrument. Cause: %s"},
    {1026, "Optimizer could not find/load specified strategy"},
    {1027, "Optimizer could not start strategy. Cause: %s"},
    {1030, "Error occurred while backtest run. Description: %s"},
    {1032, "Mismatch indicator parameter type for '%s' parameter. Expected type is %s."},
    {1033, "Could not assign indicator parameter name=%s, Value is out of range."},
};

} // namespace

const char *const kMemoryAllocationError = "memory allocation error";
const char *const kIntegerAlternativesTooFew =
    "Could not optimize integer with alternatives. Alternatives count is too little";
const char *const kPopulationTooLarge = "Selected population size greater than number of combinations";
const char *const kUnknownParameterTypeCompare =
    "Try to compare unsupported unnnown optimizable parameter type.";

const char *getMessage(int id) {
  for (const Entry &e : kCatalogue) {
    if (e.id == id) {
      return e.text;
    }
  }
  // An unknown id gives an empty pattern, and formatMessage then returns an empty string.
  return "";
}

// With id 1032 and the arguments "period" and "integer", the result is "Mismatch indicator
// parameter type for 'period' parameter. Expected type is integer.".
std::string formatMessage(int id, const std::string &arg1, const std::string &arg2) {
  // Arguments are inserted as they are: a '%' inside them is not read as a
  // directive.
  const std::string pattern = getMessage(id);
  const std::string *args[] = {&arg1, &arg2};
  std::string out;
  // Reserving pattern plus argument lengths covers the full output, since each %s pair only
  // shrinks it.
  out.reserve(pattern.size() + arg1.size() + arg2.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      // A third %s is consumed and left out. A '%' not followed by 's' is copied as is, and an
      // argument with no slot is ignored.
      if (next < 2) {
        out += *args[next];
      }
      ++next;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

} // namespace optimizer
