// Real servers on loopback for the download tests, each started by the test
// from a configuration in a temporary folder and stopped by its destructor:
// Debian's nginx serving a folder, the fault proxy in front of a server, and
// Debian's tinyproxy as an HTTP proxy with or without Basic credentials.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace webtest {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const fs::path &p, const std::string &data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Bytes that do not repeat within a file (a shifted or repeated block would
// show in a comparison).
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = gen();
    for (size_t k = 0; k < 4 && i + k < n; ++k)
      s[i + k] = char((v >> (8 * k)) & 0xFF);
  }
  return s;
}

inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TempFolder {
public:
  TempFolder() {
    std::random_device rd;
    Path_ = fs::temp_directory_path() / ("setuphost-web-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(Path_);
    // Server processes of another user read their files through here.
    fs::permissions(Path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(Path_, ec);
  }
  const fs::path &Path() const { return Path_; }

private:
  fs::path Path_;
};

// A child process with its output in files; SIGTERM (then SIGKILL) and a
// wait when it goes.
class Child {
public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
    std::vector<std::string> a = args;
    std::vector<char *> argv;
    for (std::string &s : a)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&Pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      Pid_ = -1;
    return Pid_ > 0;
  }
  bool Exited() {
    if (Pid_ <= 0)
      return true;
    if (::waitpid(Pid_, nullptr, WNOHANG) == Pid_) {
      Pid_ = -1;
      return true;
    }
    return false;
  }
  void Stop() {
    if (Pid_ <= 0)
      return;
    ::kill(Pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(Pid_, nullptr, WNOHANG) == Pid_) {
        Pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(Pid_, SIGKILL);
    ::waitpid(Pid_, nullptr, 0);
    Pid_ = -1;
  }

private:
  pid_t Pid_ = -1;
};

// Waits until something listens on port; empty when it does, else why not.
inline std::string WaitListening(Child &child, uint16_t port, const fs::path &log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.Exited())
      return "exited: " + ReadAll(log);
    if (CanConnect(port))
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "did not start listening: " + ReadAll(log);
}

// nginx serving <folder>/www on 127.0.0.1:Port(). "/norange/" answers every
// request with the whole file (no byte ranges); "/slow/" sends 1 MiB a
// second; "/private/" asks for Basic credentials (user "setup", password
// "s3cret"). The access log has one line per request: URI, status, body
// bytes sent, the Range header, the Via header and the user name.
class Nginx {
public:
  std::string Start() {
    const fs::path dir = Dir_.Path();
    fs::create_directories(dir / "www" / "private");
    fs::create_directory_symlink(dir / "www", dir / "www" / "norange");
    fs::create_directory_symlink(dir / "www", dir / "www" / "slow");
    WriteAll(dir / "htpasswd", "setup:{PLAIN}s3cret\n");
    Port_ = FreePort();
    std::ofstream conf(dir / "nginx.conf");
    if (::geteuid() == 0)
      conf << "user root;\n";
    conf << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format served '$uri $status $body_bytes_sent \"$http_range\" \"$http_via\" "
            "\"$remote_user\"';\n"
         << "  access_log " << (dir / "access.log").string() << " served;\n"
         << "  server {\n    listen 127.0.0.1:" << Port_ << ";\n"
         << "    root " << (dir / "www").string() << ";\n"
         << "    location /norange/ { max_ranges 0; }\n"
         << "    location /slow/ { limit_rate 1m; }\n"
         << "    location /private/ { auth_basic \"Setup\"; auth_basic_user_file " << (dir / "htpasswd").string()
         << "; }\n"
         << "  }\n}\n";
    conf.close();
    if (::access("/usr/sbin/nginx", X_OK) != 0)
      return "nginx is not installed (tools/install-deps.sh installs it)";
    if (!Child_.Start({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                       (dir / "error.log").string()},
                      dir / "stdout.log", dir / "stderr.log"))
      return "could not start nginx";
    return WaitListening(Child_, Port_, dir / "error.log");
  }

  fs::path Www() const { return Dir_.Path() / "www"; }
  uint16_t Port() const { return Port_; }
  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(Port_) + path; }

  // The access log's lines so far (nginx writes a line when a request ends).
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(Dir_.Path() / "access.log"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

private:
  TempFolder Dir_;
  Child Child_;
  uint16_t Port_ = 0;
};

inline fs::path FaultProxyScript() {
  return FAULTPROXY_SCRIPT;
}

// The fault proxy in front of a server port, with its options.
class FaultProxy {
public:
  std::string Start(uint16_t target, const std::vector<std::string> &options) {
    std::vector<std::string> args = {"/usr/bin/python3", FaultProxyScript().string(), "--target",
                                     "127.0.0.1:" + std::to_string(target)};
    args.insert(args.end(), options.begin(), options.end());
    const fs::path out = Dir_.Path() / "stdout.log";
    if (!Child_.Start(args, out, Log()))
      return "could not start the fault proxy";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadAll(out);
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos) {
        Port_ = uint16_t(std::stoi(text.substr(5)));
        return "";
      }
      if (Child_.Exited())
        return "the fault proxy exited: " + ReadAll(Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the fault proxy printed no port: " + ReadAll(Log());
  }
  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(Port_) + path; }
  fs::path Log() const { return Dir_.Path() / "stderr.log"; }
  // Bytes of the server's answers that the proxy passed on, over all
  // connections that have ended.
  int64_t BytesPassedOn() const {
    int64_t sum = 0;
    std::istringstream in(ReadAll(Log()));
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find(": ", line.find("connection "));
      if (line.find("bytes passed on") != std::string::npos && colon != std::string::npos)
        sum += std::stoll(line.substr(colon + 2));
    }
    return sum;
  }

private:
  TempFolder Dir_;
  Child Child_;
  uint16_t Port_ = 0;
};

// tinyproxy on 127.0.0.1:Port(), with Basic credentials when a user is given.
class TinyProxy {
public:
  std::string Start(const std::string &user = "", const std::string &password = "") {
    const fs::path dir = Dir_.Path();
    Port_ = FreePort();
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << Port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
         << "LogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\n"
         << "PidFile \"" << (dir / "tinyproxy.pid").string() << "\"\n";
    if (!user.empty())
      conf << "BasicAuth " << user << " " << password << "\n";
    conf.close();
    for (const char *binary : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
      if (::access(binary, X_OK) == 0) {
        if (!Child_.Start({binary, "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "stdout.log",
                          dir / "stderr.log"))
          return "could not start tinyproxy";
        return WaitListening(Child_, Port_, dir / "stderr.log");
      }
    return "tinyproxy is not installed (tools/install-deps.sh installs it)";
  }
  uint16_t Port() const { return Port_; }
  std::string Log() const { return ReadAll(Dir_.Path() / "tinyproxy.log"); }

private:
  TempFolder Dir_;
  Child Child_;
  uint16_t Port_ = 0;
};

} // namespace webtest
