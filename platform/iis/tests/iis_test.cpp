// The web server's configuration on both back ends: one series of
// operations on IIS 6 (MetaBase.xml) and on IIS 7.5 (applicationHost.config)
// reads back the same answers; the files stay well-formed (xmllint) and in
// the shape IIS writes; bad input changes nothing; links are not followed;
// concurrent writers lose nothing.
#include "Iis/WebServer.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace iis;

namespace {

// Versions on either side of 69 make Open pick each back end in turn.
struct Backend {
  const char *Name;
  uint32_t Version;
};
constexpr Backend kBackends[] = {{"IIS 6.0", 60}, {"IIS 7.5", 75}};

// Each test gets a uniquely named temporary tree holding System32 but not inetsrv, so every server
// starts with no configuration folders at all.
class Folder {
public:
  Folder() {
    std::random_device rd;
    Dir = fs::temp_directory_path() / ("iis-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(Dir / "System32");
  }
  ~Folder() {
    std::error_code ec;
    // Removal errors are ignored so a failed cleanup cannot fail a test.
    fs::remove_all(Dir, ec);
  }
  fs::path Dir;
  fs::path Inetsrv() const { return Dir / "System32" / "inetsrv"; }
  // Mirrors the choice Open makes by version, so the tests inspect the file the server writes.
  fs::path File(uint32_t version) const {
    return version > 69 ? Inetsrv() / "config" / kApplicationHostFile : Inetsrv() / kMetabaseFile;
  }
  // The computer name reaches the metabase back end's anonymous user, checked as a suffix below.
  std::unique_ptr<WebServer> Open(uint32_t version) const { return iis::Open(Inetsrv(), version, "WEBHOST"); }
};

std::string ReadAll(const fs::path &p) {
  // Read in binary so comparisons see every byte; a missing file gives an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// xmllint's verdict on a file: true when it is well-formed XML.
bool XmlLintAccepts(const fs::path &file) {
  // The path is quoted for the shell and the tool's messages are discarded; only the exit status
  // counts.
  const std::string command = "xmllint --noout '" + file.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // -1 means no shell could be run. A missing xmllint makes the shell exit non-zero, so the check
  // fails rather than passes.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An empty Ip with a host header shows up as ":8080:shop.example" in the metabase and
// "*:8080:shop.example" in applicationHost, as checked below.
SiteSpec ShopSite() {
  SiteSpec s;
  s.Name = "Velmora Shop";
  s.Number = "7";
  s.Ip = "";
  s.HostHeader = "shop.example";
  s.Port = "8080";
  s.SslPort = "8443";
  s.ConnectionTimeout = 300;
  s.KeepAlive = false;
  s.Logging = true;
  s.Unlimited = false;
  s.MaxConnections = 250;
  return s;
}

// The backslash path tests folder-path normalising, and the MimeMap item without '=' tests an
// empty type.
FolderSpec ApiFolder(int32_t site) {
  FolderSpec f;
  f.Path = "api\\v1";
  f.Site = site;
  f.PhysicalPath = "C:\\Velmora\\api";
  f.Read = true;
  f.Write = true;
  f.Browse = true;
  f.LogVisits = false;
  f.Isolation = 2;
  f.Execute = 1;
  f.DefaultDocEnabled = true;
  f.DefaultDocs = "index.asp,start.htm";
  f.Anonymous = false;
  f.Windows = true;
  f.Basic = true;
  f.MimeMap = ".json=application/json,.log";
  f.AppPool = "VelmoraPool";
  return f;
}

} // namespace

// One series of operations; every back end answers the same.
TEST(WebServer, SameAnswersOnBothBackEnds) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    auto server = f.Open(b.Version);
    // A fresh installation holds one site at index 1.
    ASSERT_EQ(server->SiteNames(), std::vector<std::string>{"Default Web Site"});
    EXPECT_EQ(server->SiteIndex("Default Web Site"), 1);
    EXPECT_EQ(server->FreeSiteIndex(), 2);
    // Queries against missing folders answer from the fresh text and create nothing.
    EXPECT_FALSE(fs::exists(f.File(b.Version))) << "a query writes nothing";

    ASSERT_TRUE(server->CreateSite(ShopSite()));
    FolderSpec root = ApiFolder(7);
    // An empty path is the site's root folder.
    root.Path = "";
    root.PhysicalPath = "C:\\Velmora\\www";
    root.Isolation = 2;
    root.AppPool = "";
    root.MimeMap = "";
    ASSERT_TRUE(server->CreateFolder(root));
    ASSERT_TRUE(server->CreateFolder(ApiFolder(7)));
    EXPECT_EQ(server->SiteNames(), (std::vector<std::string>{"Default Web Site", "Velmora Shop"}));
    EXPECT_EQ(server->SiteIndex("Velmora Shop"), 7);
    EXPECT_EQ(server->SiteIndex("Nowhere"), 0);
    // Still 2 with sites 1 and 7: the lowest unused index, not one past the highest.
    EXPECT_EQ(server->FreeSiteIndex(), 2);

    // SiteLevel picks site properties over folder properties, and nullopt means no answer. The
    // rows show that "api\\v1" and "api/v1" name one folder, that "../api" and missing folders and
    // properties answer nothing, and that an item without a type reads back with a trailing '='.
    struct Query {
      bool SiteLevel;
      const char *Path, *Name;
      std::optional<std::string> Answer;
    } queries[] = {
        {true, "", "ServerComment", "Velmora Shop"},
        {true, "", "ServerBindings", ":8080:shop.example"},
        {true, "", "SecureBindings", ":8443:shop.example"},
        {true, "", "ConnectionTimeout", "300"},
        {true, "", "MaxConnections", "250"},
        {true, "", "ServerState", "2"},
        {true, "", "LogType", "1"},
        {false, "", "Path", "C:\\Velmora\\www"},
        {false, "api/v1", "Path", "C:\\Velmora\\api"},
        {false, "api\\v1", "AppPoolId", "VelmoraPool"},
        {false, "api/v1", "AccessRead", "True"},
        {false, "api/v1", "AccessWrite", "True"},
        {false, "api/v1", "AccessScript", "True"},
        {false, "api/v1", "AccessExecute", "False"},
        {false, "api/v1", "AccessSource", "False"},
        {false, "api/v1", "AccessFlags", "515"},
        {false, "api/v1", "EnableDirBrowsing", "True"},
        {false, "api/v1", "EnableDefaultDoc", "True"},
        {false, "api/v1", "DefaultDoc", "index.asp,start.htm"},
        {false, "api/v1", "DontLog", "True"},
        {false, "api/v1", "AuthAnonymous", "False"},
        {false, "api/v1", "AuthNTLM", "True"},
        {false, "api/v1", "AuthBasic", "True"},
        {false, "api/v1", "AuthFlags", "6"},
        {false, "api/v1", "MimeMap", ".json=application/json,.log="},
        {false, "", "MimeMap", ""},
        {false, "api/v1", "NoSuchProperty", std::nullopt},
        {false, "api/v2", "Path", std::nullopt},
        {false, "../api", "Path", std::nullopt},
    };
    for (const Query &q : queries) {
      SCOPED_TRACE(std::string(q.Path) + " " + q.Name);
      EXPECT_EQ(server->GetProperty(7, q.Path, q.Name, q.SiteLevel), q.Answer);
    }
    // A site that does not exist answers nothing even for a site-level property.
    EXPECT_EQ(server->GetProperty(99, "", "ServerComment", true), std::nullopt);

    // Set, then read back; folders below inherit what they do not set.
    struct Change {
      // A null Value only reads. Rejected values ("maybe", ":eighty:", state 4) must leave the
      // earlier answer in place, and -1 for MaxConnections reads back as 2^32-1.
      bool SiteLevel;
      const char *Path, *Name, *Value;
      bool Accepted;
      const char *Answer;
    } changes[] = {
        {false, "api/v1", "AnonymousUserName", "IUSR_VELMORA", true, "IUSR_VELMORA"},
        {false, "api/v1", "AccessExecute", "TRUE", true, "True"},
        {false, "api/v1", "AccessFlags", nullptr, true, "519"},
        {false, "api/v1", "EnableDirBrowsing", "0", true, "False"},
        {false, "api/v1", "DefaultDoc", "home.aspx", true, "home.aspx"},
        {false, "api/v1", "MimeMap", ".svg=image/svg+xml", true, ".svg=image/svg+xml"},
        {false, "api/v1", "AccessRead", "maybe", false, "True"},
        {false, "api/v1", "NoSuchProperty", "1", false, nullptr},
        {true, "", "ServerBindings", "10.0.0.5:81:,:82:", true, "10.0.0.5:81:,:82:"},
        {true, "", "ServerBindings", ":eighty:", false, "10.0.0.5:81:,:82:"},
        {true, "", "ConnectionTimeout", "3725", true, "3725"},
        {true, "", "MaxConnections", "-1", true, "4294967295"},
        {true, "", "ServerState", "4", false, "2"},
        {true, "", "ServerComment", "Velmora Store", true, "Velmora Store"},
    };
    for (const Change &c : changes) {
      SCOPED_TRACE(std::string(c.Name) + "=" + (c.Value ? c.Value : "(read)"));
      if (c.Value) {
        // Every set is read back straight away, so a rejected set that changed the kept copy shows
        // at once.
        EXPECT_EQ(server->SetProperty(7, c.Path, c.Name, c.Value, c.SiteLevel), c.Accepted);
      }
      EXPECT_EQ(server->GetProperty(7, c.Path, c.Name, c.SiteLevel),
                c.Answer ? std::optional<std::string>(c.Answer) : std::nullopt);
    }
    // The renamed site keeps its folders' settings.
    EXPECT_EQ(server->SiteIndex("Velmora Store"), 7);
    // Renaming the site through its comment leaves its index and its folders' settings alone.
    EXPECT_EQ(server->GetProperty(7, "api/v1", "AnonymousUserName", false), "IUSR_VELMORA");
    // A new connection to the same files reads what the first wrote.
    auto again = f.Open(b.Version);
    EXPECT_EQ(again->GetProperty(7, "api/v1", "DefaultDoc", false), "home.aspx");
    EXPECT_TRUE(XmlLintAccepts(f.File(b.Version)));
  }
}

TEST(WebServer, ControlDeleteAndAnonymousUser) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    auto server = f.Open(b.Version);
    // The metabase names the anonymous user after the computer passed to Open.
    EXPECT_EQ(server->AnonymousUser(), b.Version > 69 ? "IUSR" : "IUSR_WEBHOST");
    SiteSpec s = ShopSite();
    // A number that does not parse makes CreateSite take the lowest free index, here 2.
    s.Number = "not a number"; // the next free index
    ASSERT_TRUE(server->CreateSite(s));
    EXPECT_EQ(server->SiteIndex("Velmora Shop"), 2);
    EXPECT_EQ(server->SiteState(2), kStateStarted);
    // -1 stands for a site that does not exist.
    EXPECT_EQ(server->SiteState(3), -1);
    EXPECT_TRUE(server->ControlSite(2, SiteAction::Stop));
    EXPECT_EQ(server->SiteState(2), kStateStopped);
    // The two back ends differ only in pausing, so each branch leaves the site stopped before
    // Start.
    if (b.Version > 69) {
      // Sites are started and stopped, never paused.
      EXPECT_FALSE(server->ControlSite(2, SiteAction::Pause));
      EXPECT_EQ(server->SiteState(2), kStateStopped);
    } else {
      // Pause starts a stopped site first; Continue starts it again.
      EXPECT_TRUE(server->ControlSite(2, SiteAction::Pause));
      EXPECT_EQ(server->SiteState(2), kStatePaused);
      EXPECT_TRUE(server->ControlSite(2, SiteAction::Continue));
      EXPECT_EQ(server->SiteState(2), kStateStarted);
      EXPECT_TRUE(server->ControlSite(2, SiteAction::Stop));
    }
    EXPECT_TRUE(server->ControlSite(2, SiteAction::Start));
    EXPECT_EQ(server->SiteState(2), kStateStarted);
    // Controlling a missing site fails.
    EXPECT_FALSE(server->ControlSite(5, SiteAction::Start));

    FolderSpec root = ApiFolder(2);
    root.Path = "";
    ASSERT_TRUE(server->CreateFolder(root));
    FolderSpec a = ApiFolder(2);
    a.Path = "docs";
    a.Isolation = 0;
    ASSERT_TRUE(server->CreateFolder(a));
    a.Path = "docs/old";
    ASSERT_TRUE(server->CreateFolder(a));
    EXPECT_FALSE(server->CreateFolder(ApiFolder(9))) << "no such site";
    // Deleting a folder also takes the folders below it, and the root survives.
    EXPECT_TRUE(server->DeleteFolder(2, "docs"));
    EXPECT_EQ(server->GetProperty(2, "docs", "Path", false), std::nullopt);
    EXPECT_EQ(server->GetProperty(2, "docs/old", "Path", false), std::nullopt) << "folders below go too";
    EXPECT_EQ(server->GetProperty(2, "", "Path", false), "C:\\Velmora\\api");
    // A second delete of the same folder fails.
    EXPECT_FALSE(server->DeleteFolder(2, "docs"));
    EXPECT_TRUE(server->DeleteSite(2));
    EXPECT_FALSE(server->DeleteSite(2));
    EXPECT_EQ(server->SiteNames(), std::vector<std::string>{"Default Web Site"});
    // After the delete, index 2 is the lowest free one again.
    EXPECT_EQ(server->FreeSiteIndex(), 2);
    // Nothing of the site is left behind in the file.
    EXPECT_EQ(ReadAll(f.File(b.Version)).find("Velmora Shop"), std::string::npos);
    EXPECT_EQ(ReadAll(f.File(b.Version)).find("C:\\Velmora"), std::string::npos);
  }
}

TEST(WebServer, FilesHaveTheShapeIisWrites) {
  // One tree serves both back ends: the metabase sits in inetsrv and applicationHost under its
  // config subfolder, so neither touches the other.
  Folder f;
  for (const Backend &b : kBackends) {
    auto server = f.Open(b.Version);
    ASSERT_TRUE(server->CreateSite(ShopSite()));
    ASSERT_TRUE(server->CreateFolder(ApiFolder(7)));
    ASSERT_TRUE(XmlLintAccepts(f.File(b.Version))) << b.Name;
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(f.File(75).c_str()));
  const pugi::xml_node host = doc.child("configuration").child("system.applicationHost");
  const pugi::xml_node site = host.child("sites").find_child_by_attribute("site", "id", "7");
  ASSERT_TRUE(site);
  EXPECT_STREQ(site.attribute("name").value(), "Velmora Shop");
  const pugi::xml_node app = site.find_child_by_attribute("application", "path", "/api/v1");
  EXPECT_STREQ(app.attribute("applicationPool").value(), "VelmoraPool");
  EXPECT_STREQ(app.find_child_by_attribute("virtualDirectory", "path", "/").attribute("physicalPath").value(),
               "C:\\Velmora\\api");
  // The empty Ip becomes "*" in the applicationHost binding.
  EXPECT_STREQ(site.child("bindings")
                   .find_child_by_attribute("binding", "protocol", "http")
                   .attribute("bindingInformation")
                   .value(),
               "*:8080:shop.example");
  // The 300-second timeout is written as hours:minutes:seconds.
  EXPECT_STREQ(site.child("limits").attribute("connectionTimeout").value(), "00:05:00");
  EXPECT_TRUE(host.child("applicationPools").find_child_by_attribute("add", "name", "VelmoraPool"));
  // A location path joins the site name and the folder path.
  const pugi::xml_node location =
      doc.child("configuration").find_child_by_attribute("location", "path", "Velmora Shop/api/v1");
  const pugi::xml_node web = location.child("system.webServer");
  EXPECT_STREQ(web.child("security")
                   .child("authentication")
                   .child("windowsAuthentication")
                   .attribute("enabled")
                   .value(),
               "true");
  EXPECT_STREQ(web.child("handlers").attribute("accessPolicy").value(), "Read, Write, Script");
  EXPECT_STREQ(web.child("directoryBrowse").attribute("enabled").value(), "true");

  pugi::xml_document meta;
  ASSERT_TRUE(meta.load_file(f.File(60).c_str()));
  const pugi::xml_node config = meta.child("configuration");
  // The metabase needs this exact namespace on its root element.
  EXPECT_STREQ(config.attribute("xmlns").value(), "urn:microsoft-catalog:XML_Metabase_V64_0");
  const pugi::xml_node props = config.child("MBProperty");
  const pugi::xml_node server = props.find_child_by_attribute("IIsWebServer", "Location", "/LM/W3SVC/7");
  EXPECT_STREQ(server.attribute("ServerComment").value(), "Velmora Shop");
  EXPECT_STREQ(server.attribute("ServerBindings").value(), ":8080:shop.example");
  const pugi::xml_node dir =
      props.find_child_by_attribute("IIsWebVirtualDir", "Location", "/LM/W3SVC/7/ROOT/api/v1");
  EXPECT_STREQ(dir.attribute("Path").value(), "C:\\Velmora\\api");
  // Flags are written as names joined by " | ", not as numbers.
  EXPECT_STREQ(dir.attribute("AccessFlags").value(), "AccessRead | AccessWrite | AccessScript");
  EXPECT_STREQ(dir.attribute("AuthFlags").value(), "AuthBasic | AuthNTLM");
  EXPECT_STREQ(dir.attribute("AppIsolated").value(), "2");
  EXPECT_STREQ(dir.attribute("AppPoolId").value(), "VelmoraPool");
  // Each map item is written as extension, comma, type, with a line break between items.
  EXPECT_STREQ(dir.attribute("MimeMap").value(), ".json,application/json\n.log,");
  EXPECT_TRUE(
      props.find_child_by_attribute("IIsApplicationPool", "Location", "/LM/W3SVC/AppPools/VelmoraPool"));
}

// Bad input fails and leaves the file exactly as it was.
TEST(WebServer, BadInputChangesNothing) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    auto server = f.Open(b.Version);
    ASSERT_TRUE(server->CreateSite(ShopSite()));
    // Taken after CreateSite, so every failing case below must leave these exact bytes.
    const std::string before = ReadAll(f.File(b.Version));
    struct Case {
      const char *Name;
      std::function<bool(WebServer &)> Run;
    } cases[] = {
        {"a port that is no number",
         [](WebServer &w) {
           SiteSpec s = ShopSite();
           s.Port = "http";
           return w.CreateSite(s);
         }},
        {"a port out of range",
         [](WebServer &w) {
           SiteSpec s = ShopSite();
           // Above the largest TCP port, 65535.
           s.Port = "70000";
           return w.CreateSite(s);
         }},
        {"an SSL port that is no number",
         [](WebServer &w) {
           SiteSpec s = ShopSite();
           s.SslPort = "x";
           return w.CreateSite(s);
         }},
        {"a host header with a colon",
         [](WebServer &w) {
           SiteSpec s = ShopSite();
           // A colon would clash with the colons that separate the parts of a binding.
           s.HostHeader = "a:b";
           return w.CreateSite(s);
         }},
        {"a folder above the root",
         [](WebServer &w) {
           FolderSpec d = ApiFolder(7);
           // ".." climbs above the site root.
           d.Path = "a/../../b";
           return w.CreateFolder(d);
         }},
        {"an empty segment",
         [](WebServer &w) {
           FolderSpec d = ApiFolder(7);
           // "//" makes an empty segment.
           d.Path = "a//b";
           return w.CreateFolder(d);
         }},
        {"a folder of a missing site", [](WebServer &w) { return w.CreateFolder(ApiFolder(8)); }},
        {"a property of a missing folder",
         [](WebServer &w) { return w.SetProperty(7, "nothing", "Path", "C:\\x", false); }},
        {"a property of a missing site",
         [](WebServer &w) { return w.SetProperty(8, "", "ServerComment", "x", true); }},
        {"an unknown property", [](WebServer &w) { return w.SetProperty(7, "", "Frobnicate", "1", true); }},
        {"a number that is not one",
         [](WebServer &w) { return w.SetProperty(7, "", "ConnectionTimeout", "soon", true); }},
        {"deleting a missing site", [](WebServer &w) { return w.DeleteSite(0); }},
        {"controlling a missing site", [](WebServer &w) { return w.ControlSite(-3, SiteAction::Stop); }},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.Name);
      EXPECT_FALSE(c.Run(*server));
      // Byte-for-byte equal: a failed operation must not even reformat the file.
      EXPECT_EQ(ReadAll(f.File(b.Version)), before);
    }
    // Asked through the same connection, so edits a failed operation left in memory would show
    // here.
    EXPECT_EQ(server->GetProperty(7, "", "ServerComment", true), "Velmora Shop")
        << "the kept copy is unchanged";
  }
}

// A damaged file is neither read nor replaced.
TEST(WebServer, DamagedFileIsLeftAlone) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    fs::create_directories(f.File(b.Version).parent_path());
    // The XML is cut short, so it cannot parse.
    std::ofstream(f.File(b.Version)) << "<configuration><sites>";
    auto server = f.Open(b.Version);
    // A file that will not parse answers nothing, with 0 and -1 as the missing answers, and
    // CreateSite refuses rather than overwrite it.
    EXPECT_TRUE(server->SiteNames().empty());
    EXPECT_EQ(server->SiteIndex("Default Web Site"), 0);
    EXPECT_EQ(server->FreeSiteIndex(), -1);
    EXPECT_FALSE(server->CreateSite(ShopSite()));
    EXPECT_EQ(ReadAll(f.File(b.Version)), "<configuration><sites>");
  }
}

// The kept copy follows changes other programs make to the file.
TEST(WebServer, SeesChangesMadeByOthers) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    auto server = f.Open(b.Version);
    ASSERT_TRUE(server->CreateSite(ShopSite()));
    std::string text = ReadAll(f.File(b.Version));
    const size_t at = text.find("Velmora Shop");
    ASSERT_NE(at, std::string::npos);
    // The name becomes six characters shorter, so the file's size differs as well as its contents.
    text.replace(at, 12, "Edited");
    // Truncating rewrites the same inode; the change must be seen through size or modification
    // time.
    std::ofstream(f.File(b.Version), std::ios::trunc) << text;
    EXPECT_EQ(server->SiteIndex("Edited"), 7);
  }
}

// A link in place of the web server's folders is not followed.
TEST(WebServer, LinksAreNotFollowed) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    const fs::path outside = f.Dir / "outside";
    fs::create_directories(outside);
    // The link takes the place of a guarded folder: config for applicationHost, inetsrv itself for
    // the metabase.
    if (b.Version > 69) {
      fs::create_directories(f.Inetsrv());
      fs::create_directory_symlink(outside, f.Inetsrv() / "config");
    } else {
      fs::create_directory_symlink(outside, f.Inetsrv());
    }
    auto server = f.Open(b.Version);
    // The link is refused rather than followed, and nothing is created through it.
    EXPECT_FALSE(server->CreateSite(ShopSite()));
    EXPECT_TRUE(fs::is_empty(outside));
    // Reads fail too: an existing entry that is not a real folder is never replaced by the fresh
    // text.
    EXPECT_TRUE(server->SiteNames().empty());
  }
}

// Writers on several threads, each with its own connection: every folder
// lands.
TEST(WebServer, ConcurrentWritersLoseNothing) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    ASSERT_TRUE(f.Open(b.Version)->CreateSite(ShopSite()));
    // 4 threads times 15 folders gives 60 folders, each of which must survive.
    constexpr int kThreads = 4, kEach = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread opens its own WebServer, so the connection object puts no order on the
        // writers.
        auto server = f.Open(b.Version);
        for (int i = 0; i < kEach; ++i) {
          FolderSpec d = ApiFolder(7);
          // Paths are unique per thread and per step, so a lost update shows up as a missing
          // folder.
          d.Path = "t" + std::to_string(t) + "/f" + std::to_string(i);
          d.Isolation = 0;
          if (!server->CreateFolder(d))
            ++failures;
        }
      });
    for (std::thread &t : threads)
      t.join();
    EXPECT_EQ(failures.load(), 0);
    // A fresh connection reads the file as it ends up on disk.
    auto server = f.Open(b.Version);
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(server->GetProperty(7, "t" + std::to_string(t) + "/f" + std::to_string(i), "Path", false),
                  "C:\\Velmora\\api");
  }
}

TEST(WebServer, CodePageTextsRoundTrip) {
  for (const Backend &b : kBackends) {
    SCOPED_TRACE(b.Name);
    Folder f;
    auto server = f.Open(b.Version);
    SiteSpec s = ShopSite();
    // Bytes above 0x7F of code page 1252 force multi-byte sequences on the way to UTF-8.
    s.Name = "Caf\xe9 \x80";
    ASSERT_TRUE(server->CreateSite(s));
    EXPECT_EQ(server->SiteIndex("Caf\xe9 \x80"), 7);
    // The file holds the converted bytes, and SiteIndex above shows they convert back to the same
    // code page text.
    EXPECT_NE(ReadAll(f.File(b.Version)).find("Caf\xc3\xa9 \xe2\x82\xac"), std::string::npos)
        << "kept as UTF-8";
    EXPECT_TRUE(XmlLintAccepts(f.File(b.Version)));
  }
}
