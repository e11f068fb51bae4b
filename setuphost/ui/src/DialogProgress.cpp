// The progress display of the current dialog, the taskbar button and the tray.
#include "SetuphostUi/Dialogs.h"

#include "DialogText.h"
#include "Vcl/Forms.h"

#include <QWidget>

#include <climits>

namespace setuphost::ui {

using namespace dlg;
using vcl::Control;
using vcl::ControlKind;

namespace {

// Reads a script variable as an integer. A missing variable reads as "0", and text that
// ParseInteger rejects also gives 0, so callers never see a failure.
int64_t VariableNumber(IDialogHost &host, const char *name) {
  return ParseInteger(host.Variable(name).value_or("0")).value_or(0);
}

// A value a progress control can hold, or nothing.
std::optional<std::string> Fits(int64_t v) {
  // Only values inside the int range become text. For example, 3000000000 yields nullopt, which
  // the callers treat as a reason to show the bar full.
  if (v < INT_MIN || v > INT_MAX)
    return std::nullopt;
  return std::to_string(v);
}

// Fills a bar whose values could not be set by copying its current Max text into Position. If Max
// cannot be read, the bar is left unchanged.
void ToMaximum(Control &c) {
  if (auto max = c.Get("Max"))
    c.Set("Position", *max);
}

} // namespace

// Returns whether the cancel variable reads as true. That flag is read first, so a silent run or a
// missing dialog still reports it. With propagate, the flag is also copied to the thread-side
// cancel variable.
bool TDialogRuntime::UpdateProgress(const std::string &textIn, bool propagate, int64_t minimum,
                                    int64_t maximum, int64_t position) {
  IDialogHost &h = *Host_;
  const bool cancelled = IsTrueText(h.Variable("QRIX_IsCancelled").value_or(""));
  if (propagate)
    h.WriteVariable("QRIX_thCancelled", Truth(cancelled), "UpdateProgress");
  if (h.Silent())
    return cancelled;
  std::string text = textIn;
  // The marker text replaces the text and all three numbers with the thread-side variables.
  // ProgressTick always calls with this marker.
  if (text == "$QRIX$") {
    text = h.Variable("QRIX_thProgressText").value_or("");
    position = VariableNumber(h, "QRIX_thProgress");
    maximum = VariableNumber(h, "QRIX_thMax");
    minimum = VariableNumber(h, "QRIX_thMin");
  }
  TPoolTemplate *form = CurrentDialog();
  if (!form || !form->Form)
    return cancelled;
  const std::string mode = Upper(h.Variable("PROGRESSMODE").value_or(""));
  const bool marquee = mode == "MARQUEE";
  if (!marquee) {
    Taskbar_->SetState(form->Window, ETaskbarState::Normal);
    // Negative position or maximum are clamped to 0 before the unsigned conversion, so the taskbar
    // never receives a wrapped value.
    Taskbar_->SetProgress(form->Window, uint64_t(std::max<int64_t>(position, 0)),
                          uint64_t(std::max<int64_t>(maximum, 0)));
  } else {
    Taskbar_->SetState(form->Window, ETaskbarState::Indeterminate);
  }
  // ERROR and PAUSE are applied after the normal state and override it. They cannot meet MARQUEE,
  // because the mode holds only one word.
  if (mode == "ERROR")
    Taskbar_->SetState(form->Window, ETaskbarState::Error);
  else if (mode == "PAUSE")
    Taskbar_->SetState(form->Window, ETaskbarState::Paused);

  // Change events are off while captions and bar values are written, and the earlier flag is
  // restored so an outer suppression survives.
  bool saved = SuppressEvents_;
  SuppressEvents_ = true;
  for (const auto &owned : form->Form->Controls()) {
    Control &c = *owned;
    switch (c.Kind()) {
    case ControlKind::Label:
    case ControlKind::Panel:
    case ControlKind::Button:
    case ControlKind::TabSheet:
    case ControlKind::StaticText: {
      // Static text with tag 1 shows the progress text. Other captioned controls get their
      // remembered text expanded again, so embedded variables follow the script. The caption is
      // only set when it differs.
      if (c.Kind() == ControlKind::StaticText && c.Tag() == 1) {
        c.Set("Caption", text);
        break;
      }
      if (auto remembered = Remembered(form->DefinitionName + "." + c.Name())) {
        std::string expanded = h.Expand(*remembered);
        if (c.Get("Caption") != std::optional<std::string>(expanded))
          c.Set("Caption", expanded);
      }
      break;
    }
    case ControlKind::ProgressBar: {
      const bool gauge = SameText(c.ClassName(), "TGauge");
      // Tag 1 bars take the arguments. Tag 100 bars take a 0-100 value from the variable named in
      // their hint.
      if (c.Tag() == 1) {
        if (!gauge && marquee) {
          c.Set("Style", "pbstMarquee");
          break;
        }
        if (!gauge)
          c.Set("Style", "pbstNormal");
        int64_t mx = maximum, mn = minimum, pos = position;
        // Beyond what the control holds, everything counts in KiB.
        if (!gauge && mx >= (int64_t(1) << 31)) {
          // For example, a maximum of 6442450944 becomes 6291456, with min and position scaled
          // alike. A TGauge is not scaled.
          mx /= 1024;
          mn /= 1024;
          pos /= 1024;
        }
        auto smx = Fits(mx), smn = Fits(mn), spos = Fits(pos);
        // The setters short-circuit, so any value outside int or any refused Set leaves the bar
        // full.
        if (!smx || !smn || !spos || !c.Set("Max", *smx) || !c.Set("Min", *smn) || !c.Set("Position", *spos))
          ToMaximum(c);
      } else if (c.Tag() == 100) {
        c.Set("Max", "100");
        c.Set("Min", "0");
        auto v = ParseInteger(h.Variable(BoundName(c.Hint())).value_or(""));
        if (!v || !Fits(*v) || !c.Set("Position", std::to_string(*v)))
          ToMaximum(c);
      }
      break;
    }
    default:
      break;
    }
  }
  SuppressEvents_ = saved;
  // Rules run after all updates, so rules that test captions or positions see the new values.
  EvaluateRules(*form);
  return cancelled;
}

// On enter, PROGRESSMODE is saved only once, so nested enters keep the first value, and it is then
// set to ERROR or PAUSE. On leave it is restored and forgotten. The taskbar follows the variable,
// using window 0 when no dialog is current.
void TDialogRuntime::TaskbarStateBracket(bool enter, bool error) {
  IDialogHost &h = *Host_;
  if (enter) {
    if (!SavedProgressMode_)
      SavedProgressMode_ = h.Variable("PROGRESSMODE").value_or("");
    h.WriteVariable("PROGRESSMODE", error ? "ERROR" : "PAUSE", "TaskbarStateBracket");
  } else if (SavedProgressMode_) {
    h.WriteVariable("PROGRESSMODE", *SavedProgressMode_, "TaskbarStateBracket");
    SavedProgressMode_.reset();
  }
  TPoolTemplate *form = CurrentDialog();
  Taskbar_->SetState(form ? form->Window : 0, TaskbarStateOf(h.Variable("PROGRESSMODE").value_or("")));
}

// Driven by each dialog's one-second timer while that dialog is current, and only during the
// host's long operation.
void TDialogRuntime::ProgressTick() {
  if (Host_->LongOperation())
    UpdateProgress("$QRIX$", true, 0, 0, 0);
}

// Does nothing unless the tray icon is shown. The dialog on screen is hidden and remembered in
// HeldBack_ for TrayClick, while ShownId_ is kept.
void TDialogRuntime::MinimiseDialog() {
  if (!TrayVisible_)
    return;
  MinimisedToTray_ = true;
  if (TPoolTemplate *form = Find(ShownId_)) {
    HeldBack_ = form->Id;
    form->Form->Window()->hide();
  }
}

// Shows the held-back dialog again and hides any other shown dialog after allowing it to close, so
// one dialog is on screen. HeldBack_ is cleared even when no dialog is found.
void TDialogRuntime::TrayClick() {
  MinimisedToTray_ = false;
  if (TPoolTemplate *form = Find(HeldBack_)) {
    QWidget *w = form->Form->Window();
    w->showNormal();
    w->raise();
    w->activateWindow();
    if (!ShownId_.empty() && ShownId_ != form->Id)
      if (TPoolTemplate *previous = Find(ShownId_)) {
        previous->MayClose = true;
        previous->Form->Window()->hide();
      }
    ShownId_ = form->Id;
  }
  HeldBack_.clear();
}

} // namespace setuphost::ui
