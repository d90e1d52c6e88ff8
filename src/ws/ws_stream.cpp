#include "ws/ws_stream.h"

namespace zelpor::ws {

Task<rt::Result<std::size_t, rt::IoError>> BufferedReader::fill(Transport& transport) {
  pos_ = 0;
  end_ = 0;
  auto got = co_await transport.read_some(boost::asio::buffer(buffer_.get(), kReadBufferSize));
  if (got) end_ = *got;
  co_return got;
}

WsStream::WsStream(std::unique_ptr<Transport> transport, BufferedReader reader, std::string host,
                   std::string colo)
    : transport_(std::move(transport)),
      host_(std::move(host)),
      colo_(std::move(colo)),
      reader_(std::move(reader)) {
  timing_.last_recv = Clock::now();
}

void WsStream::set_peer_ip(const boost::asio::ip::address& ip) {
  std::unique_lock lock(peer_lock_);
  peer_ip_ = ip;
}

std::optional<boost::asio::ip::address> WsStream::peer_ip() const {
  std::shared_lock lock(peer_lock_);
  return peer_ip_;
}

}  // namespace zelpor::ws
