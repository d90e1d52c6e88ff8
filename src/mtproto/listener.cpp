/*
 * Runs a listening port from bind to close in one coroutine, whose frame owns the acceptor, the
 * inputs and the session set. Binding comes first, so a failed bind ends the task before anything
 * is published or started. The accept loop then holds the task until it returns, and the teardown
 * follows in a fixed order. A separate detached loop logs the status and ends by the same shutdown
 * token.
 */
#include "mtproto/listener.h"

#include <utility>

#include "cloudflare/domain_refresh.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/state.h"
#include "frontend/listener.h"
#include "mtproto/proxy.h"
#include "runtime/select.h"

namespace zelpor::mtproto {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

constexpr std::string_view kMtprotoDrainWarning =
    "MTProto shutdown: aborting sessions that did not drain in time";

void publish_dc_host_map(const DcHostMap& dc_hosts) { core::dc_host_map().set(dc_hosts); }

void start_background_tasks(const MtprotoListenerInputs& in) {
  cf::maybe_refresh_domain_list(in.executor);
  if (!in.pool) return;
  rt::spawn_detached(in.executor, maintain_ws_pool(in.pool, in.pool->token));
  rt::spawn_detached(in.executor, initial_prewarm(in.pool));
}

}  // namespace

rt::Task<void> report_status_loop(rt::CancellationToken shutdown, Clock::duration period) {
  auto next = Clock::now() + period;
  for (;;) {
    auto winner = co_await rt::select(shutdown.cancelled(), rt::sleep_until(next));
    if (winner.index() == 0) co_return;
    // Stepping from the previous deadline rather than from now keeps the ticks from drifting.
    next += period;
    core::log_line(" {}", core::format_short_status(core::engine_counters()));
  }
}

rt::Task<void> run_mtproto_listener(MtprotoListenerInputs in) {
  auto bound = core::bind_and_report(in.executor, in.listen_text, std::move(in.bind_report));
  if (!bound) co_return;
  tcp::acceptor acceptor = std::move(*bound);

  if (!in.client_task) in.client_task = mtproto_session_task;
  publish_dc_host_map(in.dc_hosts);
  start_background_tasks(in);
  frontend::write_start_banner("  Kestrune started", in.host, in.port);
  rt::spawn_detached(in.executor, report_status_loop(in.shutdown, in.status_period));

  rt::TaskSet sessions(in.executor);
  // Captures the inputs by reference, which holds because they live in this coroutine's frame, as
  // does the session set. The seat argument is not passed on.
  const frontend::ClientTaskFactory client_task =
      [&in, spawner = sessions.spawner()](tcp::socket client, rt::CancellationToken token, rt::LoopSeat) {
        return in.client_task(std::move(client), in.pool, std::move(token), spawner);
      };
  // A session reads the client's opening where it was accepted and then
  // moves to the loop its relay will run on.
  co_await frontend::accept_clients(acceptor, in.shutdown, *in.scope, sessions, "MTProto", client_task,
                                    frontend::SessionLoop::Listener);

  // Closed before the drain, so no new client connects while the old ones finish. The pool goes
  // last, since sessions may still use it until then.
  acceptor.close();
  co_await frontend::drain_then_abort(sessions, kMtprotoDrainWarning);
  if (in.pool) close_ws_pool(*in.pool);
}

}  // namespace zelpor::mtproto
