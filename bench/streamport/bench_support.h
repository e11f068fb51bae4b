// Helpers shared by the streamport benchmarks.
#pragma once

#include "Korvo/Korvo.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Seconds of processor time of this thread: the figures stay those of one
// core while other programs share the machine.
inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 64 server calls as streamport receives them: name, transaction id, null,
// then a text or a compact byte array; 100-290 bytes with their headers, in
// 128-byte chunks.
inline std::vector<std::vector<uint8_t>> receivedCalls() {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 64; ++i) {
    zvrt_encoder enc;
    zvrt_rtmp_encode_start(&enc);
    zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, &enc);
    double txn = i;
    const char *name = i % 2 ? "reqdas" : "onPrice";
    zvrt_rtmp_encode_body(ZVRT_KIND_STRING, name, strlen(name), ZVRT_MORE, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_DOUBLE, &txn, 0, ZVRT_MORE, &enc);
    zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, &enc);
    size_t payload = 66 + (i * 37) % 190;
    std::string bytes(payload, static_cast<char>('a' + i % 26));
    bytes[0] = static_cast<char>(0xB5);
    if (i % 2) {
      zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, &enc);
      zvrt_rtmp_encode_body(ZVRT_KIND_BYTE_ARRAY, bytes.data(), bytes.size(), ZVRT_LAST, &enc);
    } else {
      zvrt_rtmp_encode_body(ZVRT_KIND_STRING, bytes.data() + 1, bytes.size() - 1, ZVRT_LAST, &enc);
    }
    out.emplace_back(zvrt_rtmp_encoded_message_get(&enc),
                     zvrt_rtmp_encoded_message_get(&enc) + zvrt_rtmp_encoded_message_length_get(&enc));
    zvrt_rtmp_encode_finish(&enc);
  }
  return out;
}
