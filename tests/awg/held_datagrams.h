// Datagrams a test peer holds back before sending them on, as a slow or
// distant peer's answers arrive late: each leaves at its own due time, or
// when the peer releases it, in the order it was held. One owner thread;
// no lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace zelpor::awg::test {

class HeldDatagrams {
 public:
  void hold(std::chrono::milliseconds delay, std::span<const uint8_t> datagram, const sockaddr_in& to) {
    held_.push_back({std::chrono::steady_clock::now() + delay, {datagram.begin(), datagram.end()}, to});
  }

  // Holds `datagram` until `release()`.
  void hold_until_released(std::span<const uint8_t> datagram, const sockaddr_in& to) {
    held_.push_back({std::chrono::steady_clock::time_point::max(), {datagram.begin(), datagram.end()}, to});
  }

  // Makes every datagram held until released due now.
  void release() {
    const auto now = std::chrono::steady_clock::now();
    for (Held& held : held_) {
      if (held.due == std::chrono::steady_clock::time_point::max()) held.due = now;
    }
  }

  // Sends on `fd` those whose time has come; the milliseconds until the
  // next is due, at most `longest`.
  int send_due(int fd, int longest = 20) {
    int wait_ms = longest;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(held_, [&](const Held& held) {
      if (held.due > now) {
        // Compared before it is narrowed: one held until released is due
        // at the end of time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held.due - now).count();
        if (left < wait_ms) wait_ms = static_cast<int>(left);
        return false;
      }
      ::sendto(fd, held.datagram.data(), held.datagram.size(), 0, reinterpret_cast<const sockaddr*>(&held.to),
               sizeof held.to);
      return true;
    });
    return wait_ms;
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> datagram;
    sockaddr_in to;
  };
  std::vector<Held> held_;
};

}  // namespace zelpor::awg::test
