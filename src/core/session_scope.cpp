/*
 * Hands out cancellation tokens for client sessions and swaps their shared parent when they must
 * all end.
 */
#include "core/session_scope.h"

#include <mutex>
#include <utility>

namespace zelpor::core {

SessionScope::SessionScope(rt::CancellationToken shutdown)
    : shutdown_(std::move(shutdown)), token_(shutdown_.child_token()) {}

rt::CancellationToken SessionScope::client_token() const {
  std::shared_lock lock(mutex_);
  return token_.child_token();
}

rt::CancellationToken SessionScope::current_token() const {
  std::shared_lock lock(mutex_);
  return token_;
}

void SessionScope::renew() {
  rt::CancellationToken old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(token_, shutdown_.child_token());
  }
  // Cancelled after the lock is released, so anything the cancellation sets off can take a token
  // here without deadlock.
  old.cancel();
}

}  // namespace zelpor::core
