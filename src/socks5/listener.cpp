/*
 * Runs a SOCKS5 listener as one coroutine, from bind to drain, with the order of its steps fixed.
 * The banner and warm pools come only after a successful bind, and draining starts once the accept
 * loop has returned. The shutdown token is shared by that loop and the detached pool maintenance,
 * which nothing here joins.
 */
#include "socks5/listener.h"

#include <utility>

#include "core/settings.h"
#include "frontend/listener.h"
#include "runtime/spawn.h"
#include "socks5/warm_pool.h"

namespace zelpor::socks5 {
namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kSocks5DrainWarning =
    "SOCKS5 shutdown: aborting sessions that did not drain in time";

// The warm pools of this session: filled at once on the route current now
// and kept up by the maintenance loop until the shutdown.
void start_warm_pools_for_session(const Socks5ListenerInputs& in) {
  start_warm_pools(core::custom_worker(), in.shutdown);
  rt::spawn_detached(in.executor, maintain_warm_pools(in.shutdown));
}

}  // namespace

rt::Task<void> run_socks5_listener(Socks5ListenerInputs in) {
  auto bound = core::bind_and_report(in.executor, in.listen_text, std::move(in.bind_report));
  // A failed bind ends here, before any banner or pool exists.
  if (!bound) co_return;
  tcp::acceptor acceptor = std::move(*bound);

  if (!in.client_task) {
    // The count is made once and captured, so all clients of this listener share it.
    in.client_task = [udp_count = std::make_shared<UdpAssociationCount>()](
                         tcp::socket client, rt::CancellationToken token, rt::LoopSeat seat) {
      return handle_socks5_client(std::move(client), std::move(token), std::move(seat), udp_count);
    };
  }
  frontend::write_start_banner("  SOCKS5 Proxy started", in.bind, in.port);
  start_warm_pools_for_session(in);

  // Clients are held in this set rather than detached, so the drain can wait for them.
  rt::TaskSet sessions(in.executor);
  co_await frontend::accept_clients(acceptor, in.shutdown, *in.scope, sessions, "SOCKS5", in.client_task);
  co_await frontend::drain_then_abort(sessions, kSocks5DrainWarning);
}

}  // namespace zelpor::socks5
