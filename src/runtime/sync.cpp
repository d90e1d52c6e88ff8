/*
 * Implements an asynchronous lock, a broadcast notification and a counting semaphore on one
 * pattern: a shared state holding a std::mutex and a WaitList. Acquiring tries the state first and
 * otherwise suspends in wait_on, whose ready callback tries again. Releasing serves the first
 * waiter directly and marks the resource free only when nobody waits. Guards, permits and waits
 * share ownership of the state, so it can outlive the object that created it.
 */
#include "runtime/sync.h"

#include <cstdint>
#include <mutex>

#include "runtime/detail/wait_queue.h"

namespace zelpor::rt {
namespace detail {

struct MutexState {
  std::mutex mu;
  bool locked = false;  // stays true while the lock is handed from one holder to the next
  WaitList waiters;
};

struct NotifyState {
  std::mutex mu;
  std::uint64_t epoch = 0;  // bumped by every notify_all
  bool gone = false;        // the Notify was destroyed: no notification will come
  WaitList waiters;
};

enum : WaitOutcome { kNotified = 0, kNotifyGone = 1 };

enum : WaitOutcome { kPermitGranted = 0, kSemaphoreClosed = 1 };

struct SemaphoreState {
  std::mutex mu;
  // Free permits only; one handed straight to a waiter is never counted here.
  std::size_t permits = 0;
  bool closed = false;
  WaitList waiters;
};

namespace {

// The caller holds st.mu. Refusing while others wait keeps a newcomer from overtaking the queue.
bool take_free_lock(MutexState& st) {
  if (st.locked || !st.waiters.empty()) return false;
  st.locked = true;
  return true;
}

void release_lock(MutexState& st) {
  std::lock_guard lock(st.mu);
  // Hand-off: the first waiter owns the lock from here on, even if it was
  // cancelled in the meantime (its guard then releases it again).
  if (auto next = st.waiters.pop_front())
    next->complete({}, 0);
  else
    st.locked = false;
}

// Whichever path leads to make, the lock is already held: taken by take_free_lock, or handed over
// by release_lock with locked still true. So make only wraps the state in a guard.
Task<AsyncMutex::Guard> lock_mutex(std::shared_ptr<MutexState> st,
                                   AsyncMutex::Guard (*make)(std::shared_ptr<MutexState>)) {
  {
    std::lock_guard lock(st->mu);
    if (take_free_lock(*st)) co_return make(st);
  }
  // The mutex was released after the first attempt, so the holder may have unlocked since; without
  // this second check the task could wait for a release that has already happened.
  auto ready = [&]() -> std::optional<WaitOutcome> {
    if (take_free_lock(*st)) return 0;
    return std::nullopt;
  };
  co_await wait_on(st, &MutexState::waiters, ready);
  co_return make(st);
}

// A wait that reaches the state after its Notify was destroyed ends at once,
// as a waiter woken by the destruction does: cancelled.
Task<void> wait_notified(std::shared_ptr<NotifyState> st, std::uint64_t epoch) {
  auto ready = [&]() -> std::optional<WaitOutcome> {
    // Tested before the epoch, so a wait that missed both a notification and the destruction ends
    // as cancelled.
    if (st->gone) return kNotifyGone;
    if (st->epoch != epoch) return kNotified;
    return std::nullopt;
  };
  const WaitOutcome outcome = co_await wait_on(st, &NotifyState::waiters, ready);
  if (outcome == kNotifyGone) throw_cancelled();
}

bool take_free_permit(SemaphoreState& st) {
  if (st.closed || st.permits == 0 || !st.waiters.empty()) return false;
  --st.permits;
  return true;
}

// Waiters come first and only the remainder becomes free: with n = 3 and two waiters, both are
// completed and permits grows by 1.
void return_permits(SemaphoreState& st, std::size_t n) {
  std::lock_guard lock(st.mu);
  while (n > 0) {
    auto next = st.waiters.pop_front();
    if (!next) break;
    next->complete({}, kPermitGranted);
    --n;
  }
  st.permits += n;
}

Task<std::optional<Semaphore::Permit>> acquire_permit(
    std::shared_ptr<SemaphoreState> st, Semaphore::Permit (*make)(std::shared_ptr<SemaphoreState>)) {
  {
    std::lock_guard lock(st->mu);
    if (st->closed) co_return std::nullopt;
    if (take_free_permit(*st)) co_return make(st);
  }
  auto ready = [&]() -> std::optional<WaitOutcome> {
    // Closing wins over free permits: a closed semaphore grants none, even with permits above 0.
    if (st->closed) return kSemaphoreClosed;
    if (take_free_permit(*st)) return kPermitGranted;
    return std::nullopt;
  };
  WaitOutcome outcome = co_await wait_on(st, &SemaphoreState::waiters, ready);
  if (outcome == kSemaphoreClosed) co_return std::nullopt;
  co_return make(st);
}

}  // namespace
}  // namespace detail

// AsyncMutex

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  // Without this test, moving a guard onto itself would release its lock.
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Moving state_ out leaves the guard empty, so an explicit unlock followed by the destructor
  // releases only once.
  if (auto st = std::move(state_)) detail::release_lock(*st);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(state_->mu);
  state_->waiters.abort_all();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return detail::lock_mutex(state_,
                            [](std::shared_ptr<detail::MutexState> st) { return Guard(std::move(st)); });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (!detail::take_free_lock(*state_)) return std::nullopt;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

// Notify

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
  std::lock_guard lock(state_->mu);
  state_->gone = true;
  state_->waiters.abort_all();
}

// A plain function, not a coroutine, so the epoch is read at the call and not when the task is
// first awaited. If it reads 3 and notify_all makes it 4 before the wait begins, the wait sees the
// difference and ends at once.
Task<void> Notify::notified() {
  std::uint64_t epoch;
  {
    std::lock_guard lock(state_->mu);
    epoch = state_->epoch;
  }
  return detail::wait_notified(state_, epoch);
}

void Notify::notify_all() {
  std::lock_guard lock(state_->mu);
  // The new epoch reaches waits that are created but not queued yet; complete_all reaches those
  // already queued.
  ++state_->epoch;
  state_->waiters.complete_all(0);
}

// Semaphore

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first, possibly straight to a waiter, before the other one
    // is taken over.
    if (auto st = std::move(state_)) detail::return_permits(*st, 1);
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  if (auto st = std::move(state_)) detail::return_permits(*st, 1);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Semaphore::~Semaphore() {
  std::lock_guard lock(state_->mu);
  state_->waiters.abort_all();
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  return detail::acquire_permit(
      state_, [](std::shared_ptr<detail::SemaphoreState> st) { return Permit(std::move(st)); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (!detail::take_free_permit(*state_)) return std::nullopt;
  return Permit(state_);
}

// Shares the path of a returned permit, so waiters are served before the free count grows. The
// total may exceed the number given at construction.
void Semaphore::add_permits(std::size_t n) { detail::return_permits(*state_, n); }

// Closing is final, as nothing resets the flag. Queued acquires end with nullopt, while permits
// already granted stay valid and still return to the count.
void Semaphore::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->waiters.complete_all(detail::kSemaphoreClosed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  // A snapshot: other threads may change the count as soon as the mutex is released.
  return state_->permits;
}

}  // namespace zelpor::rt
