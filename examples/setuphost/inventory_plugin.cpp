// Example plug-in library: answers the variables it was given plus DISKS,
// the drive named by its parameter text, and reports its progress.
#include <cstdint>
#include <cstring>
#include <string>

using ProgressFn = int32_t (*)(int32_t, const char *);

extern "C" __attribute__((visibility("default"))) int32_t RunTimeExecute(intptr_t, const char *variables,
                                                                         const char *parameters,
                                                                         ProgressFn progress, int32_t *,
                                                                         char *output) {
  if (progress && !progress(50, "Taking the inventory"))
    return -1;
  std::string result = variables ? variables : "";
  result += ",DISKS,\"" + std::string(parameters ? parameters : "") + " (fixed)\"";
  if (output)
    std::memcpy(output, result.c_str(), result.size() + 1);
  return int32_t(result.size());
}
