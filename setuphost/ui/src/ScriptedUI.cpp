/*
 * Plays an installer's user interface without a user: prompts are answered from a queue of
 * scripted answers parsed from text or a file, and each event is appended as one line to a record
 * that Record returns. Answers are consumed in queue order by kind; dialog answers are also
 * matched by name, ignoring ASCII case, or by "*", and a missing answer falls back to a fixed
 * default. Once a dialog host is set and a dialog's form definition is readable, the form is
 * loaded into a TDialogRuntime under an offscreen Qt application, and scripted actions work on its
 * real controls before its result is set. Otherwise the result comes from the answers alone. One
 * mutex guards the answer queue, the record and the message counter, and it is held only in short
 * sections so that logging never re-locks it.
 */
#include "SetuphostUi/UserInterface.h"

#include "SetuphostUi/Dialogs.h"
#include "Vcl/Forms.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace setuphost::ui {

namespace {
// Strips spaces, tabs and carriage returns from both ends; a line of blanks only yields an empty
// string, which AddAnswers treats as a line to skip.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Answer kinds that act on a control of a loaded form; TakeActions gathers them and Act carries
// them out.
const char *const kActionKinds[] = {"click", "type", "check", "uncheck", "pick", "toggle", "scroll"};

bool IsActionKind(const std::string &kind) {
  for (const char *k : kActionKinds)
    if (kind == k)
      return true;
  return false;
}

// ASCII case-insensitive comparison; strings of different length never match, and bytes are cast
// to unsigned char so toupper gets a valid argument.
bool SameTextAscii(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char *IconName(Icon icon) {
  switch (icon) {
  case Icon::Error:
    return "error";
  case Icon::Warning:
    return "warning";
  case Icon::Information:
    return "information";
  case Icon::Question:
    return "question";
  default:
    return "none";
  }
}

// Keeps each record entry on one line: every carriage return or line feed becomes a backslash
// followed by n, so a CR LF pair turns into two such escapes. The loop resumes at the inserted n,
// which it leaves alone.
std::string OneLine(std::string s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n')
      s.replace(i, 1, "\\n");
  return s;
}
} // namespace

// Parses one answer per line, the first word being its kind; blank lines and lines starting with
// '#' are skipped, and a malformed line throws with its 1-based line number. Answers are appended
// in text order, which is the order Take and TakeActions consume them. The lock is held for the
// whole parse, so no answer is taken from a half-read batch; on a throw, the lines already parsed
// stay queued.
void TScriptedUI::AddAnswers(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::lock_guard<std::mutex> g(Lock_);
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    Answer a;
    words >> a.Kind;
    std::string rest;
    std::getline(words, rest);
    rest = Trim(rest);
    if (a.Kind == "dialog") {
      // The result is one word; the name before it may hold blanks.
      size_t sp = rest.find_last_of(" \t");
      if (sp == std::string::npos)
        throw std::runtime_error("answers line " + std::to_string(number) +
                                 ": dialog needs a name and a result");
      a.Target = Trim(rest.substr(0, sp));
      // Example: "dialog Select Folder NEXT" gives Target "Select Folder" and Value "NEXT".
      a.Value = rest.substr(sp + 1);
    } else if (a.Kind == "messagebox") {
      // Digits only and at most three of them, so the std::stoi in MessageBox cannot overflow.
      if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 3)
        throw std::runtime_error("answers line " + std::to_string(number) +
                                 ": messagebox needs a button number");
      a.Value = rest;
    } else if (a.Kind == "language" || a.Kind == "folder") {
      if (rest.empty())
        throw std::runtime_error("answers line " + std::to_string(number) + ": " + a.Kind + " needs a value");
      a.Value = rest;
    } else if (a.Kind == "retry") {
      std::istringstream parts(rest);
      std::string value;
      // Line shape: retry <target> <answer> [fields]; anything after the answer is kept in Extra.
      parts >> a.Target >> value;
      std::getline(parts, a.Extra);
      a.Extra = Trim(a.Extra);
      // Each row is a target followed by the answers it accepts; the empty entries pad the proxy
      // row and are skipped by the *k[i] test.
      static const char *const known[][5] = {{"download", "RESUME", "NEWCOPY", "CANCEL", "TIMEOUT"},
                                             {"extract", "DOWNLOAD", "EXTRACT", "CANCEL", "TIMEOUT"},
                                             {"proxy", "YES", "NO", "", ""}};
      bool ok = false;
      for (const auto &k : known)
        if (a.Target == k[0])
          for (int i = 1; i < 5; ++i)
            ok = ok || (*k[i] && value == k[i]);
      // Extra is only allowed with YES, which only the proxy row accepts, so pipe-separated proxy
      // fields can follow only "retry proxy YES".
      if (!ok || (!a.Extra.empty() && value != "YES"))
        throw std::runtime_error("answers line " + std::to_string(number) +
                                 ": retry needs download|extract|proxy and its answer");
      a.Value = value;
    } else if (IsActionKind(a.Kind)) {
      // <dialog>|<control> [value]: the dialog's name may hold blanks.
      size_t bar = rest.find('|');
      // Example: "type Welcome Page|Edit1 hello world" gives Target "Welcome Page", Extra "Edit1"
      // and Value "hello world"; without a '|' the target stays empty and the line is rejected
      // below.
      std::string after = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
      size_t blank = after.find(' ');
      a.Target = Trim(rest.substr(0, bar == std::string::npos ? 0 : bar));
      a.Extra = after.substr(0, blank);
      a.Value = blank == std::string::npos ? std::string() : after.substr(blank + 1);
      if (a.Target.empty() || a.Extra.empty())
        throw std::runtime_error("answers line " + std::to_string(number) + ": " + a.Kind +
                                 " needs <dialog>|<control>");
      // pick and toggle name an item or component, so they cannot run without a value; the other
      // actions may leave Value empty.
      if ((a.Kind == "pick" || a.Kind == "toggle") && a.Value.empty())
        throw std::runtime_error("answers line " + std::to_string(number) + ": " + a.Kind + " needs a value");
    } else if (a.Kind == "cancel") {
    } else {
      throw std::runtime_error("answers line " + std::to_string(number) + ": unknown answer \"" + a.Kind +
                               "\"");
    }
    Answers_.push_back(std::move(a));
  }
}

// A failing stat, for example on a missing file, is not an error here; the open below then fails
// with its own message.
void TScriptedUI::LoadAnswers(const std::string &path) {
  // A pipe or device in the file's place would block the run or is not ours.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw std::runtime_error("the answers file " + path + " is not a regular file");
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read the answers file " + path);
  std::stringstream ss;
  // Reads the whole file at once, so AddAnswers numbers its lines exactly as it would for text
  // given directly.
  ss << in.rdbuf();
  AddAnswers(ss.str());
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep logging.
std::vector<std::string> TScriptedUI::Record() const {
  std::lock_guard<std::mutex> g(Lock_);
  return Record_;
}

void TScriptedUI::Log(std::string line) {
  std::lock_guard<std::mutex> g(Lock_);
  Record_.push_back(OneLine(std::move(line)));
}

// Removes and returns the first queued answer of the given kind. Only "dialog" answers are also
// matched on target, by name ignoring ASCII case or by "*"; for every other kind, the first answer
// of that kind is taken whatever its target. Answers of other kinds ahead of it stay queued.
std::optional<TScriptedUI::Answer> TScriptedUI::Take(const std::string &kind, const std::string &target) {
  std::lock_guard<std::mutex> g(Lock_);
  for (auto it = Answers_.begin(); it != Answers_.end(); ++it) {
    if (it->Kind != kind)
      continue;
    if (kind == "dialog" && it->Target != "*" && !SameTextAscii(it->Target, target))
      continue;
    Answer a = *it;
    Answers_.erase(it);
    return a;
  }
  return std::nullopt;
}

// Uses the next messagebox answer. Without one, the default depends on the button set: 3 or 4 give
// IDYES, 2 gives IDABORT, 5 gives IDRETRY and anything else gives IDOK.
int TScriptedUI::MessageBox(const std::string &caption, const std::string &text, Icon icon, int buttons) {
  auto a = Take("messagebox");
  int answer = IDOK;
  if (a)
    answer = std::stoi(a->Value);
  else if (buttons == 2 || buttons == 5) // abort/retry/ignore and retry/cancel start otherwise
    answer = buttons == 2 ? IDABORT : IDRETRY;
  else if (buttons == 3 || buttons == 4)
    answer = IDYES;
  Log("messagebox [" + std::string(IconName(icon)) + "] " + caption + ": " + text + " -> " +
      std::to_string(answer));
  return answer;
}

void TScriptedUI::ShowSplash(const std::string &bitmapPath) {
  Log("splash " + bitmapPath);
}
void TScriptedUI::ShowPreparing(const std::string &caption, const std::string &text) {
  Log("preparing " + caption + ": " + text);
}
void TScriptedUI::SetPreparingProgress(int minimum, int maximum, int position) {
  Log("preparing progress " + std::to_string(position) + " of " + std::to_string(minimum) + ".." +
      std::to_string(maximum));
}
void TScriptedUI::HideStartupWindows() {
  Log("startup windows hidden");
}

// The result is the preselected language unless a language answer names another one or says
// CANCEL, which yields no value; the answer is not checked against the offered list.
std::optional<std::string> TScriptedUI::ChooseLanguage(const std::string &caption,
                                                       const std::vector<std::string> &languages,
                                                       const std::string &preselected) {
  std::string list;
  for (const std::string &l : languages)
    list += (list.empty() ? "" : ",") + l;
  auto a = Take("language");
  std::optional<std::string> result = preselected;
  if (a) {
    if (a->Value == "CANCEL")
      result.reset();
    else
      result = a->Value;
  }
  Log("language dialog " + caption + " [" + list + "] preselected " + preselected + " -> " +
      (result ? *result : std::string("CANCEL")));
  return result;
}

TScriptedUI::TScriptedUI() = default;
TScriptedUI::~TScriptedUI() = default;

// Stored so that a runtime created later in LoadPending is initialised with the same folder; an
// existing runtime is re-initialised at once.
void TScriptedUI::SetSupportFolder(const std::string &folder) {
  Log("support folder " + folder);
  SupportFolder_ = folder;
  if (Runtime_)
    Runtime_->Initialise(folder);
}

// Loading is retried here because LoadDialog only queues definitions until a host can map their
// paths.
void TScriptedUI::SetDialogHost(IDialogHost *host) {
  DialogHost_ = host;
  if (Runtime_ && host)
    Runtime_->SetHost(*host);
  LoadPending();
}

// Always reports success, since the path is only queued; a form that later fails to load leaves
// the dialog to be answered from the script.
bool TScriptedUI::LoadDialog(const std::string &definitionPath, long statementIndex) {
  Log("load dialog " + std::to_string(statementIndex) + " " + definitionPath);
  PendingDialogs_.emplace_back(statementIndex, definitionPath);
  LoadPending();
  return true;
}

// Forms are read once the host can say where the definitions are. A dialog
// without a readable form is answered as before, from the answers alone.
void TScriptedUI::LoadPending() {
  if (!DialogHost_)
    return;
  std::vector<std::pair<long, std::string>> pending;
  // Swapping empties the queue first, so each definition is tried only once; one whose host path
  // is empty or not a regular file is dropped, not kept for a later call.
  pending.swap(PendingDialogs_);
  for (const auto &[index, path] : pending) {
    std::string hostPath = DialogHost_->HostPath(path);
    std::error_code ec;
    if (hostPath.empty() || !std::filesystem::is_regular_file(hostPath, ec))
      continue;
    // A QApplication must exist before any form widget is created, and it is made at most once per
    // process.
    if (!QApplication::instance()) {
      // The scripted backend never shows anything on a screen.
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      static int argc = 1;
      static char name[] = "setuphost";
      static char *argv[] = {name, nullptr};
      // Lives until the process exits; then it goes first, taking the font
      // caches it filled with it.
      static QApplication *application = new QApplication(argc, argv);
      std::atexit([] { delete application; });
    }
    // The runtime is created on the first loadable form and keeps these callbacks for its
    // lifetime.
    if (!Runtime_) {
      Runtime_ = std::make_unique<TDialogRuntime>(*DialogHost_);
      TDialogCallbacks callbacks;
      callbacks.ConfirmCancel = [this](const std::string &caption, const std::string &text) {
        // Button set 4 with no messagebox answer defaults to IDYES, so a scripted run confirms
        // cancelling unless the script answers otherwise.
        return MessageBox(caption, text, Icon::Question, 4) == IDYES;
      };
      callbacks.BrowseForFolder = [this](const std::string &prompt) { return BrowseForFolder(prompt); };
      // This callback always returns no menu item; toggle answers reach the component menu through
      // ApplyComponentMenu instead.
      callbacks.ComponentMenu = [](const std::string &) { return std::optional<EComponentMenuItem>(); };
      callbacks.OpenLink = [this](const std::string &link) { Log("open " + link); };
      Runtime_->SetCallbacks(std::move(callbacks));
      Runtime_->Initialise(SupportFolder_);
    }
    try {
      // A form that fails to load is logged both in the record and in the host's log, and the
      // remaining definitions are still tried.
      Runtime_->LoadDialog(std::to_string(index), path);
    } catch (const std::exception &e) {
      Log("dialog #" + std::to_string(index) + " not loaded: " + e.what());
      DialogHost_->Log(e.what());
    }
  }
}

// Removes, in order, the action answers for this dialog name or "*", and stops at the first dialog
// answer for the same name, so actions written after a dialog's result line are kept for a later
// showing. Answers for other dialogs are passed over and stay queued. Example: for "click A|Ok",
// "dialog A NEXT", "type A|Edit x", only the click is taken.
std::vector<TScriptedUI::Answer> TScriptedUI::TakeActions(const std::string &name) {
  std::lock_guard<std::mutex> g(Lock_);
  std::vector<Answer> actions;
  for (auto it = Answers_.begin(); it != Answers_.end();) {
    bool mine = it->Target == "*" || SameTextAscii(it->Target, name);
    if (it->Kind == "dialog" && mine)
      break;
    if (IsActionKind(it->Kind) && mine) {
      actions.push_back(*it);
      it = Answers_.erase(it);
    } else {
      ++it;
    }
  }
  return actions;
}

// Carries out one action on the named control of a live form and logs it, adding the reason when
// it could not be done. Disabled controls refuse every kind of action except scrolling.
void TScriptedUI::Act(TPoolTemplate &form, const std::string &name, const Answer &a) {
  const std::string what =
      "dialog " + name + ": " + a.Kind + " " + a.Extra + (a.Value.empty() ? "" : " " + a.Value);
  vcl::Control *c = form.Find(a.Extra);
  std::string failure;
  if (!c) {
    failure = "no such control";
  } else if (a.Kind != "scroll" && c->Get("Enabled") == std::optional<std::string>("False")) {
    failure = "disabled"; // the user could not do it either
  } else if (a.Kind == "click") {
    // A real button is clicked through Qt so that its own signals fire; other controls go through
    // the runtime's event handler, shapes with MouseUp and everything else with Click.
    if (auto *button = qobject_cast<QAbstractButton *>(c->Widget()))
      button->click();
    else
      Runtime_->HandleEvent(form, *c, c->Kind() == vcl::ControlKind::Shape ? "MouseUp" : "Click", "");
  } else if (a.Kind == "type") {
    if (!c->Set("Text", a.Value))
      failure = "takes no text";
  } else if (a.Kind == "check" || a.Kind == "uncheck") {
    const bool on = a.Kind == "check";
    // A check list box keeps its checked items as one CRLF-joined Checked value: the item is
    // removed from that list and appended again when checking. Example: "A\r\nB" with check C
    // becomes "A\r\nB\r\nC", and with uncheck A becomes "B".
    if (c->Kind() == vcl::ControlKind::CheckListBox) {
      std::vector<std::string> items, checked;
      std::istringstream in(c->Get("Checked").value_or(""));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (line != a.Value)
          checked.push_back(line);
      }
      if (on)
        checked.push_back(a.Value);
      std::string joined;
      for (const std::string &line : checked)
        joined += (joined.empty() ? "" : "\r\n") + line;
      if (!c->Set("Checked", joined))
        failure = "has no such item";
    } else if (!c->Set("Checked", on ? "True" : "False")) {
      failure = "cannot be checked";
    }
  } else if (a.Kind == "pick") {
    bool done = false;
    switch (c->Kind()) {
    case vcl::ControlKind::TreeView:
      done = c->Set("Path", a.Value);
      break;
    // The first item matching the value, ignoring ASCII case, is chosen by its index; if none
    // matches, done stays false.
    case vcl::ControlKind::RadioGroup: {
      std::istringstream in(c->Get("Items").value_or(""));
      int i = 0;
      for (std::string line; std::getline(in, line); ++i) {
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (SameTextAscii(line, a.Value)) {
          done = c->Set("ItemIndex", std::to_string(i));
          break;
        }
      }
      break;
    }
    // Any other control kind takes the value as its text.
    default:
      done = c->Set("Text", a.Value);
    }
    if (!done)
      failure = "has no such item";
  } else if (a.Kind == "toggle") {
    bool selected = false, known = false;
    // The component's current selection decides which way the toggle goes; if several components
    // share that name, the last one decides.
    for (const TDialogComponent &comp : DialogHost_->Components())
      if (SameTextAscii(comp.Name, a.Value)) {
        known = true;
        selected = comp.Selected;
      }
    if (!known) {
      failure = "no such component";
    } else if (c->Kind() == vcl::ControlKind::TreeView) {
      // A selected component is switched off with the unavailable menu item, and an unselected one
      // is switched on with install component only.
      if (!Runtime_->ApplyComponentMenu(form, *c, a.Value,
                                        selected ? EComponentMenuItem::EntireFeatureWillBeUnavailable
                                                 : EComponentMenuItem::InstallComponentOnly))
        failure = "refused: the component is locked";
    } else if (c->Kind() == vcl::ControlKind::CheckListBox) {
      // Runs again as check or uncheck; the return skips the log below because the inner call has
      // already logged.
      Answer check = a;
      check.Kind = selected ? "uncheck" : "check";
      Act(form, name, check);
      return;
    } else {
      failure = "is no component tree or list";
    }
  } else if (a.Kind == "scroll") {
    // Scrolling moves the vertical bar to its maximum, the bottom of the area.
    auto *area = qobject_cast<QAbstractScrollArea *>(c->Widget());
    if (area)
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    else
      failure = "cannot scroll";
  }
  Log(what + (failure.empty() ? "" : " failed: " + failure));
}

// Uses the live form only when the runtime loaded it, a host is set and the host is not silent;
// otherwise the result comes from the answers alone. Modeless showings get a window id, from the
// runtime or from a counter, and consume no dialog answer.
DialogResult TScriptedUI::ShowDialog(const std::string &name, long statementIndex, bool modal) {
  DialogResult r;
  const std::string id = std::to_string(statementIndex);
  if (Runtime_ && Runtime_->Find(id) && DialogHost_ && !DialogHost_->Silent()) {
    Runtime_->PrepareDialog(id);
    std::string answered;
    // Called by the runtime with the live form. Queued actions are applied first; then, for a
    // modal form still open, the next dialog answer sets its result. A missing answer means NEXT,
    // and any word other than NEXT, BACK or CANCEL becomes a custom result carrying that text.
    auto hook = [&](TPoolTemplate &form) {
      // TakeActions returns copies and has released the lock before Act runs, which matters
      // because Act logs and Log takes the same non-recursive mutex.
      for (const Answer &action : TakeActions(name))
        Act(form, name, action);
      if (!modal || form.Result != DialogOpen)
        return;
      auto a = Take("dialog", name);
      answered = a ? a->Value : "NEXT";
      if (answered == "NEXT")
        form.Result = ResultNext;
      else if (answered == "BACK")
        form.Result = ResultBack;
      else if (answered == "CANCEL")
        form.Result = ResultCancel;
      else {
        form.Result = ResultCustom;
        form.CustomText = answered;
      }
    };
    TShowResult shown = Runtime_->ShowDialog(id, modal, hook);
    if (!modal) {
      r.Code = DialogCode::NotModal;
      r.Window = shown.Window;
      Log("dialog " + name + " #" + id + " modeless window " + std::to_string(r.Window));
      return r;
    }
    // The runtime's result code is converted straight to DialogCode.
    r.Code = DialogCode(shown.Code);
    r.Text = shown.Text;
    // Custom results are logged by their text.
    std::string word = shown.Code == ResultNext     ? "NEXT"
                       : shown.Code == ResultBack   ? "BACK"
                       : shown.Code == ResultCancel ? "CANCEL"
                                                    : shown.Text;
    Log("dialog " + name + " #" + id + " -> " + word);
    return r;
  }
  if (!modal) {
    r.Code = DialogCode::NotModal;
    // Modeless dialogs without a form are numbered from a counter, so each showing gets the next
    // number.
    r.Window = NextWindow_++;
    Log("dialog " + name + " #" + std::to_string(statementIndex) + " modeless window " +
        std::to_string(r.Window));
    return r;
  }
  auto a = Take("dialog", name);
  // Without an answer a modal dialog goes NEXT; any other word becomes DialogCode::Word with that
  // word as its text.
  std::string v = a ? a->Value : "NEXT";
  if (v == "NEXT")
    r.Code = DialogCode::Next;
  else if (v == "BACK")
    r.Code = DialogCode::Back;
  else if (v == "CANCEL")
    r.Code = DialogCode::Cancel;
  else {
    r.Code = DialogCode::Word;
    r.Text = v;
  }
  Log("dialog " + name + " #" + std::to_string(statementIndex) + " -> " + v);
  return r;
}

void TScriptedUI::CloseDialog(long statementIndex) {
  Log("close dialog #" + std::to_string(statementIndex));
  // Closing and hiding reach the runtime only for forms it loaded; dialogs answered from the
  // script alone are just logged.
  if (Runtime_ && Runtime_->Find(std::to_string(statementIndex)))
    Runtime_->CloseDialog(std::to_string(statementIndex));
}
void TScriptedUI::HideDialog(long statementIndex) {
  Log("hide dialog #" + std::to_string(statementIndex));
  if (Runtime_ && Runtime_->Find(std::to_string(statementIndex)))
    Runtime_->HideDialog(std::to_string(statementIndex));
}

// No folder answer, or one saying CANCEL, yields no folder, as if the prompt were cancelled.
std::optional<std::string> TScriptedUI::BrowseForFolder(const std::string &prompt) {
  auto a = Take("folder");
  std::optional<std::string> result;
  if (a && a->Value != "CANCEL")
    result = a->Value;
  Log("folder prompt " + prompt + " -> " + (result ? *result : std::string("CANCEL")));
  return result;
}

int TScriptedUI::ShowRetryDialog(RetryRequest &request) {
  const char *kind = request.Kind == RetryKind::Download  ? "download"
                     : request.Kind == RetryKind::Extract ? "extract"
                                                          : "proxy";
  std::optional<Answer> a;
  {
    std::lock_guard<std::mutex> g(Lock_);
    // Retry answers must match the target exactly, including case, and only the first one for this
    // kind is consumed.
    for (auto it = Answers_.begin(); it != Answers_.end(); ++it)
      if (it->Kind == "retry" && it->Target == kind) {
        a = *it;
        Answers_.erase(it);
        break;
      }
  }
  std::string texts;
  for (const std::string &t : request.Texts)
    texts += (texts.empty() ? "" : " / ") + t;
  std::string shown = "retry " + std::string(kind) + " " + request.Caption + ": " + texts;
  if (request.Kind == RetryKind::Proxy) {
    shown +=
        " [proxy " + request.Server + "|" + request.Port + "|" + request.User + "|" + request.Password + "]";
    // Without a YES answer, the proxy prompt returns IDNO and leaves the request unchanged.
    int answer = IDNO;
    if (a && a->Value == "YES") {
      answer = IDYES;
      // The fields replace all four settings in order, and missing ones become empty. Example:
      // "YES host|8080" sets the server to host and the port to 8080, and clears the user and
      // password.
      if (!a->Extra.empty()) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream in(a->Extra);
        while (std::getline(in, field, '|'))
          fields.push_back(field);
        std::string *edits[] = {&request.Server, &request.Port, &request.User, &request.Password};
        for (size_t i = 0; i < 4; ++i)
          *edits[i] = i < fields.size() ? fields[i] : std::string();
      }
    }
    Log(shown + " -> " +
        (answer == IDYES
             ? "YES " + request.Server + "|" + request.Port + "|" + request.User + "|" + request.Password
             : std::string("NO")));
    return answer;
  }
  shown += std::string(" [") + (request.FirstChecked ? "first" : "second") + " checked]";
  // Without an answer, the dialog behaves as if its timer ran out.
  const std::string value = a ? a->Value : "TIMEOUT";
  // Every answer but CANCEL returns IDOK, and the choice is passed back through FirstChecked; on
  // TIMEOUT, a download keeps whatever choice it already had.
  int answer = IDOK;
  if (value == "CANCEL")
    answer = IDCANCEL;
  else if (value == "RESUME" || value == "DOWNLOAD")
    request.FirstChecked = true;
  else if (value == "NEWCOPY" || value == "EXTRACT")
    request.FirstChecked = false;
  else if (request.Kind == RetryKind::Extract) // the timer checks the fresh download
    request.FirstChecked = true;
  Log(shown + " -> " + value + (answer == IDOK ? (request.FirstChecked ? " (first)" : " (second)") : ""));
  return answer;
}

// Each call is counted under the lock, so MessageRounds shows how often the installer pumped
// messages.
void TScriptedUI::ProcessMessages() {
  {
    std::lock_guard<std::mutex> g(Lock_);
    ++MessageRounds_;
  }
  // The dialogs' timers (the progress display) run here.
  if (Runtime_ && QApplication::instance())
    QApplication::processEvents();
}

long TScriptedUI::MessageRounds() const {
  std::lock_guard<std::mutex> g(Lock_);
  return MessageRounds_;
}

// Each cancel answer satisfies exactly one poll; without one, the installer is not cancelled.
bool TScriptedUI::PollCancel() {
  auto a = Take("cancel");
  if (a)
    Log("user cancels");
  return a.has_value();
}

// The position goes to the current dialog's progress display on a fixed 0 to 100 scale.
void TScriptedUI::UpdateProgress(const std::string &text, int position) {
  Log("progress " + std::to_string(position) + " " + text);
  if (Runtime_ && Runtime_->CurrentDialog())
    Runtime_->UpdateProgress(text, false, 0, 100, position);
}

// Balloons, tray icon, dialog window and taskbar changes are only recorded; nothing is shown.
void TScriptedUI::ShowBalloon(const std::string &title, const std::string &text, Icon icon, int seconds) {
  Log("balloon [" + std::string(IconName(icon)) + "] " + title + ": " + text + " (" +
      std::to_string(seconds) + " s)");
}

void TScriptedUI::SetTrayIcon(bool shown, const std::string &hint) {
  Log(shown ? "tray icon " + hint : std::string("tray icon removed"));
}

void TScriptedUI::ShowDialogWindow(intptr_t window, bool shown) {
  Log("dialog window " + std::to_string(window) + (shown ? " restored" : " hidden"));
}

void TScriptedUI::SetTaskbarMode(const std::string &progressMode) {
  Log("taskbar " + progressMode);
}

} // namespace setuphost::ui
