// Talking to the user outside the wizard pages: "MessageBox",
// "MessageBalloon" and "System Tray", and the taskbar state bracket that
// every message box of these commands is shown in.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"
#include "Setuphost/TaskbarBracket.h"

namespace setuphost {

namespace {

constexpr const char *kProgressMode = "PROGRESSMODE";

// The bracket and tray state of a run. It belongs to the run whose variable
// store it was last used with; a new run starts it afresh.
struct TTaskbar {
  std::mutex Lock;
  const void *Owner = nullptr;
  // PROGRESSMODE as each open bracket found it, the innermost last.
  std::vector<std::string> Saved;
  std::optional<uint64_t> BalloonUntil; // the balloon timer's end
  bool InTray = false;

  void Adopt(const TRunContext &run) {
    if (Owner != &run.Store) {
      Owner = &run.Store;
      Saved.clear();
      BalloonUntil.reset();
      InTray = false;
    }
  }
};

TTaskbar &Taskbar() {
  static TTaskbar t;
  return t;
}

// With the lock held.
void Bracket(TRunContext &run, TTaskbar &t, bool enter, bool error) {
  // Brackets nest: leaving one puts back the mode it found, so a box shown
  // while a balloon holds the pause form returns to the pause form.
  if (enter) {
    t.Saved.push_back(run.Store.Get(kProgressMode));
    run.Store.Put(kProgressMode, error ? "ERROR" : "PAUSE");
  } else if (!t.Saved.empty()) {
    run.Store.Put(kProgressMode, t.Saved.back());
    t.Saved.pop_back();
  }
  run.Ui.SetTaskbarMode(run.Store.Get(kProgressMode));
}

// With the lock held.
void Tick(TRunContext &run, TTaskbar &t) {
  if (t.BalloonUntil && TickCount() >= *t.BalloonUntil) {
    t.BalloonUntil.reset();
    Bracket(run, t, false, false);
  }
}

ui::Icon BoxIcon(int64_t code) {
  switch (code) {
  case 0:
    return ui::Icon::Information;
  case 1:
    return ui::Icon::Question;
  case 2:
    return ui::Icon::Warning;
  case 3:
    return ui::Icon::Error;
  default:
    return ui::Icon::None;
  }
}

// The script's buttons code as the system's message box type.
int BoxButtons(int64_t code) {
  switch (code) {
  case 0:
    return 2; // MB_ABORTRETRYIGNORE
  case 2:
    return 1; // MB_OKCANCEL
  case 3:
    return 5; // MB_RETRYCANCEL
  case 4:
    return 4; // MB_YESNO
  case 5:
    return 3; // MB_YESNOCANCEL
  default:
    return 0; // MB_OK
  }
}

const char *AnswerText(int answer) {
  switch (answer) {
  case ui::IDOK:
    return "OK";
  case ui::IDCANCEL:
    return "CANCEL";
  case ui::IDABORT:
    return "ABORT";
  case ui::IDRETRY:
    return "RETRY";
  case ui::IDIGNORE:
    return "IGNORE";
  case ui::IDYES:
    return "YES";
  case ui::IDNO:
    return "NO";
  default:
    return "";
  }
}

void MessageBoxCommand(TCommandContext &c) {
  const std::string caption = c.Text(1);
  const std::string message = c.Text(2);
  const int64_t iconCode = c.Integer(3);
  const int64_t buttonsCode = c.Integer(4);
  if (c.Engine().Silent)
    return;
  const bool errorForm = iconCode == 3 && buttonsCode == 1;
  TaskbarStateBracket(c.Run, true, errorForm);
  const ui::Icon icon = BoxIcon(iconCode);
  const int buttons = BoxButtons(buttonsCode);
  // A box that cannot be shown over the dialog window (answer 0) is shown
  // again on its own.
  int answer = c.Run.Ui.MessageBox(caption, message, icon, buttons);
  if (answer == 0)
    answer = c.Run.Ui.MessageBox(caption, message, icon, buttons);
  TaskbarStateBracket(c.Run, false, errorForm);
  c.WriteResult(AnswerText(answer));
}

void MessageBalloon(TCommandContext &c) {
  const std::string title = c.Text(1);
  const std::string message = c.Text(2);
  const int64_t iconCode = c.Integer(3);
  int64_t seconds = c.Integer(4);
  seconds = seconds < 10 ? 10 : seconds > 30 ? 30 : seconds;
  if (c.Engine().Silent)
    return;
  const ui::Icon icon = iconCode == 1   ? ui::Icon::Warning
                        : iconCode == 2 ? ui::Icon::Error
                                        : ui::Icon::Information;
  c.Run.Ui.SetTrayIcon(true, title);
  c.Run.Ui.ShowBalloon(title, message, icon, static_cast<int>(seconds));
  StartBalloonTimer(c.Run, static_cast<uint64_t>(seconds) * 1000);
}

void RestoreWindow(TCommandContext &c, TTaskbar &t) {
  c.Run.Ui.ShowDialogWindow(c.Run.State.DialogWindow, true);
  t.InTray = false;
}

void SystemTray(TCommandContext &c) {
  const bool hide = c.Flag(1), show = c.Flag(2), restore = c.Flag(3), remove = c.Flag(4);
  const bool silent = c.Engine().Silent;
  const std::string hint = c.Run.Title;
  TTaskbar &t = Taskbar();
  std::lock_guard g(t.Lock);
  t.Adopt(c.Run);
  Tick(c.Run, t);
  if (hide) {
    if (!silent)
      c.Run.Ui.SetTrayIcon(true, hint);
    c.Run.Ui.ShowDialogWindow(c.Run.State.DialogWindow, false);
    t.InTray = true;
  }
  if (show && !silent)
    c.Run.Ui.SetTrayIcon(true, hint);
  if (restore)
    RestoreWindow(c, t);
  if (remove) {
    c.Run.Ui.SetTrayIcon(false, hint);
    RestoreWindow(c, t);
  }
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "MessageBox",
     .Params = {Text1, Text2, Integer, Integer, Var},
     .Result = 5,
     .Run = MessageBoxCommand},
    {.Name = "MessageBalloon", .Params = {Text1, Text2, Integer, Integer}, .Run = MessageBalloon},
    {.Name = "System Tray", .Params = {Exact, Exact, Exact, Exact}, .Run = SystemTray},
};

} // namespace

void TaskbarStateBracket(TRunContext &run, bool enter, bool error) {
  TTaskbar &t = Taskbar();
  std::lock_guard g(t.Lock);
  t.Adopt(run);
  Tick(run, t);
  Bracket(run, t, enter, error);
}

void StartBalloonTimer(TRunContext &run, uint64_t ms) {
  TTaskbar &t = Taskbar();
  std::lock_guard g(t.Lock);
  t.Adopt(run);
  Tick(run, t);
  // A running timer keeps its bracket and starts again.
  if (!t.BalloonUntil)
    Bracket(run, t, true, false);
  t.BalloonUntil = TickCount() + ms;
}

void BalloonTimerTick(TRunContext &run) {
  TTaskbar &t = Taskbar();
  std::lock_guard g(t.Lock);
  t.Adopt(run);
  Tick(run, t);
}

bool InTray(const TRunContext &run) {
  TTaskbar &t = Taskbar();
  std::lock_guard g(t.Lock);
  return t.Owner == &run.Store && t.InTray;
}

std::span<const TCommandSpec> InteractionCommands() {
  return kCommands;
}

} // namespace setuphost
