/*
 * Turns the script's statement list into control flow for the interpreter. Build classifies each
 * statement once, records labels, and links each If or Wizard Loop block's branches to one another
 * and to its End; it must run before Fetch or Execute. Fetch hands out the next statement index,
 * either in order or, inside a wizard loop, by stepping between Display Dialog statements in the
 * dialog's direction. Execute carries out the flow statements by moving Next_ and keeping Taken_,
 * the count of running branches.
 */
#include "Setuphost/FlowControl.h"

#include <unordered_map>

#include "Setuphost/Names.h"

namespace setuphost {

void TFlowControl::Build() {
  const TScriptLists &script = Run_.Script;
  const size_t n = script.StatementCount();
  static const std::pair<const char *, EStatement> flowNames[] = {{"If", EStatement::If},
                                                                  {"Else If", EStatement::ElseIf},
                                                                  {"Else", EStatement::Else},
                                                                  {"End", EStatement::End},
                                                                  {"Wizard Loop", EStatement::WizardLoop},
                                                                  {"GoTo Label", EStatement::GoTo},
                                                                  {"Label", EStatement::Label},
                                                                  {"Comment", EStatement::NoOp},
                                                                  {"Code Folding Region", EStatement::NoOp},
                                                                  {"Compiler Variable End", EStatement::NoOp},
                                                                  {"Ignore", EStatement::Ignore}};
  // One look-up per statement: flow and the command table first, then the
  // plug-in commands (a plug-in cannot take over a command name).
  std::unordered_map<std::string_view, std::pair<EStatement, const TCommandSpec *>> codes;
  for (const std::string &plugin : script.Plugins)
    codes[plugin] = {EStatement::Plugin, nullptr};
  for (const TCommandSpec *spec : TCommandTable::Instance().All())
    codes[spec->Name] = {EStatement::Command, spec};
  for (const auto &entry : flowNames)
    codes[entry.first] = {entry.second, nullptr};
  // Names found in no table stay Other, which the interpreter treats as doing nothing.
  Kinds_.assign(n, EStatement::Other);
  Commands_.assign(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    auto it = codes.find(script.Commands[i]);
    if (it != codes.end()) {
      Kinds_[i] = it->second.first;
      Commands_[i] = it->second.second;
    }
  }

  Labels_.clear();
  // Label names are uppercased here and in GoTo, so matches ignore case. Commented-out labels are
  // not jump targets, and with duplicates the earliest wins.
  for (size_t i = 0; i < n; ++i)
    if (Kinds_[i] == EStatement::Label && !script.IsCommentedOut(i))
      Labels_.emplace_back(UpperCase(script.Parameter(i, 1)), i);

  // The statement count n stands for "none" in both tables.
  NextBranch_.assign(n, n);
  BlockEnd_.assign(n, n);
  // Open blocks with the positions of their members (If, Else If, Else).
  std::vector<std::vector<size_t>> open;
  for (size_t i = 0; i < n; ++i) {
    if (script.IsCommentedOut(i))
      continue;
    const EStatement k = Kinds_[i];
    if (k == EStatement::If || k == EStatement::WizardLoop) {
      open.push_back({i});
    } else if ((k == EStatement::Else || k == EStatement::ElseIf) && !open.empty()) {
      NextBranch_[open.back().back()] = i;
      open.back().push_back(i);
    } else if (k == EStatement::End && !open.empty()) {
      // For If at 2, Else at 5 and End at 8: NextBranch links 2→5 and 5→8, while BlockEnd maps 2
      // and 5 to 8 and 8 back to 2. Blocks that are never closed keep n.
      NextBranch_[open.back().back()] = i;
      for (size_t member : open.back())
        BlockEnd_[member] = i;
      BlockEnd_[i] = open.back().front(); // an End points back to its opener
      open.pop_back();
    }
  }

  // Rebuilding resets the position and branch state and leaves any wizard loop.
  Next_ = 0;
  Taken_ = 0;
  Resume_ = Resumed_ = false;
  Run_.State.WizardLoop = false;
}

size_t TFlowControl::NextBranch(size_t i) const {
  return i < NextBranch_.size() ? NextBranch_[i] : Run_.Script.StatementCount();
}
size_t TFlowControl::BlockEnd(size_t i) const {
  return i < BlockEnd_.size() ? BlockEnd_[i] : Run_.Script.StatementCount();
}

bool TFlowControl::AtEnd() const {
  // Inside a wizard loop the run is not over, even when Next_ is past the last statement.
  return !Run_.State.WizardLoop && Next_ >= Run_.Script.StatementCount();
}

std::optional<size_t> TFlowControl::Fetch() {
  TRunState &state = Run_.State;
  const size_t n = Run_.Script.StatementCount();
  if (!state.WizardLoop)
    return Next_++;
  // Wizard navigation: one step at a time in the direction of the last
  // dialog until a Display Dialog, or out of the loop.
  const size_t end = BlockEnd(WizardStart_);
  // A direction of 0 leaves the loop at its End statement, which runs next; returning nullopt
  // means nothing runs this round.
  if (state.Direction == 0) {
    state.WizardLoop = false;
    Resume_ = true;
    Next_ = end;
    return std::nullopt;
  }
  size_t pos = WizardPos_;
  bool found = false;
  for (;;) {
    // The walk stops at either end of the script or at the loop's own End or start, and it skips
    // commented-out statements.
    if ((state.Direction < 0 && pos == 0) || pos + 1 > n)
      break;
    pos = state.Direction > 0 ? pos + 1 : pos - 1;
    if (pos >= n || pos == end || pos == WizardStart_)
      break;
    if (Run_.Script.IsCommentedOut(pos))
      continue;
    if (Run_.Script.Commands[pos] == "Display Dialog") {
      found = true;
      break;
    }
  }
  if (!found) {
    state.WizardLoop = false;
    // With no further Display Dialog in that direction, the loop is left after its End, which does
    // not run.
    Next_ = end + 1;
    return std::nullopt;
  }
  WizardPos_ = pos;
  return pos;
}

bool TFlowControl::Evaluate(size_t i) const {
  TCondition cond{Run_.Parameter(i, 1), Run_.Parameter(i, 2), Run_.Parameter(i, 3), Run_.Parameter(i, 4)};
  // Condition texts are translated only once a language is set, parameters 1 and 2 keyed by
  // statement id.
  if (!Run_.Store.Get(var::Language).empty()) {
    cond.Variable = Run_.Vars.Translate(Run_.Script.Ids[i], 1, cond.Variable);
    cond.Value = Run_.Vars.Translate(Run_.Script.Ids[i], 2, cond.Value);
  }
  return EvaluateCondition(cond, Run_.Vars);
}

// A false condition: on to the next Else, Else If or End of the block.
void TFlowControl::SkipFalseBranch(size_t i) {
  const size_t n = Run_.Script.StatementCount();
  const size_t j = NextBranch(i);
  // An unlinked statement has no next branch, so the run jumps to the end.
  if (j >= n) {
    Next_ = n;
    return;
  }
  const EStatement kj = Kinds_[j];
  if (kj == EStatement::Else) {
    // The Else branch will run, so it counts as taken.
    ++Taken_;
    Next_ = j + 1;
  } else if (kj == EStatement::ElseIf) {
    // Next_ points at the Else If itself so its condition is evaluated next; Resume_ marks it as
    // reached by skipping.
    Next_ = j;
    Resume_ = true;
  } else {
    Next_ = j + 1;
  }
}

// A branch that ran is over: on after the block's End.
void TFlowControl::EndBranch(size_t i) {
  const size_t n = Run_.Script.StatementCount();
  const size_t end = BlockEnd(i);
  // An unclosed block has no End, so the run jumps to the end.
  Next_ = end >= n ? n : end + 1;
  if (Taken_ > 0)
    --Taken_;
}

void TFlowControl::Execute(size_t i) {
  const size_t n = Run_.Script.StatementCount();
  switch (Kinds_[i]) {
  case EStatement::If:
  case EStatement::ElseIf:
    // An Else If reached from a running branch ends that branch.
    if (Kinds_[i] == EStatement::ElseIf && Taken_ > 0 && !Resumed_) {
      EndBranch(i);
      return;
    }
    if (Evaluate(i))
      ++Taken_;
    else
      SkipFalseBranch(i);
    return;
  case EStatement::Else:
    EndBranch(i);
    return;
  case EStatement::End: {
    const size_t opener = BlockEnd(i);
    // Only a closed If block releases a taken branch here; a Wizard Loop's End leaves Taken_
    // alone.
    if (!Resumed_ && opener < n && Kinds_[opener] == EStatement::If && Taken_ > 0)
      --Taken_;
    return;
  }
  case EStatement::WizardLoop:
    // The direction is forward, so the next Fetch looks for the first Display Dialog after the
    // loop statement.
    Run_.State.WizardLoop = true;
    Run_.State.Direction = 1;
    WizardStart_ = WizardPos_ = i;
    return;
  case EStatement::GoTo: {
    const std::string name = UpperCase(Run_.Parameter(i, 1));
    for (const auto &label : Labels_)
      if (label.first == name) {
        // The jump lands on the Label statement, which does nothing, and drops any running
        // branches and wizard loop.
        Next_ = label.second;
        Taken_ = 0;
        Resume_ = false;
        Run_.State.WizardLoop = false;
        Run_.State.Direction = 1;
        return;
      }
    throw ScriptError("LABEL undefined: " + Run_.Parameter(i, 1));
  }
  default:
    return; // Label and the statements that do nothing
  }
}

} // namespace setuphost
