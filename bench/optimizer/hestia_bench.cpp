// Cost of the thread primitives the optimizer leans on in its hot paths.
#include "Hestia/Thread.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

void BM_MutexUncontended(benchmark::State &state) {
  Hestia::Mutex m;
  long n = 0;
  for (auto _ : state) {
    std::lock_guard<Hestia::Mutex> guard(m);
    benchmark::DoNotOptimize(++n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexUncontended);

// Shared mutex contended by all benchmark threads.
Hestia::Mutex g_shared;
long g_counter = 0;

void BM_MutexContended(benchmark::State &state) {
  for (auto _ : state) {
    std::lock_guard<Hestia::Mutex> guard(g_shared);
    benchmark::DoNotOptimize(++g_counter);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexContended)->Threads(2);

class Noop : public Hestia::AThread {
public:
  ~Noop() override { wait(); }

protected:
  int run() override { return 0; }
};

void BM_ThreadStartJoin(benchmark::State &state) {
  Noop t;
  for (auto _ : state) {
    t.start();
    t.wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadStartJoin);

} // namespace

BENCHMARK_MAIN();
