#include "Setuphost/SetupLog.h"

#include <cstdio>

namespace setuphost {

void TSetupLog::SetFile(const std::string &path) {
  std::lock_guard<std::mutex> g(Lock_);
  if (path != Path_)
    Path_ = path;
}

void TSetupLog::Line(const std::string &text) {
  std::lock_guard<std::mutex> g(Lock_);
  if (Path_.empty())
    return;
  std::string bytes;
  bytes.reserve((text.size() + 2) * 2);
  // Texts are single-byte (code page 1252 stands in for the system code
  // page; its lower half and the Latin-1 range map one to one).
  for (char c : text + "\r\n") {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  FILE *f = std::fopen(Path_.c_str(), Started_ ? "ab" : "wb");
  if (!f)
    return; // a log that cannot be written does not stop the setup
  Started_ = true;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string DecodeUtf16Le(const std::string &bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    unsigned code = unsigned(uint8_t(bytes[i])) | (unsigned(uint8_t(bytes[i + 1])) << 8);
    out.push_back(code < 256 ? char(code) : '?');
  }
  return out;
}

} // namespace setuphost
