/*
 * Builds outgoing RTMP command requests and decodes incoming messages with the zvrt library.
 * CRTMPChannelData owns the chunk table that sizing and decoding share for a channel. Each builder
 * gets an encoder started by the CRTMPRequest constructor, writes a header, then body values
 * marked ZVRT_MORE up to a final ZVRT_LAST; the encoder is finished in the destructor. Every
 * failed encode step becomes a GenericException through check. A CRTMPResponse owns its decoded
 * record and releases it on destruction.
 */
#include "streamport/RTMPMessages.h"

#include "Ledra/Exceptions.h"

#include <cstring>
#include <string>

const char *const kFlashVersion = "WIN 10,0,32,18";
const char *const kClientPath = "/export/home/zvrt/projects/bin/rtmpClient";

namespace {

// A throw mid-build leaves the request to its unique_ptr, whose destruction still finishes the
// encoder.
void check(int status) {
  if (status != ZVRT_OK)
    throw GenericException("Failed to encode the request");
}

// Null counts as length zero so optional text can be passed straight through.
size_t textLength(const char *text) {
  return text ? std::strlen(text) : 0;
}

} // namespace

CRTMPChannelData::CRTMPChannelData(Tilvan::Logger *logger_) : logger(logger_), chunkTable(nullptr) {
  chunkTable = zvrt_rtmp_init(ZVRT_DEFAULT_CHUNK_SIZE, logger);
  // An init failure is logged and thrown, so a constructed object always holds a table.
  if (!chunkTable) {
    if (logger)
      Tilvan::errorMessage(*logger, "mempool_palloc failed");
    throw GenericException("Out of memory");
  }
}

CRTMPChannelData::~CRTMPChannelData() {
  zvrt_rtmp_free(chunkTable);
}

// Returns -1 on error (logged), 0 when more bytes are needed (with *size untouched), and 1 for a
// complete message, setting *size to its total size when size is non-null.
int CRTMPChannelData::messageSize(const uint8_t *bytes, size_t available, size_t *size,
                                  zvrt_sizer *sizer) const {
  zvrt_header_info info;
  int st = zvrt_rtmp_size_message(bytes, available, chunkTable, sizer, &info);
  if (st == ZVRT_ERROR) {
    if (logger)
      Tilvan::errorMessage(*logger, "Failed to get message size");
    return -1;
  }
  if (st == ZVRT_NEED_MORE)
    return 0;
  if (size)
    *size = info.totalSize;
  return 1;
}

CRTMPMessage::CRTMPMessage(CRTMPChannelData *channelData_)
    : logger(channelData_ ? channelData_->logger : nullptr), channelData(channelData_) {}
CRTMPMessage::~CRTMPMessage() = default;

CRTMPRequest::CRTMPRequest(CRTMPChannelData *channelData_) : CRTMPMessage(channelData_) {
  zvrt_rtmp_encode_start(&encoder);
}
CRTMPRequest::~CRTMPRequest() {
  zvrt_rtmp_encode_finish(&encoder);
}

CRTMPResponse::CRTMPResponse(CRTMPChannelData *channelData_) : CRTMPMessage(channelData_) {}
CRTMPResponse::~CRTMPResponse() {
  zvrt_rtmp_release_request(record);
}

CRTMPObject::CRTMPObject(CRTMPChannelData *channelData_) : channelData(channelData_) {
  zvrt_init_objcntr(&container);
}
CRTMPObject::~CRTMPObject() = default;

void CRTMPObject::addProperty(const char *name, int kind, const void *data, size_t length) {
  // Each property is two encoded items appended in order: the name as a property key, then the
  // value of the given kind. lastLength carries each item's encoded size from encode to append.
  check(zvrt_rtmp_encode_obj(ZVRT_KIND_PROPERTY, name, textLength(name), &lastLength, &container));
  check(zvrt_append_to_objcntr(lastLength, &container));
  check(zvrt_rtmp_encode_obj(kind, data, length, &lastLength, &container));
  check(zvrt_append_to_objcntr(lastLength, &container));
}

std::unique_ptr<CRTMPConnectRequest> buildConnectRequest(CRTMPChannelData *channelData,
                                                         const char *application, const char *tcUrl,
                                                         const char *extra) {
  // Body: the "connect" command name, the number 1, an object of connection properties, and
  // optionally a separator plus the extra string.
  auto req = std::make_unique<CRTMPConnectRequest>(channelData);
  zvrt_encoder *enc = &req->encoder;
  check(zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, enc));
  const int32_t one = 1;
  check(zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "connect", 7, ZVRT_MORE, enc));
  check(zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, enc));

  // obj must stay in scope until its container is encoded into the body below.
  CRTMPObject obj(channelData);
  const int32_t fpad = 0, capabilities = 15, audioCodecs = 3191, videoCodecs = 252, videoFunction = 1,
                objectEncoding = 3;
  // Null application or URL is encoded as an empty string.
  const char *app = application ? application : "";
  const char *url = tcUrl ? tcUrl : "";
  obj.addProperty("app", ZVRT_KIND_STRING, app, textLength(app));
  obj.addProperty("flashVer", ZVRT_KIND_STRING, kFlashVersion, textLength(kFlashVersion));
  obj.addProperty("swfUrl", ZVRT_KIND_STRING, kClientPath, textLength(kClientPath));
  obj.addProperty("tcUrl", ZVRT_KIND_STRING, url, textLength(url));
  obj.addProperty("fpad", ZVRT_KIND_NUMBER, &fpad, 0);
  obj.addProperty("capabilities", ZVRT_KIND_NUMBER, &capabilities, 0);
  obj.addProperty("audioCodecs", ZVRT_KIND_NUMBER, &audioCodecs, 0);
  obj.addProperty("videoCodecs", ZVRT_KIND_NUMBER, &videoCodecs, 0);
  obj.addProperty("videoFunction", ZVRT_KIND_NUMBER, &videoFunction, 0);
  obj.addProperty("pageUrl", ZVRT_KIND_STRING, kClientPath, textLength(kClientPath));
  obj.addProperty("objectEncoding", ZVRT_KIND_NUMBER, &objectEncoding, 0);

  // Only the last element is marked ZVRT_LAST, so the object gets ZVRT_MORE when extra follows.
  check(zvrt_rtmp_encode_body(ZVRT_KIND_OBJECT, &obj.container, 0, extra ? ZVRT_MORE : ZVRT_LAST, enc));
  if (extra) {
    check(zvrt_rtmp_encode_body(ZVRT_KIND_SEPARATOR, nullptr, 0, ZVRT_MORE, enc));
    check(zvrt_rtmp_encode_body(ZVRT_KIND_STRING, extra, textLength(extra), ZVRT_LAST, enc));
  }
  return req;
}

std::unique_ptr<CRTMPCallRequest> buildCallRequest(CRTMPChannelData *channelData, const char *name,
                                                   const char *argument, size_t argumentLength) {
  // Body: the command name, the number 1, a null value and an optional string argument. The
  // argument uses argumentLength rather than strlen, so it may hold zero bytes.
  auto req = std::make_unique<CRTMPCallRequest>(channelData);
  zvrt_encoder *enc = &req->encoder;
  const int32_t one = 1;
  check(zvrt_rtmp_encode_header(12, 3, ZVRT_MSG_COMMAND_AMF0, 0, enc));
  // A null name is encoded as an empty string of length zero.
  check(zvrt_rtmp_encode_body(ZVRT_KIND_STRING, name ? name : "", textLength(name), ZVRT_MORE, enc));
  check(zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &one, 0, ZVRT_MORE, enc));
  // Without an argument the null value is the last element.
  check(zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, argument ? ZVRT_MORE : ZVRT_LAST, enc));
  if (argument)
    check(zvrt_rtmp_encode_body(ZVRT_KIND_STRING, argument, argumentLength, ZVRT_LAST, enc));
  return req;
}

std::unique_ptr<CRTMPCallRequest> buildReqdasRequest(CRTMPChannelData *channelData, const uint8_t *bytes,
                                                     size_t length) {
  // Body: "reqdas", the number 0, a null, a switch to AMF3, then the bytes as a byte array.
  auto req = std::make_unique<CRTMPCallRequest>(channelData);
  zvrt_encoder *enc = &req->encoder;
  const int32_t zero = 0;
  check(zvrt_rtmp_encode_header(12, 4, ZVRT_MSG_COMMAND_AMF0, 0, enc));
  check(zvrt_rtmp_encode_body(ZVRT_KIND_STRING, "reqdas", 6, ZVRT_MORE, enc));
  check(zvrt_rtmp_encode_body(ZVRT_KIND_NUMBER, &zero, 0, ZVRT_MORE, enc));
  check(zvrt_rtmp_encode_body(ZVRT_KIND_NULL, nullptr, 0, ZVRT_MORE, enc));
  check(zvrt_rtmp_encode_body(ZVRT_KIND_AMF3_SWITCH, nullptr, 0, ZVRT_MORE, enc));
  // Null bytes give an empty array and the given length is ignored.
  check(zvrt_rtmp_encode_body(ZVRT_KIND_BYTE_ARRAY, bytes ? bytes : reinterpret_cast<const uint8_t *>(""),
                              bytes ? length : 0, ZVRT_LAST, enc));
  return req;
}

std::unique_ptr<CRTMPResponse> decodeResponse(CRTMPChannelData *channelData, const uint8_t *bytes,
                                              size_t length) {
  auto response = std::make_unique<CRTMPResponse>(channelData);
  Tilvan::Logger *logger = response->logger;
  response->record = zvrt_rtmp_create_request();
  if (!response->record) {
    if (logger)
      Tilvan::errorMessage(*logger, "mempool_palloc failed");
    throw GenericException("Out of memory");
  }
  // The decoder checks the header (and that the message is complete) before
  // it changes the receive state.
  if (!channelData || zvrt_rtmp_decode(bytes, length, channelData->chunkTable, response->record) != ZVRT_OK) {
    if (logger)
      Tilvan::errorMessage(*logger, "Failed to decode the message: %s", zvrt_record_error(response->record));
    throw GenericException("Out of memory");
  }
  // Logs the first field of a shared-object message only when debug is enabled.
  if (response->typeId() == ZVRT_MSG_SHARED_OBJECT_AMF0 && zvrt_record_field_count(response->record) > 0 &&
      logger && Tilvan::isLevelEnabled(*logger, Tilvan::LEVEL_DEBUG)) {
    size_t n;
    const uint8_t *p = zvrt_value_bytes(zvrt_record_first_field(response->record), &n);
    // The bytes carry an explicit length, so they are copied into a std::string to get a
    // terminated copy for the %s format.
    std::string text(reinterpret_cast<const char *>(p), n);
    Tilvan::debugMessage(*logger, "Message received - size [%d] data [%s]\n", static_cast<int>(n),
                         text.c_str());
  }
  return response;
}
