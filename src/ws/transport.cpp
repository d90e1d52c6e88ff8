#include "ws/transport.h"

#include "ws/transport_adapter.h"

namespace zelpor::ws {

std::unique_ptr<Transport> make_tcp_transport(boost::asio::ip::tcp::socket socket) {
  return std::make_unique<detail::DirectTransport<boost::asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<Transport> make_tls_transport(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream) {
  return std::make_unique<detail::StrandTransport<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>>(
      std::move(stream));
}

std::unique_ptr<Transport> make_tls_transport(
    boost::asio::ssl::stream<ClientHelloSplitWriter<boost::asio::ip::tcp::socket>> stream) {
  using Stream = boost::asio::ssl::stream<ClientHelloSplitWriter<boost::asio::ip::tcp::socket>>;
  return std::make_unique<detail::StrandTransport<Stream>>(std::move(stream));
}

}  // namespace zelpor::ws
