/*
 * Standalone text helpers for the installer service: ASCII case rules, splitting and joining,
 * bounded integer and version parsing, GUID checks, generation and packing, local-time stamps, and
 * copying text into caller buffers by the installer's sizing rules. No function depends on
 * another's state; the only state is the per-thread random engine of NewGuid.
 */
#include "Util.h"

#include "Msi/Msi.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

namespace msi {

// Only ASCII letters change, and each byte goes through the unsigned char cast so bytes above 0x7F
// never reach toupper as negative values.
std::string Upper(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return std::string(s.substr(b, e - b));
}

// Empty fields are kept: "a,,b" gives three parts with an empty middle one, and an empty input
// gives one empty part, never an empty vector.
std::vector<std::string> Split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(separator, start);
    if (p == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Join(const std::vector<std::string> &parts, std::string_view separator) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i)
      r += separator;
    r += parts[i];
  }
  return r;
}

// Accepts one optional sign and then decimal digits only, with no blanks (ParseVersion trims
// first); a lone sign or any other character gives nullopt.
std::optional<long long> ParseInteger(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size())
    return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])))
      return std::nullopt;
    // Once the running value exceeds 2^52 a further digit is refused, so v * 10 + 9 stays far
    // below the long long limit.
    if (v > (1LL << 52))
      return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

bool IsGuid(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}')
    return false;
  // Positions 9, 14, 19 and 24 must be dashes; every other position between the braces must be a
  // hex digit of either case.
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (s[i] != '-')
        return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string NewGuid() {
  // One engine per thread, seeded once, so threads never share generator state.
  static thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  uint64_t a = rng(), b = rng();
  a = (a & ~0xF000ull) | 0x4000ull;                        // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull; // variant
  char buf[40];
  // The 64 bits of a give the first three groups (32, 16 and 16 bits); b gives the fourth group
  // from its top 16 bits and the last twelve digits from its low 48 bits.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string PackGuid(std::string_view guid) {
  if (!IsGuid(guid))
    return {};
  std::string hex;
  for (char c : guid)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string r;
  // hex holds the 32 digits in order, so reading it backwards from rbegin()+24 yields the first
  // eight reversed. Example: {12345678-9ABC-DEF0-1234-56789ABCDEF0} packs to 87654321, CBA9, 0FED,
  // then 21436587A9CBEDF0.
  r.append(hex.rbegin() + 24, hex.rend());        // first 8 reversed
  r.append(hex.rbegin() + 20, hex.rbegin() + 24); // next 4 reversed
  r.append(hex.rbegin() + 16, hex.rbegin() + 20); // next 4 reversed
  for (size_t i = 16; i < 32; i += 2) {
    r += hex[i + 1];
    r += hex[i];
  }
  return r;
}

std::string UnpackGuid(std::string_view packed) {
  if (packed.size() != 32)
    return {};
  for (char c : packed)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return {};
  // The reversals and pair swaps undo themselves, so the same steps as PackGuid restore the digit
  // order before braces and dashes go back in; the result is upper case.
  std::string p = Upper(packed);
  std::string hex;
  hex.append(p.rbegin() + 24, p.rend());
  hex.append(p.rbegin() + 20, p.rbegin() + 24);
  hex.append(p.rbegin() + 16, p.rbegin() + 20);
  for (size_t i = 16; i < 32; i += 2) {
    hex += p[i + 1];
    hex += p[i];
  }
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20) + "}";
}

namespace {
std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills this caller-owned tm, so concurrent callers never share the static buffer of
  // localtime.
  localtime_r(&t, &tm);
  return tm;
}
} // namespace

std::string TimeText() {
  std::tm tm = LocalNow();
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string DateTimeText() {
  std::tm tm = LocalNow();
  char buf[48];
  // Month and day have no leading zero, the year has four digits, and two blanks separate date
  // from the zero-padded time.
  std::snprintf(buf, sizeof buf, "%d/%d/%04d  %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string DateStamp() {
  std::tm tm = LocalNow();
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// *pcch comes in as the capacity including the terminator and goes out as the text length without
// it. Example: "hello" with capacity 5 writes four characters and a zero, sets *pcch to 5 and
// answers ERROR_MORE_DATA; capacity 6 succeeds.
unsigned int CopyOut(std::string_view text, char *buffer, uint32_t *pcch) {
  if (!pcch)
    return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const uint32_t capacity = *pcch;
  *pcch = static_cast<uint32_t>(text.size());
  if (!buffer)
    return ERROR_SUCCESS;
  if (capacity == 0)
    return ERROR_MORE_DATA;
  size_t n = std::min<size_t>(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return text.size() < capacity ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

std::vector<uint32_t> ParseVersion(std::string_view s) {
  std::vector<uint32_t> v;
  for (const auto &part : Split(s, '.')) {
    auto n = ParseInteger(Trim(part));
    v.push_back(n && *n >= 0 ? static_cast<uint32_t>(std::min<long long>(*n, 0xFFFFFFFF)) : 0);
  }
  while (v.size() < 4)
    v.push_back(0);
  return v;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::string LongName(std::string_view name, bool useShort) {
  size_t bar = name.find('|');
  if (bar == std::string_view::npos)
    return std::string(name);
  // Only the first bar splits; a name without one serves as both forms.
  return std::string(useShort ? name.substr(0, bar) : name.substr(bar + 1));
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (char c : name) {
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|' || static_cast<unsigned char>(c) < 0x20)
      return false;
  }
  // Windows drops trailing dots and blanks, so "..." would name the parent.
  if (name.find_first_not_of(". ") == std::string_view::npos)
    return false;
  return true;
}

} // namespace msi
