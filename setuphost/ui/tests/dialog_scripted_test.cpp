// The scripted backend drives the dialog runtime without a screen: control
// actions from the answers, then the dialog's result.
#include "DialogFixture.h"

#include "SetuphostUi/UserInterface.h"

namespace {

using namespace dialogtest;
using setuphost::ui::DialogCode;
using setuphost::ui::TScriptedUI;

// Fixture with a host holding a target folder and three components. Under Tools it adds a nested
// component with an extra `true` argument, which the first test expects to refuse toggling as
// locked. Four forms are loaded under indexes 1 to 4.
class ScriptedDialogTest : public DialogTest {
protected:
  void SetUp() override {
    DialogTest::SetUp();
    Host->Set("TARGETDIR", "C:\\Program Files\\Velmora");
    Host->AddComponent("Program", true, 100);
    Host->AddComponent("Tools", false, 20);
    Host->AddComponent("Tools\\Locked", false, 5, true);
    // Three hundred lines give the licence memo text to scroll through. The first test's records
    // show that the checkbox becomes usable only after the memo was scrolled.
    std::string terms;
    for (int i = 0; i < 300; ++i)
      terms += "Term " + std::to_string(i) + "\n";
    WriteSupport("license.txt", terms);
    Write("Welcome", Dfm("  object btnNext: TButton\n    Tag = 1\n  end\n"
                         "  object btnCancel: TButton\n    Tag = 3\n  end\n"));
    // Licence opens with both the checkbox and Next disabled. Its rules enable the checkbox on a
    // memo condition, then enable Next once the box is checked, so a script must scroll, check and
    // then click, in that order.
    Write(
        "Licence",
        Dfm("  object memLicense: TMemo\n    Width = 300\n    Height = 100\n    Tag = 2\n"
            "    ScrollBars = ssVertical\n  end\n"
            "  object chkAccept: TCheckBox\n    Top = 150\n    Hint = 'ACCEPT'\n    Enabled = False\n  end\n"
            "  object btnNext: TButton\n    Top = 200\n    Tag = 1\n    Enabled = False\n  end\n"),
        "IF  memLicense.MaxLength = 2147483647)  THEN  chkAccept.Enabled := True;\r\n"
        "IF  chkAccept.Checked = True)  THEN  btnNext.Enabled := True;\r\n");
    Write("Folder", Dfm("  object edtTarget: TEdit\n    Hint = 'TARGETDIR'\n    Tag = 2\n  end\n"));
    Write("Components", Dfm("  object tree: TTreeView\n    Tag = 1\n  end\n"));
    Ui.SetSupportFolder("C:\\Support\\");
    // Indexes are i + 1, so they run from 1 to 4 and match the index each Show call below passes
    // for the same name.
    const char *names[] = {"Welcome", "Licence", "Folder", "Components"};
    for (long i = 0; i < 4; ++i)
      Ui.LoadDialog("C:\\Support\\" + std::string(names[i]) + ".dfm", i + 1);
    Ui.SetDialogHost(Host.get());
  }
  // Writes a form and its rules file side by side under the form's name. An empty rules string
  // still creates the rules file.
  void Write(const std::string &name, const std::string &dfm, const std::string &rules = "") {
    WriteSupport(name + ".dfm", dfm);
    WriteSupport(name + ".dfm.vlmf", rules);
  }
  // Shows the dialog modally (third argument true) and turns the result into a word for
  // comparison. A Word result returns its own text, as with "Repair" below, and any other code
  // gives "?".
  std::string Show(const std::string &name, long index) {
    auto r = Ui.ShowDialog(name, index, true);
    switch (r.Code) {
    case DialogCode::Next:
      return "NEXT";
    case DialogCode::Back:
      return "BACK";
    case DialogCode::Cancel:
      return "CANCEL";
    case DialogCode::Word:
      return r.Text;
    default:
      return "?";
    }
  }
  // Searches the whole record for an exact line, so the check does not depend on where the line
  // sits among the other records.
  bool Recorded(const std::string &line) {
    auto record = Ui.Record();
    return std::find(record.begin(), record.end(), line) != record.end();
  }

  TScriptedUI Ui;
};

TEST_F(ScriptedDialogTest, AWholeWizardRunsOnTheRuntime) {
  // Answers are consumed in order. The first check fails while the box is still disabled, the
  // scroll enables it, and the second check sets ACCEPT through the box's hint. The final dialog
  // line ends Components with BACK after the tree actions.
  Ui.AddAnswers("check Licence|chkAccept\n"
                "scroll Licence|memLicense\n"
                "check Licence|chkAccept\n"
                "click Licence|btnNext\n"
                "type Folder|edtTarget C:\\Apps\\Velmora\n"
                "toggle Components|tree Tools\n"
                "toggle Components|tree Tools\\Locked\n"
                "pick Components|tree Tools\n"
                "dialog Components BACK\n");
  ASSERT_NE(Ui.Runtime(), nullptr);
  EXPECT_EQ(Ui.Runtime()->Count(), 4u);
  EXPECT_EQ(Show("Welcome", 1), "NEXT");
  EXPECT_EQ(Show("Licence", 2), "NEXT");
  // The box could not be checked before the licence was read to its end.
  EXPECT_TRUE(Recorded("dialog Licence: check chkAccept failed: disabled"));
  EXPECT_TRUE(Recorded("dialog Licence: scroll memLicense"));
  EXPECT_EQ(Host->Value("ACCEPT"), "TRUE");
  EXPECT_EQ(Show("Folder", 3), "NEXT");
  EXPECT_EQ(Host->Value("TARGETDIR"), "C:\\Apps\\Velmora");
  // The refused toggle leaves the locked component unselected, while Tools is both selected and,
  // through the pick, recorded as the runtime's selected component for dialog 4.
  EXPECT_EQ(Show("Components", 4), "BACK");
  EXPECT_TRUE(Host->Component("Tools")->Selected);
  EXPECT_FALSE(Host->Component("Tools\\Locked")->Selected);
  EXPECT_TRUE(
      Recorded("dialog Components: toggle tree Tools\\Locked failed: refused: the component is locked"));
  EXPECT_TRUE(Recorded("dialog Components #4 -> BACK"));
  // Find takes the dialog's index as text, here the 4 it was loaded with.
  EXPECT_EQ(Ui.Runtime()->Find("4")->SelectedComponent, "Tools");
}

// Actions before a dialog line apply only to that showing. The "*" name matches whatever dialog is
// shown next, so the second value lands only on the second display.
TEST_F(ScriptedDialogTest, ActionsBelongToTheDisplayBeforeTheirResult) {
  Ui.AddAnswers("type Folder|edtTarget C:\\First\n"
                "dialog Folder BACK\n"
                "type *|edtTarget C:\\Second\n"
                "dialog Folder NEXT\n");
  EXPECT_EQ(Show("Folder", 3), "BACK");
  EXPECT_EQ(Host->Value("TARGETDIR"), "C:\\First");
  EXPECT_EQ(Show("Folder", 3), "NEXT");
  EXPECT_EQ(Host->Value("TARGETDIR"), "C:\\Second");
}

// The first cancel click, answered 7, leaves the dialog open, and the later dialog line gives
// NEXT. The second, answered 6, ends it as CANCEL and sets the cancelled flag in the host.
TEST_F(ScriptedDialogTest, CancelAsksAndTheAnswerDecides) {
  Ui.AddAnswers("click Welcome|btnCancel\nmessagebox 7\ndialog Welcome NEXT\n"
                "click Welcome|btnCancel\nmessagebox 6\n");
  EXPECT_EQ(Show("Welcome", 1), "NEXT");
  EXPECT_EQ(Host->Value("QRIX_IsCancelled"), "FALSE");
  EXPECT_EQ(Show("Welcome", 1), "CANCEL");
  EXPECT_EQ(Host->Value("QRIX_IsCancelled"), "TRUE");
  EXPECT_TRUE(Recorded("messagebox [question] Velmora Setup: Are you sure you want to cancel? -> 6"));
}

// A click on an unknown control is recorded and skipped. The result still comes from the dialog
// line, here a word that is returned as its text.
TEST_F(ScriptedDialogTest, ActionsOnMissingControlsAreRecordedAsFailures) {
  Ui.AddAnswers("click Welcome|btnNowhere\ndialog Welcome Repair\n");
  EXPECT_EQ(Show("Welcome", 1), "Repair");
  EXPECT_TRUE(Recorded("dialog Welcome: click btnNowhere failed: no such control"));
}

// No form file was written for Missing, so no runtime is built and ShowDialog answers from the
// script alone. Shown modelessly, it gives NotModal and a nonzero window instead.
TEST_F(DialogTest, WithoutFormsTheAnswersAloneCount) {
  TScriptedUI ui;
  ui.AddAnswers("type Missing|edt text\ndialog Missing BACK\n");
  ui.SetSupportFolder("C:\\Support\\");
  ui.LoadDialog("C:\\Support\\Missing.dfm", 5);
  ui.SetDialogHost(Host.get());
  EXPECT_EQ(ui.Runtime(), nullptr);
  auto r = ui.ShowDialog("Missing", 5, true);
  EXPECT_EQ(r.Code, DialogCode::Back);
  auto modeless = ui.ShowDialog("Missing", 5, false);
  EXPECT_EQ(modeless.Code, DialogCode::NotModal);
  EXPECT_NE(modeless.Window, 0);
}

// Each line lacks a part its verb needs: a control after the bar, a dialog name before it, or an
// item after a pick or toggle target. Each makes AddAnswers throw, while dialog names with blanks
// and the "*" name are accepted.
TEST(ScriptedAnswersTest, MalformedActionsAreRefused) {
  for (const char *line : {"click Welcome", "click |btn", "pick Welcome|list", "toggle Select|tree"}) {
    TScriptedUI ui;
    EXPECT_THROW(ui.AddAnswers(line), std::runtime_error) << line;
  }
  TScriptedUI ui;
  EXPECT_NO_THROW(ui.AddAnswers("type Name With Blanks|edtName \nscroll *|memo\n"));
}

} // namespace
