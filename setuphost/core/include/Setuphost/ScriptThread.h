// The plug-in worker: loads a plug-in library and calls its RunTimeExecute
// on a thread of its own while the interpreter keeps the user interface
// alive. A worker that has to be given up (it stopped reporting after a
// cancel) is detached and left to finish on its own; the engine no longer
// listens to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Setuphost/Machine.h"
#include "Setuphost/VariableManager.h"

namespace setuphost {

// The progress callback handed to a plug-in: position and text; answers 0
// when the engine wants the plug-in to stop.
using PluginProgressFn = int32_t (*)(int32_t position, const char *text);
// The entry point every plug-in library exports.
using RunTimeExecuteFn = int32_t (*)(intptr_t window, const char *variables, const char *parameters,
                                     PluginProgressFn progress, int32_t *reserved, char *output);

class TScriptThread {
public:
  struct Shared; // state shared with the worker thread

  // guard, when set, is called on the worker thread before the library is
  // loaded; what it returns is released there once the library is freed.
  TScriptThread(std::string libraryPath, std::string variables, std::string parameters, intptr_t window,
                TVariableContext &vars, TThreadGuardFactory guard = {});
  ~TScriptThread();
  TScriptThread(const TScriptThread &) = delete;
  TScriptThread &operator=(const TScriptThread &) = delete;

  void Start();
  // Waits up to ms for the finished flag; true when finished.
  bool WaitFinished(unsigned ms);
  bool Finished() const;
  // Asks the plug-in to stop: its progress callback answers 0 from now on.
  void Terminate();
  // Gives the worker up: it is detached, its later callbacks are ignored and
  // its result is discarded. The call counts as failed.
  void Abandon();

  // After Finished(): the new variable set (the exported one when the call
  // failed) and whether the call failed.
  std::string Result() const;
  bool Failed() const;
  // Why the call failed, for the log; empty on success.
  std::string FailureText() const;

private:
  std::shared_ptr<Shared> S_;
  std::thread Thread_;
};

} // namespace setuphost
