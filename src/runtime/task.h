// Tasks of the engine: C++20 coroutines on Boost.Asio.
//
// A Task<T> is an asio awaitable: it does nothing until it is awaited or
// spawned (spawn.h). Every waiting operation of this runtime (channels,
// locks, notifiers, semaphores, timers, tokens) honours asio per-operation
// cancellation, which is how select(), timeout(), run_until_cancelled() and
// JoinHandle::abort() stop a task.
//
// How cancellation shows inside a task: the pending wait completes with
// asio's operation_aborted, which unwinds the task's coroutine (the one place
// where an exception is used; it never crosses our APIs: select, timeout,
// run_until_cancelled, join and the spawn machinery catch it). Once a task has
// been cancelled, any further co_await in it throws at once as well, so
// cleanup after cancellation is done by destructors (RAII), or, where a
// cleanup really has to wait, after `co_await
// boost::asio::this_coro::reset_cancellation_state()`.
//
// A task that ends by any other exception is a broken invariant: the process
// ends through the panic hook (std::terminate).
//
// Compiler caveat (GCC 12): a lambda closure with captures, or a
// brace-initialised aggregate, created as a temporary inside a co_await
// expression is destroyed twice. Build such objects in a named local first:
//   auto work = make_task([conn] { ... });   // not inside the co_await
//   co_await timeout(5s, std::move(work));
#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/result.h"

namespace zelpor::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The value a task of T produces, with void spelled Unit so that it can sit
// in std::optional, std::variant and Result.
template <class T>
struct value_or_unit {
  using type = T;
};
template <>
struct value_or_unit<void> {
  using type = Unit;
};
template <class T>
using ValueOrUnit = typename value_or_unit<T>::type;

// The executor the calling task runs on.
inline Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

// Resumes once the work queued on the calling task's executor before the
// call has had its turn.
Task<void> after_queued_work();

// True when the exception is asio's operation_aborted, i.e. the way a
// cancelled wait unwinds a task.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Ends the calling task as a cancelled one (throws operation_aborted).
[[noreturn]] void throw_cancelled();

// True when the calling task has been asked to stop. Use as
// `cancel_requested(co_await boost::asio::this_coro::cancellation_state)`:
// reading the state directly does not throw, unlike awaiting a sub-task of a
// cancelled task. Waiting primitives check it after a wake-up to decide
// whether to take what they were woken for or to pass it on.
bool cancel_requested(const boost::asio::cancellation_state& state) noexcept;

// An Asio operation that ended as aborted because its task was cancelled
// unwinds the task, as every wait of the runtime does; aborted for any other
// reason (the socket closed under it) it returns, and the caller reports the
// error code as it would any other.
inline Task<void> unwind_if_cancelled(boost::system::error_code ec) {
  if (ec != boost::asio::error::operation_aborted) co_return;
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (cancel_requested(state)) throw_cancelled();
}

namespace detail {
// Ends the process through the panic hook with this exception as the cause:
// a task ended by an exception other than cancellation.
[[noreturn]] void die_with(std::exception_ptr e) noexcept;

}  // namespace detail

}  // namespace zelpor::rt
