// The answers that commands write instead of an error: a query never
// reports an error code to the script, it writes "FALSE", an empty text or
// one of the markers below. One helper per rule, so that every command
// answers a failed query the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Registry/Registry.h"
#include "Setuphost/Status.h"

namespace setuphost::marker {

inline constexpr const char *True = "TRUE";
inline constexpr const char *False = "FALSE";
inline constexpr const char *NoKey = "NO$KEY";
inline constexpr const char *NoValue = "NO$VALUE";
inline constexpr const char *UnknownType = "UNKNOWN$TYPE";
inline constexpr const char *ReadError = "READ$ERROR";
inline constexpr const char *BinaryValue = "BINARY$VALUE";
inline constexpr const char *NotInstalled = "NOTINSTALLED";
inline constexpr const char *Error = "ERROR";
inline constexpr const char *MinusOne = "-1";
inline constexpr const char *Unknown = "UNKNOWN";

// "TRUE" or "FALSE".
inline const char *Truth(bool b) {
  return b ? True : False;
}
// A flag that could not be determined is "FALSE".
inline const char *Truth(const TResult<bool> &r) {
  return r.Ok() && *r ? True : False;
}
// A text that could not be read is empty.
inline std::string TextOrEmpty(const TResult<std::string> &r) {
  return r.Ok() ? *r : std::string();
}
// A number that could not be read is "0" (disk space, sizes).
inline std::string NumberOrZero(const TResult<uint64_t> &r) {
  return std::to_string(r.Ok() ? *r : 0);
}
// A measurement that could not be made is "-1" (screen resolution).
inline std::string NumberOrMinusOne(const std::optional<uint32_t> &n) {
  return n ? std::to_string(*n) : std::string(MinusOne);
}
// A service that cannot be asked about is "NOTINSTALLED".
inline std::string StateOrNotInstalled(const std::optional<std::string> &state) {
  return state ? *state : std::string(NotInstalled);
}

// The text of a registry value as "Check Registry" reads it: the stored
// text of a string, the decimal of a 32-bit number, the upper-case hex digits
// of binary data, the strings of a multi-string joined by "$NEWLINE$";
// "NO$KEY" and "NO$VALUE" when they are missing, "UNKNOWN$TYPE" for any
// other type, "READ$ERROR" for any other failure.
std::string RegistryText(const TResult<registry::Value> &value);
// "Read Registry" answers the empty text where "Check Registry" answers a
// marker.
bool IsRegistryMarker(std::string_view text);

} // namespace setuphost::marker
