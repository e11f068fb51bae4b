// A small engine for the dialog tests: variables, translations, a component
// table and drive C: mapped to a temporary folder.
#pragma once

#include "SetuphostUi/DialogHost.h"
#include "SetuphostUi/Dialogs.h"
#include "Vcl/Forms.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace dialogtest {

// Returns an upper-cased copy. The fake host uses it as the key for every case-insensitive lookup
// of variables, components and translations.
inline std::string Up(std::string s) {
  for (char &ch : s)
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// In-memory dialog host. Variables, translations and the component table are public fields that
// tests set and inspect directly, and the overrides read and write those same fields.
class TFakeHost : public setuphost::ui::IDialogHost {
public:
  explicit TFakeHost(std::filesystem::path drive) : Drive(std::move(drive)) {}

  std::filesystem::path Drive;                                     // what C:\ names
  // A later Set with different case replaces the entry and its stored spelling.
  std::map<std::string, std::pair<std::string, std::string>> Vars; // upper name -> (name, value)
  std::vector<std::string> Writes;                                 // "NAME=value (context)"
  // Keyed by the upper-cased (dialog, control) pair. DialogTranslation upper-cases only its
  // arguments, so tests must store keys already upper-cased, as in {"WELCOME.DFM", "LBLTITLE"}.
  std::map<std::pair<std::string, std::string>, std::string> Translations;
  std::vector<setuphost::ui::TDialogComponent> Table;
  std::vector<std::string> LogLines;
  bool SilentMode = false;
  bool Long = false;
  // Free space reported for every path: 10 << 20 = 10,485,760 bytes.
  int64_t Free = 10 << 20;

  void Set(const std::string &name, const std::string &value) { Vars[Up(name)] = {name, value}; }
  std::string Value(const std::string &name) const {
    auto it = Vars.find(Up(name));
    // The "<missing>" marker lets tests tell an absent variable from one holding an empty string.
    return it == Vars.end() ? std::string("<missing>") : it->second.second;
  }
  bool Has(const std::string &name) const { return Vars.count(Up(name)) > 0; }
  setuphost::ui::TDialogComponent *Component(const std::string &name) {
    for (auto &c : Table)
      if (Up(c.Name) == Up(name))
        return &c;
    // Gives nullptr when no component name matches, case ignored.
    return nullptr;
  }
  void AddComponent(const std::string &name, bool selected, int64_t size = 0, bool locked = false,
                    const std::string &description = {}) {
    setuphost::ui::TDialogComponent c;
    c.Name = name;
    c.Selected = selected;
    c.Shown = true;
    c.Locked = locked;
    c.Size = size;
    c.Description = description;
    Table.push_back(c);
  }

  std::optional<std::string> Variable(const std::string &name) override {
    auto it = Vars.find(Up(name));
    if (it == Vars.end())
      return std::nullopt;
    return it->second.second;
  }
  void WriteVariable(const std::string &name, const std::string &value, const std::string &context) override {
    Set(name, value);
    Writes.push_back(name + "=" + value + " (" + context + ")");
  }
  // Replaces each $NAME$ with its variable's value. For an unknown NAME, the text up to the
  // closing $ is copied and scanning restarts at that $, so it can open the next pair. With only X
  // = "1", "$NO$X$" becomes "$NO" and then "1", giving "$NO1".
  std::string Expand(const std::string &text) override {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      size_t a = text.find('$', i);
      // A lone or unmatched $ is kept literally, together with the rest of the text.
      if (a == std::string::npos) {
        out += text.substr(i);
        break;
      }
      size_t b = text.find('$', a + 1);
      if (b == std::string::npos) {
        out += text.substr(i);
        break;
      }
      auto v = Variable(text.substr(a + 1, b - a - 1));
      if (v) {
        out += text.substr(i, a - i) + *v;
        i = b + 1;
      } else {
        out += text.substr(i, b - i);
        i = b;
      }
    }
    return out;
  }
  // Paths expand exactly like plain text.
  std::string ExpandPath(const std::string &text) override { return Expand(text); }
  std::optional<std::string> DialogTranslation(const std::string &dialog,
                                               const std::string &control) override {
    auto it = Translations.find({Up(dialog), Up(control)});
    if (it == Translations.end())
      return std::nullopt;
    return it->second;
  }
  // The message id is ignored and the caller's fallback text is returned.
  std::string Message(int, const std::string &fallback) override { return fallback; }
  std::string Caption() override { return "Velmora Setup"; }
  // Only paths on C: map into Drive: "C:\Support\a.dfm" becomes Drive/Support/a.dfm. Any other
  // drive or a short string gives an empty result.
  std::string HostPath(const std::string &windowsPath) override {
    if (windowsPath.size() < 3 || Up(windowsPath.substr(0, 3)) != "C:\\")
      return {};
    std::string rest = windowsPath.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return (Drive / rest).string();
  }
  // Inverse of HostPath: strips the Drive prefix and any leading slashes, then turns / into \. A
  // path outside Drive gives an empty string.
  std::string WindowsPath(const std::string &hostPath) override {
    std::string root = Drive.string();
    if (hostPath.compare(0, root.size(), root) != 0)
      return {};
    std::string rest = hostPath.substr(root.size());
    while (!rest.empty() && rest.front() == '/')
      rest.erase(0, 1);
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return "C:\\" + rest;
  }
  bool Silent() override { return SilentMode; }
  bool LongOperation() override { return Long; }
  std::vector<setuphost::ui::TDialogComponent> Components() override { return Table; }
  // Unknown and locked components are refused, and their Selected flag keeps its value.
  bool SelectComponent(const std::string &name, bool selected) override {
    auto *c = Component(name);
    if (!c || c->Locked)
      return false;
    c->Selected = selected;
    return true;
  }
  // Sums Size over selected, undeleted components, hidden ones included. In the component fixture,
  // Program's 1000 plus Hidden's 5 gives 1005.
  int64_t SelectedTotal() override {
    int64_t total = 0;
    for (auto &c : Table)
      if (c.Selected && !c.Deleted)
        total += c.Size;
    return total;
  }
  std::optional<int64_t> FreeSpace(const std::string &) override { return Free; }
  std::string FormatSize(int64_t bytes) override { return std::to_string(bytes) + " bytes"; }
  void Log(const std::string &line) override { LogLines.push_back(line); }
};

// Drive C: in a fresh folder with a support folder C:\Support\.
class DialogTest : public ::testing::Test {
protected:
  // Root is unique per process and test name. It is wiped first so leftovers from an earlier run
  // cannot leak files into this test. Host is built before the runtime because the runtime is
  // constructed from it.
  void SetUp() override {
    Root = std::filesystem::temp_directory_path() /
           ("h22dlg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root / "Support");
    Host = std::make_unique<TFakeHost>(Root);
    Runtime = std::make_unique<setuphost::ui::TDialogRuntime>(*Host);
    Runtime->Initialise("C:\\Support\\");
  }
  // The runtime goes before the folder is removed. The error_code overload keeps a failed removal
  // from throwing out of TearDown.
  void TearDown() override {
    Runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }

  void WriteSupport(const std::string &name, const std::string &data) {
    // Binary mode writes the data byte for byte, with no newline translation.
    std::ofstream(Root / "Support" / name, std::ios::binary) << data;
  }
  // Writes Support\<name>.dfm (and its rules) and loads it under the id.
  setuphost::ui::TPoolTemplate &Load(const std::string &id, const std::string &name, const std::string &dfm,
                                     const std::string &rules = "") {
    // Every load also writes a rules file, empty when none is given, because a definition without
    // its .vlmf file fails to load.
    WriteSupport(name + ".dfm", dfm);
    WriteSupport(name + ".dfm.vlmf", rules);
    Runtime->LoadDialog(id, "C:\\Support\\" + name + ".dfm");
    // Find is dereferenced unchecked. A failed LoadDialog throws before this point, as the loading
    // tests expect.
    return *Runtime->Find(id);
  }
  vcl::Control &C(setuphost::ui::TPoolTemplate &form, const char *name) {
    vcl::Control *c = form.Find(name);
    // Throwing makes a missing control fail the test with its name.
    if (!c)
      throw std::runtime_error(std::string("no control ") + name);
    return *c;
  }
  static void Settle() {
    // Several passes let events posted while handling earlier ones, such as window state changes,
    // run as well.
    for (int i = 0; i < 5; ++i)
      QApplication::processEvents();
  }

  std::filesystem::path Root;
  std::unique_ptr<TFakeHost> Host;
  std::unique_ptr<setuphost::ui::TDialogRuntime> Runtime;
};

// A form definition with the given children.
inline std::string Dfm(const std::string &children, const std::string &caption = "Setup") {
  // Every form built here is 400 by 300, so any two of them have the same size.
  return "object PoolTemplate: TPoolTemplate\n  Left = 0\n  Top = 0\n  Width = 400\n  Height = 300\n"
         "  Caption = '" +
         caption + "'\n" + children + "end\n";
}

} // namespace dialogtest
