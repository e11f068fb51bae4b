/*
 * Turns a registry read result into the text a script sees, putting marker strings in place of
 * failed reads and types it cannot show. Failures are chosen by error kind, and successful reads
 * are formatted by value type. IsRegistryMarker tests text against the same constants plus
 * BinaryValue, which RegistryText here never returns.
 */
#include "Setuphost/Markers.h"

namespace setuphost::marker {

std::string RegistryText(const TResult<registry::Value> &value) {
  if (!value) {
    switch (value.Kind()) {
    case EError::NoKey:
      return NoKey;
    case EError::NoValue:
      return NoValue;
    // Every error kind other than NoKey and NoValue collapses into ReadError.
    default:
      return ReadError;
    }
  }
  switch (value->type) {
  case registry::REG_SZ:
  case registry::REG_EXPAND_SZ:
    // The stored text up to its first zero; environment references stay.
    return value->AsString().value_or(ReadError);
  case registry::REG_DWORD: {
    auto n = value->AsDword();
    // The number is written in decimal; a value AsDword cannot read gives ReadError.
    return n ? std::to_string(*n) : std::string(ReadError);
  }
  case registry::REG_BINARY: {
    static const char digits[] = "0123456789ABCDEF";
    // Each byte becomes two upper-case hex digits, high nibble first: bytes 0x0A 0xFF give "0AFF",
    // and no data gives "".
    std::string out;
    out.reserve(value->data.size() * 2);
    for (uint8_t b : value->data) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  case registry::REG_MULTI_SZ: {
    auto strings = value->AsMultiString();
    // A list that cannot be parsed reports UnknownType, not ReadError.
    if (!strings)
      return UnknownType;
    std::string out;
    // The separator goes only between strings: {"a","b"} gives "a$NEWLINE$b", and an empty list
    // gives "".
    for (size_t i = 0; i < strings->size(); ++i) {
      if (i)
        out += "$NEWLINE$";
      out += (*strings)[i];
    }
    return out;
  }
  default:
    return UnknownType;
  }
}

bool IsRegistryMarker(std::string_view text) {
  // Exact comparison: text that only resembles a marker is not one.
  return text == ReadError || text == NoKey || text == NoValue || text == UnknownType || text == BinaryValue;
}

} // namespace setuphost::marker
