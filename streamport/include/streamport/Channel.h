#pragma once

#include "Ledra/Exceptions.h"
#include "Ledra/Message.h"
#include "Ledra/Thread.h"
#include "Ledra/Transport.h"
#include "Tilvan/Logger.h"
#include "streamport/MessageFactory.h"
#include "streamport/RTMPMessages.h"
#include "streamport/RTMPSocket.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// A channel is one RTMP connection of a session with its two threads: the
// inbox thread reads, decodes and dispatches what the server pushes, the
// outbox thread sends the requests queued by the host and the keep-alive
// timer. Trade and price channels derive from CChannel.

// What a channel accepts from its server. A message longer than
// maxMessageBytes, or bytes that do not make a message within
// maxCollectedBytes, end the channel's connection (the session is told), so
// a server cannot make the channel hold more than these bytes at once.
// What one message may build is bounded as well, so that a message within
// these lengths cannot make the channel hold much more than its bytes:
// the codec decodes at most maxValues values (a reference counts as what it
// stands for) into at most valueBytes plus valueBytesPerByte for each byte
// of the message; the price decoders look at no more than maxValues values,
// make no more than maxGroups groups, and build fields of no more than
// modelBytes plus modelBytesPerByte for each byte of the data they decode
// into one price message. A message over any of these ends the connection
// as well.
struct ChannelLimits {
  uint32_t maxMessageBytes;
  uint32_t maxCollectedBytes;
  uint32_t maxValues;
  uint32_t maxGroups;
  uint32_t valueBytes;
  uint32_t valueBytesPerByte;
  uint32_t modelBytes;
  uint32_t modelBytesPerByte;

  // The codec's limits for one message of this channel.
  zvrt_decode_limits decodeLimits() const;

  // The trade channel carries compact records in byte arrays and the
  // replies of the connect command: few values, short messages.
  static ChannelLimits trade();
  // Price channels carry blocks of compact frames and nested price values.
  static ChannelLimits price();
};

class IChannel {
public:
  virtual ~IChannel() = default;
  // Opens the connection and runs the handshake; throws the connection
  // error (GenericException) on any failure.
  virtual void connect(const char *url) = 0;
  // Non-blocking socket, inbox and outbox threads.
  virtual void start() = 0;
  // Stops both threads, closes and destroys the socket; never throws.
  virtual void close() = 0;
  virtual const char *getUrl() = 0;
  // Queues the request made from the message; the caller keeps the message.
  virtual void post(IMessage *message) = 0;
};

class CChannel;

// Reads and dispatches what the server sends.
class CChannelInboxProcessor : public CThread {
public:
  explicit CChannelInboxProcessor(CChannel *channel);
  ~CChannelInboxProcessor() override;
  int run() override;

private:
  CChannel *channel_;
};

// Sends the queued requests, oldest first.
class CChannelOutboxProcessor : public CThread {
public:
  explicit CChannelOutboxProcessor(CChannel *channel);
  ~CChannelOutboxProcessor() override;
  int run() override;

private:
  CChannel *channel_;
};

class CChannel : public ISocketReader, public IChannel {
public:
  // The error text of every failed read or write.
  static constexpr const char *kIoError = "Failed to send or receive data";
  // How long logging off and closing wait for queued requests to go out.
  static constexpr int kFlushTimeoutMs = 2000;

  CChannel(IMessageReceiver *receiver, Tilvan::Logger *logger, IRTMPMessageFactory *factory,
           const ChannelLimits &limits);
  CChannel(const CChannel &) = delete;
  CChannel &operator=(const CChannel &) = delete;
  // Closes the channel. A derived class whose members the threads use must
  // call close() in its own destructor.
  ~CChannel() override;

  // ISocketReader: sizes the next RTMP message through the chunk table; a
  // message over the limits or bytes that cannot be sized fail the read.
  bool isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) override;
  // The connect command of this kind of channel.
  virtual std::unique_ptr<CRTMPConnectRequest> createConnectRequest(const char *url) = 0;
  // Generic handling of a received message: a chunk size change is applied,
  // anything else goes through the factory to the receiver.
  virtual void onMessage(CRTMPResponse &response);

  void connect(const char *url) override;
  void start() override;
  void close() override;
  const char *getUrl() override { return url_.c_str(); }
  void post(IMessage *message) override;

  // Reads and decodes one message: null when none is complete yet (or there
  // is no socket). User Control messages are echoed to the server. Throws
  // GenericException on a read error, a message over the limits or one that
  // cannot be decoded.
  std::unique_ptr<CRTMPResponse> receiveMessage();
  // Gives a response back for the next receiveMessage (its buffers are kept
  // unless it held a long message).
  void recycle(std::unique_ptr<CRTMPResponse> response);
  // Writes a message to the log at the trace level.
  void dumpMessage(const char *label, IMessage *message);

  // Appends a request to the outbox queue and wakes the outbox thread.
  void enqueue(std::unique_ptr<CRTMPRequest> request);
  // Waits until the outbox has sent everything queued, for at most
  // `timeoutMs`; on time-out the outbox gives up its current send and what
  // is still queued is dropped when the channel closes. True when the queue
  // ran empty.
  bool flushOutbox(int timeoutMs);
  size_t queuedRequests();

  // Sends bytes on the socket now (from any thread); throws GenericException
  // kIoError on failure.
  void sendNow(const uint8_t *bytes, size_t length, int timeoutMs = kSendTimeoutMs);
  void sendNow(const CRTMPRequest &request, int timeoutMs = kSendTimeoutMs);

  bool hasSocket();
  // Bounds the reads of the still blocking socket (0: no bound).
  void receiveTimeout(int milliseconds);
  // Makes the socket non-blocking (start does it too).
  void setNonBlocking();
  bool isStarted() const { return inbox_ != nullptr; }
  IMessageReceiver *receiver() const { return receiver_; }
  Tilvan::Logger *logger() const { return logger_; }
  CRTMPChannelData &channelData() { return *channelData_; }
  const ChannelLimits &limits() const { return limits_; }
  // How long a reply (the login's, the handshake's) is waited for.
  void setReplyTimeout(int milliseconds) { replyTimeoutMs_ = milliseconds; }
  int replyTimeout() const { return replyTimeoutMs_; }

protected:
  // Hands a message built for the host to the receiver (which destroys it),
  // or destroys it when there is none.
  void deliver(IMessage *message);
  bool traceOn() const { return logger_ && Tilvan::isTraceEnabled(*logger_); }
  void logError(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
  friend class CChannelInboxProcessor;
  friend class CChannelOutboxProcessor;

  // One pass of the inbox thread: waits up to 200 ms for bytes (or the stop
  // event) and dispatches the message they complete.
  void inboxPass(CThread &thread);
  // Sends what is queued; false when the outbox thread is to end.
  void drainOutbox(CThread &thread);
  void reportFailure(CThread &thread, GenericException &e);

  std::unique_ptr<CRTMPSocket> socket_;
  std::unique_ptr<CRTMPChannelData> channelData_;
  std::unique_ptr<CChannelInboxProcessor> inbox_;
  std::unique_ptr<CChannelOutboxProcessor> outbox_;
  std::mutex channelLock_; // socket and url; held while connecting and reading
  IRTMPMessageFactory *messageFactory_;
  IMessageReceiver *receiver_;
  std::string url_;
  Tilvan::Logger *logger_;
  ChannelLimits limits_;
  int replyTimeoutMs_ = 300000;

  // Sizing of the message being collected (reused between messages).
  zvrt_sizer *sizer_;
  std::unique_ptr<CRTMPResponse> spare_;
  bool awaitingBytes_ = false; // inbox thread: the leftover bytes are an unfinished message

  // The outbox queue.
  std::mutex outboxLock_;
  std::condition_variable outboxIdle_;
  std::deque<std::unique_ptr<CRTMPRequest>> queue_;
  bool sending_ = false;
  int queueEvent_ = -1;                // eventfd: requests are waiting
  std::atomic<bool> abortSend_{false}; // the outbox gives up its current send
};
