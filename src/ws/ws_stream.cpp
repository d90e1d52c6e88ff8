/*
 * Fills the tunnel's read buffer from its transport and guards the peer address with a shared
 * lock. Where the transport can wait without a buffer, fill takes one only for the read itself;
 * fill_now never waits, and parks an end of stream or an error in met_ for the next fill. Both
 * start the buffer over, so the caller must have consumed what was buffered.
 */
#include "ws/ws_stream.h"

namespace zelpor::ws {

Task<rt::Result<std::size_t, rt::IoError>> BufferedReader::fill(Transport& transport) {
  pos_ = 0;
  end_ = 0;
  // A parked outcome is handed out once, before the transport is touched again.
  if (met_) {
    auto met = std::move(*met_);
    met_.reset();
    co_return met;
  }
  if (transport.can_wait_readable() && !transport.can_read_now()) {
    // Read once the wait is over (TLS).
    if (!transport.has_waited_input()) {
      auto ready = co_await transport.wait_readable();
      if (!ready) co_return rt::err(std::move(ready).error());
    }
  } else if (transport.can_wait_readable()) {
    // A buffer is taken anew on each turn because release gives it back before the wait. An empty
    // try_read_now means nothing has arrived yet; zero bytes or an error also return without
    // keeping a buffer.
    for (;;) {
      const auto into = buffer_.get();
      data_ = into.data();
      auto now = transport.try_read_now(boost::asio::buffer(into.data(), into.size()));
      if (now) {
        if (*now && **now > 0) {
          end_ = **now;
        } else {
          release();
        }
        co_return std::move(*now);
      }
      release();
      auto ready = co_await transport.wait_readable();
      if (!ready) co_return rt::err(std::move(ready).error());
    }
  }
  const auto into = buffer_.get();
  data_ = into.data();
  auto got = co_await transport.read_some(boost::asio::buffer(into.data(), into.size()));
  if (got) end_ = *got;
  co_return got;
}

std::optional<std::size_t> BufferedReader::fill_now(Transport& transport) {
  // The parked outcome stays in place, so repeated calls go on returning 0 until fill collects it.
  if (met_) return 0;
  if (!transport.can_read_now()) return std::nullopt;
  pos_ = 0;
  end_ = 0;
  const auto into = buffer_.get();
  data_ = into.data();
  auto now = transport.try_read_now(boost::asio::buffer(into.data(), into.size()));
  if (now && *now && **now > 0) {
    end_ = **now;
    return end_;
  }
  release();
  if (!now) return std::nullopt;
  met_ = std::move(*now);
  return 0;
}

// Called while pos_ and end_ are both 0, so buffered() is then an empty span over a null pointer.
void BufferedReader::release() noexcept {
  buffer_.give_back();
  data_ = nullptr;
}

WsStream::WsStream(std::unique_ptr<Transport> transport, BufferedReader reader, std::string host,
                   std::string colo)
    : transport_(std::move(transport)),
      host_(std::move(host)),
      colo_(std::move(colo)),
      reader_(std::move(reader)) {
  // Gives last_recv() a real instant to measure silence from before the first frame arrives.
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
