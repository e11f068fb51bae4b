// The optimizer base, the pass counter, caches and results under threads.
// Plain std::threads only, so that ThreadSanitizer sees every
// synchronisation.
#include "fake_controller.h"
#include "optimizer/BaseOptimizer.h"
#include "optimizer/ResultCache.h"
#include "optimizer/ThreadTeam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace optimizer;
using namespace testing_support;

namespace {

// Walks every combination in order on the run's own thread.
class SequentialOptimizer : public BaseOptimizer {
public:
  // The tests drive this optimizer to check BaseOptimizer's agent counts, start, stop, error
  // reporting and progress.
  explicit SequentialOptimizer(unsigned processors) : BaseOptimizer(processors) {}
  ~SequentialOptimizer() override { wait(); }
  void release() override { delete this; }
  double getPassesNumber() const override { return 0; }
  bool throwAssert = false;

private:
  // Each calculate result arrives with one reference. It either becomes the new best, releasing
  // the old best, or is released at once.
  void internalStart(IOptimizerController *controller, IOptimizerCallback *callback) override {
    IOptimizableParameters *p = controller->getParameters();
    getProgressCtrl()->startProgress(totalCombinations(p), callback);
    if (throwAssert) {
      assertCondition(false, "broken precondition");
    }
    IndexVector idx(static_cast<std::size_t>(p->size()), 0);
    IResult *best = nullptr;
    do {
      IResult *r = controller->calculate(idx);
      // A null result or a stop request ends the walk, and the last result is released unreported.
      if (r == nullptr || isStopRequested()) {
        if (r != nullptr) {
          r->release();
        }
        break;
      }
      callback->update(r);
      getProgressCtrl()->addPasses(1);
      if (best == nullptr || *best < *r) {
        if (best != nullptr) {
          best->release();
        }
        best = r;
      } else {
        r->release();
      }
    } while (nextCombination(p, idx));
    // The best result is reported before this run's own reference to it is dropped.
    reportFinished(callback, best);
    if (best != nullptr) {
      best->release();
    }
  }
};

// With 8 processors the default is 7 agents and the maximum 8. Setting 0 restores the default.
// Values out of range are refused and leave the count unchanged.
TEST(BaseOptimizer, AgentsCount) {
  SequentialOptimizer one(1), eight(8);
  EXPECT_EQ(one.getAgentsCount(), 1);
  EXPECT_EQ(eight.getAgentsCount(), 7);
  EXPECT_EQ(eight.getMaxAgentsCount(), 8);
  struct Case {
    int n;
    bool ok;
    int after;
  } cases[] = {{8, true, 8}, {9, false, 8}, {21, false, 8}, {-1, false, 8}, {1, true, 1}, {0, true, 7}};
  for (const Case &c : cases) {
    EXPECT_EQ(eight.setAgentsCount(c.n), c.ok) << c.n;
    EXPECT_EQ(eight.getAgentsCount(), c.after) << c.n;
  }
  EXPECT_TRUE(one.setAgentsCount(0));
  EXPECT_EQ(one.getAgentsCount(), 1);
  EXPECT_FALSE(one.setAgentsCount(2));
  EXPECT_EQ(BaseOptimizer::MinThreadsNumber, 1);
  EXPECT_EQ(BaseOptimizer::MaxThreadsNumber, 20);
}

// A 3 by 4 grid gives 12 passes, and the last combination is expected to rate best. A second start
// is refused without any new callbacks.
TEST(BaseOptimizer, RunsOnceAndSecondStartIsRefused) {
  FakeController c({3, 4});
  RecordingCallback cb;
  SequentialOptimizer o(2);
  o.stop(); // before start: no controller to stop
  EXPECT_EQ(c.stops.load(), 0);
  ASSERT_TRUE(o.start(&c, &cb));
  o.wait();
  EXPECT_EQ(cb.started, 1);
  EXPECT_EQ(cb.expected, 12);
  EXPECT_EQ(cb.finished, 1);
  EXPECT_EQ(cb.best, (IndexVector{2, 3}));
  EXPECT_EQ(cb.progress.back(), 12);
  EXPECT_FALSE(o.start(&c, &cb));
  o.wait();
  EXPECT_EQ(cb.started, 1);
  EXPECT_EQ(cb.finished, 1);
  EXPECT_FALSE(o.isRunning());
}

// The assertion fires after progress has started. It reaches the callback as an error and is still
// followed by exactly one finish, with no best result.
TEST(BaseOptimizer, ExceptionFromTheRunEndsItWithErrorAndFinish) {
  FakeController c({3});
  RecordingCallback cb;
  SequentialOptimizer o(2);
  o.throwAssert = true;
  ASSERT_TRUE(o.start(&c, &cb));
  o.wait();
  ASSERT_EQ(cb.errors.size(), 1u);
  EXPECT_EQ(cb.errors[0], "broken precondition");
  EXPECT_EQ(cb.finished, 1);
  EXPECT_FALSE(cb.hasBest);
}

// The wait on the tenth calculation ensures the stop arrives mid-run. The stop must reach the
// controller once and end the walk well short of the million combinations.
TEST(BaseOptimizer, StopFromAnotherThreadEndsTheRun) {
  FakeController c({1000, 1000});
  std::atomic<bool> begun{false};
  c.onCalculate = [&](long k) {
    if (k == 10) {
      begun = true;
    }
  };
  RecordingCallback cb;
  SequentialOptimizer o(2);
  ASSERT_TRUE(o.start(&c, &cb));
  while (!begun) {
    std::this_thread::yield();
  }
  o.stop();
  o.wait();
  EXPECT_EQ(c.stops.load(), 1);
  EXPECT_EQ(cb.finished, 1);
  EXPECT_LT(c.calls.load(), 1000000);
}

TEST(ProgressController, CountsUnderConcurrentPasses) {
  RecordingCallback cb;
  OptimizationProgressController p;
  p.startProgress(4000, &cb);
  // Zero and negative pass counts produce no progress report.
  p.addPasses(0);
  p.addPasses(-3);
  EXPECT_TRUE(cb.progress.empty());
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) {
      p.addPasses(1);
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) {
      p.addPasses(2);
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(p.getDone(), 2000);
  // Each positive addPasses gives one report: 1000 + 500 reports, and 1000 * 1 + 500 * 2 = 2000
  // passes. Reports from the two threads can arrive out of order, so the maximum is checked rather
  // than the last.
  EXPECT_EQ(cb.progress.size(), 1500u);
  EXPECT_EQ(*std::max_element(cb.progress.begin(), cb.progress.end()), 2000);
}

// Both cache kinds run under the same cached controller. Three threads each walk all 100
// combinations of a 10 by 10 space.
TEST(Caches, ConcurrentInsertsKeepOneResultPerCombination) {
  FakeController inner({10, 10});
  for (int kind = 0; kind < 2; ++kind) {
    std::unique_ptr<IResultCache> cache(
        kind == 0 ? static_cast<IResultCache *>(new ResultCache(inner.getParameters()))
                  : new SimpleResultCache(inner.getParameters()));
    CachedController cached(&inner, cache.get());
    OptimizationProgressController progress;
    progress.startProgress(100, nullptr);
    cached.setProgress(&progress);
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        IndexVector idx{0, 0};
        do {
          auto [r, isNew] = cached.calculateEx(idx);
          ASSERT_NE(r, nullptr);
          EXPECT_EQ(r->getParameterValues(), idx);
          fresh += isNew ? 1 : 0;
          r->release();
        } while (nextCombination(inner.getParameters(), idx));
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    EXPECT_EQ(cache->size(), 100);
    EXPECT_EQ(fresh.load(), 100); // each combination reported new exactly once
    // Only the fresh backtests advance progress, not the cache hits.
    EXPECT_EQ(progress.getDone(), 100);
  }
  // Threads that meet on a combination wait for the one computing it: each
  // was backtested once, over both caches.
  EXPECT_EQ(inner.calls.load(), 200);
}

// The passes limit of the cached controller bounds the backtests started,
// however many threads ask; cache hits stay free after it is spent.
TEST(Caches, PassesLimitBoundsTheBacktests) {
  FakeController inner({20, 20});
  // The pause keeps the four threads overlapping while the budget runs out.
  inner.onCalculate = [](long) { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
  ResultCache cache(inner.getParameters());
  CachedController cached(&inner, &cache);
  cached.setPassesLimit(37);
  std::atomic<int> results{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 100; ++i) {
        // Four threads times 100 requests makes 400 calls. The index pairs repeat, so some calls
        // are cache hits.
        IResult *r = cached.calculate({(i * 7 + t) % 20, i % 20});
        if (r != nullptr) {
          ++results;
          r->release();
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(inner.calls.load(), 37);
  EXPECT_EQ(cached.getPasses(), 37);
  EXPECT_TRUE(cached.isBudgetSpent());
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(results.load() + refused.load(), 400);
  // Finds any combination that made it into the cache, to show it is still served once the budget
  // is spent.
  IndexVector known;
  for (std::uint32_t a = 0; a < 20 && known.empty(); ++a) {
    for (std::uint32_t b = 0; b < 20 && known.empty(); ++b) {
      if (cache.contains({a, b})) {
        known = {a, b};
      }
    }
  }
  ASSERT_FALSE(known.empty());
  IResult *hit = cached.calculate(known);
  ASSERT_NE(hit, nullptr);
  hit->release();
  EXPECT_EQ(inner.calls.load(), 37);
}

// A failed backtest counts as a pass and is not remembered; a stopped one
// gives its pass back.
TEST(Caches, FailedAndStoppedBacktestsAndThePassCount) {
  FakeController inner({5, 5});
  inner.failAt(3, OptimizerException("no data"));
  ResultCache cache(inner.getParameters());
  CachedController cached(&inner, &cache);
  // Two requests for the same failing combination both reach the inner controller, because the
  // failure is not cached.
  EXPECT_THROW(cached.calculate({3, 0}), OptimizerException);
  EXPECT_THROW(cached.calculate({3, 0}), OptimizerException);
  EXPECT_EQ(cached.getPasses(), 2);
  EXPECT_EQ(cache.size(), 0);
  inner.stop();
  // After the inner stop the request yields null and takes no pass.
  EXPECT_EQ(cached.calculate({1, 1}), nullptr);
  EXPECT_EQ(cached.getPasses(), 2);
}

TEST(ThreadTeam, EveryBodyOnceAndErrorsComeBack) {
  ThreadTeam team;
  for (int round = 0; round < 50; ++round) {
    // Counts cycle through 1 to 5, so the team grows to 5 members and is then reused.
    const int count = 1 + round % 5;
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    std::set<std::thread::id> ids;
    std::mutex m;
    team.run(count, [&](int i) {
      ++runs[static_cast<std::size_t>(i)];
      std::lock_guard<std::mutex> g(m);
      ids.insert(std::this_thread::get_id());
    });
    for (auto &r : runs) {
      EXPECT_EQ(r.load(), 1);
    }
    // Members equal the count here, so each member runs exactly one slot on its own thread.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count)); // one member each
  }
  EXPECT_EQ(team.size(), 5);
  // The exception thrown in slot 2 comes back from run, and the team keeps working afterwards.
  EXPECT_THROW(team.run(3,
                        [](int i) {
                          if (i == 2) {
                            throw std::runtime_error("body failed");
                          }
                        }),
               std::runtime_error);
  int after = 0;
  team.run(1, [&](int) { ++after; });
  EXPECT_EQ(after, 1);
}

TEST(BacktestResult, ConcurrentReferenceCounting) {
  HighestBalanceCriteria k(0);
  auto *r = new BacktestResult({1}, StatisticsData(), &k, 1, false);
  // The extra reference keeps the count above zero while the threads pair addRef with release.
  r->addRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([r] {
      for (int i = 0; i < 10000; ++i) {
        r->addRef();
        r->release();
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  // The last release returns 0 and deletes the result.
  EXPECT_EQ(r->release(), 0u);
}

} // namespace
