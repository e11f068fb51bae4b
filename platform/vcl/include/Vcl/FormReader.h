// Readers of form definitions: the text form ("object Form1: TForm1 ... end")
// and the binary stream that starts with "TPF0". Both throw FormError with
// the file, line and column of the first thing they cannot read; neither
// trusts its input (nesting depth and sizes are bounded by the input).
#pragma once

#include "Vcl/FormTree.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vcl {

// The deepest nesting of objects, lists and collections a definition may have.
inline constexpr int MaxFormDepth = 200;

// Text form. The text may start with a UTF-8 byte order mark; bytes of
// quoted strings that are not UTF-8 are taken as Windows-1252.
Component ReadFormText(std::string_view text, const std::string &fileName);

// Binary form, starting with the signature "TPF0".
Component ReadFormBinary(std::string_view data, const std::string &fileName);

// Either form, told apart by the signature; a text in UTF-16 (with its byte
// order mark) is converted first.
Component ReadForm(std::string_view data, const std::string &fileName);

// Reads a file; a file that cannot be opened is a FormError at line 0.
Component ReadFormFile(const std::string &path);

// Converts a text in Windows-1252 to UTF-8 (used for 8-bit strings).
std::string Windows1252ToUtf8(std::string_view bytes);

} // namespace vcl
