// Names the engine itself reads and writes: well-known variables, the
// contexts of variable writes that change behaviour or are looked for, and
// the registry keys of the engine.
#pragma once

namespace setuphost {

namespace var {
// Progress of long operations (written through ReportProgress).
inline constexpr const char *ThProgress = "QRIX_thProgress";
inline constexpr const char *ThMin = "QRIX_thMin";
inline constexpr const char *ThMax = "QRIX_thMax";
inline constexpr const char *ThProgressText = "QRIX_thProgressText";
inline constexpr const char *ThFinished = "QRIX_thFinished";
inline constexpr const char *ThCancelled = "QRIX_thCancelled";
inline constexpr const char *IsCancelled = "QRIX_IsCancelled";
inline constexpr const char *LastDelegateTick = "QRIX_LastDelegateTick";
inline constexpr const char *LastActiveTick = "QRIX_LastActiveTick";
inline constexpr const char *Timeout = "QRIX_TIMEOUT";
inline constexpr const char *CompressCache = "QRIX_COMPRESS_INSTALLER_CACHE";
inline constexpr const char *Logo = "QRIXLOGO";

inline constexpr const char *TargetDir = "TARGETDIR";
inline constexpr const char *StartMenu = "STARTMENU";
inline constexpr const char *AllUsers = "ALLUSERS";
inline constexpr const char *ProductCode = "PRODUCTCODE";
inline constexpr const char *RevisionCode = "REVISIONCODE";
inline constexpr const char *Title = "TITLE";
inline constexpr const char *EngineCache = "ENGINECACHE";
inline constexpr const char *UninstallLink = "UNINSTALLLINK";
inline constexpr const char *DataDir = "DATADIR";
inline constexpr const char *NeedsUpgrade = "NEEDSUPGRADE";
inline constexpr const char *Maintenance = "MAINTENANCE";
inline constexpr const char *NewInstance = "NEWINSTANCE";
inline constexpr const char *OverrideCache = "OVERRIDECACHE";
inline constexpr const char *Abort = "ABORT";
inline constexpr const char *AbortOnError = "ABORTONERROR";
inline constexpr const char *AbortedOnError = "ABORTEDONERROR";
inline constexpr const char *Silent = "SILENT";
inline constexpr const char *Logged = "LOGGED";
inline constexpr const char *Language = "LANGUAGE";
inline constexpr const char *Progress = "PROGRESS";
inline constexpr const char *ProgressText = "PROGRESSTEXT";
inline constexpr const char *WindowHandle = "WINDOWHANDLE";
inline constexpr const char *Date = "DATE";
inline constexpr const char *Time = "TIME";
inline constexpr const char *TempDir = "TEMPDIR";
inline constexpr const char *SupportDir = "SUPPORTDIR";
inline constexpr const char *CmdLine = "CMDLINE";
} // namespace var

namespace context {
// The one context that changes what SetVariable does (command-line values).
inline constexpr const char *Override = "Inject Override Command Line";
inline constexpr const char *CancelState = "Cancel State";
inline constexpr const char *Bootstrap = "Bootstrap";
inline constexpr const char *Initialization = "Initialization";
inline constexpr const char *PreInitialization = "Pre-Initialization";
} // namespace context

namespace key {
// Where a product's installer cache is registered (+ product code).
inline constexpr const char *IdentCache = "SOFTWARE\\Tarnhold\\Velmora\\Ident.Cache\\";
// The resume entry after a reboot.
inline constexpr const char *RunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\";
// Installed products (+ product code); "PackageCode" holds the revision.
inline constexpr const char *Uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr const char *WindowsNtCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
inline constexpr const char *WindowsCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";
} // namespace key

} // namespace setuphost
