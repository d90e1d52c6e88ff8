#include "ws/transport.h"

#include "ws/transport_adapter.h"

namespace zelpor::ws {

std::unique_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket) {
  return std::make_unique<detail::DirectTransport<boost::asio::ip::tcp::socket>>(std::move(socket));
}

}  // namespace zelpor::ws
