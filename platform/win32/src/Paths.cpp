/*
 * Maps Windows-style paths to host file-system paths and back, checking each one on the way.
 * PathMapper holds drive letters tied to host folders, a root whose "unc" sub-folder holds server
 * shares, and a current Windows folder, all guarded by one mutex. Normalize turns any Windows path
 * form into one absolute string through ParseAbsolute, AddComponents and Format. ToHost then picks
 * the drive or share folder, applies System32 redirection on 64-bit setups, matches components
 * case-insensitively and rejects links that lead out. ToWindows goes back by finding the mapped
 * folder that holds a host path.
 */
#include "Win32/Paths.h"
#include "Fold.h"
#include "Win32/Redirection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace win32 {
namespace {

using detail::Fold;
using detail::IEquals;

// An absolute path as either a UNC server and share or an upper-cased drive letter, plus
// components already freed of "." and "..".
struct Parsed {
  bool unc = false;
  char letter = 0;
  std::string server, share;
  std::vector<std::string> parts;
};

// Control characters and the reserved characters; rejecting ':' keeps "C:" from appearing inside a
// component.
bool InvalidChar(char c) {
  return static_cast<unsigned char>(c) < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' ||
         c == '?' || c == '*';
}

// Splits a path body into components, resolving "." and "..". Components
// lose trailing dots and blanks, as Windows treats them.
void AddComponents(std::string_view body, std::vector<std::string> &parts, std::string_view whole) {
  size_t start = 0;
  // Using <= also handles the segment after the last backslash: "a\b" yields "a" then "b", while
  // an empty body runs once and adds nothing.
  while (start <= body.size()) {
    size_t end = body.find('\\', start);
    if (end == std::string_view::npos)
      end = body.size();
    std::string part(body.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    // ".." pops a component but may not go above the root: "C:\a\..\.." throws instead of
    // clamping.
    if (part == "..") {
      if (parts.empty())
        throw PathError("path leaves its drive: " + std::string(whole));
      parts.pop_back();
      continue;
    }
    // "file.txt. " becomes "file.txt"; "..." is not "..", so it trims to empty and is dropped.
    while (!part.empty() && (part.back() == '.' || part.back() == ' '))
      part.pop_back();
    if (part.empty())
      continue;
    for (char c : part)
      if (InvalidChar(c))
        throw PathError("invalid character in path: " + std::string(whole));
    parts.push_back(std::move(part));
  }
}

Parsed ParseAbsolute(std::string_view text, std::string_view whole);

// A drive root keeps its backslash ("C:\"), other drive paths have none ("C:\a\b"), and UNC paths
// are "\\server\share\a".
std::string Format(const Parsed &p) {
  std::string out;
  if (p.unc) {
    out = "\\\\" + p.server + "\\" + p.share;
    for (const auto &c : p.parts)
      out += "\\" + c;
    return out;
  }
  out = std::string(1, p.letter) + ":";
  if (p.parts.empty())
    return out + "\\";
  for (const auto &c : p.parts)
    out += "\\" + c;
  return out;
}

Parsed ParseAbsolute(std::string_view s, std::string_view whole) {
  Parsed p;
  // Both server and share must be present: "\\srv" throws, while "\\srv\share" gives no
  // components.
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    std::string_view rest = s.substr(2);
    size_t a = rest.find('\\');
    std::string server(rest.substr(0, a));
    // ".." would name the machine root itself, above the UNC folder.
    if (server.empty() || server == "." || server == ".." || server == "?")
      throw PathError("unsupported path: " + std::string(whole));
    if (a == std::string_view::npos)
      throw PathError("UNC path without a share: " + std::string(whole));
    rest = rest.substr(a + 1);
    size_t b = rest.find('\\');
    std::string share(rest.substr(0, b));
    if (share.empty() || share == "." || share == "..")
      throw PathError("UNC path without a share: " + std::string(whole));
    // Server and share are checked together by joining them.
    for (char c : server + share)
      if (InvalidChar(c))
        throw PathError("invalid character in path: " + std::string(whole));
    p.unc = true;
    p.server = server;
    p.share = share;
    if (b != std::string_view::npos)
      AddComponents(rest.substr(b + 1), p.parts, whole);
    return p;
  }
  // A backslash must follow the colon, so "C:" and "C:dir" fail here and callers must make them
  // absolute first.
  if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '\\') {
    p.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    AddComponents(s.substr(3), p.parts, whole);
    return p;
  }
  throw PathError("not an absolute path: " + std::string(whole));
}

} // namespace

// Tries each exact name with lstat first, then scans the folder and takes the first
// case-insensitive match. After the first missing component, scanning stops and the rest are
// appended as given: with /d/windows existing, {"Windows","New"} gives /d/windows/New.
fs::path ResolveCaseInsensitive(const fs::path &base, const std::vector<std::string> &components) {
  fs::path out = base;
  bool scanning = true;
  for (const auto &c : components) {
    if (scanning) {
      struct stat st;
      fs::path exact = out / c;
      if (::lstat(exact.c_str(), &st) == 0) {
        out = std::move(exact);
        continue;
      }
      std::error_code ec;
      // A folder that cannot be opened ends the loop with found false, so the remaining components
      // are appended verbatim.
      fs::directory_iterator it(out, ec), end;
      bool found = false;
      for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (IEquals(name, c)) {
          out /= name;
          found = true;
          break;
        }
      }
      if (found)
        continue;
      scanning = false;
    }
    out /= c;
  }
  return out;
}

// Relative drive folders sit under root_, and letters are upper-cased so that lookups using
// toupper match them.
PathMapper::PathMapper(fs::path root, const std::map<char, DriveConfig> &drives, bool windows64,
                       std::string windowsDir)
    : root_(std::move(root)), windows64_(windows64), windowsDir_(std::move(windowsDir)) {
  for (const auto &[letter, d] : drives) {
    fs::path folder = d.folder;
    if (folder.is_relative())
      folder = root_ / folder;
    drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = Drive{d.type, folder};
  }
}

std::string PathMapper::Normalize(std::string_view windowsPath) const {
  if (windowsPath.empty())
    throw PathError("empty path");
  std::string s(windowsPath);
  // Converts '/' to '\' and strips long-path prefixes. Relative forms are made absolute against a
  // snapshot of the current folder, and only drive paths must name a mounted letter.
  std::replace(s.begin(), s.end(), '/', '\\');
  // Long-path prefixes name the same paths.
  if (s.rfind("\\\\?\\UNC\\", 0) == 0)
    s = "\\\\" + s.substr(8);
  else if (s.rfind("\\\\?\\", 0) == 0)
    s = s.substr(4);
  // A copy is taken under the lock so the rest of the work uses one stable value without holding
  // the mutex.
  std::string current;
  {
    std::lock_guard lock(mutex_);
    current = current_;
  }
  std::string absolute;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    absolute = s;
  } else if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') {
    if (s.size() >= 3 && s[2] == '\\') {
      absolute = s;
    } else {
      // "C:dir": relative to the current folder when it is on that drive.
      char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
      // With current "C:\work", "c:x" becomes "C:\work\x"; "D:x" becomes "D:\\x", and the empty
      // component is skipped later.
      std::string base =
          (current.size() >= 2 && std::toupper(static_cast<unsigned char>(current[0])) == letter)
              ? current
              : std::string(1, letter) + ":\\";
      absolute = base + "\\" + s.substr(2);
    }
  } else if (s[0] == '\\') {
    // A rooted path keeps the current drive or share: with current "\\srv\sh\x", "\a" becomes
    // "\\srv\sh\a".
    if (current.rfind("\\\\", 0) == 0) {
      Parsed cur = ParseAbsolute(current, current);
      absolute = "\\\\" + cur.server + "\\" + cur.share + s;
    } else {
      absolute = current.substr(0, 2) + s;
    }
  } else {
    // If current_ is empty, the result has no drive or server, so ParseAbsolute throws.
    absolute = current + "\\" + s;
  }
  // Errors quote the caller's text, not the expanded one.
  Parsed p = ParseAbsolute(absolute, windowsPath);
  if (!p.unc) {
    std::lock_guard lock(mutex_);
    if (!drives_.count(p.letter))
      throw PathError(std::string("no drive ") + p.letter + ": on this machine: " + std::string(windowsPath));
  }
  return Format(p);
}

fs::path PathMapper::ToHost(std::string_view windowsPath) const {
  const std::string normal = Normalize(windowsPath);
  // The normalized string is parsed again to get its parts; shares live at root_/unc/server/share,
  // which are also matched case-insensitively.
  Parsed p = ParseAbsolute(normal, windowsPath);
  fs::path base;
  std::vector<std::string> parts = p.parts;
  if (p.unc) {
    base = ResolveCaseInsensitive(root_ / "unc", {p.server, p.share});
  } else {
    std::lock_guard lock(mutex_);
    base = drives_.at(p.letter).folder;
  }
  // The 32-bit system folder stands in for System32 unless this thread has
  // switched redirection off. A few sub-folders are exempt, as on Windows.
  if (windows64_ && !p.unc && !IsFsRedirectionDisabled()) {
    // The trailing backslash lets a bare "C:\Windows" parse. With that value, k is 1, and
    // "C:\Windows\System32\x" gets parts[1] set to "SysWOW64". The size check guarantees that
    // parts[k] exists.
    Parsed win = ParseAbsolute(windowsDir_ + "\\", windowsDir_);
    if (win.letter == p.letter && parts.size() > win.parts.size()) {
      bool under = true;
      for (size_t i = 0; i < win.parts.size() && under; ++i)
        under = IEquals(parts[i], win.parts[i]);
      size_t k = win.parts.size();
      if (under && IEquals(parts[k], "System32")) {
        bool exempt = false;
        if (parts.size() > k + 1) {
          const std::string &sub = parts[k + 1];
          // catroot, catroot2, LogFiles, spool and drivers\etc keep System32.
          exempt = IEquals(sub, "catroot") || IEquals(sub, "catroot2") || IEquals(sub, "LogFiles") ||
                   IEquals(sub, "spool") ||
                   (IEquals(sub, "drivers") && parts.size() > k + 2 && IEquals(parts[k + 2], "etc"));
        }
        if (!exempt)
          parts[k] = "SysWOW64";
      }
    }
  }
  fs::path host = ResolveCaseInsensitive(base, parts);

  // No component that exists may lead out of the drive (or share) folder.
  std::error_code ec;
  // Link targets are compared with base's canonical form, so a base that itself sits behind a link
  // is not taken for an escape. The lexical form is the fallback.
  fs::path realBase = fs::weakly_canonical(base, ec);
  if (ec)
    realBase = base.lexically_normal();
  auto inside = [&](const fs::path &candidate) {
    auto rel = candidate.lexically_relative(realBase);
    return !rel.empty() && *rel.begin() != "..";
  };
  // Walks the result one existing component at a time and stops at the first missing one. A link
  // target is taken relative to the link's folder, canonicalized, and must stay inside the base.
  fs::path prefix = base;
  fs::path rel = host.lexically_relative(base);
  for (const auto &c : rel) {
    prefix /= c;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0)
      break;
    if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::read_symlink(prefix, ec);
      if (ec)
        throw PathError("cannot read link: " + std::string(windowsPath));
      if (target.is_relative())
        target = prefix.parent_path() / target;
      fs::path real = fs::weakly_canonical(target, ec);
      if (ec)
        real = target.lexically_normal();
      if (!inside(real) && real != realBase)
        throw PathError("path leads out of its drive through a link: " + std::string(windowsPath));
    }
  }
  return host;
}

// Only PathError becomes nullopt; other exception types still propagate.
std::optional<fs::path> PathMapper::TryToHost(std::string_view windowsPath) const {
  try {
    return ToHost(windowsPath);
  } catch (const PathError &) {
    return std::nullopt;
  }
}

std::optional<std::string> PathMapper::ToWindows(const fs::path &hostPath) const {
  std::error_code ec;
  // The match is purely lexical and does not resolve links. Drives are tried in drives_ order, and
  // the first folder that holds the path wins.
  fs::path abs = fs::absolute(hostPath, ec).lexically_normal();
  if (ec)
    return std::nullopt;
  auto relativeTo = [&](const fs::path &folder) -> std::optional<fs::path> {
    fs::path f = folder.lexically_normal();
    auto rel = abs.lexically_relative(f);
    if (rel.empty() || *rel.begin() == "..")
      return std::nullopt;
    return rel;
  };
  // "." is what lexically_relative gives for the folder itself, so skipping it maps a drive folder
  // to "C:\".
  auto join = [](std::string head, const fs::path &rel) {
    for (const auto &c : rel) {
      if (c == ".")
        continue;
      if (head.back() != '\\')
        head += '\\';
      head += c.string();
    }
    return head;
  };
  std::lock_guard lock(mutex_);
  for (const auto &[letter, d] : drives_) {
    if (auto rel = relativeTo(d.folder))
      return join(std::string(1, letter) + ":\\", *rel);
  }
  // Both a server and a share are needed: root_/unc or root_/unc/server alone gives nullopt.
  if (auto rel = relativeTo(root_ / "unc")) {
    auto it = rel->begin();
    if (it == rel->end() || *it == ".")
      return std::nullopt;
    std::string server = it->string();
    if (++it == rel->end())
      return std::nullopt;
    std::string share = it->string();
    fs::path rest;
    for (++it; it != rel->end(); ++it)
      rest /= *it;
    return join("\\\\" + server + "\\" + share, rest);
  }
  return std::nullopt;
}

std::string PathMapper::CurrentDirectory() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void PathMapper::SetCurrentDirectory(std::string_view windowsPath) {
  // Only the normalized form is stored, and only once the host folder exists; ToHost normalizes it
  // a second time, with the same result.
  std::string normal = Normalize(windowsPath);
  fs::path host = ToHost(normal);
  std::error_code ec;
  if (!fs::is_directory(host, ec))
    throw PathError("folder does not exist: " + normal);
  std::lock_guard lock(mutex_);
  current_ = normal;
}

DriveType PathMapper::GetDriveType(char letter) const {
  std::lock_guard lock(mutex_);
  auto it = drives_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
  // An unmapped letter reports DRIVE_NO_ROOT_DIR.
  return it == drives_.end() ? DRIVE_NO_ROOT_DIR : it->second.type;
}

std::optional<fs::path> PathMapper::DriveFolder(char letter) const {
  std::lock_guard lock(mutex_);
  auto it = drives_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
  if (it == drives_.end())
    return std::nullopt;
  return it->second.folder;
}

// Replaces any existing mapping for the letter. The folder is stored absolute and normalized so
// that ToWindows comparisons line up.
void PathMapper::MountDrive(char letter, const fs::path &hostFolder, DriveType type) {
  if (!std::isalpha(static_cast<unsigned char>(letter)))
    throw PathError("not a drive letter");
  std::error_code ec;
  if (!fs::is_directory(hostFolder, ec))
    throw PathError("cannot mount a missing folder: " + hostFolder.string());
  std::lock_guard lock(mutex_);
  drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] =
      Drive{type, fs::absolute(hostFolder).lexically_normal()};
}

// Reuses a letter whose folder fs::equivalent reports as the same one; an error there counts as no
// match. Otherwise it takes the highest free letter from Z down to E, so A to D are never
// assigned.
std::string PathMapper::MountHostFolder(const fs::path &hostFolder) {
  std::error_code ec;
  if (!fs::is_directory(hostFolder, ec))
    throw PathError("cannot mount a missing folder: " + hostFolder.string());
  {
    std::lock_guard lock(mutex_);
    for (const auto &[letter, d] : drives_) {
      if (fs::equivalent(d.folder, hostFolder, ec))
        return std::string(1, letter) + ":\\";
    }
    for (char letter = 'Z'; letter >= 'E'; --letter) {
      if (!drives_.count(letter)) {
        drives_[letter] = Drive{DRIVE_FIXED, fs::absolute(hostFolder).lexically_normal()};
        return std::string(1, letter) + ":\\";
      }
    }
  }
  throw PathError("no free drive letter");
}

std::string PathMapper::DriveLetters() const {
  std::lock_guard lock(mutex_);
  std::string out;
  // One character per mapped letter, in drives_ iteration order.
  for (const auto &[letter, d] : drives_)
    out += letter;
  return out;
}

} // namespace win32
