// The widgets built from form definitions, on Qt's offscreen platform.
#include "Vcl/FormReader.h"
#include "Vcl/Forms.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMovie>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeWidget>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using vcl::Control;
using vcl::Form;

// Parses definition text with ReadFormText, passing "test.dfm" as its name, and builds a Form from
// the result; the options default to empty and are moved into Build.
std::unique_ptr<Form> BuildText(const std::string &text, vcl::BuildOptions options = {}) {
  return Form::Build(vcl::ReadFormText(text, "test.dfm"), std::move(options));
}

// Joins the directory given by the VCL_EXAMPLE_FORMS macro with a file name; for example,
// "welcome.dfm" becomes "<that directory>/welcome.dfm".
std::string ExampleForm(const char *name) {
  return std::string(VCL_EXAMPLE_FORMS) + "/" + name;
}

// Binary mode writes the bytes exactly as given, so the "\r\n" pairs in the plain readme and the
// raw GIF bytes reach the file with no newline translation; an existing file is overwritten.
void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Runs five passes of the event loop so that posted work, such as the layout that follows a show
// or a resize, is done before a test reads geometry or visibility.
void Settle() {
  for (int i = 0; i < 5; ++i)
    QApplication::processEvents();
}

// Looks up a control by name and casts its widget to T. The result is null when no control has
// that name or when its widget is not a T; a control without a widget, such as the timer, also
// gives null, because dynamic_cast of a null pointer is null.
template <class T> T *WidgetOf(Form &form, const char *name) {
  Control *c = form.Find(name);
  return c ? dynamic_cast<T *>(c->Widget()) : nullptr;
}

// The wizard pages of the example setup, as a setup author writes them.
TEST(WizardPages, WelcomePageShowsItsTextsPicturesAndButtons) {
  std::unique_ptr<Form> form = Form::Load(ExampleForm("welcome.dfm"));
  // Google Test evaluates the streamed message only when the check fails, so front() is only read
  // when the list of unknown names is not empty.
  EXPECT_TRUE(form->Unknown().empty()) << form->Unknown().front();
  Control &root = form->Root();
  EXPECT_EQ(root.Kind(), vcl::ControlKind::Form);
  // The $TITLE$ placeholder is kept as written, both in the property and in the window title
  // below.
  EXPECT_EQ(root.Get("Caption"), "$TITLE$ Setup");
  EXPECT_EQ(form->Window()->windowTitle().toStdString(), "$TITLE$ Setup");
  // The window size of 500 by 360 comes from the definition.
  EXPECT_EQ(form->Window()->width(), 500);
  EXPECT_EQ(form->Window()->height(), 360);

  auto *title = WidgetOf<QLabel>(*form, "lblTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text().toStdString(), "Welcome to the $TITLE$ Setup Wizard");
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(title->font().family().toStdString(), "Tahoma");
  EXPECT_EQ(title->font().pixelSize(), 11);
  // Get returns the caption with its CRLF pairs intact, including the blank line between the two
  // sentences.
  EXPECT_EQ(form->Find("lblWelcome")->Get("Caption"),
            "It is recommended that you close all other applications before continuing.\r\n\r\n"
            "Click Next to continue, or Cancel to exit Setup.");
  EXPECT_TRUE(WidgetOf<QLabel>(*form, "lblWelcome")->wordWrap());

  // A PNG banner and a bitmap with its length before it.
  EXPECT_EQ(form->Find("imgBanner")->Get("Picture"), "48x48");
  // Picture reads back as the width and height of the decoded image; the pixel check below
  // confirms that the bitmap content was decoded, not only its header.
  EXPECT_EQ(form->Find("imgSide")->Get("Picture"), "16x32");
  QImage side = WidgetOf<QLabel>(*form, "imgSide")->pixmap().toImage();
  EXPECT_EQ(side.pixelColor(3, 3), QColor(40, 120, 200));

  auto *banner = form->Find("pnlBanner");
  // The colour name clWhite must become white in the panel's Window palette role, which is the
  // role that paints its background.
  EXPECT_EQ(banner->Get("Color"), "clWhite");
  EXPECT_EQ(banner->Widget()->palette().color(QPalette::Window), QColor(Qt::white));
  // The bevel is built as a frame drawn as a horizontal line.
  EXPECT_EQ(dynamic_cast<QFrame *>(WidgetOf<QWidget>(*form, "bvlButtons"))->frameShape(), QFrame::HLine);

  // One row per wizard button. The loop checks that Tag, Caption, the widget's enabled state and
  // the Enabled property string all agree.
  struct ButtonCase {
    const char *name;
    int tag;
    const char *caption;
    bool enabled;
  };
  for (const ButtonCase &b :
       {ButtonCase{"btnBack", 2, "< &Back", false}, ButtonCase{"btnNext", 1, "&Next >", true},
        ButtonCase{"btnCancel", 3, "Cancel", true}}) {
    Control *c = form->Find(b.name);
    ASSERT_NE(c, nullptr) << b.name;
    EXPECT_EQ(c->Tag(), b.tag) << b.name;
    EXPECT_EQ(c->Get("Caption"), b.caption) << b.name;
    EXPECT_EQ(c->Widget()->isEnabled(), b.enabled) << b.name;
    // Boolean properties read back as "True" or "False", whatever spelling set them.
    EXPECT_EQ(c->Get("Enabled"), b.enabled ? "True" : "False") << b.name;
  }
  EXPECT_TRUE(WidgetOf<QPushButton>(*form, "btnNext")->isDefault());
  // TabOrder reads back as a decimal string.
  EXPECT_EQ(form->Find("btnNext")->Get("TabOrder"), "11");
}

// After the window is shown and settled, the aligned banner sits at the top with the form's full
// width of 500. After a resize to 640 by 400 its width follows to 640, while its height of 58
// stays fixed.
TEST(WizardPages, AlignedBannerSpansTheFormAndFollowsItsWidth) {
  std::unique_ptr<Form> form = Form::Load(ExampleForm("licence.dfm"));
  form->Window()->show();
  Settle();
  QWidget *banner = form->Find("pnlBanner")->Widget();
  EXPECT_EQ(banner->geometry(), QRect(0, 0, 500, 58));
  form->Window()->resize(640, 400);
  Settle();
  EXPECT_EQ(banner->geometry(), QRect(0, 0, 640, 58));
}

TEST(WizardPages, LicencePageHasAReadOnlyMemoAndABoundDisabledCheckBox) {
  std::unique_ptr<Form> form = Form::Load(ExampleForm("licence.dfm"));
  EXPECT_TRUE(form->Unknown().empty());
  Control *memo = form->Find("memLicence");
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->Kind(), vcl::ControlKind::Memo);
  EXPECT_EQ(memo->Tag(), 2);
  EXPECT_EQ(memo->Get("ReadOnly"), "True");
  // A MaxLength of "0" is read back as it stands.
  EXPECT_EQ(memo->Get("MaxLength"), "0");
  EXPECT_EQ(memo->Get("Lines"), "END-USER LICENCE AGREEMENT\r\n\r\n"
                                "This licence is a legal agreement between you and '$COMPANY$'.\r\n"
                                "By installing the software you agree to its terms.");
  auto *edit = WidgetOf<QPlainTextEdit>(*form, "memLicence");
  // The memo must keep its vertical bar always visible and its horizontal bar always hidden.
  EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(edit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Three CRLF separators give four blocks: the heading, the empty line, and the two sentences.
  EXPECT_EQ(edit->document()->blockCount(), 4);

  Control *accept = form->Find("chkAccept");
  EXPECT_EQ(accept->Kind(), vcl::ControlKind::CheckBox);
  EXPECT_EQ(accept->Hint(), "LICENCEACCEPTED");
  EXPECT_EQ(accept->Get("Checked"), "False");
  // The accept box starts disabled on this page, even though its Checked value is still readable.
  EXPECT_FALSE(accept->Widget()->isEnabled());
  // The hint names a variable; it is no tooltip unless ShowHint asks for one.
  EXPECT_TRUE(accept->Widget()->toolTip().isEmpty());
}

TEST(WizardPages, FolderPageBindsTheEditToTargetDir) {
  std::unique_ptr<Form> form = Form::Load(ExampleForm("folder.dfm"));
  EXPECT_TRUE(form->Unknown().empty());
  Control *edit = form->Find("edtFolder");
  // The hint carries the $TARGETDIR$ placeholder unchanged.
  EXPECT_EQ(edit->Hint(), "$TARGETDIR$");
  EXPECT_EQ(edit->Tag(), 2);
  EXPECT_EQ(edit->Get("Text"), "");
  EXPECT_EQ(edit->Get("MaxLength"), "260");
  // MaxLength "260" is applied to the QLineEdit as well as being stored in the property.
  EXPECT_EQ(WidgetOf<QLineEdit>(*form, "edtFolder")->maxLength(), 260);
  EXPECT_EQ(form->Find("btnBrowse")->Tag(), 4);
  EXPECT_EQ(form->Find("txtFree")->Kind(), vcl::ControlKind::StaticText);
  EXPECT_EQ(form->Find("txtFree")->Tag(), 5);
  // "&folder" marks the accelerator: the label shows no ampersand.
  EXPECT_EQ(WidgetOf<QLabel>(*form, "lblFolder")->text().toStdString(),
            "Setup will install $TITLE$ in the following folder:");
  // The property keeps the raw caption, ampersand included, while the label above shows it without
  // the ampersand.
  EXPECT_EQ(form->Find("lblFolder")->Get("Caption"), "Setup will install $TITLE$ in the following &folder:");
}

TEST(WizardPages, ComponentsPageHasTheTypeListTreeAndDescription) {
  std::unique_ptr<Form> form = Form::Load(ExampleForm("components.dfm"));
  EXPECT_TRUE(form->Unknown().empty());
  Control *type = form->Find("cmbType");
  auto *combo = WidgetOf<QComboBox>(*form, "cmbType");
  // The csDropDownList style makes the combo non-editable, so only its three items can be chosen;
  // ItemIndex 0 gives the Text "Typical".
  EXPECT_FALSE(combo->isEditable());
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(type->Get("ItemIndex"), "0");
  EXPECT_EQ(type->Get("Text"), "Typical");
  EXPECT_EQ(type->Get("Style"), "csDropDownList");
  EXPECT_EQ(form->Find("tvComponents")->Tag(), 1);
  EXPECT_EQ(form->Find("tvComponents")->Kind(), vcl::ControlKind::TreeView);
  // Children of the group box sit inside it.
  Control *description = form->Find("txtDescription");
  // The description's control parent and its widget parent are both the group box, so its geometry
  // (8, 20, 180, 120) is measured from the group box, not from the form.
  EXPECT_EQ(description->Parent(), form->Find("grpDescription"));
  EXPECT_EQ(description->Widget()->parentWidget(), form->Find("grpDescription")->Widget());
  EXPECT_EQ(description->Widget()->geometry(), QRect(8, 20, 180, 120));
  // The group box title keeps the spaces around the word.
  EXPECT_EQ(WidgetOf<QGroupBox>(*form, "grpDescription")->title().toStdString(), " Description ");
}

// Every control's property interface: what Set writes, Get reads back and
// the widget shows.
const char *const ControlsForm = R"(object Controls: TControls
  Caption = 'Controls'
  ClientWidth = 400
  ClientHeight = 300
  object Label1: TLabel
    Caption = 'A && B'
  end
  object Edit1: TEdit
    Hint = 'NAME'
    Tag = 100
    Text = 'start'
  end
  object CheckBox1: TCheckBox
    Caption = 'Check'
    Checked = True
  end
  object Radio1: TRadioButton
    Caption = 'One'
  end
  object CheckBox2: TRzCheckBox
    Caption = 'Two'
    State = cbChecked
  end
  object ListBox1: TListBox
    Items.Strings = (
      'alpha'
      'beta'
      'gamma')
    ItemIndex = 1
  end
  object CheckListBox1: TCheckListBox
    Items.Strings = (
      'Program'
      'Help'
      'Samples')
  end
  object ComboBox1: TComboBox
    Style = csDropDownList
    Items.Strings = (
      'Alpha'
      'Beta')
  end
  object ComboBox2: TComboBox
    Text = 'free text'
  end
  object Memo1: TMemo
    Lines.Strings = (
      'one'
      'two')
  end
  object ProgressBar1: TProgressBar
    Max = 200
    Position = 50
  end
  object TrackBar1: TTrackBar
    Max = 20
    Position = 7
  end
  object TreeView1: TTreeView
  end
  object RadioGroup1: TRadioGroup
    Caption = 'Mode'
    Columns = 2
    Items.Strings = (
      'Fast'
      'Safe'
      'Thorough')
    ItemIndex = 2
  end
  object PageControl1: TPageControl
    object TabSheet1: TTabSheet
      Caption = 'First'
    end
    object TabSheet2: TTabSheet
      Caption = 'Second'
    end
  end
  object MaskEdit1: TMaskEdit
    EditMask = '00/00/0000;1;_'
  end
  object Panel1: TPanel
    Caption = 'Panel'
  end
  object Timer1: TTimer
    Interval = 500
    Tag = 9
  end
end
)";

// Each case sets one property on one control. accepted is the result Set must return; readBack is
// what Get must give after an accepted Set, and null means the value as written.
struct PropertyCase {
  const char *control;
  const char *property;
  const char *value;
  bool accepted;
  const char *readBack; // nullptr: the value itself
};

// A value-parameterized fixture, so each PropertyCase runs as its own test.
class PropertyInterface : public testing::TestWithParam<PropertyCase> {};

// A new form is built for each case, so no case sees another's changes. The value read before Set
// (possibly an empty optional) lets a refused Set be checked to leave the property as it was.
TEST_P(PropertyInterface, SetThenGet) {
  const PropertyCase &p = GetParam();
  std::unique_ptr<Form> form = BuildText(ControlsForm);
  ASSERT_TRUE(form->Unknown().empty()) << form->Unknown().front();
  Control *c = form->Find(p.control);
  ASSERT_NE(c, nullptr);
  std::optional<std::string> before = c->Get(p.property);
  // The stream names the control, property and value, so a failing case can be told apart from the
  // others.
  EXPECT_EQ(c->Set(p.property, p.value), p.accepted) << p.control << "." << p.property << " := " << p.value;
  if (p.accepted)
    EXPECT_EQ(c->Get(p.property), p.readBack ? p.readBack : p.value);
  else
    EXPECT_EQ(c->Get(p.property), before) << "a refused value changed the property";
}

// Worked cases: "TRUE" and "1" come back as "True", and "-1" counts as true for Enabled; "maybe"
// and "4x" are refused. ItemIndex 3 on a three-item list is out of range 0..2. "x\ny\r\n" reads
// back as "x\r\ny", and Position 900 clamps to Max 200. "beta" selects the item "Beta" and reads
// back with the item's spelling, while "Gamma" is refused by the drop-down list. Checked items
// read back in list order, and the timer refuses Enabled.
INSTANTIATE_TEST_SUITE_P(
    Forms, PropertyInterface,
    testing::Values(
        PropertyCase{"Label1", "Caption", "$TITLE$ ready", true, nullptr},
        PropertyCase{"Label1", "Text", "via Text", true, nullptr},
        PropertyCase{"Edit1", "Text", "C:\\Program Files\\App", true, nullptr},
        PropertyCase{"Edit1", "MaxLength", "5", true, nullptr},
        PropertyCase{"Edit1", "MaxLength", "-1", false, nullptr},
        PropertyCase{"Edit1", "ReadOnly", "TRUE", true, "True"},
        PropertyCase{"Edit1", "Enabled", "-1", true, "True"},
        PropertyCase{"Edit1", "Enabled", "False", true, nullptr},
        PropertyCase{"Edit1", "Enabled", "maybe", false, nullptr},
        PropertyCase{"Edit1", "Visible", "false", true, "False"},
        PropertyCase{"Edit1", "Hint", "OTHER", true, nullptr},
        PropertyCase{"Edit1", "Tag", "42", true, nullptr}, PropertyCase{"Edit1", "Tag", "4x", false, nullptr},
        PropertyCase{"Edit1", "Name", "edtRenamed", true, nullptr},
        PropertyCase{"Edit1", "Left", "12", true, nullptr},
        PropertyCase{"Edit1", "Width", "150", true, nullptr},
        PropertyCase{"Edit1", "Color", "clYellow", true, nullptr},
        PropertyCase{"Edit1", "Color", "clNotAColour", false, nullptr},
        PropertyCase{"Edit1", "Font.Style", "[fsItalic, fsBold]", true, "[fsBold, fsItalic]"},
        PropertyCase{"Edit1", "Checked", "True", false, nullptr},
        PropertyCase{"CheckBox1", "Checked", "False", true, nullptr},
        PropertyCase{"CheckBox1", "Checked", "1", true, "True"},
        PropertyCase{"CheckBox1", "Caption", "&Accept", true, nullptr},
        PropertyCase{"Radio1", "Checked", "True", true, nullptr},
        PropertyCase{"ListBox1", "ItemIndex", "2", true, nullptr},
        PropertyCase{"ListBox1", "ItemIndex", "3", false, nullptr},
        PropertyCase{"ListBox1", "Items", "x\r\ny", true, nullptr},
        PropertyCase{"ListBox1", "Items", "x\ny\r\n", true, "x\r\ny"},
        PropertyCase{"ListBox1", "Text", "gamma", true, nullptr},
        PropertyCase{"ListBox1", "Text", "delta", false, nullptr},
        PropertyCase{"CheckListBox1", "Checked", "Samples\r\nProgram", true, "Program\r\nSamples"},
        PropertyCase{"CheckListBox1", "Checked", "", true, nullptr},
        PropertyCase{"ComboBox1", "Text", "beta", true, "Beta"},
        PropertyCase{"ComboBox1", "Text", "Gamma", false, nullptr},
        PropertyCase{"ComboBox1", "ItemIndex", "0", true, nullptr},
        PropertyCase{"ComboBox1", "ItemIndex", "-1", true, nullptr},
        PropertyCase{"ComboBox2", "Text", "anything", true, nullptr},
        PropertyCase{"Memo1", "Text", "a\r\nb\r\nc", true, nullptr},
        PropertyCase{"Memo1", "Lines", "x\ny", true, "x\r\ny"},
        PropertyCase{"Memo1", "MaxLength", "2147483647", true, nullptr},
        PropertyCase{"ProgressBar1", "Position", "150", true, nullptr},
        PropertyCase{"ProgressBar1", "Position", "900", true, "200"},
        PropertyCase{"ProgressBar1", "Max", "1000", true, nullptr},
        PropertyCase{"ProgressBar1", "Position", "half", false, nullptr},
        PropertyCase{"TrackBar1", "Position", "3", true, nullptr},
        PropertyCase{"TreeView1", "Items", "Program\r\n\tHelp\r\n\tSamples\r\nTools", true, nullptr},
        PropertyCase{"RadioGroup1", "ItemIndex", "0", true, nullptr},
        PropertyCase{"RadioGroup1", "ItemIndex", "3", false, nullptr},
        PropertyCase{"RadioGroup1", "Items", "A\r\nB", true, nullptr},
        PropertyCase{"PageControl1", "TabIndex", "1", true, nullptr},
        PropertyCase{"PageControl1", "TabIndex", "2", false, nullptr},
        PropertyCase{"TabSheet2", "Caption", "Renamed", true, nullptr},
        PropertyCase{"Panel1", "Caption", "New", true, nullptr},
        PropertyCase{"Controls", "Caption", "Setup - Velmora Wizard", true, nullptr},
        PropertyCase{"Timer1", "Tag", "3", true, nullptr},
        PropertyCase{"Timer1", "Enabled", "True", false, nullptr}));

TEST(Forms, DefinitionValuesReachTheWidgets) {
  std::unique_ptr<Form> form = BuildText(ControlsForm);
  // A doubled ampersand in the definition shows as one ampersand, while Get returns the caption as
  // written.
  EXPECT_EQ(WidgetOf<QLabel>(*form, "Label1")->text().toStdString(), "A & B");
  EXPECT_EQ(form->Find("Label1")->Get("Caption"), "A && B");
  EXPECT_EQ(WidgetOf<QLineEdit>(*form, "Edit1")->text().toStdString(), "start");
  EXPECT_EQ(form->Find("Edit1")->Tag(), 100);
  EXPECT_TRUE(WidgetOf<QCheckBox>(*form, "CheckBox1")->isChecked());
  // A TRzCheckBox with State = cbChecked reads back through the same Checked property as a plain
  // check box.
  EXPECT_EQ(form->Find("CheckBox2")->Get("Checked"), "True");
  EXPECT_EQ(WidgetOf<QListWidget>(*form, "ListBox1")->currentRow(), 1);
  EXPECT_EQ(form->Find("ListBox1")->Get("Text"), "beta");
  // Items of a check list box carry the user-checkable flag, so each row shows a box.
  EXPECT_EQ(WidgetOf<QListWidget>(*form, "CheckListBox1")->item(0)->flags() & Qt::ItemIsUserCheckable,
            Qt::ItemIsUserCheckable);
  // A combo box whose definition sets no ItemIndex reads back -1, meaning nothing is selected.
  EXPECT_EQ(form->Find("ComboBox1")->Get("ItemIndex"), "-1");
  EXPECT_EQ(form->Find("ComboBox2")->Get("Text"), "free text");
  EXPECT_EQ(WidgetOf<QProgressBar>(*form, "ProgressBar1")->value(), 50);
  EXPECT_EQ(WidgetOf<QProgressBar>(*form, "ProgressBar1")->maximum(), 200);
  EXPECT_EQ(form->Find("TrackBar1")->Get("Position"), "7");
  EXPECT_EQ(form->Find("RadioGroup1")->Get("ItemIndex"), "2");
  EXPECT_EQ(form->Find("RadioGroup1")->Get("Items"), "Fast\r\nSafe\r\nThorough");
  EXPECT_EQ(form->Find("TabSheet2")->Get("Caption"), "Second");
  // The timer has no widget but still keeps its Tag.
  EXPECT_EQ(form->Find("Timer1")->Widget(), nullptr);
  EXPECT_EQ(form->Find("Timer1")->Tag(), 9);
  EXPECT_EQ(form->Find("MaskEdit1")->Get("EditMask"), "00/00/0000;1;_");
  // Get keeps the definition's mask, while the line edit holds a mask converted to Qt's mask
  // syntax.
  EXPECT_EQ(WidgetOf<QLineEdit>(*form, "MaskEdit1")->inputMask().toStdString(), "99/99/9999;_");
  // MaskComplete is "False" while the mask positions are empty, and turns "True" once Set fills
  // every position.
  EXPECT_EQ(form->Find("MaskEdit1")->Get("MaskComplete"), "False");
  form->Find("MaskEdit1")->Set("Text", "12/05/2024");
  EXPECT_EQ(form->Find("MaskEdit1")->Get("MaskComplete"), "True");
}

TEST(Forms, SetChangesWhatTheWidgetsShow) {
  std::unique_ptr<Form> form = BuildText(ControlsForm);
  // The window is shown first because Qt's isVisible is false for any widget whose window is
  // hidden, so the visibility checks below would mean nothing without it.
  form->Window()->show();
  Settle();
  Control *edit = form->Find("Edit1");
  edit->Set("Visible", "False");
  EXPECT_FALSE(edit->Widget()->isVisible());
  edit->Set("Visible", "True");
  EXPECT_TRUE(edit->Widget()->isVisible());
  edit->Set("Enabled", "False");
  EXPECT_FALSE(edit->Widget()->isEnabled());
  edit->Set("MaxLength", "4");
  EXPECT_EQ(WidgetOf<QLineEdit>(*form, "Edit1")->maxLength(), 4);
  edit->Set("Color", "clRed");
  // Color sets the Base palette role, the background of the edit's text area; clRed gives (255, 0,
  // 0).
  EXPECT_EQ(edit->Widget()->palette().color(QPalette::Base), QColor(255, 0, 0));
  form->Find("Label1")->Set("Font.Color", "clBlue");
  // Font.Color goes to the WindowText role, the colour a label draws its text with.
  EXPECT_EQ(form->Find("Label1")->Widget()->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  form->Find("Label1")->Set("Font.Size", "14");
  // Font.Size is taken as a size in points.
  EXPECT_EQ(form->Find("Label1")->Widget()->font().pointSize(), 14);

  // A leading tab makes a line a child of the line above it, so "Program" holds "Help" and
  // "Samples", and "Tools" stays at the top level. That gives two top-level items, the first with
  // two children.
  form->Find("TreeView1")->Set("Items", "Program\r\n\tHelp\r\n\tSamples\r\nTools");
  auto *tree = WidgetOf<QTreeWidget>(*form, "TreeView1");
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);
  // Path segments are separated by a backslash and matched case-insensitively; Get returns the
  // nodes' own spelling.
  EXPECT_TRUE(form->Find("TreeView1")->Set("Path", "program\\samples"));
  EXPECT_EQ(tree->currentItem()->text(0).toStdString(), "Samples");
  EXPECT_EQ(form->Find("TreeView1")->Get("Path"), "Program\\Samples");
  // A path naming no node is refused.
  EXPECT_FALSE(form->Find("TreeView1")->Set("Path", "Program\\Missing"));
  EXPECT_EQ(form->Find("TreeView1")->Get("Checked"), "");
  // Checked takes one path per line. "program" matches case-insensitively, "Samples" (child 1)
  // stays unchecked because it is not listed, and Get lists the checked paths in their stored
  // spelling.
  EXPECT_TRUE(form->Find("TreeView1")->Set("Checked", "program\r\nProgram\\Help"));
  EXPECT_EQ(tree->topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(tree->topLevelItem(0)->child(1)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(form->Find("TreeView1")->Get("Checked"), "Program\r\nProgram\\Help");

  // Set checks exactly the listed item, "Help", and leaves "Program" unchecked.
  form->Find("CheckListBox1")->Set("Checked", "Help");
  auto *checks = WidgetOf<QListWidget>(*form, "CheckListBox1");
  EXPECT_EQ(checks->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(checks->item(1)->checkState(), Qt::Checked);

  form->Find("RadioGroup1")->Set("ItemIndex", "1");
  // The radio group holds one radio button per item, and choosing ItemIndex 1 must leave exactly
  // one of the three checked.
  auto radios = form->Find("RadioGroup1")->Widget()->findChildren<QRadioButton *>();
  ASSERT_EQ(radios.size(), 3);
  int checked = 0;
  for (QRadioButton *r : radios)
    checked += r->isChecked() ? 1 : 0;
  EXPECT_EQ(checked, 1);
  EXPECT_TRUE(radios[1]->isChecked());
}

TEST(Forms, UserChangesReachTheHandlerWithTheirProperty) {
  std::unique_ptr<Form> form = BuildText(ControlsForm);
  std::vector<std::string> events;
  // The handler gets the control, the event name and an optional detail; here each event is
  // recorded as "Name.Event" with the detail in parentheses.
  form->OnChange([&](Control &c, const std::string &event, const std::string &detail) {
    events.push_back(c.Name() + "." + event + (detail.empty() ? "" : "(" + detail + ")"));
  });
  // Changes made directly on the widgets stand in for user input, and each must raise an event
  // named after the property it changes.
  WidgetOf<QLineEdit>(*form, "Edit1")->setText("typed");
  WidgetOf<QCheckBox>(*form, "CheckBox1")->click();
  WidgetOf<QListWidget>(*form, "ListBox1")->setCurrentRow(2);
  // For a check list box, the detail is the index of the item whose box changed, here 2.
  WidgetOf<QListWidget>(*form, "CheckListBox1")->item(2)->setCheckState(Qt::Checked);
  WidgetOf<QComboBox>(*form, "ComboBox1")->setCurrentIndex(1);
  form->Find("RadioGroup1")->Widget()->findChildren<QRadioButton *>()[0]->click();
  std::vector<std::string> expected = {"Edit1.Text",          "CheckBox1.Checked",
                                       "ListBox1.ItemIndex",  "CheckListBox1.Checked(2)",
                                       "ComboBox1.ItemIndex", "RadioGroup1.ItemIndex"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(form->Find("Edit1")->Get("Text"), "typed");
  // CheckBox1 started checked from the definition, so the click toggles it to "False".
  EXPECT_EQ(form->Find("CheckBox1")->Get("Checked"), "False");
  EXPECT_EQ(form->Find("CheckListBox1")->Get("Checked"), "Samples");
  EXPECT_EQ(form->Find("RadioGroup1")->Get("ItemIndex"), "0");

  // A removed handler hears nothing.
  events.clear();
  // Passing nullptr removes the handler, so later widget changes raise nothing.
  form->OnChange(nullptr);
  WidgetOf<QLineEdit>(*form, "Edit1")->setText("quiet");
  EXPECT_TRUE(events.empty());
}

TEST(Forms, ButtonsAndLabelsReportClicks) {
  std::unique_ptr<Form> form = Form::Load(ExampleForm("welcome.dfm"));
  std::vector<std::string> clicks;
  // Only "Click" events are kept, recorded as name and tag.
  form->OnChange([&](Control &c, const std::string &event, const std::string &) {
    if (event == "Click")
      clicks.push_back(c.Name() + ":" + std::to_string(c.Tag()));
  });
  form->Window()->show();
  Settle();
  WidgetOf<QPushButton>(*form, "btnNext")->click();
  // Qt's click() does nothing on a disabled button, so btnBack adds no entry.
  WidgetOf<QPushButton>(*form, "btnBack")->click(); // disabled: no click
  QWidget *label = form->Find("lblWelcome")->Widget();
  // A press and release at the same point inside the label make up a click; the release carries
  // NoButton because no button is held after it.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), label->mapToGlobal(QPointF(5, 5)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), label->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(label, &press);
  QApplication::sendEvent(label, &release);
  // The label reports a click even though it is no button, with tag 0.
  EXPECT_EQ(clicks, (std::vector<std::string>{"btnNext:1", "lblWelcome:0"}));
}

// A release is sent at every x across the row of the node "Help"; each release must give a
// MouseUp, and only those over the node's state box may give a StateClick.
TEST(Forms, TreeTellsAClickOnANodesStateBoxFromOneOnItsText) {
  std::unique_ptr<Form> form =
      BuildText("object F: TF\n  ClientWidth = 300\n  ClientHeight = 200\n"
                "  object TreeView1: TTreeView\n    Width = 300\n    Height = 200\n  end\nend\n");
  Control *tree = form->Find("TreeView1");
  tree->Set("Items", "Program\r\n\tHelp with a long node text\r\nTools");
  // Program is checked before the window is shown, so the tree holds checked state when the sweep
  // runs.
  tree->Set("Checked", "Program");
  form->Window()->show();
  Settle();
  auto *view = dynamic_cast<QTreeWidget *>(tree->Widget());
  QTreeWidgetItem *help = view->topLevelItem(0)->child(0);
  // visualItemRect is in viewport coordinates, and the releases are sent to the viewport, so the
  // row's x and y can be used directly.
  QRect row = view->visualItemRect(help);
  ASSERT_FALSE(row.isEmpty());
  std::vector<std::string> stateClicks;
  // firstX and lastX stay -1 until the first release that gives a StateClick.
  int mouseUps = 0, firstX = -1, lastX = -1;
  tree->OnChange([&](Control &, const std::string &event, const std::string &detail) {
    if (event == "MouseUp")
      ++mouseUps;
    if (event == "StateClick")
      stateClicks.push_back(detail);
  });
  auto release = [&](QPoint p) {
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(p), view->viewport()->mapToGlobal(QPointF(p)),
                   Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &up);
  };
  int sent = 0;
  for (int x = row.left(); x <= row.right(); ++x) {
    size_t before = stateClicks.size();
    release(QPoint(x, row.center().y()));
    ++sent;
    if (stateClicks.size() > before) {
      if (firstX < 0)
        firstX = x;
      lastX = x;
    }
  }
  // Every release gives exactly one MouseUp, whether or not it hit the box.
  EXPECT_EQ(mouseUps, sent);
  ASSERT_FALSE(stateClicks.empty());
  for (const std::string &path : stateClicks)
    EXPECT_EQ(path, "Program\\Help with a long node text");
  // The box is one small run at the start of the row, not its text.
  EXPECT_EQ(int(stateClicks.size()), lastX - firstX + 1);
  // The run of hits must be narrower than 40 pixels and must end in the left half of the row, so
  // that clicks on the text do not count as clicks on the box.
  EXPECT_LT(lastX - firstX, 40);
  EXPECT_LT(lastX, row.left() + row.width() / 2);
  stateClicks.clear();
  // Two pixels above the bottom of a 200-pixel tree with three rows lies below every node, where
  // no StateClick may occur.
  release(QPoint(row.center().x(), view->viewport()->height() - 2)); // below every node
  EXPECT_TRUE(stateClicks.empty());
}

// Unknown names are reported once each, in the order they are met: the root's FancyTheme, the
// TFancyGauge class (used twice), and TButton.Glowing (set on two buttons). The gauge's own Glow
// property is not reported, and the popup menu, its item and ShortCut raise nothing.
TEST(Forms, UnknownClassesAndPropertiesAreReportedOnceAndTheRestShows) {
  const char *text = R"(object Page: TDesignedPage
  Caption = 'From another designer'
  FancyTheme = 'dark'
  object Gauge3D: TFancyGauge
    Left = 10
    Top = 20
    Width = 200
    Height = 100
    Glow = True
    object lblInside: TLabel
      Left = 4
      Top = 4
      Caption = 'Inside the unknown control'
    end
  end
  object btnOne: TButton
    Caption = 'One'
    Glowing = True
  end
  object btnTwo: TButton
    Caption = 'Two'
    Glowing = False
  end
  object Gauge3D2: TFancyGauge
  end
  object menu: TPopupMenu
    object item1: TMenuItem
      Caption = 'Item'
      ShortCut = 16397
    end
  end
end
)";
  std::vector<std::string> reported;
  vcl::BuildOptions options;
  // The callback hears each unknown name as the build meets it, and Unknown() returns the same
  // list afterwards.
  options.OnUnknown = [&](const std::string &name) { reported.push_back(name); };
  std::unique_ptr<Form> form = BuildText(text, options);
  std::vector<std::string> expected = {"TDesignedPage.FancyTheme", "TFancyGauge", "TButton.Glowing"};
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(form->Unknown(), expected);
  // The unknown control holds its known child, in place.
  Control *gauge = form->Find("Gauge3D");
  // An unknown class is built as a plain Container that keeps its definition's geometry and holds
  // its known children.
  EXPECT_EQ(gauge->Kind(), vcl::ControlKind::Container);
  EXPECT_EQ(gauge->Widget()->geometry(), QRect(10, 20, 200, 100));
  Control *inside = form->Find("lblInside");
  EXPECT_EQ(inside->Widget()->parentWidget(), gauge->Widget());
  EXPECT_EQ(inside->Get("Caption"), "Inside the unknown control");
  form->Window()->show();
  Settle();
  EXPECT_TRUE(inside->Widget()->isVisible());
  // Unknown properties do not stop a button from being built and shown.
  EXPECT_TRUE(form->Find("btnTwo")->Widget()->isVisible());
  EXPECT_EQ(form->Root().Get("Caption"), "From another designer");
  // Menu items stay without widgets.
  EXPECT_EQ(form->Find("item1")->Widget(), nullptr);
}

// Two hundred lines make the memo taller than its 100-pixel height, so it gets a vertical scroll
// bar; each line is written as a quoted string in the definition's list format.
TEST(Forms, MemoReportsScrollingToItsEnd) {
  std::string lines;
  for (int i = 0; i < 200; ++i)
    lines += "      'Line " + std::to_string(i) + "'\n";
  std::unique_ptr<Form> form = BuildText("object F: TF\n  ClientWidth = 300\n  ClientHeight = 200\n"
                                         "  object Memo1: TMemo\n    Width = 200\n    Height = 100\n"
                                         "    ReadOnly = True\n    ScrollBars = ssVertical\n"
                                         "    Lines.Strings = (\n" +
                                         lines + "    )\n  end\nend\n");
  // The memo has to be shown and laid out before its scroll bar has a range.
  form->Window()->show();
  Settle();
  Control *memo = form->Find("Memo1");
  EXPECT_EQ(memo->Get("HasScrollBar"), "True");
  EXPECT_EQ(memo->Get("ScrolledToEnd"), "False");
  int scrolls = 0;
  memo->OnChange(
      [&](Control &, const std::string &event, const std::string &) { scrolls += event == "Scroll"; });
  QScrollBar *bar = WidgetOf<QPlainTextEdit>(*form, "Memo1")->verticalScrollBar();
  // Each setValue raises one "Scroll" event. ScrolledToEnd is "True" only once the bar reaches its
  // maximum, so halfway still reads "False".
  bar->setValue(bar->maximum() / 2);
  EXPECT_EQ(memo->Get("ScrolledToEnd"), "False");
  bar->setValue(bar->maximum());
  EXPECT_EQ(memo->Get("ScrolledToEnd"), "True");
  EXPECT_EQ(scrolls, 2);
}

// Each test gets its own temporary directory, which QTemporaryDir deletes on destruction; Path
// joins a name onto it.
class FilesFixture : public testing::Test {
protected:
  QTemporaryDir Dir;
  std::string Path(const std::string &name) const { return Dir.path().toStdString() + "/" + name; }
};

TEST_F(FilesFixture, RichEditShowsRtfThroughTheConverterAndWithoutIt) {
  const std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Licence {\\b bold terms} apply.\\par "
                          "Second line.\\par}";
  WriteFile(Path("license.rtf"), rtf);
  // The first converter name is used as given; the second points at no file, so the control must
  // still produce readable text without it. Both runs must drop the control words, the font table
  // and "\\par".
  for (const char *converter : {"unrtf", "/nonexistent/unrtf"}) {
    vcl::BuildOptions options;
    options.RtfConverter = converter;
    std::unique_ptr<Form> form =
        BuildText("object F: TF\n  object RichEdit1: TRichEdit\n    Tag = 2\n  end\nend\n", options);
    Control *rich = form->Find("RichEdit1");
    ASSERT_TRUE(rich->LoadFile(Path("license.rtf"))) << converter;
    std::string text = rich->Get("Text").value_or("");
    EXPECT_NE(text.find("Licence bold terms apply."), std::string::npos) << converter << ": " << text;
    EXPECT_NE(text.find("Second line."), std::string::npos) << converter;
    EXPECT_EQ(text.find("\\par"), std::string::npos) << converter;
    EXPECT_EQ(text.find("Arial"), std::string::npos) << converter;
    EXPECT_EQ(rich->Get("FileName"), Path("license.rtf"));
    if (std::string(converter) == "unrtf") {
      // The converter keeps the bold run.
      QTextDocument *doc = dynamic_cast<QTextEdit *>(rich->Widget())->document();
      QTextCursor cursor = doc->find("bold terms");
      ASSERT_FALSE(cursor.isNull());
      // With the converter, the bold group keeps a weight of at least QFont::Bold.
      EXPECT_GE(cursor.charFormat().fontWeight(), QFont::Bold);
    }
  }
  std::unique_ptr<Form> form = BuildText("object F: TF\n  object RichEdit1: TRichEdit\n  end\nend\n");
  WriteFile(Path("readme.txt"), "Plain readme\r\nline two");
  // A file that is not RTF loads as plain text, with its CRLF kept.
  ASSERT_TRUE(form->Find("RichEdit1")->LoadFile(Path("readme.txt")));
  EXPECT_EQ(form->Find("RichEdit1")->Get("Text"), "Plain readme\r\nline two");
  // A missing file makes LoadFile return false.
  EXPECT_FALSE(form->Find("RichEdit1")->LoadFile(Path("missing.rtf")));
}

TEST_F(FilesFixture, HtmlViewerShowsLocalPagesAndFollowsTheirLinks) {
  WriteFile(Path("index.htm"), "<html><body><p>Welcome page</p><a href=\"next.htm\">next</a> "
                               "<a href=\"http://example.invalid/\">web</a></body></html>");
  // The second page declares a refresh with an http-equiv attribute written in upper case; the
  // meta tag named "refresh" declares no refresh and must be ignored.
  WriteFile(Path("next.htm"),
            "<html><head><META CONTENT='3; url=index.htm' HTTP-EQUIV=\"Refresh\">"
            "<meta name=\"refresh\" content=\"no\"></head><body><p>Second page</p></body></html>");
  std::unique_ptr<Form> form =
      BuildText("object F: TF\n  object htmlLite1: THTMLViewer\n    Tag = 1\n  end\nend\n");
  Control *viewer = form->Find("htmlLite1");
  std::vector<std::string> links, refreshes;
  viewer->OnChange([&](Control &, const std::string &event, const std::string &detail) {
    if (event == "HotSpotClick")
      links.push_back(detail);
    if (event == "MetaRefresh")
      refreshes.push_back(detail);
  });
  ASSERT_TRUE(viewer->LoadFile(Path("index.htm")));
  EXPECT_NE(viewer->Get("Text")->find("Welcome page"), std::string::npos);
  auto *browser = dynamic_cast<QTextBrowser *>(viewer->Widget());
  // Emitting anchorClicked stands in for a user clicking a link. A web link raises HotSpotClick
  // but leaves the viewer on its current file.
  emit browser->anchorClicked(QUrl("http://example.invalid/"));
  EXPECT_EQ(viewer->Get("FileName"), Path("index.htm")); // web links are the caller's
  // A relative link is resolved against the current page's directory and loads next.htm.
  emit browser->anchorClicked(QUrl("next.htm"));
  EXPECT_EQ(viewer->Get("FileName"), Path("next.htm"));
  EXPECT_NE(viewer->Get("Text")->find("Second page"), std::string::npos);
  // Both links are reported in click order, whether or not the viewer followed them.
  EXPECT_EQ(links, (std::vector<std::string>{"http://example.invalid/", "next.htm"}));
  // Only the page with a refresh tag asks for one.
  EXPECT_EQ(refreshes, (std::vector<std::string>{"3; url=index.htm"}));
}

TEST_F(FilesFixture, AnimationPlaysAndImagesLoad) {
  // A 1x1 GIF of two frames.
  const unsigned char gif[] = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
      0xff, 0xff, 0x21, 0xff, 0x0b, 'N',  'E',  'T',  'S',  'C',  'A',  'P',  'E',  '2',  '.',  '0',  0x03,
      0x01, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00,
      0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x4c, 0x01, 0x00, 0x3b};
  // The explicit size writes every byte of the array, including the zero bytes, which a C-string
  // constructor would stop at.
  WriteFile(Path("anim.gif"), std::string(reinterpret_cast<const char *>(gif), sizeof gif));
  // This file begins with the GIF signature but holds no image, so both controls must refuse it.
  WriteFile(Path("broken.gif"), "GIF89a nothing");
  std::unique_ptr<Form> form =
      BuildText("object F: TF\n  object Animate1: TAnimate\n  end\n  object Image1: TImage\n  end\nend\n");
  Control *anim = form->Find("Animate1");
  EXPECT_FALSE(anim->LoadFile(Path("broken.gif")));
  ASSERT_TRUE(anim->LoadFile(Path("anim.gif")));
  // Loading an animation starts it playing; Set "Active" "False" stops it.
  EXPECT_EQ(anim->Get("Active"), "True");
  EXPECT_TRUE(anim->Set("Active", "False"));
  EXPECT_EQ(anim->Get("Active"), "False");
  Control *image = form->Find("Image1");
  ASSERT_TRUE(image->LoadFile(Path("anim.gif")));
  // The same GIF loaded into an image reads back its 1 by 1 size.
  EXPECT_EQ(image->Get("Picture"), "1x1");
  EXPECT_FALSE(image->LoadFile(Path("broken.gif")));
}

TEST_F(FilesFixture, FileSystemControlsShowAndReportFolders) {
  // mkpath creates both "sub" and "sub/inner", so the folder controls have a subfolder to show.
  QDir(Dir.path()).mkpath("sub/inner");
  WriteFile(Path("sub/setup.txt"), "x");
  std::unique_ptr<Form> form = BuildText(R"(object F: TF
  object FileListBox1: TFileListBox
    Mask = '*.*'
  end
  object DirectoryListBox1: TDirectoryListBox
  end
  object PTShellTree1: TPTShellTree
    Tag = 1
  end
  object PTShellList1: TPTShellList
  end
  object PTShellCombo1: TPTShellCombo
  end
  object DriveComboBox1: TDriveComboBox
  end
end
)");
  EXPECT_TRUE(form->Unknown().empty());
  std::vector<std::string> events;
  form->OnChange([&](Control &c, const std::string &event, const std::string &) {
    events.push_back(c.Name() + "." + event);
  });
  std::string sub = Path("sub");
  // Each folder control must accept an existing folder and refuse a missing one, keeping the
  // folder it had.
  for (const char *name :
       {"FileListBox1", "DirectoryListBox1", "PTShellTree1", "PTShellList1", "PTShellCombo1"}) {
    Control *c = form->Find(name);
    EXPECT_TRUE(c->Set("Directory", sub)) << name;
    EXPECT_EQ(c->Get("Directory"), sub) << name;
    EXPECT_FALSE(c->Set("Directory", Path("missing"))) << name;
    EXPECT_EQ(c->Get("Directory"), sub) << name;
  }
  // The shell combo's items start with the root "/", and its Text is the folder last set.
  EXPECT_EQ(form->Find("PTShellCombo1")->Get("Items")->substr(0, 1), "/");
  EXPECT_EQ(form->Find("PTShellCombo1")->Get("Text"), sub);
  EXPECT_TRUE(form->Find("FileListBox1")->Set("FileName", Path("sub/setup.txt")));
  EXPECT_EQ(form->Find("FileListBox1")->Get("FileName"), Path("sub/setup.txt"));
  // FileName accepts a file inside the current folder but refuses a folder.
  EXPECT_FALSE(form->Find("FileListBox1")->Set("FileName", sub)); // a folder is no file
  // Every folder control must have raised a "Directory" event while its folder was set.
  for (const char *event : {"FileListBox1.Directory", "DirectoryListBox1.Directory", "PTShellTree1.Directory",
                            "PTShellList1.Directory", "PTShellCombo1.Directory"})
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  // The drive list holds the file system's roots; a drive is chosen by its first letters.
  Control *drives = form->Find("DriveComboBox1");
  EXPECT_EQ(drives->Get("Items")->substr(0, 1), "/");
  EXPECT_TRUE(drives->Set("Drive", "/"));
  EXPECT_EQ(drives->Get("Drive"), "/");
  // "Q" matches the start of no root, so it is refused.
  EXPECT_FALSE(drives->Set("Drive", "Q"));
}

// Every value is readable syntax but out of range or of the wrong type. The build must still
// succeed, report no unknown names, and keep each property in a usable state.
TEST(Forms, OddValuesInAReadableDefinitionNeverBreakTheBuild) {
  std::string text = R"(object F: TF
  Width = -5
  Height = 99999999999
  Font.Height = -2147483648
  Font.Size = 9223372036854775807
  Color = [a, b]
  Caption = 12
  object L: TLabel
    Caption = (1 2)
    Font.Style = 'bold'
    Font.Height = -9223372036854775808
    Tag = 99999999999
  end
  object Lb: TListBox
    Items.Strings = {00FF}
    ItemIndex = 7
  end
  object Cb: TComboBox
    Font.Size = -9223372036854775808
    Font.Height = 9223372036854775807
    Items.Strings = 'single'
    ItemIndex = -4
    Style = 12
  end
  object Img: TImage
    Picture.Data = {07544269746D6170FFFFFFFF}
  end
  object Img2: TImage
    Picture.Data = {}
  end
  object Rg: TRadioGroup
    Columns = 0
    Items.Strings = ()
    ItemIndex = 0
  end
  object Pb: TProgressBar
    Min = 100
    Max = 10
    Position = 50
  end
  object Sh: TShape
    Pen.Width = -3
    Shape = stNothing
  end
  object Pc: TPageControl
    ActivePage = Missing
  end
  object Ts: TTabSheet
    Caption = 'sheet outside a page control'
  end
  object M: TMemo
    Lines.Strings = <
      item
      end>
    ScrollBars = 7
  end
  object Me: TMaskEdit
    EditMask = '\'
  end
)";
  // No panel is closed inside this loop, so each panel nests inside the one before it, 150 levels
  // deep. The 150 "end" lines close the panels, and the final "end" closes F.
  for (int i = 0; i < 150; ++i)
    text += "object P" + std::to_string(i) + ": TPanel\n  Align = alClient\n";
  for (int i = 0; i < 150; ++i)
    text += "end\n";
  text += "end\n";
  std::unique_ptr<Form> form = BuildText(text);
  EXPECT_TRUE(form->Unknown().empty());
  // An integer caption reads back as the text "12".
  EXPECT_EQ(form->Root().Get("Caption"), "12");
  // A Tag beyond the int range is clamped to 2147483647.
  EXPECT_EQ(form->Find("L")->Get("Tag"), "2147483647");
  // Binary data in place of a string list leaves the list empty, and ItemIndex 7 then reads -1.
  EXPECT_EQ(form->Find("Lb")->Get("Items"), "");
  EXPECT_EQ(form->Find("Lb")->Get("ItemIndex"), "-1");
  // A single string in place of a list becomes a list of one item.
  EXPECT_EQ(form->Find("Cb")->Get("Items"), "single");
  EXPECT_EQ(form->Find("Img")->Get("Picture"), "");
  EXPECT_EQ(form->Find("Img2")->Get("Picture"), "");
  EXPECT_EQ(form->Find("Rg")->Get("ItemIndex"), "-1");
  // With Min 100 above Max 10, the test only requires Position to lie between what Min and Max
  // read back.
  int position = std::stoi(*form->Find("Pb")->Get("Position"));
  EXPECT_GE(position, std::stoi(*form->Find("Pb")->Get("Min")));
  EXPECT_LE(position, std::stoi(*form->Find("Pb")->Get("Max")));
  EXPECT_EQ(form->Find("Ts")->Get("Caption"), "sheet outside a page control");
  ASSERT_NE(form->Find("P149"), nullptr);
  // Thirteen controls (F plus twelve children) and the 150 nested panels, so the root counts as a
  // control.
  EXPECT_EQ(form->Controls().size(), 13u + 150u);
  form->Window()->resize(300, 200);
  form->Window()->show();
  Settle();
  // The outer client-aligned panel fills the 300 by 200 client area.
  EXPECT_EQ(form->Find("P0")->Widget()->size(), QSize(300, 200));
  // A raised panel's bevel takes a pixel on each side of its client area.
  EXPECT_EQ(form->Find("P1")->Widget()->geometry(), QRect(1, 1, 298, 198));
}

// Picture data as the designer stores it: a class name, for some classes a
// length, then the image file.
struct PictureCase {
  // When this is empty, the data starts directly with the length or the image file, as in
  // Icon.Data and Glyph.Data.
  const char *className; // empty: no class name (Icon.Data, Glyph.Data)
  // When true, four bytes giving the file's length, least significant first, come before the file.
  bool lengthFirst;
  // The Qt image format name the test image is saved in.
  const char *format;
};

class PictureData : public testing::TestWithParam<PictureCase> {};

// A 6 by 4 red image is saved in the case's format and wrapped the way the case describes. The
// result, hex-encoded, is used at once as the form's Icon.Data, an image's Picture.Data and a bit
// button's Glyph.Data.
TEST_P(PictureData, ShowsTheImage) {
  const PictureCase &p = GetParam();
  QImage source(6, 4, QImage::Format_RGB32);
  source.fill(QColor(200, 30, 30));
  QByteArray file;
  QBuffer buffer(&file);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(source.save(&buffer, p.format)) << p.format;
  std::string data;
  if (*p.className) {
    // The class name is preceded by a one-byte length; for example, "TBitmap" gives the byte 7
    // followed by its seven characters.
    data += char(std::strlen(p.className));
    data += p.className;
  }
  if (p.lengthFirst) {
    auto n = uint32_t(file.size());
    for (int i = 0; i < 4; ++i)
      data += char((n >> (8 * i)) & 0xFF);
  }
  data += file.toStdString();
  std::string hex;
  for (unsigned char ch : data)
    hex += QString::asprintf("%02X", ch).toStdString() + ((hex.size() % 64) == 62 ? "\n      " : "");
  std::unique_ptr<Form> form = BuildText("object F: TF\n  Icon.Data = {" + hex +
                                         "}\n"
                                         "  object Image1: TImage\n    Picture.Data = {" +
                                         hex +
                                         "}\n  end\n"
                                         "  object BitBtn1: TBitBtn\n    Glyph.Data = {" +
                                         hex + "}\n  end\nend\n");
  EXPECT_EQ(form->Find("Image1")->Get("Picture"), "6x4") << p.format;
  QImage shown = dynamic_cast<QLabel *>(form->Find("Image1")->Widget())->pixmap().toImage();
  QColor pixel = shown.pixelColor(2, 2);
  // The tolerance of 8 lets the lossy JPEG case drift slightly from (200, 30, 30).
  EXPECT_NEAR(pixel.red(), 200, 8) << p.format;
  EXPECT_NEAR(pixel.green(), 30, 8) << p.format;
  // Glyph.Data sets the button's icon, sized to the image.
  EXPECT_EQ(dynamic_cast<QPushButton *>(form->Find("BitBtn1")->Widget())->iconSize(), QSize(6, 4))
      << p.format;
  // Icon.Data must give the window a non-null icon.
  EXPECT_FALSE(form->Window()->windowIcon().isNull()) << p.format;
}

// BMP and JPEG with a class name carry a length, while PNG under either class name does not. The
// nameless cases cover a BMP with a length and an ICO without one.
INSTANTIATE_TEST_SUITE_P(Forms, PictureData,
                         testing::Values(PictureCase{"TBitmap", true, "BMP"},
                                         PictureCase{"TPngImage", false, "PNG"},
                                         PictureCase{"TJPEGImage", true, "JPG"}, PictureCase{"", true, "BMP"},
                                         PictureCase{"", false, "ICO"},
                                         PictureCase{"TPNGObject", false, "PNG"}));

TEST(Forms, LabelsShowTheirCaptionAsPlainTextOnLines) {
  // #13#10 inserts a CR and an LF between the two quoted parts; the second label turns accelerator
  // handling off.
  std::unique_ptr<Form> form =
      BuildText("object F: TF\n  object L: TLabel\n    Caption = '<b>x</b>'#13#10'&next'\n"
                "  end\n  object N: TLabel\n    ShowAccelChar = False\n"
                "    Caption = 'R&D'\n  end\nend\n");
  auto *label = dynamic_cast<QLabel *>(form->Find("L")->Widget());
  // The label is plain text, so "<b>" is shown literally; the CRLF becomes a single "\n", and the
  // accelerator ampersand is removed.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text().toStdString(), "<b>x</b>\nnext");
  // With ShowAccelChar False, the ampersand in "R&D" is shown.
  EXPECT_EQ(dynamic_cast<QLabel *>(form->Find("N")->Widget())->text().toStdString(), "R&D");
  // An auto-sized label grows with a longer caption.
  int before = label->width();
  form->Find("L")->Set("Caption", "a much longer caption than the one before it");
  // An auto-sized label widens when its caption gets longer.
  EXPECT_GT(label->width(), before);
}

// The scroll area's content grows to reach its farthest child: 250 + 75 = 325 wide and 300 + 25 =
// 325 high, beyond the box's 100 by 80.
TEST(Forms, ScrollBoxScrollsToItsFarthestChild) {
  std::unique_ptr<Form> form =
      BuildText("object F: TF\n  object Box: TScrollBox\n    Width = 100\n    Height = 80\n"
                "    object Far: TButton\n      Left = 250\n      Top = 300\n"
                "      Width = 75\n      Height = 25\n    end\n  end\nend\n");
  auto *area = dynamic_cast<QScrollArea *>(form->Find("Box")->Widget());
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(form->Find("Far")->Widget()->parentWidget(), area->widget());
  EXPECT_EQ(area->widget()->size(), QSize(325, 325));
}

TEST(Forms, FocusFollowsTheTabOrder) {
  std::unique_ptr<Form> form = BuildText("object F: TF\n"
                                         "  object A: TEdit\n    TabOrder = 0\n  end\n"
                                         "  object B: TEdit\n    TabOrder = 2\n  end\n"
                                         "  object C: TEdit\n    TabOrder = 1\n  end\nend\n");
  form->Window()->show();
  // The window must be active for Qt to give keyboard focus and move it on Tab.
  QApplication::setActiveWindow(form->Window());
  Settle();
  form->Find("A")->SetFocus();
  Settle();
  std::string order;
  // The focused widget's object name is the control's name. Each Tab is sent to the widget that
  // has focus, and the event loop is settled before the next read.
  for (int i = 0; i < 3; ++i) {
    QWidget *focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    order += focus->objectName().toStdString();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(focus, &tab);
    Settle();
  }
  // TabOrder 0, 2, 1 on A, B, C gives the order A, C, B, even though the controls were created as
  // A, B, C.
  EXPECT_EQ(order, "ACB"); // not the order of creation
}

TEST(Forms, BinaryDefinitionsBuildLikeTextOnes) {
  // object F: TForm1 / object Button1: TButton, Caption 'Go', Tag 1.
  std::string data = std::string("TPF0\x06TForm1\x01"
                                 "F\x07"
                                 "Caption\x06\x04Page\x00",
                                 28);
  data += std::string("\x07TButton\x07"
                      "Button1\x07"
                      "Caption\x06\x02Go\x03Tag\x02\x01\x00\x00\x00",
                      37);
  // ReadForm reads the binary form of the definition, and the built form must match what the text
  // form would give.
  std::unique_ptr<Form> form = Form::Build(vcl::ReadForm(data, "bin.dfm"));
  EXPECT_EQ(form->Root().Get("Caption"), "Page");
  ASSERT_NE(form->Find("Button1"), nullptr);
  EXPECT_EQ(form->Find("Button1")->Get("Caption"), "Go");
  EXPECT_EQ(form->Find("Button1")->Tag(), 1);
}

TEST(Forms, LoadNamesTheFileOfABrokenDefinition) {
  QTemporaryDir dir;
  std::string path = dir.path().toStdString() + "/broken.dfm";
  WriteFile(path, "object F: TF\n  Caption = 'open\nend\n");
  try {
    Form::Load(path);
    FAIL();
  } catch (const vcl::FormError &e) {
    EXPECT_EQ(e.File(), path);
    EXPECT_EQ(e.Line(), 2);
    // The column is 1-based and points at the opening quote: two spaces, "Caption", " = " put the
    // quote at column 13.
    EXPECT_EQ(e.Column(), 13);
  }
}

} // namespace

int main(int argc, char **argv) {
  // Set before QApplication is created, so Qt picks the offscreen platform and the tests run
  // without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The application lives for the whole of main, so every test's widgets have an application; it
  // is created before Google Test parses the remaining arguments.
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
