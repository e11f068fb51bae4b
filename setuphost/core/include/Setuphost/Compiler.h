// The compile pass: validates a script before it runs and declares the
// variables that its statements write.
#pragma once

#include <string>
#include <vector>

#include "Setuphost/ScriptText.h"
#include "Setuphost/VariableManager.h"

namespace setuphost {

struct TCompileResult {
  long Index = -1; // -1: success; 2147483644: unbalanced blocks
  std::string Message = "Script compiled successfully";
  std::vector<std::string> Labels;  // upper-cased label names
  std::vector<std::string> Actions; // "SKIP" or "FALSE" per statement
  bool Ok() const { return Index == -1; }
};

constexpr long UnbalancedBlocksIndex = 2147483644;

// The predefined variables declared by the compile pass, in order.
const std::vector<std::string> &CompilePredefinedVariables();

// Runs the pass over the statements. Clears the store first and leaves the
// declared variables in it.
TCompileResult Compile(const std::vector<std::string> &commands, const std::vector<std::string> &ids,
                       const std::vector<std::string> &flags, const TParameterTables &tables,
                       TVariableContext &vars);
TCompileResult Compile(const TScriptLists &script, TVariableContext &vars);

} // namespace setuphost
