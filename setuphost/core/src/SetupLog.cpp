#include "Setuphost/SetupLog.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Win32/HostFiles.h"

namespace setuphost {

namespace {
// Code page 1252 between 0x80 and 0x9F; the five bytes it leaves undefined
// keep their own value, as the system's conversion does.
const uint16_t Cp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint16_t ToUtf16(char c) {
  const uint8_t b = uint8_t(c);
  return b >= 0x80 && b < 0xA0 ? Cp1252High[b - 0x80] : b;
}

char FromUtf16(uint16_t code) {
  if (code < 0x80 || (code >= 0xA0 && code < 0x100))
    return char(code);
  for (size_t i = 0; i < 32; ++i)
    if (Cp1252High[i] == code)
      return char(0x80 + i);
  return '?';
}
} // namespace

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
    const uint16_t code = ToUtf16(c);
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
    out.push_back(FromUtf16(uint16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8))));
  }
  return out;
}

} // namespace setuphost
