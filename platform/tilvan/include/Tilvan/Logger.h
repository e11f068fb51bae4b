#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

// Tilvan: a small file logger shared by the threads of a process.
//
// A Logger is held by value by its owner and set up with createLogger. Lines
// go to one log file (opened on the first line written, appended to) and
// carry a time stamp, the level and the writing thread. Every append is done
// under the logger's lock, so lines from several threads never mix.
//
// Levels are bits. Errors, warnings and plain messages are always written;
// debug and trace lines only while trace is switched on (changeLogLevel
// with LEVEL_TRACE).
namespace Tilvan {

enum Level : int {
  LEVEL_ERROR = 1,
  LEVEL_WARNING = 2,
  LEVEL_DEBUG = 4,
  LEVEL_MESSAGE = 8,
  LEVEL_TRACE = 16,
};

class Logger {
public:
  Logger() = default;
  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;
  ~Logger();

private:
  friend int createLogger(Logger &, int, const char *, int);
  friend void setFlushMax(Logger &, int);
  friend int deleteLogger(Logger &);
  friend int setLogFile(Logger &, const char *);
  friend void changeLogLevel(Logger &, int);
  friend bool isTraceEnabled(const Logger &);
  friend bool isWarningEnabled(const Logger &);
  friend bool isLevelEnabled(const Logger &, int);
  friend void vlog(Logger &, int, const char *, va_list);
  friend std::string currentLogFile(const Logger &);

  void closeLocked();
  // Whether a line of `level` would be written (the lock held).
  bool acceptsLocked(int level) const {
    return created_ && (levels_ & level) && !path_.empty() && !openFailed_;
  }

  mutable std::mutex mutex_;
  std::string path_;
  std::FILE *file_ = nullptr;
  bool created_ = false;
  bool openFailed_ = false;
  int levels_ = LEVEL_ERROR | LEVEL_WARNING | LEVEL_MESSAGE;
  int flushMax_ = 0;
  int unflushed_ = 0;
};

// Sets the logger up: levels = the always-on levels plus `levels`, log file
// = `file` (null or empty: lines are dropped until setLogFile). `options` is
// reserved and must be 0. Returns 0.
int createLogger(Logger &logger, int levels, const char *file, int options);
// Number of lines kept in the stream buffer before a flush; 0 flushes every
// line.
void setFlushMax(Logger &logger, int lines);
// Flushes and closes the log file; the logger drops lines afterwards until
// it is created again or given a new file. Returns 0, or -1 when it was not
// created.
int deleteLogger(Logger &logger);
// Switches to another log file: the current one is flushed and closed, the
// next line opens the new one. Null or empty paths are refused (-1).
int setLogFile(Logger &logger, const char *path);
// LEVEL_TRACE switches trace and debug lines on, 0 switches them off.
void changeLogLevel(Logger &logger, int levels);
bool isTraceEnabled(const Logger &logger);
bool isWarningEnabled(const Logger &logger);
bool isLevelEnabled(const Logger &logger, int level);
std::string currentLogFile(const Logger &logger);

void vlog(Logger &logger, int level, const char *format, va_list args);
void logMessage(Logger &logger, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void traceMessage(Logger &logger, const char *format, ...) __attribute__((format(printf, 2, 3)));
void debugMessage(Logger &logger, const char *format, ...) __attribute__((format(printf, 2, 3)));
void warningMessage(Logger &logger, const char *format, ...) __attribute__((format(printf, 2, 3)));
void errorMessage(Logger &logger, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Tilvan
