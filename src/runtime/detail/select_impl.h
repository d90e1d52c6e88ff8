// Template definitions of select.h, and race(), the common core of select,
// timeout and run_until_cancelled.
//
// All branches of a race and all of its bookkeeping live on one strand. A
// branch wins at the moment its body finishes (not when its completion
// reaches the race), and the winner cancels the other branches right there,
// on the strand, before any of them can resume. So a branch that resumes
// after a winner exists always finds itself cancelled, and the waits of this
// runtime then leave what they were woken for in place.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/detail/wait_queue.h"

namespace zelpor::rt::detail {

// The calling task's strand when it runs on one, else a new strand on it.
Executor branch_strand(const Executor& ex);
// A uniformly chosen index below n (n > 0), from a per-thread generator.
std::size_t random_below(std::size_t n) noexcept;

// Bookkeeping of one race; touched only on the race's strand.
struct RaceCore {
  RaceCore(std::size_t branches, Executor strand);
  virtual ~RaceCore() = default;

  // A branch's body finished first: it wins and the others are cancelled.
  void claim(std::size_t i);
  // A branch has ended (its completion handler ran).
  void branch_ended(std::size_t i, std::exception_ptr e);
  // A branch that never has to start because a winner exists already.
  void skip(std::size_t i);
  // The awaiting task was cancelled: cancel every branch still running.
  void cancel_unfinished();

  Executor strand;
  std::unique_ptr<boost::asio::cancellation_signal[]> signals;
  std::vector<char> finished;
  std::vector<std::exception_ptr> errors;
  std::optional<std::size_t> winner;
  bool caller_cancelled = false;
  std::size_t outstanding;
  std::shared_ptr<WaitNode> waiter;  // the awaiting task, completed when all branches ended

 private:
  void cancel_others(std::optional<std::size_t> except);
  void maybe_done();
};

template <class V>
struct RaceState final : RaceCore {
  RaceState(std::size_t n, Executor ex) : RaceCore(n, std::move(ex)), results(n) {}
  std::vector<std::optional<V>> results;  // by branch index
};

template <class V, std::size_t I, class T>
Task<void> race_branch(std::shared_ptr<RaceState<V>> st, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    st->results[I].emplace(std::in_place_index<I>, Unit{});
  } else {
    st->results[I].emplace(std::in_place_index<I>, co_await std::move(task));
  }
  st->claim(I);
}

template <class V>
struct RaceResult {
  std::size_t winner = 0;                 // index of the branch that finished first
  std::vector<std::optional<V>> results;  // by branch index; set for each branch that finished
};

// Relays a cancellation of the awaiting task onto the race's strand.
struct RaceCancel {
  std::shared_ptr<RaceCore> st;
  void operator()(boost::asio::cancellation_type_t) const {
    boost::asio::dispatch(st->strand, [st = st] { st->cancel_unfinished(); });
  }
};

// Runs the branches on one strand, started in a random order; the first to
// finish cancels the rest; returns when all have ended. Rethrows the
// winner's exception (the caller was cancelled) and any exception other than
// cancellation.
template <class... Ts>
Task<RaceResult<std::variant<ValueOrUnit<Ts>...>>> race(Task<Ts>... branches) {
  using V = std::variant<ValueOrUnit<Ts>...>;
  constexpr std::size_t N = sizeof...(Ts);
  Executor strand = branch_strand(co_await boost::asio::this_coro::executor);
  auto st = std::make_shared<RaceState<V>>(N, strand);

  std::array<std::optional<Task<void>>, N> tasks;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (tasks[I].emplace(race_branch<V, I, Ts>(st, std::move(branches))), ...);
  }
  (std::index_sequence_for<Ts...>{});

  std::array<std::size_t, N> order;
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = N; i > 1; --i) std::swap(order[i - 1], order[random_below(i)]);

  auto launch = [st, order, tasks = std::move(tasks)]() mutable {
    for (std::size_t i : order) {
      if (st->winner || st->caller_cancelled) {
        st->skip(i);
        continue;
      }
      // The function object keeps the race (and the branch's signal) alive
      // for as long as the branch's coroutine exists.
      boost::asio::co_spawn(
          st->strand, [st, task = std::move(*tasks[i])]() mutable { return std::move(task); },
          boost::asio::bind_cancellation_slot(st->signals[i].slot(),
                                              [st, i](std::exception_ptr e) { st->branch_ended(i, e); }));
    }
  };
  auto initiate = [&](auto handler) {
    using H = std::decay_t<decltype(handler)>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<RaceCancel>(RaceCancel{st});
    st->waiter = std::make_shared<HandlerNode<H>>(std::move(handler));
    boost::asio::dispatch(st->strand, std::move(launch));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, WaitOutcome)>(
      initiate, boost::asio::use_awaitable);

  if (!st->winner) throw_cancelled();  // cancelled before any branch started
  const std::size_t first = *st->winner;
  if (st->errors[first]) std::rethrow_exception(st->errors[first]);
  for (auto& e : st->errors)
    if (e && !is_cancellation(e)) std::rethrow_exception(e);
  co_return RaceResult<V>{first, std::move(st->results)};
}

}  // namespace zelpor::rt::detail

namespace zelpor::rt {

template <class... Ts>
Task<std::variant<ValueOrUnit<Ts>...>> select(Task<Ts>... branches) {
  auto raced = co_await detail::race(std::move(branches)...);
  co_return std::move(*raced.results[raced.winner]);
}

}  // namespace zelpor::rt
