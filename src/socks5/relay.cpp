#include "socks5/relay.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloudflare/balancer.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/tuning.h"
#include "net/node_independence.h"
#include "runtime/spawn.h"
#include "ws/frame_reader.h"
#include "ws/heartbeat.h"
#include "ws/send.h"

namespace zelpor::socks5 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- end reason ----------------------------------------------------------------

bool Socks5RelayEnd::set_if_normal(std::string reason) {
  std::lock_guard guard(lock_);
  if (text_ != "Normal") return false;
  text_ = std::move(reason);
  return true;
}

void Socks5RelayEnd::replace(std::string reason) {
  std::lock_guard guard(lock_);
  text_ = std::move(reason);
}

std::string Socks5RelayEnd::text() const {
  std::lock_guard guard(lock_);
  return text_;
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

// ---- client writes ---------------------------------------------------------------

namespace {

rt::Task<rt::Result<std::size_t, rt::IoError>> write_some(tcp::socket& socket, std::span<const uint8_t> data) {
  auto [ec, n] = co_await socket.async_write_some(asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return n;
}

rt::IoError stopped_after(rt::IoErrorKind kind, std::size_t written, std::size_t total, std::string_view cause) {
  return rt::IoError::with_text(kind, fmt::format("bridge write stopped after {}/{} bytes: {}", written, total, cause));
}

}  // namespace

rt::Task<rt::Status<rt::IoError>> write_all_with_deadline(tcp::socket& socket, std::span<const uint8_t> data,
                                                          rt::Clock::duration limit, rt::CancellationToken token) {
  if (data.empty()) co_return rt::ok_status;
  const auto deadline = rt::Clock::now() + limit;
  std::size_t written = 0;
  while (written < data.size()) {
    if (token.is_cancelled())
      co_return rt::err(stopped_after(rt::IoErrorKind::Interrupted, written, data.size(), "operation interrupted"));
    const auto now = rt::Clock::now();
    if (now >= deadline)
      co_return rt::err(stopped_after(rt::IoErrorKind::TimedOut, written, data.size(), "timed out"));
    auto raced = co_await rt::run_until_cancelled(token, rt::timeout(deadline - now, write_some(socket, data.subspan(written))));
    if (!raced)
      co_return rt::err(stopped_after(rt::IoErrorKind::Interrupted, written, data.size(), "operation interrupted"));
    if (!raced->ok())
      co_return rt::err(stopped_after(rt::IoErrorKind::TimedOut, written, data.size(), "timed out"));
    auto& wrote = raced->value();
    if (!wrote) {
      // A write aborted by the deadline or the token reports as that.
      if (token.is_cancelled())
        co_return rt::err(stopped_after(rt::IoErrorKind::Interrupted, written, data.size(), "operation interrupted"));
      if (rt::Clock::now() >= deadline)
        co_return rt::err(stopped_after(rt::IoErrorKind::TimedOut, written, data.size(), "timed out"));
      const rt::IoError& cause = wrote.error();
      co_return rt::err(stopped_after(cause.kind, written, data.size(), cause.to_string()));
    }
    if (*wrote == 0) co_return rt::err(rt::IoError::from_kind(rt::IoErrorKind::WriteZero));
    written += *wrote;
  }
  co_return rt::ok_status;
}

rt::Status<rt::IoError> shutdown_with_timeout(tcp::socket& socket, const rt::CancellationToken& token) {
  if (token.is_cancelled()) return rt::err(rt::IoError::with_text(rt::IoErrorKind::Interrupted, "operation cancelled"));
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return rt::err(rt::IoError::from_error_code(ec));
  return rt::ok_status;
}

// ---- the relay -------------------------------------------------------------------

namespace {

uint64_t whole_secs_since(rt::Clock::time_point then) {
  const auto now = rt::Clock::now();
  if (now <= then) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

const char* media_suffix(bool media) { return media ? " (media)" : ""; }

rt::Task<void> socks5_relay_heartbeat(Socks5RelayPtr relay) {
  auto beat = co_await ws::ws_heartbeat(relay->uplink, relay->token);
  if (beat) co_return;
  relay->end.replace("HeartbeatTimeout");
  relay->token.cancel();
}

// The downstream's bookkeeping of one relay.
struct DownstreamState {
  bool first_data = true;
  uint64_t total = 0;
  rt::Clock::time_point progress_at = rt::Clock::now();
  uint64_t progress_rx = 0;
  std::string domain;
  uint64_t generation = 0;
};

void note_progress(Socks5Relay& r, DownstreamState& s) {
  const uint64_t rx = r.rx.load(std::memory_order_relaxed);
  const auto now = rt::Clock::now();
  if (rx < kProgressMinBytes || now - s.progress_at < kProgressPeriod) return;
  const double secs = std::chrono::duration<double>(now - s.progress_at).count();
  const double delta_kb = static_cast<double>(rx > s.progress_rx ? rx - s.progress_rx : 0) / 1024.0;
  core::log_line(fmt::format("SOCKS5 DC{}{} transfer: rx={:.1f} KB ({:.1f} KB/s)", r.dc, media_suffix(r.is_media),
                             static_cast<double>(rx) / 1024.0, secs > 0 ? delta_kb / secs : 0.0));
  s.progress_at = now;
  s.progress_rx = rx;
}

void count_downstream_bytes(Socks5Relay& r, DownstreamState& s, std::size_t n) {
  r.tracker->stamp();
  s.total = s.total > UINT64_MAX - n ? UINT64_MAX : s.total + n;
  r.rx.fetch_add(n, std::memory_order_relaxed);
  core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(n));
  if (s.first_data) {
    s.first_data = false;
    if (!s.domain.empty())
      cf::domain_balancer().write(
          [&](cf::DomainBalancer& b) { b.record_success(s.generation, r.dc, r.is_media, s.domain); });
  }
  note_progress(r, s);
}

// True when the download has been idle past the profile's limit (reason
// recorded, token cancelled); false to keep reading.
bool download_idle_exceeded(Socks5Relay& r) {
  const uint64_t idle = whole_secs_since(r.uplink->last_recv());
  if (idle < core::profile_idle_timeout_secs()) return false;
  core::log_debug("Bridge WS download idle timeout exceeded ({}s)", idle);
  r.end.set_if_normal(fmt::format("DownloadIdleTimeout({}s)", idle));
  r.token.cancel();
  return true;
}

void downstream_read_failed(Socks5Relay& r, const std::string& debug) {
  core::log_debug("Bridge WS downstream recv closed/error: {}", debug);
  r.end.set_if_normal(fmt::format("WsRecvErr({})", debug));
  (void)shutdown_with_timeout(*r.client, r.token);
  r.token.cancel();
}

void finish_downstream(Socks5Relay& r, const DownstreamState& s) {
  if (s.first_data && !s.domain.empty())
    cf::domain_balancer().write(
        [&](cf::DomainBalancer& b) { b.record_failure(s.generation, r.dc, r.is_media, s.domain); });
  if (s.total > 0) net::record_node_transfer(s.domain.empty() ? r.uplink->host() : s.domain, s.total);
}

rt::Task<void> socks5_relay_downstream(Socks5RelayPtr relay) {
  auto& r = *relay;
  DownstreamState s;
  s.domain = core::normalize_domain(r.uplink_host);
  s.generation = core::network_profile_get();
  std::vector<uint8_t> message;
  for (;;) {
    auto read = co_await mtproto::bridge_read_with_idle(ws::ws_poll_read_frame_into(r.uplink, message), r.tracker,
                                                        r.token);
    if (!read) {
      downstream_read_failed(r, fmt::format("Io({})", io_error_debug(read.error())));
      break;
    }
    if (!*read) {
      const ws::ConnectionError& error = read->error();
      if (error.is_timeout()) {
        if (download_idle_exceeded(r)) break;
        continue;
      }
      downstream_read_failed(r, connection_error_debug(error));
      break;
    }
    if (message.empty()) continue;
    count_downstream_bytes(r, s, message.size());
    auto written = co_await write_all_with_deadline(*r.client, message, kClientWriteLimit, r.token);
    if (!written) {
      const std::string cause = written.error().to_string();
      core::log_debug("Bridge WS client write error: {}", cause);
      r.end.replace(fmt::format("ClientWriteErr({})", cause));
      r.token.cancel();
      break;
    }
  }
  finish_downstream(r, s);
}

// The messages of one client chunk and views over them for one batch send.
struct UpstreamBatch {
  mtproto::MessageBatch messages;
  std::vector<std::span<const uint8_t>> views;

  std::span<const std::span<const uint8_t>> view_all() {
    views.clear();
    for (std::size_t i = 0; i < messages.size(); ++i) views.push_back(messages[i]);
    return views;
  }
};

void count_upstream_bytes(Socks5Relay& r, std::size_t n) {
  r.tx.fetch_add(n, std::memory_order_relaxed);
  core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(n));
}

// Sends what the splitter still holds; the outcome is not looked at.
rt::Task<void> flush_splitter(Socks5Relay& r, UpstreamBatch& batch) {
  if (!r.cutting) co_return;
  batch.messages.clear();
  if (!mtproto::crypt_buffer(r.cutting->splitter, r.cutting->copy, batch.messages)) co_return;
  (void)co_await ws::ws_send_batch(r.uplink, batch.view_all());
}

// The bytes the session read before the relay; false when they could not
// be sent (the token is then cancelled).
rt::Task<bool> send_initial_bytes(Socks5Relay& r, UpstreamBatch& batch) {
  if (r.initial.empty()) co_return true;
  count_upstream_bytes(r, r.initial.size());
  if (r.cutting) {
    batch.messages.clear();
    mtproto::transcrypt_buffer(r.cutting->splitter, r.initial, r.cutting->decryptor, r.cutting->copy,
                               batch.messages);
    if (batch.messages.empty()) co_return true;
    auto sent = co_await ws::ws_send_batch(r.uplink, batch.view_all());
    if (sent) co_return true;
    core::log_debug("Bridge WS upstream send_batch initial error: {}", connection_error_debug(sent.error()));
  } else {
    auto sent = co_await ws::ws_send(r.uplink, r.initial);
    if (sent) co_return true;
    core::log_debug("Bridge WS upstream send initial error: {}", connection_error_debug(sent.error()));
  }
  r.token.cancel();
  co_return false;
}

rt::Task<rt::Result<std::size_t, rt::IoError>> read_client(tcp::socket& socket, std::span<uint8_t> buffer) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return n;
}

// One chunk to the uplink, raced against the relay token; false when the
// upstream must end.
rt::Task<bool> send_client_chunk(Socks5Relay& r, UpstreamBatch& batch, std::span<uint8_t> chunk) {
  const bool cut = r.cutting.has_value();
  std::optional<ws::ConnectionError> failure;
  if (cut) {
    batch.messages.clear();
    mtproto::transcrypt_buffer(r.cutting->splitter, chunk, r.cutting->decryptor, r.cutting->copy, batch.messages);
    if (batch.messages.empty()) co_return true;
    auto sent = co_await rt::run_until_cancelled(r.token, ws::ws_send_batch(r.uplink, batch.view_all()));
    if (!sent) failure = ws::ConnectionError::other("cancelled");
    else if (!*sent) failure = sent->error();
  } else {
    auto sent = co_await rt::run_until_cancelled(r.token, ws::ws_send(r.uplink, chunk));
    if (!sent) failure = ws::ConnectionError::other("cancelled");
    else if (!*sent) failure = sent->error();
  }
  if (!failure) co_return true;
  const std::string debug = connection_error_debug(*failure);
  if (cut) {
    core::log_debug("Bridge WS upstream send_batch error: {}", debug);
    r.end.set_if_normal(fmt::format("WsSendBatchErr({})", debug));
  } else {
    core::log_debug("Bridge WS upstream send error: {}", debug);
    r.end.set_if_normal(fmt::format("WsSendErr({})", debug));
  }
  r.token.cancel();
  co_return false;
}

// A read window passed without a client byte: true when the relay as a
// whole has been idle too long (reason recorded, token cancelled).
bool overall_idle_exceeded(Socks5Relay& r) {
  const uint64_t idle = whole_secs_since(r.uplink->last_recv());
  if (idle < core::profile_idle_timeout_secs()) return false;
  core::log_debug("Bridge WS overall idle timeout exceeded ({}s)", idle);
  r.end.set_if_normal(fmt::format("IdleTimeout({}s)", idle));
  r.token.cancel();
  return true;
}

rt::Task<void> socks5_relay_upstream(Socks5RelayPtr relay) {
  auto& r = *relay;
  UpstreamBatch batch;
  if (!co_await send_initial_bytes(r, batch)) co_return;
  std::vector<uint8_t> buffer(kClientReadSize, 0);
  for (;;) {
    auto raced = co_await rt::run_until_cancelled(r.token, rt::timeout(kClientReadWindow, read_client(*r.client, buffer)));
    if (!raced) break;
    if (!raced->ok()) {
      if (overall_idle_exceeded(r)) break;
      continue;
    }
    auto& read = raced->value();
    if (!read) {
      const std::string cause = read.error().to_string();
      core::log_debug("Bridge WS client read error: {}", cause);
      r.end.set_if_normal(fmt::format("ClientReadErr({})", cause));
      r.token.cancel();
      break;
    }
    const std::size_t n = *read;
    if (n == 0) {
      r.tracker->touch();
      co_await flush_splitter(r, batch);
      r.end.set_if_normal("ClientEof");
      co_return;
    }
    r.tracker->stamp();
    count_upstream_bytes(r, n);
    if (!co_await send_client_chunk(r, batch, std::span<uint8_t>(buffer.data(), n))) break;
  }
  co_await flush_splitter(r, batch);
}

// Cancels the relay token when the relay is left by any road.
struct RelayTokenGuard {
  rt::CancellationToken token;
  ~RelayTokenGuard() { token.cancel(); }
};

}  // namespace

rt::Task<void> poll_socks5_relay(Socks5RelayPtr relay) {
  if (!relay->tracker) relay->tracker = mtproto::ActivityTracker::create(relay->uplink);
  RelayTokenGuard guard{relay->token};
  const auto ex = co_await rt::current_executor();
  auto heartbeat = rt::spawn(ex, socks5_relay_heartbeat(relay));
  auto upstream = rt::spawn(ex, socks5_relay_upstream(relay));
  co_await socks5_relay_downstream(relay);
  co_await upstream.join();
  relay->token.cancel();
  co_await heartbeat.join();
}

}  // namespace zelpor::socks5
