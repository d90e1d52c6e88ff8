// The endpoint probes: whether one host:port endpoint answers and by what
// kind of traffic (a WireGuard handshake initiation over UDP, then a TCP
// connect, then an ICMP echo), and the ranked probe of a comma-separated
// list of endpoints, at most 20 at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/probe_results.h"
#include "runtime/task.h"

namespace zelpor::net {

// Builds the datagram sent to an endpoint's UDP port: a fresh WireGuard
// handshake initiation for each probe.
using InitiationBuilder = std::vector<uint8_t> (*)();

// The UDP answer is awaited for at most this long.
inline constexpr std::chrono::milliseconds kEndpointUdpWait{250};
inline constexpr std::size_t kEndpointReceiveBuffer = 1500;
// An answer this long whose first byte is 2 or 3 is a WireGuard handshake
// response or cookie reply.
inline constexpr std::size_t kRecognizedAnswerMin = 60;

// The ladder for one entry: its address (an address literal, else the
// system resolver's first address, else the operating system's lookup), an
// initiation to its UDP port, a TCP connect (port 443 for the UDP ports
// 0, 500, 1701, 2408 and 4500), the system's ping. An entry whose host is
// not a probe host (probe_hosts.h) is INVALID_ENDPOINT at once. The whole
// ladder ends by `deadline`: an entry it cuts short, or one whose deadline
// has passed before it starts, is TIMEOUT.
rt::Task<EndpointProbeResult> probe_endpoint(std::string entry, uint64_t timeout_ms,
                                             InitiationBuilder build_initiation,
                                             std::chrono::steady_clock::time_point deadline);

inline constexpr std::size_t kEndpointProbeConcurrency = 20;
// Longer lists are refused as a whole: one result whose stage is
// ENDPOINT_LIST_TOO_LONG, nothing probed.
inline constexpr std::size_t kMaxEndpointListEntries = 256;
inline constexpr std::size_t kMaxEndpointListBytes = 65536;

// Pieces between commas, trimmed of white space, empty ones dropped.
std::vector<std::string> split_endpoint_list(std::string_view list);

// Probes every entry in a task of its own on the runtime the caller runs
// on, at most kEndpointProbeConcurrency at once, all within one call
// deadline (kProbeCallDeadline), and returns the results ranked
// (rank_endpoint_results).
rt::Task<std::vector<EndpointProbeResult>> probe_endpoint_list(std::string list, uint64_t timeout_ms,
                                                               InitiationBuilder build_initiation);

}  // namespace zelpor::net
