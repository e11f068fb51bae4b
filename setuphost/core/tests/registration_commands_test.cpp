// "Register Library" and the .NET commands on real machine roots: a Linux
// library's entry points, a Windows library's registrar script, programs
// started with /regserver, and the framework tools (our dotnet-host
// installed into the machine) with their fall-back from the newest
// framework version to older ones.
#include "CommandCases.h"

#include "Win32/DotNet.h"
#include "Win32/Redirection.h"

#include <fstream>
#include <map>

using namespace setuphost;
using registry::Root;
namespace fs = std::filesystem;

namespace {

// Every key and value of the machine's registry, as text lines.
std::map<std::string, std::string> Dump(Harness &h) {
  // Builds a map from each key's root-qualified path to an empty string, and from each "key ::
  // value" to its type and bytes, so two dumps compare equal only if no key or value was added,
  // removed or changed anywhere.
  std::map<std::string, std::string> out;
  registry::Store &store = h.Root->registry();
  std::function<void(Root, const std::string &)> walk = [&](Root root, const std::string &path) {
    // Each key is opened with the 64-bit view flag, so every dump reads the store through the same
    // fixed view.
    auto key = store.OpenKey(root, path, registry::KEY_READ | registry::KEY_WOW64_64KEY);
    // A root or key that cannot be opened adds nothing and stops the walk down that branch.
    if (!key)
      return;
    const std::string where = std::string(registry::RootName(root)) + "\\" + key->path();
    // The empty entry records the key itself, so an added or left-over empty key still changes the
    // dump.
    out[where] = "";
    for (const std::string &name : key->ValueNames()) {
      auto v = key->QueryValue(name);
      // The type number, a colon, then the raw bytes as characters; a value of type 1 holding the
      // bytes "ab" becomes "1:ab".
      out[where + " :: " + name] =
          std::to_string(v->type) + ":" + std::string(v->data.begin(), v->data.end());
    }
    // At a root the path is empty, so a child is "CLSID" and not "\CLSID"; deeper children are
    // joined with a backslash.
    for (const std::string &sub : key->SubKeyNames())
      walk(root, path.empty() ? sub : path + "\\" + sub);
  };
  for (Root r : {Root::ClassesRoot, Root::CurrentUser, Root::LocalMachine, Root::Users, Root::CurrentConfig})
    walk(r, "");
  return out;
}

// The default view of 0 adds nothing to KEY_READ; a value that cannot be read gives nullopt.
std::optional<std::string> Read(Harness &h, Root root, const std::string &key, const std::string &name,
                                uint32_t view = 0) {
  auto v = h.Root->registry().ReadValue(root, key, name, registry::KEY_READ | view);
  return v ? v->AsString() : std::nullopt;
}

// A real Windows image of the machine's profile, copied to a path of the
// machine.
void CopyImage(Harness &h, const std::string &to) {
  // The profile's system folder is joined straight to a file name, so it ends with a separator.
  const std::string system = h.Platform.Facts.SystemFolder();
  // An ASSERT in a void helper ends only the helper, not the calling test.
  ASSERT_TRUE(h.Platform.Files.ForceDirectories(FolderOf(to)).Ok());
  ASSERT_TRUE(h.Platform.Files.CopyFile(system + "shdocvw.dll", to).Ok());
}

void CopyHostFile(Harness &h, const fs::path &from, const std::string &to) {
  ASSERT_TRUE(h.Platform.Files.ForceDirectories(FolderOf(to)).Ok());
  // The machine path is mapped to its host file; overwrite_existing lets a later copy to the same
  // name replace the file without throwing.
  const fs::path host = h.Root->paths().ToHost(to);
  fs::copy_file(from, host, fs::copy_options::overwrite_existing);
}

// A registrar script: NoRemove keeps CLSID on unregister, ForceRemove clears its key before
// writing and removes it on unregister, %MODULE% takes the library's path, and d, b and s give
// number, bytes and text values.
constexpr const char *kWidgetScript = R"(HKCR
{
  NoRemove CLSID
  {
    ForceRemove {0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9} = s 'Velmora Gadget'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      val Flags = d '17'
      val Blob = b '0AFF'
    }
  }
  Velmora.Gadget = s 'It''s a gadget'
  {
    CLSID = s '{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}'
  }
}
)";

} // namespace

TEST(RegistrationCommands, LinuxLibraryRoundTrip) {
  Harness h;
  // Both keys exist before the first dump, so the final comparison holds only if unregistering
  // removes exactly what registering added.
  h.Root->registry().CreateKey(Root::ClassesRoot, "CLSID");
  h.Root->registry().CreateKey(Root::LocalMachine, "SOFTWARE\\Velmora");
  CopyHostFile(h, TEST_REGISTRATION_LIBRARY, "C:\\Program Files\\Velmora\\widget.so");
  // The plug-in serves as a library that has no registration entry points.
  CopyHostFile(h, TEST_PLUGIN_PATH, "C:\\Program Files\\Velmora\\plugin.so");
  const auto before = Dump(h);
  const TCommandCase cases[] = {
      {"register", "Register Library: C:\\Program Files\\Velmora\\widget.so | TRUE | ok\n", {{"OK", "TRUE"}}},
  };
  RunCases(h, cases);
  const std::string clsid = "CLSID\\{6F1D2C3B-4A5E-4F60-8172-93A4B5C6D7E8}";
  EXPECT_EQ(Read(h, Root::ClassesRoot, clsid, ""), "Velmora Widget");
  EXPECT_EQ(Read(h, Root::ClassesRoot, clsid + "\\InprocServer32", ""),
            "C:\\Program Files\\Velmora\\widget.so");
  EXPECT_EQ(Read(h, Root::ClassesRoot, "Velmora.Widget\\CLSID", ""),
            "{6F1D2C3B-4A5E-4F60-8172-93A4B5C6D7E8}");
  // Registration must leave a trace in the dump, or the later equality would prove nothing.
  EXPECT_NE(Dump(h), before);
  // The current folder is the one before the statement.
  EXPECT_EQ(h.Root->paths().CurrentDirectory(), "C:\\");

  // The failing cases expect FALSE in R; one sets R to "x" first, so FALSE shows the command wrote
  // it, and with an empty result field R keeps "kept".
  const TCommandCase more[] = {
      {"unregister",
       "Register Library: C:\\Program Files\\Velmora\\widget.so | FALSE | OK2\n",
       {{"OK2", "TRUE"}}},
      {"a library without registration entry points",
       "Register Library: C:\\Program Files\\Velmora\\plugin.so | TRUE | R\n",
       {{"R", "FALSE"}}},
      {"a library that is not there",
       "Register Library: C:\\Program Files\\Velmora\\none.so | TRUE | R\n",
       {{"R", "FALSE"}}},
      {"a file that is no library",
       "Set Variable: R | x\nRegister Library: C:\\Windows\\win.ini | TRUE | R\n",
       {{"R", "FALSE"}}},
      {"a type library that is not there",
       "Register Library: C:\\Velmora\\none.tlb | TRUE | R\n",
       {{"R", "FALSE"}}},
      {"no result variable",
       "Set Variable: R | kept\nRegister Library: C:\\Program Files\\Velmora\\plugin.so | TRUE |\n",
       {{"R", "kept"}}},
  };
  RunCases(h, more);
  // Unregistering and all the failing calls together leave the registry as it was before
  // registration.
  EXPECT_EQ(Dump(h), before);
}

TEST(RegistrationCommands, LinuxLibraryThatFails) {
  Harness h;
  CopyHostFile(h, TEST_REGISTRATION_LIBRARY, "C:\\Velmora\\widget.so");
  // The variable is set only around the run and cleared before any assertion, so a failed
  // assertion cannot leave it set for later tests.
  setenv("VELMORA_REGISTRATION_FAIL", "1", 1);
  const auto before = Dump(h);
  const RunOutcome outcome = h.Run("Register Library: C:\\Velmora\\widget.so | TRUE | R\n");
  unsetenv("VELMORA_REGISTRATION_FAIL");
  // A failing registration still lets the script complete; the failure shows only in R.
  ASSERT_EQ(outcome, RunOutcome::Completed) << h.LastError;
  EXPECT_EQ(h.Get("R"), "FALSE");
  EXPECT_EQ(Dump(h), before);
}

// A Windows library registers through the registrar script beside it.
TEST(RegistrationCommands, WindowsLibraryRoundTrip) {
  Harness h("win7");
  // CLSID is made in the 32-bit view, the one the library under Program Files (x86) is registered
  // and read in.
  h.Root->registry().CreateKey(Root::ClassesRoot, "CLSID", registry::KEY_WOW64_32KEY);
  CopyImage(h, "C:\\Program Files (x86)\\Velmora\\gadget.dll");
  // The script sits beside the library under the library's full name plus ".rgs".
  std::ofstream(h.Root->paths().ToHost("C:\\Program Files (x86)\\Velmora\\gadget.dll").string() + ".rgs")
      << kWidgetScript;
  CopyImage(h, "C:\\Velmora\\plain.dll");
  CopyImage(h, "C:\\Velmora\\broken.dll");
  // An unclosed quote and brace make this script unreadable.
  std::ofstream(h.Root->paths().ToHost("C:\\Velmora\\broken.dll").string() + ".rgs")
      << "HKCR { Key = s 'open";
  const auto before = Dump(h);
  ASSERT_EQ(h.Run("Register Library: C:\\Program Files (x86)\\Velmora\\gadget.dll | TRUE | R\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("R"), "TRUE");
  const std::string clsid = "CLSID\\{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}";
  const uint32_t view = registry::KEY_WOW64_32KEY;
  EXPECT_EQ(Read(h, Root::ClassesRoot, clsid, "", view), "Velmora Gadget");
  EXPECT_EQ(Read(h, Root::ClassesRoot, clsid + "\\InprocServer32", "", view),
            "C:\\Program Files (x86)\\Velmora\\gadget.dll");
  EXPECT_EQ(Read(h, Root::ClassesRoot, clsid + "\\InprocServer32", "ThreadingModel", view), "Both");
  // d '17' is read as decimal 17.
  EXPECT_EQ(
      h.Root->registry().ReadValue(Root::ClassesRoot, clsid, "Flags", registry::KEY_READ | view)->AsDword(),
      17u);
  // b '0AFF' gives the two bytes 0x0A and 0xFF.
  EXPECT_EQ(h.Root->registry().ReadValue(Root::ClassesRoot, clsid, "Blob", registry::KEY_READ | view)->data,
            (std::vector<uint8_t>{0x0A, 0xFF}));
  // The doubled quote in the script becomes a single apostrophe.
  EXPECT_EQ(Read(h, Root::ClassesRoot, "Velmora.Gadget", "", view), "It's a gadget");

  const TCommandCase cases[] = {
      {"unregister",
       "Register Library: C:\\Program Files (x86)\\Velmora\\gadget.dll | FALSE | R\n",
       {{"R", "TRUE"}}},
      {"a Windows library without a registrar script",
       "Register Library: C:\\Velmora\\plain.dll | TRUE | R\n",
       {{"R", "FALSE"}}},
      {"a registrar script that cannot be read",
       "Register Library: C:\\Velmora\\broken.dll | TRUE | R\n",
       {{"R", "FALSE"}}},
  };
  RunCases(h, cases);
  // Equality holds because unregistering drops both script keys while the pre-made CLSID key
  // stays.
  EXPECT_EQ(Dump(h), before);
}

// A COM server program is started with /regserver and reported at once.
TEST(RegistrationCommands, ServerPrograms) {
  Harness h;
  // A host program stands in as a server so that starting it succeeds.
  CopyHostFile(h, "/bin/sleep", "C:\\Velmora\\server.exe");
  // Owner permissions are added so the host can execute the copy.
  fs::permissions(h.Root->paths().ToHost("C:\\Velmora\\server.exe"), fs::perms::owner_all,
                  fs::perm_options::add);
  // A Windows image cannot be executed on this host, so starting it fails.
  CopyImage(h, "C:\\Velmora\\windows.exe");
  const TCommandCase cases[] = {
      // sleep refuses "/regserver" and ends with an error: it started.
      {"a program that starts", "Register Library: C:\\Velmora\\server.exe | TRUE | r\n", {{"R", "TRUE"}}},
      {"unregistering too", "Register Library: C:\\Velmora\\server.exe | FALSE | R\n", {{"R", "TRUE"}}},
      {"a Windows program cannot start here",
       "Register Library: C:\\Velmora\\windows.exe | TRUE | R\n",
       {{"R", "FALSE"}}},
      {"a missing program", "Register Library: C:\\Velmora\\missing.exe | TRUE | R\n", {{"R", "FALSE"}}},
  };
  // Nothing here writes to the registry, so no dump is compared.
  RunCases(h, cases);
}

// ---- the .NET commands ------------------------------------------------------

namespace {

struct DotNet : Harness {
  // The default profile is 32-bit; each listed framework version is installed into the machine
  // with the test's host tool, then a Windows image serves as the assembly.
  explicit DotNet(const std::vector<const char *> &versions, const std::string &profile = "win7-x86")
      : Harness(profile) {
    for (const char *v : versions)
      win32::InstallDotNetFramework(*Root, v, DOTNET_HOST);
    CopyImage(*this, "C:\\Program Files\\Velmora\\Velmora.Core.dll");
  }
  // Checks a machine path, not a host path.
  bool Exists(const std::string &path) { return Platform.Files.FileExists(path); }
};

// Newest version first; the cases install subsets of it to make the commands fall back to older
// versions.
const char *const kAll[] = {"v4.0.30319", "v2.0.50727", "v1.1.4322"};

} // namespace

TEST(RegistrationCommands, NativeImages) {
  struct Case {
    const char *name;
    std::vector<const char *> versions;
    // Folders for 4.0 and 2.0 carry a "_32" suffix, while 1.1 uses "NativeImages1_" and no suffix.
    std::string image; // where the native image lands
  } const cases[] = {
      {"the newest framework", {kAll[0], kAll[1], kAll[2]}, "NativeImages_v4.0.30319_32"},
      {"2.0 when 4.0 is missing", {kAll[1], kAll[2]}, "NativeImages_v2.0.50727_32"},
      {"1.1 with its own command line", {kAll[2]}, "NativeImages1_v1.1.4322"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine per case keeps frameworks installed by an earlier case from being found.
    DotNet h(c.versions);
    const std::string image = "C:\\Windows\\assembly\\" + c.image + "\\Velmora.Core\\Velmora.Core.ni.dll";
    ASSERT_EQ(h.Run("Set Variable: P | C:\\Program Files\\Velmora\\Velmora.Core.dll\n"
                    "Generate Native Images: $P$\n"),
              RunOutcome::Completed)
        << h.LastError;
    EXPECT_TRUE(h.Exists(image));
    // The field after the path is FALSE, and this run must remove the image the first run made.
    ASSERT_EQ(h.Run("Set Variable: P | C:\\Program Files\\Velmora\\Velmora.Core.dll\n"
                    "Generate Native Images: $P$\\|FALSE\n"),
              RunOutcome::Completed)
        << h.LastError;
    EXPECT_FALSE(h.Exists(image));
  }
  // No framework: nothing runs and nothing is reported.
  DotNet none({});
  ASSERT_EQ(none.Run("Generate Native Images: C:\\Program Files\\Velmora\\Velmora.Core.dll\n"),
            RunOutcome::Completed)
      << none.LastError;
}

TEST(RegistrationCommands, InstallerClasses) {
  DotNet h({kAll[0], kAll[1]});
  // The state file is written beside the assembly, named after it.
  const std::string state = "C:\\Program Files\\Velmora\\Velmora.Core.InstallState";
  ASSERT_EQ(h.Run("Run .NET Installer Class: C:\\Program Files\\Velmora\\Velmora.Core.dll | TRUE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_TRUE(h.Exists(state));
  // The runtime recorded is v4.0.30319, the newest of the two installed.
  EXPECT_NE(h.ReadFile(state).find("runtime=\"v4.0.30319\""), std::string::npos) << h.ReadFile(state);
  ASSERT_EQ(h.Run("Run .NET Installer Class: C:\\Program Files\\Velmora\\Velmora.Core.dll | FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  // Uninstalling removes the state file.
  EXPECT_FALSE(h.Exists(state));
  // A missing assembly fails in every version; the command goes on quietly.
  ASSERT_EQ(h.Run("Run .NET Installer Class: C:\\Program Files\\Velmora\\Missing.dll | TRUE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_FALSE(h.Exists("C:\\Program Files\\Velmora\\Missing.InstallState"));
}

TEST(RegistrationCommands, RegisterAssemblyRoundTrip) {
  DotNet h({kAll[0], kAll[1], kAll[2]});
  // The 4.0 regasm cannot start: the 2.0 one does the work.
  {
    // trunc overwrites the tool in place, so the file is still there but cannot run.
    std::ofstream(h.Root->paths().ToHost("C:\\Windows\\Microsoft.NET\\Framework\\v4.0.30319\\regasm.exe"),
                  std::ios::trunc)
        << "MZ not a program of this machine";
  }
  // Keys every Windows has.
  h.Root->registry().CreateKey(Root::ClassesRoot, "CLSID");
  h.Root->registry().CreateKey(Root::ClassesRoot, "TypeLib");
  const auto before = Dump(h);
  // With both flags TRUE the classes are registered and a .tlb is written beside the assembly,
  // both checked below.
  ASSERT_EQ(h.Run("Register Assembly: C:\\Program Files\\Velmora\\Velmora.Core.dll\\|TRUE\\|TRUE\n"),
            RunOutcome::Completed)
      << h.LastError;
  // The class id is found through the assembly-named key, then used to reach its server key.
  const auto clsid = Read(h, Root::ClassesRoot, "Velmora.Core\\CLSID", "");
  ASSERT_TRUE(clsid);
  const std::string server = "CLSID\\" + *clsid + "\\InprocServer32";
  EXPECT_EQ(Read(h, Root::ClassesRoot, server, ""), "mscoree.dll");
  // v2.0.50727 shows the fall-back from the 4.0 tool that could not start.
  EXPECT_EQ(Read(h, Root::ClassesRoot, server, "RuntimeVersion"), "v2.0.50727");
  // The code base is a file URL with forward slashes.
  EXPECT_EQ(Read(h, Root::ClassesRoot, server, "CodeBase"),
            "file:///C:/Program Files/Velmora/Velmora.Core.dll");
  // The image's own version resource names the assembly's version.
  const auto assembly = Read(h, Root::ClassesRoot, server, "Assembly");
  ASSERT_TRUE(assembly);
  // rfind from position 0 equal to 0 tests that the text starts with the prefix.
  EXPECT_EQ(assembly->rfind("Velmora.Core, Version=", 0), 0u) << *assembly;
  // The version must come from the image, not the all-zero default.
  EXPECT_EQ(assembly->find("Version=0.0.0.0"), std::string::npos) << *assembly;
  EXPECT_TRUE(h.Exists("C:\\Program Files\\Velmora\\Velmora.Core.tlb"));

  ASSERT_EQ(h.Run("Register Assembly: C:\\Program Files\\Velmora\\Velmora.Core.dll\\|FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_FALSE(h.Exists("C:\\Program Files\\Velmora\\Velmora.Core.tlb"));
  // Unregistering removes the type library and brings the registry back to the first dump.
  EXPECT_EQ(Dump(h), before);
}

TEST(RegistrationCommands, RegisterAssemblyByDisplayName) {
  DotNet h({kAll[0]});
  // The cache folder is the version, two underscores and the key token, all taken from the display
  // name.
  const std::string gac =
      "C:\\Windows\\assembly\\GAC_32\\Velmora.Gac\\2.1.0.0__0123456789abcdef\\Velmora.Gac.dll";
  CopyImage(h, gac);
  // The cases name no variables, so each only has to complete.
  const TCommandCase cases[] = {
      {"found in the cache",
       "Register Assembly: Velmora.Gac, Version=2.1.0.0, Culture=neutral, PublicKeyToken=0123456789abcdef\n"},
      {"in none of the caches: the display name itself",
       "Register Assembly: Velmora.Gone, Version=1.0.0.0, Culture=neutral, "
       "PublicKeyToken=0123456789abcdef\n"},
  };
  RunCases(h, cases);
  EXPECT_TRUE(Read(h, Root::ClassesRoot, "Velmora.Gac\\CLSID", ""));
  // The type library lands beside the cached file the display name resolved to.
  EXPECT_TRUE(
      h.Exists("C:\\Windows\\assembly\\GAC_32\\Velmora.Gac\\2.1.0.0__0123456789abcdef\\Velmora.Gac.tlb"));
  // A name found in no cache registers nothing.
  EXPECT_FALSE(Read(h, Root::ClassesRoot, "Velmora.Gone\\CLSID", ""));
}
