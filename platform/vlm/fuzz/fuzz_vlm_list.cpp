// Lists arbitrary bytes as an archive through vlm.lib: the listing must fail
// cleanly or give entries with safe names.

#include "Vlm/Vlm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int32_t Password(char *buffer) {
  std::strcpy(buffer, "password");
  return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("fuzz-archive", 0);
  if (fd < 0)
    return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  VlmListEntry *entries = nullptr;
  int32_t count = 0;
  uintptr_t handle = OpenListArchive(path.c_str(), 0, Password, 0, 0, 0, "", &entries, &count);
  if (handle) {
    for (int32_t i = 0; i < count; ++i) {
      const char *name = entries[i].name;
      // No entry may name a place outside the target.
      if (!name || !*name || name[0] == '\\' || name[0] == '/' || std::strstr(name, ":") ||
          std::strcmp(name, "..") == 0 || std::strncmp(name, "..\\", 3) == 0 || std::strstr(name, "\\..\\") ||
          (std::strlen(name) >= 3 && std::strcmp(name + std::strlen(name) - 3, "\\..") == 0))
        std::abort();
    }
    CloseListArchive(handle);
  } else if (GetLastArchiveError(0) == 0) {
    std::abort(); // a failure must say why
  }
  ::close(fd);
  return 0;
}
