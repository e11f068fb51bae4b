// The variables and text family.
#include "CommandCases.h"

using namespace setuphost;

// Names match without regard to case, new ones are stored in upper case, and unknown references
// stay as written. A $QRIX$QRIX$ suffix is cut off the name. Setting ABORT to TRUE marks the run
// as cancelled, and PROGRESS must read as an integer.
TEST(VariableCommands, Cases) {
  const TCommandCase cases[] = {
      {"Set Variable takes a name bare or between dollars",
       "Set Variable: A | 1\nSet Variable: $B$ | 2\nSet Variable: c | $A$$B$\n",
       {{"A", "1"}, {"B", "2"}, {"C", "12"}}},
      {"a new name is defined upper-case",
       "Set Variable: mixed | x\nSet Variable: SEEN | $MIXED$\n",
       {{"SEEN", "x"}}},
      {"the value is expanded",
       "Set Variable: A | 1\nSet Variable: B | [$A$] $UNKNOWN$\n",
       {{"B", "[1] $UNKNOWN$"}}},
      {"the persistence suffix is cut off the name",
       "Set Variable: X$QRIX$QRIX$TRUE | 1\nSet Variable: Y$QRIX$QRIX$FALSE | 2\n",
       {{"X", "1"}, {"Y", "2"}}},
      {"ABORT cancels like the user",
       "Set Variable: ABORT | TRUE\nSet Variable: SEEN | $QRIX_IsCancelled$\n",
       {{"SEEN", "TRUE"}}},
      {"PROGRESS must be a number",
       "Set Variable: PROGRESS | half\n",
       {},
       "'half' is not a valid integer value"},
      {"PROGRESSTEXT checks PROGRESS too",
       "Set Variable: PROGRESS | 50\nSet Variable: PROGRESSTEXT | Copying\n",
       {{"PROGRESS", "50"}, {"PROGRESSTEXT", "Copying"}}},
      {"Localization Variable expands its value",
       "Set Variable: A | 5\nLocalization Variable: $GREETING$ | Hello $A$\n",
       {{"GREETING", "Hello 5"}}},
  };
  Harness h;
  RunCases(h, cases);
}

// Set Variable with a persistence suffix puts the name on the list once, and
// only for an exact "TRUE".
TEST(VariableCommands, PersistedList) {
  Harness h;
  // X and x are one name, so X is listed once, and Y's lower-case true does not add it.
  ASSERT_EQ(h.Run("Set Variable: X$QRIX$QRIX$TRUE | 1\nSet Variable: x$QRIX$QRIX$TRUE | 2\n"
                  "Set Variable: Y$QRIX$QRIX$true | 3\n"),
            RunOutcome::Completed);
  EXPECT_EQ(h.Persisted, std::vector<std::string>{"X"});
}
