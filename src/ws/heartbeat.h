// The heartbeat of a relayed tunnel: a check about every 5 s (±20 %), a
// ping only after `idle` without received data, and the tunnel given up
// when a ping stays unanswered and nothing arrives for `pong`.
#pragma once

#include <chrono>

#include "runtime/cancel.h"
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

// Sends one ping (8-byte big-endian id) unless one is already outstanding.
Task<WsStatus> ws_send_ping(WsStreamPtr stream);

// Runs until the token is cancelled (success), the tunnel is found closed
// ("WebSocket closed"), a ping fails (its error) or the pong deadline passes
// ("WebSocket heartbeat pong deadline exceeded", after reporting the stall
// for the host and closing the tunnel).
Task<WsStatus> ws_heartbeat(WsStreamPtr stream, rt::CancellationToken cancel);

}  // namespace zelpor::ws
