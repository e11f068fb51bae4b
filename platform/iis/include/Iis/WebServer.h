// The machine's web server (IIS) as its configuration files keep it: web
// sites, applications, virtual folders and their properties.
//
// Two back ends, chosen by the web server's version (MajorVersion * 10 +
// MinorVersion of HKLM\SOFTWARE\Microsoft\InetStp):
//
//   above 69 (IIS 7.0 and later)   <System32>\inetsrv\config\applicationHost.config
//   up to 69 (IIS 6.0 and earlier) <System32>\inetsrv\MetaBase.xml
//
// A missing file is created with what a fresh installation holds (the site
// "Default Web Site", id 1, bound to port 80, and the application pool
// "DefaultAppPool"). Every operation that changes something reads the file
// (a parsed copy is kept while the file's identity, size and time stay the
// same), changes it and writes it once, under a private name beside it
// renamed into place; concurrent writers on the same machine are serialised
// by a lock on the folder. A link in place of the inetsrv or config folder
// is refused: nothing is written outside the folder given.
//
// applicationHost.config is kept in the shape IIS writes it:
//   configuration/system.applicationHost/applicationPools/add[@name]
//   configuration/system.applicationHost/sites/site[@name @id @serverAutoStart]
//       /application[@path @applicationPool]/virtualDirectory[@path @physicalPath]
//       /bindings/binding[@protocol @bindingInformation]
//       /limits[@connectionTimeout @maxConnections], /logFile[@enabled]
//   configuration/system.webServer/...          the machine-wide settings
//   configuration/location[@path="Site" or "Site/folder"]/system.webServer/...
//       the settings of a site or folder
// MetaBase.xml in the shape of IIS 6:
//   configuration(xmlns urn:microsoft-catalog:XML_Metabase_V64_0)/MBProperty/
//       IIsWebService Location="/LM/W3SVC", IIsApplicationPool Location=
//       "/LM/W3SVC/AppPools/<name>", IIsWebServer Location="/LM/W3SVC/<n>",
//       IIsWebVirtualDir Location="/LM/W3SVC/<n>/ROOT[/<folder>]"
//   with the metabase's property attributes (ServerComment, ServerBindings,
//   Path, AccessFlags "AccessRead | AccessScript", AuthFlags, ...).
//
// Properties are named as the metabase names them, on both back ends, and
// answer the same texts: booleans "True" or "False", numbers in decimal,
// lists in the forms below. Folder properties are inherited: a folder
// without its own value has its parent's, its site's, the machine's.
//
//   name               IIS 6 metabase                 IIS 7 configuration
//   ServerComment      ServerComment                  site@name
//   ServerBindings     ServerBindings "ip:port:host"  binding protocol http ("*" for all addresses)
//   SecureBindings     SecureBindings                 binding protocol https
//   ServerAutoStart    ServerAutoStart                site@serverAutoStart
//   ServerState        ServerState (read only)        2 when the site starts, 4 when stopped
//   ConnectionTimeout  seconds                        site/limits@connectionTimeout (hh:mm:ss)
//   MaxConnections     4294967295 for unlimited       site/limits@maxConnections
//   LogType            0 or 1                         site/logFile@enabled
//   Path               Path of the folder             virtualDirectory@physicalPath
//   AppPoolId          AppPoolId                      application@applicationPool
//   AccessRead, AccessWrite, AccessExecute, AccessSource, AccessScript,
//   AccessFlags        bits of AccessFlags            handlers@accessPolicy
//   AuthAnonymous, AuthBasic, AuthNTLM,
//   AuthFlags          bits of AuthFlags              the three authentication sections' @enabled
//   EnableDirBrowsing  bit of DirBrowseFlags          directoryBrowse@enabled
//   EnableDefaultDoc   bit of DirBrowseFlags          defaultDocument@enabled
//   DefaultDoc         "a.htm,b.asp"                  defaultDocument/files (clear, add)
//   DontLog            DontLog                        httpLogging@dontLog
//   AllowKeepAlive     AllowKeepAlive                 httpProtocol@allowKeepAlive
//   AnonymousUserName  AnonymousUserName              anonymousAuthentication@userName
//   AnonymousUserPass  AnonymousUserPass              anonymousAuthentication@password
//   MimeMap            ".ext=type,.ext2=type" of the folder itself   staticContent/mimeMap
// IIS 6 also reads and writes ContentIndexed, EnableDocFooter,
// DefaultDocFooter, AppIsolated, AppRoot, AppFriendlyName and ServerSize,
// and reads any other attribute the metabase holds. IIS 7 keeps none of
// those: reading one fails, as does any unknown name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace iis {

// Site states, numbered as the metabase numbers them.
inline constexpr int32_t kStateStarted = 2;
inline constexpr int32_t kStateStopped = 4;
inline constexpr int32_t kStatePaused = 6;

// Actions of ControlSite.
enum class SiteAction : int32_t { Start = 0, Stop = 1, Pause = 2, Continue = 3 };

struct SiteSpec {
  std::string Name;
  std::string Number; // the site index; a text that is not a number takes the next free index
  std::string Ip, HostHeader, Port, SslPort;
  int32_t ConnectionTimeout = 120; // seconds
  bool KeepAlive = true, Logging = true, Asp = false, ExeFiles = false, Unlimited = true;
  // IIS 7: the site starts with the server (serverAutoStart). The metabase
  // back end does not read it.
  bool AutoStart = true;
  int32_t MaxConnections = 0;
  int32_t ServerSize = 1; // IIS 6 only
};

struct FolderSpec {
  std::string Path; // below the site's root, "/" or "\" separated; empty: the root itself
  int32_t Site = 0;
  std::string PhysicalPath;
  bool ReadSource = false, Read = true, Write = false, Browse = false, LogVisits = true, IndexContent = false;
  // 0 no application, 1 in process, 2 pooled, 3 out of process. IIS 7 makes
  // an application for 1 to 3 and a plain virtual directory for 0.
  int32_t Isolation = 0;
  // 0 none, 1 scripts, 2 scripts and executables.
  int32_t Execute = 0;
  bool DefaultDocEnabled = true;
  std::string DefaultDocs; // comma list
  std::string Footer;      // IIS 6 only
  bool Anonymous = true, Windows = false, Basic = false;
  std::string MimeMap; // ".ext=type,..."; an item without "=" has an empty type
  std::string AppPool; // created when missing; empty: the site's
};

// The operations of the setup's IIS commands. Failures answer false, -1, 0,
// an empty text or nothing, as each says; nothing throws.
class WebServer {
public:
  virtual ~WebServer() = default;
  // The sites' names in the order the configuration holds them.
  virtual std::vector<std::string> SiteNames() = 0;
  // The index of the first site of that name; 0 when there is none.
  virtual int32_t SiteIndex(const std::string &name) = 0;
  // The lowest index no site has; -1 when the configuration cannot be read.
  virtual int32_t FreeSiteIndex() = 0;
  // Creates the site, or changes the one that has its index.
  virtual bool CreateSite(const SiteSpec &spec) = 0;
  virtual bool DeleteSite(int32_t site) = 0;
  // kStateStarted, kStateStopped or kStatePaused; -1 when there is no such
  // site.
  virtual int32_t SiteState(int32_t site) = 0;
  // IIS 7 starts and stops sites; it cannot pause them (Pause and Continue
  // fail there).
  virtual bool ControlSite(int32_t site, SiteAction action) = 0;
  // Creates the folder, or changes the one at its path; the site must exist.
  virtual bool CreateFolder(const FolderSpec &spec) = 0;
  virtual bool DeleteFolder(int32_t site, const std::string &path) = 0;
  // A property of the site (siteLevel: the metabase's server object; IIS 7
  // does not tell the two apart) or of the folder at path.
  virtual std::optional<std::string> GetProperty(int32_t site, const std::string &path,
                                                 const std::string &name, bool siteLevel) = 0;
  virtual bool SetProperty(int32_t site, const std::string &path, const std::string &name,
                           const std::string &value, bool siteLevel) = 0;
  // The user name of anonymous access for a new site; empty on failure.
  virtual std::string AnonymousUser() = 0;
};

// The back end for applicationHost.config in configFolder
// (<System32>\inetsrv\config).
std::unique_ptr<WebServer> OpenApplicationHost(const std::filesystem::path &configFolder);
// The back end for MetaBase.xml in inetsrvFolder (<System32>\inetsrv);
// computerName names the anonymous account IUSR_<computer>.
std::unique_ptr<WebServer> OpenMetabase(const std::filesystem::path &inetsrvFolder,
                                        const std::string &computerName);
// The back end of a version (MajorVersion * 10 + MinorVersion) below the
// host folder of <System32>\inetsrv.
std::unique_ptr<WebServer> Open(const std::filesystem::path &inetsrvFolder, uint32_t version,
                                const std::string &computerName);

// The configuration files' names.
inline constexpr const char *kApplicationHostFile = "applicationHost.config";
inline constexpr const char *kMetabaseFile = "MetaBase.xml";

} // namespace iis
