// The .NET Framework's command-line tools of a machine root, one program:
// installed by the machine layer (win32::InstallDotNetFramework) as
// <Windows>\Microsoft.NET\Framework\<version>\{ngen,installutil,regasm,gacutil}.exe,
// it takes the tool from its own name, the framework version from its
// folder's name and the machine from the folders above (or from
// SETUPHOST_MACHINE), and records its work in that machine:
//
//   ngen install|uninstall <assembly>     (v1.1: ngen <assembly>, ngen /delete <assembly>)
//       the native image <Windows>\assembly\NativeImages_<version>_32\<name>\<name>.ni.dll
//   installutil [/u] <assembly>
//       the installation state <assembly folder>\<name>.InstallState
//   regasm [/tlb] [/unregister] [/codebase] [/silent] <assembly>
//       the class <name> under HKCR\CLSID\{...} and HKCR\<name>, and with /tlb the type library
//       <assembly folder>\<name>.tlb under HKCR\TypeLib\{...}
//   gacutil /u <name>[,Version=<version>]
//       removes the assembly's folders from <Windows>\assembly\GAC_MSIL, GAC_32, GAC_64 and GAC
//
// Exit codes: 0 done; 1 failure (ngen, installutil, gacutil); 100 failure (regasm); 2 a command
// line the tool does not understand. `dotnet-host <tool> <arguments>` runs a tool directly.
#include "Registry/Registry.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/VersionInfo.h"

#include "WinText/Ascii.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using registry::Root;

namespace {

// State shared by all four tools: the opened machine, the framework version taken from the
// program's folder, and whether Say prints.
struct Tool {
  std::shared_ptr<win32::MachineRoot> root;
  std::string version; // "v4.0.30319"
  bool silent = false;
};

struct Assembly {
  std::string windowsPath;
  fs::path host;
  std::string name;
  std::string version = "0.0.0.0";
};

// Walks up from the given folder and returns the first one holding both machine.ini and
// registry.db. The filesystem root itself is never checked, and an empty path returns nothing.
std::optional<fs::path> FindRoot(fs::path from) {
  for (; !from.empty() && from != from.root_path(); from = from.parent_path())
    if (fs::exists(from / "machine.ini") && fs::exists(from / "registry.db"))
      return from;
  return std::nullopt;
}

// The assembly a path names (relative paths from the current folder); empty
// when no such file is an image.
std::optional<Assembly> FindAssembly(const Tool &t, const std::string &path) {
  Assembly a;
  try {
    a.windowsPath = t.root->paths().Normalize(path);
    a.host = t.root->paths().ToHost(a.windowsPath);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  std::ifstream in(a.host, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < 2 || image.compare(0, 2, "MZ") != 0)
    return std::nullopt;
  a.name = fs::path(a.host).stem().string();
  if (auto info = win32::ParseVersionInfo(image))
    a.version = info->FileVersion().Text();
  return a;
}

// h1 is FNV-1a over the bytes as given. h2 is a second hash over the lower-cased bytes. The format
// forces the third group to start with 3 and the fourth group's top bits to 10, in the manner of a
// name-based GUID.
std::string Guid(const std::string &seed) {
  // A name-based GUID: the same name always gives the same class.
  uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull ^ 0x9E3779B97F4A7C15ull;
  for (char c : seed) {
    h1 = (h1 ^ uint8_t(c)) * 1099511628211ull;
    h2 = (h2 ^ uint8_t(wintext::Lower(c))) * 0x100000001B3ull + 0x9E37;
  }
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", uint32_t(h1 >> 32),
                uint32_t((h1 >> 16) & 0xFFFF), uint32_t((h1 & 0x0FFF) | 0x3000),
                uint32_t(((h2 >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFull));
  return text;
}

// Returns the text before the last backslash. A path without one comes back whole, because
// find_last_of returns npos.
std::string Folder(const std::string &windowsPath) {
  return windowsPath.substr(0, windowsPath.find_last_of('\\'));
}

void Say(const Tool &t, const std::string &text) {
  if (!t.silent)
    std::cout << text << "\n";
}

// ---- ngen -------------------------------------------------------------------

int Ngen(Tool &t, std::vector<std::string> args) {
  // v1.1.4322 takes no action word and only an optional /delete. Other versions require install or
  // uninstall first, else exit 2. An old command without /delete keeps install true.
  const bool old = t.version == "v1.1.4322";
  bool install = true;
  if (!args.empty() && old && wintext::Equal(args[0], "/delete")) {
    install = false;
    args.erase(args.begin());
  } else if (!args.empty() && !old &&
             (wintext::Equal(args[0], "install") || wintext::Equal(args[0], "uninstall"))) {
    install = wintext::Equal(args[0], "install");
    args.erase(args.begin());
  } else if (!old) {
    std::cerr << "Error: an action (install, uninstall) is required\n";
    return 2;
  }
  if (args.size() != 1) {
    std::cerr << "Error: one assembly is required\n";
    return 2;
  }
  // The old version has one fixed cache folder. For example, v4.0.30319 gives
  // "<Windows>\assembly\NativeImages_v4.0.30319_32".
  const std::string cache =
      t.root->WindowsDirectory() + "\\assembly\\" +
      (old ? std::string("NativeImages1_v1.1.4322") : "NativeImages_" + t.version + "_32");
  std::string name = args[0];
  auto assembly = FindAssembly(t, args[0]);
  if (assembly)
    name = assembly->name;
  else
    name = name.substr(0, name.find(','));
  const fs::path folder = t.root->paths().ToHost(cache + "\\" + name);
  if (install) {
    // Installing needs the image itself, since its file is copied. Uninstalling needs only the
    // name.
    if (!assembly) {
      std::cerr << "Error: " << args[0] << " is not a valid assembly\n";
      return 1;
    }
    fs::create_directories(folder);
    fs::copy_file(assembly->host, folder / (name + ".ni.dll"), fs::copy_options::overwrite_existing);
    Say(t, "Installing assembly " + assembly->windowsPath);
    return 0;
  }
  // Uninstalling a name with no image folder fails with exit code 1.
  if (!fs::exists(folder)) {
    std::cerr << "Error: the specified assembly is not installed.\n";
    return 1;
  }
  fs::remove_all(folder);
  Say(t, "Uninstalling assembly " + name);
  return 0;
}

// ---- installutil --------------------------------------------------------------

int InstallUtil(Tool &t, const std::vector<std::string> &args) {
  bool uninstall = false;
  std::vector<std::string> files;
  // /u, /uninstall and -u switch to uninstalling, in any case. Any other argument starting with /
  // or - is ignored, and the rest are assembly files.
  for (const std::string &a : args)
    if (wintext::Equal(a, "/u") || wintext::Equal(a, "/uninstall") || wintext::Equal(a, "-u"))
      uninstall = true;
    else if (a.rfind('/', 0) == 0 || a.rfind('-', 0) == 0)
      continue; // other options (/LogFile=...) change nothing here
    else
      files.push_back(a);
  if (files.empty()) {
    std::cerr << "No assembly named\n";
    return 2;
  }
  // Files are handled in order. The first one that is not an image stops the run with exit code 1,
  // and the state files already written for earlier files stay.
  for (const std::string &file : files) {
    auto assembly = FindAssembly(t, file);
    if (!assembly) {
      std::cerr << "Exception occurred while initializing the installation: could not load " << file << "\n";
      return 1;
    }
    const fs::path state = assembly->host.parent_path() / (assembly->name + ".InstallState");
    if (uninstall) {
      std::error_code ec;
      // The error_code overload makes a missing state file no error, so uninstalling twice still
      // succeeds.
      fs::remove(state, ec);
      Say(t, "The uninstall has completed.");
    } else {
      std::ofstream(state, std::ios::trunc) << "<InstallState assembly=\"" << assembly->windowsPath
                                            << "\" runtime=\"" << t.version << "\" />\n";
      Say(t, "The Commit phase completed successfully.");
    }
  }
  return 0;
}

// ---- regasm -------------------------------------------------------------------

int RegAsm(Tool &t, const std::vector<std::string> &args) {
  bool tlb = false, unregister = false, codeBase = false;
  std::vector<std::string> files;
  for (const std::string &a : args) {
    const std::string lower = wintext::ToLower(a);
    if (lower == "/tlb" || lower.rfind("/tlb:", 0) == 0)
      tlb = true;
    else if (lower == "/unregister" || lower == "/u")
      unregister = true;
    else if (lower == "/codebase")
      codeBase = true;
    else if (lower == "/silent" || lower == "/nologo")
      t.silent = true;
    else if (lower.rfind('/', 0) == 0) {
      std::cerr << "RA0000 : Unknown option " << a << "\n";
      return 2;
    } else
      files.push_back(a);
  }
  // Anything but exactly one assembly fails with 100, the code regasm uses for every failure. An
  // unknown option alone gives 2.
  if (files.size() != 1) {
    std::cerr << "RA0000 : One assembly is required\n";
    return 100;
  }
  auto assembly = FindAssembly(t, files[0]);
  if (!assembly) {
    std::cerr << "RA0000 : Unable to locate input assembly '" << files[0]
              << "' or one of its dependencies.\n";
    return 100;
  }
  registry::Store &reg = t.root->registry();
  // On a 64-bit machine KEY_WOW64_32KEY sends every write and delete to the 32-bit registry view
  // that the 32-bit framework tools use.
  const uint32_t access =
      registry::KEY_WRITE | (t.root->facts().windows64 ? uint32_t(registry::KEY_WOW64_32KEY) : 0u);
  const std::string progId = assembly->name;
  // Both GUIDs come from the assembly name alone, so unregistering deletes exactly the keys an
  // earlier registration of the same name wrote.
  const std::string clsid = Guid(assembly->name + "." + assembly->name);
  const std::string libid = Guid("typelib:" + assembly->name);
  const std::string identity =
      assembly->name + ", Version=" + assembly->version + ", Culture=neutral, PublicKeyToken=null";
  const fs::path tlbFile = assembly->host.parent_path() / (assembly->name + ".tlb");
  const std::string tlbWindows = Folder(assembly->windowsPath) + "\\" + assembly->name + ".tlb";
  // All registry changes for one run go through a single transaction; the .tlb file is written or
  // removed only after it.
  reg.Transaction([&] {
    if (unregister) {
      reg.DeleteTree(Root::ClassesRoot, progId, access);
      reg.DeleteTree(Root::ClassesRoot, "CLSID\\" + clsid, access);
      // The TypeLib key is deleted only when /tlb is given along with /unregister.
      if (tlb)
        reg.DeleteTree(Root::ClassesRoot, "TypeLib\\" + libid, access);
      return;
    }
    reg.WriteValue(Root::ClassesRoot, progId, "", registry::Value::String(progId), access);
    reg.WriteValue(Root::ClassesRoot, progId + "\\CLSID", "", registry::Value::String(clsid), access);
    const std::string cls = "CLSID\\" + clsid;
    reg.WriteValue(Root::ClassesRoot, cls, "", registry::Value::String(progId), access);
    reg.WriteValue(Root::ClassesRoot, cls + "\\ProgId", "", registry::Value::String(progId), access);
    const std::string server = cls + "\\InprocServer32";
    reg.WriteValue(Root::ClassesRoot, server, "", registry::Value::String("mscoree.dll"), access);
    reg.WriteValue(Root::ClassesRoot, server, "ThreadingModel", registry::Value::String("Both"), access);
    reg.WriteValue(Root::ClassesRoot, server, "Class", registry::Value::String(progId), access);
    reg.WriteValue(Root::ClassesRoot, server, "Assembly", registry::Value::String(identity), access);
    reg.WriteValue(Root::ClassesRoot, server, "RuntimeVersion", registry::Value::String(t.version), access);
    if (codeBase) {
      std::string url = "file:///" + assembly->windowsPath;
      for (char &c : url)
        if (c == '\\')
          c = '/';
      reg.WriteValue(Root::ClassesRoot, server, "CodeBase", registry::Value::String(url), access);
    }
    if (tlb)
      reg.WriteValue(Root::ClassesRoot, "TypeLib\\" + libid + "\\1.0\\0\\win32", "",
                     registry::Value::String(tlbWindows), access);
  });
  std::error_code ec;
  // With /tlb the type-library file is removed when unregistering, otherwise rewritten. Without
  // /tlb the file is left alone.
  if (tlb && unregister)
    fs::remove(tlbFile, ec);
  else if (tlb)
    std::ofstream(tlbFile, std::ios::binary | std::ios::trunc)
        << "MSFT" << libid << '\0' << assembly->name << '\0';
  Say(t, unregister ? "Types un-registered successfully" : "Types registered successfully");
  return 0;
}

// ---- gacutil ------------------------------------------------------------------

int GacUtil(Tool &t, const std::vector<std::string> &args) {
  // Accepts only /u or -u followed by exactly one display name; anything else exits with 2.
  if (args.size() != 2 || !(wintext::Equal(args[0], "/u") || wintext::Equal(args[0], "-u"))) {
    std::cerr << "Usage: gacutil /u <assembly name>[,Version=<version>]\n";
    return 2;
  }
  const std::string &display = args[1];
  const std::string name = display.substr(0, display.find(','));
  std::string version;
  const std::string upper = wintext::ToUpper(display);
  if (size_t at = upper.find("VERSION="); at != std::string::npos) {
    version = display.substr(at + 8);
    version = version.substr(0, version.find(','));
  }
  // Rejects an empty name, slashes and the . and .. names, so the joined path is always one folder
  // directly below each cache.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos || name == "." || name == "..") {
    std::cerr << "Failure removing assembly from cache: the name is not valid\n";
    return 1;
  }
  int removed = 0;
  // Caches whose folder cannot be converted to a host path, or is not a directory, are skipped.
  for (const char *cache : {"GAC_MSIL", "GAC_32", "GAC_64", "GAC"}) {
    auto folder =
        t.root->paths().TryToHost(t.root->WindowsDirectory() + "\\assembly\\" + cache + "\\" + name);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec))
      continue;
    std::vector<fs::path> doomed;
    for (const auto &entry : fs::directory_iterator(*folder, ec)) {
      const std::string entryName = entry.path().filename().string();
      // With no version every entry goes. Otherwise only entries whose names start with the
      // version followed by "__", compared case-insensitively, are removed.
      if (version.empty() || wintext::ToUpper(entryName).rfind(wintext::ToUpper(version) + "__", 0) == 0)
        doomed.push_back(entry.path());
    }
    for (const fs::path &p : doomed) {
      fs::remove_all(p, ec);
      // removed counts folders across all four caches, so one version present in two caches counts
      // 2.
      ++removed;
    }
    // The assembly's own folder is removed once nothing is left in it.
    if (fs::is_empty(*folder, ec))
      fs::remove(*folder, ec);
  }
  Say(t, "Number of assemblies uninstalled = " + std::to_string(removed));
  Say(t, "Number of failures = 0");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  // On failure self is empty. Its parent's name then does not start with "v", so the default
  // version is used, and FindRoot returns nothing.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // The tool name is argv[0]'s file name in lower case with any ".exe" dropped, so "RegAsm.exe"
  // selects regasm.
  std::string tool = wintext::ToLower(fs::path(argv[0]).filename().string());
  if (tool.size() > 4 && tool.compare(tool.size() - 4, 4, ".exe") == 0)
    tool.resize(tool.size() - 4);
  // Run under its own name, the first argument names the tool and is removed before the tool sees
  // the rest.
  if (tool == "dotnet-host") {
    if (args.empty()) {
      std::cerr << "usage: dotnet-host ngen|installutil|regasm|gacutil <arguments>\n";
      return 2;
    }
    tool = wintext::ToLower(args[0]);
    args.erase(args.begin());
  }
  Tool t;
  // The version comes from the name of the program's own folder, for example "v2.0.50727". A
  // folder name not starting with "v" falls back to "v4.0.30319".
  t.version = self.parent_path().filename().string();
  if (t.version.rfind("v", 0) != 0)
    t.version = "v4.0.30319";
  try {
    // The machine is looked for above the program's folder first; the environment variable is used
    // only when none is found.
    std::optional<fs::path> rootDir = FindRoot(self.parent_path());
    if (!rootDir)
      if (const char *env = std::getenv(win32::MachineRoot::kEnvironmentVariable))
        rootDir = fs::path(env);
    if (!rootDir) {
      std::cerr << tool << ": no machine root\n";
      return 1;
    }
    t.root = win32::MachineRoot::Open(*rootDir);
    // Opened and made current before any tool runs, so each tool finds its paths and registry
    // through t.root.
    win32::MachineRoot::SetCurrent(t.root);
    // The framework's tools are 32-bit programs; they see the folders a
    // 32-bit program sees. The current folder is the one they started in.
    if (auto cwd = t.root->paths().ToWindows(fs::current_path(ec)))
      t.root->paths().SetCurrentDirectory(*cwd);
    if (tool == "ngen")
      return Ngen(t, args);
    if (tool == "installutil")
      return InstallUtil(t, args);
    if (tool == "regasm")
      return RegAsm(t, args);
    if (tool == "gacutil")
      return GacUtil(t, args);
    std::cerr << "dotnet-host: unknown tool " << tool << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << tool << ": " << e.what() << "\n";
    // An exception from any step exits with the tool's own failure code: 100 for regasm, 1 for all
    // others.
    return tool == "regasm" ? 100 : 1;
  }
}
