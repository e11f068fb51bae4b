#pragma once

#include "Ledra/Exceptions.h"
#include "Ledra/Message.h"
#include "Ledra/Session.h"

#include <atomic>

// Interfaces between the host's messaging layer and a transport provider.
// Virtual functions are declared in their fixed slot order; the reserved
// slots keep that order and do nothing in the providers.

class ITransportSession;

// Receives the messages of a session. A message is valid only during the
// call; the receiver copies what it keeps.
class IMessageReceiver {
public:
  virtual void onMessage(IMessage *message) = 0;
  // A channel lost its connection. The default ignores it.
  virtual void onDisconnect(GenericException *) {}

protected:
  ~IMessageReceiver() = default;
};

class ISessionStatusListener {
public:
  virtual void onSessionStatusChanged(ISessionStatus *status) = 0;

protected:
  ~ISessionStatusListener() = default;
};

class IAddReference {
public:
  virtual ~IAddReference() = default;
  virtual long addRef() = 0;
  virtual long release() = 0;
};

// Thread-safe reference counting for an interface derived from
// IAddReference; the count starts at 1 and the object deletes itself at 0.
template <class Base> class TThreadSafeAddReferenceImpl : public Base {
public:
  long addRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  long release() override {
    long left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
      delete this;
    return left;
  }

private:
  std::atomic<long> count_{1};
};

class ITransportProvider {
public:
  virtual ~ITransportProvider() = default;
  virtual void reserved1(int) {}
  virtual void reserved2(int) {}
  virtual int start(int) = 0;
  virtual int shutdown() = 0;
  virtual int isStarted() = 0;
  virtual const char *getName() = 0;
  virtual void reserved7(int) {}
  virtual void reserved8(int) {}
  virtual void reserved9(int) {}
  virtual void reserved10(int) {}
  virtual void setLogFile(const char *path) = 0;
  virtual void setTraceEnabled(int flag) = 0;
  virtual void setName(const char *name) = 0;
  virtual bool isTraceEnabled() = 0;
  virtual void reserved15(int) {}
  virtual void reserved16(int) {}
  virtual int canHandle(ConParams *params) = 0;
  virtual ITransportSession *createSession(ConParams *params) = 0;
  virtual void reserved19(int) {}
  virtual void reserved20(int, int) {}
  virtual void reserved21(int, int) {}
  virtual void reserved22(int) {}
};

class ITransportSession : public IAddReference {
public:
  virtual ConParams *getConParams() = 0;
  virtual ITransportProvider *getTransportProvider() = 0;
  virtual TradingSessionDesc **getTradingSessions(const char *, const char *, const char *) = 0;
  virtual const char *open(const char *, const char *, const char *connection, const char *userId,
                           const char *password, const char *applicationCode, const char *) = 0;
  virtual void close() = 0;
  virtual const char *getSessionId() = 0;
  virtual bool reserved9() { return true; }
  virtual bool isTerminated() = 0;
  virtual bool setMessageReceiver(IMessageReceiver *receiver) = 0;
  virtual void clearMessageReceiver(IMessageReceiver *) = 0;
  virtual bool setStatusListener(ISessionStatusListener *listener) = 0;
  virtual void clearStatusListener(ISessionStatusListener *) = 0;
  virtual ISessionStatus *getStatus() = 0;
  virtual int reserved16() { return 0; }
  virtual void reserved17() {}
  virtual const char *send(IMessage *message) = 0;
  virtual char *newRequestId() = 0;
  virtual void freeString(char *text) = 0;
  virtual void terminate() = 0;
  virtual int getLoginNumber() = 0;
  virtual int reserved23() { return 0; }
  virtual IMessageFactory *getMessageFactory() = 0;
  virtual void setProperty(const char *name, const char *value) = 0;
  virtual const char *getProperty(const char *name) = 0;
  virtual const void *getLoginResponse(int, int *length) = 0;
  virtual void openLimeLightPriceChannel(const char *, const char *, const char *, const char *, const char *,
                                         const char *) = 0;
  virtual void reserved29(int) {}
  virtual void reserved30() {}
  virtual int reserved31(int, int, int, int, int, int) { return 0; }
};

// The host's registry of loaded transport providers.
class ConnectionManagerEx {
public:
  static void registerTransportProvider(ITransportProvider *provider);
  // Forgets a provider whose library is being unloaded. Returns true when it
  // was registered. Null is ignored.
  static bool unloadTransportProvider(ITransportProvider *provider);
  static bool isRegistered(ITransportProvider *provider);
};
