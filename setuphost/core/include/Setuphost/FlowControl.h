// Structured flow control of a run: which statement comes next, If / Else If
// / Else / End with their nesting, Label and GoTo Label, and Wizard Loop
// navigation between the dialogs of a loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Setuphost/Commands.h"

namespace setuphost {

// What a statement is, decoded once per run.
enum class EStatement : uint8_t {
  Other, // a name the engine does not know: does nothing
  If,
  ElseIf,
  Else,
  End,
  WizardLoop,
  GoTo,
  Label,
  NoOp,    // Comment, Code Folding Region, Compiler Variable End
  Ignore,  // passed over without effect
  Command, // a command of the command table
  Plugin,  // a command served by a plug-in library
};

class TFlowControl {
public:
  explicit TFlowControl(TRunContext &run) : Run_(run) {}

  // Decodes the statements and builds the label and block tables; resets
  // the state for a new run.
  void Build();

  EStatement Kind(size_t i) const { return Kinds_[i]; }
  const TCommandSpec *Command(size_t i) const { return Commands_[i]; }

  // The index the next plain fetch takes (statements are counted from 0).
  size_t NextIndex() const { return Next_; }
  // True when nothing is left to run.
  bool AtEnd() const;
  // The statement to run now, or nothing when navigation moved without one
  // (the caller comes round again). Statements passed over are returned too;
  // the caller skips commented-out and ignored ones.
  std::optional<size_t> Fetch();
  // Called before a statement runs: the resume flag applies to it alone.
  void BeginStatement() {
    Resumed_ = Resume_;
    Resume_ = false;
  }
  // Runs a flow statement (If ... Label); raises ScriptError for a GoTo to
  // an unknown label.
  void Execute(size_t i);

private:
  bool Evaluate(size_t i) const;
  void SkipFalseBranch(size_t i);
  void EndBranch(size_t i);
  size_t NextBranch(size_t i) const;
  size_t BlockEnd(size_t i) const;

  TRunContext &Run_;
  std::vector<EStatement> Kinds_;
  std::vector<const TCommandSpec *> Commands_;
  std::vector<std::pair<std::string, size_t>> Labels_;
  // Per statement: next Else / Else If / End of its block at the same
  // level, and the block's End (N when open); an End points back to its
  // opener.
  std::vector<size_t> NextBranch_, BlockEnd_;

  size_t Next_ = 0;
  long Taken_ = 0;
  size_t WizardStart_ = 0, WizardPos_ = 0;
  bool Resume_ = false;  // set for the statement that navigation reaches next
  bool Resumed_ = false; // the flag as it applies to the statement running
};

} // namespace setuphost
