// Table-driven runs of small scripts: each case is a script and the values
// its variables must hold afterwards (or the run-time error it must end
// with). The cases of a table share one machine; every run starts with a
// fresh variable store.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Harness.h"

struct TCommandCase {
  const char *Name;
  std::string Source;
  // Variables and the values they must hold after the run.
  std::vector<std::pair<std::string, std::string>> Expect = {};
  // A part of the run-time error the run must stop with (empty: it must
  // complete).
  std::string Error = {};
  // Answers of the scripted user interface.
  std::string Answers = {};
};

inline void RunCases(Harness &h, std::span<const TCommandCase> cases) {
  for (const TCommandCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const setuphost::RunOutcome outcome = h.Run(c.Source, c.Answers);
    if (c.Error.empty()) {
      ASSERT_EQ(outcome, setuphost::RunOutcome::Completed) << h.LastError;
    } else {
      ASSERT_EQ(outcome, setuphost::RunOutcome::RuntimeError);
      EXPECT_NE(h.LastError.find(c.Error), std::string::npos) << h.LastError;
    }
    for (const auto &[name, value] : c.Expect)
      EXPECT_EQ(h.Get(name), value) << name;
  }
}
