// Exported product functions: installing, configuring, reinstalling,
// patching, product state and information, source lists, and sessions on
// packages (MsiOpenPackage, MsiDoAction, ...).
#include "ApiGuard.h"
#include "ApiObjects.h"
#include "Patch.h"
#include "Registration.h"
#include "Service.h"
#include "Session.h"
#include "Util.h"

#include "Win32/MachineRoot.h"
#include "Win32/Paths.h"

using namespace msi;

namespace msi {
namespace {

// Where a located package lives: host is the path opened from this process's file system, and
// windows is the same file as seen inside the machine.
struct Package {
  fs::path host;
  std::string windows; // empty when the package is not in the machine
};

// The host path of a package, and its Windows path when it is in the machine.
std::optional<Package> Locate(const std::string &path) {
  // HostPath failures of any std::exception type, and paths that are not regular files (including
  // when the check itself errors), both yield nullopt. A Windows-style input is only normalized;
  // any other input is made absolute and converted, leaving windows empty when ToWindows gives
  // nothing.
  Package p;
  try {
    p.host = Service::Instance().HostPath(path);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(p.host, ec))
    return std::nullopt;
  if (Service::IsWindowsPath(path))
    p.windows = Service::Instance().Root()->paths().Normalize(path);
  else if (auto w = Service::Instance().Root()->paths().ToWindows(fs::absolute(p.host, ec)))
    p.windows = *w;
  return p;
}

// Read-only open; a DbError is left for the caller, and each caller here maps it to its own result
// code.
std::shared_ptr<Database> OpenPackage(const fs::path &host) {
  return Database::Open(host.string(), Database::Mode::ReadOnly);
}

// Everything one Install call needs. The patch fields are filled only by MsiApplyPatchA, and a
// non-empty patchedPackage makes the session run from that temporary database instead of the
// caller's package.
struct Run {
  std::map<std::string, std::string> properties;
  std::string commandLine;
  std::string patchCode, patchDisplayName;
  fs::path patchFile, patchedPackage;
};

// One installation on a package, under the machine lock.
unsigned Install(const std::string &packagePath, Run run) {
  // Steps run in a fixed order: locate and open the package, take the machine lock, recover any
  // interrupted transaction, read its codes, pick the database to run from, and only then build
  // and initialize the session.
  auto root = Service::Instance().Root();
  Messenger messenger(Service::Instance().Ui(), Service::Instance().Log());
  auto package = Locate(packagePath);
  if (!package)
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  std::shared_ptr<Database> db;
  try {
    db = OpenPackage(package->host);
  } catch (const DbError &) {
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  MachineLock lock;
  if (!lock.Acquire(root->location(), Service::Instance().lockWaitMs()))
    return ERROR_INSTALL_ALREADY_RUNNING;
  // Recovery runs under the machine lock, so it finishes before this run reads product state.
  Transaction::Recover(*root);

  // An installed product is maintained from its cached package, which knows
  // what was installed (and carries the patches applied since).
  std::string productCode, packageCode;
  try {
    for (const auto &r : db->Select("SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'"))
      productCode = Upper(r.String(1));
    SummaryInfo si(db, 0);
    // The package code is the first 38 characters of the revision number, the length of a braced
    // GUID, so any text after it is dropped before the comparison below.
    packageCode = Upper(si.Get(PID_REVNUMBER).text.substr(0, 38));
  } catch (const DbError &) {
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  // An empty or malformed ProductCode makes the package invalid.
  if (!IsGuid(productCode))
    return ERROR_INSTALL_PACKAGE_INVALID;
  ProductState st = ReadProductState(*root, productCode, UserSid(*root));
  // operator[] inserts empty REMOVE, REINSTALL and REINSTALLMODE entries when they are absent, so
  // those keys reach Initialize with empty values.
  const bool maintenanceRequest = !run.properties["REMOVE"].empty() || !run.properties["REINSTALL"].empty();
  // For example REINSTALLMODE "omus" does not recache, while "vomus" or "OMUSV" does, as does any
  // run with a patched package.
  const bool recache =
      Lower(run.properties["REINSTALLMODE"]).find('v') != std::string::npos || !run.patchedPackage.empty();
  // A different package for an already installed product is refused unless the request removes,
  // reinstalls or recaches. An empty stored package code skips this check.
  if (st.installed && !st.packageCode.empty() && !IEquals(st.packageCode, packageCode) &&
      !maintenanceRequest && !recache)
    return ERROR_PRODUCT_VERSION;
  // A patched package always wins. Otherwise an installed, non-recaching run uses the product's
  // cached copy when it exists on the host. A failed ToHost is ignored and the caller's package is
  // kept.
  Package use = *package;
  if (!run.patchedPackage.empty()) {
    use.host = run.patchedPackage;
  } else if (st.installed && !recache && !st.localPackage.empty()) {
    try {
      fs::path cached = root->paths().ToHost(st.localPackage);
      std::error_code ec;
      if (fs::is_regular_file(cached, ec)) {
        use.host = cached;
        use.windows = package->windows; // sources stay where the caller's package is
      }
    } catch (const std::exception &) {
    }
  }
  // The database opened earlier served only to read the codes; it is replaced only when another
  // file was chosen.
  if (use.host != package->host) {
    try {
      db = OpenPackage(use.host);
    } catch (const DbError &) {
      return ERROR_INSTALL_PACKAGE_INVALID;
    }
  }
  Session session(root, db, messenger);
  // The session is always told the caller's package paths, even when its database comes from the
  // cache or a patched file.
  session.SetPackage(package->host, package->windows);
  session.SetCommandLineText(run.commandLine);
  session.patchCode = run.patchCode;
  session.patchFile = run.patchFile;
  session.patchDisplayName = run.patchDisplayName;
  // The property carries the host path of the temporary patched package.
  if (!run.patchedPackage.empty())
    run.properties["MsiPatchedPackage"] = run.patchedPackage.string();
  // Initialize failures keep their own code; a database error during initialization is reported as
  // an invalid package.
  try {
    session.Initialize(run.properties);
  } catch (const InstallFailure &e) {
    return e.code;
  } catch (const DbError &) {
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  // A product for another platform does not install here.
  {
    // The first field of the Template property names the platform, for example "x64;1033" gives
    // "x64". x64 and amd64 need an AMD64 machine, intel64 needs IA64, and any other value,
    // including an empty one, passes.
    SummaryInfo si(db, 0);
    std::string platform = Lower(Split(si.Get(PID_TEMPLATE).text, ';')[0]);
    const bool x64 = platform == "x64" || platform == "amd64";
    if ((x64 && root->facts().architecture != "AMD64") ||
        (platform == "intel64" && root->facts().architecture != "IA64"))
      return ERROR_INSTALL_PLATFORM_UNSUPPORTED;
  }
  return session.Install();
}

// emplace never overwrites, so defaults only fill keys the command line did not set.
unsigned InstallWithCommandLine(const std::string &packagePath, const std::string &commandLine,
                                const std::map<std::string, std::string> &defaults = {}) {
  Run run;
  try {
    run.properties = ParseCommandLine(commandLine);
  } catch (const InstallFailure &e) {
    return e.code;
  }
  for (const auto &[k, v] : defaults)
    run.properties.emplace(k, v);
  run.commandLine = commandLine;
  return Install(packagePath, std::move(run));
}

// Each known bit adds its letter in table order; for example 0x2|0x100 gives "pu". Bit 0x1 has no
// letter, so 0 or 0x1 alone falls back to "omus".
std::string ReinstallModeText(uint32_t flags) {
  std::string m;
  const std::pair<uint32_t, char> letters[] = {{0x2, 'p'},   {0x4, 'o'},  {0x8, 'e'},  {0x10, 'd'},
                                               {0x20, 'c'},  {0x40, 'a'}, {0x80, 'm'}, {0x100, 'u'},
                                               {0x200, 's'}, {0x400, 'v'}};
  for (auto [bit, letter] : letters)
    if (flags & bit)
      m += letter;
  return m.empty() ? "omus" : m;
}

// The cached package of an installed product (Windows path), or empty.
std::string CachedPackage(const std::string &product) {
  // Empty when the product is not installed for this user or no cached package is recorded.
  auto root = Service::Instance().Root();
  return ReadProductState(*root, Upper(product), UserSid(*root)).localPackage;
}

} // namespace
} // namespace msi

extern "C" {

// A null command line is taken as empty.
unsigned int MsiInstallProductA(const char *szPackagePath, const char *szCommandLine) {
  return Guard([&]() -> unsigned {
    if (!szPackagePath)
      return ERROR_INVALID_PARAMETER;
    return InstallWithCommandLine(szPackagePath, szCommandLine ? szCommandLine : "");
  });
}

// The second argument is ignored. The run uses the cached package, and the property for the
// requested state is put before the caller's text. States other than absent, local and default are
// rejected.
unsigned int MsiConfigureProductExA(const char *szProduct, int, int eInstallState,
                                    const char *szCommandLine) {
  return Guard([&]() -> unsigned {
    if (!szProduct || !IsGuid(szProduct))
      return ERROR_INVALID_PARAMETER;
    const std::string cached = CachedPackage(szProduct);
    if (cached.empty())
      return ERROR_UNKNOWN_PRODUCT;
    std::string cmd = szCommandLine ? szCommandLine : "";
    switch (eInstallState) {
    case INSTALLSTATE_ABSENT:
      cmd = "REMOVE=ALL " + cmd;
      break;
    case INSTALLSTATE_LOCAL:
    case INSTALLSTATE_DEFAULT:
      cmd = "ADDLOCAL=ALL " + cmd;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
    }
    return InstallWithCommandLine(cached, cmd);
  });
}

// The mode bits become REINSTALLMODE letters through ReinstallModeText; the run is against the
// cached package.
unsigned int MsiReinstallProductA(const char *szProduct, uint32_t szReinstallMode) {
  return Guard([&]() -> unsigned {
    if (!szProduct || !IsGuid(szProduct))
      return ERROR_INVALID_PARAMETER;
    const std::string cached = CachedPackage(szProduct);
    if (cached.empty())
      return ERROR_UNKNOWN_PRODUCT;
    return InstallWithCommandLine(cached,
                                  "REINSTALL=ALL REINSTALLMODE=" + ReinstallModeText(szReinstallMode));
  });
}

// The patch is read for its target product codes, the first installed target with a cached package
// is chosen, a patched copy of that cached package is built in a temporary file, and the product
// is reinstalled from it.
unsigned int MsiApplyPatchA(const char *szPatchPackage, const char *szInstallPackage, int,
                            const char *szCommandLine) {
  return Guard([&]() -> unsigned {
    if (!szPatchPackage)
      return ERROR_INVALID_PARAMETER;
    auto root = Service::Instance().Root();
    auto patch = Locate(szPatchPackage);
    if (!patch)
      return ERROR_PATCH_PACKAGE_OPEN_FAILED;
    PatchInfo info;
    try {
      info = ReadPatchInfo(patch->host);
    } catch (const DbError &) {
      return ERROR_PATCH_PACKAGE_INVALID;
    }
    // The installed product the patch is for.
    std::string product, cached;
    const std::string sid = UserSid(*root);
    for (const auto &target : info.targets) {
      // When an install package is given, it is reopened for every target and only a target equal
      // to its ProductCode is considered. A DbError from opening it here reaches Guard.
      if (szInstallPackage && *szInstallPackage) {
        auto p = Locate(szInstallPackage);
        if (!p)
          return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
        auto db = OpenPackage(p->host);
        std::string code;
        for (const auto &r : db->Select("SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'"))
          code = Upper(r.String(1));
        if (!IEquals(code, target))
          continue;
      }
      ProductState st = ReadProductState(*root, target, sid);
      // The first target that is installed with a cached package wins.
      if (st.installed && !st.localPackage.empty()) {
        product = target;
        cached = st.localPackage;
        break;
      }
    }
    if (product.empty())
      return ERROR_PATCH_TARGET_NOT_FOUND;
    Run run;
    try {
      run.properties = ParseCommandLine(szCommandLine ? szCommandLine : "");
    } catch (const InstallFailure &e) {
      return e.code;
    }
    run.commandLine = szCommandLine ? szCommandLine : "";
    // emplace lets the caller's REINSTALL and REINSTALLMODE take precedence over these defaults.
    run.properties.emplace("REINSTALL", "ALL");
    run.properties.emplace("REINSTALLMODE", "omus");
    // The PATCH property prefers the patch's Windows path and falls back to its host path.
    run.properties["PATCH"] = patch->windows.empty() ? patch->host.string() : patch->windows;
    run.patchCode = info.patchCode;
    run.patchFile = patch->host;
    run.patchDisplayName = info.displayName;
    // The patched package is built in the machine's temporary folder and
    // removed afterwards; the transaction caches its copy.
    fs::path temp = root->paths().ToHost(root->TempDirectory()) /
                    ("msi" + Lower(PackGuid(NewGuid()).substr(0, 8)) + ".tmp");
    std::error_code ec;
    try {
      // The patched copy is built from the host path of the cached package. On a DbError the
      // partial file is removed, and a failed removal is ignored through ec.
      BuildPatchedPackage(root->paths().ToHost(cached), patch->host, temp);
    } catch (const DbError &) {
      fs::remove(temp, ec);
      return ERROR_PATCH_PACKAGE_INVALID;
    }
    run.patchedPackage = temp;
    // Install still locates the cached package, but it opens the temporary patched database named
    // in run.patchedPackage. The temporary file is removed after Install returns, whatever its
    // result.
    unsigned result = Install(cached, std::move(run));
    fs::remove(temp, ec);
    return result;
  });
}

// Not wrapped in Guard because it returns an install state, not an error code; any exception reads
// as unknown. Installed is checked before advertised.
int MsiQueryProductStateA(const char *szProduct) {
  try {
    if (!szProduct || !IsGuid(szProduct))
      return INSTALLSTATE_INVALIDARG;
    auto root = Service::Instance().Root();
    ProductState st = ReadProductState(*root, Upper(szProduct), UserSid(*root));
    if (st.installed)
      return INSTALLSTATE_DEFAULT;
    if (st.advertised)
      return INSTALLSTATE_ADVERTISED;
    return INSTALLSTATE_UNKNOWN;
  } catch (...) {
    return INSTALLSTATE_UNKNOWN;
  }
}

// Installed features are checked before advertised ones; a feature named in neither set of a known
// product is reported absent.
int MsiQueryFeatureStateA(const char *szProduct, const char *szFeature) {
  try {
    if (!szProduct || !szFeature || !IsGuid(szProduct))
      return INSTALLSTATE_INVALIDARG;
    auto root = Service::Instance().Root();
    ProductState st = ReadProductState(*root, Upper(szProduct), UserSid(*root));
    if (!st.installed && !st.advertised)
      return INSTALLSTATE_UNKNOWN;
    if (st.features.count(szFeature))
      return INSTALLSTATE_LOCAL;
    if (st.advertisedFeatures.count(szFeature))
      return INSTALLSTATE_ADVERTISED;
    return INSTALLSTATE_ABSENT;
  } catch (...) {
    return INSTALLSTATE_UNKNOWN;
  }
}

// A buffer without a size pointer is rejected. Size and buffer handling beyond that is left to
// CopyOut.
unsigned int MsiGetProductInfoA(const char *szProduct, const char *szAttribute, char *lpValueBuf,
                                uint32_t *pcchValueBuf) {
  return Guard([&]() -> unsigned {
    if (!szProduct || !szAttribute || !IsGuid(szProduct) || (lpValueBuf && !pcchValueBuf))
      return ERROR_INVALID_PARAMETER;
    auto root = Service::Instance().Root();
    auto [code, value] = ProductInfo(*root, UserSid(*root), Upper(szProduct), szAttribute);
    if (code != ERROR_SUCCESS)
      return code;
    return CopyOut(value, lpValueBuf, pcchValueBuf);
  });
}

// The product list is rebuilt on each call, so an index is only meaningful while products do not
// change. The copy writes at most 39 bytes, a braced GUID plus its terminator, so the caller's
// buffer must hold that many.
unsigned int MsiEnumProductsA(uint32_t iProductIndex, char *lpProductBuf) {
  return Guard([&]() -> unsigned {
    if (!lpProductBuf)
      return ERROR_INVALID_PARAMETER;
    auto root = Service::Instance().Root();
    auto products = EnumProducts(*root, UserSid(*root));
    if (iProductIndex >= products.size())
      return ERROR_NO_MORE_ITEMS;
    std::snprintf(lpProductBuf, 39, "%s", products[iProductIndex].c_str());
    return ERROR_SUCCESS;
  });
}

// Only products installed for this user are enumerated. The transforms buffer receives ":"
// whenever a size pointer is given.
unsigned int MsiEnumPatchesA(const char *szProduct, uint32_t iPatchIndex, char *lpPatchBuf,
                             char *lpTransformsBuf, uint32_t *pcchTransformsBuf) {
  return Guard([&]() -> unsigned {
    if (!szProduct || !IsGuid(szProduct) || !lpPatchBuf)
      return ERROR_INVALID_PARAMETER;
    auto root = Service::Instance().Root();
    if (!ReadProductState(*root, Upper(szProduct), UserSid(*root)).installed)
      return ERROR_UNKNOWN_PRODUCT;
    auto patches = ProductPatches(*root, UserSid(*root), Upper(szProduct));
    if (iPatchIndex >= patches.size())
      return ERROR_NO_MORE_ITEMS;
    std::snprintf(lpPatchBuf, 39, "%s", patches[iPatchIndex].first.c_str());
    if (pcchTransformsBuf)
      return CopyOut(":", lpTransformsBuf, pcchTransformsBuf);
    return ERROR_SUCCESS;
  });
}

// The lock wait is at least 10000 ms: a configured 2000 becomes 10000, while 30000 stays 30000.
// The third argument is ignored.
unsigned int MsiSourceListAddSourceA(const char *szProduct, const char *szUserName, uint32_t,
                                     const char *szSource) {
  return Guard([&]() -> unsigned {
    if (!szProduct || !szSource || !IsGuid(szProduct))
      return ERROR_INVALID_PARAMETER;
    auto root = Service::Instance().Root();
    MachineLock lock;
    if (!lock.Acquire(root->location(), std::max<uint32_t>(Service::Instance().lockWaitMs(), 10000)))
      return ERROR_INSTALL_ALREADY_RUNNING;
    Transaction::Recover(*root);
    Transaction::Options options;
    options.dryRun = Service::Instance().DryRun().enabled;
    // The transaction honours dry-run mode; it is committed only when AddSource succeeds and
    // rolled back for any other result.
    Transaction tx(root, options);
    unsigned r = AddSource(tx, Upper(szProduct), szUserName ? szUserName : "", szSource);
    if (r == ERROR_SUCCESS)
      tx.Commit();
    else
      tx.Rollback();
    return r;
  });
}

// ---- sessions -------------------------------------------------------------------------

} // extern "C"

namespace msi {

// A session handle owns its messages and its package.
struct PackageSession : SessionObject {
  // Serializes every call made on the same handle, since callers may use one session from several
  // threads.
  std::mutex mutex;
  // Held on the heap so the reference given to the Session keeps pointing at the same Messenger.
  std::unique_ptr<Messenger> messenger;
  // Shared with database handles created by MsiGetActiveDatabase.
  std::shared_ptr<Database> db;
};

} // namespace msi

namespace {

// Callers treat a null result as an invalid handle.
std::shared_ptr<PackageSession> GetSession(MSIHANDLE h) {
  return Handles().Get<PackageSession>(h);
}

} // namespace

extern "C" {

// The output handle is zeroed first, so every failure leaves 0. The session is initialized with no
// properties, and a handle is issued only after initialization succeeds.
unsigned int MsiOpenPackageA(const char *szPackagePath, MSIHANDLE *hProduct) {
  return Guard([&]() -> unsigned {
    if (!szPackagePath || !hProduct)
      return ERROR_INVALID_PARAMETER;
    *hProduct = 0;
    auto package = Locate(szPackagePath);
    if (!package)
      return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    auto object = std::make_shared<PackageSession>();
    try {
      object->db = OpenPackage(package->host);
    } catch (const DbError &) {
      return ERROR_INSTALL_PACKAGE_INVALID;
    }
    object->messenger = std::make_unique<Messenger>(Service::Instance().Ui(), Service::Instance().Log());
    object->session = std::make_shared<Session>(Service::Instance().Root(), object->db, *object->messenger);
    object->session->SetPackage(package->host, package->windows);
    try {
      object->session->Initialize({});
    } catch (const InstallFailure &e) {
      return e.code;
    }
    *hProduct = Handles().Add(object);
    return ERROR_SUCCESS;
  });
}

// Each call makes a new handle that shares the session's Database; 0 means the session handle was
// invalid or something threw.
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE hInstall) {
  try {
    auto s = GetSession(hInstall);
    if (!s)
      return 0;
    auto d = std::make_shared<DatabaseObject>();
    d->db = s->db;
    return Handles().Add(d);
  } catch (...) {
    return 0;
  }
}

// The name must be non-empty; a null value is stored as an empty string.
unsigned int MsiSetPropertyA(MSIHANDLE hInstall, const char *szName, const char *szValue) {
  return Guard([&]() -> unsigned {
    auto s = GetSession(hInstall);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (!szName || !*szName)
      return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(s->mutex);
    s->session->Set(szName, szValue ? szValue : "");
    return ERROR_SUCCESS;
  });
}

// A null name is rejected; the value is copied out under the session mutex.
unsigned int MsiGetPropertyA(MSIHANDLE hInstall, const char *szName, char *szValueBuf,
                             uint32_t *pcchValueBuf) {
  return Guard([&]() -> unsigned {
    auto s = GetSession(hInstall);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (!szName)
      return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(s->mutex);
    return CopyOut(s->session->Get(szName), szValueBuf, pcchValueBuf);
  });
}

// The session mutex is taken before the machine lock, and any interrupted transaction is recovered
// before the action runs. A session transaction is committed only when the action succeeds.
unsigned int MsiDoActionA(MSIHANDLE hInstall, const char *szAction) {
  return Guard([&]() -> unsigned {
    auto s = GetSession(hInstall);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (!szAction || !*szAction)
      return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(s->mutex);
    auto root = s->session->rootPtr();
    MachineLock machine;
    if (!machine.Acquire(root->location(), Service::Instance().lockWaitMs()))
      return ERROR_INSTALL_ALREADY_RUNNING;
    Transaction::Recover(*root);
    unsigned r = s->session->DoAction(szAction);
    if (r == ERROR_SUCCESS && s->session->hasTransaction())
      s->session->CommitTransaction();
    return r;
  });
}

// Unknown handles, unknown modes and exceptions all give 0. Cabinet and short-name modes read bits
// 2 and 1 of wordCount, so a word count of 3 makes both true.
int MsiGetMode(MSIHANDLE hInstall, int eRunMode) {
  try {
    auto s = GetSession(hInstall);
    if (!s)
      return 0;
    std::lock_guard lock(s->mutex);
    Session &session = *s->session;
    switch (eRunMode) {
    case MSIRUNMODE_MAINTENANCE:
      return session.maintenance();
    case MSIRUNMODE_ROLLBACKENABLED:
      // Rollback counts as enabled while DISABLEROLLBACK is empty or unset.
      return session.Get("DISABLEROLLBACK").empty();
    case MSIRUNMODE_LOGENABLED:
      return s->messenger->logging();
    case MSIRUNMODE_REBOOTATEND:
      return session.scheduledReboot || session.rebootAtEnd;
    case MSIRUNMODE_REBOOTNOW:
      return session.rebootNow;
    case MSIRUNMODE_CABINET:
      return (session.wordCount & 2) != 0;
    case MSIRUNMODE_SOURCESHORTNAMES:
      return (session.wordCount & 1) != 0;
    case MSIRUNMODE_WINDOWS9X:
      return !session.root().facts().ntFamily;
    default:
      return 0;
    }
  } catch (...) {
    return 0;
  }
}

// An invalid handle or an exception returns 3, and a null condition is evaluated as an empty
// string.
int MsiEvaluateConditionA(MSIHANDLE hInstall, const char *szCondition) {
  try {
    auto s = GetSession(hInstall);
    if (!s)
      return 3;
    std::lock_guard lock(s->mutex);
    return static_cast<int>(EvaluateCondition(szCondition ? szCondition : "", *s->session));
  } catch (...) {
    return 3;
  }
}

// Target paths exist only once the session is costed. An unknown folder yields an empty path,
// which also maps to ERROR_DIRECTORY.
unsigned int MsiGetTargetPathA(MSIHANDLE hInstall, const char *szFolder, char *szPathBuf,
                               uint32_t *pcchPathBuf) {
  return Guard([&]() -> unsigned {
    auto s = GetSession(hInstall);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (!szFolder)
      return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(s->mutex);
    if (!s->session->costed())
      return ERROR_DIRECTORY;
    std::string path = s->session->TargetPath(szFolder);
    if (path.empty())
      return ERROR_DIRECTORY;
    return CopyOut(path, szPathBuf, pcchPathBuf);
  });
}

// The folder must be a known directory of a costed session. The result is SourceDir followed
// directly by the folder's source path.
unsigned int MsiGetSourcePathA(MSIHANDLE hInstall, const char *szFolder, char *szPathBuf,
                               uint32_t *pcchPathBuf) {
  return Guard([&]() -> unsigned {
    auto s = GetSession(hInstall);
    if (!s)
      return ERROR_INVALID_HANDLE;
    if (!szFolder)
      return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(s->mutex);
    if (!s->session->costed() || !s->session->directories.count(szFolder))
      return ERROR_DIRECTORY;
    return CopyOut(s->session->Get("SourceDir") + s->session->SourcePath(szFolder), szPathBuf, pcchPathBuf);
  });
}

// A zero install handle is allowed and formats with no property lookups; a non-zero but unknown
// handle is rejected. The record lock is taken before the session lock, and the text is copied out
// after both are released.
unsigned int MsiFormatRecordA(MSIHANDLE hInstall, MSIHANDLE hRecord, char *szResultBuf,
                              uint32_t *pcchResultBuf) {
  return Guard([&]() -> unsigned {
    auto r = Handles().Get<RecordObject>(hRecord);
    if (!r)
      return ERROR_INVALID_HANDLE;
    std::shared_ptr<PackageSession> s;
    if (hInstall) {
      s = GetSession(hInstall);
      if (!s)
        return ERROR_INVALID_HANDLE;
    }
    std::string text;
    {
      std::lock_guard lock(r->mutex);
      if (s) {
        std::lock_guard slock(s->mutex);
        text = FormatRecord(r->record, *s->session);
      } else {
        NullResolver none;
        text = FormatRecord(r->record, none);
      }
    }
    return CopyOut(text, szResultBuf, pcchResultBuf);
  });
}

} // extern "C"
