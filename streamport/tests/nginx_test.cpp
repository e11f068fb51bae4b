// Against a real RTMP server: nginx with its RTMP module, directly and
// through a TLS terminator.
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include "Ledra/Exceptions.h"
#include "NginxServer.h"
#include "RtmpReplies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One nginx server is shared by every test of the suite: it is started once before the first test
// and deleted after the last. SetUpTestSuite cannot fail a test, so it only keeps the start error
// for SetUp to check.
class NginxTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::NginxServer;
    startError_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // An empty startError_ means the server started. Otherwise each test fails here with the
  // server's message, before it opens any socket.
  void SetUp() override { ASSERT_EQ("", startError_) << "the RTMP server could not be started"; }

  static testsupport::NginxServer *server_;
  static std::string startError_;
};
testsupport::NginxServer *NginxTest::server_ = nullptr;
std::string NginxTest::startError_;

using testsupport::joined;
using testsupport::readUntil;

// Connects, waits for the connect reply, then asks for a stream and checks the reply. Fatal
// assertions here return only from this helper, which is enough because the test ends right after
// it. The server's error log is attached to each failure that depends on the server.
void connectAndCreateStream(const std::string &url, const std::string &errorLog) {
  Tilvan::Logger logger;
  CRTMPChannelData data(&logger);
  auto socket = createSocket(url.c_str(), &data);
  ASSERT_NE(nullptr, socket);
  ASSERT_EQ(0, socket->connect(url.c_str())) << url;
  auto connect = buildConnectRequest(&data, "trading", url.c_str(), nullptr);
  CRTMPMessageReader reader(&data);
  ASSERT_NO_THROW(handshake(*socket, *connect, reader, url.c_str(), 5000)) << errorLog;

  std::vector<std::string> seen;
  // readUntil returns null when no "_result" arrives. seen collects what came before it and is
  // printed on failure.
  auto result = readUntil(*socket, data, "_result", seen);
  ASSERT_NE(nullptr, result) << "no reply to connect; saw: " << joined(seen) << "\n" << errorLog;
  // The connect reply: an information object with the success code.
  ASSERT_GE(zvrt_record_field_count(result->record), 1u);
  const zvrt_value *info = zvrt_record_first_field(result->record);
  ASSERT_EQ(ZVRT_TYPE_OBJECT, zvrt_rtmp_encoded_message_type_get(info));
  EXPECT_EQ("NetConnection.Connect.Success", testsupport::memberText(info, "code"));

  auto call = buildCallRequest(&data, "createStream", nullptr, 0);
  ASSERT_EQ(0, sendAll(*socket, call->bytes(), call->length()));
  // seen is reused from the connect read, so it holds everything from both reads. The chunk size
  // check below passes wherever the server sent it before this reply.
  auto created = readUntil(*socket, data, "_result", seen);
  ASSERT_NE(nullptr, created) << "no reply to createStream; saw: " << joined(seen) << "\n" << errorLog;
  // The server announced its chunk size (4096 in its configuration) on the way.
  EXPECT_NE(std::string::npos, joined(seen).find("SetChunkSize 4096")) << joined(seen);
  EXPECT_EQ(1.0, zvrt_record_transaction_id(created->record));
  ASSERT_EQ(1u, zvrt_record_field_count(created->record));
  const zvrt_value *streamId = zvrt_record_first_field(created->record);
  ASSERT_EQ(ZVRT_TYPE_NUMBER, zvrt_rtmp_encoded_message_type_get(streamId));
  // Any id of at least 1 is accepted rather than one fixed value.
  EXPECT_GE(rtmp_encoded_message_get_double(streamId), 1.0);
  socket->close();
}

} // namespace

TEST_F(NginxTest, ConnectAndCreateStreamOverTcp) {
  connectAndCreateStream("rtmp://127.0.0.1:" + std::to_string(server_->rtmpPort()) + "/trading",
                         server_->errorLog());
}

TEST_F(NginxTest, ConnectAndCreateStreamOverTls) {
  connectAndCreateStream("rtmps://127.0.0.1:" + std::to_string(server_->tlsPort()) + "/trading",
                         server_->errorLog());
}

// There are two accepted ways to be refused: the handshake throws, or it completes but no
// "_result" ever comes. Either sets refused.
TEST_F(NginxTest, UnknownApplicationIsRefused) {
  std::string url = "rtmp://127.0.0.1:" + std::to_string(server_->rtmpPort()) + "/nosuchapp";
  Tilvan::Logger logger;
  CRTMPChannelData data(&logger);
  auto socket = createSocket(url.c_str(), &data);
  ASSERT_EQ(0, socket->connect(url.c_str()));
  auto connect = buildConnectRequest(&data, "nosuchapp", url.c_str(), nullptr);
  CRTMPMessageReader reader(&data);
  // The server drops the connection: either the handshake fails or no
  // "_result" follows.
  bool refused = false;
  try {
    handshake(*socket, *connect, reader, url.c_str(), 5000);
    std::vector<std::string> seen;
    refused = readUntil(*socket, data, "_result", seen) == nullptr;
  } catch (const GenericException &e) {
    refused = true;
    // A handshake failure must name the URL it was for.
    EXPECT_NE(std::string::npos, std::string(e.getMessage()).find(url));
  }
  EXPECT_TRUE(refused);
}
