// The component commands: define, change and query the component table,
// and save or merge selection files.
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"

namespace setuphost {
namespace {

// Every command here works on the single component table kept in the run state.
TComponentTable &Table(TCommandContext &c) {
  return c.Run.State.Components;
}

// Parameter 1 is the name, 2 is the initial state flag and 3 is the description.
void DefineComponent(TCommandContext &c) {
  const std::string name = c.Text(1);
  const std::string description = c.Text(3);
  const char *state = TruthText(c.Flag(2));
  // An empty Language variable means no translation, so the expanded name is used as it stands.
  if (c.Store().Get(var::Language).empty()) {
    Table(c).Define(name, description, state);
    return;
  }
  // With a language the name is the translated one; the size known under
  // the written name moves over to it.
  Table(c).DefineTranslated(c.Vars().Expand(c.Raw(1)), name, description, state);
}

void SetComponentState(TCommandContext &c) {
  Table(c).SetState(c.Text(1), c.Flag(2));
}

void GetComponentState(TCommandContext &c) {
  // When no result variable is given, the query is skipped entirely.
  if (c.Raw(2).empty())
    return;
  c.WriteResult(TruthText(Table(c).IsSelected(c.Text(1))));
}

void SetComponentSpace(TCommandContext &c) {
  Table(c).SetSpace(c.Text(1), c.Text(2));
}

void GetComponentSpace(TCommandContext &c) {
  if (c.Raw(2).empty())
    return;
  const std::string name = c.Text(1);
  const TComponentTable &table = Table(c);
  // An empty name yields the total size of all selected components instead of one component's
  // size.
  c.WriteResult(std::to_string(name.empty() ? table.SelectedTotal() : table.Size(name)));
}

void SetComponentChoice(TCommandContext &c) {
  Table(c).SetChoice(c.Text(1), c.Flag(2));
}

void SetComponentVisibility(TCommandContext &c) {
  Table(c).SetVisibility(c.Text(1), c.Flag(2));
}

void DeleteComponent(TCommandContext &c) {
  Table(c).Delete(c.Text(1));
}

void SaveFeatureSelections(TCommandContext &c) {
  const std::string path = c.Text(1);
  // ETrailerLine4::Empty is passed through to FullWrite.
  const TStatus written = Table(c).FullWrite(c.Run, path, ETrailerLine4::Empty);
  // A failed write becomes a script error carrying the path and the status text.
  if (!written)
    throw ScriptError("Cannot write the feature selections to " + path + ": " + written.Text());
}

void LoadFeatureSelections(TCommandContext &c) {
  Table(c).MergeLoad(c.Run, c.Text(1));
}

using enum EWay;
// Params lists the parameters in order from 1. Result is the number of the parameter holding the
// result variable, for example 2 for the Var of "Get Component State".
const TCommandSpec kCommands[] = {
    {.Name = "Define Component", .Params = {Text1, Flag, Text2}, .Run = DefineComponent},
    {.Name = "Set Component State", .Params = {Text1, Flag}, .Run = SetComponentState},
    {.Name = "Get Component State", .Params = {Text1, Var}, .Result = 2, .Run = GetComponentState},
    {.Name = "Set Component Space", .Params = {Text1, Expanded}, .Run = SetComponentSpace},
    {.Name = "Get Component Space", .Params = {Text1, Var}, .Result = 2, .Run = GetComponentSpace},
    {.Name = "Set Component Choice", .Params = {Text1, Flag}, .Run = SetComponentChoice},
    {.Name = "Set Component Visibility", .Params = {Text1, Flag}, .Run = SetComponentVisibility},
    {.Name = "Delete Component", .Params = {Text1}, .Run = DeleteComponent},
    {.Name = "Save Feature Selections", .Params = {Expanded}, .Run = SaveFeatureSelections},
    {.Name = "Load Feature Selections", .Params = {Expanded}, .Run = LoadFeatureSelections},
};

} // namespace

// The span refers to the static table, so it stays valid for the whole program.
std::span<const TCommandSpec> ComponentCommands() {
  return kCommands;
}

} // namespace setuphost
