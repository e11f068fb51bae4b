#pragma once

#include "Ledra/Session.h"
#include "Ledra/Transport.h"
#include "Tilvan/Logger.h"
#include "streamport/MessageFactory.h"
#include "streamport/PriceChannel.h"
#include "streamport/TradeChannel.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The provider of the protocol "rtmp2" and its sessions. A session opens a
// trade channel to the URL of its parameters, logs in, then opens a price
// channel to the URL that the login response names; what both servers push
// reaches the host's receiver, what the host sends goes out on the trade
// channel.

class ATransportProvider : public ITransportProvider {
public:
  ATransportProvider();
  ~ATransportProvider() override;

  int start(int) override;
  int shutdown() override;
  int isStarted() override { return started_; }
  const char *getName() override { return name_.c_str(); }
  void setLogFile(const char *path) override;
  void setTraceEnabled(int flag) override;
  void setName(const char *name) override { name_ = name ? name : ""; }
  bool isTraceEnabled() override { return traceEnabled_; }

  Tilvan::Logger *logger() { return &logger_; }
  const std::string &logFile() const { return logFile_; }
  const std::string &protocol() const { return protocol_; }

protected:
  std::string name_;
  bool traceEnabled_ = false;
  std::string logFile_ = "rtmp2_log.txt";
  Tilvan::Logger logger_;
  std::string protocol_ = "rtmp2";
  int started_ = 0;
};

class CRTMP2TransportProvider : public ATransportProvider {
public:
  int canHandle(ConParams *params) override;
  ITransportSession *createSession(ConParams *params) override;
};

class CRTMP2TransportSession : public TThreadSafeAddReferenceImpl<ITransportSession>,
                               public IMessageReceiver {
public:
  // Optional connection parameters read by open (milliseconds): how long
  // the login waits for each reply of the server, and the keep-alive ping
  // interval of the trade channel.
  static constexpr const char *kLoginTimeoutParameter = "LoginTimeoutMs";
  static constexpr const char *kPingIntervalParameter = "PingIntervalMs";

  CRTMP2TransportSession(ATransportProvider *provider, const ConParams &params);
  ~CRTMP2TransportSession() override;

  ConParams *getConParams() override { return conParams_.get(); }
  ITransportProvider *getTransportProvider() override;
  TradingSessionDesc **getTradingSessions(const char *, const char *, const char *) override;
  const char *open(const char *, const char *, const char *connection, const char *userId,
                   const char *password, const char *applicationCode, const char *) override;
  void close() override;
  const char *getSessionId() override;
  bool isTerminated() override { return terminated_; }
  bool setMessageReceiver(IMessageReceiver *receiver) override;
  void clearMessageReceiver(IMessageReceiver *) override;
  bool setStatusListener(ISessionStatusListener *listener) override;
  void clearStatusListener(ISessionStatusListener *) override;
  ISessionStatus *getStatus() override;
  const char *send(IMessage *message) override;
  char *newRequestId() override;
  void freeString(char *text) override;
  void terminate() override;
  int getLoginNumber() override;
  IMessageFactory *getMessageFactory() override { return messageFactory_.get(); }
  void setProperty(const char *name, const char *value) override;
  const char *getProperty(const char *name) override;
  const void *getLoginResponse(int, int *length) override;
  void openLimeLightPriceChannel(const char *, const char *, const char *, const char *, const char *,
                                 const char *) override;

  // IMessageReceiver, called by the channels.
  void onMessage(IMessage *message) override;
  void onDisconnect(GenericException *) override;

  // The channels, for tests (under their locks).
  CRTMP2TradeChannel *tradeChannel();
  CRTMP2PriceChannel *priceChannel();
  // The request counter's current value (for tests of its wrap).
  void setRequestCounter(int32_t value);

private:
  void changeStatus(int code, int messageId);
  // Connects, subscribes and starts the price channel; a failure is
  // reported as SHUTDOWN/LOGINFAILED and the channel dropped.
  void startPriceChannel(std::unique_ptr<CRTMP2PriceChannel> channel, const std::string &url);
  // Moves a channel out under its lock, so that it can be stopped and
  // destroyed without holding the lock its threads may need.
  std::unique_ptr<CRTMP2TradeChannel> takeTradeChannel();
  std::unique_ptr<CRTMP2PriceChannel> takePriceChannel();

  ATransportProvider *provider_;
  std::unique_ptr<ConParams> conParams_;
  std::unique_ptr<CMessageFactory> messageFactory_;
  Tilvan::Logger *logger_;
  TradingSessionDesc *tradingSessions_[2];
  std::unique_ptr<CRTMP2PriceChannel> priceChannel_; // price lock
  std::unique_ptr<CRTMP2TradeChannel> tradeChannel_; // trade lock
  std::mutex priceLock_, tradeLock_;
  std::atomic<bool> terminated_{false};
  std::mutex receiverLock_;
  IMessageReceiver *messageReceiver_ = nullptr;
  ISessionStatusListener *statusListener_ = nullptr;
  std::map<std::string, std::string> properties_;
  std::mutex statusLock_;
  std::unique_ptr<GenericSessionStatus> status_;
  std::mutex counterLock_;
  int32_t requestCounter_ = 0;
  // A lost connection is reported once per open, however many channel
  // threads notice it.
  std::mutex disconnectLock_;
  bool disconnectReported_ = false;
};

// The library's one provider.
CRTMP2TransportProvider &streamportProvider();

extern "C" {
// The provider of the protocol "rtmp2"; never null.
__attribute__((visibility("default"))) ITransportProvider *getTransportProvider();
}
