// Wireshark's RTMP dissector reads our handshake and connect command: the
// bytes are written into a capture file as one TCP conversation on port
// 1935 and tshark decodes it.
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A minimal pcap writer: Ethernet, IPv4 and TCP headers around each segment.
class PcapWriter {
public:
  // Writes the pcap global header in host byte order: the magic number, from which readers detect
  // the byte order, version 2.4, zero time zone and accuracy, and the snapshot length. The link
  // type follows.
  explicit PcapWriter(const std::string &path) : out_(path, std::ios::binary) {
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(262144);
    put32(1); // Ethernet
  }

  // One TCP segment from the client (port 50000) or the server (1935).
  void segment(bool fromClient, uint8_t flags, const std::vector<uint8_t> &payload) {
    // seq is a reference, so this side's counter advances below. The ack field is the other side's
    // next sequence number.
    uint32_t &seq = fromClient ? clientSeq_ : serverSeq_;
    uint32_t ack = fromClient ? serverSeq_ : clientSeq_;
    std::vector<uint8_t> frame;
    // Ethernet
    const uint8_t macA[6] = {2, 0, 0, 0, 0, 1}, macB[6] = {2, 0, 0, 0, 0, 2};
    // Ethernet header: destination MAC first, then source. The client uses the MAC and IP address
    // ending in 1, the server those ending in 2.
    frame.insert(frame.end(), fromClient ? macB : macA, (fromClient ? macB : macA) + 6);
    frame.insert(frame.end(), fromClient ? macA : macB, (fromClient ? macA : macB) + 6);
    frame.push_back(0x08);
    frame.push_back(0x00);
    // IPv4
    size_t ipStart = frame.size();
    // IP total length is 20 bytes of IP header, 20 of TCP header and the payload. The largest
    // payload here is 3073 bytes, far below the 16-bit limit.
    uint16_t total = static_cast<uint16_t>(20 + 20 + payload.size());
    // 0x45 is IPv4 with a five-word header; 0x40 sets Don't Fragment, TTL is 64, protocol 6 is
    // TCP, and the checksum bytes start at 0.
    uint8_t ip[20] = {0x45,
                      0,
                      static_cast<uint8_t>(total >> 8),
                      static_cast<uint8_t>(total),
                      0,
                      0,
                      0x40,
                      0,
                      64,
                      6,
                      0,
                      0,
                      127,
                      0,
                      0,
                      static_cast<uint8_t>(fromClient ? 1 : 2),
                      127,
                      0,
                      0,
                      static_cast<uint8_t>(fromClient ? 2 : 1)};
    frame.insert(frame.end(), ip, ip + 20);
    // IPv4 header checksum: the header's 16-bit words are summed with the checksum field at zero,
    // carries are folded back in, and the complement is stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
      sum += uint32_t(frame[ipStart + i]) << 8 | frame[ipStart + i + 1];
    while (sum >> 16)
      sum = (sum & 0xFFFF) + (sum >> 16);
    frame[ipStart + 10] = static_cast<uint8_t>(~sum >> 8);
    frame[ipStart + 11] = static_cast<uint8_t>(~sum);
    // TCP (checksum left 0: tshark does not verify it by default)
    uint16_t sport = fromClient ? 50000 : 1935, dport = fromClient ? 1935 : 50000;
    // 0x50 gives a five-word TCP header without options, and the window is 0xFFFF.
    uint8_t tcp[20] = {static_cast<uint8_t>(sport >> 8),
                       static_cast<uint8_t>(sport),
                       static_cast<uint8_t>(dport >> 8),
                       static_cast<uint8_t>(dport),
                       static_cast<uint8_t>(seq >> 24),
                       static_cast<uint8_t>(seq >> 16),
                       static_cast<uint8_t>(seq >> 8),
                       static_cast<uint8_t>(seq),
                       static_cast<uint8_t>(ack >> 24),
                       static_cast<uint8_t>(ack >> 16),
                       static_cast<uint8_t>(ack >> 8),
                       static_cast<uint8_t>(ack),
                       0x50,
                       flags,
                       0xFF,
                       0xFF,
                       0,
                       0,
                       0,
                       0};
    frame.insert(frame.end(), tcp, tcp + 20);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // A SYN uses one sequence number. The client starts at 1000, its SYN moves it to 1001, and the
    // 1537-byte C0C1 then moves it to 2538. The SYN ACK's 0x12 also has the SYN bit set.
    seq += static_cast<uint32_t>(payload.size()) + ((flags & 0x02) ? 1 : 0);

    // Per-packet record: timestamps rise by one second per segment with 0 microseconds, and the
    // captured and original lengths are equal.
    put32(++seconds_);
    put32(0);
    put32(static_cast<uint32_t>(frame.size()));
    put32(static_cast<uint32_t>(frame.size()));
    out_.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }

private:
  void put16(uint16_t v) { out_.write(reinterpret_cast<const char *>(&v), 2); }
  void put32(uint32_t v) { out_.write(reinterpret_cast<const char *>(&v), 4); }
  std::ofstream out_;
  uint32_t clientSeq_ = 1000, serverSeq_ = 5000, seconds_ = 1700000000;
};

} // namespace

TEST(TsharkDissector, ShowsTheConnectCommandProperties) {
  // A missing tshark fails the test rather than skipping it.
  ASSERT_EQ(0, ::access("/usr/bin/tshark", X_OK))
      << "tshark is not installed (tools/install-deps.sh installs it)";
  testsupport::TempDir dir;
  std::string pcap = dir.file("connect.pcap");
  const std::string url = "rtmp://127.0.0.1:1935/trading";
  CRTMPChannelData data(nullptr);
  auto connect = buildConnectRequest(&data, "trading", url.c_str(), nullptr);
  {
    PcapWriter w(pcap);
    w.segment(true, 0x02, {});  // SYN
    w.segment(false, 0x12, {}); // SYN ACK
    w.segment(true, 0x10, {});  // ACK
    // C0 plus C1 is 1537 bytes, as built by buildHandshakeBlock.
    std::vector<uint8_t> c0c1(1537);
    buildHandshakeBlock(c0c1.data());
    w.segment(true, 0x18, c0c1);
    // The server reply is S0 (one byte, set to 3), S1 (1536 pattern bytes) and S2, which echoes
    // the client's C1: 1 + 1536 + 1536 = 3073.
    std::vector<uint8_t> s012(3073, 0);
    s012[0] = 3;
    for (size_t i = 1; i < 1537; ++i)
      s012[i] = static_cast<uint8_t>(i * 13);
    std::copy(c0c1.begin() + 1, c0c1.end(), s012.begin() + 1537);
    w.segment(false, 0x18, s012);
    // C2 echoes S1, and the connect command follows in the same segment, so the dissector reads it
    // right after the handshake.
    std::vector<uint8_t> c2(s012.begin() + 1, s012.begin() + 1537);
    c2.insert(c2.end(), connect->bytes(), connect->bytes() + connect->length());
    w.segment(true, 0x18, c2);
  }
  std::string home = dir.file("home");
  // HOME points at an empty temporary folder, so tshark reads no user profile. -d decodes port
  // 1935 as rtmpt, and -V prints every field.
  std::string out = testsupport::run("HOME=" + home + " /usr/bin/tshark -n -r " + pcap +
                                     " -d tcp.port==1935,rtmpt -V 2>&1");
  ASSERT_NE(std::string::npos, out.find("connect")) << out.substr(0, 4000);

  // Property lines in the dissector's order, e.g. "Property 'app' String 'trading'".
  std::vector<std::pair<std::string, std::string>> props;
  // Each "Property '" line yields a name and a value. pos + 10 skips the ten characters of
  // "Property '", and only String and Number values are kept.
  for (size_t pos = out.find("Property '"); pos != std::string::npos; pos = out.find("Property '", pos + 1)) {
    size_t lineEnd = out.find('\n', pos);
    std::string line =
        out.substr(pos + 10, lineEnd == std::string::npos ? std::string::npos : lineEnd - pos - 10);
    size_t nameEnd = line.find('\'');
    if (nameEnd == std::string::npos)
      continue;
    std::string name = line.substr(0, nameEnd), rest = line.substr(nameEnd + 1);
    for (const char *kind : {" String '", " Number "}) {
      if (rest.compare(0, std::strlen(kind), kind) == 0) {
        std::string value = rest.substr(std::strlen(kind));
        // String values end with a quote, which is dropped. Number values are kept as printed.
        if (!value.empty() && value.back() == '\'')
          value.pop_back();
        props.emplace_back(name, value);
      }
    }
  }
  // The vectors are compared in order, so the dissector must show exactly these properties in this
  // order, with no other String or Number property.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"app", "trading"},
      {"flashVer", "WIN 10,0,32,18"},
      {"swfUrl", "/export/home/zvrt/projects/bin/rtmpClient"},
      {"tcUrl", url},
      {"fpad", "0"},
      {"capabilities", "15"},
      {"audioCodecs", "3191"},
      {"videoCodecs", "252"},
      {"videoFunction", "1"},
      {"pageUrl", "/export/home/zvrt/projects/bin/rtmpClient"},
      {"objectEncoding", "3"},
  };
  EXPECT_EQ(expected, props) << out.substr(0, 6000);
}
