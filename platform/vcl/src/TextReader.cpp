// The text form of a definition:
//
//   object Name: TClass [position]      (or inherited / inline)
//     Property = value
//     Dotted.Property = value
//     object Child: TChild ... end
//   end
//
// Values: integers (12, -3, $FF), floats (1.5, 2.5e3, with a suffix s, c or
// d), strings ('it''s' #13#10 'more', pieces joined by +), identifiers,
// sets [a, b], lists ( ... ), collections < item ... end >, binary { hex }.
#include "Utf8.h"
#include "Vcl/FormReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace vcl {

namespace {

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (IsDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

// Recursive-descent parser that builds the Component tree in one pass and throws FormError at the
// first problem, with no recovery. Pos_, Line_ and LineStart_ form the cursor and move together
// through Advance. Text_ and File_ refer to the caller's data, so a parser must not outlive the
// text or the name it was given.
class TextParser {
public:
  TextParser(std::string_view text, const std::string &file) : Text_(text), File_(file) {
    if (Text_.substr(0, 3) == "\xEF\xBB\xBF")
      Pos_ = 3;
  }

  // Exactly one top-level object is allowed; anything other than blanks and comments after its
  // 'end' is an error.
  Component ParseRoot() {
    SkipBlanks();
    if (AtEnd())
      Fail("the definition is empty");
    Component root = ParseObject(0);
    SkipBlanks();
    if (!AtEnd())
      Fail("unexpected text after the final 'end'");
    return root;
  }

private:
  std::string_view Text_;
  // Used only to label error messages.
  const std::string &File_;
  size_t Pos_ = 0;
  int Line_ = 1;
  // Offset of the first byte of the current line; Column derives a 1-based column from it.
  size_t LineStart_ = 0;

  int Column() const { return int(Pos_ - LineStart_) + 1; }
  bool AtEnd() const { return Pos_ >= Text_.size(); }
  // Returns '\0' past the end, so callers that must tell an embedded NUL byte from the end also
  // test AtEnd, as Expect and ParseStringRun do.
  char Peek(size_t ahead = 0) const { return Pos_ + ahead < Text_.size() ? Text_[Pos_ + ahead] : '\0'; }

  [[noreturn]] void Fail(const std::string &message) const {
    throw FormError(File_, Line_, Column(), message);
  }
  [[noreturn]] void FailAt(int line, int column, const std::string &message) const {
    throw FormError(File_, line, column, message);
  }

  // Must not be called at the end. Only '\n' starts a new line, so "\r\n" counts as one line.
  void Advance() {
    if (Text_[Pos_] == '\n') {
      ++Line_;
      LineStart_ = Pos_ + 1;
    }
    ++Pos_;
  }

  // Blanks, line ends and // comments between tokens.
  void SkipBlanks() {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        Advance();
      } else if (c == '/' && Peek(1) == '/') {
        while (!AtEnd() && Peek() != '\n')
          Advance();
      } else {
        break;
      }
    }
  }

  // Printable ASCII is shown quoted and other bytes in hex, so a tab reads "byte 0x09"; '\0' means
  // the end of the file only when the cursor is really there.
  std::string Describe(char c) const {
    if (c == '\0' && AtEnd())
      return "the end of the file";
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "byte 0x%02X", static_cast<unsigned char>(c));
      return buf;
    }
    return std::string("'") + c + "'";
  }

  void Expect(char c, const std::string &what) {
    SkipBlanks();
    if (Peek() != c || AtEnd())
      Fail(std::string("expected ") + what + ", found " + Describe(Peek()));
    Advance();
  }

  // Dotted names join segments only when a name start follows the dot, so Font.Name is one name
  // while a.1 stops before the dot.
  std::string ReadIdent(bool dotted) {
    std::string s;
    if (!IsIdentStart(Peek()))
      Fail("expected a name, found " + Describe(Peek()));
    for (;;) {
      while (!AtEnd() && (IsIdentStart(Peek()) || IsDigit(Peek()))) {
        s += Peek();
        Advance();
      }
      if (dotted && Peek() == '.' && IsIdentStart(Peek(1))) {
        s += '.';
        Advance();
        continue;
      }
      return s;
    }
  }

  // Matches case-insensitively and does not consume. The next character must not continue a name
  // or be a dot, so "endless" and "end.x" are not the keyword end.
  bool PeekKeyword(std::string_view word) const {
    if (Text_.size() - Pos_ < word.size())
      return false;
    if (!EqualsIgnoreCase(Text_.substr(Pos_, word.size()), word))
      return false;
    char after = Pos_ + word.size() < Text_.size() ? Text_[Pos_ + word.size()] : '\0';
    return !(IsIdentStart(after) || IsDigit(after) || after == '.');
  }

  // Objects and values share one depth count: a property value is one level below its object, and
  // each nested list or collection adds another level.
  void CheckDepth(int depth) const {
    if (depth >= MaxFormDepth)
      Fail("nested more deeply than " + std::to_string(MaxFormDepth) + " levels");
  }

  Component ParseObject(int depth) {
    CheckDepth(depth);
    SkipBlanks();
    Component c;
    c.Line = Line_;
    c.Column = Column();
    if (PeekKeyword("object"))
      c.Kind = ObjectKind::Object;
    else if (PeekKeyword("inherited"))
      c.Kind = ObjectKind::Inherited;
    else if (PeekKeyword("inline"))
      c.Kind = ObjectKind::Inline;
    else
      Fail("expected 'object', 'inherited' or 'inline'");
    // Consumes the keyword just matched by PeekKeyword.
    ReadIdent(false);
    SkipBlanks();
    // Accepts "Name: TClass" or a bare "TClass"; without a colon the single name becomes ClassName
    // and Name stays empty.
    std::string first = ReadIdent(false);
    SkipBlanks();
    if (Peek() == ':') {
      Advance();
      SkipBlanks();
      c.Name = std::move(first);
      c.ClassName = ReadIdent(false);
    } else {
      c.ClassName = std::move(first);
    }
    c.ChildPosition = ParseBracketIndex("expected an integer position");
    for (;;) {
      SkipBlanks();
      // The error points at the object's start, which is more useful than the end of the file.
      if (AtEnd())
        FailAt(c.Line, c.Column, "object '" + (c.Name.empty() ? c.ClassName : c.Name) + "' has no 'end'");
      if (PeekKeyword("end")) {
        // Skipping three bytes directly is sound because PeekKeyword has just matched them and
        // they contain no line end.
        Pos_ += 3;
        return c;
      }
      // Child objects and properties may alternate freely, but they are kept in separate lists, so
      // their relative order is not recorded.
      if (PeekKeyword("object") || PeekKeyword("inherited") || PeekKeyword("inline")) {
        c.Children.push_back(ParseObject(depth + 1));
        continue;
      }
      // Anything else must be a property; ParseProperty fails through ReadIdent when no name
      // starts here.
      c.Properties.push_back(ParseProperty(depth));
    }
  }

  Property ParseProperty(int depth) {
    Property p;
    p.Line = Line_;
    p.Column = Column();
    p.Name = ReadIdent(true);
    Expect('=', "'=' after the property name '" + p.Name + "'");
    // The value sits one level below the object, so deep nesting inside values counts against the
    // same limit.
    p.Val = ParseValue(depth + 1);
    return p;
  }

  // The first character picks the value's kind: a sign or '$' always leads to ParseNumber, so '-x'
  // fails there with a number error.
  Value ParseValue(int depth) {
    CheckDepth(depth);
    SkipBlanks();
    char c = Peek();
    if (AtEnd())
      Fail("expected a value, found the end of the file");
    if (c == '\'' || c == '#')
      return ParseStringExpression();
    if (IsDigit(c) || c == '-' || c == '+' || c == '$')
      return ParseNumber();
    if (IsIdentStart(c))
      return Value::MakeIdentifier(ReadIdent(true));
    if (c == '[')
      return ParseSet();
    if (c == '(')
      return ParseList(depth);
    if (c == '<')
      return ParseCollection(depth);
    if (c == '{')
      return ParseBinary();
    Fail("expected a value, found " + Describe(c));
  }

  // An optional "[n]" after blanks: an object's position or an item's index.
  std::optional<int64_t> ParseBracketIndex(const char *notInteger) {
    SkipBlanks();
    if (Peek() != '[')
      return std::nullopt;
    Advance();
    SkipBlanks();
    Value index = ParseNumber();
    if (index.Kind != ValueKind::Integer)
      Fail(notInteger);
    Expect(']', "']'");
    return index.Integer;
  }

  // The sign must be directly followed by the digits or '$'. The line and column are kept so range
  // errors point at the number's start.
  Value ParseNumber() {
    int line = Line_, column = Column();
    bool negative = false;
    if (Peek() == '-' || Peek() == '+') {
      negative = Peek() == '-';
      Advance();
    }
    if (Peek() == '$') {
      Advance();
      if (!IsHex(Peek()))
        Fail("expected hexadecimal digits after '$'");
      uint64_t v = 0;
      while (IsHex(Peek())) {
        // Any value above max >> 4 would lose bits in the next shift, so 16 hex digits fit and a
        // 17th significant digit fails.
        if (v > (std::numeric_limits<uint64_t>::max() >> 4))
          FailAt(line, column, "integer out of range");
        v = (v << 4) | uint64_t(HexValue(Peek()));
        Advance();
      }
      // $FFFFFFFFFFFFFFFF is -1, as a 64-bit pattern.
      int64_t s = static_cast<int64_t>(v);
      // Negation is done in unsigned arithmetic so that -$8000000000000000 wraps to INT64_MIN
      // instead of overflowing a signed value.
      return Value::MakeInteger(negative ? int64_t(0 - uint64_t(s)) : s);
    }
    if (!IsDigit(Peek()))
      Fail("expected a number, found " + Describe(Peek()));
    size_t start = Pos_;
    bool isFloat = false;
    while (IsDigit(Peek()))
      Advance();
    // A dot counts only when a digit follows it, so in "1." the dot is left unread.
    if (Peek() == '.' && IsDigit(Peek(1))) {
      isFloat = true;
      Advance();
      while (IsDigit(Peek()))
        Advance();
    }
    // An exponent counts only when digits follow, possibly after a sign. In "2e" the 'e' is not
    // consumed and is then rejected as a letter after the number.
    if ((Peek() == 'e' || Peek() == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '-' || Peek(1) == '+') && IsDigit(Peek(2))))) {
      isFloat = true;
      Advance();
      if (Peek() == '-' || Peek() == '+')
        Advance();
      while (IsDigit(Peek()))
        Advance();
    }
    std::string digits(Text_.substr(start, Pos_ - start));
    Value v;
    if (isFloat) {
      v.Kind = ValueKind::Float;
      v.Number = std::strtod(digits.c_str(), nullptr);
      if (negative)
        v.Number = -v.Number;
    } else {
      errno = 0;
      unsigned long long u = std::strtoull(digits.c_str(), nullptr, 10);
      // The extra unit allowed for negatives admits -9223372036854775808 while its positive form
      // fails.
      uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
      if (errno == ERANGE || u > limit)
        FailAt(line, column, "integer out of range");
      v.Kind = ValueKind::Integer;
      v.Integer = negative ? int64_t(0 - uint64_t(u)) : int64_t(u);
    }
    char s = Peek();
    // A single s, c or d not followed by a name character marks a float: "12c" becomes 12.0 with
    // Suffix 'c', and OR-ing 0x20 lowercases 'S' to 's'. "12px" or "1.5sx" fail as a letter after
    // a number.
    if ((s == 's' || s == 'S' || s == 'c' || s == 'C' || s == 'd' || s == 'D') && !IsIdentStart(Peek(1)) &&
        !IsDigit(Peek(1))) {
      if (v.Kind == ValueKind::Integer) {
        v.Kind = ValueKind::Float;
        v.Number = double(v.Integer);
      }
      v.Suffix = char(s | 0x20);
      Advance();
    } else if (IsIdentStart(s)) {
      Fail("unexpected " + Describe(s) + " after a number");
    }
    return v;
  }

  // One run of quoted pieces and #nnn codes with nothing between them.
  void ParseStringRun(std::u32string &out) {
    bool any = false;
    for (;;) {
      char c = Peek();
      if (c == '\'' && !AtEnd()) {
        int line = Line_, column = Column();
        Advance();
        std::string raw;
        for (;;) {
          if (AtEnd() || Peek() == '\n' || Peek() == '\r')
            FailAt(line, column, "unterminated string");
          if (Peek() == '\'') {
            if (Peek(1) == '\'') {
              raw += '\'';
              Advance();
              Advance();
              continue;
            }
            Advance();
            break;
          }
          raw += Peek();
          Advance();
        }
        AppendBytes(raw, out);
        any = true;
      } else if (c == '#' && !AtEnd()) {
        int line = Line_, column = Column();
        Advance();
        uint64_t code = 0;
        bool digits = false;
        if (Peek() == '$') {
          Advance();
          while (IsHex(Peek())) {
            // The code is checked after each digit, so a long run of digits fails as out of range
            // before the total can overflow.
            code = code * 16 + uint64_t(HexValue(Peek()));
            if (code > 0x10FFFF)
              FailAt(line, column, "character code out of range");
            digits = true;
            Advance();
          }
        } else {
          while (IsDigit(Peek())) {
            code = code * 10 + uint64_t(Peek() - '0');
            if (code > 0x10FFFF)
              FailAt(line, column, "character code out of range");
            digits = true;
            Advance();
          }
        }
        if (!digits)
          FailAt(line, column, "expected a character code after '#'");
        // Code points go in unchecked, so #$D800 survives here and is paired or replaced later by
        // EncodeJoiningSurrogates.
        out.push_back(char32_t(code));
        any = true;
      } else {
        break;
      }
    }
    if (!any)
      Fail("expected a string, found " + Describe(Peek()));
  }

  // Each quoted piece is read as UTF-8 when it is well formed and otherwise as Windows-1252 as a
  // whole, so a lone byte 0xE9 becomes U+00E9. Pieces are judged separately.
  static void AppendBytes(const std::string &raw, std::u32string &out) {
    std::u32string decoded;
    if (utf8::Decode(raw, decoded)) {
      out += decoded;
    } else {
      std::string converted = Windows1252ToUtf8(raw);
      utf8::Decode(converted, decoded);
      out += decoded;
    }
  }

  // Runs may be joined by '+' with blanks and comments around it.
  Value ParseStringExpression() {
    std::u32string codes;
    ParseStringRun(codes);
    for (;;) {
      size_t savePos = Pos_;
      int saveLine = Line_;
      size_t saveStart = LineStart_;
      SkipBlanks();
      if (Peek() == '+' && !AtEnd()) {
        Advance();
        SkipBlanks();
        ParseStringRun(codes);
        continue;
      }
      // When no '+' follows, all three cursor fields are restored together, because the skipped
      // blanks may have crossed line ends.
      Pos_ = savePos;
      Line_ = saveLine;
      LineStart_ = saveStart;
      break;
    }
    Value v;
    v.Kind = ValueKind::String;
    // Wide is set by the encoder when any character lies above U+00FF.
    v.Text = utf8::EncodeJoiningSurrogates(codes, v.Wide);
    return v;
  }

  // Elements are kept as text; a numeric element is stored in decimal, so [$0A] keeps "10". "[]"
  // gives an empty set.
  Value ParseSet() {
    Value v;
    v.Kind = ValueKind::Set;
    Advance(); // [
    SkipBlanks();
    if (Peek() == ']') {
      Advance();
      return v;
    }
    for (;;) {
      SkipBlanks();
      if (IsIdentStart(Peek())) {
        v.Elements.push_back(ReadIdent(false));
      } else if (IsDigit(Peek()) || Peek() == '-') {
        v.Elements.push_back(std::to_string(ParseNumber().Integer));
      } else {
        Fail("expected a set element, found " + Describe(Peek()));
      }
      SkipBlanks();
      if (Peek() == ',') {
        Advance();
        continue;
      }
      Expect(']', "',' or ']' in a set");
      return v;
    }
  }

  // Items are separated only by blanks, with no commas, and each may itself be any value.
  Value ParseList(int depth) {
    int line = Line_, column = Column();
    Value v;
    v.Kind = ValueKind::List;
    Advance(); // (
    for (;;) {
      SkipBlanks();
      if (AtEnd())
        FailAt(line, column, "list has no closing ')'");
      if (Peek() == ')') {
        Advance();
        return v;
      }
      v.Items.push_back(ParseValue(depth + 1));
    }
  }

  // Each entry is 'item', an optional [n] index, then properties up to 'end'; Pos_ is moved past
  // the keyword only after PeekKeyword has matched it.
  Value ParseCollection(int depth) {
    int line = Line_, column = Column();
    Value v;
    v.Kind = ValueKind::Collection;
    Advance(); // <
    for (;;) {
      SkipBlanks();
      if (AtEnd())
        FailAt(line, column, "collection has no closing '>'");
      if (Peek() == '>') {
        Advance();
        return v;
      }
      if (!PeekKeyword("item"))
        Fail("expected 'item' or '>' in a collection, found " + Describe(Peek()));
      int itemLine = Line_, itemColumn = Column();
      Pos_ += 4;
      CollectionItem item;
      item.Index = ParseBracketIndex("expected an integer item index");
      for (;;) {
        SkipBlanks();
        if (AtEnd())
          FailAt(itemLine, itemColumn, "collection item has no 'end'");
        if (PeekKeyword("end")) {
          Pos_ += 3;
          break;
        }
        item.Properties.push_back(ParseProperty(depth + 1));
      }
      v.Entries.push_back(std::move(item));
    }
  }

  // Hex digits may be split by blanks, comments and line breaks and are paired high nibble first,
  // so {0A FF} gives 0x0A, 0xFF, while {ABC} fails at the closing brace.
  Value ParseBinary() {
    int line = Line_, column = Column();
    Value v;
    v.Kind = ValueKind::Binary;
    Advance(); // {
    int pending = -1;
    for (;;) {
      SkipBlanks();
      if (AtEnd())
        FailAt(line, column, "binary data has no closing '}'");
      char c = Peek();
      if (c == '}') {
        if (pending >= 0)
          Fail("binary data has an odd number of hexadecimal digits");
        Advance();
        return v;
      }
      if (!IsHex(c))
        Fail("expected hexadecimal digits in binary data, found " + Describe(c));
      if (pending < 0) {
        pending = HexValue(c);
      } else {
        v.Bytes.push_back(uint8_t(pending * 16 + HexValue(c)));
        pending = -1;
      }
      Advance();
    }
  }
};

} // namespace

Component ReadFormText(std::string_view text, const std::string &fileName) {
  TextParser parser(text, fileName);
  return parser.ParseRoot();
}

// The "TPF0" signature selects the binary reader. A UTF-16 byte order mark (FF FE little-endian,
// FE FF big-endian) is converted to UTF-8 first; any other data is parsed as bytes, and the parser
// skips a UTF-8 mark itself.
Component ReadForm(std::string_view data, const std::string &fileName) {
  if (data.substr(0, 4) == "TPF0")
    return ReadFormBinary(data, fileName);
  if (data.size() >= 2 &&
      ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'))) {
    bool little = data[0] == '\xFF';
    std::u32string codes;
    std::u16string units;
    // Units are read in pairs after the mark; a trailing odd byte is dropped, so FF FE 41 00 gives
    // 'A'.
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
      auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
      units.push_back(char16_t(little ? (a | (b << 8)) : ((a << 8) | b)));
    }
    // Units are copied one by one as code points, and EncodeJoiningSurrogates then merges
    // surrogate pairs into single characters.
    for (char16_t u : units)
      codes.push_back(u);
    bool wide = false;
    std::string text = utf8::EncodeJoiningSurrogates(codes, wide);
    return ReadFormText(text, fileName);
  }
  return ReadFormText(data, fileName);
}

Component ReadFormFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw FormError(path, 0, 0, "cannot open the file");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw FormError(path, 0, 0, "cannot read the file");
  return ReadForm(data, path);
}

} // namespace vcl
