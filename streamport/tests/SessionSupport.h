#pragma once

// Helpers of the session tests: a trade and price server in the test's
// process, a host receiver and status listener that record what a session
// hands them, and thread counting.

#include "Brisk/Brisk.h"
#include "Ledra/Transport.h"
#include "ServerSupport.h"
#include "streamport/TransportSession.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The sequence number of a price message: "262" of its request group
// (object form) or "H" of its instrument (compact frames); -1 without one.
inline long long priceSequence(IMessage *m) {
  IFieldGroupList *requests = m->getValueList("268");
  if (!requests || requests->size() < 1)
    return -1;
  IFieldGroup *request = requests->getFirst();
  const char *text = request->getValueString("262");
  if (text && *text)
    return std::atoll(text);
  IFieldGroupList *instruments = request->getValueList("9084");
  if (!instruments || instruments->size() < 1)
    return -1;
  IField *h = instruments->getFirst()->getField("H");
  return h ? static_cast<long long>(static_cast<uint32_t>(h->getValueInt())) : -1;
}

// The length of the first instrument's symbol ("55") of a price message; 0
// without one.
inline size_t priceSymbolLength(IMessage *m) {
  IFieldGroupList *requests = m->getValueList("268");
  if (!requests || requests->size() < 1)
    return 0;
  IFieldGroupList *instruments = requests->getFirst()->getValueList("9084");
  if (!instruments || instruments->size() < 1)
    return 0;
  IField *symbol = instruments->getFirst()->getField("55");
  const char *text = symbol ? symbol->getValueString() : nullptr;
  return text ? std::strlen(text) : 0;
}

// What a session hands its host, recorded under a lock.
class Recorder : public IMessageReceiver, public ISessionStatusListener {
public:
  struct Status {
    int code, message;
  };

  void onMessage(IMessage *m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const char *type = m->getMsgType();
    std::string t = type ? type : "";
    types_.push_back(t);
    if (t == "W2") {
      long long seq = priceSequence(m);
      sequences_.push_back(seq);
      longestSymbol_ = std::max(longestSymbol_, priceSymbolLength(m));
      if (firstPrice_.empty()) {
        std::ostringstream dump;
        m->printState(dump);
        firstPrice_ = dump.str();
      }
    } else {
      int n = 0;
      const void *bytes = m->getValueBinary("C9000", &n);
      other_.push_back(t + ":" + std::string(static_cast<const char *>(bytes ? bytes : ""), bytes ? n : 0));
    }
    cv_.notify_all();
  }
  void onSessionStatusChanged(ISessionStatus *s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back({s->getStatusCode(), s->getStatusMessageID()});
    cv_.notify_all();
  }

  size_t prices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequences_.size();
  }
  std::vector<long long> sequences() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequences_;
  }
  std::vector<std::string> others() {
    std::lock_guard<std::mutex> lock(mutex_);
    return other_;
  }
  std::vector<Status> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  size_t longestSymbol() {
    std::lock_guard<std::mutex> lock(mutex_);
    return longestSymbol_;
  }
  std::string firstPrice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstPrice_;
  }
  size_t count(int code, int message) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Status &s : statuses_)
      n += s.code == code && s.message == message;
    return n;
  }
  bool waitPrices(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sequences_.size() >= n; });
  }
  bool waitStatus(int code, int message, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const Status &s : statuses_)
        if (s.code == code && s.message == message)
          return true;
      return false;
    });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> types_;
  std::vector<long long> sequences_;
  std::vector<std::string> other_;
  size_t longestSymbol_ = 0;
  std::vector<Status> statuses_;
  std::string firstPrice_;
};

// A compact order request: an "OrderReq" record with its "RequestId", as a
// host sends it in "C9000" of an "R2Req".
inline std::string orderRecord(const char *requestId) {
  Brisk::IWriter *w = Brisk::createWriter();
  w->beginRecord("OrderReq");
  w->addNamedString(0, "RequestId", requestId);
  w->endRecord();
  std::string order;
  w->getOutput(order);
  w->release();
  return order;
}

// Whether the numbers run 1, 2, 3, ... without a gap or a repeat.
inline bool inOrder(const std::vector<long long> &seq) {
  for (size_t i = 0; i < seq.size(); ++i)
    if (seq[i] != static_cast<long long>(i + 1))
      return false;
  return true;
}

// A session of the library's provider, released by the destructor.
struct SessionHandle {
  CRTMP2TransportSession *session = nullptr;
  SessionHandle(const std::string &url,
                std::initializer_list<std::pair<const char *, const char *>> optional = {}) {
    ConParams params("rtmp2", url.c_str());
    params.setOptionalParameter(CRTMP2TransportSession::kLoginTimeoutParameter, "5000");
    for (auto &p : optional)
      params.setOptionalParameter(p.first, p.second);
    session = static_cast<CRTMP2TransportSession *>(streamportProvider().createSession(&params));
  }
  ~SessionHandle() {
    if (session)
      session->release();
  }
  CRTMP2TransportSession *operator->() { return session; }
  const char *open(const char *user, const char *password) {
    return session->open(nullptr, nullptr, "ZVRT-1", user, password, "TEST", nullptr);
  }
};

// Sends the provider's log to a temporary folder for the whole test program.
inline TempDir &logFolder() {
  static TempDir dir;
  static bool set = [] {
    streamportProvider().setLogFile(dir.file("rtmp2_log.txt").c_str());
    return true;
  }();
  (void)set;
  return dir;
}

} // namespace testsupport
