// Plug-in for the start-up benchmark: writes the wall-clock time in
// nanoseconds to the file named by its parameter text.
#include <cstdint>
#include <cstdio>
#include <time.h>

extern "C" __attribute__((visibility("default"))) int32_t
RunTimeExecute(intptr_t, const char *, const char *path, void *, int32_t *, char *) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (FILE *f = std::fopen(path, "w")) {
    std::fprintf(f, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    std::fclose(f);
  }
  return -1;
}
