// The engine's message table: built-in English texts, replaceable by a
// message catalogue.
#pragma once

#include <string>
#include <vector>

namespace setuphost {

// The engine's messages, replaceable by the catalogue carried by vlm.lib.
enum class Msg {
  WizardCaption,
  Preparing,
  InternalUseOnly,
  ResourceNotFound,
  ResourceDecompression,
  DatabaseNotFound,
  RuntimeError,
  SetupCancelled,
  GeneralFailure,
  PercentComplete,
  // Units of the size texts of the component dialogs.
  Bytes,
  Kilobytes,
  Megabytes,
  Count
};
class TMessages {
public:
  TMessages();
  const std::string &operator[](Msg m) const { return Texts_[size_t(m)]; }
  // The standard engine caption: the title, " - " and the wizard caption, or
  // the wizard caption alone without a title.
  std::string Caption(const std::string &title) const {
    return title.empty() ? (*this)[Msg::WizardCaption] : title + " - " + (*this)[Msg::WizardCaption];
  }
  // Reads a catalogue: a first block of messages, then blocks each preceded
  // by a language name; stops after the block of the given language.
  void Load(const std::string &text, const std::string &userLanguage);

private:
  std::vector<std::string> Texts_;
};

} // namespace setuphost
