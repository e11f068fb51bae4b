// Shell link (.lnk) files in the Windows format: a header, the link
// information with the target's local path, and the description, relative
// path, working folder, arguments and icon location as Unicode strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace msi {

struct ShellLink {
  std::string target; // Windows path of the target ("C:\...")
  std::string description, relativePath, workingDir, arguments, iconLocation;
  int iconIndex = 0;
  uint32_t showCommand = 1; // SW_SHOWNORMAL
  uint16_t hotKey = 0;
  uint32_t fileAttributes = 0x20; // FILE_ATTRIBUTE_ARCHIVE
  uint32_t fileSize = 0;
  uint64_t writeTime = 0; // FILETIME of the target
  uint32_t driveType = 3; // DRIVE_FIXED
  uint32_t driveSerial = 0;
};

// The file's bytes; texts are single-byte (code page 1252) and stored as
// UTF-16 in the file.
std::string WriteShellLink(const ShellLink &link);
// Reads what WriteShellLink writes (and links with the same parts from
// other writers); empty when the bytes are not a shell link.
std::optional<ShellLink> ReadShellLink(const std::string &bytes);

} // namespace msi
