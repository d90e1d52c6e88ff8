// Cancellation tokens: a cheap, shareable "stop now" flag with waiters and a
// tree of child tokens.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "runtime/task.h"

namespace zelpor::rt {

namespace detail {
struct TokenState;
struct WaitNode;
}  // namespace detail

class CancelRegistration;

// Copies share one state. cancel() is idempotent and thread-safe; it wakes
// every task waiting in cancelled() and cancels every child token, children
// of children included. A child token is cancelled with its parent or on its
// own (which does not touch the parent); a child that is dropped unlinks
// itself from its parent, so short-lived children do not pile up.
class CancellationToken {
 public:
  CancellationToken();  // a new, uncancelled root

  // A new token cancelled when this one is; cancelled at birth when this one
  // already is.
  CancellationToken child_token() const;

  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes when the token is cancelled (at once when it already is). The
  // wait itself can be cancelled (asio per-operation cancellation).
  Task<void> cancelled() const;

  // Posts `wake` to `ex` once, when the token is cancelled (at once when it
  // already is), for as long as the registration lives: no task waits, so
  // a watcher that only needs a nudge costs one small node. A wake that was
  // posted already still runs after the registration is dropped, so `wake`
  // must not hold on to what may be gone by then.
  [[nodiscard]] CancelRegistration on_cancel(Executor ex, std::function<void()> wake) const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

// Takes a wake registered with on_cancel off its token when dropped.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { reset(); }

  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::TokenState> state, std::shared_ptr<detail::WaitNode> node)
      : state_(std::move(state)), node_(std::move(node)) {}
  std::weak_ptr<detail::TokenState> state_;
  std::shared_ptr<detail::WaitNode> node_;
};

// Runs `task` until it finishes or the token is cancelled, whichever comes
// first. nullopt when the token won: the task is then cancelled and awaited
// to its end before this returns. When the token is already cancelled at the
// start, the task is not started at all.
template <class T>
Task<std::optional<ValueOrUnit<T>>> run_until_cancelled(CancellationToken token, Task<T> task);

}  // namespace zelpor::rt

#include "runtime/detail/cancel_impl.h"
