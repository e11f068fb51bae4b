#pragma once

#include <cstdint>
#include <vector>

namespace Vasket {
class BacktestRunner;
class IHistoryLoader;
class HistoryLoaderCore;
} // namespace Vasket

namespace optimizer {

// One value index per optimizable parameter, in the order of the run's
// parameter set: the identity of a combination.
using IndexVector = std::vector<std::uint32_t>;

class IOptimizableParameters;
class IOptimizerController;
class IOptimizerCallback;

class IOptimizer {
public:
  // Starts the run on the optimizer's own thread and returns at once;
  // false when this object has been started before.
  virtual bool start(IOptimizerController *controller, IOptimizerCallback *callback) = 0;
  virtual bool isRunning() const = 0;
  // Asks the run to end; does not wait.
  virtual void stop() = 0;
  // Destroys the object; a run must have finished first.
  virtual void release() = 0;
  virtual double getPassesNumber() const = 0;
  virtual int getMaxAgentsCount() const = 0;
  virtual int getAgentsCount() const = 0;
  virtual bool setAgentsCount(int count) = 0;

protected:
  virtual ~IOptimizer() = default;
};

// A reference-counted rated combination. Greater ratings are better.
class IResult {
public:
  virtual const IndexVector &getParameterValues() const = 0;
  virtual double getResult() const = 0;
  virtual unsigned long addRef() = 0;
  // Destroys the object when the count reaches 0.
  virtual unsigned long release() = 0;
  // True when `other` is the better result.
  virtual bool operator<(const IResult &other) const = 0;

protected:
  virtual ~IResult() = default;
};

// Evaluates combinations; called from several threads at once.
class IOptimizerController {
public:
  virtual ~IOptimizerController() = default;
  virtual IOptimizableParameters *getParameters() const = 0;
  // A new reference owned by the caller, or null once the controller has
  // been stopped. Throws OptimizerException when the evaluation failed and
  // OptimizerCriticalException when no evaluation can succeed.
  virtual IResult *calculate(const IndexVector &values) const = 0;
  virtual void stop() = 0;
};

// Notifications of a run, made from worker threads (several at once).
class IOptimizerCallback {
public:
  virtual ~IOptimizerCallback() = default;
  virtual void update(double passesDone) = 0;
  // A newly computed result, valid during the call only.
  virtual void update(IResult *result) = 0;
  // The best result or null, valid during the call only.
  virtual void optimizationFinished(IResult *best) = 0;
  virtual void errorOccurred(const char *text) = 0;
  virtual void optimizationStarted(double passesExpected) = 0;
};

class IResultCache {
public:
  virtual ~IResultCache() = default;
  virtual void clear() = 0;
  virtual int size() = 0;
  virtual bool contains(const IndexVector &values) = 0;
  // The stored result with a new reference, or null.
  virtual IResult *find(const IndexVector &values) = 0;
  // Stores `result` (taking a reference of its own) when the combination is
  // absent and returns it; otherwise returns the stored result with a new
  // reference and stores nothing.
  virtual IResult *insert(const IndexVector &values, IResult *result) = 0;
};

class IBacktestBuilder {
public:
  virtual ~IBacktestBuilder() = default;
  // A runner ready to be ticked, with the combination's values written into
  // the strategy parameters; the loader it used is stored through `loader`.
  virtual Vasket::BacktestRunner *createBacktest(const IndexVector &values,
                                                 Vasket::IHistoryLoader **loader) const = 0;
  virtual void free(Vasket::IHistoryLoader *loader) = 0;
};

class IHistoryLoaderFactory {
public:
  virtual ~IHistoryLoaderFactory() = default;
  virtual Vasket::IHistoryLoader *createLoader() = 0;
  virtual void freeLoader(Vasket::IHistoryLoader *loader) = 0;
  virtual Vasket::HistoryLoaderCore *getHistoryLoaderCore(Vasket::IHistoryLoader *) { return nullptr; }
};

} // namespace optimizer
