#include "runtime/time.h"

#include <algorithm>

namespace zelpor::rt {

Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Interval::Interval(Executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(std::max(period, Clock::duration(1))) {}

Task<void> Interval::tick() {
  auto now = Clock::now();
  if (!started_) {
    started_ = true;
    next_ = now + period_;
    co_return;
  }
  if (next_ > now) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    now = Clock::now();
  }
  // Next point of the schedule still ahead; points already past are skipped.
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace zelpor::rt
