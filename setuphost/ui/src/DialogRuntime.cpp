// Loading, preparing and showing the dialog pages, and the handlers that
// write the user's changes back into the script variables.
#include "SetuphostUi/Dialogs.h"

#include "DialogText.h"
#include "Vcl/FormReader.h"
#include "Vcl/Forms.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace setuphost::ui {

using namespace dlg;
using vcl::Control;
using vcl::ControlKind;

namespace {

constexpr const char *kSuffix = " - Velmora Wizard";
// Setting a watched memo's MaxLength to this value marks its text as read. Rules can test that
// property like any other.
constexpr long long kMaxLength = 2147483647;

// Refuses a close request the runtime has not allowed, and sends a minimised
// dialog to the tray while the tray icon is visible.
class TCloseGuard : public QObject {
public:
  // Holds references only. TPoolTemplate's destructor resets the guard before the form, so the
  // guard never sees a destroyed form.
  TCloseGuard(TDialogRuntime &runtime, TPoolTemplate &form) : Runtime_(runtime), Form_(form) {}

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    // A close is refused and the window restored unless the runtime set MayClose. HideDialog,
    // LoadDialog, TrayClick and ReleaseDialogs set it before hiding or dropping a window.
    if (event->type() == QEvent::Close && !Form_.MayClose) {
      event->ignore();
      if (auto *w = qobject_cast<QWidget *>(watched)) {
        w->showNormal();
        w->raise();
      }
      return true;
    }
    if (event->type() == QEvent::WindowStateChange) {
      auto *w = qobject_cast<QWidget *>(watched);
      // Hidden once the minimising is over, or the window would show again.
      if (w && (w->windowState() & Qt::WindowMinimized) && Runtime_.TrayVisible())
        QTimer::singleShot(0, this, [this] { Runtime_.MinimiseDialog(); });
    }
    // Other events, and state changes after the minimise is queued, go on to normal handling.
    return false;
  }

private:
  TDialogRuntime &Runtime_;
  TPoolTemplate &Form_;
};

// Controls that work as buttons. HandleEvent sends them to ButtonAction, which acts on their tag:
// Shape on MouseUp, the others on Click.
bool IsButtonLike(const Control &c) {
  switch (c.Kind()) {
  case ControlKind::Label:
  case ControlKind::Button:
  case ControlKind::SpeedButton:
  case ControlKind::Image:
  case ControlKind::Shape:
    return true;
  default:
    return false;
  }
}

// A property the control cannot give reads as an empty string.
std::string Get(const Control &c, const char *property) {
  return c.Get(property).value_or(std::string());
}

} // namespace

// The runtime's work on one form; a friend of the runtime.
struct TDialogRuntime::Impl {
  // Impl is built per call on the stack and keeps no state of its own. All changes go to the
  // runtime R, the form F or the host H.
  TDialogRuntime &R;
  TPoolTemplate &F;
  IDialogHost &H;

  Impl(TDialogRuntime &r, TPoolTemplate &f) : R(r), F(f), H(*r.Host_) {}

  // Empty paths and paths the host cannot map count as missing. The error_code overloads make
  // filesystem errors read as false instead of throwing.
  bool Exists(const std::string &windowsPath) {
    if (windowsPath.empty())
      return false;
    std::string host = H.HostPath(windowsPath);
    std::error_code ec;
    return !host.empty() && std::filesystem::exists(host, ec);
  }
  bool IsFolder(const std::string &windowsPath) {
    std::string host = H.HostPath(windowsPath);
    std::error_code ec;
    return !host.empty() && std::filesystem::is_directory(host, ec);
  }
  bool IsFile(const std::string &windowsPath) {
    std::string host = H.HostPath(windowsPath);
    std::error_code ec;
    return !host.empty() && std::filesystem::is_regular_file(host, ec);
  }

  // The language picks localised support files, such as readme.<language>.txt before readme.txt.
  std::string Language() { return H.Variable("LANGUAGE").value_or(""); }

  // The text remembered for a control: stored at the first preparation, the
  // translation when there is one, else the design-time text.
  std::string Remember(const std::string &controlName, const std::string &designText) {
    // The key is the definition name, a dot and the control name, upper-cased. The first call
    // stores the text, so later captions or translations never replace it, and UpdateProgress can
    // later re-expand the same text by this key.
    std::string key = F.DefinitionName + "." + controlName;
    auto it = R.RememberedTexts_.find(Upper(key));
    if (it != R.RememberedTexts_.end())
      return it->second;
    std::string text = H.DialogTranslation(F.DefinitionName, controlName).value_or(designText);
    R.RememberedTexts_.emplace(Upper(key), text);
    return text;
  }

  // The form itself is keyed by its definition name, so its caption is remembered under
  // "<definition>.<definition>".
  std::string KeyOf(const Control &c) { return c.Kind() == ControlKind::Form ? F.DefinitionName : c.Name(); }

  // The folder the file controls start in: TARGETDIR, or its nearest existing ancestor.
  std::string StartFolder() {
    // For example, if TARGETDIR expands to C:\Apps\Tool\New and only C:\Apps exists, the walk
    // returns C:\Apps. It stops when ParentFolder returns its own input, even if that root is
    // missing.
    std::string t = CollapseBackslashes(H.ExpandPath(H.Variable("TARGETDIR").value_or("")), true);
    while (!t.empty() && !Exists(t)) {
      std::string parent = ParentFolder(t);
      if (parent == t)
        break;
      t = parent;
    }
    return t;
  }

  // Only controls whose hint names a variable write anything. Other controls change no variable.
  void Write(const Control &c, const std::string &value, const char *context) {
    std::string name = BoundName(c.Hint());
    if (!name.empty())
      H.WriteVariable(name, value, context);
  }

  // Gives nullopt both for an unbound control and for a bound variable that is not set.
  std::optional<std::string> Bound(const Control &c) {
    std::string name = BoundName(c.Hint());
    if (name.empty())
      return std::nullopt;
    return H.Variable(name);
  }

  // --- preparation --------------------------------------------------------

  void Prepare() {
    // The start folder is worked out before any control is prepared. Events stay off during
    // preparation, text refresh and rules, so the Set calls write nothing back into variables.
    const std::string start = StartFolder();
    R.SuppressEvents_ = true;
    // The watched memos and the wired set are rebuilt on every preparation. HandleEvent ignores
    // controls that are not wired.
    F.WatchedMemo = F.WatchedRichEdit = nullptr;
    F.Wired.clear();
    std::vector<Control *> list;
    for (const auto &owned : F.Form->Controls())
      if (owned->Kind() != ControlKind::Form && !SameText(owned->Name(), "cmpFormDesigner"))
        list.push_back(owned.get());
    // The form root is prepared last, after its controls.
    list.push_back(&F.Form->Root());
    for (Control *c : list)
      PrepareControl(*c, start);
    RefreshComponentTexts();
    R.EvaluateRules(F);
    R.SuppressEvents_ = false;
    // The change handler is attached once. CloseDialog removes it and clears Attached, so the next
    // Prepare attaches it again.
    if (!F.Attached) {
      TDialogRuntime *runtime = &R;
      TPoolTemplate *form = &F;
      // The lambda keeps raw pointers, which stay valid while the form is held in Dialogs_.
      // CloseDialog detaches it with an empty handler.
      F.Form->OnChange([runtime, form](Control &c, const std::string &event, const std::string &detail) {
        runtime->HandleEvent(*form, c, event, detail);
      });
      F.Attached = true;
    }
    // These calls run with events on. The component tree and check lists push their initial state
    // into variables and the component selection, as a user action would.
    for (const auto &owned : F.Form->Controls()) {
      Control &c = *owned;
      if (c.Kind() == ControlKind::TreeView && c.Tag() == 1)
        TreeChange(c);
      if (c.Kind() == ControlKind::CheckListBox && (c.Tag() == 1 || !BoundName(c.Hint()).empty())) {
        CheckListClick(c);
        CheckListClickCheck(c);
      }
    }
  }

  // The Directory is only set when the folder maps to a host path.
  void ShowFolder(Control &c, const std::string &windowsFolder) {
    std::string host = H.HostPath(windowsFolder);
    if (!host.empty())
      c.Set("Directory", host);
  }

  void PrepareControl(Control &c, const std::string &start) {
    const ControlKind kind = c.Kind();
    auto bound = Bound(c);
    switch (kind) {
    case ControlKind::Form: {
      // When the logo variable is true, a caption ending in the suffix loses it. Otherwise the
      // suffix is added unless it is already there, so repeated preparations never add it twice.
      std::string text = H.Expand(Remember(KeyOf(c), Get(c, "Caption")));
      if (IsTrueText(H.Variable("QRIXLOGO").value_or(""))) {
        if (EndsWithText(text, kSuffix))
          text.resize(text.size() - std::string(kSuffix).size());
      } else if (!EndsWithText(text, kSuffix)) {
        text += kSuffix;
      }
      c.Set("Caption", text);
      break;
    }
    case ControlKind::FileList:
    case ControlKind::ShellList:
    case ControlKind::DirectoryList:
    case ControlKind::ShellTree:
    case ControlKind::DriveCombo:
    case ControlKind::ShellCombo: {
      // The bound variable positions the control first. Tag 1 controls are then moved to the start
      // folder, which wins over the variable.
      F.Wired.insert(&c);
      if (bound) {
        std::string value = *bound;
        if (kind == ControlKind::DriveCombo) {
          // Only the first character is used as the drive, and only if "<letter>:\" exists.
          if (!value.empty() && Exists(value.substr(0, 1) + ":\\"))
            c.Set("Drive", value.substr(0, 1));
        } else {
          // File lists given a file path show the folder that holds it.
          if ((kind == ControlKind::FileList || kind == ControlKind::ShellList) && !IsFolder(value))
            value = ParentFolder(value);
          if (IsFolder(value))
            ShowFolder(c, value);
        }
      }
      if (c.Tag() == 1) {
        std::string folder = start;
        // Directory lists and shell trees fall back to the parent of a start folder that does not
        // exist.
        if ((kind == ControlKind::DirectoryList || kind == ControlKind::ShellTree) && !Exists(folder))
          folder = ParentFolder(folder);
        if (kind == ControlKind::DriveCombo) {
          if (!folder.empty())
            c.Set("Drive", folder.substr(0, 1));
        } else if (IsFolder(folder)) {
          ShowFolder(c, folder);
        }
      }
      break;
    }
    case ControlKind::Label:
    case ControlKind::Panel:
    case ControlKind::GroupBox:
    case ControlKind::StaticText:
    case ControlKind::TabSheet:
    case ControlKind::Button:
    case ControlKind::SpeedButton:
      // Captions come from the remembered, expanded text. For tag 1 static text this is then
      // replaced by PROGRESSTEXT.
      c.Set("Caption", H.Expand(Remember(KeyOf(c), Get(c, "Caption"))));
      if (IsButtonLike(c))
        F.Wired.insert(&c);
      if (kind == ControlKind::StaticText && c.Tag() == 1)
        c.Set("Caption", H.Variable("PROGRESSTEXT").value_or(""));
      break;
    case ControlKind::ProgressBar:
      if (c.Tag() == 1) {
        // An unset or empty PROGRESS leaves the design position. Otherwise "250" gives 100, "-5"
        // gives 0, and a non-number also gives 100.
        if (auto progress = H.Variable("PROGRESS"); progress && !progress->empty()) {
          auto v = ParseInteger(*progress);
          long long p = !v ? 100 : std::clamp<long long>(*v, 0, 100);
          c.Set("Position", std::to_string(p));
        }
      }
      break;
    case ControlKind::TrackBar:
      F.Wired.insert(&c);
      // A bound value that is not an integer leaves the design position in place.
      if (bound)
        if (auto v = ParseInteger(*bound))
          c.Set("Position", std::to_string(*v));
      break;
    case ControlKind::Image:
    case ControlKind::Shape:
      F.Wired.insert(&c);
      break;
    case ControlKind::Memo:
    case ControlKind::RichEdit:
      PrepareMemo(c, bound);
      break;
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
      F.Wired.insert(&c);
      c.Set("Caption", H.Expand(Remember(KeyOf(c), Get(c, "Caption"))));
      if (bound)
        c.Set("Checked", Truth(IsTrueText(*bound)));
      break;
    case ControlKind::ListBox:
    case ControlKind::CheckListBox:
    case ControlKind::ComboBox:
      PrepareList(c, bound);
      break;
    case ControlKind::TreeView:
      PrepareTree(c);
      break;
    case ControlKind::HtmlViewer:
      F.Wired.insert(&c);
      if (c.Tag() == 1) {
        // The localised index page is tried before index.htm. When neither exists or loading
        // fails, a hint text is shown instead.
        std::string found = FirstExisting({"index." + Language() + ".htm", "index.htm"});
        if (found.empty() || !c.LoadFile(H.HostPath(found)))
          c.Set("Text", "Add an index.htm file to your project to display it here, along with any other "
                        "additional support/linked files.");
      }
      break;
    case ControlKind::Flash:
      // Only the hint caption is handled here. No movie is loaded.
      if (c.Tag() == 1 && FirstExisting({"movie." + Language() + ".swf", "movie.swf"}).empty())
        c.Set("Caption", "Add a movie.swf file to your project to display it here.");
      break;
    case ControlKind::Animate:
      c.Set("Active", "True");
      break;
    case ControlKind::Edit:
    case ControlKind::MaskEdit: {
      F.Wired.insert(&c);
      // The text is set in order: the remembered design text, then the bound value, then, while
      // still empty, a default picked by tags 1 to 4. For example, tag 2 takes defaults[1], the
      // expanded $TARGETDIR$. Backslashes are collapsed only for plain edits.
      c.Set("Text", H.Expand(Remember(KeyOf(c), Get(c, "Text"))));
      if (bound)
        c.Set("Text", CollapseBackslashes(*bound));
      if (Get(c, "Text").empty() && c.Tag() >= 1 && c.Tag() <= 4) {
        static const char *const defaults[] = {"$STARTMENU$", "$TARGETDIR$", "$USERNAME$", "$USERCOMPANY$"};
        std::string text = H.Expand(defaults[c.Tag() - 1]);
        if (kind == ControlKind::Edit)
          text = CollapseBackslashes(text);
        c.Set("Text", text);
      }
      break;
    }
    default:
      break;
    }
  }

  // The first of the support files that exists, as a Windows path.
  std::string FirstExisting(std::initializer_list<std::string> names) {
    // SupportFolder_ ends in a backslash after Initialise, so names append directly. The first
    // existing file in list order wins, and an empty string means none was found.
    for (const std::string &name : names)
      if (IsFile(R.SupportFolder_ + name))
        return R.SupportFolder_ + name;
    return {};
  }

  void PrepareMemo(Control &c, const std::optional<std::string> &bound) {
    // A bound memo is editable, wired and shows the variable. An unbound one is read-only, shows
    // its expanded design text, and may become the watched memo.
    const bool isBound = !BoundName(c.Hint()).empty();
    std::string design = Remember(KeyOf(c), Get(c, "Text"));
    if (isBound) {
      F.Wired.insert(&c);
      if (bound)
        c.Set("Text", NewlineToCrLf(CollapseBackslashes(*bound)));
    } else {
      c.Set("ReadOnly", "True");
      c.Set("Text", NewlineToCrLf(H.Expand(design)));
    }
    if (c.Tag() == 1 || c.Tag() == 2) {
      // MaxLength is raised to at least 0x100000 before a support file is loaded into the memo.
      // Larger values are kept.
      if (ParseInteger(Get(c, "MaxLength")).value_or(0) < 0x100000)
        c.Set("MaxLength", std::to_string(0x100000));
      // Tag 1 looks for readme files and tag 2 for license files. A rich edit tries .rtf before
      // .txt, each localised before plain.
      const std::string base = c.Tag() == 1 ? "readme" : "license";
      const std::string lang = Language();
      std::string found;
      if (c.Kind() == ControlKind::RichEdit)
        found = FirstExisting(
            {base + "." + lang + ".rtf", base + ".rtf", base + "." + lang + ".txt", base + ".txt"});
      else
        found = FirstExisting({base + "." + lang + ".txt", base + ".txt"});
      if (found.empty() || !c.LoadFile(H.HostPath(found))) {
        std::string text = c.Kind() == ControlKind::RichEdit
                               ? "Add a " + base + "." + lang + ".rtf or " + base + ".rtf, or " + base + "." +
                                     lang + ".txt or " + base +
                                     ".txt file to your project as a support "
                                     "file/creative to display it here."
                               : "Add a " + base + "." + lang + ".txt or " + base +
                                     ".txt file to your project as a support file/creative to display it "
                                     "here.";
        c.Set("Text", text);
      }
    }
    if (!isBound) {
      // Only the first unbound memo and the first unbound rich edit of a form are watched.
      // ShowDialog and HandleEvent use them to mark the text as read.
      if (c.Kind() == ControlKind::Memo && !F.WatchedMemo)
        F.WatchedMemo = &c;
      if (c.Kind() == ControlKind::RichEdit && !F.WatchedRichEdit)
        F.WatchedRichEdit = &c;
    }
  }

  void PrepareList(Control &c, const std::optional<std::string> &bound) {
    F.Wired.insert(&c);
    const ControlKind kind = c.Kind();
    // The component check list shows only top-level components, that is names without a backslash,
    // that are shown and not deleted. Selected components are checked.
    if (kind == ControlKind::CheckListBox && c.Tag() == 1) {
      std::vector<std::string> items, checked;
      for (const TDialogComponent &comp : H.Components())
        if (comp.Shown && !comp.Deleted && comp.Name.find('\\') == std::string::npos) {
          items.push_back(comp.Name);
          if (comp.Selected)
            checked.push_back(comp.Name);
        }
      c.Set("Items", JoinCrLf(items));
      c.Set("Checked", JoinCrLf(checked));
      return;
    }
    // Other lists use their remembered items, expanded and split into lines, with blank lines
    // dropped.
    std::string remembered = Remember(KeyOf(c), Get(c, "Items"));
    std::vector<std::string> items;
    for (const std::string &line : SplitLines(NewlineToCrLf(H.Expand(remembered))))
      if (!line.empty())
        items.push_back(line);
    c.Set("Items", JoinCrLf(items));
    if (!bound)
      return;
    // The bound value selects an entry: a ListBox gets it as Text, a CheckListBox as its checked
    // lines, a drop-down list the index of the last item that matches ignoring case, and other
    // combos get it as text.
    if (kind == ControlKind::ListBox) {
      c.Set("Text", *bound);
    } else if (kind == ControlKind::CheckListBox) {
      c.Set("Checked", JoinCrLf(SplitLines(NewlineToCrLf(*bound))));
    } else if (SameText(Get(c, "Style"), "csDropDownList")) {
      for (size_t i = 0; i < items.size(); ++i)
        if (SameText(items[i], *bound))
          c.Set("ItemIndex", std::to_string(i));
    } else {
      c.Set("Text", *bound);
    }
  }

  // The component table as tree lines (a tab per level), nodes matched
  // ignoring case, each level created when first needed.
  struct TNode {
    std::string Text;
    std::vector<TNode> Children;
  };
  // Lists the nodes depth first, parent before children, with one tab per level. For example, A
  // with child B gives "A" and "\tB".
  static void Lines(const std::vector<TNode> &nodes, int depth, std::vector<std::string> &out) {
    for (const TNode &n : nodes) {
      out.push_back(std::string(size_t(depth), '\t') + n.Text);
      Lines(n.Children, depth + 1, out);
    }
  }

  // For example, components "Main" and "main\Docs" share one root node "Main" with child "Docs".
  // The checked path uses the node texts as first stored, "Main\Docs". The tree then selects the
  // first root.
  void FillComponentTree(Control &c) {
    std::vector<TNode> roots;
    std::vector<std::string> checked;
    for (const TDialogComponent &comp : H.Components()) {
      if (!comp.Shown || comp.Deleted)
        continue;
      std::vector<TNode> *level = &roots;
      std::string path;
      size_t start = 0;
      // A name ending in a backslash adds an empty last node, and an empty name gives one empty
      // root node.
      while (start <= comp.Name.size()) {
        size_t slash = comp.Name.find('\\', start);
        std::string part =
            comp.Name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        auto it = std::find_if(level->begin(), level->end(),
                               [&](const TNode &n) { return SameText(n.Text, part); });
        if (it == level->end()) {
          level->push_back({part, {}});
          it = level->end() - 1;
        }
        path += (path.empty() ? "" : "\\") + it->Text;
        level = &it->Children;
        if (slash == std::string::npos)
          break;
        start = slash + 1;
      }
      if (comp.Selected)
        checked.push_back(path);
    }
    std::vector<std::string> lines;
    Lines(roots, 0, lines);
    c.Set("Items", JoinCrLf(lines));
    c.Set("Checked", JoinCrLf(checked));
    if (!roots.empty())
      c.Set("Path", roots.front().Text);
  }

  // Trees are read-only. Tag 1 shows the component table. Other trees keep their leading tabs and
  // expand only the text after them.
  void PrepareTree(Control &c) {
    F.Wired.insert(&c);
    c.Set("ReadOnly", "True");
    if (c.Tag() == 1) {
      FillComponentTree(c);
      return;
    }
    std::string remembered = Remember(KeyOf(c), Get(c, "Items"));
    std::vector<std::string> lines;
    for (const std::string &line : SplitLines(remembered)) {
      // A line made only of tabs has nothing to expand and is kept as it is.
      size_t depth = line.find_first_not_of('\t');
      if (depth == std::string::npos)
        depth = line.size();
      lines.push_back(line.substr(0, depth) + H.Expand(line.substr(depth)));
    }
    c.Set("Items", JoinCrLf(lines));
  }

  // --- refreshes ----------------------------------------------------------

  std::optional<TDialogComponent> Selected() {
    // Gives a copy of the first component whose name matches SelectedComponent ignoring case, or
    // nullopt when none does.
    for (TDialogComponent &comp : H.Components())
      if (SameText(comp.Name, F.SelectedComponent))
        return comp;
    return std::nullopt;
  }

  void RefreshComponentTexts() {
    for (const auto &owned : F.Form->Controls()) {
      Control &c = *owned;
      // Static texts tagged 2 to 6 show, in order: the selected component's description, its size,
      // the total selected size, the free space at TARGETDIR, and the free space minus the
      // selected total.
      if (c.Kind() != ControlKind::StaticText || c.Tag() < 2 || c.Tag() > 6)
        continue;
      std::string text;
      try {
        switch (c.Tag()) {
        case 2:
          if (auto comp = Selected())
            text = NewlineToCrLf(comp->Description);
          break;
        case 3:
          if (auto comp = Selected())
            text = H.FormatSize(comp->Size);
          break;
        case 4:
          text = H.FormatSize(H.SelectedTotal());
          break;
        case 5:
        case 6: {
          auto free = H.FreeSpace(H.ExpandPath(H.Variable("TARGETDIR").value_or("")));
          if (free)
            text = H.FormatSize(c.Tag() == 5 ? *free : *free - H.SelectedTotal());
          break;
        }
        }
      } catch (const std::exception &) {
        // Any host exception blanks that one caption and the loop goes on to the next control.
        text.clear();
      }
      c.Set("Caption", text);
    }
  }

  // Controls tagged 100 that are bound to a variable are reloaded from its expanded value. Events
  // stay off, so nothing is written back, and an exception skips only that control.
  void RefreshTag100() {
    bool saved = R.SuppressEvents_;
    R.SuppressEvents_ = true;
    for (const auto &owned : F.Form->Controls()) {
      Control &c = *owned;
      if (c.Tag() != 100 || BoundName(c.Hint()).empty())
        continue;
      try {
        auto raw = Bound(c);
        if (!raw)
          continue;
        std::string v = H.ExpandPath(*raw);
        switch (c.Kind()) {
        case ControlKind::Edit:
        case ControlKind::MaskEdit:
          c.Set("Text", v);
          break;
        case ControlKind::FileList:
          if (IsFile(v))
            c.Set("FileName", H.HostPath(v));
          else if (IsFolder(v))
            ShowFolder(c, v);
          break;
        case ControlKind::DriveCombo:
          if (!v.empty() && Exists(v.substr(0, 1) + ":\\"))
            c.Set("Drive", v.substr(0, 1));
          break;
        case ControlKind::DirectoryList:
        case ControlKind::ShellTree:
        case ControlKind::ShellList:
        case ControlKind::ShellCombo:
          if (IsFolder(v))
            ShowFolder(c, v);
          break;
        default:
          break;
        }
      } catch (const std::exception &) {
      }
    }
    R.SuppressEvents_ = saved;
  }

  // --- the target folder --------------------------------------------------

  void SetTargetFolder(const std::string &chosen) {
    // The folder chosen at show time decides the result. When it is empty, the chosen folder is
    // used. When it starts with the chosen folder, it is kept. Otherwise, the part below its
    // deepest existing ancestor is moved onto the choice: with C:\Apps\Tool shown, only C:\Apps
    // existing, and D:\Soft chosen, the result is D:\Soft\Tool.
    const std::string t = F.TargetAtShow;
    std::string value;
    if (t.empty()) {
      value = chosen;
    } else if (StartsWithText(t, chosen)) {
      value = t;
    } else {
      std::string existing = t;
      while (!existing.empty() && !Exists(existing)) {
        std::string parent = ParentFolder(existing);
        if (parent == existing)
          break;
        existing = parent;
      }
      std::string below = Exists(existing) ? t.substr(std::min(existing.size(), t.size())) : std::string();
      while (!below.empty() && below.front() == '\\')
        below.erase(0, 1);
      value = chosen;
      if (value.empty() || value.back() != '\\')
        value += '\\';
      value += below;
    }
    for (const auto &owned : F.Form->Controls()) {
      Control &c = *owned;
      if (c.Kind() != ControlKind::Edit || c.Tag() != 2)
        continue;
      bool saved = R.SuppressEvents_;
      R.SuppressEvents_ = true;
      c.Set("Text", value);
      R.SuppressEvents_ = saved;
      // Each tag 2 edit gets the text with events off, then EditChange runs directly, so the
      // variable is written exactly once per edit.
      EditChange(c);
    }
  }

  // --- handlers -----------------------------------------------------------

  void EditChange(Control &c) {
    std::string text = Get(c, "Text");
    // Write first, then refresh texts, tag 100 controls and rules. After that, focus moves on when
    // the text fills MaxLength: with MaxLength 5, the fifth character jumps to the next control.
    Write(c, text, c.Kind() == ControlKind::MaskEdit ? "MaskEdit1Change" : "Edit1Change");
    RefreshComponentTexts();
    RefreshTag100();
    R.EvaluateRules(F);
    long long max = ParseInteger(Get(c, "MaxLength")).value_or(0);
    if (max > 0 && (long long)text.size() >= max)
      FocusNext(c);
  }

  void FocusNext(Control &c) {
    // Focus goes to the sibling whose TabOrder is one higher. Without a TabOrder the control
    // counts as -1 and targets TabOrder 0. Siblings without one read -2 and never match.
    long long order = ParseInteger(Get(c, "TabOrder")).value_or(-1);
    if (!c.Parent())
      return;
    for (Control *sibling : c.Parent()->Children())
      if (ParseInteger(Get(*sibling, "TabOrder")).value_or(-2) == order + 1) {
        sibling->SetFocus();
        return;
      }
  }

  void TreeChange(Control &c) {
    Write(c, Get(c, "Text"), "TreeView1Change");
    // On the component tree, the node path becomes the selected component that the static texts
    // describe.
    if (c.Tag() == 1)
      F.SelectedComponent = Get(c, "Path");
    RefreshComponentTexts();
    R.EvaluateRules(F);
  }

  void CheckListClick(Control &c) {
    // For the component list, the clicked item becomes the selected component. An empty item keeps
    // the previous one.
    if (std::string item = Get(c, "Text"); c.Tag() == 1 && !item.empty())
      F.SelectedComponent = item;
    RefreshComponentTexts();
    R.EvaluateRules(F);
  }

  void CheckListClickCheck(Control &c) {
    // Each item's check goes to every unlocked component whose name starts with it, so
    // sub-components follow their parent. The list is then rebuilt from the re-read components, so
    // a component that stayed unselected shows unchecked.
    if (c.Tag() == 1) {
      std::vector<std::string> items = SplitLines(Get(c, "Items"));
      std::vector<std::string> checked = SplitLines(Get(c, "Checked"));
      std::vector<TDialogComponent> comps = H.Components();
      for (const std::string &item : items) {
        bool on = std::find(checked.begin(), checked.end(), item) != checked.end();
        for (const TDialogComponent &comp : comps)
          if (StartsWithText(comp.Name, item) && !comp.Locked)
            H.SelectComponent(comp.Name, on);
      }
      // Items without a backslash show their component's state again.
      std::vector<std::string> shown;
      comps = H.Components();
      for (const std::string &item : items) {
        bool on = std::find(checked.begin(), checked.end(), item) != checked.end();
        if (item.find('\\') == std::string::npos)
          for (const TDialogComponent &comp : comps)
            if (SameText(comp.Name, item))
              on = comp.Selected && !comp.Deleted;
        if (on)
          shown.push_back(item);
      }
      bool saved = R.SuppressEvents_;
      R.SuppressEvents_ = true;
      c.Set("Checked", JoinCrLf(shown));
      R.SuppressEvents_ = saved;
    } else {
      // Other check lists write their checked lines joined with $NEWLINE$ instead of CRLF.
      Write(c, ReplaceAll(Get(c, "Checked"), "\r\n", "$NEWLINE$"), "CheckListBox1ClickCheck");
    }
    RefreshComponentTexts();
    R.EvaluateRules(F);
  }

  void FileChange(Control &c, const std::string &event) {
    std::string hostPath;
    const char *context = "FileListBox1Change";
    switch (c.Kind()) {
    case ControlKind::FileList:
      // File lists and shell lists report either the file name or the folder, depending on the
      // event. The other file controls always report their folder.
      hostPath = event == "FileName" ? Get(c, "FileName") : Get(c, "Directory");
      break;
    case ControlKind::ShellList:
      hostPath = event == "FileName" ? Get(c, "FileName") : Get(c, "Directory");
      context = event == "FileName" ? "PTShellList1Change" : "PTShellList1FolderChanged";
      break;
    case ControlKind::DirectoryList:
      hostPath = Get(c, "Directory");
      context = "DirectoryListBox1Change";
      break;
    case ControlKind::ShellTree:
      hostPath = Get(c, "Directory");
      context = "PTShellTree1Change";
      break;
    case ControlKind::ShellCombo:
      hostPath = Get(c, "Directory");
      context = "PTShellCombo1Change";
      break;
    default:
      break;
    }
    std::string chosen;
    if (c.Kind() == ControlKind::DriveCombo) {
      // The drive letter is upper-cased into a root path, so "d" becomes "D:\".
      chosen = Upper(Get(c, "Drive")) + ":\\";
      context = "DriveComboBox1Change";
    } else {
      chosen = H.WindowsPath(hostPath);
    }
    // A path that cannot be mapped back to a Windows path stops the handler before anything is
    // written.
    if (chosen.empty())
      return;
    Write(c, chosen, context);
    RefreshTag100();
    // Tag 1 controls also move the target folder edits. A chosen file gives its folder, and
    // trailing backslashes are trimmed down to three characters, so "D:\Soft\" becomes "D:\Soft"
    // while "C:\" stays.
    if (c.Tag() == 1) {
      std::string folder = chosen;
      if (c.Kind() == ControlKind::FileList && event == "FileName")
        folder = ParentFolder(chosen);
      while (folder.size() > 3 && folder.back() == '\\')
        folder.pop_back();
      SetTargetFolder(folder);
    }
    R.EvaluateRules(F);
  }

  void ComponentTreeMenu(Control &tree, const std::string &path) {
    // An empty path, an unknown component or a locked one shows no menu.
    if (path.empty())
      return;
    std::vector<TDialogComponent> comps = H.Components();
    auto it = std::find_if(comps.begin(), comps.end(),
                           [&](const TDialogComponent &comp) { return SameText(comp.Name, path); });
    if (it == comps.end() || it->Locked)
      return;
    std::optional<EComponentMenuItem> item;
    // A ComponentMenu callback replaces the built-in menu. Dismissing either one leaves item
    // empty, and nothing changes.
    if (R.Callbacks_.ComponentMenu) {
      item = R.Callbacks_.ComponentMenu(path);
    } else {
      QMenu menu(tree.Widget());
      QAction *only =
          menu.addAction(QString::fromStdString(H.Message(0x4E, "Will be &installed on local hard drive")));
      QAction *all = menu.addAction(
          QString::fromStdString(H.Message(0x4F, "&Entire feature will be installed on local hard drive")));
      QAction *none =
          menu.addAction(QString::fromStdString(H.Message(0x50, "Entire feature will be &unavailable")));
      QAction *chosen = menu.exec(QCursor::pos());
      if (chosen == only)
        item = EComponentMenuItem::InstallComponentOnly;
      else if (chosen == all)
        item = EComponentMenuItem::InstallComponentWithSubComponents;
      else if (chosen == none)
        item = EComponentMenuItem::EntireFeatureWillBeUnavailable;
    }
    if (item)
      R.ApplyComponentMenu(F, tree, path, *item);
  }
};

// --- TPoolTemplate ----------------------------------------------------------

TPoolTemplate::TPoolTemplate() = default;
// The timers are stopped before anything is destroyed, so no timeout reaches a half-destroyed
// form. The guard is reset before the form.
TPoolTemplate::~TPoolTemplate() {
  if (ProgressTimer)
    ProgressTimer->stop();
  if (RefreshTimer)
    RefreshTimer->stop();
  CloseGuard.reset();
  Form.reset();
}

vcl::Control *TPoolTemplate::Find(const std::string &name) const {
  // Gives nullptr when no form is loaded.
  return Form ? Form->Find(name) : nullptr;
}

// --- rules ------------------------------------------------------------------

std::optional<TDialogRule> ParseDialogRule(const std::string &raw) {
  // Trailing CR, LF and spaces are trimmed. The first four characters are dropped unread, and
  // lines of four characters or fewer are rejected.
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  if (line.size() <= 4)
    return std::nullopt;
  line = line.substr(4);
  TDialogRule rule;
  // Any " <> " in the line selects not-equal. Otherwise " = " is the operator.
  rule.NotEqual = line.find(" <> ") != std::string::npos;
  const std::string op = rule.NotEqual ? " <> " : " = ";
  size_t opAt = line.find(op);
  // The THEN marker is searched from the operator on. Its nine characters are skipped to reach the
  // assignment.
  size_t thenAt = line.find(")  THEN  ", opAt == std::string::npos ? 0 : opAt);
  if (opAt == std::string::npos || thenAt == std::string::npos)
    return std::nullopt;
  std::string source = line.substr(0, opAt);
  // For example, "Edit1.Text = abc)  THEN  Button1.Enabled := False;" gives compared "abc" and
  // assigned "False". The trailing semicolon is required and removed.
  rule.Compared = line.substr(opAt + op.size(), thenAt - opAt - op.size());
  std::string rest = line.substr(thenAt + 9);
  size_t assignAt = rest.find(" := ");
  if (assignAt == std::string::npos)
    return std::nullopt;
  std::string target = rest.substr(0, assignAt);
  rule.Assigned = rest.substr(assignAt + 4);
  if (rule.Assigned.empty() || rule.Assigned.back() != ';')
    return std::nullopt;
  rule.Assigned.pop_back();
  // Both sides are split at their first dot, which needs text on each side. A property name may
  // still contain further dots.
  size_t sourceDot = source.find('.'), targetDot = target.find('.');
  if (sourceDot == std::string::npos || targetDot == std::string::npos || sourceDot == 0 || targetDot == 0 ||
      sourceDot + 1 == source.size() || targetDot + 1 == target.size())
    return std::nullopt;
  rule.SourceComponent = source.substr(0, sourceDot);
  rule.SourceProperty = source.substr(sourceDot + 1);
  rule.TargetComponent = target.substr(0, targetDot);
  rule.TargetProperty = target.substr(targetDot + 1);
  return rule;
}

namespace {
// A value written Component.Property stands for that property's current text.
std::string Resolve(const TPoolTemplate &form, const std::string &value) {
  // For example, "Edit1.Text" gives Edit1's current text. The form's own name also resolves. An
  // unknown control or unreadable property leaves the literal, so "1.5" stays "1.5" unless a
  // control named "1" exists.
  size_t dot = value.find('.');
  if (dot == std::string::npos || dot == 0)
    return value;
  Control *c = form.Find(value.substr(0, dot));
  if (!c && SameText(value.substr(0, dot), form.Form->Root().Name()))
    c = &form.Form->Root();
  if (!c)
    return value;
  if (auto v = c->Get(value.substr(dot + 1)))
    return *v;
  return value;
}

Control *RuleControl(const TPoolTemplate &form, const std::string &name) {
  // Only controls that Find returns take part. A rule naming something else is skipped.
  if (Control *c = form.Find(name))
    return c;
  return nullptr;
}
} // namespace

void TDialogRuntime::EvaluateRules(TPoolTemplate &form) {
  if (!form.Form)
    return;
  // Rules run in file order, so a later rule sees the targets that earlier rules set. A missing
  // source control reads as an empty string.
  for (const TDialogRule &rule : form.ParsedRules) {
    std::string source;
    if (Control *c = RuleControl(form, rule.SourceComponent))
      source = c->Get(rule.SourceProperty).value_or(std::string());
    std::string compared = Resolve(form, rule.Compared);
    // A rule is skipped when the equality result matches NotEqual. For example, an "=" rule with
    // equal values has true against false, so it fires.
    if ((source == compared) == rule.NotEqual)
      continue;
    if (Control *target = RuleControl(form, rule.TargetComponent))
      target->Set(rule.TargetProperty, Resolve(form, rule.Assigned));
  }
}

// --- the runtime --------------------------------------------------------------

TDialogRuntime::TDialogRuntime(IDialogHost &host, ITaskbar *taskbar)
    : Host_(&host), Taskbar_(taskbar ? taskbar : &NoTaskbar_) {}

TDialogRuntime::~TDialogRuntime() {
  // Releasing allows every window to close before the forms are destroyed.
  ReleaseDialogs();
}

void TDialogRuntime::SetTaskbar(ITaskbar *taskbar) {
  // A null taskbar is replaced by the built-in NoTaskbar_, so Taskbar_ is never null.
  Taskbar_ = taskbar ? taskbar : &NoTaskbar_;
}

void TDialogRuntime::Initialise(const std::string &supportFolder) {
  SupportFolder_ = supportFolder;
  // The trailing backslash lets FirstExisting append file names directly.
  if (!SupportFolder_.empty() && SupportFolder_.back() != '\\')
    SupportFolder_ += '\\';
  // The next ShowDialog centres the window, and the cancel flag starts false.
  FirstDisplay_ = true;
  CurrentId_.clear();
  Host_->WriteVariable("QRIX_IsCancelled", "FALSE", "ShowDesign");
}

TPoolTemplate *TDialogRuntime::Find(const std::string &id) const {
  // Keys are stored upper-cased, so ids match ignoring case. The search is linear.
  for (const auto &[key, form] : Dialogs_)
    if (key == Upper(id))
      return form.get();
  return nullptr;
}

TPoolTemplate *TDialogRuntime::CurrentDialog() const {
  return CurrentId_.empty() ? nullptr : Find(CurrentId_);
}

std::optional<std::string> TDialogRuntime::Remembered(const std::string &key) const {
  // Uses the same upper-cased key as Impl::Remember. It is nullopt until the control has been
  // prepared.
  auto it = RememberedTexts_.find(Upper(key));
  if (it == RememberedTexts_.end())
    return std::nullopt;
  return it->second;
}

intptr_t TDialogRuntime::LoadDialog(const std::string &id, const std::string &definitionPath) {
  const std::string key = Upper(id);
  // Loading an id that already exists first hides and drops the old dialog. MayClose is set so its
  // guard lets it go, and it stops being current.
  for (auto it = Dialogs_.begin(); it != Dialogs_.end(); ++it)
    if (it->first == key) {
      if (QWidget *w = it->second->Form ? it->second->Form->Window() : nullptr) {
        it->second->MayClose = true;
        w->hide();
      }
      if (CurrentId_ == key)
        CurrentId_.clear();
      Dialogs_.erase(it);
      break;
    }
  const std::string hostPath = Host_->HostPath(definitionPath);
  // Both the definition and the rules file must exist. A missing one throws TDialogError, and
  // nothing is stored.
  if (hostPath.empty())
    throw TDialogError("cannot find the dialog definition " + definitionPath);
  auto form = std::make_unique<TPoolTemplate>();
  form->Id = key;
  form->DefinitionPath = definitionPath;
  size_t slash = definitionPath.find_last_of("\\/");
  // The name after the last slash or backslash, so "dlg\Welcome.dfm" gives "Welcome.dfm". It keys
  // the remembered texts.
  form->DefinitionName = slash == std::string::npos ? definitionPath : definitionPath.substr(slash + 1);
  vcl::BuildOptions options;
  IDialogHost *host = Host_;
  const std::string name = form->DefinitionName;
  // Unknown parts of the definition are only logged, and the dialog still loads without them.
  options.OnUnknown = [host, name](const std::string &unknown) {
    host->Log("dialog " + name + ": " + unknown + " is not known and is left out");
  };
  try {
    form->Form = vcl::Form::Load(hostPath, std::move(options));
  } catch (const vcl::FormError &e) {
    throw TDialogError("cannot read the dialog definition " + definitionPath + ": " + e.what());
  }
  // The rules file beside the definition.
  const std::string rulesPath = Host_->HostPath(definitionPath + ".vlmf");
  std::ifstream rules(rulesPath, std::ios::binary);
  std::error_code ec;
  if (rulesPath.empty() || !std::filesystem::is_regular_file(rulesPath, ec) || !rules)
    throw TDialogError("cannot read the rules file " + definitionPath + ".vlmf");
  std::string line;
  int number = 0;
  while (std::getline(rules, line)) {
    ++number;
    // A trailing CR is removed, so files with CRLF line endings parse.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Every raw line is kept in Rules. Blank lines are not parsed, and a bad line is logged with
    // its 1-based number and then skipped.
    form->Rules.push_back(line);
    if (line.find_first_not_of(' ') == std::string::npos)
      continue;
    if (auto rule = ParseDialogRule(line))
      form->ParsedRules.push_back(*rule);
    else
      Host_->Log("dialog " + name + ": rules line " + std::to_string(number) +
                 " is not a rule and is skipped: " + line);
  }
  // The window id comes from a counter, not a native handle. It keys the taskbar calls and is what
  // LoadDialog returns.
  form->Window = NextWindow_++;
  if (QWidget *w = form->Form->Window()) {
    form->CloseGuard = std::make_unique<TCloseGuard>(*this, *form);
    w->installEventFilter(form->CloseGuard.get());
    w->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  TPoolTemplate *raw = form.get();
  form->ProgressTimer = std::make_unique<QTimer>();
  form->ProgressTimer->setInterval(1000);
  // Each dialog's timer fires every second, but only the current dialog runs a tick.
  QObject::connect(form->ProgressTimer.get(), &QTimer::timeout, [this, raw] {
    if (CurrentDialog() == raw)
      ProgressTick();
  });
  form->ProgressTimer->start();
  form->RefreshTimer = std::make_unique<QTimer>();
  // The single-shot refresh timer is armed by a meta refresh in an HTML viewer.
  form->RefreshTimer->setSingleShot(true);
  intptr_t window = form->Window;
  Dialogs_.emplace_back(key, std::move(form));
  return window;
}

void TDialogRuntime::PrepareDialog(const std::string &id) {
  // Silent runs never prepare a dialog. An unknown id throws.
  if (Host_->Silent())
    return;
  TPoolTemplate *form = Find(id);
  if (!form)
    throw TDialogError("no dialog " + id);
  Impl(*this, *form).Prepare();
}

void TDialogRuntime::CloseDialog(const std::string &id) {
  // Closing detaches the change handler and empties the wired set, so events stop. Animations are
  // stopped, and texts and rules are refreshed once more. The window itself stays until
  // HideDialog.
  if (Host_->Silent())
    return;
  TPoolTemplate *form = Find(id);
  if (!form || !form->Form)
    return;
  form->Form->OnChange({});
  form->Attached = false;
  form->Wired.clear();
  for (const auto &owned : form->Form->Controls())
    if (owned->Kind() == ControlKind::Animate)
      owned->Set("Active", "False");
  Impl impl(*this, *form);
  impl.RefreshComponentTexts();
  EvaluateRules(*form);
}

TShowResult TDialogRuntime::ShowDialog(const std::string &id, bool modal,
                                       const std::function<void(TPoolTemplate &)> &hook) {
  // Every show resets the cancel flag and makes the dialog current. A silent run answers Next
  // without showing anything.
  Host_->WriteVariable("QRIX_IsCancelled", "FALSE", "ShowDesign");
  TPoolTemplate *form = Find(id);
  if (!form)
    throw TDialogError("no dialog " + id);
  CurrentId_ = form->Id;
  TShowResult result;
  if (Host_->Silent()) {
    result.Code = ResultNext;
    return result;
  }
  QWidget *w = form->Form->Window();
  form->TargetAtShow = Host_->ExpandPath(Host_->Variable("TARGETDIR").value_or(""));
  // The window is centred on the first display or when its size differs from the last one.
  // Otherwise it reuses the last position.
  if (FirstDisplay_ || w->width() != Last_.Width || w->height() != Last_.Height) {
    QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry()
                                                    : QRect(0, 0, 1024, 768);
    w->move(screen.x() + (screen.width() - w->width()) / 2, screen.y() + (screen.height() - w->height()) / 2);
    Last_.Width = w->width();
    Last_.Height = w->height();
  } else {
    w->move(Last_.Left, Last_.Top);
  }
  FirstDisplay_ = false;
  form->MayClose = false;
  // While minimised to the tray, the dialog is only held back for TrayClick. Otherwise it is
  // shown, and the previously shown dialog is hidden.
  if (MinimisedToTray_) {
    HeldBack_ = form->Id;
  } else {
    w->show();
    w->raise();
    w->activateWindow();
    if (!ShownId_.empty() && ShownId_ != form->Id)
      if (TPoolTemplate *previous = Find(ShownId_)) {
        previous->MayClose = true;
        previous->Form->Window()->hide();
      }
    ShownId_ = form->Id;
  }
  // Pending events are handled before the watched memos' scroll bar state is read.
  QCoreApplication::processEvents();
  // A watched licence or readme that needs no scrolling counts as read.
  for (Control *watched : {form->WatchedMemo, form->WatchedRichEdit})
    if (watched && watched->Get("HasScrollBar") == std::optional<std::string>("False") &&
        ParseInteger(watched->Get("MaxLength").value_or("0")).value_or(0) != kMaxLength) {
      watched->Set("MaxLength", std::to_string(kMaxLength));
      EvaluateRules(*form);
    }
  if (modal) {
    form->Result = DialogOpen;
    if (hook)
      hook(*form);
    // Waits in rounds of at most 50 ms until ButtonAction sets a result. The custom text is
    // returned only with ResultCustom.
    while (form->Result == DialogOpen)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    result.Code = form->Result;
    result.Text = form->Result == ResultCustom ? form->CustomText : std::string();
    CurrentId_.clear();
  } else {
    if (hook)
      hook(*form);
    result.Window = form->Window;
  }
  // The last position is recorded after a modal dialog returns, or right away after a non-modal
  // show.
  Last_.Left = w->x();
  Last_.Top = w->y();
  return result;
}

void TDialogRuntime::HideDialog(const std::string &id) {
  // Both the current dialog and the named one are hidden, with their positions saved. CurrentId_
  // is cleared even when neither is found.
  for (const std::string &which : {CurrentId_, Upper(id)}) {
    if (which.empty())
      continue;
    if (TPoolTemplate *form = Find(which)) {
      form->MayClose = true;
      QWidget *w = form->Form->Window();
      Last_.Left = w->x();
      Last_.Top = w->y();
      w->hide();
      if (ShownId_ == form->Id)
        ShownId_.clear();
    }
  }
  CurrentId_.clear();
}

void TDialogRuntime::ReleaseDialogs() {
  // MayClose lets each guard allow the close while the forms are destroyed. All ids are cleared,
  // so no stale one remains.
  for (auto &[key, form] : Dialogs_)
    form->MayClose = true;
  Dialogs_.clear();
  CurrentId_.clear();
  ShownId_.clear();
  HeldBack_.clear();
}

void TDialogRuntime::ButtonAction(TPoolTemplate &form, Control &control) {
  Impl impl(*this, form);
  // Tag 1 gives Next and tag 2 Back. Tag 3 asks to confirm, without a callback meaning no. Tag 4
  // browses for the target folder. Tag 5 returns the control name as a custom result. Tag 6
  // browses for the variable named by the upper-cased control name.
  switch (control.Tag()) {
  case 1:
    form.Result = ResultNext;
    break;
  case 2:
    form.Result = ResultBack;
    break;
  case 3: {
    // The taskbar shows the paused state only while the question is open. The earlier mode is
    // restored afterwards.
    TaskbarStateBracket(true, false);
    bool yes = Callbacks_.ConfirmCancel &&
               Callbacks_.ConfirmCancel(Host_->Caption(), "Are you sure you want to cancel?");
    TaskbarStateBracket(false, false);
    if (yes) {
      Host_->WriteVariable("QRIX_IsCancelled", "TRUE", "ShowDesign");
      // A confirmed cancel sets the cancel variable and disables the button, so it cannot be
      // pressed twice.
      control.Set("Enabled", "False");
      form.Result = ResultCancel;
    }
    break;
  }
  case 4:
    if (Callbacks_.BrowseForFolder)
      if (auto folder = Callbacks_.BrowseForFolder(""))
        impl.SetTargetFolder(*folder);
    break;
  case 5:
    form.CustomText = control.Name();
    form.Result = ResultCustom;
    break;
  case 6:
    if (Callbacks_.BrowseForFolder)
      if (auto folder = Callbacks_.BrowseForFolder("")) {
        std::string value = *folder;
        if (value.empty() || value.back() != '\\')
          value += '\\';
        Host_->WriteVariable(Upper(control.Name()), value, "SetCustomDirectoryEditText");
        impl.RefreshComponentTexts();
        impl.RefreshTag100();
      }
    break;
  default:
    break;
  }
  // Rules run after every action, including tags with no action.
  EvaluateRules(form);
}

bool TDialogRuntime::ApplyComponentMenu(TPoolTemplate &form, Control &tree, const std::string &path,
                                        EComponentMenuItem item) {
  std::vector<TDialogComponent> comps = Host_->Components();
  auto it = std::find_if(comps.begin(), comps.end(),
                         [&](const TDialogComponent &c) { return SameText(c.Name, path); });
  // An unknown or locked component gives false, and nothing changes.
  if (it == comps.end() || it->Locked)
    return false;
  const std::string name = it->Name;
  const std::string prefix = name + "\\";
  // The install items select and the others deselect. Only the two "only" items leave the
  // sub-components alone.
  const bool select = item == EComponentMenuItem::InstallComponentOnly ||
                      item == EComponentMenuItem::InstallComponentWithSubComponents;
  const bool descendants = item != EComponentMenuItem::InstallComponentOnly &&
                           item != EComponentMenuItem::DoNotInstallComponentOnly;
  Host_->SelectComponent(name, select);
  if (descendants)
    for (const TDialogComponent &c : comps)
      if (StartsWithText(c.Name, prefix) && !c.Locked)
        Host_->SelectComponent(c.Name, select);
  // Selecting also selects each ancestor: "A\B\C" selects "A" and "A\B". Deselecting leaves the
  // ancestors as they are.
  if (select)
    for (size_t slash = name.find('\\'); slash != std::string::npos; slash = name.find('\\', slash + 1))
      Host_->SelectComponent(name.substr(0, slash), true);
  // The nodes show the new states.
  Impl impl(*this, form);
  std::vector<std::string> checked;
  std::vector<std::string> paths = SplitLines(tree.Get("Items").value_or(""));
  {
    // Rebuild the node paths from the indented lines.
    std::vector<std::string> stack;
    std::vector<TDialogComponent> now = Host_->Components();
    for (const std::string &line : paths) {
      size_t depth = line.find_first_not_of('\t');
      if (depth == std::string::npos)
        continue;
      // The stack is cut to the line's depth before the node is added. For example, lines "A",
      // "\tB", "\tC" give the paths A, A\B and A\C. Lines made only of tabs are skipped.
      stack.resize(std::min(depth, stack.size()));
      stack.push_back(line.substr(depth));
      std::string p;
      for (const std::string &part : stack)
        p += (p.empty() ? "" : "\\") + part;
      for (const TDialogComponent &c : now)
        if (SameText(c.Name, p) && c.Selected && !c.Deleted)
          checked.push_back(p);
    }
  }
  bool saved = SuppressEvents_;
  SuppressEvents_ = true;
  // The check states are written with events off, so the tree does not feed them back through
  // CheckListClickCheck or TreeChange.
  tree.Set("Checked", JoinCrLf(checked));
  SuppressEvents_ = saved;
  impl.RefreshComponentTexts();
  EvaluateRules(form);
  return true;
}

void TDialogRuntime::HandleEvent(TPoolTemplate &form, Control &c, const std::string &event,
                                 const std::string &detail) {
  // Events are ignored while the runtime suppresses them or before Prepare attaches the form.
  if (SuppressEvents_ || !form.Attached)
    return;
  Impl impl(*this, form);
  // Scroll-to-end tracking of the watched licence or readme.
  if (event == "Scroll" && (&c == form.WatchedMemo || &c == form.WatchedRichEdit)) {
    if (ParseInteger(c.Get("MaxLength").value_or("0")).value_or(0) != kMaxLength &&
        c.Get("ScrolledToEnd") == std::optional<std::string>("True")) {
      c.Set("MaxLength", std::to_string(kMaxLength));
      EvaluateRules(form);
    }
    return;
  }
  if (!form.Wired.count(&c))
    return;
  switch (c.Kind()) {
  case ControlKind::Label:
  case ControlKind::Button:
  case ControlKind::SpeedButton:
  case ControlKind::Image:
    if (event == "Click")
      ButtonAction(form, c);
    break;
  case ControlKind::Shape:
    if (event == "MouseUp")
      ButtonAction(form, c);
    break;
  case ControlKind::Edit:
    if (event == "Text")
      impl.EditChange(c);
    break;
  case ControlKind::MaskEdit:
    if (event == "Text")
      impl.EditChange(c);
    else if (event == "KeyUp" && !c.Get("EditMask").value_or("").empty() &&
             c.Get("MaskComplete") == std::optional<std::string>("True"))
      impl.FocusNext(c);
    break;
  case ControlKind::Memo:
  case ControlKind::RichEdit:
    if (event == "Text") {
      impl.Write(c, CrLfToNewline(c.Get("Text").value_or("")),
                 c.Kind() == ControlKind::Memo ? "Memo1Change" : "RichEdit1Change");
      impl.RefreshComponentTexts();
      EvaluateRules(form);
    }
    break;
  case ControlKind::CheckBox:
    if (event == "Checked") {
      impl.Write(c, Truth(c.Get("Checked") == std::optional<std::string>("True")), "CheckBox1Click");
      EvaluateRules(form);
    }
    break;
  case ControlKind::RadioButton:
    if (event == "Checked") {
      // Every bound radio button is written, so the one that was checked before turns false as
      // well.
      for (const auto &owned : form.Form->Controls())
        if (owned->Kind() == ControlKind::RadioButton && !BoundName(owned->Hint()).empty())
          impl.Write(*owned, Truth(owned->Get("Checked") == std::optional<std::string>("True")),
                     "RadioButton1Click");
      EvaluateRules(form);
    }
    break;
  case ControlKind::ListBox:
    if (event == "ItemIndex") {
      // The ListBox writes its selected lines with CRLF turned into plain newlines.
      impl.Write(c, CrLfToNewline(c.Get("Selected").value_or("")), "ListBox1Click");
      EvaluateRules(form);
    }
    break;
  case ControlKind::CheckListBox:
    if (event == "Checked")
      impl.CheckListClickCheck(c);
    else if (event == "ItemIndex")
      impl.CheckListClick(c);
    break;
  case ControlKind::ComboBox:
    if (event == "ItemIndex" || event == "Text") {
      impl.Write(c, c.Get("Text").value_or(""), event == "Text" ? "ComboBox1Change" : "ComboBox1Click");
      EvaluateRules(form);
    }
    break;
  case ControlKind::TreeView:
    // On the component tree, a state click passes the node path in detail. A key-up with detail
    // "93" opens the menu for the current path.
    if (event == "Selected")
      impl.TreeChange(c);
    else if (c.Tag() == 1 && event == "StateClick")
      impl.ComponentTreeMenu(c, detail);
    else if (c.Tag() == 1 && event == "KeyUp" && detail == "93")
      impl.ComponentTreeMenu(c, c.Get("Path").value_or(""));
    break;
  case ControlKind::TrackBar:
    if (event == "Position") {
      impl.Write(c, c.Get("Position").value_or("0"), "TrackBar1Change");
      EvaluateRules(form);
    }
    break;
  case ControlKind::FileList:
  case ControlKind::ShellList:
  case ControlKind::DirectoryList:
  case ControlKind::ShellTree:
  case ControlKind::ShellCombo:
  case ControlKind::DriveCombo:
    if (event == "FileName" || event == "Directory" || event == "Drive")
      impl.FileChange(c, event);
    break;
  case ControlKind::HtmlViewer:
    if (event == "HotSpotClick") {
      std::string upper = Upper(detail);
      // Only details ending in .WAV or containing .EXE, MAILTO: or HTTP: go to OpenLink, and only
      // when that callback is set. Other hot spots are ignored here.
      if (EndsWithText(detail, ".WAV") || upper.find(".EXE") != std::string::npos ||
          upper.find("MAILTO:") != std::string::npos || upper.find("HTTP:") != std::string::npos)
        if (Callbacks_.OpenLink)
          Callbacks_.OpenLink(detail);
    } else if (event == "MetaRefresh") {
      // "<seconds>; url=<page>": the page is reloaded when it lies in the viewer's folder.
      auto seconds = ParseInteger(detail.substr(0, detail.find(';')));
      // For example, "5; url=next.htm" with next.htm beside the current file reloads it after 5
      // seconds. A missing number, URL or current file does nothing.
      size_t url = Upper(detail).find("URL=");
      std::string current = c.Get("FileName").value_or("");
      if (seconds && url != std::string::npos && !current.empty()) {
        std::filesystem::path target = std::filesystem::path(current).parent_path() / detail.substr(url + 4);
        std::error_code ec;
        if (std::filesystem::is_regular_file(target, ec)) {
          Control *viewer = &c;
          // The old connection is removed first, so only the latest refresh loads. The delay is
          // clamped to 0–3600 seconds before the conversion to milliseconds.
          form.RefreshTimer->disconnect();
          QObject::connect(form.RefreshTimer.get(), &QTimer::timeout,
                           [viewer, target] { viewer->LoadFile(target.string()); });
          form.RefreshTimer->start(int(std::clamp<long long>(*seconds, 0, 3600) * 1000));
        }
      }
    }
    break;
  default:
    break;
  }
}

} // namespace setuphost::ui
