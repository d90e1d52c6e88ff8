#include "frontend/relay.h"

#include <unistd.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/strand.h"

namespace zelpor::frontend {

namespace {

// Re-registers the client's descriptor with `loop`. On failure the socket
// is left closed, and the relay ends at its first read.
void move_socket_to(boost::asio::ip::tcp::socket& socket, const rt::Executor& loop) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return;
  const auto fd = socket.release(ec);
  if (ec) return;
  boost::asio::ip::tcp::socket moved(loop);
  moved.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket = std::move(moved);
}

}  // namespace

rt::Executor relay_strand(boost::asio::ip::tcp::socket& client, ws::WsStream& uplink, const rt::Executor& current) {
  const auto uplink_executor = uplink.transport().socket_executor();
  if (!uplink_executor || rt::same_context(*uplink_executor, current)) return current;
  const rt::Executor loop = rt::without_strand(*uplink_executor);
  move_socket_to(client, loop);
  return rt::task_strand(loop);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

rt::IoError stop_error(RelayStop stop) noexcept {
  switch (stop) {
    case RelayStop::Cancelled:
      return rt::IoError::interrupted();
    case RelayStop::UplinkClosed:
      return rt::IoError::from_kind(rt::IoErrorKind::ConnectionReset);
    case RelayStop::IdleTimedOut:
    case RelayStop::ClientWriteLate:
    case RelayStop::UplinkSendLate:
      break;
  }
  return rt::IoError::timed_out();
}

// ---- the watch -------------------------------------------------------------------

RelayWatch::RelayWatch(rt::CancellationToken token, ActivityTrackerPtr tracker, RelayLimits limits)
    : token_(std::move(token)), tracker_(std::move(tracker)), limits_(limits) {}

// One look at the relay at `now`: a cancelled token, an idle verdict (due
// checks of a waiting idle-checked read only) or a write past its limit
// stops it. An uplink send out of time ends the relay at once, as a failed
// send does.
std::optional<RelayStop> RelayWatch::look(rt::Clock::time_point now, bool idle_check_due) {
  if (idle_check_due && on_idle_check) on_idle_check(now);
  if (token_.is_cancelled()) return RelayStop::Cancelled;
  if (idle_check_due && idle_checked_reads > 0) {
    switch (tracker_->idle_verdict()) {
      case IdleVerdict::Continue:
        break;
      case IdleVerdict::TimedOut:
        return RelayStop::IdleTimedOut;
      case IdleVerdict::UplinkClosed:
        return RelayStop::UplinkClosed;
    }
  }
  if (const auto sending = uplink_send.since(); sending && limits_.uplink_send && now >= *sending + *limits_.uplink_send) {
    token_.cancel();
    return RelayStop::UplinkSendLate;
  }
  if (const auto writing = client_write.since(); writing && now >= *writing + limits_.client_write)
    return RelayStop::ClientWriteLate;
  return std::nullopt;
}

// The next wake-up: the next idle check, or a pending write's limit when
// that comes first.
rt::Clock::time_point RelayWatch::next_wake(rt::Clock::time_point next_check) const {
  auto wake = next_check;
  if (const auto sending = uplink_send.since(); sending && limits_.uplink_send)
    wake = std::min(wake, *sending + *limits_.uplink_send);
  if (const auto writing = client_write.since()) wake = std::min(wake, *writing + limits_.client_write);
  return wake;
}

rt::Task<void> RelayWatch::run(rt::JoinHandle<void> upstream, rt::JoinHandle<void> downstream) {
  // One race with the relay token for the watch's whole life: between two
  // looks an idle relay costs one timer.
  auto looks = look_until_stopped();
  co_await rt::run_until_cancelled(token_, std::move(looks));
  if (!stopped_) stopped_ = RelayStop::Cancelled;
  upstream.abort();
  downstream.abort();
}

namespace {

rt::Clock::time_point next_period_after(rt::Clock::time_point now) {
  const auto periods = now.time_since_epoch() / kIdleCheckPeriod;
  return rt::Clock::time_point(std::chrono::duration_cast<rt::Clock::duration>(kIdleCheckPeriod * (periods + 1)));
}

}  // namespace

rt::Task<void> RelayWatch::look_until_stopped() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_check = rt::Clock::now();
  for (;;) {
    const auto now = rt::Clock::now();
    const bool idle_check_due = now >= next_check;
    if (const auto stop = look(now, idle_check_due)) {
      stopped_ = stop;
      co_return;
    }
    // Later checks fall on whole periods of the clock, the same instants for
    // every relay, so that a loop's idle relays wake together; one that is
    // already past is skipped.
    if (idle_check_due) next_check = next_period_after(now);
    timer.expires_at(next_wake(next_check));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---- client I/O ------------------------------------------------------------------

rt::Task<rt::Result<std::span<uint8_t>, rt::IoError>> read_client_chunk_when_ready(tcp::socket& socket,
                                                                                  BorrowedReadBuffer& buffer) {
  boost::system::error_code ec;
  // Set once per socket: the mode is a system call, the check is not.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  for (;;) {
    // Data that is there already is read at once; otherwise the buffer goes
    // back while the relay waits.
    const auto into = buffer.get();
    const std::size_t n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::eof) co_return into.first(0);
    if (!ec) co_return into.first(n);
    if (ec != asio::error::would_block) co_return rt::err(rt::IoError::from_error_code(ec));
    buffer.give_back();
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return rt::err(rt::IoError::from_error_code(waited));
  }
}

rt::IoError write_stopped_error(rt::IoErrorKind kind, std::size_t written, std::size_t total,
                                std::string_view cause) {
  return rt::IoError::with_text(kind, fmt::format("bridge write stopped after {}/{} bytes: {}", written, total, cause));
}

rt::Task<rt::Status<rt::IoError>> write_all_with_deadline(tcp::socket& socket, std::span<const uint8_t> data,
                                                          PendingOp& deadline) {
  deadline.written = 0;
  deadline.total = data.size();
  if (data.empty()) co_return rt::ok_status;
  PendingOpScope pending(deadline);
  while (deadline.written < data.size()) {
    const auto rest = data.subspan(deadline.written);
    auto outcome_ec = co_await socket.async_write_some(asio::buffer(rest.data(), rest.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    auto& [ec, n] = outcome_ec;
    if (ec) {
      const rt::IoError cause = rt::IoError::from_error_code(ec);
      co_return rt::err(write_stopped_error(cause.kind, deadline.written, data.size(), cause.to_string()));
    }
    if (n == 0) co_return rt::err(rt::IoError::from_kind(rt::IoErrorKind::WriteZero));
    deadline.written += n;
  }
  co_return rt::ok_status;
}

// ---- debug forms -----------------------------------------------------------------

std::string io_error_debug(const rt::IoError& error) {
  if (!error.text.empty())
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", rt::io_error_kind_name(error.kind), error.text);
  if (error.os_code != 0) {
    char buf[256];
    const char* message = strerror_r(error.os_code, buf, sizeof buf);
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", error.os_code,
                       rt::io_error_kind_name(error.kind), message);
  }
  return fmt::format("Kind({})", rt::io_error_kind_name(error.kind));
}

std::string connection_error_debug(const ws::ConnectionError& error) {
  if (const auto* io = error.as_io()) return fmt::format("Io({})", io_error_debug(*io));
  if (const auto* rejected = error.as_handshake())
    return fmt::format("Handshake(WsHandshakeError {{ status_code: {}, status_line: \"{}\" }})",
                       rejected->status_code, rejected->status_line);
  if (error.is_timeout()) return "Timeout";
  if (error.is_canceled()) return "Canceled";
  if (const auto* text = error.other_text()) return fmt::format("Other(\"{}\")", *text);
  return "Other(\"\")";
}

}  // namespace zelpor::frontend
