// Text files: "Get INI File Settings", "Read from Text File", "Write to Text
// File".
#include "Setuphost/Commands.h"
#include "Setuphost/Markers.h"

namespace setuphost {
namespace {

// The buffer the profile-string reader is given.
constexpr uint32_t kIniBufferBytes = 26000;

void GetIniFileSettings(TCommandContext &c) {
  const std::string section = c.Text(3);
  const std::string key = c.Text(4);
  // Without a section or key the file is not read.
  std::string value;
  if (!section.empty() && !key.empty())
    value = c.Machine().Files.IniString(c.Text(2), section, key, kIniBufferBytes);
  c.WriteResult(value);
}

void ReadFromTextFile(TCommandContext &c) {
  TRunContext &run = c.Run;
  static constexpr std::string_view kReadAll = "#READALL\\";
  std::string file = c.Text(1);
  const bool readAll = file.compare(0, kReadAll.size(), kReadAll) == 0;
  if (readAll)
    file.erase(0, kReadAll.size());
  for (int k : {2, 3})
    if (!c.VariableName(k).empty())
      run.Vars.Declare(UpperCase(c.VariableName(k)));

  TOpenTextFile &open = run.State.TextFile;
  if (open.Name.empty() || !SameText(open.Name, file)) {
    open.Close();
    auto lines = c.Machine().Files.ReadTextLines(file);
    if (!lines) {
      // Cannot be opened: nothing is open, the line stays, end of file.
      c.Write(3, marker::True);
      return;
    }
    open.Name = file;
    open.Lines = std::move(*lines);
  }
  if (open.Next < open.Lines.size()) {
    if (readAll) {
      std::string rest;
      for (size_t i = open.Next; i < open.Lines.size(); ++i) {
        if (i > open.Next)
          rest += "$NEWLINE$";
        rest += open.Lines[i];
      }
      open.Next = open.Lines.size();
      c.Write(2, rest);
    } else {
      c.Write(2, open.Lines[open.Next++]);
    }
  }
  const bool end = open.Next >= open.Lines.size();
  if (end)
    open.Close(); // the next read of this file starts at its first line
  c.Write(3, marker::Truth(end));
}

// The lines a text adds to a file: split at its line breaks; a break at the
// end adds an empty line, as does an empty text.
std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n')
      continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

void WriteToTextFile(TCommandContext &c) {
  TRunContext &run = c.Run;
  const std::string file = c.Text(1);
  const std::string text = c.Text(2);
  const bool atTop = IsTrue(c.Text(3));
  if (!run.State.TextFile.Name.empty() && SameText(run.State.TextFile.Name, file))
    run.State.TextFile.Close();
  // A file that cannot be saved is left as it was; the run goes on.
  c.Machine().Files.AddTextLines(file, LinesOf(text), atTop);
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Get INI File Settings",
     .Params = {Var, Path, Path, Path},
     .Result = 1,
     .Guarded = true,
     .Run = GetIniFileSettings},
    {.Name = "Read from Text File",
     .Params = {Path, Var, Var},
     .Result = 2,
     .Guarded = true,
     .Run = ReadFromTextFile},
    {.Name = "Write to Text File",
     .Params = {Path, Expanded, Expanded},
     .Guarded = true,
     .Run = WriteToTextFile},
};

} // namespace

std::span<const TCommandSpec> TextFileCommands() {
  return kCommands;
}

} // namespace setuphost
