/*
 * Provides the transport provider and the session objects through which a host connects to the
 * trading servers. A single global provider lives for as long as the library is loaded, and its
 * constructor and destructor hooks also set up and free the shared TLS context. A session's open
 * creates a trade channel, connects it and logs in, then starts a price channel at the address and
 * stream named in the login response. Each channel sits behind its own mutex. Channels are always
 * taken out under that lock and destroyed outside it, while their threads call back into the
 * session through onMessage and onDisconnect. Status changes go to the host's listener, and a flag
 * ensures a lost connection is reported once per open.
 */
#include "streamport/TransportSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>

// ---- provider -------------------------------------------------------------------

ATransportProvider::ATransportProvider() {
  // The logger is created on the current log file name before any setLogFile call can change it.
  Tilvan::createLogger(logger_, 0, logFile_.c_str(), 0);
  Tilvan::setFlushMax(logger_, 0);
}

ATransportProvider::~ATransportProvider() = default;

int ATransportProvider::start(int) {
  started_ = 1;
  return 1;
}

int ATransportProvider::shutdown() {
  // Returns whatever the logger library reports for the deletion.
  return Tilvan::deleteLogger(logger_);
}

void ATransportProvider::setLogFile(const char *path) {
  // A null or empty path leaves the current log file in place.
  if (!path || !*path)
    return;
  logFile_ = path;
  Tilvan::setLogFile(logger_, path);
}

void ATransportProvider::setTraceEnabled(int flag) {
  traceEnabled_ = flag != 0;
  Tilvan::changeLogLevel(logger_, traceEnabled_ ? Tilvan::LEVEL_TRACE : 0);
}

int CRTMP2TransportProvider::canHandle(ConParams *params) {
  if (!params || params->isEmpty())
    return 0;
  // The protocol name is compared without regard to case; missing or empty parameters never match.
  return strcasecmp(params->protocolName.c_str(), protocol_.c_str()) == 0 ? 1 : 0;
}

ITransportSession *CRTMP2TransportProvider::createSession(ConParams *params) {
  auto *session = new CRTMP2TransportSession(this, params ? *params : ConParams());
  // The shared logger's level and file are applied again for each new session.
  Tilvan::changeLogLevel(logger_, traceEnabled_ ? Tilvan::LEVEL_TRACE : 0);
  Tilvan::setLogFile(logger_, logFile_.c_str());
  return session;
}

// ---- the library ------------------------------------------------------------------

namespace {
// Built when the library is loaded, destroyed when it is unloaded.
CRTMP2TransportProvider provider;

// Library attach and detach.
__attribute__((constructor)) void attachLibrary() {
  onLoadStreamport();
}
__attribute__((destructor)) void detachLibrary() {
  onUnloadStreamport();
  // The TLS context is freed before the provider is taken out of the manager.
  ConnectionManagerEx::unloadTransportProvider(&provider);
}
} // namespace

CRTMP2TransportProvider &streamportProvider() {
  return provider;
}

extern "C" ITransportProvider *getTransportProvider() {
  return &provider;
}

// ---- session ----------------------------------------------------------------------

namespace {
// A missing, empty, non-numeric, zero or negative value gives the fallback. For example, "250"
// gives 250, while "abc" parses to 0 and gives the fallback.
int optionalMilliseconds(const ConParams &params, const char *name, int fallback) {
  const char *text = params.getOptionalParameter(name, nullptr);
  if (!text || !*text)
    return fallback;
  int value = std::atoi(text);
  return value > 0 ? value : fallback;
}
} // namespace

CRTMP2TransportSession::CRTMP2TransportSession(ATransportProvider *provider, const ConParams &params)
    : provider_(provider), conParams_(std::make_unique<ConParams>(params)),
      messageFactory_(std::make_unique<CMessageFactory>()),
      logger_(provider->logger()), tradingSessions_{new TradingSessionDesc(), nullptr},
      status_(std::make_unique<GenericSessionStatus>()) {}

// The trading-session array ends at its first null entry; it holds one descriptor, owned and
// deleted by the session.
CRTMP2TransportSession::~CRTMP2TransportSession() {
  {
    // Destruction reports nothing, not even a connection that a channel
    // thread finds lost while it stops.
    std::lock_guard<std::mutex> lock(disconnectLock_);
    // Setting the flag first makes onDisconnect return without changing status.
    disconnectReported_ = true;
  }
  for (TradingSessionDesc **d = tradingSessions_; *d; ++d)
    delete *d;
  // The channels stop their threads (which call this session) before the
  // rest goes.
  std::unique_ptr<CRTMP2PriceChannel> price = takePriceChannel();
  // Both channels are taken out under their own locks and then destroyed outside them, the price
  // channel first.
  std::unique_ptr<CRTMP2TradeChannel> trade = takeTradeChannel();
  price.reset();
  trade.reset();
}

std::unique_ptr<CRTMP2TradeChannel> CRTMP2TransportSession::takeTradeChannel() {
  std::lock_guard<std::mutex> lock(tradeLock_);
  return std::move(tradeChannel_);
}

std::unique_ptr<CRTMP2PriceChannel> CRTMP2TransportSession::takePriceChannel() {
  std::lock_guard<std::mutex> lock(priceLock_);
  return std::move(priceChannel_);
}

ITransportProvider *CRTMP2TransportSession::getTransportProvider() {
  return provider_;
}

void CRTMP2TransportSession::changeStatus(int code, int messageId) {
  // Lock order is statusLock_ then receiverLock_. The listener is called while both are held, so
  // it must not call back into methods that take them.
  std::lock_guard<std::mutex> status(statusLock_);
  std::lock_guard<std::mutex> receiver(receiverLock_);
  status_->setStatusCode(code);
  status_->setStatusMessageID(messageId);
  if (statusListener_)
    statusListener_->onSessionStatusChanged(status_.get());
}

TradingSessionDesc **CRTMP2TransportSession::getTradingSessions(const char *, const char *, const char *) {
  // The returned array stays owned by the session.
  changeStatus(ISessionStatus::STATUSCODE_CONNECTING, ISessionStatus::MSGCODE_CONNECTING);
  return tradingSessions_;
}

const char *CRTMP2TransportSession::open(const char *, const char *, const char *connection,
                                         const char *userId, const char *password,
                                         const char *applicationCode, const char *) {
  changeStatus(ISessionStatus::STATUSCODE_CONNECTING, ISessionStatus::MSGCODE_CONNECTING);
  {
    std::lock_guard<std::mutex> lock(disconnectLock_);
    // A new open reports a lost connection again, even after an earlier close or loss set the
    // flag.
    disconnectReported_ = false;
  }
  // A session opened again logs its earlier trade channel off first.
  if (std::unique_ptr<CRTMP2TradeChannel> earlier = takeTradeChannel()) {
    try {
      // The earlier channel is logged off outside tradeLock_ and is destroyed when this block
      // ends.
      earlier->logoff();
    } catch (const GenericException &) {
    }
  }
  const int loginTimeout =
      optionalMilliseconds(*conParams_, kLoginTimeoutParameter, CRTMP2TradeChannel::kDefaultLoginTimeoutMs);
  // The login timeout always applies, with a default, but the channels' reply timeout is set only
  // when the parameter is actually given.
  const bool replyBound = conParams_->getOptionalParameter(kLoginTimeoutParameter, nullptr) != nullptr;
  const int pingInterval = optionalMilliseconds(*conParams_, kPingIntervalParameter,
                                                static_cast<int>(TimerService::kDefaultIntervalMs));
  CRTMP2TradeChannel *channel = nullptr;
  try {
    auto created = std::make_unique<CRTMP2TradeChannel>(this, logger_, messageFactory_.get());
    created->setLoginTimeout(loginTimeout);
    if (replyBound)
      created->setReplyTimeout(loginTimeout);
    created->setPingInterval(static_cast<uint32_t>(pingInterval));
    channel = created.get();
    {
      std::lock_guard<std::mutex> lock(tradeLock_);
      // The channel is stored before it connects, so tradeChannel and send can already see it
      // during connect and login.
      tradeChannel_ = std::move(created);
    }
    channel->connect(conParams_->url.c_str());
    channel->login(connection, userId, password, applicationCode);
    channel->start();

    // The price channel that the login response names.
    std::string sessionId, priceStream, priceUrl;
    {
      // Only copies of the login fields are taken, so tradeLock_ is not held while the price
      // channel starts.
      std::lock_guard<std::mutex> lock(tradeLock_);
      if (tradeChannel_) {
        sessionId = tradeChannel_->loginRecord().sessionId;
        priceStream = tradeChannel_->loginRecord().priceStream;
        priceUrl = tradeChannel_->loginRecord().priceUrl;
      }
    }
    auto price =
        std::make_unique<CZVRTVolumePriceChannel>(this, logger_, messageFactory_.get(), sessionId.c_str(),
                                                  connection, sessionId.c_str(), priceStream.c_str());
    if (replyBound)
      price->setReplyTimeout(loginTimeout);
    startPriceChannel(std::move(price), priceUrl);
  } catch (const std::exception &e) {
    // Any standard exception leaves the status at error, removes and destroys the trade channel,
    // and is rethrown as GenericException with the same text.
    changeStatus(ISessionStatus::STATUSCODE_ERROR, ISessionStatus::MSGCODE_REQFAILED);
    takeTradeChannel().reset();
    throw GenericException(e.what());
  }
  changeStatus(ISessionStatus::STATUSCODE_READY, ISessionStatus::MSGCODE_CONNECTED);
  std::lock_guard<std::mutex> lock(tradeLock_);
  // The pointer refers to the channel's login record and stays valid only while that channel is
  // held.
  return tradeChannel_ ? tradeChannel_->loginRecord().sessionId.c_str() : nullptr;
}

void CRTMP2TransportSession::startPriceChannel(std::unique_ptr<CRTMP2PriceChannel> channel,
                                               const std::string &url) {
  std::unique_ptr<CRTMP2PriceChannel> earlier, failed;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(priceLock_);
    // The swap happens under priceLock_, so priceChannel never shows a half-replaced state.
    // Connect, subscribe and start also run under that lock.
    earlier = std::move(priceChannel_);
    priceChannel_ = std::move(channel);
    try {
      if (!priceChannel_)
        throw GenericException("Unknown type of price channel");
      priceChannel_->connect(url.c_str());
      priceChannel_->subscribe();
      priceChannel_->start();
    } catch (const GenericException &e) {
      if (logger_)
        Tilvan::errorMessage(*logger_, "The price channel to %s failed: %s", url.c_str(), e.getMessage());
      // A channel that fails to start is moved out so that it can be destroyed after the lock is
      // released.
      failed = std::move(priceChannel_);
      ok = false;
    }
  }
  // A channel that is replaced ends its subscription and its threads.
  if (earlier) {
    // Unsubscribe errors are ignored so the earlier channel is still destroyed.
    try {
      earlier->unsubscribe();
    } catch (const GenericException &) {
    }
    earlier.reset();
  }
  if (!ok) {
    failed.reset();
    // A failed price channel does not throw; it only reports shutdown through the status.
    changeStatus(ISessionStatus::STATUSCODE_SHUTDOWN, ISessionStatus::MSGCODE_LOGINFAILED);
  }
}

void CRTMP2TransportSession::openLimeLightPriceChannel(const char *, const char *, const char *, const char *,
                                                       const char *, const char *) {
  // Only the LimeLight type ("LimeLight" or "LL") opens a channel here.
  const char *type = conParams_->getOptionalParameter("PriceChannelType", "");
  // The type defaults to an empty string, which matches neither name, so no channel is opened.
  if (strcasecmp(type, "LimeLight") != 0 && strcasecmp(type, "LL") != 0)
    return;
  auto channel = std::make_unique<CLLPriceChannel>(this, logger_, messageFactory_.get());
  if (conParams_->getOptionalParameter(kLoginTimeoutParameter, nullptr))
    channel->setReplyTimeout(optionalMilliseconds(*conParams_, kLoginTimeoutParameter,
                                                  CRTMP2TradeChannel::kDefaultLoginTimeoutMs));
  // The price channel connects to the session's own URL.
  startPriceChannel(std::move(channel), conParams_->url);
}

void CRTMP2TransportSession::close() {
  std::unique_ptr<CRTMP2PriceChannel> price = takePriceChannel();
  std::unique_ptr<CRTMP2TradeChannel> trade = takeTradeChannel();
  // Closing a session with no channels changes no status.
  if (!price && !trade)
    return;
  changeStatus(ISessionStatus::STATUSCODE_DISCONNECTING, ISessionStatus::MSGCODE_DISCONNECTING);
  {
    std::lock_guard<std::mutex> lock(disconnectLock_);
    // Losses that channel threads detect while stopping are not reported as disconnects during an
    // orderly close.
    disconnectReported_ = true;
  }
  if (price) {
    try {
      // Unsubscribe and log-off errors are ignored so each channel is still closed.
      price->unsubscribe();
    } catch (const GenericException &) {
    }
    price->close();
    price.reset();
  }
  if (trade) {
    try {
      trade->logoff();
    } catch (const GenericException &) {
    }
    trade->close();
    trade.reset();
  }
  changeStatus(ISessionStatus::STATUSCODE_DISCONNECTED, ISessionStatus::MSGCODE_SESSNCLOSED);
}

const char *CRTMP2TransportSession::getSessionId() {
  std::lock_guard<std::mutex> lock(tradeLock_);
  // The pointer is valid only until the trade channel is replaced or closed.
  return tradeChannel_ ? tradeChannel_->loginRecord().sessionId.c_str() : nullptr;
}

bool CRTMP2TransportSession::setMessageReceiver(IMessageReceiver *receiver) {
  // receiverLock_ is shared with onMessage, so the receiver cannot change or vanish while a
  // message is being delivered.
  std::lock_guard<std::mutex> lock(receiverLock_);
  messageReceiver_ = receiver;
  return true;
}

void CRTMP2TransportSession::clearMessageReceiver(IMessageReceiver *) {
  // The argument is ignored; whichever receiver is set is cleared.
  std::lock_guard<std::mutex> lock(receiverLock_);
  messageReceiver_ = nullptr;
}

bool CRTMP2TransportSession::setStatusListener(ISessionStatusListener *listener) {
  std::lock_guard<std::mutex> lock(receiverLock_);
  statusListener_ = listener;
  return true;
}

void CRTMP2TransportSession::clearStatusListener(ISessionStatusListener *) {
  std::lock_guard<std::mutex> lock(receiverLock_);
  statusListener_ = nullptr;
}

ISessionStatus *CRTMP2TransportSession::getStatus() {
  std::lock_guard<std::mutex> lock(statusLock_);
  // The caller owns the returned copy.
  return new GenericSessionStatus(*status_);
}

const char *CRTMP2TransportSession::send(IMessage *message) {
  changeStatus(ISessionStatus::STATUSCODE_SENDING, ISessionStatus::MSGCODE_SENDINGREQUEST);
  // tradeLock_ is held while the message is posted, so close cannot take the channel midway. Lock
  // order here is tradeLock_, then statusLock_, then receiverLock_.
  std::lock_guard<std::mutex> lock(tradeLock_);
  if (!tradeChannel_) {
    changeStatus(ISessionStatus::STATUSCODE_ERROR, ISessionStatus::MSGCODE_REQFAILED);
    throw GenericException("The session is not open");
  }
  tradeChannel_->post(message);
  changeStatus(ISessionStatus::STATUSCODE_READY, ISessionStatus::MSGCODE_REQSENT);
  return "Posted to queue";
}

char *CRTMP2TransportSession::newRequestId() {
  std::string sessionId;
  bool hasSession = false;
  {
    std::lock_guard<std::mutex> lock(tradeLock_);
    if (tradeChannel_) {
      sessionId = tradeChannel_->loginRecord().sessionId;
      hasSession = true;
    }
  }
  if (hasSession) {
    int32_t counter;
    {
      std::lock_guard<std::mutex> lock(counterLock_);
      // The counter is advanced before use and runs from 1 up to the bound, then wraps back to 1.
      if (++requestCounter_ > 134217712)
        requestCounter_ = 1;
      counter = requestCounter_;
    }
    // The 33 extra bytes cover the dash, a long of at most 11 characters and the terminator. For
    // example, session "abc" with counter 7 gives "abc-7".
    size_t size = sessionId.size() + 33;
    char *text = new char[size];
    std::snprintf(text, size, "%s-%ld", sessionId.c_str(), static_cast<long>(counter));
    return text;
  }
  // Without a trade channel, the id combines the monotonic clock in milliseconds, a random number
  // and the thread id. The caller frees it with freeString.
  char *text = new char[256];
  auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  std::snprintf(text, 256, "NewSession-%lu-%d-%lu", static_cast<unsigned long>(ticks), std::rand(),
                static_cast<unsigned long>(pthread_self()));
  return text;
}

void CRTMP2TransportSession::freeString(char *text) {
  delete[] text;
}

void CRTMP2TransportSession::terminate() {
  // The receiver is cleared before closing so that no message is delivered during close. The
  // listener is cleared only afterwards, so close's status changes still reach it.
  clearMessageReceiver(nullptr);
  terminated_ = true;
  close();
  clearStatusListener(nullptr);
}

int CRTMP2TransportSession::getLoginNumber() {
  std::lock_guard<std::mutex> lock(tradeLock_);
  // Without a trade channel, the login number is 0.
  return tradeChannel_ ? tradeChannel_->loginRecord().loginNumber : 0;
}

void CRTMP2TransportSession::setProperty(const char *name, const char *value) {
  if (!name)
    return;
  // A null value is stored as an empty string.
  properties_[name] = value ? value : "";
}

const char *CRTMP2TransportSession::getProperty(const char *name) {
  if (!name)
    return nullptr;
  auto it = properties_.find(name);
  return it == properties_.end() ? nullptr : it->second.c_str();
}

const void *CRTMP2TransportSession::getLoginResponse(int, int *length) {
  std::lock_guard<std::mutex> lock(tradeLock_);
  if (!tradeChannel_)
    return nullptr;
  // These are the raw bytes of the last decoded login response; the pointer refers to memory
  // inside the trade channel.
  const std::string &raw = tradeChannel_->loginRecord().rawResponse;
  if (length)
    *length = static_cast<int>(raw.size());
  return raw.data();
}

void CRTMP2TransportSession::onMessage(IMessage *message) {
  {
    std::lock_guard<std::mutex> lock(receiverLock_);
    if (messageReceiver_)
      messageReceiver_->onMessage(message);
  }
  // The message is deleted after delivery whether or not a receiver was set, so a receiver must
  // not keep the pointer.
  delete message;
}

void CRTMP2TransportSession::onDisconnect(GenericException *) {
  {
    std::lock_guard<std::mutex> lock(disconnectLock_);
    // Only the first loss after open is reported, and nothing is reported during close or
    // destruction.
    if (disconnectReported_)
      return;
    disconnectReported_ = true;
  }
  changeStatus(ISessionStatus::STATUSCODE_DISCONNECTED, ISessionStatus::MSGCODE_SESSNCLOSED);
}

CRTMP2TradeChannel *CRTMP2TransportSession::tradeChannel() {
  std::lock_guard<std::mutex> lock(tradeLock_);
  return tradeChannel_.get();
}

CRTMP2PriceChannel *CRTMP2TransportSession::priceChannel() {
  std::lock_guard<std::mutex> lock(priceLock_);
  return priceChannel_.get();
}

void CRTMP2TransportSession::setRequestCounter(int32_t value) {
  std::lock_guard<std::mutex> lock(counterLock_);
  // The next request id uses value + 1, because newRequestId advances the counter before reading
  // it.
  requestCounter_ = value;
}
