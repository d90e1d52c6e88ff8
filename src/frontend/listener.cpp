/*
 * Accepts client connections until shutdown and starts a session task for each, then offers ways
 * to wait for those tasks or abort them. accept_clients picks a loop, waits for one listener event
 * and acts on it: shutdown returns, an error pauses, a client is spawned into the caller's
 * TaskSet. It does not wait for the sessions when it returns, so draining is a separate call on
 * the same set.
 */
#include "frontend/listener.h"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "ws/send.h"

namespace zelpor::frontend {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// The accepted socket belongs to `loop`, where its session will run.
rt::Task<rt::Result<tcp::socket, rt::IoError>> accept_one(tcp::acceptor& acceptor, const rt::Executor& loop) {
  boost::system::error_code ec;
  // redirect_error puts a failure into ec instead of throwing, so it reaches the caller as a
  // result value.
  tcp::socket client =
      co_await acceptor.async_accept(loop, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return std::move(client);
}

}  // namespace

rt::Task<ListenerEvent> select_listener_event(const rt::CancellationToken& shutdown, tcp::acceptor& acceptor,
                                              const rt::Executor& loop) {
  auto winner = co_await rt::select(shutdown.cancelled(), accept_one(acceptor, loop));
  // The winner's index follows the argument order, so 0 is the shutdown token.
  if (winner.index() == 0) co_return ListenerShutdown{};
  auto accepted = std::get<1>(std::move(winner));
  if (!accepted) co_return ListenerAcceptError{std::move(accepted).error()};
  co_return ListenerAccepted{std::move(accepted).value()};
}

rt::Task<void> AcceptErrorPacer::after_error(const rt::IoError& error,
                                             const rt::CancellationToken& shutdown) {
  const auto now = Clock::now();
  // Each error pauses, but warnings are at least kAcceptWarnInterval apart. warned_ lets the first
  // one through, when there is no earlier time to compare with.
  if (!warned_ || now - last_warning_ >= kAcceptWarnInterval) {
    warned_ = true;
    last_warning_ = now;
    core::log_warn("{} accept failed: {}; pausing before the next accept", label_, error.to_string());
  }
  // Shutdown cuts the pause short; the next select_listener_event then reports it.
  co_await rt::select(shutdown.cancelled(), rt::sleep_for(kAcceptErrorPause));
}

rt::Task<void> accept_clients(tcp::acceptor& acceptor, const rt::CancellationToken& shutdown,
                              const core::SessionScope& scope, rt::TaskSet& sessions, std::string label,
                              const ClientTaskFactory& client_task, SessionLoop start) {
  // Lives outside the loop so that its last warning time carries over from one accept to the next.
  AcceptErrorPacer pacer(std::move(label));
  for (;;) {
    // Each client session starts on one loop: the least seated, or the
    // acceptor's, where the accepted socket then needs no hop to its task.
    const rt::Executor loop = start == SessionLoop::Listener ? acceptor.get_executor()
                                                             : rt::next_session_loop(acceptor.get_executor());
    // The loop has to be chosen before the accept, since the new socket is bound to it.
    auto event = co_await select_listener_event(shutdown, acceptor, loop);
    if (std::holds_alternative<ListenerShutdown>(event)) co_return;
    if (auto* failed = std::get_if<ListenerAcceptError>(&event)) {
      co_await pacer.after_error(failed->error, shutdown);
      continue;
    }
    auto& accepted = std::get<ListenerAccepted>(event);
    // A session that moves on by itself takes its seat where it moves to.
    rt::LoopSeat seat = start == SessionLoop::Listener ? rt::LoopSeat{} : rt::seat_session_on(loop);
    sessions.spawn_on(loop, client_task(std::move(accepted.client), scope.client_token(), std::move(seat)));
  }
}

rt::Task<bool> drain_sessions(rt::TaskSet& sessions, Clock::time_point deadline) {
  const auto now = Clock::now();
  // A deadline already past becomes a zero wait, not a negative one.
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
    // The hour only bounds one wait, not the whole: the loop repeats until the set is empty, so no
    // session is left in it on return.
    const bool empty = co_await sessions.join_all(std::chrono::hours(1));
    if (empty) break;
  }
}

void write_start_banner(std::string_view title, std::string_view host, uint16_t port) {
  core::log_line(kBannerSeparator);
  core::log_line(title);
  core::log_line("  Address: {}:{}", host, port);
}

// Takes the pointer by value, so the detached task does not depend on the caller's variable.
rt::Task<void> ws_close_task(ws::WsStreamPtr uplink) { co_await ws::ws_close_gracefully(std::move(uplink)); }

void spawn_ws_close_task(const rt::Executor& executor, ws::WsStreamPtr uplink) {
  // A relay without an uplink may pass null; no task is started.
  if (!uplink) return;
  rt::spawn_detached(executor, ws_close_task(std::move(uplink)));
}

}  // namespace zelpor::frontend
