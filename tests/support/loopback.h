// Loopback sockets for the engine tests: free ports, occupied ports and
// plain TCP connects.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zelpor::test {

inline bool fill_address(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A socket bound (and, when asked, listening) on ip:port; closed on scope exit.
class BoundSocket {
 public:
  BoundSocket(const std::string& ip, uint16_t port, bool listen_too) {
    sockaddr_storage ss;
    socklen_t len;
    if (!fill_address(ip, port, ss, len)) return;
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listen_too && listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t got = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got);
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~BoundSocket() { release(); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port the system just handed out and released again.
inline uint16_t free_port(const std::string& ip = "127.0.0.1") {
  BoundSocket s(ip, 0, false);
  return s.port();
}

// A connected TCP client; -1 when the connect failed.
inline int connect_tcp(const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fill_address(ip, port, ss, len)) return -1;
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool can_connect(const std::string& ip, uint16_t port) {
  int fd = connect_tcp(ip, port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// True when a fresh socket can bind and listen on ip:port (nobody holds it).
inline bool port_is_free(const std::string& ip, uint16_t port) {
  BoundSocket s(ip, port, true);
  return s.ok();
}

}  // namespace zelpor::test
