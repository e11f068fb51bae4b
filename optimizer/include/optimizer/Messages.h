#pragma once

#include <string>

namespace optimizer {

// Identifiers of the fixed message catalogue.
enum MessageId {
  msgMutationLevelOutOfRange = 1001,
  msgSelectionRateOutOfRange = 1002,
  msgUnsupportedParameterType = 1003,
  msgStringNotSupported = 1005,
  msgRunnerNotInitialized = 1007,
  msgStepNotPositive = 1013,
  msgMaxNotAboveMin = 1014,
  msgStepTooLarge = 1015,
  msgMinOutOfIndicatorRange = 1016,
  msgMaxOutOfIndicatorRange = 1017,
  msgOptimizerNotInitialized = 1018,
  msgNullIndicatorParameter = 1019,
  msgParameterTwice = 1020,
  msgAlreadyStarted = 1021,
  msgCannotAddMinuteSource = 1022,
  msgListTooShort = 1023,
  msgCannotCreateAccount = 1024,
  msgCannotAddInstrument = 1025,
  msgStrategyNotFound = 1026,
  msgCannotStartStrategy = 1027,
  msgBacktestError = 1030,
  msgParameterTypeMismatch = 1032,
  msgValueOutOfRange = 1033,
};

// The catalogue text with that identifier, or an empty text for an unknown one.
const char *getMessage(int id);

// The text with its "%s" placeholders replaced, in order, by the arguments
// (missing arguments read as empty). Each call builds its own text, so
// worker threads may format at the same time.
std::string formatMessage(int id, const std::string &arg1 = std::string(),
                          const std::string &arg2 = std::string());

// Fixed texts outside the catalogue.
extern const char *const kMemoryAllocationError;
extern const char *const kIntegerAlternativesTooFew;
extern const char *const kPopulationTooLarge;
extern const char *const kUnknownParameterTypeCompare;

} // namespace optimizer
