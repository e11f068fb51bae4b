// The plug-in worker: loads a plug-in library and calls its RunTimeExecute
// on a worker thread (Worker.h) while the interpreter keeps the user
// interface alive. A worker that has to be given up (it stopped reporting
// after a cancel) is detached and left to finish on its own; its library
// stays loaded and the engine no longer listens to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Setuphost/VariableManager.h"
#include "Setuphost/Worker.h"

namespace setuphost {

// The progress callback handed to a plug-in: position and text; answers 0
// when the engine wants the plug-in to stop.
using PluginProgressFn = int32_t (*)(int32_t position, const char *text);
// The entry point every plug-in library exports.
using RunTimeExecuteFn = int32_t (*)(intptr_t window, const char *variables, const char *parameters,
                                     PluginProgressFn progress, int32_t *reserved, char *output);

class TScriptThread {
public:
  struct TCall; // the call's inputs and outputs, shared with the worker thread

  // guard, when set, is called on the worker thread before the library is
  // loaded; what it returns is released there once the library is freed.
  TScriptThread(std::string libraryPath, std::string variables, std::string parameters, intptr_t window,
                TVariableContext &vars, TThreadGuardFactory guard = {});
  ~TScriptThread();
  TScriptThread(const TScriptThread &) = delete;
  TScriptThread &operator=(const TScriptThread &) = delete;

  TWorker &Worker() { return *Worker_; }

  // After the worker finished: the new variable set (the exported one when
  // the call failed or the worker was given up) and whether the call failed.
  std::string Result() const;
  bool Failed() const;
  // Why the call failed, for the log; empty on success.
  std::string FailureText() const;

private:
  std::shared_ptr<TCall> Call_;
  std::unique_ptr<TWorker> Worker_;
};

} // namespace setuphost
