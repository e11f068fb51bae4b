// Throughput of the RTMP message path on one core (processor time of the
// measuring thread, so that other programs on the machine do not count):
// decoding received call messages of 100-300 bytes and encoding call
// requests; and the sizing of a long message that arrives over many reads.
#include "bench_support.h"
#include "streamport/MessageFactory.h"
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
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

} // namespace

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

  std::printf("(checksum %zu)\n", sink);
  return 0;
}
