/*
 * Supplies the deadline write that DirectTransport inherits, built on the virtual write_all, and
 * the factory for plain TCP.
 */
#include "ws/transport.h"

#include "ws/transport_adapter.h"

namespace zelpor::ws {

Task<rt::Result<rt::Status<rt::IoError>, rt::TimedOut>> Transport::write_all_by(
    std::span<const boost::asio::const_buffer> buffers, rt::Clock::time_point deadline) {
  // The span owns nothing: its buffers must outlive this await.
  co_return co_await rt::timeout_at(deadline, write_all(buffers));
}

std::unique_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket) {
  return std::make_unique<detail::DirectTransport<boost::asio::ip::tcp::socket>>(std::move(socket));
}

}  // namespace zelpor::ws
