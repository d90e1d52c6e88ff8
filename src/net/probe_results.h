// What the probes return: every outcome of a probe, a bad argument
// included, is one of these values with a status code; no probe raises an
// error or writes a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ws/connection_error.h"

namespace zelpor::net {

// Every probe step waits at most this long, whatever time-out its caller
// asks for (the uplink probe clamps its own to 400..8000 ms as well).
inline constexpr uint64_t kProbeTimeoutMaxMs = 8000;
// Every probe call ends within this long: a step still waiting then counts
// as timed out.
inline constexpr std::chrono::seconds kProbeCallDeadline{30};

// A probe time-out in milliseconds as a duration, at most kProbeTimeoutMaxMs.
std::chrono::milliseconds probe_duration(uint64_t timeout_ms) noexcept;

// The end of a probe call that starts now.
std::chrono::steady_clock::time_point probe_call_deadline() noexcept;

// Whole milliseconds since `start`, at least 1.
int64_t elapsed_ms_at_least_1(std::chrono::steady_clock::time_point start) noexcept;

// ---- TCP connect probe ------------------------------------------------------

struct TcpProbeOutcome {
  bool ok = false;
  int64_t rtt_ms = -1;  // at least 1 when ok, else -1
  std::string text;     // the connected address, or the error text
};

inline constexpr std::string_view kTcpHostResolutionFailed = "Host resolution failed";
inline constexpr std::string_view kTcpConnectionTimeout = "Connection timeout";
inline constexpr std::string_view kTcpNoAddressTried = "No address tried";

// ---- URL probe ----------------------------------------------------------------

inline constexpr std::string_view kUrlOnline = "ONLINE";
inline constexpr std::string_view kUrlRateLimited429 = "RATE_LIMITED_429";
inline constexpr std::string_view kUrlErrorUnreachable = "ERROR_UNREACHABLE";

struct UrlProbeOutcome {
  std::string_view status = kUrlErrorUnreachable;
  std::optional<uint64_t> rtt_ms;  // at least 1 when present
};

// ---- Endpoint probe -----------------------------------------------------------

inline constexpr std::string_view kEndpointInvalidEndpoint = "INVALID_ENDPOINT";
inline constexpr std::string_view kEndpointDnsResolutionFailed = "DNS_RESOLUTION_FAILED";
inline constexpr std::string_view kEndpointSocketCreateFailed = "SOCKET_CREATE_FAILED";
inline constexpr std::string_view kEndpointSocketConvertFailed = "SOCKET_CONVERT_FAILED";
inline constexpr std::string_view kEndpointConnectFailed = "CONNECT_FAILED";
inline constexpr std::string_view kEndpointProtocolRecognized = "PROTOCOL_RECOGNIZED";
inline constexpr std::string_view kEndpointUdpResponsive = "UDP_RESPONSIVE";
inline constexpr std::string_view kEndpointTcpSynResponsive = "TCP_SYN_RESPONSIVE";
inline constexpr std::string_view kEndpointIcmpEchoResponsive = "ICMP_ECHO_RESPONSIVE";
inline constexpr std::string_view kEndpointTimeout = "TIMEOUT";
// The whole list refused for its length; nothing is probed.
inline constexpr std::string_view kEndpointListTooLong = "ENDPOINT_LIST_TOO_LONG";

// Fields in declared (serialised) order.
struct EndpointProbeResult {
  std::string endpoint;  // the entry as given to the probe
  std::string ip;        // the probed address, the host text, or empty
  uint16_t port = 0;     // the entry's port; 0 for INVALID_ENDPOINT
  int64_t rtt_ms = -1;
  bool is_alive = false;
  std::string stage;  // one status code
  friend bool operator==(const EndpointProbeResult&, const EndpointProbeResult&) = default;
};

// Best first: alive before silent; among alive ones a recognised WireGuard
// answer (3) before any other UDP answer (2) before TCP and ping answers
// (1), then the smaller rtt_ms. Stable: silent results keep their order.
void rank_endpoint_results(std::vector<EndpointProbeResult>& results);

// ---- Uplink probe -------------------------------------------------------------

// The uplink kind a caller names; any other value is the anycast route.
enum class ProbeKind : int32_t {
  AnycastDomains = 0,
  WorkerTcpV2 = 2,
  WorkerApiWs = 3,
  WarpHandshake = 4,
};
ProbeKind probe_kind_of(int32_t value) noexcept;

inline constexpr std::string_view kUplinkStageWorkerWss = "WORKER_WSS";
inline constexpr std::string_view kUplinkStageWorkerWs80 = "WORKER_WS_80";
inline constexpr std::string_view kUplinkStageVorandelWss = "VORANDEL_WSS";
inline constexpr std::string_view kUplinkStageVorandelWs80 = "VORANDEL_WS_80";
inline constexpr std::string_view kUplinkStageAwgUdp = "AWG_UDP";
inline constexpr std::string_view kUplinkTransportWssTls = "WSS_TLS";
inline constexpr std::string_view kUplinkTransportWsPlain80 = "WS_PLAIN_80";

inline constexpr std::string_view kUplinkFailureNone = "NONE";
inline constexpr std::string_view kUplinkFailureHostResolutionFailed = "HOST_RESOLUTION_FAILED";
inline constexpr std::string_view kUplinkFailureRateLimited429 = "RATE_LIMITED_429";
inline constexpr std::string_view kUplinkFailureConnectTimeout = "CONNECT_TIMEOUT";
inline constexpr std::string_view kUplinkFailureHostUnreachable = "HOST_UNREACHABLE";
inline constexpr std::string_view kUplinkFailureTlsHandshakeFailed = "TLS_HANDSHAKE_FAILED";
inline constexpr std::string_view kUplinkFailureDpiBlocked = "DPI_BLOCKED";
inline constexpr std::string_view kUplinkFailureWarpHandshakeTimeout = "WARP_HANDSHAKE_TIMEOUT";

// Fields in declared (serialised) order.
struct UplinkProbeResult {
  bool alive = false;
  int64_t rtt_ms = -1;
  std::string domain;
  std::string ip;
  std::string colo;
  std::string stage;
  std::string failure;
  friend bool operator==(const UplinkProbeResult&, const UplinkProbeResult&) = default;
};

// The failure code of a failed uplink dial; the TLS words of an Other text
// count only while transport TLS is on.
std::string_view classify_probe_failure(const ws::ConnectionError& error, bool tls_enabled);

}  // namespace zelpor::net
