// The expressions family: "Evaluate Expression" and "Mathematics".
#include "CommandCases.h"

using namespace setuphost;

TEST(ExpressionCommands, Cases) {
  // The Mathematics statement takes its fields as a, b, code, result: "$A$ | 2 | 8" is Arithmetic
  // code 8 on 7 and 2, giving 28. The random row repeats the generator test's three calls, and R
  // keeps only the last value, 6. Where the fourth field is given, the run must stop with an error
  // containing that text.
  const TCommandCase cases[] = {
      {"numbers compare as numbers",
       "Set Variable: A | 5\nEvaluate Expression: $A$ > \"10\" | R\n",
       {{"R", "FALSE"}}},
      {"values with quotes stay one operand",
       "Set Variable: Q | say \"hi\"\nEvaluate Expression: $Q$ = \"say \"\"hi\"\"\" | R\n",
       {{"R", "TRUE"}}},
      {"an unknown variable leaves a broken expression: ERROR",
       "Evaluate Expression: $NOSUCH$ = \"1\" | R\n",
       {{"R", "ERROR"}}},
      {"the result variable is defined upper-case",
       "Evaluate Expression: \"a\" < \"b\" | lower\n",
       {{"LOWER", "TRUE"}}},
      {"arithmetic on expanded operands",
       "Set Variable: A | 7\nMathematics: $A$ | 2 | 8 | R\n",
       {{"R", "28"}}},
      {"the random generator",
       "Mathematics: 3 | 1 | 13 | R\nMathematics: 5 | | 14 | R\nMathematics: 10 | | 15 | R\n",
       {{"R", "6"}}},
      {"division by zero stops the run", "Mathematics: 1 | 0 | 3 | R\n", {}, "Division by zero"},
      {"a code that is not a number stops the run", "Mathematics: 1 | 1 | plus | R\n", {}, "plus"},
  };
  Harness h;
  RunCases(h, cases);
}
