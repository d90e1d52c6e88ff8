#include "frontend/parked_tunnel.h"

#include <utility>

#include "runtime/select.h"
#include "runtime/strand.h"
#include "ws/frame_reader.h"

namespace zelpor::frontend {
namespace {

// Tells the owner that the watch has ended, however it ends.
struct WatchEnded {
  rt::CancellationToken ended;
  ~WatchEnded() { ended.cancel(); }
};

rt::Task<void> watch_parked_tunnel(ws::WsStreamPtr conn, ParkedWatch watch, ParkedTunnelClosed on_closed) {
  WatchEnded ended{watch.ended};
  if (watch.stop.is_cancelled()) co_return;
  auto event = co_await rt::select(watch.stop.cancelled(), ws::ws_poll_read_frame(conn));
  if (event.index() == 0) co_return;
  conn->mark_closed();
  if (on_closed) on_closed(*conn);
}

}  // namespace

std::optional<rt::Executor> tunnel_loop(ws::WsStream& conn) {
  const auto socket_executor = conn.transport().socket_executor();
  if (!socket_executor) return std::nullopt;
  return rt::without_strand(*socket_executor);
}

void spawn_parked_watch(const rt::Executor& fallback, ws::WsStreamPtr conn, ParkedWatch watch,
                        ParkedTunnelClosed on_closed) {
  // On the loop that serves the tunnel's socket: the read it watches
  // completes there, and a take's request to end it costs no further hop.
  const rt::Executor loop = tunnel_loop(*conn).value_or(fallback);
  rt::spawn_detached(loop, watch_parked_tunnel(std::move(conn), std::move(watch), std::move(on_closed)));
}

rt::Task<bool> end_parked_watch(const ParkedWatch& watch, const ws::WsStream& conn) {
  watch.stop.cancel();
  co_await watch.ended.cancelled();
  co_return !conn.is_closed();
}

}  // namespace zelpor::frontend
