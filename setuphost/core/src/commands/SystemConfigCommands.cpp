// System configuration at the moment a statement runs: "Delete Registry",
// network shares, access lists and scheduled tasks. They change the machine
// at once (nothing is recorded for the installer transaction); a failure of
// the machine ends the statement with a run-time error.
//
// The entries that "Set Access Control" adds and its two resets:
//   first kind (parameter 7)   an allowed entry with full control of the object
//   second kind (parameter 8)  an allowed entry with read (and execute) rights
//   printer (parameter 16)     both kinds with the printer's rights and no
//                              inheritance; otherwise entries on folders and
//                              keys are inherited by files and sub-folders
//                              (OBJECT_INHERIT | CONTAINER_INHERIT)
//   first reset (parameter 10)  empty the list; SYSTEM full control;
//                              Administrators full control; Users read
//   second reset (parameter 11) empty the list; Everyone full control
// The list is written back after every account and every reset step.
#include "Setuphost/Commands.h"
#include "Setuphost/Text.h"

#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"
#include "Win32/Security.h"
#include "Win32/Shares.h"
#include "Win32/Tasks.h"

#include <ctime>

namespace setuphost {
namespace {

// The machine root of the run: the program makes it the current one, which
// keeps it alive while statements run.
win32::MachineRoot &Root() {
  return *win32::MachineRoot::Current();
}

// Splits at the first "|": the part before and after (empty when none).
std::pair<std::string, std::string> SplitBar(const std::string &text) {
  const size_t bar = text.find('|');
  if (bar == std::string::npos)
    return {text, std::string()};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

// Text parameters are prepared as declared and then given ExpandPath.
std::string PathText(const TCommandContext &c, int k) {
  const EWay way = c.Spec.Way(k);
  return way == EWay::Text1 || way == EWay::Text2 ? c.Vars().ExpandPath(c.Text(k)) : c.Text(k);
}

// ---- Delete Registry --------------------------------------------------------

void DeleteRegistry(TCommandContext &c) {
  const registry::Root root = win32::RootFromNumber(c.Integer(1));
  const std::string key = c.Text(2);
  const uint32_t access = 0x2001F | c.Machine().Redirection.ViewFlag(); // KEY_READ | KEY_WRITE
  registry::Store &store = Root().registry();
  if (c.Flag(4)) {
    if (c.Machine().Facts.Windows64() && c.Machine().Redirection.Mode() != EPlatformMode::Win32) {
      // Through the 64-bit view only a key without sub-keys goes, and only
      // one named below a parent.
      if (key.find('\\') == std::string::npos)
        return;
      store.DeleteKey(root, key, registry::KEY_WRITE | registry::KEY_WOW64_64KEY);
    } else {
      store.DeleteTree(root, key, access);
    }
    return;
  }
  if (auto opened = store.OpenKey(root, key, access))
    opened->DeleteValue(c.Text(3));
}

// ---- shares -----------------------------------------------------------------

void CreateShare(TCommandContext &c) {
  const auto [folder, server] = SplitBar(c.Text(1));
  win32::ShareInfo share;
  share.path = folder;
  share.name = PathText(c, 2);
  share.remark = PathText(c, 3);
  win32::NetShareAdd(Root(), server, share);
}

void DeleteShare(TCommandContext &c) {
  const auto [name, server] = SplitBar(PathText(c, 1));
  win32::NetShareDel(Root(), server, name);
}

// ---- Set Access Control -----------------------------------------------------

void AddEntry(win32::SecurityDescriptor &sd, const win32::Sid &sid, uint32_t mask, uint8_t flags) {
  for (win32::Ace &ace : sd.dacl)
    if (ace.type == win32::ACCESS_ALLOWED_ACE_TYPE && ace.sid == sid && ace.flags == flags) {
      ace.mask |= mask;
      return;
    }
  sd.dacl.push_back({win32::ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid});
}

void SetAccessControl(TCommandContext &c) {
  win32::MachineRoot &machine = Root();
  const std::string object = PathText(c, 1);
  const std::string account = PathText(c, 6);
  std::optional<win32::SecurityObject> kind;
  const std::pair<int, win32::SecurityObject> kinds[] = {{12, win32::SecurityObject::File},
                                                         {13, win32::SecurityObject::Share},
                                                         {14, win32::SecurityObject::RegistryKey},
                                                         {15, win32::SecurityObject::Service},
                                                         {16, win32::SecurityObject::Printer}};
  for (const auto &[k, what] : kinds)
    if (c.Flag(k))
      kind = what;
  if (!kind)
    throw ScriptError("Set Access Control: no kind of object is selected for '" + object + "'");
  const uint32_t view = c.Machine().Redirection.ViewFlag();
  win32::SecurityDescriptor sd = win32::GetNamedSecurityInfo(machine, *kind, object, view);
  auto writeBack = [&] { win32::SetNamedSecurityInfo(machine, *kind, object, sd, view); };

  const bool printerWay = c.Flag(16);
  const win32::ObjectRights rights = win32::RightsOf(printerWay ? win32::SecurityObject::Printer : *kind);
  uint8_t flags = 0;
  if (!printerWay) {
    if (*kind == win32::SecurityObject::RegistryKey)
      flags = win32::OBJECT_INHERIT_ACE | win32::CONTAINER_INHERIT_ACE;
    else if (*kind == win32::SecurityObject::File) {
      const auto host = machine.paths().TryToHost(object);
      std::error_code ec;
      if (host && std::filesystem::is_directory(*host, ec))
        flags = win32::OBJECT_INHERIT_ACE | win32::CONTAINER_INHERIT_ACE;
    }
  }

  if (c.Flag(9)) {
    std::vector<win32::Sid> accounts;
    if (c.Flag(2))
      accounts.push_back(win32::EveryoneSid());
    if (c.Flag(3))
      accounts.push_back(win32::CurrentUserSid(machine));
    if (c.Flag(4))
      accounts.push_back(win32::AuthenticatedUsersSid());
    if (c.Flag(5))
      accounts.push_back(win32::LookupAccountName(machine, account));
    for (const win32::Sid &sid : accounts) {
      if (c.Flag(7))
        AddEntry(sd, sid, rights.full, flags);
      if (c.Flag(8))
        AddEntry(sd, sid, rights.readOnly, flags);
      writeBack();
    }
    return;
  }
  const win32::ObjectRights own = win32::RightsOf(*kind);
  if (c.Flag(10)) {
    sd.dacl.clear();
    writeBack();
    AddEntry(sd, win32::LocalSystemSid(), own.full, flags);
    writeBack();
    AddEntry(sd, win32::AdministratorsSid(), own.full, flags);
    writeBack();
    AddEntry(sd, win32::UsersSid(), own.readOnly, flags);
    writeBack();
  } else if (c.Flag(11)) {
    sd.dacl.clear();
    writeBack();
    AddEntry(sd, win32::EveryoneSid(), own.full, flags);
    writeBack();
  }
}

// ---- scheduled tasks --------------------------------------------------------

// The scheduler's target computer: the parameter with two backslashes in
// front; it must be this computer.
void ConnectScheduler(const TCommandContext &c) {
  std::string computer = c.Text(2);
  if (computer.rfind("\\\\", 0) != 0)
    computer = "\\\\" + computer;
  if (!win32::IsLocalServer(Root(), computer))
    throw win32::TaskError(0x80070035, "The network path was not found: " + computer);
}

// A time in the English (United States) form: "h:mm[:ss] AM|PM", "h AM" or
// "H:mm[:ss]"; empty when it is none.
std::optional<std::pair<int, int>> ParseUsTime(const std::string &raw) {
  const size_t first = raw.find_first_not_of(' '), last = raw.find_last_not_of(' ');
  const std::string text =
      first == std::string::npos ? std::string() : UpperCase(raw.substr(first, last - first + 1));
  int hour = -1, minute = 0, second = 0;
  size_t at = 0;
  auto number = [&](int &out) {
    const size_t start = at;
    out = 0;
    while (at < text.size() && at - start < 2 && text[at] >= '0' && text[at] <= '9')
      out = out * 10 + (text[at++] - '0');
    return at > start;
  };
  if (!number(hour))
    return std::nullopt;
  if (at < text.size() && text[at] == ':') {
    ++at;
    if (!number(minute) || minute > 59)
      return std::nullopt;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!number(second) || second > 59)
        return std::nullopt;
    }
  }
  while (at < text.size() && text[at] == ' ')
    ++at;
  const std::string suffix = text.substr(at);
  if (suffix == "AM" || suffix == "PM") {
    if (hour < 1 || hour > 12)
      return std::nullopt;
    hour = hour % 12 + (suffix == "PM" ? 12 : 0);
  } else if (!suffix.empty() || hour > 23 || text.find(':') == std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(hour, minute);
}

void ScheduleTask(TCommandContext &c) {
  win32::MachineRoot &machine = Root();
  if (!win32::TaskSchedulerAvailable(machine))
    return;
  ConnectScheduler(c);
  const std::string name = PathText(c, 1);
  win32::TaskDefinition task;
  task.workingDirectory = c.Text(11);
  task.arguments = c.Text(12);
  task.program = c.Text(10);

  const auto [interactive, idle] = SplitBar(c.Text(9));
  task.flags = IsTrue(idle.empty() ? "TRUE" : idle) ? uint32_t(win32::TASK_FLAG_START_ONLY_IF_IDLE) : 0u;
  if (interactive == "TRUE")
    task.flags |= win32::TASK_FLAG_INTERACTIVE;
  if (c.Flag(8))
    task.flags |= win32::TASK_FLAG_RESTART_ON_IDLE_RESUME;

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  win32::TaskTrigger &t = task.trigger;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  if (c.Flag(5)) {
    t.type = win32::TASK_TIME_TRIGGER_WEEKLY;
    t.interval = 1;
    const auto time = ParseUsTime(c.Text(7)).value_or(std::make_pair(0, 0));
    t.hour = time.first;
    t.minute = time.second;
    const std::pair<const char *, uint16_t> days[] = {
        {"monday", win32::TASK_MONDAY},       {"tuesday", win32::TASK_TUESDAY},
        {"wednesday", win32::TASK_WEDNESDAY}, {"thursday", win32::TASK_THURSDAY},
        {"friday", win32::TASK_FRIDAY},       {"saturday", win32::TASK_SATURDAY},
        {"sunday", win32::TASK_SUNDAY}};
    const std::string day = c.Text(6);
    for (const auto &[dayName, bit] : days)
      if (FindText(day, dayName) != std::string::npos) {
        t.daysOfWeek = bit;
        break;
      }
    if (t.daysOfWeek == 0)
      t.type = win32::TASK_TIME_TRIGGER_DAILY;
  }
  if (c.Flag(4))
    t.type = win32::TASK_EVENT_TRIGGER_AT_LOGON;
  if (c.Flag(3))
    t.type = win32::TASK_EVENT_TRIGGER_AT_SYSTEMSTART;
  task.account = c.Text(13);
  task.hasPassword = !c.Text(14).empty();
  task.author = machine.ComputerName() + "\\" + machine.UserName();
  win32::SaveTask(machine, name, task);
}

void DeleteScheduledTask(TCommandContext &c) {
  win32::MachineRoot &machine = Root();
  if (!win32::TaskSchedulerAvailable(machine))
    return;
  ConnectScheduler(c);
  win32::DeleteTask(machine, PathText(c, 1));
}

using enum EWay;
const TCommandSpec kCommands[] = {
    {.Name = "Delete Registry",
     .Params = {Integer, Path, Path, Flag},
     .RegistryView = true,
     .Run = DeleteRegistry},
    {.Name = "Create Share", .Params = {Path, Text1, Text2}, .Guarded = true, .Run = CreateShare},
    {.Name = "Delete Share", .Params = {Text1}, .Guarded = true, .Run = DeleteShare},
    {.Name = "Set Access Control",
     .Params = {Text1, Flag, Flag, Flag, Flag, Text2, Flag, Flag, Flag, Flag, Flag, Flag, Flag, Flag, Flag,
                Flag},
     .Run = SetAccessControl},
    {.Name = "Delete Scheduled Task", .Params = {Text1, Path}, .Run = DeleteScheduledTask},
    {.Name = "Schedule Task",
     .Params = {Text1, Path, Exact, Exact, Exact, Path, Path, Exact, Path, Path, Path, Path, Path, Path},
     .Guarded = true,
     .Run = ScheduleTask},
};

} // namespace

std::span<const TCommandSpec> SystemConfigCommands() {
  return kCommands;
}

} // namespace setuphost
