// IIS 6 and earlier: the metabase file MetaBase.xml. Every key of the
// metabase is one element below MBProperty, named by its class and placed
// by its Location; its properties are the element's attributes. A key
// without a value of an inheritable property has its parent key's.
#include "Iis/WebServer.h"
#include "Store.h"

#include <algorithm>

namespace iis {
namespace detail {
namespace {

namespace fs = std::filesystem;
using pugi::xml_attribute;
using pugi::xml_document;
using pugi::xml_node;

// Keys are Location paths; every site key is built below kService, and every application pool key
// below kPools.
constexpr const char *kService = "/LM/W3SVC";
constexpr const char *kPools = "/LM/W3SVC/AppPools";

// Builds the initial metabase text for a computer. The anonymous user becomes "IUSR_" and the WAM
// user "IWAM_", each followed by the computer name in UTF-8. The text holds one site, number 1,
// bound as ":80:" (any address, port 80, no host header), with its ROOT folder and DefaultAppPool.
std::string FreshMetabase(const std::string &computer) {
  std::string user = "IUSR_" + ToUtf8(computer);
  std::string wam = "IWAM_" + ToUtf8(computer);
  return R"(<?xml version="1.0"?>
<configuration xmlns="urn:microsoft-catalog:XML_Metabase_V64_0">
<MBProperty>
<IIS_Global Location="." BinaryMetabaseVersion="b1a9d8f1c8c6d20c" ChangeNumber="0" HistoryMajorVersionNumber="0" XMLSchemaTimeStamp="01c3a7c5a1b5e470" />
<IIsComputer Location="/LM" EnableEditWhileRunning="0" EnableHistory="1" MaxBandwidth="4294967295" MaxHistoryFiles="10" />
<IIsWebService Location="/LM/W3SVC" AccessFlags="AccessRead | AccessScript" AllowKeepAlive="TRUE" AnonymousUserName=")" +
         user +
         R"(" AnonymousUserPass="" AppPoolId="DefaultAppPool" AuthFlags="AuthAnonymous | AuthNTLM" ConnectionTimeout="120" ContentIndexed="TRUE" DefaultDoc="Default.htm,Default.asp,index.htm,iisstart.htm" DirBrowseFlags="DirBrowseShowDate | DirBrowseShowTime | DirBrowseShowSize | DirBrowseShowExtension | DirBrowseShowLongDate | EnableDefaultDoc" DontLog="FALSE" EnableDocFooter="FALSE" LogType="1" MaxConnections="4294967295" ServerSize="1" WAMUserName=")" +
         wam +
         R"(" WebSvcExtRestrictionList="0,*.dll&#10;0,*.exe&#10;0,%windir%\system32\inetsrv\asp.dll,0,ASP,Active Server Pages" />
<IIsApplicationPools Location="/LM/W3SVC/AppPools" AppPoolIdentityType="2" />
<IIsApplicationPool Location="/LM/W3SVC/AppPools/DefaultAppPool" />
<IIsFilters Location="/LM/W3SVC/Filters" FilterLoadOrder="" />
<IIsWebServer Location="/LM/W3SVC/1" SecureBindings="" ServerAutoStart="TRUE" ServerBindings=":80:" ServerComment="Default Web Site" ServerState="2" />
<IIsWebVirtualDir Location="/LM/W3SVC/1/ROOT" AccessFlags="AccessRead | AccessScript" AppFriendlyName="Default Application" AppIsolated="2" AppPoolId="DefaultAppPool" AppRoot="/LM/W3SVC/1/ROOT" Path="C:\Inetpub\wwwroot" />
</MBProperty>
</configuration>
)";
}

// One named bit of a flag attribute. Names are written to the file, and numbers are used in
// arithmetic.
struct FlagName {
  const char *Name;
  uint32_t Bit;
};
// The table is not in bit order: AccessNoRemoteWrite (1024) comes before AccessNoRemoteRead
// (4096). FlagsText sorts it before writing.
constexpr FlagName kAccessFlags[] = {{"AccessRead", 1},
                                     {"AccessWrite", 2},
                                     {"AccessExecute", 4},
                                     {"AccessSource", 16},
                                     {"AccessScript", 512},
                                     {"AccessNoRemoteRead", 4096},
                                     {"AccessNoRemoteWrite", 1024},
                                     {"AccessNoRemoteExecute", 8192},
                                     {"AccessNoRemoteScript", 16384}};
constexpr FlagName kAuthFlags[] = {
    {"AuthAnonymous", 1}, {"AuthBasic", 2}, {"AuthNTLM", 4}, {"AuthMD5", 16}, {"AuthPassport", 64}};
constexpr FlagName kDirBrowseFlags[] = {{"DirBrowseShowDate", 2},          {"DirBrowseShowTime", 4},
                                        {"DirBrowseShowSize", 8},          {"DirBrowseShowExtension", 16},
                                        {"DirBrowseShowLongDate", 32},     {"EnableDefaultDoc", 0x40000000u},
                                        {"EnableDirBrowsing", 0x80000000u}};

struct FlagSet {
  const char *Attribute;
  const FlagName *Names;
  size_t Count;
};
// CreateFolder picks sets by position: 0 is AccessFlags, 1 is AuthFlags, 2 is DirBrowseFlags.
// Reordering this array changes which attribute it edits.
constexpr FlagSet kFlagSets[] = {{"AccessFlags", kAccessFlags, std::size(kAccessFlags)},
                                 {"AuthFlags", kAuthFlags, std::size(kAuthFlags)},
                                 {"DirBrowseFlags", kDirBrowseFlags, std::size(kDirBrowseFlags)}};

// The kind of a known property.
enum class Kind { Bool, Number, Text, List, ReadOnly };
// A schema property that Put accepts and Property formats. Inherited properties are read through
// Lookup up the key chain. Non-inherited ones are read only from the key's own element.
struct Known {
  const char *Name;
  Kind Type;
  bool Inherited;
};
// Names missing here are refused by Put, but Property still reads them as inherited raw text.
constexpr Known kKnown[] = {
    {"ServerComment", Kind::Text, false},    {"ServerBindings", Kind::List, false},
    {"SecureBindings", Kind::List, false},   {"ServerAutoStart", Kind::Bool, false},
    {"ServerState", Kind::ReadOnly, false},  {"ConnectionTimeout", Kind::Number, true},
    {"MaxConnections", Kind::Number, true},  {"LogType", Kind::Number, true},
    {"ServerSize", Kind::Number, true},      {"Path", Kind::Text, false},
    {"AppPoolId", Kind::Text, true},         {"AppRoot", Kind::Text, false},
    {"AppIsolated", Kind::Number, false},    {"AppFriendlyName", Kind::Text, false},
    {"AllowKeepAlive", Kind::Bool, true},    {"DontLog", Kind::Bool, true},
    {"ContentIndexed", Kind::Bool, true},    {"EnableDocFooter", Kind::Bool, true},
    {"DefaultDoc", Kind::Text, true},        {"DefaultDocFooter", Kind::Text, true},
    {"AnonymousUserName", Kind::Text, true}, {"AnonymousUserPass", Kind::Text, true},
};

// Case-insensitive linear search. It returns a pointer into the static table, or nullptr for an
// unknown name.
const Known *FindKnown(const std::string &name) {
  for (const Known &k : kKnown)
    if (SameText(name, k.Name))
      return &k;
  return nullptr;
}

// Unknown names are ignored. For example, "AccessRead | 4 | Bogus" in the access set gives 1 | 4 =
// 5.
uint32_t ParseFlags(const FlagSet &set, const std::string &text) {
  uint32_t bits = 0;
  for (const std::string &item : Split(text, '|')) {
    const std::string t = Trim(item);
    int64_t n = 0;
    // A numeric item is ORed in as it stands, so values written as plain numbers are read back.
    if (ParseInt(t, n)) {
      bits |= uint32_t(n);
      continue;
    }
    for (size_t i = 0; i < set.Count; ++i)
      if (SameText(t, set.Names[i].Name))
        bits |= set.Names[i].Bit;
  }
  return bits;
}

// Writes names in ascending bit order and appends any unnamed bits as one decimal number. For
// example, access bits 131073 give "AccessRead | 131072". Zero gives "0".
std::string FlagsText(const FlagSet &set, uint32_t bits) {
  std::string out;
  uint32_t named = 0;
  // In the order of the bits, as the metabase writes them.
  std::vector<FlagName> names(set.Names, set.Names + set.Count);
  std::sort(names.begin(), names.end(), [](const FlagName &a, const FlagName &b) { return a.Bit < b.Bit; });
  for (const FlagName &f : names)
    if (bits & f.Bit) {
      out += (out.empty() ? "" : " | ") + std::string(f.Name);
      named |= f.Bit;
    }
  // Bits with no name in the set are kept, so reading and writing back loses nothing.
  if (const uint32_t rest = bits & ~named)
    out += (out.empty() ? "" : " | ") + std::to_string(rest);
  return out.empty() ? "0" : out;
}

// Drops the last segment. "/LM/W3SVC/1" gives "/LM/W3SVC", while "/LM" and "." give "", which ends
// Lookup's walk.
std::string Parent(const std::string &location) {
  const size_t slash = location.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : location.substr(0, slash);
}

// Case-insensitive. A location counts only when it equals the key or continues with '/'. So
// "/LM/W3SVC/10" is not below "/LM/W3SVC/1", because its next character is '0'.
bool Below(const std::string &location, const std::string &key) {
  return SameText(location, key) || (location.size() > key.size() && location[key.size()] == '/' &&
                                     SameText(location.substr(0, key.size()), key));
}

// For example, site 3 gives "/LM/W3SVC/3".
std::string ServerKey(int32_t site) {
  return std::string(kService) + "/" + std::to_string(site);
}

// The WebServer interface over the XML metabase. Reads go through Store_.Read and edits through
// Store_.Change, each with a lambda over the parsed document. Every helper takes the document
// explicitly.
class Metabase final : public WebServer {
public:
  // FreshMetabase supplies the text that Store is given as the default document for this computer.
  Metabase(const fs::path &inetsrv, const std::string &computer)
      : Store_(inetsrv, {inetsrv}, kMetabaseFile, FreshMetabase(computer)) {}

  // Returns names in document order. A site without ServerComment yields an empty string, because
  // pugixml returns "" for a missing attribute.
  std::vector<std::string> SiteNames() override {
    std::vector<std::string> names;
    Store_.Read([&](const xml_document &doc) {
      for (xml_node n : Props(doc).children())
        if (SameText(n.name(), "IIsWebServer"))
          names.push_back(FromUtf8(n.attribute("ServerComment").value()));
      return true;
    });
    return names;
  }

  // Matches the name exactly, byte for byte in UTF-8, and only the first matching site counts. The
  // number is the last segment of Location, so "/LM/W3SVC/7" gives 7. It returns 0 when no site
  // matches or the segment is not a number.
  int32_t SiteIndex(const std::string &name) override {
    int32_t index = 0;
    const std::string wanted = ToUtf8(name);
    Store_.Read([&](const xml_document &doc) {
      for (xml_node n : Props(doc).children())
        if (SameText(n.name(), "IIsWebServer") && wanted == n.attribute("ServerComment").value()) {
          int64_t i = 0;
          const std::string location = n.attribute("Location").value();
          if (ParseInt(location.substr(location.rfind('/') + 1), i))
            index = int32_t(i);
          break;
        }
      return true;
    });
    return index;
  }

  // The result is the lowest number with no server key. With sites 1 and 3 present, it is 2.
  int32_t FreeSiteIndex() override {
    int32_t index = -1;
    Store_.Read([&](const xml_document &doc) {
      index = FreeIndex(doc);
      return true;
    });
    return index;
  }

  // Validates everything that does not need the document before entering Change. The port must be
  // 1–65535. A host header may not contain ':'. An IP with ':' must be bracketed, as in "[::1]",
  // because bindings are themselves colon-separated.
  bool CreateSite(const SiteSpec &spec) override {
    int64_t port = 0, sslPort = 0;
    if (!ParseInt(spec.Port, port) || port < 1 || port > 65535)
      return false;
    if (spec.HostHeader.find(':') != std::string::npos ||
        (spec.Ip.find(':') != std::string::npos && !(spec.Ip.front() == '[' && spec.Ip.back() == ']')))
      return false;
    // A blank SSL port means no secure binding, and that port is not validated.
    const bool secure = !Trim(spec.SslPort).empty();
    if (secure && (!ParseInt(spec.SslPort, sslPort) || sslPort < 1 || sslPort > 65535))
      return false;
    return Store_.Change([&](xml_document &doc) {
      if (!FindNode(doc, kService))
        return false;
      int64_t index = 0;
      // A missing or out-of-range site number falls back to the lowest free one.
      if (!ParseInt(spec.Number, index) || index < 1 || index > INT32_MAX)
        index = FreeIndex(doc);
      const std::string key = ServerKey(int32_t(index));
      // An existing key with this number is reused, and its properties are overwritten. Only a new
      // key gets the auto-start and started state.
      xml_node server = FindNode(doc, key);
      if (!server) {
        server = NewNode(doc, "IIsWebServer", key);
        Set(server, "ServerAutoStart", "TRUE");
        Set(server, "ServerState", std::to_string(kStateStarted));
      }
      const std::string host = ToUtf8(spec.HostHeader);
      Set(server, "ServerComment", ToUtf8(spec.Name));
      // Binding format is ip:port:host. An empty IP and host with port 80 give ":80:".
      Set(server, "ServerBindings", spec.Ip + ":" + std::to_string(port) + ":" + host);
      // An SSL port left empty is no binding at all.
      Set(server, "SecureBindings", secure ? spec.Ip + ":" + std::to_string(sslPort) + ":" + host : "");
      Set(server, "ConnectionTimeout", std::to_string(spec.ConnectionTimeout));
      Set(server, "AllowKeepAlive", spec.KeepAlive ? "TRUE" : "FALSE");
      Set(server, "LogType", spec.Logging ? "1" : "0");
      // Turning logging on also clears DontLog on the site. Turning it off leaves DontLog as it
      // was.
      if (spec.Logging)
        Set(server, "DontLog", "FALSE");
      Set(server, "MaxConnections",
          spec.Unlimited ? std::string("4294967295") : std::to_string(uint32_t(spec.MaxConnections)));
      Set(server, "ServerSize", std::to_string(spec.ServerSize));
      // The service-wide extension list is touched only when something is to be allowed. Nothing
      // is ever disallowed here.
      if (spec.Asp || spec.ExeFiles)
        AllowExtensions(FindNode(doc, kService), spec.Asp, spec.ExeFiles);
      return true;
    });
  }

  bool DeleteSite(int32_t site) override {
    // Removes the site key and every key below it. Deleting site 1 removes "/LM/W3SVC/1" and
    // "/LM/W3SVC/1/ROOT" but not "/LM/W3SVC/10".
    return Store_.Change([&](xml_document &doc) { return site >= 1 && RemoveKey(doc, ServerKey(site)); });
  }

  // Returns -1 for a number below 1 or a site with no key.
  int32_t SiteState(int32_t site) override {
    int32_t state = -1;
    Store_.Read([&](const xml_document &doc) {
      if (xml_node server = site >= 1 ? FindNode(doc, ServerKey(site)) : xml_node())
        state = State(server);
      return true;
    });
    return state;
  }

  bool ControlSite(int32_t site, SiteAction action) override {
    return Store_.Change([&](xml_document &doc) {
      xml_node server = site >= 1 ? FindNode(doc, ServerKey(site)) : xml_node();
      if (!server)
        return false;
      int32_t state = State(server);
      if (action == SiteAction::Pause || action == SiteAction::Continue)
        state = kStateStarted;
      // Start and Stop set the state whatever it was. Pause changes it only from started, and
      // Continue only from paused.
      switch (action) {
      case SiteAction::Start:
        state = kStateStarted;
        break;
      case SiteAction::Stop:
        state = kStateStopped;
        break;
      case SiteAction::Pause:
        if (state == kStateStarted)
          state = kStatePaused;
        break;
      case SiteAction::Continue:
        if (state == kStatePaused)
          state = kStateStarted;
        break;
      }
      // The state is always written back as a number, even if it had only been derived from
      // ServerAutoStart.
      Set(server, "ServerState", std::to_string(state));
      return true;
    });
  }

  // The site key must already exist. The folder key is created when absent and otherwise updated
  // in place.
  bool CreateFolder(const FolderSpec &spec) override {
    std::string folder;
    if (!NormalFolder(ToUtf8(spec.Path), folder))
      return false;
    std::string pool = ToUtf8(spec.AppPool);
    return Store_.Change([&](xml_document &doc) {
      if (spec.Site < 1 || !FindNode(doc, ServerKey(spec.Site)))
        return false;
      const std::string key = FolderKey(spec.Site, folder);
      xml_node dir = FindNode(doc, key);
      if (!dir)
        dir = NewNode(doc, "IIsWebVirtualDir", key);
      Set(dir, "Path", ToUtf8(spec.PhysicalPath));
      // Bits start from the value the folder inherits, so flags this method does not control are
      // kept. For example, a new folder under a fresh site 1 inherits 513 (AccessRead |
      // AccessScript). With Read on and Execute 0, it becomes 1, "AccessRead".
      uint32_t access = Flags(doc, key, kFlagSets[0]);
      const auto bit = [](uint32_t &bits, uint32_t b, bool on) { bits = on ? bits | b : bits & ~b; };
      bit(access, 16, spec.ReadSource);
      bit(access, 1, spec.Read);
      bit(access, 2, spec.Write);
      // Execute is graded: 0 allows neither bit, 1 allows scripts (512), and 2 or more allows
      // scripts and executables (512 and 4).
      bit(access, 512, spec.Execute > 0);
      bit(access, 4, spec.Execute > 1);
      Set(dir, "AccessFlags", FlagsText(kFlagSets[0], access));
      uint32_t browse = Flags(doc, key, kFlagSets[2]);
      bit(browse, 0x80000000u, spec.Browse);
      bit(browse, 0x40000000u, spec.DefaultDocEnabled);
      Set(dir, "DirBrowseFlags", FlagsText(kFlagSets[2], browse));
      Set(dir, "DontLog", spec.LogVisits ? "FALSE" : "TRUE");
      Set(dir, "ContentIndexed", spec.IndexContent ? "TRUE" : "FALSE");
      // A pool whose name cannot be a key is dropped.
      if (!pool.empty() && pool.find_first_of("/\\") == std::string::npos) {
        // A named pool that has no key yet gets one under AppPools.
        const std::string poolKey = std::string(kPools) + "/" + pool;
        if (!FindNode(doc, poolKey))
          NewNode(doc, "IIsApplicationPool", poolKey);
        Set(dir, "AppPoolId", pool);
      } else {
        pool.clear();
      }
      // Isolation outside 1–3 leaves the application settings untouched. Inside that range, the
      // folder is marked as its own application root.
      if (spec.Isolation >= 1 && spec.Isolation <= 3) {
        static const char *const kIsolated[] = {"0", "2", "1"}; // in process, pooled, out of process
        Set(dir, "AppIsolated", kIsolated[spec.Isolation - 1]);
        Set(dir, "AppRoot", key);
        // The friendly name is the pool name, which is empty when no usable pool was given.
        Set(dir, "AppFriendlyName", pool);
      }
      Set(dir, "DefaultDoc", ToUtf8(spec.DefaultDocs));
      // An empty footer only disables the footer. A DefaultDocFooter already stored is left in
      // place.
      Set(dir, "EnableDocFooter", spec.Footer.empty() ? "FALSE" : "TRUE");
      if (!spec.Footer.empty())
        Set(dir, "DefaultDocFooter", ToUtf8(spec.Footer));
      // Authentication bits also start from the inherited value, so AuthMD5 and AuthPassport
      // survive.
      uint32_t auth = Flags(doc, key, kFlagSets[1]);
      bit(auth, 1, spec.Anonymous);
      bit(auth, 4, spec.Windows);
      bit(auth, 2, spec.Basic);
      Set(dir, "AuthFlags", FlagsText(kFlagSets[1], auth));
      const auto items = MimeItems(ToUtf8(spec.MimeMap));
      if (!items.empty()) {
        // Appended to the folder's own map; an extension it has takes the
        // new type.
        std::vector<std::string> lines;
        // Each stored entry is "extension,type" on its own line. Blank lines are dropped while
        // reading.
        for (const std::string &line : Split(dir.attribute("MimeMap").value(), '\n'))
          if (std::string t = Trim(line); !t.empty())
            lines.push_back(t);
        for (const auto &[extension, type] : items) {
          const std::string entry = extension + "," + type;
          // Extensions compare case-insensitively. Existing ".txt,text/plain" plus new items ".txt
          // → text/x" and ".md → text/markdown" give ".txt,text/x" and ".md,text/markdown".
          auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return SameText(l.substr(0, l.find(',')), extension);
          });
          if (same != lines.end())
            *same = entry;
          else
            lines.push_back(entry);
        }
        std::string map;
        for (const std::string &l : lines)
          map += (map.empty() ? "" : "\n") + l;
        Set(dir, "MimeMap", map);
      }
      return true;
    });
  }

  // The site must exist, and the folder key is removed together with everything below it. A path
  // that normalises to empty names the site's ROOT key.
  bool DeleteFolder(int32_t site, const std::string &path) override {
    std::string folder;
    if (!NormalFolder(ToUtf8(path), folder))
      return false;
    return Store_.Change([&](xml_document &doc) {
      if (site < 1 || !FindNode(doc, ServerKey(site)))
        return false;
      return RemoveKey(doc, FolderKey(site, folder));
    });
  }

  // With siteLevel set, the path is still checked but the site key is read instead of the folder.
  // The result is empty when the number is below 1, the path is rejected, the key is absent, or
  // Property finds nothing.
  std::optional<std::string> GetProperty(int32_t site, const std::string &path, const std::string &name,
                                         bool siteLevel) override {
    std::optional<std::string> answer;
    std::string folder;
    if (site < 1 || !NormalFolder(ToUtf8(path), folder))
      return answer;
    const std::string key = siteLevel ? ServerKey(site) : FolderKey(site, folder);
    Store_.Read([&](const xml_document &doc) {
      xml_node node = FindNode(doc, key);
      if (!node)
        return false;
      answer = Property(doc, node, key, name);
      return true;
    });
    // Conversion happens after Read returns, so only the found value is converted.
    if (answer)
      answer = FromUtf8(*answer);
    return answer;
  }

  // Fails when the key does not exist; it never creates one. Put decides which names and values
  // are accepted.
  bool SetProperty(int32_t site, const std::string &path, const std::string &name, const std::string &text,
                   bool siteLevel) override {
    std::string folder;
    if (site < 1 || !NormalFolder(ToUtf8(path), folder))
      return false;
    const std::string key = siteLevel ? ServerKey(site) : FolderKey(site, folder);
    const std::string value = ToUtf8(text);
    return Store_.Change([&](xml_document &doc) {
      xml_node node = FindNode(doc, key);
      return node && Put(doc, node, key, name, value);
    });
  }

  // The lookup starts from the next free site key, which has no element. Lookup therefore climbs
  // to "/LM/W3SVC" and reports the inherited name, such as "IUSR_" plus the computer name in a
  // fresh file.
  std::string AnonymousUser() override {
    // What a new server key inherits.
    std::string user;
    Store_.Read([&](const xml_document &doc) {
      if (xml_attribute a = Lookup(doc, ServerKey(FreeIndex(doc)), "AnonymousUserName"))
        user = FromUtf8(a.value());
      return true;
    });
    return user;
  }

private:
  Store Store_;

  // A document without configuration/MBProperty yields an empty node. Its child list is empty, so
  // searches find nothing.
  static xml_node Props(const xml_document &doc) { return doc.child("configuration").child("MBProperty"); }

  // Linear, case-insensitive on Location. The first match wins.
  static xml_node FindNode(const xml_document &doc, const std::string &location) {
    for (xml_node n : Props(doc).children())
      if (SameText(n.attribute("Location").value(), location))
        return n;
    return {};
  }

  // The element is appended after all the others and carries only its Location. Callers add the
  // properties.
  static xml_node NewNode(xml_document &doc, const char *type, const std::string &location) {
    xml_node n = Props(doc).append_child(type);
    n.append_attribute("Location") = location.c_str();
    return n;
  }

  // For example, site 3 with folder "a/b" gives "/LM/W3SVC/3/ROOT/a/b", and an empty folder gives
  // the site's ROOT key.
  static std::string FolderKey(int32_t site, const std::string &folder) {
    return ServerKey(site) + "/ROOT" + (folder.empty() ? "" : "/" + folder);
  }

  // Probes upward from 1, one search per number, until a server key is missing.
  static int32_t FreeIndex(const xml_document &doc) {
    int32_t index = 1;
    while (FindNode(doc, ServerKey(index)))
      ++index;
    return index;
  }

  // Updates an existing attribute in place and appends a missing one, so other attributes keep
  // their order.
  static void Set(xml_node node, const char *name, const std::string &value) {
    xml_attribute a = node.attribute(name);
    if (!a)
      a = node.append_attribute(name);
    a.set_value(value.c_str());
  }

  // A numeric ServerState wins. Without one, ServerAutoStart decides, and start stays true
  // whenever ParseBool does not set it.
  static int32_t State(xml_node server) {
    int64_t state = 0;
    if (ParseInt(server.attribute("ServerState").value(), state))
      return int32_t(state);
    bool start = true;
    ParseBool(server.attribute("ServerAutoStart").value(), start);
    return start ? kStateStarted : kStateStopped;
  }

  // The attribute of the key or of the nearest key above it that has it.
  static xml_attribute Lookup(const xml_document &doc, std::string key, const char *name) {
    // The walk includes "/LM" but stops before ".", because Parent("/LM") is empty.
    for (; !key.empty(); key = Parent(key))
      if (xml_node n = FindNode(doc, key))
        if (xml_attribute a = n.attribute(name))
          return a;
    return {};
  }

  // A set absent from the key and all its ancestors reads as 0.
  static uint32_t Flags(const xml_document &doc, const std::string &key, const FlagSet &set) {
    xml_attribute a = Lookup(doc, key, set.Attribute);
    return a ? ParseFlags(set, a.value()) : 0;
  }

  static bool RemoveKey(xml_document &doc, const std::string &key) {
    // Nodes are collected first and removed afterwards, so removal does not disturb the walk over
    // siblings. The result is false when nothing matched.
    std::vector<xml_node> gone;
    for (xml_node n : Props(doc).children())
      if (Below(n.attribute("Location").value(), key))
        gone.push_back(n);
    for (xml_node n : gone)
      Props(doc).remove_child(n);
    return !gone.empty();
  }

  static void AllowExtensions(xml_node service, bool asp, bool exe) {
    // Each line is "allowed,path[,...]". The ASP line is the one whose fourth field is "ASP", and
    // the executable line is the one whose path is "*.exe".
    std::vector<std::string> lines = Split(service.attribute("WebSvcExtRestrictionList").value(), '\n');
    bool exeSeen = false;
    for (std::string &line : lines) {
      std::vector<std::string> fields = Split(line, ',');
      // Lines with fewer than two fields, such as blank ones, are kept unchanged.
      if (fields.size() < 2)
        continue;
      const bool isAsp = fields.size() >= 4 && SameText(fields[3], "ASP");
      const bool isExe = SameText(fields[1], "*.exe");
      exeSeen = exeSeen || isExe;
      if ((asp && isAsp) || (exe && isExe))
        line[0] = '1';
    }
    // When no *.exe line exists, an allowed one is appended. ASP has no such fallback.
    if (exe && !exeSeen)
      lines.push_back("1,*.exe");
    std::string text;
    for (const std::string &l : lines)
      text += (text.empty() ? "" : "\n") + l;
    Set(service, "WebSvcExtRestrictionList", text);
  }

  static std::string ListText(const std::string &stored) {
    std::string out;
    for (const std::string &item : Split(stored, '\n'))
      if (std::string t = Trim(item); !t.empty())
        out += (out.empty() ? "" : ",") + t;
    return out;
  }

  static std::optional<std::string> Property(const xml_document &doc, xml_node node, const std::string &key,
                                             const std::string &name) {
    // A whole flag attribute is reported as its number, such as "513". A single flag name is
    // reported as a boolean of its bit. Both read the inherited value.
    for (const FlagSet &set : kFlagSets) {
      if (SameText(name, set.Attribute))
        return std::to_string(Flags(doc, key, set));
      for (size_t i = 0; i < set.Count; ++i)
        if (SameText(name, set.Names[i].Name))
          return BoolText(Flags(doc, key, set) & set.Names[i].Bit);
    }
    // ServerState exists only on site keys. A folder key gets no value here rather than falling
    // through to the table.
    if (SameText(name, "ServerState"))
      return SameText(node.name(), "IIsWebServer") ? std::optional(std::to_string(State(node)))
                                                   : std::nullopt;
    // Read from the key's own element only, with no inheritance. Each "extension,type" becomes
    // "extension=type", the pairs are joined by commas, and a line without a comma gets a trailing
    // "=".
    if (SameText(name, "MimeMap")) {
      std::string out;
      for (const std::string &line : Split(node.attribute("MimeMap").value(), '\n'))
        if (std::string t = Trim(line); !t.empty()) {
          const size_t comma = t.find(',');
          out += (out.empty() ? "" : ",") +
                 (comma == std::string::npos ? t + "=" : t.substr(0, comma) + "=" + t.substr(comma + 1));
        }
      return out;
    }
    const Known *known = FindKnown(name);
    // Non-inherited known names read only this element. Everything else, including names not in
    // the table, is looked up through the ancestors.
    xml_attribute a = known && !known->Inherited ? node.attribute(known->Name)
                                                 : Lookup(doc, key, known ? known->Name : name.c_str());
    if (!a)
      return std::nullopt;
    // A stored boolean that does not parse is reported as no value.
    if (known && known->Type == Kind::Bool) {
      bool b = false;
      if (!ParseBool(a.value(), b))
        return std::nullopt;
      return BoolText(b);
    }
    if (known && known->Type == Kind::List)
      return ListText(a.value());
    return std::string(a.value());
  }

  // Dispatches in the same order as Property: flag attributes, flag names, MimeMap, then the
  // schema table. A value that fails its check returns false without writing anything.
  static bool Put(xml_document &doc, xml_node node, const std::string &key, const std::string &name,
                  const std::string &value) {
    bool flag = false;
    int64_t number = 0;
    for (const FlagSet &set : kFlagSets) {
      if (SameText(name, set.Attribute)) {
        // A whole flag attribute takes a number from 0 to 4294967295 and is stored as names, so
        // "513" is written as "AccessRead | AccessScript".
        if (!ParseInt(value, number) || number < 0 || number > UINT32_MAX)
          return false;
        Set(node, set.Attribute, FlagsText(set, uint32_t(number)));
        return true;
      }
      for (size_t i = 0; i < set.Count; ++i)
        if (SameText(name, set.Names[i].Name)) {
          if (!ParseBool(value, flag))
            return false;
          // Setting one flag writes the full attribute on this key, starting from the inherited
          // bits.
          uint32_t bits = Flags(doc, key, set);
          bits = flag ? bits | set.Names[i].Bit : bits & ~set.Names[i].Bit;
          Set(node, set.Attribute, FlagsText(set, bits));
          return true;
        }
    }
    // Unlike CreateFolder, this replaces the whole map with the parsed items, each stored as an
    // "extension,type" line.
    if (SameText(name, "MimeMap")) {
      std::string map;
      for (const auto &[extension, type] : MimeItems(value))
        map += (map.empty() ? "" : "\n") + extension + "," + type;
      Set(node, "MimeMap", map);
      return true;
    }
    const Known *known = FindKnown(name);
    if (!known)
      return false; // not a property of the schema
    switch (known->Type) {
    case Kind::ReadOnly:
      return false;
    case Kind::Bool:
      if (!ParseBool(value, flag))
        return false;
      Set(node, known->Name, flag ? "TRUE" : "FALSE");
      return true;
    case Kind::Number:
      if (!ParseInt(value, number) || number < INT32_MIN || number > UINT32_MAX)
        return false;
      // Negative numbers are stored as their 32-bit two's-complement value, so -1 is written as
      // 4294967295.
      Set(node, known->Name, std::to_string(number < 0 ? uint32_t(int32_t(number)) : uint32_t(number)));
      return true;
    // Each comma-separated binding needs at least three colon-separated parts, with the second to
    // last a port from 1 to 65535. Counting from the end still finds the port when the IP part
    // holds colons of its own. Blank items are skipped, and the rest are stored one per line.
    case Kind::List: {
      std::string list;
      for (const std::string &item : Split(value, ','))
        if (std::string b = Trim(item); !b.empty()) {
          const std::vector<std::string> parts = Split(b, ':');
          if (parts.size() < 3 || !ParseInt(parts[parts.size() - 2], number) || number < 1 || number > 65535)
            return false;
          list += (list.empty() ? "" : "\n") + b;
        }
      Set(node, known->Name, list);
      return true;
    }
    case Kind::Text:
      Set(node, known->Name, value);
      return true;
    }
    return false;
  }
};

} // namespace
} // namespace detail

// The only way out of this file. The caller gets the metabase-backed WebServer for the given
// inetsrv folder, with the computer name used for a fresh file's default users.
std::unique_ptr<WebServer> OpenMetabase(const std::filesystem::path &inetsrvFolder,
                                        const std::string &computerName) {
  return std::make_unique<detail::Metabase>(inetsrvFolder, computerName);
}

} // namespace iis
