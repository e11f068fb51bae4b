// The .NET Framework of a machine: its versions' folders below
// <Windows>\Microsoft.NET\Framework\ with the framework's command-line
// tools, and the global assembly cache below <Windows>\assembly.
//
// The tools are our own program (tools/dotnet-host), one program under the
// names ngen.exe, installutil.exe, regasm.exe and gacutil.exe; it tells which
// tool it is by its name and which machine and framework version by its
// folder. What each records on the machine is described in the README.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class MachineRoot;

// The framework versions, newest first.
inline constexpr const char *kDotNetVersions[] = {"v4.0.30319", "v2.0.50727", "v1.1.4322"};

// Installs a framework version's tools into the machine: copies the host
// program into <Windows>\Microsoft.NET\Framework\<version>\ under each
// tool's name (tools empty: ngen.exe, installutil.exe, regasm.exe and
// gacutil.exe). Throws std::filesystem::filesystem_error on I/O failures.
void InstallDotNetFramework(MachineRoot &root, std::string_view version,
                            const std::filesystem::path &hostProgram,
                            const std::vector<std::string> &tools = {});

// The Windows folder of a framework version ("C:\Windows\Microsoft.NET\Framework\v4.0.30319").
std::string DotNetFrameworkFolder(const MachineRoot &root, std::string_view version);

} // namespace win32
