// IIS 7 and later: applicationHost.config.
#include "Iis/WebServer.h"
#include "Store.h"

#include <algorithm>

namespace iis {
namespace detail {
namespace {

namespace fs = std::filesystem;

// What a fresh installation of IIS 7.5 holds, with the sections the setup's
// commands touch.
const char *const kFreshApplicationHost = R"(<?xml version="1.0" encoding="UTF-8"?>
<!--
    Applications can override this configuration in their own web.config files.
-->
<configuration>
    <configSections>
        <sectionGroup name="system.applicationHost">
            <section name="applicationPools" allowDefinition="AppHostOnly" overrideModeDefault="Deny" />
            <section name="log" allowDefinition="AppHostOnly" overrideModeDefault="Deny" />
            <section name="sites" allowDefinition="AppHostOnly" overrideModeDefault="Deny" />
            <section name="webLimits" allowDefinition="AppHostOnly" overrideModeDefault="Deny" />
        </sectionGroup>
        <sectionGroup name="system.webServer">
            <section name="defaultDocument" overrideModeDefault="Allow" />
            <section name="directoryBrowse" overrideModeDefault="Allow" />
            <section name="handlers" overrideModeDefault="Deny" />
            <section name="httpLogging" overrideModeDefault="Deny" />
            <section name="httpProtocol" overrideModeDefault="Allow" />
            <sectionGroup name="security">
                <sectionGroup name="authentication">
                    <section name="anonymousAuthentication" overrideModeDefault="Deny" />
                    <section name="basicAuthentication" overrideModeDefault="Deny" />
                    <section name="windowsAuthentication" overrideModeDefault="Deny" />
                </sectionGroup>
            </sectionGroup>
            <section name="staticContent" overrideModeDefault="Allow" />
        </sectionGroup>
    </configSections>
    <system.applicationHost>
        <applicationPools>
            <add name="DefaultAppPool" />
            <applicationPoolDefaults>
                <processModel identityType="ApplicationPoolIdentity" />
            </applicationPoolDefaults>
        </applicationPools>
        <sites>
            <site name="Default Web Site" id="1">
                <application path="/">
                    <virtualDirectory path="/" physicalPath="%SystemDrive%\inetpub\wwwroot" />
                </application>
                <bindings>
                    <binding protocol="http" bindingInformation="*:80:" />
                </bindings>
            </site>
            <siteDefaults>
                <logFile logFormat="W3C" directory="%SystemDrive%\inetpub\logs\LogFiles" />
                <traceFailedRequestsLogging directory="%SystemDrive%\inetpub\logs\FailedReqLogFiles" />
            </siteDefaults>
            <applicationDefaults applicationPool="DefaultAppPool" />
            <virtualDirectoryDefaults allowSubDirConfig="true" />
        </sites>
        <webLimits />
    </system.applicationHost>
    <system.webServer>
        <defaultDocument enabled="true">
            <files>
                <add value="Default.htm" />
                <add value="Default.asp" />
                <add value="index.htm" />
                <add value="index.html" />
                <add value="iisstart.htm" />
            </files>
        </defaultDocument>
        <directoryBrowse enabled="false" />
        <handlers accessPolicy="Read, Script">
            <add name="StaticFile" path="*" verb="*" modules="StaticFileModule,DefaultDocumentModule,DirectoryListingModule" resourceType="Either" requireAccess="Read" />
        </handlers>
        <httpLogging dontLog="false" />
        <httpProtocol allowKeepAlive="true">
            <customHeaders>
                <clear />
                <add name="X-Powered-By" value="ASP.NET" />
            </customHeaders>
        </httpProtocol>
        <security>
            <authentication>
                <anonymousAuthentication enabled="true" userName="IUSR" />
                <basicAuthentication enabled="false" />
                <windowsAuthentication enabled="false" />
            </authentication>
        </security>
        <staticContent>
            <mimeMap fileExtension=".css" mimeType="text/css" />
            <mimeMap fileExtension=".htm" mimeType="text/html" />
            <mimeMap fileExtension=".html" mimeType="text/html" />
            <mimeMap fileExtension=".txt" mimeType="text/plain" />
        </staticContent>
    </system.webServer>
</configuration>
)";

using pugi::xml_attribute;
using pugi::xml_document;
using pugi::xml_node;

// Section paths under a system.webServer element. Section() splits them on '/' and walks one
// element per part, so each constant names the nested authentication element.
constexpr const char *kAnonymous = "security/authentication/anonymousAuthentication";
constexpr const char *kBasic = "security/authentication/basicAuthentication";
constexpr const char *kWindows = "security/authentication/windowsAuthentication";

// Access policy flags, with the metabase's bits.
struct AccessName {
  // Policy is the word used in a handlers accessPolicy list. Property is the metabase property
  // name that GetProperty and SetProperty accept. Bit is that flag's value within AccessFlags.
  const char *Policy;
  const char *Property;
  uint32_t Bit;
};
// The order of this table sets the order of words written by PolicyText. For example, bits 513
// always come out as "Read, Script", whatever order the input used.
constexpr AccessName kAccess[] = {{"Read", "AccessRead", 1},
                                  {"Write", "AccessWrite", 2},
                                  {"Execute", "AccessExecute", 4},
                                  {"Source", "AccessSource", 16},
                                  {"Script", "AccessScript", 512}};

// Section is the authentication element's path, Property the metabase name, and Bit the flag
// within AuthFlags. Only the entry with Bit 1 (anonymous) counts as enabled when no level of the
// configuration sets it.
struct AuthName {
  const char *Section;
  const char *Property;
  uint32_t Bit;
};
constexpr AuthName kAuth[] = {
    {kAnonymous, "AuthAnonymous", 1}, {kBasic, "AuthBasic", 2}, {kWindows, "AuthNTLM", 4}};

// A boolean or text setting of a system.webServer section, inherited along
// the location paths.
struct Setting {
  const char *Property;
  const char *Section;
  const char *Attribute;
  const char *Default;
  bool Boolean;
};
// Each row pairs a metabase property name with the section and attribute that hold it.
// FolderProperty and SetFolderProperty scan this table before the access and authentication flags.
constexpr Setting kSettings[] = {
    {"EnableDirBrowsing", "directoryBrowse", "enabled", "false", true},
    {"EnableDefaultDoc", "defaultDocument", "enabled", "true", true},
    {"DontLog", "httpLogging", "dontLog", "false", true},
    {"AllowKeepAlive", "httpProtocol", "allowKeepAlive", "true", true},
    {"AnonymousUserName", kAnonymous, "userName", "IUSR", false},
    {"AnonymousUserPass", kAnonymous, "password", "", false},
};

// Each comma-separated word is trimmed and compared case-insensitively with every kAccess entry,
// and unknown words add nothing. For example, "Read, Script" gives 1|512 = 513, while "None" or an
// empty string gives 0.
uint32_t PolicyBits(const std::string &policy) {
  uint32_t bits = 0;
  for (const std::string &item : Split(policy, ','))
    for (const AccessName &a : kAccess)
      if (SameText(Trim(item), a.Policy))
        bits |= a.Bit;
  return bits;
}

// Bits absent from kAccess (such as 8) are dropped, and no bits yields "None", the word PolicyBits
// maps back to 0. For example, 515 gives "Read, Write, Script".
std::string PolicyText(uint32_t bits) {
  std::string out;
  for (const AccessName &a : kAccess)
    if (bits & a.Bit)
      out += (out.empty() ? "" : ", ") + std::string(a.Policy);
  return out.empty() ? "None" : out;
}

// "hh:mm:ss" or "d.hh:mm:ss" → seconds.
bool ParseTimeSpan(const std::string &text, int64_t &seconds) {
  // Exactly three colon-separated parts are required, so a plain number such as "120" is rejected.
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() != 3)
    return false;
  int64_t days = 0, h = 0, m = 0, s = 0;
  std::string hours = parts[0];
  // An optional day count sits before a dot in the first part. "1.02:03:04" gives days 1 and hours
  // "02".
  if (const size_t dot = hours.find('.'); dot != std::string::npos) {
    if (!ParseInt(hours.substr(0, dot), days))
      return false;
    hours = hours.substr(dot + 1);
  }
  std::string sec = parts[2];
  // Fractional seconds are truncated, so "00:02:00.5" yields 120.
  if (const size_t dot = sec.find('.'); dot != std::string::npos)
    sec = sec.substr(0, dot);
  if (!ParseInt(hours, h) || !ParseInt(parts[1], m) || !ParseInt(sec, s))
    return false;
  // Worked example: days 1, h 2, m 3, s 4 gives ((24+2)*60+3)*60+4 = 93784 seconds.
  seconds = ((days * 24 + h) * 60 + m) * 60 + s;
  return true;
}

std::string TimeSpanText(int64_t seconds) {
  // Negative values are written as zero rather than as a negative span.
  if (seconds < 0)
    seconds = 0;
  // Whole days are split off first, so the hours field stays below 24. For example, 93784 gives
  // days 1 and a remainder of 7384, which prints as "1.02:03:04".
  const int64_t days = seconds / 86400;
  seconds %= 86400;
  char buf[48];
  // Without days the text has no day prefix, so 120 becomes "00:02:00". This is the form
  // ParseTimeSpan reads back.
  if (days)
    snprintf(buf, sizeof buf, "%lld.%02lld:%02lld:%02lld", static_cast<long long>(days),
             static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
             static_cast<long long>(seconds % 60));
  else
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

// "ip:port:host" of the metabase ↔ bindingInformation ("*" for all
// addresses).
std::string BindingInformation(const std::string &binding) {
  return binding.rfind(':', 0) == 0 ? "*" + binding : binding;
}
std::string MetabaseBinding(const std::string &information) {
  // This is the reverse of BindingInformation: only a leading "*" followed by ':' is stripped, so
  // "*:443:" becomes ":443:".
  return information.rfind("*:", 0) == 0 ? information.substr(1) : information;
}

xml_node Child(xml_node parent, const char *name) {
  // Gets the first child of that name, or appends one so callers can always write into it.
  xml_node c = parent.child(name);
  return c ? c : parent.append_child(name);
}

void SetAttr(xml_node node, const char *name, const std::string &value) {
  // Overwrites the attribute when present, otherwise adds it at the end of the element's
  // attributes.
  xml_attribute a = node.attribute(name);
  if (!a)
    a = node.append_attribute(name);
  a.set_value(value.c_str());
}

// The element of a section path ("security/authentication/x") below a
// system.webServer element; created when asked.
xml_node Section(xml_node webServer, const std::string &path, bool create) {
  // A null start node or a missing part with create false yields a null node. Callers then read
  // missing attributes from it, which pugixml treats as absent.
  xml_node n = webServer;
  for (const std::string &part : Split(path, '/')) {
    if (!n)
      return {};
    xml_node c = n.child(part.c_str());
    if (!c && create)
      c = n.append_child(part.c_str());
    n = c;
  }
  return n;
}

// Maps metabase-style site and folder operations onto the XML of applicationHost.config. Every
// query runs inside Store_.Read, and every change runs inside Store_.Change, whose result the
// method returns. Folder settings live in location elements whose path is the site name followed
// by the folder, and reads walk those locations upward to the machine's system.webServer.
class AppHost final : public WebServer {
public:
  // The Store_ is given the folder, the folder's parent together with the folder, the file name,
  // and the text of a fresh installation.
  explicit AppHost(const fs::path &configFolder)
      : Store_(configFolder, {configFolder.parent_path(), configFolder}, kApplicationHostFile,
               kFreshApplicationHost) {}

  // Names are listed in document order.
  std::vector<std::string> SiteNames() override {
    std::vector<std::string> names;
    Store_.Read([&](const xml_document &doc) {
      for (xml_node s : Sites(doc).children("site"))
        names.push_back(FromUtf8(s.attribute("name").value()));
      return true;
    });
    return names;
  }

  // Matching is case-insensitive on the UTF-8 form. The result is 0 when no site has the name, and
  // also when the matching site lacks an id.
  int32_t SiteIndex(const std::string &name) override {
    int32_t index = 0;
    const std::string wanted = ToUtf8(name);
    Store_.Read([&](const xml_document &doc) {
      for (xml_node s : Sites(doc).children("site"))
        if (SameText(s.attribute("name").value(), wanted)) {
          index = s.attribute("id").as_int();
          break;
        }
      return true;
    });
    return index;
  }

  // This is the smallest id not yet taken, as FreeId computes it.
  int32_t FreeSiteIndex() override {
    int32_t index = -1;
    Store_.Read([&](const xml_document &doc) {
      index = FreeId(doc);
      return true;
    });
    return index;
  }

  bool CreateSite(const SiteSpec &spec) override {
    const std::string name = ToUtf8(spec.Name);
    // A host header with ':' would break the "ip:port:host" form of bindingInformation. Names with
    // slashes would break location paths.
    if (!ValidSiteName(name) || !ValidAddress(spec.Ip) || spec.HostHeader.find(':') != std::string::npos)
      return false;
    int64_t port = 0, sslPort = 0;
    if (!ParseInt(spec.Port, port) || port < 1 || port > 65535)
      return false;
    // A blank SslPort means no https binding, not an error.
    const bool secure = !Trim(spec.SslPort).empty();
    if (secure && (!ParseInt(spec.SslPort, sslPort) || sslPort < 1 || sslPort > 65535))
      return false;
    return Store_.Change([&](xml_document &doc) {
      xml_node sites = Sites(doc);
      if (!sites)
        return false;
      int64_t id = 0;
      // An unparsable or out-of-range Number falls back to the first free id. A valid Number that
      // matches an existing site updates that site instead of adding one.
      if (!ParseInt(spec.Number, id) || id < 1 || id > INT32_MAX)
        id = FreeId(doc);
      xml_node site = FindSite(doc, int32_t(id));
      // The site being updated is excluded, so keeping its own name is not a conflict.
      for (xml_node s : sites.children("site"))
        if (s != site && SameText(s.attribute("name").value(), name))
          return false; // names are unique under IIS 7
      if (!site) {
        // New sites go before siteDefaults, keeping the defaults element after all site elements.
        xml_node before = sites.child("siteDefaults");
        site = before ? sites.insert_child_before("site", before) : sites.append_child("site");
        // Empty attributes are added first so the shared code below can set them through
        // attribute(), which would be null otherwise.
        site.append_attribute("name");
        site.append_attribute("id");
      } else if (std::string old = site.attribute("name").value(); old != name) {
        // Locations keyed by the old name are renamed so the folder settings follow the site.
        RenameLocations(doc, old, name);
      }
      site.attribute("name").set_value(name.c_str());
      site.attribute("id").set_value(std::to_string(id).c_str());
      SetAttr(site, "serverAutoStart", spec.AutoStart ? "true" : "false");
      xml_node bindings = Child(site, "bindings");
      // Every existing binding is removed, including https ones added through SecureBindings,
      // before the new list is built.
      while (bindings.first_child())
        bindings.remove_child(bindings.first_child());
      // For example, Ip "", Port "80" and HostHeader "www" give "*:80:www".
      const std::string tail = ":" + ToUtf8(spec.HostHeader);
      const std::string ip = spec.Ip.empty() ? "*" : spec.Ip;
      xml_node http = bindings.append_child("binding");
      http.append_attribute("protocol") = "http";
      http.append_attribute("bindingInformation") = (ip + ":" + std::to_string(port) + tail).c_str();
      if (secure) {
        xml_node https = bindings.append_child("binding");
        https.append_attribute("protocol") = "https";
        https.append_attribute("bindingInformation") = (ip + ":" + std::to_string(sslPort) + tail).c_str();
      }
      xml_node limits = Child(site, "limits");
      SetAttr(limits, "connectionTimeout", TimeSpanText(spec.ConnectionTimeout));
      SetAttr(limits, "maxConnections",
              spec.Unlimited ? std::string("4294967295") : std::to_string(uint32_t(spec.MaxConnections)));
      SetAttr(Child(site, "logFile"), "enabled", spec.Logging ? "true" : "false");
      // The site root's location path is the bare site name, the same path LocationPath gives for
      // an empty folder.
      xml_node web = LocationWebServer(doc, name, true);
      SetAttr(Section(web, "httpProtocol", true), "allowKeepAlive", spec.KeepAlive ? "true" : "false");
      // Logging is written twice: as logFile enabled on the site, and as the inverse dontLog in
      // the site's location.
      SetAttr(Section(web, "httpLogging", true), "dontLog", spec.Logging ? "false" : "true");
      // AddHandler skips names already present, so calling again does not duplicate. A false flag
      // does not remove a handler added earlier.
      if (spec.Asp)
        AddHandler(web, "ASPClassic", "*.asp", "GET,HEAD,POST", "IsapiModule",
                   "%windir%\\system32\\inetsrv\\asp.dll", "Script");
      if (spec.ExeFiles)
        AddHandler(web, "CGI-exe", "*.exe", "*", "CgiModule", "", "Execute");
      return true;
    });
  }

  bool DeleteSite(int32_t index) override {
    return Store_.Change([&](xml_document &doc) {
      // A false result leaves the document as it was for an unknown id.
      xml_node site = FindSite(doc, index);
      if (!site)
        return false;
      const std::string name = site.attribute("name").value();
      site.parent().remove_child(site);
      // The site's own location and every location below it are removed, so no settings stay keyed
      // to the deleted name.
      RemoveLocations(doc, name, true);
      return true;
    });
  }

  int32_t SiteState(int32_t index) override {
    int32_t state = -1;
    Store_.Read([&](const xml_document &doc) {
      if (xml_node site = FindSite(doc, index))
        state = site.attribute("serverAutoStart").as_bool(true) ? kStateStarted : kStateStopped;
      return true;
    });
    return state;
  }

  bool ControlSite(int32_t index, SiteAction action) override {
    if (action != SiteAction::Start && action != SiteAction::Stop)
      return false; // sites are started and stopped, never paused
    return Store_.Change([&](xml_document &doc) {
      xml_node site = FindSite(doc, index);
      if (!site)
        return false;
      // Only the configured autostart flag changes. This is the same attribute SiteState reads.
      SetAttr(site, "serverAutoStart", action == SiteAction::Start ? "true" : "false");
      return true;
    });
  }

  bool CreateFolder(const FolderSpec &spec) override {
    std::string folder;
    // The code below treats folder as relative to the site root without a leading slash: url is
    // "/" + folder, and an empty folder means the root.
    if (!NormalFolder(ToUtf8(spec.Path), folder))
      return false;
    const std::string pool = ToUtf8(spec.AppPool);
    // Slashes are rejected in pool names.
    if (pool.find_first_of("/\\") != std::string::npos)
      return false;
    return Store_.Change([&](xml_document &doc) {
      xml_node site = FindSite(doc, spec.Site);
      if (!site)
        return false;
      const std::string url = "/" + folder;
      const std::string physical = ToUtf8(spec.PhysicalPath);
      // The pool is registered in applicationPools before any application refers to it.
      if (!pool.empty())
        EnsurePool(doc, pool);
      // An application at exactly this URL is reused. Only when none exists is a matching virtual
      // directory looked for.
      xml_node app = FindApplication(site, url);
      xml_node vdir = app ? xml_node() : FindVirtualDirectory(site, url);
      xml_node container = ContainingApplication(site, url);
      // An application is needed when isolation is requested, for the site root, or when no
      // application contains the URL. In that last case a virtual directory would have no parent.
      const bool makeApp = spec.Isolation > 0 || url == "/" || !container;
      // A plain virtual directory at this URL is replaced by an application when one is needed.
      if (vdir && makeApp) {
        vdir.parent().remove_child(vdir);
        vdir = xml_node();
      }
      if (!app && !vdir) {
        if (makeApp) {
          app = NewApplication(site, url);
        } else {
          vdir = container.append_child("virtualDirectory");
          const std::string appPath = container.attribute("path").value();
          // The path is relative to the containing application. With application "/a" and url
          // "/a/b" it is "/b". Under application "/" it is the full url.
          vdir.append_attribute("path") = (appPath == "/" ? url : url.substr(appPath.size())).c_str();
          vdir.append_attribute("physicalPath");
        }
      }
      if (app) {
        if (!pool.empty())
          SetAttr(app, "applicationPool", pool);
        // An application's content comes from its "/" virtual directory, which is created first
        // among its children when missing.
        vdir = app.find_child_by_attribute("virtualDirectory", "path", "/");
        if (!vdir) {
          vdir = app.prepend_child("virtualDirectory");
          vdir.append_attribute("path") = "/";
        }
      }
      // At this point vdir is either the application's root directory or the plain virtual
      // directory, so the physical path lands on whichever serves this URL.
      SetAttr(vdir, "physicalPath", physical);

      // The location path is, for example, "Default Web Site/a/b", and it is made when absent.
      xml_node web = LocationWebServer(doc, LocationPath(site, folder), true);
      uint32_t access = 0;
      if (spec.Read)
        access |= 1;
      if (spec.Write)
        access |= 2;
      // Execute 2 adds the Execute flag, and any Execute above 0 adds Script. So Read with Execute
      // 1 gives 513 ("Read, Script"), and Execute 2 gives 517.
      if (spec.Execute > 1)
        access |= 4;
      if (spec.ReadSource)
        access |= 16;
      if (spec.Execute > 0)
        access |= 512;
      SetAttr(Section(web, "handlers", true), "accessPolicy", PolicyText(access));
      SetAttr(Section(web, "directoryBrowse", true), "enabled", spec.Browse ? "true" : "false");
      SetAttr(Section(web, "httpLogging", true), "dontLog", spec.LogVisits ? "false" : "true");
      xml_node defaultDocument = Section(web, "defaultDocument", true);
      SetAttr(defaultDocument, "enabled", spec.DefaultDocEnabled ? "true" : "false");
      // The default document list is replaced with a clear followed by the given documents.
      SetDefaultDocuments(defaultDocument, ToUtf8(spec.DefaultDocs));
      SetAttr(Section(web, kAnonymous, true), "enabled", spec.Anonymous ? "true" : "false");
      SetAttr(Section(web, kWindows, true), "enabled", spec.Windows ? "true" : "false");
      SetAttr(Section(web, kBasic, true), "enabled", spec.Basic ? "true" : "false");
      // Unlike SetProperty("MimeMap"), which replaces the list, here existing extensions are
      // updated and others at this location are kept.
      if (!Trim(spec.MimeMap).empty()) {
        xml_node content = Section(web, "staticContent", true);
        for (const auto &[extension, type] : MimeItems(ToUtf8(spec.MimeMap))) {
          xml_node m = content.find_child_by_attribute("mimeMap", "fileExtension", extension.c_str());
          if (!m) {
            m = content.append_child("mimeMap");
            m.append_attribute("fileExtension") = extension.c_str();
          }
          SetAttr(m, "mimeType", type);
        }
      }
      return true;
    });
  }

  bool DeleteFolder(int32_t index, const std::string &path) override {
    std::string folder;
    if (!NormalFolder(ToUtf8(path), folder))
      return false;
    return Store_.Change([&](xml_document &doc) {
      xml_node site = FindSite(doc, index);
      if (!site)
        return false;
      const std::string url = "/" + folder;
      bool found = false;
      // The folder and everything below it, as the metabase deletes a key
      // with its subkeys.
      std::vector<xml_node> apps, vdirs;
      for (xml_node app : site.children("application")) {
        const std::string appPath = app.attribute("path").value();
        // An application at or below the URL is removed whole, together with its own virtual
        // directories. Deleting the root folder therefore removes every application.
        if (Below(appPath, url)) {
          apps.push_back(app);
          continue;
        }
        for (xml_node v : app.children("virtualDirectory"))
          if (std::string p = VirtualPath(appPath, v.attribute("path").value());
              p != appPath && Below(p, url))
            vdirs.push_back(v);
      }
      for (xml_node v : vdirs) {
        v.parent().remove_child(v);
        found = true;
      }
      for (xml_node a : apps) {
        site.remove_child(a);
        found = true;
      }
      // Nothing matched, so the locations are left untouched and the call fails.
      if (!found)
        return false;
      // Settings of the folder and of every folder below it go with it.
      RemoveLocations(doc, LocationPath(site, folder), true);
      return true;
    });
  }

  std::optional<std::string> GetProperty(int32_t index, const std::string &path, const std::string &name,
                                         bool) override {
    std::optional<std::string> answer;
    std::string folder;
    if (!NormalFolder(ToUtf8(path), folder))
      return answer;
    Store_.Read([&](const xml_document &doc) {
      xml_node site = FindSite(doc, index);
      if (!site)
        return false;
      // Site properties ignore the folder once it has been normalised. A site property that yields
      // nothing, such as an unreadable timeout, still ends with an empty answer rather than a
      // folder lookup.
      answer = SiteProperty(site, name);
      if (answer || IsSiteProperty(name))
        return true;
      // Folder properties need a virtual directory at exactly this URL. The root qualifies through
      // the root application's "/" directory.
      if (!FolderExists(site, "/" + folder))
        return false;
      answer = FolderProperty(doc, site, folder, name);
      return true;
    });
    // Values are held as UTF-8 in the document and are converted only once, after the read.
    if (answer)
      answer = FromUtf8(*answer);
    return answer;
  }

  bool SetProperty(int32_t index, const std::string &path, const std::string &name, const std::string &text,
                   bool) override {
    std::string folder;
    if (!NormalFolder(ToUtf8(path), folder))
      return false;
    const std::string value = ToUtf8(text);
    return Store_.Change([&](xml_document &doc) {
      xml_node site = FindSite(doc, index);
      if (!site)
        return false;
      // As in GetProperty, site properties are written without checking that the folder exists.
      if (IsSiteProperty(name))
        return SetSiteProperty(doc, site, name, value);
      if (!FolderExists(site, "/" + folder))
        return false;
      return SetFolderProperty(doc, site, folder, name, value);
    });
  }

  std::string AnonymousUser() override {
    std::string user;
    Store_.Read([&](const xml_document &doc) {
      // Only the machine-level section is read, not any location override. "IUSR" is used when no
      // userName is set there.
      xml_node section = Section(doc.child("configuration").child("system.webServer"), kAnonymous, false);
      xml_attribute a = section.attribute("userName");
      user = a ? FromUtf8(a.value()) : std::string("IUSR");
      return true;
    });
    return user;
  }

private:
  Store Store_;

  static xml_node Sites(const xml_document &doc) {
    // This is a null node when any level is missing, and its children are then empty.
    return doc.child("configuration").child("system.applicationHost").child("sites");
  }

  static xml_node FindSite(const xml_document &doc, int32_t id) {
    // Ids below 1 never match, and a site without an id reads as -1, so it never matches either.
    if (id < 1)
      return {};
    for (xml_node s : Sites(doc).children("site"))
      if (s.attribute("id").as_llong(-1) == id)
        return s;
    return {};
  }

  static int32_t FreeId(const xml_document &doc) {
    std::vector<int64_t> ids;
    // Sites without an id count as 0 and are never matched by the walk below.
    for (xml_node s : Sites(doc).children("site"))
      ids.push_back(s.attribute("id").as_llong(0));
    // Sorting lets a single pass find the gap. For {1,2,4} the result is 3, for {2,3} it is 1, and
    // a duplicate as in {1,1,2} is skipped, giving 3.
    std::sort(ids.begin(), ids.end());
    int32_t id = 1;
    for (int64_t used : ids)
      if (used == id)
        ++id;
    return id;
  }

  static bool ValidSiteName(const std::string &name) {
    // Slashes are refused because a name becomes the first part of location paths, which are
    // separated by '/'.
    return !Trim(name).empty() && name.find_first_of("/\\") == std::string::npos;
  }
  // An address of a binding: empty (all), IPv4, or IPv6 in brackets.
  static bool ValidAddress(const std::string &ip) {
    // An empty address passes the first test, so front() and back() are only reached for addresses
    // that contain a colon.
    return ip.find(':') == std::string::npos || (ip.front() == '[' && ip.back() == ']');
  }

  static std::string LocationPath(xml_node site, const std::string &folder) {
    const std::string name = site.attribute("name").value();
    // For example, "Site" for the root folder and "Site/a/b" for folder "a/b".
    return folder.empty() ? name : name + "/" + folder;
  }

  // The path of a virtual directory of an application, from the site's root.
  static std::string VirtualPath(const std::string &appPath, const std::string &vdirPath) {
    // For example, application "/a" with directory "/b" gives "/a/b". Application "/" with "/b"
    // gives "/b". Directory "/" gives the application's own path.
    if (vdirPath == "/")
      return appPath;
    return (appPath == "/" ? std::string() : appPath) + vdirPath;
  }

  // path is url or lies below it.
  static bool Below(const std::string &path, const std::string &url) {
    // The root contains every path. Otherwise the match is case-insensitive, and a longer path
    // must continue with '/', so "/ab" is not below "/a".
    if (url == "/")
      return true;
    return SameText(path, url) ||
           (path.size() > url.size() && path[url.size()] == '/' && SameText(path.substr(0, url.size()), url));
  }

  static xml_node FindApplication(xml_node site, const std::string &url) {
    // Matching is exact and case-insensitive. The first match in document order wins.
    for (xml_node app : site.children("application"))
      if (SameText(app.attribute("path").value(), url))
        return app;
    return {};
  }

  static xml_node FindVirtualDirectory(xml_node site, const std::string &url) {
    // Each application's directories are turned into full URLs with VirtualPath. The first match
    // in document order is returned.
    for (xml_node app : site.children("application")) {
      const std::string appPath = app.attribute("path").value();
      for (xml_node v : app.children("virtualDirectory"))
        if (SameText(VirtualPath(appPath, v.attribute("path").value()), url))
          return v;
    }
    return {};
  }

  // A folder exists only where a virtual directory maps to that exact URL. A URL that merely lies
  // inside an application does not count.
  static bool FolderExists(xml_node site, const std::string &url) { return FindVirtualDirectory(site, url); }

  // The application that holds url: the one with the longest path that is
  // url or above it.
  static xml_node ContainingApplication(xml_node site, const std::string &url) {
    xml_node best;
    size_t length = 0;
    for (xml_node app : site.children("application")) {
      const std::string p = app.attribute("path").value();
      // Below(url, p) keeps applications at or above url. For example, with "/" and "/a", url
      // "/a/b" picks "/a". Among paths of equal length the first wins.
      if (Below(url, p) && (!best || p.size() > length)) {
        best = app;
        length = p.size();
      }
    }
    return best;
  }

  static xml_node NewApplication(xml_node site, const std::string &url) {
    xml_node last;
    for (xml_node a : site.children("application"))
      last = a;
    // The new application is placed after the last existing one, keeping applications together.
    // When there is none, it goes first among the site's children, ahead of bindings and limits.
    xml_node app = last                 ? site.insert_child_after("application", last)
                   : site.first_child() ? site.prepend_child("application")
                                        : site.append_child("application");
    app.append_attribute("path") = url.c_str();
    return app;
  }

  static void EnsurePool(xml_document &doc, const std::string &pool) {
    xml_node pools = doc.child("configuration").child("system.applicationHost").child("applicationPools");
    // Pool names match case-insensitively, so an existing pool is never added twice.
    for (xml_node p : pools.children("add"))
      if (SameText(p.attribute("name").value(), pool))
        return;
    xml_node defaults = pools.child("applicationPoolDefaults");
    // New pools go before applicationPoolDefaults, so the defaults element stays after the add
    // entries.
    xml_node p = defaults ? pools.insert_child_before("add", defaults) : pools.append_child("add");
    p.append_attribute("name") = pool.c_str();
  }

  static xml_node FindLocation(const xml_document &doc, const std::string &path) {
    // Only location elements directly under configuration are searched. The path is compared
    // case-insensitively.
    for (xml_node l : doc.child("configuration").children("location"))
      if (SameText(l.attribute("path").value(), path))
        return l;
    return {};
  }

  // The system.webServer element of a location, made when asked.
  static xml_node LocationWebServer(xml_document &doc, const std::string &path, bool create) {
    // With create false, a missing location or a location without system.webServer gives a null
    // node, and nothing is added.
    xml_node l = FindLocation(doc, path);
    if (!l) {
      if (!create)
        return {};
      l = doc.child("configuration").append_child("location");
      l.append_attribute("path") = path.c_str();
    }
    return create ? Child(l, "system.webServer") : l.child("system.webServer");
  }

  static void RemoveLocations(xml_document &doc, const std::string &path, bool below) {
    std::vector<xml_node> gone;
    for (xml_node l : doc.child("configuration").children("location")) {
      const std::string p = l.attribute("path").value();
      // With below set, paths under path + '/' also go. For example, "Site" removes "Site" and
      // "Site/a" but not "Site2".
      if (SameText(p, path) || (below && p.size() > path.size() && p[path.size()] == '/' &&
                                SameText(p.substr(0, path.size()), path)))
        gone.push_back(l);
    }
    // Removal happens after the scan so the loop over children is not disturbed.
    for (xml_node l : gone)
      doc.child("configuration").remove_child(l);
  }

  static void RenameLocations(xml_document &doc, const std::string &from, const std::string &to) {
    for (xml_node l : doc.child("configuration").children("location")) {
      const std::string p = l.attribute("path").value();
      // An exact match takes the new name. Deeper paths keep their remainder, so renaming "Old" to
      // "New" turns "Old/a" into "New/a".
      if (SameText(p, from))
        l.attribute("path").set_value(to.c_str());
      else if (p.size() > from.size() && p[from.size()] == '/' && SameText(p.substr(0, from.size()), from))
        l.attribute("path").set_value((to + p.substr(from.size())).c_str());
    }
  }

  static void AddHandler(xml_node web, const char *name, const char *path, const char *verb,
                         const char *module, const std::string &processor, const char *access) {
    xml_node handlers = Section(web, "handlers", true);
    // A handler with the same name at this location is left untouched, whatever its settings.
    if (handlers.find_child_by_attribute("add", "name", name))
      return;
    // New handlers go first so they come before a catch-all entry such as StaticFile with path
    // "*".
    xml_node h = handlers.first_child() ? handlers.insert_child_before("add", handlers.first_child())
                                        : handlers.append_child("add");
    h.append_attribute("name") = name;
    h.append_attribute("path") = path;
    h.append_attribute("verb") = verb;
    h.append_attribute("modules") = module;
    if (!processor.empty())
      h.append_attribute("scriptProcessor") = processor.c_str();
    h.append_attribute("resourceType") = "File";
    h.append_attribute("requireAccess") = access;
  }

  static void SetDefaultDocuments(xml_node defaultDocument, const std::string &list) {
    // The list always starts with clear, cutting off documents inherited from above. An empty list
    // therefore leaves this level with none.
    xml_node files = Child(defaultDocument, "files");
    while (files.first_child())
      files.remove_child(files.first_child());
    files.append_child("clear");
    for (const std::string &item : Split(list, ','))
      if (std::string doc = Trim(item); !doc.empty())
        files.append_child("add").append_attribute("value") = doc.c_str();
  }

  // The location paths of a folder, nearest first: "Site/a/b", "Site/a",
  // "Site".
  static std::vector<std::string> Chain(xml_node site, const std::string &folder) {
    // For example, folder "a/b" gives "Site/a/b", "Site/a", "Site". The loop ends after the bare
    // site name.
    std::vector<std::string> paths;
    std::string f = folder;
    while (true) {
      paths.push_back(LocationPath(site, f));
      if (f.empty())
        break;
      const size_t slash = f.rfind('/');
      f = slash == std::string::npos ? std::string() : f.substr(0, slash);
    }
    return paths;
  }

  // A section of the folder's nearest level that has it, the machine's
  // last.
  static std::vector<xml_node> Sections(const xml_document &doc, xml_node site, const std::string &folder,
                                        const std::string &section) {
    std::vector<xml_node> out;
    // Levels without a location or without the section are skipped, so the result can be empty.
    for (const std::string &p : Chain(site, folder))
      if (xml_node l = FindLocation(doc, p))
        if (xml_node s = Section(l.child("system.webServer"), section, false))
          out.push_back(s);
    if (xml_node s = Section(doc.child("configuration").child("system.webServer"), section, false))
      out.push_back(s);
    return out;
  }

  static std::string Inherited(const xml_document &doc, xml_node site, const std::string &folder,
                               const std::string &section, const char *attribute, const char *fallback) {
    // The first level whose section carries the attribute wins. A section present without the
    // attribute lets the search continue upward.
    for (xml_node s : Sections(doc, site, folder, section))
      if (xml_attribute a = s.attribute(attribute))
        return a.value();
    return fallback;
  }

  static bool IsSiteProperty(const std::string &name) {
    // These names match the ones SiteProperty and SetSiteProperty handle.
    for (const char *n : {"ServerComment", "ServerBindings", "SecureBindings", "ServerAutoStart",
                          "ServerState", "ConnectionTimeout", "MaxConnections", "LogType"})
      if (SameText(name, n))
        return true;
    return false;
  }

  static std::string Bindings(xml_node site, const char *protocol) {
    std::string out;
    // Bindings of the protocol are joined with commas in metabase form. For example, "*:80:"
    // becomes ":80:".
    for (xml_node b : site.child("bindings").children("binding"))
      if (SameText(b.attribute("protocol").value(), protocol))
        out += (out.empty() ? "" : ",") + MetabaseBinding(b.attribute("bindingInformation").value());
    return out;
  }

  static std::optional<std::string> SiteProperty(xml_node site, const std::string &name) {
    if (SameText(name, "ServerComment"))
      return site.attribute("name").value();
    if (SameText(name, "ServerBindings"))
      return Bindings(site, "http");
    if (SameText(name, "SecureBindings"))
      return Bindings(site, "https");
    if (SameText(name, "ServerAutoStart"))
      return BoolText(site.attribute("serverAutoStart").as_bool(true));
    if (SameText(name, "ServerState"))
      return std::to_string(site.attribute("serverAutoStart").as_bool(true) ? kStateStarted : kStateStopped);
    if (SameText(name, "ConnectionTimeout")) {
      // A missing connectionTimeout reads as 120 seconds. An unreadable one yields no value.
      int64_t seconds = 120;
      if (xml_attribute a = site.child("limits").attribute("connectionTimeout");
          a && !ParseTimeSpan(a.value(), seconds))
        return std::nullopt;
      return std::to_string(seconds);
    }
    if (SameText(name, "MaxConnections"))
      return std::to_string(site.child("limits").attribute("maxConnections").as_ullong(4294967295ull));
    if (SameText(name, "LogType"))
      return site.child("logFile").attribute("enabled").as_bool(true) ? "1" : "0";
    return std::nullopt;
  }

  static bool SetBindings(xml_node site, const char *protocol, const std::string &value) {
    std::vector<std::string> items;
    // Every item is checked before anything is removed, so one bad item leaves the bindings as
    // they were. Blank items are skipped, and an empty value removes all bindings of the protocol.
    for (const std::string &item : Split(value, ','))
      if (std::string b = Trim(item); !b.empty()) {
        const std::vector<std::string> parts = Split(b, ':');
        int64_t port = 0;
        // The port is the second-to-last part, so colons in a bracketed IPv6 address are
        // tolerated. For example, "[::1]:80:host" splits into five parts, and "80" is at index 3.
        if (parts.size() < 3 || !ParseInt(parts[parts.size() - 2], port) || port < 1 || port > 65535)
          return false;
        items.push_back(BindingInformation(b));
      }
    xml_node bindings = Child(site, "bindings");
    std::vector<xml_node> gone;
    // Only bindings of this protocol are replaced. The other protocol's bindings stay.
    for (xml_node b : bindings.children("binding"))
      if (SameText(b.attribute("protocol").value(), protocol))
        gone.push_back(b);
    for (xml_node b : gone)
      bindings.remove_child(b);
    for (const std::string &info : items) {
      xml_node b = bindings.append_child("binding");
      b.append_attribute("protocol") = protocol;
      b.append_attribute("bindingInformation") = info.c_str();
    }
    return true;
  }

  bool SetSiteProperty(xml_document &doc, xml_node site, const std::string &name, const std::string &value) {
    bool flag = false;
    int64_t number = 0;
    if (SameText(name, "ServerComment")) {
      if (!ValidSiteName(value))
        return false;
      // The name must be unique among the other sites, compared case-insensitively.
      for (xml_node s : Sites(doc).children("site"))
        if (s != site && SameText(s.attribute("name").value(), value))
          return false;
      // Locations are renamed before the attribute changes, because the old name is read from it.
      RenameLocations(doc, site.attribute("name").value(), value);
      site.attribute("name").set_value(value.c_str());
      return true;
    }
    if (SameText(name, "ServerBindings"))
      return SetBindings(site, "http", value);
    if (SameText(name, "SecureBindings"))
      return SetBindings(site, "https", value);
    if (SameText(name, "ServerAutoStart")) {
      if (!ParseBool(value, flag))
        return false;
      SetAttr(site, "serverAutoStart", flag ? "true" : "false");
      return true;
    }
    if (SameText(name, "ConnectionTimeout")) {
      if (!ParseInt(value, number) || number < 0)
        return false;
      // Seconds are stored as a time span. For example, 93784 becomes "1.02:03:04".
      SetAttr(Child(site, "limits"), "connectionTimeout", TimeSpanText(number));
      return true;
    }
    if (SameText(name, "MaxConnections")) {
      if (!ParseInt(value, number) || number < -1 || number > 4294967295ll)
        return false;
      // -1 is accepted and becomes 4294967295 through the cast, the same value CreateSite writes
      // for unlimited.
      SetAttr(Child(site, "limits"), "maxConnections", std::to_string(uint32_t(number)));
      return true;
    }
    if (SameText(name, "LogType")) {
      if (!ParseInt(value, number) || (number != 0 && number != 1))
        return false;
      SetAttr(Child(site, "logFile"), "enabled", number ? "true" : "false");
      return true;
    }
    return false; // ServerState is the server's to say
  }

  static std::optional<std::string> FolderProperty(const xml_document &doc, xml_node site,
                                                   const std::string &folder, const std::string &name) {
    const std::string url = "/" + folder;
    if (SameText(name, "Path"))
      return FindVirtualDirectory(site, url).attribute("physicalPath").value();
    if (SameText(name, "AppPoolId")) {
      // The pool comes from the nearest containing application. It falls back to the sites
      // element's applicationDefaults, and then to "DefaultAppPool".
      xml_node app = ContainingApplication(site, url);
      if (xml_attribute a = app.attribute("applicationPool"))
        return a.value();
      xml_attribute d = Sites(doc).child("applicationDefaults").attribute("applicationPool");
      return d ? d.value() : "DefaultAppPool";
    }
    for (const Setting &s : kSettings)
      if (SameText(name, s.Property)) {
        const std::string v = Inherited(doc, site, folder, s.Section, s.Attribute, s.Default);
        if (!s.Boolean)
          return v;
        return BoolText(SameText(v, "true"));
      }
    const uint32_t access =
        PolicyBits(Inherited(doc, site, folder, "handlers", "accessPolicy", "Read, Script"));
    if (SameText(name, "AccessFlags"))
      return std::to_string(access);
    for (const AccessName &a : kAccess)
      if (SameText(name, a.Property))
        return BoolText(access & a.Bit);
    uint32_t auth = 0;
    for (const AuthName &a : kAuth)
      if (SameText(Inherited(doc, site, folder, a.Section, "enabled", a.Bit == 1 ? "true" : "false"), "true"))
        auth |= a.Bit;
    if (SameText(name, "AuthFlags"))
      return std::to_string(auth);
    for (const AuthName &a : kAuth)
      if (SameText(name, a.Property))
        return BoolText(auth & a.Bit);
    if (SameText(name, "DefaultDoc")) {
      // The collection from the machine's level down to the folder's.
      std::vector<xml_node> levels = Sections(doc, site, folder, "defaultDocument");
      std::vector<std::string> docs;
      // Levels are applied from the machine down to the folder. Clear empties the list, add
      // appends unless already present (case-insensitive), and remove drops matches. For example,
      // machine "Default.htm,index.htm" under a site with clear plus "home.htm" gives "home.htm".
      for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        for (xml_node item : it->child("files").children()) {
          const std::string v = item.attribute("value").value();
          const auto same = [&](const std::string &d) { return SameText(d, v); };
          if (std::string(item.name()) == "clear")
            docs.clear();
          else if (std::string(item.name()) == "add" && std::none_of(docs.begin(), docs.end(), same))
            docs.push_back(v);
          else if (std::string(item.name()) == "remove")
            docs.erase(std::remove_if(docs.begin(), docs.end(), same), docs.end());
        }
      std::string out;
      for (const std::string &d : docs)
        out += (out.empty() ? "" : ",") + d;
      return out;
    }
    if (SameText(name, "MimeMap")) {
      std::string out;
      // Only the folder's own location is read, not inherited maps. With no location the chain of
      // null nodes yields an empty string.
      xml_node l = FindLocation(doc, LocationPath(site, folder));
      for (xml_node m : Section(l.child("system.webServer"), "staticContent", false).children("mimeMap"))
        out += (out.empty() ? "" : ",") + std::string(m.attribute("fileExtension").value()) + "=" +
               m.attribute("mimeType").value();
      return out;
    }
    return std::nullopt;
  }

  static bool SetFolderProperty(xml_document &doc, xml_node site, const std::string &folder,
                                const std::string &name, const std::string &value) {
    const std::string url = "/" + folder;
    bool flag = false;
    int64_t number = 0;
    if (SameText(name, "Path")) {
      // SetProperty checks FolderExists first, so the directory is found here.
      SetAttr(FindVirtualDirectory(site, url), "physicalPath", value);
      return true;
    }
    if (SameText(name, "AppPoolId")) {
      // Unlike reading, which uses the containing application, setting needs an application at
      // exactly this URL.
      xml_node app = FindApplication(site, url);
      if (!app || value.empty() || value.find_first_of("/\\") != std::string::npos)
        return false;
      // The pool is registered before the application refers to it.
      EnsurePool(doc, value);
      SetAttr(app, "applicationPool", value);
      return true;
    }
    const std::string location = LocationPath(site, folder);
    for (const Setting &s : kSettings)
      if (SameText(name, s.Property)) {
        if (s.Boolean && !ParseBool(value, flag))
          return false;
        // Settings are written at the folder's own location, which overrides inherited values for
        // this folder and those below it.
        SetAttr(Section(LocationWebServer(doc, location, true), s.Section, true), s.Attribute,
                s.Boolean ? std::string(flag ? "true" : "false") : value);
        return true;
      }
    // The starting point is the inherited policy, so toggling one flag keeps the rest. For
    // example, inherited 513 with AccessWrite true gives 515, written as "Read, Write, Script".
    uint32_t access = PolicyBits(Inherited(doc, site, folder, "handlers", "accessPolicy", "Read, Script"));
    bool accessChanged = false;
    if (SameText(name, "AccessFlags")) {
      if (!ParseInt(value, number) || number < 0 || number > UINT32_MAX)
        return false;
      // Bits absent from kAccess are dropped when PolicyText writes the value.
      access = uint32_t(number);
      accessChanged = true;
    }
    for (const AccessName &a : kAccess)
      if (SameText(name, a.Property)) {
        if (!ParseBool(value, flag))
          return false;
        access = flag ? access | a.Bit : access & ~a.Bit;
        accessChanged = true;
      }
    if (accessChanged) {
      SetAttr(Section(LocationWebServer(doc, location, true), "handlers", true), "accessPolicy",
              PolicyText(access));
      return true;
    }
    for (const AuthName &a : kAuth)
      if (SameText(name, a.Property)) {
        if (!ParseBool(value, flag))
          return false;
        SetAttr(Section(LocationWebServer(doc, location, true), a.Section, true), "enabled",
                flag ? "true" : "false");
        return true;
      }
    if (SameText(name, "AuthFlags")) {
      if (!ParseInt(value, number) || number < 0 || number > UINT32_MAX)
        return false;
      xml_node web = LocationWebServer(doc, location, true);
      // All three sections are written, each enabled exactly when its bit is set. For example, 5
      // enables anonymous and Windows and disables basic.
      for (const AuthName &a : kAuth)
        SetAttr(Section(web, a.Section, true), "enabled", (uint32_t(number) & a.Bit) ? "true" : "false");
      return true;
    }
    if (SameText(name, "DefaultDoc")) {
      // As in CreateFolder, the list replaces this level's documents after a clear.
      SetDefaultDocuments(Section(LocationWebServer(doc, location, true), "defaultDocument", true), value);
      return true;
    }
    if (SameText(name, "MimeMap")) {
      xml_node content = Section(LocationWebServer(doc, location, true), "staticContent", true);
      // The folder's whole map is replaced. An empty value leaves an empty staticContent element.
      while (content.first_child())
        content.remove_child(content.first_child());
      for (const auto &[extension, type] : MimeItems(value)) {
        xml_node m = content.append_child("mimeMap");
        m.append_attribute("fileExtension") = extension.c_str();
        m.append_attribute("mimeType") = type.c_str();
      }
      return true;
    }
    return false;
  }
};

} // namespace
} // namespace detail

std::unique_ptr<WebServer> OpenApplicationHost(const std::filesystem::path &configFolder) {
  // Callers get the WebServer interface only, while the implementing class stays local to this
  // file.
  return std::make_unique<detail::AppHost>(configFolder);
}

} // namespace iis
