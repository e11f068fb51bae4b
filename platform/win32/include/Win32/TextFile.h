// Text files as the engine reads and writes them: single-byte texts in the
// system code page (Windows-1252). A file that begins with a byte-order
// mark of UTF-8 or UTF-16 is read in that encoding (characters the code page
// lacks read as "?"), and lines added to it are written in its encoding, so
// that adding a line never spoils the rest of the file. Lines end in CR LF,
// a lone CR or a lone LF when read; they are written with CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class FileSystem;

enum class TextEncoding { Ansi, Utf8, Utf16Le, Utf16Be };

// The encoding a file's bytes announce (Ansi without a byte-order mark) and
// the length of the mark.
TextEncoding DetectEncoding(std::string_view bytes, size_t *markLength = nullptr);
// A file's bytes as code-page text (the mark dropped).
std::string DecodeText(std::string_view bytes);
// Code-page text in an encoding (no mark).
std::string EncodeText(std::string_view text, TextEncoding encoding);

// Splits at CR LF, a lone CR or a lone LF; a last line without an end counts,
// an empty text has no lines.
std::vector<std::string> SplitTextLines(std::string_view text);

// The lines of a text file in the code page; nothing (last error set) when
// it cannot be read.
std::optional<std::vector<std::string>> ReadTextLines(const FileSystem &files, std::string_view path);

// Inserts lines at the top of a text file or appends them, keeping the
// file's encoding and its other lines as they are, and saves the file with
// every line ending in CR LF and its attributes normal. A file that cannot be
// read (a missing one) starts empty. The file is replaced by a new one (a
// link in its place is replaced, never followed). False, with the last error,
// when it cannot be saved.
bool AddTextLines(const FileSystem &files, std::string_view path, const std::vector<std::string> &lines,
                  bool atTop);

} // namespace win32
