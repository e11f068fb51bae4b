// The IIS commands on real machine roots: the same script on an IIS 6
// profile (2003, MetaBase.xml) and on an IIS 7.5 profile (2008r2, 64-bit,
// applicationHost.config) reads back the same answers; site control,
// deletion, listing and indexes; bad input; a machine without a web server.
#include "CommandCases.h"

#include "Win32/Redirection.h"

#include <sys/wait.h>

#include <fstream>
#include <sstream>

using namespace setuphost;

namespace {

// One machine root to run against: Name picks the Harness profile, and Iis7 picks which
// configuration file is checked and which expectations differ between the two back ends.
struct Profile {
  const char *Name;
  bool Iis7;
};
// Every IIS test but the one without a web server loops over both entries. An expectation
// therefore holds for both profiles unless it is chosen by Iis7.
constexpr Profile kProfiles[] = {{"2003", false}, {"2008r2", true}};

// The host file of the machine's web server configuration, in the native
// system folder.
std::filesystem::path ConfigFile(Harness &h, bool iis7) {
  // The path must be mapped with WOW64 redirection off, so it lands in the native system folder
  // and not in the folder a 32-bit process is shown. The old value keeps the state that the revert
  // needs.
  void *old = nullptr;
  const bool off = win32::Wow64DisableWow64FsRedirection(&old);
  // The file name is appended without a separator, so SystemFolder() has to end with one.
  const std::string windowsPath =
      h.Platform.Facts.SystemFolder() +
      (iis7 ? "inetsrv\\config\\applicationHost.config" : "inetsrv\\MetaBase.xml");
  auto host = h.Platform.Files.ToHost(windowsPath);
  // Revert only when the disable call succeeded; otherwise old holds no state worth restoring.
  if (off)
    win32::Wow64RevertWow64FsRedirection(old);
  // A path that cannot be mapped gives an empty path, which no later existence or content check
  // can match.
  return host.ValueOr(std::string());
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so every
// find on it fails.
std::string ReadAll(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool XmlLintAccepts(const std::filesystem::path &file) {
  // --noout makes xmllint only parse the file. Its error output is discarded, because only the
  // exit status is used.
  const std::string command = "xmllint --noout '" + file.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // std::system returns -1 when no shell could be started. A child killed by a signal fails
  // WIFEXITED; only a normal exit with status 0 counts as accepted.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A site with its root and one application; site number 7.
const char *const kShop =
    "Create IIS Site: Velmora Shop | 7 | | shop.example | 8080 | 8443 | 300 | FALSE | TRUE | FALSE | FALSE | "
    "FALSE | TRUE | 250 | 1\n"
    "Get IIS Site Index: Velmora Shop | IDX\n"
    "Create Virtual Folder: | C:\\Velmora\\www | FALSE | TRUE | FALSE | FALSE | TRUE | FALSE | 2\\| | 1\\|0 "
    "| "
    "TRUE | default.asp | | TRUE | FALSE | FALSE | | $IDX$\n"
    "Create Virtual Folder: api\\v1 | C:\\Velmora\\api | FALSE | TRUE | TRUE | TRUE | FALSE | FALSE | "
    "2\\|VelmoraPool | 2\\|0 | TRUE | index.asp,start.htm | | FALSE | TRUE | TRUE | .json=application/json | "
    "$IDX$\n";

} // namespace

// One script, both back ends, the same answers.
TEST(IisCommands, SameScriptSameAnswersOnBothProfiles) {
  // Built on kShop, which creates site 7 with connection timeout 300 and 250 connections. The Set
  // line then raises the timeout to 600, which is the TIMEOUT expected below. The AccessFlags
  // query names the folder as api\v1 while the others use api/v1, so both separators must reach
  // the same folder. An unknown property, an unknown folder and the unused site 12 each read back
  // !ERROR!.
  const std::string queries =
      std::string(kShop) + "Set IIS Property: FALSE | | $IDX$ | api/v1 | AnonymousUserName | IUSR_VELMORA\n"
                           "Set IIS Property: TRUE | | 7 | | ConnectionTimeout | 600\n"
                           "Get IIS Site List: $LIST$\n"
                           "Get IIS Property: TRUE | | 7 | | ServerComment | NAME\n"
                           "Get IIS Property: TRUE | | 7 | | ServerBindings | BINDINGS\n"
                           "Get IIS Property: TRUE | | 7 | | SecureBindings | SECURE\n"
                           "Get IIS Property: TRUE | | 7 | | ConnectionTimeout | TIMEOUT\n"
                           "Get IIS Property: TRUE | | 7 | | MaxConnections | MAX\n"
                           "Get IIS Property: TRUE | | 7 | | ServerState | STATE\n"
                           "Get IIS Property: FALSE | | 7 | | Path | ROOTPATH\n"
                           "Get IIS Property: FALSE | | 7 | | AccessScript | ROOTSCRIPT\n"
                           "Get IIS Property: FALSE | | 7 | | AccessExecute | ROOTEXECUTE\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | Path | APIPATH\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | AppPoolId | POOL\n"
                           "Get IIS Property: FALSE | | 7 | api\\v1 | AccessFlags | ACCESS\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | EnableDirBrowsing | BROWSE\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | DontLog | DONTLOG\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | DefaultDoc | DOCS\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | AuthFlags | AUTH\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | AnonymousUserName | ANONNAME\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | MimeMap | MIME\n"
                           "Get IIS Property: FALSE | | 7 | api/v1 | NoSuchProperty | UNKNOWN\n"
                           "Get IIS Property: FALSE | | 7 | nowhere | Path | NOFOLDER\n"
                           "Get IIS Property: TRUE | | 12 | | ServerComment | NOSITE\n";
  // SCOPED_TRACE tags every failure with the profile name, so a mismatch shows which back end gave
  // it.
  for (const Profile &p : kProfiles) {
    SCOPED_TRACE(p.Name);
    // A fresh Harness per profile, so each back end starts from its own untouched machine root.
    Harness h(p.Name);
    // BINDINGS joins the empty address, port 8080 and host header as ":8080:shop.example". LIST
    // puts $NEWLINE$ between the names, with the profile's Default Web Site first. STATE 2 is the
    // same value the "started" case of the control test reads.
    const TCommandCase cases[] = {
        {"the shop and its queries",
         queries,
         {{"IDX", "7"},
          {"LIST", "Default Web Site$NEWLINE$Velmora Shop"},
          {"NAME", "Velmora Shop"},
          {"BINDINGS", ":8080:shop.example"},
          {"SECURE", ":8443:shop.example"},
          {"TIMEOUT", "600"},
          {"MAX", "250"},
          {"STATE", "2"},
          {"ROOTPATH", "C:\\Velmora\\www"},
          {"ROOTSCRIPT", "True"},
          {"ROOTEXECUTE", "False"},
          {"APIPATH", "C:\\Velmora\\api"},
          {"POOL", "VelmoraPool"},
          {"ACCESS", "519"},
          {"BROWSE", "True"},
          {"DONTLOG", "True"},
          {"DOCS", "index.asp,start.htm"},
          {"AUTH", "6"},
          {"ANONNAME", "IUSR_VELMORA"},
          {"MIME", ".json=application/json"},
          {"UNKNOWN", "!ERROR!"},
          {"NOFOLDER", "!ERROR!"},
          {"NOSITE", "!ERROR!"}}},
    };
    RunCases(h, cases);
    // After the script has run, the written configuration itself is checked, not only the answers.
    const std::filesystem::path file = ConfigFile(h, p.Iis7);
    // Whatever the commands wrote, the configuration must still parse as XML.
    EXPECT_TRUE(XmlLintAccepts(file)) << file;
    const std::string text = ReadAll(file);
    if (p.Iis7) {
      // IIS 7 keeps a site as an element with its name and id. Folder settings go under a location
      // whose path is "site name/folder" with forward slashes, even for the query given with a
      // backslash.
      EXPECT_NE(text.find("<site name=\"Velmora Shop\" id=\"7\""), std::string::npos);
      EXPECT_NE(text.find("<location path=\"Velmora Shop/api/v1\">"), std::string::npos);
      // The 64-bit service's configuration: the native folder, not the one
      // the 32-bit engine sees there.
      EXPECT_NE(file.string().find("System32"), std::string::npos);
    } else {
      // The IIS 6 metabase keys a site by /LM/W3SVC/<index>, and its folders under that key's
      // ROOT.
      EXPECT_NE(text.find("<IIsWebServer Location=\"/LM/W3SVC/7\""), std::string::npos);
      EXPECT_NE(text.find("<IIsWebVirtualDir Location=\"/LM/W3SVC/7/ROOT/api/v1\""), std::string::npos);
    }
  }
}

// The cases share one Harness and run in order, so each case sees what the previous ones did:
// first the shop is created, then it is controlled, then a folder and the site are deleted.
TEST(IisCommands, ControlDeleteListAndIndex) {
  for (const Profile &p : kProfiles) {
    SCOPED_TRACE(p.Name);
    Harness h(p.Name);
    // Appended to each control case, so every action is read back through ServerState.
    const std::string state = "Get IIS Property: TRUE | | 7 | | ServerState | STATE\n";
    // Action 1 gives state 4, action 0 gives state 2, and the unknown action 9 leaves state 2.
    // "next" as the site number takes 2: index 1 belongs to Default Web Site, so 2 is the lowest
    // one still free. Deleting site 7 leaves "Second" in the list, and the index of a name that no
    // site has is 0.
    const TCommandCase cases[] = {
        {"a name no site has", "Get IIS Site Index: Nowhere | IDX\n", {{"IDX", "0"}}},
        {"the shop", kShop, {{"IDX", "7"}}},
        {"stopped", "Control IIS Site: 7 | 1\n" + state, {{"STATE", "4"}}},
        // IIS 6 starts a stopped site and pauses it; IIS 7 cannot pause.
        {"paused", "Control IIS Site: 7 | 2\n" + state, {{"STATE", p.Iis7 ? "4" : "6"}}},
        {"started", "Set Variable: SITE | 7\nControl IIS Site: $SITE$ | 0\n" + state, {{"STATE", "2"}}},
        {"an action no site knows", "Control IIS Site: 7 | 9\n" + state, {{"STATE", "2"}}},
        {"a site number that is no number takes the next free one",
         "Create IIS Site: Second | next | 10.0.0.2 | | 80 | | 120 | TRUE | TRUE | FALSE | FALSE | TRUE | "
         "TRUE | 0 "
         "| 1\nGet IIS Site Index: Second | IDX\n",
         {{"IDX", "2"}}},
        {"the anonymous user",
         "IIS Anonymous User: ANON\n",
         {{"ANON", p.Iis7 ? "IUSR" : "IUSR_" + h.Platform.Facts.System().ComputerName}}},
        {"execute permission 1 is scripts only",
         "Create Virtual Folder: scripts | C:\\s | FALSE | TRUE | FALSE | FALSE | TRUE | FALSE | 0\\| | "
         "1\\|0 | "
         "TRUE | | | TRUE | FALSE | FALSE | | 7\n"
         "Get IIS Property: FALSE | | 7 | scripts | AccessScript | S\n"
         "Get IIS Property: FALSE | | 7 | scripts | AccessExecute | E\n",
         {{"S", "True"}, {"E", "False"}}},
        {"a deleted folder",
         "Delete Virtual Folder: 7 | api/v1\nGet IIS Property: FALSE | | 7 | api/v1 | Path | GONE\n"
         "Get IIS Property: FALSE | | 7 | | Path | ROOT\n",
         {{"GONE", "!ERROR!"}, {"ROOT", "C:\\Velmora\\www"}}},
        {"a deleted site",
         "Delete IIS Site: 7\nGet IIS Site List: LIST\nGet IIS Site Index: Velmora Shop | IDX\n",
         {{"LIST", "Default Web Site$NEWLINE$Second"}, {"IDX", "0"}}},
    };
    RunCases(h, cases);
  }
}

// A number that is not one ends the script before anything changes.
TEST(IisCommands, BadNumbersAreScriptErrors) {
  // Each case expects the run to stop with an error that quotes the bad text. A value past 32 bits
  // counts as not a number, just as words do.
  for (const Profile &p : kProfiles) {
    SCOPED_TRACE(p.Name);
    Harness h(p.Name);
    const TCommandCase cases[] = {
        {"a site index", "Delete IIS Site: seven\n", {}, "'seven' is not a valid integer value"},
        {"an action", "Control IIS Site: 1 | stop\n", {}, "'stop' is not a valid integer value"},
        {"a connection timeout",
         "Create IIS Site: X | 3 | | | 80 | | soon | TRUE | TRUE | FALSE | FALSE | TRUE | TRUE | 0 | 1\n",
         {},
         "'soon' is not a valid integer value"},
        {"an isolation",
         "Create Virtual Folder: a | C:\\a | FALSE | TRUE | FALSE | FALSE | TRUE | FALSE | pooled\\|P | "
         "0\\|0 | "
         "TRUE | | | TRUE | FALSE | FALSE | | 1\n",
         {},
         "'pooled' is not a valid integer value"},
        {"a property's site", "Get IIS Property: TRUE | | one | | ServerComment | V\n", {}, "'one'"},
        {"a site index beyond 32 bits", "Delete IIS Site: 4294967297\n", {}, "'4294967297'"},
    };
    RunCases(h, cases);
    // The file is checked for after the run. For the check to pass, the profile must start without
    // this file, so its absence shows that no command wrote one before the script error.
    EXPECT_FALSE(std::filesystem::exists(ConfigFile(h, p.Iis7))) << "nothing was written";
  }
}

// Without the web server's key every command fails quietly and nothing is
// written.
TEST(IisCommands, MachineWithoutWebServer) {
  // This profile has no web server key; the ASSERT makes sure of it before anything is expected.
  Harness h("win7-x86");
  ASSERT_FALSE(h.Root->facts().hasWebServer());
  // The run must still complete: a failed query leaves its variable as 0, empty or !ERROR!, and
  // the control and delete lines raise no script error.
  const TCommandCase cases[] = {
      {"everything fails",
       std::string(kShop) + "Get IIS Site List: LIST\nGet IIS Property: TRUE | | 1 | | ServerComment | NAME\n"
                            "IIS Anonymous User: ANON\nControl IIS Site: 1 | 1\nDelete IIS Site: 1\n",
       {{"IDX", "0"}, {"LIST", ""}, {"NAME", "!ERROR!"}, {"ANON", ""}}},
  };
  RunCases(h, cases);
  // Mapping the folder must succeed, so that the check below tests whether the folder exists, not
  // whether the path could be mapped.
  auto inetsrv = h.Platform.Files.ToHost(h.Platform.Facts.SystemFolder() + "inetsrv");
  ASSERT_TRUE(inetsrv.Ok());
  EXPECT_FALSE(std::filesystem::exists(*inetsrv));
}

// The metabase of another computer cannot be reached; the IIS 7 back end
// always works on this machine.
TEST(IisCommands, AnotherHost) {
  // IISHOST names the machine to work on. With another name, IIS 6 cannot reach the metabase and
  // reports index 0, while IIS 7 still finds Default Web Site at 1. This computer's own name gives
  // 1 on both.
  for (const Profile &p : kProfiles) {
    SCOPED_TRACE(p.Name);
    Harness h(p.Name);
    const TCommandCase cases[] = {
        {"another computer",
         "Set Variable: IISHOST | webfarm07\nGet IIS Site Index: Default Web Site | IDX\n",
         {{"IDX", p.Iis7 ? "1" : "0"}}},
        {"this computer by its name",
         "Set Variable: IISHOST | " + h.Platform.Facts.System().ComputerName +
             "\nGet IIS Site Index: Default Web Site | IDX\n",
         {{"IDX", "1"}}},
    };
    RunCases(h, cases);
  }
}
