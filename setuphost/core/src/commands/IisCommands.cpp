// IIS administration: "Create IIS Site", "Delete IIS Site", "Control IIS
// Site", "Get IIS Site List", "Get IIS Site Index", "Create Virtual
// Folder", "Delete Virtual Folder", "Get IIS Property", "Set IIS Property"
// and "IIS Anonymous User". Each command asks the web server's version
// first (HKLM\SOFTWARE\Microsoft\InetStp, MajorVersion * 10 + MinorVersion)
// and works on the configuration of that version (iis::Open: above 69
// applicationHost.config, else the metabase). A machine without the key
// has no web server: every operation fails the way its command reports
// failures. The metabase is only reached on this computer: an IISHOST that
// names another one fails every IIS 6 operation as the metabase of a
// computer that cannot be reached would.
//
// Parameters are read before anything changes, so a number that is not one
// ends the script with the machine untouched. The results of the
// operations themselves are not reported, except by "Get IIS Property"
// ("!ERROR!").
#include "Iis/WebServer.h"
#include "Setuphost/Commands.h"
#include "Setuphost/Text.h"

#include <climits>

namespace setuphost {
namespace {

constexpr const char *kInetStp = "SOFTWARE\\Microsoft\\InetStp";

// MajorVersion * 10 + MinorVersion; nothing without the key or its values.
std::optional<uint32_t> WebServerVersion(const TCommandContext &c) {
  auto major = c.Machine().Registry.ReadValue(registry::Root::LocalMachine, kInetStp, "MajorVersion",
                                              registry::KEY_READ);
  auto minor = c.Machine().Registry.ReadValue(registry::Root::LocalMachine, kInetStp, "MinorVersion",
                                              registry::KEY_READ);
  if (!major || !minor || !major->AsDword() || !minor->AsDword())
    return std::nullopt;
  return *major->AsDword() * 10 + *minor->AsDword();
}

bool IsThisComputer(const std::string &host, const std::string &computer) {
  return SameText(host, "localhost") || host == "127.0.0.1" || SameText(host, computer);
}

// The web server of the machine; nothing when it has none (or the metabase
// of another computer is asked for).
std::unique_ptr<iis::WebServer> OpenWebServer(const TCommandContext &c) {
  const std::optional<uint32_t> version = WebServerVersion(c);
  if (!version)
    return nullptr;
  // The metabase names the anonymous account after the computer.
  std::string computer;
  if (*version <= 69) {
    computer =
        ReadRegistryString(c.Machine().Registry, registry::Root::LocalMachine,
                           "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName")
            .value_or(std::string());
    if (computer.empty())
      computer = c.Machine().Facts.System().ComputerName;
    if (!IsThisComputer(c.Vars().GetVariable("IISHOST"), computer))
      return nullptr;
  }
  // The configuration lives in the native system folder, whatever the
  // 64-bit mode: the web server is a 64-bit service on 64-bit Windows.
  TResult<std::string> folder(EError::Failed, "");
  {
    const TThreadGuard native = c.Machine().Redirection.WorkerGuard(true)();
    folder = c.Machine().Files.ToHost(c.Machine().Facts.SystemFolder() + "inetsrv");
  }
  if (!folder)
    return nullptr;
  return iis::Open(*folder, *version, computer);
}

// A text parameter: translated in the column when a language is selected,
// then expanded as a path.
std::string TextPath(const TCommandContext &c, int k, int column) {
  const std::string raw = c.Raw(k);
  if (c.Vars().GetVariable("LANGUAGE").empty())
    return c.Vars().ExpandPath(raw);
  return c.Vars().ExpandPath(c.Vars().Translate(c.Id(), column, raw));
}

// A number of the platform's 32-bit conversion; a run-time error otherwise.
int32_t Int32(const std::string &text) {
  const std::optional<int64_t> n = ToInt64(text);
  if (!n || *n < INT32_MIN || *n > INT32_MAX)
    throw ScriptError("'" + text + "' is not a valid integer value");
  return int32_t(*n);
}
int32_t Int32(const TCommandContext &c, int k) {
  return Int32(std::to_string(c.Integer(k)));
}

// "number|text": the number (a run-time error when it is not one) and the
// text after the first bar.
std::pair<int32_t, std::string> NumberAndText(const std::string &joined, const std::string &emptyNumber) {
  const size_t bar = joined.find('|');
  std::string number = joined.substr(0, bar);
  const std::string text = bar == std::string::npos ? std::string() : joined.substr(bar + 1);
  if (number.empty())
    number = emptyNumber;
  return {Int32(number), text};
}

void CreateSite(TCommandContext &c) {
  iis::SiteSpec s;
  s.Name = TextPath(c, 1, 1);
  s.Number = c.Text(2);
  s.Ip = c.Text(3);
  s.HostHeader = c.Text(4);
  s.Port = c.Text(5);
  s.SslPort = c.Text(6);
  s.ConnectionTimeout = Int32(c, 7);
  s.KeepAlive = c.Flag(8);
  s.Logging = c.Flag(9);
  s.Asp = c.Flag(10);
  s.ExeFiles = c.Flag(11);
  s.Unlimited = c.Flag(12);
  s.AutoStart = c.Flag(13);
  s.MaxConnections = Int32(c, 14);
  s.ServerSize = Int32(c, 15);
  if (auto server = OpenWebServer(c))
    server->CreateSite(s);
}

void DeleteSite(TCommandContext &c) {
  const int32_t site = Int32(c, 1);
  if (auto server = OpenWebServer(c))
    server->DeleteSite(site);
}

void ControlSite(TCommandContext &c) {
  const int32_t site = Int32(c, 1);
  const int32_t action = Int32(c, 2);
  if (action < 0 || action > 3)
    return;
  auto server = OpenWebServer(c);
  if (!server || server->SiteState(site) == -1)
    return;
  server->ControlSite(site, iis::SiteAction(action));
}

void SiteList(TCommandContext &c) {
  std::string list;
  if (auto server = OpenWebServer(c))
    for (const std::string &name : server->SiteNames())
      list += (list.empty() ? "" : "$NEWLINE$") + name;
  c.WriteResult(list);
}

void SiteIndex(TCommandContext &c) {
  const std::string name = TextPath(c, 1, 1);
  auto server = OpenWebServer(c);
  c.WriteResult(std::to_string(server ? server->SiteIndex(name) : 0));
}

void CreateFolder(TCommandContext &c) {
  iis::FolderSpec f;
  f.Path = TextPath(c, 1, 1);
  f.PhysicalPath = c.Text(2);
  f.ReadSource = c.Flag(3);
  f.Read = c.Flag(4);
  f.Write = c.Flag(5);
  f.Browse = c.Flag(6);
  f.LogVisits = c.Flag(7);
  f.IndexContent = c.Flag(8);
  std::tie(f.Isolation, f.AppPool) = NumberAndText(c.Text(9), "");
  std::string version;
  std::tie(f.Execute, version) = NumberAndText(c.Text(10), "");
  f.DefaultDocEnabled = c.Flag(11);
  f.DefaultDocs = TextPath(c, 12, 2);
  f.Footer = TextPath(c, 13, 3);
  f.Anonymous = c.Flag(14);
  f.Windows = c.Flag(15);
  f.Basic = c.Flag(16);
  f.MimeMap = c.Text(17);
  f.Site = Int32(c, 18);
  if (auto server = OpenWebServer(c))
    server->CreateFolder(f);
}

void DeleteFolder(TCommandContext &c) {
  const int32_t site = Int32(c, 1);
  const std::string path = c.Text(2);
  if (auto server = OpenWebServer(c))
    server->DeleteFolder(site, path);
}

void GetProperty(TCommandContext &c) {
  const bool siteLevel = c.Flag(1);
  const int32_t site = Int32(c, 3);
  const std::string path = c.Text(4), name = c.Text(5);
  std::optional<std::string> value;
  if (auto server = OpenWebServer(c))
    value = server->GetProperty(site, path, name, siteLevel);
  c.WriteResult(value ? *value : std::string("!ERROR!"));
}

void SetProperty(TCommandContext &c) {
  const bool siteLevel = c.Flag(1);
  const int32_t site = Int32(c, 3);
  const std::string path = c.Text(4), name = c.Text(5), value = c.Text(6);
  if (auto server = OpenWebServer(c))
    server->SetProperty(site, path, name, value, siteLevel);
}

void AnonymousUser(TCommandContext &c) {
  auto server = OpenWebServer(c);
  c.WriteResult(server ? server->AnonymousUser() : std::string());
}

using enum EWay;
// Parameter 13 of "Create Virtual Folder" is translated in column 3 (read
// by TextPath); the name parameters in column 1 and the default documents
// in column 2 likewise.
const TCommandSpec kCommands[] = {
    {.Name = "Create IIS Site",
     .Params = {Text1, Path, Path, Path, Path, Path, ExpandedInteger, Flag, Flag, Flag, Flag, Flag, Flag,
                ExpandedInteger, ExpandedInteger},
     .Run = CreateSite},
    {.Name = "Delete IIS Site", .Params = {ExpandedInteger}, .Run = DeleteSite},
    {.Name = "Control IIS Site", .Params = {ExpandedInteger, ExpandedInteger}, .Run = ControlSite},
    {.Name = "Get IIS Site List", .Params = {VarDollars}, .Result = 1, .Run = SiteList},
    {.Name = "Get IIS Site Index", .Params = {Text1, VarDollars}, .Result = 2, .Run = SiteIndex},
    {.Name = "Create Virtual Folder",
     .Params = {Text1, Path, Flag, Flag, Flag, Flag, Flag, Flag, Path, Path, Flag, Text2, Raw, Flag, Flag,
                Flag, Path, ExpandedInteger},
     .Guarded = true,
     .Run = CreateFolder},
    {.Name = "Delete Virtual Folder",
     .Params = {ExpandedInteger, Path},
     .Guarded = true,
     .Run = DeleteFolder},
    {.Name = "Get IIS Property",
     .Params = {Flag, None, ExpandedInteger, Path, Path, VarDollars},
     .Result = 6,
     .Guarded = true,
     .Run = GetProperty},
    {.Name = "Set IIS Property",
     .Params = {Flag, None, ExpandedInteger, Path, Path, Path},
     .Guarded = true,
     .Run = SetProperty},
    {.Name = "IIS Anonymous User", .Params = {Var}, .Result = 1, .Run = AnonymousUser},
};

} // namespace

std::span<const TCommandSpec> IisCommands() {
  return kCommands;
}

} // namespace setuphost
