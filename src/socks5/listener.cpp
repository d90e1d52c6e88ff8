#include "socks5/listener.h"

#include <array>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "mtproto/listener.h"
#include "core/settings.h"
#include "runtime/select.h"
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

rt::Task<void> accept_loop(Socks5ListenerInputs& in, tcp::acceptor& acceptor,
                           rt::TaskSet& sessions) {
  mtproto::AcceptErrorPacer pacer("SOCKS5");
  for (;;) {
    auto event = co_await mtproto::select_listener_event(in.shutdown, acceptor);
    if (std::holds_alternative<mtproto::ListenerShutdown>(event)) co_return;
    if (auto* failed = std::get_if<mtproto::ListenerAcceptError>(&event)) {
      co_await pacer.after_error(failed->error, in.shutdown);
      continue;
    }
    auto& accepted = std::get<mtproto::ListenerAccepted>(event);
    sessions.spawn(in.client_task(std::move(accepted.client), in.scope->client_token()));
  }
}

}  // namespace

rt::Task<void> run_socks5_listener(Socks5ListenerInputs in) {
  auto bound = core::bind_and_report(in.executor, in.listen_text, std::move(in.bind_report));
  if (!bound) co_return;
  tcp::acceptor acceptor = std::move(*bound);

  if (!in.client_task) in.client_task = handle_socks5_client;
  mtproto::write_start_banner("  SOCKS5 Proxy started", in.bind, in.port);
  start_warm_pools_for_session(in);

  rt::TaskSet sessions(in.executor);
  co_await accept_loop(in, acceptor, sessions);
  co_await mtproto::drain_then_abort(sessions, kSocks5DrainWarning);
}

}  // namespace zelpor::socks5
