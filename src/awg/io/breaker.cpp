/*
 * Moves a breaker between its states through functions that take no lock themselves, so callers
 * sharing one must hold its lock, as reset_breaker does.
 */
#include "awg/io/breaker.h"

#include <algorithm>

#include "awg/io/awg_state.h"
#include "core/random.h"
#include "core/log.h"

namespace zelpor::awg {
namespace {

constexpr uint32_t kMaxDoublings = 4;
constexpr uint64_t kCooldownJitterMs = 1000;

}  // namespace

core::Guarded<AwgCircuitBreaker>& awg_circuit_breaker() { return awg_state().breaker; }

bool breaker_allows_dial(AwgCircuitBreaker& breaker, AwgCircuitBreaker::Clock::time_point now) {
  if (breaker.state != BreakerState::Open) return true;
  if (breaker.open_until && now < *breaker.open_until) return false;
  core::log_debug_text("AWG circuit breaker: cooldown expired; transitioning to HalfOpen");
  // `failures` is kept, so a failed trial continues the ladder instead of starting again at 3 s.
  breaker.state = BreakerState::HalfOpen;
  return true;
}

void breaker_record_failure(AwgCircuitBreaker& breaker, AwgCircuitBreaker::Clock::time_point now) {
  if (breaker.failures != UINT32_MAX) ++breaker.failures;
  // The saturating count is at least 1 here, so the subtraction cannot wrap. A fifth failure gives
  // 4 doublings: 3000 << 4 is 48000, cut to 30000 ms before the jitter is added.
  const uint32_t doublings = std::min(breaker.failures - 1, kMaxDoublings);
  const uint64_t cooldown_ms = std::min(breaker.base_cooldown_ms << doublings, breaker.max_cooldown_ms) +
                               core::random_u64() % kCooldownJitterMs;
  breaker.open_until = now + std::chrono::milliseconds(cooldown_ms);
  breaker.state = BreakerState::Open;
  core::log_debug("AWG circuit breaker: failure recorded (consecutive={}); open for {}ms", breaker.failures,
                  cooldown_ms);
}

void breaker_reset(AwgCircuitBreaker& breaker) noexcept {
  breaker.failures = 0;
  breaker.state = BreakerState::Closed;
  breaker.open_until.reset();
}

// Changes nothing, unlike breaker_allows_dial: after the cooldown it returns false while the state
// is still Open.
bool breaker_is_open(const AwgCircuitBreaker& breaker, AwgCircuitBreaker::Clock::time_point now) noexcept {
  return breaker.state == BreakerState::Open && breaker.open_until && now < *breaker.open_until;
}

void AwgState::reset_breaker() {
  breaker.write([](AwgCircuitBreaker& b) { breaker_reset(b); });
}

void reset_awg_circuit_breaker() { awg_state().reset_breaker(); }

}  // namespace zelpor::awg
