/*
 * Checks the condition helpers against fixed expectations. EvaluateCondition compares an expanded
 * operand with a value by an operator code given as text, with a negate flag. VersionGreater
 * compares dotted versions. EvaluateExpression reduces a text of quoted operands to TRUE, FALSE or
 * ERROR. Arithmetic applies a numbered operation to two text operands, and a TRandomGenerator
 * carries state from one call to the next. Most tests walk a table of cases and stream each row's
 * inputs, so a failure names its row.
 */
#include <gtest/gtest.h>

#include "Setuphost/Conditions.h"

using namespace setuphost;

TEST(Conditions, IfOperators) {
  // The context reads through to the store, so values put into the store after the context is
  // built are seen by every later evaluation.
  TVariableManager store;
  TVariableContext vars(store);
  struct Case {
    // Every field is text, the operator code and the negate flag included, as they would arrive
    // from a script statement.
    const char *x, *op, *value, *negate;
    bool expected;
  } cases[] = {
      {"10", "2", "9", "FALSE", true},                                         // numeric
      {"10a", "2", "9", "FALSE", false},                                       // string: "10a" < "9"
      {"Hello", "3", "ELL", "FALSE", true},                                    // contains, ignoring case
      {"Hello", "1", "ELL", "FALSE", false}, {"12", "1", "2", "FALSE", false}, // both integers: equality
      {"abc", "0", "abc", "TRUE", false},    {"abd", "0", "abc", "TRUE", true},
      {"ABC", "4", "abc", "FALSE", true},    {"ABC", "0", "abc", "FALSE", false},
      {"$10", "0", "16", "FALSE", true}, // "$" introduces hexadecimal
      {"1.10", "6", "1.9", "FALSE", true},   {"abc", "9", "abc", "FALSE", false}, // unknown operator
      {"1", "9", "1", "FALSE", false},
  };
  for (const Case &c : cases) {
    // Each row overwrites X, so "$X$" expands to that row's text and no value carries over between
    // rows.
    store.Put("X", c.x);
    EXPECT_EQ(EvaluateCondition({"$X$", c.op, c.value, c.negate}, vars), c.expected)
        << c.x << " " << c.op << " " << c.value;
  }
  store.Put("X", "abc");
  store.Put("Y", "abc");
  // The first field needs no dollar signs: "X" still compares its value "abc" with the expanded
  // "$Y$".
  EXPECT_TRUE(EvaluateCondition({"X", "0", "$Y$", "FALSE"}, vars));
  // With operator 5 the value field is empty and the result follows whether the variable is
  // defined: Y is defined and MISSING is not.
  EXPECT_TRUE(EvaluateCondition({"Y", "5", "", "FALSE"}, vars));
  EXPECT_FALSE(EvaluateCondition({"MISSING", "5", "", "FALSE"}, vars));
  EXPECT_TRUE(EvaluateCondition({"MISSING", "0", "", "FALSE"}, vars)); // compares the empty string
}

TEST(Conditions, VersionGreater) {
  // Equal versions are not greater, so the comparison is strict.
  EXPECT_FALSE(VersionGreater("1.2.3.4", "1.2.3.4"));
  EXPECT_TRUE(VersionGreater("1.10", "1.9"));
  EXPECT_TRUE(VersionGreater("2", "1.9.9.9"));
  EXPECT_FALSE(VersionGreater("1.2.3.4.9", "1.2.3.4")); // text after the fourth part is ignored
  EXPECT_TRUE(VersionGreater("1.1", "1.x"));            // a bad last part counts as 0
  // A part that is not a number throws ScriptError unless it is the last one, and so does a part
  // too large for its field.
  EXPECT_THROW(VersionGreater("1.x.2", "1"), ScriptError);
  EXPECT_THROW(VersionGreater("1", "99999999999.1"), ScriptError);
}

TEST(Conditions, Expressions) {
  struct Case {
    const char *text, *result;
  } cases[] = {
      {R"("5" > "10")", "FALSE"},
      {R"("b" > "a" or "1" = "2")", "TRUE"},
      {R"("1" = "1" and)", "ERROR"},
      {R"("a" == "a")", "ERROR"},
      {R"("a""b" = "a""b")", "TRUE"},
      {R"("a""b" < "a""c")", "TRUE"},
      {R"(("1" = "1") and ("2" <> "2"))", "FALSE"},
      {R"("1" = "2" and "1" = "1" or "3" = "3")", "TRUE"}, // strictly left to right
      {R"("1" = "1" or "1" = "1" and "1" = "2")", "FALSE"},
      {R"("-5" < "+3")", "TRUE"},
      {R"("-" < "+")", "FALSE"}, // not numbers: byte order
      {R"("99999999999999999999" > "9")", "TRUE"},
      {R"("a" = "a") extra)", "ERROR"},
      {R"("a" = "a)", "ERROR"},
      {R"(("a" = "a")", "ERROR"},
      {R"("a" = "a" AND "b" = "b")", "ERROR"},
      {"", "ERROR"},
      {R"(  "x"  <=  "x"  )", "TRUE"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(EvaluateExpression(c.text), c.result) << c.text;
  // Even 100000 unclosed parentheses must come back as the ERROR result and not throw.
  EXPECT_EQ(EvaluateExpression(std::string(100000, '(')), "ERROR");
}

TEST(Conditions, Mathematics) {
  TRandomGenerator gen;
  struct Case {
    const char *code, *a, *b, *result;
  } cases[] = {
      {"0", "7", "2", "9"},
      {"1", "7", "2", "5"},
      {"2", "7", "2", "14"},
      {"3", "7", "2", "3"},
      {"4", "7", "2", "1"},
      {"4", "-7", "2", "-1"},
      {"5", "6", "3", "2"},
      {"6", "6", "3", "7"},
      {"7", "6", "3", "5"},
      {"8", "7", "2", "28"},
      {"9", "-1", "60", "15"},
      {"10", "0", "", "-1"},
      {"11", "A", "", "65"},
      {"12", "65", "", "A"},
      {"3", "-9223372036854775808", "-1", "-9223372036854775808"},
      {"0", "9223372036854775807", "1", "-9223372036854775808"},
      {"8", "1", "64", "1"},
  };
  // Rows worth noting: code 4 with -7 and 2 gives -1, so the remainder keeps the dividend's sign;
  // 64-bit overflow wraps, since INT64_MAX plus 1 gives INT64_MIN and INT64_MIN divided by -1
  // stays INT64_MIN; code 8 with a count of 64 returns 1 unchanged.
  for (const Case &c : cases)
    EXPECT_EQ(Arithmetic(c.code, c.a, c.b, gen), c.result) << c.code << " " << c.a << " " << c.b;
  // Codes 3 and 4 throw on a zero divisor, code 11 throws on empty text, and a non-numeric operand
  // or code throws too, as does a code past the table such as 16.
  EXPECT_THROW(Arithmetic("3", "1", "0", gen), ScriptError);
  EXPECT_THROW(Arithmetic("4", "1", "0", gen), ScriptError);
  EXPECT_THROW(Arithmetic("11", "", "", gen), ScriptError);
  EXPECT_THROW(Arithmetic("0", "x", "1", gen), ScriptError);
  EXPECT_THROW(Arithmetic("16", "1", "1", gen), ScriptError);
  EXPECT_THROW(Arithmetic("abc", "1", "1", gen), ScriptError);
  // Code 10 reads only the first operand: 5 gives -6, as ~5 does, whatever the second holds.
  EXPECT_EQ(Arithmetic("10", "5", "not read", gen), "-6");
}

TEST(Conditions, RandomGenerator) {
  TRandomGenerator gen;
  EXPECT_EQ(Arithmetic("13", "3", "1", gen), "4");
  EXPECT_EQ(Arithmetic("14", "5", "", gen), "5");
  EXPECT_EQ(Arithmetic("15", "10", "", gen), "6");
  // The three calls leave the generator's State at 16, so the sequence depends on the order of the
  // calls.
  EXPECT_EQ(gen.State, 16);
  // 32-bit signed overflow wraps; the state keeps the sign of x
  gen = {};
  Arithmetic("13", "2147483647", "2147483647", gen);
  Arithmetic("14", "3", "", gen);
  // Worked: 2147483647 * 3 + 2147483647 is 8589934588, which wraps modulo 2^32 to 4294967292 and
  // reads as int32 -4.
  const int32_t x = int32_t(uint32_t(2147483647) * 3u + 2147483647u);
  EXPECT_EQ(Arithmetic("15", "1000", "", gen), std::to_string(int64_t(x) % 1000));
  // With x equal to -4, both the result (-4 % 1000) and State (-4 % 32767) stay -4, because the
  // sign of x is kept.
  EXPECT_EQ(gen.State, x % 32767);
  // A bound of 0 throws ScriptError and yields no number.
  EXPECT_THROW(Arithmetic("15", "0", "", gen), ScriptError);
}
