// Qt Widgets built from a form definition. Every component of the tree
// becomes a Control: a widget of the matching kind (none for non-visual
// components) with a link to its tree node and one property interface by
// name, so that a caller binds controls to its own data without knowing
// which Qt class shows them.
//
// Property texts follow the form definitions: booleans read "True" or
// "False" (setting also takes "TRUE", "-1", "1", "0" and the like), numbers
// are decimal, lists of lines (Items, Lines, the checked items of a check
// list, the checked node paths of a tree) are lines joined by CR LF. A tree's
// Items are its node texts, one per line, indented by a tab per level; its
// Path is the selected node's texts from the root joined by "\".
#pragma once

#include "Vcl/FormTree.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace vcl {

class Form;

enum class ControlKind {
  Form,
  Container, // a class this layer does not know, or a frame: shows its children
  NonVisual, // timers, menus, image lists, dialogs: no widget
  Label,
  StaticText,
  Panel,
  GroupBox,
  Bevel,
  ScrollBox,
  PageControl,
  TabSheet,
  Button,
  SpeedButton,
  CheckBox,
  RadioButton,
  RadioGroup,
  Edit,
  MaskEdit,
  Memo,
  RichEdit,
  ListBox,
  CheckListBox,
  ComboBox,
  TreeView,
  ProgressBar,
  TrackBar,
  Image,
  Shape,
  FileList,      // files of one folder
  DirectoryList, // the folder tree
  DriveCombo,
  ShellList, // files and folders of one folder, entered by double click
  ShellTree,
  ShellCombo, // the current folder and its parents
  HtmlViewer,
  Flash, // no movie player here: shows its caption
  Animate,
};

class Control {
public:
  // event: the property that changed ("Text", "Checked", "ItemIndex",
  // "Position", "Directory", "FileName", "Selected", "TabIndex") or what
  // happened ("Click", "MouseUp", "KeyUp", "Scroll", "HotSpotClick");
  // detail: "x,y" for MouseUp, the key code for KeyUp, the link for
  // HotSpotClick, the item index for Checked of a check list.
  using Handler = std::function<void(Control &, const std::string &event, const std::string &detail)>;

  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;
  ~Control();

  const Component &Node() const { return *Node_; }
  ControlKind Kind() const { return Kind_; }
  const std::string &ClassName() const { return Node_->ClassName; }
  const std::string &Name() const { return Name_; }
  // The widget that shows the control; nullptr for non-visual components.
  QWidget *Widget() const { return Widget_; }
  Control *Parent() const { return Parent_; }
  const std::vector<Control *> &Children() const { return Children_; }
  int Tag() const { return Tag_; }
  const std::string &Hint() const { return Hint_; }

  // The property's current value as text; nullopt when this control has no
  // such property.
  std::optional<std::string> Get(std::string_view property) const;
  // Sets a property from text; false when the control has no such property
  // or the text does not fit it (a number that is none, an unknown item).
  bool Set(std::string_view property, const std::string &value);

  // Shows a file: text in a memo, RTF (through unrtf) or text in a rich
  // edit, HTML in the HTML viewer, a picture in an image, an animation (GIF
  // or MNG) in an animation. False when the file cannot be read or the
  // control shows no files.
  bool LoadFile(const std::string &path);

  // One handler per control; an empty one removes it. Changes made through
  // Set call it too, as the controls themselves do.
  void OnChange(Handler handler) { Handler_ = std::move(handler); }

  void SetFocus();

private:
  friend class Form;
  friend struct Builder;
  Control() = default;
  void Emit(const std::string &event, const std::string &detail = {});

  struct State;
  const Component *Node_ = nullptr;
  ControlKind Kind_ = ControlKind::Container;
  std::string Name_;
  QWidget *Widget_ = nullptr;
  Control *Parent_ = nullptr;
  std::vector<Control *> Children_;
  int Tag_ = 0;
  std::string Hint_;
  Handler Handler_;
  std::unique_ptr<State> State_;
};

struct BuildOptions {
  // Called once for every class name and every "Class.Property" this layer
  // does not know (the properties of an unknown class are covered by its
  // name); the names also stay in Form::Unknown().
  std::function<void(const std::string &)> OnUnknown;
  // The RTF converter run for rich edits ("unrtf" on the PATH by default).
  std::string RtfConverter = "unrtf";
};

class Form {
public:
  // Builds the widgets of a tree (the form takes the tree). The top-level
  // widget is a window that is not yet shown.
  static std::unique_ptr<Form> Build(Component tree, BuildOptions options = {});
  // Reads a definition file and builds it; FormError when it cannot be read.
  static std::unique_ptr<Form> Load(const std::string &path, BuildOptions options = {});

  ~Form();
  Form(const Form &) = delete;
  Form &operator=(const Form &) = delete;

  const Component &Tree() const { return Tree_; }
  Control &Root() { return *Controls_.front(); }
  QWidget *Window() const;
  // Every control in tree order, the form first.
  const std::vector<std::unique_ptr<Control>> &Controls() const { return Controls_; }
  // By name, ignoring case; nullptr when there is none.
  Control *Find(std::string_view name) const;
  // Unknown class names and "Class.Property" names, each once, in the order met.
  const std::vector<std::string> &Unknown() const { return Unknown_; }
  // Sets the handler of every control.
  void OnChange(const Control::Handler &handler);

private:
  friend struct Builder;
  Form() = default;
  Component Tree_;
  BuildOptions Options_;
  std::vector<std::unique_ptr<Control>> Controls_;
  std::vector<std::string> Unknown_;
  std::set<std::string> UnknownSeen_;
  std::unique_ptr<QWidget> Window_;
};

} // namespace vcl
