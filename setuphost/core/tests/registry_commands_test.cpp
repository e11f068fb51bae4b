// "Read Registry" and "Check Registry": every value type, the markers, both
// registry views and the root codes.
#include "CommandCases.h"

using namespace setuphost;
using registry::Root;
using registry::Value;

namespace {

// The key every case of EveryValueType reads, under the local-machine root (code 2 in the
// scripts); each doubled backslash in the literal is one backslash in the key and in the script
// text.
constexpr const char *kKey = "SOFTWARE\\Velmora\\Test";

// Writes a value straight into the platform registry before the script runs, so the commands under
// test only read. The view is OR-ed into KEY_WRITE: 0 leaves the view to the platform, while
// KEY_WOW64_32KEY or KEY_WOW64_64KEY picks one of the two views.
void Put(Harness &h, Root root, const std::string &key, const std::string &name, const Value &value,
         uint32_t view = 0) {
  ASSERT_TRUE(h.Platform.Registry.WriteValue(root, key, name, value, registry::KEY_WRITE | view).Ok());
}

} // namespace

TEST(RegistryCommands, EveryValueType) {
  Harness h;
  Put(h, Root::LocalMachine, kKey, "Text", Value::String("hello world"));
  Put(h, Root::LocalMachine, kKey, "Empty", Value::String(""));
  Put(h, Root::LocalMachine, kKey, "Expand", Value::ExpandString("%SystemRoot%\\system32"));
  // The largest 32-bit value, so "4294967295" shows the number is written as unsigned decimal and
  // not wrapped to -1.
  Put(h, Root::LocalMachine, kKey, "Number", Value::Dword(4294967295u));
  // Each byte becomes two upper-case hex digits and a leading zero is kept: 0x0A, 0xFF gives
  // "0AFF".
  Put(h, Root::LocalMachine, kKey, "Bytes", Value::Binary({0x0A, 0xFF}));
  Put(h, Root::LocalMachine, kKey, "NoBytes", Value::Binary({}));
  Put(h, Root::LocalMachine, kKey, "Multi", Value::MultiString({"a", "b"}));
  Put(h, Root::LocalMachine, kKey, "NoStrings", Value::MultiString({}));
  // A QWORD is a type neither command formats: Check Registry stores UNKNOWN$TYPE and Read
  // Registry stores an empty string.
  Put(h, Root::LocalMachine, kKey, "Big", Value::Qword(1));
  Put(h, Root::LocalMachine, kKey, "None", Value::Raw(registry::REG_NONE, {1, 2}));
  // A REG_DWORD holding only 2 bytes, which is too short to read as a number, so it is expected to
  // give READ$ERROR.
  Put(h, Root::LocalMachine, kKey, "ShortNumber", Value::Raw(registry::REG_DWORD, {1, 2}));
  // The stored name holds one real backslash; the script names it as Sub\\Name, with two.
  Put(h, Root::LocalMachine, kKey, "Sub\\Name", Value::String("a value name with a backslash"));
  // checked is what Check Registry leaves in C<i> and read is what Read Registry leaves in R<i>.
  // The $-markers show up only through Check; Read gives empty in those cases.
  struct Case {
    const char *name;
    std::string value;
    std::string checked, read;
  } cases[] = {
      {"a string", "Text", "hello world", "hello world"},
      {"an empty string", "Empty", "", ""},
      {"an expandable string stays unexpanded", "Expand", "%SystemRoot%\\system32", "%SystemRoot%\\system32"},
      {"a number in decimal", "Number", "4294967295", "4294967295"},
      {"bytes as upper-case hex", "Bytes", "0AFF", "0AFF"},
      {"no bytes", "NoBytes", "", ""},
      {"a multi-string", "Multi", "a$NEWLINE$b", "a$NEWLINE$b"},
      {"an empty multi-string", "NoStrings", "", ""},
      {"a 64-bit number is of no known type", "Big", "UNKNOWN$TYPE", ""},
      {"no type", "None", "UNKNOWN$TYPE", ""},
      {"a number of the wrong size cannot be read", "ShortNumber", "READ$ERROR", ""},
      {"a missing value", "Missing", "NO$VALUE", ""},
      {"value names are paths", "Sub\\\\Name", "a value name with a backslash",
       "a value name with a backslash"},
  };
  std::string script;
  // Builds a single script with a Check and a Read line for each case, e.g. case 0 gives "Check
  // Registry: C0 | 2 | SOFTWARE\Velmora\Test | Text".
  for (size_t i = 0; i < std::size(cases); ++i)
    script += "Check Registry: C" + std::to_string(i) + " | 2 | " + kKey + " | " + cases[i].value + "\n" +
              "Read Registry: R" + std::to_string(i) + " | 2 | " + kKey + " | " + cases[i].value + "\n";
  // The whole script must complete; LastError is shown if it does not.
  ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Tags each failed expectation with the case it came from.
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(h.Get("C" + std::to_string(i)), cases[i].checked);
    EXPECT_EQ(h.Get("R" + std::to_string(i)), cases[i].read);
  }
}

// Root codes 0 to 4 pick classes root, current user, local machine, users and current config.
// Another number (7 here) falls back to the current user. A root that is not a number ends the run
// with an error message.
TEST(RegistryCommands, KeysAndRoots) {
  Harness h;
  // An empty value name stores the key's default value, which the script reads with an empty last
  // field.
  Put(h, Root::ClassesRoot, ".vlm", "", Value::String("Velmora.Setup"));
  Put(h, Root::CurrentUser, "Software\\Velmora", "Who", Value::String("user"));
  Put(h, Root::Users, ".DEFAULT\\Software\\Velmora", "Who", Value::String("default user"));
  Put(h, Root::CurrentConfig, "System\\Velmora", "Who", Value::String("config"));
  Put(h, Root::LocalMachine, "SOFTWARE\\Velmora", "Who", Value::String("machine"));
  const TCommandCase cases[] = {
      {"classes root, the default value", "Check Registry: R | 0 | .vlm |\n", {{"R", "Velmora.Setup"}}},
      {"current user", "Check Registry: R | 1 | Software\\Velmora | Who\n", {{"R", "user"}}},
      {"local machine", "Check Registry: R | 2 | SOFTWARE\\Velmora | Who\n", {{"R", "machine"}}},
      {"users", "Check Registry: R | 3 | .DEFAULT\\Software\\Velmora | Who\n", {{"R", "default user"}}},
      {"current config", "Check Registry: R | 4 | System\\Velmora | Who\n", {{"R", "config"}}},
      {"another number is the current user",
       "Check Registry: R | 7 | Software\\Velmora | Who\n",
       {{"R", "user"}}},
      {"a missing key", "Check Registry: R | 2 | SOFTWARE\\Nowhere | Who\n", {{"R", "NO$KEY"}}},
      {"a missing key reads empty",
       "Set Variable: R | x\nRead Registry: R | 2 | SOFTWARE\\Nowhere | Who\n",
       {{"R", ""}}},
      {"key names ignore case and a closing backslash",
       "Check Registry: R | 2 | software\\velmora\\ | WHO\n",
       {{"R", "machine"}}},
      {"key and name are expanded paths",
       "Set Variable: K | SOFTWARE\\\\Velmora\nSet Variable: N | Who\nCheck Registry: R | 2 | $K$ | $N$\n",
       {{"R", "machine"}}},
      {"a root code that is no number",
       "Check Registry: R | HKLM | SOFTWARE\\Velmora | Who\n",
       {},
       "'HKLM' is not a valid integer value"},
  };
  RunCases(h, cases);
}

// On 64-bit Windows the engine reads the 32-bit view in mode "Win32" and
// the 64-bit view after "Set 64 Bit Mode" x64 or ia64; 32-bit Windows has
// one view whatever the mode.
TEST(RegistryCommands, BothViews) {
  // Where TRUE stands decides the mode: the third field gives x64, the second ia64 and the first
  // Win32 again. The last two lines run after the return to Win32.
  const char *script = "Check Registry: W32 | 2 | SOFTWARE\\Velmora | Where\n"
                       "Set 64 Bit Mode: | | TRUE\n"
                       "Check Registry: X64 | 2 | SOFTWARE\\Velmora | Where\n"
                       "Set 64 Bit Mode: | TRUE |\n"
                       "Read Registry: IA64 | 2 | SOFTWARE\\Velmora | Where\n"
                       "Set 64 Bit Mode: TRUE | |\n"
                       "Read Registry: BACK | 2 | SOFTWARE\\Velmora | Where\n"
                       "Check Registry: ONLY64 | 2 | SOFTWARE\\Velmora64 | Where\n"
                       "Check Registry: USER | 1 | Software\\Velmora | Where\n";
  {
    Harness h("win7");
    // The same key gets different data in each view, so the value read shows which view the
    // command used.
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora", "Where", Value::String("32"), registry::KEY_WOW64_32KEY);
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora", "Where", Value::String("64"), registry::KEY_WOW64_64KEY);
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora64", "Where", Value::String("64 only"),
        registry::KEY_WOW64_64KEY);
    // Written without a view flag and expected to read "shared" in the 32-bit view.
    Put(h, Root::CurrentUser, "Software\\Velmora", "Where", Value::String("shared"));
    ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(h.Get("W32"), "32");
    EXPECT_EQ(h.Get("X64"), "64");
    EXPECT_EQ(h.Get("IA64"), "64");
    EXPECT_EQ(h.Get("BACK"), "32");
    EXPECT_EQ(h.Get("ONLY64"), "NO$KEY"); // read in the 32-bit view again
    EXPECT_EQ(h.Get("USER"), "shared");
    // The view flag is back to its "Win32" value after each command.
    EXPECT_EQ(h.Platform.Redirection.ViewFlag(), registry::KEY_WOW64_32KEY);
  }
  {
    // A 32-bit machine: the writes carry no view flag and land in its single view.
    Harness h("win7-x86");
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora", "Where", Value::String("only"));
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora64", "Where", Value::String("also"));
    Put(h, Root::CurrentUser, "Software\\Velmora", "Where", Value::String("shared"));
    ASSERT_EQ(h.Run(script), RunOutcome::Completed) << h.LastError;
    // Every mode reads the same single view.
    for (const char *name : {"W32", "X64", "IA64", "BACK"})
      EXPECT_EQ(h.Get(name), "only") << name;
    EXPECT_EQ(h.Get("ONLY64"), "also");
    // With one view there is no view flag, so it stays 0.
    EXPECT_EQ(h.Platform.Redirection.ViewFlag(), 0u);
  }
}
