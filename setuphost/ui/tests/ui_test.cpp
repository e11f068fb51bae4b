#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SetuphostUi/Placement.h"
#include "SetuphostUi/UserInterface.h"

using namespace setuphost::ui;

TEST(Placement, PreparingWindowBesideTheSplash) {
  // room enough: 25 below, right by half the splash width plus 50
  Rect r = PlacePreparingWindow({100, 100, 400, 300}, 300, 120, 1920, 1080);
  EXPECT_EQ(r.Left, 100 + 200 + 50);
  EXPECT_EQ(r.Top, 100 + 300 + 25);
  // near the bottom right: kept 45 from the bottom and 25 from the right
  r = PlacePreparingWindow({1500, 800, 400, 200}, 300, 120, 1920, 1080);
  EXPECT_EQ(r.Top, 1080 - 120 - 45);
  EXPECT_EQ(r.Left, 1920 - 300 - 25);
  Rect c = CentreOnScreen(300, 120, 1920, 1080);
  EXPECT_EQ(c.Left, 810);
  EXPECT_EQ(c.Top, 480);
}

TEST(ScriptedUI, AnswersAndRecord) {
  TScriptedUI ui;
  ui.AddAnswers("# answers\n"
                "dialog Welcome BACK\n"
                "dialog * custom\n"
                "messagebox 7\n"
                "language German\n"
                "folder CANCEL\n"
                "cancel\n");
  EXPECT_EQ(ui.ShowDialog("License", 3, true).Code, DialogCode::Word); // "*" matches any dialog
  EXPECT_EQ(ui.ShowDialog("Welcome", 1, true).Code, DialogCode::Back);
  EXPECT_EQ(ui.ShowDialog("Welcome", 1, true).Code, DialogCode::Next); // no answer left: NEXT
  DialogResult modeless = ui.ShowDialog("Progress", 4, false);
  EXPECT_EQ(modeless.Code, DialogCode::NotModal);
  EXPECT_NE(modeless.Window, 0);
  EXPECT_EQ(ui.MessageBox("c", "t", Icon::Question, 4), IDNO);
  EXPECT_EQ(ui.MessageBox("c", "t", Icon::Error, 0), IDOK);
  EXPECT_EQ(ui.ChooseLanguage("Select Setup Language", {"English", "German"}, "English"), "German");
  EXPECT_FALSE(ui.BrowseForFolder("where").has_value());
  EXPECT_TRUE(ui.PollCancel());
  EXPECT_FALSE(ui.PollCancel());
  auto record = ui.Record();
  ASSERT_EQ(record.size(), 9u);
  EXPECT_EQ(record[0], "dialog License #3 -> custom");
  EXPECT_EQ(record[4], "messagebox [question] c: t -> 7");

  // a dialog name may hold blanks: the answer is the last word
  TScriptedUI spaced;
  spaced.AddAnswers("dialog Select Folder  BACK\ndialog Welcome NEXT\n");
  EXPECT_EQ(spaced.ShowDialog("Welcome", 0, true).Code, DialogCode::Next);
  EXPECT_EQ(spaced.ShowDialog("select folder", 1, true).Code, DialogCode::Back);

  TScriptedUI bad;
  EXPECT_THROW(bad.AddAnswers("dialog OnlyName\n"), std::runtime_error);
  EXPECT_THROW(bad.AddAnswers("messagebox yes\n"), std::runtime_error);
  EXPECT_THROW(bad.AddAnswers("shout loud\n"), std::runtime_error);
}

// Answers come from a regular file only: a pipe in its place is refused at
// once instead of blocking the run until someone writes to it.
TEST(ScriptedUI, AnswersFileMustBeARegularFile) {
  char tmpl[] = "/tmp/ui-answers-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "answers", pipe = dir / "pipe";
  std::ofstream(file) << "dialog Welcome BACK\n";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  TScriptedUI ui;
  ui.LoadAnswers(file.string());
  EXPECT_EQ(ui.ShowDialog("Welcome", 0, true).Code, DialogCode::Back);
  try {
    ui.LoadAnswers(pipe.string());
    ADD_FAILURE() << "a pipe was taken as the answers file";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "the answers file " + pipe.string() + " is not a regular file");
  }
  EXPECT_THROW(ui.LoadAnswers((dir / "missing").string()), std::runtime_error);
  std::filesystem::remove_all(dir);
}
