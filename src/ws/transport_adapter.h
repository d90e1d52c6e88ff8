// Adapters from an Asio stream type to Transport, and the steps the
// transports share (cancellation, running on a strand). Included only by
// the transports and the few callers of those steps; everything else uses
// the factories of transport.h and tls_transport.h.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "ws/transport.h"

namespace zelpor::ws::detail {

namespace asio = boost::asio;

template <class Stream>
Task<rt::Result<std::size_t, rt::IoError>> stream_read_some(Stream& stream, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec && n == 0) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return n;
}

template <class Stream>
Task<rt::Status<rt::IoError>> stream_write_all(Stream& stream, std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return rt::ok_status;
}

// One step run on a strand for a caller elsewhere. The caller's
// cancellation is forwarded onto the strand and delivered only while the
// step is still running there: the step's own cancellation handler must not
// be signalled after the step ended (its memory goes with the step).
struct StrandCall {
  asio::cancellation_signal signal;
  bool finished = false;  // touched only on the strand
};

// co_spawn needs a default-constructible result.
template <class T>
Task<std::optional<T>> as_optional_step(Task<T> step, std::shared_ptr<StrandCall> call) {
  struct MarkFinished {
    StrandCall& call;
    ~MarkFinished() { call.finished = true; }
  } mark{*call};
  co_return co_await std::move(step);
}

template <class Strand>
struct ForwardCancellation {
  std::shared_ptr<StrandCall> call;
  Strand strand;
  void operator()(asio::cancellation_type_t type) const {
    asio::dispatch(strand, [call = call, type] {
      if (!call->finished) call->signal.emit(type);
    });
  }
};

template <class Strand, class T>
Task<T> run_on_strand(const Strand& strand, Task<T> step) {
  auto call = std::make_shared<StrandCall>();
  auto initiate = [&](auto handler) {
    using Handler = std::decay_t<decltype(handler)>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.template emplace<ForwardCancellation<Strand>>(ForwardCancellation<Strand>{call, strand});
    auto done = [call, handler = std::move(handler)](std::exception_ptr e, std::optional<T> result) mutable {
      auto home = asio::get_associated_executor(handler);
      asio::dispatch(home, [handler = std::move(handler), e, result = std::move(result)]() mutable {
        std::move(handler)(e, std::move(result));
      });
    };
    static_assert(std::is_move_constructible_v<Handler>);
    asio::co_spawn(strand, as_optional_step(std::move(step), call),
                   asio::bind_cancellation_slot(call->signal.slot(), std::move(done)));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<T>)>(
      initiate, asio::use_awaitable);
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
  std::optional<rt::Result<std::size_t, rt::IoError>> try_read_now(
      asio::mutable_buffer buffer) noexcept override {
    boost::system::error_code ec;
    const std::size_t n = stream_.read_some(buffer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return rt::err(rt::IoError::from_error_code(ec));
    return n;
  }
  bool can_wait_readable() const noexcept override { return true; }
  bool can_read_now() const noexcept override { return true; }
  bool can_write_now() const noexcept override { return true; }
  Task<rt::Status<rt::IoError>> wait_readable() override {
    auto [ec] = co_await stream_.lowest_layer().async_wait(asio::socket_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
    co_await rt::unwind_if_cancelled(ec);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
    co_return rt::ok_status;
  }
  Task<rt::Status<rt::IoError>> shutdown() override {
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
    co_return rt::ok_status;
  }
  std::optional<rt::Executor> socket_executor() override { return stream_.lowest_layer().get_executor(); }
  Stream& stream() noexcept { return stream_; }

 private:
  Stream stream_;
};

}  // namespace zelpor::ws::detail
