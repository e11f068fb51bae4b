// A controller whose ratings come from a function of the combination's
// linear number, for tests of the optimizers' bookkeeping.
#pragma once

#include "test_support.h"

#include <functional>

namespace testing_support {

class FakeController : public IOptimizerController {
public:
  // Parameters with the given numbers of values.
  explicit FakeController(const std::vector<int> &counts) : values_(Ondrel::IndicatorParameters::create()) {
    set_ = StrategyOptimizableParameters::create();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::string name = "P" + std::to_string(i);
      values_->addInteger(name, 0);
      set_->add(new IntegerOptimizableParameter(0, counts[i] - 1, 1, values_->getParameter(name.c_str())));
    }
  }
  ~FakeController() override {
    set_->release();
    values_->release();
  }
  IOptimizableParameters *getParameters() const override { return set_; }
  IResult *calculate(const IndexVector &idx) const override {
    // After stop() each evaluation returns null without counting a call.
    if (stopped_.load()) {
      return nullptr;
    }
    // A mixed-radix number in which parameter 0 varies fastest. With counts {3, 5, 9}, the index
    // {2, 1, 1} gives 2 + 1 x 3 + 1 x 15 = 20.
    double linear = 0, place = 1;
    for (std::size_t i = 0; i < idx.size(); ++i) {
      linear += idx[i] * place;
      place *= set_->getParameter(static_cast<int>(i))->combinationsCount();
    }
    // Counted before the hook runs, so an evaluation whose hook throws still counts as a call.
    calls.fetch_add(1);
    if (onCalculate) {
      onCalculate(static_cast<long>(linear));
    }
    auto *r = new BacktestResult(idx, StatisticsData(), &criteria_, rating(static_cast<long>(linear)), false);
    r->addRef();
    return r;
  }
  void stop() override {
    stopped_.store(true);
    stops.fetch_add(1);
  }

  // The evaluation of linear number k throws `e`.
  template <typename E> void failAt(long k, E e) {
    onCalculate = [k, e](long n) {
      if (n == k) {
        throw e;
      }
    };
  }

  std::function<double(long)> rating = [](long k) { return static_cast<double>(k); };
  std::function<void(long)> onCalculate;
  // Mutable because calculate() is const and worker threads call it at the same time.
  mutable std::atomic<int> calls{0};
  std::atomic<int> stops{0};

private:
  Ondrel::IndicatorParameters *values_;
  StrategyOptimizableParameters *set_;
  HighestBalanceCriteria criteria_{0};
  std::atomic<bool> stopped_{false};
};

} // namespace testing_support
