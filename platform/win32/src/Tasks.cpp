/*
 * Registers scheduled tasks in two places: an XML task file in the Tasks folder under the system
 * directory, and entries under kTaskCacheKey. Tree\\<name> holds the Id GUID, Tasks\\<guid> holds
 * the path, author and date, and an empty key sits under Boot, Logon or Plain. SaveTask builds the
 * XML with TaskXml, reparses it and writes it as UTF-16LE to a ".new" file. It renames that file
 * into place inside the same registry transaction that rewrites the cache; DeleteTask removes
 * both. Each entry point runs CheckName first. A task that is saved again keeps its existing GUID.
 */
#include "Win32/Tasks.h"
#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

#include "WinText/Ascii.h"

#include <pugixml.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace win32 {
namespace {

using registry::Root;
// Every task cache key is opened in the 64-bit registry view.
constexpr uint32_t kNative = registry::KEY_WOW64_64KEY;
constexpr uint32_t E_FILE_NOT_FOUND = 0x80070002;
constexpr uint32_t E_INVALID_NAME = 0x8007007B;

// A valid name is non-empty, is not "." or "..", is at most 238 bytes long, and contains none of
// the listed characters and no byte below 0x20. Any other name throws E_INVALID_NAME.
void CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 238 ||
      name.find_first_of("\\/:*?\"<>|") != std::string_view::npos)
    throw TaskError(E_INVALID_NAME, "The task name is not valid: " + std::string(name));
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20)
      throw TaskError(E_INVALID_NAME, "The task name is not valid: " + std::string(name));
}

// Seeds mt19937_64 from two random_device draws and formats two 64-bit outputs as an upper-case,
// braced GUID. The third group always begins with 4 and the fourth with a digit from 8 to B.
std::string NewGuid() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
  const uint64_t a = gen(), b = gen();
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", uint32_t(a >> 32),
                uint32_t((a >> 16) & 0xFFFF), uint32_t((a & 0x0FFF) | 0x4000),
                uint32_t(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

// Produces a local timestamp such as "2024-03-05T07:08:09", with no zone suffix and no range check
// on the fields.
std::string Stamp(int year, int month, int day, int hour, int minute, int second) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

// UTF-8 text of the XML document as UTF-16LE with its byte-order mark.
std::string Utf16Document(const pugi::xml_document &doc) {
  // pugixml converts the UTF-8 document to UTF-16LE with a byte-order mark, matching the "UTF-16"
  // encoding named in the declaration.
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
  return out.str();
}

// Names the cache list that a trigger type is filed under. Every type other than boot or logon
// lands in Plain, just as TaskXml gives every such type a calendar trigger.
const char *TriggerList(uint32_t type) {
  switch (type) {
  case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
    return "Boot";
  case TASK_EVENT_TRIGGER_AT_LOGON:
    return "Logon";
  default:
    return "Plain";
  }
}

// Widens each byte as a Latin-1 code point. Bytes below 0x80 stay as they are, and others become
// two bytes, for example 0xE9 becomes C3 A9.
std::string Latin1ToUtf8(std::string_view text) {
  // Names and paths of the engine are single-byte texts.
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

} // namespace

// NT machines need major version 5 or later; others need 4.10 or later, which 4.90 also passes.
bool TaskSchedulerAvailable(const MachineRoot &root) {
  const MachineFacts &f = root.facts();
  return f.ntFamily ? f.major >= 5 : (f.major > 4 || (f.major == 4 && f.minor >= 10));
}

// Maps the path while a NativeFileSystemScope is held. The file is the host path of the Tasks
// folder plus the bare name, with no extension.
std::string TaskFile(const MachineRoot &root, std::string_view name) {
  CheckName(name);
  const NativeFileSystemScope native;
  return root.paths().ToHost(root.SystemDirectory() + "\\Tasks").string() + "/" + std::string(name);
}

// Builds a version 1.2 task document and returns it as UTF-8 text. The caller supplies the
// registration date.
std::string TaskXml(std::string_view name, const TaskDefinition &task, const std::string &date) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-16";
  auto root = doc.append_child("Task");
  root.append_attribute("version") = "1.2";
  root.append_attribute("xmlns") = kTaskNamespace;

  auto info = root.append_child("RegistrationInfo");
  info.append_child("Date").text() = date.c_str();
  info.append_child("Author").text() = Latin1ToUtf8(task.author).c_str();
  info.append_child("URI").text() = ("\\" + Latin1ToUtf8(name)).c_str();

  const TaskTrigger &t = task.trigger;
  auto triggers = root.append_child("Triggers");
  // Boot and logon types get an enabled trigger of that kind. Every other type gets a calendar
  // trigger whose StartBoundary has seconds set to 0. Weekly triggers list one element per
  // daysOfWeek bit, with bit 0 Sunday through bit 6 Saturday, so 0x22 gives Monday and Friday. Any
  // remaining type becomes a daily schedule using interval.
  switch (t.type) {
  case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
    triggers.append_child("BootTrigger").append_child("Enabled").text() = "true";
    break;
  case TASK_EVENT_TRIGGER_AT_LOGON:
    triggers.append_child("LogonTrigger").append_child("Enabled").text() = "true";
    break;
  default: {
    auto calendar = triggers.append_child("CalendarTrigger");
    calendar.append_child("StartBoundary").text() =
        Stamp(t.year, t.month, t.day, t.hour, t.minute, 0).c_str();
    calendar.append_child("Enabled").text() = "true";
    if (t.type == TASK_TIME_TRIGGER_WEEKLY) {
      auto week = calendar.append_child("ScheduleByWeek");
      auto days = week.append_child("DaysOfWeek");
      const char *const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};
      for (int d = 0; d < 7; ++d)
        if (t.daysOfWeek & (1u << d))
          days.append_child(names[d]);
      week.append_child("WeeksInterval").text() = t.interval;
    } else {
      calendar.append_child("ScheduleByDay").append_child("DaysInterval").text() = t.interval;
    }
  }
  }

  auto principal = root.append_child("Principals").append_child("Principal");
  principal.append_attribute("id") = "Author";
  // With no account the task runs as "S-1-5-18" with a ServiceAccount logon. Otherwise the
  // interactive flag, then whether a password is set, selects the logon type.
  principal.append_child("UserId").text() =
      task.account.empty() ? "S-1-5-18" : Latin1ToUtf8(task.account).c_str();
  const char *logon = task.account.empty()                   ? "ServiceAccount"
                      : (task.flags & TASK_FLAG_INTERACTIVE) ? "InteractiveToken"
                      : task.hasPassword                     ? "Password"
                                                             : "InteractiveTokenOrPassword";
  principal.append_child("LogonType").text() = logon;
  principal.append_child("RunLevel").text() = "LeastPrivilege";

  // All settings are fixed except RestartOnIdle and RunOnlyIfIdle, which follow task.flags.
  auto settings = root.append_child("Settings");
  settings.append_child("MultipleInstancesPolicy").text() = "IgnoreNew";
  settings.append_child("DisallowStartIfOnBatteries").text() = "true";
  settings.append_child("StopIfGoingOnBatteries").text() = "true";
  settings.append_child("AllowHardTerminate").text() = "true";
  settings.append_child("StartWhenAvailable").text() = "false";
  settings.append_child("RunOnlyIfNetworkAvailable").text() = "false";
  auto idle = settings.append_child("IdleSettings");
  idle.append_child("Duration").text() = "PT10M";
  idle.append_child("WaitTimeout").text() = "PT1H";
  idle.append_child("StopOnIdleEnd").text() = "true";
  idle.append_child("RestartOnIdle").text() =
      (task.flags & TASK_FLAG_RESTART_ON_IDLE_RESUME) ? "true" : "false";
  settings.append_child("AllowStartOnDemand").text() = "true";
  settings.append_child("Enabled").text() = "true";
  settings.append_child("Hidden").text() = "false";
  settings.append_child("RunOnlyIfIdle").text() =
      (task.flags & TASK_FLAG_START_ONLY_IF_IDLE) ? "true" : "false";
  settings.append_child("WakeToRun").text() = "false";
  settings.append_child("ExecutionTimeLimit").text() = "PT72H";
  settings.append_child("Priority").text() = 7;

  auto actions = root.append_child("Actions");
  actions.append_attribute("Context") = "Author";
  auto exec = actions.append_child("Exec");
  exec.append_child("Command").text() = Latin1ToUtf8(task.program).c_str();
  // Arguments and WorkingDirectory are written only when they are non-empty.
  if (!task.arguments.empty())
    exec.append_child("Arguments").text() = Latin1ToUtf8(task.arguments).c_str();
  if (!task.workingDirectory.empty())
    exec.append_child("WorkingDirectory").text() = Latin1ToUtf8(task.workingDirectory).c_str();

  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Returns nullopt when Tree\\<name> has no Id value. Otherwise it returns the value read as a
// string.
std::optional<std::string> TaskGuid(const MachineRoot &root, std::string_view name) {
  CheckName(name);
  auto id = root.registry().ReadValue(Root::LocalMachine,
                                      std::string(kTaskCacheKey) + "\\Tree\\" + std::string(name), "Id",
                                      registry::KEY_READ | kNative);
  if (!id)
    return std::nullopt;
  return id->AsString();
}

void SaveTask(MachineRoot &root, std::string_view name, const TaskDefinition &task) {
  CheckName(name);
  const std::string file = TaskFile(root, name);
  const std::string guid = TaskGuid(root, name).value_or(NewGuid());

  // The same local-time date goes into both the XML and the cache entry.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string date =
      Stamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  pugi::xml_document doc;
  const std::string xml = TaskXml(name, task, date);
  // The text is parsed again with parse_declaration so that the declaration node survives into the
  // UTF-16 output. A parse failure throws before any file or key is touched.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration))
    throw TaskError(0x80004005, "The task document could not be made");
  const std::string bytes = Utf16Document(doc);

  // The file first, under a private name and renamed into place.
  fs::create_directories(fs::path(file).parent_path());
  const std::string temp = file + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed write throws before the registry is changed.
    if (!out.flush())
      throw TaskError(0x8007001D, "Cannot write the task file " + temp);
  }
  registry::Store &reg = root.registry();
  const std::string cache = kTaskCacheKey;
  reg.Transaction([&] {
    // The GUID is first removed from all three trigger lists, so after a change of trigger type it
    // sits under exactly one.
    for (const char *list : {"Boot", "Logon", "Plain"})
      reg.DeleteTree(Root::LocalMachine, cache + "\\" + list + "\\" + guid, registry::KEY_WRITE | kNative);
    const uint32_t access = registry::KEY_WRITE | kNative;
    const std::string tree = cache + "\\Tree\\" + std::string(name);
    reg.WriteValue(Root::LocalMachine, tree, "Id", registry::Value::String(guid), access);
    reg.WriteValue(Root::LocalMachine, tree, "Index", registry::Value::Dword(3), access);
    const std::string entry = cache + "\\Tasks\\" + guid;
    reg.WriteValue(Root::LocalMachine, entry, "Path", registry::Value::String("\\" + std::string(name)),
                   access);
    reg.WriteValue(Root::LocalMachine, entry, "URI", registry::Value::String("\\" + std::string(name)),
                   access);
    reg.WriteValue(Root::LocalMachine, entry, "Author", registry::Value::String(task.author), access);
    reg.WriteValue(Root::LocalMachine, entry, "Date", registry::Value::String(date), access);
    reg.CreateKey(Root::LocalMachine, cache + "\\" + TriggerList(task.trigger.type) + "\\" + guid, access);
    // The rename comes last inside the transaction callback, tying the file's replacement to the
    // cache writes.
    fs::rename(temp, file);
  });
}

// Fails only when neither a cache Id nor a regular task file exists. symlink_status does not
// follow a link, so a link at that path does not count as a file.
void DeleteTask(MachineRoot &root, std::string_view name) {
  CheckName(name);
  const std::string file = TaskFile(root, name);
  const std::optional<std::string> guid = TaskGuid(root, name);
  std::error_code ec;
  const bool hasFile = fs::is_regular_file(fs::symlink_status(file, ec));
  if (!guid && !hasFile)
    throw TaskError(E_FILE_NOT_FOUND, "The system cannot find the file specified: task " + std::string(name));
  registry::Store &reg = root.registry();
  const std::string cache = kTaskCacheKey;
  reg.Transaction([&] {
    const uint32_t access = registry::KEY_WRITE | kNative;
    reg.DeleteTree(Root::LocalMachine, cache + "\\Tree\\" + std::string(name), access);
    if (guid) {
      reg.DeleteTree(Root::LocalMachine, cache + "\\Tasks\\" + *guid, access);
      for (const char *list : {"Boot", "Logon", "Plain"})
        reg.DeleteTree(Root::LocalMachine, cache + "\\" + list + "\\" + *guid, access);
    }
    // remove returning false without an error code means there was nothing to remove. Only a real
    // error throws.
    if (hasFile && !fs::remove(file, ec) && ec)
      throw TaskError(0x80070005, "Cannot delete the task file " + file);
  });
}

} // namespace win32
