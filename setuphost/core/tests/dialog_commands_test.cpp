// The dialogs family: "Display Dialog" and "Hide Dialog".
#include "CommandCases.h"

using namespace setuphost;

TEST(DialogCommands, Cases) {
  // Each case gives a name, a script and the variables expected afterwards; some add an expected
  // error text, left empty here, and a script of answers with one line per dialog. Without answers
  // a modal dialog answers NEXT and a modeless one NOTMODAL; a scripted answer such as "mine" is
  // stored upper-cased.
  const TCommandCase cases[] = {
      {"a modal dialog's answer",
       "Display Dialog: Ask | R | TRUE | | | \n",
       {{"R", "NEXT"}, {"WINDOWHANDLE", "0"}}},
      {"each answer has its word",
       "Display Dialog: A | R1 | TRUE | | | \nDisplay Dialog: B | R2 | TRUE | | | \n"
       "Display Dialog: C | R3 | TRUE | | | \n",
       {{"R1", "BACK"}, {"R2", "CANCEL"}, {"R3", "MINE"}},
       "",
       "dialog A BACK\ndialog B CANCEL\ndialog C mine"},
      {"a modeless dialog",
       "Display Dialog: Progress | R | FALSE | | | \nSet Variable: W | $WINDOWHANDLE$\n",
       {{"R", "NOTMODAL"}}},
      {"a skip variable that matches passes the dialog over",
       "Set Variable: R | untouched\nSet Variable: SKIP | TRUE\nDisplay Dialog: Ask | R | TRUE | $SKIP$ | | "
       "TRUE\n",
       {{"R", "untouched"}}},
      {"a skip variable that does not match shows it",
       "Set Variable: SKIP | FALSE\nDisplay Dialog: Ask | R | TRUE | SKIP | | TRUE\n",
       {{"R", "NEXT"}}},
      {"Hide Dialog clears the window",
       "Display Dialog: P | | FALSE | | | \nHide Dialog\n",
       {{"WINDOWHANDLE", "0"}}},
  };
  // One harness runs every case in turn.
  Harness h;
  RunCases(h, cases);
}

// A dialog whose form is in the support folder runs on the dialog runtime:
// what the answers do to its controls reaches the run's variables and its
// component table.
TEST(DialogCommands, FormsBindTheRunsVariablesAndComponents) {
  Harness h;
  // Docs is defined TRUE and then set to FALSE before the dialog runs, which is the state the
  // later check on DOCS reads.
  h.Script = ScriptFromSource("Define Component: Tools | FALSE | Tools and samples\n"
                              "Define Component: Docs | TRUE | Manuals\n"
                              "Set Component Choice: Docs | FALSE\n"
                              "Set Variable: NAME | Ada\n"
                              "Display Dialog: Ask | R | TRUE | | | \n"
                              "Get Component State: Tools | TOOLS\n"
                              "Get Component State: Docs | DOCS\n");
  // The form's caption and edit hint carry "$NAME$", so the runtime binds the edit box to the NAME
  // variable.
  h.WriteFile(h.Engine.SupportDir + "Ask.dfm",
              "object Ask: TPoolTemplate\n  Width = 400\n  Height = 300\n  Caption = 'Hello $NAME$'\n"
              "  object edtName: TEdit\n    Hint = '$NAME$'\n  end\n"
              "  object tree: TTreeView\n    Top = 40\n    Tag = 1\n  end\n"
              "  object btnNext: TButton\n    Top = 200\n    Tag = 1\n  end\nend\n");
  // An empty file beside the form, named after it with ".vlmf" appended, is written along with it.
  h.WriteFile(h.Engine.SupportDir + "Ask.dfm.vlmf", "");
  h.Ui.SetSupportFolder(h.Engine.SupportDir);
  // A form is loaded against the index of each "Display Dialog" statement, so the dialog at that
  // position runs on the form rather than on the plain answer path.
  for (size_t i = 0; i < h.Script.StatementCount(); ++i)
    if (h.Script.Commands[i] == "Display Dialog")
      h.Ui.LoadDialog(h.Engine.SupportDir + "Ask.dfm", long(i));
  // The answers type into the edit box, toggle both tree items and click the Tag 1 button; R then
  // reads NEXT.
  ASSERT_EQ(
      h.RunScript("type Ask|edtName Grace\ntoggle Ask|tree Tools\ntoggle Ask|tree Docs\nclick Ask|btnNext\n"),
      RunOutcome::Completed)
      << h.LastError;
  // A runtime must exist, proving the form was used.
  ASSERT_NE(h.Ui.Runtime(), nullptr);
  EXPECT_EQ(h.Get("NAME"), "Grace");
  EXPECT_EQ(h.Get("R"), "NEXT");
  EXPECT_EQ(h.Get("TOOLS"), "TRUE");
  // The locked component keeps its state.
  EXPECT_EQ(h.Get("DOCS"), "TRUE");
  // The refused toggle does not stop the run; it leaves a line in the UI record that names the
  // reason.
  const auto record = h.Ui.Record();
  EXPECT_NE(std::find(record.begin(), record.end(),
                      "dialog Ask: toggle tree Docs failed: refused: the component is locked"),
            record.end());
}
