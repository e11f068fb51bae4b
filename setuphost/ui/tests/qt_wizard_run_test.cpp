// The example wizard setup run end to end, built by the authoring tool from
// examples/setuphost/wizard: silently and with scripted answers as the
// setuphost program, and with the Qt backend (offscreen) in this process,
// where the test clicks through the pages as a user would. Each run writes
// what the wizard decided to C:\wizard-summary.txt; the runs must agree.
#include "SetupFixture.h"
#include "SetupAuthor/SourceCompiler.h"
#include "Setuphost/PlatformMachine.h"
#include "Setuphost/Startup.h"
#include "SetuphostUi/QtUI.h"
#include "Media/Archive.h"
#include "Vcl/Forms.h"
#include "Win32/HostFiles.h"
#include "Win32/MachineRoot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

#include <map>

using namespace setuphost_test;
namespace fs = std::filesystem;

namespace {

const fs::path kExample = SETUPHOST_WIZARD_EXAMPLE;

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WizardRuns : public Setups {
protected:
  // The setup folder as the example's demo builds it.
  fs::path BuildWizard() {
    for (const fs::path &folder : {kExample / "forms", kExample / "support"})
      for (const auto &entry : fs::directory_iterator(folder))
        fs::copy_file(entry.path(), Dir / "support" / entry.path().filename(), fs::copy_options::overwrite_existing);
    setupauthor::TAssembleOptions options;
    options.Engine = SETUPHOST_PROGRAM;
    options.Out = Dir / "setup";
    options.Support = Dir / "support";
    setupauthor::TSource source;
    source.Text = ReadFile(kExample / "setup.vsrc");
    setupauthor::AssembleSetup(setupauthor::CompileSource(source), options);
    return options.Out / options.Name;
  }
  std::string Summary() const { return ReadFile(Machine() / "drives" / "C" / "wizard-summary.txt"); }
};

// What a user does on each page, by the form's name; the pages come back
// when the user goes back.
struct TUser {
  std::map<std::string, std::vector<std::function<void(vcl::Form &)>>> Pages;
  std::vector<std::string> Seen;
  void Act(vcl::Form &form) {
    const std::string name = form.Tree().Name;
    Seen.push_back(name);
    auto &queue = Pages[name];
    if (queue.empty()) {
      ADD_FAILURE() << "nothing to do on " << name;
      return;
    }
    auto act = std::move(queue.front());
    queue.erase(queue.begin());
    act(form);
  }
};

void Click(vcl::Form &form, const char *name) {
  vcl::Control *c = form.Find(name);
  ASSERT_NE(c, nullptr) << name;
  auto *button = qobject_cast<QAbstractButton *>(c->Widget());
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isEnabled()) << name << " is disabled on " << form.Tree().Name;
  button->click();
}

void ReadLicenceToItsEnd(vcl::Form &form) {
  auto *memo = qobject_cast<QPlainTextEdit *>(form.Find("memLicence")->Widget());
  ASSERT_NE(memo, nullptr);
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

// Runs the built setup in this process with the Qt backend, as the program
// does with a display, while `user` acts on the pages shown.
int RunWithQt(const fs::path &setup, const fs::path &machineDir, TUser &user, std::vector<std::string> args = {}) {
  auto root = win32::MachineRoot::Open(machineDir);
  win32::MachineRoot::SetCurrent(root);
  std::string programPath = root->paths().MountHostFolder("/");
  for (const fs::path &part : fs::absolute(setup).relative_path()) {
    if (programPath.back() != '\\')
      programPath += '\\';
    programPath += part.string();
  }

  static setuphost::TVariableManager store;
  store.Clear();
  setuphost::ui::QtUI::PathMapping paths;
  paths.ToHost = [root](const std::string &windows) {
    auto p = root->paths().TryToHost(windows);
    return p ? p->string() : std::string();
  };
  paths.ToWindows = [root](const std::string &hostPath) { return root->paths().ToWindows(hostPath); };
  setuphost::ui::QtUI ui(paths);
  ui.OnDialogShown([&user](vcl::Form &form, long) { user.Act(form); });

  setuphost::TPlatformMachine platform(root);
  setuphost::TMachine machine = platform.Machine();
  setuphost::TRegistryInstallerQuery installer(platform.Registry);
  setuphost::TStartupServices services;
  services.Machine = &machine;
  services.Installer = &installer;
  services.Ui = &ui;
  services.ProgramPath = programPath;
  services.ProgramHostPath = fs::absolute(setup).string();
  services.Extract = [&root](const std::string &archive, const std::string &target) {
    const setuphost::media::ProgressCallback goOn = [](const std::string &, uint64_t, uint64_t) { return true; };
    return setuphost::media::ExtractAll(root->paths(), archive, "", target, goOn, 1, 1);
  };
  services.CatalogueLibraryHostPath = (setup.parent_path() / "vlm.lib").string();
  services.UserLanguage = platform.Facts.UserLanguageName();
  setuphost::TSetupLog log;
  return setuphost::RunSetup(args, "setup", services, log, store);
}

TEST_F(WizardRuns, SilentScriptedAndDesktopRunsReachTheSameChoices) {
  const fs::path setup = BuildWizard();
  win32::MachineRoot::Create(Machine());

  // Silent: every page goes on by itself.
  SetupRun silent = Run(setup, {"/s"});
  ASSERT_EQ(silent.ExitCode, 0) << silent.Errors;
  const std::string silentSummary = Summary();
  EXPECT_EQ(silentSummary.rfind("wizard=NEXT target=C:\\", 0), 0u) << silentSummary;
  // Nobody read the licence in a silent run.
  EXPECT_NE(silentSummary.find("type=Typical licence=FALSE finish=NEXT launch=FALSE"), std::string::npos)
      << silentSummary;
  std::string accepted = silentSummary;
  ASSERT_NE(accepted.find("licence=FALSE"), std::string::npos);
  accepted.replace(accepted.find("licence=FALSE"), 13, "licence=TRUE");
  fs::remove(Machine() / "drives" / "C" / "wizard-summary.txt");

  // Scripted: the example's own answers, back once from the licence, then
  // read to its end and accepted.
  SetupRun scripted = Run(setup, {}, ReadFile(kExample / "answers.txt"));
  ASSERT_EQ(scripted.ExitCode, 0) << scripted.Errors;
  EXPECT_EQ(Summary(), accepted);
  std::vector<std::string> pages;
  for (const std::string &line : scripted.Record) {
    // "dialog <name> #<statement> ..." is a display; "dialog <name>: ..." an action on one.
    const std::string name = line.rfind("dialog ", 0) == 0 ? line.substr(7, line.find(' ', 7) - 7) : "";
    if (!name.empty() && name.back() != ':')
      pages.push_back(name);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"Welcome", "Licence", "Welcome", "Licence", "Folder", "Components",
                                             "Ready", "Progress", "Finish"}));
  fs::remove(Machine() / "drives" / "C" / "wizard-summary.txt");

  // Desktop: the same walk by clicking; the licence must be read and
  // accepted before Next lets the user on.
  TUser user;
  auto next = [](vcl::Form &f) { Click(f, "btnNext"); };
  user.Pages["WelcomePage"] = {next, next};
  user.Pages["LicencePage"] = {[](vcl::Form &f) { Click(f, "btnBack"); },
                               [](vcl::Form &f) {
                                 EXPECT_FALSE(f.Find("btnNext")->Widget()->isEnabled());
                                 ReadLicenceToItsEnd(f);
                                 Click(f, "chkAccept");
                                 Click(f, "btnNext");
                               }};
  user.Pages["FolderPage"] = {next};
  user.Pages["ComponentsPage"] = {next};
  user.Pages["ReadyPage"] = {next};
  user.Pages["ProgressPage"] = {[](vcl::Form &) {}};
  user.Pages["FinishPage"] = {next};
  EXPECT_EQ(RunWithQt(setup, Machine(), user), 0);
  EXPECT_EQ(user.Seen, (std::vector<std::string>{"WelcomePage", "LicencePage", "WelcomePage", "LicencePage",
                                                 "FolderPage", "ComponentsPage", "ReadyPage", "ProgressPage",
                                                 "FinishPage"}));
  EXPECT_EQ(Summary(), accepted);
}

TEST_F(WizardRuns, CancelLeavesTheWizardAndEndsWithItsCode) {
  const fs::path setup = BuildWizard();
  win32::MachineRoot::Create(Machine());
  SetupRun scripted = Run(setup, {}, "dialog Welcome NEXT\ndialog Licence CANCEL\n");
  EXPECT_EQ(scripted.ExitCode, 2) << scripted.Errors;
  const std::string scriptedSummary = Summary();
  EXPECT_EQ(scriptedSummary.rfind("wizard=CANCEL ", 0), 0u) << scriptedSummary;
  fs::remove(Machine() / "drives" / "C" / "wizard-summary.txt");

  TUser user;
  user.Pages["WelcomePage"] = {[](vcl::Form &f) { Click(f, "btnNext"); }};
  user.Pages["LicencePage"] = {[](vcl::Form &f) {
    // The question answered Yes as soon as it is up.
    auto *timer = new QTimer;
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [timer] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box)
        return;
      timer->stop();
      timer->deleteLater();
      for (QAbstractButton *b : box->buttons())
        if (b->text().remove('&') == "Yes")
          b->click();
    });
    timer->start();
    Click(f, "btnCancel");
  }};
  EXPECT_EQ(RunWithQt(setup, Machine(), user), 2);
  EXPECT_EQ(Summary(), scriptedSummary);
}

} // namespace

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
