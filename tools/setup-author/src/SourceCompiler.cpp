/*
 * Turns the line-based setup source into the engine's TScriptLists. CompileSource reads the lines
 * once, applying @ settings as it meets them and collecting each statement with its command,
 * parameters, commented flag, current media folder and line. Missing product and revision codes
 * are then derived with MakeGuid. Each statement gets a GUID built from the file name, its index
 * and the revision code, and the per-statement lists are filled in source order. Parameters are
 * stored separately, grouped by command in order of first appearance, each group led by its
 * statement's GUID.
 */
#include "SetupAuthor/SourceCompiler.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "Setuphost/Text.h"
#include "Setuphost/WebMediaBlock.h"

namespace setupauthor {

using setuphost::SameText;
using setuphost::TScriptLists;

// Line is kept 0-based; the message shows it 1-based, so ln 2 reads "setup.vsrc:3: …".
SourceError::SourceError(const std::string &file, size_t line, const std::string &message)
    : std::runtime_error(file + ":" + std::to_string(line + 1) + ": " + message), Line(line) {}

// The count fixes how many parameters a statement stores. Extra ones are an error and missing ones
// are padded. A command not in the table gives -1 and is stored with whatever it was given.
int KnownParameterCount(const std::string &command) {
  static const std::map<std::string, int> counts = {{"If", 4},
                                                    {"Else If", 4},
                                                    {"Else", 0},
                                                    {"End", 0},
                                                    {"Wizard Loop", 0},
                                                    {"Display Dialog", 6},
                                                    {"Hide Dialog", 0},
                                                    {"Label", 1},
                                                    {"GoTo Label", 1},
                                                    {"Comment", 1},
                                                    {"Code Folding Region", 2},
                                                    {"Compiler Variable End", 0},
                                                    {"Ignore", 0},
                                                    {"Terminate Install", 0},
                                                    {"Terminate with Exit Code", 1},
                                                    {"Reboot Computer", 0},
                                                    {"Reboot and Resume", 0},
                                                    {"Evaluate Expression", 2},
                                                    {"Mathematics", 4},
                                                    {"Set Variable", 2},
                                                    {"Localization Variable", 2},
                                                    {"Replace String", 5},
                                                    {"Parse String", 7},
                                                    {"Convert Case", 2},
                                                    {"Convert Path", 2},
                                                    {"Extract Path", 2},
                                                    {"Get Environment", 2},
                                                    {"Get Temporary File", 1},
                                                    {"Set 64 Bit Mode", 3},
                                                    {"Does File/Folder Exist", 3},
                                                    {"Get File Version", 2},
                                                    {"Check File Version", 5},
                                                    {"Check Disk Space", 3},
                                                    {"Get INI File Settings", 4},
                                                    {"Read from Text File", 3},
                                                    {"Write to Text File", 3},
                                                    {"Find All Files", 4},
                                                    {"Delete Files Recursive", 1},
                                                    {"Get System Settings", 2},
                                                    {"Get Folder Location", 3},
                                                    {"Get OS or SP Level", 2},
                                                    {"Read Registry", 4},
                                                    {"Check Registry", 4},
                                                    {"Check Process", 2},
                                                    {"Check Service", 3},
                                                    {"Is MSI Setup Installed", 2},
                                                    {"MessageBox", 5},
                                                    {"MessageBalloon", 4},
                                                    {"System Tray", 4},
                                                    {"Terminate Program", 2},
                                                    {"Run Program", 5},
                                                    {"Run Program As", 10},
                                                    {"Run Light Mode Setup", 4},
                                                    {"Extract 7Zip Archive", 6},
                                                    {"Web Media Block", 3},
                                                    {"Apply Changes", 4},
                                                    {"Define Component", 3},
                                                    {"Get Component State", 2},
                                                    {"Set Component State", 2},
                                                    {"Set Component Space", 2},
                                                    {"Get Component Space", 2},
                                                    {"Set Component Choice", 2},
                                                    {"Set Component Visibility", 2},
                                                    {"Delete Component", 1},
                                                    {"Save Feature Selections", 1},
                                                    {"Load Feature Selections", 1},
                                                    {"Delete Registry", 4},
                                                    {"Write Registry", 7},
                                                    {"Install Files", 12},
                                                    {"Delete Files", 4}};
  auto it = counts.find(command);
  return it == counts.end() ? -1 : it->second;
}

std::string MakeGuid(const std::string &seed) {
  // Two FNV-1a passes with different offsets give 128 bits.
  uint64_t a = 1469598103934665603ull, b = 0x9E3779B97F4A7C15ull;
  // The same seed always yields the same GUID, so derived codes stay stable across compiles of
  // identical input.
  for (unsigned char c : seed) {
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 0x100000001B3ull + 0x7F4A7C15ull;
  }
  char buf[40];
  // All 64 bits of a fill the first three groups (32, 16 and 16 bits). The top 16 and low 48 bits
  // of b fill the last two. %X gives upper-case digits.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", unsigned(a >> 32),
                unsigned((a >> 16) & 0xFFFF), unsigned(a & 0xFFFF), unsigned(b >> 48),
                (unsigned long long)(b & 0xFFFFFFFFFFFFull));
  return buf;
}

namespace {

// Only spaces and tabs are stripped; an all-blank string becomes empty.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos)
    return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits at each unescaped "|" and trims every piece. For example, "a \| b | c" gives ["a | b",
// "c"]. Text without "|" gives one item, and a trailing "|" gives an empty last item, so "a | b |
// 0 | 0 |" gives MessageBox its 5 parameters.
std::vector<std::string> SplitParameters(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only "\|" is an escape: any other backslash belongs to the text, so
    // Windows paths such as C:\new\notes.txt stay as written. A line break
    // is the engine's own $NEWLINE$.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '|') {
      cur += '|';
      ++i;
    } else if (c == '|') {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(Trim(cur));
  return out;
}

// One source statement, held until all lines are read. Media is the media folder in force at that
// line, and Line is 0-based.
struct Statement {
  std::string Command;
  std::vector<std::string> Params;
  bool Commented = false;
  std::string Media;
  size_t Line = 0;
};

} // namespace

TScriptLists CompileSource(const TSource &source) {
  TScriptLists s;
  // Defaults that @ settings later in the source may overwrite.
  s.ProductTitle = "Setup";
  s.ProductVersion = "1.0.0";
  s.MediaMode = 1;
  s.OfferLanguageDialog = "FALSE";
  s.DefaultLanguage = "English";
  // Starts the component list with one predefined entry of four fields, the same shape @component
  // appends.
  s.Components = {"QRIX-PREDEF-COMPONENT", "0", "DEFAULT", "0"};
  std::string productCode, revisionCode;
  std::string media;
  std::vector<Statement> statements;
  // Commands declared with @plugin. A statement naming one takes 2 parameters, but only when the
  // declaration comes before it.
  std::set<std::string, std::less<>> plugins;
  const std::vector<std::string> lines = setuphost::SplitLines(source.Text);
  const std::string &file = source.FileName;

  for (size_t ln = 0; ln < lines.size(); ++ln) {
    std::string line = Trim(lines[ln]);
    if (line.empty() || line[0] == '#')
      continue;
    if (line[0] == '@') {
      // The key runs from after "@" to the first blank and the value is the trimmed rest. For
      // example, "@title My Product" gives key "title" and value "My Product"; "@media" alone
      // gives an empty value.
      size_t sp = line.find_first_of(" \t");
      std::string key = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
      std::string value = sp == std::string::npos ? std::string() : Trim(line.substr(sp + 1));
      auto words = [&]() {
        std::vector<std::string> w;
        for (const std::string &p : SplitParameters(value))
          w.push_back(p);
        return w;
      };
      if (key == "title")
        s.ProductTitle = value;
      else if (key == "product-code")
        productCode = value;
      else if (key == "revision-code")
        revisionCode = value;
      else if (key == "version")
        s.ProductVersion = value;
      else if (key == "company")
        s.Company = value;
      else if (key == "contact")
        s.Contact = value;
      else if (key == "help-link")
        s.HelpLink = value;
      else if (key == "update-link")
        s.UpdateInfoLink = value;
      else if (key == "comments")
        s.Comments = value;
      else if (key == "media-mode") {
        auto v = setuphost::ToInt32(value);
        // ToInt32 yields nothing for non-numbers; together with the range check, only 1, 2 and 3
        // are accepted.
        if (!v || *v < 1 || *v > 3)
          throw SourceError(file, ln, "media mode must be 1, 2 or 3");
        s.MediaMode = *v;
      } else if (key == "language-dialog") {
        if (value != "TRUE" && value != "FALSE")
          throw SourceError(file, ln, "language-dialog must be TRUE or FALSE");
        s.OfferLanguageDialog = value;
      } else if (key == "default-language")
        s.DefaultLanguage = value;
      else if (key == "code-page") {
        auto v = setuphost::ToInt32(value);
        if (!v)
          throw SourceError(file, ln, "code page must be a number");
        s.CodePage = *v;
      } else if (key == "compiler-variable") {
        auto w = words();
        if (w.size() != 2 || w[0].empty())
          throw SourceError(file, ln, "compiler-variable needs NAME | VALUE");
        s.CompilerVariables.push_back(w[0]);
        s.CompilerVariables.push_back(w[1]);
      } else if (key == "component") {
        auto w = words();
        if (w.size() != 4 || w[0].empty())
          throw SourceError(file, ln, "component needs NAME | SIZE | STATE | NUMBER");
        s.Components.insert(s.Components.end(), w.begin(), w.end());
      } else if (key == "plugin") {
        if (value.empty())
          throw SourceError(file, ln, "plugin needs a command name");
        plugins.insert(value);
        s.Plugins.push_back(value);
      } else if (key == "media") {
        // Ensures a trailing backslash, so "Data" becomes "Data\". The folder applies only to
        // statements after this line, because each one copies media when read.
        media = value.empty() || value.back() == '\\' ? value : value + "\\";
      } else if (key == "web-media-block") {
        auto w = words();
        if (w.size() != 2 || w[0].empty())
          throw SourceError(file, ln, "web-media-block needs NAME | PASSWORD");
        // The author writes the password; the script carries it scrambled.
        // (Scrambled text may end in a blank, which a source line would lose.)
        s.WebMediaBlocks.push_back(w[0]);
        s.WebMediaBlocks.push_back(setuphost::ScramblePassword(w[1]));
      } else if (key == "file") {
        auto w = words();
        if (w.size() != 3)
          throw SourceError(file, ln, "file needs BLOCK | ARCHIVE-PATH | TARGET-KEY");
        s.Files.insert(s.Files.end(), w.begin(), w.end());
      } else {
        throw SourceError(file, ln, "unknown setting @" + key);
      }
      continue;
    }
    Statement st;
    st.Line = ln;
    st.Media = media;
    // A "--" statement is still compiled with its parameters but flagged "C".
    if (line.rfind("--", 0) == 0) {
      st.Commented = true;
      line = Trim(line.substr(2));
    }
    // Only the first colon separates the command, so later colons (as in C:\path) stay in the
    // parameters. No colon means no parameters.
    size_t colon = line.find(':');
    st.Command = Trim(colon == std::string::npos ? line : line.substr(0, colon));
    if (st.Command.empty())
      throw SourceError(file, ln, "statement without a command name");
    if (st.Command == "$")
      throw SourceError(file, ln, "\"$\" is not a command name");
    if (colon != std::string::npos)
      st.Params = SplitParameters(line.substr(colon + 1));
    int known = KnownParameterCount(st.Command);
    if (plugins.count(st.Command))
      known = 2;
    if (known >= 0) {
      if (int(st.Params.size()) > known)
        throw SourceError(file, ln,
                          st.Command + " takes " + std::to_string(known) + " parameters, " +
                              std::to_string(st.Params.size()) + " given");
      // Pads with empty strings to the exact count. For example, "If: A" becomes ["A", "", "",
      // ""], and "End" stays with none.
      st.Params.resize(size_t(known));
    }
    statements.push_back(std::move(st));
  }

  // The default product code depends only on the title. The revision code also hashes the whole
  // source text, so any edit changes it and with it every statement id.
  s.ProductCode = productCode.empty() ? MakeGuid("product:" + s.ProductTitle) : productCode;
  s.RevisionCode =
      revisionCode.empty() ? MakeGuid("revision:" + s.ProductTitle + ":" + source.Text) : revisionCode;

  // Parameter blocks are grouped by command, in order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> byCommand;
  std::vector<std::string> params;
  for (size_t i = 0; i < statements.size(); ++i) {
    Statement &st = statements[i];
    std::string id = MakeGuid(file + "#" + std::to_string(i) + "#" + s.RevisionCode);
    s.Ids.push_back(id);
    // A commented-out label no longer names a jump target.
    s.Commands.push_back(st.Commented && st.Command == "Label" ? "Comment" : st.Command);
    s.Flags.push_back(st.Commented ? "C" : "");
    s.MediaFolders.push_back(st.Media);
    // The source reference is the file name, "*" and the 0-based line.
    s.Sources.push_back(file + "*" + std::to_string(st.Line));
    // Statements left with no parameters get no block in the parameter table.
    if (!st.Params.empty()) {
      if (!byCommand.count(st.Command))
        order.push_back(st.Command);
      byCommand[st.Command].push_back(i);
    }
  }
  // Flattened as GUID followed by that statement's parameters. For example, with Set Variable at
  // 0, If at 1 and Set Variable at 2, the order is block 0, block 2, then block 1.
  for (const std::string &command : order)
    for (size_t i : byCommand[command]) {
      params.push_back(s.Ids[i]);
      for (const std::string &p : statements[i].Params)
        params.push_back(p);
    }
  s.Parameters = setuphost::TParameterTable(std::move(params));
  // Called last, once every list and the parameter table are filled.
  s.IndexBlocks();
  return s;
}

} // namespace setupauthor
