// The ICMP echo probe: the system's ping program run once, its latency
// read from what it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"

namespace zelpor::net {

inline constexpr std::string_view kPingProgram = "ping";
// Time the program gets beyond the probe's time-out to start and exit.
inline constexpr std::chrono::milliseconds kPingStartMargin{250};

// One echo request, numeric output, the reply wait in whole seconds (the
// time-out, at most kProbeTimeoutMaxMs, rounded up, at least 1), and the
// host after "--":
// "-n" "-c" "1" "-W" <seconds> "--" <host>.
std::vector<std::string> ping_arguments(std::string_view host, uint64_t timeout_ms);

// The latency in whole milliseconds from a reply line ("time=12.6 ms") or
// else from the summary line ("min/avg/max/mdev = a/b/c/d ms", the
// average); halves round away from zero. nullopt when neither gives a
// value above 0.
std::optional<int64_t> parse_ping_latency(std::string_view output);

// Runs ping (found on PATH, see find_program) for a probe host (an address
// literal or a plain host name, given without its trailing dot; nothing
// runs for any other text) and reads its latency. The run is bounded by
// the time-out (at most kProbeTimeoutMaxMs) + kPingStartMargin; a program
// still running then is killed. nullopt when there is no answer.
rt::Task<std::optional<int64_t>> probe_icmp_ping(std::string host, uint64_t timeout_ms);

}  // namespace zelpor::net
