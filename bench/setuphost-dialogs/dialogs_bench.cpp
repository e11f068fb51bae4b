// Loading and preparing wizard dialogs on Qt's offscreen platform: 50 dialog
// forms loaded and prepared, and one dialog of 100 bound controls prepared
// again, as every display does. Prints the median of several rounds.
#include "SetuphostUi/Dialogs.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Variables in a map, drive C: in a folder; no components.
class TBenchHost : public setuphost::ui::IDialogHost {
public:
  explicit TBenchHost(std::filesystem::path drive) : Drive(std::move(drive)) {}
  std::filesystem::path Drive;
  std::map<std::string, std::string> Vars;

  // Returns nullopt for a name not in Vars, so Expand can tell an unknown name from an empty
  // value.
  std::optional<std::string> Variable(const std::string &name) override {
    auto it = Vars.find(name);
    if (it == Vars.end())
      return std::nullopt;
    return it->second;
  }
  // The third argument is ignored, and writing the same name again overwrites the earlier value.
  void WriteVariable(const std::string &name, const std::string &value, const std::string &) override {
    Vars[name] = value;
  }
  // Replaces each $NAME$ pair by the variable's value, scanning left to right. Example: "Page
  // $TITLE$" with TITLE=Velmora finds dollars at 5 and 11, looks up "TITLE" and yields "Page
  // Velmora". An unknown name keeps its $NAME$ text. A lone $ with no partner is copied unchanged,
  // as is text with no $ at all.
  std::string Expand(const std::string &text) override {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      // b is npos whenever a is, so the one test below covers both no dollar and no closing
      // dollar.
      size_t a = text.find('$', i), b = a == std::string::npos ? a : text.find('$', a + 1);
      if (b == std::string::npos) {
        out += text.substr(i);
        break;
      }
      auto v = Variable(text.substr(a + 1, b - a - 1));
      out += text.substr(i, a - i) + (v ? *v : text.substr(a, b - a + 1));
      // Scanning resumes after the closing $, so a substituted value that contains $ is not
      // expanded again.
      i = b + 1;
    }
    return out;
  }
  std::string ExpandPath(const std::string &text) override { return Expand(text); }
  std::optional<std::string> DialogTranslation(const std::string &, const std::string &) override {
    return std::nullopt;
  }
  std::string Message(int, const std::string &fallback) override { return fallback; }
  std::string Caption() override { return "Bench"; }
  std::string HostPath(const std::string &p) override {
    if (p.size() < 3 || p.compare(0, 3, "C:\\") != 0)
      return {};
    std::string rest = p.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return (Drive / rest).string();
  }
  std::string WindowsPath(const std::string &) override { return {}; }
  bool Silent() override { return false; }
  bool LongOperation() override { return false; }
  std::vector<setuphost::ui::TDialogComponent> Components() override { return {}; }
  bool SelectComponent(const std::string &, bool) override { return false; }
  int64_t SelectedTotal() override { return 0; }
  std::optional<int64_t> FreeSpace(const std::string &) override { return std::nullopt; }
  std::string FormatSize(int64_t bytes) override { return std::to_string(bytes); }
  void Log(const std::string &) override {}
};

// A page: a caption, and per row a label, an edit, a check box; buttons.
std::string Page(int rows, bool bound) {
  // Builds the form text in .dfm object syntax, and its captions carry $TITLE$ and $Vn$ references
  // that TBenchHost can expand.
  std::string s = "object Page: TPoolTemplate\n  Width = 500\n  Height = 400\n  Caption = 'Page $TITLE$'\n";
  for (int i = 0; i < rows; ++i) {
    // Rows sit 3 units apart from Top 10, so row 0 is at 10 and row 4 at 22.
    std::string n = std::to_string(i), top = std::to_string(10 + i * 3);
    s += "  object lbl" + n + ": TLabel\n    Top = " + top + "\n    Caption = 'Value $V" + n + "$'\n  end\n";
    // With bound set, the edit's Hint names variable V<n> and the check box's Hint names C<n>,
    // matching the Vars that main fills.
    s += "  object edt" + n + ": TEdit\n    Left = 100\n    Top = " + top + "\n" +
         (bound ? "    Hint = 'V" + n + "'\n" : "") + "  end\n";
    s += "  object chk" + n + ": TCheckBox\n    Left = 300\n    Top = " + top + "\n" +
         (bound ? "    Hint = 'C" + n + "'\n" : "") + "    Caption = 'Option " + n + "'\n  end\n";
  }
  // Tags 1, 2 and 3 tell the Next, Back and Cancel buttons apart.
  s += "  object btnNext: TButton\n    Tag = 1\n    Caption = '&Next'\n  end\n";
  s += "  object btnBack: TButton\n    Tag = 2\n    Caption = '&Back'\n  end\n";
  s += "  object btnCancel: TButton\n    Tag = 3\n    Caption = 'Cancel'\n  end\nend\n";
  return s;
}

// Sorts its own copy and returns the middle element: index 3 of 7 rounds, index 50 of 101.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

int main(int argc, char **argv) {
  // This must be set before QApplication is constructed, since Qt chooses its platform plugin
  // then, and offscreen needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The process id makes the folder unique to this run.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench-dialogs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "Support");
  TBenchHost host(dir);
  host.Vars["TITLE"] = "Velmora";
  // The 40 pairs cover every row of both pages (5 and 33 rows); odd n get TRUE and even n get
  // FALSE.
  for (int i = 0; i < 40; ++i) {
    host.Vars["V" + std::to_string(i)] = "value " + std::to_string(i);
    host.Vars["C" + std::to_string(i)] = i % 2 ? "TRUE" : "FALSE";
  }
  for (int d = 0; d < 50; ++d) {
    std::ofstream(dir / "Support" / ("Page" + std::to_string(d) + ".dfm")) << Page(5, true);
    // Each form gets a companion .vlmf file holding one script line.
    std::ofstream(dir / "Support" / ("Page" + std::to_string(d) + ".dfm.vlmf"))
        << "IF  chk0.Checked = True)  THEN  btnNext.Enabled := True;\r\n";
  }
  // 33 rows of a label, an edit and a check box: 99 bound or captioned controls, and the buttons.
  std::ofstream(dir / "Support" / "Big.dfm") << Page(33, true);
  std::ofstream(dir / "Support" / "Big.dfm.vlmf")
      << "IF  chk0.Checked = True)  THEN  btnNext.Enabled := True;\r\n";

  std::printf("load and prepare 50 dialogs (16 controls each), median of 7 rounds ...\n");
  std::vector<double> fifty;
  for (int round = 0; round < 7; ++round) {
    // A fresh runtime is made each round, so no dialog loaded in an earlier round is reused, and
    // Initialise stays outside the timed span.
    setuphost::ui::TDialogRuntime runtime(host);
    runtime.Initialise("C:\\Support\\");
    auto t0 = Clock::now();
    for (int d = 0; d < 50; ++d) {
      // Dialog names run from "0" to "49", each paired with its own form file, and load and
      // prepare are timed together.
      runtime.LoadDialog(std::to_string(d), "C:\\Support\\Page" + std::to_string(d) + ".dfm");
      runtime.PrepareDialog(std::to_string(d));
    }
    fifty.push_back(Ms(t0, Clock::now()));
    std::fprintf(stderr, "  round %d: %.1f ms\n", round + 1, fifty.back());
  }
  std::printf("load and prepare 50 dialogs          %8.2f ms total   (goal < 100 ms)\n", Median(fifty));

  setuphost::ui::TDialogRuntime runtime(host);
  runtime.Initialise("C:\\Support\\");
  runtime.LoadDialog("1", "C:\\Support\\Big.dfm");
  runtime.PrepareDialog("1"); // the first preparation stores the remembered texts
  std::vector<double> one;
  // 101 rounds give an odd count, so Median returns one middle sample.
  for (int round = 0; round < 101; ++round) {
    auto t0 = Clock::now();
    runtime.PrepareDialog("1");
    one.push_back(Ms(t0, Clock::now()));
  }
  std::printf("prepare a dialog of 100 bound controls %6.3f ms         (goal < 2 ms; median of 101)\n",
              Median(one));
  // The error_code form of remove_all reports a failure instead of throwing, so cleanup cannot
  // abort the exit.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
