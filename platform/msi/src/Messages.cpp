/*
 * Routes installer messages to an optional external handler and an optional log file, and supplies
 * the answer used when no handler replies. Send is the single path: it calls the handler when the
 * handler's filter has the kind's bit, logs when the log mode has that bit, falls back to
 * DefaultAnswer and turns a cancel into UserCancel. The progress, action, error and info helpers
 * only build codes and texts for Send, while StartLog, Verbose, ActionEnd and EndLog write the log
 * directly. In log-only-on-error mode every log line waits in deferred_ until EndLog decides from
 * the result whether to write it.
 */
#include "Messages.h"

#include "Util.h"
#include "WinText/Cp1252.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace msi {

// Texts use [n] for field n of the message record; a number with no text here gets an empty
// string.
std::string StandardMessage(int number) {
  switch (number) {
  case 1301:
    return "Cannot create the file '[2]'.  A directory with this name already exists.  Cancel the install "
           "and try "
           "installing to a different location.";
  case 1304:
    return "Error writing to file: [2]. Verify that you have access to that directory.";
  case 1308:
    return "Source file not found: [2].  Verify that the file exists and that you can access it.";
  case 1310:
    return "Error writing to file: [3]. {{System error [2].}}  Verify that you have access to that "
           "directory.";
  case 1311:
    return "Could not locate source file cabinet: [2].";
  case 1324:
    return "The folder path '[2]' contains an invalid character.";
  case 1334:
    return "The file '[2]' cannot be installed because the file cannot be found in cabinet file '[3]'. This "
           "could "
           "indicate a network error, an error reading from the CD-ROM, or a problem with this package.";
  case 1335:
    return "The cabinet file '[2]' required for this installation is corrupt and cannot be used. This could "
           "indicate a network error, an error reading from the CD-ROM, or a problem with this package.";
  case 1402:
    return "Could not open key: [2].   Verify that you have sufficient access to that key, or contact your "
           "support "
           "personnel.";
  case 1406:
    return "Could not write value [2] to key [3].   Verify that you have sufficient access to that key, or "
           "contact "
           "your support personnel.";
  case 1410:
    return "Could not delete key [2].   Verify that you have sufficient access to that key, or contact your "
           "support "
           "personnel.";
  case 1707:
    return "Installation completed successfully.";
  case 1708:
    return "Installation failed.";
  case 1724:
    return "Removal completed successfully.";
  case 1725:
    return "Removal failed.";
  case 1728:
    return "Configuration completed successfully.";
  case 1729:
    return "Configuration failed.";
  case 1920:
    return "Service '[2]' ([3]) failed to start.  Verify that you have sufficient privileges to start system "
           "services.";
  case 1923:
    return "Service '[2]' ([3]) could not be installed.  Verify that you have sufficient privileges to "
           "install "
           "system services.";
  case 1940:
    return "Could not write to the environment variable [2].";
  default:
    // Numbers 2000 to 3999 without their own case share one generic text, e.g. 2203 gets it while
    // 4000 gets the empty string.
    if (number >= 2000 && number < 4000)
      return "The installer has encountered an unexpected error installing this package. This may indicate a "
             "problem with this package. The error code is [1]. {{The arguments are: [2], [3], [4]}}";
    return {};
  }
}

namespace {

// Only these kinds get button-based defaults, and a cancel to them is returned instead of thrown.
bool IsQuestion(unsigned kind) {
  return kind == INSTALLMESSAGE_FATALEXIT || kind == INSTALLMESSAGE_ERROR || kind == INSTALLMESSAGE_WARNING ||
         kind == INSTALLMESSAGE_USER || kind == INSTALLMESSAGE_OUTOFDISKSPACE ||
         kind == INSTALLMESSAGE_FILESINUSE || kind == INSTALLMESSAGE_RESOLVESOURCE;
}

// The answer of a message box nobody shows.
int DefaultAnswer(unsigned code) {
  // The kind sits in the top byte and the message-box button set in the low four bits.
  const unsigned kind = code & 0xFF000000u;
  // Returns 0 rather than a button id.
  if (kind == INSTALLMESSAGE_RESOLVESOURCE)
    return 0;
  if (!IsQuestion(kind))
    return IDOK;
  // e.g. an error ORed with MB_ABORTRETRYIGNORE left unanswered gives IDABORT.
  switch (code & 0xF) {
  case MB_RETRYCANCEL:
    return IDCANCEL;
  case MB_ABORTRETRYIGNORE:
    return IDABORT;
  case MB_YESNO:
  case MB_YESNOCANCEL:
    return IDYES;
  default:
    return IDOK;
  }
}

// Local time as hours:minutes:seconds:milliseconds, e.g. "14:05:09:042"; milliseconds come from
// the epoch count modulo 1000 because std::tm has no sub-second field.
std::string LogTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Low byte of the process id and of a hash of the thread id, as two hex digits each, e.g. process
// 4660 gives "34".
std::string ProcessTag() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%02X:%02X)", static_cast<unsigned>(::getpid()) & 0xFF,
                static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())) & 0xFF);
  return buf;
}

// Path of the running executable from the /proc link, or "unknown" when it cannot be read.
std::string CallingProcess() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("unknown") : p.string();
}

} // namespace

// log_ stays null when no file is named, the mode is zero or the append open fails; every log path
// checks log_, so those cases drop log output.
Messenger::Messenger(UiSettings ui, LogSettings log) : ui_(ui), logSettings_(std::move(log)) {
  if (logSettings_.file.empty() || !logSettings_.mode)
    return;
  // A log that starts with the UTF-16LE byte-order mark (a setup engine's
  // log handed over to the installer) goes on in UTF-16LE.
  if (FILE *in = std::fopen(logSettings_.file.c_str(), "rb")) {
    // Zeroed so a file under two bytes never reads as a byte-order mark; a new or empty file is
    // written in single bytes.
    unsigned char bom[2] = {0, 0};
    utf16_ = std::fread(bom, 1, 2, in) == 2 && bom[0] == 0xFF && bom[1] == 0xFE;
    std::fclose(in);
  }
  log_ = std::fopen(logSettings_.file.c_str(), "ab");
}

Messenger::~Messenger() {
  if (log_)
    std::fclose(log_);
}

void Messenger::WriteLog(const std::string &line) {
  if (!log_)
    return;
  // Deferred lines reach the file only in EndLog; otherwise each line is flushed at once.
  if (logSettings_.mode & INSTALLLOGMODE_LOGONLYONERROR) {
    deferred_.push_back(line);
    return;
  }
  Emit(line);
  std::fflush(log_);
}

void Messenger::Emit(const std::string &line) {
  const std::string text = line + "\r\n";
  if (!utf16_) {
    std::fputs(text.c_str(), log_);
    return;
  }
  // Code page 1252 to UTF-16LE.
  std::string wide;
  wide.reserve(text.size() * 2);
  // Each byte becomes one little-endian 16-bit unit, e.g. 'A' (0x41) gives 0x41 0x00.
  for (unsigned char c : text) {
    const uint16_t u = wintext::Cp1252ToUnicode(c);
    wide += static_cast<char>(u & 0xFF);
    wide += static_cast<char>(u >> 8);
  }
  std::fwrite(wide.data(), 1, wide.size(), log_);
}

void Messenger::Verbose(const std::string &text) {
  // Verbose lines bypass Send, so the handler never sees them.
  if (log_ && (logSettings_.mode & INSTALLLOGMODE_VERBOSE))
    WriteLog("MSI (s) " + ProcessTag() + " [" + LogTime() + "]: " + text);
}

int Messenger::Send(unsigned code, const std::string &text, const std::string &logText) {
  const unsigned kind = code & 0xFF000000u;
  // The top byte picks one bit of the filter and of the log mode, e.g. top byte 3 tests bit value
  // 8.
  const unsigned bit = 1u << (kind >> 24);
  int answer = 0;
  if (ui_.handler && (ui_.filter & bit))
    answer = ui_.handler(ui_.context, code, text.c_str());
  // Progress, common data, initialize and terminate reach only the handler; a non-empty logText
  // replaces the text in the log alone.
  if (log_ && (logSettings_.mode & bit) && kind != INSTALLMESSAGE_PROGRESS &&
      kind != INSTALLMESSAGE_COMMONDATA && kind != INSTALLMESSAGE_INITIALIZE &&
      kind != INSTALLMESSAGE_TERMINATE)
    WriteLog(logText.empty() ? text : logText);
  // 0 and -1 both mean not handled, so a missing, filtered or declining handler all end in
  // DefaultAnswer.
  if (answer == 0 || answer == -1)
    answer = DefaultAnswer(code);
  // DefaultAnswer gives IDOK to non-questions, so only a handler's cancel can throw here; an
  // unanswered retry/cancel question returns IDCANCEL to the caller.
  if (answer == IDCANCEL && !IsQuestion(kind))
    throw UserCancel();
  return answer;
}

void Messenger::StartLog(const std::string &product, const std::string &command) {
  if (!log_)
    return;
  // The header goes through WriteLog, so it is deferred as well in log-only-on-error mode.
  const bool verbose = logSettings_.mode & INSTALLLOGMODE_VERBOSE;
  WriteLog(std::string("=== ") + (verbose ? "Verbose logging" : "Logging") + " started: " + DateTimeText() +
           "  Build type: SHIP UNICODE 5.00.7601.00  Calling process: " + CallingProcess() + " ===");
  Verbose("Product: " + product);
  Verbose("Command Line: " + command);
}

void Messenger::EndLog(unsigned result, const std::map<std::string, std::string> &properties) {
  if (!log_)
    return;
  // Properties come out in the map's sorted name order, before the closing lines.
  if (logSettings_.mode & INSTALLLOGMODE_PROPERTYDUMP)
    for (const auto &[name, value] : properties)
      WriteLog("Property(S): " + name + " = " + value);
  Verbose("MainEngineThread is returning " + std::to_string(result));
  WriteLog("=== Logging stopped: " + DateTimeText() + " ===");
  // Deferred lines, the closing line included, are written only for a result other than the three
  // success codes; the queue is always emptied.
  if (!deferred_.empty()) {
    if (result != ERROR_SUCCESS && result != ERROR_SUCCESS_REBOOT_REQUIRED &&
        result != ERROR_SUCCESS_REBOOT_INITIATED) {
      for (const auto &line : deferred_)
        Emit(line);
    }
    deferred_.clear();
  }
  std::fflush(log_);
}

void Messenger::ProgressReset(uint64_t total, bool backward) {
  // Field 1 picks the progress subtype, e.g. ProgressReset(500, false) sends "1: 0 2: 500 3: 0 4:
  // 1 ".
  Send(INSTALLMESSAGE_PROGRESS,
       "1: 0 2: " + std::to_string(total) + " 3: " + (backward ? "1" : "0") + " 4: 1 ");
}

void Messenger::ProgressActionInfo(uint64_t ticksPerData) {
  // A zero count sends "1: 1 2: 0 3: 0 ".
  Send(INSTALLMESSAGE_PROGRESS,
       "1: 1 2: " + std::to_string(ticksPerData) + " 3: " + (ticksPerData ? "1" : "0") + " ");
}

void Messenger::ProgressReport(uint64_t ticks) {
  Send(INSTALLMESSAGE_PROGRESS, "1: 2 2: " + std::to_string(ticks) + " ");
}

void Messenger::ProgressAddTotal(uint64_t ticks) {
  Send(INSTALLMESSAGE_PROGRESS, "1: 3 2: " + std::to_string(ticks) + " ");
}

void Messenger::ActionStart(const std::string &action, const std::string &description,
                            const std::string &templ) {
  action_ = action;
  actionTemplate_ = templ;
  const std::string time = TimeText();
  Verbose("Doing action: " + action);
  std::string text = "Action " + time + ": " + action + ". " + description;
  // In verbose mode the log gets the short "Action start" form while the handler still gets the
  // description.
  std::string logText =
      (logSettings_.mode & INSTALLLOGMODE_VERBOSE) ? "Action start " + time + ": " + action + "." : text;
  Send(INSTALLMESSAGE_ACTIONSTART, text, logText);
}

void Messenger::ActionEnd(const std::string &action, int result) {
  // Action ends reach the verbose log only, never the handler.
  if (log_ && (logSettings_.mode & INSTALLLOGMODE_VERBOSE))
    WriteLog("Action ended " + TimeText() + ": " + action + ". Return value " + std::to_string(result) + ".");
}

void Messenger::ActionData(const std::string &text) {
  // The log line is prefixed with the current action's name, e.g. "InstallFiles: a.txt", while the
  // handler sees the bare text.
  Send(INSTALLMESSAGE_ACTIONDATA, text, action_ + ": " + text);
}

int Messenger::Error(const std::string &text, unsigned buttons) {
  // The caller's buttons are folded into the code, so DefaultAnswer sees them in the low bits.
  return Send(INSTALLMESSAGE_ERROR | buttons | MB_ICONERROR, text);
}

void Messenger::Info(const std::string &text) {
  Send(INSTALLMESSAGE_INFO, text);
}

} // namespace msi
