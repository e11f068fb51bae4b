// Text files: encodings, line ends, adding lines.
#include "TestRoot.h"
#include "Win32/Files.h"
#include "Win32/TextFile.h"

#include <fstream>
#include <iterator>

using namespace win32;
namespace fs = std::filesystem;

namespace {
// Reads the file in binary mode, so CR LF pairs come back unchanged.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace

TEST(TextFile, Lines) {
  struct Case {
    const char *Text;
    std::vector<std::string> Lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"\n\n", {"", ""}},
  };
  // CR, LF and CR LF each end a line, a final line end adds no empty line, and two LFs make two
  // empty lines.
  for (const Case &c : cases)
    EXPECT_EQ(SplitTextLines(c.Text), c.Lines) << c.Text;
}

TEST(TextFile, Encodings) {
  struct Case {
    std::string Bytes;
    TextEncoding Encoding;
    std::string Text;
  } cases[] = {
      {"plain \x80\xFC", TextEncoding::Ansi, "plain \x80\xFC"},
      {"\xEF\xBB\xBF\xE2\x82\xAC\xC3\xBC\xE4\xB8\xAD", TextEncoding::Utf8, "\x80\xFC?"},
      {"\xEF\xBB\xBF\xC3", TextEncoding::Utf8, "?"},
      {"\xEF\xBB\xBF\xC5\xB8", TextEncoding::Utf8, "\x9F"}, // Y with diaeresis, the last of 0x80..0x9F
      {std::string("\xFF\xFE"
                   "A\0\xAC\x20\x2D\x4E",
                   8),
       TextEncoding::Utf16Le, "A\x80?"},
      {std::string("\xFE\xFF\0A\0\xFC", 6), TextEncoding::Utf16Be, "A\xFC"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), TextEncoding::Utf16Le, "?"},
  };
  for (const Case &c : cases) {
    // A byte-order mark decides the encoding; without one, the bytes are taken as ANSI. Decoding
    // yields code page 1252 text, with '?' for characters it cannot hold, for a cut-off UTF-8
    // sequence and for a UTF-16 surrogate pair.
    EXPECT_EQ(DetectEncoding(c.Bytes), c.Encoding);
    EXPECT_EQ(DecodeText(c.Bytes), c.Text);
  }
  // EncodeText writes only the encoded text, with no byte-order mark.
  EXPECT_EQ(EncodeText("A\x80", TextEncoding::Utf8), "A\xE2\x82\xAC");
  EXPECT_EQ(EncodeText("A\x80", TextEncoding::Utf16Le), std::string("A\0\xAC\x20", 4));
  EXPECT_EQ(EncodeText("A\xFC", TextEncoding::Utf16Be), std::string("\0A\0\xFC", 4));
}

TEST(TextFile, AddLinesReplacesALinkInsteadOfFollowingIt) {
  TestRoot t;
  FileSystem files(t.root);
  std::ofstream(t.C("real.txt")) << "real\r\n";
  // link.txt is a symbolic link to real.txt.
  fs::create_symlink(t.C("real.txt"), t.C("link.txt"));
  // The link is replaced by a regular file holding the old text plus the new line, so real.txt
  // itself is unchanged.
  ASSERT_TRUE(AddTextLines(files, "C:\\link.txt", {"added"}, false));
  EXPECT_EQ(Slurp(t.C("real.txt")), "real\r\n");
  EXPECT_FALSE(fs::is_symlink(t.C("link.txt")));
  EXPECT_EQ(Slurp(t.C("link.txt")), "real\r\nadded\r\n");
  // a folder in the file's place is no text file
  fs::create_directory(t.C("dir.txt"));
  // A folder in the file's place fails with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(AddTextLines(files, "C:\\dir.txt", {"x"}, false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A path whose folders do not exist also fails.
  EXPECT_FALSE(AddTextLines(files, "C:\\no\\such\\folder\\f.txt", {"x"}, false));
}
