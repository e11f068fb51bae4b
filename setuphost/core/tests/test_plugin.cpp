// A plug-in library for the interpreter tests. Its parameter text selects
// what it does.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

using ProgressFn = int32_t (*)(int32_t, const char *);

namespace {
// A variable's value in the comma text the engine hands over: NAME,VALUE
// pairs, an item quoted with doubled quotes when it holds a blank, comma or
// quote.
std::string Variable(const std::string &commaText, const std::string &name) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < commaText.size()) {
    std::string item;
    if (commaText[i] == '"') {
      for (++i; i < commaText.size(); ++i) {
        if (commaText[i] == '"') {
          if (i + 1 < commaText.size() && commaText[i + 1] == '"') {
            item += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          item += commaText[i];
        }
      }
    } else {
      while (i < commaText.size() && commaText[i] != ',')
        item += commaText[i++];
    }
    items.push_back(item);
    if (i < commaText.size() && commaText[i] == ',')
      ++i;
  }
  for (size_t k = 0; k + 1 < items.size(); k += 2)
    if (items[k] == name)
      return items[k + 1];
  return {};
}
} // namespace

extern "C" __attribute__((visibility("default"))) int32_t
RunTimeExecute(intptr_t window, const char *variables, const char *parameters, ProgressFn progress,
               int32_t *reserved, char *output) {
  const std::string p = parameters ? parameters : "";
  const std::string v = variables ? variables : "";
  if (reserved)
    *reserved = 0;
  if (p == "fail")
    return -1;
  if (p == "throw")
    throw std::runtime_error("plug-in failure");
  if (p == "empty")
    return 0;
  if (p == "until-stopped") {
    // reports progress until the engine asks it to stop
    while (progress(50, "working"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return -1;
  }
  if (p == "hang") {
    // neither reports nor returns for a long time
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return -1;
  }
  std::string result = v;
  if (p.rfind("readsupport ", 0) == 0 || p == "affinity") {
    // "readsupport NAME": CONTENT, the text of file NAME in the support
    // folder ("<missing>" when it cannot be read); "affinity": AFFINITY, the
    // processors this process may run on ("0 2 3").
    std::string value;
    if (p == "affinity") {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
          value += (value.empty() ? "" : " ") + std::to_string(cpu);
    } else {
      auto host = win32::MachineRoot::Current()->paths().TryToHost(Variable(v, "SUPPORTDIR") + p.substr(12));
      std::ifstream in(host ? *host : std::filesystem::path("/nonexistent"));
      value = in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                 : "<missing>";
    }
    result += std::string(",") + (p == "affinity" ? "AFFINITY" : "CONTENT") + ",\"" + value + "\"";
    if (output)
      std::memcpy(output, result.c_str(), result.size() + 1);
    return int32_t(result.size());
  }
  if (p.rfind("probe ", 0) == 0) {
    // "probe P": what the call sees of the 64-bit switches on its thread:
    // P_REDIRECTION ("on"/"off"), P_VIEWFLAG and P_SYSTEM, the host folder
    // behind the system folder (ends in System32 or SysWOW64).
    const std::string prefix = p.substr(6);
    const auto root = win32::MachineRoot::Current();
    const std::string system = root->paths().ToHost(root->SystemDirectory()).filename().string();
    result += "," + prefix + "_REDIRECTION," + (win32::IsFsRedirectionDisabled() ? "off" : "on");
    result += "," + prefix + "_VIEWFLAG," + std::to_string(win32::ViewFlag());
    result += "," + prefix + "_SYSTEM," + system;
    if (output)
      std::memcpy(output, result.c_str(), result.size() + 1);
    return int32_t(result.size());
  }
  // "NAME=VALUE": add a variable, and tell the window handle
  size_t eq = p.find('=');
  if (eq != std::string::npos) {
    progress(100, "done");
    result += ",\"" + p.substr(0, eq) + "\",\"" + p.substr(eq + 1) + "\"";
    result += ",PLUGIN_WINDOW," + std::to_string(window);
  }
  if (output)
    std::memcpy(output, result.c_str(), result.size() + 1);
  return int32_t(result.size());
}
