#include "streamport/Channel.h"

#include <cerrno>
#include <cstdarg>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>

// ---- limits -------------------------------------------------------------------

namespace {
// Room for the chunk headers of a message (one to four bytes every chunk,
// plus an extended timestamp) and for chunks of other chunk streams that
// arrive before its last one.
uint32_t collectedFor(uint32_t messageBytes) {
  return messageBytes * 2 + 64 * 1024;
}
// A response that held a message longer than this gives its buffers back
// instead of keeping them for the next message.
constexpr size_t kKeptPayload = 16 * 1024;
} // namespace

// The trade channel's messages are compact records in a byte array or text
// and the replies of the connect command: a few dozen values, well within
// 16 KiB of the codec's values.
ChannelLimits ChannelLimits::trade() {
  const uint32_t bytes = 64 * 1024;
  return {bytes, collectedFor(bytes), 4096, 0, 16 * 1024, 1, 0, 0};
}

// A price message is a block of compact frames in one byte array (a handful
// of values) or the object form of a few quotes: about 25 values, 2 KiB of
// the codec's values and 2.5 KiB of fields for each quote. 64 KiB of each
// holds some twenty-five quotes in one message; the bytes a message may add
// beyond that, one of values and two of fields for each of its own, hold
// what compact frames and strings make.
ChannelLimits ChannelLimits::price() {
  const uint32_t bytes = 128 * 1024;
  return {bytes, collectedFor(bytes), 32 * 1024, 8192, 64 * 1024, 1, 64 * 1024, 2};
}

zvrt_decode_limits ChannelLimits::decodeLimits() const {
  zvrt_decode_limits l;
  l.maxValues = maxValues;
  l.valueBytes = valueBytes;
  l.valueBytesPerByte = valueBytesPerByte;
  return l;
}

// ---- processors -----------------------------------------------------------------

CChannelInboxProcessor::CChannelInboxProcessor(CChannel *channel) : CThread(true), channel_(channel) {}
CChannelInboxProcessor::~CChannelInboxProcessor() {
  stop();
}
int CChannelInboxProcessor::run() {
  while (!isStopping()) {
    try {
      channel_->inboxPass(*this);
    } catch (GenericException &e) {
      channel_->reportFailure(*this, e);
      return 0;
    }
  }
  return 0;
}

CChannelOutboxProcessor::CChannelOutboxProcessor(CChannel *channel) : CThread(true), channel_(channel) {}
CChannelOutboxProcessor::~CChannelOutboxProcessor() {
  stop();
}
int CChannelOutboxProcessor::run() {
  pollfd fds[2] = {{channel_->queueEvent_, POLLIN, 0}, {stopEventHandle(), POLLIN, 0}};
  while (!isStopping()) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR)
      return 0;
    if (isStopping())
      return 0;
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      ssize_t r = ::read(channel_->queueEvent_, &n, sizeof n);
      (void)r;
    }
    channel_->drainOutbox(*this);
  }
  return 0;
}

// ---- channel --------------------------------------------------------------------

CChannel::CChannel(IMessageReceiver *receiver, Tilvan::Logger *logger, IRTMPMessageFactory *factory,
                   const ChannelLimits &limits)
    : channelData_(std::make_unique<CRTMPChannelData>(logger)), messageFactory_(factory), receiver_(receiver),
      logger_(logger), limits_(limits), sizer_(zvrt_sizer_create()) {
  queueEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!sizer_ || queueEvent_ < 0) {
    zvrt_sizer_free(sizer_);
    if (queueEvent_ >= 0)
      ::close(queueEvent_);
    throw GenericException("Out of memory");
  }
}

CChannel::~CChannel() {
  close();
  zvrt_sizer_free(sizer_);
  ::close(queueEvent_);
}

void CChannel::logError(const char *format, ...) {
  if (!logger_)
    return;
  va_list args;
  va_start(args, format);
  Tilvan::vlog(*logger_, Tilvan::LEVEL_ERROR, format, args);
  va_end(args);
}

bool CChannel::isComplete(const uint8_t *bytes, uint32_t available, uint32_t *size) {
  if (available > limits_.maxCollectedBytes) {
    logError("No message within the %u bytes received: over the channel's limit", available);
    if (size)
      *size = kUnsizeable;
    return false;
  }
  size_t n = 0;
  zvrt_header_info info;
  int st = zvrt_rtmp_size_message(bytes, available, channelData_->chunkTable, sizer_, &info);
  if (st == ZVRT_ERROR) {
    logError("Failed to get message size");
    if (size)
      *size = kUnsizeable;
    return false;
  }
  if (st == ZVRT_NEED_MORE)
    return false;
  if (info.messageLength > limits_.maxMessageBytes) {
    logError("A message of %u bytes is over the channel's limit of %u", info.messageLength,
             limits_.maxMessageBytes);
    if (size)
      *size = kUnsizeable;
    return false;
  }
  n = info.totalSize;
  if (size)
    *size = static_cast<uint32_t>(n);
  return available >= n;
}

bool CChannel::hasSocket() {
  std::lock_guard<std::mutex> lock(channelLock_);
  return socket_ != nullptr;
}

void CChannel::receiveTimeout(int milliseconds) {
  std::lock_guard<std::mutex> lock(channelLock_);
  if (socket_)
    socket_->setReceiveTimeout(milliseconds);
}

void CChannel::setNonBlocking() {
  std::lock_guard<std::mutex> lock(channelLock_);
  if (socket_)
    socket_->setNonBlocking(true);
}

void CChannel::connect(const char *url) {
  std::lock_guard<std::mutex> lock(channelLock_);
  socket_.reset();
  url_.clear();
  // A connection starts with a fresh receive state.
  zvrt_chunk_table *table = zvrt_rtmp_init(ZVRT_DEFAULT_CHUNK_SIZE, logger_);
  zvrt_sizer *sizer = zvrt_sizer_create();
  if (!table || !sizer) {
    zvrt_rtmp_free(table);
    zvrt_sizer_free(sizer);
    logError("mempool_palloc failed");
    throw GenericException("Out of memory");
  }
  zvrt_rtmp_free(channelData_->chunkTable);
  channelData_->chunkTable = table;
  zvrt_sizer_free(sizer_);
  sizer_ = sizer;
  socket_ = createSocket(url, channelData_.get());
  if (!socket_)
    throw GenericException(connectionErrorText(url));
  if (socket_->connect(url) != 0)
    throw GenericException(connectionErrorText(url));
  auto request = createConnectRequest(url);
  handshake(*socket_, *request, *this, url, replyTimeoutMs_);
  url_ = url ? url : "";
}

void CChannel::start() {
  {
    std::lock_guard<std::mutex> lock(channelLock_);
    if (socket_)
      socket_->setNonBlocking(true);
  }
  abortSend_.store(false, std::memory_order_release);
  if (!inbox_) {
    inbox_ = std::make_unique<CChannelInboxProcessor>(this);
    inbox_->start();
  }
  if (!outbox_) {
    outbox_ = std::make_unique<CChannelOutboxProcessor>(this);
    outbox_->start();
  }
}

void CChannel::close() {
  if (inbox_) {
    inbox_->stop();
    inbox_.reset();
  }
  if (outbox_) {
    // A send that waits for a server that does not read gives up at once.
    abortSend_.store(true, std::memory_order_release);
    outbox_->stop();
    outbox_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(outboxLock_);
    queue_.clear();
    sending_ = false;
  }
  outboxIdle_.notify_all();
  std::lock_guard<std::mutex> lock(channelLock_);
  if (socket_) {
    socket_->close();
    socket_.reset();
  }
  url_.clear();
}

void CChannel::post(IMessage *message) {
  if (traceOn())
    dumpMessage("*** POSTING ***", message);
  std::unique_ptr<CRTMPRequest> request;
  try {
    request = messageFactory_->createRequest(channelData_.get(), message);
  } catch (const GenericException &e) {
    logError("CChannel::post: %s", e.getMessage());
  }
  if (!request) {
    if (logger_ && Tilvan::isWarningEnabled(*logger_))
      Tilvan::warningMessage(*logger_, "CChannel::post: createRequest returns null");
    return;
  }
  enqueue(std::move(request));
}

void CChannel::enqueue(std::unique_ptr<CRTMPRequest> request) {
  if (!request)
    return;
  {
    std::lock_guard<std::mutex> lock(outboxLock_);
    queue_.push_back(std::move(request));
  }
  uint64_t one = 1;
  ssize_t w = ::write(queueEvent_, &one, sizeof one);
  (void)w;
}

size_t CChannel::queuedRequests() {
  std::lock_guard<std::mutex> lock(outboxLock_);
  return queue_.size();
}

bool CChannel::flushOutbox(int timeoutMs) {
  std::unique_lock<std::mutex> lock(outboxLock_);
  if (!outbox_ || !outbox_->isRunning())
    return queue_.empty();
  bool done = outboxIdle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return queue_.empty() && !sending_; });
  if (!done)
    abortSend_.store(true, std::memory_order_release);
  return done;
}

void CChannel::drainOutbox(CThread &thread) {
  for (;;) {
    std::unique_ptr<CRTMPRequest> request;
    {
      std::lock_guard<std::mutex> lock(outboxLock_);
      if (queue_.empty() || thread.isStopping() || abortSend_.load(std::memory_order_acquire)) {
        sending_ = false;
        outboxIdle_.notify_all();
        return;
      }
      request = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
    }
    // The socket stays while the threads run: close stops them first.
    if (!socket_ ||
        sendAll(*socket_, request->bytes(), request->length(), nullptr, kSendTimeoutMs, &abortSend_) != 0) {
      // A send given up on purpose (close, or a flush that timed out) is no
      // failure of the connection.
      if (!abortSend_.load(std::memory_order_acquire)) {
        GenericException e(kIoError);
        reportFailure(thread, e);
      }
    }
  }
}

void CChannel::reportFailure(CThread &thread, GenericException &e) {
  if (!thread.isStopping() && receiver_)
    receiver_->onDisconnect(&e);
}

void CChannel::sendNow(const uint8_t *bytes, size_t length, int timeoutMs) {
  CRTMPSocket *socket;
  {
    std::lock_guard<std::mutex> lock(channelLock_);
    socket = socket_.get();
  }
  if (!socket || sendAll(*socket, bytes, length, nullptr, timeoutMs, nullptr) != 0)
    throw GenericException(kIoError);
}

void CChannel::sendNow(const CRTMPRequest &request, int timeoutMs) {
  sendNow(request.bytes(), request.length(), timeoutMs);
}

std::unique_ptr<CRTMPResponse> CChannel::receiveMessage() {
  std::lock_guard<std::mutex> lock(channelLock_);
  if (!socket_)
    return nullptr;
  std::vector<uint8_t> bytes;
  if (readMessage(*socket_, this, bytes) != 0)
    throw GenericException(kIoError);
  if (bytes.empty())
    return nullptr;
  std::unique_ptr<CRTMPResponse> response = std::move(spare_);
  if (!response) {
    response = std::make_unique<CRTMPResponse>(channelData_.get());
    response->record = zvrt_rtmp_create_request();
    if (!response->record) {
      logError("mempool_palloc failed");
      throw GenericException("Out of memory");
    }
    const zvrt_decode_limits decodeLimits = limits_.decodeLimits();
    zvrt_record_set_limits(response->record, &decodeLimits);
  }
  if (zvrt_rtmp_decode(bytes.data(), bytes.size(), channelData_->chunkTable, response->record) != ZVRT_OK) {
    logError("Failed to decode the message: %s", zvrt_record_error(response->record));
    if (zvrt_record_over_limits(response->record))
      throw GenericException("A message holds more values than the channel allows");
    throw GenericException("Out of memory");
  }
  if (response->typeId() == ZVRT_MSG_USER_CONTROL) {
    if (sendAll(*socket_, bytes.data(), bytes.size()) != 0)
      throw GenericException(kIoError);
  }
  return response;
}

void CChannel::recycle(std::unique_ptr<CRTMPResponse> response) {
  if (!response || !response->record)
    return;
  size_t length = 0;
  zvrt_record_payload(response->record, &length);
  if (length > kKeptPayload)
    return; // its buffers are as large as that message: let them go
  spare_ = std::move(response);
}

void CChannel::onMessage(CRTMPResponse &response) {
  if (response.typeId() == ZVRT_MSG_SET_CHUNK_SIZE) {
    if (zvrt_rtmp_change_chunk_size(channelData_->chunkTable, response.newChunkSize()) != ZVRT_OK)
      logError("Refused chunk size %u", response.newChunkSize());
    return;
  }
  std::vector<IMessage *> messages;
  messageFactory_->decode(&response, messages);
  for (IMessage *m : messages) {
    if (traceOn())
      dumpMessage("*** RECEIVED ***", m);
    deliver(m);
  }
}

void CChannel::deliver(IMessage *message) {
  if (receiver_)
    receiver_->onMessage(message);
  else
    delete message;
}

void CChannel::dumpMessage(const char *label, IMessage *message) {
  if (!logger_ || !message)
    return;
  try {
    std::ostringstream text;
    text << label << "\n";
    message->printState(text);
    Tilvan::logMessage(*logger_, Tilvan::LEVEL_MESSAGE, "%s", text.str().c_str());
  } catch (...) {
  }
}

void CChannel::inboxPass(CThread &thread) {
  CRTMPSocket *socket = socket_.get();
  if (!socket) {
    thread.waitForStop(200);
    return;
  }
  // Bytes left over from the last read make a message only if they were not
  // found incomplete already; then only new bytes can help.
  bool ready = (!socket->leftover().empty() && !awaitingBytes_) || socket->hasBufferedData();
  if (!ready) {
    pollfd fds[2] = {{socket->handle(), POLLIN, 0}, {thread.stopEventHandle(), POLLIN, 0}};
    int rc = ::poll(fds, 2, 200);
    if (rc <= 0 || thread.isStopping())
      return;
    ready = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  if (!ready)
    return;
  std::unique_ptr<CRTMPResponse> response = receiveMessage();
  awaitingBytes_ = !response;
  if (!response)
    return;
  onMessage(*response);
  recycle(std::move(response));
}
