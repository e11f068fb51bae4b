// Exported settings: user interface, logging, the machine root, dry run and
// the test hooks.
#include "ApiGuard.h"
#include "Service.h"

#include "Win32/MachineRoot.h"

using namespace msi;

extern "C" {

// Passes the level on and returns the service's result unchanged; the second argument is ignored.
int MsiSetInternalUI(int dwUILevel, void *) {
  return Service::Instance().SetInternalUi(dwUILevel);
}

INSTALLUI_HANDLERA MsiSetExternalUIA(INSTALLUI_HANDLERA puiHandler, uint32_t dwMessageFilter,
                                     void *pvContext) {
  return Service::Instance().SetExternalUi(puiHandler, dwMessageFilter, pvContext);
}

// Builds new log settings and hands them to the service even when logging is not requested, in
// which case a default LogSettings is passed.
unsigned int MsiEnableLogA(uint32_t dwLogMode, const char *szLogFile, uint32_t dwLogAttributes) {
  return Guard([&]() -> unsigned {
    LogSettings log;
    // Logging is set up only when the file name is non-empty and the mode is nonzero; a null or
    // empty name, or mode 0, skips the probe.
    if (szLogFile && *szLogFile && dwLogMode) {
      log.mode = dwLogMode;
      try {
        // A name HostPath cannot map throws here and is reported as ERROR_PATH_NOT_FOUND instead
        // of reaching Guard.
        log.file = Service::Instance().HostPath(szLogFile).string();
      } catch (const std::exception &) {
        return ERROR_PATH_NOT_FOUND;
      }
      log.attributes = dwLogAttributes;
      // The file must be writable now; without APPEND it starts empty.
      FILE *f = std::fopen(log.file.c_str(), (dwLogAttributes & INSTALLLOGATTRIBUTES_APPEND) ? "ab" : "wb");
      if (!f)
        return ERROR_PATH_NOT_FOUND;
      std::fclose(f);
    }
    Service::Instance().SetLog(std::move(log));
    return ERROR_SUCCESS;
  });
}

unsigned int MsiServiceOpenMachineRoot(const char *szMachineRootDir) {
  return Guard([&]() -> unsigned {
    if (!szMachineRootDir)
      return ERROR_INVALID_PARAMETER;
    try {
      // Only MachineRootError is turned into ERROR_PATH_NOT_FOUND; any other exception is left to
      // Guard.
      Service::Instance().OpenMachineRoot(szMachineRootDir);
    } catch (const win32::MachineRootError &) {
      return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_SUCCESS;
  });
}

unsigned int MsiServiceSetDryRun(int bEnable, MSISERVICE_DRYRUN_CALLBACK pfnCallback, void *pvContext) {
  DryRunSettings d;
  d.enabled = bEnable != 0;
  // When dry run is disabled the callback and context are cleared, so no earlier pointers are kept
  // in the settings.
  d.callback = bEnable ? pfnCallback : nullptr;
  d.context = bEnable ? pvContext : nullptr;
  Service::Instance().SetDryRun(d);
  return ERROR_SUCCESS;
}

unsigned int MsiServiceSetLockWait(uint32_t dwMilliseconds) {
  Service::Instance().setLockWaitMs(dwMilliseconds);
  return ERROR_SUCCESS;
}

unsigned int MsiServiceSetFaultInjection(uint32_t nFailAtChange, int bAbandon) {
  // The abandon flag is reduced to a bool; the change number is passed through as given.
  Service::Instance().SetFault(nFailAtChange, bAbandon != 0);
  return ERROR_SUCCESS;
}

unsigned int MsiServiceLastChangeCount() {
  return Service::Instance().lastChangeCount();
}

} // extern "C"

#include "Patch.h"

extern "C" unsigned int MsiServiceCreatePatchA(const char *szOldPackage, const char *szNewPackage,
                                               const char *szNewSourceDir, const char *szPatchPath) {
  return Guard([&]() -> unsigned {
    // The new source directory is optional; the other three paths are required.
    if (!szOldPackage || !szNewPackage || !szPatchPath)
      return ERROR_INVALID_PARAMETER;
    auto &service = Service::Instance();
    // Each path goes through HostPath before CreatePatch is called, so a mapping failure throws
    // inside Guard; a null or empty source directory becomes an empty path.
    msi::CreatePatch(service.HostPath(szOldPackage), service.HostPath(szNewPackage),
                     szNewSourceDir && *szNewSourceDir ? service.HostPath(szNewSourceDir)
                                                       : std::filesystem::path(),
                     service.HostPath(szPatchPath));
    return ERROR_SUCCESS;
  });
}
