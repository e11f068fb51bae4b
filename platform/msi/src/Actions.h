// The standard actions of the execute sequence.
#pragma once

#include <cstdint>
#include <string>

namespace msi {

class Session;

// Runs a standard action; false when the name is not one.
bool RunStandardAction(Session &s, const std::string &action);

// Ticks of progress an action of the execution phase will report.
uint64_t EstimateTicks(Session &s, const std::string &action);

// Progress ticks of one item that is not a file (a registry value, a
// shortcut, ...); files count their bytes.
constexpr uint64_t kItemTicks = 1024;

// Actions by family (FileActions.cpp, MachineActions.cpp, ShellActions.cpp).
void InstallFilesAction(Session &s);
void RemoveFilesAction(Session &s);
void CreateFoldersAction(Session &s);
void RemoveFoldersAction(Session &s);
void DuplicateFilesAction(Session &s, bool remove);
uint64_t InstallFilesTicks(Session &s);
uint64_t RemoveFilesTicks(Session &s);

void WriteRegistryValuesAction(Session &s);
void RemoveRegistryValuesAction(Session &s);
void WriteIniValuesAction(Session &s);
void RemoveIniValuesAction(Session &s);
void WriteEnvironmentStringsAction(Session &s);
void RemoveEnvironmentStringsAction(Session &s);

void CreateShortcutsAction(Session &s);
void RemoveShortcutsAction(Session &s);
void InstallServicesAction(Session &s);
void DeleteServicesAction(Session &s);
void ServiceControlAction(Session &s, bool start);
// Ticks of StartServices, StopServices or DeleteServices.
uint64_t ServiceTicks(Session &s, const std::string &action);

// Removes empty folders from dir upwards, stopping at the standard folders.
void PruneFolders(Session &s, const std::string &windowsDir);

} // namespace msi
