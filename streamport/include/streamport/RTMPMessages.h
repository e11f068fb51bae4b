#pragma once

#include "Korvo/Korvo.h"
#include "Tilvan/Logger.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// RTMP traffic as objects: requests built for sending (the connect command,
// calls with one string argument, "reqdas" calls carrying compact bytes) and
// responses decoded from received messages.

// Receive state of one channel: the logger and the chunk table that the
// codec reads and updates while framing received messages.
class CRTMPChannelData {
public:
  explicit CRTMPChannelData(Tilvan::Logger *logger);
  CRTMPChannelData(const CRTMPChannelData &) = delete;
  CRTMPChannelData &operator=(const CRTMPChannelData &) = delete;
  ~CRTMPChannelData();

  Tilvan::Logger *logger;
  zvrt_chunk_table *chunkTable;

  // Whether `bytes` begin with a complete message; `size` receives its
  // length in bytes. Returns 1 complete, 0 incomplete, -1 when the bytes
  // cannot be RTMP chunks (the error is logged). With a sizer, for bytes
  // that grow between calls, sizing goes on where the call before stopped.
  int messageSize(const uint8_t *bytes, size_t available, size_t *size, zvrt_sizer *sizer = nullptr) const;
};

class CRTMPMessage {
public:
  explicit CRTMPMessage(CRTMPChannelData *channelData);
  CRTMPMessage(const CRTMPMessage &) = delete;
  CRTMPMessage &operator=(const CRTMPMessage &) = delete;
  virtual ~CRTMPMessage();

  Tilvan::Logger *logger;
  CRTMPChannelData *channelData;
};

class CRTMPRequest : public CRTMPMessage {
public:
  explicit CRTMPRequest(CRTMPChannelData *channelData);
  ~CRTMPRequest() override;

  const uint8_t *bytes() const { return zvrt_rtmp_encoded_message_get(&encoder); }
  size_t length() const { return zvrt_rtmp_encoded_message_length_get(&encoder); }

  zvrt_encoder encoder;
};

class CRTMPCallRequest : public CRTMPRequest {
public:
  using CRTMPRequest::CRTMPRequest;
};

class CRTMPConnectRequest : public CRTMPRequest {
public:
  using CRTMPRequest::CRTMPRequest;
};

class CRTMPResponse : public CRTMPMessage {
public:
  explicit CRTMPResponse(CRTMPChannelData *channelData);
  ~CRTMPResponse() override;

  zvrt_record *record = nullptr;

  uint32_t typeId() const { return zvrt_record_type_id(record); }
  int classCode() const { return zvrt_record_class_code(record); }
  uint32_t newChunkSize() const { return zvrt_record_chunk_size(record); }
};

// Property container used while building the connect command's object.
class CRTMPObject {
public:
  explicit CRTMPObject(CRTMPChannelData *channelData);
  ~CRTMPObject();

  // Appends a property: its name, then its value of the given codec kind.
  void addProperty(const char *name, int kind, const void *data, size_t length);

  zvrt_objcntr container;
  size_t lastLength = 0;
  CRTMPChannelData *channelData;
};

// The outgoing connect command: "connect", transaction 1, the command object
// with its eleven properties, and the extra text as a further argument.
std::unique_ptr<CRTMPConnectRequest> buildConnectRequest(CRTMPChannelData *channelData,
                                                         const char *application, const char *tcUrl,
                                                         const char *extra);
// A call: name, transaction 1, null, and the argument string when given.
std::unique_ptr<CRTMPCallRequest> buildCallRequest(CRTMPChannelData *channelData, const char *name,
                                                   const char *argument, size_t argumentLength);
// "reqdas", transaction 0, null, and the bytes as an AMF3 byte array, on
// chunk stream 4.
std::unique_ptr<CRTMPCallRequest> buildReqdasRequest(CRTMPChannelData *channelData, const uint8_t *bytes,
                                                     size_t length);
// Decodes one complete received message (as delimited by messageSize);
// throws GenericException "Out of memory" when it cannot be decoded.
std::unique_ptr<CRTMPResponse> decodeResponse(CRTMPChannelData *channelData, const uint8_t *bytes,
                                              size_t length);

// The texts of the connect command's object.
extern const char *const kFlashVersion;
extern const char *const kClientPath;
