// System queries: "Get System Settings", "Get Folder Location", "Get OS or
// SP Level", "Check Process", "Check Service", "Is MSI Setup Installed".
// None of them changes the machine; a question that cannot be answered
// gets "FALSE", an empty text or its marker.
#include "Setuphost/Commands.h"
#include "Setuphost/Markers.h"
#include "Setuphost/Names.h"
#include "Setuphost/VersionText.h"
#include "Win32/VersionInfo.h"

#include <iterator>

namespace setuphost {
namespace {

using registry::Root;

// The version facts with Windows 98 Second Edition told apart: on Windows
// 9x, 4.10 with a full build field above 67,766,445 counts as 4.11.
struct TVersionFacts {
  // V keeps the version as reported; Major and Minor are the copies that VersionFacts may adjust,
  // and every version test in this file reads them rather than V.
  TWindowsVersion V;
  uint32_t Major, Minor;
  // Compares only major and minor, lexicographically, and ignores the NT or 9x family: AtLeast(4,
  // 10) holds for 4.11, for 5.0 and for 4.90.
  bool AtLeast(uint32_t major, uint32_t minor) const {
    return Major > major || (Major == major && Minor >= minor);
  }
};

TVersionFacts VersionFacts(const IFacts &facts) {
  TVersionFacts f{facts.Version(), 0, 0};
  f.Major = f.V.Major;
  f.Minor = f.V.Minor;
  if (!f.V.NtFamily && f.Major == 4 && f.Minor == 10) {
    // Packs the fields as major << 24 | minor << 16 | low 16 bits of the build. For 4.10 the first
    // two give 67,764,224, so the test passes once the build's low 16 bits exceed 2,221.
    const uint32_t build = (f.V.Major << 24) | (f.V.Minor << 16) | (f.V.Build & 0xFFFF);
    if (build > 67766445u)
      f.Minor = 11;
  }
  return f;
}

// Every registry read in this file uses this access, except folder code 27, which asks for the
// 32-bit view itself.
uint32_t ReadAccess(const TCommandContext &c) {
  return registry::KEY_READ | c.Machine().Redirection.ViewFlag();
}

std::optional<std::string> RegistryText(const TCommandContext &c, Root root, const std::string &key,
                                        const std::string &name, uint32_t access) {
  return ReadRegistryString(c.Machine().Registry, root, key, name, access);
}

std::optional<uint32_t> RegistryNumber(const TCommandContext &c, Root root, const std::string &key,
                                       const std::string &name) {
  // A missing key or value gives nullopt here; otherwise the value is converted by AsDword.
  auto value = c.Machine().Registry.ReadValue(root, key, name, ReadAccess(c));
  if (!value)
    return std::nullopt;
  return value->AsDword();
}

// The version resource of a file of the system folder (as the command's
// redirection state maps it); empty when it has none.
std::optional<win32::FileVersionInfo> SystemFileVersion(const TCommandContext &c, const char *file) {
  // Reads at most kMaxVersionImageBytes from the file's start, so the parser only sees that head
  // of the image.
  auto image =
      c.Machine().Files.ReadFileHead(c.Machine().Facts.SystemFolder() + file, win32::kMaxVersionImageBytes);
  if (!image)
    return std::nullopt;
  return win32::ParseVersionInfo(*image);
}

// The language of the system: the first translation of "winver.exe".
std::optional<uint16_t> SystemLanguage(const TCommandContext &c) {
  auto info = SystemFileVersion(c, "winver.exe");
  if (!info || info->Translations.empty())
    return std::nullopt;
  // Each translation pair holds the language first; only the first translation counts.
  return info->Translations[0].first;
}

// The web server's version as MajorVersion * 10 + MinorVersion; empty
// without the key or its values.
std::optional<uint32_t> WebServerVersion(const TCommandContext &c) {
  const char *key = "SOFTWARE\\Microsoft\\InetStp";
  auto major = RegistryNumber(c, Root::LocalMachine, key, "MajorVersion");
  auto minor = RegistryNumber(c, Root::LocalMachine, key, "MinorVersion");
  if (!major || !minor)
    return std::nullopt;
  // Example: MajorVersion 6 and MinorVersion 0 give 60, the number the setting codes 53 to 58, 73
  // and 80 compare against.
  return *major * 10 + *minor;
}

bool InternetExplorerAtLeast(const TCommandContext &c, const TVersion &wanted) {
  const std::string text =
      RegistryText(c, Root::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", ReadAccess(c))
          .value_or("");
  return ReadVersionText(text) >= wanted;
}

const char *GroupText(EUserGroup group) {
  switch (group) {
  case EUserGroup::Admin:
    return "ADMIN";
  case EUserGroup::Power:
    return "POWER";
  case EUserGroup::User:
    return "USER";
  case EUserGroup::Guest:
    return "GUEST";
  case EUserGroup::None:
    break;
  }
  // EUserGroup::None, and any value outside the listed cases, answers the error marker.
  return marker::Error;
}

// The answer of one setting code.
std::string SystemSetting(const TCommandContext &c, int64_t code) {
  const IFacts &facts = c.Machine().Facts;
  const TVersionFacts version = VersionFacts(facts);
  const TWindowsVersion &v = version.V;
  const auto truth = [](bool b) { return std::string(marker::Truth(b)); };

  if (code >= 1 && code <= 7) {
    // Code 1 needs 32 - 2 = 30 MB and code 7 needs (32 << 6) - 2 = 2,046 MB. The shift is done in
    // 64 bits, so the byte count cannot overflow.
    const uint64_t megabytes = (uint64_t(32) << (code - 1)) - 2;
    return truth(facts.System().TotalMemory >= megabytes * 1048576);
  }
  if (code >= 8 && code <= 12) {
    // Code 8 asks for 800 x 600 and code 12 for 1920 x 1440. The test below also accepts the
    // screen turned on its side.
    static const uint32_t sizes[][2] = {{800, 600}, {1024, 768}, {1280, 1024}, {1600, 1200}, {1920, 1440}};
    const TSystemFacts s = facts.System();
    const uint32_t w = sizes[code - 8][0], h = sizes[code - 8][1];
    return truth((s.ScreenWidth >= w && s.ScreenHeight >= h) || (s.ScreenHeight >= w && s.ScreenWidth >= h));
  }
  if (code >= 13 && code <= 16)
    return truth(facts.System().ColorDepth >= uint32_t(8 * (code - 12)));
  if (code >= 19 && code <= 26) {
    static const uint32_t versions[][2] = {{4, 0}, {4, 10}, {4, 11}, {4, 90}, {4, 0}, {5, 0}, {5, 1}, {5, 2}};
    // Code 19 uses the first row and code 26 the last. Codes 21 and 22 compare against 4.11 and
    // 4.90, which only the adjusted minor from VersionFacts can reach.
    return truth(version.AtLeast(versions[code - 19][0], versions[code - 19][1]));
  }
  if (code >= 27 && code <= 32)
    return truth(v.ServicePack >= uint32_t(code - 26));
  if (code >= 37 && code <= 52) {
    static const TVersion shdocvw[] = {
        TVersion::Of(6, 0, 2800, 1106),  TVersion::Of(6, 0, 2600, 0),    TVersion::Of(5, 5, 4807, 2300),
        TVersion::Of(5, 5, 4522, 1800),  TVersion::Of(5, 5, 4134, 100),  TVersion::Of(5, 0, 3502, 5400),
        TVersion::Of(5, 0, 3314, 2100),  TVersion::Of(5, 0, 2919, 6307), TVersion::Of(5, 0, 2014, 213),
        TVersion::Of(4, 72, 3612, 1707), TVersion::Of(4, 72, 3110, 3),   TVersion::Of(4, 72, 2106, 7),
        TVersion::Of(4, 71, 1712, 5),    TVersion::Of(4, 70, 1300, 0),   TVersion::Of(4, 70, 1215, 0),
        TVersion::Of(4, 70, 1155, 0)};
    const win32::Version4 file = win32::FileVersionOrZero(SystemFileVersion(c, "shdocvw.dll"));
    const TVersion have = TVersion::Of(file.Part[0], file.Part[1], file.Part[2], file.Part[3]);
    // Code 37 compares against the first, highest entry and code 52 against the last, lowest one.
    return truth(have >= shdocvw[code - 37]);
  }
  if ((code >= 53 && code <= 58) || code == 73 || code == 80) {
    static const uint32_t versions[] = {60, 51, 50, 40, 30, 20};
    // Codes 73 and 80 lie outside the table and map to 70 and 75. Code 53 maps to 60 and code 58
    // to 20. A machine without the web server's values answers FALSE.
    const uint32_t wanted = code == 73 ? 70 : code == 80 ? 75 : versions[code - 53];
    auto have = WebServerVersion(c);
    return truth(have && *have >= wanted);
  }

  // Codes 0 to 81 not handled above or in this switch, and all negative or larger codes, reach the
  // default and answer the empty text.
  switch (code) {
  case 0:
    // On the 9x family this is always TRUE. Only on NT is membership in Administrators checked.
    return truth(!v.NtFamily || facts.System().InAdministrators);
  case 17:
    return truth(!v.NtFamily);
  case 18:
    return truth(v.NtFamily);
  case 33: {
    auto language = SystemLanguage(c);
    return language ? std::to_string(*language) : std::string();
  }
  case 34: {
    auto language = SystemLanguage(c);
    return language ? facts.LanguageName(*language) : std::string();
  }
  case 35:
  case 36: {
    // The NT family and the 9x family keep the owner and organization under different keys. A
    // missing value answers the empty text.
    const std::string key = v.NtFamily ? key::WindowsNtCurrentVersion : key::WindowsCurrentVersion;
    return RegistryText(c, Root::LocalMachine, key, code == 35 ? "RegisteredOwner" : "RegisteredOrganization",
                        ReadAccess(c))
        .value_or("");
  }
  case 59:
    return facts.System().WebAnonymousUser;
  case 60:
    return facts.System().UserName;
  case 61:
    return facts.System().ComputerName;
  case 62:
    return v.NtFamily ? facts.System().Domain : std::string();
  case 63:
    // Outside the NT family every user is reported as "ADMIN".
    return v.NtFamily ? GroupText(facts.System().Group) : "ADMIN";
  case 64:
    return marker::NumberOrMinusOne(facts.System().Dpi);
  case 65:
    return truth(facts.Windows64());
  case 66:
    return truth(facts.System().TabletPc);
  case 67:
    return truth(facts.System().MediaCenter);
  case 68:
    return truth(v.Server);
  case 69:
    return truth(version.AtLeast(6, 0));
  case 70:
    return truth(facts.System().VMware);
  case 71:
    return truth(facts.System().VirtualPc);
  case 72:
    return truth(InternetExplorerAtLeast(c, TVersion::Of(7, 0, 5730, 11)));
  case 74: {
    const TSystemFacts s = facts.System();
    return truth(s.VMware || s.VirtualPc);
  }
  case 75:
    return facts.System().ProcessorArchitecture;
  case 76:
    // Code 76 holds for a server at version 6.0 with service pack 1 or later, or for a server at
    // any later version.
    return truth(v.Server && ((version.Major == 6 && version.Minor == 0 && v.ServicePack >= 1) ||
                              version.Major > 6 || (version.Major == 6 && version.Minor > 0)));
  case 77:
    return truth(facts.System().Elevated);
  case 78:
    return truth(InternetExplorerAtLeast(c, TVersion::Of(8, 0, 6001, 18702)));
  case 79:
    return truth(version.AtLeast(6, 1));
  case 81:
    return truth(v.Server && version.AtLeast(6, 1));
  default:
    return {}; // codes without a question of their own answer nothing
  }
}

void GetSystemSettings(TCommandContext &c) {
  const int64_t code = c.Integer(2);
  c.WriteResult(SystemSetting(c, code));
}

// ---- Get Folder Location ---------------------------------------------------

struct TFolderCode {
  // An entry of -1 is never passed to SpecialFolder: every code whose entry is -1 (9, 10, 23, 25,
  // 26 and 27) has its own case in FolderLocation.
  int AllUsers, User; // CSIDL numbers; -1 for folders found otherwise
};

// By folder code: the CSIDL when the all-users flag is true, and when it is
// false.
const TFolderCode kFolderCodes[] = {
    {32, 32}, {33, 33}, {46, 5},  {31, 6},  {53, 13}, {54, 39}, {55, 14}, {19, 19}, {27, 27}, {-1, -1},
    {-1, -1}, {47, 48}, {22, 11}, {24, 7},  {23, 2},  {35, 26}, {59, 59}, {25, 0},  {20, 20}, {62, 40},
    {43, 38}, {8, 8},   {9, 9},   {-1, -1}, {21, 21}, {-1, -1}, {-1, -1}, {-1, -1}, {28, 28},
};

// Example: "C:\\Inetpub\\wwwroot,,201" becomes "C:\\Inetpub\\wwwroot"; text without a comma is
// returned whole.
std::string CutAtComma(std::string s) {
  const size_t comma = s.find(',');
  if (comma != std::string::npos)
    s.erase(comma);
  return s;
}

std::string FolderLocation(const TCommandContext &c, int64_t code, bool allUsers) {
  const IFacts &facts = c.Machine().Facts;
  // The table has 29 entries, so only codes 0 to 28 can index it. Any other code answers the empty
  // text.
  if (code < 0 || code >= int64_t(std::size(kFolderCodes)))
    return {}; // no folder of its own
  switch (code) {
  case 9:
    return RegistryText(c, Root::LocalMachine, std::string(key::WindowsCurrentVersion) + "Setup", "BootDir",
                        ReadAccess(c))
        .value_or("");
  case 10:
    return facts.FirstCdRomDrive();
  case 20: {
    // Read in the view of the 64-bit mode, so that "x64" names the 64-bit
    // folders.
    return RegistryText(c, Root::LocalMachine, key::WindowsCurrentVersion,
                        allUsers ? "CommonFilesDir" : "ProgramFilesDir", ReadAccess(c))
        .value_or("");
  }
  case 23: {
    // A 32-bit run on 64-bit Windows gets the WOW64 system folder. It falls back to the system
    // folder when that name is empty or longer than 260 characters.
    if (facts.Windows64() && c.Machine().Redirection.Mode() == EPlatformMode::Win32) {
      const std::string wow = facts.SystemWow64Folder();
      if (!wow.empty() && wow.size() <= 260)
        return wow;
    }
    return facts.SystemFolder();
  }
  case 25:
    return facts.WindowsFolder();
  case 26: {
    const std::string appData =
        RegistryText(c, Root::CurrentUser,
                     std::string(key::WindowsCurrentVersion) + "Explorer\\Shell Folders\\", "AppData",
                     ReadAccess(c))
            .value_or("");
    // Without an AppData value the answer stays empty instead of becoming a bare relative path.
    return appData.empty() ? appData : WithSlash(appData) + "Microsoft\\Internet Explorer\\Quick Launch\\";
  }
  case 27: {
    // Both keys in the 32-bit view.
    const uint32_t access = registry::KEY_READ | registry::KEY_WOW64_32KEY;
    // There are three sources, tried in order until one is non-empty. Environment variables are
    // expanded only in the first; the two virtual-root values keep only the text before the first
    // comma.
    std::string root = facts.ExpandEnvironment(
        RegistryText(c, Root::LocalMachine, "SOFTWARE\\Microsoft\\InetStp", "PathWWWRoot", access)
            .value_or(""));
    const char *roots = "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots\\";
    if (root.empty())
      root = CutAtComma(RegistryText(c, Root::LocalMachine, roots, "/", access).value_or(""));
    if (root.empty())
      root = CutAtComma(RegistryText(c, Root::LocalMachine, roots, "/,", access).value_or(""));
    return root;
  }
  default: {
    // Code 20 also has a table entry, but the case above always answers it.
    const TFolderCode &f = kFolderCodes[code];
    return facts.SpecialFolder(allUsers ? f.AllUsers : f.User);
  }
  }
}

void GetFolderLocation(TCommandContext &c) {
  const int64_t code = c.Integer(2);
  // Parameter 3 picks the all-users column of the table when true and the user column when false.
  const std::string folder = FolderLocation(c, code, c.Flag(3));
  c.WriteResult(WithSlash(folder));
}

// ---- Get OS or SP Level ----------------------------------------------------

std::string SystemName(const TVersionFacts &f) {
  const TWindowsVersion &v = f.V;
  // Matching uses the adjusted minor, so 98 Second Edition is seen as 4.11 and named "98SE".
  const auto is = [&](uint32_t major, uint32_t minor) { return f.Major == major && f.Minor == minor; };
  if (v.NtFamily) {
    if (is(4, 0))
      return "NT4";
    if (is(5, 0))
      return "2000";
    if (is(5, 1))
      return "XP";
    if (is(5, 2))
      return "2003";
    if (is(6, 0))
      return v.Server && v.ServicePack >= 1 ? "2008" : "VISTA";
    if (is(6, 1))
      return v.Server ? "2008R2" : "SEVEN";
  } else {
    if (is(4, 0))
      return "95";
    if (is(4, 10))
      return "98";
    if (is(4, 11))
      return "98SE";
    if (is(4, 90))
      return "ME";
  }
  // Any other version, in either family, answers the unknown marker.
  return marker::Unknown;
}

void GetOsOrSpLevel(TCommandContext &c) {
  const TVersionFacts f = VersionFacts(c.Machine().Facts);
  // When parameter 2 is set the answer is the system's name; otherwise it is the service pack
  // number as decimal text, for example "3".
  c.WriteResult(c.Flag(2) ? SystemName(f) : std::to_string(f.V.ServicePack));
}

// ---- processes, services, installed products -------------------------------

void CheckProcess(TCommandContext &c) {
  c.WriteResult(marker::Truth(c.Machine().Facts.ProcessRunning(c.Text(1))));
}

const char *ServiceStateText(EServiceState state) {
  switch (state) {
  case EServiceState::Stopped:
    return "STOPPED";
  case EServiceState::StartPending:
    return "STARTING";
  case EServiceState::StopPending:
    return "STOPPING";
  case EServiceState::Running:
    return "RUNNING";
  case EServiceState::ContinuePending:
    return "CONTINUE_PENDING";
  case EServiceState::PausePending:
    return "PAUSE_PENDING";
  case EServiceState::Paused:
    return "PAUSED";
  }
  // Reached only by a state value outside the listed cases.
  return marker::NotInstalled;
}

void CheckService(TCommandContext &c) {
  // Parameter 2 is passed first and parameter 1 second. A missing state is handed on as nullopt,
  // so StateOrNotInstalled chooses its answer.
  auto state = c.Machine().Facts.ServiceState(c.Text(2), c.Text(1));
  c.WriteResult(marker::StateOrNotInstalled(state ? std::optional<std::string>(ServiceStateText(*state))
                                                  : std::nullopt));
}

void IsMsiSetupInstalled(TCommandContext &c) {
  // Only the Default state counts as installed; every other product state answers FALSE.
  const bool installed = c.Run.Installer.ProductState(c.Text(1)) == EInstallState::Default;
  c.WriteResult(marker::Truth(installed), "MsiQueryProductState");
}

using enum EWay;
// Params are numbered from 1, and Result gives the position of the Var parameter that receives the
// answer: 1 for the first three commands, 2 or 3 for the others.
const TCommandSpec kCommands[] = {
    {.Name = "Get System Settings",
     .Params = {Var, Integer},
     .Result = 1,
     .Guarded = true,
     .RegistryView = true,
     .Run = GetSystemSettings},
    {.Name = "Get Folder Location",
     .Params = {Var, Integer, Flag},
     .Result = 1,
     .Guarded = true,
     .RegistryView = true,
     .Run = GetFolderLocation},
    {.Name = "Get OS or SP Level",
     .Params = {Var, Flag},
     .Result = 1,
     .Guarded = true,
     .RegistryView = true,
     .Run = GetOsOrSpLevel},
    {.Name = "Check Process", .Params = {Expanded, Var}, .Result = 2, .Run = CheckProcess},
    {.Name = "Check Service", .Params = {Expanded, Expanded, Var}, .Result = 3, .Run = CheckService},
    {.Name = "Is MSI Setup Installed", .Params = {Path, Var}, .Result = 2, .Run = IsMsiSetupInstalled},
};

} // namespace

// Returns a view of the static table, so it stays valid for the whole program.
std::span<const TCommandSpec> SystemCommands() {
  return kCommands;
}

} // namespace setuphost
