// Text and path commands of the variables family, and the 64-bit mode.
#include "CommandCases.h"

#include "Win32/Files.h"

using namespace setuphost;

// Replace String takes the variable, the search text, the replacement, a flag to ignore case and a
// flag to replace every occurrence, in that order. The two flags alone separate the first two
// cases: "a-b-a" becomes "X-b-a" with the last flag FALSE and "X-b-X" with it TRUE.
TEST(TextCommands, ReplaceString) {
  // In "inserted text is not searched again", each "a" of "aa" becomes "aa" once, giving "aaaa".
  // The result shows the scan goes on after the inserted text, so a replacement that contains the
  // search text cannot keep matching its own output. $NEWLINE$ in a stored value stays as those
  // nine characters, so it is found only when the search names it.
  const TCommandCase cases[] = {
      {"the first occurrence",
       "Set Variable: A | a-b-a\nReplace String: A | a | X | FALSE | FALSE\n",
       {{"A", "X-b-a"}}},
      {"every occurrence",
       "Set Variable: A | a-b-a\nReplace String: A | a | X | FALSE | TRUE\n",
       {{"A", "X-b-X"}}},
      {"case matters without the flag",
       "Set Variable: A | Abc abc\nReplace String: A | ABC | x | FALSE | TRUE\n",
       {{"A", "Abc abc"}}},
      {"ignoring case",
       "Set Variable: A | Abc abc\nReplace String: A | ABC | x | TRUE | TRUE\n",
       {{"A", "x x"}}},
      {"inserted text is not searched again",
       "Set Variable: A | aa\nReplace String: A | a | aa | FALSE | TRUE\n",
       {{"A", "aaaa"}}},
      {"search and replacement are expanded",
       "Set Variable: A | one two\nSet Variable: S | two\nSet Variable: R | 2\nReplace String: A | $S$ | "
       "[$R$] | FALSE | FALSE\n",
       {{"A", "one [2]"}}},
      {"an empty search changes nothing",
       "Set Variable: A | abc\nSet Variable: E |\nReplace String: A | $E$ | x | FALSE | TRUE\n",
       {{"A", "abc"}}},
      {"line breaks stay as text",
       "Set Variable: A | a$NEWLINE$b\nReplace String: A | x | y | FALSE | FALSE\n",
       {{"A", "a$NEWLINE$b"}}},
      {"line breaks can be searched",
       "Set Variable: A | a$NEWLINE$b\nReplace String: A | $NEWLINE$ | + | FALSE | TRUE\n",
       {{"A", "a+b"}}},
      {"names ignore case",
       "Set Variable: Mixed | abc\nReplace String: MIXED | b | B | FALSE | FALSE\n",
       {{"MIXED", "aBc"}}},
  };
  Harness h;
  RunCases(h, cases);
}

// Parse String takes the source, the delimiter or count, the left and right variables, the mode, a
// trim flag and an ignore-case flag. Modes 0 and 1 split at the first or last occurrence of the
// delimiter. Mode 2 keeps the count of characters on the left and mode 3 keeps them on the right.
// For "abcdef" with 2, that gives "ab" and "cdef" in mode 2, and "abcd" and "ef" in mode 3.
TEST(TextCommands, ParseString) {
  // In mode 3 a count equal to the length (6 for "abcdef") empties both parts, while 9 leaves
  // everything on the right. In mode 2, 0 leaves everything on the right and a count past the end
  // everything on the left. Without the delimiter, mode 0 puts the source on the left and mode 1
  // on the right. The second field is not read as a number in modes 0, 1 and 7, so "," works
  // there, while "two" fails in mode 2. Doubled backslashes collapse before the split: C:\\a\\b
  // gives C:\a and b.
  const TCommandCase cases[] = {
      {"mode 0 at the first occurrence",
       "Parse String: a.b.c | . | L | R | 0 | FALSE | FALSE\n",
       {{"L", "a"}, {"R", "b.c"}}},
      {"mode 1 at the last occurrence",
       "Parse String: a.b.c | . | L | R | 1 | FALSE | FALSE\n",
       {{"L", "a.b"}, {"R", "c"}}},
      {"mode 2 counts from the left",
       "Parse String: abcdef | 2 | L | R | 2 | FALSE | FALSE\n",
       {{"L", "ab"}, {"R", "cdef"}}},
      {"mode 3 counts from the right",
       "Parse String: abcdef | 2 | L | R | 3 | FALSE | FALSE\n",
       {{"L", "abcd"}, {"R", "ef"}}},
      {"mode 3 with the whole length",
       "Parse String: abcdef | 6 | L | R | 3 | FALSE | FALSE\n",
       {{"L", ""}, {"R", ""}}},
      {"mode 3 beyond the length",
       "Parse String: abcdef | 9 | L | R | 3 | FALSE | FALSE\n",
       {{"L", ""}, {"R", "abcdef"}}},
      {"mode 2 with zero",
       "Parse String: abcdef | 0 | L | R | 2 | FALSE | FALSE\n",
       {{"L", ""}, {"R", "abcdef"}}},
      {"mode 2 beyond the length",
       "Parse String: abc | 5 | L | R | 2 | FALSE | FALSE\n",
       {{"L", "abc"}, {"R", ""}}},
      {"mode 0 without the delimiter",
       "Parse String: abc | . | L | R | 0 | FALSE | FALSE\n",
       {{"L", "abc"}, {"R", ""}}},
      {"mode 1 without the delimiter",
       "Parse String: abc | . | L | R | 1 | FALSE | FALSE\n",
       {{"L", ""}, {"R", "abc"}}},
      {"a longer delimiter",
       "Parse String: key=>value | => | L | R | 0 | FALSE | FALSE\n",
       {{"L", "key"}, {"R", "value"}}},
      {"ignoring case keeps the source's case",
       "Parse String: aXb | x | L | R | 0 | FALSE | TRUE\n",
       {{"L", "a"}, {"R", "b"}}},
      {"case matters without the flag",
       "Parse String: aXb | x | L | R | 0 | FALSE | FALSE\n",
       {{"L", "aXb"}, {"R", ""}}},
      {"trimmed parts", "Parse String:  a , b  | , | L | R | 0 | TRUE | FALSE\n", {{"L", "a"}, {"R", "b"}}},
      {"untrimmed parts",
       "Parse String: a , b | , | L | R | 0 | FALSE | FALSE\n",
       {{"L", "a "}, {"R", " b"}}},
      {"the source is a path",
       "Parse String: C:\\\\a\\\\b | \\ | L | R | 1 | FALSE | FALSE\n",
       {{"L", "C:\\a"}, {"R", "b"}}},
      {"another mode gives two empty parts",
       "Set Variable: L | x\nParse String: abc | b | L | R | 7 | FALSE | FALSE\n",
       {{"L", ""}, {"R", ""}}},
      {"only the first part", "Parse String: a-b | - | L |  | 0 | FALSE | FALSE\n", {{"L", "a"}}},
      {"a count that is no number",
       "Parse String: abc | two | L | R | 2 | FALSE | FALSE\n",
       {},
       "'two' is not a valid integer value"},
      {"a mode that is no number",
       "Parse String: abc | b | L | R | first | FALSE | FALSE\n",
       {},
       "'first' is not a valid integer value"},
      {"the delimiter is not a count in mode 0",
       "Parse String: a,b | , | L | R | 0 | FALSE | FALSE\n",
       {{"L", "a"}, {"R", "b"}}},
  };
  Harness h;
  RunCases(h, cases);
}

// Convert Case makes the variable upper case for TRUE and lower case for FALSE, and it also
// collapses doubled backslashes: c:\\dir\\x becomes C:\DIR\X. Extract Path picks a part by code: 0
// the file name, 1 the name without its last extension, 2 that extension without the dot, 3 the
// folder with its trailing backslash, 4 the parent folder, 5 the drive, 6 the path with doubled
// backslashes collapsed. Any other code leaves the value as it was.
TEST(TextCommands, ConvertCaseAndExtractPath) {
  // For a.txt.txt only the last extension counts, so code 1 gives a.txt and code 2 gives txt. A
  // UNC drive keeps server and share (\\srv\share\), while code 6 collapses the leading pair as
  // well, turning \\srv\\share into \srv\share. A name right after a drive's colon is still a file
  // name, and a bare file name has no folder.
  const TCommandCase cases[] = {
      {"upper case",
       "Set Variable: A | MiXed \xE4\xF6\xFF\nConvert Case: A | TRUE\n",
       {{"A", "MIXED \xC4\xD6\x9F"}}},
      {"lower case",
       "Set Variable: A | MiXed \xC4\xD6\x8A\nConvert Case: A | FALSE\n",
       {{"A", "mixed \xE4\xF6\x9A"}}},
      {"doubled backslashes go",
       "Set Variable: A | c:\\\\dir\\\\x\nConvert Case: A | TRUE\n",
       {{"A", "C:\\DIR\\X"}}},
      {"file name", "Set Variable: P | C:\\Dir\\Sub\\a.txt.txt\nExtract Path: P | 0\n", {{"P", "a.txt.txt"}}},
      {"name without extension",
       "Set Variable: P | C:\\Dir\\Sub\\a.txt.txt\nExtract Path: P | 1\n",
       {{"P", "a.txt"}}},
      {"extension", "Set Variable: P | C:\\Dir\\Sub\\a.txt.txt\nExtract Path: P | 2\n", {{"P", "txt"}}},
      {"folder", "Set Variable: P | C:\\Dir\\Sub\\a.txt\nExtract Path: P | 3\n", {{"P", "C:\\Dir\\Sub\\"}}},
      {"parent folder", "Set Variable: P | C:\\Dir\\Sub\\a.txt\nExtract Path: P | 4\n", {{"P", "C:\\Dir\\"}}},
      {"drive", "Set Variable: P | C:\\Dir\\Sub\\a.txt\nExtract Path: P | 5\n", {{"P", "C:\\"}}},
      {"UNC drive",
       "Set Variable: P | \\\\srv\\share\\dir\\a.txt\nExtract Path: P | 5\n",
       {{"P", "\\\\srv\\share\\"}}},
      {"doubled backslashes, the leading pair too",
       "Set Variable: P | \\\\srv\\\\share\nExtract Path: P | 6\n",
       {{"P", "\\srv\\share"}}},
      {"a name after a drive's colon",
       "Set Variable: P | C:file.txt\nExtract Path: P | 0\n",
       {{"P", "file.txt"}}},
      {"no folder", "Set Variable: P | file.txt\nExtract Path: P | 3\n", {{"P", ""}}},
      {"no extension", "Set Variable: P | C:\\Dir\\name\nExtract Path: P | 1\n", {{"P", "name"}}},
      {"another code leaves the value",
       "Set Variable: P | C:\\Dir\\a.txt\nExtract Path: P | 9\n",
       {{"P", "C:\\Dir\\a.txt"}}},
      {"a code that is no number",
       "Set Variable: P | C:\\a\nExtract Path: P | name\n",
       {},
       "'name' is not a valid integer value"},
  };
  Harness h;
  RunCases(h, cases);
}

// Convert Path replaces the variable with the long form for FALSE and with the 8.3 short form for
// TRUE, as found on the harness machine.
TEST(TextCommands, ConvertPath) {
  Harness h;
  // The file is written before the table so that each case can find it. The long form then returns
  // the stored spelling of every part, whatever case the script used.
  h.WriteFile("C:\\Program Files\\Velmora Long Name\\ReadMe File.txt", "x");
  const TCommandCase cases[] = {
      {"the long form in the stored case",
       "Set Variable: P | c:\\program files\\velmora long name\\readme file.txt\nConvert Path: P | FALSE\n",
       {{"P", "C:\\Program Files\\Velmora Long Name\\ReadMe File.txt"}}},
      {"the short form",
       "Set Variable: P | C:\\Program Files\\Velmora Long Name\\ReadMe File.txt\nConvert Path: P | TRUE\n",
       {{"P", "C:\\PROGRA~1\\VELMOR~1\\README~1.TXT"}}},
      {"a trailing backslash goes",
       "Set Variable: P | C:\\program files\\\nConvert Path: P | FALSE\n",
       {{"P", "C:\\Program Files"}}},
      {"a root stays", "Set Variable: P | C:\\\nConvert Path: P | FALSE\n", {{"P", "C:"}}},
      {"a missing path keeps its spelling",
       "Set Variable: P | C:\\program files\\nothing\\\nConvert Path: P | FALSE\n",
       {{"P", "C:\\program files\\nothing"}}},
      {"a missing path has no short form",
       "Set Variable: P | C:\\nothing\\here.txt\nConvert Path: P | TRUE\n",
       {{"P", ""}}},
  };
  RunCases(h, cases);
}

// Get Environment reads a variable of the harness machine into the named target. Both the name and
// the target are expanded, the name matches without regard to case, and an undefined name comes
// back wrapped in percent signs.
TEST(TextCommands, GetEnvironment) {
  Harness h("xp");
  const TCommandCase cases[] = {
      {"a variable of the machine", "Get Environment: SystemRoot | R\n", {{"R", "C:\\WINDOWS"}}},
      {"names ignore case",
       "Set Variable: N | systemroot\nGet Environment: $N$ | $R$\n",
       {{"R", "C:\\WINDOWS"}}},
      {"an undefined name stays between percent signs",
       "Get Environment: NO_SUCH_NAME_17 | R\n",
       {{"R", "%NO_SUCH_NAME_17%"}}},
  };
  RunCases(h, cases);
  // The whole block, the entries whose names begin with "=" included.
  ASSERT_EQ(h.Run("Set Variable: E |\nGet Environment: $E$ | ALL\n"), RunOutcome::Completed) << h.LastError;
  const std::string all = "$NEWLINE$" + h.Get("ALL") + "$NEWLINE$";
  EXPECT_NE(all.find("$NEWLINE$=C:=C:\\$NEWLINE$"), std::string::npos) << all;
  EXPECT_NE(all.find("$NEWLINE$SystemRoot=C:\\WINDOWS$NEWLINE$"), std::string::npos);
  EXPECT_NE(all.find("$NEWLINE$OS=Windows_NT$NEWLINE$"), std::string::npos);
}

// Get Temporary File creates an empty file in Engine.TempDir and stores its path in the target,
// whether the target is named bare or between dollars.
TEST(TextCommands, GetTemporaryFile) {
  Harness h;
  ASSERT_EQ(h.Run("Get Temporary File: A\nGet Temporary File: $B$\n"), RunOutcome::Completed) << h.LastError;
  const std::string a = h.Get("A"), b = h.Get("B");
  const std::string temp = h.Engine.TempDir;
  for (const std::string &file : {a, b}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(file.compare(0, temp.size(), temp), 0);
    // "vlm", one to four upper-case hexadecimal digits, ".tmp"
    const std::string name = file.substr(temp.size());
    // Three letters, one to four digits and ".tmp" make a name of 8 to 11 characters.
    ASSERT_GE(name.size(), 8u);
    ASSERT_LE(name.size(), 11u);
    EXPECT_EQ(name.substr(0, 3), "vlm");
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // The first character after "vlm" that is not a hex digit must be the dot of ".tmp", so every
    // character between them is an upper-case hex digit. The length check above ensures there is
    // at least one.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), name.size() - 4) << name;
    EXPECT_TRUE(h.Platform.Files.FileExists(file));
    EXPECT_EQ(h.ReadFile(file), "");
  }
  // Two calls in one run must give two different names.
  EXPECT_NE(a, b);
  // A folder that cannot hold one gives the empty text.
  h.Engine.TempDir = h.Drive + "missing\\folder\\";
  // C is set to x first, so the check proves that the failed call overwrote it with the empty text
  // rather than leaving it.
  ASSERT_EQ(h.Run("Set Variable: C | x\nGet Temporary File: C\n"), RunOutcome::Completed);
  EXPECT_EQ(h.Get("C"), "");
}

// Set 64 Bit Mode has three flags, for the 32-bit, Itanium and x64 modes in that order. The last
// exact TRUE wins, and a call with none leaves the mode as it was.
TEST(TextCommands, Set64BitMode) {
  struct Case {
    const char *name;
    std::string source;
    const char *mode;
  } cases[] = {
      {"all three: the last wins", "Set 64 Bit Mode: TRUE | TRUE | TRUE\n", "x64"},
      {"Itanium", "Set 64 Bit Mode: FALSE | TRUE | FALSE\n", "ia64"},
      {"back to 32-bit", "Set 64 Bit Mode: | | TRUE\nSet 64 Bit Mode: TRUE | |\n", "Win32"},
      {"only exactly TRUE counts", "Set 64 Bit Mode: | | true\n", "Win32"},
      {"none leaves the mode", "Set 64 Bit Mode: | | TRUE\nSet 64 Bit Mode: FALSE | -1 | yes\n", "x64"},
  };
  // One harness serves every case, so each starts in the mode the previous one left. The fourth
  // expects Win32 because the third ended there. The fifth first sets x64 so that "FALSE | -1 |
  // yes" can be seen to leave it; here -1 does not count, though IsTrue accepts it.
  Harness h("win7");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(h.Run(c.source), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Mode64, c.mode);
  }
}

// Commands marked to run guarded see the native system folder in the
// 64-bit mode: "Convert Path" finds a file only System32 holds.
TEST(TextCommands, ConvertPathRunsGuarded) {
  Harness h("win7");
  {
    // Inside this scope the write lands in the native System32, so only that view of the system
    // folder holds OnlyNative.dll. The inner braces end the scope before the script runs.
    win32::NativeFileSystemScope native;
    ASSERT_TRUE(win32::FileSystem(h.Root).WriteFileText("C:\\Windows\\System32\\OnlyNative.dll", "x"));
  }
  // P is converted in the starting 32-bit mode, where the file is not found, so its spelling
  // stays. Q is converted after x64 mode is set, and it comes back in the stored case.
  ASSERT_EQ(h.Run("Set Variable: P | C:\\windows\\system32\\onlynative.dll\nConvert Path: P | FALSE\n"
                  "Set 64 Bit Mode: | | TRUE\n"
                  "Set Variable: Q | C:\\windows\\system32\\onlynative.dll\nConvert Path: Q | FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("P"), "C:\\windows\\system32\\onlynative.dll"); // SysWOW64 has no such file
  EXPECT_EQ(h.Get("Q"), "C:\\Windows\\System32\\OnlyNative.dll");
}
