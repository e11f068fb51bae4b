/*
 * Tests for the Brisk codec. They check that stop-bit integers read and write back, including
 * their limits and refusals, and that the writer produces exact bytes. They also check that the
 * parser passes each record to the builder registered for its name through a complex builder, and
 * that malformed input is refused. The last checks cover builder ownership, where each builder
 * handed to the complex builder must be released once. Recorder turns every parser callback into a
 * text line in a shared log, so each test can compare the callback order with one vector.
 */
#include "Brisk/Brisk.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Builds a raw byte string from ints, so cases can list values above 0x7F that would not fit a
// plain char literal.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b)
    s.push_back(static_cast<char>(v));
  return s;
}

// Records every callback as a line of text.
class Recorder : public Brisk::IBuilder {
public:
  // The who prefix tells apart several Recorders writing into one log; released counts how many
  // times release() ran, so tests can check ownership.
  explicit Recorder(std::vector<std::string> &log, int *released = nullptr, const char *who = "")
      : log_(log), released_(released), who_(who) {}
  // Counts first and then deletes itself, so no caller may touch the Recorder after release().
  void release() override {
    if (released_)
      ++*released_;
    delete this;
  }
  int id() override { return 7; }
  void onInteger(void *, int tag, int64_t v) override {
    add("int " + std::to_string(tag) + "=" + std::to_string(v));
  }
  void onString(void *, int tag, const char *v) override { add("str " + std::to_string(tag) + "=" + v); }
  void onBytes(void *, int tag, const uint8_t *, size_t n) override {
    add("bytes " + std::to_string(tag) + " len " + std::to_string(n));
  }
  void onDecimal(void *, int tag, int64_t e, uint64_t m) override {
    // Prints mantissa then exponent, so addDecimal(2, -2, 131) logs as "dec 2=131e-2".
    add("dec " + std::to_string(tag) + "=" + std::to_string(m) + "e" + std::to_string(e));
  }
  void onRecordBegin(void *, const char *name, int n) override {
    add(std::string("begin ") + name + " " + std::to_string(n));
  }

private:
  void add(const std::string &s) { log_.push_back(who_ + s); }
  std::vector<std::string> &log_;
  int *released_;
  std::string who_;
};

} // namespace

TEST(BriskStopBit, PublishedExamplesAndExtremes) {
  struct Case {
    std::string in;
    bool isSigned;
    int64_t value;
  } cases[] = {
      {bytes({0xFE}), true, -2},         {bytes({0x01, 0x80}), false, 128}, {bytes({0x81}), false, 1},
      {bytes({0x00, 0xC0}), true, 64},   {bytes({0x7F, 0xC0}), true, -64},  {bytes({0xC0}), true, -64},
      {bytes({0x3F, 0xFF}), true, 8191},
  };
  // Every read must consume its whole input, which is checked by end == p below. Writing the value
  // back must give the same bytes, except the longer -64 form, which the writer shortens.
  for (const auto &c : cases) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.in.data());
    const uint8_t *end = p + c.in.size();
    if (c.isSigned) {
      int64_t v;
      ASSERT_TRUE(Brisk::readSigned(p, end, v));
      EXPECT_EQ(c.value, v);
      std::string out;
      Brisk::writeSigned(out, c.value);
      // The writer uses the shortest form; 0x7F 0xC0 is a longer form of -64.
      EXPECT_EQ(c.in == bytes({0x7F, 0xC0}) ? bytes({0xC0}) : c.in, out);
    } else {
      uint64_t v;
      ASSERT_TRUE(Brisk::readUnsigned(p, end, v));
      EXPECT_EQ(static_cast<uint64_t>(c.value), v);
      std::string out;
      Brisk::writeUnsigned(out, v);
      EXPECT_EQ(c.in, out);
    }
    EXPECT_EQ(end, p);
  }
  // Extremes of both signs, plus values around the single-byte boundaries, must survive a write
  // followed by a read.
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(63), int64_t(-65), INT64_MAX, INT64_MIN}) {
    std::string out;
    Brisk::writeSigned(out, v);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(out.data());
    int64_t back;
    ASSERT_TRUE(Brisk::readSigned(p, p + out.size(), back));
    EXPECT_EQ(v, back);
  }
  std::string out;
  Brisk::writeUnsigned(out, UINT64_MAX);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(out.data());
  uint64_t back;
  ASSERT_TRUE(Brisk::readUnsigned(p, p + out.size(), back));
  EXPECT_EQ(UINT64_MAX, back);
  // Two bytes with no stop byte: reading runs out of input and must fail rather than return a
  // partial value.
  std::string noStop = bytes({0x01, 0x02});
  p = reinterpret_cast<const uint8_t *>(noStop.data());
  EXPECT_FALSE(Brisk::readUnsigned(p, p + 2, back));
}

TEST(BriskWriter, RecordBytesAreExact) {
  Brisk::IWriter *w = Brisk::createWriter();
  Brisk::IParamsMap *m = Brisk::createParamsMap();
  m->set("Uid", "u1");
  m->set("Pw", "x");
  m->set("Uid", "u2"); // replaces in place
  // The same map is written twice, first without names and then WITH_NAMES. Only the second record
  // carries the field names as text. The second set of Uid kept its first position, so u2 precedes
  // x in both records.
  ASSERT_TRUE(w->writeRecord("Ping", m, 0));
  ASSERT_TRUE(w->writeRecord("Ping", m, Brisk::IWriter::WITH_NAMES));
  std::string out;
  w->getOutput(out);
  EXPECT_EQ(bytes({0xB5, 0x84, 'P',  'i',  'n', 'g',  0x82, 0x80, 0x02, 0x82, 'u',  '2',  0x81,
                   0x02, 0x81, 'x',  0x84, 'P', 'i',  'n',  'g',  0x82, 0x80, 0x03, 0x83, 'U',
                   'i',  'd',  0x82, 'u',  '2', 0x81, 0x03, 0x82, 'P',  'w',  0x81, 'x'}),
            out);
  m->release();
  w->release();

  Brisk::IWriter *empty = Brisk::createWriter();
  // out still holds the previous bytes here, so an empty result shows that getOutput replaces its
  // argument rather than appending to it.
  empty->getOutput(out);
  EXPECT_TRUE(out.empty());
  // endRecord with no open record fails.
  EXPECT_FALSE(empty->endRecord());
  empty->release();
}

TEST(BriskParser, ComplexBuilderDispatchesByRecordName) {
  Brisk::IWriter *w = Brisk::createWriter();
  // The DAS flag set here is what isDasMsg later reads back from the id.
  w->setDas(true);
  w->beginRecord("LoginResp");
  w->addString(0, "rtmp://prices/x");
  w->addInteger(2, -20);
  w->addNamedString(4, "SessionId", "S-1");
  w->endRecord();
  w->beginRecord("Other");
  w->addBytes(1, reinterpret_cast<const uint8_t *>("abc"), 3);
  w->addDecimal(2, -2, 131);
  w->endRecord();
  std::string msg;
  w->getOutput(msg);
  w->release();

  std::vector<std::string> log;
  int released = 0;
  Brisk::IComplexBuilder *cb = Brisk::createComplexBuilder();
  auto *login = new Recorder(log, &released, "L:");
  cb->registerBuilder("LoginResp", login);
  cb->registerBuilder("DSLoginResp", login); // the same builder twice
  cb->setDefaultBuilder(new Recorder(log, &released, "D:"));
  Brisk::IParser *parser = Brisk::createParser();
  parser->setBuilder(cb);
  const auto *b = reinterpret_cast<const uint8_t *>(msg.data());
  EXPECT_TRUE(parser->parse(b, msg.size()));
  // The begin line carries the record's field count: 3 for LoginResp and 2 for Other, matching the
  // fields added above.
  EXPECT_EQ((std::vector<std::string>{"L:begin LoginResp 3", "L:str 0=rtmp://prices/x", "L:int 2=-20",
                                      "L:str 4=S-1", "D:begin Other 2", "D:bytes 1 len 3", "D:dec 2=131e-2"}),
            log);
  uint64_t id = parser->getId(b, msg.size());
  EXPECT_TRUE(Brisk::isDasMsg(id));
  EXPECT_NE(0u, id & 0x00FFFFFFFFFFFFFFull);
  // Overwriting the first byte with KIND_PLAIN clears the DAS result, so the kind lives in that
  // byte. b still points into msg, because assigning one char does not reallocate.
  msg[0] = static_cast<char>(Brisk::KIND_PLAIN);
  EXPECT_FALSE(Brisk::isDasMsg(parser->getId(b, msg.size())));
  EXPECT_EQ(0u, parser->getId(b, 0));
  parser->release();
  cb->release();
  // 2 = the login builder once, despite its two registrations, plus the default builder once.
  EXPECT_EQ(2, released);
}

TEST(BriskParser, MalformedInputIsRefused) {
  struct Case {
    const char *name;
    std::string in;
  } cases[] = {
      {"unknown kind", bytes({0x42, 0x81, 'A', 0x80})},
      {"name past end", bytes({0xB5, 0x85, 'A'})},
      {"count past end", bytes({0xB5, 0x81, 'A', 0x7F, 0x7F, 0xFF})},
      {"unknown field type", bytes({0xB5, 0x81, 'A', 0x81, 0x80, 0x09, 0x80})},
      {"string past end", bytes({0xB5, 0x81, 'A', 0x81, 0x80, 0x02, 0x8A, 'x'})},
      {"unterminated integer", bytes({0xB5, 0x81, 'A', 0x81, 0x80, 0x01, 0x01})},
      {"tag too large", bytes({0xB5, 0x81, 'A', 0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF, 0x01, 0x80})},
      {"long name", std::string(1, static_cast<char>(0xB5)) + bytes({0x10, 0x81}) + std::string(2049, 'n')},
  };
  // Each case gets a fresh parser and Recorder, so a failure half-way through one case cannot
  // leave state behind for the next.
  for (const auto &c : cases) {
    Brisk::IParser *parser = Brisk::createParser();
    std::vector<std::string> log;
    Recorder *rec = new Recorder(log);
    parser->setBuilder(rec);
    EXPECT_FALSE(parser->parse(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size())) << c.name;
    parser->release();
    rec->release();
  }
  Brisk::IParser *parser = Brisk::createParser();
  // Empty input is no error: parsing zero bytes succeeds.
  EXPECT_TRUE(parser->parse(nullptr, 0));
  parser->release();
}

// Builders that a later registration replaces are owned all the same: each
// builder given to the complex builder is released exactly once.
TEST(BriskParser, ReplacedBuildersAreReleasedOnce) {
  std::vector<std::string> log;
  int releasedA = 0, releasedB = 0, releasedC = 0, releasedD = 0;
  Brisk::IComplexBuilder *cb = Brisk::createComplexBuilder();
  auto *a = new Recorder(log, &releasedA);
  auto *b = new Recorder(log, &releasedB);
  cb->registerBuilder("X", a);
  cb->registerBuilder("Y", a);
  cb->registerBuilder("X", b); // a is still registered under Y
  EXPECT_EQ(0, releasedA);
  cb->registerBuilder("Y", b); // now a is no longer used
  EXPECT_EQ(1, releasedA);
  cb->registerBuilder("Y", b); // the same again changes nothing
  auto *c = new Recorder(log, &releasedC);
  cb->setDefaultBuilder(c);
  // Setting the same default again must not release it: releasedC is still 0 until c is replaced
  // below.
  cb->setDefaultBuilder(c);
  cb->setDefaultBuilder(b); // c goes, b stays as both
  EXPECT_EQ(1, releasedC);
  // b stops being the default here but stays registered under X and Y, so it is not released yet.
  cb->setDefaultBuilder(new Recorder(log, &releasedD));
  EXPECT_EQ(0, releasedB);
  cb->release();
  EXPECT_EQ(1, releasedA);
  EXPECT_EQ(1, releasedB);
  EXPECT_EQ(1, releasedC);
  EXPECT_EQ(1, releasedD);
}

// Ten-byte encodings carry 70 bits: those whose value does not fit in 64 bits
// are refused instead of being read with their top bits cut off.
TEST(BriskStopBit, ValuesBeyondSixtyFourBitsAreRefused) {
  struct Case {
    std::string in;
    bool isSigned;
    bool fits;
  } cases[] = {
      // UINT64_MAX and one more: 0x01 then 0x7F... and 0x02 then zeros.
      {bytes({0x01, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}), false, true},
      {bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), false, false},
      {bytes({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}), false, false},
      // INT64_MIN, INT64_MAX, and 2^63 (one above INT64_MAX) as signed.
      {bytes({0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), true, true},
      {bytes({0x00, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}), true, true},
      {bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), true, false},
      {bytes({0x7E, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}), true, false},
  };
  for (const auto &c : cases) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.in.data());
    const uint8_t *end = p + c.in.size();
    bool ok;
    if (c.isSigned) {
      int64_t v;
      ok = Brisk::readSigned(p, end, v);
    } else {
      uint64_t v;
      ok = Brisk::readUnsigned(p, end, v);
    }
    // The first byte is printed so a failing case can be identified among cases that share most of
    // their bytes.
    EXPECT_EQ(c.fits, ok) << (c.isSigned ? "signed " : "unsigned ") << static_cast<int>(c.in[0]);
  }
  // A record whose field count does not fit is no message.
  std::string msg = bytes({0xB5, 0x81, 'R', 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}); // 2^64: 0 when cut
  Brisk::IParser *parser = Brisk::createParser();
  EXPECT_FALSE(parser->parse(reinterpret_cast<const uint8_t *>(msg.data()), msg.size()));
  parser->release();
}
