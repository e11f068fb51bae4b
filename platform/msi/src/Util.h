// Text helpers of the installer service: case rules, lists, GUIDs and their
// packed registry form, times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msi {

std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);
bool IStartsWith(std::string_view s, std::string_view prefix);
std::string Trim(std::string_view s);
std::vector<std::string> Split(std::string_view s, char separator);
std::string Join(const std::vector<std::string> &parts, std::string_view separator);
std::optional<long long> ParseInteger(std::string_view s);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
bool IsGuid(std::string_view s);
// A new random GUID in braces, upper case.
std::string NewGuid();
// The packed form Windows Installer uses in registry key names: braces and
// dashes dropped, the first three groups reversed, each following pair of
// digits swapped. Empty when s is not a GUID.
std::string PackGuid(std::string_view guid);
std::string UnpackGuid(std::string_view packed);

// Local time as "hh:mm:ss" and as the log header's "m/d/yyyy  hh:mm:ss".
std::string TimeText();
std::string DateTimeText();
// yyyymmdd, the form of InstallDate.
std::string DateStamp();

// Copies text into an installer out-buffer (size in characters with the
// terminating zero). Returns ERROR_SUCCESS or ERROR_MORE_DATA and sets
// *pcch to the text's length; a null buffer only sizes.
unsigned int CopyOut(std::string_view text, char *buffer, uint32_t *pcch);

// Version text "a.b.c.d" to a comparable tuple (missing parts 0).
std::vector<uint32_t> ParseVersion(std::string_view s);
int CompareVersions(std::string_view a, std::string_view b);

// A name of a folder or file as the package writes it: "short|long" gives
// long (or short when useShort is set).
std::string LongName(std::string_view name, bool useShort = false);
// True when name is one plain path component: no separators, ":" or
// wildcards, not "." or "..", not empty.
bool IsPlainName(std::string_view name);

} // namespace msi
