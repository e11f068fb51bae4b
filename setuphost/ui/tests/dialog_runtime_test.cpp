// The dialog runtime: binding, remembered texts, translations, rules, support
// files, the component tree and check list, the licence, results and display.
#include "DialogFixture.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

namespace {

using namespace dialogtest;
using setuphost::ui::EComponentMenuItem;
using setuphost::ui::TDialogError;
using setuphost::ui::TPoolTemplate;

// ASSERT_NE in a void helper only returns from this helper. The calling test is marked failed but
// keeps running.
void Click(vcl::Control &c) {
  auto *button = qobject_cast<QAbstractButton *>(c.Widget());
  ASSERT_NE(button, nullptr) << c.Name();
  button->click();
}

// --- binding ----------------------------------------------------------------

struct BindingCase {
  // Also names the instantiated test.
  const char *Name;
  std::string Object;   // the control's definition
  const char *Variable; // its Hint
  std::string Start;    // the variable's value before preparation ("" = missing)
  const char *Property; // what preparation shows
  std::string Shown;    // ... and its value
  std::string Input;    // set on the control afterwards
  std::string Written;  // what the variable holds then
};

// Each case of kBindings runs PreparationReadsAndChangesWrite once.
class BindingTest : public DialogTest, public ::testing::WithParamInterface<BindingCase> {};

// Each case loads dialog 3 with one control named ctl, bound through its Hint. It prepares the
// dialog, checks what preparation shows, then sets the property as a user would and checks the
// value written back.
TEST_P(BindingTest, PreparationReadsAndChangesWrite) {
  const BindingCase &bc = GetParam();
  // An empty Start leaves the variable unset, so the missing-variable case really has no variable.
  if (!bc.Start.empty())
    Host->Set(bc.Variable, bc.Start);
  TPoolTemplate &form = Load("3", "Bind", Dfm(bc.Object));
  Runtime->PrepareDialog("3");
  vcl::Control &c = C(form, "ctl");
  EXPECT_EQ(c.Get(bc.Property).value_or("<none>"), bc.Shown);
  // Set reports whether the control took the input. Streaming the input names it when it did not.
  ASSERT_TRUE(c.Set(bc.Property, bc.Input)) << bc.Input;
  EXPECT_EQ(Host->Value(bc.Variable), bc.Written);
}

// The cases cover doubled backslashes shown single, a missing variable keeping its design text, -1
// shown checked with unchecking written as FALSE, a combo match ignoring case, a track bar, and CR
// LF turning into $NEWLINE$ for memo and check-list values.
const BindingCase kBindings[] = {
    {"EditShowsValueWithSingleBackslashes",
     "  object ctl: TEdit\n    Hint = '$INSTALLDIR$'\n    Text = 'design'\n  end\n", "INSTALLDIR",
     "C:\\\\Program Files\\\\Velmora", "Text", "C:\\Program Files\\Velmora", "D:\\Other", "D:\\Other"},
    {"EditWithoutVariableKeepsDesignTextAndTypingCreatesIt",
     "  object ctl: TEdit\n    Hint = 'NEWNAME'\n    Text = 'design'\n  end\n", "NEWNAME", "", "Text",
     "design", "typed", "typed"},
    {"CheckBox", "  object ctl: TRzCheckBox\n    Hint = 'WANTDESKTOP'\n    Caption = 'Desktop'\n  end\n",
     "WANTDESKTOP", "-1", "Checked", "True", "False", "FALSE"},
    {"ComboBoxDropDownListIgnoresCase",
     "  object ctl: TComboBox\n    Hint = 'EDITION'\n    Style = csDropDownList\n    Items.Strings = (\n"
     "      'Basic'\n      'Professional')\n  end\n",
     "EDITION", "professional", "Text", "Professional", "Basic", "Basic"},
    {"TrackBar", "  object ctl: TTrackBar\n    Hint = 'LEVEL'\n    Max = 10\n  end\n", "LEVEL", "7",
     "Position", "7", "3", "3"},
    {"MemoTurnsLineBreaksIntoNewlineMarks", "  object ctl: TMemo\n    Hint = 'NOTES'\n  end\n", "NOTES",
     "one$NEWLINE$two", "Text", "one\r\ntwo", "a\r\nb", "a$NEWLINE$b"},
    {"ListBoxSelectsTheValue",
     "  object ctl: TListBox\n    Hint = 'CHOICE'\n    Items.Strings = (\n      'red'\n      'green')\n  "
     "end\n",
     "CHOICE", "green", "Text", "green", "red", "red"},
    {"CheckListWritesTheCheckedItems",
     "  object ctl: TCheckListBox\n    Hint = 'PARTS'\n    Items.Strings = (\n      'a'\n      'b'\n      "
     "'c')\n"
     "  end\n",
     "PARTS", "b", "Checked", "b", "a\r\nc", "a$NEWLINE$c"},
};

// The case's Name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Controls, BindingTest, ::testing::ValuesIn(kBindings),
                         [](const auto &info) { return std::string(info.param.Name); });

// Checking r2 unchecks r1, so both bound variables are written: TRUE for CUSTOM and FALSE for
// TYPICAL.
TEST_F(DialogTest, RadioButtonsWriteEveryBoundButton) {
  TPoolTemplate &form =
      Load("1", "Radio",
           Dfm("  object r1: TRzRadioButton\n    Hint = 'TYPICAL'\n    Checked = True\n  end\n"
               "  object r2: TRzRadioButton\n    Hint = 'CUSTOM'\n  end\n"));
  // The variables are set after Load but before PrepareDialog, the call that reads them.
  Host->Set("TYPICAL", "TRUE");
  Host->Set("CUSTOM", "FALSE");
  Runtime->PrepareDialog("1");
  C(form, "r2").Set("Checked", "True");
  EXPECT_EQ(Host->Value("TYPICAL"), "FALSE");
  EXPECT_EQ(Host->Value("CUSTOM"), "TRUE");
}

// An empty Tag 2 edit shows TARGETDIR and an empty Tag 3 edit shows USERNAME. Design text such as
// 'mine' is kept, and doubled backslashes show single.
TEST_F(DialogTest, EmptyEditsWithDefaultTagsShowTheirVariables) {
  Host->Set("TARGETDIR", "C:\\\\Program Files\\\\Velmora");
  Host->Set("USERNAME", "Ada");
  TPoolTemplate &form = Load("1", "Folder",
                             Dfm("  object edtTarget: TEdit\n    Tag = 2\n  end\n"
                                 "  object edtUser: TEdit\n    Tag = 3\n  end\n"
                                 "  object edtKept: TEdit\n    Tag = 2\n    Text = 'mine'\n  end\n"));
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "edtTarget").Get("Text"), "C:\\Program Files\\Velmora");
  EXPECT_EQ(C(form, "edtUser").Get("Text"), "Ada");
  EXPECT_EQ(C(form, "edtKept").Get("Text"), "mine");
}

// Filling controls during preparation writes nothing back. After CloseDialog, user changes are
// ignored until the next PrepareDialog reconnects the handlers.
TEST_F(DialogTest, HandlersAreQuietWhileTheRuntimeFillsAndAfterClose) {
  Host->Set("NAME", "first");
  TPoolTemplate &form = Load("1", "Quiet", Dfm("  object ctl: TEdit\n    Hint = 'NAME'\n  end\n"));
  Runtime->PrepareDialog("1");
  // Passes if nothing was written at all, or if the last write was not to NAME.
  EXPECT_TRUE(Host->Writes.empty() || Host->Writes.back().find("NAME=") == std::string::npos);
  Runtime->CloseDialog("1");
  C(form, "ctl").Set("Text", "after close");
  EXPECT_EQ(Host->Value("NAME"), "first");
  // Preparing again brings the write-back into effect once more.
  Runtime->PrepareDialog("1");
  C(form, "ctl").Set("Text", "again");
  EXPECT_EQ(Host->Value("NAME"), "again");
}

// --- remembered texts and translations ----------------------------------------

TEST_F(DialogTest, RememberedTextsExpandAgainAtEveryPreparation) {
  // The form caption comes from the Dfm caption argument, 'Install $TARGETDIR$'.
  Host->Set("TARGETDIR", "C:\\One");
  // With QRIXLOGO FALSE, the form caption gets the wizard suffix. TRUE leaves it off.
  Host->Set("QRIXLOGO", "FALSE");
  TPoolTemplate &form =
      Load("1", "Welcome",
           Dfm("  object lblWhere: TLabel\n    Caption = 'Installs to $TARGETDIR$'\n  end\n",
               "Install $TARGETDIR$"));
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "lblWhere").Get("Caption"), "Installs to C:\\One");
  EXPECT_EQ(form.Form->Root().Get("Caption"), "Install C:\\One - Velmora Wizard");
  Host->Set("TARGETDIR", "C:\\Two");
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "lblWhere").Get("Caption"), "Installs to C:\\Two");
  // The suffix is added once, and the remembered text is the design-time one.
  EXPECT_EQ(form.Form->Root().Get("Caption"), "Install C:\\Two - Velmora Wizard");
  // Remembered texts are keyed by definition file name, a dot, then the control name.
  EXPECT_EQ(Runtime->Remembered("Welcome.dfm.lblWhere"), "Installs to $TARGETDIR$");
  Host->Set("QRIXLOGO", "TRUE");
  Runtime->PrepareDialog("1");
  EXPECT_EQ(form.Form->Root().Get("Caption"), "Install C:\\Two");
}

TEST_F(DialogTest, TranslationsReplaceDesignTextsAndItems) {
  Host->Set("PRODUCT", "Velmora");
  // The translation is expanded at preparation, so $PRODUCT$ shows its value.
  Host->Translations[{"WELCOME.DFM", "LBLTITLE"}] = "Willkommen bei $PRODUCT$";
  Host->Translations[{"WELCOME.DFM", "LSTPARTS"}] = "Eins$NEWLINE$$NEWLINE$Zwei";
  TPoolTemplate &form =
      Load("1", "Welcome",
           Dfm("  object lblTitle: TLabel\n    Caption = 'Welcome'\n  end\n"
               "  object lblOther: TLabel\n    Caption = 'Untranslated'\n  end\n"
               "  object lstParts: TListBox\n    Items.Strings = (\n      'One'\n      'Two')\n"
               "  end\n"));
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "lblTitle").Get("Caption"), "Willkommen bei Velmora");
  EXPECT_EQ(C(form, "lblOther").Get("Caption"), "Untranslated");
  // The empty line of the translated items is left out.
  EXPECT_EQ(C(form, "lstParts").Get("Items"), "Eins\r\nZwei");
}

// --- rules ----------------------------------------------------------------------

TEST(DialogRuleTest, ParsesTheRuleLineForms) {
  // A rule reads "IF  control.property = value)  THEN  control.property := value;" with two spaces
  // around IF and THEN.
  auto r = setuphost::ui::ParseDialogRule("IF  chkAccept.Checked = True)  THEN  btnNext.Enabled := True;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SourceComponent, "chkAccept");
  EXPECT_EQ(r->SourceProperty, "Checked");
  EXPECT_FALSE(r->NotEqual);
  EXPECT_EQ(r->Compared, "True");
  EXPECT_EQ(r->TargetComponent, "btnNext");
  EXPECT_EQ(r->TargetProperty, "Enabled");
  EXPECT_EQ(r->Assigned, "True");
  // The compared side may name another control property. The assigned text runs to the final
  // semicolon, so it may contain = itself.
  auto n = setuphost::ui::ParseDialogRule("IF  edt1.Text <> edt2.Text)  THEN  lbl.Caption := a = b;");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->NotEqual);
  EXPECT_EQ(n->Compared, "edt2.Text");
  EXPECT_EQ(n->Assigned, "a = b");
  // Each broken form lacks one piece: the whole text, the ')  THEN  ' part, the := operator, the
  // dot in the target, or the closing semicolon.
  for (const char *broken : {"", "IF  ", "IF  chk.Checked = True THEN btn.Enabled := True;",
                             "IF  chk.Checked = True)  THEN  btn.Enabled = True;",
                             "IF  chk.Checked = True)  THEN  btnEnabled := True;",
                             "IF  chk.Checked = True)  THEN  btn.Enabled := True"})
    EXPECT_FALSE(setuphost::ui::ParseDialogRule(broken)) << broken;
}

// Rules keeps all five lines, while ParsedRules holds only the four that parse. The line that is
// not a rule is logged by its place in the file and skipped.
TEST_F(DialogTest, RulesFollowEveryChangeAndABrokenLineIsSkippedWithALogLine) {
  TPoolTemplate &form =
      Load("1", "Rules",
           Dfm("  object chkAccept: TCheckBox\n    Hint = 'ACCEPT'\n  end\n"
               "  object btnNext: TButton\n    Tag = 1\n    Enabled = False\n  end\n"
               "  object edtA: TEdit\n    Hint = 'A'\n  end\n  object edtB: TEdit\n    Hint = 'B'\n  end\n"
               "  object lblSame: TLabel\n    Caption = 'x'\n  end\n"),
           "IF  chkAccept.Checked = True)  THEN  btnNext.Enabled := True;\r\n"
           "IF  chkAccept.Checked = False)  THEN  btnNext.Enabled := False;\r\n"
           "this line is not a rule\r\n"
           "IF  edtA.Text <> edtB.Text)  THEN  lblSame.Caption := edtA.Text;\r\n"
           "IF  edtA.Text = edtB.Text)  THEN  lblSame.Caption := same;\r\n");
  EXPECT_EQ(form.Rules.size(), 5u);
  EXPECT_EQ(form.ParsedRules.size(), 4u);
  ASSERT_EQ(Host->LogLines.size(), 1u);
  EXPECT_NE(Host->LogLines[0].find("rules line 3"), std::string::npos);
  // Preparation evaluates every rule once. chkAccept is unchecked, so btnNext stays disabled. edtA
  // and edtB are both empty, so lblSame reads same.
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "btnNext").Get("Enabled"), "False");
  EXPECT_EQ(C(form, "lblSame").Get("Caption"), "same");
  C(form, "chkAccept").Set("Checked", "True");
  EXPECT_EQ(C(form, "btnNext").Get("Enabled"), "True");
  // edtA now differs from edtB, so the <> rule copies edtA's text into the caption.
  C(form, "edtA").Set("Text", "left");
  EXPECT_EQ(C(form, "lblSame").Get("Caption"), "left");
  C(form, "chkAccept").Set("Checked", "False");
  EXPECT_EQ(C(form, "btnNext").Get("Enabled"), "False");
}

// --- support files ----------------------------------------------------------------

TEST_F(DialogTest, ReadmeAndLicencePlaceholdersAndFiles) {
  // A file named for the LANGUAGE value wins over the plain one.
  Host->Set("LANGUAGE", "German");
  WriteSupport("readme.German.txt", "Lies mich");
  WriteSupport("readme.txt", "Read me");
  TPoolTemplate &form = Load("1", "Docs",
                             Dfm("  object memReadme: TMemo\n    Tag = 1\n  end\n"
                                 "  object memLicense: TMemo\n    Tag = 2\n  end\n"
                                 "  object rtfLicense: TRichEdit\n    Tag = 2\n  end\n"
                                 "  object html: THTMLViewer\n    Tag = 1\n  end\n"));
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "memReadme").Get("Text"), "Lies mich");
  // With no licence file, the memo gets a placeholder naming the txt files it looked for. The rich
  // edit's placeholder lists the rtf names before the txt ones.
  EXPECT_EQ(
      C(form, "memLicense").Get("Text"),
      "Add a license.German.txt or license.txt file to your project as a support file/creative to display "
      "it here.");
  EXPECT_EQ(
      C(form, "rtfLicense").Get("Text"),
      "Add a license.German.rtf or license.rtf, or license.German.txt or license.txt file to your project "
      "as a support file/creative to display it here.");
  EXPECT_NE(C(form, "html").Get("Text").value_or("").find("Add an index.htm file"), std::string::npos);
  // The Tag 2 memo gets MaxLength 1,048,576 (1 << 20), and the Tag 1 memo is read-only.
  EXPECT_EQ(C(form, "memLicense").Get("MaxLength"), "1048576");
  EXPECT_EQ(C(form, "memReadme").Get("ReadOnly"), "True");
  // The first read-only memo and rich edit are watched.
  EXPECT_EQ(form.WatchedMemo, &C(form, "memReadme"));
  EXPECT_EQ(form.WatchedRichEdit, &C(form, "rtfLicense"));

  // Preparing again rereads the support files, so a licence added later shows up.
  WriteSupport("license.txt", "Terms");
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "memLicense").Get("Text"), "Terms");
}

// 400 clauses overflow the 120-pixel memo, giving it a vertical scroll bar. Reaching the end sets
// MaxLength to 2147483647, the value the rule watches to enable chkAccept. Scrolling halfway does
// not.
TEST_F(DialogTest, LicenceScrolledToItsEndEnablesAcceptance) {
  std::string terms;
  for (int i = 0; i < 400; ++i)
    terms += "Clause " + std::to_string(i) + " of the licence.\n";
  WriteSupport("license.txt", terms);
  TPoolTemplate &form =
      Load("1", "Licence",
           Dfm("  object memLicense: TMemo\n    Left = 10\n    Top = 10\n    Width = 300\n    Height = 120\n"
               "    Tag = 2\n    ScrollBars = ssVertical\n  end\n"
               "  object chkAccept: TCheckBox\n    Top = 200\n    Enabled = False\n  end\n"),
           "IF  memLicense.MaxLength = 2147483647)  THEN  chkAccept.Enabled := True;\r\n");
  Runtime->PrepareDialog("1");
  Runtime->ShowDialog("1", false);
  // Settle lets the layout run, so the scroll bar has its full range before it is moved.
  Settle();
  vcl::Control &memo = C(form, "memLicense");
  EXPECT_EQ(memo.Get("HasScrollBar"), "True");
  EXPECT_EQ(C(form, "chkAccept").Get("Enabled"), "False");
  QScrollBar *bar = qobject_cast<QAbstractScrollArea *>(memo.Widget())->verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  EXPECT_EQ(C(form, "chkAccept").Get("Enabled"), "False");
  bar->setValue(bar->maximum());
  EXPECT_EQ(memo.Get("MaxLength"), "2147483647");
  EXPECT_EQ(C(form, "chkAccept").Get("Enabled"), "True");
}

// A memo without a scroll bar counts as read, but only once shown: Enabled is still False after
// preparation and True after ShowDialog.
TEST_F(DialogTest, ShortLicenceWithoutScrollBarCountsAsRead) {
  WriteSupport("license.txt", "Short terms.");
  TPoolTemplate &form =
      Load("1", "Licence",
           Dfm("  object memLicense: TMemo\n    Width = 300\n    Height = 200\n    Tag = 2\n  end\n"
               "  object chkAccept: TCheckBox\n    Top = 250\n    Enabled = False\n  end\n"),
           "IF  memLicense.MaxLength = 2147483647)  THEN  chkAccept.Enabled := True;\r\n");
  Runtime->PrepareDialog("1");
  EXPECT_EQ(C(form, "chkAccept").Get("Enabled"), "False");
  Runtime->ShowDialog("1", false);
  EXPECT_EQ(C(form, "chkAccept").Get("Enabled"), "True");
}

// --- components -------------------------------------------------------------------

class ComponentDialogTest : public DialogTest {
protected:
  // Five components, with Hidden not shown. The dialog pairs a tree and a check list (Tag 1) with
  // texts for description, size, total, free space and space left (Tags 2 to 6).
  void SetUp() override {
    DialogTest::SetUp();
    Host->AddComponent("Program", true, 1000, false, "The program$NEWLINE$itself");
    Host->AddComponent("Tools", false, 200);
    Host->AddComponent("Tools\\Samples", false, 30);
    Host->AddComponent("Tools\\Locked", false, 40, true);
    Host->AddComponent("Hidden", true, 5);
    Host->Component("Hidden")->Shown = false;
    Form = &Load("1", "Select",
                 Dfm("  object tree: TTreeView\n    Tag = 1\n  end\n"
                     "  object list: TCheckListBox\n    Tag = 1\n  end\n"
                     "  object txtDescription: TStaticText\n    Tag = 2\n  end\n"
                     "  object txtSize: TStaticText\n    Tag = 3\n  end\n"
                     "  object txtTotal: TStaticText\n    Tag = 4\n  end\n"
                     "  object txtFree: TStaticText\n    Tag = 5\n  end\n"
                     "  object txtLeft: TStaticText\n    Tag = 6\n  end\n"));
    Runtime->PrepareDialog("1");
  }
  TPoolTemplate *Form = nullptr;
};

TEST_F(ComponentDialogTest, TreeAndListShowTheVisibleComponents) {
  // Tree children are tab-indented under their parent and show only the part after the backslash.
  // The check list has top-level components only, and Hidden appears in neither.
  EXPECT_EQ(C(*Form, "tree").Get("Items"), "Program\r\nTools\r\n\tSamples\r\n\tLocked");
  EXPECT_EQ(C(*Form, "tree").Get("Checked"), "Program");
  EXPECT_EQ(C(*Form, "list").Get("Items"), "Program\r\nTools");
  // The first node is selected and its texts are shown.
  EXPECT_EQ(Form->SelectedComponent, "Program");
  EXPECT_EQ(C(*Form, "txtDescription").Get("Caption"), "The program\r\nitself");
  EXPECT_EQ(C(*Form, "txtSize").Get("Caption"), "1000 bytes");
  EXPECT_EQ(C(*Form, "txtTotal").Get("Caption"), "1005 bytes");
  EXPECT_EQ(C(*Form, "txtFree").Get("Caption"), std::to_string(10 << 20) + " bytes");
  // Space left is free minus total: 10,485,760 - 1005 = 10,484,755 bytes.
  EXPECT_EQ(C(*Form, "txtLeft").Get("Caption"), std::to_string((10 << 20) - 1005) + " bytes");
}

TEST_F(ComponentDialogTest, TreeMenuReachesTheTableAndSparesLockedComponents) {
  vcl::Control &tree = C(*Form, "tree");
  // The lower-case "tools" still reaches Tools. With subcomponents, it selects Tools and Samples
  // but skips Locked, so the total becomes 1000 + 5 + 200 + 30 = 1235.
  EXPECT_TRUE(Runtime->ApplyComponentMenu(*Form, tree, "tools",
                                          EComponentMenuItem::InstallComponentWithSubComponents));
  EXPECT_TRUE(Host->Component("Tools")->Selected);
  EXPECT_TRUE(Host->Component("Tools\\Samples")->Selected);
  EXPECT_FALSE(Host->Component("Tools\\Locked")->Selected);
  EXPECT_EQ(tree.Get("Checked"), "Program\r\nTools\r\nTools\\Samples");
  EXPECT_EQ(C(*Form, "txtTotal").Get("Caption"), "1235 bytes");
  // A locked node is refused and changes nothing.
  EXPECT_FALSE(
      Runtime->ApplyComponentMenu(*Form, tree, "Tools\\Locked", EComponentMenuItem::InstallComponentOnly));
  EXPECT_FALSE(Host->Component("Tools\\Locked")->Selected);
  // Unavailable deselects the node together with its children.
  EXPECT_TRUE(
      Runtime->ApplyComponentMenu(*Form, tree, "Tools", EComponentMenuItem::EntireFeatureWillBeUnavailable));
  EXPECT_FALSE(Host->Component("Tools")->Selected);
  EXPECT_FALSE(Host->Component("Tools\\Samples")->Selected);
  // Selecting a child alone selects its ancestors.
  EXPECT_TRUE(
      Runtime->ApplyComponentMenu(*Form, tree, "Tools\\Samples", EComponentMenuItem::InstallComponentOnly));
  EXPECT_TRUE(Host->Component("Tools")->Selected);
  EXPECT_TRUE(Host->Component("Tools\\Samples")->Selected);
}

// Selecting a node by path updates SelectedComponent and the size text. The context-menu key and a
// state click ask the ComponentMenu callback for an item, except on a locked node.
TEST_F(ComponentDialogTest, TreeSelectionAndStateClicksUseTheMenu) {
  std::vector<std::string> asked;
  setuphost::ui::TDialogCallbacks callbacks;
  callbacks.ComponentMenu = [&](const std::string &path) -> std::optional<EComponentMenuItem> {
    asked.push_back(path);
    return EComponentMenuItem::InstallComponentOnly;
  };
  Runtime->SetCallbacks(callbacks);
  vcl::Control &tree = C(*Form, "tree");
  ASSERT_TRUE(tree.Set("Path", "Tools\\Samples"));
  EXPECT_EQ(Form->SelectedComponent, "Tools\\Samples");
  EXPECT_EQ(C(*Form, "txtSize").Get("Caption"), "30 bytes");
  // The context-menu key opens the menu on the selected node.
  Runtime->HandleEvent(*Form, tree, "KeyUp", "93");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(Host->Component("Tools\\Samples")->Selected);
  // No menu for a locked node.
  Runtime->HandleEvent(*Form, tree, "StateClick", "Tools\\Locked");
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ComponentDialogTest, CheckListAppliesItsChecksButNotToLockedComponents) {
  vcl::Control &list = C(*Form, "list");
  // Checking Tools in the list selects its subcomponents too, except the locked one.
  ASSERT_TRUE(list.Set("Checked", "Program\r\nTools"));
  EXPECT_TRUE(Host->Component("Tools")->Selected);
  EXPECT_TRUE(Host->Component("Tools\\Samples")->Selected);
  EXPECT_FALSE(Host->Component("Tools\\Locked")->Selected);
  // Locking Program and then leaving it unchecked in the list is refused.
  Host->Component("Program")->Locked = true;
  ASSERT_TRUE(list.Set("Checked", "Tools"));
  // The locked component keeps its state and its item shows it again.
  EXPECT_TRUE(Host->Component("Program")->Selected);
  EXPECT_EQ(list.Get("Checked"), "Program\r\nTools");
}

// --- results and display ------------------------------------------------------------

struct ResultCase {
  const char *Name;
  const char *Clicked;
  bool ConfirmYes;
  // The code ShowDialog is expected to return.
  int Code;
  // The expected result text: the clicked control's name for Tag 5 controls, empty otherwise.
  const char *Text;
  // The expected QRIX_IsCancelled afterwards.
  const char *Cancelled;
};

class ResultTest : public DialogTest, public ::testing::WithParamInterface<ResultCase> {};

// Dialog 5 is shown modal. The callback runs while it is open and clicks one control, and the
// modal wait ends with that control's result.
TEST_P(ResultTest, ButtonsEndTheModalDialog) {
  const ResultCase &rc = GetParam();
  TPoolTemplate &form = Load("5", "Buttons",
                             Dfm("  object btnNext: TButton\n    Tag = 1\n  end\n"
                                 "  object btnBack: TBitBtn\n    Tag = 2\n  end\n"
                                 "  object btnCancel: TButton\n    Tag = 3\n  end\n"
                                 "  object btnRepair: TRzBmpButton\n    Tag = 5\n  end\n"
                                 "  object lblSkip: TLabel\n    Tag = 5\n    Caption = 'skip'\n  end\n"));
  int asked = 0;
  setuphost::ui::TDialogCallbacks callbacks;
  // Only Cancel asks for confirmation, passing the host caption and a fixed question. The case
  // supplies the answer.
  callbacks.ConfirmCancel = [&](const std::string &caption, const std::string &text) {
    ++asked;
    EXPECT_EQ(caption, "Velmora Setup");
    EXPECT_EQ(text, "Are you sure you want to cancel?");
    return rc.ConfirmYes;
  };
  Runtime->SetCallbacks(callbacks);
  Runtime->PrepareDialog("5");
  auto shown = Runtime->ShowDialog("5", true, [&](TPoolTemplate &f) {
    EXPECT_EQ(f.Result, setuphost::ui::DialogOpen);
    vcl::Control &c = C(f, rc.Clicked);
    // A label has no button widget, so its click is sent to the runtime as an event.
    if (c.Kind() == vcl::ControlKind::Label)
      Runtime->HandleEvent(f, c, "Click", "");
    else
      Click(c);
    // Cancel answered No leaves the dialog open: the user goes on.
    if (f.Result == setuphost::ui::DialogOpen) {
      EXPECT_EQ(Host->Value("QRIX_IsCancelled"), "FALSE");
      EXPECT_EQ(C(f, "btnCancel").Get("Enabled"), "True");
      Click(C(f, "btnNext"));
    }
  });
  EXPECT_EQ(shown.Code, rc.Code);
  EXPECT_EQ(shown.Text, rc.Text);
  EXPECT_EQ(Host->Value("QRIX_IsCancelled"), rc.Cancelled);
  EXPECT_EQ(asked, std::string(rc.Clicked) == "btnCancel" ? 1 : 0);
  // After a modal result, no dialog stays current.
  EXPECT_EQ(Runtime->CurrentDialog(), nullptr);
  (void)form;
}

// Next gives 6 and Back 7. A confirmed Cancel gives 2 and sets QRIX_IsCancelled to TRUE. A refused
// Cancel goes on to Next, hence 6. Tag 5 controls give 8 with their own name as text.
const ResultCase kResults[] = {
    {"Next", "btnNext", false, 6, "", "FALSE"},
    {"Back", "btnBack", false, 7, "", "FALSE"},
    {"CancelYes", "btnCancel", true, 2, "", "TRUE"},
    {"CancelNo", "btnCancel", false, 6, "", "FALSE"},
    {"CustomButton", "btnRepair", false, 8, "btnRepair", "FALSE"},
    {"CustomLabel", "lblSkip", false, 8, "lblSkip", "FALSE"},
};

INSTANTIATE_TEST_SUITE_P(Buttons, ResultTest, ::testing::ValuesIn(kResults),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(DialogTest, ModelessDialogStaysOpenAndModalOneWaits) {
  TPoolTemplate &modeless =
      Load("2", "Progress", Dfm("  object lbl: TLabel\n    Caption = 'Working'\n  end\n"));
  TPoolTemplate &modal = Load("4", "Done", Dfm("  object btnNext: TButton\n    Tag = 1\n  end\n"));
  Runtime->PrepareDialog("2");
  auto first = Runtime->ShowDialog("2", false);
  // A modeless show returns the window handle. A modal one returns 0 once it has ended.
  EXPECT_EQ(first.Window, modeless.Window);
  EXPECT_NE(first.Window, 0);
  EXPECT_EQ(Runtime->CurrentDialog(), &modeless);
  EXPECT_TRUE(modeless.Form->Window()->isVisible());
  // The window refuses to close until the runtime allows it.
  EXPECT_FALSE(modeless.Form->Window()->close());
  EXPECT_TRUE(modeless.Form->Window()->isVisible());

  // The first dialog is closed before the next one is prepared. Its window stays visible until the
  // modal show hides it.
  Runtime->CloseDialog("2");
  Runtime->PrepareDialog("4");
  bool waited = false;
  auto second = Runtime->ShowDialog("4", true, [&](TPoolTemplate &f) {
    // The modal dialog shows and the previous one is hidden.
    EXPECT_TRUE(f.Form->Window()->isVisible());
    EXPECT_FALSE(modeless.Form->Window()->isVisible());
    // The result arrives later, from the event loop.
    QTimer::singleShot(20, [&f, &waited] {
      waited = true;
      qobject_cast<QAbstractButton *>(f.Find("btnNext")->Widget())->click();
    });
  });
  EXPECT_TRUE(waited);
  EXPECT_EQ(second.Code, 6);
  EXPECT_EQ(second.Window, 0);
  // The modal window is still visible after its result until HideDialog.
  Runtime->HideDialog("4");
  EXPECT_FALSE(modal.Form->Window()->isVisible());
}

// Both forms are 400 by 300, so the second one opens at the first one's last position.
TEST_F(DialogTest, ASecondDialogOfTheSameSizeGoesWhereTheLastOneWas) {
  TPoolTemplate &a = Load("1", "A", Dfm(""));
  TPoolTemplate &b = Load("2", "B", Dfm(""));
  Runtime->PrepareDialog("1");
  Runtime->ShowDialog("1", false);
  a.Form->Window()->move(17, 23);
  Runtime->HideDialog("1");
  Runtime->PrepareDialog("2");
  Runtime->ShowDialog("2", false);
  EXPECT_EQ(b.Form->Window()->x(), 17);
  EXPECT_EQ(b.Form->Window()->y(), 23);
}

// Silent mode shows no window and returns Next's code, 6, though the dialog has only a Back
// button.
TEST_F(DialogTest, SilentModeShowsNothingAndGivesNext) {
  Load("1", "Quiet", Dfm("  object btnBack: TButton\n    Tag = 2\n  end\n"));
  Host->SilentMode = true;
  Runtime->PrepareDialog("1");
  auto r = Runtime->ShowDialog("1", true);
  EXPECT_EQ(r.Code, 6);
  EXPECT_FALSE(Runtime->Find("1")->Form->Window()->isVisible());
}

TEST_F(DialogTest, BrowseButtonsSetTheTargetFolderOrTheirVariable) {
  // Apps exists under Root, so the chosen folder C:\Apps is a real folder.
  std::filesystem::create_directories(Root / "Apps");
  Host->Set("TARGETDIR", "C:\\Program Files\\Velmora");
  // The answers are used in order: the first for btnBrowse, the second for DATADIR.
  std::vector<std::string> answers = {"C:\\Apps", "C:\\Data"};
  setuphost::ui::TDialogCallbacks callbacks;
  callbacks.BrowseForFolder = [&](const std::string &) -> std::optional<std::string> {
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  Runtime->SetCallbacks(callbacks);
  TPoolTemplate &form = Load("1", "Folder",
                             Dfm("  object edtTarget: TEdit\n    Hint = 'TARGETDIR'\n    Tag = 2\n  end\n"
                                 "  object btnBrowse: TButton\n    Tag = 4\n  end\n"
                                 "  object DATADIR: TButton\n    Tag = 6\n  end\n"
                                 "  object edtData: TEdit\n    Hint = 'DATADIR'\n    Tag = 100\n  end\n"));
  Runtime->PrepareDialog("1");
  Runtime->ShowDialog("1", false);
  // Under Root, the nearest existing folder of TARGETDIR is C:\. Everything below it is appended
  // to the chosen C:\Apps.
  Click(C(form, "btnBrowse"));
  // The part of the old target below its nearest existing folder follows the choice.
  EXPECT_EQ(C(form, "edtTarget").Get("Text"), "C:\\Apps\\Program Files\\Velmora");
  EXPECT_EQ(Host->Value("TARGETDIR"), "C:\\Apps\\Program Files\\Velmora");
  // A Tag 6 button named DATADIR writes the chosen folder, with a trailing backslash, to that
  // variable. The edit bound to DATADIR shows the new value.
  Click(C(form, "DATADIR"));
  EXPECT_EQ(Host->Value("DATADIR"), "C:\\Data\\");
  EXPECT_EQ(C(form, "edtData").Get("Text"), "C:\\Data\\");
}

// --- loading ----------------------------------------------------------------------

TEST_F(DialogTest, UnknownClassesKeepTheirKnownControls) {
  TPoolTemplate &form =
      Load("1", "Designer",
           Dfm("  object cmpFormDesigner: TRFDesigner\n  end\n"
               "  object glass: TFancyGlassPanel\n    Shimmer = 3\n"
               "    object btnNext: TButton\n      Tag = 1\n      Caption = 'Next'\n    end\n  end\n"));
  // The unknown panel class is named in the log, while the button inside it still loads, shows and
  // returns its result.
  EXPECT_NE(
      std::find_if(Host->LogLines.begin(), Host->LogLines.end(),
                   [](const std::string &l) { return l.find("TFancyGlassPanel") != std::string::npos; }),
      Host->LogLines.end());
  Runtime->PrepareDialog("1");
  auto r = Runtime->ShowDialog("1", true, [&](TPoolTemplate &f) {
    vcl::Control &next = C(f, "btnNext");
    EXPECT_TRUE(next.Widget()->isVisible());
    Click(next);
  });
  EXPECT_EQ(r.Code, 6);
  (void)form;
}

// Each failure throws TDialogError and adds no form: an unterminated string, a definition without
// its .vlmf file, and a missing definition. Preparing an id that never loaded throws too.
TEST_F(DialogTest, UnreadableDefinitionsAndMissingRulesFailTheLoad) {
  WriteSupport("Broken.dfm", "object X: TForm\n  Caption = 'unterminated\n");
  WriteSupport("Broken.dfm.vlmf", "");
  EXPECT_THROW(Runtime->LoadDialog("1", "C:\\Support\\Broken.dfm"), TDialogError);
  WriteSupport("NoRules.dfm", Dfm(""));
  EXPECT_THROW(Runtime->LoadDialog("2", "C:\\Support\\NoRules.dfm"), TDialogError);
  EXPECT_THROW(Runtime->LoadDialog("3", "C:\\Support\\Missing.dfm"), TDialogError);
  EXPECT_EQ(Runtime->Count(), 0u);
  EXPECT_THROW(Runtime->PrepareDialog("1"), TDialogError);
}

// A second load under id 7 replaces the first: one form stays, found under the id, with the new
// definition name.
TEST_F(DialogTest, LoadingAnIdAgainReplacesItsForm) {
  Load("7", "First", Dfm("  object a: TLabel\n  end\n"));
  TPoolTemplate &second = Load("7", "Second", Dfm("  object b: TLabel\n  end\n"));
  EXPECT_EQ(Runtime->Count(), 1u);
  EXPECT_EQ(Runtime->Find("7"), &second);
  EXPECT_EQ(second.DefinitionName, "Second.dfm");
}

} // namespace
