/*
 * Encodes and decodes the login conversation of a trade channel and runs pings on a shared timer
 * thread. CompactLoginCodec writes login, ping and log-off requests as named-parameter records,
 * and decodes a login response by registering tag builders that fill one LoginRecord. TimerService
 * is a process-wide singleton whose single thread wakes periodically and calls each due timer's
 * callback under its lock. It starts that thread on the first added timer and stops it when the
 * last one is removed. CRTMP2TradeChannel connects, sends the login and waits for its reply with a
 * deadline. It then registers itself as a timer to queue pings, and logoff removes that timer
 * before flushing and sending the log-off request.
 */
#include "streamport/TradeChannel.h"

#include <chrono>

// ---- login codec ------------------------------------------------------------------

namespace {

// Writes one record of named string parameters, in the order given.
bool writeRecord(std::string &out, const char *name,
                 std::initializer_list<std::pair<const char *, const char *>> params) {
  // The writer and parameter map are released in reverse order of creation once the output has
  // been copied into out.
  Brisk::IWriter *writer = Brisk::createWriter();
  Brisk::IParamsMap *map = Brisk::createParamsMap();
  // A null parameter value is written as an empty string. The result is false only when the writer
  // produced no output at all.
  for (const auto &p : params)
    map->set(p.first, p.second ? p.second : "");
  writer->writeRecord(name, map, Brisk::IWriter::WITH_NAMES);
  writer->getOutput(out);
  map->release();
  writer->release();
  return !out.empty();
}

} // namespace

bool CompactLoginCodec::encodeLogin(std::string &out, const char *connection, const char *userId,
                                    const char *password, const char *applicationCode) {
  // Only the user id, password, application code and connection come from the caller; the other
  // five parameters are fixed for every login.
  return writeRecord(out, "LoginReq",
                     {{"Uid", userId},
                      {"Password", password},
                      {"ApplicationCode", applicationCode},
                      {"ClientTransport", "C1"},
                      {"Connection", connection},
                      {"UserID", "0"},
                      {"RequestId", "1"},
                      {"SessionId", "new-sess"}});
}

bool CompactLoginCodec::encodePing(std::string &out, const char *sessionId) {
  return writeRecord(out, "Ping", {{"SessionId", sessionId}, {"Connection", "none"}});
}

bool CompactLoginCodec::encodeLogoff(std::string &out, const char *sessionId) {
  return writeRecord(out, "LogoffReq", {{"SessionId", sessionId}, {"Connection", "none"}});
}

bool CompactLoginCodec::decodeLoginResponse(const uint8_t *bytes, size_t length, LoginRecord &record) {
  Brisk::IComplexBuilder *builder = Brisk::createComplexBuilder();
  auto *loginResp = new LoginRespBuilder(&record);
  builder->registerBuilder("LoginResp", loginResp);
  builder->registerBuilder("DSLoginResp", loginResp);
  builder->registerBuilder("Response", new ResponseBuilderForLoginResponse(&record));
  builder->registerBuilder("Instrument", new InstrumentBuilder(&record));
  builder->setDefaultBuilder(new StubBuilder(&record));
  Brisk::IParser *parser = Brisk::createParser();
  parser->setBuilder(builder);
  // The raw bytes are kept in the record so that the session can hand them out later. With null
  // bytes the length is forced to 0, so both the copy and the parse see an empty input.
  record.rawResponse.assign(reinterpret_cast<const char *>(bytes), bytes ? length : 0);
  bool ok = parser->parse(bytes, bytes ? length : 0);
  parser->release();
  builder->release();
  return ok;
}

void LoginRespBuilder::onInteger(void *, int tag, int64_t value) {
  if (tag == 2)
    record_->loginNumber = static_cast<int32_t>(value);
}

void LoginRespBuilder::onString(void *, int tag, const char *value) {
  if (tag == 4)
    record_->sessionId = value;
  else if (tag == 0)
    record_->priceUrl = value;
}

void ResponseBuilderForLoginResponse::onInteger(void *, int tag, int64_t value) {
  // A value of 0 in tag 0 marks the login as failed; any other value clears the flag.
  if (tag == 0)
    record_->failed = value == 0;
}

void ResponseBuilderForLoginResponse::onString(void *, int tag, const char *value) {
  if (tag == 1)
    record_->errorText = value;
}

void InstrumentBuilder::onString(void *, int tag, const char *value) {
  // Only the first instrument that carries tag 20 sets the price stream; later instruments leave
  // it unchanged.
  if (tag == 20 && record_->priceStream.empty())
    record_->priceStream = value;
}

// ---- timer service ----------------------------------------------------------------

TimerService &TimerService::instance() {
  // Built on first use and shared by every channel of the process.
  static TimerService service;
  return service;
}

TimerService::~TimerService() {
  std::unique_lock<std::mutex> lock(lock_);
  // Timers are dropped before the thread stops, so no callback can run during destruction.
  timers_.clear();
  stopThread(lock);
}

void *TimerService::addTimer(ITimerCallback *callback, uint32_t intervalMs) {
  std::lock_guard<std::mutex> lock(lock_);
  // A new thread also gets a fresh Run and the default wake period, so a short period left by an
  // earlier thread's timers does not carry over.
  if (!thread_.joinable()) {
    wakePeriodMs_ = kWakePeriodMs;
    run_ = std::make_shared<Run>();
    thread_ = std::thread(&TimerService::threadBody, this, run_);
    ++starts_;
  }
  auto timer = std::make_unique<Timer>();
  timer->intervalMs = intervalMs ? intervalMs : kDefaultIntervalMs;
  timer->last = std::chrono::steady_clock::now();
  timer->callback = callback;
  Timer *handle = timer.get();
  timers_.emplace(handle, std::move(timer));
  // Short intervals (tests) are looked at as often as they fire.
  if (handle->intervalMs < wakePeriodMs_) {
    wakePeriodMs_ = handle->intervalMs;
    wake_.notify_all();
  }
  return handle;
}

void TimerService::removeTimer(void *handle) {
  std::unique_lock<std::mutex> lock(lock_);
  auto it = timers_.find(static_cast<Timer *>(handle));
  if (it != timers_.end())
    timers_.erase(it);
  if (!timers_.empty())
    return;
  // The thread ends as soon as no timers remain; the next addTimer starts a new one.
  stopThread(lock);
}

void TimerService::stopThread(std::unique_lock<std::mutex> &lock) {
  if (!thread_.joinable())
    return;
  // The thread is taken out under the lock, so that a timer added while it
  // ends starts a thread of its own.
  std::thread ending = std::move(thread_);
  run_->stop = true;
  run_.reset();
  wake_.notify_all();
  lock.unlock();
  // When the last timer is removed from inside a callback, the caller is the timer thread itself;
  // joining it would wait for itself, so it is detached instead.
  if (ending.get_id() == std::this_thread::get_id())
    ending.detach();
  else
    ending.join();
  lock.lock();
}

// The thread keeps its own reference to Run, so it still sees its stop flag after run_ has been
// reset or replaced for a newer thread.
void TimerService::threadBody(std::shared_ptr<Run> run) {
  std::unique_lock<std::mutex> lock(lock_);
  while (!run->stop) {
    wake_.wait_for(lock, std::chrono::milliseconds(wakePeriodMs_));
    if (run->stop)
      break;
    const auto now = std::chrono::steady_clock::now();
    for (auto &entry : timers_) {
      Timer &t = *entry.second;
      // A timer fires on the first wake after its interval has fully passed. For example, with a
      // 1000 ms interval and a 1000 ms wake period, it fires about 2000 ms after it was added,
      // then every two wakes after that.
      if (now - t.last > std::chrono::milliseconds(t.intervalMs)) {
        t.last = now;
        t.callback->onTimer(&t);
      }
    }
  }
}

size_t TimerService::timerCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return timers_.size();
}

bool TimerService::threadRunning() {
  std::lock_guard<std::mutex> lock(lock_);
  return thread_.joinable();
}

uint64_t TimerService::threadStarts() {
  std::lock_guard<std::mutex> lock(lock_);
  return starts_;
}

// ---- trade channel ----------------------------------------------------------------

CRTMP2TradeChannel::CRTMP2TradeChannel(IMessageReceiver *receiver, Tilvan::Logger *logger,
                                       IRTMPMessageFactory *factory)
    : CChannel(receiver, logger, factory, ChannelLimits::trade()),
      codec_(std::make_unique<CompactLoginCodec>()) {}

CRTMP2TradeChannel::~CRTMP2TradeChannel() {
  // Log-off errors are swallowed so the socket is still closed.
  try {
    logoff();
  } catch (const GenericException &) {
  }
  close();
}

std::unique_ptr<CRTMPConnectRequest> CRTMP2TradeChannel::createConnectRequest(const char *url) {
  return buildConnectRequest(&channelData(), "trading", url, nullptr);
}

std::unique_ptr<CRTMPResponse> CRTMP2TradeChannel::awaitReply() {
  using Clock = std::chrono::steady_clock;
  // One deadline covers every round. For example, with 5000 ms, a round that returns nothing after
  // 3000 ms leaves the next read a 2000 ms bound.
  const auto deadline = Clock::now() + std::chrono::milliseconds(loginTimeoutMs_);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return nullptr;
    // The socket still blocks: its reads are bounded, so that a server that
    // does not answer cannot hold the login for ever.
    receiveTimeout(static_cast<int>(left));
    // A round that returns no message loops until the deadline; running out of time returns null.
    if (auto response = receiveMessage())
      return response;
  }
}

std::string CRTMP2TradeChannel::login(const char *connection, const char *userId, const char *password,
                                      const char *applicationCode) {
  std::string payload;
  try {
    // Encoding errors of any standard type surface as authentication failures.
    codec_->encodeLogin(payload, connection, userId, password, applicationCode);
  } catch (const std::exception &e) {
    throw AuthenticationException(e.what());
  }
  auto request =
      buildReqdasRequest(&channelData(), reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  sendNow(*request);
  // The first message after the request (the connect command's result) is
  // not looked at; the second is the login response.
  std::unique_ptr<CRTMPResponse> first = awaitReply();
  std::unique_ptr<CRTMPResponse> second = first ? awaitReply() : nullptr;
  // The bound is set back to 0 before either outcome is checked, so it covers only the login.
  receiveTimeout(0);
  if (!second)
    throw AuthenticationException("Login failed");
  size_t length = 0;
  const uint8_t *bytes = zvrt_value_bytes(zvrt_record_first_field(second->record), &length);
  codec_->decodeLoginResponse(bytes, length, login_);
  if (login_.failed)
    throw AuthenticationException(login_.errorText);
  // A reply that carries no login response did not log us in.
  if (!login_.answered)
    throw AuthenticationException("Login failed");
  // Pings start only after a successful login, and the handle is kept so logoff can remove it.
  timer_ = TimerService::instance().addTimer(this, pingIntervalMs_);
  return login_.sessionId;
}

void CRTMP2TradeChannel::logoff() {
  // The timer goes first so that no ping is queued while the log-off is under way.
  if (timer_) {
    TimerService::instance().removeTimer(timer_);
    timer_ = nullptr;
  }
  if (!hasSocket())
    return;
  // In non-blocking mode, both the flush and the log-off send are bounded by kFlushTimeoutMs
  // instead of waiting on a server that does not read.
  setNonBlocking();
  // What the host posted before goes out before the log-off; a server that
  // does not read holds neither for long.
  flushOutbox(kFlushTimeoutMs);
  // A request with no payload serves as the log-off.
  auto request = buildReqdasRequest(&channelData(), nullptr, 0);
  sendNow(*request, kFlushTimeoutMs);
}

void CRTMP2TradeChannel::onTimer(void *) {
  std::string payload;
  try {
    // The ping carries the session id of the last login response.
    codec_->encodePing(payload, login_.sessionId.c_str());
  } catch (const std::exception &) {
  }
  try {
    enqueue(buildReqdasRequest(&channelData(), reinterpret_cast<const uint8_t *>(payload.data()),
                               payload.size()));
    // The counter records pings that were queued, not pings that were answered.
    pingsQueued_.fetch_add(1, std::memory_order_relaxed);
  } catch (const GenericException &e) {
    logError("Ping not sent: %s", e.getMessage());
  }
}
