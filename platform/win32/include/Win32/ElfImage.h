// End of an ELF image computed from its headers, and the data a file carries
// after that end.
//
// The setup engine finds the script appended to its own program this way, and
// the archive library file "vlm.lib" carries the engine's message catalogue
// after its image. The end of the image is the largest end, within the file,
// of the ELF header, the program header table, the section header table,
// every segment (offset + file size) and every section that occupies file
// space (offset + size, SHT_NOBITS sections excluded). Both 32-bit and 64-bit
// ELF files of either byte order are understood.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace win32 {

// End of the image from the first bytes of a file (they must hold the ELF
// header and every header table). Empty when the bytes are no valid ELF
// image or a table lies outside them.
std::optional<uint64_t> ElfImageEnd(std::span<const uint8_t> bytes);

// End of the image of the file; empty when it is not an ELF file or cannot be
// read.
std::optional<uint64_t> ElfImageEnd(const std::filesystem::path &file);

// The bytes after the end of the image (empty when there are none). Empty
// optional when the file is not an ELF image or cannot be read.
std::optional<std::string> ReadElfTrailer(const std::filesystem::path &file);

// The file of the running program (/proc/self/exe).
std::filesystem::path RunningProgramPath();

} // namespace win32
