// A tunnel that goes nowhere: every write is accepted and no byte ever
// arrives. For tests of what holds a tunnel (pools, trackers, watches)
// rather than of what crosses it.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "runtime/time.h"
#include "ws/transport.h"

namespace zelpor::test {

class SinkTransport final : public ws::Transport {
 public:
  rt::Task<rt::Result<std::size_t, rt::IoError>> read_some(boost::asio::mutable_buffer) override {
    co_await rt::sleep_for(std::chrono::hours(1));
    co_return std::size_t{0};
  }
  rt::Task<rt::Status<rt::IoError>> write_all(std::span<const boost::asio::const_buffer>) override {
    co_return rt::ok_status;
  }
  rt::Task<rt::Status<rt::IoError>> shutdown() override { co_return rt::ok_status; }
};

inline ws::WsStreamPtr sink_stream(const std::string& host) {
  return std::make_shared<ws::WsStream>(std::make_unique<SinkTransport>(), ws::BufferedReader{}, host, "");
}

}  // namespace zelpor::test
