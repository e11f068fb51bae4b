#include "Setuphost/Plugin.h"

#include "Setuphost/Names.h"
#include "Setuphost/ScriptThread.h"

namespace setuphost {

void ExecutePlugin(TRunContext &run, size_t i) {
  const TScriptLists &script = run.Script;
  IFiles &files = run.Machine.Files;
  const std::string media = i < script.MediaFolders.size() ? script.MediaFolders[i] : std::string();
  const std::string libraryName = run.Parameter(i, 2);
  std::string folder = script.MediaMode == 2 ? run.Store.Get(var::EngineCache) : run.Store.Get(var::DataDir);
  std::string library = folder + media + libraryName;
  if (!files.FileExists(library)) {
    const std::string productFile = run.Store.Get(var::ProductCode);
    while (!run.Engine.Silent) {
      auto chosen = run.Ui.BrowseForFolder("Please locate your original setup sources to continue operation");
      if (!chosen)
        break;
      std::string dir = WithSlash(*chosen);
      if (files.FileExists(dir + productFile)) {
        folder = dir;
      } else if (files.FileExists(dir + "data\\" + productFile)) {
        folder = dir + "data\\";
      } else {
        continue;
      }
      run.Vars.SetVariable(var::DataDir, folder, "Source Location");
      library = folder + media + libraryName;
      break;
    }
    if (!files.FileExists(library)) {
      if (IsTrue(run.Store.Get(var::AbortOnError)))
        throw ScriptError("Original setup sources required to complete operation, sources not found");
      run.Ui.MessageBox(
          run.Caption(),
          "Unable to load plug-in library. Please rebuild your project and make sure all required "
          "plug-ins are installed.\r\rAction skipped",
          ui::Icon::Error, 0);
      run.State.Ended = true;
      return;
    }
  }

  // The plug-in sees the registry view and the file system of the 64-bit
  // mode. The installer plug-in takes care of that itself from Windows 7 on;
  // on older systems its worker switches redirection off around the call.
  IRedirection &redirection = run.Machine.Redirection;
  const bool msiExec = SameText(FileNameOf(libraryName), "mMSIExec.dll");
  const bool windows7 = run.Machine.Facts.Version().AtLeast(6, 1);
  const bool guarded = !(msiExec && windows7);
  // Left on every way out: finished, failed, given up, cancelled, raised.
  const TRedirectionScope switches(redirection, guarded, guarded);
  TThreadGuardFactory workerGuard;
  if (guarded)
    workerGuard = redirection.WorkerGuard(msiExec);
  auto host = files.ToHost(library);
  TScriptThread call(host.ValueOr(std::string()), run.Vars.ExportCommaText(), run.Parameter(i, 1),
                     run.State.DialogWindow, run.Vars, std::move(workerGuard));
  const TWorkerOutcome outcome = WaitForWorker(run, call.Worker(), TWorkerWait{});
  if (outcome.Terminated)
    return;
  if (outcome.Cancelled) {
    if (!IsTrue(run.Store.Get(var::AbortedOnError)))
      run.Ui.MessageBox(run.Caption(), run.Messages[Msg::SetupCancelled], ui::Icon::Error, 0);
    if (IsTrue(run.Store.Get(var::AbortOnError))) {
      run.State.Ended = true;
      return;
    }
  }
  const std::string result = call.Result();
  if (result.empty()) {
    if (IsTrue(run.Store.Get(var::AbortOnError)))
      throw ScriptError(run.Messages[Msg::GeneralFailure]);
  } else {
    run.Vars.ImportCommaText(result);
  }
  // The variable set handed back was exported before the cancel; the cancel
  // must survive its import.
  if (outcome.Cancelled) {
    run.Store.Put(var::IsCancelled, "TRUE");
    run.Vars.SetVariable(var::AbortedOnError, "TRUE", "Cancel at Plug-In Time");
  }
}

} // namespace setuphost
