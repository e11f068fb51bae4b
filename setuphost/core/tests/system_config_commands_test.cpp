// "Delete Registry", the share commands, "Set Access Control" and the
// scheduled-task commands on real machine roots: what lands in the
// machine's registry and files, and the run-time errors of bad input.
#include "CommandCases.h"

#include "Win32/Security.h"
#include "Win32/Services.h"
#include "Win32/Shares.h"
#include "Win32/Tasks.h"

#include <pugixml.hpp>

#include <cstdio>
#include <fstream>
#include <set>
#include <sys/wait.h>

using namespace setuphost;
using registry::Root;
using registry::Value;
namespace fs = std::filesystem;

namespace {

// Registry view flags that the helpers below OR into the access mask; passing 0 leaves the default
// view, so a test only names a view where 32-bit and 64-bit keys must be told apart.
constexpr uint32_t k64 = registry::KEY_WOW64_64KEY, k32 = registry::KEY_WOW64_32KEY;

// Writes a string value "x" through the harness platform and asserts success; because ASSERT in a
// helper returns only from the helper, the calling test records a fatal failure but goes on.
void Put(Harness &h, Root root, const std::string &key, const std::string &name, uint32_t view = 0) {
  ASSERT_TRUE(
      h.Platform.Registry.WriteValue(root, key, name, Value::String("x"), registry::KEY_WRITE | view).Ok());
}
// Reads back through the machine root's registry, not the platform object that Put writes through,
// so a check sees what actually landed on the machine; the key counts as present when opening it
// yields a value.
bool HasKey(Harness &h, Root root, const std::string &key, uint32_t view = 0) {
  return h.Root->registry().OpenKey(root, key, registry::KEY_READ | view).has_value();
}
// Same check as HasKey for one named value; a missing key and a missing value both give false.
bool HasValue(Harness &h, Root root, const std::string &key, const std::string &name, uint32_t view = 0) {
  return h.Root->registry().ReadValue(root, key, name, registry::KEY_READ | view).has_value();
}

// Every file below a folder, as paths relative to it.
std::set<std::string> FilesBelow(const fs::path &dir) {
  std::set<std::string> out;
  // The error_code overloads keep a missing folder from throwing: the loop stops at the first
  // error and returns what it has, an empty set for a folder that does not exist.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

// Output and exit status of a shell command.
std::pair<int, std::string> Shell(const std::string &command) {
  // Only the command's standard output is read; callers append 2>&1 when they want its error text
  // too.
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return {-1, out};
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  const int status = pclose(p);
  // Trailing newlines are dropped so a one-line answer such as "Task" compares equal to a plain
  // string.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  // Gives -1 when the command did not exit normally, and also when popen itself failed above.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

} // namespace

// ---- Delete Registry -------------------------------------------------------

TEST(SystemConfigCommands, DeleteRegistry) {
  Harness h;
  Put(h, Root::LocalMachine, "SOFTWARE\\Velmora\\App", "Keep");
  Put(h, Root::LocalMachine, "SOFTWARE\\Velmora\\App", "Drop");
  Put(h, Root::LocalMachine, "SOFTWARE\\Velmora\\Tree\\Sub\\Leaf", "v");
  Put(h, Root::CurrentUser, "Software\\Velmora", "Drop");
  // Root 2 addresses the local machine and 7 the current user; the last field TRUE deletes a whole
  // tree. A case whose last entry is text must fail with an error containing it, and the others
  // must complete.
  const TCommandCase cases[] = {
      {"a value", "Delete Registry: 2 | SOFTWARE\\Velmora\\App | Drop | FALSE\n"},
      {"a value of a missing key", "Delete Registry: 2 | SOFTWARE\\Nowhere | Drop | FALSE\n"},
      {"a missing value", "Delete Registry: 2 | SOFTWARE\\Velmora\\App | Missing |\n"},
      {"a tree with its sub-keys", "Delete Registry: 2 | SOFTWARE\\Velmora\\Tree | | TRUE\n"},
      {"a missing tree", "Delete Registry: 2 | SOFTWARE\\Velmora\\Nothing | | TRUE\n"},
      {"root 7 is the current user", "Delete Registry: 7 | Software\\Velmora | Drop | FALSE\n"},
      {"a root that is no number",
       "Delete Registry: HKLM | SOFTWARE\\Velmora\\App | Keep | FALSE\n",
       {},
       "'HKLM' is not a valid integer value"},
  };
  // All cases run on this one harness, so the checks below see their combined effect.
  RunCases(h, cases);
  // "Keep" survives because the HKLM case fails on its root before anything is deleted.
  EXPECT_TRUE(HasValue(h, Root::LocalMachine, "SOFTWARE\\Velmora\\App", "Keep"));
  EXPECT_FALSE(HasValue(h, Root::LocalMachine, "SOFTWARE\\Velmora\\App", "Drop"));
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, "SOFTWARE\\Velmora\\Tree"));
  // Deleting Tree removes only that key and its sub-keys; the parent stays.
  EXPECT_TRUE(HasKey(h, Root::LocalMachine, "SOFTWARE\\Velmora"));
  EXPECT_FALSE(HasValue(h, Root::CurrentUser, "Software\\Velmora", "Drop"));
}

// On 64-bit Windows a key is deleted in the view of the 64-bit mode; in
// mode x64 it goes through the 64-bit view, where a key with sub-keys stays.
TEST(SystemConfigCommands, DeleteRegistryViews) {
  // The four flags give the expected presence afterwards: the Velmora tree in the 32-bit view, the
  // same tree in the 64-bit view, its Leaf key in the 64-bit view, and Single in the 64-bit view.
  struct Case {
    const char *name;
    std::string script;
    bool tree32, tree64, leaf64, single64;
  } const cases[] = {
      {"mode Win32 deletes the 32-bit tree with its sub-keys",
       "Delete Registry: 2 | SOFTWARE\\Velmora | | TRUE\n", false, true, true, true},
      {"mode x64 leaves a key with sub-keys",
       "Set 64 Bit Mode: | | TRUE\nDelete Registry: 2 | SOFTWARE\\Velmora | | TRUE\n", true, true, true,
       true},
      {"mode x64 deletes a key without sub-keys in the 64-bit view",
       "Set 64 Bit Mode: | | TRUE\nDelete Registry: 2 | SOFTWARE\\Velmora\\Sub\\Leaf | | TRUE\n"
       "Delete Registry: 2 | SOFTWARE\\Single | | TRUE\n",
       true, true, false, false},
      {"mode x64: a key named without a parent is not deleted",
       "Set 64 Bit Mode: | | TRUE\nDelete Registry: 2 | SOFTWARE | | TRUE\n", true, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so one case's deletions never leak into the next.
    Harness h("win7");
    // After these writes Velmora exists in both views; in the 64-bit view it has the sub-key
    // Sub\Leaf, which is why mode x64 keeps it while Leaf and Single, which have no sub-keys, can
    // go.
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora\\Sub", "v", k32);
    Put(h, Root::LocalMachine, "SOFTWARE\\Velmora\\Sub\\Leaf", "v", k64);
    Put(h, Root::LocalMachine, "SOFTWARE\\Single", "v", k64);
    // ASSERT inside the loop ends the whole test on the first script that does not complete.
    ASSERT_EQ(h.Run(c.script), RunOutcome::Completed) << h.LastError;
    EXPECT_EQ(HasKey(h, Root::LocalMachine, "SOFTWARE\\Velmora", k32), c.tree32);
    EXPECT_EQ(HasKey(h, Root::LocalMachine, "SOFTWARE\\Velmora", k64), c.tree64);
    EXPECT_EQ(HasKey(h, Root::LocalMachine, "SOFTWARE\\Velmora\\Sub\\Leaf", k64), c.leaf64);
    EXPECT_EQ(HasKey(h, Root::LocalMachine, "SOFTWARE\\Single", k64), c.single64);
  }
}

// ---- shares ----------------------------------------------------------------

TEST(SystemConfigCommands, Shares) {
  Harness h;
  // The shared folder must exist before any share points at it; the "does not exist" case uses a
  // folder that never does.
  h.Platform.Files.ForceDirectories("C:\\Velmora Data");
  // Used to build "\\name" server text that must count as this computer, unlike ELSEWHERE.
  const std::string computer = h.Root->ComputerName();
  // Share names compare without regard to case: "veldata" collides with "VelData". "Second" is
  // created and then deleted twice; the second delete must fail.
  const TCommandCase cases[] = {
      {"a share of a folder on this computer",
       "Set Variable: WHAT | Velmora files\nCreate Share: C:\\Velmora Data\\| | VelData | $WHAT$\n"},
      {"a share name that exists, in another case",
       "Create Share: C:\\Velmora Data\\| | veldata | again\n",
       {},
       "already in use"},
      {"this computer named with backslashes",
       "Create Share: C:\\Velmora Data\\|\\\\" + computer + " | Second | \n"},
      {"a folder that does not exist", "Create Share: C:\\Missing\\| | Third | \n", {}, "does not exist"},
      {"a share name with a separator", "Create Share: C:\\Velmora Data\\| | a\\b | \n", {}, "share name"},
      {"another server",
       "Create Share: C:\\Velmora Data\\|\\\\ELSEWHERE | Fourth | \n",
       {},
       "network path was not found"},
      {"delete a share", "Delete Share: Second\\|\n"},
      {"delete it again", "Delete Share: Second\\|\n", {}, "does not exist"},
      {"delete on another server", "Delete Share: VelData\\|ELSEWHERE\n", {}, "network path was not found"},
  };
  RunCases(h, cases);
  // Looked up in upper case but returned with the case it was created with.
  auto share = win32::NetShareGetInfo(*h.Root, "VELDATA");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->name, "VelData");
  EXPECT_EQ(share->path, "C:\\Velmora Data");
  EXPECT_EQ(share->remark, "Velmora files");
  // The share's parameters sit in the 64-bit view as a multi-string of NAME=VALUE lines; the
  // expected list below is exact, order included.
  auto raw = h.Root->registry().ReadValue(Root::LocalMachine, win32::kSharesKey, "VelData",
                                          registry::KEY_READ | k64);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->AsMultiString(),
            (std::vector<std::string>{"CSCFlags=0", "MaxUses=4294967295", "Path=C:\\Velmora Data",
                                      "Permissions=0", "Remark=Velmora files", "Type=0"}));
  // No access list of its own: no security value.
  EXPECT_FALSE(
      HasValue(h, Root::LocalMachine, std::string(win32::kSharesKey) + "\\Security", "VelData", k64));
  // "Second" was deleted, while Third and Fourth never got created because their commands failed.
  EXPECT_FALSE(win32::NetShareGetInfo(*h.Root, "Second"));
  EXPECT_FALSE(win32::NetShareGetInfo(*h.Root, "Third"));
  EXPECT_FALSE(win32::NetShareGetInfo(*h.Root, "Fourth"));
}

// ---- Set Access Control ----------------------------------------------------

namespace {

// A "Set Access Control" statement: the object, the account name and the
// flags of parameters 2-5 and 7-16 as a string of 14 letters (T or F).
std::string Sac(const std::string &object, const std::string &account, const std::string &flags) {
  // flags.at throws std::out_of_range when fewer than 14 letters are given, so a short flag string
  // fails loudly instead of reading past it.
  auto f = [&](size_t i) { return std::string(flags.at(i) == 'T' ? "TRUE" : "FALSE"); };
  std::string line = "Set Access Control: " + object;
  // The first four letters come before the account, which is parameter 6. For example Sac("C:\\X",
  // "", "TFFFTFTFFTFFFF") builds "Set Access Control: C:\\X | TRUE | FALSE | FALSE | FALSE |  |
  // TRUE | FALSE | TRUE | …", with ten more values after the empty account.
  for (size_t i = 0; i < 4; ++i)
    line += " | " + f(i);
  line += " | " + account;
  for (size_t i = 4; i < 14; ++i)
    line += " | " + f(i);
  return line + "\n";
}

} // namespace

TEST(SystemConfigCommands, AccessListsOfEveryKindOfObject) {
  Harness h;
  h.Platform.Files.ForceDirectories("C:\\Velmora\\Data");
  h.WriteFile("C:\\Velmora\\app.ini", "x");
  // The share is added directly through the win32 layer, so this test depends only on Set Access
  // Control, not on Create Share.
  win32::ShareInfo share{"VelShare", "C:\\Velmora\\Data", "", 0, win32::kShareUnlimitedUsers};
  win32::NetShareAdd(*h.Root, "", share);
  // The key lives in the 32-bit view; the service and printer entries are written in the 64-bit
  // view.
  Put(h, Root::LocalMachine, "SOFTWARE\\Velmora", "v", k32);
  Put(h, Root::LocalMachine, std::string(win32::kServicesKey) + "\\VelAgent", "ImagePath", k64);
  Put(h, Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Office", "Name", k64);
  // The current user's SID in text form, spliced into the expected SDDL of the second case.
  const std::string user = win32::CurrentUserSid(*h.Root).ToString();
  //                       everyone, user, auth, named | kind1, kind2, add, reset1, reset2 | file share key
  //                       svc prn
  struct Case {
    const char *name;
    std::string script;
    // Kind and object name are only used to read the descriptor back; a registry key is read under
    // the name "MACHINE\\…" even though the script called it HKEY_LOCAL_MACHINE.
    win32::SecurityObject kind;
    std::string object, sddl;
  } const cases[] = {
      {"Everyone full control of a folder, inherited", Sac("C:\\Velmora\\Data", "", "TFFFTFTFFTFFFF"),
       win32::SecurityObject::File, "C:\\Velmora\\Data",
       "O:BAG:SYD:(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1f01ff;;;WD)"},
      {"the user and Authenticated Users read a file", Sac("C:\\Velmora\\app.ini", "", "FTTFFTTFFTFFFF"),
       win32::SecurityObject::File, "C:\\Velmora\\app.ini",
       "O:BAG:SYD:(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1200a9;;;BU)(A;;0x1200a9;;;" + user +
           ")(A;;0x1200a9;;;AU)"},
      {"a named account, both kinds, on a share", Sac("VelShare", "Guests", "FFFTTTTFFFTFFF"),
       win32::SecurityObject::Share, "VelShare", "O:BAG:SYD:(A;;0x1200a9;;;WD)(A;;0x1f01ff;;;BG)"},
      {"the first reset on a key", Sac("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora", "", "TFFFTFFTFFFTFF"),
       win32::SecurityObject::RegistryKey, "MACHINE\\SOFTWARE\\Velmora",
       "O:BAG:SYD:(A;OICI;0xf003f;;;SY)(A;OICI;0xf003f;;;BA)(A;OICI;0x20019;;;BU)"},
      {"the second reset on a service", Sac("VelAgent", "", "FFFFFFFFTFFFTF"), win32::SecurityObject::Service,
       "VelAgent", "O:BAG:SYD:(A;;0xf01ff;;;WD)"},
      {"a printer: its own rights", Sac("Office", "Users", "FFFTFTTFFFFFFT"), win32::SecurityObject::Printer,
       "Office", "O:BAG:SYD:(A;;0x20008;;;WD)(A;;0xf000c;;;BA)(A;;0x20008;;;BU)"},
      {"several kinds: the last one is used", Sac("Office", "", "TFFFTFTFFFFTFT"),
       win32::SecurityObject::Printer, "Office",
       "O:BAG:SYD:(A;;0xf000c;;;WD)(A;;0xf000c;;;BA)(A;;0x20008;;;BU)"},
  };
  // Every case runs on the same harness.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(h.Run(c.script), RunOutcome::Completed) << h.LastError;
    // The 32-bit flag matches the view the key was written in.
    EXPECT_EQ(win32::GetNamedSecurityInfo(*h.Root, c.kind, c.object, k32).ToSddl(), c.sddl);
  }
  // The share's descriptor is where the server keeps it, in binary form.
  auto raw = h.Root->registry().ReadValue(Root::LocalMachine, std::string(win32::kSharesKey) + "\\Security",
                                          "VelShare", registry::KEY_READ | k64);
  // Asserted first so the dereference of the parsed descriptor below is reached only when parsing
  // succeeded.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, registry::REG_BINARY);
  ASSERT_TRUE(win32::SecurityDescriptor::FromBinary(raw->data));
  EXPECT_EQ(win32::SecurityDescriptor::FromBinary(raw->data)->ToSddl(),
            "O:BAG:SYD:(A;;0x1200a9;;;WD)(A;;0x1f01ff;;;BG)");
  // The service's too.
  EXPECT_TRUE(
      HasValue(h, Root::LocalMachine, std::string(win32::kServicesKey) + "\\VelAgent", "Security", k64));
}

TEST(SystemConfigCommands, AccessListErrors) {
  Harness h;
  h.Platform.Files.ForceDirectories("C:\\Velmora");
  // In the last case the expected text is empty, which find always locates, so that case only
  // checks that the run ends in a run-time error.
  const TCommandCase cases[] = {
      {"no kind of object", Sac("C:\\Velmora", "", "TFFFTFTFFFFFFF"), {}, "no kind of object"},
      {"a file that does not exist",
       Sac("C:\\Velmora\\missing.txt", "", "TFFFTFTFFTFFFF"),
       {},
       "cannot find the file"},
      {"an account nobody has", Sac("C:\\Velmora", "Nobody Here", "FFFTTFTFFTFFFF"), {}, "No mapping"},
      {"a share that does not exist", Sac("NoShare", "", "TFFFTFTFFFTFFF"), {}, "does not exist"},
      {"a key that does not exist",
       Sac("HKLM\\SOFTWARE\\Nowhere", "", "TFFFTFTFFFFTFF"),
       {},
       "cannot find the key"},
      {"a service that does not exist", Sac("NoService", "", "TFFFTFTFFFFFTF"), {}, "service does not exist"},
      {"a printer that does not exist",
       Sac("NoPrinter", "", "TFFFTFTFFFFFFT"),
       {},
       "printer name is invalid"},
      {"a path out of the machine", Sac("C:\\..\\..\\etc", "", "TFFFTFTFFTFFFF"), {}, ""},
  };
  // A hand-written loop rather than RunCases, because every case here must end in a run-time
  // error.
  for (const TCommandCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(h.Run(c.Source), RunOutcome::RuntimeError);
    EXPECT_NE(h.LastError.find(c.Error), std::string::npos) << h.LastError;
  }
  // Nothing was written for any of them.
  EXPECT_FALSE(fs::exists(h.Root->location() / "security"));
}

// ---- scheduled tasks -------------------------------------------------------

namespace {

fs::path TaskFile(Harness &h, const std::string &name) {
  // The path where the task document for this name is expected on the machine root.
  return win32::TaskFile(*h.Root, name);
}

// The task document, parsed (pugixml reads its UTF-16).
pugi::xml_node TaskRoot(pugi::xml_document &doc, const fs::path &file) {
  // A failed load records a non-fatal failure and yields an empty node, which callers then ASSERT
  // on.
  EXPECT_TRUE(doc.load_file(file.c_str())) << file;
  return doc.child("Task");
}

std::string Select(pugi::xml_node root, const char *path) {
  // Text of the first node matching the XPath; a missing node gives an empty string, not an error.
  return root.select_node(path).node().text().as_string();
}

std::string Schedule(const std::string &params) {
  return "Schedule Task: " + params + "\n";
}

} // namespace

TEST(SystemConfigCommands, ScheduleAndDeleteTask) {
  Harness h("win7");
  const std::string cache = win32::kTaskCacheKey;
  // The second field is empty, so the task goes on this computer. "3:45 PM" must become 15:45, and
  // the "TRUE\|FALSE" field is expected to give RestartOnIdle true and RunOnlyIfIdle false.
  ASSERT_EQ(
      h.Run(Schedule("Velmora Update | | FALSE | FALSE | TRUE | every Friday and Monday | 3:45 PM | TRUE | "
                     "TRUE\\|FALSE | C:\\Program Files\\Velmora\\update.exe | C:\\Program Files\\Velmora | "
                     "/quiet /log | VELMORA\\svc | ")),
      RunOutcome::Completed)
      << h.LastError;
  const fs::path file = TaskFile(h, "Velmora Update");
  ASSERT_TRUE(fs::is_regular_file(file));
  // The native System32 folder of the machine.
  EXPECT_EQ(file.parent_path(), h.Root->location() / "drives" / "C" / "Windows" / "System32" / "Tasks");
  {
    std::ifstream in(file, std::ios::binary);
    char bom[2] = {};
    in.read(bom, 2);
    // The comparison uses the two bytes FF FE, the UTF-16 little-endian byte-order mark.
    EXPECT_EQ(std::string(bom, 2), "\xFF\xFE") << "UTF-16LE with its byte-order mark";
  }
  // An XML reader nobody here wrote accepts it and sees the task schema.
  EXPECT_EQ(Shell("xmllint --noout '" + file.string() + "' 2>&1").first, 0);
  EXPECT_EQ(Shell("xmllint --xpath 'name(/*)' '" + file.string() + "'").second, "Task");
  EXPECT_EQ(Shell("xmllint --xpath 'namespace-uri(/*)' '" + file.string() + "'").second,
            win32::kTaskNamespace);
  EXPECT_EQ(Shell("xmllint --xpath 'string(/*/@version)' '" + file.string() + "'").second, "1.2");

  pugi::xml_document doc;
  pugi::xml_node task = TaskRoot(doc, file);
  ASSERT_TRUE(task);
  EXPECT_EQ(Select(task, "RegistrationInfo/URI"), "\\Velmora Update");
  EXPECT_EQ(Select(task, "Actions/Exec/Command"), "C:\\Program Files\\Velmora\\update.exe");
  EXPECT_EQ(Select(task, "Actions/Exec/Arguments"), "/quiet /log");
  EXPECT_EQ(Select(task, "Actions/Exec/WorkingDirectory"), "C:\\Program Files\\Velmora");
  // Monday comes first in the order the days are looked for.
  ASSERT_TRUE(task.select_node("Triggers/CalendarTrigger/ScheduleByWeek/DaysOfWeek/Monday"));
  EXPECT_FALSE(task.select_node("Triggers/CalendarTrigger/ScheduleByWeek/DaysOfWeek/Friday"));
  EXPECT_EQ(Select(task, "Triggers/CalendarTrigger/ScheduleByWeek/WeeksInterval"), "1");
  // substr(10) drops the ten-character date, so "YYYY-MM-DDT15:45:00" leaves "T15:45:00", whatever
  // date the run picked.
  EXPECT_EQ(Select(task, "Triggers/CalendarTrigger/StartBoundary").substr(10), "T15:45:00");
  EXPECT_EQ(Select(task, "Principals/Principal/LogonType"), "InteractiveToken");
  EXPECT_EQ(Select(task, "Settings/RunOnlyIfIdle"), "false");
  EXPECT_EQ(Select(task, "Settings/IdleSettings/RestartOnIdle"), "true");

  auto guid = win32::TaskGuid(*h.Root, "Velmora Update");
  ASSERT_TRUE(guid);
  // 38 characters: a 36-character GUID in text form plus its two braces.
  EXPECT_EQ(guid->size(), 38u);
  EXPECT_EQ(h.Root->registry()
                .ReadValue(Root::LocalMachine, cache + "\\Tasks\\" + *guid, "Path", registry::KEY_READ | k64)
                ->AsString(),
            "\\Velmora Update");
  // A task with the calendar trigger is listed under Plain.
  EXPECT_TRUE(HasKey(h, Root::LocalMachine, cache + "\\Plain\\" + *guid, k64));

  // Replacing keeps the task's GUID and moves it to the list of its trigger.
  ASSERT_EQ(h.Run(Schedule("Velmora Update | | TRUE | | | | | | | C:\\v.exe | | | | ")),
            RunOutcome::Completed)
      << h.LastError;
  // Compares the two optionals, so a lost registration would also fail here.
  EXPECT_EQ(win32::TaskGuid(*h.Root, "Velmora Update"), guid);
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, cache + "\\Plain\\" + *guid, k64));
  EXPECT_TRUE(HasKey(h, Root::LocalMachine, cache + "\\Boot\\" + *guid, k64));

  const std::string computer = h.Root->ComputerName();
  // The first delete names this computer without leading backslashes and must succeed; the second
  // must fail, since the task is gone.
  const TCommandCase cases[] = {
      {"delete it, naming this computer without backslashes",
       "Delete Scheduled Task: Velmora Update | " + computer + "\n"},
      {"delete it twice", "Delete Scheduled Task: Velmora Update |\n", {}, "cannot find"},
  };
  RunCases(h, cases);
  // Deletion removes the file and every cache entry: the Tree key by name, and the Tasks and Boot
  // keys by GUID.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, cache + "\\Tree\\Velmora Update", k64));
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, cache + "\\Tasks\\" + *guid, k64));
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, cache + "\\Boot\\" + *guid, k64));
}

TEST(SystemConfigCommands, TaskTriggersAndFlags) {
  // One harness for all cases; the distinct names T1–T6 keep their files apart.
  Harness h;
  struct Case {
    const char *name;
    std::string params;
    std::string trigger; // element below Triggers
    std::string idleOnly, logon, start;
  } const cases[] = {
      {"all three: a single trigger at system start",
       "T1 | | TRUE | TRUE | TRUE | monday | 8:00 AM | | | a.exe", "BootTrigger", "true", "ServiceAccount",
       ""},
      {"log-on", "T2 | | | TRUE | | | | | \\|FALSE | a.exe", "LogonTrigger", "false", "ServiceAccount", ""},
      {"weekly without a day is daily", "T3 | | | | TRUE | someday | 23:05 | | | a.exe", "CalendarTrigger",
       "true", "ServiceAccount", "T23:05:00"},
      {"a time that cannot be read is midnight", "T4 | | | | TRUE | Sunday | half past nine | | | a.exe",
       "CalendarTrigger", "true", "ServiceAccount", "T00:00:00"},
      {"12 PM is noon, an account with a password",
       "T5 | | | | TRUE | SUNDAY | 12:30 PM | | \\|true | a.exe | | | "
       "VELMORA\\svc | secret",
       "CalendarTrigger", "true", "Password", "T12:30:00"},
      {"exactly TRUE: true is not", "T6 | | true | | | | | | | a.exe", "CalendarTrigger", "true",
       "ServiceAccount", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(h.Run(Schedule(c.params)), RunOutcome::Completed) << h.LastError;
    // Takes the first two characters, which works only because every task name here is exactly two
    // long.
    const std::string name = c.params.substr(0, 2);
    pugi::xml_document doc;
    pugi::xml_node task = TaskRoot(doc, TaskFile(h, name));
    ASSERT_TRUE(task);
    const pugi::xml_node triggers = task.child("Triggers");
    // Exactly one trigger element, even when several trigger flags are TRUE, as in T1.
    EXPECT_EQ(std::distance(triggers.begin(), triggers.end()), 1);
    EXPECT_TRUE(triggers.child(c.trigger.c_str())) << c.trigger;
    EXPECT_EQ(Select(task, "Settings/RunOnlyIfIdle"), c.idleOnly);
    EXPECT_EQ(Select(task, "Principals/Principal/LogonType"), c.logon);
    // Only calendar cases give an expected start; boot and log-on triggers are not checked for
    // one.
    if (!c.start.empty()) {
      EXPECT_EQ(Select(task, "Triggers/CalendarTrigger/StartBoundary").substr(10), c.start);
    }
    EXPECT_EQ(Shell("xmllint --noout '" + TaskFile(h, name).string() + "' 2>&1").first, 0);
  }
  // The password is never written down.
  for (const auto &entry : fs::recursive_directory_iterator(h.Root->location())) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.find("secret"), std::string::npos) << entry.path();
  }
}

TEST(SystemConfigCommands, TaskErrors) {
  Harness h;
  // Where the climbing name in the second case would resolve to, outside the machine root.
  const fs::path outside = h.Dir / "evil";
  // Snapshot of the machine's drives, which must be unchanged after every failing case.
  const std::set<std::string> before = FilesBelow(h.Root->location() / "drives");
  const TCommandCase cases[] = {
      {"another computer", "Schedule Task: T | ELSEWHERE | | | | | | | | a.exe\n", {}, "network path"},
      {"a name that climbs out of the task folder",
       "Schedule Task: ..\\..\\..\\..\\..\\evil | | | | | | | | | a.exe\n",
       {},
       "not valid"},
      {"an empty name", "Schedule Task:  | | | | | | | | | a.exe\n", {}, "not valid"},
      {"deleting a task that never was", "Delete Scheduled Task: Never |\n", {}, "cannot find"},
  };
  RunCases(h, cases);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(FilesBelow(h.Root->location() / "drives"), before);
  // No failing case created even the Tree key of the task cache.
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, std::string(win32::kTaskCacheKey) + "\\Tree", k64));
}

// A system without a task scheduler: both commands do nothing.
TEST(SystemConfigCommands, NoTaskScheduler) {
  // A "win95" harness, which this test expects to lack a task scheduler.
  Harness h("win95");
  const std::set<std::string> before = FilesBelow(h.Root->location() / "drives");
  const TCommandCase cases[] = {
      {"schedule", "Schedule Task: T | | | | | | | | | a.exe\n"},
      {"delete", "Delete Scheduled Task: T |\n"},
  };
  // Both commands must complete without error here, since their cases name no error text.
  RunCases(h, cases);
  EXPECT_EQ(FilesBelow(h.Root->location() / "drives"), before);
  // Checked in the default view, with no view flag.
  EXPECT_FALSE(HasKey(h, Root::LocalMachine, std::string(win32::kTaskCacheKey) + "\\Tree"));
}
