/*
 * Turns command-line text into the optimizer library's parameter objects, and turns those objects
 * back into text for display. makeParameter and setValue both branch on the strategy parameter's
 * type. They treat a text parameter, or an integer one with alternatives, as a choice resolved by
 * findAlternative, and read numbers with the strict parseInt and parseReal. The library's
 * constructor exceptions are rethrown as InputError through checked, so callers have only
 * InputError to catch. The remaining helpers format values, ranges, criteria, counts and
 * durations; valueText, numericValue and describeRange downcast according to the parameter's
 * getType tag.
 */
#include "Arguments.h"

#include "optimizer/Exceptions.h"
#include "optimizer/OptimizableParameters.h"

#include "Ondrel/Parameters.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace optimize {

using namespace optimizer;

namespace {

// Removes only spaces and tabs, and an all-blank string gives "": " a b\t" becomes "a b".
std::string trim(const std::string &s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Each piece is trimmed. getline drops a final empty field, so a trailing separator adds one empty
// piece by hand: "1:2:" gives {"1","2",""}, which then fails as a number instead of passing as
// min:max. Empty input gives no pieces.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) {
    out.push_back(trim(part));
  }
  if (!s.empty() && s.back() == sep) {
    out.emplace_back();
  }
  return out;
}

std::string lower(std::string s) {
  for (char &c : s) {
    // The cast through unsigned char is needed because tolower is undefined for negative char
    // values.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

const char *kindName(int type) {
  switch (type) {
  case Ondrel::ptBoolean:
    return "boolean";
  case Ondrel::ptInteger:
    return "integer";
  case Ondrel::ptReal:
    return "real";
  case Ondrel::ptText:
    return "choice";
  default:
    return "unknown";
  }
}

// The alternative named by `word` (caption or value, case ignored), or -1.
int findAlternative(const Ondrel::IIndicatorParameter *p, const std::string &word) {
  // For each index the caption is tried before the value, so the first alternative matching either
  // way wins. Integer values are compared in decimal, so "05" does not match 5.
  const std::string w = lower(word);
  for (int i = 0; i < p->getAlternativesCount(); ++i) {
    if (lower(p->getAlternativeCaption(i)) == w) {
      return i;
    }
    const std::string value = p->getType() == Ondrel::ptInteger ? std::to_string(p->getAlternativeInteger(i))
                                                                : std::string(p->getAlternativeText(i));
    if (lower(value) == w) {
      return i;
    }
  }
  return -1;
}

std::string alternativesText(const Ondrel::IIndicatorParameter *p) {
  std::string out;
  for (int i = 0; i < p->getAlternativesCount(); ++i) {
    out += (i == 0 ? "" : ", ");
    out += p->getAlternativeCaption(i);
  }
  return out;
}

std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Runs a constructor of the library, turning its refusal into an InputError.
template <typename Make>
StrategyOptimizableParameter *checked(const char *name, const std::string &range, Make make) {
  // Both library exception types keep their message in the InputError; any other exception passes
  // through unchanged.
  try {
    return make();
  } catch (const AssertException &e) {
    throw InputError(std::string("parameter ") + name + " '" + range + "': " + e.what());
  } catch (const OptimizerException &e) {
    throw InputError(std::string("parameter ") + name + " '" + range + "': " + e.what());
  }
}

} // namespace

std::pair<std::string, std::string> splitAssignment(const std::string &text, const char *what) {
  // Splits at the first '=', so "A=b=c" gives ("A","b=c"). A missing '=', a leading '=' or nothing
  // after it is rejected, but " =x" passes this check and trims to an empty name.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    throw InputError(std::string(what) + " '" + text + "' is not NAME=VALUE");
  }
  return {trim(text.substr(0, eq)), trim(text.substr(eq + 1))};
}

bool parseInt(const std::string &text, int &out) {
  const std::string t = trim(text);
  const char *b = t.data();
  const char *e = b + t.size();
  // from_chars does not accept '+' as a sign, so one is skipped here; it does handle '-' itself.
  if (b != e && *b == '+') {
    ++b;
  }
  auto [p, ec] = std::from_chars(b, e, out);
  // Fails on empty text, on overflow (result_out_of_range), and on any trailing character, so
  // "12x" fails.
  return !t.empty() && ec == std::errc() && p == e;
}

bool parseReal(const std::string &text, double &out) {
  const std::string t = trim(text);
  if (t.empty()) {
    return false;
  }
  char *end = nullptr;
  // errno is reset so that only this call's ERANGE counts: "1e999" fails, and "inf" and "nan" fail
  // through isfinite.
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  return errno == 0 && end == t.c_str() + t.size() && std::isfinite(out);
}

StrategyOptimizableParameter *makeParameter(Ondrel::IIndicatorParameter *target, const std::string &range) {
  const char *name = target->getName();
  const int type = target->getType();
  // An integer with alternatives is offered as a choice, not as a numeric range.
  const bool choice =
      type == Ondrel::ptText || (type == Ondrel::ptInteger && target->getAlternativesCount() > 0);
  if (type == Ondrel::ptBoolean) {
    const std::string r = lower(range);
    // Matched case-insensitively; every accepted spelling yields both values.
    if (r != "bool" && r != "true,false" && r != "false,true" && r != "both") {
      throw InputError(std::string("parameter ") + name + " is a boolean: write " + name + "=bool");
    }
    return OptimizableParameterFactory::createBoolOptParameter(target);
  }
  if (choice) {
    std::vector<int> list;
    // "all" takes every alternative index in order.
    if (lower(range) == "all") {
      for (int i = 0; i < target->getAlternativesCount(); ++i) {
        list.push_back(i);
      }
    } else {
      // Indices follow the order of the text, and repeated words are kept.
      for (const std::string &word : split(range, ',')) {
        const int i = findAlternative(target, word);
        if (i < 0) {
          throw InputError(std::string("parameter ") + name + " has no choice '" + word +
                           "' (choices: " + alternativesText(target) + ")");
        }
        list.push_back(i);
      }
    }
    // The lambda captures list by reference, which holds because checked calls it before this
    // function returns.
    return checked(name, range, [&] {
      return type == Ondrel::ptText
                 ? OptimizableParameterFactory::createListOptParameter(list, target)
                 : OptimizableParameterFactory::createListIntegerOptParameter(list, target);
    });
  }
  // "1:10:2" splits into {"1","10","2"}; any other count of parts is refused.
  const std::vector<std::string> parts = split(range, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    throw InputError(std::string("parameter ") + name + " '" + range + "': write min:max or min:max:step");
  }
  if (type == Ondrel::ptInteger) {
    // The step stays 1 when only min:max is given, so "5:20" becomes (5,20,1). The library judges
    // the limits, and its refusal comes back through checked.
    int v[3] = {0, 0, 1};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parseInt(parts[i], v[i])) {
        throw InputError(std::string("parameter ") + name + " '" + range + "': '" + parts[i] +
                         "' is not a whole number");
      }
    }
    return checked(name, range, [&] {
      return OptimizableParameterFactory::createIntOptParameter(v[0], v[1], v[2], target);
    });
  }
  if (type == Ondrel::ptReal) {
    double v[3] = {0, 0, 1};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parseReal(parts[i], v[i])) {
        throw InputError(std::string("parameter ") + name + " '" + range + "': '" + parts[i] +
                         "' is not a number");
      }
    }
    return checked(name, range, [&] {
      return OptimizableParameterFactory::createDoubleOptParameter(v[0], v[1], v[2], target);
    });
  }
  // Reached for any type other than boolean, choice, integer or real.
  throw InputError(std::string("parameter ") + name + " cannot be optimized (its kind is " + kindName(type) +
                   ")");
}

void setValue(Ondrel::IIndicatorParameter *target, const std::string &value) {
  const char *name = target->getName();
  const int type = target->getType();
  if (type == Ondrel::ptBoolean) {
    const std::string v = lower(value);
    if (v != "true" && v != "false") {
      throw InputError(std::string("parameter ") + name + " takes true or false, not '" + value + "'");
    }
    target->setBool(v == "true");
  } else if (type == Ondrel::ptText || (type == Ondrel::ptInteger && target->getAlternativesCount() > 0)) {
    const int i = findAlternative(target, value);
    if (i < 0) {
      throw InputError(std::string("parameter ") + name + " has no choice '" + value +
                       "' (choices: " + alternativesText(target) + ")");
    }
    if (type == Ondrel::ptText) {
      target->setText(target->getAlternativeText(i));
    } else {
      target->setInteger(target->getAlternativeInteger(i));
    }
  } else if (type == Ondrel::ptInteger) {
    int v = 0;
    if (!parseInt(value, v)) {
      throw InputError(std::string("parameter ") + name + " takes a whole number, not '" + value + "'");
    }
    // Bounds apply only when the parameter declares them, and both ends are inclusive.
    if ((target->hasLowerBound() && v < target->getLowerBoundInteger()) ||
        (target->hasUpperBound() && v > target->getUpperBoundInteger())) {
      throw InputError(std::string("parameter ") + name + " value " + value + " is out of its range");
    }
    target->setInteger(v);
  } else if (type == Ondrel::ptReal) {
    double v = 0;
    if (!parseReal(value, v)) {
      throw InputError(std::string("parameter ") + name + " takes a number, not '" + value + "'");
    }
    if ((target->hasLowerBound() && v < target->getLowerBoundReal()) ||
        (target->hasUpperBound() && v > target->getUpperBoundReal())) {
      throw InputError(std::string("parameter ") + name + " value " + value + " is out of its range");
    }
    target->setReal(v);
  } else {
    throw InputError(std::string("parameter ") + name + " cannot be set");
  }
}

// Each cast relies on getType naming the concrete class; an unknown tag gives "?".
std::string valueText(StrategyOptimizableParameter *p, unsigned index) {
  switch (p->getType()) {
  case optBool:
    return static_cast<BoolOptimizableParameter *>(p)->getValue(index) ? "true" : "false";
  case optInteger:
    return std::to_string(static_cast<IntegerOptimizableParameter *>(p)->getValue(index));
  case optDouble:
    return number(static_cast<DoubleOptimizableParameter *>(p)->getValue(index));
  case optList:
    return static_cast<ListOptimizableParameter *>(p)->getValue(index);
  case optListInteger:
    return static_cast<ListIntegerOptimizableParameter *>(p)->getValue(index);
  }
  return "?";
}

bool isNumeric(StrategyOptimizableParameter *p) {
  return p->getType() == optInteger || p->getType() == optDouble;
}

double numericValue(StrategyOptimizableParameter *p, unsigned index) {
  if (p->getType() == optInteger) {
    return static_cast<IntegerOptimizableParameter *>(p)->getValue(index);
  }
  if (p->getType() == optDouble) {
    return static_cast<DoubleOptimizableParameter *>(p)->getValue(index);
  }
  // Non-numeric parameters fall back to the index, so a chart axis places choices at 0, 1, 2 and
  // so on.
  return index;
}

std::string describeRange(StrategyOptimizableParameter *p) {
  if (p->getType() == optInteger) {
    auto *i = static_cast<IntegerOptimizableParameter *>(p);
    // The upper end shown is the value at the last index, not the text the user typed.
    return std::to_string(i->getMin()) + ".." + std::to_string(i->getValue(i->combinationsCount() - 1)) +
           " step " + std::to_string(i->getStep());
  }
  if (p->getType() == optDouble) {
    auto *d = static_cast<DoubleOptimizableParameter *>(p);
    return number(d->getMin()) + ".." + number(d->getValue(d->combinationsCount() - 1)) + " step " +
           number(d->getStep());
  }
  // Booleans and choices are listed value by value.
  std::string out;
  for (unsigned i = 0; i < p->combinationsCount(); ++i) {
    out += (i == 0 ? "" : ", ") + valueText(p, i);
  }
  return out;
}

std::string describeParameters(const Ondrel::IIndicatorParameters &parameters) {
  std::ostringstream out;
  for (int i = 0; i < parameters.size(); ++i) {
    const Ondrel::IIndicatorParameter *p = parameters.getParameter(i);
    const int type = p->getType();
    out << "    " << p->getName() << "  ";
    // The choice test comes first so that a choice integer is not described as a plain integer.
    if (type == Ondrel::ptText || (type == Ondrel::ptInteger && p->getAlternativesCount() > 0)) {
      out << "choice of " << alternativesText(p) << "; default ";
      out << (type == Ondrel::ptText ? std::string(p->getText()) : std::to_string(p->getInteger()));
    } else if (type == Ondrel::ptBoolean) {
      out << "boolean; default " << (p->getBool() ? "true" : "false");
    } else if (type == Ondrel::ptInteger) {
      out << "integer";
      if (p->hasLowerBound()) {
        out << " " << p->getLowerBoundInteger() << ".." << p->getUpperBoundInteger();
      }
      out << "; default " << p->getInteger();
    } else if (type == Ondrel::ptReal) {
      out << "real";
      if (p->hasLowerBound()) {
        out << " " << p->getLowerBoundReal() << ".." << p->getUpperBoundReal();
      }
      out << "; default " << p->getReal();
    }
    out << "\n";
  }
  return out.str();
}

const std::vector<CriterionName> &criterionNames() {
  // A function-local static, built once on its first call. Its names are the lower-case words that
  // criterionByName matches.
  static const std::vector<CriterionName> names = {
      {"balance", HighestBalance, "final balance"},
      {"profit-factor", ProfitFactor, "profit factor (gross profit / gross loss)"},
      {"balance-pf", BalanceAndProfitFactor, "final balance x profit factor"},
      {"avg-profit", BalanceAndAvgProfit, "balance-weighted average net profit per trade"},
      {"drawdown", BalanceAndMinDrawdown, "final balance discounted by the largest balance fall"},
  };
  return names;
}

OptimizerCriteriaType criterionByName(const std::string &name) {
  std::string known;
  for (const CriterionName &c : criterionNames()) {
    // The input is lowered before comparing, so "Balance" matches. The list of known names is
    // built in the same loop and used only when nothing matches.
    if (lower(name) == c.name) {
      return c.type;
    }
    known += (known.empty() ? "" : ", ") + std::string(c.name);
  }
  throw InputError("unknown criterion '" + name + "' (known: " + known + ")");
}

const char *criterionMeaning(OptimizerCriteriaType type) {
  for (const CriterionName &c : criterionNames()) {
    if (c.type == type) {
      return c.meaning;
    }
  }
  // A type missing from the table gives an empty string.
  return "";
}

std::string grouped(double count) {
  // Rounds to the nearest whole number first, so 12344.6 gives "12345" and then "12,345".
  std::string digits = std::to_string(static_cast<long long>(std::llround(count)));
  std::string out;
  // A leading minus is skipped so that no comma follows it: -1234 gives "-1,234".
  const std::size_t start = digits[0] == '-' ? 1 : 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits from i to the end number a multiple of three:
    // "1234567" gets commas before indices 1 and 4, giving "1,234,567".
    if (i > start && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return out;
}

std::string clockText(double seconds) {
  // !(seconds >= 0) also catches NaN; anything above 1e7 seconds gives "?" too.
  if (!(seconds >= 0) || seconds > 1e7) {
    return "?";
  }
  // Rounds to whole seconds: 3907.4 gives 3907, shown as "1:05:07", and 249 is shown as "4:09".
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

} // namespace optimize
