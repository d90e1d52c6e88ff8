// Why an uplink dial or a relay failed, as the failure is reported to the
// reason-aware recovery (net/recovery.h), which turns each cause into one
// corrective action. Declared at this layer because the WebSocket uplink
// reports its own failures from below the network intelligence.
#pragma once

#include <cstdint>

namespace zelpor::ws {

enum class RecoveryCause : uint8_t {
  DnsFailure = 0,
  FallbackIpFailed = 1,
  TcpTimeout = 2,
  TlsReset = 3,
  HttpUpgradeRejected = 4,
  RateLimited429 = 5,
  RelayAckFailure = 6,
  EstablishedStall = 7,
  Ipv4LiteralUnreachableIpv6Only = 8,
  Unknown = 9,
};

}  // namespace zelpor::ws
