// Timing helpers shared by the optimizer benchmarks.
#pragma once

#include <chrono>
#include <thread>

inline double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// How much faster two threads of plain arithmetic (`additions` each) run
// than one on this machine right now: the ceiling for any speed-up from a
// second agent or process (cores shared with other work or hyper-threads
// show here).
inline double machineParallelism(long additions) {
  auto work = [additions] {
    volatile double sink = 0;
    double x = 0;
    for (long i = 0; i < additions; ++i) {
      x += static_cast<double>(i) * 1e-9;
    }
    sink = x;
    (void)sink;
  };
  const auto t0 = std::chrono::steady_clock::now();
  work();
  const auto t1 = std::chrono::steady_clock::now();
  std::thread a(work), b(work);
  a.join();
  b.join();
  return 2 * seconds(t0, t1) / seconds(t1, std::chrono::steady_clock::now());
}
