// UTF-8 helpers of the readers.
#pragma once

#include <string>
#include <string_view>

namespace vcl::utf8 {

// Appends the code points of a UTF-8 text; false (out unchanged) when the
// text is not well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF are refused).
bool Decode(std::string_view text, std::u32string &out);

// Encodes code points as UTF-8, joining UTF-16 surrogate pairs given as two
// code points and replacing lone surrogates and values above U+10FFFF with
// U+FFFD. wide is set when a character lies outside the 8-bit range.
std::string EncodeJoiningSurrogates(const std::u32string &codes, bool &wide);

void Append(std::string &out, char32_t c);

} // namespace vcl::utf8
