#include "mtproto/bridge.h"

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

namespace zelpor::mtproto {

namespace {

namespace asio = boost::asio;

struct Relay {
  RelayInputs in;
  rt::CancellationToken token;
  ActivityTrackerPtr tracker;
  std::vector<uint8_t> read_buffer;       // upstream: plain or FakeTLS reads
  MessageBatch batch;                     // upstream: messages of one read
  std::vector<std::span<const uint8_t>> batch_views;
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

rt::Task<rt::Status<rt::IoError>> write_to_client(Relay& relay, std::span<const uint8_t> message) {
  if (!relay.in.faketls) {
    auto plain = co_await write_all_with_deadline(*relay.in.client, message, RELAY_WRITE_LIMIT, relay.token);
    co_return plain;
  }
  auto write = write_faketls_records(*relay.in.client, message);
  auto written = co_await with_deadline_or_cancel(RELAY_WRITE_LIMIT, relay.token, std::move(write));
  if (!written) co_return rt::err(std::move(written).error());
  co_return std::move(*written);
}

void note_first_data(Relay& relay, uint64_t generation, const std::string& domain) {
  const auto& target = relay.in.target;
  if (relay.in.bump_demand) relay.in.bump_demand(target);
  cf::domain_balancer().write(
      [&](cf::DomainBalancer& b) { b.record_success(generation, target.dc, target.media, domain); });
}

void report_uplink_usefulness(Relay& relay, bool first_data, uint64_t total, uint64_t generation,
                              const std::string& domain) {
  const auto& target = relay.in.target;
  if (first_data) {
    cf::domain_balancer().write(
        [&](cf::DomainBalancer& b) { b.record_failure(generation, target.dc, target.media, domain); });
    net::record_node_stall(domain, 0);
  } else if (relay.token.is_cancelled() || total >= NODE_TRANSFER_THRESHOLD) {
    net::record_node_transfer(domain, total);
  } else {
    net::record_node_stall(domain, total);
  }
}

rt::Task<void> relay_downstream(RelayPtr relay) {
  auto& r = *relay;
  const std::string domain = core::normalize_domain(r.in.label);
  const uint64_t generation = core::network_profile_get();
  bool first_data = true;
  uint64_t total = 0;
  std::vector<uint8_t> message;
  for (;;) {
    auto next_message = ws::ws_poll_read_frame_into(r.in.uplink, message);
    auto read = co_await bridge_read_with_idle(std::move(next_message), r.tracker, r.token);
    if (!read || !*read) break;
    const std::size_t n = message.size();
    r.tracker->stamp();
    add_saturating(total, n);
    core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(n));
    if (n == 0) continue;
    if (first_data) {
      first_data = false;
      note_first_data(r, generation, domain);
    }
    r.in.uplink_decryptor.apply(message);
    r.in.client_encryptor.apply(message);
    auto written = co_await write_to_client(r, message);
    if (!written) break;
  }
  report_uplink_usefulness(r, first_data, total, generation, domain);
  r.token.cancel();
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
  const std::span<const std::span<const uint8_t>> views(r.batch_views);
  auto send = ws::ws_send_batch(r.in.uplink, views);
  auto sent = co_await with_deadline_or_cancel(RELAY_WRITE_LIMIT, r.token, std::move(send));
  co_return sent && *sent;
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
  r.read_buffer.assign(r.in.faketls ? kMaxTlsReadPayload : CLIENT_READ_SIZE, 0);
  for (;;) {
    auto next_chunk =
        r.in.faketls ? read_faketls_record(*r.in.client, r.read_buffer) : read_plain_chunk(*r.in.client, r.read_buffer);
    auto read = co_await bridge_read_with_idle(std::move(next_chunk), r.tracker, r.token);
    if (!read || !*read) {
      r.token.cancel();
      co_return;
    }
    auto chunk = **read;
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

}  // namespace

rt::Task<void> poll_mtproto_relay(RelayInputs inputs) {
  auto relay = std::make_shared<Relay>(Relay{std::move(inputs), {}, {}, {}, {}, {}});
  relay->token = relay->in.shutdown.child_token();
  relay->tracker = ActivityTracker::create(relay->in.uplink);
  RelayTokenGuard guard{relay->token};
  const auto ex = co_await rt::current_executor();
  auto heartbeat = rt::spawn(ex, relay_heartbeat(relay));
  auto upstream = rt::spawn(ex, relay_upstream(relay));
  co_await relay_downstream(relay);
  relay->token.cancel();
  co_await upstream.join();
  co_await heartbeat.join();
}

}  // namespace zelpor::mtproto
