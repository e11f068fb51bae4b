// The setup log: phase tags, one per line, written as UTF-16LE text with CR LF
// and no byte-order mark. The first line written by the process truncates
// the file; later lines are appended.
#pragma once

#include <mutex>
#include <string>

namespace setuphost {

// The log is opened when its first line is written and stays open. Only a
// regular file (or a missing one, then created) serves as a log: a pipe or a
// device named as the log is never opened for writing (it could block the
// setup), and the log is then off, as a log that cannot be written is.
class TSetupLog {
public:
  TSetupLog() = default;
  TSetupLog(const TSetupLog &) = delete;
  TSetupLog &operator=(const TSetupLog &) = delete;
  ~TSetupLog();
  // path: host path of the log file; empty means no log.
  void SetFile(const std::string &path);
  const std::string &File() const { return Path_; }
  void Line(const std::string &text);

private:
  void Open();
  std::mutex Lock_;
  std::string Path_;
  int Fd_ = -1;
  bool Failed_ = false;
};

// Decodes a UTF-16LE log (as written above) into lines, for tests and tools.
std::string DecodeUtf16Le(const std::string &bytes);

} // namespace setuphost
