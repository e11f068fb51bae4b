/*
 * Converts between UTF-8 bytes and code points for the form readers. Decode checks the whole input
 * while filling a local buffer and appends to out only when every sequence is valid. Append writes
 * one code point as one to four bytes without checking it, so EncodeJoiningSurrogates first merges
 * surrogate pairs and replaces invalid values with U+FFFD. Windows1252ToUtf8 maps each byte
 * through the code-page table and then Append.
 */
#include "Utf8.h"

#include "Vcl/FormReader.h"
#include "WinText/Cp1252.h"

namespace vcl::utf8 {

bool Decode(std::string_view text, std::u32string &out) {
  std::u32string decoded;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      decoded.push_back(b);
      ++i;
      continue;
    }
    int extra;
    char32_t c;
    char32_t minimum;
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      c = b & 0x1F;
      minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      c = b & 0x0F;
      minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      c = b & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    // A lead byte needs extra bytes after it, so a lone 0xC3 at the end of the text fails here.
    if (i + size_t(extra) >= text.size())
      return false;
    for (int k = 1; k <= extra; ++k) {
      auto n = static_cast<unsigned char>(text[i + size_t(k)]);
      if ((n & 0xC0) != 0x80)
        return false;
      c = (c << 6) | (n & 0x3F);
    }
    // Overlong forms are refused, so C0 80 decodes to 0, below the minimum 0x80.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    decoded.push_back(c);
    i += size_t(extra) + 1;
  }
  out += decoded;
  return true;
}

void Append(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string EncodeJoiningSurrogates(const std::u32string &codes, bool &wide) {
  std::string out;
  for (size_t i = 0; i < codes.size(); ++i) {
    char32_t c = codes[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < codes.size() && codes[i + 1] >= 0xDC00 &&
        codes[i + 1] <= 0xDFFF) {
      // A high half with a low half right after it becomes one character: D83D then DE00 gives
      // U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (codes[i + 1] - 0xDC00);
      ++i;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      c = 0xFFFD;
    }
    if (c > 0xFF)
      wide = true;
    Append(out, c);
  }
  return out;
}

} // namespace vcl::utf8

namespace vcl {

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes)
    utf8::Append(out, wintext::Cp1252ToUnicode(static_cast<unsigned char>(ch)));
  return out;
}

} // namespace vcl
