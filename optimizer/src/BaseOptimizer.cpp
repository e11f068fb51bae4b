/*
 * Shared machinery of the optimizers. A progress controller counts finished passes and forwards
 * the running total to the host callback. A base class starts the optimizer's own thread, runs
 * internalStart on it, and turns any exception into an error report followed by a single
 * optimizationFinished. The compare-exchange on started_ lets only one start() proceed while the
 * flag is set. Agent count changes and assignment are refused while a run is going.
 */
#include "optimizer/BaseOptimizer.h"

#include <exception>
#include <mutex>
#include <thread>

namespace optimizer {

const int BaseOptimizer::MinThreadsNumber = 1;
const int BaseOptimizer::MaxThreadsNumber = 20;

// The callback is stored under the lock but called after the lock is released, so host code never
// runs while lock_ is held.
void OptimizationProgressController::startProgress(double total, IOptimizerCallback *callback) {
  {
    std::lock_guard<Hestia::Mutex> guard(lock_);
    done_ = 0;
    callback_ = callback;
  }
  if (callback != nullptr) {
    callback->optimizationStarted(total);
  }
}

// Counts below 1 are ignored and send no update. The total is read under the lock and passed to
// the callback outside it.
void OptimizationProgressController::addPasses(int count) {
  if (count < 1) {
    return;
  }
  double done;
  IOptimizerCallback *callback;
  {
    std::lock_guard<Hestia::Mutex> guard(lock_);
    done_ += count;
    done = done_;
    callback = callback_;
  }
  if (callback != nullptr) {
    callback->update(done);
  }
}

double OptimizationProgressController::getDone() {
  std::lock_guard<Hestia::Mutex> guard(lock_);
  return done_;
}

// A processor count of 0 means use the hardware count. hardware_concurrency() may itself report 0,
// so max keeps the result at 1 or more; on an 8-thread machine it is 8.
BaseOptimizer::BaseOptimizer(unsigned processors)
    : progress_(new OptimizationProgressController()),
      processors_(processors != 0 ? processors : std::max(1u, std::thread::hardware_concurrency())) {
  agents_.store(defaultAgentsCount());
}

// A copy takes only the configuration: it gets its own fresh progress controller and none of the
// other's run state.
BaseOptimizer::BaseOptimizer(const BaseOptimizer &other)
    : IOptimizer(), Hestia::AThread(), progress_(new OptimizationProgressController()),
      agents_(other.agents_.load()), processors_(other.processors_) {}

BaseOptimizer &BaseOptimizer::operator=(const BaseOptimizer &other) {
  // Copies the configuration; the run state stays this object's own.
  if (this != &other && !isRunning()) {
    agents_.store(other.agents_.load());
    processors_ = other.processors_;
  }
  return *this;
}

BaseOptimizer::~BaseOptimizer() {
  // The run thread uses progress_, so it must have ended before the controller is deleted.
  wait();
  delete progress_;
}

bool BaseOptimizer::start(IOptimizerController *controller, IOptimizerCallback *callback) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return false;
  }
  controller_.store(controller);
  callback_ = callback;
  finishReported_ = false;
  // If the thread cannot be made, started_ stays true, so later start() calls on this object
  // return false.
  if (!Hestia::AThread::start()) {
    // No thread could be made: the run ends at once, as a run would that
    // fails before its first evaluation.
    if (callback != nullptr) {
      callback->errorOccurred("Could not start the optimizer thread");
      callback->optimizationFinished(nullptr);
    }
    return false;
  }
  return true;
}

void BaseOptimizer::stop() {
  requestStop();
  if (IOptimizerController *c = controller_.load()) {
    c->stop();
  }
}

bool BaseOptimizer::setAgentsCount(int count) {
  if (isRunning()) {
    return false;
  }
  if (count == 0) {
    agents_.store(defaultAgentsCount());
    return true;
  }
  // Zero was handled above. For example 25 is refused by MaxThreadsNumber, and 8 is refused when
  // getMaxAgentsCount() is below 8.
  if (count < MinThreadsNumber || count > MaxThreadsNumber || count > getMaxAgentsCount()) {
    return false;
  }
  agents_.store(count);
  return true;
}

void BaseOptimizer::reportFinished(IOptimizerCallback *callback, IResult *best) {
  // The flag is set before the callback runs, so run() sends no second finish even if
  // optimizationFinished throws.
  finishReported_ = true;
  if (callback != nullptr) {
    callback->optimizationFinished(best);
  }
}

// internalStart normally reports the finish itself. On an exception the error text is sent first,
// then a finish with no best result if none was sent yet. The return value is 0 on success and 1
// on error.
int BaseOptimizer::run() {
  IOptimizerCallback *callback = callback_;
  const char *unknown = "Unknown error in the optimizer";
  std::string error;
  try {
    internalStart(controller_.load(), callback);
    return 0;
  } catch (const std::exception &e) {
    error = e.what();
  } catch (...) {
    error = unknown;
  }
  try {
    if (callback != nullptr) {
      callback->errorOccurred(error.c_str());
      if (!finishReported_) {
        reportFinished(callback, nullptr);
      }
    }
  } catch (...) {
    // A callback that throws while the run is being ended: nothing more
    // can be reported.
  }
  return 1;
}

} // namespace optimizer
