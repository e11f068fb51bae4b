#include "Setuphost/ScriptThread.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vector>

namespace setuphost {

struct TScriptThread::Shared {
  std::string Library, Variables, Parameters;
  intptr_t Window = 0;
  TVariableContext *Vars = nullptr;
  TThreadGuardFactory Guard;

  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool Abandoned = false;
  std::atomic<bool> TerminateRequested{false};
  std::string Result;
  bool Failed = false;
  std::string FailureText;
};

namespace {

thread_local TScriptThread::Shared *CurrentWorker = nullptr;

int32_t ProgressCallback(int32_t position, const char *text) {
  TScriptThread::Shared *s = CurrentWorker;
  if (!s)
    return 0;
  std::lock_guard<std::mutex> g(s->Lock);
  if (s->Abandoned || s->TerminateRequested)
    return 0;
  s->Vars->ReportProgress(text ? text : "", 1, 100, position);
  return 1;
}

void Work(const std::shared_ptr<TScriptThread::Shared> &s) {
  CurrentWorker = s.get();
  std::string result;
  bool failed = true;
  std::string why;
  // Redirection is a setting of this thread: the worker keeps its own.
  TThreadGuard guard = s->Guard ? s->Guard() : nullptr;
  // Only a regular file is handed to the loader: it would wait for ever on a
  // pipe put in the library's place.
  struct stat st;
  void *handle = nullptr;
  if (::stat(s->Library.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = "cannot load the plug-in library: " + s->Library + " is not a file";
  } else if (!(handle = dlopen(s->Library.c_str(), RTLD_NOW | RTLD_LOCAL))) {
    const char *e = dlerror();
    why = std::string("cannot load the plug-in library: ") + (e ? e : "unknown error");
  } else {
    auto fn = reinterpret_cast<RunTimeExecuteFn>(dlsym(handle, "RunTimeExecute"));
    if (!fn) {
      why = "the plug-in library has no RunTimeExecute";
    } else {
      try {
        int32_t reserved = 0;
        int32_t length =
            fn(s->Window, s->Variables.c_str(), s->Parameters.c_str(), &ProgressCallback, &reserved, nullptr);
        if (length < -1 || length > (1 << 30)) {
          why = "the plug-in answered an impossible length " + std::to_string(length);
        } else if (length != -1) {
          std::vector<char> buffer(size_t(length) + 1, '\0');
          int32_t second = fn(s->Window, s->Variables.c_str(), s->Parameters.c_str(), &ProgressCallback,
                              &reserved, buffer.data());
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
    bool keep;
    {
      std::lock_guard<std::mutex> g(s->Lock);
      keep = s->Abandoned;
    }
    if (!keep)
      dlclose(handle);
  }
  CurrentWorker = nullptr;
  guard.reset();
  std::lock_guard<std::mutex> g(s->Lock);
  if (s->Abandoned)
    return;
  s->Failed = failed;
  s->FailureText = why;
  s->Result = failed ? s->Variables : std::move(result);
  s->Finished = true;
  s->Done.notify_all();
}

} // namespace

TScriptThread::TScriptThread(std::string libraryPath, std::string variables, std::string parameters,
                             intptr_t window, TVariableContext &vars, TThreadGuardFactory guard)
    : S_(std::make_shared<Shared>()) {
  S_->Guard = std::move(guard);
  S_->Library = std::move(libraryPath);
  S_->Variables = std::move(variables);
  S_->Parameters = std::move(parameters);
  S_->Window = window;
  S_->Vars = &vars;
}

TScriptThread::~TScriptThread() {
  if (Thread_.joinable()) {
    bool finished;
    {
      std::lock_guard<std::mutex> g(S_->Lock);
      finished = S_->Finished;
    }
    if (finished)
      Thread_.join();
    else
      Abandon();
  }
}

void TScriptThread::Start() {
  auto s = S_;
  Thread_ = std::thread([s] { Work(s); });
}

bool TScriptThread::WaitFinished(unsigned ms) {
  std::unique_lock<std::mutex> g(S_->Lock);
  S_->Done.wait_for(g, std::chrono::milliseconds(ms), [&] { return S_->Finished; });
  return S_->Finished;
}

bool TScriptThread::Finished() const {
  std::lock_guard<std::mutex> g(S_->Lock);
  return S_->Finished;
}

void TScriptThread::Terminate() {
  S_->TerminateRequested = true;
}

void TScriptThread::Abandon() {
  bool finished;
  {
    std::lock_guard<std::mutex> g(S_->Lock);
    finished = S_->Finished;
    if (!finished) {
      S_->Abandoned = true;
      S_->Finished = true;
      S_->Failed = true;
      S_->FailureText = "the plug-in stopped responding and was given up";
      S_->Result = S_->Variables;
    }
  }
  if (!Thread_.joinable())
    return;
  if (finished)
    Thread_.join();
  else
    Thread_.detach();
}

std::string TScriptThread::Result() const {
  std::lock_guard<std::mutex> g(S_->Lock);
  return S_->Result;
}

bool TScriptThread::Failed() const {
  std::lock_guard<std::mutex> g(S_->Lock);
  return S_->Failed;
}

std::string TScriptThread::FailureText() const {
  std::lock_guard<std::mutex> g(S_->Lock);
  return S_->FailureText;
}

} // namespace setuphost
