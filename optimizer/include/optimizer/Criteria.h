#pragma once

namespace Vasket {
class BacktestRunner;
}

namespace optimizer {

// Turns a finished backtest into a rating; greater is better. Read-only
// after construction, so one criterion serves every worker thread.
class IOptimizerCriteria {
public:
  virtual void release() = 0;
  virtual double calculateRating(Vasket::BacktestRunner *runner) const = 0;
  virtual double worstRatingValue() const = 0;
  virtual double getBoundaryValue() const = 0;
  // True when b is the better rating.
  virtual bool compare(double a, double b) const = 0;
  // True when the rating is not strictly above the criterion's limit (and
  // for a rating that is not a number).
  virtual bool isBadResult(double rating) const = 0;

protected:
  virtual ~IOptimizerCriteria() = default;
};

enum OptimizerCriteriaType {
  HighestBalance = 0,
  ProfitFactor = 1,
  BalanceAndProfitFactor = 2,
  BalanceAndAvgProfit = 3,
  BalanceAndMinDrawdown = 4
};

// Shared behaviour of the five criteria; `reference` is a balance level.
class BaseCriteria : public IOptimizerCriteria {
public:
  void release() override { delete this; }
  bool compare(double a, double b) const override { return b > a; }

protected:
  explicit BaseCriteria(double reference) : reference_(reference) {}
  double reference_;
};

class HighestBalanceCriteria : public BaseCriteria {
public:
  explicit HighestBalanceCriteria(double reference) : BaseCriteria(reference), worst_(reference - 1) {}
  HighestBalanceCriteria(const HighestBalanceCriteria &) = default;
  double calculateRating(Vasket::BacktestRunner *runner) const override;
  double worstRatingValue() const override { return worst_; }
  double getBoundaryValue() const override { return reference_; }
  bool isBadResult(double rating) const override { return !(rating > reference_); }

private:
  double worst_;
};

class ProfitFactorCriteria : public BaseCriteria {
public:
  explicit ProfitFactorCriteria(double reference) : BaseCriteria(reference), worst_(reference - 1) {}
  ProfitFactorCriteria(const ProfitFactorCriteria &) = default;
  double calculateRating(Vasket::BacktestRunner *runner) const override;
  double worstRatingValue() const override { return worst_; }
  double getBoundaryValue() const override { return 1.0; }
  bool isBadResult(double rating) const override { return !(rating > 1.0); }

private:
  double worst_;
};

class BalanceAndProfitFactorCriteria : public BaseCriteria {
public:
  explicit BalanceAndProfitFactorCriteria(double reference) : BaseCriteria(reference) {}
  BalanceAndProfitFactorCriteria(const BalanceAndProfitFactorCriteria &) = default;
  double calculateRating(Vasket::BacktestRunner *runner) const override;
  double worstRatingValue() const override { return 0; }
  double getBoundaryValue() const override { return reference_; }
  bool isBadResult(double rating) const override { return !(rating > reference_); }
};

class BalanceAndAvgProfitCriteria : public BaseCriteria {
public:
  explicit BalanceAndAvgProfitCriteria(double reference) : BaseCriteria(reference) {}
  BalanceAndAvgProfitCriteria(const BalanceAndAvgProfitCriteria &) = default;
  double calculateRating(Vasket::BacktestRunner *runner) const override;
  double worstRatingValue() const override { return 0; }
  double getBoundaryValue() const override { return 0; }
  bool isBadResult(double rating) const override { return !(rating > 0); }
};

class BalanceAndMinDrawdownCriteria : public BaseCriteria {
public:
  explicit BalanceAndMinDrawdownCriteria(double reference) : BaseCriteria(reference) {}
  BalanceAndMinDrawdownCriteria(const BalanceAndMinDrawdownCriteria &) = default;
  double calculateRating(Vasket::BacktestRunner *runner) const override;
  double worstRatingValue() const override { return 0; }
  double getBoundaryValue() const override { return reference_; }
  bool isBadResult(double) const override { return false; }
};

class OptimizerCriteriaFactory {
public:
  // Null for a code outside OptimizerCriteriaType.
  static IOptimizerCriteria *create(OptimizerCriteriaType code, double reference);
  static bool isCorrectCriteriaCode(int code) { return static_cast<unsigned>(code) < 5u; }
};

// Profit factor of the figures: profit / loss, or the profit itself when the
// loss is below 1 in magnitude.
double profitFactor(double totalProfit, double totalLoss);

} // namespace optimizer
