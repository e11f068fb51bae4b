// The version-text reader and the order of versions.
#include <gtest/gtest.h>

#include "Setuphost/VariableManager.h"
#include "Setuphost/VersionText.h"

using namespace setuphost;

// Each text is read into four parts: missing parts read as 0, a trailing dot adds nothing, and
// anything after the fourth part is ignored, as "1.2.3.4.5" shows. Parts are unsigned 32-bit
// values, so 70000 is kept whole rather than cut to 16 bits.
TEST(VersionText, Reads) {
  struct Case {
    const char *Text;
    TVersion Expect;
  };
  const Case cases[] = {
      {"1.2", TVersion::Of(1, 2, 0, 0)},
      {"1.2.3.4", TVersion::Of(1, 2, 3, 4)},
      {"7.0.5730.11", TVersion::Of(7, 0, 5730, 11)},
      {"", TVersion::Of(0, 0, 0, 0)},
      {"0", TVersion::Of(0, 0, 0, 0)},
      {"5", TVersion::Of(5, 0, 0, 0)},
      // the last part is read leniently
      {"1.2.beta", TVersion::Of(1, 2, 0, 0)},
      {"1.", TVersion::Of(1, 0, 0, 0)},
      // beyond 16 bits, as unsigned 32-bit numbers
      {"70000.1", TVersion::Of(70000, 1, 0, 0)},
      {"1.2.3.4.5", TVersion::Of(1, 2, 3, 4)},
  };
  for (const Case &c : cases) {
    // All cases share one EXPECT_EQ inside the loop, so the trace names the text of any case that
    // fails.
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ReadVersionText(c.Text), c.Expect);
  }
}

TEST(VersionText, PartBeforeADotMustBeANumber) {
  // Every part that a dot follows must be a number. An empty part, as in ".1" or "1..2", fails
  // too. Only the last part gets the lenient reading shown in the Reads test.
  for (const char *text : {"a.1", "1.x.3", ".1", "1..2", "1.2.3.4.x.5"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ReadVersionText(text), ScriptError);
  }
  try {
    ReadVersionText("1.b2.3");
  } catch (const ScriptError &e) {
    // The error text quotes the part that could not be read, here the middle "b2".
    EXPECT_STREQ(e.what(), "'b2' is not a valid integer value");
  }
}

// The first part that differs decides the order, so "2" is above 1.65535.65535.65535 whatever the
// later parts hold.
TEST(VersionText, OrderIsPartByPart) {
  EXPECT_GT(TVersion::Of(1, 2, 0, 1), ReadVersionText("1.2"));
  EXPECT_EQ(TVersion::Of(1, 2, 0, 0), ReadVersionText("1.2"));
  EXPECT_GT(TVersion::Of(1, 2, 0, 0), ReadVersionText("1.1.9"));
  EXPECT_LT(TVersion::Of(1, 65535, 65535, 65535), ReadVersionText("2"));
  // Parts are compared as numbers, not as text, so "10" is above 9.
  EXPECT_LT(TVersion::Of(9, 0, 0, 0), ReadVersionText("10"));
  // a negative part reads as a large unsigned number
  EXPECT_LT(TVersion::Of(65535, 0, 0, 0), ReadVersionText("-1.0"));
}

TEST(VersionText, FromResourceWords) {
  // Each word holds two parts, high half first, as the expected 5.2.3000.7 shows.
  const TVersion v = TVersion::FromWords(0x00050002, 0x0BB80007);
  EXPECT_EQ(v, TVersion::Of(5, 2, 3000, 7));
  EXPECT_EQ(v.Text(), "5.2.3000.7");
  // A default-constructed version prints all four parts as 0.
  EXPECT_EQ(TVersion{}.Text(), "0.0.0.0");
}
