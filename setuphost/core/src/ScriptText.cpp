/*
 * Reads a setup script made of "$"-terminated lists and single lines, in a fixed order, into
 * TScriptLists, and WriteScriptText writes them back in the same order with CR LF endings. The
 * parameter lines stay as views into one shared copy of the text. TParameterTable owns that copy
 * together with an open-addressed hash index, which finds the first line equal to a statement id
 * as SameText judges it. IndexBlocks caches the position of each statement's block, and Parameter
 * reads the k-th line from there. GetParameter does the same lookup over several tables. A
 * truncated list, a bad number or a count that does not fit throws ScriptLoadError.
 */
#include "Setuphost/ScriptText.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace setuphost {

namespace {

// Hash of a line that lines equal by SameText share: every byte is taken
// with bit 5 cleared, which folds the case of ASCII letters (and merges a
// few other pairs, which the comparison then tells apart). Eight bytes at a
// time.
uint64_t LineHash(std::string_view s) {
  constexpr uint64_t kFold = 0xDFDFDFDFDFDFDFDFull, kMul = 0x9E3779B97F4A7C15ull;
  // Seeding with the length keeps apart texts that differ only by trailing zero bytes, since the
  // last partial word is zero-padded.
  uint64_t h = s.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ (w & kFold)) * kMul;
    // Folding the high half into the low half makes the low bits, which choose the slot, depend on
    // every byte so far.
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ (w & kFold)) * kMul;
    h ^= h >> 32;
  }
  return h * kMul;
}

} // namespace

// The lines are moved into shared storage first, and the views are taken from the stored strings.
// Moving the table moves only the pointer, so the views stay valid as long as Storage_ does.
TParameterTable::TParameterTable(std::vector<std::string> lines) {
  auto owned = std::make_shared<const std::vector<std::string>>(std::move(lines));
  Lines_.assign(owned->begin(), owned->end());
  Storage_ = std::move(owned);
  Index();
}

// The views must point into text; holding text in Storage_ keeps them alive.
TParameterTable::TParameterTable(std::shared_ptr<const std::string> text, std::vector<std::string_view> lines)
    : Storage_(std::move(text)), Lines_(std::move(lines)) {
  Index();
}

void TParameterTable::Index() {
  // An open-addressed table of line positions, twice the lines in size: the
  // first occurrence of each text is kept, nothing is copied.
  size_t size = 16;
  // For example, 20 lines give 64 slots: 16 doubles to 32, which is still under 40, then to 64. At
  // least half the slots therefore stay empty.
  while (size < Lines_.size() * 2)
    size <<= 1;
  Slots_.assign(size, Slot{});
  Mask_ = size - 1;
  for (size_t i = 0; i < Lines_.size(); ++i) {
    const uint64_t h = LineHash(Lines_[i]);
    // The high half of the hash is kept as a tag, so most mismatches are rejected without
    // comparing text.
    const uint32_t tag = uint32_t(h >> 32);
    for (size_t at = size_t(h) & Mask_;; at = (at + 1) & Mask_) {
      Slot &slot = Slots_[at];
      // Position 0 marks an empty slot, so each line index is stored plus one.
      if (slot.Position == 0) {
        slot.Position = uint32_t(i + 1);
        slot.Tag = tag;
        break;
      }
      if (slot.Tag == tag && SameText(Lines_[slot.Position - 1], Lines_[i]))
        break; // an earlier line has this text
    }
  }
}

// Probes from the hashed slot until it reaches an empty one. Because at least half the table is
// empty, the loop always ends. Returns the index of the first matching line, or -1.
long TParameterTable::IndexOf(std::string_view id) const {
  // A table that was never indexed has no slots and finds nothing.
  if (Slots_.empty())
    return -1;
  const uint64_t h = LineHash(id);
  const uint32_t tag = uint32_t(h >> 32);
  for (size_t at = size_t(h) & Mask_;; at = (at + 1) & Mask_) {
    const Slot &slot = Slots_[at];
    if (slot.Position == 0)
      return -1;
    if (slot.Tag == tag && SameText(Lines_[slot.Position - 1], id))
      return long(slot.Position - 1);
  }
}

// Searches the tables in order and skips null ones. The first table that holds id decides the
// result: if k falls outside that table, an empty string is returned and later tables are not
// tried.
std::string GetParameter(const TParameterTables &tables, std::string_view id, long k) {
  for (const TParameterTable *table : tables) {
    if (!table)
      continue;
    long at = table->IndexOf(id);
    if (at < 0)
      continue;
    if (k < 0 || size_t(k) >= table->Lines().size() - size_t(at))
      return {};
    return std::string(table->Lines()[size_t(at) + size_t(k)]);
  }
  return {};
}

// Caches each statement's block start, so Parameter does not hash the id on every call.
void TScriptLists::IndexBlocks() {
  BlockAt_.resize(Ids.size());
  for (size_t i = 0; i < Ids.size(); ++i)
    BlockAt_[i] = Parameters.IndexOf(Ids[i]);
}

long TScriptLists::BlockAt(size_t statement) const {
  if (statement >= Ids.size())
    return -1;
  // The cache is used whenever its size matches Ids. After Ids or Parameters change it must be
  // rebuilt, or stale positions are returned.
  if (BlockAt_.size() == Ids.size())
    return BlockAt_[statement];
  return Parameters.IndexOf(Ids[statement]);
}

std::string TScriptLists::Parameter(size_t statement, long k) const {
  const long at = BlockAt(statement);
  if (at < 0 || k < 0 || size_t(k) >= Parameters.Lines().size() - size_t(at))
    return {};
  return std::string(Parameters.Lines()[size_t(at) + size_t(k)]);
}

namespace {

// Walks the lines of a script text (LF or CR LF) without splitting it first:
// each line becomes a string only where a list keeps it.
class Reader {
public:
  explicit Reader(std::string_view text) : Text_(text) {}

  // A required single line; running out of text means the script is truncated.
  std::string Line(const char *what) {
    std::string_view line;
    if (!Next(line))
      throw ScriptLoadError(std::string("Setup script is truncated: ") + what + " is missing");
    return std::string(line);
  }

  // A list whose length is known (the per-statement lists): read in one
  // pass into a list sized for it.
  std::vector<std::string> List(const char *what, size_t expected) {
    std::vector<std::string> out;
    // expected is only a capacity hint. The length actually read is checked later by
    // ExpectParallel.
    out.reserve(expected);
    std::string_view line;
    while (Next(line)) {
      if (line == "$")
        return out;
      out.emplace_back(line);
    }
    // Unterminated never returns, so no return statement is needed after it.
    Unterminated(what);
  }

  std::vector<std::string> List(const char *what) {
    // Counted first, so that the list is sized once.
    const size_t start = Pos_;
    size_t count = 0;
    std::string_view line;
    bool terminated = false;
    while (Next(line)) {
      if (line == "$") {
        terminated = true;
        break;
      }
      ++count;
    }
    if (!terminated)
      Unterminated(what);
    // Rewinds so the same lines are read a second time, now storing them.
    Pos_ = start;
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
      // This cannot fail, because the first pass has already seen these lines.
      Next(line);
      out.emplace_back(line);
    }
    Next(line); // the "$"
    return out;
  }

  // A list kept as views into the text.
  std::vector<std::string_view> Views(const char *what) {
    // The views point into the Reader's text, so they are valid only while that text lives.
    std::vector<std::string_view> out;
    std::string_view line;
    while (Next(line)) {
      if (line == "$")
        return out;
      out.push_back(line);
    }
    Unterminated(what);
  }

  int Integer(const char *what) {
    std::string line = Line(what);
    auto v = ToInt32(line);
    if (!v)
      throw ScriptLoadError(std::string("Setup script is damaged: ") + what + " is not a number: \"" +
                            line.substr(0, 40) + "\"");
    return *v;
  }

private:
  [[noreturn]] static void Unterminated(const char *what) {
    throw ScriptLoadError(std::string("Setup script is truncated: the list of ") + what +
                          " has no terminating \"$\" line");
  }

  // Yields the line at Pos_ without its LF, or without the CR LF pair, and moves past it. A last
  // line without an LF keeps any CR it has. Text that ends in an LF yields no empty final line.
  bool Next(std::string_view &line) {
    if (Pos_ >= Text_.size())
      return false;
    const size_t nl = Text_.find('\n', Pos_);
    const size_t end = nl == std::string_view::npos ? Text_.size() : nl;
    size_t length = end - Pos_;
    // length > 0 keeps end - 1 from going below Pos_ on an empty line.
    if (nl != std::string_view::npos && length > 0 && Text_[end - 1] == '\r')
      --length;
    line = Text_.substr(Pos_, length);
    Pos_ = nl == std::string_view::npos ? Text_.size() : nl + 1;
    return true;
  }

  std::string_view Text_;
  size_t Pos_ = 0;
};

// Each per-statement list must have exactly one line per command.
void ExpectParallel(const std::vector<std::string> &list, size_t n, const char *what) {
  if (list.size() != n)
    throw ScriptLoadError("Setup script is damaged: the list of " + std::string(what) + " has " +
                          std::to_string(list.size()) + " lines for " + std::to_string(n) + " statements");
}

// Lists stored as fixed-size records. Example: 7 lines of files fails, because 7 % 3 = 1.
void ExpectGroups(const std::vector<std::string> &list, size_t group, const char *what) {
  if (list.size() % group != 0)
    throw ScriptLoadError("Setup script is damaged: the list of " + std::string(what) + " has " +
                          std::to_string(list.size()) + " lines, not a multiple of " + std::to_string(group));
}

} // namespace

TScriptLists LoadScriptText(std::string_view text) {
  return LoadScriptText(std::string(text));
}

// The text is moved into shared storage before reading, because the parameter views point into it
// and the table keeps it alive.
TScriptLists LoadScriptText(std::string &&textIn) {
  auto text = std::make_shared<const std::string>(std::move(textIn));
  Reader r(*text);
  TScriptLists s;
  s.Commands = r.List("command names");
  // The number of commands fixes the length of every per-statement list read below.
  const size_t statements = s.Commands.size();
  s.Ids = r.List("statement ids", statements);
  std::vector<std::string_view> params = r.Views("parameters");
  // $DOLLAR$ and $WILD_DOLLAR$ stand for a parameter line that is a single "$", which cannot be
  // stored literally because it would end the list. The views are pointed at a static "$" that
  // outlives every table.
  static const std::string dollar = "$";
  for (std::string_view &line : params)
    if (!line.empty() && line[0] == '$' && (SameText(line, "$DOLLAR$") || SameText(line, "$WILD_DOLLAR$")))
      line = dollar;
  // Moving the shared pointer leaves the string where it is, so the Reader still reads through its
  // view; from here on s owns the text.
  s.Parameters = TParameterTable(std::move(text), std::move(params));
  s.Flags = r.List("statement flags", statements);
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
  s.MediaFolders = r.List("media folders", statements);
  s.MediaMode = r.Integer("the media mode");
  s.Components = r.List("components");
  s.RevisionCode = r.Line("the revision code");
  s.Files = r.List("files");
  s.OfferLanguageDialog = r.Line("the language-dialog flag");
  s.DefaultLanguage = r.Line("the default language");
  s.CommandHeaders = r.List("command headers");
  s.CompilerVariables = r.List("compiler variables");
  s.CodePage = r.Integer("the code page");
  s.Sources = r.List("source locations", statements);

  // The counts are checked only after all reading, so a truncated script is reported as truncated
  // before any count mismatch is.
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
  // Indexing comes last, once Ids and Parameters are final.
  s.IndexBlocks();
  return s;
}

TScriptLists LoadScriptFile(const std::string &path) {
  // Binary mode keeps CR bytes as they are; Reader strips them itself.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ScriptLoadError("Cannot read the setup script " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadScriptText(std::move(text));
}

namespace {

void CheckLine(const std::string &line, const char *what) {
  // A stored line break would split the value into two lines when it is read back.
  if (line.find_first_of("\r\n") != std::string::npos)
    throw ScriptLoadError(std::string("A line break cannot be stored in ") + what);
}

void PutLine(std::string &out, const std::string &line, const char *what) {
  CheckLine(line, what);
  out += line;
  out += "\r\n";
}

// Writes each item, then the "$" terminator. An item that is "$" itself would end the list early
// on reading, so it is refused.
void PutList(std::string &out, const std::vector<std::string> &list, const char *what) {
  for (const std::string &line : list) {
    if (line == "$")
      throw ScriptLoadError(std::string("A line \"$\" cannot be stored in the list of ") + what);
    PutLine(out, line, what);
  }
  out += "$\r\n";
}

} // namespace

// Writes the fields in the order LoadScriptText reads them, each line ending in CR LF. Throws
// ScriptLoadError for a line break inside a line or for a "$" list item.
std::string WriteScriptText(const TScriptLists &s) {
  std::string out;
  PutList(out, s.Commands, "command names");
  PutList(out, s.Ids, "statement ids");
  for (std::string_view line : s.Parameters.Lines())
    PutLine(out, line == "$" ? std::string("$DOLLAR$") : std::string(line), "parameters");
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
  // Numbers are written in decimal, which ToInt32 reads back.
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
