/*
 * Qt front end of the setup engine: message boxes, splash and preparing windows, the retry and
 * proxy dialogs, language and folder choice, and the tray icon and balloons; wizard dialogs are
 * handed to a TDialogRuntime, and a taskbar class reports progress as launcher Update signals over
 * D-Bus. The runtime is created on the first non-null SetDialogHost, and LoadDialog calls made
 * earlier wait in Pending_ until then. Boxes and dialogs are parented to whatever Owner finds
 * visible. Taskbar states are bracketed: TaskbarBrackets_ counts the open brackets, and the mode
 * set by SetTaskbarMode returns when the count reaches zero.
 */
#include "SetuphostUi/QtUI.h"

#include "SetuphostUi/Placement.h"
#include "Vcl/FormTree.h"
#include "Vcl/Forms.h"
#include "WinText/Cp1252.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFont>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QGroupBox>
#include <QLineEdit>
#include <QFormLayout>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#ifdef SETUPHOST_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <strings.h>
#include <cstdlib>
#include <filesystem>

namespace setuphost::ui {

namespace {

// Engine texts are UTF-8 where they came from a form or the script author's
// source; anything that is not valid UTF-8 is read as code page 1252.
QString Q(const std::string &s) {
  // A decode that needed replacement characters is redone byte by byte through code page 1252,
  // giving one QChar per input byte.
  QString utf8 = QString::fromUtf8(s.data(), qsizetype(s.size()));
  if (!utf8.contains(QChar::ReplacementCharacter))
    return utf8;
  QString out;
  out.reserve(qsizetype(s.size()));
  for (unsigned char c : s)
    out.append(QChar(wintext::Cp1252ToUnicode(c)));
  return out;
}

std::string S(const QString &s) {
  return s.toStdString();
}

// Message texts break lines with CR LF or a lone CR.
QString MessageText(const std::string &text) {
  QString t = Q(text);
  // CR LF is replaced before lone CR; the other order would turn each CR LF pair into two line
  // breaks.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QChar('\r'), QChar('\n'));
  return t;
}

QMessageBox::Icon IconOf(Icon icon) {
  switch (icon) {
  case Icon::Error:
    return QMessageBox::Critical;
  case Icon::Warning:
    return QMessageBox::Warning;
  case Icon::Information:
    return QMessageBox::Information;
  case Icon::Question:
    return QMessageBox::Question;
  default:
    return QMessageBox::NoIcon;
  }
}

struct ButtonSet {
  QMessageBox::StandardButton Button;
  int Answer;
};

// The buttons of a box, in the order they are offered, by the engine's
// button-set number (0 OK, 1 OK/Cancel, 2 Abort/Retry/Ignore,
// 3 Yes/No/Cancel, 4 Yes/No, 5 Retry/Cancel).
std::vector<ButtonSet> ButtonsOf(int buttons) {
  switch (buttons) {
  case 1:
    return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
  case 2:
    return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
  case 3:
    return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
  case 4:
    return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
  case 5:
    return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
  default:
    return {{QMessageBox::Ok, IDOK}};
  }
}

// Shows a box and waits for its answer; defaultIndex picks the default button.
int RunBox(QWidget *owner, const std::string &caption, const std::string &text, Icon icon, int buttons,
           size_t defaultIndex = 0) {
  // The box starts empty so the buttons are added in the engine's order, which defaultIndex counts
  // in.
  QMessageBox box(IconOf(icon), Q(caption), MessageText(text), QMessageBox::NoButton, owner);
  box.setObjectName(QStringLiteral("EngineMessageBox"));
  const std::vector<ButtonSet> set = ButtonsOf(buttons);
  std::vector<std::pair<QAbstractButton *, int>> made;
  QAbstractButton *escape = nullptr;
  for (const ButtonSet &b : set) {
    QAbstractButton *button = box.addButton(b.Button);
    made.emplace_back(button, b.Answer);
    // Cancel is the escape button where the set has one, and a lone OK is the escape of its own
    // box, so the Abort/Retry/Ignore and Yes/No sets end with no escape.
    if (b.Answer == IDCANCEL || (set.size() == 1))
      escape = button;
  }
  if (defaultIndex < made.size())
    box.setDefaultButton(static_cast<QPushButton *>(made[defaultIndex].first));
  // A box without Cancel (Yes/No, Abort/Retry/Ignore) cannot be closed
  // without an answer, as on the system the engine was made for.
  box.setEscapeButton(escape);
  if (!escape)
    box.setWindowFlag(Qt::WindowCloseButtonHint, false);
  box.exec();
  // A box closed without a click answers with the escape's code: IDOK for a lone OK, IDCANCEL for
  // sets with Cancel, otherwise the first button's code.
  QAbstractButton *clicked = box.clickedButton();
  for (const auto &[button, answer] : made)
    if (button == clicked)
      return answer;
  // Closed without a button: the escape answer (or the first button).
  return escape ? (escape == made.front().first ? made.front().second : IDCANCEL) : made.front().second;
}

// QApplication keeps the argc reference and argv it is given for its whole lifetime, so both are
// function statics rather than locals.
char **AppArgv() {
  static char name[] = "setuphost";
  static char *argv[] = {name, nullptr};
  return argv;
}
int &AppArgc() {
  static int argc = 1;
  return argc;
}

} // namespace

// ---------------------------------------------------------------------------
// Taskbar button on the launcher API.

LauncherEntryUpdate LauncherEntryFor(ETaskbarState state, uint64_t position, uint64_t maximum) {
  // The fraction is clamped to 1 and keeps the LauncherEntryUpdate default when maximum is 0; e.g.
  // position 25 of 100 gives 0.25, position 150 of 100 gives 1.0.
  LauncherEntryUpdate u;
  switch (state) {
  case ETaskbarState::Indeterminate:
  case ETaskbarState::None:
    // The launcher has no moving bar: the progress is hidden while unknown.
    u.ProgressVisible = false;
    break;
  case ETaskbarState::Error:
  case ETaskbarState::Paused:
    // A box waits for the user: the launcher asks for attention.
    u.Urgent = true;
    u.ProgressVisible = maximum > 0;
    break;
  case ETaskbarState::Normal:
    u.ProgressVisible = maximum > 0;
    break;
  }
  if (maximum > 0)
    u.Progress = double(position > maximum ? maximum : position) / double(maximum);
  return u;
}

// An empty bus address uses the session bus; any other address opens a private connection named
// with a process-wide counter, so each instance gets its own connection name and the destructor
// drops only its own.
TLauncherEntryTaskbar::TLauncherEntryTaskbar(std::string desktopId, std::string busAddress)
    : AppUri_("application://" + desktopId) {
#ifdef SETUPHOST_HAVE_QTDBUS
  if (busAddress.empty()) {
    Connected_ = QDBusConnection::sessionBus().isConnected();
  } else {
    static std::atomic<int> serial{0};
    ConnectionName_ = "setuphost-launcher-" + std::to_string(++serial);
    Connected_ = QDBusConnection::connectToBus(Q(busAddress), Q(ConnectionName_)).isConnected();
  }
#else
  (void)busAddress;
#endif
}

TLauncherEntryTaskbar::~TLauncherEntryTaskbar() {
#ifdef SETUPHOST_HAVE_QTDBUS
  if (!ConnectionName_.empty())
    QDBusConnection::disconnectFromBus(Q(ConnectionName_));
#endif
}

// Reports whether D-Bus support was compiled in, not whether a bus is reachable; Connected tells
// that.
bool TLauncherEntryTaskbar::Supported() {
#ifdef SETUPHOST_HAVE_QTDBUS
  return true;
#else
  return false;
#endif
}

bool TLauncherEntryTaskbar::Connected() const {
  return Connected_;
}

// The window handle is not used; every change resends the whole state, position and maximum.
void TLauncherEntryTaskbar::SetState(intptr_t, ETaskbarState state) {
  State_ = state;
  Send();
}

void TLauncherEntryTaskbar::SetProgress(intptr_t, uint64_t position, uint64_t maximum) {
  Position_ = position;
  Maximum_ = maximum;
  Send();
}

// Without a connection the update is dropped; the signal carries the application URI and a map of
// progress, progress-visible and urgent.
void TLauncherEntryTaskbar::Send() {
#ifdef SETUPHOST_HAVE_QTDBUS
  if (!Connected_)
    return;
  const LauncherEntryUpdate u = LauncherEntryFor(State_, Position_, Maximum_);
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/velmora/setuphost"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), u.Progress);
  properties.insert(QStringLiteral("progress-visible"), u.ProgressVisible);
  properties.insert(QStringLiteral("urgent"), u.Urgent);
  signal << Q(AppUri_) << properties;
  QDBusConnection bus = ConnectionName_.empty() ? QDBusConnection::sessionBus()
                                                : QDBusConnection(Q(ConnectionName_));
  bus.send(signal);
#endif
}


// ---------------------------------------------------------------------------
// Dialogs.

QtUI::QtUI(PathMapping paths) : Paths_(std::move(paths)), Taskbar_(std::make_unique<TNoTaskbar>()) {
  // A QApplication is made only when the process has none, and is owned so the destructor can end
  // it; quitting on the last closed window is off so closing a box or dialog does not stop the
  // application.
  if (!QApplication::instance()) {
    OwnApp_ = std::make_unique<QApplication>(AppArgc(), AppArgv());
    QApplication::setQuitOnLastWindowClosed(false);
  }
}

// The widgets go first and the owned QApplication last, since Qt widgets must not outlive the
// application object.
QtUI::~QtUI() {
  Tray_.reset();
  Runtime_.reset();
  Preparing_.reset();
  Splash_.reset();
  OwnApp_.reset();
}

namespace {
bool SocketAnswers(const std::string &path) {
  // Tests whether something listens on a Unix socket path by connecting once and closing; a path
  // too long for sun_path counts as no answer, and a shorter one leaves the zeroed terminator in
  // place.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}
} // namespace

bool QtUI::DisplayAvailable() {
  auto env = [](const char *name) {
    const char *v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // A platform named explicitly (offscreen, vnc, ...) is taken as it is.
  if (!env("QT_QPA_PLATFORM").empty())
    return true;
  // Qt ends the process when the display it is given does not answer, so a
  // local display is asked first.
  const std::string wayland = env("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    // A relative Wayland name is resolved under XDG_RUNTIME_DIR; if that socket does not answer, X
    // is tried next.
    const std::string path = wayland[0] == '/' ? wayland : env("XDG_RUNTIME_DIR") + "/" + wayland;
    if (SocketAnswers(path))
      return true;
  }
  const std::string x = env("DISPLAY");
  if (x.empty())
    return false;
  std::string number;
  if (x[0] == ':')
    number = x.substr(1);
  else if (x.rfind("unix:", 0) == 0)
    number = x.substr(5);
  else
    return true; // a display across the network: left to Qt
  // The screen part is cut off, so ":0.0" and "unix:0" both probe /tmp/.X11-unix/X0; a number with
  // any other characters counts as no display.
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return SocketAnswers("/tmp/.X11-unix/X" + number);
}

std::string QtUI::HostPath(const std::string &path) const {
  return Paths_.ToHost ? Paths_.ToHost(path) : path;
}

// Builds a proxy-settings dialog or a choice between two radio buttons from request. Texts[0]
// heads it, Texts[n-1] closes it when n is at least 2, and a choice dialog shows Texts[1] as a
// second label only when n is at least 3; e.g. with two texts the second is the bottom label. The
// request is updated in place on return.
int QtUI::ShowRetryDialog(RetryRequest &request) {
  const bool proxy = request.Kind == RetryKind::Proxy;
  QDialog dialog(Owner(), Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  dialog.setObjectName(proxy ? QStringLiteral("TvlmProxy")
                             : request.Kind == RetryKind::Download ? QStringLiteral("TvlmProxyEx")
                                                                   : QStringLiteral("TvlmExtract"));
  dialog.setWindowTitle(Q(request.Caption));
  dialog.setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  dialog.setFont(QFont(QStringLiteral("Tahoma"), 8));
  auto *layout = new QVBoxLayout(&dialog);
  auto label = [&](const std::string &text, const char *name) {
    auto *l = new QLabel(Q(text), &dialog);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    layout->addWidget(l);
  };
  QRadioButton *first = nullptr, *second = nullptr;
  // Only the proxy dialog fills edits and only the choice dialogs create first and second, so each
  // is read back on its own branch below.
  QLineEdit *edits[4] = {};
  const size_t n = request.Texts.size();
  if (n > 0)
    label(request.Texts[0], "Label1");
  if (proxy) {
    auto *group = new QGroupBox(QStringLiteral(" Proxy Information (optional) "), &dialog);
    group->setObjectName(QStringLiteral("GroupBox1"));
    auto *form = new QFormLayout(group);
    const char *names[] = {"Server", "Port", "User", "Password"};
    const char *captions[] = {"Proxy &Server:", "Proxy &Port:", "Proxy &User:", "Proxy Pass&word:"};
    const std::string *values[] = {&request.Server, &request.Port, &request.User, &request.Password};
    for (int i = 0; i < 4; ++i) {
      edits[i] = new QLineEdit(Q(*values[i]), group);
      edits[i]->setObjectName(QString::fromLatin1(names[i]));
      auto *caption = new QLabel(QString::fromLatin1(captions[i]), group);
      caption->setBuddy(edits[i]);
      form->addRow(caption, edits[i]);
    }
    layout->addWidget(group);
  } else {
    if (n > 2)
      label(request.Texts[1], "Label2");
    const bool download = request.Kind == RetryKind::Download;
    first = new QRadioButton(Q(request.FirstChoice), &dialog);
    first->setObjectName(download ? QStringLiteral("Resume") : QStringLiteral("Download"));
    second = new QRadioButton(Q(request.SecondChoice), &dialog);
    second->setObjectName(download ? QStringLiteral("NewCopy") : QStringLiteral("Extract"));
    (request.FirstChecked ? first : second)->setChecked(true);
    layout->addWidget(first);
    layout->addWidget(second);
  }
  if (n > 1)
    label(request.Texts[n - 1], "Label4");
  auto *buttons = new QDialogButtonBox(&dialog);
  QPushButton *ok = buttons->addButton(Q(request.OkText), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  ok->setDefault(true);
  QPushButton *cancel = buttons->addButton(Q(request.CancelText), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("BitBtn2"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  // The size is fixed to the layout's hint, then the dialog is centred over the owner if one is
  // visible.
  dialog.setFixedSize(dialog.sizeHint());
  if (QWidget *owner = Owner())
    dialog.move(owner->geometry().center() - dialog.rect().center());
  // Left alone, the two choice dialogs close with OK (the extraction dialog
  // choosing a fresh download).
  QTimer timer;
  timer.setSingleShot(true);
  // The timeout applies only to the choice dialogs; for Extract the first choice is checked before
  // accepting, while a Download dialog accepts with whichever choice was checked.
  if (request.TimeoutMs > 0 && !proxy) {
    QObject::connect(&timer, &QTimer::timeout, &dialog, [&] {
      if (request.Kind == RetryKind::Extract)
        first->setChecked(true);
      dialog.accept();
    });
    timer.start(request.TimeoutMs);
  }
  // The taskbar shows the paused state for as long as the dialog waits.
  EnterTaskbarState(ETaskbarState::Paused);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  timer.stop();
  LeaveTaskbarState();
  // Proxy fields are written back only on OK, answering IDYES or IDNO; the choice dialogs store
  // the checked choice either way and answer IDOK or IDCANCEL.
  if (proxy) {
    if (accepted) {
      std::string *values[] = {&request.Server, &request.Port, &request.User, &request.Password};
      for (int i = 0; i < 4; ++i)
        *values[i] = edits[i]->text().toStdString();
    }
    return accepted ? IDYES : IDNO;
  }
  request.FirstChecked = first->isChecked();
  return accepted ? IDOK : IDCANCEL;
}

// Picks the parent for boxes: the visible preparing window first, then the runtime's current
// dialog or, if none, the last modeless one; a hidden form or no runtime gives no parent.
QWidget *QtUI::Owner() const {
  if (Preparing_ && Preparing_->isVisible())
    return Preparing_.get();
  if (!Runtime_)
    return nullptr;
  TPoolTemplate *form = Runtime_->CurrentDialog();
  if (!form && Modeless_ >= 0)
    form = Runtime_->Find(std::to_string(Modeless_));
  return form && form->Form->Window()->isVisible() ? form->Form->Window() : nullptr;
}

int QtUI::MessageBox(const std::string &caption, const std::string &text, Icon icon, int buttons) {
  // The taskbar button asks for attention while a box waits: the error
  // state for an error with OK alone, the paused state otherwise.
  const bool error = icon == Icon::Error && buttons == 0;
  // With a runtime the bracket goes through TaskbarStateBracket, told whether this is the error
  // case; without one this object's own counter is used, and the leave below mirrors the same
  // choice.
  if (Runtime_)
    Runtime_->TaskbarStateBracket(true, error);
  else
    EnterTaskbarState(error ? ETaskbarState::Error : ETaskbarState::Paused);
  const int answer = RunBox(Owner(), caption, text, icon, buttons);
  if (Runtime_)
    Runtime_->TaskbarStateBracket(false, error);
  else
    LeaveTaskbarState();
  return answer;
}

void QtUI::ShowSplash(const std::string &bitmapPath) {
  // A picture that fails to load shows nothing and leaves any earlier splash as it was.
  QPixmap picture(Q(HostPath(bitmapPath)));
  if (picture.isNull())
    return;
  Splash_ = std::make_unique<QLabel>(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
  Splash_->setObjectName(QStringLiteral("TSetupSplash"));
  Splash_->setPixmap(picture);
  Splash_->setFixedSize(picture.size());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const Rect r = CentreOnScreen(picture.width(), picture.height(), screen.width(), screen.height());
  Splash_->move(screen.left() + r.Left, screen.top() + r.Top);
  Splash_->show();
  Splash_->raise();
  Splash_->repaint();
}

void QtUI::ShowPreparing(const std::string &caption, const std::string &text) {
  Preparing_ = std::make_unique<QWidget>(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  Preparing_->setObjectName(QStringLiteral("TSetupInit"));
  Preparing_->setWindowTitle(Q(caption));
  auto *icon = new QLabel(Preparing_.get());
  icon->setObjectName(QStringLiteral("Image1"));
  icon->setPixmap(Preparing_->style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
  auto *label = new QLabel(Q(text), Preparing_.get());
  label->setObjectName(QStringLiteral("Label1"));
  label->setWordWrap(true);
  PreparingBar_ = new QProgressBar(Preparing_.get());
  PreparingBar_->setObjectName(QStringLiteral("ProgressBar"));
  PreparingBar_->setTextVisible(false);
  // A 0 to 0 range makes Qt show a busy indicator until SetPreparingProgress gives real bounds.
  PreparingBar_->setRange(0, 0);
  auto *top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addWidget(label, 1);
  auto *layout = new QVBoxLayout(Preparing_.get());
  layout->addLayout(top);
  layout->addWidget(PreparingBar_);
  const int width = 420, height = 130;
  Preparing_->setFixedSize(width, height);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  Rect r;
  if (Splash_ && Splash_->isVisible()) {
    // The splash position is made relative to the primary screen for PlacePreparingWindow, and the
    // result is shifted back by the screen's origin.
    const Rect splash{Splash_->x() - screen.left(), Splash_->y() - screen.top(), Splash_->width(),
                      Splash_->height()};
    r = PlacePreparingWindow(splash, width, height, screen.width(), screen.height());
  } else {
    r = CentreOnScreen(width, height, screen.width(), screen.height());
  }
  Preparing_->move(screen.left() + r.Left, screen.top() + r.Top);
  Preparing_->show();
  Preparing_->raise();
  Preparing_->repaint();
}

void QtUI::SetPreparingProgress(int minimum, int maximum, int position) {
  if (!PreparingBar_)
    return;
  // An inverted range collapses to minimum..minimum; repaint draws at once instead of waiting for
  // the event loop.
  PreparingBar_->setRange(minimum, maximum < minimum ? minimum : maximum);
  PreparingBar_->setValue(position);
  PreparingBar_->repaint();
  if (Splash_)
    Splash_->repaint();
}

void QtUI::HideStartupWindows() {
  // The bar is a child of Preparing_ and is destroyed with it, so its pointer is cleared first.
  PreparingBar_ = nullptr;
  Preparing_.reset();
  Splash_.reset();
}

QWidget *QtUI::SplashWindow() const {
  return Splash_.get();
}
QWidget *QtUI::PreparingWindow() const {
  return Preparing_.get();
}

std::optional<std::string> QtUI::ChooseLanguage(const std::string &caption,
                                                const std::vector<std::string> &languages,
                                                const std::string &preselected) {
  QDialog dialog(Owner());
  dialog.setObjectName(QStringLiteral("TSetLanguage"));
  dialog.setWindowTitle(Q(caption));
  auto *list = new QListWidget(&dialog);
  list->setObjectName(QStringLiteral("LanguageList"));
  for (const std::string &l : languages)
    list->addItem(Q(l));
  // Row 0 is the fallback; a case-insensitive match to preselected moves the selection, the last
  // match winning if names repeat.
  list->setCurrentRow(0);
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text().compare(Q(preselected), Qt::CaseInsensitive) == 0)
      list->setCurrentRow(i);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  auto *layout = new QVBoxLayout(&dialog);
  layout->addWidget(list);
  layout->addWidget(buttons);
  // Cancel, closing the dialog or an empty list gives nullopt; a double-click accepts like OK.
  if (dialog.exec() != QDialog::Accepted || !list->currentItem())
    return std::nullopt;
  return S(list->currentItem()->text());
}

std::optional<std::string> QtUI::BrowseForFolder(const std::string &prompt) {
  QFileDialog dialog(Owner(), Q(prompt));
  dialog.setObjectName(QStringLiteral("BrowseForFolder"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // Qt's own dialog: the same on every desktop, and one a test can drive.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return std::nullopt;
  const std::string host = S(dialog.selectedFiles().front());
  // Without a ToWindows mapping the host path is returned unchanged; with one, its result is
  // returned as it is.
  if (!Paths_.ToWindows)
    return host;
  // A folder outside the machine's reach cannot be named to the engine.
  return Paths_.ToWindows(host);
}

void QtUI::SetDialogHost(IDialogHost *host) {
  // A null host is stored but leaves the runtime and its dialogs in place.
  DialogHost_ = host;
  if (!host)
    return;
  // The engine lends its host before each dialog statement: the runtime and
  // the dialogs it holds stay, only the host is renewed.
  if (Runtime_) {
    Runtime_->SetHost(*host);
  } else {
    // The first host creates the runtime with this object's taskbar, callbacks, tray state and any
    // support folder recorded earlier.
    Runtime_ = std::make_unique<TDialogRuntime>(*host, Taskbar_.get());
    TDialogCallbacks callbacks;
    // No is the default of the cancel question: a stray Enter keeps the setup going.
    callbacks.ConfirmCancel = [this](const std::string &caption, const std::string &text) {
      // Button set 4 is Yes/No, and default index 1 selects No.
      return RunBox(Owner(), caption, text, Icon::Question, 4, 1) == IDYES;
    };
    callbacks.BrowseForFolder = [this](const std::string &prompt) { return BrowseForFolder(prompt); };
    Runtime_->SetCallbacks(std::move(callbacks));
    Runtime_->SetTrayVisible(Tray_ && Tray_->isVisible());
    if (!SupportFolder_.empty())
      Runtime_->Initialise(SupportFolder_);
  }
  LoadPending();
}

void QtUI::SetSupportFolder(const std::string &folder) {
  // Kept so a runtime created later by SetDialogHost is initialised with it.
  SupportFolder_ = folder;
  if (Runtime_)
    Runtime_->Initialise(folder);
}

QWidget *QtUI::DialogWindow(long statementIndex) const {
  vcl::Form *form = DialogForm(statementIndex);
  return form ? form->Window() : nullptr;
}

vcl::Form *QtUI::DialogForm(long statementIndex) const {
  TPoolTemplate *form = Runtime_ ? Runtime_->Find(std::to_string(statementIndex)) : nullptr;
  return form ? form->Form.get() : nullptr;
}

// Definitions are read once the engine has lent its host, which says where
// they are; until then they wait.
bool QtUI::LoadDialog(const std::string &definitionPath, long statementIndex) {
  // Gives true while no runtime exists, since the definition only waits; afterwards false if any
  // queued definition failed.
  Pending_.emplace_back(statementIndex, definitionPath);
  return LoadPending();
}

bool QtUI::LoadPending() {
  if (!Runtime_)
    return true;
  bool all = true;
  std::vector<std::pair<long, std::string>> pending;
  // The queue is emptied before loading, so a failed definition is not retried; its message stays
  // in LoadErrors_ for ShowDialog, while a success clears it and records the path in Loaded_.
  pending.swap(Pending_);
  for (const auto &[index, path] : pending) {
    try {
      Runtime_->LoadDialog(std::to_string(index), path);
      LoadErrors_.erase(index);
      Loaded_[index] = path;
    } catch (const std::exception &e) {
      LoadErrors_[index] = e.what();
      all = false;
    }
  }
  return all;
}

DialogResult QtUI::ShowDialog(const std::string &name, long statementIndex, bool modal) {
  DialogResult r;
  const std::string id = std::to_string(statementIndex);
  if (!Runtime_ || !Runtime_->Find(id)) {
    // The script only shows what start-up loaded; a definition that could
    // not be read leaves nothing to show, and the wizard cannot go on.
    auto it = LoadErrors_.find(statementIndex);
    // The message names the load failure if one was recorded, else whether the definition was
    // never loaded or no host was lent yet.
    const std::string why = it != LoadErrors_.end() ? it->second
                            : Runtime_           ? "it was not loaded"
                                                 : "the engine lent no dialog host";
    RunBox(Owner(), Caption_, "The dialog " + name + " cannot be shown: " + why, Icon::Error, 0);
    // The failure is reported as Cancel for a modal call and as NotModal with no window otherwise.
    r.Code = modal ? DialogCode::Cancel : DialogCode::NotModal;
    return r;
  }
  // PrepareDialog runs before each show; the callback hands the form and statement index to
  // OnShown_ when one is set.
  Runtime_->PrepareDialog(id);
  const TShowResult shown = Runtime_->ShowDialog(id, modal, [this, statementIndex](TPoolTemplate &form) {
    if (OnShown_)
      OnShown_(*form.Form, statementIndex);
  });
  if (!modal) {
    // The last modeless dialog is remembered so Owner can parent boxes to it when no dialog is
    // current.
    Modeless_ = statementIndex;
    r.Code = DialogCode::NotModal;
    r.Window = shown.Window;
    return r;
  }
  r.Code = DialogCode(shown.Code);
  r.Text = shown.Text;
  return r;
}

void QtUI::CloseDialog(long statementIndex) {
  if (Runtime_ && Runtime_->Find(std::to_string(statementIndex)))
    Runtime_->CloseDialog(std::to_string(statementIndex));
  // Modeless_ goes back to -1 only when the closed dialog is the remembered one.
  if (Modeless_ == statementIndex)
    Modeless_ = -1;
}

void QtUI::HideDialog(long statementIndex) {
  if (Runtime_ && Runtime_->Find(std::to_string(statementIndex)))
    Runtime_->HideDialog(std::to_string(statementIndex));
}

void QtUI::ProcessMessages() {
  QApplication::processEvents();
}

bool QtUI::PollCancel() {
  // Pending events are handled first so a click on a Cancel button can set the script's variable
  // before it is read; TRUE in any case or -1 counts as cancelled, and no host means not
  // cancelled.
  QApplication::processEvents();
  // The dialogs write the user's cancel into the script's variables.
  const std::optional<std::string> cancelled =
      DialogHost_ ? DialogHost_->Variable("QRIX_IsCancelled") : std::nullopt;
  return cancelled && (strcasecmp(cancelled->c_str(), "TRUE") == 0 || *cancelled == "-1");
}

void QtUI::UpdateProgress(const std::string &text, int position) {
  // With a runtime the position is forwarded on a 0 to 100 scale; without one only the taskbar
  // sees it, with negative values clamped to 0.
  if (Runtime_)
    Runtime_->UpdateProgress(text, false, 0, 100, position);
  else
    Taskbar_->SetProgress(0, uint64_t(position < 0 ? 0 : position), 100);
}

void QtUI::SetTaskbar(std::unique_ptr<ITaskbar> taskbar) {
  // A null taskbar is replaced by TNoTaskbar, so the Taskbar_ calls elsewhere need no null check.
  Taskbar_ = taskbar ? std::move(taskbar) : std::make_unique<TNoTaskbar>();
  if (Runtime_)
    Runtime_->SetTaskbar(Taskbar_.get());
}

void QtUI::SetTrayIcon(bool shown, const std::string &hint) {
  // The runtime learns the tray state either way; hiding the icon also restores a dialog minimised
  // to the tray.
  if (Runtime_)
    Runtime_->SetTrayVisible(shown);
  if (!shown) {
    if (Tray_)
      Tray_->hide();
    RestoreFromTray();
    return;
  }
  // The icon is created once; a click or double-click on it restores the setup from the tray.
  if (!Tray_) {
    Tray_ = std::make_unique<QSystemTrayIcon>(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    QObject::connect(Tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
        RestoreFromTray();
    });
  }
  Tray_->setToolTip(Q(hint));
  Tray_->show();
}

void QtUI::ShowBalloon(const std::string &title, const std::string &text, Icon icon, int seconds) {
  SetTrayIcon(true, title);
  QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
  if (icon == Icon::Error)
    kind = QSystemTrayIcon::Critical;
  else if (icon == Icon::Warning)
    kind = QSystemTrayIcon::Warning;
  else if (icon == Icon::Information || icon == Icon::Question)
    kind = QSystemTrayIcon::Information;
  // Zero or negative seconds become 1 ms; e.g. 5 seconds gives 5000. Question uses the Information
  // icon, as tray messages have no question icon.
  const int ms = seconds > 0 ? seconds * 1000 : 1;
  Tray_->showMessage(Q(title), MessageText(text), kind, ms);
  // The taskbar button shows the paused state while the balloon is up.
  EnterTaskbarState(ETaskbarState::Paused);
  // The paused bracket opened above closes after the same time; the timer's context is the tray
  // icon, so it is dropped if the icon is destroyed first.
  QTimer::singleShot(ms, Tray_.get(), [this] { LeaveTaskbarState(); });
}

void QtUI::ShowDialogWindow(intptr_t window, bool shown) {
  if (!Runtime_ || window == 0)
    return;
  TPoolTemplate *target = nullptr;
  // The handle is matched against every loaded form, the last match winning; a handle that matches
  // none is ignored.
  for (const auto &[index, path] : Loaded_)
    if (TPoolTemplate *form = Runtime_->Find(std::to_string(index)); form && form->Window == window)
      target = form;
  if (!target)
    return;
  QWidget *w = target->Form->Window();
  // Showing a dialog minimised to the tray goes through the tray click; hiding while the tray icon
  // is up minimises to the tray instead of hiding the window.
  if (shown && Runtime_->MinimisedToTray()) {
    Runtime_->TrayClick();
  } else if (shown) {
    w->showNormal();
    w->raise();
    w->activateWindow();
  } else if (Runtime_->TrayVisible()) {
    // Hidden while the tray icon is up: the setup is in the tray.
    Runtime_->MinimiseDialog();
  } else {
    w->hide();
  }
}

void QtUI::SetTaskbarMode(const std::string &progressMode) {
  // The new mode takes effect now only when no bracket is open; otherwise LeaveTaskbarState
  // applies it when the last bracket closes.
  TaskbarMode_ = TaskbarStateOf(progressMode);
  if (TaskbarBrackets_ == 0)
    Taskbar_->SetState(0, TaskbarMode_);
}

void QtUI::EnterTaskbarState(ETaskbarState state) {
  // Brackets nest: e.g. Paused then Error shows Error, the first leave keeps it, and the second
  // returns to the mode.
  ++TaskbarBrackets_;
  Taskbar_->SetState(0, state);
}

void QtUI::LeaveTaskbarState() {
  // A leave with no open bracket is ignored, so the count never drops below zero.
  if (TaskbarBrackets_ > 0 && --TaskbarBrackets_ == 0)
    Taskbar_->SetState(0, TaskbarMode_);
}

void QtUI::RestoreFromTray() {
  if (Runtime_ && Runtime_->MinimisedToTray())
    Runtime_->TrayClick();
}

} // namespace setuphost::ui
