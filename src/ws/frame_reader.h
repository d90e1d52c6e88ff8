// The receive side of a tunnel: the next complete data message, with
// fragments reassembled, pings answered, a close echoed and unknown frames
// skipped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/byte_vector.h"
#include "runtime/result.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::ws {

// A stream cipher a receiver runs a data message's bytes through as they
// leave the tunnel's read buffer, so that they are copied and deciphered in
// one pass: `apply(context, dst, src, n)` writes src XOR the next n bytes
// of its keystream to dst (which may be src). Called in stream order.
struct PayloadCipher {
  void (*apply)(void* context, uint8_t* dst, const uint8_t* src, std::size_t n) noexcept;
  void* context;
};

// Fills `out` completely from the tunnel's buffered reader, refreshing
// last_recv after every read that delivered bytes, and running the bytes
// through `cipher` when given. End of stream is Io "unexpected end of
// file". Call with the reader lock held.
Task<rt::Status<rt::IoError>> ws_read_exact(WsStream& stream, std::span<uint8_t> out,
                                            const PayloadCipher* cipher = nullptr);

// The next data message (text frames are delivered as bytes, unchecked).
// Any failure, a frame or message above 16 MiB and a close frame from the
// relay mark the tunnel closed; a closed tunnel fails at once with "EOF".
// A receive abandoned (its task cancelled) before the first byte of a frame
// leaves the tunnel usable; one abandoned inside a frame closes it.
Task<rt::Result<std::vector<uint8_t>, ConnectionError>> ws_poll_read_frame(WsStreamPtr stream);

// What a receive into a caller's message gave.
enum class Received {
  Message,      // a data message, in the caller's buffer
  ControlOnly,  // control frames only (answered), and nothing behind them yet
};

// The same, delivering the message into `message`: its capacity is reused up
// to the tunnel's read buffer size; a larger one is released at the next
// call, before that call waits. With a `cipher`, the message's bytes (not
// those of control frames) are delivered run through it; a receive that
// fails part-way has run the bytes it took. Once control frames have come
// (a pong to the heartbeat's ping) and nothing has arrived behind them, it
// ends with ControlOnly instead of waiting for the next frame, so that the
// caller waits for the tunnel in its own frame (ws_ready_to_read) and an
// idle tunnel kept alive by pings waits with no reader frames.
Task<rt::Result<Received, ConnectionError>> ws_poll_read_frame_into(WsStreamPtr stream,
                                                                    rt::ByteVector& message,
                                                                    const PayloadCipher* cipher = nullptr);

// For a tunnel's one reader, behind a message just read into `message`:
// appends the data messages that already lie whole in the tunnel's read
// buffer, each in a single frame, as long as `message` stays within the
// read buffer size, so that they reach a client in one write. Runs their
// bytes through `cipher` when given; never waits and never reads from the
// transport. Returns the number of messages appended.
std::size_t ws_append_buffered_messages(WsStream& stream, rt::ByteVector& message,
                                        const PayloadCipher* cipher = nullptr);

// For a tunnel's one reader, between messages: lets `message` go of room
// grown past the read buffer size and refills the tunnel's empty read
// buffer with what has arrived, without waiting (refreshing last_recv when
// bytes came). False when nothing has arrived and the transport can wait
// for it holding no buffer: `message` is then shelved with the thread's
// spares (runtime/lent_buffer.h) and the reader awaits the transport's
// wait_readable() before it asks for the next message, so that an idle
// tunnel waits with no reader frames and no buffers. True when the next
// read has something to work on (bytes, the end of the stream or an error,
// which that read reports) or waits on its own; `message` then has its
// room back.
bool ws_ready_to_read(WsStream& stream, rt::ByteVector& message);

}  // namespace zelpor::ws
