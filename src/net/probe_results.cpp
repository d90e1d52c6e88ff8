/*
 * Turns raw probe outcomes into the codes, order and durations that callers see. Dial errors are
 * sorted by their typed kind first, and the message text is searched only when no typed kind
 * applies. Endpoint results are ranked by one comparison function, and the time helpers bound each
 * wait and keep measured times positive. The functions share no state.
 */
#include "net/probe_results.h"

#include <algorithm>

#include "core/domain_key.h"
#include "core/text.h"

namespace zelpor::net {

namespace {

int ranking_class(const EndpointProbeResult& result) noexcept {
  if (result.stage == kEndpointProtocolRecognized) return 3;
  if (result.stage == kEndpointUdpResponsive) return 2;
  return 1;
}

// The order of the first two tests matters. Two silent results give false both ways and so count
// as equal, which a stable sort leaves in place; with the tests swapped each would precede the
// other, which is not a valid ordering for a sort. Among live results the class outweighs time: a
// recognised answer at 90 ms ranks before a TCP answer at 5 ms.
bool ranks_before(const EndpointProbeResult& a, const EndpointProbeResult& b) noexcept {
  if (!a.is_alive) return false;
  if (!b.is_alive) return true;
  const int class_a = ranking_class(a);
  const int class_b = ranking_class(b);
  if (class_a != class_b) return class_a > class_b;
  return a.rtt_ms < b.rtt_ms;
}

bool contains(std::string_view text, std::string_view word) noexcept {
  return text.find(word) != std::string_view::npos;
}

std::string_view classify_io_failure(rt::IoErrorKind kind) noexcept {
  switch (kind) {
    case rt::IoErrorKind::ConnectionReset:
    case rt::IoErrorKind::ConnectionAborted:
    case rt::IoErrorKind::BrokenPipe:
      return kUplinkFailureDpiBlocked;
    case rt::IoErrorKind::WouldBlock:
    case rt::IoErrorKind::TimedOut:
      return kUplinkFailureConnectTimeout;
    default:
      return kUplinkFailureHostUnreachable;
  }
}

// The first match wins, so the order decides mixed texts: "TLS handshake reset" is
// TLS_HANDSHAKE_FAILED with TLS on and DPI_BLOCKED with it off.
std::string_view classify_failure_text(std::string_view text, bool tls_enabled) {
  const std::string lower = core::ascii_lower(text);
  if (tls_enabled && (contains(lower, "tls") || contains(lower, "cert") || contains(lower, "handshake")))
    return kUplinkFailureTlsHandshakeFailed;
  if (contains(lower, "dns") || contains(lower, "resolve")) return kUplinkFailureHostResolutionFailed;
  if (contains(lower, "reset") || contains(lower, "dpi")) return kUplinkFailureDpiBlocked;
  return kUplinkFailureHostUnreachable;
}

}  // namespace

std::chrono::milliseconds probe_duration(uint64_t timeout_ms) noexcept {
  // The cap is applied while the value is still unsigned, so a huge time-out cannot turn negative
  // in the signed duration.
  return std::chrono::milliseconds(std::min(timeout_ms, kProbeTimeoutMaxMs));
}

std::chrono::steady_clock::time_point probe_call_deadline() noexcept {
  return std::chrono::steady_clock::now() + kProbeCallDeadline;
}

int64_t elapsed_ms_at_least_1(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The cast truncates, so a step of 0.7 ms counts 0 and is raised to 1.
  return std::max<int64_t>(1, elapsed.count());
}

void rank_endpoint_results(std::vector<EndpointProbeResult>& results) {
  std::stable_sort(results.begin(), results.end(), ranks_before);
}

// Mapping by hand keeps a number without an enumerator, such as 1 or -1, from becoming a ProbeKind
// that no switch expects.
ProbeKind probe_kind_of(int32_t value) noexcept {
  switch (value) {
    case 2:
      return ProbeKind::WorkerTcpV2;
    case 3:
      return ProbeKind::WorkerApiWs;
    case 4:
      return ProbeKind::WarpHandshake;
    default:
      return ProbeKind::AnycastDomains;
  }
}

std::string_view classify_probe_failure(const ws::ConnectionError& error, bool tls_enabled) {
  if (const rt::IoError* io = error.as_io()) return classify_io_failure(io->kind);
  if (const ws::WsHandshakeError* rejected = error.as_handshake()) {
    const int32_t status = rejected->status_code;
    // Other statuses count as unreachable although the server did answer.
    return status == 429 || status == 1015 || status == 1027 ? kUplinkFailureRateLimited429
                                                             : kUplinkFailureHostUnreachable;
  }
  if (error.is_timeout() || error.is_canceled()) return kUplinkFailureConnectTimeout;
  // The dereference needs a text to be present, so an error kind that carries none has to be
  // handled above this line.
  return classify_failure_text(*error.other_text(), tls_enabled);
}

}  // namespace zelpor::net
