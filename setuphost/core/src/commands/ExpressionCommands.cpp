// Expressions: "Evaluate Expression" and "Mathematics".
#include "Setuphost/Commands.h"

namespace setuphost {
namespace {

void EvaluateExpressionCommand(TCommandContext &c) {
  // Every substituted value arrives as one quoted operand.
  c.WriteResult(EvaluateExpression(c.Store().ExpandQuoted(c.Raw(1))));
}

void Mathematics(TCommandContext &c) {
  c.Vars().Declare(UpperCase(c.VariableName(4)));
  c.WriteResult(Arithmetic(c.Raw(3), c.Text(1), c.Text(2), c.Run.State.Random));
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Evaluate Expression", .Params = {Raw, Var}, .Result = 2, .Run = EvaluateExpressionCommand},
    {.Name = "Mathematics", .Params = {Expanded, Expanded, Raw, Var}, .Result = 4, .Run = Mathematics},
};

} // namespace

std::span<const TCommandSpec> ExpressionCommands() {
  return kCommands;
}

} // namespace setuphost
