// The setup log: phase tags, one per line, written as UTF-16LE text with CR LF
// and no byte-order mark. The first line written by the process truncates
// the file; later lines are appended.
#pragma once

#include <mutex>
#include <string>

namespace setuphost {

class TSetupLog {
public:
  // path: host path of the log file; empty means no log.
  void SetFile(const std::string &path);
  const std::string &File() const { return Path_; }
  void Line(const std::string &text);

private:
  std::mutex Lock_;
  std::string Path_;
  bool Started_ = false;
};

// Decodes a UTF-16LE log (as written above) into lines, for tests and tools.
std::string DecodeUtf16Le(const std::string &bytes);

} // namespace setuphost
