// Timers: sleeps, intervals and time-outs. All of them run on the calling
// task's executor and can be cancelled.
#pragma once

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/result.h"
#include "runtime/task.h"

namespace zelpor::rt {

using Clock = std::chrono::steady_clock;

// The clock a time limit of a long-lived owner is kept by (a tunnel's
// heartbeat, a UDP flow's silence, an AmneziaWG session's timers): the
// steady clock, or one set `ahead()` of it, with which a test lets the
// limits pass without waiting them out. What an owner stamps by the steady
// clock instead (a tunnel's received data, a keypair's birth) looks that
// much older on such a clock.
struct LimitClock {
  Clock::duration (*ahead)() = nullptr;

  Clock::duration offset() const { return ahead ? ahead() : Clock::duration::zero(); }
  Clock::time_point now() const { return Clock::now() + offset(); }
  // How long an owner with no look of its own sleeps towards a limit `left`
  // away: all of it on the steady clock; at most a second on a clock a test
  // moves on, so that the move is seen.
  Clock::duration sleep_towards(Clock::duration left) const {
    return ahead ? std::min<Clock::duration>(left, std::chrono::seconds(1)) : left;
  }
};

Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Clock::time_point deadline);

// Periodic ticks. The first tick completes at once; later ticks complete on
// the schedule start + k * period. A tick that would already be in the past
// (the owner was late) is skipped, not delivered in a burst: the next tick
// is the next point of the schedule still ahead. One owner; not for use by
// two tasks at once. A cancelled tick() leaves the schedule unchanged.
class Interval {
 public:
  Interval(Executor ex, Clock::duration period);
  Task<void> tick();
  Clock::duration period() const noexcept { return period_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_{};
  bool started_ = false;
};

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Runs the task with a time limit. On time-out the task is cancelled and
// awaited to its end before this returns TimedOut. When the task's result
// arrives in the same instant as the time-out, the result wins: a finished
// task's value is never dropped.
template <class T>
Task<Result<ValueOrUnit<T>, TimedOut>> timeout(Clock::duration limit, Task<T> task);

// timeout() with the limit given as the point in time it ends at; a
// deadline already past leaves the task no time to wait.
template <class T>
Task<Result<ValueOrUnit<T>, TimedOut>> timeout_at(Clock::time_point deadline, Task<T> task);

// Runs one I/O operation within `limit` from now, ending early with
// "interrupted" when the token is cancelled (before it starts included) or
// "timed out" when the limit passes. Ok carries the operation's result.
template <class R>
Task<Result<R, IoError>> with_deadline_or_cancel(Clock::duration limit, CancellationToken token, Task<R> op);

}  // namespace zelpor::rt

#include "runtime/detail/time_impl.h"
