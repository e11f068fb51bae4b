// The wizard dialog runtime: the dialog pages a setup author designed as
// form definitions (".dfm" in the support folder) are loaded once, prepared
// before each display (every bound control filled from its script variable,
// texts translated and expanded, handlers attached), shown modally or
// modeless, and every change the user makes goes straight back into the
// variables, followed by the dialog's property rules (".vlmf").
//
// Binding conventions of the dialog author: a control's Hint names the script
// variable it is bound to (bare or between "$" signs); its Tag gives its role
// (buttons: 1 NEXT, 2 BACK, 3 cancel with a question, 4 browse for the target
// folder, 5 a result of its own named by the button, 6 browse into the
// variable named by the button; edits 1..4 default to the start menu, target
// folder, user and company; memos 1 readme, 2 licence; progress bars 1 the
// operation's progress; static texts 1 progress text, 2..6 component texts;
// check lists and trees 1 the component table; 100 re-read after every change).
//
// Entry points, backend-neutral (a desktop backend shows the forms in real
// windows, the scripted backend drives the same forms without a screen):
//   Initialise(support folder)        once, before the first load
//   LoadDialog(id, definition path)   once per dialog statement; throws TDialogError
//   PrepareDialog(id)                 before every display
//   CloseDialog(id)                   detaches a modeless dialog shown before
//   ShowDialog(id, modal, hook)       modal: waits for the result; modeless: the window
//   HideDialog(id)                    hides the current and the named dialog
//   CurrentDialog()                   the dialog shown now, or nullptr
//   UpdateProgress(...)               the progress display of the current dialog
//   ReleaseDialogs()                  frees every dialog
// Ids are the statement index of the dialog statement as decimal text. Paths
// given to the runtime are Windows paths; the host maps them to files. All
// calls belong to the thread that owns the Qt application.
#pragma once

#include "SetuphostUi/DialogHost.h"
#include "SetuphostUi/Taskbar.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class QTimer;
class QObject;

namespace vcl {
class Form;
class Control;
} // namespace vcl

namespace setuphost::ui {

class TDialogError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Result of a dialog: -1 while it is open modally.
enum : int { DialogOpen = -1, ResultCancel = 2, ResultNext = 6, ResultBack = 7, ResultCustom = 8 };

// One line of a rules file:
//   "IF  Source.Property = Value)  THEN  Target.Property := Value;"
// (the first four characters are skipped; " <> " in place of " = " compares
// for difference; either value may be written Component.Property).
struct TDialogRule {
  std::string SourceComponent, SourceProperty;
  bool NotEqual = false;
  std::string Compared;
  std::string TargetComponent, TargetProperty;
  std::string Assigned;
};
// Nothing when the line does not hold a rule.
std::optional<TDialogRule> ParseDialogRule(const std::string &line);

// The items of the component tree's popup menu.
enum class EComponentMenuItem {
  InstallComponentOnly,                // select it and its ancestors
  InstallComponentWithSubComponents,   // and every unlocked descendant
  EntireFeatureWillBeUnavailable,      // deselect it and every unlocked descendant
  DoNotInstallComponentOnly,           // hidden
  DoNotInstallComponentOrSubComponents // hidden, as EntireFeatureWillBeUnavailable
};

// A dialog page form and what the runtime keeps of it.
class TPoolTemplate {
public:
  TPoolTemplate();
  ~TPoolTemplate();
  TPoolTemplate(const TPoolTemplate &) = delete;
  TPoolTemplate &operator=(const TPoolTemplate &) = delete;

  std::string Id;
  std::string DefinitionName;           // file name of the definition; keys texts and translations
  std::string DefinitionPath;           // Windows path
  std::vector<std::string> Rules;       // the rules file's lines
  std::vector<TDialogRule> ParsedRules; // the lines that hold a rule, in file order
  int Result = 0;
  std::string CustomText;
  bool MayClose = false;
  std::string SelectedComponent;
  vcl::Control *WatchedMemo = nullptr, *WatchedRichEdit = nullptr;
  std::unique_ptr<QTimer> ProgressTimer; // 1,000 ms, while the long-operation mark is set
  std::unique_ptr<QTimer> RefreshTimer;  // the HTML viewer's meta refresh
  std::unique_ptr<vcl::Form> Form;
  intptr_t Window = 0;
  // ExpandPath(TARGETDIR) when the dialog was shown last.
  std::string TargetAtShow;
  // Controls whose handlers preparation attached.
  std::set<vcl::Control *> Wired;
  bool Attached = false;
  int MarqueeCalls = 0;
  std::unique_ptr<QObject> CloseGuard;

  vcl::Control *Find(const std::string &name) const;
};

// What a backend lends the runtime for the interactions a dialog starts.
struct TDialogCallbacks {
  // The cancel question (Yes/No, No as default); true for Yes.
  std::function<bool(const std::string &caption, const std::string &text)> ConfirmCancel;
  // A folder chosen by the user (Windows path), or nothing.
  std::function<std::optional<std::string>(const std::string &prompt)> BrowseForFolder;
  // The component tree's popup menu for the node at path; nothing when
  // dismissed. Without it a desktop menu is shown.
  std::function<std::optional<EComponentMenuItem>(const std::string &path)> ComponentMenu;
  // An HTML hot spot that leaves the viewer (a program, a sound, a mail or web link).
  std::function<void(const std::string &link)> OpenLink;
};

struct TShowResult {
  int Code = 0;        // modal: 2, 6, 7 or 8
  std::string Text;    // the custom text of result 8
  intptr_t Window = 0; // modeless: the dialog's window
};

class TDialogRuntime {
public:
  explicit TDialogRuntime(IDialogHost &host, ITaskbar *taskbar = nullptr);
  ~TDialogRuntime();
  TDialogRuntime(const TDialogRuntime &) = delete;
  TDialogRuntime &operator=(const TDialogRuntime &) = delete;

  void SetHost(IDialogHost &host) { Host_ = &host; }
  void SetCallbacks(TDialogCallbacks callbacks) { Callbacks_ = std::move(callbacks); }
  void SetTaskbar(ITaskbar *taskbar);

  void Initialise(const std::string &supportFolder);
  intptr_t LoadDialog(const std::string &id, const std::string &definitionPath);
  void PrepareDialog(const std::string &id);
  void CloseDialog(const std::string &id);
  // hook runs once the dialog is shown, before a modal dialog waits (the
  // scripted backend acts on the controls there).
  TShowResult ShowDialog(const std::string &id, bool modal,
                         const std::function<void(TPoolTemplate &)> &hook = {});
  void HideDialog(const std::string &id);
  void ReleaseDialogs();

  TPoolTemplate *Find(const std::string &id) const;
  TPoolTemplate *CurrentDialog() const;
  const std::string &CurrentId() const { return CurrentId_; }
  size_t Count() const { return Dialogs_.size(); }

  // Progress of the current dialog; answers IsTrue(QRIX_IsCancelled). Text
  // "$QRIX$" takes text and values from the workers' progress variables.
  bool UpdateProgress(const std::string &text, bool propagate, int64_t minimum, int64_t maximum,
                      int64_t position);
  // Around every engine message box: PROGRESSMODE becomes "ERROR" or "PAUSE"
  // on enter and comes back on leave; the taskbar follows it.
  void TaskbarStateBracket(bool enter, bool error);
  // What the progress timer does each second.
  void ProgressTick();

  // The tray: while the icon is visible a minimised dialog goes to the tray
  // and dialogs shown meanwhile are held back until the icon is clicked.
  void SetTrayVisible(bool visible) { TrayVisible_ = visible; }
  bool TrayVisible() const { return TrayVisible_; }
  void MinimiseDialog();
  void TrayClick();
  bool MinimisedToTray() const { return MinimisedToTray_; }
  const std::string &HeldBack() const { return HeldBack_; }

  // The actions behind the controls, also used to drive a dialog by script.
  void ButtonAction(TPoolTemplate &form, vcl::Control &control);
  // Applies a popup-menu item to the node at path of a component tree;
  // false when the node's component is locked or unknown.
  bool ApplyComponentMenu(TPoolTemplate &form, vcl::Control &tree, const std::string &path,
                          EComponentMenuItem item);
  void EvaluateRules(TPoolTemplate &form);
  // What every control of a prepared dialog reports to (the form layer's
  // change events: "Text", "Checked", "Click", "Scroll", "KeyUp", ...).
  void HandleEvent(TPoolTemplate &form, vcl::Control &c, const std::string &event, const std::string &detail);

  // The remembered text of a control ("Definition.Control"), if stored.
  std::optional<std::string> Remembered(const std::string &key) const;

  // Last dialog position and size.
  struct TPlace {
    int Left = 0, Top = 0, Width = 0, Height = 0;
  };
  const TPlace &LastPlace() const { return Last_; }

private:
  struct Impl;
  friend struct Impl;

  IDialogHost *Host_;
  ITaskbar *Taskbar_;
  TNoTaskbar NoTaskbar_;
  TDialogCallbacks Callbacks_;
  std::vector<std::pair<std::string, std::unique_ptr<TPoolTemplate>>> Dialogs_;
  std::unordered_map<std::string, std::string> RememberedTexts_;
  std::string SupportFolder_;
  std::string CurrentId_;
  std::string ShownId_;
  TPlace Last_;
  bool FirstDisplay_ = true;
  bool SuppressEvents_ = false;
  bool TrayVisible_ = false;
  bool MinimisedToTray_ = false;
  std::string HeldBack_;
  std::optional<std::string> SavedProgressMode_;
  intptr_t NextWindow_ = 0x1000;
};

} // namespace setuphost::ui
