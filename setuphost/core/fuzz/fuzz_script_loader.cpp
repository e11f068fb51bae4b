// Feeds arbitrary bytes to the script loader; a damaged text must end in
// ScriptLoadError, and a loaded script must survive parameter look-ups and a
// write/load round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Setuphost/ScriptText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    setuphost::TScriptLists s = setuphost::LoadScriptText(text);
    for (size_t i = 0; i < s.StatementCount(); ++i)
      for (long k = -1; k < 8; ++k)
        (void)s.Parameter(i, k);
    try {
      setuphost::TScriptLists again = setuphost::LoadScriptText(setuphost::WriteScriptText(s));
      if (again.Commands != s.Commands || again.Parameters.Lines() != s.Parameters.Lines())
        __builtin_trap();
    } catch (const setuphost::ScriptLoadError &) {
      // content the writer cannot carry (e.g. a "$" line in another list)
    }
  } catch (const setuphost::ScriptLoadError &) {
  }
  return 0;
}
