// A name server for the tests: takes DNS queries over UDP on a loopback
// address, keeps the name and type of each, and answers every one with
// NXDOMAIN, so that no lookup reaches a real resolver and none waits.
// Written from the DNS message format (RFC 1035, section 4.1).
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelpor::awg::test {

class NxdomainNameServer {
 public:
  struct Query {
    std::string name;  // lower case, without the root's dot
    uint16_t type = 0;
  };

  explicit NxdomainNameServer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~NxdomainNameServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  NxdomainNameServer(const NxdomainNameServer&) = delete;
  NxdomainNameServer& operator=(const NxdomainNameServer&) = delete;

  bool bound() const { return bound_; }
  std::vector<Query> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  static constexpr std::size_t kHeaderLen = 12;

  // The question's name and type, and where the question ends.
  static std::optional<std::pair<Query, std::size_t>> question(const std::vector<uint8_t>& m, std::size_t n) {
    Query q;
    std::size_t at = kHeaderLen;
    while (at < n && m[at] != 0) {
      const std::size_t len = m[at];
      if (len > 63 || at + 1 + len > n) return std::nullopt;
      if (!q.name.empty()) q.name += '.';
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(m[at + 1 + i]);
        q.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      at += 1 + len;
    }
    if (at + 5 > n) return std::nullopt;
    q.type = static_cast<uint16_t>(m[at + 1] << 8 | m[at + 2]);
    return std::pair(q, at + 5);
  }

  void run() {
    std::vector<uint8_t> m(512);
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(kHeaderLen)) continue;
      const auto asked = question(m, static_cast<std::size_t>(n));
      if (!asked) continue;
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(asked->first);
      }
      // The same id and question; QR set, RD kept, RA set, RCODE 3; no records.
      std::vector<uint8_t> answer(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(asked->second));
      answer[2] = static_cast<uint8_t>(0x80 | (m[2] & 0x01));
      answer[3] = 0x83;
      answer[4] = 0;
      answer[5] = 1;
      for (std::size_t i = 6; i < kHeaderLen; ++i) answer[i] = 0;
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Query> queries_;
  std::thread thread_;
};

}  // namespace zelpor::awg::test
