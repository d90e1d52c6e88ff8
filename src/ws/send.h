// Everything the engine writes into a tunnel: binary messages, batches of
// them, prepared control frames and the one-shot graceful close. Every
// frame is masked with a fresh key; every write has a deadline; a failed
// write marks the tunnel closed for good.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "runtime/result.h"
#include "ws/connection_error.h"
#include "ws/frame.h"
#include "ws/ws_stream.h"

namespace zelpor::ws {

inline constexpr std::chrono::seconds kDataWriteDeadline{60};
inline constexpr std::chrono::seconds kControlWriteDeadline{45};

using WsStatus = rt::Status<ConnectionError>;

// Takes the writer lock and writes one built frame under `deadline`
// (Timeout or Io on failure, which marks the tunnel closed).
Task<WsStatus> ws_write_frame_locked(WsStreamPtr stream, std::span<const uint8_t> frame,
                                     std::chrono::steady_clock::duration deadline);

// One payload as one binary message (16 MiB fragments beyond 16 MiB).
// Fails with "WebSocket closed" without writing on a closed tunnel.
Task<WsStatus> ws_send(WsStreamPtr stream, std::span<const uint8_t> payload);

// Each payload as its own binary message, in order, under one hold of the
// writer lock; the frames leave in as few writes as the buffer allows. An
// empty list writes nothing. Stops at the first failure.
Task<WsStatus> ws_send_batch(WsStreamPtr stream, std::span<const std::vector<uint8_t>> payloads);
Task<WsStatus> ws_send_batch(WsStreamPtr stream, std::span<const std::span<const uint8_t>> payloads);

// Largest payload ws_send_masked takes: one frame of it fits the frame
// buffer whole.
inline constexpr std::size_t kMaxMaskedPayload = kReadBufferSize;

// One binary message whose payload the caller has already masked in place
// with `key`, a fresh key from draw_mask_key(): the payload is not copied
// where the stream takes the header and it in one vectored write, and goes
// out with the header in one buffer otherwise (a TLS stream, or a full
// socket), as any frame does. At most kMaxMaskedPayload bytes. Fails with
// "WebSocket closed" without writing on a closed tunnel.
Task<WsStatus> ws_send_masked(WsStreamPtr stream, std::span<const uint8_t> masked_payload,
                              const MaskKey& key);

// Marks the tunnel closed and, only for the first call, sends an empty close
// frame (45 s deadline, outcome ignored). Does not wait for the answer and
// does not shut the socket down.
Task<void> ws_close_gracefully(WsStreamPtr stream);

namespace detail {

// Frames written while the writer lock is held: each frame is masked into
// the run's frame buffer (lent by the loop for the run's length), which
// goes out whenever it is full and at flush(). The deadline of a frame
// counts from its start.
class FrameWriteRun {
 public:
  explicit FrameWriteRun(WsStream& stream);
  Task<WsStatus> add_frame(uint8_t opcode, std::span<const uint8_t> payload, bool fin,
                           std::chrono::steady_clock::duration deadline);
  // A binary message: one frame, or 16 MiB fragments.
  Task<WsStatus> add_message(std::span<const uint8_t> payload, std::chrono::steady_clock::duration deadline);
  Task<WsStatus> add_prepared(std::span<const uint8_t> frame, std::chrono::steady_clock::duration deadline);
  Task<WsStatus> flush(std::chrono::steady_clock::duration deadline);

 private:
  Task<WsStatus> write_out(Clock::time_point deadline);

  // Room for `n` more bytes at the end of the buffer (taken at first use).
  uint8_t* append(std::size_t n);

  WsStream& stream_;
  rt::LentBuffer buffer_;
  std::size_t used_ = 0;
  Clock::time_point frame_deadline_{};
};

}  // namespace detail
}  // namespace zelpor::ws
