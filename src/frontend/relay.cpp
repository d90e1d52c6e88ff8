#include "frontend/relay.h"

#include <unistd.h>

#include <cstring>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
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

rt::Executor relay_strand(boost::asio::ip::tcp::socket& client, ws::WsStream& uplink,
                          const rt::Executor& current) {
  const auto uplink_executor = uplink.transport().socket_executor();
  if (!uplink_executor) return current;
  return client_strand_on(client, rt::without_strand(*uplink_executor), current);
}

rt::Task<void> run_relay_on(const rt::Executor& ex, const rt::Executor& current, rt::Task<void> relay) {
  if (rt::same_context(ex, current)) {
    co_await std::move(relay);
    co_return;
  }
  co_await rt::spawn(ex, std::move(relay)).join();
}

rt::Executor client_strand_on(boost::asio::ip::tcp::socket& client, const rt::Executor& loop,
                              const rt::Executor& current) {
  if (rt::same_context(loop, current)) return current;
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

namespace {

rt::Clock::time_point next_period_after(rt::Clock::time_point now) {
  const auto periods = now.time_since_epoch() / kIdleCheckPeriod;
  return rt::Clock::time_point(
      std::chrono::duration_cast<rt::Clock::duration>(kIdleCheckPeriod * (periods + 1)));
}

}  // namespace

RelayWatch::RelayWatch(rt::CancellationToken token, ActivityTrackerPtr tracker, RelayLimits limits,
                       rt::LimitClock heartbeat_clock)
    : token_(std::move(token)),
      tracker_(std::move(tracker)),
      limits_(limits),
      heartbeat_clock_(heartbeat_clock) {}

void RelayWatch::start(std::shared_ptr<RelayWatch> self, const rt::Executor& ex, ws::WsStreamPtr uplink,
                       rt::JoinHandle<void> upstream, rt::JoinHandle<void> downstream) {
  // Everything of the watch happens on the relay's strand, its start too.
  asio::post(ex, [self = std::move(self), ex, uplink = std::move(uplink), upstream = std::move(upstream),
                  downstream = std::move(downstream)]() mutable {
    RelayWatch& w = *self;
    w.timer_.emplace(ex);
    w.uplink_ = std::move(uplink);
    w.heartbeat_ = ws::Heartbeat(w.heartbeat_clock_.now());
    w.upstream_ = std::move(upstream);
    w.downstream_ = std::move(downstream);
    w.next_check_ = rt::Clock::now();
    // A cancelled token cuts the wait short; the wake runs on the strand,
    // where the timer lives, and finds the watch through a weak reference.
    w.wake_on_cancel_ = w.token_.on_cancel(ex, [weak = std::weak_ptr<RelayWatch>(self)] {
      if (auto watch = weak.lock(); watch && !watch->ended_) watch->timer_->cancel();
    });
    w.wake(std::move(self));
  });
}

void RelayWatch::wait_until(std::shared_ptr<RelayWatch> self, rt::Clock::time_point at) {
  timer_->expires_at(at);
  timer_->async_wait([self = std::move(self)](boost::system::error_code) mutable {
    RelayWatch& w = *self;
    w.wake(std::move(self));
  });
}

// Ends the watch: the directions are aborted and what the watch held goes.
void RelayWatch::stop(RelayStop stop) {
  if (!stopped_) stopped_ = stop;
  ended_ = true;
  upstream_.abort();
  downstream_.abort();
  ping_.abort();
  wake_on_cancel_.reset();
  on_idle_check = nullptr;
  on_heartbeat_failed = nullptr;
}

void RelayWatch::wake(std::shared_ptr<RelayWatch> self) {
  if (ended_) return;
  if (token_.is_cancelled()) return stop(RelayStop::Cancelled);
  const auto now = rt::Clock::now();
  const bool idle_check_due = now >= next_check_;
  if (const auto stop_now = look(now, idle_check_due)) return stop(*stop_now);
  if (!keep_heartbeat(self, now + heartbeat_clock_.offset())) return stop(RelayStop::Cancelled);
  // Later checks fall on whole periods of the clock, the same instants for
  // every relay, so that a loop's idle relays wake together; one that is
  // already past is skipped.
  if (idle_check_due) next_check_ = next_period_after(now);
  wait_until(std::move(self), next_wake());
}

// `now` is by the heartbeat's clock.
bool RelayWatch::keep_heartbeat(const std::shared_ptr<RelayWatch>& self, rt::Clock::time_point now) {
  if (now < heartbeat_.next_check()) return true;
  auto step = heartbeat_.check(*uplink_, now);
  if (!step) {
    heartbeat_failed(step.error());
    return false;
  }
  if (*step == ws::HeartbeatStep::SendPing) ping_ = rt::spawn(timer_->get_executor(), send_ping(self));
  return true;
}

rt::Task<void> RelayWatch::send_ping(std::shared_ptr<RelayWatch> self) {
  auto sent = co_await ws::ws_send_ping(self->uplink_, self->heartbeat_clock_);
  if (self->ended_) co_return;
  if (!sent) {
    self->heartbeat_failed(sent.error());
    self->stop(RelayStop::Cancelled);
    co_return;
  }
  self->heartbeat_.ping_sent(self->heartbeat_clock_.now());
}

void RelayWatch::heartbeat_failed(const ws::ConnectionError& error) {
  if (on_heartbeat_failed) on_heartbeat_failed(error);
  token_.cancel();
}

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
  if (const auto sending = uplink_send.since();
      sending && limits_.uplink_send && now >= *sending + *limits_.uplink_send) {
    token_.cancel();
    return RelayStop::UplinkSendLate;
  }
  if (const auto writing = client_write.since(); writing && now >= *writing + limits_.client_write)
    return RelayStop::ClientWriteLate;
  return std::nullopt;
}

// The next wake-up: the next idle check, or a pending write's limit or the
// heartbeat's next check when that comes first.
rt::Clock::time_point RelayWatch::next_wake() const {
  auto wake = std::min(next_check_, heartbeat_.next_check() - heartbeat_clock_.offset());
  if (const auto sending = uplink_send.since(); sending && limits_.uplink_send)
    wake = std::min(wake, *sending + *limits_.uplink_send);
  if (const auto writing = client_write.since()) wake = std::min(wake, *writing + limits_.client_write);
  return wake;
}

// ---- client I/O ------------------------------------------------------------------

namespace {

// True when the client has bytes waiting to be read, or when that cannot
// be told (its read then meets the cause).
bool client_has_input(tcp::socket& socket) noexcept {
  boost::system::error_code ec;
  const std::size_t n = socket.available(ec);
  return ec || n > 0;
}

// Waits until the client has something to read (data or its end); its
// outcome is a tuple of the error code.
auto wait_client_readable(tcp::socket& socket) {
  return socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::optional<ClientChunk> read_client_chunk_now(tcp::socket& socket, rt::LentBuffer& buffer) {
  boost::system::error_code ec;
  // Set once per socket: the mode is a system call, the check is not.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return rt::err(rt::IoError::from_error_code(ec));
  const auto into = buffer.get();
  const std::size_t n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
  if (ec == asio::error::eof) return into.first(0);
  if (!ec) return into.first(n);
  if (ec != asio::error::would_block) return rt::err(rt::IoError::from_error_code(ec));
  buffer.give_back();
  return std::nullopt;
}

// A plain client's wait and the read of what came, as one operation: its
// state, the reader and the wait's mark, lives in the operation, so that a
// relay waiting for its client keeps no frame of its own for the step. A
// wake with nothing to read waits again.
struct ClientReader::WaitThenRead {
  ClientReader& reader;
  std::optional<ReadMark> waiting;

  template <class Self>
  void operator()(Self& self) {
    // The caller's cancellation reaches the wait as it would a wait of its own.
    self.reset_cancellation_state(asio::enable_total_cancellation());
    wait(self);
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code waited) {
    waiting.reset();
    if (reader.form_.leave_when_stopped && reader.watch_.stopped()) return self.complete(std::nullopt);
    if (waited) return self.complete(rt::err(rt::IoError::from_error_code(waited)));
    if (auto chunk = reader.read_now()) return self.complete(std::move(chunk));
    wait(self);
  }

  template <class Self>
  void wait(Self& self) {
    reader.buffer_.give_back();
    waiting.emplace(reader);
    reader.client_.async_wait(tcp::socket::wait_read, std::move(self));
  }
};

rt::Task<std::optional<ClientChunk>> ClientReader::read_waiting() {
  if (form_.read_record) return read_record_waiting();
  return asio::async_compose<const asio::use_awaitable_t<>&, void(std::optional<ClientChunk>)>(
      WaitThenRead{*this, std::nullopt}, asio::use_awaitable, client_);
}

rt::Task<std::optional<ClientChunk>> ClientReader::read_record_waiting() {
  for (;;) {
    if (std::exchange(woken_, false) || client_has_input(client_)) {
      const ReadMark reading(*this);
      auto record = co_await form_.read_record(client_, buffer_.get());
      co_return record;
    }
    buffer_.give_back();
    boost::system::error_code waited;
    {
      const ReadMark waiting(*this);
      std::tie(waited) = co_await wait_client_readable(client_);
    }
    if (form_.leave_when_stopped && watch_.stopped()) co_return std::nullopt;
    if (waited) co_return rt::err(rt::IoError::from_error_code(waited));
    woken_ = true;
  }
}

rt::IoError write_stopped_error(rt::IoErrorKind kind, std::size_t written, std::size_t total,
                                std::string_view cause) {
  return rt::IoError::with_text(
      kind, fmt::format("bridge write stopped after {}/{} bytes: {}", written, total, cause));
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
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", rt::io_error_kind_name(error.kind),
                       error.text);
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
