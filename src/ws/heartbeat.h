// The heartbeat of a relayed tunnel: a check about every 5 s (±20 %), a
// ping only after `idle` without received data, and the tunnel given up
// when a ping stays unanswered and nothing arrives for `pong`. The checks
// run on their owner's clock (the relay's watch), so a heartbeat costs no
// task or timer of its own.
#pragma once

#include <chrono>

#include "runtime/time.h"
#include "ws/send.h"
#include "ws/ws_stream.h"

namespace zelpor::ws {

inline constexpr std::chrono::milliseconds kHeartbeatBaseInterval{5000};

struct KeepalivePolicy {
  std::chrono::seconds idle;
  std::chrono::seconds pong;
};

// From websocket_keep_alive_seconds: idle clamped to 15..60 s, pong =
// idle / 2 clamped to 10..25 s.
KeepalivePolicy keepalive_policy_for(uint64_t keep_alive_seconds) noexcept;
// The policy of the current network profile (read afresh on every call).
KeepalivePolicy ws_keepalive_policy() noexcept;

// The next check's sleep: 4000..6000 ms, uniformly, drawn per round.
std::chrono::milliseconds heartbeat_interval() noexcept;

// Sends one ping (8-byte big-endian id) unless one is already outstanding,
// stamped by `clock`.
Task<WsStatus> ws_send_ping(WsStreamPtr stream, rt::LimitClock clock = {});

// What a heartbeat check asks of its owner.
enum class HeartbeatStep { Wait, SendPing };

// The schedule and verdicts of one tunnel's heartbeat.
class Heartbeat {
 public:
  // The first check one interval after `now`.
  explicit Heartbeat(Clock::time_point now = Clock::now());

  // When the next check is due; the end of time while a ping is on its
  // way.
  Clock::time_point next_check() const noexcept { return next_check_; }

  // The check due at `now`: Wait (the next one is scheduled) or SendPing
  // (send it with ws_send_ping, then call ping_sent). The heartbeat ends
  // with an error when the tunnel is found closed ("WebSocket closed") or
  // the pong deadline has passed ("WebSocket heartbeat pong deadline
  // exceeded", after reporting the stall for the host and closing the
  // tunnel).
  rt::Result<HeartbeatStep, ConnectionError> check(WsStream& stream, Clock::time_point now);

  // The ping's send is through: the next check is one interval after `now`.
  void ping_sent(Clock::time_point now) noexcept;

 private:
  Clock::time_point next_check_;
};

}  // namespace zelpor::ws
