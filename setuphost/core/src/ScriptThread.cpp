/*
 * Runs one plug-in call on a worker thread. The library is loaded, its RunTimeExecute is asked
 * first for the result length and then for the result, and the outcome is stored in a shared
 * TCall. Both this object and the worker's lambda hold TCall, so it lives until whichever finishes
 * last, including a worker that was given up on. Progress from the plug-in reaches the variable
 * context through a thread-local record of the current call. The accessors report failure and
 * return the input variables until the worker has finished and was not abandoned.
 */
#include "Setuphost/ScriptThread.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vector>

namespace setuphost {

struct TScriptThread::TCall {
  std::string Library, Variables, Parameters;
  intptr_t Window = 0;
  TVariableContext *Vars = nullptr;
  // Written by the worker thread before it finishes; read after.
  std::string Result;
  // Starts as failed, so a call that never completes reads as failed.
  bool Failed = true;
  std::string FailureText;
};

namespace {

// The call in progress on this thread, for the progress callback (which
// carries no context of its own).
struct TCurrentCall {
  TScriptThread::TCall *Call = nullptr;
  const TWorker::TControl *Control = nullptr;
};
// thread_local, so each worker thread sees only its own call.
thread_local TCurrentCall tCurrent;

// Copies the record first, then routes the progress through the worker's Report. Returns 1 when
// Report succeeds, and 0 when it does not or when no call is current.
int32_t ProgressCallback(int32_t position, const char *text) {
  const TCurrentCall current = tCurrent;
  if (!current.Call || !current.Control)
    return 0;
  const bool reported = current.Control->Report(
      [&] { current.Call->Vars->ReportProgress(text ? text : "", 1, 100, position); });
  return reported ? 1 : 0;
}

void CallPlugin(const std::shared_ptr<TScriptThread::TCall> &call, const TWorker::TControl &control) {
  tCurrent = TCurrentCall{call.get(), &control};
  std::string result;
  bool failed = true;
  std::string why;
  // Only a regular file is handed to the loader: it would wait for ever on a
  // pipe put in the library's place.
  struct stat st;
  void *handle = nullptr;
  // If stat itself fails, for example on a missing file, dlopen is still tried and reports its own
  // error.
  if (::stat(call->Library.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = "cannot load the plug-in library: " + call->Library + " is not a file";
  } else if (!(handle = dlopen(call->Library.c_str(), RTLD_NOW | RTLD_LOCAL))) {
    const char *e = dlerror();
    why = std::string("cannot load the plug-in library: ") + (e ? e : "unknown error");
  } else {
    auto fn = reinterpret_cast<RunTimeExecuteFn>(dlsym(handle, "RunTimeExecute"));
    if (!fn) {
      why = "the plug-in library has no RunTimeExecute";
    } else {
      try {
        int32_t reserved = 0;
        int32_t length = fn(call->Window, call->Variables.c_str(), call->Parameters.c_str(),
                            &ProgressCallback, &reserved, nullptr);
        // -1 is the plug-in's failure answer. A length above 2^30 is refused before any buffer is
        // allocated for it.
        if (length < -1 || length > (1 << 30)) {
          why = "the plug-in answered an impossible length " + std::to_string(length);
        } else if (length != -1) {
          // One extra byte holds the terminator.
          std::vector<char> buffer(size_t(length) + 1, '\0');
          int32_t second = fn(call->Window, call->Variables.c_str(), call->Parameters.c_str(),
                              &ProgressCallback, &reserved, buffer.data());
          if (second == -1) {
            why = "the plug-in failed";
          } else {
            buffer.back() = '\0'; // never read past the buffer, whatever the plug-in wrote
            result.assign(buffer.data());
            failed = false;
          }
        } else {
          why = "the plug-in failed";
        }
      } catch (...) {
        why = "the plug-in raised an exception";
      }
    }
    // A library given up on may still be running code; it stays loaded.
    if (!control.GivenUp())
      dlclose(handle);
  }
  tCurrent = TCurrentCall{};
  call->Failed = failed;
  call->FailureText = why;
  // On failure the result is the unchanged input variables.
  call->Result = failed ? call->Variables : std::move(result);
}

} // namespace

TScriptThread::TScriptThread(std::string libraryPath, std::string variables, std::string parameters,
                             intptr_t window, TVariableContext &vars, TThreadGuardFactory guard)
    : Call_(std::make_shared<TCall>()) {
  Call_->Library = std::move(libraryPath);
  Call_->Variables = std::move(variables);
  Call_->Parameters = std::move(parameters);
  Call_->Window = window;
  Call_->Vars = &vars;
  // The lambda holds its own copy of the shared pointer, so TCall stays valid for the worker even
  // after this object is destroyed.
  auto call = Call_;
  Worker_ = std::make_unique<TWorker>([call](const TWorker::TControl &control) { CallPlugin(call, control); },
                                      std::move(guard));
}

TScriptThread::~TScriptThread() = default;

std::string TScriptThread::Result() const {
  if (Worker_->Abandoned() || !Worker_->Finished())
    return Call_->Variables;
  return Call_->Result;
}

bool TScriptThread::Failed() const {
  return Worker_->Abandoned() || !Worker_->Finished() || Call_->Failed;
}

std::string TScriptThread::FailureText() const {
  if (Worker_->Abandoned())
    return "the plug-in stopped responding and was given up";
  return Call_->FailureText;
}

} // namespace setuphost
