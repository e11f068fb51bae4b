// The Windows Installer service of a machine root: the installer functions a
// setup engine loads at run time (from libmsiservice.so), working on genuine
// .msi packages and installing into the machine root of the win32 layer.
//
// The functions keep the names, arguments, handle rules and result codes of
// their Windows namesakes (ANSI forms). Texts are single-byte strings; sizes
// are counted in characters without the terminating zero, and a buffer that
// is too small answers ERROR_MORE_DATA with the needed size.
//
// Paths: a path with a drive letter ("C:\Setup\app.msi") or a UNC path is a
// Windows path of the machine root; any other path names a file of the host
// (for packages the caller keeps outside the machine, e.g. in a temporary
// folder). Installing writes only below the machine root.
//
// The machine root is the one given to MsiServiceOpenMachineRoot, else the
// folder named by SETUPHOST_MACHINE, else the default root of the win32
// layer (created on first use).
#pragma once

#include <cstdint>

typedef uint32_t MSIHANDLE;

// The external user-interface handler: message kind in the top byte of
// iMessageType (INSTALLMESSAGE_*), button and icon flags in the low bits.
// Answers 0 (not handled), an IDOK..IDNO button, or -1 (error).
typedef int (*INSTALLUI_HANDLERA)(void *pvContext, unsigned int iMessageType, const char *szMessage);

// A change that a dry run would make, as one line of text.
typedef void (*MSISERVICE_DRYRUN_CALLBACK)(void *pvContext, const char *szChange);

struct MSIFILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

namespace msi {

// Result codes.
inline constexpr unsigned int ERROR_SUCCESS = 0;
inline constexpr unsigned int ERROR_FILE_NOT_FOUND = 2;
inline constexpr unsigned int ERROR_PATH_NOT_FOUND = 3;
inline constexpr unsigned int ERROR_ACCESS_DENIED = 5;
inline constexpr unsigned int ERROR_INVALID_HANDLE = 6;
inline constexpr unsigned int ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr unsigned int ERROR_INVALID_DATA = 13;
inline constexpr unsigned int ERROR_OUTOFMEMORY = 14;
inline constexpr unsigned int ERROR_INVALID_PARAMETER = 87;
inline constexpr unsigned int ERROR_OPEN_FAILED = 110;
inline constexpr unsigned int ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr unsigned int ERROR_BAD_PATHNAME = 161;
inline constexpr unsigned int ERROR_MORE_DATA = 234;
inline constexpr unsigned int ERROR_NO_MORE_ITEMS = 259;
inline constexpr unsigned int ERROR_DIRECTORY = 267;
inline constexpr unsigned int ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr unsigned int ERROR_INSTALL_USEREXIT = 1602;
inline constexpr unsigned int ERROR_INSTALL_FAILURE = 1603;
inline constexpr unsigned int ERROR_INSTALL_SUSPEND = 1604;
inline constexpr unsigned int ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr unsigned int ERROR_UNKNOWN_FEATURE = 1606;
inline constexpr unsigned int ERROR_UNKNOWN_COMPONENT = 1607;
inline constexpr unsigned int ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr unsigned int ERROR_BAD_CONFIGURATION = 1610;
inline constexpr unsigned int ERROR_INSTALL_SOURCE_ABSENT = 1612;
inline constexpr unsigned int ERROR_FUNCTION_FAILED = 1627;
inline constexpr unsigned int ERROR_INVALID_TABLE = 1628;
inline constexpr unsigned int ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr unsigned int ERROR_CREATE_FAILED = 1631;
inline constexpr unsigned int ERROR_INSTALL_TEMP_UNWRITABLE = 1632;
inline constexpr unsigned int ERROR_INSTALL_PLATFORM_UNSUPPORTED = 1633;
inline constexpr unsigned int ERROR_INSTALL_ALREADY_RUNNING = 1618;
inline constexpr unsigned int ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
inline constexpr unsigned int ERROR_INSTALL_PACKAGE_INVALID = 1620;
inline constexpr unsigned int ERROR_INSTALL_TRANSFORM_FAILURE = 1624;
inline constexpr unsigned int ERROR_FUNCTION_NOT_CALLED = 1626;
inline constexpr unsigned int ERROR_PATCH_PACKAGE_OPEN_FAILED = 1635;
inline constexpr unsigned int ERROR_PATCH_PACKAGE_INVALID = 1636;
inline constexpr unsigned int ERROR_PRODUCT_VERSION = 1638;
inline constexpr unsigned int ERROR_INVALID_COMMAND_LINE = 1639;
inline constexpr unsigned int ERROR_SUCCESS_REBOOT_INITIATED = 1641;
inline constexpr unsigned int ERROR_PATCH_TARGET_NOT_FOUND = 1642;
inline constexpr unsigned int ERROR_BAD_QUERY_SYNTAX = 1615;
inline constexpr unsigned int ERROR_INVALID_FIELD = 1616;
inline constexpr unsigned int ERROR_INVALID_DATATYPE = 1804;
inline constexpr unsigned int ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

// MsiOpenDatabaseA persist modes (passed as small pointer values).
inline constexpr uintptr_t MSIDBOPEN_READONLY = 0;
inline constexpr uintptr_t MSIDBOPEN_TRANSACT = 1;
inline constexpr uintptr_t MSIDBOPEN_DIRECT = 2;
inline constexpr uintptr_t MSIDBOPEN_CREATE = 3;
inline constexpr uintptr_t MSIDBOPEN_CREATEDIRECT = 4;
inline constexpr uintptr_t MSIDBOPEN_PATCHFILE = 32;

// MsiViewModify modes.
inline constexpr int MSIMODIFY_SEEK = -1;
inline constexpr int MSIMODIFY_REFRESH = 0;
inline constexpr int MSIMODIFY_INSERT = 1;
inline constexpr int MSIMODIFY_UPDATE = 2;
inline constexpr int MSIMODIFY_ASSIGN = 3;
inline constexpr int MSIMODIFY_REPLACE = 4;
inline constexpr int MSIMODIFY_MERGE = 5;
inline constexpr int MSIMODIFY_DELETE = 6;
inline constexpr int MSIMODIFY_INSERT_TEMPORARY = 7;
inline constexpr int MSIMODIFY_VALIDATE = 8;

inline constexpr int MSICOLINFO_NAMES = 0;
inline constexpr int MSICOLINFO_TYPES = 1;

inline constexpr int MSI_NULL_INTEGER = static_cast<int>(0x80000000u);

// Summary information: property ids and value types.
inline constexpr unsigned int PID_CODEPAGE = 1;
inline constexpr unsigned int PID_TITLE = 2;
inline constexpr unsigned int PID_SUBJECT = 3;
inline constexpr unsigned int PID_AUTHOR = 4;
inline constexpr unsigned int PID_KEYWORDS = 5;
inline constexpr unsigned int PID_COMMENTS = 6;
inline constexpr unsigned int PID_TEMPLATE = 7;
inline constexpr unsigned int PID_LASTAUTHOR = 8;
inline constexpr unsigned int PID_REVNUMBER = 9;
inline constexpr unsigned int PID_EDITTIME = 10;
inline constexpr unsigned int PID_LASTPRINTED = 11;
inline constexpr unsigned int PID_CREATE_DTM = 12;
inline constexpr unsigned int PID_LASTSAVE_DTM = 13;
inline constexpr unsigned int PID_PAGECOUNT = 14;
inline constexpr unsigned int PID_WORDCOUNT = 15;
inline constexpr unsigned int PID_CHARCOUNT = 16;
inline constexpr unsigned int PID_APPNAME = 18;
inline constexpr unsigned int PID_SECURITY = 19;
inline constexpr unsigned int VT_EMPTY = 0;
inline constexpr unsigned int VT_I2 = 2;
inline constexpr unsigned int VT_I4 = 3;
inline constexpr unsigned int VT_LPSTR = 30;
inline constexpr unsigned int VT_FILETIME = 64;

// Product and feature states.
inline constexpr int INSTALLSTATE_NOTUSED = -7;
inline constexpr int INSTALLSTATE_BADCONFIG = -6;
inline constexpr int INSTALLSTATE_INCOMPLETE = -5;
inline constexpr int INSTALLSTATE_SOURCEABSENT = -4;
inline constexpr int INSTALLSTATE_MOREDATA = -3;
inline constexpr int INSTALLSTATE_INVALIDARG = -2;
inline constexpr int INSTALLSTATE_UNKNOWN = -1;
inline constexpr int INSTALLSTATE_BROKEN = 0;
inline constexpr int INSTALLSTATE_ADVERTISED = 1;
inline constexpr int INSTALLSTATE_REMOVED = 1;
inline constexpr int INSTALLSTATE_ABSENT = 2;
inline constexpr int INSTALLSTATE_LOCAL = 3;
inline constexpr int INSTALLSTATE_SOURCE = 4;
inline constexpr int INSTALLSTATE_DEFAULT = 5;

// Message kinds (top byte of the message code).
inline constexpr unsigned int INSTALLMESSAGE_FATALEXIT = 0x00000000;
inline constexpr unsigned int INSTALLMESSAGE_ERROR = 0x01000000;
inline constexpr unsigned int INSTALLMESSAGE_WARNING = 0x02000000;
inline constexpr unsigned int INSTALLMESSAGE_USER = 0x03000000;
inline constexpr unsigned int INSTALLMESSAGE_INFO = 0x04000000;
inline constexpr unsigned int INSTALLMESSAGE_FILESINUSE = 0x05000000;
inline constexpr unsigned int INSTALLMESSAGE_RESOLVESOURCE = 0x06000000;
inline constexpr unsigned int INSTALLMESSAGE_OUTOFDISKSPACE = 0x07000000;
inline constexpr unsigned int INSTALLMESSAGE_ACTIONSTART = 0x08000000;
inline constexpr unsigned int INSTALLMESSAGE_ACTIONDATA = 0x09000000;
inline constexpr unsigned int INSTALLMESSAGE_PROGRESS = 0x0A000000;
inline constexpr unsigned int INSTALLMESSAGE_COMMONDATA = 0x0B000000;
inline constexpr unsigned int INSTALLMESSAGE_INITIALIZE = 0x0C000000;
inline constexpr unsigned int INSTALLMESSAGE_TERMINATE = 0x0D000000;
inline constexpr unsigned int INSTALLMESSAGE_SHOWDIALOG = 0x0E000000;
inline constexpr unsigned int INSTALLMESSAGE_INSTALLSTART = 0x1A000000;
inline constexpr unsigned int INSTALLMESSAGE_INSTALLEND = 0x1B000000;

// Log modes and message filters (one bit per message kind).
inline constexpr uint32_t INSTALLLOGMODE_FATALEXIT = 1u << 0;
inline constexpr uint32_t INSTALLLOGMODE_ERROR = 1u << 1;
inline constexpr uint32_t INSTALLLOGMODE_WARNING = 1u << 2;
inline constexpr uint32_t INSTALLLOGMODE_USER = 1u << 3;
inline constexpr uint32_t INSTALLLOGMODE_INFO = 1u << 4;
inline constexpr uint32_t INSTALLLOGMODE_FILESINUSE = 1u << 5;
inline constexpr uint32_t INSTALLLOGMODE_RESOLVESOURCE = 1u << 6;
inline constexpr uint32_t INSTALLLOGMODE_OUTOFDISKSPACE = 1u << 7;
inline constexpr uint32_t INSTALLLOGMODE_ACTIONSTART = 1u << 8;
inline constexpr uint32_t INSTALLLOGMODE_ACTIONDATA = 1u << 9;
inline constexpr uint32_t INSTALLLOGMODE_PROGRESS = 1u << 10;
inline constexpr uint32_t INSTALLLOGMODE_PROPERTYDUMP = 1u << 10;
inline constexpr uint32_t INSTALLLOGMODE_COMMONDATA = 1u << 11;
inline constexpr uint32_t INSTALLLOGMODE_INITIALIZE = 1u << 12;
inline constexpr uint32_t INSTALLLOGMODE_VERBOSE = 1u << 12;
inline constexpr uint32_t INSTALLLOGMODE_TERMINATE = 1u << 13;
inline constexpr uint32_t INSTALLLOGMODE_EXTRADEBUG = 1u << 13;
inline constexpr uint32_t INSTALLLOGMODE_SHOWDIALOG = 1u << 14;
inline constexpr uint32_t INSTALLLOGMODE_LOGONLYONERROR = 1u << 14;
inline constexpr uint32_t INSTALLLOGATTRIBUTES_APPEND = 1;
inline constexpr uint32_t INSTALLLOGATTRIBUTES_FLUSHEACHLINE = 2;

// User-interface levels.
inline constexpr int INSTALLUILEVEL_NOCHANGE = 0;
inline constexpr int INSTALLUILEVEL_DEFAULT = 1;
inline constexpr int INSTALLUILEVEL_NONE = 2;
inline constexpr int INSTALLUILEVEL_BASIC = 3;
inline constexpr int INSTALLUILEVEL_REDUCED = 4;
inline constexpr int INSTALLUILEVEL_FULL = 5;
inline constexpr int INSTALLUILEVEL_HIDECANCEL = 0x20;
inline constexpr int INSTALLUILEVEL_PROGRESSONLY = 0x40;
inline constexpr int INSTALLUILEVEL_ENDDIALOG = 0x80;
inline constexpr int INSTALLUILEVEL_SOURCERESONLY = 0x100;

// Message-box buttons and answers used by the message codes.
inline constexpr unsigned int MB_OK = 0x0;
inline constexpr unsigned int MB_OKCANCEL = 0x1;
inline constexpr unsigned int MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned int MB_YESNOCANCEL = 0x3;
inline constexpr unsigned int MB_YESNO = 0x4;
inline constexpr unsigned int MB_RETRYCANCEL = 0x5;
inline constexpr unsigned int MB_ICONERROR = 0x10;
inline constexpr unsigned int MB_ICONQUESTION = 0x20;
inline constexpr unsigned int MB_ICONWARNING = 0x30;
inline constexpr unsigned int MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Run modes of MsiGetMode.
inline constexpr int MSIRUNMODE_ADMIN = 0;
inline constexpr int MSIRUNMODE_ADVERTISE = 1;
inline constexpr int MSIRUNMODE_MAINTENANCE = 2;
inline constexpr int MSIRUNMODE_ROLLBACKENABLED = 3;
inline constexpr int MSIRUNMODE_LOGENABLED = 4;
inline constexpr int MSIRUNMODE_OPERATIONS = 5;
inline constexpr int MSIRUNMODE_REBOOTATEND = 6;
inline constexpr int MSIRUNMODE_REBOOTNOW = 7;
inline constexpr int MSIRUNMODE_CABINET = 8;
inline constexpr int MSIRUNMODE_SOURCESHORTNAMES = 9;
inline constexpr int MSIRUNMODE_TARGETSHORTNAMES = 10;
inline constexpr int MSIRUNMODE_WINDOWS9X = 12;
inline constexpr int MSIRUNMODE_ZAWENABLED = 13;
inline constexpr int MSIRUNMODE_SCHEDULED = 16;
inline constexpr int MSIRUNMODE_ROLLBACK = 17;
inline constexpr int MSIRUNMODE_COMMIT = 18;

// Source list kinds of MsiSourceListAddSourceA and friends.
inline constexpr uint32_t MSISOURCETYPE_NETWORK = 1;
inline constexpr uint32_t MSISOURCETYPE_URL = 2;
inline constexpr uint32_t MSISOURCETYPE_MEDIA = 4;

} // namespace msi

extern "C" {

// ---- handles -----------------------------------------------------------
unsigned int MsiCloseHandle(MSIHANDLE hAny);
unsigned int MsiCloseAllHandles();

// ---- databases, views and records -----------------------------------------
// szPersist: a MSIDBOPEN_* mode, or the path the database is committed to.
unsigned int MsiOpenDatabaseA(const char *szDatabasePath, const char *szPersist, MSIHANDLE *phDatabase);
unsigned int MsiDatabaseCommit(MSIHANDLE hDatabase);
unsigned int MsiDatabaseOpenViewA(MSIHANDLE hDatabase, const char *szQuery, MSIHANDLE *phView);
unsigned int MsiDatabaseGetPrimaryKeysA(MSIHANDLE hDatabase, const char *szTableName, MSIHANDLE *phRecord);
int MsiDatabaseIsTablePersistentA(MSIHANDLE hDatabase, const char *szTableName);
unsigned int MsiDatabaseApplyTransformA(MSIHANDLE hDatabase, const char *szTransformFile,
                                        int iErrorConditions);
unsigned int MsiViewExecute(MSIHANDLE hView, MSIHANDLE hRecord);
unsigned int MsiViewFetch(MSIHANDLE hView, MSIHANDLE *phRecord);
unsigned int MsiViewModify(MSIHANDLE hView, int eModifyMode, MSIHANDLE hRecord);
unsigned int MsiViewGetColumnInfo(MSIHANDLE hView, int eColumnInfo, MSIHANDLE *phRecord);
unsigned int MsiViewClose(MSIHANDLE hView);

MSIHANDLE MsiCreateRecord(unsigned int cParams);
unsigned int MsiRecordGetFieldCount(MSIHANDLE hRecord);
int MsiRecordIsNull(MSIHANDLE hRecord, unsigned int iField);
unsigned int MsiRecordDataSize(MSIHANDLE hRecord, unsigned int iField);
int MsiRecordGetInteger(MSIHANDLE hRecord, unsigned int iField);
unsigned int MsiRecordSetInteger(MSIHANDLE hRecord, unsigned int iField, int iValue);
unsigned int MsiRecordGetStringA(MSIHANDLE hRecord, unsigned int iField, char *szValueBuf,
                                 uint32_t *pcchValueBuf);
unsigned int MsiRecordSetStringA(MSIHANDLE hRecord, unsigned int iField, const char *szValue);
unsigned int MsiRecordSetStreamA(MSIHANDLE hRecord, unsigned int iField, const char *szFilePath);
unsigned int MsiRecordReadStream(MSIHANDLE hRecord, unsigned int iField, char *szDataBuf,
                                 uint32_t *pcbDataBuf);
unsigned int MsiRecordClearData(MSIHANDLE hRecord);
// Formats field 0 of the record with its fields (and, with a package handle,
// the package's properties, files, components and folders).
unsigned int MsiFormatRecordA(MSIHANDLE hInstall, MSIHANDLE hRecord, char *szResultBuf,
                              uint32_t *pcchResultBuf);

// ---- summary information ------------------------------------------------
unsigned int MsiGetSummaryInformationA(MSIHANDLE hDatabase, const char *szDatabasePath,
                                       unsigned int uiUpdateCount, MSIHANDLE *phSummaryInfo);
unsigned int MsiSummaryInfoGetPropertyCount(MSIHANDLE hSummaryInfo, unsigned int *puiPropertyCount);
unsigned int MsiSummaryInfoGetPropertyA(MSIHANDLE hSummaryInfo, unsigned int uiProperty,
                                        unsigned int *puiDataType, int *piValue, MSIFILETIME *pftValue,
                                        char *szValueBuf, uint32_t *pcchValueBuf);
unsigned int MsiSummaryInfoSetPropertyA(MSIHANDLE hSummaryInfo, unsigned int uiProperty,
                                        unsigned int uiDataType, int iValue, MSIFILETIME *pftValue,
                                        const char *szValue);
unsigned int MsiSummaryInfoPersist(MSIHANDLE hSummaryInfo);

// ---- user interface and logging ------------------------------------------
int MsiSetInternalUI(int dwUILevel, void *phWnd);
INSTALLUI_HANDLERA MsiSetExternalUIA(INSTALLUI_HANDLERA puiHandler, uint32_t dwMessageFilter,
                                     void *pvContext);
unsigned int MsiEnableLogA(uint32_t dwLogMode, const char *szLogFile, uint32_t dwLogAttributes);

// ---- products ------------------------------------------------------------
unsigned int MsiInstallProductA(const char *szPackagePath, const char *szCommandLine);
unsigned int MsiConfigureProductExA(const char *szProduct, int iInstallLevel, int eInstallState,
                                    const char *szCommandLine);
unsigned int MsiReinstallProductA(const char *szProduct, uint32_t szReinstallMode);
unsigned int MsiApplyPatchA(const char *szPatchPackage, const char *szInstallPackage, int eInstallType,
                            const char *szCommandLine);
int MsiQueryProductStateA(const char *szProduct);
int MsiQueryFeatureStateA(const char *szProduct, const char *szFeature);
unsigned int MsiGetProductInfoA(const char *szProduct, const char *szAttribute, char *lpValueBuf,
                                uint32_t *pcchValueBuf);
unsigned int MsiEnumProductsA(uint32_t iProductIndex, char *lpProductBuf);
unsigned int MsiEnumPatchesA(const char *szProduct, uint32_t iPatchIndex, char *lpPatchBuf,
                             char *lpTransformsBuf, uint32_t *pcchTransformsBuf);
unsigned int MsiSourceListAddSourceA(const char *szProduct, const char *szUserName, uint32_t dwReserved,
                                     const char *szSource);

// ---- packages and sessions -------------------------------------------------
unsigned int MsiOpenPackageA(const char *szPackagePath, MSIHANDLE *hProduct);
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE hInstall);
unsigned int MsiSetPropertyA(MSIHANDLE hInstall, const char *szName, const char *szValue);
unsigned int MsiGetPropertyA(MSIHANDLE hInstall, const char *szName, char *szValueBuf,
                             uint32_t *pcchValueBuf);
unsigned int MsiDoActionA(MSIHANDLE hInstall, const char *szAction);
int MsiGetMode(MSIHANDLE hInstall, int eRunMode);
int MsiEvaluateConditionA(MSIHANDLE hInstall,
                          const char *szCondition); // MSICONDITION: 0 false, 1 true, 2 none, 3 error
unsigned int MsiGetTargetPathA(MSIHANDLE hInstall, const char *szFolder, char *szPathBuf,
                               uint32_t *pcchPathBuf);
unsigned int MsiGetSourcePathA(MSIHANDLE hInstall, const char *szFolder, char *szPathBuf,
                               uint32_t *pcchPathBuf);

// ---- the service itself (not Windows functions) ----------------------------
// Selects the machine root (host folder) for every later call of this
// process. ERROR_PATH_NOT_FOUND when dir holds no machine root.
unsigned int MsiServiceOpenMachineRoot(const char *szMachineRootDir);
// Dry run: while on, transactions make no change; every change they would
// make is reported to the callback, one line each, and they end with the
// code they would have ended with.
unsigned int MsiServiceSetDryRun(int bEnable, MSISERVICE_DRYRUN_CALLBACK pfnCallback, void *pvContext);
// How long a transaction waits for another one on the same machine root
// before it answers ERROR_INSTALL_ALREADY_RUNNING (0: at once, the default).
unsigned int MsiServiceSetLockWait(uint32_t dwMilliseconds);
// Writes a patch package (see README) that turns the package szOldPackage
// into szNewPackage: the changed and added rows and the new and changed
// files. szNewSourceDir holds the new package's uncompressed files when it
// has no cabinet (may be null).
unsigned int MsiServiceCreatePatchA(const char *szOldPackage, const char *szNewPackage,
                                    const char *szNewSourceDir, const char *szPatchPath);
// Test hook: the transaction fails at its nth change (1-based; 0: never).
// With bAbandon the failure leaves the journal behind as a crash would (the
// next transaction on the root rolls it back). Answers the number of
// changes made by the last transaction.
unsigned int MsiServiceSetFaultInjection(uint32_t nFailAtChange, int bAbandon);
unsigned int MsiServiceLastChangeCount();

} // extern "C"
