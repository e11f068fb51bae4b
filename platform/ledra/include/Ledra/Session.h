#pragma once

#include <map>
#include <string>

// Connection parameters handed by the host to a transport provider.
class ConParams {
public:
  ConParams() = default;
  ConParams(const char *protocol, const char *url)
      : protocolName(protocol ? protocol : ""), url(url ? url : "") {}
  ConParams(const ConParams &) = default;
  ConParams &operator=(const ConParams &) = default;

  // True when neither a protocol nor a URL is set.
  bool isEmpty() const { return protocolName.empty() && url.empty(); }
  void setOptionalParameter(const char *name, const char *value);
  // The value of an optional parameter, or `defaultValue` when it is not set.
  const char *getOptionalParameter(const char *name, const char *defaultValue) const;

  std::string protocolName;
  std::string url;

private:
  std::map<std::string, std::string> optional_;
};

// Status codes and message ids reported by a transport session.
struct ISessionStatus {
  enum StatusCode {
    STATUSCODE_UNKNOWN = 0,
    STATUSCODE_CONNECTING = 1,
    STATUSCODE_READY = 2,
    STATUSCODE_SENDING = 3,
    STATUSCODE_DISCONNECTING = 4,
    STATUSCODE_DISCONNECTED = 5,
    STATUSCODE_ERROR = 6,
    STATUSCODE_SHUTDOWN = 7,
  };
  enum MessageCode {
    MSGCODE_UNKNOWN = 0,
    MSGCODE_CONNECTING = 100,
    MSGCODE_CONNECTED = 101,
    MSGCODE_SENDINGREQUEST = 102,
    MSGCODE_REQSENT = 103,
    MSGCODE_REQFAILED = 104,
    MSGCODE_DISCONNECTING = 105,
    MSGCODE_SESSNCLOSED = 106,
    MSGCODE_LOGINFAILED = 107,
  };

  virtual ~ISessionStatus() = default;
  virtual int getStatusCode() const = 0;
  virtual int getStatusMessageID() const = 0;
};

class GenericSessionStatus : public ISessionStatus {
public:
  GenericSessionStatus() = default;
  GenericSessionStatus(int statusCode, int messageId) : code_(statusCode), messageId_(messageId) {}
  GenericSessionStatus(const GenericSessionStatus &) = default;
  GenericSessionStatus &operator=(const GenericSessionStatus &) = default;

  int getStatusCode() const override { return code_; }
  int getStatusMessageID() const override { return messageId_; }
  void setStatusCode(int code) { code_ = code; }
  void setStatusMessageID(int messageId) { messageId_ = messageId; }

private:
  int code_ = STATUSCODE_UNKNOWN;
  int messageId_ = MSGCODE_UNKNOWN;
};

// Description of one trading session offered by a server.
class TradingSessionDesc {
public:
  TradingSessionDesc() = default;
  TradingSessionDesc(const char *id, const char *name) : id_(id ? id : ""), name_(name ? name : "") {}
  const char *getID() const { return id_.c_str(); }
  const char *getName() const { return name_.c_str(); }
  void setID(const char *id) { id_ = id ? id : ""; }
  void setName(const char *name) { name_ = name ? name : ""; }

private:
  std::string id_;
  std::string name_;
};
