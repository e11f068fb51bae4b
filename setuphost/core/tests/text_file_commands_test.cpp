// The text-file family: INI values, reading a text file across statements,
// writing lines; on real machine roots.
#include <set>

#include "CommandCases.h"

using namespace setuphost;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Writes data byte for byte, creating missing parent folders first. Binary mode keeps CR, LF and
// NUL bytes exactly as given. The temporary stream closes at the end of the statement, so the file
// is complete before any command reads it.
void Put(const fs::path &p, const std::string &data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Returns the whole file byte for byte; a file that cannot be opened yields the empty string.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Files put under h.Dir/host are reached by the scripts through h.Drive, while win.ini goes into
// the machine's own C:\Windows folder.
TEST(TextFileCommands, IniCases) {
  Harness h;
  const fs::path host = h.Dir / "host";
  // Each line of app.ini exercises one reading rule. These cover blanks around names and values,
  // quote pairs, a semicolon inside a value, keys and sections repeated in another case, and a
  // line without '='. They also cover a commented key, a spaced and an unclosed section header,
  // and bytes that are not text, a NUL among them. The s suffix keeps everything after the
  // embedded NUL in the string.
  Put(host / "app.ini", "; settings\r\n"
                        "top=before any section\r\n"
                        "[Main]\r\n"
                        "  Name =  Velmora Demo  \r\n"
                        "Quoted=\" padded \"\r\n"
                        "Single='x'\r\n"
                        "Half=\"open\r\n"
                        "Inline=a ; not a comment\r\n"
                        "Dup=first\r\n"
                        "dup=second\r\n"
                        "noequals\r\n"
                        ";Hidden=yes\r\n"
                        "Empty=\r\n"
                        "[ Spaced ]\r\n"
                        "k=v\r\n"
                        "[main]\r\n"
                        "Later=in the second Main\r\n"
                        "[broken\r\n"
                        "b=1\r\n"
                        "[Bin]\r\n"
                        "junk=\x01\x02\xff\xfe tail\r\n"
                        "nul=ab\0cd\r\n"s);
  // cr.ini and lf.ini end their lines with a lone CR and a lone LF, to show that either one ends a
  // line.
  Put(host / "cr.ini", "[S]\rK=cr only\rL=two\r");
  Put(host / "lf.ini", "[S]\nK=lf only\n");
  // UTF-16LE with its mark: "[S]\r\nK=ü€\r\n"
  Put(host / "wide.ini", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0K\0=\0\xFC\0\xAC\x20\r\0\n\0", 24));
  Put(host / "utf8.ini", "\xEF\xBB\xBF[S]\r\nK=\xC3\xBC\r\n");
  // A bare file name such as win.ini resolves to this Windows folder of the machine.
  Put(h.Dir / "machine" / "drives" / "C" / "Windows" / "win.ini", "[Windows]\r\nload=bare name\r\n");
  const std::string f = h.Drive + "app.ini";
  // q builds one Get INI File Settings line from the target variable, the file, the section and
  // the key.
  auto q = [&](const char *var, const std::string &file, const char *section, const char *key) {
    return std::string("Get INI File Settings: ") + var + " | " + file + " | " + section + " | " + key + "\n";
  };
  const TCommandCase cases[] = {
      {"a value, blanks around name and value dropped", q("R", f, "Main", "Name"), {{"R", "Velmora Demo"}}},
      {"section and key without regard to case", q("R", f, "MAIN", "name"), {{"R", "Velmora Demo"}}},
      {"a pair of quotes is taken off",
       q("A", f, "Main", "Quoted") + q("B", f, "Main", "Single") + q("C", f, "Main", "Half"),
       {{"A", " padded "}, {"B", "x"}, {"C", "\"open"}}},
      {"a semicolon after the value is part of it",
       q("R", f, "Main", "Inline"),
       {{"R", "a ; not a comment"}}},
      {"the first key of a name", q("R", f, "Main", "DUP"), {{"R", "first"}}},
      {"a commented line is no key",
       q("R", f, "Main", ";Hidden") + q("S", f, "Main", "Hidden"),
       {{"R", ""}, {"S", ""}}},
      {"the first section of a name", q("R", f, "Main", "Later"), {{"R", ""}}},
      {"blanks around a section name", q("R", f, "Spaced", "k"), {{"R", "v"}}},
      {"a section line without its bracket", q("R", f, "broken", "b"), {{"R", "1"}}},
      {"lines before any section are in none",
       q("R", f, "", "top") + q("S", f, "Main", "top"),
       {{"R", ""}, {"S", ""}}},
      {"broken bytes stay, a NUL ends the value",
       q("A", f, "Bin", "junk") + q("B", f, "Bin", "nul"),
       {{"A", "\x01\x02\xff\xfe tail"}, {"B", "ab"}}},
      {"missing file, section, key; empty key",
       q("A", h.Drive + "none.ini", "Main", "Name") + q("B", f, "Nope", "Name") + q("C", f, "Main", "Nope") +
           q("D", f, "Main", ""),
       {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"lone CR and lone LF end lines",
       q("A", h.Drive + "cr.ini", "S", "K") + q("B", h.Drive + "cr.ini", "S", "L") +
           q("C", h.Drive + "lf.ini", "S", "K"),
       {{"A", "cr only"}, {"B", "two"}, {"C", "lf only"}}},
      {"files with a byte-order mark are read in their encoding",
       q("A", h.Drive + "wide.ini", "S", "K") + q("B", h.Drive + "utf8.ini", "S", "K"),
       {{"A", "\xFC\x80"}, {"B", "\xFC"}}},
      {"a bare file name is the Windows folder's",
       q("R", "win.ini", "windows", "LOAD"),
       {{"R", "bare name"}}},
      {"a path that would leave the machine reads nothing",
       q("R", "C:\\..\\..\\..\\..\\etc\\passwd", "x", "y"),
       {{"R", ""}}},
  };
  RunCases(h, cases);
}

// A value longer than the reader's buffer is cut to 25,999 characters.
TEST(TextFileCommands, IniValueIsCutToTheBuffer) {
  Harness h;
  // The 30,000-character value is longer than the buffer, so the result loses its last 4,001
  // characters.
  Put(h.Dir / "host" / "long.ini", "[S]\r\nK=" + std::string(30000, 'v') + "\r\n");
  ASSERT_EQ(h.Run("Get INI File Settings: R | " + h.Drive + "long.ini | S | K\n"), RunOutcome::Completed);
  EXPECT_EQ(h.Get("R"), std::string(25999, 'v'));
}

// A file changed between reads is read anew, even when the change keeps its
// size and comes at once.
TEST(TextFileCommands, IniChangedFileIsReadAgain) {
  Harness h;
  const fs::path ini = h.Dir / "host" / "c.ini";
  Put(ini, "[S]\r\nK=one\r\n");
  const std::string read = "Get INI File Settings: R | " + h.Drive + "c.ini | S | K\n";
  ASSERT_EQ(h.Run(read), RunOutcome::Completed);
  EXPECT_EQ(h.Get("R"), "one");
  // The new content has the same length and is written right after the first read, so the change
  // cannot be told by size. The second read must still return "two".
  Put(ini, "[S]\r\nK=two\r\n");
  ASSERT_EQ(h.Run(read), RunOutcome::Completed);
  EXPECT_EQ(h.Get("R"), "two");
}

// Reading a text file line by line across statements.
TEST(TextFileCommands, ReadCases) {
  // Read from Text File takes the file, the line variable and an optional end-of-file variable.
  // The open file and its position carry over from one statement to the next.
  Harness h;
  const fs::path host = h.Dir / "host";
  Put(host / "two.txt", "line 1\r\nline 2\r\n");
  Put(host / "three.txt", "a\r\nb\r\nc");
  Put(host / "empty.txt", "");
  Put(host / "mixed.txt", "u\nv\rw\r\n");
  Put(host / "other.txt", "other\r\n");
  const std::string d = h.Drive;
  // Each use of two reads the next line of two.txt.
  const std::string two = "Read from Text File: " + d + "two.txt | L | E\n";
  const TCommandCase cases[] = {
      {"three reads of a two-line file start over",
       two + "Set Variable: L1 | $L$\nSet Variable: E1 | $E$\n" + two +
           "Set Variable: L2 | $L$\nSet Variable: E2 | $E$\n" + two,
       {{"L1", "line 1"},
        {"E1", "FALSE"},
        {"L2", "line 2"},
        {"E2", "TRUE"},
        {"L", "line 1"},
        {"E", "FALSE"}}},
      {"an empty file leaves the line and ends",
       "Set Variable: L | kept\nRead from Text File: " + d + "empty.txt | L | E\n",
       {{"L", "kept"}, {"E", "TRUE"}}},
      {"a file that cannot be opened leaves the line and ends",
       "Set Variable: L | kept\nRead from Text File: " + d + "none.txt | L | E\n",
       {{"L", "kept"}, {"E", "TRUE"}}},
      {"#READALL\\ reads the rest joined",
       "Read from Text File: #READALL\\" + d + "three.txt | L | E\n",
       {{"L", "a$NEWLINE$b$NEWLINE$c"}, {"E", "TRUE"}}},
      {"#READALL\\ after a first line reads the rest",
       "Read from Text File: " + d + "three.txt | F | E\nRead from Text File: #READALL\\" + d +
           "three.txt | L | E\n",
       {{"F", "a"}, {"L", "b$NEWLINE$c"}, {"E", "TRUE"}}},
      {"the name ignores case",
       "Read from Text File: " + d + "TWO.txt | A\nRead from Text File: " + d + "two.TXT | B | E\n",
       {{"A", "line 1"}, {"B", "line 2"}, {"E", "TRUE"}}},
      {"another file replaces the open one",
       two + "Read from Text File: " + d + "other.txt | O\n" + two,
       {{"O", "other"}, {"L", "line 1"}, {"E", "FALSE"}}},
      {"LF, CR and CR LF end lines",
       "Read from Text File: #READALL\\" + d + "mixed.txt | L | E\n",
       {{"L", "u$NEWLINE$v$NEWLINE$w"}, {"E", "TRUE"}}},
      {"the end-of-file variable is optional, a missing one defined",
       "Read from Text File: " + d + "two.txt | $L$ | \nRead from Text File: " + d + "two.txt | L | eof\n",
       {{"L", "line 2"}, {"EOF", "TRUE"}}},
  };
  RunCases(h, cases);
}

// Write to Text File takes the file, the text and a flag that puts the line at the top instead of
// the end. The lower-case true in the third case counts as set. The text is expanded and split at
// $NEWLINE$ into separate lines.
TEST(TextFileCommands, WriteCases) {
  Harness h;
  const fs::path host = h.Dir / "host";
  struct Case {
    const char *Name;
    std::string Before; // empty: no file
    std::string Script;
    std::string After;
  };
  const Case cases[] = {
      {"insert at top of a missing file", "", "Write to Text File: $F$ | first | TRUE\n", "first\r\n"},
      {"append", "a\r\nb\r\n", "Write to Text File: $F$ | c | FALSE\n", "a\r\nb\r\nc\r\n"},
      {"insert at top", "a\r\nb\r\n", "Set Variable: T | true\nWrite to Text File: $F$ | z | $T$\n",
       "z\r\na\r\nb\r\n"},
      {"line breaks in the text add several lines", "a\r\n",
       "Write to Text File: $F$ | x$NEWLINE$y | FALSE\n", "a\r\nx\r\ny\r\n"},
      {"an empty text adds an empty line", "a\r\n", "Write to Text File: $F$ |  | FALSE\n", "a\r\n\r\n"},
      {"every line is saved with CR LF", "a\nb\rc", "Write to Text File: $F$ | d | FALSE\n",
       "a\r\nb\r\nc\r\nd\r\n"},
      {"the text is expanded", "", "Set Variable: V | 42\nWrite to Text File: $F$ | v=$V$ | FALSE\n",
       "v=42\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path file = host / "w.txt";
    // The file is removed before each case so that no case sees another's output. It is recreated
    // only when Before has content, so an empty Before means no file at all.
    fs::remove(file);
    if (!c.Before.empty())
      Put(file, c.Before);
    // F holds the path, so the scripts can name the file as $F$.
    ASSERT_EQ(h.Run("Set Variable: F | " + h.Drive + "w.txt\n" + c.Script), RunOutcome::Completed)
        << h.LastError;
    // The mixed-ending case shows the rewrite: "a\nb\rc" plus d becomes four lines each ending in
    // CR LF, and the last original line gains its break.
    EXPECT_EQ(Slurp(file), c.After);
  }
}

// A read-only file is written too and left with normal attributes; writing
// the open file closes it, so the next read starts at its first line.
TEST(TextFileCommands, WriteReadOnlyAndOpenFile) {
  Harness h;
  const fs::path file = h.Dir / "host" / "r.txt";
  Put(file, "one\r\ntwo\r\n");
  // Only the owner's read permission is left, which makes the file read-only for the write below.
  fs::permissions(file, fs::perms::owner_read);
  const std::string read = "Read from Text File: " + h.Drive + "r.txt | L | E\n";
  // The first read opens r.txt and takes line one. Writing to R.TXT, the same file under another
  // case, closes it, so the second read takes line one again.
  ASSERT_EQ(h.Run(read + "Write to Text File: " + h.Drive + "R.TXT | three | FALSE\n" + read),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("L"), "one");
  EXPECT_EQ(Slurp(file), "one\r\ntwo\r\nthree\r\n");
  // After the write the owner may write to the file again.
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
}

// Files with a byte-order mark keep their encoding and their other lines.
TEST(TextFileCommands, WriteKeepsTheFilesEncoding) {
  Harness h;
  const fs::path file = h.Dir / "host" / "u.txt";
  // UTF-16LE: "Ω" (outside the code page) then CR LF
  const std::string wide("\xFF\xFE\xA9\x03\r\0\n\0", 8);
  Put(file, wide);
  ASSERT_EQ(h.Run("Write to Text File: " + h.Drive +
                  "u.txt | \xFC | FALSE\n"
                  "Read from Text File: #READALL\\" +
                  h.Drive + "u.txt | L | E\n"),
            RunOutcome::Completed);
  // The new line is appended in UTF-16LE after the original bytes, leaving the mark and the first
  // line untouched.
  EXPECT_EQ(Slurp(file), wide + std::string("\xFC\0\r\0\n\0", 6));
  // Read back through the code page, the first line's character, which the code page cannot hold,
  // appears as a question mark.
  EXPECT_EQ(h.Get("L"), "?$NEWLINE$\xFC");
  const fs::path utf8 = h.Dir / "host" / "u8.txt";
  Put(utf8, "\xEF\xBB\xBF\xE2\x82\xAC\r\n");
  // The UTF-8 file keeps its mark at the front and takes the new line in the same encoding as its
  // existing line.
  ASSERT_EQ(h.Run("Write to Text File: " + h.Drive + "u8.txt | \x80 | TRUE\n"), RunOutcome::Completed);
  EXPECT_EQ(Slurp(utf8), "\xEF\xBB\xBF\xE2\x82\xAC\r\n\xE2\x82\xAC\r\n");
}

// Nothing is written outside the machine: not above a drive, not through a
// link in the path, not through a link in the file's place (which is
// replaced instead, as on a file system without links).
TEST(TextFileCommands, WriteStaysInsideTheMachine) {
  Harness h;
  const fs::path outside = h.Dir / "outside";
  Put(outside / "target.txt", "untouched\r\n");
  fs::create_directory_symlink(outside, h.Dir / "host" / "out");
  ASSERT_EQ(h.Run("Write to Text File: C:\\..\\..\\..\\..\\" + (h.Dir / "outside" / "evil.txt").string() +
                  " | x | FALSE\nWrite to Text File: " + h.Drive +
                  "out\\evil.txt | x | FALSE\n"
                  "Write to Text File: " +
                  h.Drive + "out\\target.txt | x | FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  // Only target.txt remains outside, so no evil.txt was created there by either route.
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
            std::set<fs::path>{outside / "target.txt"});
  EXPECT_EQ(Slurp(outside / "target.txt"), "untouched\r\n");
}
