#pragma once

// Prices for the server: a seeded random walk per instrument, and the two
// encodings of a price message (nested values and compact frames).

#include "Korvo/Korvo.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tradeserver {

struct Quote {
  uint32_t instrumentId = 0;
  std::string symbol;
  int digits = 5; // decimals of the prices
  double bid = 0, ask = 0;
  uint64_t bidSize = 0, askSize = 0;
};

std::vector<std::string> defaultInstruments();

// Quotes of the instruments in turn, each moving by a random step from its
// last one. The same seed gives the same quotes.
class PriceFeed {
public:
  PriceFeed(const std::vector<std::string> &symbols, uint64_t seed);
  const Quote &next();
  size_t instrumentCount() const { return quotes_.size(); }

private:
  std::vector<Quote> quotes_;
  std::vector<std::mt19937_64> walks_;
  size_t turn_ = 0;
};

// Compact frames. A block of extended frames starts with the bytes 7, 7, 7;
// each frame: an instrument count, then per instrument its id, the send
// time in milliseconds (read and skipped by the client), the sequence
// number ("H"), a side count and the side's entries (type byte with bit 7 on
// the last entry, price and size as decimals, then 0x80 or a text).
void startCompactBlock(std::string &block);
void appendCompactFrame(std::string &block, const Quote &q, uint64_t sequence, uint64_t sentMs,
                        const char *condition = nullptr);

// The nested form of one price message: [request id, sequence, [instrument
// [symbol, id, quote id, null, send time, [side ["BOOK", [entry [type,
// price, size, condition, null]...]]]]]].
bool buildObjectValue(zvrt_objcntr &top, const Quote &q, uint64_t sequence, double sentMs);

// Stop-bit numbers as the compact frames write them.
void putUnsigned(std::string &out, uint64_t v);
void putSigned(std::string &out, int64_t v);

} // namespace tradeserver
