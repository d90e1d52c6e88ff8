#include "runtime/spawn.h"

#include <cstdint>
#include <unordered_map>

#include "runtime/strand.h"
#include "runtime/time.h"

namespace zelpor::rt {

void spawn_detached(Executor ex, Task<void> task) {
  boost::asio::co_spawn(task_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (e && !is_cancellation(e)) detail::die_with(e);
  });
}

namespace detail {

struct TaskSetState {
  std::mutex mu;
  std::unordered_map<std::uint64_t, JoinHandle<void>> tasks;
  std::uint64_t next_id = 0;
  std::uint64_t abort_epoch = 0;  // bumped by every abort_all
  WaitList empty_waiters;
};

namespace {

// Removes its task from the set when the task's frame goes away, however
// the task ended.
struct LeaveSet {
  std::shared_ptr<TaskSetState> set;
  std::uint64_t id;
  ~LeaveSet() {
    std::lock_guard lock(set->mu);
    set->tasks.erase(id);
    if (set->tasks.empty()) set->empty_waiters.complete_all(0);
  }
};

Task<void> run_in_set(std::shared_ptr<TaskSetState> set, std::uint64_t id, Task<void> task) {
  LeaveSet leave{std::move(set), id};
  co_await std::move(task);
}

Task<void> wait_empty(std::shared_ptr<TaskSetState> set) {
  {
    std::lock_guard lock(set->mu);
    if (set->tasks.empty()) co_return;
  }
  auto ready = [&]() -> std::optional<WaitOutcome> {
    if (set->tasks.empty()) return 0;
    return std::nullopt;
  };
  co_await wait_on(set, &TaskSetState::empty_waiters, ready);
}

}  // namespace
}  // namespace detail

TaskSet::TaskSet(Executor ex) : ex_(std::move(ex)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(Task<void> task) { spawn_on(ex_, std::move(task)); }

namespace detail {
namespace {

void spawn_in_set(const std::shared_ptr<TaskSetState>& state, const Executor& ex, Task<void> task) {
  std::uint64_t id;
  std::uint64_t epoch;
  {
    // The entry exists before the task can run, so a task that ends at once
    // still finds (and removes) it.
    std::lock_guard lock(state->mu);
    id = state->next_id++;
    epoch = state->abort_epoch;
    state->tasks.emplace(id, JoinHandle<void>());
  }
  auto handle = rt::spawn(ex, detail::run_in_set(state, id, std::move(task)));
  bool missed_abort;
  {
    std::lock_guard lock(state->mu);
    if (auto it = state->tasks.find(id); it != state->tasks.end()) it->second = handle;
    missed_abort = state->abort_epoch != epoch;
  }
  // An abort_all that ran while the task was being started did not see it.
  if (missed_abort) handle.abort();
}

}  // namespace
}  // namespace detail

void TaskSet::spawn_on(const Executor& ex, Task<void> task) {
  detail::spawn_in_set(state_, ex, std::move(task));
}

void TaskSetSpawner::spawn_on(const Executor& ex, Task<void> task) const {
  if (state_)
    detail::spawn_in_set(state_, ex, std::move(task));
  else
    spawn_detached(ex, std::move(task));
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

void TaskSet::abort_all() {
  std::vector<JoinHandle<void>> handles;
  {
    std::lock_guard lock(state_->mu);
    ++state_->abort_epoch;
    handles.reserve(state_->tasks.size());
    for (auto& [id, handle] : state_->tasks) handles.push_back(handle);
  }
  for (auto& handle : handles) handle.abort();
}

Task<bool> TaskSet::join_all(std::chrono::steady_clock::duration limit) {
  auto ended = co_await timeout(limit, detail::wait_empty(state_));
  co_return ended.ok();
}

}  // namespace zelpor::rt
