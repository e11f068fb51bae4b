// The component table, the component commands and the selection files, on
// real machine roots.
#include <climits>

#include "CommandCases.h"
#include "Setuphost/Commands.h"
#include "Setuphost/Components.h"

using namespace setuphost;

namespace {

const char *const Product = "{5E1D2C3B-0000-4000-8000-00000000C0DE}";
const char *const Revision = "{5E1D2C3B-1111-4000-8000-00000000C0DE}";

std::string Lines(std::initializer_list<const char *> lines) {
  std::string s;
  for (const char *l : lines)
    s += std::string(l) + "\r\n";
  return s;
}

// A run context over a harness's machine, for driving the table and single
// commands directly and looking at the table afterwards.
struct Direct {
  Harness H;
  TMessages Messages;
  TRunContext Run{H.Script, H.Engine, H.Vars, H.Ui, H.Machine, H.Installer, H.Log, Messages};

  TComponentTable &Table() { return Run.State.Components; }
};

} // namespace

TEST(ComponentCommands, Cases) {
  const TCommandCase cases[] = {
      {"a defined component is found whatever the case of its name",
       "Define Component: Main | TRUE | Main files\nGet Component State: MAIN | S\nGet Component State: main | T\n",
       {{"S", "TRUE"}, {"T", "TRUE"}}},
      {"the placeholder is defined and selected on a first installation",
       "Get Component State: QRIX-PREDEF-COMPONENT | P\n",
       {{"P", "TRUE"}}},
      {"redefining with FALSE does not deselect",
       "Define Component: A | TRUE | first\nDefine Component: A | FALSE | second\nGet Component State: A | S\n",
       {{"S", "TRUE"}}},
      {"redefining brings a deleted component back, with its selection",
       "Define Component: A | TRUE |\nDelete Component: A\nGet Component State: A | GONE\n"
       "Define Component: A | FALSE |\nGet Component State: A | BACK\n",
       {{"GONE", "FALSE"}, {"BACK", "TRUE"}}},
      {"truth texts are tested as written, without expansion",
       "Set Variable: T | TRUE\nDefine Component: A | $T$ |\nDefine Component: B | -1 |\n"
       "Define Component: C | true |\nGet Component State: A | SA\nGet Component State: B | SB\n"
       "Get Component State: C | SC\n",
       {{"SA", "FALSE"}, {"SB", "TRUE"}, {"SC", "TRUE"}}},
      {"Set Component State changes a known component and ignores an unknown one",
       "Define Component: A | TRUE |\nSet Component State: A | FALSE\nSet Component State: Nobody | TRUE\n"
       "Get Component State: A | SA\nGet Component State: Nobody | SN\n",
       {{"SA", "FALSE"}, {"SN", "FALSE"}}},
      {"names are expanded",
       "Set Variable: PART | Main\nDefine Component: $PART$ | TRUE |\nGet Component State: Main | S\n",
       {{"S", "TRUE"}}},
      {"the size known at build time is kept by Define Component",
       "@component Main | 5000 | DEFAULT | 1\nDefine Component: Main | TRUE |\nGet Component Space: Main | SZ\n",
       {{"SZ", "5000"}}},
      {"Set Component Space takes an expanded integer; anything else leaves the size",
       "Define Component: A | TRUE |\nSet Variable: N | 4096\nSet Component Space: A | $N$\n"
       "Get Component Space: A | S1\nSet Component Space: A | 12kb\nGet Component Space: A | S2\n"
       "Set Component Space: A | -7\nGet Component Space: A | S3\n",
       {{"S1", "4096"}, {"S2", "4096"}, {"S3", "-7"}}},
      {"an unknown component has no size and gets none",
       "Set Component Space: Nobody | 99\nGet Component Space: Nobody | S\n",
       {{"S", "0"}}},
      {"the selected total counts selected components that are not deleted",
       "Define Component: A | TRUE |\nDefine Component: B | TRUE |\nDefine Component: C | FALSE |\n"
       "Set Component Space: A | 100\nSet Component Space: B | 200\nSet Component Space: C | 400\n"
       "Set Component Space: QRIX-PREDEF-COMPONENT | 30\nDelete Component: B\nGet Component Space: | T\n",
       {{"T", "130"}}},
  };
  Harness h;
  RunCases(h, cases);
}

// The table's own operations that no command reports: the ancestor tests,
// names the file cannot hold, case across the code page.
TEST(ComponentTable, AncestorsAndNames) {
  TComponentTable t;
  t.Define("Tools", "", "TRUE");
  t.Define("Tools\\Samples", "", "TRUE");
  t.Define("Docs", "", "TRUE");
  t.SetVisibility("Tools", false);
  EXPECT_TRUE(t.IsHidden("Tools"));
  EXPECT_FALSE(t.IsHidden("Tools\\Samples"));
  EXPECT_TRUE(t.IsHiddenWithAncestors("tools\\samples"));
  // showing the child changes nothing while its parent stays hidden
  t.SetVisibility("Tools\\Samples", true);
  EXPECT_TRUE(t.IsHiddenWithAncestors("Tools\\Samples"));
  EXPECT_FALSE(t.IsShown("Tools\\Samples"));
  EXPECT_TRUE(t.IsShown("Docs"));
  t.SetVisibility("TOOLS", true);
  EXPECT_TRUE(t.IsShown("Tools\\Samples"));
  EXPECT_TRUE(t.HiddenList().empty());
  // hiding or locking an unknown name, or a name twice, adds nothing
  t.SetVisibility("Nobody", false);
  t.SetChoice("Tools", false);
  t.SetChoice("tools", false);
  EXPECT_EQ(t.LockedList(), std::vector<std::string>{"Tools"});
  EXPECT_TRUE(t.IsLockedWithAncestors("Tools\\Samples\\Deep"));
  EXPECT_FALSE(t.IsLocked("Tools\\Samples"));
  EXPECT_FALSE(t.IsLockedWithAncestors("Toolsmith"));
  t.SetChoice("Tools", true);
  EXPECT_FALSE(t.IsLockedWithAncestors("Tools\\Samples"));
  // the placeholder is never shown
  t.Define(TComponentTable::Placeholder, "", "TRUE");
  EXPECT_FALSE(t.IsShown(TComponentTable::Placeholder));

  // names compare without regard to case across code page 1252
  t.Define("\xC4rger", "", "TRUE");           // A with diaeresis
  EXPECT_EQ(t.IndexOf("\xE4RGER"), t.IndexOf("\xC4rger"));
  EXPECT_GE(t.IndexOf("\xE4rger"), 0);
  EXPECT_TRUE(SameComponentName("\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF"));
  EXPECT_FALSE(SameComponentName("\xD7", "\xF7")); // multiplication and division signs
  // a name a selection file cannot hold is not defined
  const size_t before = t.Count();
  t.Define("A\r\nB", "", "TRUE");
  t.Define("$", "", "TRUE");
  EXPECT_EQ(t.Count(), before);
  // clearing keeps the sizes
  t.SetSpace("Docs", "10");
  t.Clear();
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_FALSE(t.Exists("Docs"));
  t.Define("Docs", "", "TRUE");
  EXPECT_EQ(t.Size("Docs"), 10);
}

TEST(ComponentTable, FormattedSizes) {
  const TMessages messages;
  const struct {
    int64_t Bytes;
    const char *Text;
  } cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1,000 bytes"},
      {1048575, "1,048,575 bytes"},
      {1048576, "1,024 KB"},
      {2097152, "2,048 KB"},
      {1073741823, "1,048,575 KB"},
      {1073741824, "1,024 MB"},
      {INT64_MAX, "8,796,093,022,207 MB"},
      {-512, "-512 bytes"},
      {-2097152, "-2,097,152 bytes"},
      {INT64_MIN, "-9,223,372,036,854,775,808 bytes"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TComponentTable::FormatSize(c.Bytes, messages), c.Text) << c.Bytes;
  // the unit words are the message table's
  TMessages french;
  french.Load(std::string(size_t(Msg::Bytes), '\n') + "octets\nKo\nMo\n", "French");
  EXPECT_EQ(TComponentTable::FormatSize(2097152, french), "2,048 Ko");
  EXPECT_EQ(TComponentTable::FormatSize(-1, french), "-1 octets");
}

// A full write holds every section of the table and the run's trailer.
TEST(ComponentCommands, SaveFeatureSelectionsWritesTheTable) {
  Harness h;
  ASSERT_EQ(h.Run("@component Main | 5000 | DEFAULT | 1\n"
                  "Define Component: Main | TRUE | Main files\n"
                  "Define Component: Tools | FALSE | Tools\n"
                  "Define Component: Tools\\Samples | TRUE | Samples\n"
                  "Define Component: Old | TRUE |\n"
                  "Delete Component: Old\n"
                  "Delete Component: old\n"     // deleted once only
                  "Delete Component: Nobody\n"  // not a component
                  "Set Component Visibility: Nobody | FALSE\n"
                  "Set Component Visibility: Tools | FALSE\n"
                  "Set Component Choice: Main | FALSE\n"
                  "Set Component Space: Tools\\Samples | 1234\n"
                  "Set Variable: TARGETDIR | C:\\Demo\\\n"
                  "Set Variable: COLOR$QRIX$QRIX$TRUE | blue\n"
                  "Set Variable: NOTE$QRIX$QRIX$TRUE | first$NEWLINE$second\n"
                  "Set 64 Bit Mode: FALSE | FALSE | TRUE\n"
                  "Set Variable: FILE | C:\\sel.dat\n"
                  "Save Feature Selections: $FILE$\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.ReadFile("C:\\sel.dat"),
            Lines({"QRIX-PREDEF-COMPONENT", "Main", "Tools", "Tools\\Samples", "Old", "$",
                   "TRUE", "TRUE", "FALSE", "TRUE", "TRUE", "$",
                   "Old", "$",
                   "Tools", "$",
                   "Main", "$",
                   "QRIX-PREDEF-COMPONENT", "0", "Main", "5000", "Tools", "0", "Tools\\Samples", "1234", "Old", "0",
                   "$",
                   "C:\\Demo\\", "TRUE", "Setup", "",
                   "COLOR", "blue", "NOTE", "first$NEWLINE$second",
                   "QRIX64WOW", "x64", "OVERRIDECACHE", ""}));
}

TEST(ComponentCommands, SaveErrorsAreRunTimeErrors) {
  Harness h;
  h.Platform.Files.ForceDirectories("C:\\Taken\\");
  const TCommandCase cases[] = {
      {"a folder in the way", "Save Feature Selections: C:\\Taken\n", {}, "Cannot write the feature selections"},
      {"a folder that does not exist", "Save Feature Selections: C:\\No\\Such\\Folder\\sel.dat\n", {},
       "Cannot write the feature selections"},
  };
  RunCases(h, cases);
}

// A file saved by one run, merged into the next and saved again, comes out
// byte for byte the same; the stored "$NEWLINE$" comes back as stored.
TEST(ComponentCommands, MergeRoundTrip) {
  Harness h;
  const std::string define = "Define Component: Main | TRUE |\nDefine Component: Extras | TRUE |\n"
                             "Define Component: Extras\\Deep | TRUE |\n";
  ASSERT_EQ(h.Run(define + "Set Component State: Extras | FALSE\nDelete Component: Extras\\Deep\n"
                           "Set Component Visibility: Extras | FALSE\nSet Component Choice: Main | FALSE\n"
                           "Set Variable: TARGETDIR | C:\\Chosen\\\n"
                           "Set Variable: NOTE$QRIX$QRIX$TRUE | first$NEWLINE$second\n"
                           "Set 64 Bit Mode: FALSE | TRUE | FALSE\n"
                           "Save Feature Selections: C:\\one.dat\n"),
            RunOutcome::Completed)
      << h.LastError;
  const std::string first = h.ReadFile("C:\\one.dat");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(h.Run(define + "Load Feature Selections: C:\\one.dat\n"
                           "Get Component State: Extras | EXTRAS\nGet Component State: Extras\\Deep | DEEP\n"
                           "Save Feature Selections: C:\\two.dat\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.ReadFile("C:\\two.dat"), first);
  EXPECT_EQ(h.Get("EXTRAS"), "FALSE");
  EXPECT_EQ(h.Get("DEEP"), "FALSE"); // deleted by the loaded list
  EXPECT_EQ(h.Get("TARGETDIR"), "C:\\Chosen\\");
  EXPECT_EQ(h.Get("NOTE"), "first$NEWLINE$second");
  EXPECT_EQ(h.Persisted, std::vector<std::string>{"NOTE"});
  EXPECT_EQ(h.Mode64, "ia64");
}

TEST(ComponentCommands, MergeLoadCases) {
  Harness h;
  // Main and Extras selected, Extras deleted; a persisted COLOR.
  const std::string setup = "Define Component: Main | TRUE |\nDefine Component: Extras | TRUE |\n"
                            "Set Component Space: Main | 100\nDelete Component: Extras\n"
                            "Set Variable: COLOR | red\n";
  const std::string check = "Get Component State: Main | MAIN\nGet Component State: Extras | EXTRAS\n"
                            "Get Component State: Unknown | UNKNOWN\nGet Component Space: Main | SIZE\n";
  h.WriteFile("C:\\full.dat", Lines({"main", "Unknown", "$", "FALSE", "TRUE", "$", "$", "$", "$", "Main", "999",
                                     "$", "C:\\Loaded\\", "FALSE", "Menu", "C:\\OLDDAT~1\\", "COLOR", "green",
                                     "QRIX64WOW", "x64", "OVERRIDECACHE", ""}));
  h.WriteFile("C:\\short.dat", "Main\r\n$\r\n");
  h.WriteFile("C:\\empty.dat", "");
  const TCommandCase cases[] = {
      {"a missing file does nothing",
       setup + "Load Feature Selections: C:\\missing.dat\n" + check,
       {{"MAIN", "TRUE"}, {"EXTRAS", "FALSE"}, {"COLOR", "red"}, {"SIZE", "100"}}},
      {"states apply by name, lists are replaced, sizes and line 4 are dropped",
       setup + "Load Feature Selections: C:\\full.dat\n" + check,
       {{"MAIN", "FALSE"},
        {"EXTRAS", "TRUE"},
        {"UNKNOWN", "FALSE"},
        {"SIZE", "100"},
        {"TARGETDIR", "C:\\Loaded\\"},
        {"ALLUSERS", "FALSE"},
        {"STARTMENU", "Menu"},
        {"COLOR", "green"}}},
      {"a file cut short keeps the states it has no line for",
       setup + "Load Feature Selections: C:\\short.dat\n" + check,
       {{"MAIN", "TRUE"}, {"EXTRAS", "TRUE"}, {"COLOR", "red"}}},
      {"an empty file empties the lists only",
       setup + "Load Feature Selections: C:\\empty.dat\n" + check,
       {{"MAIN", "TRUE"}, {"EXTRAS", "TRUE"}, {"COLOR", "red"}}},
  };
  RunCases(h, cases);
  // the persisted list and the mode of the last case: nothing loaded
  EXPECT_TRUE(h.Persisted.empty());
  ASSERT_EQ(h.Run(setup + "Load Feature Selections: C:\\full.dat\n"), RunOutcome::Completed);
  EXPECT_EQ(h.Persisted, std::vector<std::string>{"COLOR"});
  EXPECT_EQ(h.Mode64, "x64");
}

// Descriptions and names of a translated setup: the name in column 1, the
// description in column 2; the build-time size follows the name.
TEST(ComponentCommands, DefineComponentTranslated) {
  Direct d;
  d.H.Script = ScriptFromSource("@component Main | 5000 | DEFAULT | 1\nDefine Component: Main | TRUE | Main files\n");
  d.Table().AddCompiledSizes(d.H.Script.Components);
  d.H.Vars.TranslationMap = {d.H.Script.Ids[0]};
  d.H.Vars.TranslationOriginal = {"Main", "Main files"};
  d.H.Vars.TranslationText = {"Haupt", "Hauptdateien"};
  d.H.Store.Put("LANGUAGE", "German");
  RunCommand(d.Run, *TCommandTable::Instance().Find("Define Component"), 0);
  ASSERT_EQ(d.Table().Count(), 1u);
  EXPECT_EQ(d.Table().Components()[0].Name, "Haupt");
  EXPECT_EQ(d.Table().Components()[0].Description, "Hauptdateien");
  EXPECT_EQ(d.Table().Size("Haupt"), 5000);
  // without a language the written texts count
  d.H.Store.Put("LANGUAGE", "");
  d.Table() = TComponentTable();
  RunCommand(d.Run, *TCommandTable::Instance().Find("Define Component"), 0);
  EXPECT_EQ(d.Table().Components()[0].Name, "Main");
  EXPECT_EQ(d.Table().Components()[0].Description, "Main files");
}

namespace {

// A product installed with the script's own revision: the run is a
// maintenance run with the installer cache below the common application
// data folder.
struct Maintenance {
  Harness H;
  std::string Cache;
  explicit Maintenance(const std::string &selection) {
    H.WriteRegistry(registry::Root::LocalMachine, TRegistryInstallerQuery::RegistrationKey(Product), "PackageCode",
                    Revision);
    Cache = H.CommonAppDataFolder() + Revision + "\\";
    if (!selection.empty())
      H.WriteFile(Cache + "setup.dat", selection);
  }
  RunOutcome Run(const std::string &body) {
    return H.Run(std::string("@title Demo\n@product-code ") + Product + "\n@revision-code " + Revision + "\n" +
                 body);
  }
};

const std::string Installed = Lines({"QRIX-PREDEF-COMPONENT", "A", "B", "C", "D", "$", "TRUE", "TRUE", "TRUE",
                                     "FALSE", "TRUE", "$", "D", "$", "$", "$", "QRIX-PREDEF-COMPONENT", "10", "A",
                                     "1000", "B", "500", "C", "200", "D", "50", "$", "C:\\Demo\\", "TRUE", "Demo",
                                     "C:\\DATA~1\\", "NOTE", "a$NEWLINE$b", "QRIX64WOW", "x64", "OVERRIDECACHE", ""});

} // namespace

TEST(ComponentCommands, MaintenanceStartsFromTheCachedSelection) {
  Maintenance m(Installed);
  ASSERT_EQ(m.Run("Get Component Space: | BEFORE\n"
                  "Set Component State: A | FALSE\nSet Component State: C | TRUE\n"
                  "Get Component Space: | AFTER\nGet Component State: B | B\nGet Component State: D | D\n"
                  "Save Feature Selections: C:\\again.dat\n"),
            RunOutcome::Completed)
      << m.H.LastError;
  EXPECT_EQ(m.H.Get("MAINTENANCE"), "TRUE");
  // the installed base is the placeholder, A and B (D is deleted): nothing
  // changed yet gives 0, deselecting A (1000) and adding C (200) gives -800
  EXPECT_EQ(m.H.Get("BEFORE"), "0");
  EXPECT_EQ(m.H.Get("AFTER"), "-800");
  EXPECT_EQ(m.H.Get("B"), "TRUE");
  EXPECT_EQ(m.H.Get("D"), "FALSE");
  // the trailer: the product folder, the persisted variable as stored, the mode
  EXPECT_EQ(m.H.Get("TARGETDIR"), "C:\\Demo\\");
  EXPECT_EQ(m.H.Get("NOTE"), "a$NEWLINE$b");
  EXPECT_EQ(m.H.Persisted, std::vector<std::string>{"NOTE"});
  EXPECT_EQ(m.H.Mode64, "x64");
  EXPECT_EQ(m.H.PreviousDataFolder, "C:\\DATA~1\\");
  // the loaded table written again: the states of this run, line 4 empty,
  // the sizes once each, the build's own size first (its placeholder size 0
  // counts, the cached 10 is not kept beside it)
  std::string expected = Installed;
  expected.replace(expected.find("COMPONENT\r\n10\r\n"), 15, "COMPONENT\r\n0\r\n");
  expected.replace(expected.find("TRUE\r\nTRUE\r\nTRUE\r\nFALSE"), 25, "TRUE\r\nFALSE\r\nTRUE\r\nTRUE\r\n");
  expected.replace(expected.find("C:\\DATA~1\\"), 10, "");
  EXPECT_EQ(m.H.ReadFile("C:\\again.dat"), expected);
}

TEST(ComponentCommands, MaintenanceWithoutACachedFile) {
  Maintenance m("");
  ASSERT_EQ(m.Run("Get Component State: QRIX-PREDEF-COMPONENT | P\nGet Component Space: | T\n"),
            RunOutcome::Completed);
  EXPECT_EQ(m.H.Get("MAINTENANCE"), "TRUE");
  EXPECT_EQ(m.H.Get("P"), "FALSE"); // nothing to start from: no placeholder either
  EXPECT_EQ(m.H.Get("T"), "0");
}

// The file the installer cache keeps: trailer line 4 is the short form of
// DATADIR; the update write at the end of a run keeps the component
// sections and the first four trailer lines and refreshes the rest.
TEST(ComponentTable, CacheWrites) {
  Direct d;
  d.H.Platform.Files.ForceDirectories("C:\\Program Files\\Demo Data\\");
  d.H.Vars.DefineVariable("DATADIR", "C:\\Program Files\\Demo Data\\", "test");
  d.H.Vars.DefineVariable("TARGETDIR", "C:\\Demo\\", "test");
  d.H.Vars.DefineVariable("ALLUSERS", "TRUE", "test");
  d.H.Vars.DefineVariable("STARTMENU", "Demo", "test");
  d.H.Vars.DefineVariable("OVERRIDECACHE", "", "test");
  d.H.Vars.DefineVariable("COLOR", "blue", "test");
  d.Run.Persist("COLOR");
  d.Table().Define("Main", "", "TRUE");
  const std::string path = "C:\\Cache\\setup.dat";
  d.H.Platform.Files.ForceDirectories("C:\\Cache\\");
  ASSERT_TRUE(d.Table().FullWrite(d.Run, path, ETrailerLine4::ShortDataDir));
  const std::string shortData = d.H.Platform.Files.ShortPathName("C:\\Program Files\\Demo Data\\");
  ASSERT_FALSE(shortData.empty());
  EXPECT_NE(shortData, "C:\\Program Files\\Demo Data\\");
  const std::string sections = Lines({"Main", "$", "TRUE", "$", "$", "$", "$", "Main", "0", "$"});
  EXPECT_EQ(d.H.ReadFile(path), sections + Lines({"C:\\Demo\\", "TRUE", "Demo"}) + shortData + "\r\n" +
                                    Lines({"COLOR", "blue", "QRIX64WOW", "Win32", "OVERRIDECACHE", ""}));

  // the run goes on: the table and TARGETDIR change, a variable joins the
  // persisted list, the mode and the cache override change
  d.Table().SetState("Main", false);
  d.H.Vars.SetVariable("TARGETDIR", "C:\\Elsewhere\\", "test");
  d.H.Vars.SetVariable("COLOR", "two\r\nlines", "test");
  d.H.Vars.DefineVariable("SIZE", "L", "test");
  d.Run.Persist("SIZE");
  d.Run.Set64BitMode(EPlatformMode::X64);
  d.H.Vars.SetVariable("OVERRIDECACHE", "D:\\Cache\\", "test");
  // an old file that carried more pairs: they go
  d.H.WriteFile(path, d.H.ReadFile(path) + Lines({"STALE", "value"}));
  ASSERT_TRUE(TComponentTable::UpdateWrite(d.Run, path));
  EXPECT_EQ(d.H.ReadFile(path), sections + Lines({"C:\\Demo\\", "TRUE", "Demo"}) + shortData + "\r\n" +
                                    Lines({"COLOR", "two$NEWLINE$lines", "SIZE", "L", "QRIX64WOW", "x64",
                                           "OVERRIDECACHE", "D:\\Cache\\"}));
  EXPECT_FALSE(d.H.Platform.Files.FileExists(path + ".dat"));

  // a file cut inside its sections keeps its structure; no file: nothing
  d.H.WriteFile(path, "Main\r\n$\r\nTRUE\r\n");
  ASSERT_TRUE(TComponentTable::UpdateWrite(d.Run, path));
  EXPECT_EQ(d.H.ReadFile(path),
            Lines({"Main", "$", "TRUE", "$", "$", "$", "$", "$", "C:\\Elsewhere\\", "TRUE", "Demo", "", "COLOR",
                   "two$NEWLINE$lines", "SIZE", "L", "QRIX64WOW", "x64", "OVERRIDECACHE", "D:\\Cache\\"}));
  const TSelectionFile reread = ParseSelectionFile(d.H.ReadFile(path));
  EXPECT_EQ(reread.Names, std::vector<std::string>{"Main"});
  EXPECT_EQ(reread.Head.size(), 4u);
  ASSERT_TRUE(TComponentTable::UpdateWrite(d.Run, "C:\\Cache\\none.dat"));
  EXPECT_FALSE(d.H.Platform.Files.FileExists("C:\\Cache\\none.dat"));
}

// A value with a line break of any kind stays on its line: a bare LF would
// otherwise shift every pair after it.
TEST(ComponentTable, LineBreaksInValuesKeepTheFileIntact) {
  Direct d;
  d.H.Vars.DefineVariable("A", "one\ntwo", "test");
  d.H.Vars.DefineVariable("B", "kept", "test");
  d.H.Vars.DefineVariable("TARGETDIR", "C:\\X\r\n", "test");
  d.Run.Persist("A");
  d.Run.Persist("B");
  d.H.Platform.Files.ForceDirectories("C:\\Sel\\");
  ASSERT_TRUE(d.Table().FullWrite(d.Run, "C:\\Sel\\a.dat", ETrailerLine4::Empty));
  const TSelectionFile f = ParseSelectionFile(d.H.ReadFile("C:\\Sel\\a.dat"));
  ASSERT_EQ(f.Head.size(), 4u);
  EXPECT_EQ(f.Head[0], "C:\\X$NEWLINE$");
  ASSERT_EQ(f.Pairs.size(), 4u);
  EXPECT_EQ(f.Pairs[0], (std::pair<std::string, std::string>{"A", "one$NEWLINE$two"}));
  EXPECT_EQ(f.Pairs[1], (std::pair<std::string, std::string>{"B", "kept"}));
  EXPECT_EQ(f.Pairs[2].first, "QRIX64WOW");
}

// A statement written without its last parameters stores them empty: the
// command never reads the next statement's parameter block in their place.
TEST(ComponentCommands, MissingParametersAreStoredEmpty) {
  const struct {
    const char *Line;
    long Count;
  } cases[] = {
      {"Define Component: A", 3},         {"Set Component State: A", 2},   {"Get Component State: A", 2},
      {"Set Component Space: A", 2},      {"Get Component Space: A", 2},   {"Set Component Choice: A", 2},
      {"Set Component Visibility: A", 2}, {"Delete Component", 1},         {"Save Feature Selections", 1},
      {"Load Feature Selections", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Line);
    const TScriptLists script = ScriptFromSource(std::string(c.Line) + "\nSet Variable: NEXT | 1\n");
    for (long k = 1; k <= c.Count; ++k)
      EXPECT_EQ(script.Parameter(0, k), k == 1 && std::string(c.Line).find(':') != std::string::npos ? "A" : "")
          << k;
    EXPECT_EQ(script.Parameter(1, 1), "NEXT");
  }
  // and a run of such statements goes through without effect on others
  Harness h;
  ASSERT_EQ(h.Run("Define Component: A\nGet Component State: A\nGet Component Space: A\nSet Component State: A\n"
                  "Get Component State: A | S\nSet Variable: NEXT | 1\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("S"), "FALSE"); // defined without a state: FALSE, then set FALSE
  EXPECT_EQ(h.Get("NEXT"), "1");
}
