#pragma once

// The trade and price server of the tests with its users, and thread
// counting.

#include "TestSupport.h"
#include "TradeServer/TradeServer.h"

#include <chrono>
#include <dirent.h>
#include <functional>
#include <thread>

namespace testsupport {

inline tradeserver::Options serverOptions() {
  tradeserver::Options o;
  o.port = 0;
  o.tlsPort = 0;
  o.users = {{"alice", "secret", 42}, {"bob", "hunter2", 7}};
  o.rate = 200;
  return o;
}

// The threads of this process.
inline int threadCount() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        ++n;
    closedir(d);
  }
  return n;
}

// Waits up to `ms` for a condition.
inline bool eventually(const std::function<bool()> &condition, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace testsupport
