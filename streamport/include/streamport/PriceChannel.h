#pragma once

#include "streamport/Channel.h"
#include "streamport/PtrMessage.h"

#include <functional>
#include <memory>
#include <string>

// Price channels: the second channel of a session. They subscribe to the
// market data stream and turn every pushed price message into "W2" messages
// (request groups "268" > instruments "9084" > sides "9085" > entries
// "9087") for the host. Price data come in two encodings: nested RTMP values
// (the object form) and blocks of compact frames in a byte array.

// Decodes price data into "W2" messages within a channel's limits.
class PriceDecoder {
public:
  explicit PriceDecoder(const ChannelLimits &limits) : limits_(limits) {}

  // The object form of one message (an object or array of request
  // elements): always one message, whose "268" list holds the elements that
  // qualify. Throws GenericException when the values looked at, the groups
  // made or the bytes of the fields built pass the limits (the bytes allowed
  // grow with the encoded length of `top`).
  std::unique_ptr<PtrMessage> decodeObject(const zvrt_value *top);

  // A block of compact frames, one message per frame, each handed to `sink`
  // as soon as it is complete. Returns the number of messages; `malformed`
  // is set when the block ends inside a frame or holds a number that cannot
  // be read (the frames before it are delivered, the rest is dropped).
  // Throws GenericException when one frame makes more groups or fields than
  // allowed (the bytes allowed grow with the bytes of the block from the
  // frame's start on).
  size_t decodeCompact(const uint8_t *bytes, size_t length,
                       const std::function<void(std::unique_ptr<PtrMessage>)> &sink,
                       bool *malformed = nullptr);

private:
  const ChannelLimits limits_;
};

class CRTMP2PriceChannel : public CChannel {
public:
  CRTMP2PriceChannel(IMessageReceiver *receiver, Tilvan::Logger *logger, IRTMPMessageFactory *factory,
                     const char *sessionId);
  ~CRTMP2PriceChannel() override;

  // "connect" with the URL's path as the application and the session id as
  // the extra argument.
  std::unique_ptr<CRTMPConnectRequest> createConnectRequest(const char *url) override;
  // Price decoding; other messages get the generic handling.
  void onMessage(CRTMPResponse &response) override;
  virtual void subscribe() = 0;
  virtual void unsubscribe() = 0;

  const std::string &sessionId() const { return sessionId_; }
  // The application of a price URL: the text after the first "/" behind
  // "://" (or behind the start), empty without one.
  static std::string applicationOf(const char *url);

protected:
  // Decodes and delivers the price data of a response; false when it held
  // none (the caller then gives it the generic handling).
  bool deliverPrices(CRTMPResponse &response);

  std::string sessionId_;
  PriceDecoder decoder_;
};

// The price channel of every opened session: subscribes through
// "PriceRequest" calls.
class CZVRTVolumePriceChannel : public CRTMP2PriceChannel {
public:
  CZVRTVolumePriceChannel(IMessageReceiver *receiver, Tilvan::Logger *logger, IRTMPMessageFactory *factory,
                          const char *sessionId, const char *subSystemId, const char *userId,
                          const char *priceStream);
  ~CZVRTVolumePriceChannel() override;

  void subscribe() override;
  void unsubscribe() override;
  // The subscription text.
  std::string subscribeText() const;

private:
  void sendPriceRequest(const std::string &text);

  std::string subSystemId_, userId_, priceStream_;
};

// The LimeLight price channel: subscribes with the RTMP stream commands.
class CLLPriceChannel : public CRTMP2PriceChannel {
public:
  CLLPriceChannel(IMessageReceiver *receiver, Tilvan::Logger *logger, IRTMPMessageFactory *factory);
  ~CLLPriceChannel() override;

  // The channel's start, then "FCSubscribe".
  void start() override;
  void subscribe() override {}
  void unsubscribe() override {}
  // The reply to "FCSubscribe" starts the stream set-up; anything else is
  // price data.
  void onMessage(CRTMPResponse &response) override;

private:
  void sendStreamSetup();
};
