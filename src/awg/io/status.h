// What the engine's status calls show of the AmneziaWG uplink: the status
// line of the profile, and the snapshot of the dial's counters, the circuit
// breaker and the configured endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zelpor::awg {

// "profile='{}' ep={} fallbacks={} ipv4={} jc={} s1={} s2={} h1={} ka={}"
// from the current profile, read under its lock.
std::string awg_status_line();

// Engine-wide, 0 at start: handshake initiations sent and responses (and
// cookie replies) accepted by the dial, and the bytes of every datagram of
// at least 4 bytes received by a dial or a session.
struct AwgStatusCounters {
  std::atomic<uint64_t> awg_init_sent{0};
  std::atomic<uint64_t> awg_resp_received{0};
  std::atomic<uint64_t> awg_bytes_received{0};

  void reset() noexcept;
};
AwgStatusCounters& awg_status_counters();
void reset_awg_status_counters();

struct AwgStatusSnapshot {
  uint64_t init_sent = 0;
  uint64_t resp_received = 0;
  uint64_t bytes_received = 0;
  uint32_t breaker_failures = 0;
  bool breaker_open = false;  // Open, and its cooldown still running
  std::string endpoint;       // of the current profile
};
// The counters first, then the breaker under its read lock and, still
// inside it, the profile's endpoint under the profile's lock.
AwgStatusSnapshot awg_status_snapshot();

}  // namespace zelpor::awg
