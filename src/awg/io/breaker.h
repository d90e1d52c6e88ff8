// The circuit breaker in front of AmneziaWG dials: after an acquisition
// whose primary dial and fallbacks all failed it refuses new dials for a
// cooldown that doubles with every consecutive failure (3 s, 6 s, 12 s,
// 24 s, then 30 s, each plus up to 999 ms of jitter); once the cooldown has
// passed one dial may try again (HalfOpen). Any successful acquisition
// closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/state.h"

namespace zelpor::awg {

enum class BreakerState : uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct AwgCircuitBreaker {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> open_until;  // set whenever the state becomes Open
  uint64_t base_cooldown_ms = 3000;
  uint64_t max_cooldown_ms = 30000;
  uint32_t failures = 0;  // consecutive failed acquisitions, saturating
  BreakerState state = BreakerState::Closed;
};

// The engine's breaker behind its own reader-writer lock (inside the
// registry lock, outside the profile's lock).
core::Guarded<AwgCircuitBreaker>& awg_circuit_breaker();

// Closed or HalfOpen: true. Open: false until `open_until`, then HalfOpen
// and true (with a debug line).
bool breaker_allows_dial(AwgCircuitBreaker& breaker,
                         AwgCircuitBreaker::Clock::time_point now = AwgCircuitBreaker::Clock::now());

// One more consecutive failure: Open for the next cooldown of the ladder
// (debug line "AWG circuit breaker: failure recorded (consecutive={}); open
// for {}ms").
void breaker_record_failure(AwgCircuitBreaker& breaker,
                            AwgCircuitBreaker::Clock::time_point now = AwgCircuitBreaker::Clock::now());

// Closed, no failures, no `open_until`.
void breaker_reset(AwgCircuitBreaker& breaker) noexcept;

// Open with its cooldown still running.
bool breaker_is_open(const AwgCircuitBreaker& breaker,
                     AwgCircuitBreaker::Clock::time_point now = AwgCircuitBreaker::Clock::now()) noexcept;

// The engine's breaker closed (AwgState::reset_breaker).
void reset_awg_circuit_breaker();

}  // namespace zelpor::awg
