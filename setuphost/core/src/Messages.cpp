/*
 * Holds the setup's user-interface texts, starting from built-in defaults that a text resource can
 * replace. Load reads a first block of Msg::Count lines as overrides, then blocks that each begin
 * with a language name, stopping at the user's language.
 */
#include "Setuphost/Messages.h"

#include "Setuphost/Text.h"

namespace setuphost {

// The strings follow the Msg order, since Load writes the k-th line of a block into Texts_[k].
TMessages::TMessages()
    : Texts_{"Velmora Wizard",
             "Velmora is preparing the Velmora Wizard which will install this application. Please wait.",
             "For internal use only",
             "Setup resource not found",
             "Setup resource decompression failure",
             "Setup database not found",
             "Runtime error in setup script:",
             "Setup cancelled",
             "General setup failure",
             "% complete",
             "bytes",
             "KB",
             "MB"} {}

void TMessages::Load(const std::string &text, const std::string &userLanguage) {
  // Example with a block of 3: lines "A", "", "C", "German", "X", "Y", "Z" set texts 0 and 2 from
  // the first block and keep text 1. If the user language is German, the next block then sets X, Y
  // and Z.
  std::vector<std::string> lines = SplitLines(text);
  const size_t block = size_t(Msg::Count);
  size_t pos = 0;
  auto take = [&]() {
    // pos advances over empty lines too, so an empty line keeps that slot's text without shifting
    // the others; a short last block stops at the end of the lines.
    for (size_t k = 0; k < block && pos < lines.size(); ++k, ++pos)
      if (!lines[pos].empty())
        Texts_[k] = lines[pos];
  };
  take();
  while (pos < lines.size()) {
    const std::string language = lines[pos++];
    take();
    // The loop stops right after the matching block has been applied, so later blocks are never
    // read.
    if (SameText(language, userLanguage))
      break;
  }
}

} // namespace setuphost
