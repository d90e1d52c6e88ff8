// The tunnel tests' tools: running the engine's tasks from the test thread,
// dialling a profile, sending an IP packet through a session the way the
// SOCKS5 relay does, reading a flow with a limit, and a UDP sink that
// records what it receives, and when, and never answers. The relay between
// the engine and a peer is in udp_relay.h.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "awg/io/dial.h"
#include "awg/io/flows.h"
#include "awg/io/session.h"
#include "awg/io/tunnel.h"
#include "awg/ip_udp.h"
#include "awg/test_bytes.h"
#include "awg/udp_relay.h"
#include "core/log.h"
#include "core/runtime.h"
#include "runtime/time.h"
#include "support/wait_until.h"

namespace zelpor::awg::test {

using namespace std::chrono_literals;

template <class T>
T run(rt::Task<T> task) {
  return core::engine_runtime().block_on(std::move(task));
}

// One dial of `config` as it stands (not the engine-wide profile).
inline DialResult dial(const AwgConfig& config, uint64_t timeout_ms = 2500,
                       rt::CancellationToken cancel = {}) {
  return run(perform_handshake(config, tunnel_generation(), std::move(cancel), std::nullopt, timeout_ms));
}

// An IPv4/UDP packet between the tunnel address 10.9.0.2 (the engine's
// side) and 10.9.0.1 (the peer's), from `source_port` to
// `destination_port`.
inline std::vector<uint8_t> udp_packet(uint16_t source_port, std::vector<uint8_t> payload,
                                       uint16_t destination_port = 7777) {
  return build_ipv4_udp(
      UdpDatagram{{10, 9, 0, 2}, source_port, {10, 9, 0, 1}, destination_port, std::move(payload)});
}

// The relay's steps for one packet: stamp the send, encrypt, send a due
// rekey initiation first, then the datagram. The error text, if any.
inline rt::Task<std::optional<std::string>> send_through(std::shared_ptr<AwgPeerSession> session,
                                                         std::vector<uint8_t> packet) {
  session->last_tx_unix.store(static_cast<uint64_t>(core::unix_time_secs()));
  auto out = send_ip_packet(*session->peer, packet);
  if (!out) co_return out.error();
  if (out->rekey) {
    (void)co_await session->send_datagram(*out->rekey);
    session->wake_timer();
  }
  if (auto sent = co_await session->send_datagram(out->datagram); !sent) co_return sent.error().to_string();
  co_return std::nullopt;
}

inline std::optional<std::string> send_packet(const std::shared_ptr<AwgPeerSession>& session,
                                              std::vector<uint8_t> packet) {
  return run(send_through(session, std::move(packet)));
}

// The flow's next packet within `limit`.
inline std::optional<std::vector<uint8_t>> next_packet(AwgFlow& flow, std::chrono::milliseconds limit = 5s) {
  auto got = run(rt::timeout(limit, flow.next_packet()));
  if (!got.ok()) return std::nullopt;
  return std::move(got).value();
}

// Sends `payload` from the flow's port to 10.9.0.1:`destination_port`
// again and again (every 250 ms) until a UDP datagram with the same payload
// comes back, for at most `limit`: whether it did. For a session that may
// still be on a keypair the peer has let go.
inline bool echoed_within(AwgFlow& flow, const std::vector<uint8_t>& payload, uint16_t destination_port,
                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (send_packet(flow.session(), udp_packet(flow.local_port(), payload, destination_port))) return false;
    while (auto answer = next_packet(flow, 250ms)) {
      const auto udp = parse_ipv4_udp(*answer);
      if (udp && udp->payload == payload) return true;
    }
  }
  return false;
}

// The lines that contain `part`, in order.
inline std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A loopback UDP socket that keeps every datagram and answers none.
class UdpSink {
 public:
  UdpSink() {
    const LoopbackUdp bound = bind_loopback_udp();
    fd_ = bound.fd;
    port_ = bound.port;
    const int on = 1;  // each datagram comes with the time the kernel took it in
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buffer(65536);
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n < 0) continue;
        timeval stamp{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          }
        }
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(buffer.begin(), buffer.begin() + n);
        arrivals_.push_back(std::chrono::system_clock::time_point(std::chrono::seconds(stamp.tv_sec) +
                                                                  std::chrono::microseconds(stamp.tv_usec)));
      }
    });
  }
  ~UdpSink() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::vector<uint8_t>> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::vector<std::chrono::system_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<std::size_t> lengths() const {
    std::vector<std::size_t> out;
    for (const auto& d : datagrams()) out.push_back(d.size());
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<std::chrono::system_clock::time_point> arrivals_;
  std::thread thread_;
};

}  // namespace zelpor::awg::test
