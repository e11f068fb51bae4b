// What the external handler sees (message kinds, action texts, the progress
// protocol), the verbose log, and the dry run.
#include "TestSupport.h"

#include <fstream>

using namespace msi;
using namespace msitest;

namespace {

// The progress arithmetic a setup engine does with the messages: fields
// "n: value" (reset, action info, report, add to total) and a step per
// action-data message.
struct ProgressModel {
  // total is the work announced by reset and add-to-total fields; position rises through reports
  // and through one step per action-data message.
  uint64_t total = 0, position = 0, step = 0;
  int direction = 1;
  int resets = 0;
  // Folds one handler message into the model; entries of other kinds are ignored.
  void Feed(const Messages::Entry &e) {
    if (e.kind == INSTALLMESSAGE_ACTIONDATA) {
      // After an action-info message with field 3 set to 1, each action-data message moves the
      // position by the announced step; otherwise step is 0.
      position += step;
      return;
    }
    if (e.kind != INSTALLMESSAGE_PROGRESS)
      return;
    uint64_t f[5] = {};
    int n = 0;
    size_t i = 0;
    const std::string &t = e.text;
    // Reads up to four "n: value" pairs; each must begin with a digit 1–4 followed by ": " and at
    // least one more character. f[++n] stores them in the order they appear, not by their digit.
    while (n < 4 && i + 3 < t.size() && t[i] >= '1' && t[i] <= '4' && t[i + 1] == ':' && t[i + 2] == ' ') {
      size_t j = i + 3;
      uint64_t v = 0;
      while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])))
        v = v * 10 + static_cast<uint64_t>(t[j++] - '0');
      f[++n] = v;
      // Skips the single separator after the digits.
      i = j + 1;
    }
    // f[1] is the message type; a text with no readable pair leaves it at 0 and is counted as a
    // reset.
    switch (f[1]) {
    case 0:
      ++resets;
      position = 0;
      step = 0;
      // A zero total in a reset keeps the previous total.
      if (f[2])
        total = f[2];
      direction = f[3] == 1 ? -1 : 1;
      break;
    case 1:
      step = f[3] == 1 ? f[2] : 0;
      break;
    case 2:
      // A backward direction relies on unsigned wraparound: position 100, direction -1 and f[2] 30
      // add 2^64 - 30, leaving 70.
      position += static_cast<uint64_t>(direction) * f[2];
      break;
    case 3:
      total += f[2];
      break;
    }
  }
};

} // namespace

TEST(Messages, ActionTextsAndTheProgressProtocol) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  Messages messages;
  // The handler is registered with this filter; FILESINUSE, checked below, is one of the kinds it
  // leaves out.
  messages.Install(0x7FDF);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);

  // Action starts in the installer's form, which the engine cuts after the first ". ".
  auto starts = messages.Texts(INSTALLMESSAGE_ACTIONSTART);
  auto files = std::find_if(starts.begin(), starts.end(), [](const std::string &s) {
    return s.find(": InstallFiles. ") != std::string::npos;
  });
  ASSERT_NE(files, starts.end());
  EXPECT_EQ(files->substr(0, 7), "Action ");
  // Everything after the first ". " is the action's description.
  EXPECT_EQ(files->substr(files->find(". ") + 2), "Copying new files");
  // Action data: one per file with its folder and size.
  auto data = messages.Texts(INSTALLMESSAGE_ACTIONDATA);
  // Each installed file gets one action-data message naming its folder and its size in bytes.
  EXPECT_NE(std::find(data.begin(), data.end(),
                      "File: app.exe,  Directory: C:\\Program Files (x86)\\Tarnhold\\Velmora\\,  Size: 24"),
            data.end());
  EXPECT_NE(
      std::find(data.begin(), data.end(),
                "Key: HKEY_LOCAL_MACHINE\\Software\\Tarnhold\\Velmora, Name: Count, Value: 42 (REG_DWORD)"),
      data.end());

  // The progress messages bring the position exactly to the total.
  ProgressModel model;
  for (const auto &e : messages.entries)
    model.Feed(e);
  // Exactly one reset is expected, so one progress script covers the whole installation.
  EXPECT_EQ(model.resets, 1);
  // 24 is app.exe's size from the action data above; the total has to exceed 75, the sum of these
  // four figures.
  EXPECT_GT(model.total, 24u + 20u + 15u + 16u);
  EXPECT_EQ(model.position, model.total);
  // No message kind outside the filter reached the handler.
  for (const auto &e : messages.entries)
    EXPECT_NE(e.kind, INSTALLMESSAGE_FILESINUSE);
  EXPECT_FALSE(messages.Texts(INSTALLMESSAGE_COMMONDATA).empty());
  EXPECT_EQ(messages.Texts(INSTALLMESSAGE_INFO).back(),
            "Product: Velmora Test App -- Installation completed successfully.");

  // A removal counts the same way.
  messages.entries.clear();
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "REMOVE=ALL"), ERROR_SUCCESS);
  ProgressModel removal;
  for (const auto &e : messages.entries)
    removal.Feed(e);
  EXPECT_EQ(removal.position, removal.total);
  EXPECT_GT(removal.total, 0u);
}

TEST(Messages, ErrorsCarryTheInstallerTextAndTheLaunchConditionStops) {
  Machine m("win2000");
  const std::string package = m.Stage("app");
  Messages messages;
  messages.Install();
  // Windows 2000 is NT 5.0: below the package's launch condition.
  EXPECT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_INSTALL_FAILURE);
  auto errors = messages.Texts(INSTALLMESSAGE_ERROR);
  // The launch condition's message is the only error reported.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "This package needs Windows XP or later.");
}

TEST(Messages, VerboseLogInTheInstallersShape) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  // Logging is set before the install; FLUSHEACHLINE writes each line out as it is logged.
  ASSERT_EQ(MsiEnableLogA(0x3FDF, "C:\\Setup\\install.log",
                          INSTALLLOGATTRIBUTES_APPEND | INSTALLLOGATTRIBUTES_FLUSHEACHLINE),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), "MYPROP=fromcommandline"), ERROR_SUCCESS);
  // Switching logging off ends the log with the "Logging stopped" line looked for below.
  ASSERT_EQ(MsiEnableLogA(0, nullptr, 0), ERROR_SUCCESS);
  std::string log = ReadAll(m.Host("C:\\Setup\\install.log"));
  // XPROP's logged value builds on MYPROP's, so the property dump is taken after the package has
  // derived values from the command line.
  for (const char *expected :
       {"=== Verbose logging started: ", "Action start ", ": InstallFiles.\r\n", "Action ended ",
        "InstallFiles: File: app.exe,", "Property(S): ProductCode = {7E1A52C0",
        "Property(S): MYPROP = fromcommandline\r\n", "Property(S): XPROP = fromcommandline-x",
        "Product: Velmora Test App -- Installation completed successfully.",
        "MainEngineThread is returning 0", "=== Logging stopped: "})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log.substr(0, 2000);
  // A log in a folder that does not exist is refused when logging is enabled.
  EXPECT_EQ(MsiEnableLogA(0x3FDF, "Z:\\no\\such\\folder\\x.log", 0), ERROR_PATH_NOT_FOUND);
}

// A setup engine writes its own log in UTF-16LE and hands the same file to
// the installer, which goes on in UTF-16LE.
TEST(Messages, LogThatStartsInUtf16GoesOnInUtf16) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  {
    std::ofstream out(m.Host("C:\\Setup\\setup.log"), std::ios::binary);
    // UTF-16 text, written as its raw code units after the byte-order mark.
    const char16_t text[] = u"=== Velmora: Applying Changes ===\r\n";
    out.write("\xFF\xFE", 2);
    // sizeof text includes the two-byte terminator, which is left out.
    out.write(reinterpret_cast<const char *>(text), sizeof text - 2);
  }
  ASSERT_EQ(MsiEnableLogA(0x3FDF, "C:\\Setup\\setup.log", INSTALLLOGATTRIBUTES_APPEND), ERROR_SUCCESS);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  MsiEnableLogA(0, nullptr, 0);
  std::string bytes = ReadAll(m.Host("C:\\Setup\\setup.log"));
  // An odd length would mean the installer wrote single-byte text.
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::string narrow;
  // Starts after the byte-order mark; each character must have a zero high byte, and the low byte
  // is kept.
  for (size_t i = 2; i < bytes.size(); i += 2) {
    ASSERT_EQ(bytes[i + 1], 0) << "a character outside Latin-1 at " << i;
    narrow += bytes[i];
  }
  // The installer's first line follows the engine's line directly, with no second byte-order mark.
  EXPECT_EQ(narrow.rfind("=== Velmora: Applying Changes ===\r\n=== Verbose logging started", 0), 0u)
      << narrow.substr(0, 200);
  EXPECT_NE(narrow.find("Product: Velmora Test App -- Installation completed successfully."),
            std::string::npos);
}

TEST(Messages, DryRunReportsEveryChangeAndMakesNone) {
  Machine m("win7");
  const std::string package = m.Stage("app");
  Snapshot fresh = Take(m);
  std::vector<std::string> lines;
  // The callback captures nothing and reaches the vector through the context pointer; each
  // reported change becomes one line.
  MsiServiceSetDryRun(
      1, [](void *ctx, const char *line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
      &lines);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  // The dry run is switched off here so that the second install makes real changes.
  MsiServiceSetDryRun(0, nullptr, nullptr);
  EXPECT_EQ(Diff(fresh, Take(m)), std::vector<std::string>{});
  // The product is not registered either.
  EXPECT_EQ(MsiQueryProductStateA("{7E1A52C0-4B1D-4C55-9A36-2D0C6E1F0A01}"), INSTALLSTATE_UNKNOWN);
  auto has = [&](const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("create folder C:\\Program Files (x86)\\Tarnhold")) << lines.size();
  EXPECT_TRUE(has("install file C:\\Program Files (x86)\\Tarnhold\\Velmora\\app.exe (24 bytes)"));
  // The dry run names the physical Wow6432Node key that the 32-bit value goes to.
  EXPECT_TRUE(has("set registry value HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Tarnhold\\Velmora\\Count = "
                  "42 (REG_DWORD)"));
  // The dry run counts as many changes as the real installation makes.
  const unsigned dryChanges = MsiServiceLastChangeCount();
  EXPECT_EQ(lines.size(), dryChanges);
  ASSERT_EQ(MsiInstallProductA(package.c_str(), ""), ERROR_SUCCESS);
  EXPECT_EQ(MsiServiceLastChangeCount(), dryChanges);
}
