#pragma once

// Reading a server's replies on a connected RTMP socket: messages are read
// and decoded until a command of a given name arrives, applying the server's
// chunk size changes on the way.

#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A name for a message that is no command.
inline std::string messageTypeName(uint32_t typeId) {
  switch (typeId) {
  case ZVRT_MSG_ACK:
    return "Acknowledgement";
  case ZVRT_MSG_USER_CONTROL:
    return "UserControl";
  case ZVRT_MSG_WINDOW_ACK_SIZE:
    return "WindowAckSize";
  case ZVRT_MSG_SET_PEER_BANDWIDTH:
    return "SetPeerBandwidth";
  default:
    return "type " + std::to_string(typeId);
  }
}

// Reads messages until a command named `name` arrives and returns it; null
// when none comes within a few seconds, the connection fails or a chunk size
// change cannot be applied. `seen` receives a line for every message read
// ("SetChunkSize <n>", the command name, or the message type).
inline std::unique_ptr<CRTMPResponse> readUntil(CRTMPSocket &socket, CRTMPChannelData &data,
                                                const std::string &name, std::vector<std::string> &seen) {
  CRTMPMessageReader reader(&data);
  for (int i = 0; i < 50; ++i) {
    if (!waitReadable(socket, 5000))
      return nullptr;
    std::vector<uint8_t> bytes;
    if (readMessage(socket, &reader, bytes) != 0)
      return nullptr;
    if (bytes.empty())
      continue;
    auto response = decodeResponse(&data, bytes.data(), bytes.size());
    if (response->typeId() == ZVRT_MSG_SET_CHUNK_SIZE) {
      seen.push_back("SetChunkSize " + std::to_string(response->newChunkSize()));
      if (zvrt_rtmp_change_chunk_size(data.chunkTable, response->newChunkSize()) != ZVRT_OK) {
        seen.back() += " (refused)";
        return nullptr;
      }
      continue;
    }
    std::string command = zvrt_record_command_name(response->record);
    seen.push_back(command.empty() ? messageTypeName(response->typeId()) : command);
    if (command == name)
      return response;
  }
  return nullptr;
}

// The text of an object's member (empty when the member is missing).
inline std::string memberText(const zvrt_value *object, const std::string &member) {
  for (size_t i = 0; i < rtmp_obj_get_field_count(object); ++i)
    if (rtmp_obj_get_field_name(object, i) == member)
      return zvrt_value_string(rtmp_obj_get_field(object, i));
  return "";
}

inline std::string joined(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &s : v)
    out += (out.empty() ? "" : ", ") + s;
  return out;
}

} // namespace testsupport
