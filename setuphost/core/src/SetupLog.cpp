#include "Setuphost/SetupLog.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Win32/HostFiles.h"
#include "WinText/Cp1252.h"

namespace setuphost {

TSetupLog::~TSetupLog() {
  if (Fd_ >= 0)
    ::close(Fd_);
}

void TSetupLog::SetFile(const std::string &path) {
  std::lock_guard<std::mutex> g(Lock_);
  if (path == Path_)
    return;
  if (Fd_ >= 0)
    ::close(Fd_);
  Fd_ = -1;
  Failed_ = false;
  Path_ = path;
}

void TSetupLog::Open() {
  struct stat st;
  if (::stat(Path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    Failed_ = true;
    return;
  }
  // Truncated by the first line; O_NONBLOCK so that a pipe put there after
  // the check fails instead of waiting for a reader.
  Fd_ = ::open(Path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
               0666);
  if (Fd_ >= 0 && (::fstat(Fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(Fd_);
    Fd_ = -1;
  }
  Failed_ = Fd_ < 0;
}

void TSetupLog::Line(const std::string &text) {
  std::lock_guard<std::mutex> g(Lock_);
  if (Path_.empty() || Failed_)
    return;
  if (Fd_ < 0)
    Open();
  if (Fd_ < 0)
    return; // a log that cannot be written does not stop the setup
  std::string bytes;
  bytes.reserve((text.size() + 2) * 2);
  // Texts are single-byte, in code page 1252 (the system code page here).
  auto put = [&](char c) {
    const uint16_t code = wintext::Cp1252ToUnicode(static_cast<unsigned char>(c));
    bytes.push_back(char(code & 0xFF));
    bytes.push_back(char(code >> 8));
  };
  for (char c : text)
    put(c);
  put('\r');
  put('\n');
  win32::host::WriteAll(Fd_, bytes); // a line that cannot be written is lost
}

std::string DecodeUtf16Le(const std::string &bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(wintext::UnicodeToCp1252(uint16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8))));
  }
  return out;
}

} // namespace setuphost
