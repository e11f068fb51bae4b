// The command registry: every command the engine runs by name is one entry
// of a family table (variables and text, expressions, dialogs, ending the
// run, system queries, registry, files, text files). An entry says how each
// parameter is prepared, which parameter names the result, whether the
// command runs inside the file-system redirection guard and with the
// registry view of the 64-bit mode, and which handler does the work. The
// handler reads its parameters through a TCommandContext, which prepares
// them as declared and writes results one way.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Setuphost/Run.h"

namespace setuphost {

// How a parameter is prepared before the command reads it.
enum class EWay : uint8_t {
  None,            // not read
  Raw,             // the stored text unchanged: codes, names
  Expanded,        // variable references expanded
  Path,            // expanded, doubled backslashes collapsed (a leading pair kept)
  Text1,           // translated in column 1 when a language is selected, then expanded
  Text2,           // the same in column 2
  Flag,            // raw, true by the truth convention
  Exact,           // raw, true only when exactly "TRUE"
  Integer,         // raw, a decimal integer (else a run-time error)
  ExpandedInteger, // expanded, then a decimal integer
  Var,             // names a variable (raw)
  VarDollars,      // names a variable, bare or between two "$" signs
};

class TCommandContext;
using TCommandHandler = void (*)(TCommandContext &);

inline constexpr size_t MaxCommandParameters = 18;

struct TCommandSpec {
  const char *Name = "";
  // Ways of parameters 1, 2, ... (EWay::None for those not read).
  std::array<EWay, MaxCommandParameters> Params{};
  // The parameter that names the command's result variable (0: none).
  int Result = 0;
  // Runs inside the file-system redirection guard (the "R" mark).
  bool Guarded = false;
  // Opens registry keys with the view flag of the 64-bit mode: the flag is
  // computed before the handler and set back to its "Win32" value after it.
  bool RegistryView = false;
  TCommandHandler Run = nullptr;

  EWay Way(int k) const { return k >= 1 && size_t(k) <= Params.size() ? Params[size_t(k) - 1] : EWay::None; }
};

// The families. Each returns its table.
std::span<const TCommandSpec> VariableCommands();   // variables and text
std::span<const TCommandSpec> TextCommands();       // text and paths, environment, 64-bit mode
std::span<const TCommandSpec> SystemCommands();     // system queries
std::span<const TCommandSpec> RegistryCommands();   // registry reads
std::span<const TCommandSpec> ExpressionCommands(); // Evaluate Expression, Mathematics
std::span<const TCommandSpec> DialogCommands();     // Display Dialog, Hide Dialog
std::span<const TCommandSpec> RunEndCommands();     // Terminate ..., Reboot ...
std::span<const TCommandSpec> FileCommands();       // files and folders, versions, disk space
std::span<const TCommandSpec> TextFileCommands();   // INI and text files
std::span<const TCommandSpec> WebMediaCommands();   // Web Media Block
std::span<const TCommandSpec> ComponentCommands();  // the component table, selection files
std::span<const TCommandSpec> IisCommands();        // IIS sites, virtual folders, properties
std::span<const TCommandSpec> InteractionCommands(); // MessageBox, MessageBalloon, System Tray
std::span<const TCommandSpec> ProgramCommands();     // Run Program ..., Extract 7Zip Archive, Terminate Program
std::span<const TCommandSpec> SystemConfigCommands(); // registry deletion, shares, access lists, tasks
std::span<const TCommandSpec> RegistrationCommands(); // libraries and .NET assemblies

// Every family's commands by name (exact spelling, as the compiler writes it).
class TCommandTable {
public:
  static const TCommandTable &Instance();
  const TCommandSpec *Find(std::string_view name) const;
  // All entries, for checks over the whole table.
  std::span<const TCommandSpec *const> All() const { return All_; }
  // The context of a command's result writes: its name and " Action".
  const std::string &ActionContext(const TCommandSpec &spec) const;

private:
  TCommandTable();
  std::vector<const TCommandSpec *> All_;
  std::unordered_map<const TCommandSpec *, std::string> Contexts_;
};

// What a command's handler sees of its statement and run.
class TCommandContext {
public:
  TCommandContext(TRunContext &run, const TCommandSpec &spec, size_t statement)
      : Run(run), Spec(spec), Statement(statement) {}

  TRunContext &Run;
  const TCommandSpec &Spec;
  const size_t Statement;

  // The stored text of parameter k.
  std::string Raw(int k) const;
  // Parameter k prepared as declared (Raw, Expanded, Path, Text n; the stored
  // text for flags, integers and variable names).
  std::string Text(int k) const;
  // A declared flag (Flag or Exact).
  bool Flag(int k) const;
  // A declared integer; a text that is not a number raises ScriptError.
  int64_t Integer(int k) const;
  // The variable parameter k names (StripDollars for VarDollars).
  std::string VariableName(int k) const;
  // Writes value to the variable parameter k names: it is defined with its
  // name upper-cased when missing, then set with SetVariable in the context
  // "<command> Action" (or the given one). Nothing when the parameter is
  // empty.
  void Write(int k, std::string_view value, const char *context = nullptr) const;
  // Write to the result parameter.
  void WriteResult(std::string_view value, const char *context = nullptr) const {
    Write(Spec.Result, value, context);
  }

  // Shortcuts into the run.
  TVariableContext &Vars() const { return Run.Vars; }
  TVariableManager &Store() const { return Run.Store; }
  const TMachine &Machine() const { return Run.Machine; }
  TEngine &Engine() const { return Run.Engine; }
  const std::string &Id() const { return Run.Script.Ids[Statement]; }

private:
  void Check(int k, std::initializer_list<EWay> ways, const char *what) const;
};

// The name of the resume entry of a product: the eight characters after the
// opening brace of its code.
std::string ResumeValueName(const std::string &productCode);

// Runs a command for a statement: the registry view and redirection guard
// as the entry says (left however the handler ends), then the handler.
void RunCommand(TRunContext &run, const TCommandSpec &spec, size_t statement);

} // namespace setuphost
