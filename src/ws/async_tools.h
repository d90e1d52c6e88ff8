// Small asynchronous tools of the tunnel: a deadline around one step and the
// FIFO lock that serialises the tunnel's reader and writer.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ws/transport.h"

namespace zelpor::ws::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs `step` until it ends or `deadline` passes; nullopt on expiry (the
// step is then cancelled and awaited to its end). The step is started first,
// so one that completes without waiting wins even against a past deadline.
template <class T>
Task<std::optional<T>> run_until(Clock::time_point deadline, Task<T> step) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (std::move(step) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

template <class T>
Task<std::optional<T>> run_for(Clock::duration limit, Task<T> step) {
  return run_until(Clock::now() + limit, std::move(step));
}

// A fair (FIFO) asynchronous lock. A lock() abandoned through cancellation
// while queued takes nothing; one that already got the lock hands it back
// through its Guard.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    bool owns() const noexcept { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  template <class Executor>
  explicit AsyncLock(Executor ex) : token_(ex, 1) {
    token_.try_send(boost::system::error_code{});
  }

  // An empty Guard when the wait was cancelled.
  Task<Guard> lock() {
    auto [ec] = co_await token_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Guard{};
    co_return Guard{this};
  }

 private:
  void unlock() noexcept { token_.try_send(boost::system::error_code{}); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

}  // namespace zelpor::ws::detail
