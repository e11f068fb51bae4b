#include "Setuphost/ScriptText.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace setuphost {

TParameterTable::TParameterTable(std::vector<std::string> lines) : Lines_(std::move(lines)) {
  First_.reserve(Lines_.size());
  for (size_t i = 0; i < Lines_.size(); ++i)
    First_.emplace(Lines_[i], i); // keeps the first occurrence
}

long TParameterTable::IndexOf(std::string_view id) const {
  auto it = First_.find(id);
  return it == First_.end() ? -1 : long(it->second);
}

std::string GetParameter(const TParameterTables &tables, std::string_view id, long k) {
  for (const TParameterTable *table : tables) {
    if (!table)
      continue;
    long at = table->IndexOf(id);
    if (at < 0)
      continue;
    if (k < 0 || size_t(k) >= table->Lines().size() - size_t(at))
      return {};
    return table->Lines()[size_t(at) + size_t(k)];
  }
  return {};
}

void TScriptLists::IndexBlocks() {
  BlockAt_.resize(Ids.size());
  for (size_t i = 0; i < Ids.size(); ++i)
    BlockAt_[i] = Parameters.IndexOf(Ids[i]);
}

long TScriptLists::BlockAt(size_t statement) const {
  if (statement >= Ids.size())
    return -1;
  if (BlockAt_.size() == Ids.size())
    return BlockAt_[statement];
  return Parameters.IndexOf(Ids[statement]);
}

std::string TScriptLists::Parameter(size_t statement, long k) const {
  const long at = BlockAt(statement);
  if (at < 0 || k < 0 || size_t(k) >= Parameters.Lines().size() - size_t(at))
    return {};
  return Parameters.Lines()[size_t(at) + size_t(k)];
}

namespace {

class Reader {
public:
  explicit Reader(std::string_view text) : Lines_(SplitLines(text)) {}

  std::string Line(const char *what) {
    if (Pos_ >= Lines_.size())
      throw ScriptLoadError(std::string("Setup script is truncated: ") + what + " is missing");
    return std::move(Lines_[Pos_++]);
  }

  std::vector<std::string> List(const char *what) {
    std::vector<std::string> out;
    size_t stop = Pos_;
    while (stop < Lines_.size() && Lines_[stop] != "$")
      ++stop;
    out.reserve(stop - Pos_);
    for (;;) {
      if (Pos_ >= Lines_.size())
        throw ScriptLoadError(std::string("Setup script is truncated: the list of ") + what +
                              " has no terminating \"$\" line");
      std::string &line = Lines_[Pos_++];
      if (line == "$")
        return out;
      out.push_back(std::move(line));
    }
  }

  int Integer(const char *what) {
    std::string line = Line(what);
    auto v = ToInt32(line);
    if (!v)
      throw ScriptLoadError(std::string("Setup script is damaged: ") + what + " is not a number: \"" +
                            line.substr(0, 40) + "\"");
    return *v;
  }

  size_t Remaining() const { return Lines_.size() - Pos_; }

private:
  std::vector<std::string> Lines_;
  size_t Pos_ = 0;
};

void ExpectParallel(const std::vector<std::string> &list, size_t n, const char *what) {
  if (list.size() != n)
    throw ScriptLoadError("Setup script is damaged: the list of " + std::string(what) + " has " +
                          std::to_string(list.size()) + " lines for " + std::to_string(n) + " statements");
}

void ExpectGroups(const std::vector<std::string> &list, size_t group, const char *what) {
  if (list.size() % group != 0)
    throw ScriptLoadError("Setup script is damaged: the list of " + std::string(what) + " has " +
                          std::to_string(list.size()) + " lines, not a multiple of " + std::to_string(group));
}

} // namespace

TScriptLists LoadScriptText(std::string_view text) {
  Reader r(text);
  TScriptLists s;
  s.Commands = r.List("command names");
  s.Ids = r.List("statement ids");
  std::vector<std::string> params = r.List("parameters");
  for (std::string &line : params)
    if (SameText(line, "$DOLLAR$") || SameText(line, "$WILD_DOLLAR$"))
      line.assign(1, '$');
  s.Parameters = TParameterTable(std::move(params));
  s.Flags = r.List("statement flags");
  s.ProductCode = r.Line("the product code");
  s.ProductTitle = r.Line("the product title");
  s.Plugins = r.List("plug-in commands");
  s.Company = r.Line("the company name");
  s.Contact = r.Line("the support contact");
  s.HelpLink = r.Line("the help link");
  s.UpdateInfoLink = r.Line("the update-information link");
  s.Comments = r.Line("the comments");
  s.ProductVersion = r.Line("the product version");
  s.WebMediaBlocks = r.List("web media blocks");
  s.MediaFolders = r.List("media folders");
  s.MediaMode = r.Integer("the media mode");
  s.Components = r.List("components");
  s.RevisionCode = r.Line("the revision code");
  s.Files = r.List("files");
  s.OfferLanguageDialog = r.Line("the language-dialog flag");
  s.DefaultLanguage = r.Line("the default language");
  s.CommandHeaders = r.List("command headers");
  s.CompilerVariables = r.List("compiler variables");
  s.CodePage = r.Integer("the code page");
  s.Sources = r.List("source locations");

  const size_t n = s.Commands.size();
  ExpectParallel(s.Ids, n, "statement ids");
  ExpectParallel(s.Flags, n, "statement flags");
  ExpectParallel(s.MediaFolders, n, "media folders");
  ExpectParallel(s.Sources, n, "source locations");
  ExpectGroups(s.WebMediaBlocks, 2, "web media blocks");
  ExpectGroups(s.Components, 4, "components");
  ExpectGroups(s.Files, 3, "files");
  ExpectGroups(s.CommandHeaders, 2, "command headers");
  ExpectGroups(s.CompilerVariables, 2, "compiler variables");
  s.IndexBlocks();
  return s;
}

TScriptLists LoadScriptFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ScriptLoadError("Cannot read the setup script " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadScriptText(text);
}

namespace {

void CheckLine(const std::string &line, const char *what) {
  if (line.find_first_of("\r\n") != std::string::npos)
    throw ScriptLoadError(std::string("A line break cannot be stored in ") + what);
}

void PutLine(std::string &out, const std::string &line, const char *what) {
  CheckLine(line, what);
  out += line;
  out += "\r\n";
}

void PutList(std::string &out, const std::vector<std::string> &list, const char *what) {
  for (const std::string &line : list) {
    if (line == "$")
      throw ScriptLoadError(std::string("A line \"$\" cannot be stored in the list of ") + what);
    PutLine(out, line, what);
  }
  out += "$\r\n";
}

} // namespace

std::string WriteScriptText(const TScriptLists &s) {
  std::string out;
  PutList(out, s.Commands, "command names");
  PutList(out, s.Ids, "statement ids");
  for (const std::string &line : s.Parameters.Lines())
    PutLine(out, line == "$" ? std::string("$DOLLAR$") : line, "parameters");
  out += "$\r\n";
  PutList(out, s.Flags, "statement flags");
  PutLine(out, s.ProductCode, "the product code");
  PutLine(out, s.ProductTitle, "the product title");
  PutList(out, s.Plugins, "plug-in commands");
  PutLine(out, s.Company, "the company name");
  PutLine(out, s.Contact, "the support contact");
  PutLine(out, s.HelpLink, "the help link");
  PutLine(out, s.UpdateInfoLink, "the update-information link");
  PutLine(out, s.Comments, "the comments");
  PutLine(out, s.ProductVersion, "the product version");
  PutList(out, s.WebMediaBlocks, "web media blocks");
  PutList(out, s.MediaFolders, "media folders");
  PutLine(out, std::to_string(s.MediaMode), "the media mode");
  PutList(out, s.Components, "components");
  PutLine(out, s.RevisionCode, "the revision code");
  PutList(out, s.Files, "files");
  PutLine(out, s.OfferLanguageDialog, "the language-dialog flag");
  PutLine(out, s.DefaultLanguage, "the default language");
  PutList(out, s.CommandHeaders, "command headers");
  PutList(out, s.CompilerVariables, "compiler variables");
  PutLine(out, std::to_string(s.CodePage), "the code page");
  PutList(out, s.Sources, "source locations");
  return out;
}

} // namespace setuphost
