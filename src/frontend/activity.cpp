/*
 * Decides when a relay has gone idle and counts open client sessions. Both relay directions share
 * one tracker, whose mutex guards the last activity time and the flag for finished input; the
 * verdict is worked out from these on request, with no timer here.
 */
#include "frontend/activity.h"

#include <chrono>

#include "core/counters.h"
#include "core/tuning.h"

namespace zelpor::frontend {

std::shared_ptr<ActivityTracker> ActivityTracker::create(ws::WsStreamPtr uplink) {
  return std::make_shared<ActivityTracker>(std::move(uplink));
}

ActivityTracker::ActivityTracker(ws::WsStreamPtr uplink)
    : last_activity_(rt::Clock::now()), uplink_(std::move(uplink)) {}

void ActivityTracker::stamp() {
  const auto now = rt::Clock::now();
  std::lock_guard guard(lock_);
  last_activity_ = now;
}

void ActivityTracker::touch() {
  const auto now = rt::Clock::now();
  std::lock_guard guard(lock_);
  last_activity_ = now;
  input_finished_ = true;
}

IdleVerdict ActivityTracker::idle_verdict() {
  return idle_verdict_at(rt::Clock::now(), core::profile_idle_timeout_secs());
}

IdleVerdict ActivityTracker::idle_verdict_at(rt::Clock::time_point now, uint64_t profile_limit_secs) {
  std::lock_guard guard(lock_);
  // The given time can lie before the last stamp, because stamps read the clock before taking the
  // lock. Without the clamp, a negative second count would become a huge unsigned one and time
  // out.
  const auto elapsed = now > last_activity_ ? now - last_activity_ : rt::Clock::duration::zero();
  const auto whole_secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // Once input has finished, neither the profile limit nor a closed uplink counts.
  if (input_finished_)
    return whole_secs < kHalfClosedIdleSecs ? IdleVerdict::Continue : IdleVerdict::TimedOut;
  if (uplink_ && uplink_->is_closed()) return IdleVerdict::UplinkClosed;
  return whole_secs >= profile_limit_secs ? IdleVerdict::TimedOut : IdleVerdict::Continue;
}

ActiveConnection::ActiveConnection() {
  core::engine_counters().increment(core::kConnectionsTotal);
  core::engine_counters().increment(core::kActiveConns);
}

ActiveConnection::~ActiveConnection() { core::engine_counters().decrement_active_conns(); }

}  // namespace zelpor::frontend
