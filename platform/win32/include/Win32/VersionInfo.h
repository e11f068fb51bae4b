// Version resources of Windows images (PE files: .exe, .dll), read the way
// GetFileVersionInfo / VerQueryValue answer them: the fixed file information
// (file and product version, flags, OS, type), the translations of
// "\VarFileInfo\Translation" and the string tables of "\StringFileInfo".
//
// The reader takes the bytes of an image and never trusts them: every
// offset and length is checked against the data, the resource tree is
// walked to its fixed depth only, and a file that is not a PE image, is
// truncated or damaged, or has no version resource answers "no version"
// (an empty optional) instead of failing. Callers that need a number read a
// missing version as 0.0.0.0 (FileVersionOrZero).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win32 {

// Four unsigned 16-bit parts: major, minor, release, build.
struct Version4 {
  std::array<uint16_t, 4> Part{};

  // From the two 32-bit halves of the fixed file information (MS holds
  // major and minor, LS release and build).
  static Version4 FromHalves(uint32_t ms, uint32_t ls) {
    return Version4{{uint16_t(ms >> 16), uint16_t(ms & 0xFFFF), uint16_t(ls >> 16), uint16_t(ls & 0xFFFF)}};
  }
  // "major.minor.release.build" in decimal.
  std::string Text() const;
  // Part by part as unsigned numbers.
  auto operator<=>(const Version4 &) const = default;
};

// One string table of "\StringFileInfo": its key names language and code
// page as eight hexadecimal digits ("040904B0"); its strings in file order.
struct VersionStringTable {
  std::string Key;
  std::vector<std::pair<std::string, std::string>> Strings;
};

struct FileVersionInfo {
  // VS_FIXEDFILEINFO
  uint32_t FileVersionMS = 0, FileVersionLS = 0;
  uint32_t ProductVersionMS = 0, ProductVersionLS = 0;
  uint32_t FileFlagsMask = 0, FileFlags = 0, FileOS = 0, FileType = 0, FileSubtype = 0;
  // "\VarFileInfo\Translation": (language identifier, code page) pairs.
  std::vector<std::pair<uint16_t, uint16_t>> Translations;
  std::vector<VersionStringTable> StringTables;

  Version4 FileVersion() const { return Version4::FromHalves(FileVersionMS, FileVersionLS); }
  Version4 ProductVersion() const { return Version4::FromHalves(ProductVersionMS, ProductVersionLS); }
  // VerQueryValue of "\StringFileInfo\<table>\<name>": table key and name
  // compare without regard to case. Empty when there is no such string.
  std::optional<std::string> String(std::string_view table, std::string_view name) const;
  // The string in the table of the first translation, else in the first
  // table (what an installer shows as "the" company or description).
  std::optional<std::string> String(std::string_view name) const;
};

// The version resource of an image held in memory. Empty when the data is not
// a PE image, is damaged or truncated, or has no (readable) version resource.
// Texts are single-byte: UTF-16 characters above 0xFF become "?".
std::optional<FileVersionInfo> ParseVersionInfo(std::string_view image);

// The version resource of a file of the current machine root (a Windows
// path, mapped on the calling thread, so redirection applies). Only the
// first kMaxVersionImageBytes of a file are read; a missing file, a folder,
// a pipe or device answers empty.
inline constexpr uint64_t kMaxVersionImageBytes = uint64_t(64) << 20;
std::optional<FileVersionInfo> GetFileVersionInfo(std::string_view path);

// The file version, 0.0.0.0 when there is none.
inline Version4 FileVersionOrZero(const std::optional<FileVersionInfo> &info) {
  return info ? info->FileVersion() : Version4{};
}

} // namespace win32
