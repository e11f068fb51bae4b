#pragma once

#include <vector>

namespace Vasket {
class BacktestRunner;
}

namespace optimizer {

// Looked at after every simulated bar; true ends that backtest early.
class IStopCondition {
public:
  virtual void release() = 0;
  virtual bool isStopCondition(Vasket::BacktestRunner *runner) const = 0;

protected:
  virtual ~IStopCondition() = default;
};

class ConstantStopCondition : public IStopCondition {
public:
  static ConstantStopCondition *create(bool value) { return new ConstantStopCondition(value); }
  void release() override { delete this; }
  bool isStopCondition(Vasket::BacktestRunner *) const override { return value_; }

private:
  explicit ConstantStopCondition(bool value) : value_(value) {}
  bool value_;
};

// A condition of one limit: create(limit) makes a Kind.
template <typename Kind> class LimitStopCondition : public IStopCondition {
public:
  static Kind *create(double limit) { return new Kind(limit); }
  void release() override { delete this; }

protected:
  explicit LimitStopCondition(double limit) : limit_(limit) {}
  double limit_;
};

// Stops when a trade has been made and the balance is below the limit.
class MinBalanceStopCondition : public LimitStopCondition<MinBalanceStopCondition> {
public:
  bool isStopCondition(Vasket::BacktestRunner *runner) const override;

private:
  friend LimitStopCondition;
  using LimitStopCondition::LimitStopCondition;
};

// Stops when a trade has been made and the total profit exceeds the limit.
class MaxProfitStopCondition : public LimitStopCondition<MaxProfitStopCondition> {
public:
  bool isStopCondition(Vasket::BacktestRunner *runner) const override;

private:
  friend LimitStopCondition;
  using LimitStopCondition::LimitStopCondition;
};

// Stops when the total loss exceeds the limit.
class MaxLossStopCondition : public LimitStopCondition<MaxLossStopCondition> {
public:
  bool isStopCondition(Vasket::BacktestRunner *runner) const override;

private:
  friend LimitStopCondition;
  using LimitStopCondition::LimitStopCondition;
};

// Stops when a trade has been made and the equity's change against the
// reference, in percent of it, is below the threshold (-20: equity under
// 80 % of the reference). The reference must not be 0.
class MaxDropDownStopCondition : public IStopCondition {
public:
  static MaxDropDownStopCondition *create(double reference, double threshold);
  void release() override { delete this; }
  bool isStopCondition(Vasket::BacktestRunner *runner) const override;

private:
  MaxDropDownStopCondition(double reference, double threshold)
      : reference_(reference), threshold_(threshold) {}
  double reference_;
  double threshold_;
};

// Asks its conditions in order; true at the first that says so. Owns them.
class StopConditionChain : public IStopCondition {
public:
  static StopConditionChain *create() { return new StopConditionChain(); }
  void release() override;
  void addCondition(IStopCondition *condition);
  void clear();
  bool isStopCondition(Vasket::BacktestRunner *runner) const override;
  int size() const { return static_cast<int>(conditions_.size()); }

private:
  StopConditionChain() = default;
  ~StopConditionChain() override;
  std::vector<IStopCondition *> conditions_;
};

} // namespace optimizer
