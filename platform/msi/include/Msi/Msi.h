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
enum : unsigned int {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_OPEN_FAILED = 110,
  ERROR_CALL_NOT_IMPLEMENTED = 120,
  ERROR_BAD_PATHNAME = 161,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DIRECTORY = 267,
  ERROR_INVALID_HANDLE_STATE = 1609,
  ERROR_INSTALL_USEREXIT = 1602,
  ERROR_INSTALL_FAILURE = 1603,
  ERROR_INSTALL_SUSPEND = 1604,
  ERROR_UNKNOWN_PRODUCT = 1605,
  ERROR_UNKNOWN_FEATURE = 1606,
  ERROR_UNKNOWN_COMPONENT = 1607,
  ERROR_UNKNOWN_PROPERTY = 1608,
  ERROR_BAD_CONFIGURATION = 1610,
  ERROR_INSTALL_SOURCE_ABSENT = 1612,
  ERROR_FUNCTION_FAILED = 1627,
  ERROR_INVALID_TABLE = 1628,
  ERROR_DATATYPE_MISMATCH = 1629,
  ERROR_CREATE_FAILED = 1631,
  ERROR_INSTALL_TEMP_UNWRITABLE = 1632,
  ERROR_INSTALL_PLATFORM_UNSUPPORTED = 1633,
  ERROR_INSTALL_ALREADY_RUNNING = 1618,
  ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619,
  ERROR_INSTALL_PACKAGE_INVALID = 1620,
  ERROR_INSTALL_TRANSFORM_FAILURE = 1624,
  ERROR_FUNCTION_NOT_CALLED = 1626,
  ERROR_PATCH_PACKAGE_OPEN_FAILED = 1635,
  ERROR_PATCH_PACKAGE_INVALID = 1636,
  ERROR_PRODUCT_VERSION = 1638,
  ERROR_INVALID_COMMAND_LINE = 1639,
  ERROR_SUCCESS_REBOOT_INITIATED = 1641,
  ERROR_PATCH_TARGET_NOT_FOUND = 1642,
  ERROR_BAD_QUERY_SYNTAX = 1615,
  ERROR_INVALID_FIELD = 1616,
  ERROR_INVALID_DATATYPE = 1804,
  ERROR_SUCCESS_REBOOT_REQUIRED = 3010,
};

// MsiOpenDatabaseA persist modes (passed as small pointer values).
enum : uintptr_t {
  MSIDBOPEN_READONLY = 0,
  MSIDBOPEN_TRANSACT = 1,
  MSIDBOPEN_DIRECT = 2,
  MSIDBOPEN_CREATE = 3,
  MSIDBOPEN_CREATEDIRECT = 4,
  MSIDBOPEN_PATCHFILE = 32,
};

// MsiViewModify modes.
enum : int {
  MSIMODIFY_SEEK = -1,
  MSIMODIFY_REFRESH = 0,
  MSIMODIFY_INSERT = 1,
  MSIMODIFY_UPDATE = 2,
  MSIMODIFY_ASSIGN = 3,
  MSIMODIFY_REPLACE = 4,
  MSIMODIFY_MERGE = 5,
  MSIMODIFY_DELETE = 6,
  MSIMODIFY_INSERT_TEMPORARY = 7,
  MSIMODIFY_VALIDATE = 8,
};

enum : int { MSICOLINFO_NAMES = 0, MSICOLINFO_TYPES = 1 };

inline constexpr int MSI_NULL_INTEGER = static_cast<int>(0x80000000u);

// Summary information: property ids and value types.
enum : unsigned int {
  PID_CODEPAGE = 1,
  PID_TITLE = 2,
  PID_SUBJECT = 3,
  PID_AUTHOR = 4,
  PID_KEYWORDS = 5,
  PID_COMMENTS = 6,
  PID_TEMPLATE = 7,
  PID_LASTAUTHOR = 8,
  PID_REVNUMBER = 9,
  PID_EDITTIME = 10,
  PID_LASTPRINTED = 11,
  PID_CREATE_DTM = 12,
  PID_LASTSAVE_DTM = 13,
  PID_PAGECOUNT = 14,
  PID_WORDCOUNT = 15,
  PID_CHARCOUNT = 16,
  PID_APPNAME = 18,
  PID_SECURITY = 19,
};
enum : unsigned int { VT_EMPTY = 0, VT_I2 = 2, VT_I4 = 3, VT_LPSTR = 30, VT_FILETIME = 64 };

// Product and feature states.
enum : int {
  INSTALLSTATE_NOTUSED = -7,
  INSTALLSTATE_BADCONFIG = -6,
  INSTALLSTATE_INCOMPLETE = -5,
  INSTALLSTATE_SOURCEABSENT = -4,
  INSTALLSTATE_MOREDATA = -3,
  INSTALLSTATE_INVALIDARG = -2,
  INSTALLSTATE_UNKNOWN = -1,
  INSTALLSTATE_BROKEN = 0,
  INSTALLSTATE_ADVERTISED = 1,
  INSTALLSTATE_REMOVED = 1,
  INSTALLSTATE_ABSENT = 2,
  INSTALLSTATE_LOCAL = 3,
  INSTALLSTATE_SOURCE = 4,
  INSTALLSTATE_DEFAULT = 5,
};

// Message kinds (top byte of the message code).
enum : unsigned int {
  INSTALLMESSAGE_FATALEXIT = 0x00000000,
  INSTALLMESSAGE_ERROR = 0x01000000,
  INSTALLMESSAGE_WARNING = 0x02000000,
  INSTALLMESSAGE_USER = 0x03000000,
  INSTALLMESSAGE_INFO = 0x04000000,
  INSTALLMESSAGE_FILESINUSE = 0x05000000,
  INSTALLMESSAGE_RESOLVESOURCE = 0x06000000,
  INSTALLMESSAGE_OUTOFDISKSPACE = 0x07000000,
  INSTALLMESSAGE_ACTIONSTART = 0x08000000,
  INSTALLMESSAGE_ACTIONDATA = 0x09000000,
  INSTALLMESSAGE_PROGRESS = 0x0A000000,
  INSTALLMESSAGE_COMMONDATA = 0x0B000000,
  INSTALLMESSAGE_INITIALIZE = 0x0C000000,
  INSTALLMESSAGE_TERMINATE = 0x0D000000,
  INSTALLMESSAGE_SHOWDIALOG = 0x0E000000,
  INSTALLMESSAGE_INSTALLSTART = 0x1A000000,
  INSTALLMESSAGE_INSTALLEND = 0x1B000000,
};

// Log modes and message filters (one bit per message kind).
enum : uint32_t {
  INSTALLLOGMODE_FATALEXIT = 1u << 0,
  INSTALLLOGMODE_ERROR = 1u << 1,
  INSTALLLOGMODE_WARNING = 1u << 2,
  INSTALLLOGMODE_USER = 1u << 3,
  INSTALLLOGMODE_INFO = 1u << 4,
  INSTALLLOGMODE_FILESINUSE = 1u << 5,
  INSTALLLOGMODE_RESOLVESOURCE = 1u << 6,
  INSTALLLOGMODE_OUTOFDISKSPACE = 1u << 7,
  INSTALLLOGMODE_ACTIONSTART = 1u << 8,
  INSTALLLOGMODE_ACTIONDATA = 1u << 9,
  INSTALLLOGMODE_PROGRESS = 1u << 10,
  INSTALLLOGMODE_PROPERTYDUMP = 1u << 10,
  INSTALLLOGMODE_COMMONDATA = 1u << 11,
  INSTALLLOGMODE_INITIALIZE = 1u << 12,
  INSTALLLOGMODE_VERBOSE = 1u << 12,
  INSTALLLOGMODE_TERMINATE = 1u << 13,
  INSTALLLOGMODE_EXTRADEBUG = 1u << 13,
  INSTALLLOGMODE_SHOWDIALOG = 1u << 14,
  INSTALLLOGMODE_LOGONLYONERROR = 1u << 14,
};
enum : uint32_t { INSTALLLOGATTRIBUTES_APPEND = 1, INSTALLLOGATTRIBUTES_FLUSHEACHLINE = 2 };

// User-interface levels.
enum : int {
  INSTALLUILEVEL_NOCHANGE = 0,
  INSTALLUILEVEL_DEFAULT = 1,
  INSTALLUILEVEL_NONE = 2,
  INSTALLUILEVEL_BASIC = 3,
  INSTALLUILEVEL_REDUCED = 4,
  INSTALLUILEVEL_FULL = 5,
  INSTALLUILEVEL_HIDECANCEL = 0x20,
  INSTALLUILEVEL_PROGRESSONLY = 0x40,
  INSTALLUILEVEL_ENDDIALOG = 0x80,
  INSTALLUILEVEL_SOURCERESONLY = 0x100,
};

// Message-box buttons and answers used by the message codes.
enum : unsigned int {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_ABORTRETRYIGNORE = 0x2,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// Run modes of MsiGetMode.
enum : int {
  MSIRUNMODE_ADMIN = 0,
  MSIRUNMODE_ADVERTISE = 1,
  MSIRUNMODE_MAINTENANCE = 2,
  MSIRUNMODE_ROLLBACKENABLED = 3,
  MSIRUNMODE_LOGENABLED = 4,
  MSIRUNMODE_OPERATIONS = 5,
  MSIRUNMODE_REBOOTATEND = 6,
  MSIRUNMODE_REBOOTNOW = 7,
  MSIRUNMODE_CABINET = 8,
  MSIRUNMODE_SOURCESHORTNAMES = 9,
  MSIRUNMODE_TARGETSHORTNAMES = 10,
  MSIRUNMODE_WINDOWS9X = 12,
  MSIRUNMODE_ZAWENABLED = 13,
  MSIRUNMODE_SCHEDULED = 16,
  MSIRUNMODE_ROLLBACK = 17,
  MSIRUNMODE_COMMIT = 18,
};

// Source list kinds of MsiSourceListAddSourceA and friends.
enum : uint32_t { MSISOURCETYPE_NETWORK = 1, MSISOURCETYPE_URL = 2, MSISOURCETYPE_MEDIA = 4 };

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
unsigned int MsiDatabaseApplyTransformA(MSIHANDLE hDatabase, const char *szTransformFile, int iErrorConditions);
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
unsigned int MsiRecordGetStringA(MSIHANDLE hRecord, unsigned int iField, char *szValueBuf, uint32_t *pcchValueBuf);
unsigned int MsiRecordSetStringA(MSIHANDLE hRecord, unsigned int iField, const char *szValue);
unsigned int MsiRecordSetStreamA(MSIHANDLE hRecord, unsigned int iField, const char *szFilePath);
unsigned int MsiRecordReadStream(MSIHANDLE hRecord, unsigned int iField, char *szDataBuf, uint32_t *pcbDataBuf);
unsigned int MsiRecordClearData(MSIHANDLE hRecord);
// Formats field 0 of the record with its fields (and, with a package handle,
// the package's properties, files, components and folders).
unsigned int MsiFormatRecordA(MSIHANDLE hInstall, MSIHANDLE hRecord, char *szResultBuf, uint32_t *pcchResultBuf);

// ---- summary information ------------------------------------------------
unsigned int MsiGetSummaryInformationA(MSIHANDLE hDatabase, const char *szDatabasePath, unsigned int uiUpdateCount,
                                       MSIHANDLE *phSummaryInfo);
unsigned int MsiSummaryInfoGetPropertyCount(MSIHANDLE hSummaryInfo, unsigned int *puiPropertyCount);
unsigned int MsiSummaryInfoGetPropertyA(MSIHANDLE hSummaryInfo, unsigned int uiProperty, unsigned int *puiDataType,
                                        int *piValue, MSIFILETIME *pftValue, char *szValueBuf,
                                        uint32_t *pcchValueBuf);
unsigned int MsiSummaryInfoSetPropertyA(MSIHANDLE hSummaryInfo, unsigned int uiProperty, unsigned int uiDataType,
                                        int iValue, MSIFILETIME *pftValue, const char *szValue);
unsigned int MsiSummaryInfoPersist(MSIHANDLE hSummaryInfo);

// ---- user interface and logging ------------------------------------------
int MsiSetInternalUI(int dwUILevel, void *phWnd);
INSTALLUI_HANDLERA MsiSetExternalUIA(INSTALLUI_HANDLERA puiHandler, uint32_t dwMessageFilter, void *pvContext);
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
unsigned int MsiEnumPatchesA(const char *szProduct, uint32_t iPatchIndex, char *lpPatchBuf, char *lpTransformsBuf,
                             uint32_t *pcchTransformsBuf);
unsigned int MsiSourceListAddSourceA(const char *szProduct, const char *szUserName, uint32_t dwReserved,
                                     const char *szSource);

// ---- packages and sessions -------------------------------------------------
unsigned int MsiOpenPackageA(const char *szPackagePath, MSIHANDLE *hProduct);
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE hInstall);
unsigned int MsiSetPropertyA(MSIHANDLE hInstall, const char *szName, const char *szValue);
unsigned int MsiGetPropertyA(MSIHANDLE hInstall, const char *szName, char *szValueBuf, uint32_t *pcchValueBuf);
unsigned int MsiDoActionA(MSIHANDLE hInstall, const char *szAction);
int MsiGetMode(MSIHANDLE hInstall, int eRunMode);
int MsiEvaluateConditionA(MSIHANDLE hInstall, const char *szCondition); // MSICONDITION: 0 false, 1 true, 2 none, 3 error
unsigned int MsiGetTargetPathA(MSIHANDLE hInstall, const char *szFolder, char *szPathBuf, uint32_t *pcchPathBuf);
unsigned int MsiGetSourcePathA(MSIHANDLE hInstall, const char *szFolder, char *szPathBuf, uint32_t *pcchPathBuf);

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
unsigned int MsiServiceCreatePatchA(const char *szOldPackage, const char *szNewPackage, const char *szNewSourceDir,
                                    const char *szPatchPath);
// Test hook: the transaction fails at its nth change (1-based; 0: never).
// With bAbandon the failure leaves the journal behind as a crash would (the
// next transaction on the root rolls it back). Answers the number of
// changes made by the last transaction.
unsigned int MsiServiceSetFaultInjection(uint32_t nFailAtChange, int bAbandon);
unsigned int MsiServiceLastChangeCount();

} // extern "C"
