/*
 * Evaluates script conditions, boolean comparison expressions, version comparisons and integer
 * arithmetic for a setup script. EvaluateCondition picks an existence, version, numeric or text
 * test by operator code, then combines the result with a negate flag. EvaluateExpression wraps its
 * text in parentheses and hands it to a small recursive-descent parser that returns TRUE, FALSE or
 * ERROR. VersionGreater splits dotted versions into four 32-bit parts. Arithmetic carries out one
 * of sixteen coded operations, some of which read or update the caller's random generator.
 */
#include "Setuphost/Conditions.h"

#include <limits>
#include <vector>

namespace setuphost {

bool EvaluateCondition(const TCondition &c, const TVariableContext &vars) {
  bool test = false;
  // Operator "5" only checks that the variable exists; neither its value nor the condition's value
  // is read.
  if (c.Operator == "5") {
    test = vars.Store().Exists(c.Variable);
  } else {
    // Both the variable's value and the comparison value go through Expand before any test, so
    // either may hold references.
    const std::string left = vars.Expand(vars.GetVariable(VariableName(c.Variable)));
    const std::string right = vars.Expand(c.Value);
    if (c.Operator == "6") {
      test = VersionGreater(left, right);
    } else {
      // When both sides parse as 32-bit integers, the numeric path wins. For "10" against "9",
      // operator "2" gives 10 > 9, true, where the byte comparison below would give false.
      auto l = ToInt32(left), r = ToInt32(right);
      if (l && r) {
        // On numbers only "2" orders; "0", "1", "3" and "4" all become equality, and any other
        // code is forced to false.
        test = c.Operator == "2" ? *l > *r : *l == *r;
        if (c.Operator != "0" && c.Operator != "1" && c.Operator != "2" && c.Operator != "3" &&
            c.Operator != "4")
          test = false;
      } else if (c.Operator == "0") {
        test = left == right;
      } else if (c.Operator == "1") {
        test = left.find(right) != std::string::npos;
      } else if (c.Operator == "2") {
        test = left > right; // std::string compares bytes as unsigned chars
      } else if (c.Operator == "3") {
        test = FindText(left, right) != std::string::npos;
      } else if (c.Operator == "4") {
        test = SameText(left, right);
      }
    }
  }
  // Comparing with the negate flag acts as exclusive or: a true Negate flips the result, so an
  // unknown operator with Negate set yields true.
  return test != IsTrue(c.Negate);
}

namespace {

class ExpressionParser {
public:
  explicit ExpressionParser(std::string_view text) : T_(text) {}

  // Parses "(" expression ")" and requires the end of the text after it.
  bool Run(bool &result) {
    // Run starts at Term, not Expression, so the whole text must be one parenthesised or quoted
    // term; EvaluateExpression adds the outer parentheses for that.
    if (!Term(result))
      return false;
    SkipBlanks();
    return P_ == T_.size();
  }

private:
  void SkipBlanks() {
    while (P_ < T_.size() && T_[P_] == ' ')
      ++P_;
  }

  // Terms joined by "and"/"or" fold strictly left to right with no precedence: "a" or "b" and "c"
  // evaluates as ("a" or "b") and "c". Every term is parsed and evaluated; none is skipped.
  bool Expression(bool &result) {
    if (!Term(result))
      return false;
    for (;;) {
      SkipBlanks();
      // A closing parenthesis is left for the enclosing Term to consume and check.
      if (P_ >= T_.size() || T_[P_] == ')')
        return true;
      size_t start = P_;
      // The connective ends at a blank, quote or parenthesis, so ("1"="1")and("2"="2") needs no
      // spaces.
      while (P_ < T_.size() && T_[P_] != ' ' && T_[P_] != '"' && T_[P_] != '(' && T_[P_] != ')')
        ++P_;
      std::string_view word = T_.substr(start, P_ - start);
      bool rhs = false;
      if (word != "and" && word != "or")
        return false;
      if (!Term(rhs))
        return false;
      result = word == "and" ? (result && rhs) : (result || rhs);
    }
  }

  bool Term(bool &result) {
    // Depth_ is decremented on every exit below, failures included, so it counts only the current
    // nesting.
    if (++Depth_ > 1000)
      return false; // nesting this deep is no real expression
    SkipBlanks();
    bool ok = false;
    if (P_ < T_.size() && T_[P_] == '(') {
      ++P_;
      ok = Expression(result);
      if (ok) {
        SkipBlanks();
        ok = P_ < T_.size() && T_[P_] == ')';
        if (ok)
          ++P_;
      }
    } else if (P_ < T_.size() && T_[P_] == '"') {
      ok = Comparison(result);
    }
    --Depth_;
    return ok;
  }

  bool Quoted(std::string &out) {
    if (P_ >= T_.size() || T_[P_] != '"')
      return false;
    ++P_;
    for (;;) {
      if (P_ >= T_.size())
        return false;
      if (T_[P_] == '"') {
        // A doubled quote inside a quoted text stands for one quote character: "a""b" reads as
        // a"b.
        if (P_ + 1 < T_.size() && T_[P_ + 1] == '"') {
          out += '"';
          P_ += 2;
          continue;
        }
        ++P_;
        return true;
      }
      out += T_[P_++];
    }
  }

  // Accepts an optional sign followed by at least one decimal digit; a lone "+" or an empty text
  // fails.
  static bool IsNumber(const std::string &s) {
    size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
      i = 1;
    if (i >= s.size())
      return false;
    for (; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9')
        return false;
    return true;
  }

  // Numeric comparison of two decimal texts of any length: -1, 0 or 1.
  static int CompareNumbers(const std::string &a, const std::string &b) {
    // Strips the sign and leading zeros but keeps at least one digit. The text is never empty here
    // because IsNumber has accepted it.
    auto split = [](const std::string &s, bool &neg) {
      size_t i = 0;
      neg = false;
      if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
      }
      while (i + 1 < s.size() && s[i] == '0')
        ++i;
      std::string digits = s.substr(i);
      // Zero has no sign, so "-0" and "+000" compare equal.
      if (digits == "0")
        neg = false;
      return digits;
    };
    bool na = false, nb = false;
    std::string da = split(a, na), db = split(b, nb);
    if (na != nb)
      return na ? -1 : 1;
    // Magnitudes compare by digit count first, then lexicographically. For "-007" against "-12":
    // "7" is shorter than "12", so mag is -1; both are negative, which flips it to 1, so -7 > -12.
    int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1)
              : da.compare(db) < 0   ? -1
              : da == db             ? 0
                                     : 1;
    return na ? -mag : mag;
  }

  bool Comparison(bool &result) {
    std::string left, right;
    if (!Quoted(left))
      return false;
    SkipBlanks();
    size_t start = P_;
    // The operator is the run of non-blank, non-quote characters between the two quoted texts; an
    // unknown or empty one makes the comparison fail.
    while (P_ < T_.size() && T_[P_] != ' ' && T_[P_] != '"')
      ++P_;
    std::string_view op = T_.substr(start, P_ - start);
    SkipBlanks();
    if (!Quoted(right))
      return false;
    int cmp;
    // Texts that are both signed decimal integers compare numerically at any length; otherwise
    // std::string compares bytes, so "9" > "10".
    if (IsNumber(left) && IsNumber(right))
      cmp = CompareNumbers(left, right);
    else
      cmp = left < right ? -1 : left == right ? 0 : 1;
    if (op == "=")
      result = cmp == 0;
    else if (op == "<>")
      result = cmp != 0;
    else if (op == "<")
      result = cmp < 0;
    else if (op == "<=")
      result = cmp <= 0;
    else if (op == ">")
      result = cmp > 0;
    else if (op == ">=")
      result = cmp >= 0;
    else
      return false;
    return true;
  }

  std::string_view T_;
  size_t P_ = 0;
  int Depth_ = 0;
};

} // namespace

std::string EvaluateExpression(std::string_view text) {
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped.push_back('(');
  wrapped.append(text);
  wrapped.push_back(')');
  ExpressionParser parser(wrapped);
  bool result = false;
  // Any parse failure, an unknown operator or text left after the last term gives "ERROR".
  if (!parser.Run(result))
    return "ERROR";
  return result ? "TRUE" : "FALSE";
}

namespace {
// Fills four parts, zero by default; a version with fewer than four dotted pieces leaves the rest
// at zero.
void VersionParts(std::string_view v, uint32_t parts[4]) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = v.find('.', pos);
    if (dot == std::string_view::npos || i == 3) {
      // text after a fourth "." is ignored
      pieces.push_back(v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
      break;
    }
    pieces.push_back(v.substr(pos, dot - pos));
    pos = dot + 1;
  }
  for (int i = 0; i < 4; ++i)
    parts[i] = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    std::string_view p = pieces[i];
    uint64_t value = 0;
    // Each piece must be decimal digits that fit in 32 bits. The limit is checked before each
    // digit is added, so the 64-bit value never overflows.
    bool ok = !p.empty();
    for (char c : p) {
      if (c < '0' || c > '9' || value > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
      value = value * 10 + uint64_t(c - '0');
    }
    if (ok && value > 0xFFFFFFFFull)
      ok = false;
    if (!ok) {
      if (last)
        value = 0;
      else
        throw ScriptError("'" + std::string(p) + "' is not a valid version number part");
    }
    parts[i] = uint32_t(value);
  }
}
} // namespace

bool VersionGreater(std::string_view a, std::string_view b) {
  uint32_t pa[4], pb[4];
  VersionParts(a, pa);
  VersionParts(b, pb);
  // The first differing part decides, so "1.10" is greater than "1.9"; equal versions give false.
  for (int i = 0; i < 4; ++i)
    if (pa[i] != pb[i])
      return pa[i] > pb[i];
  return false;
}

namespace {
int64_t Operand(std::string_view text, const char *what) {
  auto v = ToInt64(text);
  if (!v)
    throw ScriptError("'" + std::string(text.substr(0, 80)) + "' is not a valid integer value (" + what +
                      ")");
  return *v;
}
// Sums, differences, products and shifts are done in uint64_t so overflow wraps modulo 2^64; this
// reads the bits back as signed.
int64_t Wrap(uint64_t v) {
  return int64_t(v);
}
} // namespace

std::string Arithmetic(std::string_view codeText, std::string_view a, std::string_view b,
                       TRandomGenerator &gen) {
  const int64_t code = Operand(codeText, "operation code");
  if (code < 0 || code > 15)
    throw ScriptError("Mathematics operation code " + std::to_string(code) + " is not defined");
  // Code 11 turns the first byte of a into its value 0–255 and ignores b.
  if (code == 11) {
    if (a.empty())
      throw ScriptError("Mathematics: no character to convert");
    return std::to_string(unsigned(uint8_t(a[0])));
  }
  const int64_t A = Operand(a, "operand A");
  int64_t B = 0;
  // Operand B is parsed, and must be valid, only for codes below 10 and code 13; the other codes
  // ignore b.
  if (code < 10 || code == 13)
    B = Operand(b, "operand B");
  const uint64_t ua = uint64_t(A), ub = uint64_t(B);
  switch (code) {
  case 0:
    return std::to_string(Wrap(ua + ub));
  case 1:
    return std::to_string(Wrap(ua - ub));
  case 2:
    return std::to_string(Wrap(ua * ub));
  case 3:
  case 4:
    if (B == 0)
      throw ScriptError("Division by zero");
    // INT64_MIN / -1 overflows int64_t, so the wrapped quotient (INT64_MIN itself) and the
    // remainder 0 are returned directly.
    if (A == std::numeric_limits<int64_t>::min() && B == -1)
      return code == 3 ? std::to_string(A) : "0"; // wraps as two's complement
    return std::to_string(code == 3 ? A / B : A % B);
  case 5:
    return std::to_string(A & B);
  case 6:
    return std::to_string(A | B);
  case 7:
    return std::to_string(A ^ B);
  case 8: // the shift count is taken modulo 64, as the processor does
    return std::to_string(Wrap(ua << (ub & 63)));
  case 9:
    // Shifting the unsigned bits makes this a logical shift: -8 shifted by 1 gives
    // 9223372036854775804, not -4.
    return std::to_string(Wrap(ua >> (ub & 63)));
  case 10:
    return std::to_string(~A);
  case 12:
    return std::string(1, char(uint8_t(ua & 0xFF)));
  case 13:
    // Code 13 stores the low 32 bits of A and B as the generator's multiplier and increment and
    // returns A + B.
    gen.Multiplier = int32_t(uint32_t(ua));
    gen.Increment = int32_t(uint32_t(ub));
    return std::to_string(Wrap(ua + ub));
  case 14:
    gen.State = int32_t(uint32_t(ua));
    return std::to_string(A);
  case 15: {
    if (A == 0)
      throw ScriptError("Division by zero");
    // One linear step in 32-bit unsigned arithmetic, read back as signed. Under C++ remainder,
    // both the stored state and the result keep x's sign.
    const int32_t x = int32_t(uint32_t(gen.Multiplier) * uint32_t(gen.State) + uint32_t(gen.Increment));
    gen.State = x % 32767;
    // Any remainder by -1 is 0.
    if (A == -1)
      return "0";
    return std::to_string(int64_t(x) % A);
  }
  }
  return {};
}

} // namespace setuphost
