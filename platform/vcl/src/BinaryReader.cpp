// The binary form of a definition: "TPF0", then one component:
//   [flags byte 0xF0|f, (f & 2: position value)] class name, name (short
//   strings), properties (name, typed value) up to a zero byte, children up to
//   a zero byte.
// Values start with a type byte; integers are little-endian.
#include "Utf8.h"
#include "Vcl/FormReader.h"

#include <cmath>
#include <cstring>

namespace vcl {

namespace {

// Type tags that begin every value. vaNull also ends lists and collection items. Codes with no
// case in ParseValue, such as vaNull met where a value is expected, end in the "unknown value
// type" error.
enum : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// Flags in the low nibble of the optional 0xF0 prefix byte. ffChildPos means an integer value for
// the child's position follows the prefix.
enum : uint8_t { ffInherited = 1, ffChildPos = 2, ffInline = 4 };

// Reads by advancing Pos_ through Data_. Every read calls Need first, so short input throws
// FormError instead of reading past the end. File_ is a reference, so the caller's string must
// outlive the parser.
class BinaryParser {
public:
  BinaryParser(std::string_view data, const std::string &file) : Data_(data), File_(file) {}

  // Starts at offset 4 because ReadFormBinary has already checked "TPF0". Exactly one component
  // must use up the whole input; any bytes left over are an error.
  Component ParseRoot() {
    Pos_ = 4; // "TPF0"
    Component root = ParseComponent(0);
    if (Pos_ != Data_.size())
      Fail("unexpected data after the component");
    return root;
  }

private:
  std::string_view Data_;
  const std::string &File_;
  size_t Pos_ = 0;

  [[noreturn]] void Fail(const std::string &message) const {
    throw FormError(File_, 0, int(std::min<size_t>(Pos_, 0x7FFFFFFE)) + 1, message);
  }

  void Need(size_t n) const {
    // The size is compared as a difference, not as Pos_ + n, so a huge n cannot wrap around. Every
    // read keeps Pos_ <= Data_.size(), so the subtraction never underflows.
    if (Data_.size() - Pos_ < n)
      Fail("the data ends too early");
  }

  uint8_t Byte() {
    Need(1);
    return static_cast<uint8_t>(Data_[Pos_++]);
  }

  // Reads little-endian. Bytes 0x34 0x12 give 0x1234. Callers cast the result to a signed type of
  // the same width, so 0xFF 0xFF read for vaInt16 becomes -1.
  uint64_t Unsigned(int bytes) {
    Need(size_t(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= uint64_t(static_cast<uint8_t>(Data_[Pos_ + size_t(i)])) << (8 * i);
    Pos_ += size_t(bytes);
    return v;
  }

  std::string_view Bytes(size_t n) {
    Need(n);
    std::string_view s = Data_.substr(Pos_, n);
    Pos_ += n;
    return s;
  }

  // One length byte (0 to 255), then that many Windows-1252 bytes, returned as UTF-8. A zero
  // length gives an empty string, which set parsing treats as its end marker.
  std::string ShortString() {
    uint8_t n = Byte();
    return Windows1252ToUtf8(Bytes(n));
  }

  // The four bytes are read as a signed 32-bit number, so a length field of 0x80000000 or more is
  // rejected here. Whether that many bytes really follow is checked later by Bytes.
  size_t Length() {
    auto n = static_cast<int32_t>(Unsigned(4));
    if (n < 0)
      Fail("negative length");
    return size_t(n);
  }

  // Components and nested values both raise the depth, so deep input fails with an error before
  // recursion can exhaust the stack.
  void CheckDepth(int depth) const {
    if (depth >= MaxFormDepth)
      Fail("nested more deeply than " + std::to_string(MaxFormDepth) + " levels");
  }

  // Peeks at the first byte without consuming it. Only a high nibble of 0xF marks a flags prefix;
  // any other byte is already the length of the class name. A prefix of 0xF2 sets ffChildPos, so
  // an integer position value is read next.
  Component ParseComponent(int depth) {
    CheckDepth(depth);
    Component c;
    // A 1-based byte offset. For the root it is 5, the byte just after "TPF0".
    c.Column = int(Pos_) + 1;
    Need(1);
    auto prefix = static_cast<uint8_t>(Data_[Pos_]);
    if ((prefix & 0xF0) == 0xF0) {
      ++Pos_;
      uint8_t flags = prefix & 0x0F;
      // When both bits are set, inline wins over inherited. With neither bit set, Kind keeps the
      // default from Component.
      if (flags & ffInline)
        c.Kind = ObjectKind::Inline;
      else if (flags & ffInherited)
        c.Kind = ObjectKind::Inherited;
      if (flags & ffChildPos) {
        Value position = ParseValue(depth + 1);
        if (position.Kind != ValueKind::Integer)
          Fail("the child position is not an integer");
        c.ChildPosition = position.Integer;
      }
    }
    c.ClassName = ShortString();
    if (c.ClassName.empty())
      Fail("empty class name");
    c.Name = ShortString();
    // The property list ends at a zero byte. Since a property name starts with its length byte, an
    // empty property name cannot be written in this form.
    for (;;) {
      Need(1);
      if (Data_[Pos_] == 0) {
        ++Pos_;
        break;
      }
      c.Properties.push_back(ParseProperty(depth));
    }
    // The child list also ends at a zero byte. Any other byte starts a child: either its flags
    // prefix or the length of its class name. An empty class name is rejected anyway, so the zero
    // cannot be confused with a child.
    for (;;) {
      Need(1);
      if (Data_[Pos_] == 0) {
        ++Pos_;
        break;
      }
      c.Children.push_back(ParseComponent(depth + 1));
    }
    return c;
  }

  Property ParseProperty(int depth) {
    Property p;
    p.Column = int(Pos_) + 1;
    p.Name = ShortString();
    p.Val = ParseValue(depth + 1);
    return p;
  }

  // Decodes the 80-bit x87 extended format: a 64-bit mantissa with an explicit integer bit, a
  // 15-bit exponent with bias 16383, and the sign in the top bit of byte 9. With exponent 16383
  // and mantissa 0x8000000000000000, ldexp gives 2^63 * 2^-63 = 1.0. With an all-ones exponent,
  // shifting out the integer bit shows whether any fraction bits are set: if so the result is NaN,
  // otherwise infinity.
  static double Extended(const uint8_t *b) {
    uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i)
      mantissa |= uint64_t(b[i]) << (8 * i);
    int exponent = (b[8] | (b[9] << 8)) & 0x7FFF;
    bool negative = b[9] & 0x80;
    double v;
    if (exponent == 0x7FFF)
      v = mantissa << 1 ? std::nan("") : HUGE_VAL;
    else if (exponent == 0 && mantissa == 0)
      v = 0;
    else
      v = std::ldexp(double(mantissa), exponent - 16383 - 63);
    return negative ? -v : v;
  }

  // The type byte is consumed first. The integer cases sign-extend through the cast to the stored
  // width, then widen to int64.
  Value ParseValue(int depth) {
    CheckDepth(depth);
    uint8_t type = Byte();
    Value v;
    switch (type) {
    case vaInt8:
      return Value::MakeInteger(static_cast<int8_t>(Unsigned(1)));
    case vaInt16:
      return Value::MakeInteger(static_cast<int16_t>(Unsigned(2)));
    case vaInt32:
      return Value::MakeInteger(static_cast<int32_t>(Unsigned(4)));
    case vaInt64:
      return Value::MakeInteger(static_cast<int64_t>(Unsigned(8)));
    case vaExtended: {
      std::string_view b = Bytes(10);
      v.Kind = ValueKind::Float;
      v.Number = Extended(reinterpret_cast<const uint8_t *>(b.data()));
      return v;
    }
    // The float's bit pattern is copied with memcpy. The suffix 's' records the source width, so
    // Describe can show it.
    case vaSingle: {
      auto bits = static_cast<uint32_t>(Unsigned(4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      v.Kind = ValueKind::Float;
      v.Number = f;
      v.Suffix = 's';
      return v;
    }
    case vaDouble:
    // A date is stored as a double, so it shares the double decoding and differs only by its 'd'
    // suffix.
    case vaDate: {
      uint64_t bits = Unsigned(8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      v.Kind = ValueKind::Float;
      v.Number = d;
      v.Suffix = type == vaDate ? 'd' : 0;
      return v;
    }
    // Currency is a signed 64-bit count of ten-thousandths. 12345 becomes 1.2345 and Describe
    // shows it as "1.2345c".
    case vaCurrency: {
      auto units = static_cast<int64_t>(Unsigned(8));
      v.Kind = ValueKind::Float;
      v.Number = double(units) / 10000.0;
      v.Suffix = 'c';
      return v;
    }
    case vaString:
      return Value::MakeString(ShortString());
    // A long string: a four-byte length, then Windows-1252 bytes converted to UTF-8.
    case vaLString: {
      size_t n = Length();
      return Value::MakeString(Windows1252ToUtf8(Bytes(n)));
    }
    // Decoding is used only to check the bytes and find the widest character. The raw bytes are
    // stored unchanged. Wide is set when any code point is above 0xFF.
    case vaUTF8String: {
      size_t n = Length();
      std::string_view raw = Bytes(n);
      std::u32string codes;
      if (!utf8::Decode(raw, codes))
        Fail("a UTF-8 string is not well-formed");
      v = Value::MakeString(std::string(raw));
      for (char32_t c : codes)
        v.Wide = v.Wide || c > 0xFF;
      return v;
    }
    // Holds n UTF-16 code units of two bytes each. The length is checked against the remaining
    // bytes before reserve, so a huge n fails without allocating. Wide ends up true whatever the
    // encoder reported.
    case vaWString: {
      size_t n = Length();
      if (n > (Data_.size() - Pos_) / 2)
        Fail("the data ends too early");
      std::u32string codes;
      codes.reserve(n);
      for (size_t i = 0; i < n; ++i)
        codes.push_back(char32_t(Unsigned(2)));
      v.Kind = ValueKind::String;
      v.Text = utf8::EncodeJoiningSurrogates(codes, v.Wide);
      v.Wide = true;
      return v;
    }
    case vaIdent:
      return Value::MakeIdentifier(ShortString());
    // Booleans become the identifiers False and True, so Value::AsBool handles binary and text
    // input the same way.
    case vaFalse:
      return Value::MakeIdentifier("False");
    case vaTrue:
      return Value::MakeIdentifier("True");
    case vaNil:
      v.Kind = ValueKind::Nil;
      return v;
    case vaBinary: {
      size_t n = Length();
      std::string_view b = Bytes(n);
      v.Kind = ValueKind::Binary;
      v.Bytes.assign(b.begin(), b.end());
      return v;
    }
    // Elements are short strings up to the first empty one. That empty one is a single zero length
    // byte.
    case vaSet: {
      v.Kind = ValueKind::Set;
      for (;;) {
        std::string element = ShortString();
        if (element.empty())
          return v;
        v.Elements.push_back(std::move(element));
      }
    }
    case vaList: {
      v.Kind = ValueKind::List;
      // Each pass peeks at the next byte. Only vaNull is consumed here; any other byte is left for
      // the nested ParseValue to read as that item's type.
      for (;;) {
        Need(1);
        if (Data_[Pos_] == vaNull) {
          ++Pos_;
          return v;
        }
        v.Items.push_back(ParseValue(depth + 1));
      }
    }
    // Each item may start with an index of 8, 16 or 32 bits. Stepping back one byte lets
    // ParseValue read that type byte again. Then comes vaList and properties up to vaNull. The
    // collection itself also ends at vaNull.
    case vaCollection: {
      v.Kind = ValueKind::Collection;
      for (;;) {
        uint8_t next = Byte();
        if (next == vaNull)
          return v;
        CollectionItem item;
        if (next == vaInt8 || next == vaInt16 || next == vaInt32) {
          --Pos_;
          item.Index = ParseValue(depth + 1).Integer;
          next = Byte();
        }
        if (next != vaList)
          Fail("a collection item does not start with a list");
        for (;;) {
          Need(1);
          if (Data_[Pos_] == vaNull) {
            ++Pos_;
            break;
          }
          item.Properties.push_back(ParseProperty(depth + 1));
        }
        v.Entries.push_back(std::move(item));
      }
    }
    // Stepping back makes the reported byte offset point at the bad type byte rather than the byte
    // after it.
    default:
      --Pos_;
      Fail("unknown value type " + std::to_string(type));
    }
  }
};

} // namespace

// substr on data shorter than four bytes gives a shorter view, so such input also fails the
// comparison. That error is reported at column 1, which Location prints as byte 0.
Component ReadFormBinary(std::string_view data, const std::string &fileName) {
  if (data.substr(0, 4) != "TPF0")
    throw FormError(fileName, 0, 1, "the binary form does not start with TPF0");
  BinaryParser parser(data, fileName);
  return parser.ParseRoot();
}

} // namespace vcl
