// What the wizard dialog runtime needs of the engine: the script variables,
// translations, the engine's messages, the component table, the machine's
// paths and a log. The engine implements it over its run; tests use a small
// fake. Every call comes from the thread that shows the dialogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace setuphost::ui {

// One component as the dialogs show it.
struct TDialogComponent {
  std::string Name; // levels divided by "\"
  std::string Description;
  bool Selected = false;
  bool Deleted = false;
  bool Shown = false;  // neither it nor an ancestor is hidden (and it is no placeholder)
  bool Locked = false; // its choice may not change (itself or through an ancestor)
  int64_t Size = 0;
};

class IDialogHost {
public:
  virtual ~IDialogHost() = default;

  // The variable's value; nothing when it does not exist.
  virtual std::optional<std::string> Variable(const std::string &name) = 0;
  // Defines the variable when it is missing, else sets it; context names the writer.
  virtual void WriteVariable(const std::string &name, const std::string &value,
                             const std::string &context) = 0;
  virtual std::string Expand(const std::string &text) = 0;
  virtual std::string ExpandPath(const std::string &text) = 0;
  // The translated text of a control of a dialog (definition file name), when
  // a language is selected and the tables hold one.
  virtual std::optional<std::string> DialogTranslation(const std::string &dialog,
                                                       const std::string &control) = 0;
  // An engine message by its number, or the fallback when the table has none.
  virtual std::string Message(int id, const std::string &fallback) = 0;
  // The standard caption of engine message boxes.
  virtual std::string Caption() = 0;

  // The host folder or file behind a Windows path; empty when it names
  // nothing on this machine.
  virtual std::string HostPath(const std::string &windowsPath) = 0;
  // The Windows path of a host path; empty when it lies outside the machine.
  virtual std::string WindowsPath(const std::string &hostPath) = 0;

  virtual bool Silent() = 0;
  // Set while a worker command runs: the progress timer refreshes the display.
  virtual bool LongOperation() = 0;

  // The component table, in table order.
  virtual std::vector<TDialogComponent> Components() = 0;
  // Selects or deselects a component; false when it is unknown or locked.
  virtual bool SelectComponent(const std::string &name, bool selected) = 0;
  // The total size of the selected components.
  virtual int64_t SelectedTotal() = 0;
  // The free bytes of the drive of a Windows path; nothing when unknown.
  virtual std::optional<int64_t> FreeSpace(const std::string &windowsPath) = 0;
  // A size as the dialogs show it ("2,048 KB").
  virtual std::string FormatSize(int64_t bytes) = 0;

  virtual void Log(const std::string &line) = 0;
};

} // namespace setuphost::ui
