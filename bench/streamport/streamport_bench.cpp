// Throughput of the RTMP message path on one core (processor time of the
// measuring thread, so that other programs on the machine do not count):
// decoding received call messages of 100-300 bytes and encoding call
// requests; and the sizing of a long message that arrives over many reads.
// Then memory: the heap bytes that a price message as the server sends it
// takes in the codec's record and as the "W2" message handed to the host,
// for each byte of its wire form.
#include "bench_support.h"
#include "streamport/MessageFactory.h"
#include "streamport/PriceChannel.h"
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

template <class F> double perSecond(F &&body) {
  // Warm up, then run for about a second.
  for (int i = 0; i < 10000; ++i)
    body(i);
  long n = 0;
  const double start = cpuSeconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 20000; ++i)
      body(static_cast<int>(n + i));
    n += 20000;
    elapsed = cpuSeconds() - start;
  } while (elapsed < 1.0);
  return static_cast<double>(n) / elapsed;
}

void report(const char *what, double rate, double goal) {
  if (goal <= 0) {
    std::printf("%-58s %12.0f msg/s\n", what, rate);
    return;
  }
  std::printf("%-58s %12.0f msg/s  (goal %.0f: %s)\n", what, rate, goal, rate >= goal ? "met" : "NOT met");
}

// Heap bytes in use, counted by the operator new and delete of this program
// (which the library's allocations go through too) while counting is on:
// the blocks' usable sizes, as the allocator hands them out.
bool g_counting = false;
long long g_inUse = 0;

long long heapInUse() {
  return g_inUse;
}

// A strict array of the object form being built.
struct Values {
  zvrt_objcntr c;
  Values() { zvrt_init_objcntr(&c, true); }
  Values &add(int kind, const void *data, size_t length) {
    size_t n = 0;
    zvrt_rtmp_encode_obj(kind, data, length, &n, &c);
    zvrt_append_to_objcntr(n, &c);
    return *this;
  }
  Values &s(const char *t) { return add(ZVRT_KIND_STRING, t, std::strlen(t)); }
  Values &d(double v) { return add(ZVRT_KIND_DOUBLE, &v, 0); }
  Values &n() { return add(ZVRT_KIND_NULL, nullptr, 0); }
  Values &a(const Values &inner) { return add(ZVRT_KIND_OBJECT, &inner.c, 0); }
};

// One quote as the trade and price server sends it, in both encodings: the
// body of an "onPrice" data message.
std::vector<uint8_t> priceBody(bool compact) {
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc, 1u << 20);
  zvrt_rtmp_encode_header(12, 5, ZVRT_MSG_DATA_AMF0, 1, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "onPrice", 7, ZVRT_MORE, &enc);
  if (compact) {
    // 7,7,7; one instrument (id 5, sent at ms 1,765,000,000,000, sequence
    // 1,234), one side, bid and ask with five digits and no text.
    const uint8_t frame[] = {0x07, 0x07, 0x07, 0x01, 0x85, 0x33, 0x2F, 0x11, 0x4A, 0x64, 0x80, 0x09,
                             0xD2, 0x01, 0x00, 0xFB, 0x07, 0x13, 0x83, 0x80, 0x3D, 0x04, 0xC0, 0x80,
                             0x81, 0xFB, 0x07, 0x13, 0x85, 0x80, 0x3D, 0x04, 0xC0, 0x80};
    zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_BYTE_ARRAY, frame, sizeof frame, ZVRT_LAST, &enc);
  } else {
    Values bid, ask, entries, side, sides, inst, insts, request, top;
    bid.s("0").d(1.17123).d(1000000).s("").n();
    ask.s("1").d(1.17125).d(1000000).s("").n();
    entries.a(bid).a(ask);
    side.s("BOOK").a(entries);
    sides.a(side);
    inst.s("EUR/USD").d(5).s("Q1234").n().d(1765000000000.0).a(sides);
    insts.a(inst);
    request.s("ZVRT").s("1234").a(insts);
    top.a(request);
    zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &top.c, 0, ZVRT_LAST, &enc);
  }
  const uint8_t *p = zvrt_rtmp_encoded_message_get(&enc);
  std::vector<uint8_t> body(p + 12, p + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  return body;
}

void reportPriceMemory() {
  PriceDecoder decoder(ChannelLimits::price());
  const zvrt_decode_limits limits = ChannelLimits::price().decodeLimits();
  for (bool compact : {true, false}) {
    const std::vector<uint8_t> body = priceBody(compact);
    zvrt_record *rec = zvrt_rtmp_create_request();
    zvrt_record_set_limits(rec, &limits);
    if (zvrt_rtmp_decode_payload(ZVRT_MSG_DATA_AMF0, body.data(), body.size(), rec) != ZVRT_OK) {
      std::printf("price message not decoded: %s\n", zvrt_record_error(rec));
      zvrt_rtmp_release_request(rec);
      continue;
    }
    size_t values = 0;
    zvrt_record_storage(rec, &values);
    // The W2 message while it is handed to the host.
    const zvrt_value *first = zvrt_record_first_field(rec);
    long long held = 0;
    g_counting = true;
    const long long before = heapInUse();
    if (compact) {
      size_t length = 0;
      const uint8_t *bytes = zvrt_value_bytes(first, &length);
      decoder.decodeCompact(bytes, length, [&](std::unique_ptr<PtrMessage>) { held = heapInUse() - before; });
    } else {
      auto msg = decoder.decodeObject(first);
      held = heapInUse() - before;
    }
    g_counting = false;
    std::printf("%-58s %5zu bytes: record values %5zu (%.1fx), W2 %5lld (%.1fx)\n",
                compact ? "one quote as a compact frame (onPrice message body)"
                        : "one quote in the object form (onPrice message body)",
                body.size(), values, static_cast<double>(values) / static_cast<double>(body.size()), held,
                static_cast<double>(held) / static_cast<double>(body.size()));
    zvrt_rtmp_release_request(rec);
  }
}

} // namespace

void *operator new(size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p)
    throw std::bad_alloc();
  if (g_counting)
    g_inUse += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void *operator new[](size_t n) {
  return operator new(n);
}
void operator delete(void *p) noexcept {
  if (g_counting && p)
    g_inUse -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void *p) noexcept {
  operator delete(p);
}
void operator delete(void *p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void *p, size_t) noexcept {
  operator delete(p);
}

int main() {
  CRTMPChannelData data(nullptr);
  auto calls = receivedCalls();
  size_t minLen = 1 << 30, maxLen = 0;
  for (const auto &c : calls) {
    minLen = std::min(minLen, c.size());
    maxLen = std::max(maxLen, c.size());
  }
  std::printf("received call messages: %zu samples of %zu-%zu bytes\n", calls.size(), minLen, maxLen);

  size_t sink = 0;
  double decodeRate = perSecond([&](int i) {
    const auto &m = calls[static_cast<size_t>(i) & 63];
    auto response = decodeResponse(&data, m.data(), m.size());
    sink += zvrt_record_field_count(response->record);
  });
  report("decodeResponse (framing + AMF, new record each)", decodeRate, 2000000);

  CMessageFactory factory;
  std::vector<IMessage *> out;
  double toMessageRate = perSecond([&](int i) {
    const auto &m = calls[static_cast<size_t>(i) & 63];
    auto response = decodeResponse(&data, m.data(), m.size());
    factory.decode(response.get(), out);
    for (IMessage *msg : out)
      delete msg;
  });
  report("decodeResponse + factory decode into PtrMessage", toMessageRate, 0);

  const char *arg = "Subscribe;system_id=ZVRT;sub_system_id=1;session_id=S-1234;user_id=S-1234;";
  size_t argLen = strlen(arg);
  double encodeRate = perSecond([&](int) {
    auto req = buildCallRequest(&data, "PriceRequest", arg, argLen);
    sink += req->length();
  });
  report("buildCallRequest (name, 1, null, 74-byte text)", encodeRate, 2000000);

  // A 1 MiB data message in 128-byte chunks, handed to the message reader
  // 8 KiB more at a time as readMessage collects it.
  std::string big(1 << 20, 'x');
  zvrt_encoder enc;
  zvrt_rtmp_encode_start(&enc);
  zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_DATA_AMF0, 0, &enc);
  zvrt_rtmp_encode_body(ZVRT_KIND_STRING, big.data(), big.size(), ZVRT_LAST, &enc);
  std::vector<uint8_t> wire(zvrt_rtmp_encoded_message_get(&enc),
                            zvrt_rtmp_encoded_message_get(&enc) + zvrt_rtmp_encoded_message_length_get(&enc));
  zvrt_rtmp_encode_finish(&enc);
  CRTMPMessageReader reader(&data);
  int rounds = 0;
  const double start = cpuSeconds();
  double elapsed = 0;
  do {
    uint32_t size = 0;
    for (size_t n = 8192;; n += 8192) {
      n = std::min(n, wire.size());
      if (reader.isComplete(wire.data(), static_cast<uint32_t>(n), &size))
        break;
    }
    sink += size;
    ++rounds;
    elapsed = cpuSeconds() - start;
  } while (elapsed < 1.0);
  std::printf("%-58s %12.0f MiB/s\n", "sizing a 1 MiB message arriving in 8 KiB reads",
              rounds * (static_cast<double>(wire.size()) / (1 << 20)) / elapsed);

  reportPriceMemory();

  std::printf("(checksum %zu)\n", sink);
  return 0;
}
