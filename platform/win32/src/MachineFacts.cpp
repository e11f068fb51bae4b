/*
 * Turns the text of a machine facts file into a MachineFacts value and back. A fixed table of
 * named profiles supplies the starting values. ParseFacts first scans the whole text for profile
 * lines to choose that starting point, falling back to the default profile. It then applies every
 * other name=value line over it in order, so a later line wins over an earlier one, and every bad
 * line throws FactsError naming its line. FormatFacts writes the fields back out under the same
 * names that ParseFacts reads.
 */
#include "Win32/MachineFacts.h"
#include "Win32/HostFiles.h"

#include <cctype>
#include <charconv>
#include <sstream>

namespace win32 {
namespace {

// One row of the profile table. ProfileFacts copies each field into the MachineFacts field of the
// same role, so the columns of kProfiles must follow this field order. MachineFacts fields with no
// column here (drives, dpi, language, owner and the rest) keep their default values.
struct ProfileRow {
  const char *name;
  bool nt;
  uint32_t major, minor, build;
  const char *csd;
  ProductType type;
  const char *arch;
  bool win64;
  const char *ie;
  uint32_t iisMajor, iisMinor;
  uint32_t width, height, depth;
};

// clang-format off
const ProfileRow kProfiles[] = {
  {"win95",   false, 4, 0,  950,  "",               VER_NT_WORKSTATION, "X86",   false, "4.40.308.0",      0, 0, 800,  600,  16},
  {"win98",   false, 4, 10, 1998, "",               VER_NT_WORKSTATION, "X86",   false, "4.72.3110.8",     0, 0, 800,  600,  16},
  {"win98se", false, 4, 10, 2222, "",               VER_NT_WORKSTATION, "X86",   false, "5.0.2614.3500",   0, 0, 1024, 768,  16},
  {"winme",   false, 4, 90, 3000, "",               VER_NT_WORKSTATION, "X86",   false, "5.50.4134.0100",  0, 0, 1024, 768,  16},
  {"nt4",     true,  4, 0,  1381, "Service Pack 6", VER_NT_WORKSTATION, "X86",   false, "6.0.2800.1106",   0, 0, 1024, 768,  16},
  {"win2000", true,  5, 0,  2195, "Service Pack 4", VER_NT_WORKSTATION, "X86",   false, "6.0.2800.1106",   0, 0, 1024, 768,  32},
  {"xp",      true,  5, 1,  2600, "Service Pack 3", VER_NT_WORKSTATION, "X86",   false, "8.0.6001.18702",  0, 0, 1024, 768,  32},
  {"xp64",    true,  5, 2,  3790, "Service Pack 2", VER_NT_WORKSTATION, "AMD64", true,  "8.0.6001.18702",  0, 0, 1280, 1024, 32},
  {"2003",    true,  5, 2,  3790, "Service Pack 2", VER_NT_SERVER,      "X86",   false, "8.0.6001.18702",  6, 0, 1280, 1024, 32},
  {"vista",   true,  6, 0,  6002, "Service Pack 2", VER_NT_WORKSTATION, "X86",   false, "7.0.6002.18005",  0, 0, 1680, 1050, 32},
  {"vista64", true,  6, 0,  6002, "Service Pack 2", VER_NT_WORKSTATION, "AMD64", true,  "7.0.6002.18005",  0, 0, 1680, 1050, 32},
  {"2008",    true,  6, 0,  6002, "Service Pack 2", VER_NT_SERVER,      "AMD64", true,  "7.0.6002.18005",  7, 0, 1280, 1024, 32},
  {"win7",    true,  6, 1,  7601, "Service Pack 1", VER_NT_WORKSTATION, "AMD64", true,  "8.0.7601.17514",  0, 0, 1920, 1080, 32},
  {"win7-x86",true,  6, 1,  7601, "Service Pack 1", VER_NT_WORKSTATION, "X86",   false, "8.0.7601.17514",  0, 0, 1920, 1080, 32},
  {"2008r2",  true,  6, 1,  7601, "Service Pack 1", VER_NT_SERVER,      "AMD64", true,  "8.0.7601.17514",  7, 5, 1920, 1080, 32},
};
// clang-format on

std::string Trim(std::string_view s) {
  // Strips blanks, tabs and carriage returns from both ends and returns a copy. The '\r' case lets
  // files with CRLF line ends parse, since getline splits only at '\n'. Example: " 5.1\r" becomes
  // "5.1".
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
    --e;
  return std::string(s.substr(b, e - b));
}

// Folds ASCII A-Z only; every other byte, including non-ASCII ones, stays as it is.
std::string Lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

[[noreturn]] void Bad(int line, const std::string &what) {
  throw FactsError("machine facts line " + std::to_string(line) + ": " + what);
}

// Accepts only an unsigned decimal that fills the whole string, because from_chars must consume
// every character. So "12a", " 12", "-1" and "" all throw. A value above 4294967295 also throws,
// since ec is then result_out_of_range.
uint32_t Number(const std::string &v, int line, const char *what) {
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size())
    Bad(line, std::string("not a number for ") + what + ": '" + v + "'");
  return out;
}

// Matching ignores case. An empty value counts as false, so "windows64=" clears the flag instead
// of failing.
bool Flag(const std::string &v, int line, const char *what) {
  std::string l = Lower(v);
  if (l == "true" || l == "1" || l == "yes")
    return true;
  if (l == "false" || l == "0" || l == "no" || l.empty())
    return false;
  Bad(line, std::string("not true or false for ") + what + ": '" + v + "'");
}

// "a.b.c" or "a.b" → numbers.
std::vector<uint32_t> Dotted(const std::string &v, int line, const char *what) {
  // Splits at every dot and parses each piece with Number, so an empty piece ("6..1", "6.", ".1")
  // throws. Callers check the count of parts. Example: "5.1.2600" gives {5, 1, 2600}.
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    parts.push_back(
        Number(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start), line, what));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

// Gives the type names that ParseFacts accepts for drive lines. Any type not listed, DRIVE_FIXED
// included, is written as "fixed".
const char *DriveTypeName(DriveType t) {
  switch (t) {
  case DRIVE_CDROM:
    return "cdrom";
  case DRIVE_REMOVABLE:
    return "removable";
  case DRIVE_REMOTE:
    return "remote";
  case DRIVE_RAMDISK:
    return "ramdisk";
  default:
    return "fixed";
  }
}

} // namespace

// Names come out in table order.
std::vector<std::string> ProfileNames() {
  std::vector<std::string> out;
  for (const auto &p : kProfiles)
    out.emplace_back(p.name);
  return out;
}

// Lower-cases the argument before comparing it with the lower-case table names, so "XP" finds the
// "xp" row. The stored profile name is the table's spelling. An unknown name gives nullopt.
std::optional<MachineFacts> ProfileFacts(std::string_view name) {
  std::string l = Lower(std::string(name));
  for (const auto &p : kProfiles) {
    if (l != p.name)
      continue;
    MachineFacts f;
    f.profile = p.name;
    f.ntFamily = p.nt;
    f.major = p.major;
    f.minor = p.minor;
    f.build = p.build;
    f.csdVersion = p.csd;
    f.productType = p.type;
    f.architecture = p.arch;
    f.windows64 = p.win64;
    f.ieVersion = p.ie;
    f.iisMajor = p.iisMajor;
    f.iisMinor = p.iisMinor;
    f.screenWidth = p.width;
    f.screenHeight = p.height;
    f.colorDepth = p.depth;
    return f;
  }
  return std::nullopt;
}

MachineFacts ParseFacts(std::string_view text) {
  // Lines are collected with their 1-based numbers because the text is walked twice, and errors
  // from either pass must report the original line.
  std::vector<std::pair<int, std::string>> lines;
  {
    std::string all(text);
    std::istringstream in(all);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      lines.emplace_back(++n, line);
  }
  // Requires DefaultProfile() to name a row of kProfiles, since the optional is dereferenced
  // unchecked.
  MachineFacts f = *ProfileFacts(DefaultProfile());
  // The profile line decides the starting point, wherever it stands.
  for (const auto &[n, raw] : lines) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#')
      continue;
    auto eq = line.find('=');
    // This pass looks at profile lines only and skips malformed lines, which the second pass
    // reports. Of several profile lines the last one wins. Because this pass ends before any other
    // line is applied, "screen=800x600" written above "profile=xp" still overrides the xp screen
    // size.
    if (eq != std::string::npos && Lower(Trim(line.substr(0, eq))) == "profile") {
      auto p = ProfileFacts(Trim(line.substr(eq + 1)));
      if (!p)
        Bad(n, "unknown profile '" + Trim(line.substr(eq + 1)) + "'");
      f = *p;
    }
  }
  // The first drive line clears the starting point's drives. Later drive lines add to that list,
  // and a repeated letter replaces its earlier entry.
  bool drivesGiven = false;
  for (const auto &[n, raw] : lines) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#')
      continue;
    auto eq = line.find('=');
    if (eq == std::string::npos)
      Bad(n, "expected name=value");
    const std::string name = Lower(Trim(line.substr(0, eq)));
    const std::string v = Trim(line.substr(eq + 1));
    // Already applied by the first pass.
    if (name == "profile") {
      continue;
    } else if (name == "platform") {
      std::string l = Lower(v);
      if (l == "nt")
        f.ntFamily = true;
      else if (l == "9x")
        f.ntFamily = false;
      else
        Bad(n, "platform must be NT or 9x");
    } else if (name == "version") {
      auto parts = Dotted(v, n, "version");
      if (parts.size() < 2 || parts.size() > 3)
        Bad(n, "version must be major.minor[.build]");
      f.major = parts[0];
      f.minor = parts[1];
      // "6.1" sets build to 0 rather than keeping the profile's build.
      f.build = parts.size() > 2 ? parts[2] : 0;
    } else if (name == "csdversion") {
      f.csdVersion = v;
    } else if (name == "producttype") {
      std::string l = Lower(v);
      if (l == "workstation")
        f.productType = VER_NT_WORKSTATION;
      else if (l == "server")
        f.productType = VER_NT_SERVER;
      else if (l == "domaincontroller")
        f.productType = VER_NT_DOMAIN_CONTROLLER;
      else
        Bad(n, "producttype must be workstation, server or domaincontroller");
    } else if (name == "architecture") {
      std::string l = Lower(v);
      // Checked in lower case and stored in upper case, so "amd64" is stored as "AMD64".
      if (l != "x86" && l != "amd64" && l != "ia64")
        Bad(n, "architecture must be X86, AMD64 or IA64");
      for (char &c : l)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      f.architecture = l;
    } else if (name == "windows64") {
      f.windows64 = Flag(v, n, "windows64");
    } else if (name == "ieversion") {
      f.ieVersion = v;
    } else if (name == "iisversion") {
      if (v.empty()) {
        // An empty value means no web server version, stored as 0.0.
        f.iisMajor = f.iisMinor = 0;
      } else {
        auto parts = Dotted(v, n, "iisversion");
        if (parts.size() != 2)
          Bad(n, "iisversion must be major.minor");
        f.iisMajor = parts[0];
        f.iisMinor = parts[1];
      }
    } else if (name == "screen") {
      // Lower keeps every position unchanged, so x is a valid index into v. "1024X768" and "1024 x
      // 768" both parse.
      auto x = Lower(v).find('x');
      if (x == std::string::npos)
        Bad(n, "screen must be WIDTHxHEIGHT");
      f.screenWidth = Number(Trim(v.substr(0, x)), n, "screen");
      f.screenHeight = Number(Trim(v.substr(x + 1)), n, "screen");
    } else if (name == "colordepth") {
      f.colorDepth = Number(v, n, "colordepth");
    } else if (name == "dpi") {
      f.dpi = Number(v, n, "dpi");
    } else if (name == "language") {
      uint32_t id = Number(v, n, "language");
      // The identifier must fit in 16 bits: 1033 is accepted and 70000 throws.
      if (id > 0xFFFF)
        Bad(n, "language identifier out of range");
      f.languageId = static_cast<uint16_t>(id);
    } else if (name == "owner") {
      f.owner = v;
    } else if (name == "organization") {
      f.organization = v;
    } else if (name == "tabletpc") {
      f.tabletPc = Flag(v, n, "tabletpc");
    } else if (name == "mediacenter") {
      f.mediaCenter = Flag(v, n, "mediacenter");
    } else if (name == "usergroup") {
      std::string u = v;
      for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // "auto" in any case is stored as empty, which FormatFacts writes back as "auto".
      if (u == "AUTO")
        u.clear();
      if (!u.empty() && u != "ADMIN" && u != "POWER" && u != "USER" && u != "GUEST")
        Bad(n, "usergroup must be ADMIN, POWER, USER, GUEST or auto");
      f.userGroup = u;
    } else if (name == "memory") {
      // Empty means 0, and FormatFacts leaves out a memory line of 0.
      f.memoryMb = v.empty() ? 0 : Number(v, n, "memory");
    } else if (name == "elevated") {
      f.elevated = Flag(v, n, "elevated");
    } else if (name == "username") {
      if (!v.empty() && !IsValidUserName(v))
        Bad(n, "username must be at most " + std::to_string(kMaxUserName) +
                   " characters, without control characters or any of \" / \\ [ ] : ; | = , + * ? < >, "
                   "and not end in a dot or a blank");
      f.userName = v;
    } else if (name == "computername") {
      f.computerName = v;
    } else if (name.size() == 7 && name.compare(0, 6, "drive.") == 0 && name[6] >= 'a' && name[6] <= 'z') {
      if (!drivesGiven) {
        f.drives.clear();
        drivesGiven = true;
      }
      auto colon = v.find(':');
      // Needs a type, a colon and a non-empty folder, so "fixed:" throws. The type ends at the
      // first colon, and the folder may contain further colons.
      if (colon == std::string::npos || colon + 1 >= v.size())
        Bad(n, "drive must be <type>:<folder>");
      std::string type = Lower(v.substr(0, colon));
      DriveConfig d;
      if (type == "fixed")
        d.type = DRIVE_FIXED;
      else if (type == "cdrom")
        d.type = DRIVE_CDROM;
      else if (type == "removable")
        d.type = DRIVE_REMOVABLE;
      else if (type == "remote")
        d.type = DRIVE_REMOTE;
      else if (type == "ramdisk")
        d.type = DRIVE_RAMDISK;
      else
        Bad(n, "unknown drive type '" + type + "'");
      d.folder = v.substr(colon + 1);
      f.drives[static_cast<char>(name[6] - 'a' + 'A')] = d;
    } else {
      Bad(n, "unknown name '" + name + "'");
    }
  }
  // When any drive line is present the list holds those lines alone, so one of them must be
  // drive.c.
  if (!f.drives.count('C'))
    throw FactsError("machine facts: drive C: is missing");
  return f;
}

// Writes version with all three parts, "usergroup=auto" for an empty group, a memory line only
// when it is nonzero, and one drive line per drive.
std::string FormatFacts(const MachineFacts &f) {
  std::ostringstream o;
  o << "# Machine facts of this machine root (name=value; see MachineFacts.h).\n";
  o << "profile=" << f.profile << "\n";
  o << "platform=" << (f.ntFamily ? "NT" : "9x") << "\n";
  o << "version=" << f.major << "." << f.minor << "." << f.build << "\n";
  o << "csdversion=" << f.csdVersion << "\n";
  // Any product type other than workstation or server is written as domaincontroller.
  o << "producttype="
    << (f.productType == VER_NT_WORKSTATION ? "workstation"
        : f.productType == VER_NT_SERVER    ? "server"
                                            : "domaincontroller")
    << "\n";
  o << "architecture=" << f.architecture << "\n";
  o << "windows64=" << (f.windows64 ? "true" : "false") << "\n";
  o << "ieversion=" << f.ieVersion << "\n";
  o << "iisversion=" << f.iisMajor << "." << f.iisMinor << "\n";
  o << "screen=" << f.screenWidth << "x" << f.screenHeight << "\n";
  o << "colordepth=" << f.colorDepth << "\n";
  o << "dpi=" << f.dpi << "\n";
  o << "language=" << f.languageId << "\n";
  o << "owner=" << f.owner << "\n";
  o << "organization=" << f.organization << "\n";
  o << "tabletpc=" << (f.tabletPc ? "true" : "false") << "\n";
  o << "mediacenter=" << (f.mediaCenter ? "true" : "false") << "\n";
  o << "usergroup=" << (f.userGroup.empty() ? "auto" : f.userGroup) << "\n";
  if (f.memoryMb)
    o << "memory=" << f.memoryMb << "\n";
  o << "elevated=" << (f.elevated ? "true" : "false") << "\n";
  o << "username=" << f.userName << "\n";
  o << "computername=" << f.computerName << "\n";
  for (const auto &[letter, d] : f.drives)
    o << "drive." << letter << "=" << DriveTypeName(d.type) << ":" << d.folder << "\n";
  return o.str();
}

// Checks the length first, then the path-name rules of host::IsWindowsName, then the extra
// characters.
bool IsValidUserName(std::string_view name) {
  // A name that can stand in a Windows path, without the further characters
  // that an account name may not hold.
  return name.size() <= kMaxUserName && host::IsWindowsName(name) &&
         name.find_first_of("[];=,+") == std::string_view::npos;
}

} // namespace win32
