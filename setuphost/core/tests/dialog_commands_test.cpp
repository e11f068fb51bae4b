// The dialogs family: "Display Dialog" and "Hide Dialog".
#include "CommandCases.h"

using namespace setuphost;

TEST(DialogCommands, Cases) {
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
  Harness h;
  RunCases(h, cases);
}
