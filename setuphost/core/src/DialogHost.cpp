/*
 * Exposes a run's variables, translations, drive mapping, component table, disk space and log to
 * dialog code through ui::IDialogHost. Every method works through the TRunContext pointer.
 * EngineDialogHost hands out one shared instance and rebinds it to the context passed on each
 * call.
 */
#include "Setuphost/DialogHost.h"

#include "Setuphost/Components.h"
#include "Setuphost/Run.h"

#include <memory>

namespace setuphost {
namespace {

class TDialogHost : public ui::IDialogHost {
public:
  explicit TDialogHost(TRunContext &run) : Run(&run) {}
  // Rebound by every EngineDialogHost call, so everyone holding the host sees the most recent run.
  TRunContext *Run;

  std::optional<std::string> Variable(const std::string &name) override {
    std::string value;
    // An unreadable variable is reported as absent rather than as an empty value.
    if (!Run->Store.Read(name, value))
      return std::nullopt;
    return value;
  }
  void WriteVariable(const std::string &name, const std::string &value, const std::string &context) override {
    // An existing variable is set and a new one is defined; both are tagged with the caller's
    // context.
    if (Run->Store.Exists(name))
      Run->Vars.SetVariable(name, value, context);
    else
      Run->Vars.DefineVariable(name, value, context);
  }
  std::string Expand(const std::string &text) override { return Run->Vars.Expand(text); }
  std::string ExpandPath(const std::string &text) override { return Run->Vars.ExpandPath(text); }
  std::optional<std::string> DialogTranslation(const std::string &dialog,
                                               const std::string &control) override {
    return Run->Vars.DialogTranslation(dialog, control);
  }
  // The message number is ignored; the caller's fallback text is always returned.
  std::string Message(int, const std::string &fallback) override { return fallback; }
  std::string Caption() override { return Run->Caption(); }

  std::string HostPath(const std::string &windowsPath) override {
    // Gives an empty string when the path cannot be mapped to the host.
    return Run->Machine.Files.ToHost(windowsPath).ValueOr(std::string());
  }
  // The drive whose host folder holds the path, by the drives' own mapping.
  std::string WindowsPath(const std::string &hostPath) override {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string drive = std::string(1, letter) + ":\\";
      std::string root = Run->Machine.Files.ToHost(drive).ValueOr(std::string());
      // Trailing slashes are trimmed so the prefix test works whether or not the mapping ends with
      // '/'.
      while (root.size() > 1 && root.back() == '/')
        root.pop_back();
      if (root.empty() || hostPath.compare(0, root.size(), root) != 0 ||
          (hostPath.size() > root.size() && hostPath[root.size()] != '/'))
        continue;
      std::string rest = hostPath.substr(root.size());
      while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
      for (char &ch : rest)
        if (ch == '/')
          ch = '\\';
      return drive + rest;
    }
    return {};
  }

  bool Silent() override { return Run->Engine.Silent; }
  bool LongOperation() override { return Run->Engine.LongOperation; }

  std::vector<ui::TDialogComponent> Components() override {
    const TComponentTable &table = Run->State.Components;
    std::vector<ui::TDialogComponent> list;
    // Each component's state is copied, so later table changes do not show in the returned list.
    for (const TComponent &c : table.Components()) {
      ui::TDialogComponent d;
      d.Name = c.Name;
      d.Description = c.Description;
      d.Selected = table.IsSelected(c.Name);
      d.Deleted = table.IsDeleted(c.Name);
      d.Shown = table.IsShown(c.Name);
      d.Locked = table.IsLockedWithAncestors(c.Name);
      d.Size = table.Size(c.Name);
      list.push_back(std::move(d));
    }
    return list;
  }
  bool SelectComponent(const std::string &name, bool selected) override {
    TComponentTable &table = Run->State.Components;
    // Unknown components, and those locked directly or through an ancestor, are refused with false
    // and left unchanged.
    if (!table.Exists(name) || table.IsLockedWithAncestors(name))
      return false;
    table.SetState(name, selected);
    return true;
  }
  int64_t SelectedTotal() override { return Run->State.Components.SelectedTotal(); }
  std::optional<int64_t> FreeSpace(const std::string &windowsPath) override {
    // Only paths that begin with a drive letter and colon are looked up, on that drive's root.
    if (windowsPath.size() < 2 || windowsPath[1] != ':')
      return std::nullopt;
    auto space = Run->Machine.Files.DiskSpace(windowsPath.substr(0, 2) + "\\");
    if (!space)
      return std::nullopt;
    return int64_t(space->FreeToUser);
  }
  std::string FormatSize(int64_t bytes) override { return TComponentTable::FormatSize(bytes, Run->Messages); }
  // Indented by four spaces to nest inside the run's log sections.
  void Log(const std::string &line) override { Run->Log.Line("    " + line); }
};

} // namespace

ui::IDialogHost &EngineDialogHost(TRunContext &run) {
  // One host lives for the whole process.
  static std::unique_ptr<TDialogHost> host;
  if (!host)
    host = std::make_unique<TDialogHost>(run);
  host->Run = &run;
  return *host;
}

} // namespace setuphost
