// Task synchronisation: an asynchronous mutex, a wake-all notifier and a
// counting semaphore. Each is safe to use from any thread of the runtime;
// every wait can be cancelled. The objects may be destroyed while tasks still
// hold guards or permits (those then release into nothing); tasks still
// waiting at destruction are woken as cancelled.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.h"

namespace zelpor::rt {

namespace detail {
struct MutexState;
struct NotifyState;
struct SemaphoreState;
}  // namespace detail

// A FIFO-fair mutex for tasks: the lock is handed to waiting tasks in the
// order they asked. A wait cancelled while queued leaves the queue; a wait
// cancelled after the lock was handed to it still returns the guard, and the
// guard's release passes the lock on, so a cancelled lock never loses the
// lock.
class AsyncMutex {
 public:
  // Holding the lock; movable; releases it when destroyed or on unlock().
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // The lock if it is free now (and nobody is queued for it).
  std::optional<Guard> try_lock();
  // Tasks queued for the lock now (diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// Wake-all notifier. notified() registers the caller at the moment of the
// call (not when it is first awaited), so the pattern "auto n =
// notify.notified(); check the condition; co_await std::move(n);" misses no
// notification. notify_all() wakes every waiter registered at that moment and
// keeps nothing for waiters that register later.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Task<void> notified();
  void notify_all();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

// Counting semaphore with FIFO-fair waiters (a queued acquire is not
// overtaken by later ones). A permit returned while tasks wait goes straight
// to the first of them; as with the mutex, a cancelled acquire never loses a
// permit.
class Semaphore {
 public:
  // One permit; movable; returns itself to the semaphore when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    // Keeps the permit out of the semaphore for good.
    void forget() noexcept { state_.reset(); }
    bool valid() const noexcept { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit; nullopt when the semaphore is (or becomes) closed.
  Task<std::optional<Permit>> acquire();
  // A permit if one is free now and nobody is queued; nullopt otherwise.
  std::optional<Permit> try_acquire();
  void add_permits(std::size_t n);
  // Wakes every waiter with nullopt; later acquires fail at once. Permits
  // already held stay valid.
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace zelpor::rt
