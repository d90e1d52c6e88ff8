// Template definitions of runtime.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/core_assert.h"
#include "runtime/detail/wait_queue.h"
#include "runtime/strand.h"

namespace zelpor::rt::detail {

// Extra threads for work that blocks: started on demand up to a cap, an idle
// thread ends after `idle_limit`. Destruction waits for running jobs and
// drops queued ones.
class BlockingPool {
 public:
  // Erases the type of the callable so that one queue can hold any job. run() is noexcept, so an
  // exception from a job ends the program.
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };

  BlockingPool(unsigned max_threads, std::string thread_name,
               std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::unique_ptr<Job> job);

 private:
  void thread_main();

  const unsigned max_threads_;
  const std::string thread_name_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

// Where a job leaves its result for the waiting task. Both sides hold it by shared_ptr, so a job
// can still finish and store its result after the task has gone.
template <class R>
struct BlockingCall {
  std::mutex mu;
  WaitList waiters;
  std::optional<R> result;
};

template <class F, class R>
struct BlockingJob final : BlockingPool::Job {
  BlockingJob(F job, std::shared_ptr<BlockingCall<R>> shared) : f(std::move(job)), call(std::move(shared)) {}
  void run() noexcept override {
    // The callable runs before the lock is taken, so mu is not held during the blocking work.
    std::optional<R> value;
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::invoke(f);
      // A void callable still stores a unit value, because a filled result is the sign that the
      // job is done.
      value.emplace();
    } else {
      value.emplace(std::invoke(f));
    }
    std::lock_guard lock(call->mu);
    // The result is stored before the wake-up, under one lock, so a woken task finds it there.
    call->result = std::move(value);
    call->waiters.complete_all(0);
  }
  F f;
  std::shared_ptr<BlockingCall<R>> call;
};

}  // namespace zelpor::rt::detail

namespace zelpor::rt {

template <class F>
Task<std::invoke_result_t<F>> Runtime::run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using V = ValueOrUnit<R>;
  auto call = std::make_shared<detail::BlockingCall<V>>();
  blocking_->submit(std::make_unique<detail::BlockingJob<F, V>>(std::move(f), call));
  auto ready = [&]() -> std::optional<detail::WaitOutcome> {
    if (call->result) return 0;
    return std::nullopt;
  };
  co_await detail::wait_on(call, &detail::BlockingCall<V>::waiters, ready);
  // The lock pairs with the one the job held while storing the result, so the move below reads a
  // finished value.
  std::lock_guard lock(call->mu);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->result);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  // Waiting here on a worker thread would block a thread the task may need in order to finish.
  ZELPOR_RT_ASSERT(!on_worker_thread());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  std::optional<ValueOrUnit<T>> result;
  // Turns a task of any type into a Task<void> that writes its result to out, so the completion
  // handler needs to take only an exception.
  auto keep = [](Task<T> t, std::optional<ValueOrUnit<T>>& out) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out.emplace();
    } else {
      out.emplace(co_await std::move(t));
    }
  };
  // The handler and the task use this function's locals by reference, which holds because the
  // function waits for done before it returns. Notifying under the lock matters: otherwise the
  // waiter could see done, return and destroy cv before notify_one had run.
  boost::asio::co_spawn(task_strand(executor()), keep(std::move(task), result), [&](std::exception_ptr e) {
    std::lock_guard lock(mu);
    failure = e;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  // Nothing can cancel a task run here; any exception is a broken invariant.
  if (failure) detail::die_with(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace zelpor::rt
