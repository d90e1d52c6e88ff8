#include "mtproto/listener.h"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloudflare/domain_refresh.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/state.h"
#include "mtproto/proxy.h"
#include "runtime/select.h"

namespace zelpor::mtproto {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

constexpr std::string_view kMtprotoDrainWarning =
    "MTProto shutdown: aborting sessions that did not drain in time";

rt::Task<rt::Result<tcp::socket, rt::IoError>> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::socket client =
      co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return std::move(client);
}

void publish_dc_host_map(const DcHostMap& dc_hosts) { core::dc_host_map().set(dc_hosts); }

void start_background_tasks(const MtprotoListenerInputs& in) {
  cf::maybe_refresh_domain_list(in.executor);
  if (!in.pool) return;
  rt::spawn_detached(in.executor, maintain_ws_pool(in.pool, in.pool->token));
  rt::spawn_detached(in.executor, initial_prewarm(in.pool));
}

rt::Task<void> accept_loop(MtprotoListenerInputs& in, tcp::acceptor& acceptor,
                           rt::TaskSet& sessions) {
  AcceptErrorPacer pacer("MTProto");
  for (;;) {
    auto event = co_await select_listener_event(in.shutdown, acceptor);
    if (std::holds_alternative<ListenerShutdown>(event)) co_return;
    if (auto* failed = std::get_if<ListenerAcceptError>(&event)) {
      co_await pacer.after_error(failed->error, in.shutdown);
      continue;
    }
    auto& accepted = std::get<ListenerAccepted>(event);
    sessions.spawn(in.client_task(std::move(accepted.client), in.pool, in.scope->client_token()));
  }
}

}  // namespace

rt::Task<ListenerEvent> select_listener_event(const rt::CancellationToken& shutdown,
                                              tcp::acceptor& acceptor) {
  auto winner = co_await rt::select(shutdown.cancelled(), accept_one(acceptor));
  if (winner.index() == 0) co_return ListenerShutdown{};
  auto accepted = std::get<1>(std::move(winner));
  if (!accepted) co_return ListenerAcceptError{std::move(accepted).error()};
  co_return ListenerAccepted{std::move(accepted).value()};
}

rt::Task<bool> drain_sessions(rt::TaskSet& sessions, Clock::time_point deadline) {
  const auto now = Clock::now();
  const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
  const bool drained = co_await sessions.join_all(left);
  co_return drained;
}

rt::Task<void> drain_then_abort(rt::TaskSet& sessions, std::string_view warning) {
  const bool drained = co_await drain_sessions(sessions, Clock::now() + kDrainGraceTime);
  if (drained) co_return;
  core::log_warn(warning);
  sessions.abort_all();
  for (;;) {
    const bool empty = co_await sessions.join_all(std::chrono::hours(1));
    if (empty) break;
  }
}

rt::Task<void> AcceptErrorPacer::after_error(const rt::IoError& error,
                                             const rt::CancellationToken& shutdown) {
  const auto now = Clock::now();
  if (!warned_ || now - last_warning_ >= kAcceptWarnInterval) {
    warned_ = true;
    last_warning_ = now;
    core::log_warn(fmt::format("{} accept failed: {}; pausing before the next accept", label_,
                               error.to_string()));
  }
  co_await rt::select(shutdown.cancelled(), rt::sleep_for(kAcceptErrorPause));
}

void write_start_banner(std::string_view title, std::string_view host, uint16_t port) {
  core::log_line(kBannerSeparator);
  core::log_line(title);
  core::log_line(fmt::format("  Address: {}:{}", host, port));
}

rt::Task<void> report_status_loop(rt::CancellationToken shutdown, Clock::duration period) {
  auto next = Clock::now() + period;
  for (;;) {
    auto winner = co_await rt::select(shutdown.cancelled(), rt::sleep_until(next));
    if (winner.index() == 0) co_return;
    next += period;
    core::log_line(fmt::format(" {}", core::format_short_status(core::engine_counters())));
  }
}

rt::Task<void> run_mtproto_listener(MtprotoListenerInputs in) {
  auto bound = core::bind_and_report(in.executor, in.listen_text, std::move(in.bind_report));
  if (!bound) co_return;
  tcp::acceptor acceptor = std::move(*bound);

  if (!in.client_task) in.client_task = mtproto_session_task;
  publish_dc_host_map(in.dc_hosts);
  start_background_tasks(in);
  write_start_banner("  Kestrune started", in.host, in.port);
  rt::spawn_detached(in.executor, report_status_loop(in.shutdown, in.status_period));

  rt::TaskSet sessions(in.executor);
  co_await accept_loop(in, acceptor, sessions);

  acceptor.close();
  co_await drain_then_abort(sessions, kMtprotoDrainWarning);
  if (in.pool) close_ws_pool(*in.pool);
}

}  // namespace zelpor::mtproto
