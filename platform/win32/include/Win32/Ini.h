// INI files read as GetPrivateProfileString reads them:
//   - a section starts at a line "[name]" (blanks around the name ignored; a
//     line with "[" but no "]" names the rest of the line);
//   - "key=value" lines belong to the section above them; blanks around key
//     and value are dropped; a line without "=" is a key with an empty
//     value; lines before the first section belong to no section;
//   - lines whose first character after blanks is ";" are comments;
//   - section and key names compare without regard to case; the first
//     section of a name and the first key of a name in it are the ones read;
//   - a value enclosed in a pair of double or single quotes loses them;
//   - lines end in CR LF, a lone CR or a lone LF; a file with a byte-order
//     mark is read in its encoding (TextFile.h);
//   - a file named without a folder is the one in the Windows folder;
//   - the value handed back ends at a NUL byte and holds at most
//     bufferSize - 1 characters.
// Parsed files are kept by host path and reused while the file's identity,
// size and change times are the same, so repeated reads of an unchanged file
// do not read it again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "WinText/Ascii.h"

namespace win32 {

class FileSystem;

class IniDocument {
public:
  static IniDocument Parse(std::string_view bytes);
  // The value of key in section; nothing when either is missing.
  std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

private:
  using Keys = std::unordered_map<std::string, std::string, wintext::Hash, wintext::EqualTo>;
  std::unordered_map<std::string, Keys, wintext::Hash, wintext::EqualTo> sections_;
};

// The value, or defaultValue when the file, section or key is missing;
// truncated to bufferSize - 1 characters (bufferSize 0 gives the empty text).
std::string GetPrivateProfileString(const FileSystem &files, std::string_view section, std::string_view key,
                                    std::string_view defaultValue, uint32_t bufferSize,
                                    std::string_view fileName);

// Parsed files held by the cache (for tests and benchmarks), and a way to
// drop them all.
size_t IniCacheSize();
void ClearIniCache();

} // namespace win32
