#include "ws/frame_reader.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/byte_order.h"
#include "core/log.h"
#include "core/text.h"
#include "runtime/lent_buffer.h"
#include "ws/frame.h"
#include "ws/send.h"

namespace zelpor::ws {
namespace {

rt::IoError eof_error(std::string text) {
  return rt::IoError::with_text(rt::IoErrorKind::UnexpectedEof, std::move(text));
}

rt::Err<ConnectionError> fail_closed(WsStream& stream, ConnectionError error) {
  stream.mark_closed();
  return rt::err(std::move(error));
}

// What one frame read under the reader lock gave.
struct FrameRead {
  FrameHeader header;
  bool started = false;  // at least one byte of the frame was consumed
};

// A receive abandoned (its task cancelled) once bytes of a frame were taken
// leaves the stream in the middle of that frame: the tunnel is closed.
struct ClosedIfFrameAbandoned {
  WsStream& stream;
  const FrameRead& frame;
  bool settled = false;
  ~ClosedIfFrameAbandoned() {
    if (!settled && frame.started) stream.mark_closed();
  }
};

// Where the payload of a frame goes.
enum class PayloadSink { NewMessage, AppendMessage, Control };

PayloadSink sink_for(uint8_t opcode, bool reassembling) {
  if (opcode == kOpText || opcode == kOpBinary) return PayloadSink::NewMessage;
  if (opcode == kOpContinuation) return reassembling ? PayloadSink::AppendMessage : PayloadSink::NewMessage;
  return PayloadSink::Control;
}

// Reads the frame header: 2 bytes, the extended length, the masking key.
Task<rt::Status<rt::IoError>> read_frame_header(WsStream& stream, FrameRead& frame) {
  uint8_t bytes[kMaxFrameHeader];
  const std::span<uint8_t> first_two{bytes, 2};
  auto first = co_await ws_read_exact(stream, first_two);
  if (!first) co_return first;
  frame.started = true;
  const uint8_t code = bytes[1] & 0x7F;
  const std::size_t rest = (code == 126 ? 2 : code == 127 ? 8 : 0) + ((bytes[1] & 0x80) ? 4 : 0);
  if (rest > 0) {
    const std::span<uint8_t> extended{bytes + 2, rest};
    auto more = co_await ws_read_exact(stream, extended);
    if (!more) co_return more;
  }
  frame.header = *parse_ws_frame_header({bytes, 2 + rest});
  co_return rt::ok_status;
}

// Close frame from the relay: code 1005 without a payload of 2 bytes.
struct CloseInfo {
  uint16_t code = 1005;
  std::string reason;
};
CloseInfo parse_close_payload(std::span<const uint8_t> payload) {
  CloseInfo info;
  if (payload.size() >= 2) {
    info.code = core::load_be16(payload.data());
    info.reason = core::decode_utf8_lossy(payload.subspan(2));
  }
  return info;
}

Task<ConnectionError> answer_close(WsStreamPtr stream, std::span<const uint8_t> payload) {
  stream->mark_closed();
  const CloseInfo info = parse_close_payload(payload);
  core::log_debug("WebSocket remote OP_CLOSE code={} reason='{}'", info.code,
                  core::escape_log_text(info.reason));
  const auto echo =
      build_ws_frame(kOpClose, payload.first(std::min<std::size_t>(2, payload.size())), true, true);
  auto ignored = co_await ws_write_frame_locked(stream, echo, kControlWriteDeadline);
  (void)ignored;
  co_return ConnectionError::io(eof_error(info.reason.empty()
                                              ? fmt::format("EOF (code {})", info.code)
                                              : fmt::format("EOF (code {}: {})", info.code, info.reason)));
}

// Copies payload bytes out of the read buffer, through `cipher` when given.
void copy_payload(uint8_t* dst, const uint8_t* src, std::size_t n, const PayloadCipher* cipher) noexcept {
  if (cipher)
    cipher->apply(cipher->context, dst, src, n);
  else
    std::memcpy(dst, src, n);
}

// How one read of the tunnel ended: its error, the end of the stream as
// an error, or nothing when bytes arrived (their time is stamped).
//
// The reads that call this await in a statement of their own: GCC 12
// miscompiles a co_await inside a conditional expression (the result is
// copied out of the coroutine frame bit for bit instead of being moved),
// and an error's text then points into the frame it was read in, which a
// later destructor frees.
std::optional<rt::IoError> read_failure(WsStream& stream, rt::Result<std::size_t, rt::IoError>& got) {
  if (!got) return std::move(got).error();
  if (*got == 0) return rt::IoError::from_kind(rt::IoErrorKind::UnexpectedEof);
  stream.with_timing([](WsTiming& t) { t.last_recv = Clock::now(); });
  return std::nullopt;
}

}  // namespace

Task<rt::Status<rt::IoError>> ws_read_exact(WsStream& stream, std::span<uint8_t> out,
                                            const PayloadCipher* cipher) {
  BufferedReader& reader = stream.reader();
  std::size_t done = 0;
  while (done < out.size()) {
    auto avail = reader.buffered();
    if (!avail.empty()) {
      const std::size_t n = std::min(avail.size(), out.size() - done);
      copy_payload(out.data() + done, avail.data(), n, cipher);
      reader.consume(n);
      done += n;
      continue;
    }
    const std::size_t remaining = out.size() - done;
    // A large remainder is read straight into place, past the buffer. Each
    // read is awaited in a statement of its own (see the note above
    // read_failure).
    if (remaining >= kReadBufferSize) {
      auto got = co_await stream.transport().read_some(boost::asio::buffer(out.data() + done, remaining));
      if (auto failure = read_failure(stream, got)) co_return rt::err(std::move(*failure));
      if (cipher) cipher->apply(cipher->context, out.data() + done, out.data() + done, *got);
      done += *got;
    } else {
      auto got = co_await reader.fill(stream.transport());
      if (auto failure = read_failure(stream, got)) co_return rt::err(std::move(*failure));
    }
  }
  co_return rt::ok_status;
}

namespace {

// The previous message is through: a buffer it grew past the ordinary size
// gives its memory back before the wait, so an idle tunnel does not keep
// the room of the largest message it ever carried.
void release_grown_message(rt::ByteVector& message) {
  if (message.capacity() > kReadBufferSize) rt::ByteVector().swap(message);
}

// True when the next frame read has something to work on (buffered bytes,
// bytes that have arrived, the end of the stream or an error) or waits on
// its own; false when the transport can wait for input holding no buffer.
bool tunnel_has_input(WsStream& stream) {
  if (!stream.reader().buffered().empty() || stream.is_closed()) return true;
  const auto filled = stream.reader().fill_now(stream.transport());
  if (!filled) return !stream.transport().can_wait_readable() || stream.transport().has_waited_input();
  if (*filled > 0) stream.with_timing([](WsTiming& t) { t.last_recv = Clock::now(); });
  return true;
}

}  // namespace

bool ws_ready_to_read(WsStream& stream, rt::ByteVector& message) {
  release_grown_message(message);
  const bool ready = tunnel_has_input(stream);
  if (ready)
    rt::unshelve_bytes(message);
  else
    rt::shelve_bytes(message);
  return ready;
}

Task<rt::Result<Received, ConnectionError>> ws_poll_read_frame_into(WsStreamPtr stream,
                                                                    rt::ByteVector& message,
                                                                    const PayloadCipher* cipher) {
  release_grown_message(message);
  std::size_t length = 0;
  bool reassembling = false;
  bool control_read = false;
  std::vector<uint8_t>& control = stream->control_buffer();
  while (true) {
    if (stream->is_closed()) co_return rt::err(ConnectionError::io(eof_error("EOF")));

    FrameRead frame;
    PayloadSink sink;
    {
      auto guard = co_await stream->reader_lock().lock();
      // Between messages, after control frames: the caller waits for what
      // comes next in its own frame.
      if (control_read && !reassembling && !tunnel_has_input(*stream)) co_return Received::ControlOnly;
      ClosedIfFrameAbandoned abandoned{*stream, frame};
      auto header = co_await read_frame_header(*stream, frame);
      if (!header) co_return fail_closed(*stream, ConnectionError::io(std::move(header).error()));
      const FrameHeader& h = frame.header;
      if (h.length > kMaxFramePayload)
        co_return fail_closed(
            *stream, ConnectionError::other(
                         fmt::format("frame too large: {} bytes (max {})", h.length, kMaxFramePayload)));
      sink = sink_for(h.opcode, reassembling);
      if (sink == PayloadSink::AppendMessage && length + h.length > kMaxFramePayload)
        co_return fail_closed(*stream, ConnectionError::other(fmt::format(
                                           "reassembled frame too large: {} bytes", length + h.length)));
      std::span<uint8_t> payload;
      if (sink == PayloadSink::Control) {
        control.resize(h.length);
        payload = control;
      } else {
        const std::size_t at = sink == PayloadSink::AppendMessage ? length : 0;
        message.resize(at + h.length);  // the room it adds is left unfilled for the read
        payload = {message.data() + at, h.length};
      }
      const PayloadCipher* payload_cipher = sink == PayloadSink::Control ? nullptr : cipher;
      auto body = co_await ws_read_exact(*stream, payload, payload_cipher);
      if (!body) co_return fail_closed(*stream, ConnectionError::io(std::move(body).error()));
      if (h.masked) mask_copy(payload.data(), payload.data(), payload.size(), h.key);
      abandoned.settled = true;
    }

    const FrameHeader& h = frame.header;
    switch (h.opcode) {
      case kOpText:
      case kOpBinary:
      case kOpContinuation:
        stream->mark_received();
        length = (sink == PayloadSink::AppendMessage ? length : 0) + h.length;
        if (h.fin || (h.opcode == kOpContinuation && !reassembling)) co_return Received::Message;
        reassembling = true;
        continue;
      case kOpClose: {
        auto closed = co_await answer_close(stream, control);
        co_return rt::err(std::move(closed));
      }
      case kOpPing: {
        stream->mark_received();
        const auto pong = build_ws_frame(kOpPong, control, true, true);
        auto ignored = co_await ws_write_frame_locked(stream, pong, kControlWriteDeadline);
        (void)ignored;
        break;
      }
      case kOpPong:
        stream->mark_received();
        break;
      default:
        break;
    }
    control_read = true;
  }
}

std::size_t ws_append_buffered_messages(WsStream& stream, rt::ByteVector& message,
                                        const PayloadCipher* cipher) {
  if (stream.is_closed()) return 0;
  auto guard = stream.reader_lock().try_lock();
  if (!guard) return 0;
  BufferedReader& reader = stream.reader();
  std::size_t appended = 0;
  for (;;) {
    const auto buffered = reader.buffered();
    const auto header = parse_ws_frame_header(buffered);
    if (!header || !header->fin || (header->opcode != kOpBinary && header->opcode != kOpText)) break;
    if (header->length > buffered.size() - header->header_size) break;
    const std::size_t at = message.size();
    if (header->length > kReadBufferSize - std::min(at, kReadBufferSize)) break;
    const std::size_t n = static_cast<std::size_t>(header->length);
    message.resize(at + n);
    uint8_t* out = message.data() + at;
    const uint8_t* payload = buffered.data() + header->header_size;
    if (header->masked) {
      mask_copy(out, payload, n, header->key);
      if (cipher) cipher->apply(cipher->context, out, out, n);
    } else {
      copy_payload(out, payload, n, cipher);
    }
    reader.consume(header->header_size + n);
    ++appended;
  }
  if (appended > 0) stream.mark_received();
  return appended;
}

Task<rt::Result<std::vector<uint8_t>, ConnectionError>> ws_poll_read_frame(WsStreamPtr stream) {
  rt::ByteVector message;
  for (;;) {
    auto received = co_await ws_poll_read_frame_into(stream, message);
    if (!received) co_return rt::err(std::move(received).error());
    if (*received == Received::Message) co_return std::vector<uint8_t>(message.begin(), message.end());
  }
}

}  // namespace zelpor::ws
