#pragma once

#include "Brisk/Brisk.h"
#include "streamport/Channel.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The trade channel: logs in with a compact login record carried in a
// "reqdas" call, keeps the connection alive with pings through the
// process-wide timer service, and logs off.

// What the login response said.
struct LoginRecord {
  std::string rawResponse; // the whole compact login response
  std::string priceStream; // tag 20 of the first "Instrument" record that has it
  std::string sessionId;   // tag 4 of "LoginResp" / "DSLoginResp"
  std::string priceUrl;    // tag 0 of "LoginResp" / "DSLoginResp"
  std::string errorText;   // tag 1 of "Response"
  bool failed = false;     // tag 0 of "Response" was 0
  int32_t loginNumber = 20;
  bool answered = false; // a "LoginResp" or "DSLoginResp" record was there
};

class LoginCodec {
public:
  virtual ~LoginCodec() = default;
  // The encoders answer whether they produced any bytes.
  virtual bool encodeLogin(std::string &out, const char *connection, const char *userId, const char *password,
                           const char *applicationCode) = 0;
  virtual bool decodeLoginResponse(const uint8_t *bytes, size_t length, LoginRecord &record) = 0;
  virtual bool encodePing(std::string &out, const char *sessionId) = 0;
  virtual bool encodeLogoff(std::string &out, const char *sessionId) = 0;
};

// Login, ping and log-off records in Brisk's compact form.
class CompactLoginCodec : public LoginCodec {
public:
  bool encodeLogin(std::string &out, const char *connection, const char *userId, const char *password,
                   const char *applicationCode) override;
  bool decodeLoginResponse(const uint8_t *bytes, size_t length, LoginRecord &record) override;
  bool encodePing(std::string &out, const char *sessionId) override;
  bool encodeLogoff(std::string &out, const char *sessionId) override;
};

// Builders that fill a login record from the parsed response. ABuilder
// ignores every value; its subclasses take the tags they know.
class ABuilder : public Brisk::IBuilder {
public:
  explicit ABuilder(LoginRecord *record) : record_(record) {}
  void release() override { delete this; }
  int id() override { return 0; }
  void onInteger(void *, int, int64_t) override {}
  void onString(void *, int, const char *) override {}

protected:
  LoginRecord *record_;
};

class StubBuilder : public ABuilder {
public:
  using ABuilder::ABuilder;
};

class LoginRespBuilder : public ABuilder {
public:
  using ABuilder::ABuilder;
  int id() override { return 655382; }
  void onRecordBegin(void *, const char *, int) override { record_->answered = true; }
  void onInteger(void *, int tag, int64_t value) override;
  void onString(void *, int tag, const char *value) override;
};

class ResponseBuilderForLoginResponse : public ABuilder {
public:
  using ABuilder::ABuilder;
  int id() override { return 655364; }
  void onInteger(void *, int tag, int64_t value) override;
  void onString(void *, int tag, const char *value) override;
};

class InstrumentBuilder : public ABuilder {
public:
  using ABuilder::ABuilder;
  int id() override { return 655393; }
  void onString(void *, int tag, const char *value) override;
};

// Called by the timer service on its thread.
class ITimerCallback {
public:
  virtual void onTimer(void *handle) = 0;

protected:
  ~ITimerCallback() = default;
};

// The process-wide keep-alive timer service: one thread, started with the
// first timer and ended with the last, calls each timer's callback once its
// interval has passed since it last fired, looking about once a second.
class TimerService {
public:
  static constexpr uint32_t kDefaultIntervalMs = 30000;
  static constexpr uint32_t kWakePeriodMs = 1000;

  static TimerService &instance();

  TimerService() = default;
  TimerService(const TimerService &) = delete;
  TimerService &operator=(const TimerService &) = delete;
  // Ends the thread if timers were left registered.
  ~TimerService();

  void *addTimer(ITimerCallback *callback, uint32_t intervalMs = kDefaultIntervalMs);
  // Removes a timer; with the last one the thread ends before this returns.
  // A callback that is running completes first. Not to be called from a
  // callback.
  void removeTimer(void *handle);

  size_t timerCount();
  bool threadRunning();
  // Times the thread has been started (for tests of its lifetime).
  uint64_t threadStarts();

private:
  struct Timer {
    uint32_t intervalMs;
    std::chrono::steady_clock::time_point last;
    ITimerCallback *callback;
  };
  struct Run {
    bool stop = false;
  };
  void threadBody(std::shared_ptr<Run> run);
  void stopThread(std::unique_lock<std::mutex> &lock);

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<Timer *, std::unique_ptr<Timer>> timers_;
  std::thread thread_;
  std::shared_ptr<Run> run_;
  uint32_t wakePeriodMs_ = kWakePeriodMs;
  uint64_t starts_ = 0;
};

class CRTMP2TradeChannel : public CChannel, public ITimerCallback {
public:
  static constexpr int kDefaultLoginTimeoutMs = 30000;

  CRTMP2TradeChannel(IMessageReceiver *receiver, Tilvan::Logger *logger, IRTMPMessageFactory *factory);
  // Logs off (failures ignored) and closes.
  ~CRTMP2TradeChannel() override;

  // "connect" with application "trading" and no extra argument.
  std::unique_ptr<CRTMPConnectRequest> createConnectRequest(const char *url) override;

  // After connect, before start, on the caller's thread. Returns the session
  // id; throws AuthenticationException (refused login, no answer) or
  // GenericException (connection).
  std::string login(const char *connection, const char *userId, const char *password,
                    const char *applicationCode);
  // Stops the keep-alive and sends the log-off call (after what is queued).
  void logoff();
  void onTimer(void *handle) override;

  const LoginRecord &loginRecord() const { return login_; }
  // How long the login waits for each reply, and the ping interval (set
  // before login).
  void setLoginTimeout(int milliseconds) { loginTimeoutMs_ = milliseconds; }
  void setPingInterval(uint32_t milliseconds) { pingIntervalMs_ = milliseconds; }
  uint64_t pingsQueued() const { return pingsQueued_.load(std::memory_order_relaxed); }

private:
  // The next message within the login time-out, or null.
  std::unique_ptr<CRTMPResponse> awaitReply();

  LoginRecord login_;
  void *timer_ = nullptr;
  std::unique_ptr<LoginCodec> codec_;
  int loginTimeoutMs_ = kDefaultLoginTimeoutMs;
  uint32_t pingIntervalMs_ = TimerService::kDefaultIntervalMs;
  std::atomic<uint64_t> pingsQueued_{0};
};
