#include "mtproto/relay.h"

#include <memory>

#include "cloudflare/balancer.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/network_profile.h"
#include "frontend/relay.h"
#include "mtproto/faketls.h"
#include "net/node_independence.h"
#include "runtime/spawn.h"
#include "ws/frame_reader.h"
#include "ws/send.h"

// The relay runs on the shared design of frontend/relay.h: the directions
// and the watch, which keeps the uplink's heartbeat. Here the watch also
// holds every uplink batch to 45 s, and both directions' reads are
// idle-checked.

namespace zelpor::mtproto {

namespace {

struct Relay {
  Relay(RelayInputs inputs, rt::CancellationToken relay_token)
      : in(std::move(inputs)),
        token(std::move(relay_token)),
        watch(token, frontend::ActivityTracker::create(in.uplink),
              frontend::RelayLimits{.client_write = frontend::kRelayWriteLimit,
                                    .uplink_send = frontend::kRelayWriteLimit},
              in.heartbeat_clock) {}

  RelayInputs in;
  rt::CancellationToken token;
  frontend::RelayWatch watch;
  // upstream: reads borrow a buffer only while a chunk is on its way
  MessageBatch batch;  // messages of one read
  std::vector<std::span<const uint8_t>> batch_views;
  // A Worker uplink's message of one read, masked where it lies.
  std::span<const uint8_t> masked;
  ws::MaskKey mask_key{};
  // downstream; its report is made once the direction has ended
  rt::ByteVector message;
  ws::PayloadCipher downstream_cipher{};
  bool first_data = true;
  uint64_t total = 0;
  std::string domain;
  uint64_t generation = 0;
};
using RelayPtr = std::shared_ptr<Relay>;

rt::Task<rt::Status<rt::IoError>> write_to_client(Relay& r, std::span<const uint8_t> message) {
  if (!r.in.faketls) {
    auto plain = co_await frontend::write_all_with_deadline(*r.in.client, message, r.watch.client_write);
    co_return plain;
  }
  frontend::PendingOpScope pending(r.watch.client_write);
  auto records = co_await write_faketls_records(*r.in.client, message);
  co_return records;
}

void note_first_data(Relay& relay) {
  const auto& target = relay.in.target;
  if (relay.in.bump_demand) relay.in.bump_demand(target);
  cf::domain_balancer().write([&](cf::DomainBalancer& b) {
    b.record_success(relay.generation, target.dc, target.media, relay.domain);
  });
}

void report_uplink_usefulness(Relay& relay) {
  const auto& target = relay.in.target;
  if (relay.first_data) {
    cf::domain_balancer().write([&](cf::DomainBalancer& b) {
      b.record_failure(relay.generation, target.dc, target.media, relay.domain);
    });
    net::record_node_stall(relay.domain, 0);
  } else if (relay.token.is_cancelled() || relay.total >= kNodeTransferThreshold) {
    net::record_node_transfer(relay.domain, relay.total);
  } else {
    net::record_node_stall(relay.domain, relay.total);
  }
}

// An uplink message's bytes, decrypted and re-encrypted for the client in
// the pass that copies them out of the tunnel's read buffer.
void transcrypt_downstream(void* relay, uint8_t* dst, const uint8_t* src, std::size_t n) noexcept {
  auto& r = *static_cast<Relay*>(relay);
  copy_through_keystreams(dst, src, n, r.in.uplink_decryptor, r.in.client_encryptor);
}

rt::Task<rt::Result<ws::Received, ws::ConnectionError>> read_uplink_message(Relay& r) {
  frontend::IdleCheckedRead idle_checked(r.watch);
  auto read = co_await ws::ws_poll_read_frame_into(r.in.uplink, r.message, &r.downstream_cipher);
  co_return read;
}

// Uplink to client, until the uplink ends or fails or a client write fails.
// Stopped by the watch otherwise; the report follows in poll_mtproto_relay.
rt::Task<void> relay_downstream(RelayPtr relay) {
  auto& r = *relay;
  for (;;) {
    if (!ws::ws_ready_to_read(*r.in.uplink, r.message)) {
      // Waits here, with no reader frames and no buffer; a failed wait is
      // met again by the read.
      frontend::IdleCheckedRead idle_checked(r.watch);
      (void)co_await r.in.uplink->transport().wait_readable();
      continue;
    }
    auto read = co_await read_uplink_message(r);
    if (!read) break;
    if (*read == ws::Received::ControlOnly) continue;
    // A plain client gets the messages that arrived whole behind this one in
    // the same write; a FakeTLS client gets each message as its own records.
    if (!r.in.faketls) ws::ws_append_buffered_messages(*r.in.uplink, r.message, &r.downstream_cipher);
    const std::size_t n = r.message.size();
    r.watch.tracker().stamp();
    frontend::add_saturating(r.total, n);
    core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(n));
    if (n == 0) continue;
    if (r.first_data) {
      r.first_data = false;
      note_first_data(r);
    }
    auto written = co_await write_to_client(r, r.message);
    if (!written) break;
  }
}

// Turns one decrypted-from-the-client chunk into the uplink's messages. A
// Worker's one message is decrypted, re-encrypted and masked for its frame
// in one pass, and goes out from where it lies.
void cut_messages(Relay& r, std::span<uint8_t> chunk) {
  r.batch_views.clear();
  r.masked = {};
  if (r.in.kind == UplinkKind::Worker) {
    if (chunk.size() <= ws::kMaxMaskedPayload) {
      r.mask_key = ws::draw_mask_key();
      apply_keystreams(chunk, r.in.client_decryptor, r.in.uplink_encryptor, &r.mask_key);
      r.masked = chunk;
      return;
    }
    apply_keystreams(chunk, r.in.client_decryptor, r.in.uplink_encryptor);
    r.batch_views.emplace_back(chunk.data(), chunk.size());
    return;
  }
  r.batch.clear();
  transcrypt_buffer(r.in.splitter, chunk, r.in.client_decryptor, r.in.uplink_encryptor, r.batch);
  for (std::size_t i = 0; i < r.batch.size(); ++i) r.batch_views.push_back(r.batch[i]);
}

rt::Task<bool> send_messages(Relay& r) {
  if (!r.masked.empty()) {
    frontend::PendingOpScope pending(r.watch.uplink_send);
    auto sent = co_await ws::ws_send_masked(r.in.uplink, r.masked, r.mask_key);
    co_return static_cast<bool>(sent);
  }
  if (r.batch_views.empty()) co_return true;
  frontend::PendingOpScope pending(r.watch.uplink_send);
  const std::span<const std::span<const uint8_t>> views(r.batch_views);
  auto sent = co_await ws::ws_send_batch(r.in.uplink, views);
  co_return static_cast<bool>(sent);
}

// A plain client is read in chunks of what has come, a FakeTLS client in
// whole records; both ways the reads and waits are idle-checked.
frontend::ClientReadForm client_read_form(const Relay& r) {
  if (!r.in.faketls) return {};
  return {.read_record = read_faketls_record, .record_size = kMaxTlsReadPayload};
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
  {
    // The chunk's buffer is kept until the next read; the reader holds none
    // while it waits, nor once the client's input has ended.
    frontend::ClientReader reader(*r.in.client, r.watch, client_read_form(r));
    for (;;) {
      std::optional<frontend::ClientChunk> read = reader.read_now();
      if (!read) read = co_await reader.read_waiting();
      if (!read || !*read) {
        r.token.cancel();
        co_return;
      }
      const auto chunk = **read;
      if (chunk.empty()) break;
      r.watch.tracker().stamp();
      core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(chunk.size()));
      cut_messages(r, chunk);
      const bool sent = co_await send_messages(r);
      if (!sent) {
        r.token.cancel();
        co_return;
      }
    }
  }
  r.in.seat = {};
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
  r.watch.tracker().touch();
}

// The two directions, the watch and the end of the relay (the report and
// the uplink's close), on the relay's strand `ex`.
rt::Task<void> relay_directions(RelayPtr relay, rt::Executor ex) {
  auto upstream = rt::spawn(ex, relay_upstream(relay));
  auto downstream = rt::spawn(ex, relay_downstream(relay));
  // A failed heartbeat ends the relay through its token.
  frontend::RelayWatch::start(std::shared_ptr<frontend::RelayWatch>(relay, &relay->watch), ex,
                              relay->in.uplink, upstream, downstream);
  co_await downstream.join();
  // The downstream direction always ends the whole relay, after its report.
  report_uplink_usefulness(*relay);
  relay->token.cancel();
  co_await upstream.join();
  co_await ws::ws_close_gracefully(relay->in.uplink);
}

// The relay's own task, with a frame of its own that holds little for its
// whole life.
rt::Task<void> run_relay(RelayPtr relay) {
  frontend::RelayTokenGuard guard{relay->token};
  relay->downstream_cipher = {transcrypt_downstream, relay.get()};
  const auto current = co_await rt::current_executor();
  const auto ex = frontend::relay_strand(*relay->in.client, *relay->in.uplink, current);
  co_await frontend::run_relay_on(ex, current, relay_directions(relay, ex));
}

}  // namespace

rt::Task<void> poll_mtproto_relay(std::unique_ptr<RelayInputs> inputs) {
  rt::CancellationToken token = inputs->shutdown.child_token();
  auto relay = std::make_shared<Relay>(std::move(*inputs), token);
  relay->domain = core::normalize_domain(relay->in.label);
  relay->generation = core::network_profile_get();
  return run_relay(std::move(relay));
}

}  // namespace zelpor::mtproto
