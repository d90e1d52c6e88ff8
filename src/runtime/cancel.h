// Cancellation tokens: a cheap, shareable "stop now" flag with waiters and a
// tree of child tokens.
#pragma once

#include <memory>
#include <optional>

#include "runtime/task.h"

namespace zelpor::rt {

namespace detail {
struct TokenState;
}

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

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

// Runs `task` until it finishes or the token is cancelled, whichever comes
// first. nullopt when the token won: the task is then cancelled and awaited
// to its end before this returns. When the token is already cancelled at the
// start, the task is not started at all.
template <class T>
Task<std::optional<ValueOrUnit<T>>> run_until_cancelled(CancellationToken token, Task<T> task);

}  // namespace zelpor::rt

#include "runtime/detail/cancel_impl.h"
