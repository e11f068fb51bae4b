/*
 * Builds a .NET Framework version folder below the machine's Windows folder and fills it with
 * copies of one host program, one copy for each tool file name. DotNetFrameworkFolder gives the
 * Windows path, which is mapped to the host while a NativeFileSystemScope is held.
 */
#include "Win32/DotNet.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

namespace fs = std::filesystem;

namespace win32 {

std::string DotNetFrameworkFolder(const MachineRoot &root, std::string_view version) {
  return root.WindowsDirectory() + "\\Microsoft.NET\\Framework\\" + std::string(version);
}

void InstallDotNetFramework(MachineRoot &root, std::string_view version, const fs::path &hostProgram,
                            const std::vector<std::string> &tools) {
  static const std::vector<std::string> all = {"ngen.exe", "installutil.exe", "regasm.exe", "gacutil.exe"};
  const NativeFileSystemScope native;
  const fs::path folder = root.paths().ToHost(DotNetFrameworkFolder(root, version));
  fs::create_directories(folder);
  // An empty tool list installs the four tools above. Each copy overwrites a file already there
  // and is made executable by everyone but writable only by its owner.
  for (const std::string &tool : tools.empty() ? all : tools) {
    const fs::path target = folder / tool;
    fs::copy_file(hostProgram, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
}

} // namespace win32
