// The interaction family: "MessageBox" answered by the scripted user
// interface inside the taskbar state bracket, "MessageBalloon" and "System
// Tray", on real machine roots.
#include "CommandCases.h"

using namespace setuphost;

namespace {

// The lines of the record that start with one of the prefixes, in order.
std::vector<std::string> Lines(const std::vector<std::string> &record,
                               std::initializer_list<const char *> prefixes) {
  std::vector<std::string> out;
  for (const std::string &line : record)
    for (const char *p : prefixes)
      if (line.rfind(p, 0) == 0) {
        out.push_back(line);
        break;
      }
  return out;
}

} // namespace

// Each buttons code shows the system's box type (its default answer tells
// which), each icon code its icon, and the answer is written as its word.
TEST(InteractionCommands, MessageBoxAnswers) {
  Harness h;
  const TCommandCase cases[] = {
      {"OK alone, information", "MessageBox: Cap | Msg | 0 | 1 | R\n", {{"R", "OK"}}},
      {"abort/retry/ignore starts with abort", "MessageBox: Cap | Msg | 1 | 0 | R\n", {{"R", "ABORT"}}},
      {"retry/cancel starts with retry", "MessageBox: Cap | Msg | 2 | 3 | R\n", {{"R", "RETRY"}}},
      {"yes/no starts with yes", "MessageBox: Cap | Msg | 3 | 4 | R\n", {{"R", "YES"}}},
      {"yes/no/cancel starts with yes", "MessageBox: Cap | Msg | 3 | 5 | R\n", {{"R", "YES"}}},
      {"OK/cancel starts with OK", "MessageBox: Cap | Msg | 3 | 2 | R\n", {{"R", "OK"}}},
      {"the user's answers",
       "MessageBox: C | M | 0 | 5 | A\nMessageBox: C | M | 0 | 5 | B\nMessageBox: C | M | 0 | 0 | D\n",
       {{"A", "CANCEL"}, {"B", "NO"}, {"D", "IGNORE"}},
       {},
       "messagebox 2\nmessagebox 7\nmessagebox 5\n"},
      {"a box that cannot be shown with its owner is shown again",
       "MessageBox: C | M | 0 | 4 | R\n",
       {{"R", "NO"}},
       {},
       "messagebox 0\nmessagebox 7\n"},
      {"caption and message are expanded",
       "Set Variable: WHO | World\nMessageBox: Hi $WHO$ | Hello $WHO$ | 0 | 1 | R\n",
       {{"R", "OK"}}},
      {"without a result variable nothing is written", "MessageBox: C | M | 0 | 1 |\n", {}},
      {"an icon code that is not a number",
       "MessageBox: C | M | x | 1 | R\n",
       {},
       "'x' is not a valid integer value"},
  };
  RunCases(h, cases);
  const std::vector<std::string> boxes = Lines(h.Ui.Record(), {"messagebox"});
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "messagebox [question] Cap: Msg -> 3"), boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "messagebox [warning] Cap: Msg -> 4"), boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "messagebox [error] Cap: Msg -> 6"), boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "messagebox [information] Hi World: Hello World -> 1"),
            boxes.end());
  // The answer 0 and the second box after it.
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "messagebox [information] C: M -> 0"), boxes.end());
}

TEST(InteractionCommands, SilentShowsNothing) {
  Harness h;
  h.Engine.Silent = true;
  ASSERT_EQ(h.Run("Set Variable: R | before\nMessageBox: C | M | 3 | 1 | R\nMessageBox: C | M | 3 | 1 | NEW\n"
                  "MessageBalloon: T | M | 0 | 10\nSystem Tray: TRUE | TRUE | FALSE | FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(h.Get("R"), "before");
  EXPECT_EQ(h.Get("NEW"), "");
  EXPECT_TRUE(Lines(h.Ui.Record(), {"messagebox", "balloon", "tray icon", "taskbar"}).empty());
}

// The error form for an error box with OK alone, the pause form otherwise;
// leaving puts PROGRESSMODE back and shows it.
TEST(InteractionCommands, TaskbarStateBracket) {
  struct Case {
    const char *Icon, *Buttons, *Form;
  } cases[] = {{"3", "1", "ERROR"}, {"3", "2", "PAUSE"}, {"0", "1", "PAUSE"}, {"2", "4", "PAUSE"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Icon) + "/" + c.Buttons);
    Harness h;
    ASSERT_EQ(h.Run("Set Variable: PROGRESSMODE | MARQUEE\nMessageBox: C | M | " + std::string(c.Icon) +
                    " | " + c.Buttons + " | R\n"),
              RunOutcome::Completed)
        << h.LastError;
    EXPECT_EQ(Lines(h.Ui.Record(), {"messagebox", "taskbar"}),
              (std::vector<std::string>{"taskbar " + std::string(c.Form),
                                        Lines(h.Ui.Record(), {"messagebox"}).at(0), "taskbar MARQUEE"}));
    EXPECT_EQ(h.Get("PROGRESSMODE"), "MARQUEE");
  }
}

// The display time is kept between 10 and 30 seconds; the tray icon shows
// the title; the balloon holds the pause form until its timer fires, so a
// box shown meanwhile leaves the taskbar paused.
TEST(InteractionCommands, MessageBalloon) {
  Harness h;
  ASSERT_EQ(h.Run("MessageBalloon: Short | a | 0 | 5\nMessageBalloon: Long | b | 1 | 60\n"
                  "MessageBalloon: Mid | c | 2 | 20\nMessageBalloon: $TITLE$ | d | 7 | 10\n"
                  "MessageBox: C | M | 3 | 1 | R\n"),
            RunOutcome::Completed)
      << h.LastError;
  EXPECT_EQ(Lines(h.Ui.Record(), {"balloon", "tray icon"}),
            (std::vector<std::string>{"tray icon Short", "balloon [information] Short: a (10 s)",
                                      "tray icon Long", "balloon [warning] Long: b (30 s)", "tray icon Mid",
                                      "balloon [error] Mid: c (20 s)", "tray icon Setup",
                                      "balloon [information] Setup: d (10 s)"}));
  const std::vector<std::string> taskbar = Lines(h.Ui.Record(), {"taskbar"});
  ASSERT_FALSE(taskbar.empty());
  EXPECT_EQ(taskbar.front(), "taskbar PAUSE");
  EXPECT_EQ(taskbar.back(), "taskbar PAUSE");
  EXPECT_EQ(h.Get("PROGRESSMODE"), "PAUSE");
}

// Each flag exactly "TRUE", applied in order: hide to the tray, show the
// icon, restore the window, remove the icon (which restores too).
TEST(InteractionCommands, SystemTray) {
  struct Case {
    const char *Flags;
    std::vector<std::string> Lines;
  } cases[] = {
      {"TRUE | FALSE | FALSE | FALSE", {"tray icon Velmora Demo", "dialog window 0 hidden"}},
      {"FALSE | TRUE | FALSE | FALSE", {"tray icon Velmora Demo"}},
      {"FALSE | FALSE | TRUE | FALSE", {"dialog window 0 restored"}},
      {"FALSE | FALSE | FALSE | TRUE", {"tray icon removed", "dialog window 0 restored"}},
      {"TRUE | TRUE | TRUE | TRUE",
       {"tray icon Velmora Demo", "dialog window 0 hidden", "tray icon Velmora Demo",
        "dialog window 0 restored", "tray icon removed", "dialog window 0 restored"}},
      {"true | -1 | True | FALSE", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Flags);
    Harness h;
    ASSERT_EQ(h.Run("@title Velmora Demo\nSystem Tray: " + std::string(c.Flags) + "\n"),
              RunOutcome::Completed)
        << h.LastError;
    EXPECT_EQ(Lines(h.Ui.Record(), {"tray icon", "dialog window"}), c.Lines);
  }
}

// The window hidden and restored is the modeless dialog's.
TEST(InteractionCommands, SystemTrayHidesTheDialogWindow) {
  Harness h;
  ASSERT_EQ(h.Run("Display Dialog: Progress | R | FALSE | | |\nSystem Tray: TRUE | FALSE | FALSE | FALSE\n"
                  "System Tray: FALSE | FALSE | TRUE | FALSE\n"),
            RunOutcome::Completed)
      << h.LastError;
  const std::vector<std::string> shown = Lines(h.Ui.Record(), {"dialog Progress"});
  ASSERT_EQ(shown.size(), 1u);
  const std::string window = shown[0].substr(shown[0].rfind(' ') + 1);
  EXPECT_EQ(Lines(h.Ui.Record(), {"dialog window"}),
            (std::vector<std::string>{"dialog window " + window + " hidden",
                                      "dialog window " + window + " restored"}));
}
