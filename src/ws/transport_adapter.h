// Adapters from an Asio stream type to Transport. Included only where a new
// stream type is adapted (transport.cpp, or a dial that wraps its own TLS
// stream type); everything else uses the factories of transport.h.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

#include "ws/transport.h"

namespace zelpor::ws::detail {

namespace asio = boost::asio;

// An operation that ended as aborted because its task was cancelled unwinds
// the task, as every wait of the runtime does; aborted for any other reason
// (the socket closed under it) it is the I/O error "interrupted".
inline Task<void> unwind_if_cancelled(boost::system::error_code ec) {
  if (ec != asio::error::operation_aborted) co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (rt::cancel_requested(state)) rt::throw_cancelled();
}

template <class Stream>
Task<rt::Result<std::size_t, rt::IoError>> stream_read_some(Stream& stream, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_await unwind_if_cancelled(ec);
  if (ec == asio::error::eof || (ec == asio::ssl::error::stream_truncated && n == 0)) co_return std::size_t{0};
  if (ec && n == 0) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return n;
}

template <class Stream>
Task<rt::Status<rt::IoError>> stream_write_all(Stream& stream, std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  co_await unwind_if_cancelled(ec);
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return rt::ok_status;
}

// co_spawn needs a default-constructible result.
template <class T>
Task<std::optional<T>> as_optional(Task<T> step) {
  co_return co_await std::move(step);
}

template <class Strand, class T>
Task<T> run_on_strand(const Strand& strand, Task<T> step) {
  auto result = co_await asio::co_spawn(strand, as_optional(std::move(step)), asio::use_awaitable);
  co_return std::move(*result);
}

// A stream whose operations may run on any thread (a TCP socket: the
// reactor serialises a read and a write on one descriptor itself).
template <class Stream>
class DirectTransport final : public Transport {
 public:
  explicit DirectTransport(Stream stream) : stream_(std::move(stream)) {
    boost::system::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

  Task<rt::Result<std::size_t, rt::IoError>> read_some(asio::mutable_buffer buffer) override {
    return stream_read_some(stream_, buffer);
  }
  Task<rt::Status<rt::IoError>> write_all(std::span<const asio::const_buffer> buffers) override {
    return stream_write_all(stream_, buffers);
  }
  std::size_t try_write_now(std::span<const asio::const_buffer> buffers) noexcept override {
    boost::system::error_code ec;
    return stream_.write_some(buffers, ec);
  }
  Task<rt::Status<rt::IoError>> shutdown() override {
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
    co_return rt::ok_status;
  }
  Stream& stream() noexcept { return stream_; }

 private:
  Stream stream_;
};

// A stream with shared state between its directions (TLS): every operation
// runs, with all its intermediate steps, on one strand. Cancellation of the
// caller is forwarded onto the strand by co_spawn.
template <class Stream>
class StrandTransport final : public Transport {
 public:
  explicit StrandTransport(Stream stream)
      : stream_(std::move(stream)), strand_(asio::make_strand(stream_.get_executor())) {}

  Task<rt::Result<std::size_t, rt::IoError>> read_some(asio::mutable_buffer buffer) override {
    return run_on_strand(strand_, stream_read_some(stream_, buffer));
  }
  Task<rt::Status<rt::IoError>> write_all(std::span<const asio::const_buffer> buffers) override {
    return run_on_strand(strand_, stream_write_all(stream_, buffers));
  }
  Task<rt::Status<rt::IoError>> shutdown() override {
    return run_on_strand(strand_, shutdown_on_strand());
  }

 private:
  Task<rt::Status<rt::IoError>> shutdown_on_strand() {
    auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    co_await unwind_if_cancelled(ec);
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated)
      co_return rt::err(rt::IoError::from_error_code(ec));
    co_return rt::ok_status;
  }

  Stream stream_;
  asio::strand<typename Stream::executor_type> strand_;
};

}  // namespace zelpor::ws::detail
