/*
 * Exercises the logger end to end against real files in a scratch directory. Each test creates a
 * Logger, writes through the public functions and reads the file back line by line. It then checks
 * which lines arrived, with their level labels and text. The cases cover filtering by the trace
 * switch, switching and deleting files, messages longer than the stack formatting buffer, and
 * whole lines under concurrent writers.
 */
#include "Tilvan/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory, so tmpl
  // must be a writable array rather than a literal.
  TempDir() {
    char tmpl[] = "/tmp/tilvan-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the directory together with the log files written into it.
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char *name) const { return path_ / name; }

private:
  fs::path path_;
};

// getline strips each '\n'. A missing file yields an empty vector, which the tests' size
// assertions then catch.
std::vector<std::string> readLines(const fs::path &p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace

TEST(TilvanLogger, LevelsFollowTraceSwitch) {
  TempDir dir;
  Tilvan::Logger logger;
  ASSERT_EQ(0, Tilvan::createLogger(logger, 0, (dir / "log.txt").c_str(), 0));
  // Flushing every line lets the file be read back while the logger is still open.
  Tilvan::setFlushMax(logger, 0);
  EXPECT_FALSE(Tilvan::isTraceEnabled(logger));
  EXPECT_TRUE(Tilvan::isWarningEnabled(logger));
  Tilvan::errorMessage(logger, "error %d", 1);
  Tilvan::debugMessage(logger, "debug hidden");
  Tilvan::traceMessage(logger, "trace hidden");
  Tilvan::changeLogLevel(logger, Tilvan::LEVEL_TRACE);
  EXPECT_TRUE(Tilvan::isTraceEnabled(logger));
  Tilvan::debugMessage(logger, "debug %s", "shown");
  // The embedded and trailing newlines check that vlog adds no extra line: the text becomes two
  // file lines, and the second has no stamp.
  Tilvan::logMessage(logger, Tilvan::LEVEL_MESSAGE, "%s", "dump\nsecond line\n");
  Tilvan::changeLogLevel(logger, 0);
  Tilvan::traceMessage(logger, "trace hidden again");
  Tilvan::warningMessage(logger, "warn");

  auto lines = readLines(dir / "log.txt");
  // The five lines expected are error, debug shown, dump, second line and warn; the three hidden
  // debug and trace lines must be absent.
  ASSERT_EQ(5u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[ERROR]"));
  EXPECT_NE(std::string::npos, lines[0].find("error 1"));
  EXPECT_NE(std::string::npos, lines[1].find("[DEBUG]"));
  EXPECT_NE(std::string::npos, lines[1].find("debug shown"));
  EXPECT_NE(std::string::npos, lines[2].find("dump"));
  EXPECT_EQ("second line", lines[3]);
  EXPECT_NE(std::string::npos, lines[4].find("[WARN ] "));
}

TEST(TilvanLogger, SwitchesFilesAndStopsAfterDelete) {
  TempDir dir;
  Tilvan::Logger logger;
  Tilvan::createLogger(logger, 0, (dir / "a.txt").c_str(), 0);
  Tilvan::errorMessage(logger, "to a");
  EXPECT_EQ(-1, Tilvan::setLogFile(logger, ""));
  EXPECT_EQ(-1, Tilvan::setLogFile(logger, nullptr));
  // a.txt can be read afterwards because the switch flushes and closes it.
  ASSERT_EQ(0, Tilvan::setLogFile(logger, (dir / "b.txt").c_str()));
  EXPECT_EQ((dir / "b.txt").string(), Tilvan::currentLogFile(logger));
  Tilvan::errorMessage(logger, "to b");
  EXPECT_EQ(0, Tilvan::deleteLogger(logger));
  // A second delete fails because created_ is already false, and the following line is dropped.
  EXPECT_EQ(-1, Tilvan::deleteLogger(logger));
  Tilvan::errorMessage(logger, "dropped");
  auto a = readLines(dir / "a.txt");
  auto b = readLines(dir / "b.txt");
  ASSERT_EQ(1u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_NE(std::string::npos, a[0].find("to a"));
  EXPECT_NE(std::string::npos, b[0].find("to b"));
}

TEST(TilvanLogger, LongLinesAreNotCut) {
  TempDir dir;
  Tilvan::Logger logger;
  Tilvan::createLogger(logger, 0, (dir / "log.txt").c_str(), 0);
  // 5000 characters exceed the 512-byte stack buffer, so this drives vlog's second formatting
  // pass.
  std::string big(5000, 'x');
  Tilvan::errorMessage(logger, "%s|end", big.c_str());
  auto lines = readLines(dir / "log.txt");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(big + "|end"));
}

TEST(TilvanLogger, ConcurrentAppendsStayWhole) {
  TempDir dir;
  Tilvan::Logger logger;
  Tilvan::createLogger(logger, 0, (dir / "log.txt").c_str(), 0);
  // A limit of 50 lets lines sit in the stream buffer; deleteLogger below flushes the rest before
  // the file is read.
  Tilvan::setFlushMax(logger, 50);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i)
        Tilvan::warningMessage(logger, "thread=%d line=%d payload=%s", t, i, "abcdefghijklmnopqrstuvwxyz");
    });
  for (auto &th : threads)
    th.join();
  Tilvan::deleteLogger(logger);
  auto lines = readLines(dir / "log.txt");
  // 4 threads times 500 lines gives 2000 lines. An interleaved write would split a line or change
  // the count.
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  std::set<std::string> seen;
  for (const auto &line : lines) {
    auto pos = line.find("thread=");
    ASSERT_NE(std::string::npos, pos) << line;
    std::string tail = line.substr(pos);
    EXPECT_NE(std::string::npos, tail.find("payload=abcdefghijklmnopqrstuvwxyz")) << line;
    // Each thread and line pair is unique, so 2000 distinct tails shows that no line was lost or
    // duplicated.
    seen.insert(tail);
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}
