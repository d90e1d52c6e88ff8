#include "socks5/relay.h"

#include <fmt/format.h>

#include "cloudflare/balancer.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/tuning.h"
#include "net/node_independence.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "ws/frame_reader.h"
#include "ws/send.h"

// The relay runs on the shared design of frontend/relay.h. Only the
// downstream's uplink reads are idle-checked; the upstream's client reads
// have their own rule, looked at by the watch: after every 30 s without a
// client byte the relay ends when the uplink has received nothing for the
// profile's idle limit. A direction the watch stopped leaves its end reason
// and debug line to poll_socks5_relay, which writes them from the step the
// direction was in, as that step would have failed.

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

rt::Status<rt::IoError> shutdown_with_timeout(tcp::socket& socket, const rt::CancellationToken& token) {
  if (token.is_cancelled())
    return rt::err(rt::IoError::with_text(rt::IoErrorKind::Interrupted, "operation cancelled"));
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return rt::err(rt::IoError::from_error_code(ec));
  return rt::ok_status;
}

// ---- the relay -------------------------------------------------------------------

namespace {

enum class DownstreamStep { Reading, Writing, Done };
enum class UpstreamStep { SendingInitial, Reading, Sending, FlushingAtEof, FlushingAtEnd, Done };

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

struct RelayRun {
  explicit RelayRun(Socks5RelayPtr r)
      : relay(std::move(r)),
        watch(relay->token, relay->tracker,
              frontend::RelayLimits{.client_write = relay->client_write_limit, .uplink_send = std::nullopt},
              relay->heartbeat_clock) {}

  Socks5RelayPtr relay;
  frontend::RelayWatch watch;
  // downstream
  DownstreamStep down = DownstreamStep::Reading;
  rt::ByteVector message;
  bool first_data = true;
  uint64_t total = 0;
  rt::Clock::time_point progress_at = rt::Clock::now();
  uint64_t progress_rx = 0;
  std::string domain;
  uint64_t generation = 0;
  // upstream
  UpstreamStep up = UpstreamStep::SendingInitial;
  frontend::PendingOp client_read;  // the read window counts from its start
  UpstreamBatch batch;
};
using RelayRunPtr = std::shared_ptr<RelayRun>;

uint64_t whole_secs_since(rt::Clock::time_point then) {
  const auto now = rt::Clock::now();
  if (now <= then) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

const char* media_suffix(bool media) { return media ? " (media)" : ""; }

// ---- downstream ----------------------------------------------------------------

void note_progress(RelayRun& run) {
  const Socks5Relay& r = *run.relay;
  const uint64_t rx = r.rx.load(std::memory_order_relaxed);
  const auto now = rt::Clock::now();
  if (rx < kProgressMinBytes || now - run.progress_at < kProgressPeriod) return;
  const double secs = std::chrono::duration<double>(now - run.progress_at).count();
  const double delta_kb = static_cast<double>(rx > run.progress_rx ? rx - run.progress_rx : 0) / 1024.0;
  core::log_line("SOCKS5 DC{}{} transfer: rx={:.1f} KB ({:.1f} KB/s)", r.dc, media_suffix(r.is_media),
                 static_cast<double>(rx) / 1024.0, secs > 0 ? delta_kb / secs : 0.0);
  run.progress_at = now;
  run.progress_rx = rx;
}

void count_downstream_bytes(RelayRun& run, std::size_t n) {
  Socks5Relay& r = *run.relay;
  r.tracker->stamp();
  frontend::add_saturating(run.total, n);
  r.rx.fetch_add(n, std::memory_order_relaxed);
  core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(n));
  if (run.first_data) {
    run.first_data = false;
    if (!run.domain.empty())
      cf::domain_balancer().write(
          [&](cf::DomainBalancer& b) { b.record_success(run.generation, r.dc, r.is_media, run.domain); });
  }
  note_progress(run);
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
  core::log_debug("Bridge WS downstream recv closed/error: {}", core::escape_log_text(debug));
  r.end.set_if_normal(fmt::format("WsRecvErr({})", debug));
  (void)shutdown_with_timeout(*r.client, r.token);
  r.token.cancel();
}

void client_write_failed(Socks5Relay& r, const rt::IoError& error) {
  const std::string cause = error.to_string();
  core::log_debug("Bridge WS client write error: {}", cause);
  r.end.replace(fmt::format("ClientWriteErr({})", cause));
  r.token.cancel();
}

rt::Task<rt::Result<ws::Received, ws::ConnectionError>> read_uplink_message(RelayRun& run) {
  frontend::IdleCheckedRead idle_checked(run.watch);
  auto read = co_await ws::ws_poll_read_frame_into(run.relay->uplink, run.message);
  co_return read;
}

rt::Task<void> socks5_relay_downstream(RelayRunPtr run_ptr) {
  RelayRun& run = *run_ptr;
  Socks5Relay& r = *run.relay;
  for (;;) {
    run.down = DownstreamStep::Reading;
    if (!ws::ws_ready_to_read(*r.uplink, run.message)) {
      // Waits here, with no reader frames and no buffer; a failed wait is
      // met again by the read.
      frontend::IdleCheckedRead idle_checked(run.watch);
      (void)co_await r.uplink->transport().wait_readable();
      if (run.watch.stopped()) co_return;
      continue;
    }
    auto read = co_await read_uplink_message(run);
    if (run.watch.stopped()) co_return;
    if (!read) {
      const ws::ConnectionError& error = read.error();
      if (error.is_timeout()) {
        if (download_idle_exceeded(r)) break;
        continue;
      }
      downstream_read_failed(r, frontend::connection_error_debug(error));
      break;
    }
    if (*read == ws::Received::ControlOnly) continue;
    // The messages that arrived whole behind this one go in the same write.
    ws::ws_append_buffered_messages(*r.uplink, run.message);
    if (run.message.empty()) continue;
    count_downstream_bytes(run, run.message.size());
    run.down = DownstreamStep::Writing;
    auto written = co_await frontend::write_all_with_deadline(*r.client, run.message, run.watch.client_write);
    if (run.watch.stopped()) co_return;
    if (!written) {
      client_write_failed(r, written.error());
      break;
    }
  }
  run.down = DownstreamStep::Done;
}

// The downstream stopped by the watch fails as its pending read or write
// would have: the read with "interrupted", "timed out" or "connection
// reset", the write with the same kinds and its progress.
void downstream_stopped(RelayRun& run, frontend::RelayStop stop) {
  Socks5Relay& r = *run.relay;
  const rt::IoError error = frontend::stop_error(stop);
  if (run.down == DownstreamStep::Reading) {
    downstream_read_failed(r, fmt::format("Io({})", frontend::io_error_debug(error)));
    return;
  }
  const auto& write = run.watch.client_write;
  const bool interrupted = error.kind == rt::IoErrorKind::Interrupted;
  client_write_failed(r, frontend::write_stopped_error(error.kind, write.written, write.total,
                                                       interrupted ? "operation interrupted" : "timed out"));
}

// The uplink's usefulness: a domain failure when nothing came back, and
// the node's transfer.
void finish_downstream(RelayRun& run) {
  const Socks5Relay& r = *run.relay;
  if (run.first_data && !run.domain.empty())
    cf::domain_balancer().write(
        [&](cf::DomainBalancer& b) { b.record_failure(run.generation, r.dc, r.is_media, run.domain); });
  if (run.total > 0) net::record_node_transfer(run.domain.empty() ? r.uplink->host() : run.domain, run.total);
}

// ---- upstream ------------------------------------------------------------------

void count_upstream_bytes(Socks5Relay& r, std::size_t n) {
  r.tx.fetch_add(n, std::memory_order_relaxed);
  core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(n));
}

// Sends what the splitter still holds; the outcome is not looked at.
rt::Task<void> flush_splitter(RelayRun& run) {
  Socks5Relay& r = *run.relay;
  if (!r.cutting) co_return;
  run.batch.messages.clear();
  if (!mtproto::crypt_buffer(r.cutting->splitter, r.cutting->copy, run.batch.messages)) co_return;
  (void)co_await ws::ws_send_batch(r.uplink, run.batch.view_all());
}

// Cut into one message per MTProto packet (anycast route) or one message
// for the whole chunk.
rt::Task<ws::WsStatus> send_to_uplink(RelayRun& run, std::span<const uint8_t> chunk) {
  Socks5Relay& r = *run.relay;
  if (!r.cutting) {
    auto sent = co_await ws::ws_send(r.uplink, chunk);
    co_return sent;
  }
  run.batch.messages.clear();
  mtproto::transcrypt_buffer(r.cutting->splitter, chunk, r.cutting->decryptor, r.cutting->copy,
                             run.batch.messages);
  if (run.batch.messages.empty()) co_return rt::ok_status;
  auto sent = co_await ws::ws_send_batch(r.uplink, run.batch.view_all());
  co_return sent;
}

void send_failed(Socks5Relay& r, const ws::ConnectionError& error) {
  const std::string debug = frontend::connection_error_debug(error);
  if (r.cutting) {
    core::log_debug("Bridge WS upstream send_batch error: {}", debug);
    r.end.set_if_normal(fmt::format("WsSendBatchErr({})", debug));
  } else {
    core::log_debug("Bridge WS upstream send error: {}", debug);
    r.end.set_if_normal(fmt::format("WsSendErr({})", debug));
  }
  r.token.cancel();
}

// The bytes the session read before the relay; false when they could not
// be sent (the token is then cancelled, with no end reason of their own).
rt::Task<bool> send_initial_bytes(RelayRun& run) {
  Socks5Relay& r = *run.relay;
  if (r.initial.empty()) co_return true;
  count_upstream_bytes(r, r.initial.size());
  auto sent = co_await send_to_uplink(run, r.initial);
  if (sent || run.watch.stopped()) co_return true;
  const std::string debug = frontend::connection_error_debug(sent.error());
  if (r.cutting)
    core::log_debug("Bridge WS upstream send_batch initial error: {}", debug);
  else
    core::log_debug("Bridge WS upstream send initial error: {}", debug);
  r.token.cancel();
  co_return false;
}

rt::Task<void> socks5_relay_upstream(RelayRunPtr run_ptr) {
  RelayRun& run = *run_ptr;
  Socks5Relay& r = *run.relay;
  run.up = UpstreamStep::SendingInitial;
  const bool initial_sent = co_await send_initial_bytes(run);
  if (run.watch.stopped()) co_return;
  if (!initial_sent) {
    run.up = UpstreamStep::Done;
    co_return;
  }
  {
    // Plain chunks; the waits count in the read window, from each one's
    // start, and a wait the watch stopped leaves the stop to
    // upstream_stopped. The chunk's buffer is kept until the next read.
    frontend::ClientReader reader(*r.client, run.watch,
                                  {.read_window = &run.client_read, .leave_when_stopped = true});
    for (;;) {
      run.up = UpstreamStep::Reading;
      std::optional<frontend::ClientChunk> read = reader.read_now();
      if (!read) read = co_await reader.read_waiting();
      if (!read) co_return;
      if (!*read) {
        const std::string cause = read->error().to_string();
        core::log_debug("Bridge WS client read error: {}", cause);
        r.end.set_if_normal(fmt::format("ClientReadErr({})", cause));
        r.token.cancel();
        break;
      }
      const std::span<uint8_t> chunk = **read;
      if (chunk.empty()) {
        // The client ended its input: the downstream keeps delivering.
        r.tracker->touch();
        run.up = UpstreamStep::FlushingAtEof;
        co_await flush_splitter(run);
        r.end.set_if_normal("ClientEof");
        run.up = UpstreamStep::Done;
        co_return;
      }
      r.tracker->stamp();
      count_upstream_bytes(r, chunk.size());
      run.up = UpstreamStep::Sending;
      auto sent = co_await send_to_uplink(run, chunk);
      if (run.watch.stopped()) co_return;
      if (!sent) {
        send_failed(r, sent.error());
        break;
      }
    }
  }
  run.up = UpstreamStep::FlushingAtEnd;
  co_await flush_splitter(run);
  run.up = UpstreamStep::Done;
}

// The upstream stopped by the watch: a pending send fails as one that lost
// to the relay token, and the end step sends what the splitter still holds.
// A stopped flush is not tried again; after the client's end of input the
// reason is "ClientEof" unless another came first.
rt::Task<void> upstream_stopped(RelayRun& run) {
  Socks5Relay& r = *run.relay;
  switch (run.up) {
    case UpstreamStep::FlushingAtEof:
      r.end.set_if_normal("ClientEof");
      co_return;
    case UpstreamStep::FlushingAtEnd:
    case UpstreamStep::Done:
      co_return;
    case UpstreamStep::Sending:
      send_failed(r, ws::ConnectionError::other("cancelled"));
      break;
    case UpstreamStep::SendingInitial:
    case UpstreamStep::Reading:
      break;
  }
  co_await flush_splitter(run);
}

// A read window passed without a client byte: the relay ends when it has
// been idle as a whole for the profile's limit (reason recorded, token
// cancelled); otherwise the next window starts.
void look_at_read_window(RelayRun& run, rt::Clock::time_point now) {
  Socks5Relay& r = *run.relay;
  const auto since = run.client_read.since();
  if (!since || now - *since < r.client_read_window) return;
  const uint64_t idle = whole_secs_since(r.uplink->last_recv());
  if (idle < core::profile_idle_timeout_secs()) {
    run.client_read.begin(*since + r.client_read_window);
    return;
  }
  core::log_debug("Bridge WS overall idle timeout exceeded ({}s)", idle);
  r.end.set_if_normal(fmt::format("IdleTimeout({}s)", idle));
  r.token.cancel();
}

// The two directions, the watch and the end of the relay (the report, the
// last flush, the uplink's close), on the relay's strand `ex`.
rt::Task<void> relay_run_on(std::shared_ptr<RelayRun> run, rt::Executor ex) {
  Socks5RelayPtr relay = run->relay;
  auto upstream = rt::spawn(ex, socks5_relay_upstream(run));
  auto downstream = rt::spawn(ex, socks5_relay_downstream(run));
  frontend::RelayWatch::start(std::shared_ptr<frontend::RelayWatch>(run, &run->watch), ex, relay->uplink,
                              upstream, downstream);
  co_await downstream.join();
  if (run->down != DownstreamStep::Done)
    downstream_stopped(*run, run->watch.stopped().value_or(frontend::RelayStop::Cancelled));
  finish_downstream(*run);
  co_await upstream.join();
  if (run->up != UpstreamStep::Done) co_await upstream_stopped(*run);
  // Both directions are done; the watch ends with the token.
  relay->token.cancel();
  co_await ws::ws_close_gracefully(relay->uplink);
}

}  // namespace

rt::Task<void> poll_socks5_relay(Socks5RelayPtr relay) {
  if (!relay->tracker) relay->tracker = frontend::ActivityTracker::create(relay->uplink);
  auto run = std::make_shared<RelayRun>(relay);
  run->domain = core::normalize_domain(relay->uplink_host);
  run->generation = core::network_profile_get();
  run->watch.on_idle_check = [raw = run.get()](rt::Clock::time_point now) { look_at_read_window(*raw, now); };
  run->watch.on_heartbeat_failed = [raw = relay.get()](const ws::ConnectionError&) {
    raw->end.replace("HeartbeatTimeout");
  };
  frontend::RelayTokenGuard guard{relay->token};
  const auto current = co_await rt::current_executor();
  const auto ex = frontend::relay_strand(*relay->client, *relay->uplink, current);
  if (!rt::same_context(ex, current)) relay->seat = rt::seat_session_on(rt::without_strand(ex));
  co_await frontend::run_relay_on(ex, current, relay_run_on(run, ex));
}

}  // namespace zelpor::socks5
