#pragma once

#include "Ledra/Message.h"
#include "streamport/RTMPMessages.h"

#include <memory>
#include <vector>

// Turns host messages into RTMP requests and received responses into
// messages. Stateless: one factory serves both channels of a session and the
// host.
class IRTMPMessageFactory : public IMessageFactory {
public:
  // Fills `messages` (emptied first; the caller owns what is added) and
  // returns how many were added.
  virtual int decode(CRTMPResponse *response, std::vector<IMessage *> &messages) = 0;
  // A request for the message, or null when its type is not sent.
  virtual std::unique_ptr<CRTMPRequest> createRequest(CRTMPChannelData *channelData, IMessage *message) = 0;
};

// The Ledra part: host messages are Ledra's own objects.
class AMessageFactory : public IRTMPMessageFactory {
public:
  IField *createField() override;
  IFieldGroup *createFieldGroup() override;
  IFieldGroupList *createFieldGroupList() override;
  IMessage *createMessage(const char *sessionId, const char *type) override;
  IMessage *createMessage(const char *type) override;
};

class CMessageFactory : public AMessageFactory {
public:
  int decode(CRTMPResponse *response, std::vector<IMessage *> &messages) override;
  std::unique_ptr<CRTMPRequest> createRequest(CRTMPChannelData *channelData, IMessage *message) override;
};
