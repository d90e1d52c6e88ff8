/*
 * Renders the current profile as one line of text and gathers the tunnel counters, breaker state
 * and endpoint into a plain snapshot. The counters sit in the shared tunnel state, where the
 * sessions' receive tasks add to them while a reader or a reset runs.
 */
#include "awg/io/status.h"

#include <fmt/format.h>

#include "awg/io/awg_state.h"
#include "awg/io/breaker.h"
#include "awg/profile/log_forms.h"
#include "awg/profile/profile.h"
#include "core/log.h"

namespace zelpor::awg {

std::string awg_status_line() {
  return awg_config().read([](const AwgConfig& c) {
    const AwgObfuscation& o = c.obfuscation;
    return fmt::format("profile='{}' ep={} fallbacks={} ipv4={} jc={} s1={} s2={} h1={} ka={}",
                       core::escape_log_text(c.profile_name), core::escape_log_text(c.endpoint),
                       c.fallback_endpoints.size(), format_ipv4(c.ipv4_address), o.jc, o.s1, o.s2, o.h1,
                       some_or_none(c.persistent_keepalive));
  });
}

// Three separate relaxed stores, not one atomic step: a 100-byte datagram counted just before its
// store is wiped, one counted just after leaves 100.
void AwgStatusCounters::reset() noexcept {
  awg_init_sent.store(0, std::memory_order_relaxed);
  awg_resp_received.store(0, std::memory_order_relaxed);
  awg_bytes_received.store(0, std::memory_order_relaxed);
}

AwgStatusCounters& awg_status_counters() { return awg_state().counters; }

void reset_awg_status_counters() { awg_status_counters().reset(); }

AwgStatusSnapshot awg_status_snapshot() {
  // Each counter is loaded on its own, so a snapshot taken during a reset can mix old values with
  // zeros.
  const AwgStatusCounters& c = awg_status_counters();
  AwgStatusSnapshot snapshot;
  snapshot.init_sent = c.awg_init_sent.load(std::memory_order_relaxed);
  snapshot.resp_received = c.awg_resp_received.load(std::memory_order_relaxed);
  snapshot.bytes_received = c.awg_bytes_received.load(std::memory_order_relaxed);
  awg_circuit_breaker().read([&](const AwgCircuitBreaker& breaker) {
    snapshot.breaker_failures = breaker.failures;
    snapshot.breaker_open = breaker_is_open(breaker);
    // Runs inside the breaker's read, so the nesting order is breaker first, then profile; the
    // lambda returns the endpoint by value, so no reference outlives the read.
    snapshot.endpoint = awg_config().read([](const AwgConfig& config) { return config.endpoint; });
  });
  return snapshot;
}

}  // namespace zelpor::awg
