/*
 * Converts text files between their on-disk encoding and the engine's Windows-1252 single-byte
 * strings, and splits text into lines. The encoding is found from the byte-order mark: UTF-8,
 * UTF-16LE or UTF-16BE, and ANSI when there is none. ReadTextLines decodes the whole file to
 * Cp1252 and then splits it. AddTextLines instead splits the raw bytes in their own encoding and
 * encodes the new lines to match. It rewrites the file with the original mark and CR LF after
 * every line. Failures are reported through SetLastError.
 */
#include "Win32/TextFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "Win32/Files.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"
#include "WinText/Cp1252.h"

namespace win32 {
namespace {

// Writes one to three bytes, covering code points below 0x10000.
void AppendUtf8(std::string &out, uint32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// The code points of UTF-8 bytes; a malformed sequence gives U+FFFD per byte.
template <typename F> void EachUtf8(std::string_view s, F f) {
  // The lead byte sets the sequence length, and each continuation byte must match 10xxxxxx.
  // "\xC3\xA9" gives 0xE9, while a lone "\xC3" at the end gives U+FFFD and moves on one byte.
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t u = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d >> 6) == 2;
      u = (u << 6) | (d & 0x3F);
    }
    if (!ok) {
      f(0xFFFD);
      ++i;
    } else {
      f(u);
      i += n;
    }
  }
}

// The code units of UTF-16 bytes; a surrogate pair counts as one character
// (outside the code page either way).
template <typename F> void EachUtf16(std::string_view s, bool bigEndian, F f) {
  // A trailing odd byte is ignored. Low surrogates are dropped and the high half is passed on
  // alone.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const unsigned char a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    const uint32_t u = bigEndian ? (a << 8 | b) : (b << 8 | a);
    if (u >= 0xDC00 && u < 0xE000)
      continue; // the second half of a pair
    f(u);
  }
}

// The line ends of a text in its encoding, as units of unitSize bytes.
struct Units {
  // Not owned; it must not outlive the bytes it views.
  std::string_view Bytes;
  size_t Size;    // 1 or 2
  bool BigEndian; // for 2-byte units
  size_t Count() const { return Bytes.size() / Size; }
  // Index i counts units, not bytes, and the unit's bytes are combined in the text's byte order.
  uint32_t At(size_t i) const {
    if (Size == 1)
      return static_cast<unsigned char>(Bytes[i]);
    const unsigned char a = static_cast<unsigned char>(Bytes[2 * i]),
                        b = static_cast<unsigned char>(Bytes[2 * i + 1]);
    return BigEndian ? (a << 8 | b) : (b << 8 | a);
  }
  std::string_view Slice(size_t from, size_t to) const {
    return Bytes.substr(from * Size, (to - from) * Size);
  }
};

// Lines of an encoded text, still encoded, split at CR LF, CR or LF.
std::vector<std::string> SplitEncoded(const Units &u) {
  // "a\r\nb\n" gives {"a","b"} and "a\n\nb" gives {"a","","b"}. A final line terminator adds no
  // empty line.
  std::vector<std::string> lines;
  const size_t n = u.Count();
  size_t start = 0, i = 0;
  while (i < n) {
    const uint32_t c = u.At(i);
    if (c == '\r' || c == '\n') {
      lines.emplace_back(u.Slice(start, i));
      i += (c == '\r' && i + 1 < n && u.At(i + 1) == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n)
    lines.emplace_back(u.Slice(start, n));
  return lines;
}

// Gives ERROR_NOT_READY when there is no machine and ERROR_INVALID_NAME when the path does not map
// to a host path.
std::optional<std::filesystem::path> MapFile(const FileSystem &files, std::string_view path) {
  if (!files.root()) {
    SetLastError(ERROR_NOT_READY);
    return std::nullopt;
  }
  auto host = files.root()->paths().TryToHost(path);
  if (!host)
    SetLastError(ERROR_INVALID_NAME);
  return host;
}

} // namespace

// The three-byte UTF-8 mark is tested before the two-byte marks. markLength may be null; otherwise
// it receives 3, 2 or 0.
TextEncoding DetectEncoding(std::string_view bytes, size_t *markLength) {
  size_t mark = 0;
  TextEncoding e = TextEncoding::Ansi;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    e = TextEncoding::Utf8;
    mark = 3;
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    e = TextEncoding::Utf16Le;
    mark = 2;
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    e = TextEncoding::Utf16Be;
    mark = 2;
  }
  if (markLength)
    *markLength = mark;
  return e;
}

// ANSI text is returned unchanged after the mark is stripped. Other encodings are decoded to code
// points and mapped to Cp1252 one by one.
std::string DecodeText(std::string_view bytes) {
  size_t mark = 0;
  const TextEncoding e = DetectEncoding(bytes, &mark);
  bytes.remove_prefix(mark);
  if (e == TextEncoding::Ansi)
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  auto put = [&](uint32_t u) { out += wintext::UnicodeToCp1252(u); };
  if (e == TextEncoding::Utf8)
    EachUtf8(bytes, put);
  else
    EachUtf16(bytes, e == TextEncoding::Utf16Be, put);
  return out;
}

// Each byte goes through Cp1252ToUnicode and is then written in the target encoding, two bytes per
// character for UTF-16. No byte-order mark is added.
std::string EncodeText(std::string_view text, TextEncoding encoding) {
  if (encoding == TextEncoding::Ansi)
    return std::string(text);
  std::string out;
  for (char ch : text) {
    const uint32_t u = wintext::Cp1252ToUnicode(static_cast<unsigned char>(ch));
    if (encoding == TextEncoding::Utf8) {
      AppendUtf8(out, u);
    } else if (encoding == TextEncoding::Utf16Le) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    } else {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    }
  }
  return out;
}

std::vector<std::string> SplitTextLines(std::string_view text) {
  return SplitEncoded(Units{text, 1, false});
}

// nullopt when the file cannot be read; the error comes from ReadFileText.
std::optional<std::vector<std::string>> ReadTextLines(const FileSystem &files, std::string_view path) {
  auto bytes = files.ReadFileText(path);
  if (!bytes)
    return std::nullopt;
  return SplitTextLines(DecodeText(*bytes));
}

bool AddTextLines(const FileSystem &files, std::string_view path, const std::vector<std::string> &lines,
                  bool atTop) {
  auto host = MapFile(files, path);
  if (!host)
    return false;
  struct stat st;
  // lstat allows regular files and symbolic links, and anything else is refused. A path that lstat
  // cannot find passes on to be created.
  if (::lstat(host->c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED); // a folder, pipe or device is no text file
    return false;
  }
  // What cannot be read (a missing file, a dangling link) starts empty.
  int err = 0;
  // A file that cannot be read, or that exceeds kMaxReadFileBytes, is treated as empty.
  const std::string old = host::ReadRegularFile(*host, kMaxReadFileBytes, &err).value_or("");
  size_t mark = 0;
  const TextEncoding e = DetectEncoding(old, &mark);
  // UTF-16 text is split in two-byte units, so CR and LF are found in its own encoding.
  const size_t unit = e == TextEncoding::Utf16Le || e == TextEncoding::Utf16Be ? 2 : 1;
  std::vector<std::string> all =
      SplitEncoded(Units{std::string_view(old).substr(mark), unit, e == TextEncoding::Utf16Be});
  std::vector<std::string> added;
  for (const std::string &line : lines)
    added.push_back(EncodeText(line, e));
  // With atTop the new lines go before the first existing line; otherwise they go after the last.
  all.insert(atTop ? all.begin() : all.end(), added.begin(), added.end());
  const std::string newline = EncodeText("\r\n", e);
  // The original mark bytes are kept, so a new or unmarked file stays ANSI.
  std::string data(old.substr(0, mark));
  for (const std::string &line : all) {
    data += line;
    data += newline;
  }
  // ENOENT and ENOTDIR become ERROR_PATH_NOT_FOUND and ENOSPC becomes ERROR_DISK_FULL. Every other
  // error becomes ERROR_ACCESS_DENIED.
  if (!host::ReplaceFile(*host, data, &err)) {
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                 : err == ENOSPC                 ? ERROR_DISK_FULL
                                                 : ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

} // namespace win32
