/*
 * Supplies the generic field, group and message objects, turns a decoded response into one message
 * carrying its bytes, and turns an outgoing message into a request. decode copies the first
 * field's bytes, asks a Brisk parser for the record's id, and names the message "R2Mes" or "R2Res"
 * by that id, with the bytes under "C9000". createRequest chooses by message type: "RM" makes a
 * call named by field "9028" (default "Send") with the text of "58" as its argument, "R2Req" and
 * "R2Mes" send the bytes of "C9000" in a reqdas request, and any other type gives null.
 */
#include "streamport/MessageFactory.h"

#include "Brisk/Brisk.h"
#include "Ledra/Universal.h"
#include "streamport/PtrMessage.h"

#include <cstring>
#include <vector>

IField *AMessageFactory::createField() {
  return new UniversalField();
}
IFieldGroup *AMessageFactory::createFieldGroup() {
  return new UniversalFieldGroup();
}
IFieldGroupList *AMessageFactory::createFieldGroupList() {
  return new UniversalFieldGroupList();
}
IMessage *AMessageFactory::createMessage(const char *sessionId, const char *type) {
  return new UniversalMessage(sessionId, type);
}
IMessage *AMessageFactory::createMessage(const char *type) {
  return createMessage(nullptr, type);
}

int CMessageFactory::decode(CRTMPResponse *response, std::vector<IMessage *> &messages) {
  messages.clear();
  if (!response || !response->record)
    return 0;
  int code = response->classCode();
  if (code == ZVRT_CLASS_CONTROL || code == ZVRT_CLASS_EMPTY)
    return 0;
  size_t length = 0;
  const uint8_t *bytes = zvrt_value_bytes(zvrt_record_first_field(response->record), &length);
  // One byte more than the value, left zero, so the copy is zero-terminated and data() points at
  // valid memory even when the value is empty.
  std::vector<uint8_t> copy(length + 1, 0);
  if (length)
    std::memcpy(copy.data(), bytes, length);
  Brisk::IParser *parser = Brisk::createParser();
  uint64_t id = parser->getId(copy.data(), length);
  parser->release();
  auto msg = std::make_unique<PtrMessage>(Brisk::isDasMsg(id) ? "R2Mes" : "R2Res");
  msg->setValueBinary("C9000", copy.data(), static_cast<int>(length));
  messages.push_back(msg.release());
  return static_cast<int>(messages.size());
}

std::unique_ptr<CRTMPRequest> CMessageFactory::createRequest(CRTMPChannelData *channelData,
                                                             IMessage *message) {
  if (!message)
    return nullptr;
  const char *name = message->getValueString("9028");
  if (!name || !*name)
    name = "Send";
  const char *type = message->getMsgType();
  if (!type)
    return nullptr;
  if (std::strcmp(type, "RM") == 0) {
    const char *argument = message->getValueString("58");
    return buildCallRequest(channelData, name, argument, argument ? std::strlen(argument) : 0);
  }
  if (std::strcmp(type, "R2Req") == 0 || std::strcmp(type, "R2Mes") == 0) {
    int count = 0;
    const void *bytes = message->getValueBinary("C9000", &count);
    // A missing binary value, or a negative length, is sent as an empty reqdas payload rather than
    // refused.
    if (!bytes || count < 0)
      count = 0;
    return buildReqdasRequest(channelData, static_cast<const uint8_t *>(bytes), static_cast<size_t>(count));
  }
  return nullptr;
}
