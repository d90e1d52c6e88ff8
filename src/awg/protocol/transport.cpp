/*
 * Seals outgoing packets into transport datagrams and opens incoming ones, with TransportKeys
 * holding the state both directions need: an atomic send counter and a replay window behind a
 * mutex. Sending claims a counter, picks the padded length, then writes the header and seals; a
 * failed seal does not give its counter back, so it leaves a gap and no reused nonce. Receiving
 * checks the header and the window first, decrypts, and only then commits the counter. Batches
 * work from copied framing values and a base counter given by the caller, which lets their packets
 * be sealed in parallel.
 */
#include "awg/protocol/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/random.h"
#include "awg/protocol/ip_packet.h"
#include "core/byte_order.h"

namespace zelpor::awg {

namespace {

constexpr std::size_t kBatchParallelFrom = 4;
constexpr std::size_t kBufferSlack = 128;

// An MTU of 0 selects the default. One smaller than the overhead gives a limit of 0, under which
// random padding adds nothing.
std::size_t payload_limit(uint32_t mtu) noexcept {
  if (mtu == 0) return kDefaultMtu - kTransportOverhead;
  return mtu < kTransportOverhead ? 0 : mtu - kTransportOverhead;
}

// The padding settings of outgoing packets, read in place from a keypair or
// from a batch's framing values.
struct PaddingRule {
  bool padded;
  uint64_t min;
  uint64_t max;
  bool random_trailers;
  // Caps random padding only; the rounding to 16 bytes does not consult it.
  std::size_t limit;
};

PaddingRule padding_rule(const TransportKeys& keys) noexcept {
  const auto& o = keys.obfuscation;
  return {o.has_value(), o ? o->content_padding_min : 0, o ? o->content_padding_max : 0,
          o && o->random_trailers, payload_limit(keys.mtu)};
}

// The limit was worked out when the values were taken, so a later change of the keypair's MTU does
// not reach the batch.
PaddingRule padding_rule(const TransportFramingValues& v) noexcept {
  return {v.padded, v.content_padding_min, v.content_padding_max, v.random_trailers, v.payload_limit};
}

// The encrypted payload length n of a packet: random padding when the
// profile asks for it (capped by the MTU, never shortening the packet),
// else well-formed IP packets rounded up to 16 bytes.
std::size_t payload_length(const PaddingRule& rule, std::span<const uint8_t> packet) {
  const std::size_t len = packet.size();
  // An empty packet is a keepalive and gets no padding, so its datagram is the bare overhead.
  if (len == 0) return 0;
  uint64_t extra = 0;
  if (rule.padded) {
    // The two random amounts add up when both settings are on.
    if (rule.max != 0) extra += core::random_in_range(rule.min, rule.max);
    if (rule.random_trailers) extra += core::random_in_range(8, 32);
  }
  if (extra > 0) {
    // The sum saturates instead of wrapping. With a limit of 1388 and 50 extra bytes, a packet of
    // 100 grows to 150, one of 1380 stops at 1388, and one of 1400 stays at 1400.
    const uint64_t wanted = extra > UINT64_MAX - len ? UINT64_MAX : len + extra;
    return std::max<std::size_t>(len, static_cast<std::size_t>(std::min<uint64_t>(wanted, rule.limit)));
  }
  // Also reached when padding is on but came to 0. Only packets with a usable length field are
  // rounded, since the receiver finds the end of the packet by that field: 61 bytes become 64, and
  // 64 stay 64.
  return is_well_formed_ip_packet(packet) ? (len + 15) / 16 * 16 : len;
}

// Writes the header, the packet and its zero padding into `out` (n + 32
// bytes) and seals the payload in place.
bool seal_datagram(std::span<uint8_t> out, uint32_t type, uint32_t receiver, uint64_t counter,
                   std::span<const uint8_t> packet, const AeadKey& cipher) noexcept {
  // The size of `out` alone sets the padding. It must be at least the packet plus the overhead, or
  // the subtraction for the zero fill wraps.
  const std::size_t n = out.size() - kTransportOverhead;
  core::store_le32(out.data(), type);
  core::store_le32(out.data() + 4, receiver);
  core::store_le64(out.data() + 8, counter);
  uint8_t* payload = out.data() + kTransportHeaderLen;
  // A packet already in place is not copied.
  if (!packet.empty() && packet.data() != payload) std::memcpy(payload, packet.data(), packet.size());
  std::memset(payload + packet.size(), 0, n - packet.size());
  // The counter is the nonce, so one counter must not be sealed twice under the same key.
  return aead_seal_in_place(cipher, aead_nonce(counter), {}, std::span(payload, n),
                            std::span<uint8_t, kAeadTagLen>(payload + n, kAeadTagLen))
      .ok();
}

// Claims the next send counter, unless the keypair has sent its last.
rt::Result<uint64_t, std::string> claim_send_counter(TransportKeys& keys) {
  const uint64_t limit = keys.limits.reject_after_messages;
  // A failed exchange reloads `counter`, and the limit is tested again on the new value, so racing
  // senders cannot push the counter past it. Relaxed order is enough because only the uniqueness
  // of the number matters. A limit of N lets 0..N-1 out.
  uint64_t counter = keys.send_counter.load(std::memory_order_relaxed);
  do {
    if (counter >= limit) {
      return rt::err(
          fmt::format("AWG send counter exhausted: {} >= reject_after_messages {}", counter, limit));
    }
  } while (!keys.send_counter.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
  return counter;
}

}  // namespace

TransportKeys::TransportKeys(std::shared_ptr<const AeadKey> send, std::shared_ptr<const AeadKey> recv,
                             uint32_t local, uint32_t peer, const AwgTimers& timers, bool initiator,
                             Clock::time_point created_at)
    : local_index(local),
      peer_index(peer),
      is_initiator(initiator),
      send_cipher(std::move(send)),
      recv_cipher(std::move(recv)),
      created(created_at),
      limits(timers) {}

uint64_t TransportKeys::recv_counter() const {
  std::lock_guard lock(window_mutex_);
  return recv_counter_;
}

// Only a first look: another thread may commit the same counter before this one does, so
// replay_commit checks again.
std::optional<ReplayError> TransportKeys::replay_precheck(uint64_t counter) const {
  std::lock_guard lock(window_mutex_);
  return replay_window_precheck(window_, counter);
}

// Test and mark happen under one lock, so of two threads bringing the same counter just one
// succeeds.
rt::Status<ReplayError> TransportKeys::replay_commit(uint64_t counter) {
  std::lock_guard lock(window_mutex_);
  auto accepted = replay_window_check(window_, counter);
  // Takes the window's highest, not `counter`, so a late packet does not move the value back.
  if (accepted) recv_counter_ = window_.highest;
  return accepted;
}

std::unique_ptr<TransportKeys> transport_keys_new(std::span<const uint8_t, kAeadKeyLen> send_key,
                                                  std::span<const uint8_t, kAeadKeyLen> recv_key,
                                                  uint32_t local_index, uint32_t peer_index,
                                                  const AwgTimers& limits, bool is_initiator) {
  return std::make_unique<TransportKeys>(std::make_shared<const AeadKey>(send_key),
                                         std::make_shared<const AeadKey>(recv_key), local_index, peer_index,
                                         limits, is_initiator);
}

std::unique_ptr<TransportKeys> derive_transport_keys(std::span<const uint8_t, kAeadKeyLen> send_key,
                                                     std::span<const uint8_t, kAeadKeyLen> recv_key,
                                                     uint32_t local_index, uint32_t peer_index) {
  return transport_keys_new(send_key, recv_key, local_index, peer_index, AwgTimers{}, true);
}

// Both keypairs use the same ciphers, but the send counter is copied, not shared. Only one of the
// two may go on sending, or nonces repeat. The creation time is carried over, so the copy is as
// old as its source.
std::unique_ptr<TransportKeys> transport_keys_with_limits(const TransportKeys& keys,
                                                          const AwgTimers& limits) {
  auto copy = std::make_unique<TransportKeys>(keys.send_cipher, keys.recv_cipher, keys.local_index,
                                              keys.peer_index, limits, keys.is_initiator, keys.created);
  copy->send_counter.store(keys.send_counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
  copy->recv_counter_ = keys.recv_counter();
  copy->mtu = keys.mtu;
  copy->obfuscation = keys.obfuscation;
  return copy;
}

std::string debug_form(const TransportKeys& keys) {
  return fmt::format(
      "TransportKeys {{ local_index: {}, peer_index: {}, send_counter: {}, recv_counter: {}, "
      "is_initiator: {}, .. }}",
      keys.local_index, keys.peer_index, keys.send_counter.load(std::memory_order_relaxed),
      keys.recv_counter(), keys.is_initiator);
}

// `out` is emptied before anything can fail, so an error leaves no stale bytes in it, and its
// capacity is reused. `packet` must not point into `out`.
rt::Status<std::string> encapsulate_transport(TransportKeys& keys, uint32_t type,
                                              std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  out.clear();
  // Comes before the claim, so an expired key uses up no counter.
  if (keys.expired()) return rt::err(std::string("AWG send key expired (reject_after_time exceeded)"));
  auto counter = claim_send_counter(keys);
  if (!counter) return rt::err(std::move(counter).error());
  const std::size_t n = payload_length(padding_rule(keys), packet);
  out.resize(n + kTransportOverhead);
  if (!seal_datagram(out, type, keys.peer_index, *counter, packet, *keys.send_cipher)) {
    out.clear();
    return rt::err(aead_failure_text());
  }
  return rt::ok_status;
}

// The caller leaves kTransportHeaderLen bytes free in front of the packet; a shorter vector would
// wrap the length below. An expired key or a spent counter leaves the datagram as it was, while a
// failed seal empties it.
rt::Status<std::string> encapsulate_transport_in_place(TransportKeys& keys, uint32_t type,
                                                       std::vector<uint8_t>& datagram) {
  if (keys.expired()) return rt::err(std::string("AWG send key expired (reject_after_time exceeded)"));
  auto counter = claim_send_counter(keys);
  if (!counter) return rt::err(std::move(counter).error());
  const std::size_t len = datagram.size() - kTransportHeaderLen;
  // Has to see the packet before the resize, which appends room for padding and tag.
  const std::size_t n = payload_length(padding_rule(keys), std::span(datagram).subspan(kTransportHeaderLen));
  datagram.resize(n + kTransportOverhead);
  // The spans are taken after the resize, which may move the buffer. The packet already lies at
  // the payload offset, so sealing copies nothing.
  if (!seal_datagram(datagram, type, keys.peer_index, *counter,
                     std::span(datagram).subspan(kTransportHeaderLen, len), *keys.send_cipher)) {
    datagram.clear();
    return rt::err(aead_failure_text());
  }
  return rt::ok_status;
}

// The slack holds the 32 bytes of overhead and up to 15 of rounding. With an MTU of 1420, a packet
// of 100 bytes reserves 1420 and one of 1400 reserves 1528.
std::size_t datagram_capacity(const TransportKeys& keys, std::size_t len) noexcept {
  return std::max<std::size_t>(keys.mtu, len + kBufferSlack);
}

rt::Result<std::vector<uint8_t>, std::string> encapsulate_into_buffer(TransportKeys& keys, uint32_t type,
                                                                      std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  out.reserve(datagram_capacity(keys, packet.size()));
  auto sealed = encapsulate_transport(keys, type, packet, out);
  if (!sealed) return rt::err(std::move(sealed).error());
  return out;
}

// The returned span points into `datagram` behind the header, so it is valid only while that
// buffer is.
rt::Result<std::span<uint8_t>, std::string> decapsulate_transport_in_place(TransportKeys& keys, uint32_t type,
                                                                           std::span<uint8_t> datagram) {
  if (datagram.size() < kTransportOverhead) {
    return rt::err(std::string("AWG transport packet too short"));
  }
  if (keys.expired()) {
    return rt::err(std::string("AWG receive key expired (reject_after_time exceeded)"));
  }
  const uint32_t got_type = core::load_le32(datagram.data());
  if (got_type != type) {
    return rt::err(fmt::format("AWG packet type mismatch: got {}, expected H4={}", got_type, type));
  }
  const uint32_t receiver = core::load_le32(datagram.data() + 4);
  if (receiver != keys.local_index) {
    return rt::err(
        fmt::format("AWG receiver index mismatch: got {}, expected {}", receiver, keys.local_index));
  }
  const uint64_t counter = core::load_le64(datagram.data() + 8);
  // This limit is the keypair's own; the window applies kRejectAfterMessages besides.
  if (counter >= keys.limits.reject_after_messages) {
    return rt::err(fmt::format("AWG packet counter exhausted: {} >= reject_after_messages {}", counter,
                               keys.limits.reject_after_messages));
  }
  // Spares a replayed packet the decryption. Nothing is recorded yet, because the counter is still
  // unauthenticated: a forged high one would advance the window and make genuine packets too old.
  if (auto refused = keys.replay_precheck(counter)) {
    return rt::err(fmt::format("AWG anti-replay pre-check rejected packet counter {}: {}", counter,
                               replay_error_text(*refused)));
  }
  auto opened =
      aead_open_in_place(*keys.recv_cipher, aead_nonce(counter), datagram.subspan(kTransportHeaderLen));
  if (!opened) return rt::err(aead_failure_text());
  // Can refuse a counter that passed the pre-check, when another thread has committed it or moved
  // the window on meanwhile.
  if (auto committed = keys.replay_commit(counter); !committed) {
    return rt::err(fmt::format("AWG anti-replay commit rejected packet counter {}: {}", counter,
                               replay_error_text(committed.error())));
  }
  // Runs after the commit, so a packet with a bad IP length has still used up its counter.
  auto len = trim_decrypted_ip_packet(*opened);
  if (!len) return rt::err(std::move(len).error());
  return opened->first(*len);
}

rt::Result<std::vector<uint8_t>, std::string> decapsulate_transport(TransportKeys& keys, uint32_t type,
                                                                    std::span<const uint8_t> datagram) {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  auto packet = decapsulate_transport_in_place(keys, type, copy);
  if (!packet) return rt::err(std::move(packet).error());
  // Read before the erase, which shifts the bytes the span points at.
  const std::size_t len = packet->size();
  copy.erase(copy.begin(), copy.begin() + kTransportHeaderLen);
  copy.resize(len);
  return copy;
}

TransportFramingValues transport_framing_values(const TransportKeys& keys, uint32_t type) {
  const PaddingRule rule = padding_rule(keys);
  return {type,     keys.peer_index, keys.send_cipher,     rule.padded,
          rule.min, rule.max,        rule.random_trailers, rule.limit};
}

// Lays a batch out in its buffer and fills the slots.
class TransportBatchWriter {
 public:
  // The caller must have set aside the counters from `base` to `base` + packets.size() - 1, since
  // none is claimed here.
  static rt::Status<std::string> write(const TransportFramingValues& values, uint64_t base,
                                       std::span<const std::vector<uint8_t>> packets, TransportBatch& out,
                                       rt::WorkPool& pool) {
    out.clear();
    const PaddingRule rule = padding_rule(values);
    std::size_t total = 0;
    for (const auto& packet : packets) {
      // The length is drawn once and kept in the slot; a second call could draw other random
      // padding.
      const std::size_t length = payload_length(rule, packet) + kTransportOverhead;
      out.slots_.push_back({total, length});
      total += length;
    }
    // The buffer reaches its full size before any sealing, so it does not move under the spans.
    // The slots do not overlap, which lets the pool write them without a lock.
    out.bytes_.resize(total);
    const auto seal_one = [&](std::size_t i) {
      const auto slot = out.slots_[i];
      return seal_datagram(std::span(out.bytes_).subspan(slot.offset, slot.length), values.type,
                           values.peer_index, base + i, packets[i], *values.send_cipher);
    };
    bool sealed = true;
    if (packets.size() < kBatchParallelFrom) {
      for (std::size_t i = 0; i < packets.size() && sealed; ++i) sealed = seal_one(i);
    } else {
      // Here a failure does not stop the other packets, unlike in the loop above; the flag is read
      // once the pool call returns.
      std::atomic<bool> failed{false};
      pool.for_each_index(packets.size(), [&](std::size_t i) {
        if (!seal_one(i)) failed.store(true, std::memory_order_relaxed);
      });
      sealed = !failed.load(std::memory_order_relaxed);
    }
    if (!sealed) {
      // One failed packet discards the whole batch.
      out.clear();
      return rt::err(aead_failure_text());
    }
    return rt::ok_status;
  }
};

rt::Status<std::string> encapsulate_batch(const TransportFramingValues& values, uint64_t base_counter,
                                          std::span<const std::vector<uint8_t>> packets, TransportBatch& out,
                                          rt::WorkPool& pool) {
  return TransportBatchWriter::write(values, base_counter, packets, out, pool);
}

rt::WorkPool& transport_work_pool() {
  // Built on first use and not destroyed at exit, so sealing during shutdown still finds it.
  // hardware_concurrency() may return 0, which the clamp turns into one thread.
  static rt::WorkPool* const pool =
      new rt::WorkPool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), "zelpor-awg-seal");
  return *pool;
}

}  // namespace zelpor::awg
