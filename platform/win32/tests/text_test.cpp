// The shared helpers for Windows names: case folding of ASCII letters only,
// ordering, search, and closing backslashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "WinText/Ascii.h"
#include "WinText/Cp1252.h"

#include <iconv.h>

// Equal, EqualTo and Hash must agree: names that are equal apart from ASCII case hash alike, so
// they can key unordered containers.
TEST(WinText, CaseFoldsAsciiLettersOnly) {
  struct Case {
    const char *A, *B;
    bool Equal;
  } cases[] = {
      {"Program Files", "PROGRAM FILES", true},
      {"", "", true},
      {"a", "ab", false},
      {"\xe9", "\xc9", false}, // code page letters beyond ASCII are not folded
      {"[", "{", false},       // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(wintext::Equal(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    // EqualTo is called with the arguments swapped, so the comparison is checked in both
    // directions.
    EXPECT_EQ(wintext::EqualTo{}(c.B, c.A), c.Equal);
    if (c.Equal) {
      EXPECT_EQ(wintext::Hash{}(c.A), wintext::Hash{}(c.B));
    }
  }
  // ToUpper leaves the digit and the byte 0xE9 as they are.
  EXPECT_EQ(wintext::ToUpper("mixed Case 1\xe9"), "MIXED CASE 1\xe9");
  EXPECT_EQ(wintext::ToLower("MIXED Case"), "mixed case");
}

TEST(WinText, OrderAndSearch) {
  std::vector<std::string> names = {"b", "A", "c", "\xe9", "B1", "a0"};
  // Less ignores case and compares bytes as unsigned, so "A" precedes "a0", "b" precedes "B1", and
  // 0xE9 comes after every ASCII letter.
  std::sort(names.begin(), names.end(), wintext::Less);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a0", "b", "B1", "c", "\xe9"}));
  struct Case {
    const char *Haystack, *Needle;
    size_t From, At;
  } cases[] = {
      {"Hello World", "WORLD", 0, 6},        {"Hello", "", 2, 2},
      {"Hello", "", 6, std::string::npos},   {"aaa", "AA", 1, 1},
      {"abc", "abcd", 0, std::string::npos}, {"xAx", "a", 2, std::string::npos},
  };
  // Find ignores case and starts at From. An empty needle is found at From when From lies within
  // the text, a From past the end gives npos, and a match before From is not found.
  for (const Case &c : cases)
    EXPECT_EQ(wintext::Find(c.Haystack, c.Needle, c.From), c.At) << c.Haystack << " / " << c.Needle;
  EXPECT_TRUE(wintext::StartsWith("C:\\Windows", "c:\\"));
  EXPECT_TRUE(wintext::EndsWith("setup.EXE", ".exe"));
  // A suffix longer than the text never matches.
  EXPECT_FALSE(wintext::EndsWith("exe", ".exe"));
  std::unordered_set<std::string, wintext::Hash, wintext::EqualTo> set{"Path"};
  EXPECT_EQ(set.count("PATH"), 1u);
}

TEST(WinText, ClosingBackslashes) {
  struct Case {
    const char *In, *With, *Without, *KeepRoot;
  } cases[] = {
      {"C:\\dir", "C:\\dir\\", "C:\\dir", "C:\\dir"},
      {"C:\\dir\\\\", "C:\\dir\\\\", "C:\\dir", "C:\\dir"},
      {"C:\\", "C:\\", "C:", "C:\\"},
      {"", "", "", ""},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", "\\\\srv\\share", "\\\\srv\\share"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(wintext::WithBackslash(c.In), c.With) << c.In;
    EXPECT_EQ(wintext::WithoutBackslash(c.In), c.Without) << c.In;
    EXPECT_EQ(wintext::WithoutBackslashKeepRoot(c.In), c.KeepRoot) << c.In;
  }
  // With 1 as the second argument, a run of three backslashes shrinks to one rather than to
  // nothing.
  EXPECT_EQ(wintext::WithoutBackslash("\\\\\\", 1), "\\");
}

// Code page 1252 agrees with the C library's converter on every byte it
// defines; the five bytes it leaves undefined keep their value both ways.
TEST(WinText, Cp1252AgreesWithIconv) {
  // Each byte is converted on its own into one little-endian 32-bit code point.
  iconv_t cd = iconv_open("UTF-32LE", "CP1252");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int defined = 0;
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[4] = {};
    char *inp = &in, *outp = reinterpret_cast<char *>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    const bool converted = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1);
    // The call with null arguments resets the converter's state, so a failed byte cannot affect
    // the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const uint16_t ours = wintext::Cp1252ToUnicode(static_cast<unsigned char>(b));
    if (converted) {
      ++defined;
      EXPECT_EQ(ours, uint32_t(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24)) << "byte " << b;
    } else {
      EXPECT_EQ(ours, b) << "byte " << b; // undefined: its own value
    }
    // Every byte, defined or not, must convert back to itself.
    EXPECT_EQ(wintext::UnicodeToCp1252(ours), static_cast<char>(b)) << "byte " << b;
  }
  // 256 bytes minus the five undefined ones leaves 251.
  EXPECT_EQ(defined, 251);
  iconv_close(cd);
  // A code point outside the code page becomes '?'.
  EXPECT_EQ(wintext::UnicodeToCp1252(0x4E2D), '?');
}
