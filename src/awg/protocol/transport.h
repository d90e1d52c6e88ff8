// Transport data: the keypair of one session and the datagrams that carry
// IP packets under it.
//
//   0   type (h4), 32-bit little-endian
//   4   receiver index: the receiving side's index
//   8   counter, 64-bit little-endian: the AEAD nonce of this datagram
//   16  the IP packet and its zero padding (n bytes), sealed in place
//   16+n  Poly1305 tag
//
// Sealing and opening happen inside the datagram buffer; a sender that
// reuses its buffer, and a batch that reuses its `TransportBatch`, allocate
// nothing per packet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "awg/primitives/aead.h"
#include "awg/profile/profile.h"
#include "awg/protocol/replay.h"
#include "runtime/result.h"
#include "runtime/work_pool.h"

namespace zelpor::awg {

inline constexpr std::size_t kTransportHeaderLen = 16;
inline constexpr std::size_t kTransportOverhead = kTransportHeaderLen + kAeadTagLen;  // 32

// One keypair of a session. The indices, ciphers, creation time and limits
// are fixed when it is built; `mtu` and `obfuscation` are set before it is
// shared. Any number of threads may send and receive on it at once.
class TransportKeys {
 public:
  using Clock = std::chrono::steady_clock;

  TransportKeys(std::shared_ptr<const AeadKey> send_cipher, std::shared_ptr<const AeadKey> recv_cipher,
                uint32_t local_index, uint32_t peer_index, const AwgTimers& limits, bool is_initiator,
                Clock::time_point created = Clock::now());
  TransportKeys(const TransportKeys&) = delete;
  TransportKeys& operator=(const TransportKeys&) = delete;

  const uint32_t local_index;  // incoming datagrams carry it as receiver index
  const uint32_t peer_index;   // written as the receiver index of every datagram sent
  const bool is_initiator;
  // Shared with every copy of the keypair; the raw key bytes are kept in
  // them so that the keypair can be rebuilt with other limits.
  const std::shared_ptr<const AeadKey> send_cipher;
  const std::shared_ptr<const AeadKey> recv_cipher;
  const Clock::time_point created;
  const AwgTimers limits;

  // The counter of the next datagram sent; claimed by compare-and-swap, so
  // every datagram gets its own.
  std::atomic<uint64_t> send_counter{0};
  uint32_t mtu = kDefaultMtu;
  // Present on keypairs that come out of a handshake: the padding range and
  // the trailer switch of outgoing packets.
  std::optional<AwgObfuscation> obfuscation;

  Clock::duration age() const noexcept { return Clock::now() - created; }
  // True once the keypair is `reject_after_time` old: it neither sends nor
  // receives any more.
  bool expired() const noexcept { return age() >= limits.reject_after_time; }

  // The highest counter received so far (0 before the first).
  uint64_t recv_counter() const;

  // The receive window: a check that changes nothing, and the commit after
  // the datagram has opened. Both take the window's own lock briefly.
  std::optional<ReplayError> replay_precheck(uint64_t counter) const;
  rt::Status<ReplayError> replay_commit(uint64_t counter);

 private:
  friend std::unique_ptr<TransportKeys> transport_keys_with_limits(const TransportKeys& keys,
                                                                   const AwgTimers& limits);
  mutable std::mutex window_mutex_;
  ReplayWindow window_;
  uint64_t recv_counter_ = 0;
};

// Both counters 0, an empty window, created now, MTU 1280, no obfuscation.
std::unique_ptr<TransportKeys> transport_keys_new(std::span<const uint8_t, kAeadKeyLen> send_key,
                                                  std::span<const uint8_t, kAeadKeyLen> recv_key,
                                                  uint32_t local_index, uint32_t peer_index,
                                                  const AwgTimers& limits, bool is_initiator);

// transport_keys_new with the default limits, as the initiator.
std::unique_ptr<TransportKeys> derive_transport_keys(std::span<const uint8_t, kAeadKeyLen> send_key,
                                                     std::span<const uint8_t, kAeadKeyLen> recv_key,
                                                     uint32_t local_index, uint32_t peer_index);

// The same ciphers, indices, counters, creation time, MTU and obfuscation
// under other limits, with a cleared window.
std::unique_ptr<TransportKeys> transport_keys_with_limits(const TransportKeys& keys, const AwgTimers& limits);

// "TransportKeys { local_index: .., peer_index: .., send_counter: ..,
// recv_counter: .., is_initiator: .., .. }"
std::string debug_form(const TransportKeys& keys);

// Seals one IP packet (empty: a keepalive) with the next counter. `out` is
// emptied and receives the datagram; its capacity is reused.
rt::Status<std::string> encapsulate_transport(TransportKeys& keys, uint32_t type,
                                              std::span<const uint8_t> packet, std::vector<uint8_t>& out);

// The same in place: `datagram` holds the IP packet after
// kTransportHeaderLen bytes of head-room, which receive the header; the
// padding and the tag are appended. Its capacity is reused.
rt::Status<std::string> encapsulate_transport_in_place(TransportKeys& keys, uint32_t type,
                                                       std::vector<uint8_t>& datagram);
// The capacity that lets a buffer take the datagram of a packet of `len`
// bytes without growing: max(MTU, len + 128).
std::size_t datagram_capacity(const TransportKeys& keys, std::size_t len) noexcept;
// The same into a fresh buffer of capacity max(MTU, packet length + 128).
rt::Result<std::vector<uint8_t>, std::string> encapsulate_into_buffer(TransportKeys& keys, uint32_t type,
                                                                      std::span<const uint8_t> packet);

// Checks, opens and trims a received datagram inside its own buffer; the
// result is the IP packet (empty for a keepalive), a part of `datagram`.
// The window takes the counter only once the datagram has opened.
rt::Result<std::span<uint8_t>, std::string> decapsulate_transport_in_place(TransportKeys& keys, uint32_t type,
                                                                           std::span<uint8_t> datagram);

// The same on a copy of the datagram; the result is the trimmed packet.
rt::Result<std::vector<uint8_t>, std::string> decapsulate_transport(TransportKeys& keys, uint32_t type,
                                                                    std::span<const uint8_t> datagram);

// What a batch needs of a keypair to frame and seal its packets.
struct TransportFramingValues {
  uint32_t type = 4;
  uint32_t peer_index = 0;
  std::shared_ptr<const AeadKey> send_cipher;
  bool padded = false;  // the keypair carries an obfuscation
  uint64_t content_padding_min = 0;
  uint64_t content_padding_max = 0;
  bool random_trailers = false;
  std::size_t payload_limit = 0;  // MTU - 32
};

TransportFramingValues transport_framing_values(const TransportKeys& keys, uint32_t type);

// The datagrams of one batch, in packet order, in one buffer that is kept
// from batch to batch.
class TransportBatch {
 public:
  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  std::span<const uint8_t> operator[](std::size_t i) const noexcept {
    return std::span(bytes_).subspan(slots_[i].offset, slots_[i].length);
  }
  void clear() noexcept {
    bytes_.clear();
    slots_.clear();
  }

 private:
  friend class TransportBatchWriter;
  struct Slot {
    std::size_t offset;
    std::size_t length;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Slot> slots_;
};

// Seals packet i with counter base + i (the caller has claimed the counters
// and checked the keypair's age and limits). Fewer than 4 packets are
// sealed one after the other, more on the work pool. On a failure `out` is
// left empty.
rt::Status<std::string> encapsulate_batch(const TransportFramingValues& values, uint64_t base_counter,
                                          std::span<const std::vector<uint8_t>> packets, TransportBatch& out,
                                          rt::WorkPool& pool);

// The process-wide pool of the batch path: one worker per processor, at
// most 8.
rt::WorkPool& transport_work_pool();

}  // namespace zelpor::awg
