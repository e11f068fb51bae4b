#include "Format.h"

#include "Msi/Msi.h"
#include "Util.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace msi {

std::optional<std::string> Resolver::Environment(const std::string &name) {
  if (const char *v = std::getenv(name.c_str()))
    return std::string(v);
  return std::nullopt;
}
std::string Resolver::FilePath(const std::string &, bool) {
  return {};
}
std::string Resolver::ComponentFolder(const std::string &) {
  return {};
}
// Component and feature queries answer INSTALLSTATE_UNKNOWN by default, which conditions then
// compare as an integer.
int Resolver::ComponentAction(const std::string &) {
  return INSTALLSTATE_UNKNOWN;
}
int Resolver::ComponentInstalled(const std::string &) {
  return INSTALLSTATE_UNKNOWN;
}
int Resolver::FeatureAction(const std::string &) {
  return INSTALLSTATE_UNKNOWN;
}
int Resolver::FeatureInstalled(const std::string &) {
  return INSTALLSTATE_UNKNOWN;
}

// ---- formatted text -----------------------------------------------------------

namespace {

// Expands one formatted string. pos is passed through Segment and Reference as a shared cursor
// into text_, and a nested reference gets its own Formatter over the inner text.
class Formatter {
public:
  Formatter(std::string_view text, Resolver &resolver, const Record *record)
      : text_(text), resolver_(resolver), record_(record) {}

  std::string Run() {
    size_t pos = 0;
    bool undefined = false;
    int refs = 0;
    return Segment(pos, false, undefined, refs);
  }

private:
  // Formats until the end (or the '}' closing a group when inGroup). Counts
  // the references met and notes whether one was undefined.
  std::string Segment(size_t &pos, bool inGroup, bool &undefined, int &refs) {
    std::string out;
    while (pos < text_.size()) {
      char c = text_[pos];
      if (c == '}' && inGroup)
        return out;
      if (c == '[') {
        out += Reference(pos, undefined, refs);
        continue;
      }
      // A group is judged by its references. With none it stays literal, braces included; with all
      // of them defined it becomes its expansion without braces; with any undefined it vanishes.
      // With X=1, "{[X] ok}" gives "1 ok"; with X unset it gives nothing; "{abc}" stays "{abc}".
      if (c == '{') {
        size_t close = MatchingBrace(pos);
        // An unmatched '{' is copied as an ordinary character.
        if (close == std::string_view::npos) {
          out += c;
          ++pos;
          continue;
        }
        size_t inner = pos + 1;
        bool innerUndefined = false;
        int innerRefs = 0;
        std::string formatted = Segment(inner, true, innerUndefined, innerRefs);
        if (innerRefs == 0)
          out += std::string(text_.substr(pos, close - pos + 1)); // no references: literal
        else if (!innerUndefined)
          out += formatted;
        // The inner reference count reaches the caller, but an undefined inner reference does not,
        // so an enclosing group is not dropped because of it.
        refs += innerRefs;
        pos = close + 1;
        continue;
      }
      out += c;
      ++pos;
    }
    return out;
  }

  // Finds the '}' that closes the brace at open, counting nested braces. Escapes of the form [\x]
  // are jumped over, so an escaped brace does not count.
  size_t MatchingBrace(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < text_.size(); ++i) {
      if (text_[i] == '[' && i + 3 < text_.size() && text_[i + 1] == '\\' && text_[i + 3] == ']') {
        i += 3; // skip an escape like [\}]
        continue;
      }
      if (text_[i] == '{')
        ++depth;
      else if (text_[i] == '}' && --depth == 0)
        return i;
    }
    return std::string_view::npos;
  }

  // Finds the ']' that closes the bracket at open, counting nested brackets so that a reference
  // built from an inner one is taken whole; escapes get no special treatment here.
  size_t MatchingBracket(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < text_.size(); ++i) {
      if (text_[i] == '[')
        ++depth;
      else if (text_[i] == ']' && --depth == 0)
        return i;
    }
    return std::string_view::npos;
  }

  // Expands the reference at pos and moves pos past it. Empty brackets and an unclosed bracket are
  // copied literally and do not count as references.
  std::string Reference(size_t &pos, bool &undefined, int &refs) {
    // [\x]: the character x.
    if (pos + 3 < text_.size() && text_[pos + 1] == '\\' && text_[pos + 3] == ']') {
      std::string r(1, text_[pos + 2]);
      pos += 4;
      return r;
    }
    size_t close = MatchingBracket(pos);
    if (close == std::string_view::npos) {
      std::string r(text_.substr(pos));
      pos = text_.size();
      return r;
    }
    std::string content(text_.substr(pos + 1, close - pos - 1));
    std::string raw(text_.substr(pos, close - pos + 1));
    pos = close + 1;
    if (content.empty())
      return raw;
    if (content.find('[') != std::string::npos) {
      // Nested reference: the inner text names the outer one.
      Formatter inner(content, resolver_, record_);
      content = inner.Run();
      // An inner expansion that comes out empty yields nothing, without counting a reference or
      // marking anything undefined.
      if (content.empty())
        return {};
    }
    ++refs;
    // [~] produces a single NUL character.
    if (content == "~")
      return std::string(1, '\0');
    std::optional<std::string> value;
    const char kind = content[0];
    const std::string name = content.substr(1);
    // An all-digit name is a record field number. Field 0 is allowed, but a missing record, a
    // field beyond Count or a null field leaves the value undefined.
    if (std::all_of(content.begin(), content.end(),
                    [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      size_t field = std::strtoul(content.c_str(), nullptr, 10);
      if (record_ && field <= record_->Count() && !record_->IsNull(field))
        value = record_->String(field);
    } else if (kind == '%') {
      value = resolver_.Environment(name);
    } else if (kind == '#' || kind == '!') {
      std::string p = resolver_.FilePath(name, kind == '!');
      if (!p.empty())
        value = p;
    } else if (kind == '$') {
      std::string p = resolver_.ComponentFolder(name);
      if (!p.empty())
        value = p;
    } else {
      // Anything else is a property name taken whole, including a first character that matched
      // none of the prefixes above.
      value = resolver_.Property(content);
    }
    // An empty value counts as undefined, the same as a missing one, and that is what makes an
    // enclosing group vanish.
    if (!value || value->empty()) {
      undefined = true;
      return {};
    }
    return *value;
  }

  std::string_view text_;
  Resolver &resolver_;
  const Record *record_;
};

} // namespace

std::string FormatText(std::string_view text, Resolver &resolver, const Record *record) {
  // Text with no '[' or '{' is returned unchanged, without building a Formatter.
  if (text.find_first_of("[{") == std::string_view::npos)
    return std::string(text);
  return Formatter(text, resolver, record).Run();
}

std::string FormatRecord(const Record &record, Resolver &resolver) {
  // Field 0 is the template. When it is null, the fields are listed as "1: a 2: b ", with a
  // trailing space.
  if (!record.IsNull(0))
    return FormatText(record.String(0), resolver, &record);
  std::string out;
  for (size_t i = 1; i <= record.Count(); ++i)
    out += std::to_string(i) + ": " + record.String(i) + " ";
  return out;
}

// ---- conditions -----------------------------------------------------------------

namespace {

struct ConditionError {};

// A condition operand. text is always kept, and isInteger marks that the operand can also be
// compared as a number.
struct Value {
  bool isInteger = false;
  long long integer = 0;
  std::string text;
};

// Text counts as an integer when its trimmed form is non-empty and parses, so " 5 " becomes 5
// while "" stays text.
Value FromText(std::string text) {
  Value v;
  if (auto n = ParseInteger(Trim(text)); n && !Trim(text).empty()) {
    v.isInteger = true;
    v.integer = *n;
  }
  v.text = std::move(text);
  return v;
}

Value FromInteger(long long n) {
  Value v;
  v.isInteger = true;
  v.integer = n;
  v.text = std::to_string(n);
  return v;
}

// Parses and evaluates in one pass with pos_ as the cursor. Any syntax problem throws
// ConditionError, which EvaluateCondition catches.
class ConditionParser {
public:
  ConditionParser(std::string_view text, Resolver &resolver) : text_(text), resolver_(resolver) {}

  bool Evaluate() {
    bool r = Imp();
    SkipBlanks();
    // Trailing text that no rule consumed makes the whole condition an error.
    if (pos_ != text_.size())
      throw ConditionError{};
    return r;
  }

private:
  void SkipBlanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
  }

  static bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  }

  // Accepts a keyword (NOT, AND, ...) as a whole word, without regard to case.
  bool Word(const char *word) {
    SkipBlanks();
    size_t n = std::strlen(word);
    if (pos_ + n > text_.size() || !IEquals(text_.substr(pos_, n), word))
      return false;
    // A keyword followed by a name character is part of a longer name, so ORDER is not read as OR.
    if (pos_ + n < text_.size() && IsNameChar(text_[pos_ + n]))
      return false;
    pos_ += n;
    return true;
  }

  // Precedence runs from loosest to tightest: IMP, EQV, XOR, OR, AND, NOT, then comparisons. Each
  // level folds its operands left to right and evaluates both sides, without short-circuiting.
  bool Imp() {
    bool a = Eqv();
    while (Word("IMP")) {
      bool b = Eqv();
      a = !a || b;
    }
    return a;
  }
  bool Eqv() {
    bool a = Xor();
    while (Word("EQV")) {
      bool b = Xor();
      a = a == b;
    }
    return a;
  }
  bool Xor() {
    bool a = Or();
    while (Word("XOR")) {
      bool b = Or();
      a = a != b;
    }
    return a;
  }
  bool Or() {
    bool a = And();
    while (Word("OR")) {
      bool b = And();
      a = a || b;
    }
    return a;
  }
  bool And() {
    bool a = Not();
    while (Word("AND")) {
      bool b = Not();
      a = a && b;
    }
    return a;
  }
  bool Not() {
    if (Word("NOT"))
      return !Not();
    return Comparison();
  }

  bool Comparison() {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      bool r = Imp();
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ')')
        throw ConditionError{};
      ++pos_;
      return r;
    }
    Value left = Term();
    SkipBlanks();
    bool caseless = false;
    size_t save = pos_;
    if (pos_ < text_.size() && text_[pos_] == '~') {
      caseless = true;
      ++pos_;
    }
    std::string op = Operator();
    // With no operator the term stands alone: an integer is true when non-zero and text when
    // non-empty, so an unset property is false. A '~' with no operator after it is an error.
    if (op.empty()) {
      if (caseless)
        throw ConditionError{};
      pos_ = save;
      return left.isInteger ? left.integer != 0 : !left.text.empty();
    }
    Value right = Term();
    return Compare(left, op, right, caseless);
  }

  std::string Operator() {
    // Two-character operators are tried before one-character ones, so "<=" is not read as "<"
    // followed by "=".
    static const char *ops[] = {"><", "<>", "<=", ">=", "<<", ">>", "=", "<", ">"};
    for (const char *op : ops) {
      size_t n = std::strlen(op);
      if (text_.substr(pos_, n) == op) {
        pos_ += n;
        return op;
      }
    }
    return {};
  }

  Value Term() {
    SkipBlanks();
    if (pos_ >= text_.size())
      throw ConditionError{};
    char c = text_[pos_];
    // A quoted string runs to the next quote, with no escapes, and is always text, never an
    // integer, even when it holds only digits.
    if (c == '"') {
      size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos)
        throw ConditionError{};
      Value v;
      v.text = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return v;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      size_t start = pos_++;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
        ++pos_;
      // A number followed directly by a name character, as in 12ab, is rejected rather than split.
      if (pos_ < text_.size() && IsNameChar(text_[pos_]))
        throw ConditionError{};
      return FromInteger(*ParseInteger(text_.substr(start, pos_ - start)));
    }
    // Prefixes: % is an environment variable, $ a component's action state, ? a component's
    // installed state, & a feature's action state, and ! a feature's installed state.
    if (c == '%' || c == '$' || c == '?' || c == '&' || c == '!') {
      ++pos_;
      std::string name = Name();
      switch (c) {
      case '%': {
        auto v = resolver_.Environment(name);
        return FromText(v.value_or(""));
      }
      case '$':
        return FromInteger(resolver_.ComponentAction(name));
      case '?':
        return FromInteger(resolver_.ComponentInstalled(name));
      case '&':
        return FromInteger(resolver_.FeatureAction(name));
      default:
        return FromInteger(resolver_.FeatureInstalled(name));
      }
    }
    std::string name = Name();
    // A bare keyword where an operand is expected is an error.
    for (const char *kw : {"NOT", "AND", "OR", "XOR", "EQV", "IMP"})
      if (IEquals(name, kw))
        throw ConditionError{};
    // An undefined property reads as empty text.
    auto v = resolver_.Property(name);
    return FromText(v.value_or(""));
  }

  std::string Name() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_]))
      ++pos_;
    if (pos_ == start)
      throw ConditionError{};
    return std::string(text_.substr(start, pos_ - start));
  }

  // Two integers compare numerically, and '~' has no effect on them.
  static bool Compare(const Value &a, const std::string &op, const Value &b, bool caseless) {
    if (a.isInteger && b.isInteger) {
      long long x = a.integer, y = b.integer;
      if (op == "=")
        return x == y;
      if (op == "<>")
        return x != y;
      if (op == "<")
        return x < y;
      if (op == ">")
        return x > y;
      if (op == "<=")
        return x <= y;
      if (op == ">=")
        return x >= y;
      // With integers, >< tests a bitwise AND, << compares the high 16 bits with the right side,
      // and >> the low 16 bits. For 0x00050003, both << 5 and >> 3 hold.
      if (op == "><")
        return (x & y) != 0;
      if (op == "<<")
        return ((x >> 16) & 0xFFFF) == y;
      return (x & 0xFFFF) == y; // >>
    }
    if (a.isInteger != b.isInteger && !a.text.empty() && !b.text.empty() && op != "><" && op != "<<" &&
        op != ">>") {
      // An integer against a text: only inequality holds.
      return op == "<>";
    }
    // Text comparison is byte-wise and lexicographic; '~' lowers both sides first.
    std::string x = caseless ? Lower(a.text) : a.text;
    std::string y = caseless ? Lower(b.text) : b.text;
    if (a.isInteger != b.isInteger && (x.empty() || y.empty()) && op != "=" && op != "<>")
      return false; // an undefined value is not ordered against a number
    if (op == "=")
      return x == y;
    if (op == "<>")
      return x != y;
    if (op == "<")
      return x < y;
    if (op == ">")
      return x > y;
    if (op == "<=")
      return x <= y;
    if (op == ">=")
      return x >= y;
    // For text, >< tests whether the left side contains the right, << whether it starts with it,
    // and >> whether it ends with it.
    if (op == "><")
      return x.find(y) != std::string::npos;
    if (op == "<<")
      return x.compare(0, y.size(), y) == 0 && x.size() >= y.size();
    return x.size() >= y.size() && x.compare(x.size() - y.size(), y.size(), y) == 0; // >>
  }

  std::string_view text_;
  Resolver &resolver_;
  size_t pos_ = 0;
};

} // namespace

ConditionResult EvaluateCondition(std::string_view condition, Resolver &resolver) {
  // A blank condition yields None, which is distinct from True, so callers can tell an absent
  // condition from one that holds.
  if (Trim(condition).empty())
    return ConditionResult::None;
  try {
    return ConditionParser(condition, resolver).Evaluate() ? ConditionResult::True : ConditionResult::False;
  } catch (const ConditionError &) {
    return ConditionResult::Error;
  }
}

} // namespace msi
