// Template definitions of spawn.h.
#pragma once

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/detail/wait_queue.h"
#include "runtime/strand.h"

namespace zelpor::rt::detail {

template <class T>
struct JoinState {
  std::mutex mu;
  WaitList joiners;
  bool finished = false;
  std::optional<ValueOrUnit<T>> result;
  // Emitted only on the task's strand, where the task itself runs.
  boost::asio::cancellation_signal signal;
  Executor strand;
};

template <class T>
Task<std::optional<ValueOrUnit<T>>> join_task(std::shared_ptr<JoinState<T>> st) {
  if (!st) co_return std::nullopt;
  {
    std::lock_guard lock(st->mu);
    if (st->finished) co_return std::exchange(st->result, std::nullopt);
  }
  auto ready = [&]() -> std::optional<WaitOutcome> {
    if (st->finished) return 0;
    return std::nullopt;
  };
  co_await wait_on(st, &JoinState<T>::joiners, ready);
  std::lock_guard lock(st->mu);
  co_return std::exchange(st->result, std::nullopt);
}

// The spawned coroutine: runs the task and keeps its result in the state.
template <class T>
Task<void> run_and_keep(std::shared_ptr<JoinState<T>> st, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    std::lock_guard lock(st->mu);
    st->result.emplace();
  } else {
    auto value = co_await std::move(task);
    std::lock_guard lock(st->mu);
    st->result.emplace(std::move(value));
  }
}

// Ends a spawned task (completed or cancelled). Any exception other than
// cancellation is a broken invariant.
template <class T>
void finish_task(JoinState<T>& st, std::exception_ptr e) {
  if (e && !is_cancellation(e)) die_with(e);
  std::lock_guard lock(st.mu);
  st.finished = true;
  st.joiners.complete_all(0);
}

}  // namespace zelpor::rt::detail

namespace zelpor::rt {

template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  auto st = std::make_shared<detail::JoinState<T>>();
  st->strand = task_strand(ex);
  // The function object keeps the state (and its signal) alive for as long
  // as the coroutine exists.
  boost::asio::co_spawn(
      st->strand,
      [st, task = detail::run_and_keep(st, std::move(task))]() mutable { return std::move(task); },
      boost::asio::bind_cancellation_slot(st->signal.slot(),
                                          [st](std::exception_ptr e) { detail::finish_task(*st, e); }));
  return JoinHandle<T>(std::move(st));
}

template <class T>
void JoinHandle<T>::abort() const {
  if (!state_) return;
  boost::asio::post(state_->strand, [st = state_] {
    {
      std::lock_guard lock(st->mu);
      if (st->finished) return;
    }
    st->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

template <class T>
bool JoinHandle<T>::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

template <class T>
Task<std::optional<ValueOrUnit<T>>> JoinHandle<T>::join() const {
  return detail::join_task(state_);
}

}  // namespace zelpor::rt
