// The connected UDP socket of a dial and of the session it becomes. Any
// number of tasks may send on it at once (each datagram is one system call
// on the descriptor); one task at a time receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "runtime/io_error.h"
#include "runtime/result.h"
#include "runtime/task.h"

namespace zelpor::awg {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// "1.2.3.4:51820" or "[::1]:51820".
std::string endpoint_text(const UdpEndpoint& endpoint);

// Where opening the socket failed, with the system's error.
struct UdpOpenError {
  enum class Step : uint8_t { Create, Bind, Register, Connect };
  Step step;
  rt::IoError error;
};

class UdpSocket {
 public:
  // A socket of the remote address's family, not inherited by child
  // processes, with SO_REUSEADDR, the given buffer sizes and (IPv6)
  // IPV6_V6ONLY (option failures are ignored), bound to the wildcard address
  // with a port of the system's choice, handed to the executor's reactor and
  // connected to `remote`.
  static rt::Result<std::unique_ptr<UdpSocket>, UdpOpenError> open_connected(rt::Executor executor,
                                                                             const UdpEndpoint& remote,
                                                                             int receive_buffer,
                                                                             int send_buffer);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The local address, when the system can tell it.
  std::optional<UdpEndpoint> local_endpoint() const;

  // Sends one datagram; waits for room in the send buffer when it is full.
  rt::Task<rt::Status<rt::IoError>> send(std::span<const uint8_t> datagram);
  // Sends one datagram if the send buffer has room now; WouldBlock when not.
  rt::Status<rt::IoError> try_send(std::span<const uint8_t> datagram);
  // One datagram if one is queued now: its length, or WouldBlock.
  rt::Result<std::size_t, rt::IoError> try_receive(std::span<uint8_t> buffer);
  // The same into two parts: `buffer` first, what does not fit it into
  // `overflow`; the length is the whole datagram's (up to both sizes).
  rt::Result<std::size_t, rt::IoError> try_receive(std::span<uint8_t> buffer, std::span<uint8_t> overflow);
  // Completes when a datagram (or an error) is waiting to be received.
  rt::Task<rt::Status<rt::IoError>> readable();
  // The same, but ended early by stop_waiting(): none then.
  rt::Task<std::optional<rt::Status<rt::IoError>>> readable_until_stopped();
  // Ends the readable_until_stopped() wait in progress. Called on the
  // waiting task's own loop, so that it cannot fall between that task's
  // check of its stop condition and the start of its wait.
  void stop_waiting();
  // The next datagram: try_receive, waiting for readability in between.
  rt::Task<rt::Result<std::size_t, rt::IoError>> receive(std::span<uint8_t> buffer);

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelpor::awg
