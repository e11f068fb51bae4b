// Compiles a readable setup source into the engine's compiled script lists.
//
// Source format, one item per line:
//   # comment                         (also blank lines)
//   @title My Product                 project settings, see Directives()
//   Set Variable: NAME | value        a statement: command name, ":" and the
//   If: NAME | 0 | abc | FALSE        parameters separated by "|"
//   End                               a statement without parameters
//   -- MessageBox: a | b | 0 | 0 |    a commented-out statement
// Inside parameters "\|" stands for "|"; every other character, backslashes
// included, is kept as written. A line break is the engine's $NEWLINE$.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "Setuphost/ScriptText.h"

namespace setupauthor {

class SourceError : public std::runtime_error {
public:
  SourceError(const std::string &file, size_t line, const std::string &message);
  size_t Line;
};

struct TSource {
  std::string Text;
  std::string FileName = "setup.vsrc"; // recorded as each statement's source file
};

// Number of stored parameters of a command known to the engine, or -1.
int KnownParameterCount(const std::string &command);

setuphost::TScriptLists CompileSource(const TSource &source);

// A GUID in braces with upper-case digits, derived from the seed text.
std::string MakeGuid(const std::string &seed);

} // namespace setupauthor
