// The example wizard's pages in the Qt backend, through the dialog runtime,
// on Qt's offscreen platform: each page is driven as a user would (buttons,
// scrolling, typing), photographed with grab() into the test's folder, and
// checked for the texts bound to variables, the states of its controls and
// where its buttons lead.
#include "DialogFixture.h"
#include "SetuphostUi/QtUI.h"

#include "Vcl/Forms.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

#include <deque>
#include <filesystem>
#include <functional>

using namespace setuphost::ui;
namespace fs = std::filesystem;

namespace {

// The pages in the order of the example's wizard loop, and the statement
// each is loaded for.
const char *const kPages[] = {"Welcome", "Licence", "Folder", "Components", "Ready", "Progress", "Finish"};
long IndexOf(const std::string &page) {
  for (long i = 0; i < long(std::size(kPages)); ++i)
    if (page == kPages[i])
      return 10 + i;
  return -1;
}

void AnswerNextBox(const QString &button) {
  auto *timer = new QTimer;
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, button] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box)
      return;
    timer->stop();
    timer->deleteLater();
    for (QAbstractButton *b : box->buttons())
      if (b->text().remove('&') == button)
        b->click();
  });
  timer->start();
}

class WizardPages : public ::testing::Test {
protected:
  void SetUp() override {
    Root = fs::temp_directory_path() /
           ("h10wiz-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Root);
    fs::create_directories(Root / "Support");
    Shots = Root / "screenshots";
    fs::create_directories(Shots);
    // The support folder as the authoring tool packs it: the forms with
    // their rules, and the licence text.
    const fs::path example = SETUPHOST_WIZARD_EXAMPLE;
    for (const auto &entry : fs::directory_iterator(example / "forms"))
      fs::copy_file(entry.path(), Root / "Support" / entry.path().filename());
    fs::copy_file(example / "support" / "license.txt", Root / "Support" / "license.txt");

    Host = std::make_unique<dialogtest::TFakeHost>(Root);
    Host->Set("TITLE", "Velmora Trader");
    Host->Set("VERSION", "3.0.0");
    Host->Set("TARGETDIR", "C:\\Program Files\\Velmora Trader\\");
    Host->Set("SETUPTYPE", "Typical");
    Host->Set("LICENCEACCEPTED", "FALSE");
    Host->Set("LAUNCH", "FALSE");
    Host->AddComponent("Program Files", true, 20480, false, "The trading terminal");
    Host->AddComponent("Charts", true, 10240, false, "Chart windows and indicators");
    Host->AddComponent("Samples", false, 4096, false, "Sample workspaces");
    Ui = std::make_unique<QtUI>();
    Ui->SetDialogHost(Host.get());
    Ui->SetSupportFolder("C:\\Support\\");
    for (const char *page : kPages)
      ASSERT_TRUE(Ui->LoadDialog(std::string("C:\\Support\\") + page + ".dfm", IndexOf(page))) << page;
    Ui->OnDialogShown([this](vcl::Form &form, long index) {
      ASSERT_FALSE(Actions.empty()) << "no action for the dialog of statement " << index;
      auto act = std::move(Actions.front());
      Actions.pop_front();
      Shown.push_back(index);
      act(form);
    });
  }
  void TearDown() override {
    Ui.reset();
    std::error_code ec;
    fs::remove_all(Root, ec);
  }

  DialogResult Show(const char *page, bool modal = true) { return Ui->ShowDialog(page, IndexOf(page), modal); }
  // The window as it shows now, saved in the test's folder.
  void Photograph(vcl::Form &form, const std::string &name) {
    const QPixmap shot = form.Window()->grab();
    const fs::path file = Shots / (name + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_EQ(shot.size(), form.Window()->size());
    EXPECT_GT(fs::file_size(file), 0u);
  }
  static vcl::Control &C(vcl::Form &form, const char *name) {
    vcl::Control *c = form.Find(name);
    if (!c)
      throw std::runtime_error(std::string("no control ") + name);
    return *c;
  }
  static std::string Prop(vcl::Form &form, const char *name, const char *property) {
    return C(form, name).Get(property).value_or("<none>");
  }
  static void Click(vcl::Form &form, const char *name) {
    auto *button = qobject_cast<QAbstractButton *>(C(form, name).Widget());
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }

  fs::path Root, Shots;
  std::unique_ptr<dialogtest::TFakeHost> Host;
  std::unique_ptr<QtUI> Ui;
  std::deque<std::function<void(vcl::Form &)>> Actions;
  std::vector<long> Shown;
};

TEST_F(WizardPages, WalkedForwardAndBackReachesTheVariablesTheUserChose) {
  // Welcome: texts expanded from the variables; Back is off on the first page.
  Actions.push_back([this](vcl::Form &f) {
    EXPECT_EQ(Prop(f, "lblTitle", "Caption"), "Welcome to the Velmora Trader Setup Wizard");
    EXPECT_EQ(Prop(f, "btnBack", "Enabled"), "False");
    Photograph(f, "welcome");
    Click(f, "btnNext");
  });
  // Licence, first visit: nothing accepted before the text was read; Back.
  Actions.push_back([this](vcl::Form &f) {
    EXPECT_EQ(Prop(f, "chkAccept", "Enabled"), "False");
    EXPECT_EQ(Prop(f, "btnNext", "Enabled"), "False");
    EXPECT_NE(Prop(f, "memLicence", "Text").find("VELMORA TRADER END-USER LICENCE AGREEMENT"), std::string::npos);
    Click(f, "btnBack");
  });
  Actions.push_back([this](vcl::Form &f) { Click(f, "btnNext"); });
  // Licence, second visit: scrolled to its end, accepted, on.
  Actions.push_back([this](vcl::Form &f) {
    auto *memo = qobject_cast<QPlainTextEdit *>(C(f, "memLicence").Widget());
    ASSERT_NE(memo, nullptr);
    memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum() / 2);
    EXPECT_EQ(Prop(f, "chkAccept", "Enabled"), "False") << "half read is not read";
    memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
    EXPECT_EQ(Prop(f, "chkAccept", "Enabled"), "True");
    EXPECT_EQ(Prop(f, "btnNext", "Enabled"), "False");
    Click(f, "chkAccept");
    EXPECT_EQ(Prop(f, "btnNext", "Enabled"), "True");
    EXPECT_EQ(Host->Value("LICENCEACCEPTED"), "TRUE");
    Photograph(f, "licence");
    Click(f, "btnNext");
  });
  // Folder: shows TARGETDIR; the user types another folder.
  Actions.push_back([this](vcl::Form &f) {
    EXPECT_EQ(Prop(f, "edtFolder", "Text"), "C:\\Program Files\\Velmora Trader\\");
    EXPECT_EQ(Prop(f, "lblSubtitle", "Caption"), "Where should Velmora Trader be installed?");
    C(f, "edtFolder").Set("Text", "C:\\Apps\\Velmora\\");
    Photograph(f, "folder");
    Click(f, "btnNext");
  });
  // Components: the tree holds the component table; the user leaves out the charts.
  Actions.push_back([this](vcl::Form &f) {
    auto *tree = qobject_cast<QTreeWidget *>(C(f, "tvComponents").Widget());
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Program Files");
    EXPECT_EQ(tree->topLevelItem(2)->text(0), "Samples");
    EXPECT_TRUE(Ui->Runtime()->ApplyComponentMenu(*Ui->Runtime()->CurrentDialog(), C(f, "tvComponents"), "Charts",
                                                  EComponentMenuItem::EntireFeatureWillBeUnavailable));
    Photograph(f, "components");
    Click(f, "btnNext");
  });
  // Ready: sums up what was chosen.
  Actions.push_back([this](vcl::Form &f) {
    EXPECT_EQ(Prop(f, "lblDestination", "Caption"), "Destination folder: C:\\Apps\\Velmora\\");
    EXPECT_EQ(Prop(f, "lblType", "Caption"), "Setup type: Typical");
    EXPECT_EQ(Prop(f, "btnNext", "Caption"), "&Install");
    Photograph(f, "ready");
    Click(f, "btnNext");
  });

  // The loop as the interpreter runs it: the direction follows each result.
  const char *const loop[] = {"Welcome", "Licence", "Folder", "Components", "Ready"};
  int at = 0, shown = 0;
  std::vector<DialogCode> results;
  while (at >= 0 && at < int(std::size(loop))) {
    const DialogResult r = Show(loop[at]);
    results.push_back(r.Code);
    ASSERT_NE(r.Code, DialogCode::Cancel);
    at += r.Code == DialogCode::Next ? 1 : -1;
    ASSERT_LT(++shown, 20) << "the wizard does not end";
  }
  EXPECT_EQ(at, int(std::size(loop)));
  EXPECT_EQ(results, (std::vector<DialogCode>{DialogCode::Next, DialogCode::Back, DialogCode::Next, DialogCode::Next,
                                              DialogCode::Next, DialogCode::Next, DialogCode::Next}));
  EXPECT_EQ(Shown, (std::vector<long>{10, 11, 10, 11, 12, 13, 14}));
  EXPECT_EQ(Host->Value("TARGETDIR"), "C:\\Apps\\Velmora\\");
  EXPECT_EQ(Host->Value("LICENCEACCEPTED"), "TRUE");
  EXPECT_TRUE(Host->Component("Program Files")->Selected);
  EXPECT_FALSE(Host->Component("Charts")->Selected);

  // Progress, modeless: the script goes on while the page shows its progress.
  Actions.push_back([this](vcl::Form &f) { Photograph(f, "progress-start"); });
  const DialogResult progress = Show("Progress", false);
  EXPECT_EQ(progress.Code, DialogCode::NotModal);
  EXPECT_NE(progress.Window, 0);
  Ui->UpdateProgress("Copying the charts", 70);
  vcl::Form &page = *Ui->DialogForm(IndexOf("Progress"));
  EXPECT_EQ(Prop(page, "txtStatus", "Caption"), "Copying the charts");
  EXPECT_EQ(Prop(page, "barProgress", "Position"), "70");
  Photograph(page, "progress");
  Ui->HideDialog(IndexOf("Progress"));
  EXPECT_FALSE(page.Window()->isVisible());

  // Finish: the launch box writes its variable.
  Actions.push_back([this](vcl::Form &f) {
    EXPECT_EQ(Prop(f, "lblSubtitle", "Caption"), "Velmora Trader 3.0.0 has been installed.");
    Click(f, "chkLaunch");
    Photograph(f, "finish");
    Click(f, "btnNext");
  });
  EXPECT_EQ(Show("Finish").Code, DialogCode::Next);
  EXPECT_EQ(Host->Value("LAUNCH"), "TRUE");
  for (const char *shot : {"welcome", "licence", "folder", "components", "ready", "progress", "finish"})
    EXPECT_TRUE(fs::exists(Shots / (std::string(shot) + ".png"))) << shot;
}

TEST_F(WizardPages, CancelAsksFirstAndNoKeepsTheWizardGoing) {
  Actions.push_back([this](vcl::Form &f) {
    AnswerNextBox("No");
    Click(f, "btnCancel");
    // Still open and not cancelled: the user goes on.
    EXPECT_TRUE(f.Window()->isVisible());
    EXPECT_EQ(Host->Value("QRIX_IsCancelled"), "FALSE");
    EXPECT_EQ(Prop(f, "btnCancel", "Enabled"), "True");
    AnswerNextBox("Yes");
    Click(f, "btnCancel");
  });
  const DialogResult r = Show("Welcome");
  EXPECT_EQ(r.Code, DialogCode::Cancel);
  EXPECT_EQ(Host->Value("QRIX_IsCancelled"), "TRUE");
}

TEST_F(WizardPages, CancelOnTheProgressPageReachesTheWaitingOperation) {
  Actions.push_back([](vcl::Form &) {});
  Show("Progress", false);
  EXPECT_FALSE(Ui->PollCancel());
  AnswerNextBox("Yes");
  Click(*Ui->DialogForm(IndexOf("Progress")), "btnCancel");
  EXPECT_EQ(Host->Value("QRIX_IsCancelled"), "TRUE");
}

TEST_F(WizardPages, TheTrayHoldsBackADialogUntilItsIconIsClicked) {
  Actions.push_back([](vcl::Form &) {});
  Show("Progress", false);
  Ui->SetTrayIcon(true, "Velmora Trader");
  ASSERT_NE(Ui->TrayIcon(), nullptr);
  EXPECT_EQ(Ui->TrayIcon()->toolTip(), "Velmora Trader");
  QWidget *progress = Ui->DialogWindow(IndexOf("Progress"));
  progress->showMinimized();
  // The window goes to the tray once its minimising is over.
  for (int i = 0; i < 5 && progress->isVisible(); ++i)
    QApplication::processEvents();
  EXPECT_TRUE(Ui->MinimisedToTray());
  EXPECT_FALSE(progress->isVisible());
  // A dialog shown meanwhile is held back.
  Actions.push_back([](vcl::Form &) {});
  Show("Finish", false);
  QWidget *finish = Ui->DialogWindow(IndexOf("Finish"));
  EXPECT_FALSE(finish->isVisible());
  // A click on the icon brings it up, in place of the one minimised.
  emit Ui->TrayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(Ui->MinimisedToTray());
  EXPECT_TRUE(finish->isVisible());
  EXPECT_FALSE(progress->isVisible());
  Ui->SetTrayIcon(false, "");
  EXPECT_FALSE(Ui->TrayIcon()->isVisible());
}

TEST_F(WizardPages, ADialogThatCannotBeReadIsReportedNotShown) {
  fs::path broken = Root / "Support" / "Broken.dfm";
  std::ofstream(broken) << "object Broken: TForm\n  Caption = 'unterminated\n";
  EXPECT_FALSE(Ui->LoadDialog("C:\\Support\\Broken.dfm", 99));
  QString said;
  auto *timer = new QTimer;
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, &said] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box)
      return;
    timer->stop();
    timer->deleteLater();
    said = box->text();
    box->accept();
  });
  timer->start();
  EXPECT_EQ(Ui->ShowDialog("Broken", 99, true).Code, DialogCode::Cancel);
  EXPECT_TRUE(said.startsWith("The dialog Broken cannot be shown")) << said.toStdString();
}

} // namespace

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
