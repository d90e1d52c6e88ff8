// Activity of the client sessions of both front ends: the record the two
// directions of one relay share to decide when it has gone idle, and the
// count of the sessions that are open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/time.h"
#include "ws/ws_stream.h"

namespace zelpor::frontend {

// Idle limit once the client side has ended its input (whole seconds).
inline constexpr uint64_t kHalfClosedIdleSecs = 300;

enum class IdleVerdict { Continue, TimedOut, UplinkClosed };

// When data last moved through one relay, shared by its directions. The
// uplink (may be null for a relay without one) is only asked whether it was
// marked closed.
class ActivityTracker {
 public:
  static std::shared_ptr<ActivityTracker> create(ws::WsStreamPtr uplink);
  explicit ActivityTracker(ws::WsStreamPtr uplink);

  // Data moved in either direction.
  void stamp();
  // The client side ended its input: from now on only the half-closed
  // limit applies.
  void touch();
  // The rule at the current time under the profile's idle limit.
  IdleVerdict idle_verdict();
  // The same rule with the clock and the profile limit given.
  IdleVerdict idle_verdict_at(rt::Clock::time_point now, uint64_t profile_limit_secs);

 private:
  std::mutex lock_;
  rt::Clock::time_point last_activity_;
  bool input_finished_ = false;
  ws::WsStreamPtr uplink_;
};
using ActivityTrackerPtr = std::shared_ptr<ActivityTracker>;

// Counts one client session in connections_total and active_conns for as
// long as it lives; active_conns never goes below 0.
class ActiveConnection {
 public:
  ActiveConnection();
  ~ActiveConnection();
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;
};

}  // namespace zelpor::frontend
