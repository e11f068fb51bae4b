/*
 * Produces the prices the server sends and encodes them in its two message forms. A PriceFeed
 * keeps one quote and one seeded generator per instrument and moves one instrument per call to
 * next(), taking the instruments in turn. The compact form is a byte block that startCompactBlock
 * opens and appendCompactFrame extends once per quote. The object form is a tree of zvrt
 * containers that buildObjectValue builds from the innermost entries outward. Both forms carry the
 * sequence number the caller passes in.
 */
#include "PriceFeed.h"

#include "Brisk/Brisk.h"

#include <cmath>
#include <cstring>

namespace tradeserver {

std::vector<std::string> defaultInstruments() {
  return {"EUR/USD", "GBP/USD", "USD/JPY", "USD/CHF", "AUD/USD", "USD/CAD", "EUR/GBP", "EUR/JPY"};
}

namespace {
// Instruments missing from the table start at a middle price of 1.0, with the digit count chosen
// by the constructor.
double startPrice(const std::string &symbol) {
  struct Known {
    const char *symbol;
    double price;
  };
  static const Known known[] = {{"EUR/USD", 1.0850}, {"GBP/USD", 1.2650}, {"USD/JPY", 149.50},
                                {"USD/CHF", 0.8850}, {"AUD/USD", 0.6550}, {"USD/CAD", 1.3600},
                                {"EUR/GBP", 0.8580}, {"EUR/JPY", 162.20}};
  for (const Known &k : known)
    if (symbol == k.symbol)
      return k.price;
  return 1.0;
}
} // namespace

// Instrument ids are the 1-based positions in the list, so they match the Instrument records a
// login response lists from the same list. Each generator is seeded with seed * 1000003 + index,
// which gives every instrument its own walk, and the same seed replays the same quotes.
PriceFeed::PriceFeed(const std::vector<std::string> &symbols, uint64_t seed) {
  const std::vector<std::string> names = symbols.empty() ? defaultInstruments() : symbols;
  for (size_t i = 0; i < names.size(); ++i) {
    Quote q;
    q.instrumentId = static_cast<uint32_t>(i + 1);
    q.symbol = names[i];
    // Any symbol containing "JPY" gets 3 decimals and every other symbol gets 5. The first spread
    // is 10 points on each side of the middle: for EUR/USD, 1.0849 / 1.0851.
    q.digits = names[i].find("JPY") != std::string::npos ? 3 : 5;
    double mid = startPrice(names[i]);
    double pip = std::pow(10.0, -q.digits) * 10;
    q.bid = mid - pip;
    q.ask = mid + pip;
    q.bidSize = q.askSize = 1000000;
    quotes_.push_back(q);
    walks_.emplace_back(seed * 1000003u + i);
  }
}

const Quote &PriceFeed::next() {
  Quote &q = quotes_[turn_];
  std::mt19937_64 &g = walks_[turn_];
  turn_ = (turn_ + 1) % quotes_.size();
  const double scale = std::pow(10.0, q.digits);
  // A step of -3..3 points around the middle, a spread of 1..4 points.
  std::uniform_int_distribution<int> step(-3, 3), spread(1, 4), size(1, 50);
  double mid = std::round((q.bid + q.ask) / 2 * scale) + step(g);
  // The middle never falls below 10 points, so the bid stays above zero even after the widest
  // spread is taken off.
  if (mid < 10)
    mid = 10;
  int s = spread(g);
  q.bid = (mid - s / 2) / scale;
  q.ask = (mid - s / 2 + s) / scale;
  // Sizes are 100,000 to 5,000,000 in steps of 100,000, drawn separately for each side.
  q.bidSize = static_cast<uint64_t>(size(g)) * 100000;
  q.askSize = static_cast<uint64_t>(size(g)) * 100000;
  return q;
}

void putUnsigned(std::string &out, uint64_t v) {
  Brisk::writeUnsigned(out, v);
}
void putSigned(std::string &out, int64_t v) {
  Brisk::writeSigned(out, v);
}

// assign replaces whatever the block held, so one string can be reused for each message.
void startCompactBlock(std::string &block) {
  block.assign("\x07\x07\x07", 3);
}

namespace {
// A decimal is written as the exponent -digits followed by the scaled mantissa. For example,
// 1.08501 with 5 digits is written as -5, then 108501.
void putDecimal(std::string &out, double value, int digits) {
  putSigned(out, -digits);
  putUnsigned(out, static_cast<uint64_t>(std::llround(value * std::pow(10.0, digits))));
}
// The size is written as a decimal with exponent 0. The entry ends with either the condition text
// or the single byte 0x80 when there is no condition.
void putEntry(std::string &out, int type, bool last, double price, uint64_t size, int digits,
              const char *condition) {
  out.push_back(static_cast<char>((type & 0x7F) | (last ? 0x80 : 0)));
  putDecimal(out, price, digits);
  putSigned(out, 0);
  putUnsigned(out, size);
  if (condition && *condition) {
    // 7-bit characters, bit 7 on the last one.
    size_t n = std::strlen(condition);
    for (size_t i = 0; i < n; ++i)
      out.push_back(static_cast<char>((condition[i] & 0x7F) | (i + 1 == n ? 0x80 : 0)));
  } else {
    out.push_back(static_cast<char>(0x80));
  }
}
} // namespace

void appendCompactFrame(std::string &block, const Quote &q, uint64_t sequence, uint64_t sentMs,
                        const char *condition) {
  block.push_back(1); // one instrument
  putUnsigned(block, q.instrumentId);
  putUnsigned(block, sentMs);
  // Only the low 32 bits of the sequence are written, so the value seen on the wire wraps after
  // 2^32 messages.
  putUnsigned(block, sequence & 0xFFFFFFFFu);
  block.push_back(1); // one side
  putEntry(block, 0, false, q.bid, q.bidSize, q.digits, nullptr);
  putEntry(block, 1, true, q.ask, q.askSize, q.digits, condition);
}

namespace {
// Appends the item last encoded into `c` (a value of `kind`).
bool add(zvrt_objcntr &c, int kind, const void *data, size_t length) {
  // The value is encoded into the container's buffer first, then appended. A failed encode leaves
  // the container unchanged and returns false.
  size_t n = 0;
  return zvrt_rtmp_encode_obj(kind, data, length, &n, &c) == ZVRT_OK &&
         zvrt_append_to_objcntr(n, &c) == ZVRT_OK;
}
bool addString(zvrt_objcntr &c, const std::string &s) {
  return add(c, ZVRT_KIND_STRING, s.data(), s.size());
}
bool addDouble(zvrt_objcntr &c, double d) {
  return add(c, ZVRT_KIND_DOUBLE, &d, 0);
}
bool addNull(zvrt_objcntr &c) {
  return add(c, ZVRT_KIND_NULL, nullptr, 0);
}
bool addArray(zvrt_objcntr &c, zvrt_objcntr &inner) {
  return add(c, ZVRT_KIND_OBJECT, &inner, 0);
}
double rounded(double v, int digits) {
  double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}
} // namespace

// Containers are filled innermost first, because each one must be complete before it is added to
// its parent. The && chain stops at the first failure and reports it, leaving any partly filled
// parts unused. Prices are rounded to the quote's digits so the doubles print cleanly.
bool buildObjectValue(zvrt_objcntr &top, const Quote &q, uint64_t sequence, double sentMs) {
  zvrt_objcntr bid, ask, entries, side, sides, inst, insts, request;
  for (zvrt_objcntr *c : {&bid, &ask, &entries, &side, &sides, &inst, &insts, &request})
    zvrt_init_objcntr(c, true);
  bool ok = addString(bid, "0") && addDouble(bid, rounded(q.bid, q.digits)) &&
            addDouble(bid, static_cast<double>(q.bidSize)) && addString(bid, "") && addNull(bid);
  ok = ok && addString(ask, "1") && addDouble(ask, rounded(q.ask, q.digits)) &&
       addDouble(ask, static_cast<double>(q.askSize)) && addString(ask, "") && addNull(ask);
  ok = ok && addArray(entries, bid) && addArray(entries, ask);
  ok = ok && addString(side, "BOOK") && addArray(side, entries) && addArray(sides, side);
  ok = ok && addString(inst, q.symbol) && addDouble(inst, q.instrumentId) &&
       addString(inst, "Q" + std::to_string(sequence)) && addNull(inst) && addDouble(inst, sentMs) &&
       addArray(inst, sides) && addArray(insts, inst);
  ok = ok && addString(request, "ZVRT") && addString(request, std::to_string(sequence)) &&
       addArray(request, insts) && addArray(top, request);
  return ok;
}

} // namespace tradeserver
