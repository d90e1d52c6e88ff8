// What the engine's status calls show of the AmneziaWG uplink.
#pragma once

#include <cstdint>
#include <string>

namespace zelpor::awg {

// "profile='{}' ep={} fallbacks={} ipv4={} jc={} s1={} s2={} h1={} ka={}"
// from the current profile, read under its lock.
std::string awg_status_line();

// The handshake counters of the AmneziaWG dial, the circuit breaker in front
// of it, and the profile's endpoint.
struct AwgStatusSnapshot {
  uint64_t init_sent = 0;
  uint64_t resp_received = 0;
  uint64_t bytes_received = 0;
  uint32_t breaker_failures = 0;
  bool breaker_open = false;
  std::string endpoint;
};
AwgStatusSnapshot awg_status_snapshot();

}  // namespace zelpor::awg
