// Several threads sending on one socket: every message arrives whole.
#include "streamport/RTMPSocket.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(RTMPSocketConcurrency, MessagesFromSeveralThreadsDoNotInterleave) {
  testsupport::Listener listener;
  CRTMPChannelData data(nullptr);
  std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port());
  auto socket = createSocket(url.c_str(), &data);
  ASSERT_EQ(0, socket->connect(url.c_str()));
  int server = listener.accept();
  // Non-blocking mode with small buffers makes sendAll handle partial writes while three threads
  // write concurrently.
  ASSERT_TRUE(socket->setNonBlocking(true));
  // Small buffers: every message takes several partial writes.
  int small = 4096;
  setsockopt(socket->handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // 3 threads times 2 messages of 40000 bytes gives 240000 bytes expected in total.
  constexpr int kThreads = 3, kMessages = 2;
  constexpr size_t kSize = 40000;
  std::string received;
  // Reads until recv returns 0 or an error. That happens only after the client socket is closed,
  // which is why close comes before drain.join().
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(server, buf, sizeof buf, 0)) > 0)
      received.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int m = 0; m < kMessages; ++m) {
        // Each message is filled with its own byte: thread t, message m uses 'a' + t*2 + m, so 'a'
        // through 'f' appear once each.
        std::vector<uint8_t> msg(kSize, static_cast<uint8_t>('a' + t * kMessages + m));
        if (sendAll(*socket, msg.data(), msg.size()) != 0)
          failures.fetch_add(1);
      }
    });
  for (auto &w : writers)
    w.join();
  socket->close();
  drain.join();
  ::close(server);
  EXPECT_EQ(0, failures.load());
  ASSERT_EQ(kThreads * kMessages * kSize, received.size());
  // Each message is one run of its own byte.
  std::vector<bool> seen(kThreads * kMessages, false);
  // Each 40000-byte block must be one run of a single byte, and seen rejects a byte that appears
  // twice.
  for (size_t pos = 0; pos < received.size(); pos += kSize) {
    char c = received[pos];
    EXPECT_EQ(std::string(kSize, c), received.substr(pos, kSize)) << "message at " << pos << " is mixed";
    int index = c - 'a';
    ASSERT_GE(index, 0);
    ASSERT_LT(index, kThreads * kMessages);
    EXPECT_FALSE(seen[index]);
    seen[index] = true;
  }
}
