// wizard-screenshot <support folder> <page> <out.png> [--scroll-to-end <memo>] [--click <control>]...
//                   [NAME=VALUE]...
// Shows one wizard page of a support folder (<page>.dfm with its rules) the
// way setuphost's desktop backend shows it, scrolls and clicks as asked, and
// saves what the display shows of its window. The support folder is drive
// C:\ of the page; NAME=VALUE pairs are the script variables it sees.
#include "SetuphostUi/DialogHost.h"
#include "SetuphostUi/QtUI.h"
#include "Vcl/Forms.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Uppercases byte by byte; the unsigned char cast keeps toupper defined for bytes above 127.
// Variable names are stored and looked up in this form, so they match regardless of case.
std::string Upper(std::string s) {
  for (char &c : s)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Variables from the command line; C:\ is the support folder.
class TPageHost : public setuphost::ui::IDialogHost {
public:
  explicit TPageHost(std::filesystem::path drive) : Drive_(std::move(drive)) {}
  // Keys are upper-case names, filled by main from NAME=VALUE arguments and overwritten by
  // WriteVariable.
  std::map<std::string, std::string> Vars;

  std::optional<std::string> Variable(const std::string &name) override {
    auto it = Vars.find(Upper(name));
    if (it == Vars.end())
      return std::nullopt;
    return it->second;
  }
  void WriteVariable(const std::string &name, const std::string &value, const std::string &) override {
    Vars[Upper(name)] = value;
  }
  // Replaces each $NAME$ with its value, left to right. When the name is not a variable, the text
  // up to the second dollar is kept and scanning resumes at that dollar, since it may open the
  // next reference. With X=1, "a$b$X$" gives "a$b1". Text after a last unpaired dollar is copied
  // unchanged.
  std::string Expand(const std::string &text) override {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      const size_t a = text.find('$', i), b = a == std::string::npos ? a : text.find('$', a + 1);
      if (b == std::string::npos) {
        out += text.substr(i);
        break;
      }
      if (auto v = Variable(text.substr(a + 1, b - a - 1))) {
        out += text.substr(i, a - i) + *v;
        i = b + 1;
      } else {
        out += text.substr(i, b - i);
        i = b;
      }
    }
    return out;
  }
  std::string ExpandPath(const std::string &text) override { return Expand(text); }
  std::optional<std::string> DialogTranslation(const std::string &, const std::string &) override {
    return std::nullopt;
  }
  std::string Message(int, const std::string &fallback) override { return fallback; }
  // If TITLE is unset, Expand leaves "$TITLE$" in the caption as it stands.
  std::string Caption() override { return Expand("$TITLE$ - Velmora Wizard"); }
  // Maps "C:\x\y" (drive letter in either case) to <support folder>/x/y. Any other drive, or text
  // shorter than "C:\", gives an empty string.
  std::string HostPath(const std::string &windowsPath) override {
    if (windowsPath.size() < 3 || Upper(windowsPath.substr(0, 3)) != "C:\\")
      return {};
    std::string rest = windowsPath.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return (Drive_ / rest).string();
  }
  std::string WindowsPath(const std::string &hostPath) override {
    const std::string root = Drive_.string();
    if (hostPath.compare(0, root.size(), root) != 0)
      return {};
    std::string rest = hostPath.substr(root.size());
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return "C:\\" + (rest.empty() || rest[0] != '\\' ? rest : rest.substr(1));
  }
  // The remaining overrides answer as a page with no components, no free-space figure and no long
  // operation; Log discards its messages.
  bool Silent() override { return false; }
  bool LongOperation() override { return false; }
  std::vector<setuphost::ui::TDialogComponent> Components() override { return {}; }
  bool SelectComponent(const std::string &, bool) override { return false; }
  int64_t SelectedTotal() override { return 0; }
  std::optional<int64_t> FreeSpace(const std::string &) override { return std::nullopt; }
  // Whole kilobytes rounded down: 1536 bytes shows as "1 KB".
  std::string FormatSize(int64_t bytes) override { return std::to_string(bytes / 1024) + " KB"; }
  void Log(const std::string &) override {}

private:
  std::filesystem::path Drive_;
};

// Status 2 marks a command-line error. main uses 1 for a page it cannot load, a missing control or
// a failed save.
int Usage() {
  std::fprintf(stderr, "usage: wizard-screenshot <support folder> <page> <out.png> [--scroll-to-end <memo>] "
                       "[--click <control>]... [NAME=VALUE]...\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4)
    return Usage();
  // The argument count is checked before QApplication exists, so that usage error needs no
  // display.
  QApplication app(argc, argv);
  // Made absolute so that HostPath results and the prefix test in WindowsPath use one form of the
  // path.
  const std::filesystem::path support = std::filesystem::absolute(argv[1]);
  const std::string page = argv[2];
  const std::string out = argv[3];
  TPageHost host(support);
  std::vector<std::pair<std::string, std::string>> actions;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    // Actions keep their command-line order and run after the page is shown. An option with no
    // value left falls through to Usage.
    if ((arg == "--scroll-to-end" || arg == "--click") && i + 1 < argc) {
      actions.emplace_back(arg, argv[++i]);
    } else if (arg.find('=') != std::string::npos && arg[0] != '-') {
      host.Vars[Upper(arg.substr(0, arg.find('=')))] = arg.substr(arg.find('=') + 1);
    } else {
      return Usage();
    }
  }

  setuphost::ui::QtUI ui;
  ui.SetDialogHost(&host);
  // Page files are named by Windows paths, which the host maps into the support folder.
  ui.SetSupportFolder("C:\\");
  // The same dialog number, 1, is passed to ShowDialog and DialogForm to refer to this page.
  if (!ui.LoadDialog("C:\\" + page + ".dfm", 1)) {
    std::fprintf(stderr, "wizard-screenshot: cannot load %s/%s.dfm (and its rules %s.dfm.vlmf)\n",
                 support.c_str(), page.c_str(), page.c_str());
    return 1;
  }
  const setuphost::ui::DialogResult shown = ui.ShowDialog(page, 1, false);
  (void)shown;
  vcl::Form *form = ui.DialogForm(1);
  // A missing control, or one without a widget, stops the run with status 1. A click on a widget
  // that is not a button, or a scroll on one that is not a scroll area, does nothing.
  for (const auto &[what, name] : actions) {
    vcl::Control *c = form->Find(name);
    if (!c || !c->Widget()) {
      std::fprintf(stderr, "wizard-screenshot: the page has no control %s\n", name.c_str());
      return 1;
    }
    if (what == "--click") {
      if (auto *b = qobject_cast<QAbstractButton *>(c->Widget()))
        b->click();
    } else if (auto *area = qobject_cast<QAbstractScrollArea *>(c->Widget())) {
      // Setting the vertical bar to its maximum shows the end of the memo's content.
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    }
  }
  QWidget *window = form->Window();
  // Until the window system has drawn what the page shows now.
  for (int i = 0; i < 20; ++i)
    QApplication::processEvents();
  // A forced repaint and one more event pass bring the latest state to the screen before the grab.
  window->repaint();
  QApplication::processEvents();
  // The window's top-left corner in screen coordinates, where the grab starts.
  const QPoint at = window->mapToGlobal(QPoint(0, 0));
  // Falls back to the primary screen when the window reports none.
  QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  // What the display shows at the window's place (not the widget's own painting).
  QPixmap shot = screen->grabWindow(0, at.x(), at.y(), window->width(), window->height());
  // A failed grab (null pixmap) and a failed save give the same message.
  if (shot.isNull() || !shot.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "wizard-screenshot: cannot save %s\n", out.c_str());
    return 1;
  }
  // Reports the grabbed size and the Qt platform that drew it.
  std::printf("%s: %dx%d on %s\n", out.c_str(), shot.width(), shot.height(),
              QGuiApplication::platformName().toStdString().c_str());
  return 0;
}
