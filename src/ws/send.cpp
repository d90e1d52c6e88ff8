/*
 * Frames, masks and writes outgoing messages. A sender takes the stream's writer lock, and most
 * then gather frames in a FrameWriteRun, whose buffer drains through write_out when room runs
 * short and at flush. A run does not flush itself on destruction, so a sender must call flush
 * before it lets the lock go. Holding the lock for the whole run keeps the fragments of one
 * message from mixing with another sender's frames. Writes that cannot finish at once go through
 * write_all_until, which closes the tunnel on failure.
 */
#include "ws/send.h"

#include <cstring>

#include "runtime/time.h"
#include "ws/frame.h"

namespace zelpor::ws {
namespace {

// Bytes the frame buffer collects before they go out in one write.
constexpr std::size_t kFrameBufferLimit = kReadBufferSize + kMaxFrameHeader;

WsStatus closed_error() { return rt::err(ConnectionError::other("WebSocket closed")); }

}  // namespace

namespace detail {

FrameWriteRun::FrameWriteRun(WsStream& stream) : stream_(stream), buffer_(kFrameBufferLimit) {}

// Checks no bounds: the caller must first make sure that used_ + n stays within kFrameBufferLimit.
// The bytes count as used from here on, so the caller has to fill all n of them.
uint8_t* FrameWriteRun::append(std::size_t n) {
  uint8_t* at = buffer_.get().data() + used_;
  used_ += n;
  return at;
}

// A write abandoned part-way (its task cancelled) leaves part of a frame on
// the wire: nothing sent after it could be read by the relay, so the tunnel
// is closed.
struct ClosedUnlessFinished {
  WsStream& stream;
  bool finished = false;
  ~ClosedUnlessFinished() {
    if (!finished) stream.mark_closed();
  }
};

// Writes the buffers whole under the deadline; a failure marks the tunnel
// closed.
Task<WsStatus> write_all_until(WsStream& stream, std::span<const boost::asio::const_buffer> buffers,
                               Clock::time_point deadline) {
  ClosedUnlessFinished guard{stream};
  auto written = co_await stream.transport().write_all_by(buffers, deadline);
  // Reached once the write has returned, whatever its outcome. If the coroutine is destroyed while
  // suspended above, this never runs and the guard's destructor closes the tunnel.
  guard.finished = true;
  // The result has two layers: an empty outer one means the deadline passed, while the inner one
  // carries the I/O error.
  if (!written) {
    stream.mark_closed();
    co_return rt::err(ConnectionError::timeout());
  }
  if (!*written) {
    stream.mark_closed();
    co_return rt::err(ConnectionError::io(std::move(*written).error()));
  }
  co_return rt::ok_status;
}

// Empties the buffer onto the wire, first without waiting and then, for whatever is left, under
// the deadline. An empty buffer succeeds without touching the transport.
Task<WsStatus> FrameWriteRun::write_out(Clock::time_point deadline) {
  if (used_ == 0) co_return rt::ok_status;
  boost::asio::const_buffer bytes = boost::asio::buffer(buffer_.get().data(), used_);
  // The write is tried before its deadline is armed: a socket with room
  // takes the whole buffer at once and no timer is needed.
  bytes += stream_.transport().try_write_now({&bytes, 1});
  if (bytes.size() == 0) {
    used_ = 0;
    co_return rt::ok_status;
  }
  const std::span<const boost::asio::const_buffer> left{&bytes, 1};
  auto written = co_await write_all_until(stream_, left, deadline);
  // Reset after a failure too: the tunnel is closed by then, so the bytes are not kept for another
  // attempt.
  used_ = 0;
  co_return written;
}

Task<WsStatus> FrameWriteRun::add_frame(uint8_t opcode, std::span<const uint8_t> payload, bool fin,
                                        std::chrono::steady_clock::duration deadline) {
  frame_deadline_ = Clock::now() + deadline;
  // The header is copied in one piece, so room for the largest one is made first. The payload
  // needs no such check, since it may be split across several writes.
  if (used_ + kMaxFrameHeader > kFrameBufferLimit) {
    auto out = co_await write_out(frame_deadline_);
    if (!out) co_return out;
  }
  const MaskKey key = draw_mask_key();
  uint8_t header[kMaxFrameHeader];
  const std::size_t header_size = encode_ws_frame_header(header, opcode, payload.size(), fin, &key);
  std::memcpy(append(header_size), header, header_size);
  std::size_t done = 0;
  while (done < payload.size()) {
    // Checked before each copy, not after it, so a payload that ends exactly at the limit stays
    // buffered until the next frame or the flush.
    if (used_ >= kFrameBufferLimit) {
      auto out = co_await write_out(frame_deadline_);
      if (!out) co_return out;
    }
    const std::size_t n = std::min(payload.size() - done, kFrameBufferLimit - used_);
    // The four-byte mask repeats over the whole payload, so each piece passes its offset. If only
    // 5 bytes fitted before a write, the next piece starts at offset 5 and must go on with key
    // byte 1, not 0; otherwise the relay would unmask it wrongly.
    mask_copy(append(n), payload.data() + done, n, key, done);
    done += n;
  }
  co_return rt::ok_status;
}

Task<WsStatus> FrameWriteRun::add_message(std::span<const uint8_t> payload,
                                          std::chrono::steady_clock::duration deadline) {
  // This branch also covers the empty payload, which becomes one empty frame; the loop below would
  // send nothing for it. A 40 MiB payload goes through the loop as a binary frame of 16 MiB, a
  // continuation of 16 MiB and a final continuation of 8 MiB.
  if (payload.size() <= kMaxFramePayload) co_return co_await add_frame(kOpBinary, payload, true, deadline);
  for (std::size_t offset = 0; offset < payload.size(); offset += kMaxFramePayload) {
    const std::size_t n = std::min(kMaxFramePayload, payload.size() - offset);
    const bool last = offset + n == payload.size();
    const uint8_t opcode = offset == 0 ? kOpBinary : kOpContinuation;
    auto added = co_await add_frame(opcode, payload.subspan(offset, n), last, deadline);
    if (!added) co_return added;
  }
  co_return rt::ok_status;
}

// Takes bytes that are already encoded and masked, and adds neither header nor mask. The bytes
// need not be a whole frame: ws_send_masked passes a header and its payload in two calls, which
// land back to back.
Task<WsStatus> FrameWriteRun::add_prepared(std::span<const uint8_t> frame,
                                           std::chrono::steady_clock::duration deadline) {
  frame_deadline_ = Clock::now() + deadline;
  // What is already buffered must leave first to keep the order on the wire. This also brings
  // used_ to zero, which lets an oversized frame take the direct path below.
  if (used_ > 0 && used_ + frame.size() > kFrameBufferLimit) {
    auto out = co_await write_out(frame_deadline_);
    if (!out) co_return out;
  }
  if (used_ == 0 && frame.size() > kFrameBufferLimit) {
    // Large prepared frames go out from the caller's buffer as they are.
    const boost::asio::const_buffer bytes = boost::asio::buffer(frame.data(), frame.size());
    const std::span<const boost::asio::const_buffer> frame_buffers{&bytes, 1};
    co_return co_await write_all_until(stream_, frame_buffers, frame_deadline_);
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!frame.empty()) std::memcpy(append(frame.size()), frame.data(), frame.size());
  co_return rt::ok_status;
}

Task<WsStatus> FrameWriteRun::flush(std::chrono::steady_clock::duration deadline) {
  co_return co_await write_out(Clock::now() + deadline);
}

}  // namespace detail

// Does not test is_closed: ws_close_gracefully marks the tunnel closed before it calls this, and a
// test here would hold back its close frame.
Task<WsStatus> ws_write_frame_locked(WsStreamPtr stream, std::span<const uint8_t> frame,
                                     std::chrono::steady_clock::duration deadline) {
  auto guard = co_await stream->writer_lock().lock();
  detail::FrameWriteRun run(*stream);
  auto added = co_await run.add_prepared(frame, deadline);
  if (!added) co_return added;
  co_return co_await run.flush(deadline);
}

Task<WsStatus> ws_send(WsStreamPtr stream, std::span<const uint8_t> payload) {
  if (stream->is_closed()) co_return closed_error();
  auto guard = co_await stream->writer_lock().lock();
  detail::FrameWriteRun run(*stream);
  auto added = co_await run.add_message(payload, kDataWriteDeadline);
  if (!added) co_return added;
  co_return co_await run.flush(kDataWriteDeadline);
}

// Serves both list types of ws_send_batch. Only the span is copied into the coroutine, so the
// caller must keep the list and the payload bytes alive until the task ends. Each payload gets its
// own deadline, and an empty list reaches flush with nothing buffered.
template <class Payloads>
static Task<WsStatus> send_batch(WsStreamPtr stream, Payloads payloads) {
  if (stream->is_closed()) co_return closed_error();
  auto guard = co_await stream->writer_lock().lock();
  detail::FrameWriteRun run(*stream);
  for (const auto& payload : payloads) {
    auto added = co_await run.add_message(std::span<const uint8_t>(payload), kDataWriteDeadline);
    if (!added) co_return added;
  }
  co_return co_await run.flush(kDataWriteDeadline);
}

Task<WsStatus> ws_send_batch(WsStreamPtr stream, std::span<const std::vector<uint8_t>> payloads) {
  return send_batch(std::move(stream), payloads);
}

Task<WsStatus> ws_send_batch(WsStreamPtr stream, std::span<const std::span<const uint8_t>> payloads) {
  return send_batch(std::move(stream), payloads);
}

Task<WsStatus> ws_send_masked(WsStreamPtr stream, std::span<const uint8_t> masked_payload,
                              const MaskKey& key) {
  if (stream->is_closed()) co_return closed_error();
  auto guard = co_await stream->writer_lock().lock();
  // Counted from when the lock is held, so waiting behind another sender does not use up the time.
  const auto deadline = Clock::now() + kDataWriteDeadline;
  uint8_t header[kMaxFrameHeader];
  const std::size_t header_size =
      encode_ws_frame_header(header, kOpBinary, masked_payload.size(), true, &key);
  boost::asio::const_buffer parts[2] = {boost::asio::buffer(header, header_size),
                                        boost::asio::buffer(masked_payload.data(), masked_payload.size())};
  // A stream that seals what it sends (TLS) takes the header and the
  // payload as they are.
  if (!stream->transport().can_write_now())
    co_return co_await detail::write_all_until(*stream, parts, deadline);
  std::size_t taken = stream->transport().try_write_now(parts);
  if (taken == 0) {
    // Nothing went out: the frame goes the way of every other, in one buffer.
    detail::FrameWriteRun run(*stream);
    // Header and payload together fit the buffer as long as the payload keeps to
    // kMaxMaskedPayload, so they can leave in one write.
    const std::span<const uint8_t> header_bytes{header, header_size};
    auto added = co_await run.add_prepared(header_bytes, kDataWriteDeadline);
    if (added) added = co_await run.add_prepared(masked_payload, kDataWriteDeadline);
    if (!added) co_return added;
    co_return co_await run.flush(kDataWriteDeadline);
  }
  // The rest of a frame begun goes out from where it stands.
  std::span<boost::asio::const_buffer> rest(parts);
  // Skips the parts that went out whole. With an 8-byte header, a 1000-byte payload and 300 bytes
  // taken, the header is dropped, 292 remain, and the payload resumes at byte 292 with 708 to go.
  // An empty payload is dropped here as well, because zero taken is enough for it.
  while (!rest.empty() && taken >= rest.front().size()) {
    taken -= rest.front().size();
    rest = rest.subspan(1);
  }
  if (rest.empty()) co_return rt::ok_status;
  rest.front() += taken;
  co_return co_await detail::write_all_until(*stream, rest, deadline);
}

Task<void> ws_close_gracefully(WsStreamPtr stream) {
  // Marking comes first, so that sends started from now on fail while the close frame is still
  // waiting for the lock. A true result means that an earlier call or a failed write has already
  // closed the tunnel.
  if (stream->mark_closed()) co_return;
  const auto frame = build_ws_frame(kOpClose, {}, true, true);
  auto ignored = co_await ws_write_frame_locked(stream, frame, kControlWriteDeadline);
  (void)ignored;
}

}  // namespace zelpor::ws
