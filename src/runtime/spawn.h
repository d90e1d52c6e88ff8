// Spawning tasks onto an executor.
//
// Each spawned task runs on a strand (task_strand, strand.h): its code never
// runs on two threads at once, so the branches of a select() inside it
// behave like the branches of one task. Spawned onto the runtime's executor
// a task gets a new strand; spawned onto a strand (from inside a task) it
// shares that strand and runs serialised with the tasks there. Cancellation
// requests (abort) are delivered on the task's strand, which keeps them safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.h"

namespace zelpor::rt {

namespace detail {
template <class T>
struct JoinState;
struct TaskSetState;
}  // namespace detail

// Handle on a spawned task. Dropping the handle does NOT stop the task (it
// runs on, detached). Copies share the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;  // refers to no task

  // Asks the task to stop (asio terminal cancellation, delivered on the
  // task's strand). Does nothing when it has finished already. A task that
  // never waits again after the request runs to its end normally.
  void abort() const;

  // True once the task has ended (completed or aborted).
  bool is_finished() const;

  // Waits for the task to end: its result, or nullopt when it was aborted.
  // The result is moved out, so only one join receives it; later joins see
  // nullopt. Cancelling the join leaves the task alone.
  Task<std::optional<ValueOrUnit<T>>> join() const;

 private:
  template <class U>
  friend JoinHandle<U> spawn(Executor, Task<U>);
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts the task on a new strand of `ex`.
template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task);

// Starts the task and forgets about it.
void spawn_detached(Executor ex, Task<void> task);

// Starts tasks in a TaskSet, for a task of the set that hands its work
// over to a new task of the set (on another loop, say) and ends. Copies
// share the set's state, so a hand-over is safe whenever it comes.
class TaskSetSpawner {
 public:
  TaskSetSpawner() = default;  // refers to no set: its tasks run detached
  // Starts the task on a new strand of `ex`.
  void spawn_on(const Executor& ex, Task<void> task) const;

 private:
  friend class TaskSet;
  explicit TaskSetSpawner(std::shared_ptr<detail::TaskSetState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskSetState> state_;
};

// An owned set of tasks (for example a listener's client sessions). Finished
// tasks leave the set by themselves. Thread-safe.
class TaskSet {
 public:
  explicit TaskSet(Executor ex);
  ~TaskSet();  // aborts the tasks still in the set (they end on their own)
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<void> task);
  // Starts the task on a new strand of `ex` instead of the set's executor.
  void spawn_on(const Executor& ex, Task<void> task);
  TaskSetSpawner spawner() const { return TaskSetSpawner(state_); }
  std::size_t size() const;
  // Asks every task in the set to stop.
  void abort_all();
  // Waits until the set is empty or `limit` has passed: true when every task
  // ended within the limit. Tasks spawned while waiting count too.
  Task<bool> join_all(std::chrono::steady_clock::duration limit);

 private:
  Executor ex_;
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace zelpor::rt

#include "runtime/detail/spawn_impl.h"
