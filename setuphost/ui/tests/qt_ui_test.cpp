// The Qt backend on Qt's offscreen platform: each test drives the window the
// backend opens from a timer, through its widgets, and checks the answer the
// engine gets back.
#include "SetuphostUi/QtUI.h"

#include "Vcl/Forms.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace setuphost::ui;

namespace {

// Runs `act` on the modal window as soon as one is up; the backend's call
// that opened it is waiting in its own event loop meanwhile.
void WhenModal(std::function<void(QWidget *)> act) {
  // A zero interval fires the timer on each pass of whichever event loop runs, including the one
  // the backend's modal call enters. The check therefore repeats until a modal widget exists.
  auto *timer = new QTimer;
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget *w = QApplication::activeModalWidget();
    if (!w)
      return;
    // Stopping before act makes the action run only once. deleteLater frees the heap timer after
    // this slot returns, since no parent owns it.
    timer->stop();
    timer->deleteLater();
    act(w);
  });
  timer->start();
}

// Matches a button by its text with mnemonic ampersands removed, so "&Retry" matches "Retry".
// Gives null when no button matches.
QAbstractButton *ButtonNamed(QWidget *box, const QString &text) {
  for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
    if (b->text().remove('&') == text)
      return b;
  return nullptr;
}

// One row of the message-box table: the engine's button-set number, the icon asked for, the button
// to press, the code the engine must get back, and the icon and button count the box must show.
struct BoxCase {
  int Buttons;
  Icon Kind;
  QString Click; // empty: close the box with Escape
  int Expected;
  QMessageBox::Icon ShownIcon;
  int ButtonCount;
};

TEST(QtUIMessageBox, ButtonSetsAnswerTheEngineCodes) {
  QtUI ui;
  // Per the rows, set 0 has OK alone, 1 two buttons including Cancel, 2 Abort, Retry and Ignore, 3
  // three including No, 4 two including Yes, and 5 two including Retry. Closing without a click
  // gives OK for set 0 and Cancel for sets 1 and 3.
  const BoxCase cases[] = {
      {0, Icon::Error, "OK", IDOK, QMessageBox::Critical, 1},
      {0, Icon::Information, "", IDOK, QMessageBox::Information, 1}, // Escape on OK alone: OK
      {1, Icon::Warning, "Cancel", IDCANCEL, QMessageBox::Warning, 2},
      {1, Icon::Warning, "", IDCANCEL, QMessageBox::Warning, 2},
      {2, Icon::Error, "Retry", IDRETRY, QMessageBox::Critical, 3},
      {2, Icon::Error, "Ignore", IDIGNORE, QMessageBox::Critical, 3},
      {2, Icon::Error, "Abort", IDABORT, QMessageBox::Critical, 3},
      {3, Icon::Question, "No", IDNO, QMessageBox::Question, 3},
      {3, Icon::Question, "", IDCANCEL, QMessageBox::Question, 3},
      {4, Icon::Question, "Yes", IDYES, QMessageBox::Question, 2},
      {5, Icon::None, "Retry", IDRETRY, QMessageBox::NoIcon, 2},
  };
  for (const BoxCase &c : cases) {
    SCOPED_TRACE("buttons " + std::to_string(c.Buttons) + " click " + c.Click.toStdString());
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int count = 0;
    // The lambda captures the case and the outputs by reference. It runs inside the MessageBox
    // call below, before that call returns, so those locals are still alive.
    WhenModal([&](QWidget *w) {
      auto *box = qobject_cast<QMessageBox *>(w);
      ASSERT_NE(box, nullptr);
      caption = box->windowTitle();
      text = box->text();
      icon = box->icon();
      count = int(box->buttons().size());
      if (c.Click.isEmpty()) {
        box->reject(); // what Escape or the close button does
        return;
      }
      QAbstractButton *b = ButtonNamed(box, c.Click);
      ASSERT_NE(b, nullptr);
      b->click();
    });
    // The text uses bare carriage returns as line breaks. Each becomes a newline in the box, so
    // two in a row leave an empty line, as the text check expects.
    const int answer = ui.MessageBox("Velmora Demo - Velmora Wizard", "Line one\r\rLine three", c.Kind, c.Buttons);
    EXPECT_EQ(answer, c.Expected);
    EXPECT_EQ(caption, "Velmora Demo - Velmora Wizard");
    EXPECT_EQ(text, "Line one\n\nLine three");
    EXPECT_EQ(icon, c.ShownIcon);
    EXPECT_EQ(count, c.ButtonCount);
  }
}

// For set 4 the box has no escape button, so it can only close through one of its answers. The
// flag starts true, so a false value proves the lambda ran and found none.
TEST(QtUIMessageBox, YesNoCannotBeClosedWithoutAnAnswer) {
  QtUI ui;
  bool escapeAnswered = true;
  WhenModal([&](QWidget *w) {
    auto *box = qobject_cast<QMessageBox *>(w);
    ASSERT_NE(box, nullptr);
    escapeAnswered = box->escapeButton() != nullptr;
    ButtonNamed(box, "No")->click();
  });
  EXPECT_EQ(ui.MessageBox("c", "t", Icon::Question, 4), IDNO);
  EXPECT_FALSE(escapeAnswered);
}

// The string is not valid UTF-8, so its bytes are read as code page 1252. The expected text shows
// the mapping: \x80 becomes U+20AC, \xEF becomes U+00EF, and \x93 and \x94 become the curly
// quotes.
TEST(QtUIMessageBox, TextsThatAreNotUtf8AreCodePage1252) {
  QtUI ui;
  QString text;
  WhenModal([&](QWidget *w) {
    text = qobject_cast<QMessageBox *>(w)->text();
    ButtonNamed(w, "OK")->click();
  });
  ui.MessageBox("c", std::string("Price: 5 \x80, na\xEFve \x93quoted\x94"), Icon::Information, 0);
  EXPECT_EQ(text, QString::fromUtf8("Price: 5 \u20AC, na\u00EFve \u201Cquoted\u201D"));
}

TEST(QtUILanguage, PreselectsAndAnswersTheChosenLanguage) {
  QtUI ui;
  const std::vector<std::string> languages = {"English", "German", "French"};
  // Shows that the preselection is matched ignoring case and falls back to the first language when
  // not offered. A row chosen by the user wins over it, and Cancel answers nullopt.
  struct Case {
    std::string Preselected;
    int Choose; // row to choose; -1 keep the preselection
    bool Cancel;
    std::optional<std::string> Expected;
    QString ShownSelection;
  } cases[] = {
      {"german", -1, false, "German", "German"}, // matched ignoring case
      {"Klingon", -1, false, "English", "English"}, // not offered: the first
      {"English", 2, false, "French", "English"},
      {"French", -1, true, std::nullopt, "French"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Preselected);
    QString title, shown;
    WhenModal([&](QWidget *w) {
      title = w->windowTitle();
      // The list is found by its object name, so the backend must keep that name for the test to
      // reach it.
      auto *list = w->findChild<QListWidget *>("LanguageList");
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->count(), 3);
      shown = list->currentItem()->text();
      if (c.Choose >= 0)
        list->setCurrentRow(c.Choose);
      auto *buttons = w->findChild<QDialogButtonBox *>();
      buttons->button(c.Cancel ? QDialogButtonBox::Cancel : QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(ui.ChooseLanguage("Select Setup Language", languages, c.Preselected), c.Expected);
    EXPECT_EQ(title, "Select Setup Language");
    EXPECT_EQ(shown, c.ShownSelection);
  }
}

TEST(QtUIFolderPrompt, OffersFoldersOnlyAndMapsTheChoice) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path root = dir.path().toStdString();
  std::filesystem::create_directories(root / "drives/C/Apps");
  QtUI::PathMapping paths;
  // Maps paths under the temporary drives/C to drive-letter form, e.g. root/drives/C/Apps becomes
  // "C:\Apps". Anything outside that prefix gives nullopt.
  paths.ToWindows = [root](const std::string &host) -> std::optional<std::string> {
    const std::string prefix = (root / "drives/C").string();
    if (host.compare(0, prefix.size(), prefix) != 0)
      return std::nullopt;
    std::string rest = host.substr(prefix.size());
    for (char &ch : rest)
      if (ch == '/')
        ch = '\\';
    return "C:" + rest;
  };
  QtUI ui(paths);

  // Runs once accepting and once rejecting. Both runs require a directory-mode dialog that shows
  // only directories.
  for (bool cancel : {false, true}) {
    bool foldersOnly = false;
    QString title;
    WhenModal([&](QWidget *w) {
      auto *dialog = qobject_cast<QFileDialog *>(w);
      ASSERT_NE(dialog, nullptr);
      title = dialog->windowTitle();
      foldersOnly = dialog->fileMode() == QFileDialog::Directory && dialog->testOption(QFileDialog::ShowDirsOnly);
      if (cancel) {
        dialog->reject();
        return;
      }
      dialog->setDirectory(QString::fromStdString((root / "drives/C").string()));
      dialog->selectFile(QString::fromStdString((root / "drives/C/Apps").string()));
      static_cast<QDialog *>(dialog)->accept();
    });
    auto chosen = ui.BrowseForFolder("Please locate your original setup sources");
    EXPECT_TRUE(foldersOnly);
    EXPECT_EQ(title, "Please locate your original setup sources");
    if (cancel)
      EXPECT_EQ(chosen, std::nullopt);
    else
      EXPECT_EQ(chosen, std::optional<std::string>("C:\\Apps"));
  }

  // A folder the machine cannot name is no answer.
  WhenModal([&](QWidget *w) {
    auto *dialog = qobject_cast<QFileDialog *>(w);
    dialog->setDirectory(QString::fromStdString(root.string()));
    dialog->selectFile(QString::fromStdString(root.string()));
    static_cast<QDialog *>(dialog)->accept();
  });
  // The accepted folder is the temporary root itself, outside drives/C, so ToWindows finds no name
  // for it.
  EXPECT_EQ(ui.BrowseForFolder("Choose"), std::nullopt);
}

TEST(QtUIStartupWindows, PreparingWindowSitsBelowTheSplash) {
  QTemporaryDir dir;
  const std::string bmp = (dir.path() + "/setup.bmp").toStdString();
  // The splash is expected to take the bitmap's own size, 200 by 100.
  QImage picture(200, 100, QImage::Format_RGB32);
  picture.fill(Qt::darkBlue);
  ASSERT_TRUE(picture.save(QString::fromStdString(bmp), "BMP"));

  QtUI ui;
  ui.ShowSplash(bmp);
  ASSERT_NE(ui.SplashWindow(), nullptr);
  EXPECT_EQ(ui.SplashWindow()->size(), QSize(200, 100));
  ui.ShowPreparing("Velmora Wizard", "Velmora is preparing the Velmora Wizard. Please wait.");
  QWidget *prep = ui.PreparingWindow();
  ASSERT_NE(prep, nullptr);
  EXPECT_TRUE(prep->isVisible());
  EXPECT_EQ(prep->windowTitle(), "Velmora Wizard");
  EXPECT_EQ(prep->findChild<QLabel *>("Label1")->text(), "Velmora is preparing the Velmora Wizard. Please wait.");
  QWidget *splash = ui.SplashWindow();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The expected spot comes from PlacePreparingWindow, given the splash's rectangle relative to
  // the screen's origin. The actual position is made relative the same way, so the check holds
  // whatever the screen's offset.
  const Rect expected = PlacePreparingWindow({splash->x() - screen.left(), splash->y() - screen.top(), 200, 100},
                                             prep->width(), prep->height(), screen.width(), screen.height());
  EXPECT_EQ(prep->x() - screen.left(), expected.Left);
  EXPECT_EQ(prep->y() - screen.top(), expected.Top);

  // With arguments 0, 4 and 3, the bar shows a maximum of 4 and a value of 3.
  ui.SetPreparingProgress(0, 4, 3);
  auto *bar = prep->findChild<QProgressBar *>("ProgressBar");
  EXPECT_EQ(bar->maximum(), 4);
  EXPECT_EQ(bar->value(), 3);

  // A message box at this time belongs to the preparing window.
  QWidget *owner = nullptr;
  WhenModal([&](QWidget *w) {
    owner = w->parentWidget();
    ButtonNamed(w, "OK")->click();
  });
  ui.MessageBox("Velmora Wizard", "Setup resource not found", Icon::Error, 0);
  EXPECT_EQ(owner, prep);

  // After hiding, both accessors return null.
  ui.HideStartupWindows();
  EXPECT_EQ(ui.SplashWindow(), nullptr);
  EXPECT_EQ(ui.PreparingWindow(), nullptr);
}

// A missing bitmap leaves no splash for the preparing window to sit below. It is then placed by
// CentreOnScreen, shifted by the screen's origin.
TEST(QtUIStartupWindows, WithoutABitmapThePreparingWindowIsCentred) {
  QtUI ui;
  ui.ShowSplash("/nonexistent/setup.bmp");
  EXPECT_EQ(ui.SplashWindow(), nullptr);
  ui.ShowPreparing("Velmora Wizard", "Please wait.");
  QWidget *prep = ui.PreparingWindow();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const Rect c = CentreOnScreen(prep->width(), prep->height(), screen.width(), screen.height());
  EXPECT_EQ(prep->pos(), QPoint(screen.left() + c.Left, screen.top() + c.Top));
}

TEST(QtUITaskbar, LauncherEntryFollowsTheState) {
  struct Case {
    ETaskbarState State;
    uint64_t Position, Maximum;
    LauncherEntryUpdate Expected;
  } cases[] = {
      {ETaskbarState::Normal, 25, 100, {0.25, true, false}},
      {ETaskbarState::Normal, 5, 0, {0, false, false}},
      {ETaskbarState::Normal, 150, 100, {1.0, true, false}},
      {ETaskbarState::Indeterminate, 25, 100, {0.25, false, false}},
      {ETaskbarState::Error, 50, 100, {0.5, true, true}},
      {ETaskbarState::Paused, 2500000000LL, 5000000000LL, {0.5, true, true}},
  };
  // Progress is position over maximum, capped at 1: 150 of 100 gives 1.0. A zero maximum gives 0
  // with the bar hidden. Indeterminate keeps the fraction but hides the bar, and Error and Paused
  // set urgent. The 2.5e9 of 5e9 row shows values past 32 bits still give 0.5.
  for (const Case &c : cases) {
    const LauncherEntryUpdate u = LauncherEntryFor(c.State, c.Position, c.Maximum);
    EXPECT_DOUBLE_EQ(u.Progress, c.Expected.Progress);
    EXPECT_EQ(u.ProgressVisible, c.Expected.ProgressVisible);
    EXPECT_EQ(u.Urgent, c.Expected.Urgent);
  }
}

// The launcher entry's signals as a bus monitor nobody here wrote sees them,
// on a private session bus started for the test.
TEST(QtUITaskbar, LauncherEntrySignalsReachTheBus) {
  if (!TLauncherEntryTaskbar::Supported())
    GTEST_SKIP() << "built without Qt D-Bus";
  QProcess bus;
  // With --print-address=1 the daemon writes its address to standard output. Reading stops once a
  // newline arrives, and the address is cut there, so any extra output after it is dropped.
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted(10000)) << "dbus-daemon is needed for this test";
  std::string address;
  while (address.find('\n') == std::string::npos && bus.waitForReadyRead(10000))
    address += bus.readAllStandardOutput().toStdString();
  address = address.substr(0, address.find('\n'));
  ASSERT_FALSE(address.empty());

  QProcess monitor;
  // The match rule limits the monitor's output to signals on the launcher entry interface, plus
  // the monitor's own name signals awaited below.
  monitor.start("dbus-monitor", {"--address", QString::fromStdString(address),
                                 "type='signal',interface='com.canonical.Unity.LauncherEntry'"});
  ASSERT_TRUE(monitor.waitForStarted(10000));
  std::string seen;
  // The monitor announces itself with a signal of its own once it listens.
  while (seen.find("NameAcquired") == std::string::npos && seen.find("NameLost") == std::string::npos &&
         monitor.waitForReadyRead(10000))
    seen += monitor.readAllStandardOutput().toStdString();

  {
    // The taskbar is destroyed at the end of this scope, before the monitor's output is read. It
    // talks to the private bus by the address read above.
    TLauncherEntryTaskbar taskbar("velmora-setup.desktop", address);
    ASSERT_TRUE(taskbar.Connected());
    // Progress 3 of 4 is expected on the bus as "double 0.75".
    taskbar.SetProgress(0, 3, 4);
    taskbar.SetState(0, ETaskbarState::Error);
  }
  // Drops everything read while waiting for the monitor to listen, so the searches below see only
  // later output.
  seen.clear();
  // Until the monitor has printed both signals to the urgent flag's value.
  auto complete = [](const std::string &text) {
    // Each search starts after the previous hit and carries npos forward on a miss. The urgent key
    // must follow the second Update, and a boolean must follow that key.
    const size_t first = text.find("member=Update");
    const size_t second = first == std::string::npos ? first : text.find("member=Update", first + 1);
    const size_t urgent = second == std::string::npos ? second : text.find("\"urgent\"", second);
    return urgent != std::string::npos && text.find("boolean", urgent) != std::string::npos;
  };
  while (!complete(seen) && monitor.waitForReadyRead(10000))
    seen += monitor.readAllStandardOutput().toStdString();
  EXPECT_NE(seen.find("member=Update"), std::string::npos) << seen;
  EXPECT_NE(seen.find("application://velmora-setup.desktop"), std::string::npos) << seen;
  EXPECT_NE(seen.find("double 0.75"), std::string::npos) << seen;
  // The second signal: the error state asks for attention.
  const size_t second = seen.find("member=Update", seen.find("member=Update") + 1);
  ASSERT_NE(second, std::string::npos) << seen;
  const std::string last = seen.substr(second);
  const size_t urgent = last.find("\"urgent\"");
  ASSERT_NE(urgent, std::string::npos) << last;
  EXPECT_NE(last.find("boolean true", urgent), std::string::npos) << last;

  // Both helper processes are killed and reaped, so the private bus and the monitor end with the
  // test.
  monitor.kill();
  monitor.waitForFinished();
  bus.kill();
  bus.waitForFinished();
}

} // namespace

int main(int argc, char **argv) {
  // The platform must be set before QApplication is built, because it is chosen during
  // construction. This makes every window offscreen.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // One application object exists for the whole run, so each test's QtUI and WhenModal's timers
  // have an event loop to use.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
