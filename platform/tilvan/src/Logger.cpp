/*
 * Implements the logger declared in the header. Every public function takes the logger's mutex, so
 * settings changes and appends from different threads are serialised. createLogger and setLogFile
 * record a path and mark the logger created. vlog opens the file lazily on the first accepted
 * line. closeLocked is the one place that flushes, closes and resets the per-file state. The
 * printf-style wrappers all pass their arguments to vlog through one macro.
 */
#include "Tilvan/Logger.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Tilvan {

namespace {

// Picks the label from the set bits in the order error, warning, debug, trace. Anything else,
// including LEVEL_MESSAGE alone, prints as INFO. A mixed level such as 6 (warning and debug) is
// labelled WARN. Every label is five characters, so the bracketed column lines up.
const char *levelName(int level) {
  if (level & LEVEL_ERROR)
    return "ERROR";
  if (level & LEVEL_WARNING)
    return "WARN ";
  if (level & LEVEL_DEBUG)
    return "DEBUG";
  if (level & LEVEL_TRACE)
    return "TRACE";
  return "INFO ";
}

// createLogger and changeLogLevel OR these bits back in, so neither can switch them off.
constexpr int kAlwaysOn = LEVEL_ERROR | LEVEL_WARNING | LEVEL_MESSAGE;

} // namespace

Logger::~Logger() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeLocked();
}

// The caller must already hold mutex_. This also clears openFailed_, which lets a logger whose
// file could not be opened try again after createLogger, setLogFile or deleteLogger.
void Logger::closeLocked() {
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  unflushed_ = 0;
  openFailed_ = false;
}

int createLogger(Logger &logger, int levels, const char *file, int /*options*/) {
  std::lock_guard<std::mutex> lock(logger.mutex_);
  logger.closeLocked();
  logger.path_ = file ? file : "";
  logger.levels_ = kAlwaysOn | levels;
  logger.created_ = true;
  return 0;
}

void setFlushMax(Logger &logger, int lines) {
  std::lock_guard<std::mutex> lock(logger.mutex_);
  // Negative counts are clamped to 0, which means a flush after every line.
  logger.flushMax_ = lines < 0 ? 0 : lines;
}

int deleteLogger(Logger &logger) {
  std::lock_guard<std::mutex> lock(logger.mutex_);
  if (!logger.created_)
    return -1;
  logger.closeLocked();
  logger.created_ = false;
  return 0;
}

int setLogFile(Logger &logger, const char *path) {
  // The path is checked before locking, so a refused call leaves the current file and settings
  // untouched.
  if (!path || !*path)
    return -1;
  std::lock_guard<std::mutex> lock(logger.mutex_);
  logger.closeLocked();
  logger.path_ = path;
  // Setting created_ here lets setLogFile also revive a logger after deleteLogger.
  logger.created_ = true;
  return 0;
}

void changeLogLevel(Logger &logger, int levels) {
  std::lock_guard<std::mutex> lock(logger.mutex_);
  // Only the LEVEL_TRACE bit of the argument is looked at. Any other bits, including extra levels
  // given to createLogger, are dropped, leaving the always-on set with or without trace and debug.
  logger.levels_ = kAlwaysOn | ((levels & LEVEL_TRACE) ? (LEVEL_TRACE | LEVEL_DEBUG) : 0);
}

bool isLevelEnabled(const Logger &logger, int level) {
  std::lock_guard<std::mutex> lock(logger.mutex_);
  // True if any bit of level is on. This does not check created_ or the file, so it can report
  // true for a logger that would still drop the line.
  return (logger.levels_ & level) != 0;
}

bool isTraceEnabled(const Logger &logger) {
  return isLevelEnabled(logger, LEVEL_TRACE);
}
bool isWarningEnabled(const Logger &logger) {
  return isLevelEnabled(logger, LEVEL_WARNING);
}

std::string currentLogFile(const Logger &logger) {
  std::lock_guard<std::mutex> lock(logger.mutex_);
  return logger.path_;
}

void vlog(Logger &logger, int level, const char *format, va_list args) {
  if (!format)
    return;
  {
    // Lines that would be dropped are not formatted at all.
    std::lock_guard<std::mutex> lock(logger.mutex_);
    // This check is repeated before writing, because the lock is released while the message is
    // formatted.
    if (!logger.acceptsLocked(level))
      return;
  }
  // Format outside the lock; only the append is serialised.
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // vsnprintf consumes its va_list, so the first pass works on a copy and args stays usable for a
  // second pass. It returns the full length needed, not the count written.
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0)
    return;
  std::vector<char> big;
  const char *text = small;
  // For example, a 5000-character message gives needed = 5000, which does not fit in 512 bytes. A
  // 5001-byte buffer, with room for the terminator, is then formatted again from args.
  if (static_cast<size_t>(needed) >= sizeof small) {
    big.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    text = big.data();
  }

  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // This is the millisecond part of the current second, printed with %03d; for example, a count of
  // 98007 ms gives 7, written as 007.
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  // Stamps are in UTC.
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Kernel thread id, so lines from different threads of one process can be told apart.
  long tid = static_cast<long>(::syscall(SYS_gettid));

  std::lock_guard<std::mutex> lock(logger.mutex_);
  if (!logger.acceptsLocked(level)) // the settings may have changed meanwhile
    return;
  // The file is opened for appending on the first accepted line after a create or switch. If
  // opening fails, openFailed_ makes acceptsLocked refuse every later line until closeLocked
  // clears it, so a bad path is not retried on each line.
  if (!logger.file_) {
    logger.file_ = std::fopen(logger.path_.c_str(), "a");
    if (!logger.file_) {
      logger.openFailed_ = true;
      return;
    }
  }
  size_t len = std::strlen(text);
  // A message ending in a newline gets no second one. Newlines inside the text are written as they
  // are, so the later lines of a multi-line message carry no stamp.
  bool newline = len > 0 && text[len - 1] == '\n';
  std::fprintf(logger.file_, "%s.%03d [%s] [%ld] %s%s", stamp, millis, levelName(level), tid, text,
               newline ? "" : "\n");
  // With flushMax_ at 0, every line is flushed. With 50, the 51st line since the last flush
  // triggers one.
  if (++logger.unflushed_ > logger.flushMax_) {
    std::fflush(logger.file_);
    logger.unflushed_ = 0;
  }
}

// Shared body of the variadic wrappers. It starts the va_list from the last named parameter, which
// must be called format, and passes it to vlog.
#define TILVAN_FORWARD(level)                                                                                \
  va_list args;                                                                                              \
  va_start(args, format);                                                                                    \
  vlog(logger, level, format, args);                                                                         \
  va_end(args)

void logMessage(Logger &logger, int level, const char *format, ...) {
  TILVAN_FORWARD(level);
}
void traceMessage(Logger &logger, const char *format, ...) {
  TILVAN_FORWARD(LEVEL_TRACE);
}
void debugMessage(Logger &logger, const char *format, ...) {
  TILVAN_FORWARD(LEVEL_DEBUG);
}
void warningMessage(Logger &logger, const char *format, ...) {
  TILVAN_FORWARD(LEVEL_WARNING);
}
void errorMessage(Logger &logger, const char *format, ...) {
  TILVAN_FORWARD(LEVEL_ERROR);
}

} // namespace Tilvan
