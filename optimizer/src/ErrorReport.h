// Error reports from the worker threads of a run.
#pragma once

#include "optimizer/Interfaces.h"

namespace optimizer {

// Tells the host's callback (when there is one) about an error. A callback
// that throws while an error is being reported has nowhere else to report
// to, so nothing escapes.
inline void notifyError(IOptimizerCallback *callback, const char *text) {
  if (callback == nullptr) {
    return;
  }
  try {
    callback->errorOccurred(text);
  } catch (...) {
  }
}

} // namespace optimizer
