#include "Utf8.h"

#include "Vcl/FormReader.h"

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
    if (i + size_t(extra) >= text.size())
      return false;
    for (int k = 1; k <= extra; ++k) {
      auto n = static_cast<unsigned char>(text[i + size_t(k)]);
      if ((n & 0xC0) != 0x80)
        return false;
      c = (c << 6) | (n & 0x3F);
    }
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
  // 0x80-0x9F of Windows-1252; 0 where the code page leaves a byte undefined
  // (those keep their Latin-1 control meaning).
  static const char16_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    char32_t c = b;
    if (b >= 0x80 && b < 0xA0 && high[b - 0x80])
      c = high[b - 0x80];
    utf8::Append(out, c);
  }
  return out;
}

} // namespace vcl
