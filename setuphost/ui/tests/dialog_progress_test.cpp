// The progress display of the current dialog, the taskbar state, the
// progress timer and the tray.
#include "DialogFixture.h"

#include <QElapsedTimer>
#include <QProgressBar>
#include <QWidget>

namespace {

using namespace dialogtest;
using setuphost::ui::ETaskbarState;
using setuphost::ui::TPoolTemplate;

// Dialog 9 is shown modeless with the recording taskbar attached. It holds a Tag 1 bar and gauge,
// a Tag 100 bar bound to PERCENT through its Hint, a Tag 1 status text and two labels. Its one
// rule sets lblBusy to half when bar.Position is 50.
class ProgressTest : public DialogTest {
protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The taskbar is attached before the show, so the show and every later update are recorded.
    Runtime->SetTaskbar(&Taskbar);
    Form = &Load("9", "Progress",
                 Dfm("  object bar: TProgressBar\n    Tag = 1\n    Width = 300\n  end\n"
                     "  object gauge: TGauge\n    Tag = 1\n  end\n"
                     "  object pct: TProgressBar\n    Tag = 100\n    Hint = 'PERCENT'\n  end\n"
                     "  object txtStatus: TStaticText\n    Tag = 1\n  end\n"
                     "  object lblFile: TLabel\n    Caption = 'Copying $CURRENTFILE$'\n  end\n"
                     "  object lblBusy: TLabel\n    Caption = 'idle'\n  end\n"),
                 "IF  bar.Position = 50)  THEN  lblBusy.Caption := half;\r\n");
    Runtime->PrepareDialog("9");
    Runtime->ShowDialog("9", false);
  }
  // Gives "?" when the property has no value.
  std::string Bar(const char *property) { return C(*Form, "bar").Get(property).value_or("?"); }

  setuphost::ui::TRecordingTaskbar Taskbar;
  TPoolTemplate *Form = nullptr;
};

TEST_F(ProgressTest, PositionsTextsAndRules) {
  Host->Set("CURRENTFILE", "app.exe");
  Host->Set("PERCENT", "42");
  // False means no cancel was requested. The bar gets maximum 100 and position 50, which fires the
  // rule on bar.Position = 50.
  EXPECT_FALSE(Runtime->UpdateProgress("Copying files", false, 0, 100, 50));
  EXPECT_EQ(Bar("Max"), "100");
  EXPECT_EQ(Bar("Position"), "50");
  EXPECT_EQ(C(*Form, "txtStatus").Get("Caption"), "Copying files");
  EXPECT_EQ(C(*Form, "lblFile").Get("Caption"), "Copying app.exe");
  EXPECT_EQ(C(*Form, "pct").Get("Position"), "42");
  EXPECT_EQ(C(*Form, "lblBusy").Get("Caption"), "half");
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Normal);
  // The taskbar gets the same position and maximum as the bar.
  EXPECT_EQ(Taskbar.Calls().back(), "progress 50/100");
  // A Tag-100 bar whose variable is no number shows its maximum.
  Host->Set("PERCENT", "lots");
  // PERCENT is not a number now, so the Tag 100 bar shows its maximum, 100, whatever position is
  // passed.
  Runtime->UpdateProgress("x", false, 0, 100, 10);
  EXPECT_EQ(C(*Form, "pct").Get("Position"), "100");
}

TEST_F(ProgressTest, MaximaBeyondTheControlCountInKibibytes) {
  // 5,000,000,000 is more than the bar counts, so both values are divided by 1024, rounding down.
  // The maximum becomes 4,882,812 and the position 2,441,406.
  const int64_t max = 5000000000;
  Runtime->UpdateProgress("big", false, 0, max, 2500000000);
  EXPECT_EQ(Bar("Max"), std::to_string(max / 1024));
  EXPECT_EQ(Bar("Position"), std::to_string(int64_t(2500000000) / 1024));
  // The taskbar takes the values as they are.
  EXPECT_EQ(Taskbar.Calls().back(), "progress 2500000000/5000000000");
  // A gauge cannot hold them: it shows its maximum.
  EXPECT_EQ(C(*Form, "gauge").Get("Position"), C(*Form, "gauge").Get("Max"));
  // A small range is shown unscaled again, on the gauge too.
  Runtime->UpdateProgress("small", false, 0, 10, 3);
  EXPECT_EQ(Bar("Max"), "10");
  EXPECT_EQ(C(*Form, "gauge").Get("Position"), "3");
}

// PROGRESSMODE is read at each update and sets both the bar style and the taskbar state.
TEST_F(ProgressTest, ProgressModeDrivesTheBarAndTheTaskbar) {
  Host->Set("PROGRESSMODE", "MARQUEE");
  Runtime->UpdateProgress("wait", false, 0, 100, 10);
  EXPECT_EQ(Bar("Style"), "pbstMarquee");
  auto *bar = qobject_cast<QProgressBar *>(C(*Form, "bar").Widget());
  EXPECT_EQ(bar->maximum(), 0); // Qt's busy indicator
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Indeterminate);
  // An empty mode returns the bar to the normal style with the given position.
  Host->Set("PROGRESSMODE", "");
  Runtime->UpdateProgress("go", false, 0, 100, 30);
  EXPECT_EQ(Bar("Style"), "pbstNormal");
  EXPECT_EQ(Bar("Position"), "30");
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Normal);
  // Lower-case "error" still gives Error, because TaskbarStateOf ignores case.
  Host->Set("PROGRESSMODE", "error");
  Runtime->UpdateProgress("bad", false, 0, 100, 30);
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Error);
  Host->Set("PROGRESSMODE", "PAUSE");
  Runtime->UpdateProgress("held", false, 0, 100, 30);
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Paused);
}

// In worker mode (second argument true), the passed text and zero range are ignored.
// QRIX_thProgressText, thMin, thMax and thProgress supply the values. QRIX_IsCancelled is copied
// to QRIX_thCancelled, and TRUE makes the call return true.
TEST_F(ProgressTest, WorkerValuesAndCancelPropagation) {
  Host->Set("QRIX_thProgressText", "Extracting");
  Host->Set("QRIX_thProgress", "7");
  Host->Set("QRIX_thMax", "20");
  Host->Set("QRIX_thMin", "2");
  Host->Set("QRIX_IsCancelled", "TRUE");
  EXPECT_TRUE(Runtime->UpdateProgress("$QRIX$", true, 0, 0, 0));
  EXPECT_EQ(Bar("Min"), "2");
  EXPECT_EQ(Bar("Max"), "20");
  EXPECT_EQ(Bar("Position"), "7");
  EXPECT_EQ(C(*Form, "txtStatus").Get("Caption"), "Extracting");
  EXPECT_EQ(Host->Value("QRIX_thCancelled"), "TRUE");
  // Silent: nothing changes on the screen, the cancel still travels.
  Host->SilentMode = true;
  Host->Set("QRIX_IsCancelled", "FALSE");
  // The call returns false now that IsCancelled is FALSE, and Position stays 7 rather than 99.
  EXPECT_FALSE(Runtime->UpdateProgress("quiet", true, 0, 100, 99));
  EXPECT_EQ(Bar("Position"), "7");
  EXPECT_EQ(Host->Value("QRIX_thCancelled"), "FALSE");
}

// The runtime's timer copies worker values to the current dialog only while LongOperation is true.
// Each 1.2 s pump gives the timer time to fire.
TEST_F(ProgressTest, TimerShowsWorkerProgressOnlyDuringALongOperation) {
  Host->Set("QRIX_thProgressText", "Downloading");
  Host->Set("QRIX_thProgress", "60");
  Host->Set("QRIX_thMax", "100");
  Host->Set("QRIX_thMin", "0");
  auto pump = [](int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
  };
  pump(1200);
  // Long is still false, so the timer has left the status empty.
  EXPECT_EQ(C(*Form, "txtStatus").Get("Caption"), "");
  Host->Long = true;
  pump(1200);
  EXPECT_EQ(C(*Form, "txtStatus").Get("Caption"), "Downloading");
  EXPECT_EQ(Bar("Position"), "60");
}

// Opening a message box saves the current mode and sets PAUSE. A true second argument shows Error
// on the taskbar instead.
TEST_F(ProgressTest, MessageBoxBracketPausesAndRestores) {
  Host->Set("PROGRESSMODE", "MARQUEE");
  Runtime->TaskbarStateBracket(true, false);
  EXPECT_EQ(Host->Value("PROGRESSMODE"), "PAUSE");
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Paused);
  Runtime->TaskbarStateBracket(true, true); // a nested box keeps the first saved mode
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Error);
  // Closing restores the mode saved by the first bracket, MARQUEE, and its Indeterminate state.
  Runtime->TaskbarStateBracket(false, false);
  EXPECT_EQ(Host->Value("PROGRESSMODE"), "MARQUEE");
  EXPECT_EQ(Taskbar.State(), ETaskbarState::Indeterminate);
}

// A minimised dialog goes to the tray only while the tray icon is visible. A dialog shown during
// that time is held back until the tray is clicked, which shows it and leaves the minimised one
// hidden.
TEST_F(DialogTest, TrayHoldsBackDialogsUntilClicked) {
  TPoolTemplate &first = Load("1", "First", Dfm(""));
  TPoolTemplate &second = Load("2", "Second", Dfm(""));
  Runtime->PrepareDialog("1");
  Runtime->ShowDialog("1", false);
  // Without the tray icon a minimised dialog stays where it is.
  Runtime->MinimiseDialog();
  EXPECT_FALSE(Runtime->MinimisedToTray());
  Runtime->SetTrayVisible(true);
  // The window is minimised directly, and Settle lets the runtime react to the state change.
  first.Form->Window()->showMinimized();
  Settle();
  EXPECT_TRUE(Runtime->MinimisedToTray());
  EXPECT_FALSE(first.Form->Window()->isVisible());
  Runtime->PrepareDialog("2");
  Runtime->ShowDialog("2", false);
  EXPECT_FALSE(second.Form->Window()->isVisible());
  EXPECT_EQ(Runtime->HeldBack(), second.Id);
  Runtime->TrayClick();
  EXPECT_FALSE(Runtime->MinimisedToTray());
  EXPECT_TRUE(second.Form->Window()->isVisible());
  EXPECT_FALSE(first.Form->Window()->isVisible());
}

// Case is ignored, and an empty or unknown mode gives Normal.
TEST(TaskbarTest, ProgressModesMapToStates) {
  EXPECT_EQ(setuphost::ui::TaskbarStateOf("MARQUEE"), ETaskbarState::Indeterminate);
  EXPECT_EQ(setuphost::ui::TaskbarStateOf("marquee"), ETaskbarState::Indeterminate);
  EXPECT_EQ(setuphost::ui::TaskbarStateOf("ERROR"), ETaskbarState::Error);
  EXPECT_EQ(setuphost::ui::TaskbarStateOf("PAUSE"), ETaskbarState::Paused);
  EXPECT_EQ(setuphost::ui::TaskbarStateOf("NORMAL"), ETaskbarState::Normal);
  EXPECT_EQ(setuphost::ui::TaskbarStateOf(""), ETaskbarState::Normal);
}

} // namespace
