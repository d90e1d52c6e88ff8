// Loopback UDP sockets for the tests, and a UDP relay of our own between
// the engine and a peer that can lose the peer's first answer, hold its
// answers back (a slow or distant peer) and close its port for a while. It
// uses nothing of the engine, so tests through the shared library use it
// too.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "awg/held_datagrams.h"

namespace zelpor::awg::test {

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
struct LoopbackUdp {
  int fd = -1;
  uint16_t port = 0;
};
inline LoopbackUdp bind_loopback_udp() {
  LoopbackUdp s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  return s;
}

// Connects a UDP socket to 127.0.0.1:port.
inline void connect_loopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// A UDP relay on loopback between the engine and a peer: what arrives on
// its own port goes to the peer, and the peer's answers go back to the
// last sender. It may lose the peer's first answer, hold every answer back
// for a while (a slow or distant peer), and it may close its port for a
// while (a send to it is then refused) and open it again.
class UdpRelay {
 public:
  explicit UdpRelay(uint16_t peer_port, bool drop_first_answer = false,
                    std::chrono::milliseconds answer_delay = std::chrono::milliseconds(0))
      : drop_first_answer_(drop_first_answer), answer_delay_(answer_delay) {
    const LoopbackUdp outside = bind_loopback_udp();
    outside_ = outside.fd;
    port_ = outside.port;
    inside_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect_loopback(inside_, peer_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    close_port();
    ::close(inside_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::size_t dropped() const { return dropped_; }

  void close_port() {
    if (outside_ < 0) return;
    stopping_ = true;
    thread_.join();
    ::close(outside_);
    outside_ = -1;
  }
  // Binds the same port again and relays on.
  bool reopen_port() {
    outside_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::bind(outside_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
      pollfd p[2] = {{outside_, POLLIN, 0}, {inside_, POLLIN, 0}};
      if (::poll(p, 2, held_.send_due(outside_)) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof engine_;
        const ssize_t n = ::recvfrom(outside_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&engine_), &len);
        engine_known_ = true;
        if (n >= 0) ::send(inside_, buffer.data(), static_cast<std::size_t>(n), 0);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(inside_, buffer.data(), buffer.size(), 0);
        if (n < 0 || !engine_known_) continue;
        if (drop_first_answer_ && dropped_ == 0) {
          dropped_ = 1;
          continue;
        }
        held_.hold(answer_delay_, std::span(buffer).first(static_cast<std::size_t>(n)), engine_);
        (void)held_.send_due(outside_);
      }
    }
  }

  const bool drop_first_answer_;
  const std::chrono::milliseconds answer_delay_;
  HeldDatagrams held_;  // the relay thread's own
  int outside_ = -1;
  int inside_ = -1;
  uint16_t port_ = 0;
  sockaddr_in engine_{};
  bool engine_known_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

}  // namespace zelpor::awg::test
