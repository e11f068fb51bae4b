// The desktop backend of the user interface: Qt Widgets windows for the
// splash, the "preparing" window, the engine's message boxes, the language
// dialog, the folder prompt and the wizard dialogs (built from their form
// definitions by the vcl layer), a tray icon and the launcher entry of the
// desktop's task bar.
//
// Everything runs on the thread that created the QApplication. A QtUI
// creates the application itself when none exists yet (and then owns it).
#pragma once

#include "SetuphostUi/DialogHost.h"
#include "SetuphostUi/Dialogs.h"
#include "SetuphostUi/Placement.h"
#include "SetuphostUi/Taskbar.h"
#include "SetuphostUi/UserInterface.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QDialog;
class QLabel;
class QProgressBar;
class QSystemTrayIcon;
class QWidget;

namespace vcl {
class Control;
class Form;
} // namespace vcl

namespace setuphost::ui {

// The properties the desktop's launcher API ("com.canonical.Unity.LauncherEntry")
// is sent for a state and a progress: "progress" (0..1), "progress-visible",
// "urgent".
struct LauncherEntryUpdate {
  double Progress = 0;
  bool ProgressVisible = false;
  bool Urgent = false;
};
LauncherEntryUpdate LauncherEntryFor(ETaskbarState state, uint64_t position, uint64_t maximum);

// A taskbar button on the session bus: each change is an "Update" signal of
// the launcher entry interface for the application "application://<desktopId>".
// Without a bus (or without Qt D-Bus) nothing is sent.
class TLauncherEntryTaskbar : public ITaskbar {
public:
  // busAddress empty: the session bus of the desktop.
  explicit TLauncherEntryTaskbar(std::string desktopId = "setuphost.desktop", std::string busAddress = {});
  ~TLauncherEntryTaskbar() override;
  void SetState(intptr_t window, ETaskbarState state) override;
  void SetProgress(intptr_t window, uint64_t position, uint64_t maximum) override;
  // Whether signals reach a bus.
  bool Connected() const;
  static bool Supported();

private:
  void Send();
  std::string AppUri_;
  std::string ConnectionName_;
  bool Connected_ = false;
  ETaskbarState State_ = ETaskbarState::Normal;
  uint64_t Position_ = 0, Maximum_ = 0;
};

class QtUI : public IUserInterface {
public:
  // Conversions between the engine's Windows paths and host paths (the
  // identity when not given).
  struct PathMapping {
    std::function<std::string(const std::string &)> ToHost;
    std::function<std::optional<std::string>(const std::string &)> ToWindows;
  };

  explicit QtUI(PathMapping paths = {});
  ~QtUI() override;
  QtUI(const QtUI &) = delete;
  QtUI &operator=(const QtUI &) = delete;

  // True when a Qt window can be shown: QT_QPA_PLATFORM, DISPLAY or
  // WAYLAND_DISPLAY is set.
  static bool DisplayAvailable();

  int MessageBox(const std::string &caption, const std::string &text, Icon icon, int buttons) override;
  void ShowSplash(const std::string &bitmapPath) override;
  void ShowPreparing(const std::string &caption, const std::string &text) override;
  void SetPreparingProgress(int minimum, int maximum, int position) override;
  void HideStartupWindows() override;
  std::optional<std::string> ChooseLanguage(const std::string &caption,
                                            const std::vector<std::string> &languages,
                                            const std::string &preselected) override;
  void SetSupportFolder(const std::string &folder) override;
  bool LoadDialog(const std::string &definitionPath, long statementIndex) override;
  DialogResult ShowDialog(const std::string &name, long statementIndex, bool modal) override;
  void CloseDialog(long statementIndex) override;
  void HideDialog(long statementIndex) override;
  std::optional<std::string> BrowseForFolder(const std::string &prompt) override;
  void ProcessMessages() override;
  bool PollCancel() override;
  void UpdateProgress(const std::string &text, int position) override;

  void ShowBalloon(const std::string &title, const std::string &text, Icon icon, int seconds) override;
  // While the tray icon is shown, minimising a dialog hides it to the tray
  // and a dialog shown meanwhile is held back; a click on the icon brings
  // them back.
  void SetTrayIcon(bool shown, const std::string &hint) override;
  void ShowDialogWindow(intptr_t window, bool shown) override;
  void SetTaskbarMode(const std::string &progressMode) override;
  // The retry dialogs of a web media fetch: white, Tahoma 8 pt, a fixed
  // border, centred on the dialog window; the taskbar button is paused while
  // one is shown.
  int ShowRetryDialog(RetryRequest &request) override;

  // The caption of the confirmation asked before a wizard is cancelled.
  void SetCaption(const std::string &caption) { Caption_ = caption; }

  bool MinimisedToTray() const { return Runtime_ && Runtime_->MinimisedToTray(); }
  QSystemTrayIcon *TrayIcon() const { return Tray_.get(); }

  // The taskbar button (the no-op one unless replaced).
  void SetTaskbar(std::unique_ptr<ITaskbar> taskbar);
  ITaskbar &Taskbar() { return *Taskbar_; }

  // The wizard dialogs run on the dialog runtime in real windows once the
  // engine lends its host; dialogs loaded before wait for it.
  void SetDialogHost(IDialogHost *host) override;
  TDialogRuntime *Runtime() const { return Runtime_.get(); }

  // The windows shown now, for tests and screenshots.
  QWidget *SplashWindow() const;
  QWidget *PreparingWindow() const;
  // The window of a loaded dialog (nullptr when not loaded).
  QWidget *DialogWindow(long statementIndex) const;
  vcl::Form *DialogForm(long statementIndex) const;
  // Called with the form and its statement each time a dialog is shown,
  // once its window is up (a modal dialog is then waiting for its answer).
  void OnDialogShown(std::function<void(vcl::Form &, long)> handler) { OnShown_ = std::move(handler); }

private:
  QWidget *Owner() const;
  void RestoreFromTray();
  bool LoadPending();
  std::string HostPath(const std::string &path) const;
  // Shows a state on the taskbar button until LeaveTaskbarState.
  void EnterTaskbarState(ETaskbarState state);
  void LeaveTaskbarState();

  PathMapping Paths_;
  std::unique_ptr<QApplication> OwnApp_;
  std::unique_ptr<QLabel> Splash_;
  std::unique_ptr<QWidget> Preparing_;
  QProgressBar *PreparingBar_ = nullptr;
  std::string SupportFolder_;
  std::string Caption_ = "Velmora Wizard";
  std::unique_ptr<QSystemTrayIcon> Tray_;
  std::unique_ptr<ITaskbar> Taskbar_;
  ETaskbarState TaskbarMode_ = ETaskbarState::Normal; // from PROGRESSMODE
  int TaskbarBrackets_ = 0;
  std::function<void(vcl::Form &, long)> OnShown_;
  IDialogHost *DialogHost_ = nullptr;
  std::unique_ptr<TDialogRuntime> Runtime_;
  std::vector<std::pair<long, std::string>> Pending_; // loads waiting for the host
  std::map<long, std::string> Loaded_;                // statement -> definition
  std::map<long, std::string> LoadErrors_;            // statement -> why it cannot be shown
  long Modeless_ = -1;                                // the modeless dialog open now
};

} // namespace setuphost::ui
