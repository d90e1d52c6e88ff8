// The byte stream a WebSocket tunnel runs over: plain TCP, or TLS over TCP.
// The tunnel only needs these few operations, so any stream plugs in through
// this interface (the dial builds the stream, the tunnel takes it over).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.h"
#include "runtime/task.h"
#include "runtime/result.h"
#include "runtime/time.h"

namespace zelpor::ws {

using rt::Task;

class Transport {
 public:
  virtual ~Transport() = default;  // closes the socket

  // Reads up to buffer.size() bytes; Ok(0) means the peer ended the stream.
  virtual Task<rt::Result<std::size_t, rt::IoError>> read_some(boost::asio::mutable_buffer buffer) = 0;
  // Reads what has arrived already without waiting (a non-blocking read):
  // the bytes, Ok(0) at the end of the stream, or nullopt when nothing is
  // there or the stream cannot read that way (TLS).
  virtual std::optional<rt::Result<std::size_t, rt::IoError>> try_read_now(
      boost::asio::mutable_buffer buffer) noexcept {
    return std::nullopt;
  }
  // Waits, holding no buffer, until a read would not wait. False when the
  // stream cannot: its reader then waits in read_some.
  virtual bool can_wait_readable() const noexcept { return false; }
  virtual Task<rt::Status<rt::IoError>> wait_readable() { co_return rt::ok_status; }
  // True when try_read_now reads (plain TCP). A stream that can wait
  // readable but not read that way (TLS) is read with read_some once
  // wait_readable has returned.
  virtual bool can_read_now() const noexcept { return false; }
  // True when a finished wait_readable has taken in what the next read_some
  // returns first, so that the read will not wait (TLS).
  virtual bool has_waited_input() const noexcept { return false; }
  // Writes every byte of the buffers, in order (one vectored write where the
  // stream allows it).
  virtual Task<rt::Status<rt::IoError>> write_all(std::span<const boost::asio::const_buffer> buffers) = 0;
  // write_all within `deadline`: TimedOut when the deadline passes first (the
  // write is then abandoned part-way). A stream that can tell when it has to
  // wait for room arms its timer only then; the others race every write
  // against one.
  virtual Task<rt::Result<rt::Status<rt::IoError>, rt::TimedOut>> write_all_by(
      std::span<const boost::asio::const_buffer> buffers, rt::Clock::time_point deadline);
  // Writes what the stream takes at once without waiting (a non-blocking
  // write); 0 when nothing, or when the stream cannot write that way (TLS).
  // Errors are left for write_all to report.
  virtual std::size_t try_write_now(std::span<const boost::asio::const_buffer> buffers) noexcept { return 0; }
  // True when try_write_now writes (plain TCP). A stream that cannot is
  // given a message's pieces as they are, with no copy into one buffer.
  virtual bool can_write_now() const noexcept { return false; }
  // Ends the write direction: a TCP FIN, or a TLS close_notify.
  virtual Task<rt::Status<rt::IoError>> shutdown() = 0;
  // The executor whose loop serves the socket beneath, when there is one.
  virtual std::optional<rt::Executor> socket_executor() { return std::nullopt; }
};

// One read_some and one write_all may be in flight at the same time, from
// any threads of the runtime; a second read (or write) waits for the first
// to end in the caller (the tunnel's reader and writer locks see to it).
// Abandoning an operation through asio per-operation cancellation ends it
// with "interrupted".
std::unique_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket);
// TLS: see tls_transport.h.

}  // namespace zelpor::ws
