/*
 * Decodes price pushes into "W2" messages of nested field groups and runs the price channels. When
 * a response's first field is an object or array, decodeObject walks it as requests, instruments,
 * sides and entries. When the first field is bytes, decodeCompact splits it into one message per
 * compact frame. Anything else goes to the generic CChannel::onMessage. For each message or frame,
 * a Budget counts values, groups and estimated bytes of the fields built, and throws
 * GenericException once over the channel's limits. CZVRTVolumePriceChannel subscribes and
 * unsubscribes with "PriceRequest" calls; CLLPriceChannel sends FCSubscribe when started and the
 * stream setup commands when the subscription is confirmed.
 */
#include "streamport/PriceChannel.h"

#include "Brisk/Brisk.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// ---- decoding ---------------------------------------------------------------------

namespace {

// Both kinds are walked by index with rtmp_obj_get_field, so either form is accepted wherever a
// container is expected.
bool isContainer(const zvrt_value *v) {
  int t = zvrt_rtmp_encoded_message_type_get(v);
  return t == ZVRT_TYPE_OBJECT || t == ZVRT_TYPE_ARRAY;
}

// Counts what one message makes and refuses more than the limits allow:
// values looked at, groups made, and the bytes of the fields built (their
// objects as the model lays them out, and texts beyond what a string holds
// in itself), against an allowance that grows with the bytes decoded.
class Budget {
public:
  // The allowance is computed in 64 bits so the product cannot overflow; with modelBytes 65536 and
  // modelBytesPerByte 2, a 1000-byte message may build 65536 + 2000 = 67536 bytes.
  Budget(const ChannelLimits &limits, size_t wireBytes)
      : limits_(limits), modelLimit_(uint64_t(limits.modelBytes) + uint64_t(limits.modelBytesPerByte) * wireBytes) {}
  void value(size_t n = 1) {
    values_ += n;
    // A count equal to maxValues still passes; only the next value throws.
    if (values_ > limits_.maxValues)
      throw GenericException("A price message holds more values than the channel allows");
  }
  // A group with room for a few fields, in a list.
  void group() {
    if (++groups_ > limits_.maxGroups)
      throw GenericException("A price message makes more groups than the channel allows");
    // Estimated cost: the group object, four name-and-field pairs and two pointers of list
    // overhead.
    bytes(sizeof(PtrFieldGroup) + 4 * sizeof(std::pair<std::string, PtrField *>) + 2 * sizeof(void *));
  }
  void list() { bytes(sizeof(PtrFieldGroupList) + sizeof(PtrField)); }
  void field(size_t textLength = 0) {
    // A text of at most 15 bytes costs only the field; a 20-byte text adds 21, counting its
    // terminator.
    bytes(sizeof(PtrField) + (textLength > kInlineText ? textLength + 1 : 0));
  }

private:
  static constexpr size_t kInlineText = 15; // what a string holds without the heap
  // Every charge is made before the object it stands for is built, so an over-limit message throws
  // before allocating it.
  void bytes(size_t n) {
    model_ += n;
    if (model_ > modelLimit_)
      throw GenericException("A price message builds more fields than the channel allows");
  }
  // Held by reference: the limits passed in must outlive the Budget.
  const ChannelLimits &limits_;
  const uint64_t modelLimit_;
  size_t values_ = 0, groups_ = 0;
  uint64_t model_ = 0;
};

// Sets a field from a value of the expected type; anything else leaves it
// out.
void setString(PtrFieldGroup &g, const char *name, const zvrt_value *v, Budget &budget) {
  // The type is checked before any charge, so a wrongly typed element costs only the value
  // Elements::at already counted.
  if (zvrt_rtmp_encoded_message_type_get(v) != ZVRT_TYPE_STRING)
    return;
  size_t length = 0;
  zvrt_value_bytes(v, &length);
  budget.field(length);
  // Charged with the encoded byte length before the string is made.
  g.setValue(name, zvrt_value_string(v).c_str());
}
void setDouble(PtrFieldGroup &g, const char *name, const zvrt_value *v, Budget &budget) {
  if (zvrt_rtmp_encoded_message_type_get(v) != ZVRT_TYPE_NUMBER)
    return;
  budget.field();
  g.setValueDouble(name, rtmp_encoded_message_get_double(v));
}

// Elements of a container, each counted against the budget as it is looked
// at.
struct Elements {
  const zvrt_value *container;
  size_t count;
  // The count is read once, when the container is wrapped.
  explicit Elements(const zvrt_value *c) : container(c), count(rtmp_obj_get_field_count(c)) {}
  // Each call charges one value. There is no bounds check here: callers read fixed indices only
  // after checking the field count (at least 3 for a request, 6 for an instrument, 2 for a side, 5
  // for an entry).
  const zvrt_value *at(size_t i, Budget &budget) const {
    budget.value();
    return rtmp_obj_get_field(container, i);
  }
};

PtrFieldGroup *entryGroup(const zvrt_value *q, Budget &budget) {
  // Elements 0 to 3 become "269" and "276" (strings) and "270" and "9088" (numbers); a wrongly
  // typed element leaves its field out, but the group is still made.
  Elements e(q);
  budget.group();
  auto g = std::make_unique<PtrFieldGroup>();
  setString(*g, "269", e.at(0, budget), budget);
  setDouble(*g, "270", e.at(1, budget), budget);
  setDouble(*g, "9088", e.at(2, budget), budget);
  setString(*g, "276", e.at(3, budget), budget);
  return g.release();
}

// A side: "9086" and its entries; null when element 1 is no container.
PtrFieldGroup *sideGroup(const zvrt_value *s, Budget &budget) {
  Elements e(s);
  // Element 1 is checked before the group is charged, so a side without a container there costs
  // one value and yields nothing.
  const zvrt_value *entries = e.at(1, budget);
  if (!isContainer(entries))
    return nullptr;
  budget.group();
  auto g = std::make_unique<PtrFieldGroup>();
  setString(*g, "9086", e.at(0, budget), budget);
  budget.list();
  auto list = std::make_unique<PtrFieldGroupList>();
  Elements qs(entries);
  for (size_t i = 0; i < qs.count; ++i) {
    const zvrt_value *q = qs.at(i, budget);
    // Entries that are not containers or have fewer than five elements are skipped; the "9087"
    // list is attached even when it ends up empty.
    if (isContainer(q) && rtmp_obj_get_field_count(q) >= 5)
      list->attach(entryGroup(q, budget));
  }
  g->attachList("9087", list.release());
  return g.release();
}

// An instrument; null when element 5 is no container.
PtrFieldGroup *instrumentGroup(const zvrt_value *inst, Budget &budget) {
  Elements e(inst);
  const zvrt_value *sides = e.at(5, budget);
  if (!isContainer(sides))
    return nullptr;
  budget.group();
  auto g = std::make_unique<PtrFieldGroup>();
  setString(*g, "55", e.at(0, budget), budget);
  setDouble(*g, "9082", e.at(1, budget), budget);
  setString(*g, "299", e.at(2, budget), budget);
  setDouble(*g, "9083", e.at(4, budget), budget);
  budget.list();
  auto list = std::make_unique<PtrFieldGroupList>();
  Elements ss(sides);
  for (size_t i = 0; i < ss.count; ++i) {
    const zvrt_value *s = ss.at(i, budget);
    // A side needs at least two elements, and sideGroup can still return null, which is left out
    // of "9085".
    if (isContainer(s) && rtmp_obj_get_field_count(s) >= 2)
      if (PtrFieldGroup *side = sideGroup(s, budget))
        list->attach(side);
  }
  g->attachList("9085", list.release());
  return g.release();
}

// 10^n; exact up to 10^22, the largest power of ten a double holds exactly.
double powerOfTen(int n) {
  static const double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // n must not be negative: decimal passes the exponent's absolute value. Above 308 std::pow gives
  // infinity for a double.
  return n <= 22 ? exact[n] : std::pow(10.0, n);
}

// Reads a compact block within its bounds.
class CompactReader {
public:
  CompactReader(const uint8_t *p, const uint8_t *end) : p_(p), end_(end) {}
  bool atEnd() const { return p_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool byte(uint8_t &b) {
    if (p_ >= end_)
      return false;
    b = *p_++;
    return true;
  }
  // Stop-bit integers of up to eight bytes.
  bool unsignedValue(uint64_t &v) { return Brisk::readUnsigned(p_, end_, v, 8); }
  bool signedValue(int64_t &v) { return Brisk::readSigned(p_, end_, v, 8); }
  // A signed exponent and an unsigned mantissa: mantissa * 10^exponent.
  bool decimal(double &d) {
    int64_t e;
    uint64_t m;
    // The exponent comes first, then the mantissa; on a failed read d is left untouched and the
    // frame is treated as cut short.
    if (!signedValue(e) || !unsignedValue(m))
      return false;
    // An exponent outside ±400 fails the frame. Otherwise, exponent 3 with mantissa 5 gives 5 *
    // 1000 = 5000.
    if (e < -400 || e > 400)
      return false;
    // A division by an exact power of ten rounds once, so 131e-2 is the
    // double closest to 1.31.
    d = e >= 0 ? static_cast<double>(m) * powerOfTen(static_cast<int>(e))
               : static_cast<double>(m) / powerOfTen(static_cast<int>(-e));
    return true;
  }
  // A text of 7-bit bytes up to and including the first with bit 7 set.
  bool skipText() {
    // The text is skipped, not kept; a block that ends before a byte with bit 7 set fails the
    // frame.
    for (;;) {
      uint8_t b;
      if (!byte(b))
        return false;
      if (b & 0x80)
        return true;
    }
  }

private:
  const uint8_t *p_;
  const uint8_t *end_;
};

void setDecimalText(PtrFieldGroup &g, const char *name, unsigned value) {
  // Twelve bytes hold any unsigned 32-bit value in decimal (ten digits) plus the terminator; the
  // callers pass at most 127.
  char text[12];
  std::snprintf(text, sizeof text, "%u", value);
  g.setValue(name, text);
}

// One frame into `msg`; false when the block ends inside it.
bool compactFrame(CompactReader &r, bool extended, PtrMessage &msg, Budget &budget) {
  // Frame layout: a count byte of instruments; for each instrument an id (in the extended form two
  // more numbers, the second kept as "H") and a count byte of sides; for each side, entries up to
  // the one whose first byte has bit 7 set. An entry is that byte, a price decimal, a size decimal
  // and a flag byte, with a text after the flag unless the flag's bit 7 is set.
  auto request = std::make_unique<PtrFieldGroup>();
  budget.group();
  budget.field();
  // Compact frames set "9081" and "262" to empty text, where the object form takes them from a
  // request's elements 0 and 1.
  request->setValue("9081", "");
  budget.field();
  request->setValue("262", "");
  budget.list();
  auto instruments = std::make_unique<PtrFieldGroupList>();
  uint8_t n;
  // Nothing is attached to msg until the last line, so a frame cut short leaves msg empty and its
  // partly built groups are freed by their unique_ptrs.
  if (!r.byte(n))
    return false;
  // Bit 7 of the count byte is ignored: 0x83 means three instruments.
  for (int i = 0; i < (n & 0x7F); ++i) {
    budget.group();
    auto inst = std::make_unique<PtrFieldGroup>();
    uint64_t v;
    if (!r.unsignedValue(v))
      return false;
    budget.field();
    // The id is cut to its low 32 bits and stored as int, so 2^32 + 5 becomes 5.
    inst->setValueInt("9000", static_cast<int>(static_cast<uint32_t>(v)));
    if (extended) {
      // The first extra number is read only to move past it; the second is what "H" keeps.
      if (!r.unsignedValue(v) || !r.unsignedValue(v))
        return false;
      budget.field();
      inst->setValueInt("H", static_cast<int>(static_cast<uint32_t>(v)));
    }
    budget.list();
    auto sides = std::make_unique<PtrFieldGroupList>();
    uint8_t m;
    if (!r.byte(m))
      return false;
    for (int s = 0; s < (m & 0x7F); ++s) {
      budget.group();
      auto side = std::make_unique<PtrFieldGroup>();
      budget.list();
      auto entries = std::make_unique<PtrFieldGroupList>();
      // The loop runs at least once, so every side has an entry. Example: a first entry byte 0x01
      // followed later by 0x82 gives two entries, with "269" as "1" and "2".
      for (bool last = false; !last;) {
        budget.group();
        auto entry = std::make_unique<PtrFieldGroup>();
        uint8_t b, c;
        double price, size;
        if (!r.byte(b))
          return false;
        last = (b & 0x80) != 0;
        budget.field();
        setDecimalText(*entry, "269", b & 0x7F);
        if (!r.decimal(price) || !r.decimal(size) || !r.byte(c))
          return false;
        budget.field();
        budget.field();
        entry->setValueDouble("270", price);
        entry->setValueDouble("9088", size);
        // Bit 7 of the flag byte set means no text follows the entry.
        if (!(c & 0x80) && !r.skipText())
          return false;
        entries->attach(entry.release());
      }
      side->attachList("9087", entries.release());
      sides->attach(side.release());
    }
    inst->attachList("9085", sides.release());
    instruments->attach(inst.release());
  }
  request->attachList("9084", instruments.release());
  budget.list();
  auto requests = std::make_unique<PtrFieldGroupList>();
  requests->attach(request.release());
  msg.group().attachList("268", requests.release());
  return true;
}

} // namespace

// The allowance grows with the encoded size of the top value. Elements that are not containers,
// have fewer than three elements, or lack a container at index 2 are skipped. The message is
// returned even when no request passes, with an empty "268" list. A Budget exception leaves
// through deliverPrices to CChannelInboxProcessor::run, which reports the connection lost.
std::unique_ptr<PtrMessage> PriceDecoder::decodeObject(const zvrt_value *top) {
  size_t wireBytes = 0;
  zvrt_value_bytes(top, &wireBytes);
  Budget budget(limits_, wireBytes);
  // Charges the top "268" list before the message exists.
  budget.list();
  auto msg = std::make_unique<PtrMessage>("W2");
  auto requests = std::make_unique<PtrFieldGroupList>();
  Elements es(top);
  for (size_t i = 0; i < es.count; ++i) {
    const zvrt_value *e = es.at(i, budget);
    if (!isContainer(e) || rtmp_obj_get_field_count(e) < 3)
      continue;
    Elements fields(e);
    const zvrt_value *insts = fields.at(2, budget);
    if (!isContainer(insts))
      continue;
    budget.group();
    auto request = std::make_unique<PtrFieldGroup>();
    setString(*request, "9081", fields.at(0, budget), budget);
    setString(*request, "262", fields.at(1, budget), budget);
    budget.list();
    auto list = std::make_unique<PtrFieldGroupList>();
    Elements is(insts);
    for (size_t k = 0; k < is.count; ++k) {
      const zvrt_value *inst = is.at(k, budget);
      if (isContainer(inst) && rtmp_obj_get_field_count(inst) >= 6)
        if (PtrFieldGroup *g = instrumentGroup(inst, budget))
          list->attach(g);
    }
    request->attachList("9084", list.release());
    requests->attach(request.release());
  }
  msg->group().attachList("268", requests.release());
  return msg;
}

// Frames are handed to sink one by one as each completes, so a frame cut short stops the loop,
// sets *malformed, and leaves the frames before it delivered. The return value counts the frames
// delivered. A null block is read as empty: no frames, and malformed stays false.
size_t PriceDecoder::decodeCompact(const uint8_t *bytes, size_t length,
                                   const std::function<void(std::unique_ptr<PtrMessage>)> &sink,
                                   bool *malformed) {
  if (malformed)
    *malformed = false;
  // With length 0, end equals p and the loop does not run.
  if (!bytes)
    length = 0;
  const uint8_t *p = bytes, *end = bytes + length;
  bool extended = false;
  // The three-byte prefix marks every frame of the block as extended; a two-byte block 7, 7 is
  // read as frame data.
  if (length >= 3 && p[0] == 7 && p[1] == 7 && p[2] == 7) {
    extended = true;
    p += 3;
  }
  CompactReader reader(p, end);
  size_t count = 0;
  while (!reader.atEnd()) {
    // A frame may build fields for the bytes of the block from its start on.
    Budget budget(limits_, reader.left());
    auto msg = std::make_unique<PtrMessage>("W2");
    if (!compactFrame(reader, extended, *msg, budget)) {
      if (malformed)
        *malformed = true;
      break;
    }
    sink(std::move(msg));
    ++count;
  }
  return count;
}

// ---- price channel ----------------------------------------------------------------

CRTMP2PriceChannel::CRTMP2PriceChannel(IMessageReceiver *receiver, Tilvan::Logger *logger,
                                       IRTMPMessageFactory *factory, const char *sessionId)
    : CChannel(receiver, logger, factory, ChannelLimits::price()), sessionId_(sessionId ? sessionId : ""),
      decoder_(limits()) {}

CRTMP2PriceChannel::~CRTMP2PriceChannel() {
  close();
}

std::string CRTMP2PriceChannel::applicationOf(const char *url) {
  std::string u = url ? url : "";
  size_t scheme = u.find("://");
  size_t slash = u.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : u.substr(slash + 1);
}

std::unique_ptr<CRTMPConnectRequest> CRTMP2PriceChannel::createConnectRequest(const char *url) {
  std::string application = applicationOf(url);
  return buildConnectRequest(&channelData(), application.c_str(), url, sessionId_.c_str());
}

// Answers whether the response was handled as prices. The object form always counts as handled.
// The byte form counts only when at least one frame came out, so a block whose first frame is cut
// short goes on to the generic factory.
bool CRTMP2PriceChannel::deliverPrices(CRTMPResponse &response) {
  const zvrt_value *first = zvrt_record_first_field(response.record);
  int type = zvrt_rtmp_encoded_message_type_get(first);
  if (type == ZVRT_TYPE_OBJECT || type == ZVRT_TYPE_ARRAY) {
    std::unique_ptr<PtrMessage> msg = decoder_.decodeObject(first);
    // Ownership passes to deliver, which hands the message to the receiver or deletes it when
    // there is none.
    deliver(msg.release());
    return true;
  }
  if (type == ZVRT_TYPE_BYTES) {
    size_t length = 0;
    const uint8_t *bytes = zvrt_value_bytes(first, &length);
    bool malformed = false;
    size_t n = decoder_.decodeCompact(
        bytes, length, [this](std::unique_ptr<PtrMessage> m) { deliver(m.release()); }, &malformed);
    if (malformed)
      logError("A compact price block of %zu bytes ends inside a frame; the rest of it is dropped", length);
    return n > 0;
  }
  return false;
}

void CRTMP2PriceChannel::onMessage(CRTMPResponse &response) {
  if (!deliverPrices(response))
    CChannel::onMessage(response);
}

// ---- volume channel -------------------------------------------------------------

CZVRTVolumePriceChannel::CZVRTVolumePriceChannel(IMessageReceiver *receiver, Tilvan::Logger *logger,
                                                 IRTMPMessageFactory *factory, const char *sessionId,
                                                 const char *subSystemId, const char *userId,
                                                 const char *priceStream)
    : CRTMP2PriceChannel(receiver, logger, factory, sessionId), subSystemId_(subSystemId ? subSystemId : ""),
      userId_(userId ? userId : ""), priceStream_(priceStream ? priceStream : "") {}

CZVRTVolumePriceChannel::~CZVRTVolumePriceChannel() {
  close();
}

std::string CZVRTVolumePriceChannel::subscribeText() const {
  char text[1024];
  // snprintf cuts the text at 1023 bytes. Without a price stream the text ends with ";" after
  // user_id and has no price_stream key.
  if (!priceStream_.empty())
    std::snprintf(text, sizeof text,
                  "Subscribe;system_id=ZVRT;sub_system_id=%s;session_id=%s;user_id=%s;price_stream=%s",
                  subSystemId_.c_str(), sessionId_.c_str(), userId_.c_str(), priceStream_.c_str());
  else
    std::snprintf(text, sizeof text, "Subscribe;system_id=ZVRT;sub_system_id=%s;session_id=%s;user_id=%s;",
                  subSystemId_.c_str(), sessionId_.c_str(), userId_.c_str());
  return text;
}

void CZVRTVolumePriceChannel::sendPriceRequest(const std::string &text) {
  // sendNow writes on the caller's thread, past the outbox queue, and throws GenericException when
  // the socket is gone or the send fails.
  auto request = buildCallRequest(&channelData(), "PriceRequest", text.c_str(), text.size());
  sendNow(*request);
}

void CZVRTVolumePriceChannel::subscribe() {
  sendPriceRequest(subscribeText());
}

void CZVRTVolumePriceChannel::unsubscribe() {
  char text[1024];
  // Stop is sent before Close; if Stop fails, the exception means Close is never sent.
  std::snprintf(text, sizeof text, "Stop;session_id=%s;", sessionId_.c_str());
  sendPriceRequest(text);
  std::snprintf(text, sizeof text, "Close;session_id=%s;", sessionId_.c_str());
  sendPriceRequest(text);
}

// ---- LimeLight channel ------------------------------------------------------------

namespace {

constexpr int32_t kZero = 0, kOne = 1, kTwo = 2;

// A command of type 17: the format byte, the name, then the items.
struct Command {
  // If any encoding step fails, ok turns false, the remaining items are skipped, and send throws
  // instead of sending a partial command; the destructor finishes the encoder either way.
  zvrt_encoder enc;
  bool ok = true;
  Command(int headerSize, uint32_t streamId, const char *name) {
    zvrt_rtmp_encode_start(&enc);
    ok = zvrt_rtmp_encode_header(headerSize, 3, ZVRT_MSG_COMMAND_AMF3, streamId, &enc) == ZVRT_OK &&
         zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_FORMAT, nullptr, 0, ZVRT_MORE, &enc) == ZVRT_OK &&
         zvrt_rtmp_encode_body(ZVRT_KIND_STRING, name, std::strlen(name), ZVRT_MORE, &enc) == ZVRT_OK;
  }
  ~Command() { zvrt_rtmp_encode_finish(&enc); }
  Command &item(int kind, const void *data, size_t length, bool last = false) {
    ok = ok && zvrt_rtmp_encode_body(kind, data, length, last ? ZVRT_LAST : ZVRT_MORE, &enc) == ZVRT_OK;
    return *this;
  }
  void send(CChannel &channel) {
    if (!ok)
      throw GenericException(CChannel::kIoError);
    channel.sendNow(zvrt_rtmp_encoded_message_get(&enc), zvrt_rtmp_encoded_message_length_get(&enc));
  }
};

} // namespace

CLLPriceChannel::CLLPriceChannel(IMessageReceiver *receiver, Tilvan::Logger *logger,
                                 IRTMPMessageFactory *factory)
    : CRTMP2PriceChannel(receiver, logger, factory, nullptr) {}

CLLPriceChannel::~CLLPriceChannel() {
  close();
}

void CLLPriceChannel::start() {
  // The threads run before FCSubscribe is sent, so the inbox thread reads the subscription's
  // answer and onMessage then sends the stream setup.
  CChannel::start();
  Command c(12, 0, "FCSubscribe");
  c.item(ZVRT_KIND_NUMBER, &kZero, 0)
      .item(ZVRT_KIND_NULL, nullptr, 0)
      .item(ZVRT_KIND_STRING, "zvrt", 4, true);
  c.send(*this);
}

// Runs on the inbox thread from onMessage. It sends createStream on stream 0, then receiveAudio,
// receiveVideo and play on stream 1, in that order. A failed send throws to the inbox thread,
// which reports the channel lost.
void CLLPriceChannel::sendStreamSetup() {
  {
    Command c(8, 0, "createStream");
    c.item(ZVRT_KIND_NUMBER, &kTwo, 0).item(ZVRT_KIND_NULL, nullptr, 0, true);
    c.send(*this);
  }
  for (auto [size, name] : {std::pair<int, const char *>{12, "receiveAudio"}, {4, "receiveVideo"}}) {
    Command c(size, 1, name);
    c.item(ZVRT_KIND_NUMBER, &kZero, 0)
        .item(ZVRT_KIND_NULL, nullptr, 0)
        .item(ZVRT_KIND_BOOLEAN, &kOne, 0)
        .item(ZVRT_KIND_BOOLEAN, &kOne, 0, true);
    c.send(*this);
  }
  Command c(8, 1, "play");
  c.item(ZVRT_KIND_NUMBER, &kZero, 0)
      .item(ZVRT_KIND_NULL, nullptr, 0)
      .item(ZVRT_KIND_STRING, "zvrt", 4, true);
  c.send(*this);
}

void CLLPriceChannel::onMessage(CRTMPResponse &response) {
  // The subscription answer is consumed here and never reaches price decoding.
  if (response.classCode() == ZVRT_CLASS_SUBSCRIBED) {
    sendStreamSetup();
    return;
  }
  CRTMP2PriceChannel::onMessage(response);
}
