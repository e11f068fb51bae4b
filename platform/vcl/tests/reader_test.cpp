#include "Vcl/FormReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using vcl::Component;
using vcl::FormError;
using vcl::ObjectKind;
using vcl::ReadFormText;
using vcl::Value;
using vcl::ValueKind;

// Reads one property V of a one-object form.
Value ReadValue(const std::string &valueText) {
  // Wraps the text as the only property V of form F. The check reports a failure when the text
  // gives anything other than exactly one property, and the empty case returns a default Value so
  // the caller never indexes an empty vector.
  Component c = ReadFormText("object F: TForm\n  V = " + valueText + "\nend\n", "v.dfm");
  EXPECT_EQ(c.Properties.size(), 1u);
  if (c.Properties.empty())
    return {};
  return c.Properties[0].Val;
}

// One text case: the value as written after "V = ", the expected kind, the expected Describe()
// output, and whether Wide is expected to be set.
struct ValueCase {
  const char *text;
  ValueKind kind;
  const char *described;
  bool wide;
};

class ValueKinds : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueKinds, ReadsTheValue) {
  const ValueCase &c = GetParam();
  Value v = ReadValue(c.text);
  EXPECT_EQ(v.Kind, c.kind) << c.text;
  EXPECT_EQ(v.Describe(), c.described) << c.text;
  EXPECT_EQ(v.Wide, c.wide) << c.text;
}

// Worked cases: "$FF" is hex for 255 and "-$10" is -16; the int64 limits must survive exactly.
// "'it''s'" folds the doubled quote into one. "#$41#66" mixes hex and decimal character codes to
// give 'AB'. "#55357#56832" is the surrogate pair D83D DE00, which joins into one four-byte UTF-8
// character. A lone high surrogate before 'x' becomes U+FFFD. Codes up to 255, such as #233, leave
// Wide false. A raw 0x80 byte is expected as U+20AC with Wide set.
INSTANTIATE_TEST_SUITE_P(
    Reader, ValueKinds,
    testing::Values(
        ValueCase{"12", ValueKind::Integer, "12", false}, ValueCase{"-3", ValueKind::Integer, "-3", false},
        ValueCase{"$FF", ValueKind::Integer, "255", false},
        ValueCase{"-$10", ValueKind::Integer, "-16", false},
        ValueCase{"9223372036854775807", ValueKind::Integer, "9223372036854775807", false},
        ValueCase{"-9223372036854775808", ValueKind::Integer, "-9223372036854775808", false},
        ValueCase{"1.5", ValueKind::Float, "1.5", false},
        ValueCase{"-2.5e3", ValueKind::Float, "-2500", false},
        ValueCase{"1.25s", ValueKind::Float, "1.25s", false}, ValueCase{"3c", ValueKind::Float, "3c", false},
        ValueCase{"'it''s'", ValueKind::String, "'it's'", false},
        ValueCase{"''", ValueKind::String, "''", false},
        ValueCase{"'a'#13#10'b'", ValueKind::String, "'a\r\nb'", false},
        ValueCase{"#$41#66", ValueKind::String, "'AB'", false},
        ValueCase{"'one ' +\n    'two' + #33", ValueKind::String, "'one two!'", false},
        ValueCase{"'caf'#233", ValueKind::String, "'caf\xC3\xA9'", false},
        ValueCase{"#1044#1072", ValueKind::String, "'\xD0\x94\xD0\xB0'", true},
        ValueCase{"#55357#56832", ValueKind::String, "'\xF0\x9F\x98\x80'", true},
        ValueCase{"#55357'x'", ValueKind::String, "'\xEF\xBF\xBDx'", true},
        ValueCase{"'Gr\xC3\xBC\xC3\x9F"
                  "e'",
                  ValueKind::String,
                  "'Gr\xC3\xBC\xC3\x9F"
                  "e'",
                  false},
        ValueCase{"'\x80 5'", ValueKind::String, "'\xE2\x82\xAC 5'", true},
        ValueCase{"clBtnFace", ValueKind::Identifier, "clBtnFace", false},
        ValueCase{"Form1.PopupMenu1", ValueKind::Identifier, "Form1.PopupMenu1", false},
        ValueCase{"[fsBold, fsItalic]", ValueKind::Set, "[fsBold, fsItalic]", false},
        ValueCase{"[ ]", ValueKind::Set, "[]", false}, ValueCase{"[0,2]", ValueKind::Set, "[0, 2]", false},
        ValueCase{"(\n 'a'\n 'b' + 'c'\n 3\n True)", ValueKind::List, "('a' 'bc' 3 True)", false},
        ValueCase{"()", ValueKind::List, "()", false},
        ValueCase{"{0A0b\n FF}", ValueKind::Binary, "{3 bytes}", false},
        ValueCase{"<>", ValueKind::Collection, "<0 items>", false}));

// Hex digits may run across line breaks and are joined, so each pair becomes one byte: 0A 0B FF
// 00.
TEST(Reader, BinaryDataKeepsItsBytesAcrossLines) {
  Value v = ReadValue("{\n    0A0b\n    FF00}");
  EXPECT_EQ(v.Bytes, (std::vector<uint8_t>{0x0A, 0x0B, 0xFF, 0x00}));
}

// The first item has no index; "item [5]" sets Index to 5. The dotted name Font.Style is kept
// whole as one property name.
TEST(Reader, CollectionItemsKeepTheirIndexAndProperties) {
  Value v = ReadValue("<\n    item\n      Width = 20\n      Caption = 'A'\n    end\n"
                      "    item [5]\n      Font.Style = [fsBold]\n    end>");
  ASSERT_EQ(v.Kind, ValueKind::Collection);
  ASSERT_EQ(v.Entries.size(), 2u);
  EXPECT_FALSE(v.Entries[0].Index.has_value());
  ASSERT_EQ(v.Entries[0].Properties.size(), 2u);
  EXPECT_EQ(v.Entries[0].Properties[0].Name, "Width");
  EXPECT_EQ(v.Entries[0].Properties[1].Val.Text, "A");
  EXPECT_EQ(v.Entries[1].Index, 5);
  EXPECT_EQ(v.Entries[1].Properties[0].Name, "Font.Style");
  EXPECT_EQ(v.Entries[1].Properties[0].Val.Elements, (std::vector<std::string>{"fsBold"}));
}

// The UTF-8 byte order mark is skipped. Line and Column are 1-based, so Font.Name after a
// two-space indent sits at 4:3. "[0]" sets ChildPosition, and an object with only a class gets an
// empty Name. Get and FindComponent match names regardless of case, and FindComponent also
// searches grandchildren.
TEST(Reader, ObjectsInheritedAndInlineNestWithOrderedProperties) {
  const char *text = "\xEF\xBB\xBFinherited Page: TWizardPage\n"
                     "  Caption = 'Welcome'\n"
                     "  ClientHeight = 360\n"
                     "  Font.Name = 'Tahoma'\n"
                     "  object Panel1: TPanel [0]\n"
                     "    Align = alTop\n"
                     "    object Label1: TLabel\n"
                     "      Caption = 'Hi'\n"
                     "    end\n"
                     "  end\n"
                     "  inline Frame1: TBannerFrame\n"
                     "    Left = 4\n"
                     "  end\n"
                     "  object TTimer\n"
                     "  end\n"
                     "end\n";
  Component root = ReadFormText(text, "page.dfm");
  EXPECT_EQ(root.Kind, ObjectKind::Inherited);
  EXPECT_EQ(root.Name, "Page");
  EXPECT_EQ(root.ClassName, "TWizardPage");
  ASSERT_EQ(root.Properties.size(), 3u);
  EXPECT_EQ(root.Properties[0].Name, "Caption");
  EXPECT_EQ(root.Properties[1].Name, "ClientHeight");
  EXPECT_EQ(root.Properties[2].Name, "Font.Name");
  EXPECT_EQ(root.Properties[2].Line, 4);
  EXPECT_EQ(root.Properties[2].Column, 3);
  ASSERT_EQ(root.Children.size(), 3u);
  EXPECT_EQ(root.Children[0].ChildPosition, 0);
  EXPECT_EQ(root.Children[0].Kind, ObjectKind::Object);
  ASSERT_EQ(root.Children[0].Children.size(), 1u);
  EXPECT_EQ(root.Children[0].Children[0].Get("caption")->Text, "Hi");
  EXPECT_EQ(root.Children[1].Kind, ObjectKind::Inline);
  EXPECT_EQ(root.Children[1].ClassName, "TBannerFrame");
  EXPECT_EQ(root.Children[2].Name, "");
  EXPECT_EQ(root.Children[2].ClassName, "TTimer");
  EXPECT_EQ(root.FindComponent("LABEL1"), &root.Children[0].Children[0]);
  EXPECT_EQ(root.FindComponent("Nothing"), nullptr);
}

// FF FE then each ASCII byte followed by a zero byte spells UTF-16LE. The reader is expected to
// detect this and hand back UTF-8 text.
TEST(Reader, Utf16TextWithByteOrderMarkIsRead) {
  std::string utf16 = "\xFF\xFE";
  for (unsigned char c : std::string("object F: TForm\n  Caption = 'D")) {
    utf16 += char(c);
    utf16 += '\0';
  }
  // The length 6 is given because the literal holds zero bytes, where a plain C-string constructor
  // would stop.
  utf16 += std::string("\xE9\0j\0\xE0\0", 6);
  for (unsigned char c : std::string("'\nend\n")) {
    utf16 += char(c);
    utf16 += '\0';
  }
  Component c = vcl::ReadForm(utf16, "wide.dfm");
  EXPECT_EQ(c.Get("Caption")->Text, "D\xC3\xA9j\xC3\xA0");
}

// One failing input with the 1-based line and column where the error is expected, and a fragment
// that must appear in Reason().
struct ErrorCase {
  const char *text;
  int line;
  int column;
  const char *reason;
};

class ReaderErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, NameFileLineAndColumn) {
  const ErrorCase &c = GetParam();
  try {
    ReadFormText(c.text, "bad.dfm");
    FAIL() << "read without error: " << c.text;
  } catch (const FormError &e) {
    EXPECT_EQ(e.File(), "bad.dfm");
    EXPECT_EQ(e.Line(), c.line) << e.what();
    EXPECT_EQ(e.Column(), c.column) << e.what();
    EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.what();
    std::string where = "bad.dfm:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
    // rfind(where, 0) == 0 tests that what() starts with "bad.dfm:line:column: ".
    EXPECT_EQ(std::string(e.what()).rfind(where, 0), 0u) << e.what();
  }
}

// Columns point at the offending character. In "  D = {0A0}" the brace at 7 opens the data and the
// odd count is reported at the closing brace, 11. In "{0G}" the error is at 'G', 9. In "12px" it
// is at 'p', 9. A missing 'end' is reported at the start of the object it closes, 1:1.
INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderErrors,
    testing::Values(ErrorCase{"", 1, 1, "empty"}, ErrorCase{"thing A: TB\nend\n", 1, 1, "expected 'object'"},
                    ErrorCase{"object A: TB\n  X = 'abc\nend\n", 2, 7, "unterminated string"},
                    ErrorCase{"object A: TB\n  X 12\nend\n", 2, 5, "expected '='"},
                    ErrorCase{"object A: TB\n  X = 1\n", 1, 1, "has no 'end'"},
                    ErrorCase{"object A: TB\n  D = {0A0}\nend\n", 2, 11, "odd number"},
                    ErrorCase{"object A: TB\n  D = {0G}\nend\n", 2, 9, "hexadecimal"},
                    ErrorCase{"object A: TB\n  S = [a b]\nend\n", 2, 10, "',' or ']'"},
                    ErrorCase{"object A: TB\n  N = 99999999999999999999\nend\n", 2, 7, "out of range"},
                    ErrorCase{"object A: TB\n  N = 12px\nend\n", 2, 9, "after a number"},
                    ErrorCase{"object A: TB\nend\nextra\n", 3, 1, "after the final 'end'"},
                    ErrorCase{"object A: TB\n  C = <\n    foo\n  >\nend\n", 3, 5, "expected 'item'"},
                    ErrorCase{"object A: TB\n  C = <\n    item\n      A = 1\n", 3, 5, "no 'end'"},
                    ErrorCase{"object A: TB\n  L = ('a'\n", 2, 7, "no closing ')'"},
                    ErrorCase{"object A: TB\n  V = #\nend\n", 2, 7, "character code"},
                    ErrorCase{"object A: TB\n  V = #1114112\nend\n", 2, 7, "out of range"},
                    ErrorCase{"object A: TB\n  V = 'a' +\nend\n", 3, 1, "expected a string"},
                    ErrorCase{"object A: TB\n  V = @\nend\n", 2, 7, "expected a value"},
                    ErrorCase{"object A: TB [x]\nend\n", 1, 15, "expected a number"},
                    ErrorCase{"object A: TB\n  V = \x01\nend\n", 2, 7, "byte 0x01"}));

// 5000 nested lists and 5000 nested objects must each raise FormError instead of overflowing the
// stack. Each object sits on its own line, so the reported line MaxFormDepth + 1 is the first
// object past the limit.
TEST(Reader, DeepNestingIsAnErrorNotACrash) {
  std::string lists = "object A: TB\n  V = " + std::string(5000, '(') + std::string(5000, ')') + "\nend\n";
  EXPECT_THROW(ReadFormText(lists, "deep.dfm"), FormError);
  std::string objects;
  for (int i = 0; i < 5000; ++i)
    objects += "object A: TB\n";
  for (int i = 0; i < 5000; ++i)
    objects += "end\n";
  try {
    ReadFormText(objects, "deep.dfm");
    FAIL();
  } catch (const FormError &e) {
    EXPECT_NE(e.Reason().find("nested"), std::string::npos);
    EXPECT_EQ(e.Line(), vcl::MaxFormDepth + 1);
  }
  // Within the limit nesting is fine.
  std::string ok = "object A: TB\n  V = " + std::string(50, '(') + std::string(50, ')') + "\nend\n";
  EXPECT_NO_THROW(ReadFormText(ok, "ok.dfm"));
}

// A file that cannot be opened is still reported as a FormError carrying the path it was given.
TEST(Reader, MissingFileIsAFormErrorNamingIt) {
  try {
    vcl::ReadFormFile("/nonexistent/page.dfm");
    FAIL();
  } catch (const FormError &e) {
    EXPECT_EQ(e.File(), "/nonexistent/page.dfm");
    EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos);
  }
}

// A small writer of the binary form, for the tests.
class BinaryWriter {
public:
  // Every binary stream here begins with the four-byte signature TPF0.
  BinaryWriter() { Out += "TPF0"; }
  std::string Out;
  void Byte(int b) { Out += char(b); }
  // Appends the low n bytes of v, least significant first.
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      Out += char((v >> (8 * i)) & 0xFF);
  }
  // Appends a length byte followed by the characters of s.
  void Short(const std::string &s) {
    Byte(int(s.size()));
    Out += s;
  }
  void Name(const std::string &s) { Short(s); }
};

// Layout: a flags byte (high nibble F0, bit 1 inherited, bit 2 a position value follows, bit 4
// inline), then class and name. Each property follows as a name, a type byte and its payload. A 0
// ends the properties, children follow, and a final 0 ends the children.
std::string SampleBinary() {
  BinaryWriter w;
  w.Byte(0xF0 | 1 | 2); // inherited, with a position
  w.Byte(2);            // vaInt8
  w.Byte(3);
  w.Short("TWizardPage");
  w.Short("Page");
  w.Name("I8");
  // Type 2 with byte 0xFE reads as the signed value -2.
  w.Byte(2);
  w.Byte(0xFE);
  w.Name("I16");
  // Type 3 with 0x8000 reads as a signed 16-bit value, -32768.
  w.Byte(3);
  w.Le(0x8000, 2);
  w.Name("I32");
  w.Byte(4);
  w.Le(100000, 4);
  w.Name("I64");
  w.Byte(19);
  w.Le(uint64_t(1) << 40, 8);
  w.Name("Ext");
  w.Byte(5); // 1.5 as an 80-bit extended
  w.Le(0xC000000000000000ull, 8);
  // Exponent 16383 is the bias, so the mantissa C000… (binary 1.1) is 1.5.
  w.Le(16383, 2);
  w.Name("Sng");
  w.Byte(15);
  float f = 0.25f;
  uint32_t fb;
  std::memcpy(&fb, &f, 4);
  w.Le(fb, 4);
  w.Name("Dbl");
  w.Byte(21);
  double d = -3.5;
  uint64_t db;
  std::memcpy(&db, &d, 8);
  w.Le(db, 8);
  w.Name("Cur");
  // Currency is an integer scaled by 10000, so 12345 is expected to print as 1.2344999999999999c.
  w.Byte(16);
  w.Le(12345, 8);
  w.Name("Str");
  w.Byte(6);
  w.Short("it's");
  w.Name("LStr");
  // Type 12 has a four-byte length. Its byte 0x80 is expected to read as U+20AC.
  w.Byte(12);
  w.Le(3, 4);
  w.Out += "\x80"
           "ab";
  w.Name("WStr");
  // Type 18 counts 16-bit units: 0x0414 and then the surrogate pair D83D DE00.
  w.Byte(18);
  w.Le(3, 4);
  w.Le(0x0414, 2);
  w.Le(0xD83D, 2);
  w.Le(0xDE00, 2);
  w.Name("U8");
  w.Byte(20);
  w.Le(2, 4);
  w.Out += "\xC3\xA9";
  w.Name("Id");
  w.Byte(7);
  w.Short("alClient");
  w.Name("T");
  w.Byte(9);
  w.Name("F");
  w.Byte(8);
  w.Name("Bin");
  w.Byte(10);
  w.Le(2, 4);
  w.Out += "\x0A\x0B";
  w.Name("Set");
  // Set elements are short strings, and an empty one ends the set.
  w.Byte(11);
  w.Short("fsBold");
  w.Short("fsItalic");
  w.Short("");
  w.Name("List");
  // A list begins with type 1 and holds typed values up to a 0.
  w.Byte(1);
  w.Byte(6);
  w.Short("a");
  w.Byte(2);
  w.Byte(7);
  w.Byte(0);
  w.Name("Coll");
  // Type 14 starts a collection. Each item is an optional index value (here type 2 with value 4),
  // then the marker 1, its properties and a 0. A final 0 ends the collection.
  w.Byte(14);
  w.Byte(1); // item without index
  w.Name("Width");
  w.Byte(2);
  w.Byte(20);
  w.Byte(0);
  w.Byte(2); // item [4]
  w.Byte(4);
  w.Byte(1);
  w.Byte(0);
  w.Byte(0);
  w.Name("Nothing");
  // Type 13 has no payload and describes as nil.
  w.Byte(13);
  w.Byte(0); // end of properties
  // children
  w.Byte(0xF0 | 4); // inline
  w.Short("TFrame1");
  w.Short("Frame");
  w.Name("Left");
  w.Byte(2);
  w.Byte(4);
  // Ends the frame's properties, then its children, then the root's children.
  w.Byte(0);
  w.Byte(0);
  w.Byte(0); // end of the root's children
  return w.Out;
}

TEST(BinaryReader, ReadsEveryValueTypeAndTheObjectFlags) {
  Component c = vcl::ReadForm(SampleBinary(), "page.dfm");
  EXPECT_EQ(c.Kind, ObjectKind::Inherited);
  EXPECT_EQ(c.ChildPosition, 3);
  EXPECT_EQ(c.ClassName, "TWizardPage");
  EXPECT_EQ(c.Name, "Page");
  auto describe = [&](const char *name) {
    const Value *v = c.Get(name);
    return v ? v->Describe() : std::string("<missing>");
  };
  EXPECT_EQ(describe("I8"), "-2");
  EXPECT_EQ(describe("I16"), "-32768");
  EXPECT_EQ(describe("I32"), "100000");
  EXPECT_EQ(describe("I64"), "1099511627776");
  EXPECT_EQ(describe("Ext"), "1.5");
  EXPECT_EQ(describe("Sng"), "0.25s");
  EXPECT_EQ(describe("Dbl"), "-3.5");
  EXPECT_EQ(describe("Cur"), "1.2344999999999999c");
  EXPECT_EQ(describe("Str"), "'it's'");
  EXPECT_EQ(describe("LStr"), "'\xE2\x82\xAC"
                              "ab'");
  EXPECT_EQ(describe("WStr"), "'\xD0\x94\xF0\x9F\x98\x80'");
  EXPECT_TRUE(c.Get("WStr")->Wide);
  EXPECT_EQ(describe("U8"), "'\xC3\xA9'");
  EXPECT_EQ(describe("Id"), "alClient");
  EXPECT_EQ(c.Get("T")->AsBool(), true);
  EXPECT_EQ(c.Get("F")->AsBool(), false);
  EXPECT_EQ(c.Get("Bin")->Bytes, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(describe("Set"), "[fsBold, fsItalic]");
  EXPECT_EQ(describe("List"), "('a' 7)");
  const Value *coll = c.Get("Coll");
  ASSERT_NE(coll, nullptr);
  ASSERT_EQ(coll->Entries.size(), 2u);
  EXPECT_EQ(coll->Entries[0].Properties[0].Val.Integer, 20);
  EXPECT_EQ(coll->Entries[1].Index, 4);
  EXPECT_EQ(describe("Nothing"), "nil");
  ASSERT_EQ(c.Children.size(), 1u);
  EXPECT_EQ(c.Children[0].Kind, ObjectKind::Inline);
  EXPECT_EQ(c.Children[0].Get("Left")->Integer, 4);
}

TEST(BinaryReader, EveryTruncationIsAnErrorWithItsOffset) {
  std::string data = SampleBinary();
  for (size_t n = 4; n < data.size(); ++n) {
    try {
      vcl::ReadFormBinary(std::string_view(data).substr(0, n), "cut.dfm");
      ADD_FAILURE() << "a stream cut at " << n << " bytes was read";
    } catch (const FormError &e) {
      EXPECT_EQ(e.Line(), 0);
      EXPECT_GE(e.Column(), 1);
      EXPECT_LE(e.Column(), int(n) + 1);
    }
  }
}

TEST(BinaryReader, RefusesHostileLengthsAndTypes) {
  // A long string claiming 2 GiB; a wide string of 1 billion units; an unknown type.
  for (std::string tail : {std::string("\x0C\xFF\xFF\xFF\x7F", 5), std::string("\x12\x00\xCA\x9A\x3B", 5),
                           std::string("\x63", 1), std::string("\x0C\xFF\xFF\xFF\xFF", 5)}) {
    // 14 bytes: signature, class TForm, name F (with no flags byte before them), and property name
    // V; the tail supplies the type and payload. The tails claim lengths of 0x7FFFFFFF bytes,
    // 0x3B9ACA00 wide units and 0xFFFFFFFF bytes, or give the unknown type 0x63.
    std::string data = std::string("TPF0\x05TForm\x01"
                                   "F\x01V",
                                   14) +
                       tail;
    EXPECT_THROW(vcl::ReadFormBinary(data, "hostile.dfm"), FormError);
  }
  // A complete form ending in two zero bytes for no properties and no children. The extra "x"
  // after it must be refused, while the form without it reads.
  std::string trailing = std::string("TPF0\x05TForm\x01"
                                     "F\x00\x00",
                                     14) +
                         "x";
  EXPECT_THROW(vcl::ReadFormBinary(trailing, "trailing.dfm"), FormError);
  EXPECT_NO_THROW(vcl::ReadFormBinary(trailing.substr(0, 14), "ok.dfm"));
}

} // namespace
