// An established client WebSocket tunnel to a relay host, shared by
// reference counting between its reader, its writers and its heartbeat.
// The operations on it live beside it: upgrade (handshake.h), receive
// (frame_reader.h), send and close (send.h), heartbeat (heartbeat.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/lent_buffer.h"
#include "runtime/sync.h"
#include "ws/transport.h"

namespace zelpor::ws {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReadBufferSize = 131072;

// The tunnel's read side: a 131072-byte buffer in front of the transport,
// held only while it has bytes not yet consumed; a reader waiting for its
// peer holds none, over TLS as over plain TCP. Used
// only while the reader lock is held. The buffer is lent by the loop's
// spares and left uninitialised.
class BufferedReader {
 public:
  BufferedReader() noexcept : buffer_(kReadBufferSize) {}

  // Bytes already buffered and not yet consumed.
  std::span<const uint8_t> buffered() const noexcept { return {data_ + pos_, end_ - pos_}; }
  void consume(std::size_t n) noexcept { pos_ += n; }
  // Refills the empty buffer with what the transport has (waiting for it
  // first); Ok(0) at end of stream.
  Task<rt::Result<std::size_t, rt::IoError>> fill(Transport& transport);
  // Refills the empty buffer with what the transport has now, without
  // waiting: the bytes read; 0 when the read met the end of the stream or
  // an error, which the next fill returns; nullopt when nothing is there
  // yet, or when the transport cannot wait holding no buffer (its reads
  // wait in fill).
  std::optional<std::size_t> fill_now(Transport& transport);

 private:
  void release() noexcept;

  rt::LentBuffer buffer_;
  // What a fill_now met instead of bytes, for the next fill.
  std::optional<rt::Result<std::size_t, rt::IoError>> met_;
  const uint8_t* data_ = nullptr;  // the held buffer's bytes
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Receive and ping times of a tunnel, under a short lock.
struct WsTiming {
  struct OutstandingPing {
    uint64_t id = 0;
    Clock::time_point sent_at;
  };
  std::optional<OutstandingPing> outstanding_ping;
  Clock::time_point last_recv;
};

class WsStream {
 public:
  // `reader` keeps whatever the upgrade already buffered after the head.
  WsStream(std::unique_ptr<Transport> transport, BufferedReader reader, std::string host, std::string colo);
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  const std::string& host() const noexcept { return host_; }
  const std::string& colo() const noexcept { return colo_; }

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Sets the flag; true when it was already set.
  bool mark_closed() noexcept { return closed_.exchange(true, std::memory_order_acq_rel); }

  void set_peer_ip(const boost::asio::ip::address& ip);
  std::optional<boost::asio::ip::address> peer_ip() const;

  // Timing record accessors (each a few field operations under the lock).
  template <class F>
  decltype(auto) with_timing(F&& f) {
    std::lock_guard lock(timing_lock_);
    return std::forward<F>(f)(timing_);
  }
  Clock::time_point last_recv() {
    return with_timing([](WsTiming& t) { return t.last_recv; });
  }
  // Any received data frame, ping or pong: last_recv = now, ping answered.
  void mark_received() {
    with_timing([](WsTiming& t) {
      t.last_recv = Clock::now();
      t.outstanding_ping.reset();
    });
  }
  uint64_t next_ping_id() noexcept { return ping_counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The two halves, each under its own FIFO lock. The reader's buffer may
  // only be touched while the reader lock is held.
  rt::AsyncMutex& reader_lock() noexcept { return reader_lock_; }
  rt::AsyncMutex& writer_lock() noexcept { return writer_lock_; }
  BufferedReader& reader() noexcept { return reader_; }
  std::vector<uint8_t>& control_buffer() noexcept { return control_buffer_; }
  Transport& transport() noexcept { return *transport_; }

 private:
  std::unique_ptr<Transport> transport_;
  std::string host_;
  std::string colo_;
  rt::AsyncMutex reader_lock_;
  BufferedReader reader_;
  std::vector<uint8_t> control_buffer_;  // payloads of control frames (reader side)
  rt::AsyncMutex writer_lock_;
  std::mutex timing_lock_;
  WsTiming timing_;
  std::atomic<uint64_t> ping_counter_{0};
  mutable std::shared_mutex peer_lock_;
  std::optional<boost::asio::ip::address> peer_ip_;
  std::atomic<bool> closed_{false};
};

using WsStreamPtr = std::shared_ptr<WsStream>;

}  // namespace zelpor::ws
