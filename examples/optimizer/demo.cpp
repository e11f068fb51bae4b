// A small exhaustive optimization of the moving-average crossover strategy
// on a bar file, printing the best combination.
//
//   optimizer_demo <bars.csv> [agents]
//   optimizer_demo --generate <bars.csv> <count> <seed>   (writes synthetic bars)
#include "optimizer/Controllers.h"
#include "optimizer/Criteria.h"
#include "optimizer/Exceptions.h"
#include "optimizer/ExhaustiveOptimizer.h"
#include "optimizer/Messages.h"
#include "optimizer/OptimizableParameters.h"
#include "optimizer/Results.h"
#include "optimizer/StopConditions.h"

#include "Vasket/BacktestRunner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

using namespace optimizer;

namespace {

// Builds a MACross backtest over the loaded bars for each combination.
class Builder : public IBacktestBuilder {
public:
  // Keeps the bars, the strategy's parameter template and the optimizable parameters as borrowed
  // pointers; main releases them after the optimizer has finished.
  Builder(Marlin::IndicatorBarSource *bars, Ondrel::IIndicatorParameters *values,
          StrategyOptimizableParameters *parameters)
      : bars_(bars), values_(values), parameters_(parameters) {}

  // Builds a new runner for each combination: a 10,000 USD account, the EURUSD instrument reading
  // the shared bars, and the MACross strategy started with parameter values filled from idx. The
  // unique_ptr deletes the runner on any throw, and ownership passes to the caller on return. No
  // history loader is used, so *loader stays null and free() has nothing to do.
  Vasket::BacktestRunner *createBacktest(const IndexVector &idx,
                                         Vasket::IHistoryLoader **loader) const override {
    *loader = nullptr;
    std::unique_ptr<Vasket::BacktestRunner> r(new Vasket::BacktestRunner(-7, 1, 1, false, nullptr, nullptr));
    std::string e;
    if (!r->createAccount("demo", "USD", 10000, false, e)) {
      throw OptimizerCriticalException(formatMessage(msgCannotCreateAccount, e));
    }
    // 1 lot = 100,000 units, 3.5 per lot and side.
    if (!r->addInstrument("EURUSD", "USD", "EUR", "Euro vs US dollar", 0.00001, 5, 100000, 10, 3.5, 0, bars_,
                          nullptr, e)) {
      throw OptimizerCriticalException(formatMessage(msgCannotAddInstrument, e));
    }
    // Filling a clone leaves the template values_ unchanged from one combination to the next.
    Ondrel::IIndicatorParameters *copy = values_->clone();
    try {
      parameters_->fillIndicatorParameters(copy, idx);
    } catch (...) {
      copy->release();
      throw;
    }
    r->free(r->initialize(nullptr, nullptr));
    Ondrel::IStrategy *strategy = r->getStrategies()->getStrategy("MACross");
    if (strategy == nullptr) {
      copy->release();
      throw OptimizerCriticalException(getMessage(msgStrategyNotFound));
    }
    if (!r->startBacktester(strategy, nullptr, copy, false, e)) {
      throw OptimizerCriticalException(formatMessage(msgCannotStartStrategy, e));
    }
    return r.release();
  }
  void free(Vasket::IHistoryLoader *) override {}

private:
  Marlin::IndicatorBarSource *bars_;
  Ondrel::IIndicatorParameters *values_;
  StrategyOptimizableParameters *parameters_;
};

// Reports progress and errors during the run and the best combination at the end. main reads
// errors and found after wait() to choose the exit code.
class Callback : public IOptimizerCallback {
public:
  explicit Callback(StrategyOptimizableParameters *parameters) : parameters_(parameters) {}
  void optimizationStarted(double total) override { std::printf("combinations to test: %.0f\n", total); }
  void update(double done) override {
    std::lock_guard<std::mutex> g(m_);
    // Counts from several worker threads may arrive out of order.
    done_ = std::max(done_, done);
  }
  void update(IResult *) override {}
  // Error reports can come from several workers, so printing and counting happen under the same
  // mutex as the progress count.
  void errorOccurred(const char *text) override {
    std::lock_guard<std::mutex> g(m_);
    std::fprintf(stderr, "error: %s\n", text);
    ++errors;
  }
  void optimizationFinished(IResult *best) override {
    std::printf("backtests run: %.0f\n", done_);
    if (best == nullptr) {
      std::printf("no result\n");
      return;
    }
    found = true;
    std::printf("best combination:\n");
    // The indices come in the order the parameters were added to parameters_, so idx[i] belongs to
    // parameter i.
    const IndexVector &idx = best->getParameterValues();
    for (int i = 0; i < parameters_->size(); ++i) {
      StrategyOptimizableParameter *p = parameters_->getStrategyParameter(i);
      std::printf("  %-11s = %s\n", p->getIndicatorParameter()->getName(), valueText(p, idx[i]).c_str());
    }
    const StatisticsData *s = static_cast<BacktestResult *>(best)->getStatisticsData();
    std::printf("final balance %.2f (rating), %d trades (%d won, %d lost), profit %.2f, loss %.2f, "
                "largest balance fall %.2f\n",
                best->getResult(), s->getTradeCount(), s->getProfitableTrades(), s->getLossTrades(),
                s->getTotalProfit(), s->getTotalLoss(), s->getMaxFallBalance());
  }
  int errors = 0;
  bool found = false;

private:
  // Turns a value index into text according to the parameter's kind; a kind not listed gives "?".
  static std::string valueText(StrategyOptimizableParameter *p, unsigned i) {
    switch (p->getType()) {
    case optBool:
      return static_cast<BoolOptimizableParameter *>(p)->getValue(i) ? "true" : "false";
    case optInteger:
      return std::to_string(static_cast<IntegerOptimizableParameter *>(p)->getValue(i));
    case optDouble:
      return std::to_string(static_cast<DoubleOptimizableParameter *>(p)->getValue(i));
    case optList:
      return static_cast<ListOptimizableParameter *>(p)->getValue(i);
    case optListInteger:
      return static_cast<ListIntegerOptimizableParameter *>(p)->getValue(i);
    }
    return "?";
  }
  StrategyOptimizableParameters *parameters_;
  std::mutex m_;
  double done_ = 0;
};

} // namespace

int main(int argc, char **argv) {
  // The generate mode needs exactly four arguments after the program name. It writes synthetic
  // bars with the given count and seed, then exits.
  if (argc == 5 && std::string(argv[1]) == "--generate") {
    Marlin::SyntheticSettings s;
    s.bars = std::strtoul(argv[3], nullptr, 10);
    s.seed = std::strtoull(argv[4], nullptr, 10);
    Marlin::IndicatorBarSource *bars = Marlin::IndicatorBarSource::synthetic(s);
    Marlin::writeCsv(argv[2], bars->bars());
    bars->release();
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <bars.csv> [agents]\n", argv[0]);
    return 2;
  }
  Marlin::IndicatorBarSource *bars = nullptr;
  try {
    bars = Marlin::IndicatorBarSource::loadCsv(argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // A file that loads but holds no bars is rejected, since the front() and back() calls below need
  // at least one bar.
  if (bars->size() == 0) {
    std::fprintf(stderr, "%s: no bars\n", argv[1]);
    bars->release();
    return 1;
  }
  std::printf("bars: %zu, %s .. %s\n", bars->size(), Marlin::formatTime(bars->bars().front().time).c_str(),
              Marlin::formatTime(bars->bars().back().time).c_str());

  Ondrel::OndrelManager *manager = Ondrel::OndrelManager::getInstance("enu", 0);
  manager->loadDefaultIndicators();
  Ondrel::IIndicatorParameters *values = manager->getStrategy("MACross")->createParameters();
  StrategyOptimizableParameters *parameters = StrategyOptimizableParameters::create();
  // Four parameters of the strategy's own template make up the search grid, and each one's range
  // is printed by toString below.
  parameters->add(
      OptimizableParameterFactory::createIntOptParameter(3, 15, 3, values->getParameter("FastPeriod")));
  parameters->add(
      OptimizableParameterFactory::createIntOptParameter(20, 80, 20, values->getParameter("SlowPeriod")));
  parameters->add(OptimizableParameterFactory::createBoolOptParameter(values->getParameter("AllowShort")));
  parameters->add(
      OptimizableParameterFactory::createListOptParameter({0, 1, 2}, values->getParameter("Price")));
  for (int i = 0; i < parameters->size(); ++i) {
    StrategyOptimizableParameter *p = parameters->getStrategyParameter(i);
    std::printf("  %-11s: %s\n", p->getIndicatorParameter()->getName(), p->toString().c_str());
  }

  Builder builder(bars, values, parameters);
  IOptimizerCriteria *criteria = OptimizerCriteriaFactory::create(HighestBalance, 10000);
  StopConditionChain *stops = StopConditionChain::create();
  stops->addCondition(
      MinBalanceStopCondition::create(5000)); // give up on a combination that halves the account
  BackTestController controller(&builder, stops, criteria, parameters);
  Callback callback(parameters);
  ExhaustiveOptimizer *optimizer = ExhaustiveOptimizer::create();
  // A count the optimizer refuses prints the allowed range, but the run still goes ahead with the
  // optimizer's current count, printed next.
  if (argc == 3 && !optimizer->setAgentsCount(std::atoi(argv[2]))) {
    std::fprintf(stderr, "agents: 1..%d\n", optimizer->getMaxAgentsCount());
  }
  std::printf("agents: %d\n", optimizer->getAgentsCount());
  // wait() blocks until the search ends; the callbacks run in the meantime and finish with
  // optimizationFinished.
  optimizer->start(&controller, &callback);
  optimizer->wait();
  // Everything is released only after wait() returns, because the builder, controller and callback
  // still point at these objects during the run.
  optimizer->release();

  stops->release();
  criteria->release();
  parameters->release();
  values->release();
  manager->release();
  bars->release();
  // Success needs both a best result and no reported errors.
  return callback.found && callback.errors == 0 ? 0 : 1;
}
