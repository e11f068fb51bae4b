// Everything the engine shows to the user goes through this interface:
// message boxes, the start-up windows, the language dialog and the wizard
// dialogs. The scripted backend answers from a list of prepared answers and
// records what would have been shown; it serves tests and unattended runs.
#pragma once

#include "SetuphostUi/DialogHost.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace setuphost::ui {

class TDialogRuntime;
class TPoolTemplate;

enum class Icon { None, Error, Warning, Information, Question };

// Button answers of a message box.
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// Result codes of a dialog.
enum class DialogCode : int {
  NotModal = 0, // shown without waiting
  Cancel = 2,
  Next = 6,
  Back = 7,
  Word = 8, // the dialog's own word (Text)
};

// A retry dialog of a web media fetch that failed: the download through the
// lightweight transport (two choices: resume or a new copy), the download
// through a proxy (four edits), or the extraction (two choices: a fresh
// download or extracting again).
enum class RetryKind { Download, Proxy, Extract };
struct RetryRequest {
  RetryKind Kind = RetryKind::Download;
  std::string Caption;            // the form's caption
  std::vector<std::string> Texts; // the labels, top to bottom
  // The two radio buttons (Download, Extract); in: whether the first is
  // checked, out: the choice the dialog closed with.
  std::string FirstChoice, SecondChoice;
  bool FirstChecked = true;
  // The proxy edits (Proxy), in and out.
  std::string Server, Port, User, Password;
  std::string OkText, CancelText; // "&Yes" and "&No" for Proxy
  // Closes the dialog with OK after this long (0: never); an Extract dialog
  // closed so has its first choice checked.
  int TimeoutMs = 0;
};

struct DialogResult {
  DialogCode Code = DialogCode::Next;
  std::string Text;
  intptr_t Window = 0; // the window of a modeless dialog
};

class IUserInterface {
public:
  virtual ~IUserInterface() = default;

  virtual int MessageBox(const std::string &caption, const std::string &text, Icon icon, int buttons) = 0;

  virtual void ShowSplash(const std::string &bitmapPath) = 0;
  virtual void ShowPreparing(const std::string &caption, const std::string &text) = 0;
  virtual void SetPreparingProgress(int minimum, int maximum, int position) = 0;
  virtual void HideStartupWindows() = 0;

  // The chosen language, or nothing when the user cancels.
  virtual std::optional<std::string> ChooseLanguage(const std::string &caption,
                                                    const std::vector<std::string> &languages,
                                                    const std::string &preselected) = 0;

  virtual void SetSupportFolder(const std::string &folder) = 0;
  // The engine's side of the wizard dialogs (variables, translations, the
  // component table, the machine's paths); nullptr takes it back. Dialogs
  // loaded before the host is known are loaded when it arrives.
  virtual void SetDialogHost(IDialogHost *host) = 0;
  // Loads a dialog definition for a statement; false when it cannot be read.
  virtual bool LoadDialog(const std::string &definitionPath, long statementIndex) = 0;
  virtual DialogResult ShowDialog(const std::string &name, long statementIndex, bool modal) = 0;
  virtual void CloseDialog(long statementIndex) = 0;
  virtual void HideDialog(long statementIndex) = 0;

  // A folder chosen by the user, or nothing on cancel.
  virtual std::optional<std::string> BrowseForFolder(const std::string &prompt) = 0;

  // Handles pending window messages.
  virtual void ProcessMessages() = 0;
  // Asked while a long operation waits: true when the user cancelled it.
  virtual bool PollCancel() = 0;
  virtual void UpdateProgress(const std::string &text, int position) = 0;

  // A balloon at the tray icon (shown with hint `title` first), closing by
  // itself after `seconds`; the call does not wait for it.
  virtual void ShowBalloon(const std::string &title, const std::string &text, Icon icon, int seconds) = 0;
  // The tray icon with its hint, and the overlay icon (description: the hint)
  // on the setup's taskbar button; shown false removes both.
  virtual void SetTrayIcon(bool shown, const std::string &hint) = 0;
  // Hides the dialog window, or shows it, restores it and brings it to the
  // foreground (window: the current dialog's, 0 when there is none).
  virtual void ShowDialogWindow(intptr_t window, bool shown) = 0;
  // The setup's taskbar button state from a PROGRESSMODE value ("MARQUEE",
  // "ERROR", "PAUSE", anything else normal).
  virtual void SetTaskbarMode(const std::string &progressMode) = 0;
  // Shows a retry dialog modally: IDOK or IDCANCEL (Download, Extract), IDYES
  // or IDNO (Proxy).
  virtual int ShowRetryDialog(RetryRequest &request) = 0;
};

// Answers, one per line, consumed in order per kind:
//   dialog <NAME|*> NEXT|BACK|CANCEL|<word>   result of the next matching dialog
//   messagebox <button number>                  answer of the next message box
//   language <name>|CANCEL                      answer of the language dialog
//   folder <path>|CANCEL                        answer of the folder prompt
//   cancel                                      the user cancels while a long operation waits
//   retry download RESUME|NEWCOPY|CANCEL|TIMEOUT   answer of the next download retry dialog
//   retry extract DOWNLOAD|EXTRACT|CANCEL|TIMEOUT  answer of the next extraction retry dialog
//   retry proxy NO | YES [server|port|user|password]  answer of the next proxy retry dialog
// and, when the dialog's form exists, acts on its controls before its result
// (taken in order; those given before a "dialog" answer of the same dialog
// belong to that display):
//   click <NAME|*>|<control>                    clicks a button (or label, image, check box)
//   type <NAME|*>|<control> <text>              types the text into an edit, memo or combo box
//   check <NAME|*>|<control> [item]             checks a check box or radio button, or an item
//   uncheck <NAME|*>|<control> [item]           of a check list
//   pick <NAME|*>|<control> <item>              selects an item of a list, combo box, radio
//                                               group, or the node at a path of a tree
//   toggle <NAME|*>|<control> <component>       selects or deselects a component in the
//                                               component tree or check list
//   scroll <NAME|*>|<control>                   scrolls a memo or rich edit to its end
// A dialog's name may hold blanks (the result is the last word; names are
// compared ignoring case). Blank lines and lines starting with "#" are
// skipped. Without an answer a dialog gives NEXT, a message box its first
// button, the language dialog its preselection and the folder prompt CANCEL;
// a download or extraction retry dialog closes as its timer closes it, a
// proxy retry dialog answers NO. The dialogs run on the dialog runtime on
// Qt's offscreen platform once a dialog host is given and the dialog's form
// can be read; otherwise only their answers count.
class TScriptedUI : public IUserInterface {
public:
  TScriptedUI();
  ~TScriptedUI() override;
  // Throws std::runtime_error naming the line of a malformed answer.
  void AddAnswers(const std::string &text);
  // The answers of a file: only a regular file is read (std::runtime_error
  // for anything else, and when it cannot be read).
  void LoadAnswers(const std::string &path);

  // Everything that would have been shown, one line per event.
  std::vector<std::string> Record() const;

  int MessageBox(const std::string &caption, const std::string &text, Icon icon, int buttons) override;
  void ShowSplash(const std::string &bitmapPath) override;
  void ShowPreparing(const std::string &caption, const std::string &text) override;
  void SetPreparingProgress(int minimum, int maximum, int position) override;
  void HideStartupWindows() override;
  std::optional<std::string> ChooseLanguage(const std::string &caption,
                                            const std::vector<std::string> &languages,
                                            const std::string &preselected) override;
  void SetSupportFolder(const std::string &folder) override;
  void SetDialogHost(IDialogHost *host) override;
  // The runtime that shows the dialogs; nullptr until a form was loaded.
  TDialogRuntime *Runtime() const { return Runtime_.get(); }
  bool LoadDialog(const std::string &definitionPath, long statementIndex) override;
  DialogResult ShowDialog(const std::string &name, long statementIndex, bool modal) override;
  void CloseDialog(long statementIndex) override;
  void HideDialog(long statementIndex) override;
  std::optional<std::string> BrowseForFolder(const std::string &prompt) override;
  void ProcessMessages() override;
  // How often pending messages were handled.
  long MessageRounds() const;
  bool PollCancel() override;
  void UpdateProgress(const std::string &text, int position) override;
  void ShowBalloon(const std::string &title, const std::string &text, Icon icon, int seconds) override;
  void SetTrayIcon(bool shown, const std::string &hint) override;
  void ShowDialogWindow(intptr_t window, bool shown) override;
  void SetTaskbarMode(const std::string &progressMode) override;
  int ShowRetryDialog(RetryRequest &request) override;

private:
  struct Answer {
    std::string Kind, Target, Value, Extra;
  };
  std::optional<Answer> Take(const std::string &kind, const std::string &target = "*");
  void Log(std::string line);
  void LoadPending();
  // The control actions given for this display of a dialog.
  std::vector<Answer> TakeActions(const std::string &name);
  void Act(TPoolTemplate &form, const std::string &name, const Answer &action);

  mutable std::mutex Lock_;
  std::deque<Answer> Answers_;
  std::vector<std::string> Record_;
  intptr_t NextWindow_ = 1000;
  long MessageRounds_ = 0;
  IDialogHost *DialogHost_ = nullptr;
  std::string SupportFolder_;
  std::vector<std::pair<long, std::string>> PendingDialogs_;
  std::unique_ptr<TDialogRuntime> Runtime_;
};

} // namespace setuphost::ui
