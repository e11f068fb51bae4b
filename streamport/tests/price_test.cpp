// The price decoders: the object form with its skipping rules, compact
// frames with their stop-bit numbers, both within the channel's limits, and
// which responses a price channel hands to the generic handling.
#include "ScriptedServer.h"

#include "streamport/PriceChannel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace testsupport;

namespace {

// A strict array under construction.
struct Arr {
  // Encoded elements go into c one at a time. valueBytes later reads count, body and committed
  // from c to write the array.
  zvrt_objcntr c;
  Arr() { zvrt_init_objcntr(&c, true); }
  // Encodes one value, then commits its n bytes to the container. EXPECT keeps the chain going
  // after a failure, so one bad element does not stop the test from building the rest.
  Arr &add(int kind, const void *data, size_t length) {
    size_t n = 0;
    EXPECT_EQ(ZVRT_OK, zvrt_rtmp_encode_obj(kind, data, length, &n, &c));
    EXPECT_EQ(ZVRT_OK, zvrt_append_to_objcntr(n, &c));
    return *this;
  }
  Arr &s(const char *t) { return add(ZVRT_KIND_STRING, t, std::strlen(t)); }
  Arr &d(double v) { return add(ZVRT_KIND_DOUBLE, &v, 0); }
  Arr &n() { return add(ZVRT_KIND_NULL, nullptr, 0); }
  // Nests another array by handing its container over as an object value.
  Arr &a(const Arr &inner) { return add(ZVRT_KIND_OBJECT, &inner.c, 0); }
};

// A data message "onPrice" carrying raw AMF0 bytes, decoded.
class Decoded {
public:
  // Wraps the raw value as the second argument of an "onPrice" AMF0 data message, then decodes it.
  // The encoder and the chunk table are given the same 1 << 20 (1,048,576), so the large test
  // values fit.
  explicit Decoded(const std::vector<uint8_t> &value) {
    std::vector<uint8_t> bytes = encodeMessage(
        5, ZVRT_MSG_DATA_AMF0,
        {{ZVRT_KIND_STRING, "onPrice", 7}, {ZVRT_KIND_RAW, value.data(), value.size()}}, 1u << 20);
    zvrt_chunk_table *table = zvrt_rtmp_init(1u << 20, nullptr);
    rec_.reset(zvrt_rtmp_create_request());
    EXPECT_EQ(ZVRT_OK, zvrt_rtmp_decode(bytes.data(), bytes.size(), table, rec_.get()))
        << zvrt_record_error(rec_.get());
    // The table is freed right after decoding; rec_ keeps the decoded record. top() is the value
    // after the name, which later tests check is an array.
    zvrt_rtmp_free(table);
  }
  const zvrt_value *top() const { return zvrt_record_first_field(rec_.get()); }

private:
  Record rec_;
};

// Writes an AMF0 strict array: marker 0x0A, a big-endian 32-bit element count, then only the
// committed body bytes. For example, three elements start 0A 00 00 00 03.
std::vector<uint8_t> valueBytes(const Arr &a) {
  std::vector<uint8_t> out = {0x0A};
  uint32_t n = a.c.count;
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), a.c.body.data(), a.c.body.data() + a.c.committed);
  return out;
}

// An entry has five elements: type, price, size, the text "F" and a null. The tests read them back
// as 269, 270, 9088 and 276.
void addEntry(Arr &entries, const char *type, double price, double size) {
  Arr q;
  q.s(type).d(price).d(size).s("F").n();
  entries.a(q);
}

// An instrument has six elements: symbol, 7, "Q1", null, 1234 and the list of sides. The tests
// read 55, 9082, 299, 9083 and 9085; the null gives no field.
void addInstrument(Arr &instruments, const char *symbol, const Arr &sides) {
  Arr i;
  i.s(symbol).d(7).s("Q1").n().d(1234).a(sides);
  instruments.a(i);
}

// Only elements of the right shape make groups. A request needs a list as its third element, so
// the two-element request and ("A", "B", "C") are dropped, as is the plain string. An instrument
// needs six elements with a list last, and a side needs a list second. An entry must itself be an
// array of the right length, so the null and ("too", "short") are dropped. What remains is 1
// request, 1 instrument, 1 side and 2 entries.
TEST(ObjectForm, BuildsTheFourLevelsFromQualifyingElements) {
  Arr entries, side, sides, insts, request, top, shortRequest, noInstruments, shortInstrument, badSides;
  addEntry(entries, "0", 1.5, 100);
  entries.n().a(Arr().s("too").s("short"));
  addEntry(entries, "1", 1.75, 200);
  side.s("BOOK").a(entries);
  Arr sideWithoutEntries;
  sideWithoutEntries.s("EMPTY").s("not a list");
  sides.a(side).a(sideWithoutEntries);
  shortInstrument.s("X").d(1).s("Q").n().d(2); // five elements only
  badSides.s("Y").d(1).s("Q").n().d(2).s("sides that are no list");
  addInstrument(insts, "EUR/USD", sides);
  insts.a(shortInstrument).a(badSides);
  request.s("ZVRT").s("42").a(insts);
  shortRequest.s("only").s("two");
  noInstruments.s("A").s("B").s("C");
  top.a(shortRequest).a(request).a(noInstruments).s("not an element");
  Decoded d(valueBytes(top));
  PriceDecoder decoder(ChannelLimits::price());
  auto msg = decoder.decodeObject(d.top());
  ASSERT_TRUE(msg);
  EXPECT_STREQ("W2", msg->getMsgType());
  IFieldGroupList *requests = msg->getValueList("268");
  ASSERT_NE(nullptr, requests);
  ASSERT_EQ(1, requests->size());
  IFieldGroup *r = requests->getFirst();
  EXPECT_STREQ("ZVRT", r->getValueString("9081"));
  EXPECT_STREQ("42", r->getValueString("262"));
  IFieldGroupList *instruments = r->getValueList("9084");
  ASSERT_EQ(1, instruments->size());
  IFieldGroup *i = instruments->getFirst();
  EXPECT_STREQ("EUR/USD", i->getValueString("55"));
  EXPECT_EQ(7.0, i->getValueDouble("9082"));
  // 9082 must stay a double, not be turned into an integer.
  EXPECT_EQ(IField::TYPE_DOUBLE, i->getField("9082")->getDataType());
  EXPECT_STREQ("Q1", i->getValueString("299"));
  EXPECT_EQ(1234.0, i->getValueDouble("9083"));
  IFieldGroupList *sideList = i->getValueList("9085");
  ASSERT_EQ(1, sideList->size());
  IFieldGroup *s = sideList->getFirst();
  EXPECT_STREQ("BOOK", s->getValueString("9086"));
  IFieldGroupList *entryList = s->getValueList("9087");
  ASSERT_EQ(2, entryList->size());
  IFieldGroup *bid = entryList->getFirst();
  EXPECT_STREQ("0", bid->getValueString("269"));
  EXPECT_EQ(1.5, bid->getValueDouble("270"));
  EXPECT_EQ(100.0, bid->getValueDouble("9088"));
  EXPECT_STREQ("F", bid->getValueString("276"));
  EXPECT_EQ(1.75, entryList->getNext()->getValueDouble("270"));
}

// These groups have the right shape but values of the wrong kind. Each such field is left out
// while the group itself is still built. For the instrument, the number symbol, the text "7", the
// number for 299 and the text "late" are all dropped, so only the side list 9085 remains. All five
// values of the entry are dropped too, leaving it with 0 fields.
TEST(ObjectForm, FieldsOfAnotherTypeAreLeftOut) {
  Arr entries, side, sides, insts, request, top;
  Arr q;
  q.d(1).s("1.5").s("100").d(3).n(); // type a number, price and size texts, condition a number
  entries.a(q);
  side.d(5).a(entries);
  sides.a(side);
  Arr inst;
  inst.d(1).s("7").d(3).n().s("late").a(sides);
  insts.a(inst);
  request.d(1).d(2).a(insts);
  top.a(request);
  Decoded d(valueBytes(top));
  auto msg = PriceDecoder(ChannelLimits::price()).decodeObject(d.top());
  IFieldGroup *r = msg->getValueList("268")->getFirst();
  EXPECT_EQ(nullptr, r->getField("9081"));
  EXPECT_EQ(nullptr, r->getField("262"));
  IFieldGroup *i = r->getValueList("9084")->getFirst();
  EXPECT_EQ(1, i->size()); // only "9085"
  IFieldGroup *s = i->getValueList("9085")->getFirst();
  EXPECT_EQ(nullptr, s->getField("9086"));
  EXPECT_EQ(0, s->getValueList("9087")->getFirst()->size());
}

// An empty array still gives one W2 message, with an empty 268 list.
TEST(ObjectForm, AnEmptyTopValueGivesOneMessageWithoutRequests) {
  Arr top;
  Decoded d(valueBytes(top));
  auto msg = PriceDecoder(ChannelLimits::price()).decodeObject(d.top());
  ASSERT_TRUE(msg);
  EXPECT_EQ(0, msg->getValueList("268")->size());
}

// One null more than maxValues is enough to throw.
TEST(ObjectForm, ValuesBeyondTheLimitAreRefused) {
  Arr top;
  for (uint32_t i = 0; i <= ChannelLimits::price().maxValues; ++i)
    top.n();
  Decoded d(valueBytes(top));
  EXPECT_THROW(PriceDecoder(ChannelLimits::price()).decodeObject(d.top()), GenericException);
}

// References make a small message stand for many values: each is counted
// as what it stands for.
TEST(ObjectForm, ReferencesCountAsWhatTheyStandFor) {
  // This request is built only once, but it holds 20 entries, so each reference to it stands for
  // all of its values.
  Arr entries, side, sides, insts, request;
  for (int k = 0; k < 20; ++k)
    addEntry(entries, "0", 1, 1);
  side.s("B").a(entries);
  sides.a(side);
  addInstrument(insts, "I", sides);
  request.s("R").s("1").a(insts);
  // [request, ref, ref, ...]: every reference names the request (object 1).
  std::vector<uint8_t> top = {0x0A, 0, 0, 0x10, 0x01};
  std::vector<uint8_t> first = valueBytes(request);
  top.insert(top.end(), first.begin(), first.end());
  for (int k = 0; k < 0x1000; ++k) {
    top.push_back(0x07);
    top.push_back(0);
    top.push_back(1);
  }
  Decoded d(top);
  ASSERT_EQ(ZVRT_TYPE_ARRAY, zvrt_rtmp_encoded_message_type_get(d.top()));
  // The message decodes fine as an array; the refusal comes only from the price decoder counting
  // each reference as a full copy of the request.
  EXPECT_THROW(PriceDecoder(ChannelLimits::price()).decodeObject(d.top()), GenericException);
}

// The fields a message builds are bounded by its bytes: one long symbol is
// decoded, the same symbol in an instrument that references repeat is
// refused once its copies pass what the message's bytes allow.
TEST(ObjectForm, FieldsBuiltStayWithinWhatTheBytesAllow) {
  const std::string symbol(30000, 'S');
  Arr entries, side, sides, inst;
  addEntry(entries, "0", 1, 1);
  side.s("B").a(entries);
  sides.a(side);
  inst.s(symbol.c_str()).d(7).s("Q1").n().d(1234).a(sides);
  // [["R", "1", [inst, ref, ref, ...]]]: the references name the
  // instrument, object 3 after the top, the request and its list.
  auto message = [&](uint32_t references) {
    // After the top and request headers come the strings "R" and "1" (0x02, a two-byte length, the
    // text), then the instrument list marker. The list's count is written next, byte by byte.
    std::vector<uint8_t> top = {0x0A, 0, 0, 0, 1, 0x0A, 0, 0, 0, 3, 0x02, 0, 1, 'R', 0x02, 0, 1, '1', 0x0A};
    const uint32_t n = references + 1;
    for (int shift = 24; shift >= 0; shift -= 8)
      top.push_back(static_cast<uint8_t>(n >> shift));
    std::vector<uint8_t> first = valueBytes(inst);
    top.insert(top.end(), first.begin(), first.end());
    for (uint32_t k = 0; k < references; ++k)
      top.insert(top.end(), {0x07, 0, 3});
    return top;
  };
  // With no references, the single 30,000-character symbol decodes intact.
  Decoded one(message(0));
  auto msg = PriceDecoder(ChannelLimits::price()).decodeObject(one.top());
  IFieldGroup *instrument = msg->getValueList("268")->getFirst()->getValueList("9084")->getFirst();
  EXPECT_EQ(symbol, instrument->getValueString("55"));
  Decoded many(message(1000));
  ASSERT_EQ(ZVRT_TYPE_ARRAY, zvrt_rtmp_encoded_message_type_get(many.top()));
  try {
    PriceDecoder(ChannelLimits::price()).decodeObject(many.top());
    // 1,001 copies of 30,000 characters come to 30,030,000 characters, built from a message of
    // roughly 33,000 bytes.
    ADD_FAILURE() << "1,001 copies of a 30,000-character symbol were built";
  } catch (GenericException &e) {
    EXPECT_STREQ("A price message builds more fields than the channel allows", e.getMessage());
  }
}

// ---- compact frames -----------------------------------------------------------------

std::vector<std::unique_ptr<PtrMessage>> decodeCompact(const std::vector<uint8_t> &bytes,
                                                       bool *malformed = nullptr) {
  // Each decoded frame arrives through the callback and is kept in order. malformed, when given,
  // is passed straight to the decoder.
  std::vector<std::unique_ptr<PtrMessage>> out;
  PriceDecoder(ChannelLimits::price())
      .decodeCompact(
          bytes.data(), bytes.size(), [&](std::unique_ptr<PtrMessage> m) { out.push_back(std::move(m)); },
          malformed);
  return out;
}

IFieldGroup *firstInstrument(PtrMessage &m) {
  return m.getValueList("268")->getFirst()->getValueList("9084")->getFirst();
}

TEST(CompactForm, AnExtendedFrameWithOneEntry) {
  // 7,7,7; one instrument: 9000 = 0x01,0x80 (128), skipped number, H = 5;
  // one side; entry 0x85 (type 5, last), price 0xFE,0x01,0x83 (131e-2),
  // size 0x80,0x81 (1), no text.
  std::vector<uint8_t> block = {7, 7,    7,    1,    0x01, 0x80, 0x85, 0x85,
                                1, 0x85, 0xFE, 0x01, 0x83, 0x80, 0x81, 0x80};
  // Starting at true shows that the decoder itself clears the flag.
  bool malformed = true;
  auto msgs = decodeCompact(block, &malformed);
  EXPECT_FALSE(malformed);
  ASSERT_EQ(1u, msgs.size());
  PtrMessage &m = *msgs[0];
  EXPECT_STREQ("W2", m.getMsgType());
  IFieldGroup *request = m.getValueList("268")->getFirst();
  // Compact frames carry no request texts, so 9081 and 262 are present but empty.
  EXPECT_STREQ("", request->getValueString("9081"));
  EXPECT_STREQ("", request->getValueString("262"));
  IFieldGroup *i = firstInstrument(m);
  EXPECT_EQ(128, i->getValueInt("9000"));
  EXPECT_EQ(5, i->getValueInt("H"));
  IFieldGroupList *entries = i->getValueList("9085")->getFirst()->getValueList("9087");
  ASSERT_EQ(1, entries->size());
  IFieldGroup *e = entries->getFirst();
  EXPECT_STREQ("5", e->getValueString("269"));
  EXPECT_EQ(1.31, e->getValueDouble("270"));
  EXPECT_EQ(1.0, e->getValueDouble("9088"));
}

// Without the leading 7,7,7 the frames are plain, so the instrument has no "H". Each frame has one
// instrument with 9000 = 7 (0x87). The first entry's price is 10 (0x8A) times 10^-2, giving 0.1.
// The second entry's price is 0.11 and its size 2 (0x82).
TEST(CompactForm, PlainFramesHaveNoSequenceAndTextsAreSkipped) {
  // Two frames; the first entry has a text "ABC" (0x41 0x42 0xC3), the
  // second ends its side. The exponent 0xFE is -2.
  std::vector<uint8_t> frame = {1,    0x87, 1,    0x00, 0xFE, 0x8A, 0x80, 0x81, 0x41,
                                0x42, 0xC3, 0x81, 0xFE, 0x8B, 0x80, 0x82, 0x80};
  // Two identical frames must give two separate messages; the second one is checked.
  std::vector<uint8_t> block = frame;
  block.insert(block.end(), frame.begin(), frame.end());
  auto msgs = decodeCompact(block);
  ASSERT_EQ(2u, msgs.size());
  IFieldGroup *i = firstInstrument(*msgs[1]);
  EXPECT_EQ(7, i->getValueInt("9000"));
  EXPECT_EQ(nullptr, i->getField("H"));
  IFieldGroupList *entries = i->getValueList("9085")->getFirst()->getValueList("9087");
  ASSERT_EQ(2, entries->size());
  EXPECT_EQ(0.1, entries->getFirst()->getValueDouble("270"));
  IFieldGroup *second = entries->getNext();
  EXPECT_STREQ("1", second->getValueString("269"));
  EXPECT_EQ(0.11, second->getValueDouble("270"));
  EXPECT_EQ(2.0, second->getValueDouble("9088"));
}

// The frame is 18 bytes, so the block is 3 + 3 × 18 = 57 bytes. A cut at 30 leaves 27 body bytes:
// one whole frame is delivered and the flag is set for the 9 bytes left over. A cut at 39 leaves
// 36 bytes: two frames, not malformed.
TEST(CompactForm, ABlockCutAnywhereDeliversItsWholeFramesOnly) {
  std::vector<uint8_t> frame = {1,    0x87, 0x80, 0x81, 1,    0x00, 0xFE, 0x8A, 0x80,
                                0x81, 0x41, 0xC3, 0x81, 0xFE, 0x8B, 0x80, 0x82, 0x80};
  std::vector<uint8_t> block = {7, 7, 7};
  for (int k = 0; k < 3; ++k)
    block.insert(block.end(), frame.begin(), frame.end());
  for (size_t cut = 0; cut <= block.size(); ++cut) {
    // The cast gives iterator arithmetic a signed offset.
    std::vector<uint8_t> part(block.begin(), block.begin() + static_cast<long>(cut));
    bool malformed = false;
    auto msgs = decodeCompact(part, &malformed);
    size_t body = cut > 3 ? cut - 3 : 0;
    // A prefix of the 7,7,7 mark is read as plain frames and is malformed.
    if (cut >= 3) {
      EXPECT_EQ(body / frame.size(), msgs.size()) << cut;
      EXPECT_EQ(body % frame.size() != 0, malformed) << cut;
    }
  }
}

// 127 × 127 = 16,129 sides, each a 6-byte group of one entry. The frame is about 97,000 bytes, yet
// it holds more groups than the limit allows.
TEST(CompactForm, AFrameOfMoreGroupsThanAllowedIsRefused) {
  // 127 instruments of 127 sides of one entry each.
  std::vector<uint8_t> block = {0x7F};
  for (int i = 0; i < 127; ++i) {
    block.push_back(0x81);
    block.push_back(0x7F);
    for (int s = 0; s < 127; ++s)
      block.insert(block.end(), {0x80, 0x80, 0x81, 0x80, 0x81, 0x80});
  }
  EXPECT_THROW(decodeCompact(block), GenericException);
}

// One instrument with one side of many small entries (six bytes each): a
// book of 50 entries is delivered, one of 1,000 (within the group limit)
// builds far more fields than its bytes allow and is refused.
TEST(CompactForm, AFrameBuildsNoMoreFieldsThanItsBytesAllow) {
  // Each entry takes 6 bytes. A first byte of 0x80 marks the last entry of the side; 0x00 marks
  // the others.
  auto frame = [](int entries) {
    std::vector<uint8_t> block = {1, 0x81, 1};
    for (int k = 0; k < entries; ++k)
      block.insert(block.end(), {static_cast<uint8_t>(k + 1 == entries ? 0x80 : 0x00), 0x80, 0x81, 0x80, 0x81, 0x80});
    return block;
  };
  auto msgs = decodeCompact(frame(50));
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(50, firstInstrument(*msgs[0])->getValueList("9085")->getFirst()->getValueList("9087")->size());
  try {
    decodeCompact(frame(1000));
    ADD_FAILURE() << "a frame of 1,000 entries was built";
  } catch (GenericException &e) {
    EXPECT_STREQ("A price message builds more fields than the channel allows", e.getMessage());
  }
}

// ---- price channel dispatch -----------------------------------------------------------

class Collect : public IMessageReceiver {
public:
  // The receiver owns each message, so it records the type ("" when there is none) and then
  // deletes it.
  void onMessage(IMessage *m) override {
    types.push_back(m->getMsgType() ? m->getMsgType() : "");
    delete m;
  }
  std::vector<std::string> types;
};

TEST(PriceChannelDispatch, PriceDataAndOtherResponses) {
  Collect receiver;
  CMessageFactory factory;
  CZVRTVolumePriceChannel channel(&receiver, nullptr, &factory, "S", "C", "S", "");
  // Each response is decoded with the channel's own channel data before being handed to the
  // channel.
  auto deliver = [&](const std::vector<uint8_t> &bytes) {
    auto response = decodeResponse(&channel.channelData(), bytes.data(), bytes.size());
    channel.onMessage(*response);
  };
  Arr top;
  const std::vector<uint8_t> objectForm = valueBytes(top);
  deliver(encodeMessage(
      5, ZVRT_MSG_DATA_AMF0,
      {{ZVRT_KIND_STRING, "onPrice", 7}, {ZVRT_KIND_RAW, objectForm.data(), objectForm.size()}}));
  // Two plain 9-byte frames, which give two messages.
  const uint8_t frames[] = {1, 0x81, 1, 0x80, 0x80, 0x81, 0x80, 0x81, 0x80,
                            1, 0x82, 1, 0x80, 0x80, 0x81, 0x80, 0x81, 0x80};
  deliver(encodeMessage(5, ZVRT_MSG_DATA_AMF0,
                        {{ZVRT_KIND_STRING, "onPrice", 7},
                         {ZVRT_KIND_AMF3_SWITCH, nullptr, 0},
                         {ZVRT_KIND_BYTE_ARRAY, frames, sizeof frames}}));
  // A text, and a block without a whole frame: the generic handling.
  deliver(encodeMessage(5, ZVRT_MSG_DATA_AMF0,
                        {{ZVRT_KIND_STRING, "onPrice", 7}, {ZVRT_KIND_STRING, "status", 6}}));
  // Only 3 of the 9-byte frame's bytes, so not one whole frame.
  deliver(encodeMessage(5, ZVRT_MSG_DATA_AMF0,
                        {{ZVRT_KIND_STRING, "onPrice", 7},
                         {ZVRT_KIND_AMF3_SWITCH, nullptr, 0},
                         {ZVRT_KIND_BYTE_ARRAY, frames, 3}}));
  // The object form gives one W2 and the two frames give two more. The text and the cut block each
  // go to the generic handling as R2Res.
  std::vector<std::string> expected = {"W2", "W2", "W2", "R2Res", "R2Res"};
  EXPECT_EQ(expected, receiver.types);
}

} // namespace
