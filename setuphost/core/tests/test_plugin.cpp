// A plug-in library for the interpreter tests. Its parameter text selects
// what it does.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "Win32/MachineRoot.h"
#include "Win32/Redirection.h"

using ProgressFn = int32_t (*)(int32_t, const char *);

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
