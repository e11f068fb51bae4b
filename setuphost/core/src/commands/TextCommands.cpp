// Text and path commands of the variables family: "Replace String", "Parse
// String", "Convert Case", "Convert Path", "Extract Path", "Get
// Environment", "Get Temporary File", and "Set 64 Bit Mode".
#include "Setuphost/Commands.h"
#include "Setuphost/Names.h"

#include <cstdio>

namespace setuphost {
namespace {

// ---- Replace String ----------------------------------------------------

void ReplaceString(TCommandContext &c) {
  const std::string name = c.VariableName(1);
  const std::string search = NewlineToText(c.Text(2));
  const std::string replacement = NewlineToText(c.Text(3));
  const bool ignoreCase = c.Flag(4), all = c.Flag(5);
  const std::string value = NewlineToText(c.Vars().GetVariable(name));
  std::string result;
  if (search.empty()) {
    result = value;
  } else {
    // Occurrences are found left to right in the old value; inserted text
    // is not searched again.
    size_t from = 0;
    while (true) {
      const size_t at = ignoreCase ? FindText(value, search, from) : value.find(search, from);
      if (at == std::string::npos)
        break;
      result.append(value, from, at - from);
      result += replacement;
      from = at + search.size();
      if (!all)
        break;
    }
    result.append(value, from, std::string::npos);
  }
  c.WriteResult(result);
}

// ---- Parse String --------------------------------------------------------

// Characters first ... last (1-based, inclusive) of s, clamped to s.
std::string Part(const std::string &s, int64_t first, int64_t last) {
  if (first < 1)
    first = 1;
  if (last > int64_t(s.size()))
    last = int64_t(s.size());
  if (last < first)
    return {};
  return s.substr(size_t(first - 1), size_t(last - first + 1));
}

std::string TrimControl(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= ' ')
    ++b;
  while (e > b && uint8_t(s[e - 1]) <= ' ')
    --e;
  return s.substr(b, e - b);
}

int64_t CountOf(const std::string &text) {
  auto n = ToInt64(text);
  if (!n)
    throw ScriptError("'" + text + "' is not a valid integer value");
  return *n;
}

void ParseString(TCommandContext &c) {
  const std::string source = c.Text(1);
  std::string s = source, d = c.Text(2);
  const int64_t mode = c.Integer(5);
  for (int k : {3, 4})
    if (!c.Raw(k).empty())
      c.Vars().Declare(UpperCase(c.Raw(k)));
  if (c.Flag(7)) {
    s = LowerCase(s);
    d = LowerCase(d);
  }
  const int64_t length = int64_t(s.size());
  int64_t p = 0, cut = 1, offset = 1;
  switch (mode) {
  case 0: {
    cut = int64_t(d.size());
    const size_t at = d.empty() ? std::string::npos : s.find(d);
    p = at == std::string::npos ? length + 1 : int64_t(at) + 1;
    break;
  }
  case 1: {
    cut = int64_t(d.size());
    const size_t at = d.empty() ? std::string::npos : s.rfind(d);
    if (at == std::string::npos) {
      p = 1;
      cut = 0;
    } else {
      p = int64_t(at) + 1;
    }
    break;
  }
  case 2:
    offset = 0;
    p = CountOf(d);
    if (p == 0) {
      p = 1;
      offset = 1;
      cut = -1;
    }
    break;
  case 3:
    offset = 0;
    p = length - CountOf(d);
    break;
  default:
    break; // no mode of its own: both parts empty
  }
  std::string first, second;
  if (p != 0) {
    // The parts keep the letter case of the source.
    first = Part(source, 1, p - offset);
    second = Part(source, p + cut, int64_t(source.size()));
  }
  if (c.Flag(6)) {
    first = TrimControl(first);
    second = TrimControl(second);
  }
  c.Write(3, first);
  c.Write(4, second);
}

// ---- Convert Case ----------------------------------------------------------

// Letters of the system code page (Windows-1252): ASCII, the accented
// letters of Latin-1 and the few that code page places below 0xC0.
char UpperAnsi(char ch) {
  const uint8_t c = uint8_t(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
    return char(c - 0x20);
  switch (c) {
  case 0x9A: // s caron
  case 0x9C: // oe
  case 0x9E: // z caron
    return char(c - 0x10);
  case 0xFF: // y diaeresis
    return char(0x9F);
  default:
    return ch;
  }
}

char LowerAnsi(char ch) {
  const uint8_t c = uint8_t(ch);
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
    return char(c + 0x20);
  switch (c) {
  case 0x8A:
  case 0x8C:
  case 0x8E:
    return char(c + 0x10);
  case 0x9F:
    return char(0xFF);
  default:
    return ch;
  }
}

void ConvertCase(TCommandContext &c) {
  std::string value = c.Vars().ExpandPath(c.Vars().GetVariable(c.VariableName(1)));
  const bool upper = c.Flag(2);
  for (char &ch : value)
    ch = upper ? UpperAnsi(ch) : LowerAnsi(ch);
  c.WriteResult(value);
}

// ---- Convert Path -----------------------------------------------------------

void ConvertPath(TCommandContext &c) {
  std::string value = c.Vars().ExpandPath(c.Vars().GetVariable(c.VariableName(1)));
  const IFiles &files = c.Machine().Files;
  std::string result;
  if (c.Flag(2)) {
    result = files.ShortPathName(value);
    if (result.size() > 260)
      result.clear(); // does not fit the system's buffer
  } else {
    if (!value.empty() && value.back() == '\\')
      value.pop_back();
    const bool root = value.size() == 2 && value[1] == ':';
    result = value;
    if (!root && !value.empty()) {
      const std::string found = files.LongPathName(value);
      if (!found.empty())
        result = found;
    }
  }
  c.WriteResult(result);
}

// ---- Extract Path -------------------------------------------------------------

size_t LastDelimiter(const std::string &path) {
  return path.find_last_of("\\:");
}

std::string FileNamePart(const std::string &path) {
  const size_t cut = LastDelimiter(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The extension with its dot, from the last dot of the file name.
std::string ExtensionPart(const std::string &path) {
  const std::string name = FileNamePart(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Everything up to the last backslash or colon, that separator included.
std::string FolderPart(const std::string &path) {
  const size_t cut = LastDelimiter(path);
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// "C:" or the server-and-share prefix of a UNC path; empty for neither.
std::string DrivePart(const std::string &path) {
  if (path.size() >= 2 && path[1] == ':')
    return path.substr(0, 2);
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    const size_t server = path.find('\\', 2);
    if (server == std::string::npos)
      return path;
    const size_t share = path.find('\\', server + 1);
    return share == std::string::npos ? path : path.substr(0, share);
  }
  return {};
}

void ExtractPath(TCommandContext &c) {
  const std::string value = c.Vars().ExpandPath(c.Vars().GetVariable(c.VariableName(1)));
  std::string result = value;
  switch (c.Integer(2)) {
  case 0:
    result = FileNamePart(value);
    break;
  case 1: {
    result = FileNamePart(value);
    const std::string ext = ExtensionPart(value);
    const size_t at = ext.empty() ? std::string::npos : result.find(ext);
    if (at != std::string::npos)
      result.erase(at, ext.size());
    break;
  }
  case 2: {
    const std::string ext = ExtensionPart(value);
    result = ext.empty() ? ext : ext.substr(1);
    break;
  }
  case 3:
    result = WithSlash(FolderPart(value));
    break;
  case 4: {
    std::string folder = FolderPart(value);
    if (!folder.empty() && folder.back() == '\\')
      folder.pop_back();
    result = WithSlash(FolderPart(folder));
    break;
  }
  case 5:
    result = WithSlash(DrivePart(value));
    break;
  case 6:
    result = ReplaceAll(value, "\\\\", "\\");
    break;
  default:
    break; // other codes leave the value
  }
  c.WriteResult(result);
}

// ---- Get Environment ----------------------------------------------------------

// The size of the buffer the system's expansion is given.
constexpr size_t kEnvironmentBuffer = 266240;

void GetEnvironment(TCommandContext &c) {
  const std::string name = c.Text(1);
  const IFacts &facts = c.Machine().Facts;
  std::string result;
  if (!name.empty()) {
    result = facts.ExpandEnvironment("%" + name + "%");
    if (result.size() >= kEnvironmentBuffer)
      result.resize(kEnvironmentBuffer - 1);
  } else {
    for (const auto &[key, value] : facts.EnvironmentBlock()) {
      if (!result.empty())
        result += "$NEWLINE$";
      result += key + "=" + value;
    }
  }
  c.WriteResult(result);
}

// ---- Get Temporary File ----------------------------------------------------------

// An empty file with a unique name "vlm<hex>.tmp" in the folder, made as the
// system's temporary-file-name service makes it: numbers from the tick
// count upwards until a name is free. Empty when none can be made.
std::string CreateTemporaryFile(IFiles &files, const std::string &folder) {
  const std::string dir = WithSlash(folder);
  if (dir.empty() || dir.size() > 260 - 14)
    return {};
  const unsigned start = unsigned(TickCount()) & 0xFFFF;
  for (unsigned i = 0; i < 0x10000; ++i) {
    const unsigned unique = (start + i) & 0xFFFF;
    if (unique == 0)
      continue;
    char name[16];
    std::snprintf(name, sizeof name, "vlm%X.tmp", unique);
    const TStatus made = files.CreateNewFile(dir + name);
    if (made)
      return dir + name;
    if (made.Kind() != EError::AlreadyExists)
      return {}; // the folder is missing or cannot be written
  }
  return {};
}

void GetTemporaryFile(TCommandContext &c) {
  c.WriteResult(CreateTemporaryFile(c.Machine().Files, c.Engine().TempDir));
}

// ---- Set 64 Bit Mode -----------------------------------------------------------

void Set64BitMode(TCommandContext &c) {
  // The last flag that is exactly "TRUE" wins; with none the mode stays.
  std::optional<EPlatformMode> mode;
  if (c.Flag(1))
    mode = EPlatformMode::Win32;
  if (c.Flag(2))
    mode = EPlatformMode::Ia64;
  if (c.Flag(3))
    mode = EPlatformMode::X64;
  if (mode)
    c.Run.Set64BitMode(*mode);
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Replace String",
     .Params = {VarDollars, Expanded, Expanded, Flag, Flag},
     .Result = 1,
     .Run = ReplaceString},
    {.Name = "Parse String", .Params = {Path, Path, Var, Var, Integer, Flag, Flag}, .Run = ParseString},
    {.Name = "Convert Case", .Params = {Var, Flag}, .Result = 1, .Run = ConvertCase},
    {.Name = "Convert Path", .Params = {Var, Flag}, .Result = 1, .Guarded = true, .Run = ConvertPath},
    {.Name = "Extract Path", .Params = {Var, Integer}, .Result = 1, .Run = ExtractPath},
    {.Name = "Get Environment",
     .Params = {Expanded, VarDollars},
     .Result = 2,
     .Guarded = true,
     .Run = GetEnvironment},
    {.Name = "Get Temporary File",
     .Params = {VarDollars},
     .Result = 1,
     .Guarded = true,
     .Run = GetTemporaryFile},
    {.Name = "Set 64 Bit Mode", .Params = {Exact, Exact, Exact}, .Run = Set64BitMode},
};

} // namespace

std::span<const TCommandSpec> TextCommands() {
  return kCommands;
}

} // namespace setuphost
