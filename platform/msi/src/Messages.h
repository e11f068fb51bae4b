// Messages of a running installation: the external user-interface handler,
// the default answers when nobody handles a message, and the log file in
// the installer's usual shape.
#pragma once

#include "Database.h"
#include "Service.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace msi {

// The user (or the handler for them) cancelled: the transaction rolls back
// and the installation ends with ERROR_INSTALL_USEREXIT.
struct UserCancel : std::runtime_error {
  UserCancel() : std::runtime_error("cancelled by the user") {}
};

// The installation failed with an error already reported (ERROR_INSTALL_FAILURE).
struct InstallFailure : std::runtime_error {
  explicit InstallFailure(const std::string &what, unsigned code = ERROR_INSTALL_FAILURE)
      : std::runtime_error(what), code(code) {}
  unsigned code;
};

// The installer's message texts for error numbers (used when the package's
// Error table has no row for the number).
std::string StandardMessage(int number);

class Messenger {
public:
  Messenger(UiSettings ui, LogSettings log);
  ~Messenger();
  Messenger(const Messenger &) = delete;
  Messenger &operator=(const Messenger &) = delete;

  // Sends a message of a kind (INSTALLMESSAGE_*, with MB_* flags in the low
  // bits) to the handler and the log; answers the handler's answer, or the
  // default one when no handler took it. A cancel answer to anything but an
  // error, warning or question throws UserCancel.
  int Send(unsigned kindAndFlags, const std::string &text, const std::string &logText = {});

  void StartLog(const std::string &product, const std::string &command);
  void EndLog(unsigned result, const std::map<std::string, std::string> &properties);
  // A line of the verbose log ("MSI (s) (pid:tid) [time]: text").
  void Verbose(const std::string &text);

  // The progress protocol: reset (total, forward or backward), action info
  // (ticks per action-data message), report (ticks done), add to total.
  void ProgressReset(uint64_t total, bool backward);
  void ProgressActionInfo(uint64_t ticksPerData);
  void ProgressReport(uint64_t ticks);
  void ProgressAddTotal(uint64_t ticks);

  void ActionStart(const std::string &action, const std::string &description, const std::string &templ);
  void ActionEnd(const std::string &action, int result);
  // Action data: formatted with the current action's template.
  void ActionData(const std::string &text);
  const std::string &currentAction() const { return action_; }

  // An error numbered in the installer's message table, formatted from the
  // record (field 1: the number). Answers the handler's answer.
  int Error(const std::string &text, unsigned buttons);
  void Info(const std::string &text);

  bool logging() const { return log_ != nullptr; }
  const UiSettings &ui() const { return ui_; }

private:
  void WriteLog(const std::string &line);
  void Emit(const std::string &line);
  UiSettings ui_;
  LogSettings logSettings_;
  FILE *log_ = nullptr;
  bool utf16_ = false;                // appending to a UTF-16LE file (a setup log): lines in UTF-16LE too
  std::vector<std::string> deferred_; // LOGONLYONERROR: kept until the end
  std::string action_, actionTemplate_;
};

} // namespace msi
