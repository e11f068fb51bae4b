// A configuration file of the web server held parsed between operations,
// read and changed under a lock on its folder and written whole, under a
// private name renamed into place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace iis::detail {

class Store {
public:
  // The file `name` in `folder`; `guarded` are the folders (folder and the
  // ones above it that belong to the web server) that must not be links and
  // are created when missing; `fresh` is the text of a new installation's
  // file.
  Store(std::filesystem::path folder, std::vector<std::filesystem::path> guarded, std::string name,
        std::string fresh);

  // Runs fn on the document: false when the file cannot be read or parsed,
  // else what fn answers.
  bool Read(const std::function<bool(const pugi::xml_document &)> &fn) const;
  // Runs fn on the document and writes it when fn answers true; false when
  // the file cannot be read, parsed or written, or fn answers false (then
  // nothing is written and what fn changed is forgotten).
  bool Change(const std::function<bool(pugi::xml_document &)> &fn);

  const std::filesystem::path &File() const { return File_; }

private:
  std::filesystem::path Folder_, File_;
  std::vector<std::filesystem::path> Guarded_;
  std::string Fresh_;
};

// Code page 1252 texts of the engine to UTF-8 and back.
std::string ToUtf8(std::string_view text);
std::string FromUtf8(std::string_view text);

// ASCII case-insensitive equality, as IIS compares names and paths.
bool SameText(std::string_view a, std::string_view b);
// Decimal integer (optional sign) of the whole text.
bool ParseInt(std::string_view text, int64_t &out);
// Truth texts of a property value: "True", "TRUE", "-1", "1" / "False", "0".
bool ParseBool(std::string_view text, bool &out);
inline const char *BoolText(bool b) {
  return b ? "True" : "False";
}
std::string Trim(std::string_view s);
std::vector<std::string> Split(std::string_view text, char separator);
// A folder path below a site's root: separators made "/", no leading or
// trailing one; false for an empty segment, "." or "..".
bool NormalFolder(std::string_view path, std::string &out);
// The items of a MIME map text ".ext=type,.ext2=type2"; an item without
// "=" has an empty type, empty items are left out.
std::vector<std::pair<std::string, std::string>> MimeItems(std::string_view text);

} // namespace iis::detail
