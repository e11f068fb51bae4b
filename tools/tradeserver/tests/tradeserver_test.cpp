// The server's user table, its fault names, a port that is taken, and the
// program's command line.
#include "TradeServer/TradeServer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

using namespace tradeserver;

namespace {

// Comment and blank lines are skipped and leading spaces are ignored. A user without a login
// number gets 20.
TEST(UserTable, LinesCommentsAndLoginNumbers) {
  std::vector<User> users;
  EXPECT_EQ("", parseUsers("# name password [login-number]\n\nalice secret 42\n  bob hunter2\n", users));
  ASSERT_EQ(2u, users.size());
  EXPECT_EQ("alice", users[0].name);
  EXPECT_EQ("secret", users[0].password);
  EXPECT_EQ(42, users[0].loginNumber);
  EXPECT_EQ("bob", users[1].name);
  EXPECT_EQ(20, users[1].loginNumber);
}

TEST(UserTable, ErrorsNameTheLine) {
  struct Case {
    const char *text;
    const char *error;
  };
  // Each error names its 1-based line. A negative login number counts as not a number, and a
  // fourth field is unexpected text.
  for (Case c : {Case{"alice\n", "line 1: a user needs a password"},
                 Case{"a b\nc d x7\n", "line 2: the login number is not a number: x7"},
                 Case{"a b 1 2\n", "line 1: unexpected text: 2"},
                 Case{"a b -3\n", "line 1: the login number is not a number: -3"}}) {
    std::vector<User> users;
    EXPECT_EQ(c.error, parseUsers(c.text, users)) << c.text;
  }
  std::vector<User> users;
  EXPECT_EQ("cannot read /nonexistent/users.txt", loadUsers("/nonexistent/users.txt", users));
}

// faultName and parseFault must be inverses for every Fault value, None included; unknown names
// make either parser return false.
TEST(Faults, NamesRoundTrip) {
  for (Fault f : {Fault::None, Fault::Drop, Fault::Stall, Fault::Garbage, Fault::Oversize, Fault::Dense,
                  Fault::Nulls, Fault::Deep, Fault::References, Fault::LongString}) {
    Fault parsed = Fault::None;
    EXPECT_TRUE(parseFault(faultName(f), parsed));
    EXPECT_EQ(f, parsed);
  }
  Fault f;
  EXPECT_FALSE(parseFault("explode", f));
  Target t;
  EXPECT_TRUE(parseTarget("price", t));
  EXPECT_EQ(Target::Price, t);
  EXPECT_FALSE(parseTarget("both", t));
}

// Port 0 lets the first server take a free port. The second server is then pointed at that same
// port and must name the address it cannot use.
TEST(Server, APortThatIsTakenIsReported) {
  Options o;
  o.port = 0;
  Server first(o);
  ASSERT_EQ("", first.start());
  o.port = first.port();
  Server second(o);
  std::string error = second.start();
  EXPECT_NE(std::string::npos, error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())))
      << error;
  Options none;
  none.port = -1;
  // With RTMP off, start must fail, because these Options have no RTMPS port either.
  EXPECT_EQ("neither an RTMP nor an RTMPS port", Server(none).start());
}

// Runs the built program through the shell with stderr merged into stdout and collects all of its
// output. It returns the exit status, or -1 if the program did not exit normally.
int runProgram(const std::string &args, std::string &output) {
  std::string cmd = std::string(TRADESERVER_PROGRAM) + " " + args + " 2>&1";
  FILE *p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
    output.append(buf.data(), n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, UsageAndBadArguments) {
  std::string out;
  EXPECT_EQ(0, runProgram("--help", out));
  EXPECT_NE(std::string::npos, out.find("--fault-after-ms"));
  // Each of these must make the program exit with status 2.
  for (const char *bad : {"--rate 0", "--port 70000", "--fault explode", "--encoding xml", "--nonsense",
                          "--user nocolon", "--users /nonexistent"}) {
    out.clear();
    EXPECT_EQ(2, runProgram(bad, out)) << bad << ": " << out;
  }
}

} // namespace
