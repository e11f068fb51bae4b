// The streamport demo: talks to an RTMP server the way a session opens its
// channel (connect, handshake, connect command), then asks for a stream with
// a call built from a host message through the message factory.
//
//   streamport_demo --nginx-setup <dir>
//       writes a certificate and an nginx configuration (RTMP application
//       "trading" and a TLS terminator in front of it, on free loopback
//       ports) into <dir> and prints "<rtmp-port> <tls-port>".
//   streamport_demo [--log <file>] <url>...
//       runs the exchange against each "rtmp://" or "rtmps://" URL; exits 1
//       when any step fails.

#include "Ledra/Exceptions.h"
#include "NginxServer.h"
#include "RtmpReplies.h"
#include "Tilvan/Logger.h"
#include "streamport/MessageFactory.h"
#include "streamport/PtrMessage.h"
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Step counter shared by say and main; main resets it to 0 before each URL and say increments it
// before printing, so each exchange's steps are numbered from 1.
int step = 0;

void say(const std::string &text) {
  std::cout << "  [" << ++step << "] " << text << std::endl;
}

// Returns false so that runExchange can report a failed step and end in one statement, as in
// "return fail(...)".
bool fail(const std::string &text) {
  std::cout << "  FAILED: " << text << std::endl;
  return false;
}

// The application name: the first path segment after host and port.
std::string applicationOf(const std::string &url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos)
    return "";
  std::string app = url.substr(slash + 1);
  return app.substr(0, app.find('/'));
}

// Writes at most `count` bytes, each as two hex digits and a space (buf holds "ff " plus its
// terminator), and adds "..." only when bytes remain. For example, 30 bytes with count 24 give 24
// pairs and then "...".
std::string hexPrefix(const uint8_t *bytes, size_t length, size_t count) {
  std::ostringstream out;
  char buf[4];
  for (size_t i = 0; i < length && i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
    out << buf;
  }
  if (length > count)
    out << "...";
  return out.str();
}

// Prefixes every line and ends each one with "\n", including a last line that had none; an empty
// text gives an empty result.
std::string indented(const std::string &text, const char *prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    out += prefix + line + "\n";
  return out;
}

// The steps must run in this order: socket, TCP/TLS connect, the connect command, then the
// handshake that sends it, its "_result", createStream and its "_result". The first failing step
// returns false through fail.
bool runExchange(const std::string &url, Tilvan::Logger &logger) {
  CRTMPChannelData data(&logger);
  std::string app = applicationOf(url);

  // Null means the URL has neither supported scheme; the dynamic_cast below only decides which
  // transport is reported.
  auto socket = createSocket(url.c_str(), &data);
  if (!socket)
    return fail("not an rtmp:// or rtmps:// URL: " + url);
  say(std::string("socket for ") +
      (dynamic_cast<CSSLSocket *>(socket.get()) ? "RTMP over TLS" : "RTMP over TCP"));

  if (socket->connect(url.c_str()) != 0)
    return fail("could not connect to " + url);
  say("connected to " + url);

  // Built before the handshake because the handshake sends it right after C2.
  auto connect = buildConnectRequest(&data, app.c_str(), url.c_str(), nullptr);
  say("built the connect command for application \"" + app + "\" (" + std::to_string(connect->length()) +
      " bytes)");
  CRTMPMessageReader reader(&data);
  // Handshake errors arrive as GenericException and become a failed step instead of ending the
  // program.
  try {
    handshake(*socket, *connect, reader, url.c_str(), 5000);
  } catch (const GenericException &e) {
    return fail(std::string("handshake: ") + e.getMessage());
  }
  say("handshake done (C0+C1 sent, S0+S1+S2 read, C2 and the connect command sent)");

  // Collects the names of the messages read before the awaited "_result", for the progress line
  // and the failure text.
  std::vector<std::string> seen;
  auto result = testsupport::readUntil(*socket, data, "_result", seen);
  if (!result)
    return fail("no \"_result\" for the connect command; read: " + testsupport::joined(seen));
  const zvrt_value *info = zvrt_record_first_field(result->record);
  // The count is checked first, so the type of the first field is only read when there is a field.
  if (zvrt_record_field_count(result->record) < 1 ||
      zvrt_rtmp_encoded_message_type_get(info) != ZVRT_TYPE_OBJECT)
    return fail("the connect \"_result\" carries no information object");
  std::string code = testsupport::memberText(info, "code");
  say("connect answered: \"_result\" (transaction " +
      std::to_string(static_cast<int>(zvrt_record_transaction_id(result->record))) +
      "), read on the way: " + testsupport::joined(seen));
  std::cout << "        code:        " << code << "\n"
            << "        level:       " << testsupport::memberText(info, "level") << "\n"
            << "        description: " << testsupport::memberText(info, "description") << std::endl;
  // Any code other than the success code ends the exchange here, after the code, level and
  // description have been printed.
  if (code != "NetConnection.Connect.Success")
    return fail("the server refused the connection: " + code);

  // The call as the host hands it over: a message of type "RM" whose field
  // "9028" names the call; the factory turns it into the RTMP request.
  PtrMessage message("RM");
  message.setValue("9028", "createStream");
  std::ostringstream dump;
  // The message's own dump, indented under the step line below.
  message.printState(dump);
  say("host message for the call (type " + std::string(message.getMsgType()) + "), its dump:");
  std::cout << indented(dump.str(), "        ");
  CMessageFactory factory;
  auto call = factory.createRequest(&data, &message);
  if (!call)
    return fail("the message factory made no request of the message");
  say("the message factory made a call request of it: " + std::to_string(call->length()) +
      " bytes: " + hexPrefix(call->bytes(), call->length(), 24));
  if (sendAll(*socket, call->bytes(), call->length()) != 0)
    return fail("could not send the createStream call");
  say("sent \"createStream\"");

  // Cleared so that the second report lists only what arrived after createStream.
  seen.clear();
  auto created = testsupport::readUntil(*socket, data, "_result", seen);
  if (!created)
    return fail("no \"_result\" for createStream; read: " + testsupport::joined(seen));
  const zvrt_value *streamId = zvrt_record_first_field(created->record);
  // The reply must hold exactly one field, and it must be a number.
  if (zvrt_record_field_count(created->record) != 1 ||
      zvrt_rtmp_encoded_message_type_get(streamId) != ZVRT_TYPE_NUMBER)
    return fail("the createStream \"_result\" carries no stream id");
  double id = rtmp_encoded_message_get_double(streamId);
  say("createStream answered: \"_result\" (transaction " +
      std::to_string(static_cast<int>(zvrt_record_transaction_id(created->record))) + "), stream id " +
      std::to_string(static_cast<long long>(id)));
  // Ids below 1 are rejected; the printed id above was truncated to an integer.
  if (id < 1)
    return fail("the stream id is not a valid stream");

  socket->close();
  say("connection closed");
  return true;
}

int nginxSetup(const char *dir) {
  // Two distinct ports are needed, so the TLS port is drawn again until it differs from the RTMP
  // port.
  uint16_t rtmpPort = testsupport::freePort();
  uint16_t tlsPort = testsupport::freePort();
  while (tlsPort == rtmpPort)
    tlsPort = testsupport::freePort();
  // A non-empty text is an error: it goes to stderr and the exit code is 1. On success only the
  // two ports reach stdout.
  std::string error = testsupport::writeNginxSetup(dir, rtmpPort, tlsPort);
  if (!error.empty()) {
    std::cerr << error << std::endl;
    return 1;
  }
  std::cout << rtmpPort << " " << tlsPort << std::endl;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // Only exactly two arguments select setup mode; "--nginx-setup" among more arguments is taken as
  // a URL.
  if (argc == 3 && std::strcmp(argv[1], "--nginx-setup") == 0)
    return nginxSetup(argv[2]);

  std::string logFile;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    // A "--log" with nothing after it fails the bounds test and is kept as a URL.
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
      logFile = argv[++i];
    else
      urls.emplace_back(argv[i]);
  }
  // Exit code 2 marks wrong usage, apart from 1 for failed exchanges.
  if (urls.empty()) {
    std::cerr << "usage: " << argv[0] << " [--log <file>] <rtmp-or-rtmps-url>...\n"
              << "       " << argv[0] << " --nginx-setup <dir>" << std::endl;
    return 2;
  }

  Tilvan::Logger logger;
  // Without --log the logger gets a null file name.
  Tilvan::createLogger(logger, Tilvan::LEVEL_TRACE, logFile.empty() ? nullptr : logFile.c_str(), 0);

  int failures = 0;
  for (const auto &url : urls) {
    std::cout << "== " << url << std::endl;
    step = 0;
    if (runExchange(url, logger))
      std::cout << "  ok" << std::endl;
    else
      ++failures;
  }
  Tilvan::deleteLogger(logger);
  std::cout << (failures
                    ? std::to_string(failures) + " of " + std::to_string(urls.size()) + " exchanges failed"
                    : "all " + std::to_string(urls.size()) + " exchanges succeeded")
            << std::endl;
  // Exit code 1 when at least one exchange failed, otherwise 0.
  return failures ? 1 : 0;
}
