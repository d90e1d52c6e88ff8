// Stand-in for the standby WebSocket pool of an MTProto session: the state
// the session lifecycle and the listener hand around, and the pool tasks
// they start. It holds no sockets yet; every operation is a named no-op at
// the place where the real pool plugs in.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mtproto/uplink_sources.h"
#include "runtime/cancel.h"
#include "runtime/task.h"

namespace zelpor::mtproto {

using DcHostMap = std::map<int, std::string>;

// The shared pool state of one MTProto session, with its own token.
struct WsPoolState {
  explicit WsPoolState(rt::CancellationToken token) : token(std::move(token)) {}
  rt::CancellationToken token;
  // What the sessions of this listener ask of the pool and the race.
  UplinkSources sources;
};

std::shared_ptr<WsPoolState> new_ws_pool_state(rt::CancellationToken token);

// The periodic sweep: ends when the state is gone or its token is cancelled.
rt::Task<void> maintain_ws_pool(std::weak_ptr<WsPoolState> pool, rt::CancellationToken token);
// The first fill of the pools after the listener has bound.
rt::Task<void> initial_prewarm(std::shared_ptr<WsPoolState> pool, DcHostMap dc_hosts);
// Tops the pools up (refresh and rebuilds).
rt::Task<void> prewarm_ws_pool(std::shared_ptr<WsPoolState> pool, DcHostMap dc_hosts);
// Closes every standby uplink of the session.
rt::Task<void> close_ws_pool(std::shared_ptr<WsPoolState> pool);

}  // namespace zelpor::mtproto
