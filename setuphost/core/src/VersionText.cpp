/*
 * Formats and parses four-part dotted versions. Text joins the four parts with dots.
 * ReadVersionText consumes the text one dot-terminated field at a time, and it stops at the last
 * field, which has no dot after it.
 */
#include "Setuphost/VersionText.h"

#include "Setuphost/Text.h"
#include "Setuphost/VariableManager.h"

namespace setuphost {

std::string TVersion::Text() const {
  return std::to_string(Parts[0]) + "." + std::to_string(Parts[1]) + "." + std::to_string(Parts[2]) + "." +
         std::to_string(Parts[3]);
}

TVersion ReadVersionText(std::string_view text) {
  TVersion v;
  size_t part = 0;
  while (!text.empty()) {
    const size_t dot = text.find('.');
    int32_t n = 0;
    // A field followed by a dot must be a valid integer, or the script ends with an error. Only
    // the last field falls back to 0, so "1.2.x" reads as 1.2.0 while "1.x.3" throws.
    if (dot != std::string_view::npos) {
      const std::string_view head = text.substr(0, dot);
      auto parsed = ToInt32(head);
      if (!parsed)
        throw ScriptError("'" + std::string(head) + "' is not a valid integer value");
      n = *parsed;
      text.remove_prefix(dot + 1);
    } else {
      n = ToInt32(text).value_or(0);
      text = {};
    }
    // Parts past the fourth are read (and checked) but not kept.
    if (part < v.Parts.size())
      v.Parts[part] = static_cast<uint32_t>(n);
    ++part;
  }
  return v;
}

} // namespace setuphost
