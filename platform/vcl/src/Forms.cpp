/*
 * Turns a parsed Component tree into Qt widgets and exposes them as named Controls whose
 * properties are read and written as strings. Form::Build runs Builder::Create over the tree. For
 * each node it makes a Control owned by the Form, maps the class name to a ControlKind, creates
 * the widget, applies the definition's properties, connects change signals, and then recurses into
 * the children. Alignment and tab order are settled once the whole tree exists. After that,
 * Control::Get and Set go through the same GetProperty and SetProperty that building used, and
 * widget changes come back to the caller's handler through Emit.
 */
#include "Vcl/Forms.h"

#include "Graphics.h"
#include "Vcl/FormReader.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace vcl {

namespace {

// QString::fromStdString and toStdString treat std::string as UTF-8, matching the UTF-8 text the
// readers produce.
QString Q(const std::string &s) {
  return QString::fromStdString(s);
}
std::string S(const QString &s) {
  return s.toStdString();
}

// Lowers ASCII only. It is used for keyword comparisons against names written in ASCII.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return r;
}

// A prefix longer than the string never matches, which keeps substr within range.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Case-insensitive. "Yes", "1" and "-1" count as true; "No" and "0" as false. Anything else, such
// as "2" or "", gives nullopt, and setters then reject the value.
std::optional<bool> ParseBool(const std::string &text) {
  std::string t = Lower(text);
  if (t == "true" || t == "-1" || t == "1" || t == "yes")
    return true;
  if (t == "false" || t == "0" || t == "no")
    return false;
  return std::nullopt;
}

// Skips leading spaces and one '+', then needs the rest to be exactly one integer. "  +12" gives
// 12. "12 ", "" and a number beyond int64 give nullopt, the last through from_chars' range error.
std::optional<int64_t> ParseInt(const std::string &text) {
  int64_t v = 0;
  const char *b = text.data(), *e = text.data() + text.size();
  while (b < e && *b == ' ')
    ++b;
  if (b < e && *b == '+')
    ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e)
    return std::nullopt;
  return v;
}

// Saturates instead of wrapping: 5000000000 becomes 2147483647.
int ClampInt(int64_t v) {
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::string BoolText(bool b) {
  return b ? "True" : "False";
}

// Lines as one text, joined by CR LF.
std::string JoinLines(const std::vector<std::string> &lines) {
  // No lines give an empty text, and so does a single empty line. Lines are separated by CR LF
  // with nothing after the last one.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i)
      out += "\r\n";
    out += lines[i];
  }
  return out;
}

// Splits at CR LF, LF or CR; a final line break ends the last line.
std::vector<std::string> SplitLines(const std::string &text) {
  // "a\r\nb\n" gives ["a", "b"]. "a\n\nb" gives ["a", "", "b"]. "" gives nothing. pending records
  // characters seen since the last break, so a trailing break adds no empty line.
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else {
      line += c;
      pending = true;
    }
  }
  if (pending)
    lines.push_back(line);
  return lines;
}

// Qt's plain text uses LF, so each LF is widened to CR LF for callers that expect Windows line
// ends.
std::string ToCrLf(const QString &text) {
  std::string s = S(text), out;
  for (char c : s) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  return out;
}

// Both CR LF and a lone CR become one LF, the form Qt text widgets expect.
QString FromCrLf(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else {
      out += text[i];
    }
  }
  return Q(out);
}

// A label shows "&x" as an underlined x and "&&" as "&"; CR LF is one line break.
QString LabelText(const std::string &caption, bool accel) {
  // With accel, "&Save && E&xit" becomes "Save & Exit": a single & is dropped and && becomes one
  // &. A lone CR becomes a line break, while the CR of a CR LF pair is dropped so the LF supplies
  // the break. Without accel, & characters are kept.
  std::string out;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '\r') {
      if (i + 1 >= caption.size() || caption[i + 1] != '\n')
        out += '\n';
      continue;
    }
    if (caption[i] == '&' && accel) {
      if (i + 1 < caption.size() && caption[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += caption[i];
  }
  return Q(out);
}

// VCL edit masks: "mask;save literals;blank". Qt's mask characters differ.
QString QtInputMask(const std::string &editMask) {
  // "!000;1;_" splits into the mask "!000" and the blank character "_", and becomes "999;_". The
  // save-literals field between the two semicolons is read past and not used. A mask with no
  // semicolon keeps Qt's default blank.
  std::string mask = editMask, blank;
  size_t semi = mask.find(';');
  if (semi != std::string::npos) {
    size_t second = mask.find(';', semi + 1);
    if (second != std::string::npos && second + 1 < mask.size())
      blank = mask.substr(second + 1, 1);
    mask = mask.substr(0, semi);
  }
  std::string out;
  // Characters Qt reads as mask commands. When they appear as VCL literals they get a backslash so
  // Qt shows them as they are.
  const std::string qtSpecial = "AaNnXx90Dd#HhBb><!{}[]\\";
  for (size_t i = 0; i < mask.size(); ++i) {
    char c = mask[i];
    switch (c) {
    case '0':
      out += '9';
      break;
    case '9':
      out += '0';
      break;
    case '#':
      out += '#';
      break;
    case 'L':
      out += 'A';
      break;
    case 'l':
      out += 'a';
      break;
    case 'A':
      out += 'N';
      break;
    case 'a':
      out += 'n';
      break;
    case 'C':
      out += 'X';
      break;
    case 'c':
      out += 'x';
      break;
    case '!':
      break;
    case '>':
      out += '>';
      break;
    case '<':
      if (i + 1 < mask.size() && mask[i + 1] == '>') {
        out += '!';
        ++i;
      } else {
        out += '<';
      }
      break;
    case '\\':
      if (i + 1 < mask.size()) {
        ++i;
        if (qtSpecial.find(mask[i]) != std::string::npos)
          out += '\\';
        out += mask[i];
      }
      break;
    default:
      if (qtSpecial.find(c) != std::string::npos)
        out += '\\';
      out += c;
    }
  }
  if (!blank.empty() && !out.empty())
    out += ";" + blank;
  return Q(out);
}

// One row of the class table. Lookups compare Name ignoring case.
struct ClassEntry {
  const char *Name;
  ControlKind Kind;
};

// Several class names can share a kind. A TForm that is not the root becomes a Container in
// Create, so only the root opens a window. A class missing here is reported as unknown unless the
// node is inline.
const ClassEntry Classes[] = {
    {"TForm", ControlKind::Form},
    {"TFrame", ControlKind::Container},
    {"TVistaGlass", ControlKind::Container},
    {"TLabel", ControlKind::Label},
    {"TRzLabel", ControlKind::Label},
    {"TStaticText", ControlKind::StaticText},
    {"TPanel", ControlKind::Panel},
    {"TRzPanel", ControlKind::Panel},
    {"TGroupBox", ControlKind::GroupBox},
    {"TRzGroupBox", ControlKind::GroupBox},
    {"TBevel", ControlKind::Bevel},
    {"TScrollBox", ControlKind::ScrollBox},
    {"TPageControl", ControlKind::PageControl},
    {"TTabSheet", ControlKind::TabSheet},
    {"TButton", ControlKind::Button},
    {"TBitBtn", ControlKind::Button},
    {"TRzButton", ControlKind::Button},
    {"TRzBmpButton", ControlKind::Button},
    {"TSpeedButton", ControlKind::SpeedButton},
    {"TCheckBox", ControlKind::CheckBox},
    {"TRzCheckBox", ControlKind::CheckBox},
    {"TRadioButton", ControlKind::RadioButton},
    {"TRzRadioButton", ControlKind::RadioButton},
    {"TRadioGroup", ControlKind::RadioGroup},
    {"TEdit", ControlKind::Edit},
    {"TRzEdit", ControlKind::Edit},
    {"TMaskEdit", ControlKind::MaskEdit},
    {"TMemo", ControlKind::Memo},
    {"TRzMemo", ControlKind::Memo},
    {"TRichEdit", ControlKind::RichEdit},
    {"TListBox", ControlKind::ListBox},
    {"TCheckListBox", ControlKind::CheckListBox},
    {"TComboBox", ControlKind::ComboBox},
    {"TTreeView", ControlKind::TreeView},
    {"TProgressBar", ControlKind::ProgressBar},
    {"TGauge", ControlKind::ProgressBar},
    {"TTrackBar", ControlKind::TrackBar},
    {"TImage", ControlKind::Image},
    {"TShape", ControlKind::Shape},
    {"TFileListBox", ControlKind::FileList},
    {"TDirectoryListBox", ControlKind::DirectoryList},
    {"TDriveComboBox", ControlKind::DriveCombo},
    {"TPTShellList", ControlKind::ShellList},
    {"TPTShellTree", ControlKind::ShellTree},
    {"TPTShellCombo", ControlKind::ShellCombo},
    {"THTMLViewer", ControlKind::HtmlViewer},
    {"TFlashFrame", ControlKind::Flash},
    {"TAnimate", ControlKind::Animate},
    {"TShellResources", ControlKind::NonVisual},
    {"TTimer", ControlKind::NonVisual},
    {"TImageList", ControlKind::NonVisual},
    {"TPopupMenu", ControlKind::NonVisual},
    {"TMainMenu", ControlKind::NonVisual},
    {"TMenuItem", ControlKind::NonVisual},
    {"TOpenDialog", ControlKind::NonVisual},
    {"TSaveDialog", ControlKind::NonVisual},
    {"TActionList", ControlKind::NonVisual},
    {"TAction", ControlKind::NonVisual},
    {"TApplicationEvents", ControlKind::NonVisual},
    {"TTrayIcon", ControlKind::NonVisual},
};

// Linear search; the first matching row wins.
std::optional<ControlKind> KindOfClass(const std::string &name) {
  for (const ClassEntry &e : Classes)
    if (EqualsIgnoreCase(name, e.Name))
      return e.Kind;
  return std::nullopt;
}

// Properties every control may carry; design-time and layout details that
// this layer accepts without acting on them are listed with the ones it uses.
const char *const CommonProperties[] = {"Left",
                                        "Top",
                                        "Width",
                                        "Height",
                                        "Caption",
                                        "Text",
                                        "Hint",
                                        "Tag",
                                        "Name",
                                        "Enabled",
                                        "Visible",
                                        "Color",
                                        "ParentFont",
                                        "ParentColor",
                                        "ShowHint",
                                        "ParentShowHint",
                                        "TabOrder",
                                        "TabStop",
                                        "Align",
                                        "Anchors",
                                        "Cursor",
                                        "HelpContext",
                                        "HelpType",
                                        "HelpKeyword",
                                        "DragCursor",
                                        "DragKind",
                                        "DragMode",
                                        "DesignSize",
                                        "AutoSize",
                                        "BiDiMode",
                                        "ParentBiDiMode",
                                        "PopupMenu",
                                        "AlignWithMargins",
                                        "Transparent",
                                        "StyleElements",
                                        "DoubleBuffered",
                                        "ParentDoubleBuffered",
                                        "ImeMode",
                                        "ImeName",
                                        "Ctl3D",
                                        "ParentCtl3D",
                                        "UseDockManager",
                                        "DockSite",
                                        "ParentBackground",
                                        "ParentCustomHint",
                                        "CustomHint",
                                        "Touch",
                                        "Action",
                                        "Font"};

// Prefix matches. "Explicit" accepts any property whose name starts with it, such as ExplicitLeft
// or ExplicitWidth.
const char *const CommonPrefixes[] = {"Font.", "Constraints.", "Margins.", "Padding.", "Explicit", "Touch."};

// The property names one kind accepts besides the common ones.
struct KindProperties {
  ControlKind Kind;
  std::vector<const char *> Names;
};

// Looked up by Kind in IsKnownProperty. Kinds with no row accept only the common names and
// prefixes. A name accepted here still changes a widget only if ApplyProperties handles it or
// GetProperty knows it.
const KindProperties ExtraProperties[] = {
    {ControlKind::Form,
     {"ClientWidth",
      "ClientHeight",
      "BorderStyle",
      "BorderIcons",
      "Position",
      "OldCreateOrder",
      "PixelsPerInch",
      "TextHeight",
      "Scaled",
      "FormStyle",
      "WindowState",
      "KeyPreview",
      "AutoScroll",
      "Icon.Data",
      "HorzScrollBar.Range",
      "HorzScrollBar.Visible",
      "VertScrollBar.Range",
      "VertScrollBar.Visible",
      "Menu",
      "DefaultMonitor",
      "GlassFrame.Enabled",
      "Visible",
      "BorderWidth",
      "ScreenSnap",
      "SnapBuffer",
      "AlphaBlend",
      "AlphaBlendValue",
      "TransparentColor",
      "TransparentColorValue"}},
    {ControlKind::Container, {"ClientWidth", "ClientHeight", "TabStop"}},
    {ControlKind::Label,
     {"Alignment", "Layout", "WordWrap", "FocusControl", "ShowAccelChar", "EllipsisPosition"}},
    {ControlKind::StaticText, {"Alignment", "BorderStyle", "FocusControl", "ShowAccelChar"}},
    {ControlKind::Panel,
     {"BevelOuter", "BevelInner", "BevelWidth", "BevelKind", "BorderStyle", "BorderWidth", "Alignment",
      "VerticalAlignment", "FullRepaint", "Locked", "ShowCaption"}},
    {ControlKind::GroupBox, {}},
    {ControlKind::Bevel, {"Shape", "Style"}},
    {ControlKind::ScrollBox,
     {"BorderStyle", "HorzScrollBar.Range", "HorzScrollBar.Visible", "VertScrollBar.Range",
      "VertScrollBar.Visible", "AutoScroll", "BevelKind"}},
    {ControlKind::PageControl, {"ActivePage", "TabIndex", "MultiLine", "Style", "TabPosition", "Images"}},
    {ControlKind::TabSheet, {"PageIndex", "TabVisible", "ImageIndex", "Highlighted"}},
    {ControlKind::Button,
     {"Default", "Cancel", "ModalResult", "Glyph.Data", "Kind", "Layout", "Margin", "Spacing", "NumGlyphs",
      "WordWrap", "Style", "Bitmaps.Up.Data", "Bitmaps.Down.Data", "Bitmaps.Disabled.Data", "ImageIndex"}},
    {ControlKind::SpeedButton,
     {"Glyph.Data", "Flat", "GroupIndex", "Down", "AllowAllUp", "Layout", "Margin", "Spacing", "NumGlyphs"}},
    {ControlKind::CheckBox, {"Checked", "State", "AllowGrayed", "Alignment", "WordWrap"}},
    {ControlKind::RadioButton, {"Checked", "Alignment", "WordWrap"}},
    {ControlKind::RadioGroup, {"Items.Strings", "ItemIndex", "Columns"}},
    {ControlKind::Edit,
     {"MaxLength", "ReadOnly", "PasswordChar", "CharCase", "AutoSelect", "BorderStyle", "HideSelection",
      "OEMConvert", "NumbersOnly", "TextHint", "BevelKind"}},
    {ControlKind::MaskEdit,
     {"MaxLength", "ReadOnly", "PasswordChar", "CharCase", "AutoSelect", "BorderStyle", "EditMask",
      "HideSelection", "BevelKind"}},
    {ControlKind::Memo,
     {"Lines.Strings", "MaxLength", "ReadOnly", "ScrollBars", "WordWrap", "WantReturns", "WantTabs",
      "Alignment", "BorderStyle", "HideSelection", "OEMConvert", "BevelKind"}},
    {ControlKind::RichEdit,
     {"Lines.Strings", "MaxLength", "ReadOnly", "ScrollBars", "WordWrap", "WantReturns", "WantTabs",
      "BorderStyle", "HideSelection", "PlainText", "Zoom", "BevelKind"}},
    {ControlKind::ListBox,
     {"Items.Strings", "ItemIndex", "ItemHeight", "MultiSelect", "ExtendedSelect", "Sorted", "Style",
      "Columns", "IntegralHeight", "BorderStyle", "BevelKind"}},
    {ControlKind::CheckListBox,
     {"Items.Strings", "ItemIndex", "ItemHeight", "Sorted", "Style", "Columns", "IntegralHeight",
      "AllowGrayed", "Flat", "BorderStyle", "BevelKind"}},
    {ControlKind::ComboBox,
     {"Items.Strings", "ItemIndex", "Style", "ItemHeight", "Sorted", "DropDownCount", "MaxLength", "CharCase",
      "AutoComplete", "AutoDropDown", "BevelKind"}},
    {ControlKind::TreeView,
     {"Items.NodeData", "Items.Data", "Indent", "ReadOnly", "ShowRoot", "ShowLines", "ShowButtons",
      "HideSelection", "Images", "StateImages", "RowSelect", "AutoExpand", "SortType", "HotTrack",
      "BorderStyle", "BevelKind"}},
    {ControlKind::ProgressBar,
     {"Position", "Min", "Max", "Step", "Smooth", "Orientation", "Style", "MarqueeInterval",
      "BackgroundColor", "BarColor", "MinValue", "MaxValue", "Progress", "Kind", "ForeColor", "BackColor",
      "ShowText", "BorderStyle", "State"}},
    {ControlKind::TrackBar,
     {"Position", "Min", "Max", "Frequency", "Orientation", "TickMarks", "TickStyle", "LineSize", "PageSize",
      "SelStart", "SelEnd", "ThumbLength", "ShowSelRange", "SliderVisible"}},
    {ControlKind::Image, {"Picture.Data", "Stretch", "Center", "Proportional", "IncrementalDisplay"}},
    {ControlKind::Shape,
     {"Shape", "Brush.Color", "Brush.Style", "Pen.Color", "Pen.Width", "Pen.Style", "Pen.Mode"}},
    {ControlKind::FileList,
     {"Mask", "FileType", "Directory", "FileName", "ItemHeight", "ShowGlyphs", "MultiSelect", "FileEdit",
      "IntegralHeight", "DirList"}},
    {ControlKind::DirectoryList, {"Directory", "DirLabel", "FileList", "ItemHeight", "IntegralHeight"}},
    {ControlKind::DriveCombo, {"Drive", "DirList", "TextCase"}},
    {ControlKind::ShellList,
     {"Directory", "Root", "ViewStyle", "ShellTreeView", "ShellComboBox", "Options", "ObjectTypes",
      "AutoNavigate", "HideSelection", "ReadOnly", "ColumnClick", "MultiSelect", "Sorted",
      "IconOptions.Arrangement"}},
    {ControlKind::ShellTree,
     {"Directory", "Root", "ShellListView", "ShellComboBox", "Options", "ObjectTypes", "AutoExpand",
      "HideSelection", "ReadOnly", "ShowRoot", "ShowLines", "ShowButtons", "Indent", "RightClickSelect"}},
    {ControlKind::ShellCombo,
     {"Directory", "Root", "ShellTreeView", "ShellListView", "ObjectTypes", "Style"}},
    {ControlKind::HtmlViewer, {"DefBackground",     "DefFontColor",
                               "DefFontName",       "DefFontSize",
                               "DefHotSpotColor",   "BorderStyle",
                               "ScrollBars",        "ViewImages",
                               "NoSelect",          "HistoryMaxCount",
                               "MarginHeight",      "MarginWidth",
                               "DefOverLinkColor",  "DefVisitedLinkColor",
                               "PrintMarginBottom", "PrintMarginLeft",
                               "PrintMarginRight",  "PrintMarginTop",
                               "PrintScale",        "htOptions",
                               "ServerRoot",        "CharSet",
                               "CodePage"}},
    {ControlKind::Flash, {"Movie", "Loop", "Playing", "Quality"}},
    {ControlKind::Animate,
     {"Active", "CommonAVI", "FileName", "Center", "Repetitions", "StartFrame", "StopFrame", "Timers"}},
};

// Checks, in order: an event name, which is On followed by an uppercase letter ("OnClick" is
// accepted, "Onion" is not); anything on a non-visual component; common names; common prefixes;
// names listed for the kind. A false result makes ApplyProperties report ClassName.Name as
// unknown.
bool IsKnownProperty(ControlKind kind, const std::string &name) {
  // Event handlers (OnClick, OnChange, ...) are wired by the caller, not by the definition.
  if (name.size() > 2 && name[0] == 'O' && name[1] == 'n' && name[2] >= 'A' && name[2] <= 'Z')
    return true;
  if (kind == ControlKind::NonVisual)
    return true;
  for (const char *p : CommonProperties)
    if (EqualsIgnoreCase(name, p))
      return true;
  for (const char *p : CommonPrefixes)
    if (StartsWithIgnoreCase(name, p))
      return true;
  for (const KindProperties &k : ExtraProperties)
    if (k.Kind == kind)
      for (const char *p : k.Names)
        if (EqualsIgnoreCase(name, p))
          return true;
  return false;
}

// A frame that paints a caption in its middle (panels, the movie frame).
class CaptionFrame : public QFrame {
public:
  using QFrame::QFrame;
  // The text drawn in the frame. Mnemonic drawing underlines the letter after &.
  QString Caption;
  // Only the horizontal bits are changed by the Alignment property, so captions stay vertically
  // centred.
  Qt::Alignment Align = Qt::AlignCenter;
  bool ShowCaption = true;

protected:
  // Draws the frame first so the caption lies on top. The text goes into contentsRect, inside the
  // frame's border.
  void paintEvent(QPaintEvent *event) override {
    QFrame::paintEvent(event);
    if (!ShowCaption || Caption.isEmpty())
      return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), int(Align) | Qt::TextWordWrap | Qt::TextShowMnemonic, Caption);
  }
};

class ShapeWidget : public QWidget {
public:
  using QWidget::QWidget;
  // A TShape value such as stCircle. It is compared in lower case when painting, and any
  // unrecognised value draws a rectangle.
  std::string Shape = "stRectangle";
  QColor Brush = Qt::white;
  QColor Pen = Qt::black;
  bool ClearBrush = false;
  int PenWidth = 1;

protected:
  // The rectangle is inset by half the pen width so the stroke stays inside the widget. A 100x60
  // widget with a 4-pixel pen gets (2, 2, 96, 56). Square kinds centre a square of the shorter
  // side (56), and rounded kinds use a radius of a quarter of that side.
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Pen, PenWidth));
    painter.setBrush(ClearBrush ? QBrush(Qt::NoBrush) : QBrush(Brush));
    int w = width() - PenWidth, h = height() - PenWidth;
    QRect r(PenWidth / 2, PenWidth / 2, std::max(w, 0), std::max(h, 0));
    std::string s = Lower(Shape);
    if (s == "stsquare" || s == "stroundsquare" || s == "stcircle") {
      int side = std::min(r.width(), r.height());
      r = QRect(r.x() + (r.width() - side) / 2, r.y() + (r.height() - side) / 2, side, side);
    }
    if (s == "stellipse" || s == "stcircle")
      painter.drawEllipse(r);
    else if (s == "stroundrect" || s == "stroundsquare")
      painter.drawRoundedRect(r, std::min(r.width(), r.height()) / 4.0,
                              std::min(r.width(), r.height()) / 4.0);
    else
      painter.drawRect(r);
  }
};

// A tree whose nodes may show a state box; it tells where that box is drawn,
// so that a click on it can be told from a click on the node's text.
class StateTree : public QTreeWidget {
public:
  using QTreeWidget::QTreeWidget;

  // Fills a style option the way the view paints the item, including its check state and text, so
  // the style places the indicator exactly where it is drawn. Wire tests click points against this
  // rectangle.
  QRect IndicatorRect(QTreeWidgetItem *item) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QModelIndex index = indexFromItem(item);
    option.rect = visualRect(index);
    option.index = index;
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    option.checkState = item->checkState(0);
    option.text = item->text(0);
    option.features |= QStyleOptionViewItem::HasDisplay;
    return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
  }
};

// Reports mouse-up, key-up and clicks of a widget to its control, and lays
// out the aligned children of a container when it is resized.
class EventTap : public QObject {
public:
  // The callback runs for every event of each object the tap is installed on. It is parented so it
  // is deleted with that object.
  EventTap(QObject *parent, std::function<void(QObject *, QEvent *)> onEvent)
      : QObject(parent), OnEvent_(std::move(onEvent)) {}

protected:
  // Returns false so the event still reaches the watched widget. The tap only observes.
  bool eventFilter(QObject *watched, QEvent *event) override {
    OnEvent_(watched, event);
    return false;
  }

private:
  std::function<void(QObject *, QEvent *)> OnEvent_;
};

} // namespace

// Per-control values that the widgets do not keep or that are needed before a widget exists.
// GetProperty reports several of them directly.
struct Control::State {
  std::string Caption;   // labels, panels, static texts, the movie frame
  bool AccelChar = true; // labels: "&" marks the accelerator
  // The MaxLength the caller last set; 0 in the VCL means no limit.
  int64_t MaxLength = 0;
  // -1 keeps the control out of ChainTabOrder.
  int64_t TabOrder = -1;
  // The colour text as set. Empty means never set, and GetProperty then reports clBtnFace.
  std::string Color;
  // Read by Realign and InstallAlign; an empty value is treated like alNone.
  std::string Align = "alNone";
  bool Visible = true;
  bool Enabled = true;
  bool ShowHint = false;
  bool MultiSelect = false;
  std::string EditMask;
  std::string Style;
  // Set only for scroll boxes, whose children go into the scrolled widget. ContentOf falls back to
  // Widget_ when it is null.
  QWidget *Content = nullptr; // where children go
  QMovie *Movie = nullptr;
  QFileSystemModel *Model = nullptr;
  // For radio groups: Buttons gives ids 0 to n-1, in step with Radios and RadioItems, which
  // SetProperty Items rebuilds together.
  QButtonGroup *Buttons = nullptr;
  std::vector<QRadioButton *> Radios;
  std::vector<std::string> RadioItems;
  std::string Directory;
  std::string FileName;
  std::string LoadedFile;
  // Copied from BuildOptions in Create and used as the program ShowRtf runs.
  std::string RtfConverter;
  // The last picture shown in an image, kept so changing Stretch, Center or Proportional can show
  // it again.
  QImage Picture;
  bool Stretch = false, Center = false, Proportional = false;
  bool UnknownClass = false; // its own properties are not reported one by one
  bool AutoSize = true;      // labels: the size follows the caption
};

Control::~Control() = default;

// Calls a copy of the handler, so the handler can replace or clear Handler_ through Form::OnChange
// while it runs without destroying the function that is executing.
void Control::Emit(const std::string &event, const std::string &detail) {
  if (!Handler_)
    return;
  Handler copy = Handler_;
  copy(*this, event, detail);
}

void Control::SetFocus() {
  // Non-visual controls have no widget, and for them this does nothing.
  if (Widget_)
    Widget_->setFocus(Qt::OtherFocusReason);
}

namespace {

// Gives null when w is null or of another class, so every use is guarded or relies on the kind
// having made that widget class.
template <class T> T *As(QWidget *w) {
  return dynamic_cast<T *>(w);
}

// Writes the style in definition set form: bold and italic give "[fsBold, fsItalic]", and plain
// text gives "[]".
std::string FontStyleText(const QFont &f) {
  std::vector<std::string> e;
  if (f.bold())
    e.push_back("fsBold");
  if (f.italic())
    e.push_back("fsItalic");
  if (f.underline())
    e.push_back("fsUnderline");
  if (f.strikeOut())
    e.push_back("fsStrikeOut");
  std::string s = "[";
  for (size_t i = 0; i < e.size(); ++i)
    s += (i ? ", " : "") + e[i];
  return s + "]";
}

void ApplyFontStyle(QFont &f, const std::vector<std::string> &elements) {
  // All four attributes are cleared first, so the elements give the complete style. Unknown
  // elements are ignored.
  f.setBold(false);
  f.setItalic(false);
  f.setUnderline(false);
  f.setStrikeOut(false);
  for (const std::string &e : elements) {
    if (EqualsIgnoreCase(e, "fsBold"))
      f.setBold(true);
    else if (EqualsIgnoreCase(e, "fsItalic"))
      f.setItalic(true);
    else if (EqualsIgnoreCase(e, "fsUnderline"))
      f.setUnderline(true);
    else if (EqualsIgnoreCase(e, "fsStrikeOut"))
      f.setStrikeOut(true);
  }
}

std::vector<std::string> SetElements(const std::string &text) {
  // "[fsBold, fsItalic]" gives ["fsBold", "fsItalic"]. Brackets, commas and spaces all separate,
  // and empty pieces are dropped.
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ',' || c == ' ') {
      if (!cur.empty())
        out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty())
    out.push_back(cur);
  return out;
}

void SetRole(QWidget *w, QPalette::ColorRole role, const QColor &c) {
  // Changes one role of a copy of the palette and sets it back. This keeps the widget's other
  // roles.
  QPalette p = w->palette();
  p.setColor(role, c);
  w->setPalette(p);
}

// Font.Color: the colour of every kind of text a control draws.
void SetTextColor(QWidget *w, const QColor &c) {
  // Sets every text role, so labels, edits and buttons all follow Font.Color whatever role their
  // style reads.
  SetRole(w, QPalette::WindowText, c);
  SetRole(w, QPalette::Text, c);
  SetRole(w, QPalette::ButtonText, c);
}

// Kinds whose content is painted on the Base role. Color sets Base for them and Window, with
// background filling, for the others.
bool UsesBase(ControlKind k) {
  switch (k) {
  case ControlKind::Edit:
  case ControlKind::MaskEdit:
  case ControlKind::Memo:
  case ControlKind::RichEdit:
  case ControlKind::ListBox:
  case ControlKind::CheckListBox:
  case ControlKind::ComboBox:
  case ControlKind::TreeView:
  case ControlKind::FileList:
  case ControlKind::DirectoryList:
  case ControlKind::ShellList:
  case ControlKind::ShellTree:
  case ControlKind::HtmlViewer:
    return true;
  default:
    return false;
  }
}

QStringList ToQStrings(const std::vector<std::string> &v) {
  QStringList l;
  for (const std::string &s : v)
    l << Q(s);
  return l;
}

// The content of a page's <meta http-equiv="refresh" content="..."> ("5; url=next.htm"), or "".
std::string MetaRefresh(const QString &html) {
  // Static, so the patterns are compiled once. The value may be in double or single quotes. When
  // the single-quote alternative matched, captured(1) is null and captured(2) is used. The first
  // meta tag with http-equiv refresh and a content attribute gives the result.
  static const QRegularExpression meta("<meta\\b[^>]*>", QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression equiv("http-equiv\\s*=\\s*[\"']?refresh\\b",
                                        QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression content("content\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')",
                                          QRegularExpression::CaseInsensitiveOption);
  for (auto it = meta.globalMatch(html); it.hasNext();) {
    QString tag = it.next().captured(0);
    if (!equiv.match(tag).hasMatch())
      continue;
    QRegularExpressionMatch m = content.match(tag);
    if (m.hasMatch())
      return S(m.captured(1).isNull() ? m.captured(2) : m.captured(1));
  }
  return {};
}

// The Windows virtual key code of a key, as the form's handlers know them.
int VirtualKey(const QKeyEvent &key) {
  // Qt's codes for digits and letters equal the ASCII uppercase codes that Windows uses, so they
  // pass through. Other keys not listed use the native virtual key, or the Qt code when that is
  // zero.
  int k = key.key();
  if ((k >= Qt::Key_0 && k <= Qt::Key_9) || (k >= Qt::Key_A && k <= Qt::Key_Z))
    return k;
  switch (k) {
  case Qt::Key_Menu:
    return 93;
  case Qt::Key_Return:
  case Qt::Key_Enter:
    return 13;
  case Qt::Key_Tab:
    return 9;
  case Qt::Key_Escape:
    return 27;
  case Qt::Key_Space:
    return 32;
  case Qt::Key_Backspace:
    return 8;
  case Qt::Key_Delete:
    return 46;
  case Qt::Key_Left:
    return 37;
  case Qt::Key_Up:
    return 38;
  case Qt::Key_Right:
    return 39;
  case Qt::Key_Down:
    return 40;
  default:
    return key.nativeVirtualKey() ? int(key.nativeVirtualKey()) : k;
  }
}

// Joins node texts from the top with backslashes: a leaf C under B under A gives "A\B\C". Texts
// that contain a backslash cannot be told apart from deeper paths.
std::string TreePath(QTreeWidgetItem *item) {
  std::string path;
  for (QTreeWidgetItem *i = item; i; i = i->parent())
    path = S(i->text(0)) + (path.empty() ? "" : "\\" + path);
  return path;
}

// One line per node, indented by one tab per level in preorder. SetProperty Items reads this
// format back.
void TreeLines(QTreeWidgetItem *item, int depth, std::vector<std::string> &out) {
  out.push_back(std::string(size_t(depth), '\t') + S(item->text(0)));
  for (int i = 0; i < item->childCount(); ++i)
    TreeLines(item->child(i), depth + 1, out);
}

} // namespace

// Builds the controls of a tree and reads or writes their properties.
struct Builder {
  // The form being built. Builder fills its Controls_, Window_, and the lists of unknown names.
  Form &F;

  // Reports each name once, ignoring case. The first spelling seen is the one kept and passed to
  // OnUnknown.
  void Unknown(const std::string &name) {
    if (!F.UnknownSeen_.insert(Lower(name)).second)
      return;
    F.Unknown_.push_back(name);
    if (F.Options_.OnUnknown)
      F.Options_.OnUnknown(name);
  }

  // Walks up past controls without widgets, such as non-visual ones, to the nearest widget. It
  // returns that control's Content when set. Null means no ancestor has a widget.
  static QWidget *ContentOf(Control *c) {
    for (; c; c = c->Parent_)
      if (c->Widget_)
        return c->State_->Content ? c->State_->Content : c->Widget_;
    return nullptr;
  }

  // Builds one control and then its subtree. The order matters: the control must be in Controls_
  // before anything else so the Form owns it; its widget must exist before its properties; its
  // properties, including radio items, are set before its children; and the steps after the loop
  // need the children in place.
  Control *Create(const Component &node, Control *parent, bool root) {
    auto owned = std::unique_ptr<Control>(new Control());
    Control *c = owned.get();
    F.Controls_.push_back(std::move(owned));
    // Points into the Component tree. Form::Build has moved the tree into Tree_ before calling
    // Create, so the pointer stays valid for the life of the Form.
    c->Node_ = &node;
    c->Parent_ = parent;
    c->Name_ = node.Name;
    c->State_ = std::make_unique<Control::State>();
    c->State_->RtfConverter = F.Options_.RtfConverter;
    std::optional<ControlKind> kind = KindOfClass(node.ClassName);
    if (root)
      c->Kind_ = ControlKind::Form;
    else if (kind)
      c->Kind_ = *kind == ControlKind::Form ? ControlKind::Container : *kind;
    else if (node.Kind == ObjectKind::Inline)
      c->Kind_ = ControlKind::Container; // a frame of the author's own class
    else {
      c->Kind_ = ControlKind::Container;
      c->State_->UnknownClass = true;
      Unknown(node.ClassName);
    }
    // A child of a widgetless non-visual component, such as a menu item, is non-visual too,
    // whatever its class says.
    if (parent && !parent->Widget_ && parent->Kind_ == ControlKind::NonVisual)
      c->Kind_ = ControlKind::NonVisual; // menu items and the like
    if (parent)
      parent->Children_.push_back(c);
    MakeWidget(*c, parent);
    ApplyProperties(*c);
    Wire(*c);
    for (const Component &child : node.Children)
      Create(child, c, false);
    // Lays the radios out again now that Columns can be read. Their items were created earlier by
    // ApplyProperties.
    if (c->Kind_ == ControlKind::RadioGroup)
      LayoutRadios(*c);
    if (c->Kind_ == ControlKind::ScrollBox) {
      // The scrolled area reaches the farthest child.
      QWidget *content = c->State_->Content;
      QRect used = content->childrenRect();
      // Sizes the scrolled widget to reach the farthest child. A child whose right edge is at x =
      // 399 gives a width of 400. With no children the size is 0 by 0.
      content->resize(std::max(used.right() + 1, 0), std::max(used.bottom() + 1, 0));
    }
    // Runs after the children exist because the pages are children. The ActivePage name is matched
    // ignoring case.
    if (c->Kind_ == ControlKind::PageControl)
      if (const Value *active = node.Get("ActivePage"))
        for (Control *page : c->Children_)
          if (page->Widget_ && EqualsIgnoreCase(page->Name_, active->Text))
            As<QTabWidget>(c->Widget_)->setCurrentWidget(page->Widget_);
    return c;
  }

  void MakeWidget(Control &c, Control *parent) {
    // A child widget is created inside the nearest ancestor's content area, so Qt deletes it with
    // the window.
    QWidget *host = parent ? ContentOf(parent) : nullptr;
    QWidget *w = nullptr;
    auto &st = *c.State_;
    switch (c.Kind_) {
    case ControlKind::NonVisual:
      return;
    case ControlKind::Form: {
      // The only top-level window. It is owned by F.Window_, and deleting it deletes every other
      // widget.
      w = new QWidget(nullptr, Qt::Window);
      F.Window_.reset(w);
      break;
    }
    case ControlKind::Container:
      w = new QWidget(host);
      break;
    case ControlKind::Label:
    case ControlKind::StaticText: {
      auto *label = new QLabel(host);
      label->setTextFormat(Qt::PlainText); // a caption is never markup
      w = label;
      break;
    }
    case ControlKind::Panel: {
      auto *frame = new CaptionFrame(host);
      frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
      frame->setAutoFillBackground(true);
      w = frame;
      break;
    }
    case ControlKind::Flash: {
      auto *frame = new CaptionFrame(host);
      frame->setFrameStyle(QFrame::Box | QFrame::Plain);
      w = frame;
      break;
    }
    case ControlKind::GroupBox:
      w = new QGroupBox(host);
      break;
    case ControlKind::RadioGroup: {
      auto *box = new QGroupBox(host);
      // The group is parented to the box, so Qt deletes it with the box. Exclusive means checking
      // one radio unchecks the others.
      st.Buttons = new QButtonGroup(box);
      st.Buttons->setExclusive(true);
      w = box;
      break;
    }
    case ControlKind::Bevel: {
      auto *frame = new QFrame(host);
      frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
      w = frame;
      break;
    }
    case ControlKind::ScrollBox: {
      auto *area = new QScrollArea(host);
      // Created without a parent; setWidget reparents it into the area. The area does not resize
      // it, so Create sizes it to fit the children.
      st.Content = new QWidget();
      area->setWidget(st.Content);
      area->setWidgetResizable(false);
      w = area;
      break;
    }
    case ControlKind::PageControl:
      w = new QTabWidget(host);
      break;
    case ControlKind::TabSheet: {
      // Added to the parent's tab widget with an empty title, which the Caption property fills in
      // later. Outside a page control it becomes an ordinary child.
      w = new QWidget();
      if (auto *tabs = parent ? As<QTabWidget>(parent->Widget_) : nullptr)
        tabs->addTab(w, QString());
      else
        w->setParent(host);
      break;
    }
    case ControlKind::Button:
      w = new QPushButton(host);
      break;
    case ControlKind::SpeedButton:
      w = new QToolButton(host);
      break;
    case ControlKind::CheckBox:
      w = new QCheckBox(host);
      break;
    case ControlKind::RadioButton:
      w = new QRadioButton(host);
      break;
    case ControlKind::Edit:
    case ControlKind::MaskEdit:
      w = new QLineEdit(host);
      break;
    case ControlKind::Memo: {
      auto *memo = new QPlainTextEdit(host);
      memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      w = memo;
      break;
    }
    case ControlKind::RichEdit:
      w = new QTextEdit(host);
      break;
    case ControlKind::ListBox:
    case ControlKind::CheckListBox:
      w = new QListWidget(host);
      break;
    case ControlKind::ComboBox:
    case ControlKind::DriveCombo:
    case ControlKind::ShellCombo: {
      auto *combo = new QComboBox(host);
      // Only a plain combo box is editable at first. Its Style can turn that off in
      // ApplyProperties.
      combo->setEditable(c.Kind_ == ControlKind::ComboBox);
      if (c.Kind_ == ControlKind::DriveCombo)
        for (const QFileInfo &drive : QDir::drives())
          combo->addItem(drive.absoluteFilePath());
      w = combo;
      break;
    }
    case ControlKind::TreeView: {
      auto *tree = new StateTree(host);
      tree->setHeaderHidden(true);
      tree->setColumnCount(1);
      w = tree;
      break;
    }
    case ControlKind::ProgressBar: {
      auto *bar = new QProgressBar(host);
      bar->setRange(0, 100);
      bar->setValue(0);
      // Shows the percentage text only for TGauge, whose class name selects this.
      bar->setTextVisible(EqualsIgnoreCase(c.Node_->ClassName, "TGauge"));
      w = bar;
      break;
    }
    case ControlKind::TrackBar: {
      auto *slider = new QSlider(Qt::Horizontal, host);
      // Starts at 0 to 10. The Min and Max properties may change that in ApplyProperties.
      slider->setRange(0, 10);
      w = slider;
      break;
    }
    case ControlKind::Image:
    case ControlKind::Animate: {
      auto *label = new QLabel(host);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      w = label;
      break;
    }
    case ControlKind::Shape:
      w = new ShapeWidget(host);
      break;
    case ControlKind::FileList:
    case ControlKind::ShellList: {
      auto *view = new QListView(host);
      // The model is owned by the view. A file list shows files only, while a shell list shows
      // files and folders without . and ..
      st.Model = new QFileSystemModel(view);
      st.Model->setFilter(c.Kind_ == ControlKind::FileList ? QDir::Files
                                                           : QDir::AllEntries | QDir::NoDotAndDotDot);
      st.Model->setRootPath(QDir::rootPath());
      view->setModel(st.Model);
      w = view;
      break;
    }
    case ControlKind::DirectoryList:
    case ControlKind::ShellTree: {
      auto *view = new QTreeView(host);
      st.Model = new QFileSystemModel(view);
      st.Model->setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Drives);
      st.Model->setRootPath(QDir::rootPath());
      view->setModel(st.Model);
      view->setHeaderHidden(true);
      // Hides every model column after the first (name), so only the folder tree shows.
      for (int col = 1; col < st.Model->columnCount(); ++col)
        view->hideColumn(col);
      w = view;
      break;
    }
    case ControlKind::HtmlViewer: {
      auto *browser = new QTextBrowser(host);
      // Link clicks are not followed by Qt. Wire's anchorClicked handler decides what to load.
      browser->setOpenLinks(false);
      browser->setOpenExternalLinks(false);
      w = browser;
      break;
    }
    }
    // Non-visual kinds returned earlier, so every kind that reaches here has made a widget.
    w->setObjectName(Q(c.Name_));
    c.Widget_ = w;
  }

  // Sets every property of the definition; unknown ones are reported.
  void ApplyProperties(Control &c) {
    // Runs once per control, right after MakeWidget. Properties the widget handles directly are
    // set in the loop. Geometry and values that depend on items, ranges or size come after it.
    // Everything else goes through SetProperty, so building and later Set calls behave the same.
    const Component &n = *c.Node_;
    auto &st = *c.State_;
    QWidget *w = c.Widget_;
    // Items and lines first, so that ItemIndex and Text find them.
    for (const char *list : {"Items.Strings", "Lines.Strings"})
      if (const Value *v = n.Get(list))
        if (IsKnownProperty(c.Kind_, list))
          SetItemsOrLines(c, v->AsStrings());
    // Read before the loop because whether a combo box is editable, and the progress bar's marquee
    // mode at the end, depend on it.
    if (const Value *v = n.Get("Style"))
      st.Style = v->Text;
    if (c.Kind_ == ControlKind::ComboBox) {
      // Prefix tests also catch csOwnerDrawFixed and csOwnerDrawVariable. These and csDropDownList
      // only pick from the list.
      bool list =
          StartsWithIgnoreCase(st.Style, "csDropDownList") || StartsWithIgnoreCase(st.Style, "csOwnerDraw");
      As<QComboBox>(w)->setEditable(!list);
    }
    // Set when the definition gives any size. It decides below whether a control takes its natural
    // size.
    bool sizeGiven = false;
    for (const Property &p : n.Properties) {
      const Value &v = p.Val;
      const std::string &name = p.Name;
      if (!IsKnownProperty(c.Kind_, name)) {
        // When the class itself was unknown, its properties are not reported too, since its name
        // was already reported once.
        if (!st.UnknownClass)
          Unknown(n.ClassName + "." + name);
        continue;
      }
      // Non-visual controls accept known properties but have no widget to set. Tag and Hint are
      // set for them later in Form::Build.
      if (!w)
        continue;
      // The value as text for SetProperty. Floats and sets use Describe, so a set reads as "[a,
      // b]". Lists, binary data and nil give "".
      auto text = [&]() -> std::string {
        if (v.Kind == ValueKind::String || v.Kind == ValueKind::Identifier)
          return v.Text;
        if (v.Kind == ValueKind::Integer)
          return std::to_string(v.Integer);
        if (v.Kind == ValueKind::Float)
          return v.Describe();
        if (v.Kind == ValueKind::Set)
          return v.Describe();
        return {};
      };
      if (EqualsIgnoreCase(name, "Items.Strings") || EqualsIgnoreCase(name, "Lines.Strings") ||
          EqualsIgnoreCase(name, "Style")) {
        // Items, lines and Style were handled before the loop.
        continue;
      } else if (EqualsIgnoreCase(name, "Width") || EqualsIgnoreCase(name, "Height") ||
                 EqualsIgnoreCase(name, "ClientWidth") || EqualsIgnoreCase(name, "ClientHeight")) {
        // Only recorded; the geometry is set after the loop.
        sizeGiven = true;
      } else if (EqualsIgnoreCase(name, "Font.Name")) {
        QFont f = w->font();
        f.setFamily(Q(v.Text));
        w->setFont(f);
      } else if (EqualsIgnoreCase(name, "Font.Height") || EqualsIgnoreCase(name, "Font.Size")) {
        // A negative Font.Height is the character height: -11 gives 11 px. A positive height is
        // the cell height, and four fifths of it are used: 15 gives 12 px. Font.Size gives points
        // when positive; zero and negative sizes are ignored.
        if (auto i = v.AsInteger(); i && *i != 0) {
          // A negative height is the character height in pixels, a positive one the cell height.
          int64_t n = std::clamp<int64_t>(*i, -500, 500);
          QFont f = w->font();
          bool size = EqualsIgnoreCase(name, "Font.Size");
          if (size && n > 0)
            f.setPointSize(int(n));
          else if (!size)
            f.setPixelSize(int(std::max<int64_t>(n < 0 ? -n : n * 4 / 5, 1)));
          w->setFont(f);
        }
      } else if (EqualsIgnoreCase(name, "Font.Style")) {
        QFont f = w->font();
        ApplyFontStyle(f, v.Elements);
        w->setFont(f);
      } else if (EqualsIgnoreCase(name, "Font.Color")) {
        if (auto color = ColorFromValue(v))
          SetTextColor(w, *color);
      } else if (EqualsIgnoreCase(name, "Picture.Data") || EqualsIgnoreCase(name, "Glyph.Data") ||
                 EqualsIgnoreCase(name, "Icon.Data") || EqualsIgnoreCase(name, "Bitmaps.Up.Data")) {
        // DecodePicture comes from Graphics.h. A null image leaves the control unchanged.
        QImage image = DecodePicture(v.Bytes);
        if (!image.isNull())
          SetPicture(c, image);
      } else if (EqualsIgnoreCase(name, "Brush.Color") || EqualsIgnoreCase(name, "Pen.Color")) {
        // These properties apply only to TShape widgets; on any other widget they are ignored.
        if (auto *shape = dynamic_cast<ShapeWidget *>(w))
          if (auto color = ColorFromValue(v))
            (EqualsIgnoreCase(name, "Pen.Color") ? shape->Pen : shape->Brush) = *color;
      } else if (EqualsIgnoreCase(name, "Brush.Style")) {
        if (auto *shape = dynamic_cast<ShapeWidget *>(w))
          shape->ClearBrush = EqualsIgnoreCase(v.Text, "bsClear");
      } else if (EqualsIgnoreCase(name, "Pen.Width")) {
        if (auto *shape = dynamic_cast<ShapeWidget *>(w))
          shape->PenWidth = ClampInt(std::clamp<int64_t>(v.AsInteger().value_or(1), 0, 100));
      } else if (EqualsIgnoreCase(name, "Shape")) {
        // On a TShape it is the figure. On a bevel, which is a QFrame, it chooses the line or box
        // style.
        if (auto *shape = dynamic_cast<ShapeWidget *>(w))
          shape->Shape = v.Text;
        else if (auto *frame = As<QFrame>(w))
          ApplyBevelShape(frame, v.Text);
      } else if (EqualsIgnoreCase(name, "State") && c.Kind_ == ControlKind::CheckBox) {
        // Only cbGrayed turns tristate on. Any other value checks the box only for cbChecked.
        auto *box = As<QCheckBox>(w);
        if (EqualsIgnoreCase(v.Text, "cbGrayed")) {
          box->setTristate(true);
          box->setCheckState(Qt::PartiallyChecked);
        } else {
          box->setChecked(EqualsIgnoreCase(v.Text, "cbChecked"));
        }
      } else if (EqualsIgnoreCase(name, "AutoSize")) {
        // Used when a label's caption is set, to decide whether the label resizes to its text.
        st.AutoSize = v.AsBool().value_or(true);
      } else if (EqualsIgnoreCase(name, "Visible") && c.Kind_ == ControlKind::Form) {
        // The caller shows the form when it is time; the definition only says whether it may.
        st.Visible = v.AsBool().value_or(true);
      } else if (EqualsIgnoreCase(name, "ShowAccelChar")) {
        st.AccelChar = v.AsBool().value_or(true);
      } else if (EqualsIgnoreCase(name, "ShowHint")) {
        st.ShowHint = v.AsBool().value_or(false);
      } else if (EqualsIgnoreCase(name, "TabOrder")) {
        // Stored for ChainTabOrder, which orders focus once all controls exist.
        st.TabOrder = v.AsInteger().value_or(-1);
      } else if (EqualsIgnoreCase(name, "Align")) {
        st.Align = v.Text;
      } else if (EqualsIgnoreCase(name, "MultiSelect")) {
        st.MultiSelect = v.AsBool().value_or(false);
        if (auto *view = As<QAbstractItemView>(w))
          view->setSelectionMode(st.MultiSelect ? QAbstractItemView::ExtendedSelection
                                                : QAbstractItemView::SingleSelection);
      } else if (EqualsIgnoreCase(name, "Alignment")) {
        // Replaces only the horizontal bits, so a Layout set before or after still holds. Any
        // value other than taCenter or taRightJustify aligns left.
        Qt::Alignment a = EqualsIgnoreCase(v.Text, "taCenter")         ? Qt::AlignHCenter
                          : EqualsIgnoreCase(v.Text, "taRightJustify") ? Qt::AlignRight
                                                                       : Qt::AlignLeft;
        if (auto *label = As<QLabel>(w))
          label->setAlignment((label->alignment() & Qt::AlignVertical_Mask) | a);
        else if (auto *frame = dynamic_cast<CaptionFrame *>(w))
          frame->Align = (frame->Align & Qt::AlignVertical_Mask) | a;
      } else if (EqualsIgnoreCase(name, "Layout")) {
        if (auto *label = As<QLabel>(w)) {
          Qt::Alignment a = EqualsIgnoreCase(v.Text, "tlCenter")   ? Qt::AlignVCenter
                            : EqualsIgnoreCase(v.Text, "tlBottom") ? Qt::AlignBottom
                                                                   : Qt::AlignTop;
          label->setAlignment((label->alignment() & Qt::AlignHorizontal_Mask) | a);
        }
      } else if (EqualsIgnoreCase(name, "WordWrap")) {
        bool wrap = v.AsBool().value_or(false);
        if (auto *label = As<QLabel>(w))
          label->setWordWrap(wrap);
        else if (auto *memo = As<QPlainTextEdit>(w))
          memo->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
        else if (auto *rich = As<QTextEdit>(w))
          rich->setLineWrapMode(wrap ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
      } else if (EqualsIgnoreCase(name, "ScrollBars")) {
        ApplyScrollBars(w, v.Text);
      } else if (EqualsIgnoreCase(name, "PasswordChar")) {
        if (auto *edit = As<QLineEdit>(w))
          if (!v.Text.empty() && v.Text != std::string(1, '\0'))
            edit->setEchoMode(QLineEdit::Password);
      } else if (EqualsIgnoreCase(name, "EditMask")) {
        st.EditMask = v.Text;
        if (auto *edit = As<QLineEdit>(w))
          edit->setInputMask(QtInputMask(v.Text));
      } else if (EqualsIgnoreCase(name, "BevelOuter")) {
        if (auto *frame = As<QFrame>(w))
          frame->setFrameStyle(EqualsIgnoreCase(v.Text, "bvNone")      ? QFrame::NoFrame
                               : EqualsIgnoreCase(v.Text, "bvLowered") ? QFrame::Panel | QFrame::Sunken
                               : EqualsIgnoreCase(v.Text, "bvSpace")   ? QFrame::NoFrame
                                                                       : QFrame::Panel | QFrame::Raised);
      } else if (EqualsIgnoreCase(name, "ShowCaption")) {
        if (auto *frame = dynamic_cast<CaptionFrame *>(w))
          frame->ShowCaption = v.AsBool().value_or(true);
      } else if (EqualsIgnoreCase(name, "BorderStyle") && c.Kind_ == ControlKind::Form) {
        // bsSizeable and other values leave the window flags as they are.
        if (EqualsIgnoreCase(v.Text, "bsNone"))
          w->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        else if (EqualsIgnoreCase(v.Text, "bsDialog") || EqualsIgnoreCase(v.Text, "bsSingle"))
          w->setWindowFlags(Qt::Dialog);
      } else if (EqualsIgnoreCase(name, "BorderStyle") && c.Kind_ == ControlKind::StaticText) {
        if (auto *label = As<QLabel>(w))
          label->setFrameStyle(EqualsIgnoreCase(v.Text, "sbsSunken")   ? QFrame::Panel | QFrame::Sunken
                               : EqualsIgnoreCase(v.Text, "sbsSingle") ? QFrame::Box | QFrame::Plain
                                                                       : QFrame::NoFrame);
      } else if (EqualsIgnoreCase(name, "Stretch") || EqualsIgnoreCase(name, "Center") ||
                 EqualsIgnoreCase(name, "Proportional")) {
        bool on = v.AsBool().value_or(false);
        (EqualsIgnoreCase(name, "Stretch")  ? st.Stretch
         : EqualsIgnoreCase(name, "Center") ? st.Center
                                            : st.Proportional) = on;
        if (!st.Picture.isNull())
          SetPicture(c, st.Picture);
      } else if (EqualsIgnoreCase(name, "Default")) {
        if (auto *button = As<QPushButton>(w))
          button->setDefault(v.AsBool().value_or(false));
      } else if (EqualsIgnoreCase(name, "Orientation")) {
        bool vertical = EqualsIgnoreCase(v.Text, "trVertical") || EqualsIgnoreCase(v.Text, "pbVertical");
        if (auto *slider = As<QSlider>(w))
          slider->setOrientation(vertical ? Qt::Vertical : Qt::Horizontal);
        else if (auto *bar = As<QProgressBar>(w))
          bar->setOrientation(vertical ? Qt::Vertical : Qt::Horizontal);
      } else if (EqualsIgnoreCase(name, "Columns")) {
        // Both handled later, by LayoutRadios.
        continue; // radio groups lay out by it after their items exist
      } else if (EqualsIgnoreCase(name, "CommonAVI") || EqualsIgnoreCase(name, "Left") ||
                 EqualsIgnoreCase(name, "Top") || EqualsIgnoreCase(name, "ItemIndex") ||
                 EqualsIgnoreCase(name, "Position") || EqualsIgnoreCase(name, "Active") ||
                 EqualsIgnoreCase(name, "Progress") || EqualsIgnoreCase(name, "TabIndex")) {
        // Position values need the size, items or range that later properties in the loop may set.
        continue; // after the loop
      } else {
        // Everything the property interface knows goes through it.
        std::string t = text();
        if (EqualsIgnoreCase(name, "Name") || !GetProperty(c, name))
          continue;
        SetProperty(c, name, t);
      }
    }
    if (!w)
      return;
    // Geometry: the form's client size when given, else its size.
    auto num = [&](const char *key) -> std::optional<int> {
      // Clamped to plus or minus 100000 so later arithmetic on positions stays far from int
      // limits.
      if (const Value *v = n.Get(key))
        if (auto i = v->AsInteger())
          return ClampInt(std::clamp<int64_t>(*i, -100000, 100000));
      return std::nullopt;
    };
    // A missing Left or Top places the control at 0.
    int left = num("Left").value_or(0), top = num("Top").value_or(0);
    std::optional<int> width = num("Width"), height = num("Height");
    // For a form or frame the client size replaces the outer size when both are given.
    if (c.Kind_ == ControlKind::Form || c.Kind_ == ControlKind::Container) {
      if (auto cw = num("ClientWidth"))
        width = cw;
      if (auto ch = num("ClientHeight"))
        height = ch;
    }
    // The tab widget manages page geometry, so pages keep theirs.
    if (c.Kind_ != ControlKind::TabSheet) {
      if (!sizeGiven && (c.Kind_ == ControlKind::Label || c.Kind_ == ControlKind::StaticText ||
                         c.Kind_ == ControlKind::CheckBox || c.Kind_ == ControlKind::RadioButton ||
                         c.Kind_ == ControlKind::Button)) {
        // Controls with text and no given size take their natural size, which adjustSize reads
        // from the text already set.
        w->adjustSize();
      }
      QSize size = w->size();
      if (!sizeGiven && (c.Kind_ == ControlKind::Container || c.Kind_ == ControlKind::Form))
        size = QSize(0, 0);
      w->setGeometry(left, top, std::max(0, width.value_or(size.width())),
                     std::max(0, height.value_or(size.height())));
    }
    // Applied in this order, after the items and the range exist. An integer value is passed in
    // decimal, any other value as its text.
    for (const char *key : {"ItemIndex", "Position", "Progress", "TabIndex", "Active"})
      if (const Value *v = n.Get(key))
        if (IsKnownProperty(c.Kind_, key) && GetProperty(c, key))
          SetProperty(c, key, v->Kind == ValueKind::Integer ? std::to_string(v->Integer) : v->Text);
    // A range of 0 to 0 makes Qt show a busy indicator instead of a fill.
    if (c.Kind_ == ControlKind::ProgressBar && EqualsIgnoreCase(st.Style, "pbstMarquee"))
      As<QProgressBar>(w)->setRange(0, 0);
  }

  static void ApplyBevelShape(QFrame *frame, const std::string &shape) {
    std::string s = Lower(shape);
    // bsBox, bsFrame and any other value give a sunken box.
    if (s == "bstopline" || s == "bsbottomline")
      frame->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    else if (s == "bsleftline" || s == "bsrightline")
      frame->setFrameStyle(QFrame::VLine | QFrame::Sunken);
    else if (s == "bsspacer")
      frame->setFrameStyle(QFrame::NoFrame);
    else
      frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  }

  static void ApplyScrollBars(QWidget *w, const std::string &mode) {
    // Only scroll areas have bars to set. Any mode containing "auto" shows both bars as needed.
    // Otherwise "ssVertical" gives a vertical bar always and no horizontal one, and "ssNone" turns
    // both off.
    auto *area = As<QAbstractScrollArea>(w);
    if (!area)
      return;
    std::string m = Lower(mode);
    bool horizontal = m == "ssboth" || m == "sshorizontal";
    bool vertical = m == "ssboth" || m == "ssvertical";
    bool automatic = m.find("auto") != std::string::npos;
    auto policy = [&](bool on) {
      return automatic ? Qt::ScrollBarAsNeeded : on ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    };
    area->setHorizontalScrollBarPolicy(policy(horizontal));
    area->setVerticalScrollBarPolicy(policy(vertical));
  }

  // Forms use the image as their icon and buttons as an icon at the image's own size. Labels,
  // meaning images and animations, remember it in State so the scaling flags can show it again.
  static void SetPicture(Control &c, const QImage &image) {
    auto &st = *c.State_;
    QWidget *w = c.Widget_;
    if (c.Kind_ == ControlKind::Form) {
      w->setWindowIcon(QIcon(QPixmap::fromImage(image)));
      return;
    }
    if (auto *button = As<QAbstractButton>(w)) {
      button->setIcon(QIcon(QPixmap::fromImage(image)));
      button->setIconSize(image.size());
      return;
    }
    auto *label = As<QLabel>(w);
    if (!label)
      return;
    st.Picture = image;
    // Stretch without Proportional fills the label and distorts the aspect ratio. Proportional
    // scales once to the current size. A zero-sized label shows the picture unscaled.
    label->setScaledContents(st.Stretch && !st.Proportional);
    QPixmap pixmap = QPixmap::fromImage(image);
    if (st.Proportional && w->width() > 0 && w->height() > 0)
      pixmap = pixmap.scaled(w->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    label->setPixmap(pixmap);
    label->setAlignment(st.Center ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
  }

  static void SetItemsOrLines(Control &c, const std::vector<std::string> &lines) {
    // Joins the lines with CR LF, which SetProperty splits again. Memos and rich edits take them
    // as Lines, every other kind as Items.
    SetProperty(c, c.Kind_ == ControlKind::Memo || c.Kind_ == ControlKind::RichEdit ? "Lines" : "Items",
                JoinLines(lines));
  }

  // Fills a grid column by column. Five radios in 2 columns give 3 rows: radios 0 to 2 in column
  // 0, radios 3 and 4 in column 1. Columns is clamped to 1 to 16. With no radios, rows is 0 and
  // the loop never divides by it.
  static void LayoutRadios(Control &c) {
    auto *box = As<QGroupBox>(c.Widget_);
    auto &st = *c.State_;
    int columns = 1;
    if (const Value *v = c.Node_->Get("Columns"))
      columns = ClampInt(std::clamp<int64_t>(v->AsInteger().value_or(1), 1, 16));
    // A widget can hold only one layout, so the old layout is deleted before the new one is made.
    // The radios stay children of the box.
    delete box->layout();
    auto *grid = new QGridLayout(box);
    int rows = int((st.Radios.size() + size_t(columns) - 1) / size_t(columns));
    for (size_t i = 0; i < st.Radios.size(); ++i)
      grid->addWidget(st.Radios[i], int(i) % rows, int(i) / rows);
  }

  // Connects the widget's signals to the control's change events.
  static void Wire(Control &c) {
    // Connects every widget kind that reports changes. Non-visual controls have none and report
    // nothing.
    QWidget *w = c.Widget_;
    if (!w)
      return;
    // The Control lives as long as the Form. Every connection uses w as its context object, so the
    // lambdas are disconnected when the widget is deleted.
    Control *cp = &c;
    // Mouse events come to a scroll area's viewport, key events to the widget.
    QWidget *mouseTarget = w;
    // A scroll area's viewport receives its mouse events.
    if (auto *area = As<QAbstractScrollArea>(w))
      mouseTarget = area->viewport();
    // The tap is a child of w and dies with it. MouseUp carries the point in the viewport's
    // coordinates, as "x,y". Click is sent only for enabled labels, images, shapes and panels,
    // which have no clicked signal of their own. StateClick needs an item with a check state and a
    // point inside its indicator.
    auto *tap = new EventTap(w, [cp, w, mouseTarget](QObject *watched, QEvent *event) {
      if (event->type() == QEvent::MouseButtonRelease && watched == mouseTarget) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        QPoint p = mouse->position().toPoint();
        cp->Emit("MouseUp", std::to_string(p.x()) + "," + std::to_string(p.y()));
        if (cp->Widget_->isEnabled() &&
            (cp->Kind_ == ControlKind::Label || cp->Kind_ == ControlKind::StaticText ||
             cp->Kind_ == ControlKind::Image || cp->Kind_ == ControlKind::Shape ||
             cp->Kind_ == ControlKind::Panel))
          cp->Emit("Click");
        if (auto *tree = dynamic_cast<StateTree *>(cp->Widget_))
          if (QTreeWidgetItem *item = tree->itemAt(p);
              item && item->data(0, Qt::CheckStateRole).isValid() && tree->IndicatorRect(item).contains(p))
            cp->Emit("StateClick", TreePath(item));
      } else if (event->type() == QEvent::KeyRelease && watched == w) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Held keys repeat, and only a real key release is reported.
        if (!key->isAutoRepeat())
          cp->Emit("KeyUp", std::to_string(VirtualKey(*key)));
      }
    });
    // Also installed on the widget itself for key events. The watched checks in the lambda count
    // each event once.
    mouseTarget->installEventFilter(tap);
    if (mouseTarget != w)
      w->installEventFilter(tap);

    // Only button kinds report Click this way. Check boxes are also QAbstractButtons but report
    // Checked below.
    if (auto *button = As<QAbstractButton>(w);
        button && (c.Kind_ == ControlKind::Button || c.Kind_ == ControlKind::SpeedButton))
      QObject::connect(button, &QAbstractButton::clicked, w, [cp] { cp->Emit("Click"); });
    // toggled also fires when Set changes the state, so callers hear of changes from code too.
    if (c.Kind_ == ControlKind::CheckBox || c.Kind_ == ControlKind::RadioButton)
      QObject::connect(As<QAbstractButton>(w), &QAbstractButton::toggled, w, [cp] { cp->Emit("Checked"); });
    if (auto *edit = As<QLineEdit>(w))
      QObject::connect(edit, &QLineEdit::textChanged, w, [cp] { cp->Emit("Text"); });
    if (auto *memo = As<QPlainTextEdit>(w)) {
      QObject::connect(memo, &QPlainTextEdit::textChanged, w, [cp] { cp->Emit("Text"); });
      QObject::connect(memo->verticalScrollBar(), &QScrollBar::valueChanged, w, [cp] { cp->Emit("Scroll"); });
    }
    // The kind check keeps out the HTML viewer, whose QTextBrowser is also a QTextEdit.
    if (auto *rich = As<QTextEdit>(w); rich && c.Kind_ == ControlKind::RichEdit) {
      QObject::connect(rich, &QTextEdit::textChanged, w, [cp] { cp->Emit("Text"); });
      QObject::connect(rich->verticalScrollBar(), &QScrollBar::valueChanged, w, [cp] { cp->Emit("Scroll"); });
    }
    if (auto *list = As<QListWidget>(w)) {
      // Any change of selection is reported as ItemIndex, including clearing it.
      QObject::connect(list, &QListWidget::itemSelectionChanged, w, [cp] { cp->Emit("ItemIndex"); });
      if (c.Kind_ == ControlKind::CheckListBox)
        QObject::connect(list, &QListWidget::itemChanged, w, [cp, list](QListWidgetItem *item) {
          cp->Emit("Checked", std::to_string(list->row(item)));
        });
    }
    if (auto *combo = As<QComboBox>(w)) {
      // The event name depends on the kind, so a drive combo reports Drive and a shell combo
      // reports Directory.
      const char *event = c.Kind_ == ControlKind::DriveCombo   ? "Drive"
                          : c.Kind_ == ControlKind::ShellCombo ? "Directory"
                                                               : "ItemIndex";
      QObject::connect(combo, &QComboBox::currentIndexChanged, w, [cp, combo, event] {
        // The directory is updated before Emit, so a handler that reads Directory sees the new
        // one.
        if (cp->Kind_ == ControlKind::ShellCombo && combo->currentIndex() >= 0)
          cp->State_->Directory = S(combo->currentText());
        cp->Emit(event);
      });
      if (c.Kind_ == ControlKind::ComboBox)
        QObject::connect(combo, &QComboBox::editTextChanged, w, [cp] { cp->Emit("Text"); });
    }
    if (auto *tree = As<QTreeWidget>(w))
      QObject::connect(tree, &QTreeWidget::currentItemChanged, w, [cp] { cp->Emit("Selected"); });
    if (auto *slider = As<QSlider>(w))
      QObject::connect(slider, &QSlider::valueChanged, w, [cp] { cp->Emit("Position"); });
    if (auto *tabs = As<QTabWidget>(w))
      QObject::connect(tabs, &QTabWidget::currentChanged, w, [cp] { cp->Emit("TabIndex"); });
    if (auto *browser = As<QTextBrowser>(w))
      QObject::connect(browser, &QTextBrowser::sourceChanged, w, [cp](const QUrl &source) {
        if (!source.isLocalFile())
          return;
        QFile page(source.toLocalFile());
        if (!page.open(QIODevice::ReadOnly))
          return;
        std::string refresh = MetaRefresh(QString::fromUtf8(page.read(1 << 20)));
        if (!refresh.empty())
          cp->Emit("MetaRefresh", refresh);
      });
    if (auto *browser = As<QTextBrowser>(w))
      QObject::connect(browser, &QTextBrowser::anchorClicked, w, [cp, browser](const QUrl &url) {
        QUrl target = browser->source().isEmpty() ? url : browser->source().resolved(url);
        cp->Emit("HotSpotClick", S(url.toString()));
        if (url.toString().startsWith('#')) {
          browser->scrollToAnchor(url.fragment());
        } else if (target.isLocalFile()) {
          QString suffix = QFileInfo(target.toLocalFile()).suffix().toLower();
          if ((suffix == "htm" || suffix == "html") && QFileInfo::exists(target.toLocalFile()))
            browser->setSource(target);
        }
      });
    // Only file and folder views have a model.
    if (c.State_->Model) {
      auto *view = As<QAbstractItemView>(w);
      QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged, w,
                       [cp](const QModelIndex &current) {
                         auto &st = *cp->State_;
                         // Folder views report each newly current folder as Directory. File views
                         // report only files, as FileName; choosing a folder in a shell list
                         // changes nothing until it is double-clicked.
                         if (!current.isValid())
                           return;
                         std::string path = S(st.Model->filePath(current));
                         if (cp->Kind_ == ControlKind::DirectoryList || cp->Kind_ == ControlKind::ShellTree) {
                           st.Directory = path;
                           cp->Emit("Directory");
                         } else if (!st.Model->isDir(current)) {
                           st.FileName = path;
                           cp->Emit("FileName");
                         }
                       });
      // Double-clicking a folder opens it through SetProperty Directory, which also emits
      // Directory.
      if (c.Kind_ == ControlKind::ShellList)
        QObject::connect(view, &QAbstractItemView::doubleClicked, w, [cp](const QModelIndex &index) {
          if (cp->State_->Model->isDir(index))
            SetProperty(*cp, "Directory", S(cp->State_->Model->filePath(index)));
        });
    }
  }

  // Property interface -----------------------------------------------------

  static std::optional<std::string> GetProperty(const Control &c, std::string_view name) {
    // Returns the current value as text, or nullopt when the name means nothing for this kind.
    // ApplyProperties relies on that nullopt to skip names it cannot set.
    const auto &st = *c.State_;
    QWidget *w = c.Widget_;
    auto is = [&](const char *n) { return EqualsIgnoreCase(name, n); };
    // Name, Tag, Hint and ClassName work even without a widget; every other property needs one.
    if (is("Name"))
      return c.Name_;
    if (is("Tag"))
      return std::to_string(c.Tag_);
    if (is("Hint"))
      return c.Hint_;
    if (is("ClassName"))
      return c.Node_->ClassName;
    if (!w)
      return std::nullopt;
    if (is("Enabled"))
      return BoolText(st.Enabled);
    if (is("Visible"))
      return BoolText(st.Visible);
    if (is("Left"))
      return std::to_string(w->x());
    if (is("Top"))
      return std::to_string(w->y());
    if (is("Width") || is("ClientWidth"))
      return std::to_string(w->width());
    if (is("Height") || is("ClientHeight"))
      return std::to_string(w->height());
    if (is("TabOrder"))
      return std::to_string(st.TabOrder);
    if (is("Align"))
      return st.Align;
    if (is("Color"))
      return st.Color.empty() ? std::string("clBtnFace") : st.Color;
    if (is("ShowHint"))
      return BoolText(st.ShowHint);
    if (is("Font.Name"))
      return S(w->font().family());
    if (is("Font.Size"))
      return std::to_string(w->font().pointSize() > 0 ? w->font().pointSize()
                                                      : w->font().pixelSize() * 3 / 4);
    if (is("Font.Style"))
      return FontStyleText(w->font());
    if (is("Font.Color")) {
      QColor col = w->palette().color(QPalette::WindowText);
      // Written as "$00BBGGRR", blue first, so pure red comes out as "$000000FF".
      return "$00" + S(QString::asprintf("%02X%02X%02X", col.blue(), col.green(), col.red()));
    }
    bool caption = is("Caption") || is("Text");
    switch (c.Kind_) {
    case ControlKind::Form:
      if (caption)
        return S(w->windowTitle());
      break;
    case ControlKind::Label:
    case ControlKind::StaticText:
    case ControlKind::Panel:
    case ControlKind::Flash:
      if (caption)
        return st.Caption;
      break;
    case ControlKind::GroupBox:
    case ControlKind::RadioGroup:
      if (caption)
        return S(As<QGroupBox>(w)->title());
      if (c.Kind_ == ControlKind::RadioGroup) {
        if (is("Items"))
          return JoinLines(st.RadioItems);
        // QButtonGroup gives -1 when no radio is checked.
        if (is("ItemIndex"))
          return std::to_string(st.Buttons->checkedId());
      }
      break;
    case ControlKind::TabSheet:
      if (caption) {
        auto *tabs = c.Parent_ ? As<QTabWidget>(c.Parent_->Widget_) : nullptr;
        // The tab text is read back from the tab widget. Outside a page control the stored caption
        // is used.
        return tabs ? S(tabs->tabText(tabs->indexOf(w))) : st.Caption;
      }
      break;
    case ControlKind::PageControl:
      if (is("TabIndex"))
        return std::to_string(As<QTabWidget>(w)->currentIndex());
      break;
    case ControlKind::Button:
    case ControlKind::SpeedButton:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
      if (caption)
        return S(As<QAbstractButton>(w)->text());
      if (is("Checked") && (c.Kind_ == ControlKind::CheckBox || c.Kind_ == ControlKind::RadioButton))
        return BoolText(As<QAbstractButton>(w)->isChecked());
      break;
    case ControlKind::Edit:
    case ControlKind::MaskEdit: {
      auto *edit = As<QLineEdit>(w);
      if (caption)
        return S(edit->text());
      if (is("MaxLength"))
        return std::to_string(st.MaxLength);
      if (is("ReadOnly"))
        return BoolText(edit->isReadOnly());
      if (is("EditMask"))
        return st.EditMask;
      if (is("MaskComplete"))
        return BoolText(edit->hasAcceptableInput());
      break;
    }
    case ControlKind::Memo:
    case ControlKind::RichEdit: {
      auto *area = As<QAbstractScrollArea>(w);
      if (caption || is("Lines")) {
        // Qt's LF line ends come back as CR LF, the form in which Lines are set.
        if (auto *memo = As<QPlainTextEdit>(w))
          return ToCrLf(memo->toPlainText());
        return ToCrLf(As<QTextEdit>(w)->toPlainText());
      }
      if (is("MaxLength"))
        return std::to_string(st.MaxLength);
      if (is("ReadOnly")) {
        if (auto *memo = As<QPlainTextEdit>(w))
          return BoolText(memo->isReadOnly());
        return BoolText(As<QTextEdit>(w)->isReadOnly());
      }
      if (is("ScrolledToEnd")) {
        QScrollBar *bar = area->verticalScrollBar();
        // Also true when there is nothing to scroll, since value and maximum are both 0.
        return BoolText(bar->value() >= bar->maximum());
      }
      if (is("HasScrollBar"))
        return BoolText(area->verticalScrollBar()->maximum() > 0);
      if (is("FileName"))
        return st.LoadedFile;
      break;
    }
    case ControlKind::ListBox:
    case ControlKind::CheckListBox: {
      auto *list = As<QListWidget>(w);
      if (is("Items")) {
        std::vector<std::string> items;
        for (int i = 0; i < list->count(); ++i)
          items.push_back(S(list->item(i)->text()));
        return JoinLines(items);
      }
      if (is("ItemIndex"))
        return std::to_string(list->currentRow());
      if (is("Text"))
        return list->currentItem() ? S(list->currentItem()->text()) : std::string();
      // Selected gives the selected items' texts, and for a check list box Checked gives the
      // checked ones. Both are one line per item, in list order.
      if (is("Selected") || (is("Checked") && c.Kind_ == ControlKind::CheckListBox)) {
        bool checked = is("Checked");
        std::vector<std::string> lines;
        for (int i = 0; i < list->count(); ++i) {
          QListWidgetItem *item = list->item(i);
          if (checked ? item->checkState() == Qt::Checked : item->isSelected())
            lines.push_back(S(item->text()));
        }
        return JoinLines(lines);
      }
      break;
    }
    case ControlKind::ComboBox:
    case ControlKind::DriveCombo:
    case ControlKind::ShellCombo: {
      auto *combo = As<QComboBox>(w);
      if (is("Items")) {
        std::vector<std::string> items;
        for (int i = 0; i < combo->count(); ++i)
          items.push_back(S(combo->itemText(i)));
        return JoinLines(items);
      }
      if (is("ItemIndex"))
        return std::to_string(combo->currentIndex());
      if (caption)
        return S(combo->currentText());
      if (is("Drive") && c.Kind_ == ControlKind::DriveCombo)
        return S(combo->currentText().left(1));
      if (is("Directory") && c.Kind_ == ControlKind::ShellCombo)
        return st.Directory;
      if (is("Style") && c.Kind_ == ControlKind::ComboBox)
        return st.Style.empty() ? std::string("csDropDown") : st.Style;
      break;
    }
    case ControlKind::TreeView: {
      auto *tree = As<QTreeWidget>(w);
      if (is("Items")) {
        std::vector<std::string> lines;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
          TreeLines(tree->topLevelItem(i), 0, lines);
        return JoinLines(lines);
      }
      if (is("Text") || is("Selected"))
        return tree->currentItem() ? S(tree->currentItem()->text(0)) : std::string();
      if (is("Path"))
        return tree->currentItem() ? TreePath(tree->currentItem()) : std::string();
      // Only nodes that carry a check state are counted. SetProperty Checked gives every node one.
      if (is("Checked")) {
        std::vector<std::string> paths;
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
          if ((*it)->data(0, Qt::CheckStateRole).isValid() && (*it)->checkState(0) == Qt::Checked)
            paths.push_back(TreePath(*it));
        return JoinLines(paths);
      }
      break;
    }
    case ControlKind::ProgressBar: {
      auto *bar = As<QProgressBar>(w);
      if (is("Position") || is("Progress"))
        return std::to_string(bar->value());
      if (is("Min") || is("MinValue"))
        return std::to_string(bar->minimum());
      if (is("Max") || is("MaxValue"))
        return std::to_string(bar->maximum());
      if (is("Style"))
        return st.Style.empty() ? std::string("pbstNormal") : st.Style;
      break;
    }
    case ControlKind::TrackBar: {
      auto *slider = As<QSlider>(w);
      if (is("Position"))
        return std::to_string(slider->value());
      if (is("Min"))
        return std::to_string(slider->minimum());
      if (is("Max"))
        return std::to_string(slider->maximum());
      break;
    }
    case ControlKind::FileList:
    case ControlKind::ShellList:
      if (is("Directory"))
        return st.Directory;
      if (is("FileName") || is("Text"))
        return st.FileName;
      break;
    case ControlKind::DirectoryList:
    case ControlKind::ShellTree:
      if (is("Directory") || is("Text"))
        return st.Directory;
      break;
    case ControlKind::HtmlViewer:
      if (is("FileName"))
        return S(As<QTextBrowser>(w)->source().toLocalFile());
      if (is("Text"))
        return ToCrLf(As<QTextBrowser>(w)->toPlainText());
      break;
    case ControlKind::Image:
      // The picture's size as "WxH", for example "32x16", or "" when there is none.
      if (is("Picture"))
        return st.Picture.isNull()
                   ? std::string()
                   : std::to_string(st.Picture.width()) + "x" + std::to_string(st.Picture.height());
      break;
    case ControlKind::Animate:
      // True only while a movie is loaded and running.
      if (is("Active"))
        return BoolText(st.Movie && st.Movie->state() == QMovie::Running);
      if (is("FileName"))
        return st.LoadedFile;
      break;
    case ControlKind::Shape:
      if (is("Shape"))
        return static_cast<ShapeWidget *>(w)->Shape;
      break;
    default:
      break;
    }
    return std::nullopt;
  }

  // Sets a property from text and returns false when the kind has no such property or the text
  // does not parse. The value is parsed as a number and as a boolean up front, and each property
  // uses whichever it needs.
  static bool SetProperty(Control &c, std::string_view name, const std::string &value) {
    auto &st = *c.State_;
    QWidget *w = c.Widget_;
    auto is = [&](const char *n) { return EqualsIgnoreCase(name, n); };
    auto number = ParseInt(value);
    auto boolean = ParseBool(value);
    if (is("Name")) {
      c.Name_ = value;
      if (w)
        w->setObjectName(Q(value));
      return true;
    }
    if (is("Tag")) {
      if (!number)
        return false;
      c.Tag_ = ClampInt(*number);
      return true;
    }
    // The tooltip shows the hint only while ShowHint is on. Otherwise the hint is only stored,
    // ready for when ShowHint turns on.
    if (is("Hint")) {
      c.Hint_ = value;
      if (w)
        w->setToolTip(st.ShowHint ? Q(value) : QString());
      return true;
    }
    if (!w)
      return false;
    if (is("Enabled")) {
      if (!boolean)
        return false;
      st.Enabled = *boolean;
      w->setEnabled(*boolean);
      return true;
    }
    if (is("Visible")) {
      if (!boolean)
        return false;
      st.Visible = *boolean;
      // A page is hidden by hiding its tab, since the tab widget controls which page widget is
      // shown.
      if (c.Kind_ == ControlKind::TabSheet) {
        if (auto *tabs = c.Parent_ ? As<QTabWidget>(c.Parent_->Widget_) : nullptr)
          tabs->setTabVisible(tabs->indexOf(w), *boolean);
      } else {
        w->setVisible(*boolean);
      }
      return true;
    }
    if (is("Left") || is("Top") || is("Width") || is("Height") || is("ClientWidth") || is("ClientHeight")) {
      if (!number)
        return false;
      // Clamped like the definition's geometry. Width and ClientWidth both set the widget's width,
      // and a negative size becomes 0.
      int v = ClampInt(std::clamp<int64_t>(*number, -100000, 100000));
      QRect g = w->geometry();
      if (is("Left"))
        g.moveLeft(v);
      else if (is("Top"))
        g.moveTop(v);
      else if (is("Width") || is("ClientWidth"))
        g.setWidth(std::max(v, 0));
      else
        g.setHeight(std::max(v, 0));
      w->setGeometry(g);
      return true;
    }
    if (is("TabOrder")) {
      if (!number)
        return false;
      st.TabOrder = *number;
      return true;
    }
    if (is("Color")) {
      // ColorFromText comes from Graphics.h. The text is stored as given, so Get returns it
      // unchanged.
      auto color = ColorFromText(value);
      if (!color)
        return false;
      st.Color = value;
      SetRole(w, UsesBase(c.Kind_) ? QPalette::Base : QPalette::Window, *color);
      // Window-role widgets must fill their background for the colour to show. Base-role widgets
      // already paint their content area.
      w->setAutoFillBackground(!UsesBase(c.Kind_));
      return true;
    }
    if (is("ShowHint")) {
      if (!boolean)
        return false;
      st.ShowHint = *boolean;
      w->setToolTip(st.ShowHint ? Q(c.Hint_) : QString());
      return true;
    }
    if (is("Font.Name")) {
      QFont f = w->font();
      f.setFamily(Q(value));
      w->setFont(f);
      return true;
    }
    if (is("Font.Size")) {
      // Accepts 1 to 500 points. Pixel heights cannot be set here.
      if (!number || *number <= 0 || *number > 500)
        return false;
      QFont f = w->font();
      f.setPointSize(int(*number));
      w->setFont(f);
      return true;
    }
    if (is("Font.Style")) {
      QFont f = w->font();
      ApplyFontStyle(f, SetElements(value));
      w->setFont(f);
      return true;
    }
    if (is("Font.Color")) {
      auto color = ColorFromText(value);
      if (!color)
        return false;
      SetTextColor(w, *color);
      return true;
    }
    bool caption = is("Caption") || is("Text");
    switch (c.Kind_) {
    case ControlKind::Form:
      if (caption) {
        w->setWindowTitle(Q(value));
        return true;
      }
      break;
    case ControlKind::Label:
    case ControlKind::StaticText:
      if (caption) {
        st.Caption = value;
        auto *label = As<QLabel>(w);
        // The caption is stored raw, so Get returns it with its & marks. An auto-sized,
        // non-wrapping label then resizes to fit.
        label->setText(LabelText(value, st.AccelChar));
        if (c.Kind_ == ControlKind::Label && st.AutoSize && !label->wordWrap())
          label->resize(label->sizeHint());
        return true;
      }
      break;
    case ControlKind::Panel:
    case ControlKind::Flash:
      if (caption) {
        st.Caption = value;
        static_cast<CaptionFrame *>(w)->Caption = Q(value);
        w->update();
        return true;
      }
      break;
    case ControlKind::GroupBox:
    case ControlKind::RadioGroup:
      if (caption) {
        As<QGroupBox>(w)->setTitle(Q(value));
        return true;
      }
      if (c.Kind_ == ControlKind::RadioGroup) {
        if (is("Items")) {
          // Old radios are deleted, which also removes them from the button group. New ids equal
          // the index, so ItemIndex and checkedId agree. Only the radio that turns on reports
          // ItemIndex, so each change gives one event.
          for (QRadioButton *r : st.Radios)
            delete r;
          st.Radios.clear();
          st.RadioItems = SplitLines(value);
          Control *cp = &c;
          for (size_t i = 0; i < st.RadioItems.size(); ++i) {
            auto *radio = new QRadioButton(Q(st.RadioItems[i]), w);
            st.Buttons->addButton(radio, int(i));
            st.Radios.push_back(radio);
            QObject::connect(radio, &QRadioButton::toggled, radio, [cp](bool on) {
              if (on)
                cp->Emit("ItemIndex");
            });
          }
          LayoutRadios(c);
          return true;
        }
        if (is("ItemIndex")) {
          // Accepts -1 to count-1. For -1 exclusivity is dropped for a moment, because an
          // exclusive group will not let its checked button be unchecked.
          if (!number || *number < -1 || *number >= int64_t(st.Radios.size()))
            return false;
          if (*number == -1) {
            st.Buttons->setExclusive(false);
            for (QRadioButton *r : st.Radios)
              r->setChecked(false);
            st.Buttons->setExclusive(true);
          } else {
            st.Radios[size_t(*number)]->setChecked(true);
          }
          return true;
        }
      }
      break;
    case ControlKind::TabSheet:
      if (caption) {
        st.Caption = value;
        if (auto *tabs = c.Parent_ ? As<QTabWidget>(c.Parent_->Widget_) : nullptr)
          tabs->setTabText(tabs->indexOf(w), Q(value));
        return true;
      }
      break;
    case ControlKind::PageControl:
      if (is("TabIndex")) {
        auto *tabs = As<QTabWidget>(w);
        // Accepts only an existing page index.
        if (!number || *number < 0 || *number >= tabs->count())
          return false;
        tabs->setCurrentIndex(int(*number));
        return true;
      }
      break;
    case ControlKind::Button:
    case ControlKind::SpeedButton:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
      if (caption) {
        As<QAbstractButton>(w)->setText(Q(value));
        return true;
      }
      if (is("Checked") && (c.Kind_ == ControlKind::CheckBox || c.Kind_ == ControlKind::RadioButton)) {
        if (!boolean)
          return false;
        As<QAbstractButton>(w)->setChecked(*boolean);
        return true;
      }
      break;
    case ControlKind::Edit:
    case ControlKind::MaskEdit: {
      auto *edit = As<QLineEdit>(w);
      if (caption) {
        edit->setText(Q(value));
        return true;
      }
      if (is("MaxLength")) {
        if (!number || *number < 0)
          return false;
        st.MaxLength = *number;
        // 0, the VCL's no limit, becomes 32767 in Qt, while MaxLength still reads back as 0.
        edit->setMaxLength(*number == 0 ? 32767 : ClampInt(*number));
        return true;
      }
      if (is("ReadOnly")) {
        if (!boolean)
          return false;
        edit->setReadOnly(*boolean);
        return true;
      }
      if (is("EditMask")) {
        st.EditMask = value;
        edit->setInputMask(QtInputMask(value));
        return true;
      }
      break;
    }
    case ControlKind::Memo:
    case ControlKind::RichEdit: {
      // Only a rich edit renders text starting with {\rtf as RTF; a memo always shows plain text
      // with LF line ends.
      if (caption || is("Lines")) {
        if (auto *memo = As<QPlainTextEdit>(w))
          memo->setPlainText(FromCrLf(value));
        else if (value.rfind("{\\rtf", 0) == 0)
          ShowRtf(c, value);
        else
          As<QTextEdit>(w)->setPlainText(FromCrLf(value));
        return true;
      }
      if (is("MaxLength")) {
        if (!number || *number < 0)
          return false;
        // Only stored and reported by Get; the text widgets are not given a limit.
        st.MaxLength = *number;
        return true;
      }
      if (is("ReadOnly")) {
        if (!boolean)
          return false;
        if (auto *memo = As<QPlainTextEdit>(w))
          memo->setReadOnly(*boolean);
        else
          As<QTextEdit>(w)->setReadOnly(*boolean);
        return true;
      }
      break;
    }
    case ControlKind::ListBox:
    case ControlKind::CheckListBox: {
      auto *list = As<QListWidget>(w);
      if (is("Items")) {
        // clear() also drops the current row. Items of a check list box start unchecked.
        list->clear();
        for (const std::string &line : SplitLines(value)) {
          auto *item = new QListWidgetItem(Q(line));
          if (c.Kind_ == ControlKind::CheckListBox) {
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
          }
          list->addItem(item);
        }
        return true;
      }
      // Accepts -1 to count-1. For -1 both the current row and the selection are cleared.
      if (is("ItemIndex")) {
        if (!number || *number < -1 || *number >= list->count())
          return false;
        if (*number == -1) {
          list->setCurrentRow(-1);
          list->clearSelection();
        } else {
          list->setCurrentRow(int(*number));
        }
        return true;
      }
      // Picks the first item whose text matches exactly, case included, and fails when none does.
      if (is("Text")) {
        for (int i = 0; i < list->count(); ++i)
          if (S(list->item(i)->text()) == value) {
            list->setCurrentRow(i);
            return true;
          }
        return false;
      }
      if (is("Checked") && c.Kind_ == ControlKind::CheckListBox) {
        std::vector<std::string> lines = SplitLines(value);
        for (int i = 0; i < list->count(); ++i) {
          // An item is checked when its text is one of the lines; every other item is unchecked.
          bool on = std::find(lines.begin(), lines.end(), S(list->item(i)->text())) != lines.end();
          list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
        return true;
      }
      break;
    }
    case ControlKind::ComboBox:
    case ControlKind::DriveCombo:
    case ControlKind::ShellCombo: {
      auto *combo = As<QComboBox>(w);
      if (is("Items")) {
        // The typed text of an editable combo is kept, and the refilled list starts with no item
        // chosen.
        QString text = combo->currentText();
        combo->clear();
        combo->addItems(ToQStrings(SplitLines(value)));
        combo->setCurrentIndex(-1);
        if (combo->isEditable())
          combo->setEditText(text);
        return true;
      }
      if (is("ItemIndex")) {
        if (!number || *number < -1 || *number >= combo->count())
          return false;
        combo->setCurrentIndex(int(*number));
        return true;
      }
      if (caption || is("Drive")) {
        // Drive matches a prefix ignoring case, so "c" finds "C:/". Caption and Text match whole
        // texts ignoring case. An editable combo takes any text; a list-only one must find a
        // match.
        int found = -1;
        for (int i = 0; i < combo->count() && found < 0; ++i)
          if (is("Drive") ? combo->itemText(i).startsWith(Q(value), Qt::CaseInsensitive)
                          : EqualsIgnoreCase(S(combo->itemText(i)), value))
            found = i;
        if (combo->isEditable() && !is("Drive")) {
          combo->setEditText(Q(value));
          return true;
        }
        if (found < 0)
          return false;
        combo->setCurrentIndex(found);
        return true;
      }
      if (is("Directory") && c.Kind_ == ControlKind::ShellCombo) {
        QFileInfo info(Q(value));
        if (!info.isDir())
          return false;
        // Builds the chain from the root to the folder: "/home/u" gives "/", "/home", "/home/u".
        // Signals are blocked while the list is refilled so the intermediate indexes send nothing.
        // Selecting the last entry then emits Directory once.
        QStringList chain;
        for (QDir dir(info.absoluteFilePath());;) {
          chain.prepend(dir.absolutePath());
          if (!dir.cdUp())
            break;
        }
        combo->blockSignals(true);
        combo->clear();
        combo->addItems(chain);
        combo->blockSignals(false);
        st.Directory = S(info.absoluteFilePath());
        combo->setCurrentIndex(combo->count() - 1);
        return true;
      }
      break;
    }
    case ControlKind::TreeView: {
      auto *tree = As<QTreeWidget>(w);
      if (is("Items")) {
        tree->clear();
        std::vector<QTreeWidgetItem *> stack;
        for (const std::string &line : SplitLines(value)) {
          // The depth is the count of leading tabs or spaces. "A", "\tB", "\t\tC", "D" give A with
          // child B, B with child C, and a second top node D.
          size_t depth = 0;
          while (depth < line.size() && (line[depth] == '\t' || line[depth] == ' '))
            ++depth;
          if (depth > stack.size())
            depth = stack.size(); // a line indented too far hangs below the last node
          stack.resize(depth);
          auto *item = depth == 0 ? new QTreeWidgetItem(tree) : new QTreeWidgetItem(stack.back());
          item->setText(0, Q(line.substr(depth)));
          stack.push_back(item);
        }
        tree->expandAll();
        return true;
      }
      if (is("Checked")) {
        // Every node shows a state box: checked when its path is a line of the value.
        std::vector<std::string> lines = SplitLines(value);
        // Every node gets a state box, checked when its full path matches a line ignoring case.
        // After this, GetProperty Checked and StateClick see every node.
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
          std::string path = TreePath(*it);
          bool on = std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &line) { return EqualsIgnoreCase(line, path); });
          (*it)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
        return true;
      }
      if (is("Path") || is("Text") || is("Selected")) {
        // A path of node texts joined by "\", or a node's text, ignoring case.
        bool path = is("Path");
        std::vector<std::string> parts;
        if (path) {
          std::string cur;
          for (char ch : value) {
            if (ch == '\\') {
              parts.push_back(cur);
              cur.clear();
            } else {
              cur += ch;
            }
          }
          parts.push_back(cur);
        }
        // Walks the tree in preorder and selects the first match. Path compares the whole
        // backslash path, while Text and Selected compare one node's text.
        QTreeWidgetItemIterator it(tree);
        for (; *it; ++it)
          if (path ? EqualsIgnoreCase(TreePath(*it), value) : EqualsIgnoreCase(S((*it)->text(0)), value)) {
            tree->setCurrentItem(*it);
            return true;
          }
        return false;
      }
      break;
    }
    case ControlKind::ProgressBar: {
      auto *bar = As<QProgressBar>(w);
      if (is("Style")) {
        // Leaving marquee restores 0 to 100 only when the range is still the marquee's 0 to 0. Any
        // other range the caller set stays.
        st.Style = value;
        if (EqualsIgnoreCase(value, "pbstMarquee"))
          bar->setRange(0, 0);
        else if (bar->maximum() == 0 && bar->minimum() == 0)
          bar->setRange(0, 100);
        return true;
      }
      if (!number)
        break;
      int v = ClampInt(*number);
      if (is("Position") || is("Progress")) {
        // Out-of-range positions are clamped to the current range, so Min and Max should be set
        // first.
        bar->setValue(std::clamp(v, bar->minimum(), bar->maximum()));
        return true;
      }
      if (is("Min") || is("MinValue")) {
        bar->setMinimum(v);
        return true;
      }
      if (is("Max") || is("MaxValue")) {
        bar->setMaximum(v);
        return true;
      }
      break;
    }
    case ControlKind::TrackBar: {
      auto *slider = As<QSlider>(w);
      if (!number)
        break;
      int v = ClampInt(*number);
      if (is("Position")) {
        slider->setValue(v);
        return true;
      }
      if (is("Min")) {
        slider->setMinimum(v);
        return true;
      }
      if (is("Max")) {
        slider->setMaximum(v);
        return true;
      }
      break;
    }
    case ControlKind::FileList:
    case ControlKind::ShellList:
    case ControlKind::DirectoryList:
    case ControlKind::ShellTree: {
      auto *view = As<QAbstractItemView>(w);
      bool tree = c.Kind_ == ControlKind::DirectoryList || c.Kind_ == ControlKind::ShellTree;
      // Needs an existing folder. Tree views expand its ancestors, select it and scroll to it.
      // List views show its contents and clear FileName. Directory is emitted only when the folder
      // actually changes.
      if (is("Directory") || (tree && is("Text"))) {
        QFileInfo info(Q(value));
        if (!info.isDir())
          return false;
        std::string dir = S(info.absoluteFilePath());
        QModelIndex index = st.Model->index(info.absoluteFilePath());
        if (tree) {
          if (auto *treeView = As<QTreeView>(w)) {
            for (QModelIndex p = index.parent(); p.isValid(); p = p.parent())
              treeView->expand(p);
            view->setCurrentIndex(index);
            view->scrollTo(index);
          }
          if (st.Directory != dir) {
            st.Directory = dir;
            c.Emit("Directory");
          }
        } else {
          view->setRootIndex(index);
          if (st.Directory != dir) {
            st.Directory = dir;
            st.FileName.clear();
            c.Emit("Directory");
          }
        }
        return true;
      }
      if (!tree && (is("FileName") || is("Text"))) {
        QFileInfo info(Q(value));
        if (!info.exists() || info.isDir())
          return false;
        // The directory is opened first because that clears FileName. The file is then selected
        // and stored.
        SetProperty(c, "Directory", S(info.absolutePath()));
        view->setCurrentIndex(st.Model->index(info.absoluteFilePath()));
        st.FileName = S(info.absoluteFilePath());
        return true;
      }
      break;
    }
    case ControlKind::Animate:
      if (is("Active")) {
        if (!boolean)
          return false;
        // Without a loaded movie the call still succeeds and changes nothing.
        if (st.Movie)
          *boolean ? st.Movie->start() : st.Movie->stop();
        return true;
      }
      if (is("FileName"))
        return LoadFileInto(c, value);
      break;
    case ControlKind::Shape:
      if (is("Shape")) {
        static_cast<ShapeWidget *>(w)->Shape = value;
        w->update();
        return true;
      }
      break;
    case ControlKind::HtmlViewer:
      if (is("Text")) {
        As<QTextBrowser>(w)->setHtml(Q(value));
        return true;
      }
      if (is("FileName"))
        return LoadFileInto(c, value);
      break;
    default:
      break;
    }
    return false;
  }

  // RTF through the converter; without it (or when it fails) the text
  // without its control words is better than nothing.
  static void ShowRtf(Control &c, const std::string &rtf) {
    // Writes the RTF to a temporary file and runs the converter as "--html file". It waits up to 5
    // s for the start and 20 s for the end. The output is read as UTF-8 HTML. An empty or failed
    // result falls back to StripRtf, and a converter still running is killed first. QTemporaryFile
    // removes its file when it goes out of scope.
    auto *rich = As<QTextEdit>(c.Widget_);
    QTemporaryFile file;
    if (file.open()) {
      file.write(rtf.data(), qint64(rtf.size()));
      file.flush();
      QProcess process;
      process.start(Q(c.State_->RtfConverter), {"--html", file.fileName()});
      if (process.waitForStarted(5000) && process.waitForFinished(20000) &&
          process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        QByteArray html = process.readAllStandardOutput();
        if (!html.isEmpty()) {
          rich->setHtml(QString::fromUtf8(html));
          return;
        }
      } else if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
      }
    }
    rich->setPlainText(Q(StripRtf(rtf)));
  }

  // Keeps the plain text: "{\rtf1{\fonttbl{\f0 Arial;}}\f0 Hi\par there}" gives "Hi\nthere".
  // Groups that start with {\* and the groups holding fonttbl, colortbl, stylesheet or info are
  // skipped until their closing brace. Raw CR and LF are dropped, because RTF marks line breaks
  // with \par or \line.
  static std::string StripRtf(const std::string &rtf) {
    std::string out;
    int depth = 0, skipDepth = -1;
    for (size_t i = 0; i < rtf.size(); ++i) {
      char ch = rtf[i];
      if (ch == '{') {
        ++depth;
        if (skipDepth < 0 && i + 2 < rtf.size() && rtf[i + 1] == '\\' && rtf[i + 2] == '*')
          skipDepth = depth;
      } else if (ch == '}') {
        if (depth == skipDepth)
          skipDepth = -1;
        --depth;
      } else if (ch == '\\') {
        // A control word is letters, an optional signed number and one optional space that belongs
        // to the word. A backslash followed by something else is a control symbol: only \\, \{ and
        // \} give their character, while other symbol characters are dropped.
        size_t j = i + 1;
        std::string word;
        while (j < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[j])))
          word += rtf[j++];
        while (j < rtf.size() && (std::isdigit(static_cast<unsigned char>(rtf[j])) || rtf[j] == '-'))
          ++j;
        if (word.empty() && j < rtf.size()) {
          if (skipDepth < 0 && (rtf[j] == '\\' || rtf[j] == '{' || rtf[j] == '}'))
            out += rtf[j];
          ++j;
        } else if (j < rtf.size() && rtf[j] == ' ') {
          ++j;
        }
        if (skipDepth < 0 && (word == "par" || word == "line"))
          out += '\n';
        if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info")
          skipDepth = skipDepth < 0 ? depth : skipDepth;
        // Continues just after the control word or symbol; the loop's ++i then moves to j.
        i = j - 1;
      } else if (skipDepth < 0 && ch != '\r' && ch != '\n') {
        out += ch;
      }
    }
    return out;
  }

  // Needs a widget and a readable regular file. LoadedFile changes only on success. Kinds not
  // handled here return false.
  static bool LoadFileInto(Control &c, const std::string &path) {
    auto &st = *c.State_;
    QWidget *w = c.Widget_;
    QFileInfo info(Q(path));
    if (!w || !info.isFile() || !info.isReadable())
      return false;
    QFile file(info.absoluteFilePath());
    switch (c.Kind_) {
    case ControlKind::Memo: {
      if (!file.open(QIODevice::ReadOnly))
        return false;
      QByteArray data = file.readAll();
      std::string text(data.constData(), size_t(data.size()));
      // Text files of a setup are UTF-8 or the Windows code page.
      QString shown = QString::fromUtf8(data);
      if (shown.contains(QChar::ReplacementCharacter))
        shown = Q(Windows1252ToUtf8(text));
      As<QPlainTextEdit>(w)->setPlainText(shown);
      break;
    }
    case ControlKind::RichEdit: {
      if (!file.open(QIODevice::ReadOnly))
        return false;
      QByteArray data = file.readAll();
      std::string text(data.constData(), size_t(data.size()));
      if (text.rfind("{\\rtf", 0) == 0) {
        ShowRtf(c, text);
      } else {
        QString shown = QString::fromUtf8(data);
        if (shown.contains(QChar::ReplacementCharacter))
          shown = Q(Windows1252ToUtf8(text));
        As<QTextEdit>(w)->setPlainText(shown);
      }
      break;
    }
    case ControlKind::HtmlViewer:
      // setSource also sends sourceChanged, so a meta refresh in the page is reported.
      As<QTextBrowser>(w)->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
      break;
    case ControlKind::Image: {
      QImage image(info.absoluteFilePath());
      if (image.isNull())
        return false;
      SetPicture(c, image);
      break;
    }
    case ControlKind::Animate: {
      // A file whose first frame cannot be read is refused, not shown empty.
      if (QImageReader(info.absoluteFilePath()).read().isNull())
        return false;
      auto *movie = new QMovie(info.absoluteFilePath(), QByteArray(), w);
      if (!movie->isValid()) {
        delete movie;
        return false;
      }
      if (st.Movie) {
        st.Movie->stop();
        // The old movie is stopped, then deleted once control returns to the event loop rather
        // than during this call.
        st.Movie->deleteLater();
      }
      st.Movie = movie;
      As<QLabel>(w)->setMovie(movie);
      movie->start();
      break;
    }
    default:
      return false;
    }
    st.LoadedFile = S(info.absoluteFilePath());
    return true;
  }

  // Aligned children (alTop, alBottom, alLeft, alRight, alClient) fill the
  // client area of their parent in that order, as the form designer lays
  // them out; everything else keeps its position.
  static void Realign(Control &parent) {
    // Splits the free area in five passes: top, bottom, left, right, client. Within a pass
    // children go in definition order. A 300x200 area with an alTop child 30 high puts that child
    // at (0, 0, 300, 30), and an alClient child then gets (0, 30, 300, 170). Hidden children and
    // children of other alignments keep their place.
    QWidget *area = ContentOf(&parent);
    if (!area)
      return;
    QRect free = area->contentsRect();
    if (auto *box = As<QGroupBox>(area))
      free.adjust(2, box->fontMetrics().height(), -2, -2);
    for (const char *pass : {"alTop", "alBottom", "alLeft", "alRight", "alClient"}) {
      for (Control *child : parent.Children_) {
        QWidget *w = child->Widget_;
        if (!w || !EqualsIgnoreCase(child->State_->Align, pass) || !child->State_->Visible)
          continue;
        std::string_view a = pass;
        if (a == "alTop") {
          w->setGeometry(free.left(), free.top(), free.width(), w->height());
          free.setTop(free.top() + w->height());
        } else if (a == "alBottom") {
          w->setGeometry(free.left(), free.bottom() + 1 - w->height(), free.width(), w->height());
          free.setBottom(free.bottom() - w->height());
        } else if (a == "alLeft") {
          w->setGeometry(free.left(), free.top(), w->width(), free.height());
          free.setLeft(free.left() + w->width());
        } else if (a == "alRight") {
          w->setGeometry(free.right() + 1 - w->width(), free.top(), w->width(), free.height());
          free.setRight(free.right() - w->width());
        } else {
          w->setGeometry(free.left(), free.top(), std::max(free.width(), 0), std::max(free.height(), 0));
        }
      }
    }
  }

  // Focus moves between the children of a container in their TabOrder.
  void ChainTabOrder() {
    // For every container, children with TabOrder 0 or more are chained in that order. stable_sort
    // keeps definition order among equal values.
    for (auto &owned : F.Controls_) {
      std::vector<Control *> ordered;
      for (Control *child : owned->Children_)
        if (child->Widget_ && child->State_->TabOrder >= 0)
          ordered.push_back(child);
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](Control *a, Control *b) { return a->State_->TabOrder < b->State_->TabOrder; });
      // Qt can chain focus only between widgets of the same window, so pairs from different
      // windows are skipped.
      for (size_t i = 1; i < ordered.size(); ++i)
        if (ordered[i - 1]->Widget_->window() == ordered[i]->Widget_->window())
          QWidget::setTabOrder(ordered[i - 1]->Widget_, ordered[i]->Widget_);
    }
  }

  void InstallAlign() {
    // Installs a resize watcher only on containers with at least one aligned child that has a
    // widget. Each resize or show lays the children out again, and one layout runs at once.
    for (auto &owned : F.Controls_) {
      Control *c = owned.get();
      bool aligned = false;
      for (Control *child : c->Children_)
        aligned = aligned || (child->Widget_ && !EqualsIgnoreCase(child->State_->Align, "alNone") &&
                              !child->State_->Align.empty());
      QWidget *area = ContentOf(c);
      if (!aligned || !area || !c->Widget_)
        continue;
      auto *tap = new EventTap(area, [c](QObject *, QEvent *event) {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
          Realign(*c);
      });
      area->installEventFilter(tap);
      Realign(*c);
    }
  }
};

// Uses the same code that building used, so names and value forms match.
std::optional<std::string> Control::Get(std::string_view property) const {
  return Builder::GetProperty(*this, property);
}

bool Control::Set(std::string_view property, const std::string &value) {
  return Builder::SetProperty(*this, property, value);
}

// Returns false when the kind cannot show files or the file is unreadable.
bool Control::LoadFile(const std::string &path) {
  return Builder::LoadFileInto(*this, path);
}

std::unique_ptr<Form> Form::Build(Component tree, BuildOptions options) {
  std::unique_ptr<Form> form(new Form());
  // The tree is moved into the Form before Create, because every Control keeps a pointer to its
  // node in Tree_.
  form->Tree_ = std::move(tree);
  form->Options_ = std::move(options);
  Builder builder{*form};
  builder.Create(form->Tree_, nullptr, true);
  // Alignment runs after the whole tree is built and sized, and tab order after that.
  builder.InstallAlign();
  builder.ChainTabOrder();
  // Tag and Hint belong to every component, visual or not.
  for (auto &c : form->Controls_) {
    // Tag is clamped to int, and a missing or non-integer Tag gives 0.
    if (const Value *tag = c->Node_->Get("Tag"))
      c->Tag_ = ClampInt(tag->AsInteger().value_or(0));
    if (const Value *hint = c->Node_->Get("Hint"))
      c->Hint_ = hint->Text;
    // The tooltip is set here too, since ShowHint may have come before Hint in the definition.
    if (c->Widget_ && c->State_->ShowHint)
      c->Widget_->setToolTip(Q(c->Hint_));
  }
  return form;
}

// Reads the file with ReadFormFile and builds it like Build. Read errors come out as FormError.
std::unique_ptr<Form> Form::Load(const std::string &path, BuildOptions options) {
  return Build(ReadFormFile(path), std::move(options));
}

Form::~Form() {
  // Handlers are cleared first, so signals sent while widgets are torn down reach no caller code.
  // Emit does nothing without a handler.
  for (auto &c : Controls_)
    c->Handler_ = nullptr;
  // Deletes the window, and with it every widget, in the destructor body. That happens before any
  // member is destroyed, so the Controls that connected lambdas point to still exist.
  Window_.reset();
}

QWidget *Form::Window() const {
  return Window_.get();
}

// Finds the first control by creation order, which is the tree's preorder, ignoring case.
Control *Form::Find(std::string_view name) const {
  for (const auto &c : Controls_)
    if (EqualsIgnoreCase(c->Name_, name))
      return c.get();
  return nullptr;
}

// Gives every control the same handler, replacing any earlier one. Controls are not created after
// Build, so this covers them all.
void Form::OnChange(const Control::Handler &handler) {
  for (auto &c : Controls_)
    c->Handler_ = handler;
}

} // namespace vcl
