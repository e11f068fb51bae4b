#pragma once

// Starts Debian's nginx with its RTMP module (application "trading") on a
// free loopback port, and its stream module as a TLS terminator in front of
// it, from a configuration written into a temporary folder. Stopped and
// cleaned up by the destructor.

#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

inline std::string nginxBinary() {
  for (const char *p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0)
      return p;
  return "";
}

inline bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Writes into `dir` a throw-away self-signed certificate ("cert.pem",
// "key.pem") and "nginx.conf": nginx in the foreground with its pid file and
// error log in `dir`, the RTMP module's application "trading" on
// 127.0.0.1:rtmpPort and the stream module as a TLS terminator on
// 127.0.0.1:tlsPort in front of it. Empty when done, else why not.
inline std::string writeNginxSetup(const std::string &dir, uint16_t rtmpPort, uint16_t tlsPort) {
  static constexpr const char *kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
  static constexpr const char *kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
  for (const char *m : {kRtmpModule, kStreamModule})
    if (::access(m, R_OK) != 0)
      return std::string("nginx module missing: ") + m;
  auto file = [&](const char *name) { return dir + "/" + name; };
  std::string cert = file("cert.pem"), key = file("key.pem");
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                    "-subj /CN=localhost -keyout '" +
                    key + "' -out '" + cert + "' >'" + file("openssl.log") + "' 2>&1";
  if (std::system(cmd.c_str()) != 0)
    return "could not make a self-signed certificate: " + readFile(file("openssl.log"));
  // Worker processes of another user read the certificate through here.
  ::chmod(dir.c_str(), 0755);
  std::ofstream out(file("nginx.conf"));
  if (::geteuid() == 0)
    out << "user root;\n";
  out << "daemon off;\nworker_processes 1;\n"
      << "pid " << file("nginx.pid") << ";\n"
      << "error_log " << file("error.log") << " info;\n"
      << "load_module " << kRtmpModule << ";\n"
      << "load_module " << kStreamModule << ";\n"
      << "events { worker_connections 64; }\n"
      << "rtmp {\n  server {\n    listen 127.0.0.1:" << rtmpPort << ";\n    chunk_size 4096;\n"
      << "    application trading { live on; }\n  }\n}\n"
      << "stream {\n  server {\n    listen 127.0.0.1:" << tlsPort << " ssl;\n"
      << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
      << "    proxy_pass 127.0.0.1:" << rtmpPort << ";\n  }\n}\n";
  out.close();
  if (!out)
    return "could not write " + file("nginx.conf");
  return "";
}

class NginxServer {
public:
  // Empty when the server is running, else why it is not.
  std::string start() {
    std::string binary = nginxBinary();
    if (binary.empty())
      return "nginx is not installed (tools/install-deps.sh installs nginx and libnginx-mod-rtmp)";
    rtmpPort_ = freePort();
    tlsPort_ = freePort();
    while (tlsPort_ == rtmpPort_)
      tlsPort_ = freePort();
    if (std::string error = writeNginxSetup(dir_.path().string(), rtmpPort_, tlsPort_); !error.empty())
      return error;
    std::string conf = dir_.file("nginx.conf");
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string log = dir_.file("stderr.log");
      FILE *f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      ::execl(binary.c_str(), "nginx", "-p", dir_.path().c_str(), "-c", conf.c_str(), "-e",
              dir_.file("error.log").c_str(), static_cast<char *>(nullptr));
      std::_Exit(127);
    }
    if (pid_ < 0)
      return "fork failed";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "nginx exited: " + readFile(dir_.file("stderr.log")) + readFile(dir_.file("error.log"));
      }
      if (canConnect(rtmpPort_) && canConnect(tlsPort_))
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "nginx did not start listening: " + readFile(dir_.file("error.log"));
  }

  ~NginxServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  uint16_t rtmpPort() const { return rtmpPort_; }
  uint16_t tlsPort() const { return tlsPort_; }
  std::string errorLog() const { return readFile(dir_.file("error.log")); }

private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t rtmpPort_ = 0, tlsPort_ = 0;
};

} // namespace testsupport
