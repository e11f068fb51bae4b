/*
 * Collects every command family's specs into one table shared by the whole process, pairing each
 * spec with an "<Name> Action" context text that is used when a command writes a variable.
 * TCommandContext gives a handler typed access to the parameters of one statement. Each reader
 * first checks that the spec declares the parameter in a matching way, then takes the raw text
 * from the run and expands, prepares or parses it. RunCommand runs one statement: it puts the
 * spec's redirection switches in force, builds the context and calls the spec's handler.
 */
#include "Setuphost/Commands.h"

#include <stdexcept>
#include <unordered_map>

#include "Setuphost/Names.h"

namespace setuphost {

const TCommandTable &TCommandTable::Instance() {
  static const TCommandTable table;
  return table;
}

TCommandTable::TCommandTable() {
  for (auto family : {VariableCommands(), TextCommands(), SystemCommands(), RegistryCommands(), ExpressionCommands(),
                      DialogCommands(), RunEndCommands(), FileCommands(), TextFileCommands(), IisCommands(),
                      SystemConfigCommands(), RegistrationCommands(),
                      InteractionCommands(), ProgramCommands(), WebMediaCommands(),
                      ComponentCommands()})
    for (const TCommandSpec &spec : family) {
      All_.push_back(&spec);
      // Keyed by the spec's address, so two specs that share a name still get separate entries.
      Contexts_.emplace(&spec, std::string(spec.Name) + " Action");
    }
}

const std::string &TCommandTable::ActionContext(const TCommandSpec &spec) const {
  auto it = Contexts_.find(&spec);
  if (it != Contexts_.end())
    return it->second;
  // One string per thread, overwritten on each call for a spec outside the table, so the returned
  // reference stays valid only until the same thread asks for such a spec again.
  static thread_local std::string other;
  other = std::string(spec.Name) + " Action"; // an entry of no family (tests)
  return other;
}

const TCommandSpec *TCommandTable::Find(std::string_view name) const {
  // Built once; names are few, a statement is decoded once per run.
  static const std::unordered_map<std::string_view, const TCommandSpec *> byName = [this] {
    std::unordered_map<std::string_view, const TCommandSpec *> m;
    for (const TCommandSpec *spec : All_)
      m.emplace(spec->Name, spec);
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

void TCommandContext::Check(int k, std::initializer_list<EWay> ways, const char *what) const {
  const EWay way = Spec.Way(k);
  for (EWay w : ways)
    if (w == way)
      return;
  // A handler that reads a parameter other than its entry declares is a
  // fault of the engine, not of the script.
  throw std::logic_error(std::string(Spec.Name) + ": parameter " + std::to_string(k) +
                         " is not declared as " + what);
}

std::string TCommandContext::Raw(int k) const {
  return Run.Parameter(Statement, k);
}

std::string TCommandContext::Text(int k) const {
  const std::string raw = Raw(k);
  switch (Spec.Way(k)) {
  case EWay::Expanded:
    return Run.Vars.Expand(raw);
  case EWay::Path:
    return Run.Vars.ExpandPath(raw);
  case EWay::Text1:
    return Run.Vars.PrepareText(Id(), 1, raw);
  case EWay::Text2:
    return Run.Vars.PrepareText(Id(), 2, raw);
  // A parameter declared with no way cannot be read as text: Check compares None against Raw and
  // throws logic_error.
  case EWay::None:
    Check(k, {EWay::Raw}, "read");
    return raw;
  default:
    return raw;
  }
}

bool TCommandContext::Flag(int k) const {
  Check(k, {EWay::Flag, EWay::Exact}, "a flag");
  const std::string raw = Raw(k);
  // Exact accepts only the literal "TRUE", so "true" gives false there, while Flag goes through
  // IsTrue.
  return Spec.Way(k) == EWay::Exact ? raw == "TRUE" : IsTrue(raw);
}

int64_t TCommandContext::Integer(int k) const {
  Check(k, {EWay::Integer, EWay::ExpandedInteger}, "an integer");
  const std::string text = Spec.Way(k) == EWay::ExpandedInteger ? Run.Vars.Expand(Raw(k)) : Raw(k);
  auto n = ToInt64(text);
  // A bad number is a script error, unlike Check's logic_error, and the message quotes the text
  // after expansion.
  if (!n)
    throw ScriptError("'" + text + "' is not a valid integer value");
  return *n;
}

std::string TCommandContext::VariableName(int k) const {
  Check(k, {EWay::Var, EWay::VarDollars}, "a variable");
  const std::string raw = Raw(k);
  // Qualified so that the call reaches the free function and not this member of the same name.
  return Spec.Way(k) == EWay::VarDollars ? setuphost::VariableName(raw) : raw;
}

void TCommandContext::Write(int k, std::string_view value, const char *context) const {
  const std::string name = VariableName(k);
  // An empty variable name means the statement has no output, so nothing is declared or written.
  if (name.empty())
    return;
  Run.Vars.Declare(UpperCase(name));
  if (context)
    Run.Vars.SetVariable(name, value, context);
  else
    Run.Vars.SetVariable(name, value, TCommandTable::Instance().ActionContext(Spec));
}

void RunCommand(TRunContext &run, const TCommandSpec &spec, size_t statement) {
  // Left on every way out of the handler, an error included.
  const TRedirectionScope switches(run.Machine.Redirection, spec.Guarded, spec.RegistryView);
  TCommandContext context(run, spec, statement);
  spec.Run(context);
}

} // namespace setuphost
