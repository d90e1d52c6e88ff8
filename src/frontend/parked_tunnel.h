// A tunnel parked for a later session (an MTProto standby socket, a SOCKS5
// warm socket), watched while it waits: a close from the relay, a failure
// or any frame it sends unasked marks it closed, so that it is dropped and
// never handed out. The watch reads on the loop that serves the tunnel's
// socket; whoever takes the tunnel ends the watch and waits for its read to
// let go before it reads or writes the tunnel itself.
#pragma once

#include <functional>
#include <optional>

#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "ws/ws_stream.h"

namespace zelpor::frontend {

// The two signals between a parked tunnel's owner and its watch.
struct ParkedWatch {
  // Ends the watch; a child of the token of whatever parked the tunnel, so
  // the watch ends when that goes away, however it goes.
  rt::CancellationToken stop{};
  // Cancelled once the watch's read has ended.
  rt::CancellationToken ended{};
};

// The loop that serves a tunnel's socket, when its transport tells.
std::optional<rt::Executor> tunnel_loop(ws::WsStream& conn);

// Watches `conn` on its socket's loop (`fallback` when the transport does
// not tell) until `watch.stop` is cancelled; a tunnel that closes or speaks
// first is marked closed and `on_closed` runs (on the watch's loop).
using ParkedTunnelClosed = std::function<void(const ws::WsStream&)>;
void spawn_parked_watch(const rt::Executor& fallback, ws::WsStreamPtr conn, ParkedWatch watch,
                        ParkedTunnelClosed on_closed);

// Ends the watch of a tunnel leaving its pool for a session and waits until
// its read has let go: true when the tunnel is still open and may be used.
rt::Task<bool> end_parked_watch(const ParkedWatch& watch, const ws::WsStream& conn);

}  // namespace zelpor::frontend
