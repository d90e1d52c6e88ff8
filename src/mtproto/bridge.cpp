#include "mtproto/bridge.h"

#include <atomic>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cloudflare/balancer.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/network_profile.h"
#include "mtproto/faketls.h"
#include "net/node_independence.h"
#include "runtime/spawn.h"
#include "ws/frame_reader.h"
#include "ws/heartbeat.h"
#include "ws/send.h"
#include "core/tuning.h"

namespace zelpor::mtproto {

std::shared_ptr<ActivityTracker> ActivityTracker::create(ws::WsStreamPtr uplink) {
  return std::make_shared<ActivityTracker>(std::move(uplink));
}

ActivityTracker::ActivityTracker(ws::WsStreamPtr uplink)
    : last_activity_(rt::Clock::now()), uplink_(std::move(uplink)) {}

void ActivityTracker::stamp() {
  const auto now = rt::Clock::now();
  std::lock_guard guard(lock_);
  last_activity_ = now;
}

void ActivityTracker::touch() {
  const auto now = rt::Clock::now();
  std::lock_guard guard(lock_);
  last_activity_ = now;
  input_finished_ = true;
}

IdleVerdict ActivityTracker::idle_verdict() {
  return idle_verdict_at(rt::Clock::now(), core::profile_idle_timeout_secs());
}

IdleVerdict ActivityTracker::idle_verdict_at(rt::Clock::time_point now, uint64_t profile_limit_secs) {
  std::lock_guard guard(lock_);
  const auto elapsed = now > last_activity_ ? now - last_activity_ : rt::Clock::duration::zero();
  const auto whole_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (input_finished_) return whole_secs < HALF_CLOSED_IDLE_SECS ? IdleVerdict::Continue : IdleVerdict::TimedOut;
  if (uplink_ && uplink_->is_closed()) return IdleVerdict::UplinkClosed;
  return whole_secs >= profile_limit_secs ? IdleVerdict::TimedOut : IdleVerdict::Continue;
}

rt::Task<rt::IoError> wait_for_idle_verdict(ActivityTrackerPtr tracker) {
  rt::Interval checks(co_await rt::current_executor(), IDLE_CHECK_PERIOD);
  for (;;) {
    co_await checks.tick();
    switch (tracker->idle_verdict()) {
      case IdleVerdict::Continue:
        break;
      case IdleVerdict::TimedOut:
        co_return rt::IoError::timed_out();
      case IdleVerdict::UplinkClosed:
        co_return rt::IoError::from_kind(rt::IoErrorKind::ConnectionReset);
    }
  }
}

namespace {

rt::Task<rt::Status<rt::IoError>> write_all(boost::asio::ip::tcp::socket& socket, std::span<const uint8_t> data) {
  auto outcome_ec = co_await boost::asio::async_write(socket, boost::asio::buffer(data.data(), data.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  auto& [ec, n] = outcome_ec;
  (void)n;
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return rt::ok_status;
}

}  // namespace

rt::Task<rt::Status<rt::IoError>> write_all_with_deadline(boost::asio::ip::tcp::socket& socket,
                                                          std::span<const uint8_t> data,
                                                          rt::Clock::duration limit,
                                                          rt::CancellationToken token) {
  if (data.empty()) co_return rt::ok_status;
  auto write = write_all(socket, data);
  auto done = co_await with_deadline_or_cancel(limit, std::move(token), std::move(write));
  if (!done) co_return rt::err(std::move(done).error());
  co_return std::move(*done);
}

void decrement_active_conns() { core::engine_counters().decrement_active_conns(); }

}  // namespace zelpor::mtproto

// ---- the MTProto relay -----------------------------------------------------------
//
// The relay runs as four tasks: the two directions, the uplink's heartbeat
// and the relay's watch. The directions await their reads and writes
// directly; the watch is the relay's one clock. It checks the idle rule
// once a second (the first check at once) and the 45 s limit of a pending
// client write or uplink send, and stops the directions when the relay
// token is cancelled, the relay has gone idle or a write has run out of
// time. So a chunk costs no timer and no race of its own.

namespace zelpor::mtproto {

namespace {

namespace asio = boost::asio;

// When the pending write of one direction started; read by the watch.
class PendingWrite {
 public:
  void begin() noexcept { since_.store(rt::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void end() noexcept { since_.store(kNone, std::memory_order_relaxed); }
  // The moment the pending write runs out of time, if one is pending.
  std::optional<rt::Clock::time_point> deadline() const noexcept {
    const auto since = since_.load(std::memory_order_relaxed);
    if (since == kNone) return std::nullopt;
    return rt::Clock::time_point(rt::Clock::duration(since)) + RELAY_WRITE_LIMIT;
  }

 private:
  static constexpr rt::Clock::rep kNone = std::numeric_limits<rt::Clock::rep>::min();
  std::atomic<rt::Clock::rep> since_{kNone};
};

// Marks one write pending for as long as it runs.
struct PendingWriteScope {
  explicit PendingWriteScope(PendingWrite& w) : write(w) { write.begin(); }
  ~PendingWriteScope() { write.end(); }
  PendingWrite& write;
};

struct Relay {
  explicit Relay(RelayInputs inputs) : in(std::move(inputs)) {}

  RelayInputs in;
  rt::CancellationToken token;
  ActivityTrackerPtr tracker;
  // upstream
  // Plain or FakeTLS reads, allocated at the first read and reused. Left
  // uninitialised: its pages take memory only once reads reach them.
  std::unique_ptr<uint8_t[]> read_storage;
  std::span<uint8_t> read_buffer;
  MessageBatch batch;                // messages of one read
  std::vector<std::span<const uint8_t>> batch_views;
  PendingWrite uplink_send;
  // downstream; its report is made once the direction has ended
  std::vector<uint8_t> message;
  PendingWrite client_write;
  bool first_data = true;
  uint64_t total = 0;
  std::string domain;
  uint64_t generation = 0;
};
using RelayPtr = std::shared_ptr<Relay>;

void add_saturating(uint64_t& total, uint64_t n) { total = (total > UINT64_MAX - n) ? UINT64_MAX : total + n; }

// Cancels the relay token when the relay is left by any road.
struct RelayTokenGuard {
  rt::CancellationToken token;
  ~RelayTokenGuard() { token.cancel(); }
};

rt::Task<void> relay_heartbeat(RelayPtr relay) {
  auto ended = co_await ws::ws_heartbeat(relay->in.uplink, relay->token);
  if (!ended) relay->token.cancel();
}

rt::Task<rt::Status<rt::IoError>> write_to_client(Relay& r, std::span<const uint8_t> message) {
  PendingWriteScope pending(r.client_write);
  if (!r.in.faketls) {
    auto plain = co_await write_all(*r.in.client, message);
    co_return plain;
  }
  auto records = co_await write_faketls_records(*r.in.client, message);
  co_return records;
}

void note_first_data(Relay& relay) {
  const auto& target = relay.in.target;
  if (relay.in.bump_demand) relay.in.bump_demand(target);
  cf::domain_balancer().write(
      [&](cf::DomainBalancer& b) { b.record_success(relay.generation, target.dc, target.media, relay.domain); });
}

void report_uplink_usefulness(Relay& relay) {
  const auto& target = relay.in.target;
  if (relay.first_data) {
    cf::domain_balancer().write(
        [&](cf::DomainBalancer& b) { b.record_failure(relay.generation, target.dc, target.media, relay.domain); });
    net::record_node_stall(relay.domain, 0);
  } else if (relay.token.is_cancelled() || relay.total >= NODE_TRANSFER_THRESHOLD) {
    net::record_node_transfer(relay.domain, relay.total);
  } else {
    net::record_node_stall(relay.domain, relay.total);
  }
}

// Uplink to client, until the uplink ends or fails or a client write fails.
// Stopped by the watch otherwise; the report follows in poll_mtproto_relay.
rt::Task<void> relay_downstream(RelayPtr relay) {
  auto& r = *relay;
  for (;;) {
    auto read = co_await ws::ws_poll_read_frame_into(r.in.uplink, r.message);
    if (!read) break;
    const std::size_t n = r.message.size();
    r.tracker->stamp();
    add_saturating(r.total, n);
    core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(n));
    if (n == 0) continue;
    if (r.first_data) {
      r.first_data = false;
      note_first_data(r);
    }
    r.in.uplink_decryptor.apply(r.message);
    r.in.client_encryptor.apply(r.message);
    auto written = co_await write_to_client(r, r.message);
    if (!written) break;
  }
}

// Turns one decrypted-from-the-client chunk into the uplink's messages.
void cut_messages(Relay& r, std::span<uint8_t> chunk) {
  r.batch_views.clear();
  if (r.in.kind == UplinkKind::Worker) {
    r.in.client_decryptor.apply(chunk);
    r.in.uplink_encryptor.apply(chunk);
    r.batch_views.emplace_back(chunk.data(), chunk.size());
    return;
  }
  r.batch.clear();
  transcrypt_buffer(r.in.splitter, chunk, r.in.client_decryptor, r.in.uplink_encryptor, r.batch);
  for (std::size_t i = 0; i < r.batch.size(); ++i) r.batch_views.push_back(r.batch[i]);
}

rt::Task<bool> send_messages(Relay& r) {
  if (r.batch_views.empty()) co_return true;
  PendingWriteScope pending(r.uplink_send);
  const std::span<const std::span<const uint8_t>> views(r.batch_views);
  auto sent = co_await ws::ws_send_batch(r.in.uplink, views);
  co_return static_cast<bool>(sent);
}

rt::Task<rt::Result<std::span<uint8_t>, rt::IoError>> read_plain_chunk(asio::ip::tcp::socket& socket,
                                                                        std::span<uint8_t> buffer) {
  auto outcome_ec = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  auto& [ec, n] = outcome_ec;
  if (ec == asio::error::eof) co_return buffer.first(0);
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return buffer.first(n);
}

// Client to uplink, until the client ends its input (the relay is then
// half-closed) or a read or send fails (the relay ends).
rt::Task<void> relay_upstream(RelayPtr relay) {
  auto& r = *relay;
  if (!r.in.pending.empty()) {
    core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(r.in.pending.size()));
    cut_messages(r, r.in.pending);
    const bool sent = co_await send_messages(r);
    if (!sent) {
      r.token.cancel();
      co_return;
    }
  }
  const std::size_t read_size = r.in.faketls ? kMaxTlsReadPayload : CLIENT_READ_SIZE;
  r.read_storage = std::make_unique_for_overwrite<uint8_t[]>(read_size);
  r.read_buffer = {r.read_storage.get(), read_size};
  for (;;) {
    auto next_chunk =
        r.in.faketls ? read_faketls_record(*r.in.client, r.read_buffer) : read_plain_chunk(*r.in.client, r.read_buffer);
    auto read = co_await std::move(next_chunk);
    if (!read) {
      r.token.cancel();
      co_return;
    }
    auto chunk = *read;
    if (chunk.empty()) break;
    r.tracker->stamp();
    core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(chunk.size()));
    cut_messages(r, chunk);
    const bool sent = co_await send_messages(r);
    if (!sent) {
      r.token.cancel();
      co_return;
    }
  }
  if (r.in.kind == UplinkKind::Cdn) {
    r.batch.clear();
    r.batch_views.clear();
    if (crypt_buffer(r.in.splitter, r.in.uplink_encryptor, r.batch)) r.batch_views.push_back(r.batch[0]);
    const bool sent = co_await send_messages(r);
    if (!sent) {
      r.token.cancel();
      co_return;
    }
  }
  r.tracker->touch();
}

enum class WatchOutcome { Continue, Stop };

// One look at the relay at `now`: stop on a cancelled token, an idle
// verdict (due checks only) or a write past its limit. An uplink send out
// of time ends the relay at once, as a failed send does.
WatchOutcome look_at_relay(Relay& r, rt::Clock::time_point now, bool idle_check_due) {
  if (r.token.is_cancelled()) return WatchOutcome::Stop;
  if (idle_check_due && r.tracker->idle_verdict() != IdleVerdict::Continue) return WatchOutcome::Stop;
  const auto send_deadline = r.uplink_send.deadline();
  if (send_deadline && now >= *send_deadline) {
    r.token.cancel();
    return WatchOutcome::Stop;
  }
  const auto write_deadline = r.client_write.deadline();
  if (write_deadline && now >= *write_deadline) return WatchOutcome::Stop;
  return WatchOutcome::Continue;
}

// The next wake-up: the next idle check, or a pending write's limit when
// that comes first.
rt::Clock::time_point next_wake(const Relay& r, rt::Clock::time_point next_check) {
  auto wake = next_check;
  for (const auto deadline : {r.uplink_send.deadline(), r.client_write.deadline()})
    if (deadline && *deadline < wake) wake = *deadline;
  return wake;
}

rt::Task<void> watch_relay(RelayPtr relay, rt::JoinHandle<void> upstream, rt::JoinHandle<void> downstream) {
  auto& r = *relay;
  auto next_check = rt::Clock::now();
  for (;;) {
    const auto now = rt::Clock::now();
    const bool idle_check_due = now >= next_check;
    if (look_at_relay(r, now, idle_check_due) == WatchOutcome::Stop) break;
    if (idle_check_due) {
      // Checks keep to their schedule; one that is already past is skipped.
      do next_check += IDLE_CHECK_PERIOD;
      while (next_check <= now);
    }
    auto nap = rt::sleep_until(next_wake(r, next_check));
    auto woke = co_await rt::run_until_cancelled(r.token, std::move(nap));
    (void)woke;
  }
  upstream.abort();
  downstream.abort();
}

}  // namespace

rt::Task<void> poll_mtproto_relay(RelayInputs inputs) {
  auto relay = std::make_shared<Relay>(std::move(inputs));
  relay->token = relay->in.shutdown.child_token();
  relay->tracker = ActivityTracker::create(relay->in.uplink);
  relay->domain = core::normalize_domain(relay->in.label);
  relay->generation = core::network_profile_get();
  RelayTokenGuard guard{relay->token};
  const auto ex = co_await rt::current_executor();
  auto heartbeat = rt::spawn(ex, relay_heartbeat(relay));
  auto upstream = rt::spawn(ex, relay_upstream(relay));
  auto downstream = rt::spawn(ex, relay_downstream(relay));
  auto watch = rt::spawn(ex, watch_relay(relay, upstream, downstream));
  co_await downstream.join();
  // The downstream direction always ends the whole relay, after its report.
  report_uplink_usefulness(*relay);
  relay->token.cancel();
  co_await upstream.join();
  co_await watch.join();
  co_await heartbeat.join();
}

}  // namespace zelpor::mtproto
