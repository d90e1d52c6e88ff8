// The first ClientHello written in two TCP segments, cut inside the server
// name, so that a middlebox reading only the first segment never sees the
// whole name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelpor::ws {

// Public suffixes of Cloudflare Workers and Pages hosts.
inline constexpr std::string_view kWorkersDomainSuffix = "workers.dev";
inline constexpr std::string_view kPagesDomainSuffix = "pages.dev";

// The offset at which to cut a buffer that starts with a TLS ClientHello
// record, or none when it holds no usable server_name.
std::optional<size_t> client_hello_sni_split_point(std::span<const uint8_t> bytes);

// Whether a dial to this host splits (switch on and a Workers or Pages
// suffix anywhere in the host).
bool client_hello_split_applies(std::string_view host, bool split_enabled);

}  // namespace zelpor::ws

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/log.h"

namespace zelpor::ws {

// Stream wrapper the TLS client writes through. With the split flag set, the
// first write that starts a TLS handshake record is cut at the server-name
// split point: the short count sends the TLS layer back for the rest, so the
// record leaves in two writes (two TCP segments with no-delay on). Every
// later write, and every read, passes straight through.
template <class NextLayer>
class ClientHelloSplitWriter {
 public:
  using executor_type = typename NextLayer::executor_type;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;

  ClientHelloSplitWriter(NextLayer next, bool split) : next_(std::move(next)), split_(split) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }
  NextLayer& next_layer() noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    // The first non-empty buffer only, as a vectored write of the TLS layer
    // carries one record at a time here.
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::const_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return next_.async_write_some(boost::asio::buffer(first, allowed_now(first)),
                                  std::forward<Handler>(handler));
  }

  bool split_done() const noexcept { return state_ == State::PassThrough && planned_; }

 private:
  enum class State { Waiting, PassThrough };
  static constexpr uint8_t kHandshakeRecord = 22;

  // How much of this write may go now; advances the state as if all of it
  // is accepted (a short write by the socket keeps the remainder for the
  // TLS layer's next call, which passes through).
  size_t allowed_now(boost::asio::const_buffer b) {
    if (state_ == State::PassThrough) return b.size();
    auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size());
    if (!(bytes.size() > 8 && split_ && bytes[0] == kHandshakeRecord)) {
      state_ = State::PassThrough;
      return b.size();
    }
    auto point = client_hello_sni_split_point(bytes);
    if (!point || *point >= bytes.size() || *point < 6) {
      state_ = State::PassThrough;
      return b.size();
    }
    planned_ = true;
    core::log_debug("TLS ClientHello anti-DPI split applied: total_len={}, splits={}, delay={}",
                    bytes.size(), 1, "0ns");
    state_ = State::PassThrough;
    return *point;
  }

  NextLayer next_;
  bool split_;
  bool planned_ = false;
  State state_ = State::Waiting;
};

}  // namespace zelpor::ws
